/*
 * Rebuilds folders and messages from the node entries of a scan, then adds message records found
 * in blocks that no entry reaches. reconstruct_store runs numbered steps whose order matters:
 * indexed messages lend their duplicate keys and all node entries claim their blocks before any
 * unclaimed block is tried. Those leftovers go through recover_unindexed_root, which yields a
 * message, an orphan folder name or nothing. Rebuild carries the shared state, above all the set
 * of used blocks, which keeps growing as roots and sub-node trees are claimed. Folder filtering,
 * naming, sorting and name merging come last, once the items are in place.
 */
#include "src/salvage/store.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "lib/mapi/property_tags.hpp"
#include "src/bodies/digest.hpp"
#include "src/bodies/text_util.hpp"

namespace halvoren::salvage {

namespace prop = mapi::prop;

namespace {

constexpr std::uint32_t kRootFolder = 0x122;
// Depth limit for marking from a node entry or a claimed sub-node tree; a lone data root gets the
// smaller limit below.
constexpr int kMarkDepth = 12;
constexpr int kRootMarkDepth = 4;

// An unreached internal data-tree block. The level is its second byte, so an XXBLOCK (2) can be
// told from an XBLOCK (1) when sorting.
struct DataRootCandidate {
  std::uint8_t level = 0;
  std::uint64_t bid = 0;
};
// An unreached sub-node tree with the sub-nodes it lists. Trees that yield no entry are not kept.
struct SubnodeCandidate {
  std::uint64_t bid = 0;
  std::map<std::uint32_t, SubnodeRef> map;
};

// What the block scan works with while the store is built.
struct Rebuild {
  const SalvageScan& scan;
  ReconstructedStore& store;
  // Block ids already claimed, seeded from all node entries and extended by
  // recover_unindexed_root. Lists made earlier go stale as it grows, so it is asked again just
  // before a block is tried.
  std::unordered_set<std::uint64_t> used;
  std::vector<SubnodeCandidate> subnode_candidates;
  // Sub-node id to indexes into subnode_candidates. One id often maps to several trees, as writers
  // reuse the ids.
  std::map<std::uint32_t, std::vector<std::size_t>> candidates_by_nid;
  std::set<ItemDedupKey> indexed_keys;
  std::set<ItemDedupKey> block_scan_keys;
  std::vector<ReconstructedItem> block_scan_items;
};

// Newest first, undated items last. Two undated items compare as equal, so the stable sort leaves
// them in the order they were found.
void sort_by_date(std::vector<ReconstructedItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const ReconstructedItem& a, const ReconstructedItem& b) {
    if (a.date && b.date) return *a.date > *b.date;
    return a.date.has_value() && !b.date.has_value();
  });
}

// Kept in lower case because they are compared with a lower-cased class. They match as prefixes,
// so "IPM.Rule.X" is left out as well.
const char* const kSkippedClassPrefixes[] = {"ipm.configuration", "ipm.microsoft", "ipm.extendedrule", "ipm.rule",
                                             "ipm.aggregation"};

