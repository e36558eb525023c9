// Folders, contents-table rows, the folder tree, the message index and counts.
#include <unicode/unistr.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/codepage/codepage.hpp"
#include "lib/mapi/property_tags.hpp"
#include "src/modern_ost/bytes.hpp"
#include "src/modern_ost/modern_ost.hpp"

namespace halvoren::modern_ost {

namespace prop = mapi::prop;

namespace {
// Builds the folder and message views from the flat node list of an opened ModernOst.
// modern_ost_folder_rows is the centre: it finds a folder's contents table by changing the low
// five bits of the folder's node id, then turns the table's rows into plain structs. The folder
// tree, the message index and the counts each call it for the folders they visit, and nothing is
// cached, so every such call reads the tables again. A missing result means either that there is
// no table or that it could not be read; the tree and the counts look the table node up again to
// tell the two apart.
bool is_folder_type(std::uint8_t t) { return t == 2 || t == 3; }

// Lower-cases through ICU, so letters outside ASCII fold too. The result is a sort key compared
// byte by byte, not a language-aware order, and is not meant for display.
std::string lower_key(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
  return out;
}

const ModernOstProperty* first_prop(const std::vector<ModernOstProperty>& props, std::uint16_t id) {
  for (const auto& p : props)
    if (p.id == id) return &p;
  return nullptr;
}
}  // namespace

std::vector<ModernOstNodeEntry> modern_ost_folder_nodes(const ModernOst& ost) {
  std::vector<ModernOstNodeEntry> out;
  for (const auto& n : ost.node_entries)
    if (is_folder_type(n.type())) out.push_back(n);
  return out;
}

std::vector<ModernOstNodeEntry> modern_ost_message_nodes(const ModernOst& ost) {
  std::vector<ModernOstNodeEntry> out;
  for (const auto& n : ost.node_entries)
    if (n.type() == 4) out.push_back(n);
  return out;
}

// An unreadable property block, a missing name and an empty name end in the same fallback, the
// node id in hex. Node 0x122 is shown as "0x00000122".
std::string modern_ost_folder_name(const ModernOst& ost, const ModernOstNodeEntry& folder) {
  if (auto props = modern_ost_block_properties(ost, folder.data_bid)) {
    if (const auto* p = first_prop(*props, prop::kDisplayName); p && p->text && !p->text->empty()) return *p->text;
  }
  return fmt::format("0x{:08X}", folder.nid);
}

std::optional<std::vector<ModernOstRow>> modern_ost_folder_rows(const ModernOst& ost,
                                                               std::uint32_t folder_nid) {
  // The contents table shares the folder's id except for the low five bits, which become 0x0E. For
  // folder 0x122, clearing them gives 0x120 and the table is node 0x12E.
  const ModernOstNodeEntry* node = ost.find_node((folder_nid & ~0x1Fu) | 0x0Eu);
  if (!node) return std::nullopt;
  auto segs = modern_ost_read_data_segments(ost, node->data_bid);
  if (!segs) return std::nullopt;
  auto heap = modern_ost_open_heap_pages(std::move(*segs));
  if (!heap || heap->client_sig != 0x7C) return std::nullopt;
  auto table = modern_ost_read_table(*heap, ost, node->subnode_bid);
  if (!table) return std::nullopt;
  const std::uint64_t sub = node->subnode_bid;
  // The text lambda captures code_page and suspect by reference, so both must be set for the
  // current row before its first text cell is read.
  std::optional<std::uint32_t> code_page;
  bool suspect = false;
  // Text that fails the plausible-text rule is kept and the row flagged.
  auto text = [&](std::size_t r, std::uint16_t id) -> std::optional<std::string> {
    // A cell that fails to read is treated like an absent one, so one bad cell does not cost the
    // row.
    auto t = modern_ost_cell_text(*table, r, id, *heap, ost, sub, code_page);
    if (!t || !*t) return std::nullopt;
    if (!modern_ost_plausible_text(**t)) suspect = true;
    return *t;
  };
  std::vector<ModernOstRow> rows;
  for (std::size_t r = 0; r < table->row_count(); ++r) {
    auto id_cell = table->cell_in_place(r, 0x67F2, 4);
    // Rows without an id, or with id 0, are left out, so the result can be shorter than the
    // table's row count.
    if (!id_cell) continue;
    const std::uint32_t row_id = le32(*id_cell, 0);
    if (row_id == 0) continue;
    // The row's declared code page (the one order of every reader).
    suspect = false;
    auto number = [&](std::uint16_t id) -> std::optional<std::int64_t> {
      if (auto c = table->cell_in_place(r, id, 4)) return static_cast<std::int32_t>(le32(*c, 0));
      return std::nullopt;
    };
    code_page =
        codepage::declared_codepage(number(mapi::prop::kMessageCodepage), number(mapi::prop::kInternetCodepage));
    ModernOstRow row;
    row.node_id = row_id;
    if (auto s = text(r, prop::kSubject))
      row.subject = modern_ost_strip_subject_prefix(std::move(*s));
    else
      row.subject = "(no subject)";
    // The second name is read only when the first cell gives no text at all. A text that is not
    // used can therefore not mark the row as suspect.
    if (auto s = text(r, prop::kSenderName))
      row.sender_name = std::move(*s);
    else if (auto s2 = text(r, prop::kSentRepresentingName))
      row.sender_name = std::move(*s2);
    if (auto s = text(r, prop::kDisplayTo)) row.display_to = std::move(*s);
    if (auto c = table->cell_in_place(r, prop::kMessageDeliveryTime, 8)) row.delivery_time = le64(*c, 0);
    // PR_HASATTACH is a PT_BOOLEAN, stored in one byte of the row.
    if (auto c = table->cell_in_place(r, prop::kHasAttachments, 1))
      row.has_attachments = std::any_of(c->begin(), c->end(), [](std::uint8_t b) { return b != 0; });
    // Contents tables written by the mail client carry no PR_HASATTACH
    // column; PR_MESSAGE_FLAGS holds the same fact (MSGFLAG_HASATTACH).
    else if (auto f = table->cell_in_place(r, prop::kMessageFlags, 4))
      row.has_attachments = (le32(*f, 0) & 0x10) != 0;
    // Taken after the last text cell, because any of them may have raised the flag.
    row.suspect_text = suspect;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<ModernOstFolder> modern_ost_folder_tree(const ModernOst& ost) {
  std::unordered_map<std::uint32_t, ModernOstNodeEntry> folders;
  std::vector<std::uint32_t> order;  // first appearance, for a fixed iteration order
  for (const auto& n : ost.node_entries) {
    if (!is_folder_type(n.type())) continue;
    // When a node id occurs twice, the later entry replaces the earlier one but the place in order
    // stays that of the first.
    if (folders.insert_or_assign(n.nid, n).second) order.push_back(n.nid);
  }
  std::unordered_map<std::uint32_t, std::string> names, keys;
  for (auto nid : order) {
    // Names are read once, before sorting, since each one means reading a property block; the
    // comparisons then work on finished keys.
    names[nid] = modern_ost_folder_name(ost, folders[nid]);
    keys[nid] = lower_key(names[nid]);
  }
  auto by_key = [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; };
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  std::vector<std::uint32_t> roots;
  for (auto nid : order) {
    const auto parent = folders[nid].parent_nid;
    children[parent].push_back(nid);
    // A folder is a root when its parent id is not itself a folder. One that names itself as
    // parent is not a root here and is picked up by the later pass over all folders.
    if (!folders.contains(parent)) roots.push_back(nid);
  }
  for (auto& [_, list] : children) std::stable_sort(list.begin(), list.end(), by_key);
  if (roots.empty()) roots = order;
  std::stable_sort(roots.begin(), roots.end(), by_key);

  // Folders caught in a parent cycle below no root are walked afterwards as
  // roots of their own, so no folder is left out of the tree.
  std::vector<std::uint32_t> rest = order;
  std::stable_sort(rest.begin(), rest.end(), by_key);
  roots.insert(roots.end(), rest.begin(), rest.end());

  std::vector<ModernOstFolder> out;
  std::unordered_set<std::uint32_t> visited;
  // Explicit stack: (nid, depth); children pushed in reverse to keep order.
  for (auto root : roots) {
    std::vector<std::pair<std::uint32_t, std::size_t>> stack{{root, 0}};
    while (!stack.empty()) {
      auto [nid, depth] = stack.back();
      stack.pop_back();
      // The visited check happens when an entry is taken off the stack, which ends parent cycles
      // and makes the repeated ids in roots harmless.
      if (!folders.contains(nid) || !visited.insert(nid).second) continue;
      auto rows = modern_ost_folder_rows(ost, nid);
      // No rows while the table node exists means the table failed to read. The folder is still
      // listed, with a count of 0 and this flag.
      const bool not_read = !rows && ost.find_node((nid & ~0x1Fu) | 0x0Eu) != nullptr;
      out.push_back({names[nid], depth, rows ? rows->size() : 0, nid, not_read});
      // The folder at the last permitted depth is listed, but its children are not pushed. They
      // are still unvisited, so the appended pass over all folders lists them later, starting at
      // depth 0.
      if (depth + 1 >= kMaxFolderDepth) continue;
      auto it = children.find(nid);
      if (it == children.end()) continue;
      for (auto c = it->second.rbegin(); c != it->second.rend(); ++c)
        if (!visited.contains(*c)) stack.push_back({*c, depth + 1});
    }
  }
  return out;
}

std::vector<ModernOstIndexEntry> modern_ost_message_index(const ModernOst& ost) {
  std::vector<ModernOstIndexEntry> out;
  std::unordered_set<std::uint32_t> seen;
  for (const auto& f : ost.node_entries) {
    if (!is_folder_type(f.type())) continue;
    auto rows = modern_ost_folder_rows(ost, f.nid);
    if (!rows) continue;
    const std::string name = modern_ost_folder_name(ost, f);
    for (auto& r : *rows) {
      // A message listed by several folders is indexed once, under the first of them in node
      // order.
      if (!seen.insert(r.node_id).second) continue;
      out.push_back({name, r.subject, r.sender_name, r.display_to, r.delivery_time, f.nid, r.node_id,
                     r.has_attachments, r.suspect_text});
    }
  }
  // Second pass, over message nodes that no readable contents table listed. It has to follow the
  // folder pass, as it depends on seen being complete.
  for (const auto& n : ost.node_entries) {
    if (n.type() != 4 && n.type() != 8) continue;
    if (!seen.insert(n.nid).second) continue;
    ModernOstIndexEntry e;
    e.folder = n.type() == 4 ? "(orphan)" : "(associated)";
    e.node_id = n.nid;
    e.subject = "(no subject)";
    // These entries take their text from the message's own properties. If they cannot be read, the
    // entry is still added with the default subject.
    if (auto props = modern_ost_block_properties(ost, n.data_bid)) {
      if (const auto* p = first_prop(*props, prop::kSubject); p && p->text)
        e.subject = modern_ost_strip_subject_prefix(*p->text);
      if (const auto* p = first_prop(*props, prop::kSenderName); p && p->text)
        e.sender_name = *p->text;
      else if (const auto* q = first_prop(*props, prop::kSentRepresentingName); q && q->text)
        e.sender_name = *q->text;
    }
    out.push_back(std::move(e));
  }
  return out;
}

ModernOstCounts modern_ost_counts(const ModernOst& ost) {
  ModernOstCounts c;
  std::vector<std::uint32_t> normal, assoc;
  std::unordered_set<std::uint32_t> normal_set, assoc_set, listed;
  for (const auto& n : ost.node_entries) {
    // Counts tree entries, so a repeated node id counts each time here, while the two message
    // lists below take an id once.
    ++c.nodes_by_type[n.type()];
    if (n.type() == 4 && normal_set.insert(n.nid).second) normal.push_back(n.nid);
    if (n.type() == 8 && assoc_set.insert(n.nid).second) assoc.push_back(n.nid);
    if (n.type() == 2) ++c.normal_folders;
    if (n.type() == 3) ++c.search_folders;
  }
  for (const auto& f : ost.node_entries) {
    if (!is_folder_type(f.type())) continue;
    auto rows = modern_ost_folder_rows(ost, f.nid);
    if (!rows) {
      // A contents table that is there but does not read is not read, and counted.
      if (ost.find_node((f.nid & ~0x1Fu) | 0x0Eu)) ++c.folders_not_read;
      continue;
    }
    // Two folders listing the same message add 2 to contents_rows but only one id to listed.
    for (const auto& r : *rows) listed.insert(r.node_id);
    c.contents_rows += rows->size();
    if (!rows->empty()) ++c.folders_with_contents;
  }
  // Needs listed to be complete. Associated items are left out of the orphan check, though they
  // are counted separately.
  for (auto nid : normal)
    if (!listed.contains(nid)) c.orphan_message_ids.push_back(nid);
  c.distinct_message_ids = listed.size();
  c.normal_messages = normal.size();
  c.assoc_messages = assoc.size();
  for (const auto* list : {&normal, &assoc})
    for (auto nid : *list) {
      // Opens each message's property block to learn what cannot be read. A message that fails as
      // a whole is counted once, and one that opens adds its skipped records instead.
      const ModernOstNodeEntry* node = ost.find_node(nid);
      auto pc = node ? modern_ost_block_context(ost, node->data_bid) : std::nullopt;
      if (!pc)
        ++c.messages_not_read;
      else
        c.records_not_read += pc->records_not_read;
    }
  for (const auto* list : {&normal, &assoc})
    for (auto nid : *list)
      for (const auto& a : modern_ost_attachments(ost, nid)) {
        ++c.attachments;
        c.attachment_bytes += a.size;
      }
  c.file_size = ost.file_end;
  c.nbt_entries = ost.node_entries.size();
  c.bbt_entries = ost.block_entries.size();
  // Taken from the number of warnings the opening walk recorded.
  c.pages_skipped = ost.warnings.size();
  return c;
}

}  // namespace halvoren::modern_ost
