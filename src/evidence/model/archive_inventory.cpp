/*
 * Flattens an opened PST store into a list of folders and their messages by recursing from the
 * root folder. One Inventory carries the state shared by the whole recursion: the result, the node
 * ids already seen and the codepage for subject text. A table, row or subfolder that fails to read
 * becomes a note and the walk goes on. Cancellation is the one error that climbs back through the
 * recursion, and the folders gathered until then are dropped with it.
 */
#include "src/evidence/model/archive_inventory.hpp"

#include <set>

#include <fmt/format.h>

#include "lib/mapi/property_tags.hpp"
#include "pst/messaging/folder.hpp"
#include "src/evidence/model/folder_rows.hpp"
#include "src/evidence/model/prop_text.hpp"

namespace halvoren::browser {
namespace {

std::string hex_id(std::uint32_t id) { return fmt::format("0x{:x}", id); }

struct Inventory {
  messaging::PstStore& store;
  const std::atomic<bool>& cancel;
  StoreTreeWalk out;
  // Covers the whole walk, not just the current branch, so a folder reachable from two parents is
  // listed once and noted the second time.
  std::set<std::uint32_t> visited;
  std::optional<std::uint32_t> codepage;

  // Relaxed order is enough because no other data is read on the strength of this flag.
  bool cancelled() const { return cancel.load(std::memory_order_relaxed); }

  // `parent` is an index into out.folders, not a pointer, because that vector reallocates as the
  // recursion appends to it.
  std::expected<void, std::string> walk(messaging::PstFolder& folder, std::optional<std::size_t> parent,
                                        std::size_t depth) {
    if (cancelled()) return std::unexpected(std::string("Cancelled"));
    const std::uint32_t nid = folder.folder_node_id().value;
    // The root has depth 0, so a folder at depth 256 is still listed and one at 257 is not.
    // Returning success lets its siblings be walked.
    if (depth > kMaxInventoryDepth || visited.contains(nid)) {
      out.notes.push_back(fmt::format("Folder {}: cyclic or excessively deep hierarchy", hex_id(nid)));
      return {};
    }
    visited.insert(nid);
    WalkedFolder wf;
    wf.parent = parent;
    wf.node_id = nid;
    auto name = messaging::folder_display_name(folder.folder_properties());
    if (name && !name->empty()) {
      wf.name = *name;
    } else {
      wf.name = parent ? fmt::format("Folder {}", hex_id(nid)) : std::string("Source root");
    }
    // A child "Inbox" below "Source root" gets "Source root / Inbox". The parent is already in
    // out.folders, since it is appended before its children are visited.
    wf.path = parent ? out.folders[*parent].path + " / " + wf.name : wf.name;

    if (auto contents = folder.folder_contents_table()) {
      const auto& info = contents->info();
      const auto subject_col = ltp::find_column(info, mapi::prop::kSubject);
      for (const auto& row : contents->rows()) {
        if (cancelled()) return std::unexpected(std::string("Cancelled"));
        auto id = messaging::make_store_entry_id(store, ndb::NodeId{row.id});
        if (!id) {
          out.notes.push_back(fmt::format("{}: message {}: {}", wf.path, hex_id(row.id), id.error().message()));
          continue;
        }
        WalkedMessage m;
        m.entry_id = *id;
        m.node_id = row.id;
        std::optional<std::string> subject;
        if (subject_col) {
          // The row may fail to parse, hold fewer cells than the table has columns, or have no
          // value here. In each case the message is still listed, with the placeholder subject.
          if (auto cells = ltp::read_row_values(row, info); cells && *subject_col < cells->size() &&
                                                            (*cells)[*subject_col]) {
            if (auto v = contents->read_column(*(*cells)[*subject_col], info.columns[*subject_col].type))
              subject = prop_value_into_text(std::move(*v), codepage);
          }
        }
        m.subject = subject ? clean_subject(std::move(*subject)) : std::string("(no subject)");
        m.subject_lower = lower_text(m.subject);
        wf.messages.push_back(std::move(m));
      }
    } else if (const auto* e = folder.folder_table_error(messaging::FolderTable::Contents)) {
      out.notes.push_back(fmt::format("{}: message table not read: {}", wf.path, e->message()));
    } else {
      // Neither a table nor an error: only a stored count of exactly 0 passes silently. A missing
      // count is noted too, as it cannot show that the folder is empty.
      auto count = messaging::folder_content_count(folder.folder_properties());
      if (!count || *count != 0) out.notes.push_back(wf.path + ": message table unavailable");
    }
    // The index and path are taken before wf is moved away. Appending before the recursion gives
    // the pre-order and a valid parent index for the children.
    const std::size_t me = out.folders.size();
    const std::string path = wf.path;
    out.folders.push_back(std::move(wf));

    if (auto sub = folder.folder_hierarchy_table()) {
      for (const auto& row : sub->rows()) {
        if (cancelled()) return std::unexpected(std::string("Cancelled"));
        auto id = messaging::make_store_entry_id(store, ndb::NodeId{row.id});
        if (!id) {
          out.notes.push_back(fmt::format("{}: subfolder {}: {}", path, hex_id(row.id), id.error().message()));
          continue;
        }
        auto child = store.store_open_folder(*id);
        if (!child) {
          out.notes.push_back(fmt::format("{}: subfolder {}: {}", path, hex_id(row.id), child.error().message()));
          continue;
        }
        // An error here can only be a cancellation, so it ends this folder's loop as well.
        if (auto r = walk(**child, me, depth + 1); !r) return r;
      }
    } else if (const auto* e = folder.folder_table_error(messaging::FolderTable::Hierarchy)) {
      out.notes.push_back(fmt::format("{}: subfolder table not read: {}", path, e->message()));
    } else {
      auto has = messaging::folder_has_subfolders(folder.folder_properties());
      if (!has || *has) out.notes.push_back(path + ": subfolder table unavailable");
    }
    return {};
  }
};

}  // namespace

std::expected<StoreTreeWalk, std::string> walk_store_tree(const OpenedStore& opened, const std::atomic<bool>& cancel) {
  if (!opened.store) return std::unexpected(std::string("Root entry ID: no store"));
  auto& store = *opened.store;
  // 0x122 is the fixed node id of the root folder in the PST format.
  auto root_id = messaging::make_store_entry_id(store, ndb::NodeId{0x122});
  if (!root_id) return std::unexpected("Root entry ID: " + root_id.error().message());
  auto root = store.store_open_folder(*root_id);
  if (!root) return std::unexpected("Open root folder: " + root.error().message());
  Inventory inv{store, cancel, {}, {}, declared_codepage(store.store_properties())};
  if (auto r = inv.walk(**root, std::nullopt, 0); !r) return std::unexpected(r.error());
  // A member is not moved implicitly on return; without std::move the whole result would be
  // copied.
  return std::move(inv.out);
}

std::string ArchiveOpenError::display() const {
  switch (kind) {
    case Kind::OpenFailed:
      return "open failed: " + error;
    case Kind::NoUsableStore:
      return "PST has no usable store";
    case Kind::Cancelled:
      return "cancelled";
  }
  return {};
}

}  // namespace halvoren::browser