// Tries one unreached block as the data root of a property context. It is read without a sub-node
// tree first, since only its deferred properties tell which tree could belong to it.
void recover_unindexed_root(Rebuild& r, std::uint64_t bid) {
  SalvagedNodeData node = read_salvaged_node(r.scan, bid, 0);
  // Claimed before the record is judged, so the leaves of a rejected root are not tried again as
  // single blocks.
  mark_reachable_blocks(r.scan, bid, r.used, kRootMarkDepth);
  const auto props = read_salvaged_properties(node);
  if (!props) return;
  const auto cls = props->values.find(prop::kMessageClass);
  // Without a message class the record can still be a folder's: it needs a text display name and a
  // content count. A count that is not an Int keeps the name but leaves the number absent.
  if (cls == props->values.end()) {
    const auto name = props->values.find(prop::kDisplayName);
    const auto count = props->values.find(prop::kContentCount);
    if (name != props->values.end() && name->second.kind == SalvageValue::Kind::Text && count != props->values.end()) {
      OrphanFolderName o{name->second.text, std::nullopt};
      if (count->second.kind == SalvageValue::Kind::Int) o.stated_count = static_cast<std::uint32_t>(count->second.number);
      r.store.orphan_folder_names.push_back(std::move(o));
    }
    return;
  }
  if (cls->second.kind != SalvageValue::Kind::Text) return;
  const std::string lower = bodies::ascii_lower(cls->second.text);
  if (!lower.starts_with("ipm.") && !lower.starts_with("report.ipm.")) return;
  for (const char* p : kSkippedClassPrefixes)
    if (lower.starts_with(p)) return;

  if (!props->deferred.empty()) {
    // Nothing on disk links a property context to its sub-node tree, and
    // writers reuse the same sub-node ids in every message: a tree is taken
    // only when it is the one candidate no index reaches that holds every
    // deferred id and no other item took yet; with two or more, picking one
    // would be a guess.
    std::vector<std::uint32_t> wanted;
    for (const auto& [id, d] : props->deferred) wanted.push_back(d.nid);
    // Looking up one wanted id is enough, because a tree that holds them all is also listed under
    // the first.
    const auto found = r.candidates_by_nid.find(wanted.front());
    if (found != r.candidates_by_nid.end()) {
      const SubnodeCandidate* match = nullptr;
      std::size_t fits = 0;
      for (const std::size_t i : found->second) {
        const SubnodeCandidate& c = r.subnode_candidates[i];
        // A tree another item took already is not a candidate any more.
        if (r.used.contains(c.bid)) continue;
        if (std::all_of(wanted.begin(), wanted.end(), [&](std::uint32_t n) { return c.map.contains(n); })) {
          ++fits;
          match = &c;
        }
      }
      if (fits == 1) {
        // Claiming the tree takes it out of the running for later roots. A record whose tree was
        // ambiguous can thus find a single fit only if it is tried after the others were claimed.
        mark_reachable_blocks(r.scan, match->bid, r.used, kMarkDepth);
        // Read again so the node now carries its sub-nodes; the properties from the first read
        // stay in use. With no single fit the item is still built, just without a tree.
        node = read_salvaged_node(r.scan, bid, match->bid);
      }
    }
  }
  ReconstructedItem item =
      build_reconstructed_item(r.scan, 0, 0, &node, &*props, ItemSurvival::Partial, true, bid);
  // A record with none of these four fields has nothing to show and is dropped before it can count
  // as a copy.
  if (!item.subject && !item.sender && !item.body && !item.contact) return;
  ItemDedupKey key = item_dedup_key(item);
  // Indexed items win over block-scan items, and among the latter the first one tried wins. Only
  // the number of copies is kept.
  if (r.indexed_keys.contains(key) || r.block_scan_keys.contains(key)) {
    ++r.store.block_scan_stale_copies;
    return;
  }
  r.block_scan_keys.insert(std::move(key));
  r.block_scan_items.push_back(std::move(item));
}

// Suggests a name for folders without their own record when the classes of their items agree. A
// class with no kind counts as disagreement: two IPM.Contact items and one IPM.Note give no name.
// Items without a class are ignored.
void infer_folder_names(std::vector<ReconstructedFolder>& folders) {
  for (ReconstructedFolder& f : folders) {
    if (f.has_own_record) continue;
    std::optional<std::optional<std::string_view>> kind;  // outer: a class was seen
    bool agree = true;
    for (const ReconstructedItem& it : f.items) {
      if (!it.message_class) continue;
      const auto k = folder_kind_for_class(*it.message_class);
      if (!kind)
        kind = k;
      else if (*kind != k)
        agree = false;
    }
    if (kind && agree && *kind) f.inferred_name = **kind;
  }
}

// Leaves one entry per name with the highest stated count: "Inbox" with no count, 12 and 40
// becomes "Inbox" with 40. The sort puts equal names side by side, which the single pass below
// relies on.
void merge_orphan_names(ReconstructedStore& store) {
  auto& names = store.orphan_folder_names;
  drop_system_folder_names(names, store.folders);
  std::stable_sort(names.begin(), names.end(), [](const OrphanFolderName& a, const OrphanFolderName& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.stated_count < b.stated_count;  // absent first
  });
  std::vector<OrphanFolderName> merged;
  for (OrphanFolderName& n : names) {
    if (!merged.empty() && merged.back().name == n.name) {
      if (n.stated_count && (!merged.back().stated_count || *n.stated_count > *merged.back().stated_count))
        merged.back().stated_count = n.stated_count;
      continue;
    }
    merged.push_back(std::move(n));
  }
  names = std::move(merged);
}

}  // namespace

