#pragma once
// Keyboard movement and filtering of the folder tree and the message list,
// without drawing: the panes hand in the keys of a frame and get back where
// the cursor went.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/evidence/model/folder_rows.hpp"
#include "src/evidence/model/folder_tree.hpp"

namespace halvoren::browser {

enum class ListKey { Up, Down, Home, End, PageUp, PageDown };

// One movement over a list of `count` rows from `cursor` (none: Up, Down,
// PageUp and PageDown go to the first row). `page` is the page height in
// rows (at least 1).
std::optional<std::size_t> move_cursor(std::optional<std::size_t> cursor, std::size_t count, ListKey key,
                                       std::size_t page);

// Folder tree: the result of one frame's keys.
struct FolderKeysResult {
  std::optional<std::size_t> open_folder;  // folder-list index to open (the cursor moved)
  std::optional<std::size_t> toggle;       // folder-list index to expand or collapse
};
// `keys` in the order the reader gives them; `right` / `left` the arrow
// presses. `selected` is the selected folder-list index.
FolderKeysResult apply_folder_keys(const std::vector<FolderEntry>& folders, const std::set<std::size_t>& expanded,
                                   std::optional<std::size_t> selected, const std::vector<ListKey>& keys,
                                   bool right, bool left, std::size_t page);

// The message list's quick filter: the rows shown, rebuilt only when one of
// its keys changed.
struct ShownRows {
  bool filtered = false;
  std::vector<std::size_t> positions;  // indexes into message_rows, when filtered
  // Cache keys.
  std::string filter_key;
  std::uint64_t rows_generation = ~0ull;
  bool marked_only = false;
  std::uint64_t marks_generation = ~0ull;
};
// `is_marked` tells whether a node id is marked. Returns whether the list
// was rebuilt.
template <class IsMarked>
bool update_shown_rows(ShownRows& shown, const FolderView& view, const std::string& filter_text, bool marked_only,
                       std::uint64_t marks_generation, IsMarked&& is_marked);

// Lower-cased and trimmed (the filter key).
std::string filter_key(const std::string& text);

// Positions of the shown list (the filtered rows, or every row): how many
// there are, the message row at a position, and the position of a row
// (none when the row is filtered out).
std::size_t shown_count(const ShownRows& shown, const FolderView& view);
std::size_t shown_row(const ShownRows& shown, std::size_t position);
std::optional<std::size_t> shown_position(const ShownRows& shown, const FolderView& view,
                                          std::optional<std::size_t> row);

// A click on a column header: on the sorted column the direction flips;
// another column sorts newest first when it is Received, else ascending.
void header_click_sort(FolderView& view, SortColumn column);

template <class IsMarked>
bool update_shown_rows(ShownRows& shown, const FolderView& view, const std::string& filter_text, bool marked_only,
                       std::uint64_t marks_generation, IsMarked&& is_marked) {
  const std::string key = filter_key(filter_text);
  if (key == shown.filter_key && view.rows_generation == shown.rows_generation &&
      marked_only == shown.marked_only && marks_generation == shown.marks_generation)
    return false;
  shown.filter_key = key;
  shown.rows_generation = view.rows_generation;
  shown.marked_only = marked_only;
  shown.marks_generation = marks_generation;
  shown.positions.clear();
  shown.filtered = !key.empty() || marked_only;
  if (!shown.filtered) return true;
  for (std::size_t i = 0; i < view.message_rows.size(); ++i) {
    const auto& r = view.message_rows[i];
    if (!key.empty() && r.subject_lower.find(key) == std::string::npos) continue;
    if (marked_only && !is_marked(r.node_id)) continue;
    shown.positions.push_back(i);
  }
  return true;
}

}  // namespace halvoren::browser
