/*
 * Flattens a folder hierarchy into one list, each folder directly before its sub-folders, and
 * derives from that list what the folder pane shows. The walk stores a depth in each entry, so the
 * later functions need no tree: a parent is the nearest earlier entry of smaller depth, a subtree
 * the run of deeper entries after it. Folders are identified by list position, so expanded sets
 * and results hold only while the list keeps its order.
 */
#include "src/evidence/model/folder_tree.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "lib/uicore/text_util.hpp"
#include "src/evidence/model/folder_rows.hpp"

namespace halvoren::browser {

// Null children and excluded ids are left out without adding to `unreadable`. The rest sort by the
// bytes of their names, ties in source order; a missing name sorts first, as empty.
Subfolders list_subfolders(FolderHandle& folder, const std::vector<std::uint32_t>& excluded) {
  FolderHandle::Children kids = folder.subfolders();
  Subfolders out;
  out.unreadable = kids.unreadable;
  out.not_read = std::move(kids.not_read);
  std::vector<std::pair<std::string, std::shared_ptr<FolderHandle>>> named;
  for (auto& f : kids.folders) {
    if (!f) continue;
    if (std::find(excluded.begin(), excluded.end(), f->node_id()) != excluded.end()) continue;
    named.emplace_back(f->display_name().value_or(std::string()), std::move(f));
  }
  std::stable_sort(named.begin(), named.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, f] : named) out.folders.push_back(std::move(f));
  return out;
}

namespace {

// An id in `ancestors` is not listed again below itself, which breaks cycles. An id already in
// `first_index` is listed but not entered: if A and C both hold B and A is walked first, the entry
// under C points at B's position under A.
struct TreeWalk {
  std::vector<FolderEntry>& out;
  std::vector<std::uint32_t> ancestors;
  std::map<std::uint32_t, std::size_t> first_index;  // node id -> listing walked below
  std::optional<std::string> start_not_read;         // the unlisted start folder's mark

  void visit(const std::shared_ptr<FolderHandle>& folder, std::size_t depth) {
    const std::uint32_t nid = folder->node_id();
    std::optional<std::size_t> me;
    bool walk_below = true;
    if (depth != 0) {
      FolderEntry e;
      e.name = folder->display_name().value_or("(unnamed)");
      e.folder = folder;
      e.depth = depth - 1;
      e.node_id = nid;
      if (auto it = first_index.find(nid); it != first_index.end()) {
        e.first_listing = it->second;
        walk_below = false;
      }
      me = out.size();
      out.push_back(std::move(e));
      if (walk_below) first_index.emplace(nid, *me);
    }
    if (!walk_below) return;
    // A folder at the limit is still listed, with a mark, but not entered; this bounds the
    // recursion.
    if (depth >= kMaxFolderDepth) {
      if (me) out[*me].not_read = "folder hierarchy deeper than the walk limit";
      return;
    }
    // Pushed before listing, so a folder that names itself as a child is dropped too. The pop
    // below must match, or later siblings would be checked against a wrong path.
    ancestors.push_back(nid);
    Subfolders kids = list_subfolders(*folder, ancestors);
    std::optional<std::string> mark;
    if (kids.not_read) {
      mark = "sub-folders not read: " + *kids.not_read;
    } else if (kids.unreadable > 0) {
      mark = fmt::format("{} sub-folder(s) not read", kids.unreadable);
    }
    if (me) {
      out[*me].unreadable_subfolders = kids.unreadable;
      out[*me].not_read = std::move(mark);
    } else {
      start_not_read = std::move(mark);
    }
    for (const auto& child : kids.folders) visit(child, depth + 1);
    ancestors.pop_back();
  }
};

}  // namespace

// Returns the start folder's mark only for start depth 0, where it has no entry to carry one;
// otherwise the marks are in `out`.
std::optional<std::string> walk_folder_tree(const std::shared_ptr<FolderHandle>& start, std::size_t start_depth,
                                            std::vector<FolderEntry>& out) {
  if (!start) return std::nullopt;
  TreeWalk w{out, {}, {}, {}};
  // The start folder stands on the path under its own id as well as 0, so
  // a row that points back at it is not followed.
  w.ancestors.push_back(0);
  w.visit(start, start_depth);
  return std::move(w.start_not_read);
}

// Depth 1 lists the root itself, depth 0 only what lies below it. A missing or zero count does not
// settle it: the contents table is then asked for its rows.
std::size_t start_depth_for_root(FolderHandle& root) {
  if (auto n = root.content_count(); n && *n >= 1) return 1;
  ContentsAccess c = root.contents();
  if (c.rows && c.rows->total_rows() > 0) return 1;
  return 0;
}

// ---- folder pane ----

namespace {

// The trailing spaces count: "Sharing 2" matches, "Sharing" alone does not.
constexpr std::string_view kInternalPrefixes[] = {
    "MS-OLK-", "Yammer ", "Ipm.", "IPM_", "Sharing ", "Conversation Action Settings"};
constexpr std::string_view kInternalNames[] = {
    "Files", "Views", "Finder", "Schedule", "Reminders", "Conflicts", "Sync Issues", "Working Set",
    "Common Views", "GAL Contacts", "To-Do Search", "Freebusy Data", "Local Failures",
    "Search Folders", "PersonMetadata", "ParkedMessages", "Server Failures", "Receive Folders",
    "Recipient Cache", "Deferred Action", "ExternalContacts", "RSS Subscriptions",
    "Recoverable Items", "Suggested Contacts", "Junk E-Mail Search", "Quick Step Settings",
    "Conversation History", "Tracked Mail Processing", "Top of Personal Folders",
    "Top of Outlook data file", "Org Explorer Suggested Contacts"};

}  // namespace