ItemDedupKey item_dedup_key(const ReconstructedItem& item) {
  // One entry per attachment, named or not, so the number and order of attachments are part of the
  // key too.
  std::vector<std::optional<std::string>> names;
  names.reserve(item.attachments.size());
  for (const auto& a : item.attachments) names.push_back(a.name);
  std::optional<std::string> body;
  // An absent body stays absent in the key, so it differs from an empty body, which has a hash.
  if (item.body) body = bodies::sha256_hex(*item.body);
  return {item.date, item.message_class, item.subject, item.sender, item.message_id, std::move(body), std::move(names)};
}

std::string unnamed_folder_name(std::uint32_t nid) { return fmt::format("(folder 0x{:X})", nid); }

// Matches prefixes without regard to case, so "IPM.TaskRequest" gives "Tasks". The views returned
// point to string literals and stay valid.
std::optional<std::string_view> folder_kind_for_class(std::string_view message_class) {
  const std::string c = bodies::ascii_lower(message_class);
  if (c.starts_with("ipm.contact") || c.starts_with("ipm.distlist")) return "Contacts";
  if (c.starts_with("ipm.appointment") || c.starts_with("ipm.schedule")) return "Calendar";
  if (c.starts_with("ipm.stickynote")) return "Notes";
  if (c.starts_with("ipm.task")) return "Tasks";
  if (c.starts_with("ipm.activity")) return "Journal";
  return std::nullopt;
}

void drop_system_folder_names(std::vector<OrphanFolderName>& names, const std::vector<ReconstructedFolder>& folders) {
  std::erase_if(names, [&](const OrphanFolderName& n) {
    if (n.name.empty() || n.name == "Search Root" || n.name == "Outlook Data File" || n.name == "Top of Outlook data file")
      return true;
    // Generated placeholder names are no evidence of a real folder, so only folders with their own
    // record are compared.
    return std::any_of(folders.begin(), folders.end(),
                       [&](const ReconstructedFolder& f) { return f.has_own_record && f.name == n.name; });
  });
}

