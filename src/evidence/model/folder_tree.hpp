#pragma once
// The folder tree of an opened store as the folder pane lists it, and the
// folder pane's derived views (visible rows, internal-folder group).
//
// The walk is written against FolderHandle, which the store layer
// implements over the PST messaging objects (and tests over small fakes).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::browser {

class RowSource;

// The contents table of a folder: a row source, or why it was not read.
// Neither set means the folder has no contents table.
struct ContentsAccess {
  std::shared_ptr<RowSource> rows;
  std::optional<std::string> not_read;  // English reason from the store layer
};

// Opens a folder's contents table for a worker thread, over the worker's own
// handle of the evidence file: the rows, a null source when the folder has
// no contents table, or why the table was not read.
using WorkerRowsOpener = std::function<std::expected<std::shared_ptr<RowSource>, std::string>()>;

// One opened folder. Owned by the thread that opened its store.
class FolderHandle {
 public:
  virtual ~FolderHandle() = default;
  virtual std::uint32_t node_id() const = 0;
  virtual std::optional<std::string> display_name() = 0;
  struct Children {
    // The sub-folders that opened, in the hierarchy table's row order.
    std::vector<std::shared_ptr<FolderHandle>> folders;
    std::size_t unreadable = 0;            // rows that did not open
    std::optional<std::string> not_read;  // the table itself was not read
  };
  virtual Children subfolders() = 0;
  virtual ContentsAccess contents() = 0;
  // The worker form of contents(): nothing of the table is read here (empty:
  // the folder is read where it is, through contents()).
  virtual WorkerRowsOpener worker_rows() { return {}; }
  // PidTagContentCount, when it can be read.
  virtual std::optional<std::int64_t> content_count() = 0;
};

// Deepest level a walk descends to (the start folder is level 0).
inline constexpr std::size_t kMaxFolderDepth = 256;

struct FolderEntry {
  std::optional<std::uint64_t> message_count;  // unknown until counted
  std::string name;                            // display name or "(unnamed)"
  std::shared_ptr<FolderHandle> folder;
  std::size_t depth = 0;  // one less than the walk depth
  std::uint32_t node_id = 0;
  // Why something of this folder was not read (its sub-folder table, some
  // of its sub-folder rows, or the walk stopped at the depth limit). The
  // pane shows these with a "not read" mark instead of a folder that
  // merely looks empty.
  std::optional<std::string> not_read;
  std::size_t unreadable_subfolders = 0;
  // The folder is reachable under more than one parent: it is listed under
  // each, but only its first listing (this index) is walked below.
  std::optional<std::size_t> first_listing;
};

// The direct sub-folders, leaving out those in `excluded`, sorted stably by
// display name as UTF-8 bytes (a name that cannot be read sorts as "").
struct Subfolders {
  std::vector<std::shared_ptr<FolderHandle>> folders;
  std::size_t unreadable = 0;
  std::optional<std::string> not_read;
};
Subfolders list_subfolders(FolderHandle& folder, const std::vector<std::uint32_t>& excluded);

// Depth-first, pre-order, children sorted by name. With start depth 0 the
// start folder is not listed; with 1 it is listed at depth 0. A folder on
// the ancestor path is not followed (cycle); a folder seen before under
// another parent is listed again but not walked again; nothing deeper than
// kMaxFolderDepth is walked.
// Returns, when the start folder is not listed (start depth 0), why its own
// sub-folders were not read, so the caller can show that mark instead.
std::optional<std::string> walk_folder_tree(const std::shared_ptr<FolderHandle>& start, std::size_t start_depth,
                                            std::vector<FolderEntry>& out);

// 1 when the IPM sub-tree root itself holds messages (content count at
// least 1, or, when the count is 0 or unreadable, a contents row), else 0.
std::size_t start_depth_for_root(FolderHandle& root);

// ---- folder pane ----

bool is_internal_folder_name(std::string_view name);
bool folder_has_children(const std::vector<FolderEntry>& folders, std::size_t i);
// The folders that go to the group of internal folders at the foot of the
// pane: an internal name (`is_internal_folder_name`) and no folder below it
// that is not internal. An internal folder that holds folders the examiner
// needs (the IPM sub-tree root of an OST, "Yammer Root" with its feeds)
// stays in the tree in its place, so every folder is drawn under its real
// parent; a grouped folder's whole branch is grouped with it.
std::vector<bool> grouped_folders(const std::vector<FolderEntry>& folders);
// The folders shown in the tree: not grouped, and not below a collapsed
// folder with children.
std::vector<std::size_t> visible_folders(const std::vector<FolderEntry>& folders,
                                         const std::set<std::size_t>& expanded);
// The grouped folders, in tree order.
std::vector<std::size_t> internal_folders(const std::vector<FolderEntry>& folders);
// One row of the group of internal folders: the folder, its indent below
// the first folder of its branch, and for that first folder the path of
// the folder it lies in (names joined with "/", empty at the top).
struct GroupedFolderRow {
  std::size_t index = 0;
  std::size_t indent = 0;
  std::string parent_path;
};
std::vector<GroupedFolderRow> internal_group_rows(const std::vector<FolderEntry>& folders);
// Walking back from the end of `visible_upto`, the first position whose
// folder is shallower than `depth`.
std::optional<std::size_t> parent_position(const std::vector<std::size_t>& visible_upto,
                                           const std::vector<FolderEntry>& folders, std::size_t depth);
// Folders of depth 0 and 1: expanded right after a store is opened.
std::set<std::size_t> initial_expanded_folders(const std::vector<FolderEntry>& folders);
// 999 -> "999", 1000 -> "1.0k" (marked badge).
std::string format_marked_badge(std::uint64_t n);
// 9999 -> "9999", 12345 -> "12.3k"; nothing for 0 or an unknown count.
std::optional<std::string> format_folder_count(std::optional<std::uint64_t> n);

}  // namespace halvoren::browser