// Case-sensitive. A blank name is internal, but the walk's "(unnamed)" for a missing name is not.
bool is_internal_folder_name(std::string_view name) {
  const std::string_view t = uicore::trim_unicode(name);
  if (t.empty()) return true;
  for (auto p : kInternalPrefixes)
    if (t.starts_with(p)) return true;
  for (auto n : kInternalNames)
    if (t == n) return true;
  return false;
}

bool folder_has_children(const std::vector<FolderEntry>& folders, std::size_t i) {
  return i + 1 < folders.size() && folders[i + 1].depth > folders[i].depth;
}

std::vector<bool> grouped_folders(const std::vector<FolderEntry>& folders) {
  // A folder the examiner needs (any folder whose name is not internal)
  // keeps every folder above it in the tree.
  std::vector<bool> kept(folders.size(), false);
  std::vector<std::size_t> path;  // the folders above the current one
  for (std::size_t i = 0; i < folders.size(); ++i) {
    while (!path.empty() && folders[path.back()].depth >= folders[i].depth) path.pop_back();
    if (!is_internal_folder_name(folders[i].name)) {
      kept[i] = true;
      // Marking runs up to the top, so a kept folder's ancestors are all kept and the climb can
      // stop at the first one found. It follows that everything below a grouped folder is grouped.
      for (std::size_t p = path.size(); p-- > 0 && !kept[path[p]];) kept[path[p]] = true;
    }
    path.push_back(i);
  }
  std::vector<bool> out(folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) out[i] = !kept[i];
  return out;
}

std::vector<std::size_t> visible_folders(const std::vector<FolderEntry>& folders,
                                         const std::set<std::size_t>& expanded) {
  const std::vector<bool> grouped = grouped_folders(folders);
  std::vector<std::size_t> out;
  bool hiding = false;
  std::size_t threshold = 0;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (grouped[i]) continue;
    // A collapsed folder hides the deeper entries after it. With depths 0, 1, 2, 1 and only the
    // first expanded, the second sets the threshold to 1, the third is skipped and the fourth
    // shows again.
    if (hiding) {
      if (folders[i].depth > threshold) continue;
      hiding = false;
    }
    out.push_back(i);
    if (expanded.contains(i)) {
      hiding = false;
    } else if (folder_has_children(folders, i)) {
      hiding = true;
      threshold = folders[i].depth;
    }
  }
  return out;
}

std::vector<std::size_t> internal_folders(const std::vector<FolderEntry>& folders) {
  const std::vector<bool> grouped = grouped_folders(folders);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < folders.size(); ++i)
    if (grouped[i]) out.push_back(i);
  return out;
}

std::vector<GroupedFolderRow> internal_group_rows(const std::vector<FolderEntry>& folders) {
  const std::vector<bool> grouped = grouped_folders(folders);
  std::vector<GroupedFolderRow> out;
  std::vector<std::size_t> path;  // the folders above the current one
  std::size_t top_depth = 0;      // depth of the branch's first folder
  for (std::size_t i = 0; i < folders.size(); ++i) {
    while (!path.empty() && folders[path.back()].depth >= folders[i].depth) path.pop_back();
    if (grouped[i]) {
      GroupedFolderRow r{i, 0, {}};
      // A grouped folder with no grouped parent starts a branch. For Mailbox/Inbox/Files/Views
      // with the last two grouped, Files gets the path "Mailbox/Inbox" and indent 0, Views an
      // empty path and indent 1.
      if (path.empty() || !grouped[path.back()]) {
        // The first folder of a branch names the folder it lies in.
        top_depth = folders[i].depth;
        for (const std::size_t p : path) r.parent_path += (r.parent_path.empty() ? "" : "/") + folders[p].name;
      }
      r.indent = folders[i].depth - top_depth;
      out.push_back(std::move(r));
    }
    path.push_back(i);
  }
  return out;
}

// Returns a position in `visible_upto`, not a folder index; depth 0 has no parent.
std::optional<std::size_t> parent_position(const std::vector<std::size_t>& visible_upto,
                                           const std::vector<FolderEntry>& folders, std::size_t depth) {
  for (std::size_t p = visible_upto.size(); p-- > 0;) {
    const std::size_t i = visible_upto[p];
    if (i < folders.size() && folders[i].depth < depth) return p;
  }
  return std::nullopt;
}

// Opening depths 0 and 1 makes folders down to depth 2 visible at first.
std::set<std::size_t> initial_expanded_folders(const std::vector<FolderEntry>& folders) {
  std::set<std::size_t> s;
  for (std::size_t i = 0; i < folders.size(); ++i)
    if (folders[i].depth <= 1) s.insert(i);
  return s;
}

std::string format_marked_badge(std::uint64_t n) {
  if (n < 1000) return fmt::format("{}", n);
  return fmt::format("{:.1f}k", static_cast<double>(n) / 1000.0);
}

// Missing and zero both give no text. 9999 is written in full, 12345 as "12.3k".
std::optional<std::string> format_folder_count(std::optional<std::uint64_t> n) {
  if (!n || *n == 0) return std::nullopt;
  if (*n < 10000) return fmt::format("{}", *n);
  return fmt::format("{:.1f}k", static_cast<double>(*n) / 1000.0);
}

}  // namespace halvoren::browser