ReconstructedStore reconstruct_store(const SalvageScan& scan, const platform::CancelFlag* cancel) {
  const auto stop = [cancel] { return cancel && cancel->cancelled(); };
  ReconstructedStore store;
  Rebuild r{scan, store, {}, {}, {}, {}, {}, {}};
  std::map<std::uint32_t, ReconstructedFolder> folders;

  // 1. Folders with surviving index entries.
  for (const auto& [nid, n] : scan.nodes) {
    if (stop()) return store;
    // The low five bits of a node id are its type: 0x02 is a folder, 0x04 a message. The root
    // passes, as 0x122 & 0x1F is 0x02.
    if ((nid & 0x1F) != 0x02) continue;
    const SalvagedNodeData node = read_salvaged_node(scan, n.bid_data, n.bid_sub);
    const auto props = read_salvaged_properties(node);
    ReconstructedFolder f;
    f.nid = nid;
    if (props) {
      const auto name = props->values.find(prop::kDisplayName);
      if (name != props->values.end() && name->second.kind == SalvageValue::Kind::Text && !name->second.text.empty()) {
        f.name = name->second.text;
        f.has_own_record = true;
      }
    }
    if (!f.has_own_record) f.name = unnamed_folder_name(nid);
    folders.emplace(nid, std::move(f));
  }

  // 2. Messages with surviving index entries.
  for (const auto& [nid, n] : scan.nodes) {
    if (stop()) return store;
    if ((nid & 0x1F) != 0x04) continue;
    const SalvagedNodeData node = read_salvaged_node(scan, n.bid_data, n.bid_sub);
    const auto props = read_salvaged_properties(node);
    // Every indexed message falls into exactly one of the three counters; whatever is neither
    // complete nor partial is a stub.
    switch (node.survival) {
      case ItemSurvival::Complete: ++store.full; break;
      case ItemSurvival::Partial: ++store.partial; break;
      default: ++store.stub; break;
    }
    ReconstructedItem item = build_reconstructed_item(scan, nid, n.parent_nid, &node, props ? &*props : nullptr,
                                                      node.survival, false, 0);
    // Without a property context there is too little to compare, so such an item lends no key and
    // cannot suppress a block-scan record.
    if (props) r.indexed_keys.insert(item_dedup_key(item));
    auto folder = folders.find(n.parent_nid);
    // The parent id is of folder type but its own entry is gone: a placeholder keeps its messages
    // together. has_own_record stays false, so infer_folder_names may still suggest a name.
    if (folder == folders.end() && (n.parent_nid & 0x1F) == 0x02) {
      ReconstructedFolder f;
      f.nid = n.parent_nid;
      f.name = unnamed_folder_name(n.parent_nid);
      folder = folders.emplace(n.parent_nid, std::move(f)).first;
    }
    if (folder != folders.end()) {
      folder->second.items.push_back(std::move(item));
    } else {
      store.unfiled.push_back(std::move(item));
      ++store.orphaned;
    }
  }

  // 3. Blocks that some surviving index entry reaches.
  for (const auto& [nid, n] : scan.nodes) {
    mark_reachable_blocks(scan, n.bid_data, r.used, kMarkDepth);
    mark_reachable_blocks(scan, n.bid_sub, r.used, kMarkDepth);
  }

  // 4. Internal blocks nothing reaches: data-tree roots and sub-node trees.
  std::vector<std::uint64_t> unused;
  for (const auto& [bid, b] : scan.blocks)
    if (!r.used.contains(bid)) unused.push_back(bid);
  std::vector<DataRootCandidate> data_roots;
  for (const std::uint64_t bid : unused) {
    if (stop()) return store;
    // Bit 0x2 of a block id marks an internal block. These are stored without the file's encoding,
    // so their first bytes can be read directly.
    if ((bid & 0x2) == 0) continue;
    auto read = read_salvaged_block(scan, bid);
    const auto* b = std::get_if<Bytes>(&read);
    if (!b || b->size() < 8) continue;
    if ((*b)[0] == 0x01) {
      data_roots.push_back({(*b)[1], bid});
    } else if ((*b)[0] == 0x02) {
      SubnodeCandidate c{bid, {}};
      collect_subnode_refs(scan, bid, c.map, kTreeDepth);
      if (!c.map.empty()) r.subnode_candidates.push_back(std::move(c));
    }
  }
  // Must be complete before step 5, which looks up trees through it.
  for (std::size_t i = 0; i < r.subnode_candidates.size(); ++i)
    for (const auto& [nid, ref] : r.subnode_candidates[i].map) r.candidates_by_nid[nid].push_back(i);

  // 5. Data-tree roots, deepest first, so an XXBLOCK claims its XBLOCKs.
  std::stable_sort(data_roots.begin(), data_roots.end(), [](const DataRootCandidate& a, const DataRootCandidate& b) {
    if (a.level != b.level) return a.level > b.level;
    return a.bid < b.bid;
  });
  for (const DataRootCandidate& c : data_roots) {
    if (stop()) return store;
    if (!r.used.contains(c.bid)) recover_unindexed_root(r, c.bid);
  }

  // 6. Single data blocks that begin a property context.
  for (const std::uint64_t bid : unused) {
    // The 12 bytes asked for below are the size of a heap header.
    if (stop()) return store;
    if ((bid & 0x2) != 0 || r.used.contains(bid)) continue;
    auto read = read_salvaged_block(scan, bid);
    auto* b = std::get_if<Bytes>(&read);
    if (!b || b->size() < 12) continue;
    std::uint8_t head[4] = {(*b)[0], (*b)[1], (*b)[2], (*b)[3]};
    // Four bytes suffice to see the heap signature 0xEC and the property context type 0xBC, which
    // spares decoding the whole block.
    decode_salvaged_block(head, bid, scan.diagnosis.crypt_method);
    if (head[2] == 0xEC && head[3] == 0xBC) recover_unindexed_root(r, bid);
  }

  // 7. Block-scan items go under "No folder".
  store.block_scan = r.block_scan_items.size();
  store.orphaned += r.block_scan_items.size();
  store.partial += r.block_scan_items.size();
  for (auto& item : r.block_scan_items) store.unfiled.push_back(std::move(item));

  // 8. Only folders that hold items, root first, then by nid.
  if (auto root = folders.find(kRootFolder); root != folders.end() && !root->second.items.empty())
    store.folders.push_back(std::move(root->second));
  for (auto& [nid, f] : folders)
    if (nid != kRootFolder && !f.items.empty()) store.folders.push_back(std::move(f));

  // 9. and 10. Names and order.
  infer_folder_names(store.folders);
  for (auto& f : store.folders) sort_by_date(f.items);
  sort_by_date(store.unfiled);
  // Needs store.folders filled, since orphan names are checked against the folders kept there.
  merge_orphan_names(store);
  return store;
}

}  // namespace halvoren::salvage
