/*
 * Works out where keys, clicks and filters lead in the folder tree and the message list. Cursors
 * here are positions among the rows shown, not indexes into the full lists, so each function
 * converts on the way in and out. The caller applies the returned moves; only header_click_sort
 * changes the view itself.
 */
#include "src/evidence/model/list_navigation.hpp"

#include <algorithm>

#include "lib/uicore/text_util.hpp"

namespace halvoren::browser {

std::optional<std::size_t> move_cursor(std::optional<std::size_t> cursor, std::size_t count, ListKey key,
                                       std::size_t page) {
  if (count == 0) return std::nullopt;
  page = std::max<std::size_t>(page, 1);
  const std::size_t last = count - 1;
  if (!cursor) {
    if (key == ListKey::Home) return 0;
    if (key == ListKey::End) return last;
    return 0;
  }
  // A cursor left beyond the end by a list that shrank is pulled back to the last row before it
  // moves.
  const std::size_t c = std::min(*cursor, last);
  switch (key) {
    case ListKey::Up:
      return c == 0 ? 0 : c - 1;
    case ListKey::Down:
      return std::min(c + 1, last);
    case ListKey::Home:
      return 0;
    case ListKey::End:
      return last;
    case ListKey::PageUp:
      // The comparison keeps the unsigned subtraction from wrapping: with a page of 10, row 12
      // goes to 2 and row 3 goes to 0.
      return c > page ? c - page : 0;
    case ListKey::PageDown:
      return std::min(c + page, last);
  }
  return c;
}

FolderKeysResult apply_folder_keys(const std::vector<FolderEntry>& folders, const std::set<std::size_t>& expanded,
                                   std::optional<std::size_t> selected, const std::vector<ListKey>& keys,
                                   bool right, bool left, std::size_t page) {
  FolderKeysResult out;
  const auto visible = visible_folders(folders, expanded);
  if (visible.empty()) return out;
  std::optional<std::size_t> cursor;
  if (selected) {
    auto it = std::find(visible.begin(), visible.end(), *selected);
    if (it != visible.end()) cursor = static_cast<std::size_t>(it - visible.begin());
  }
  const auto start = cursor;
  for (ListKey k : keys) cursor = move_cursor(cursor, visible.size(), k, page);
  if (cursor) {
    const std::size_t f = visible[*cursor];
    const bool kids = folder_has_children(folders, f);
    if (right && kids && !expanded.contains(f)) {
      out.toggle = f;
    } else if (left) {
      if (kids && expanded.contains(f)) {
        out.toggle = f;
      } else {
        // Left on a folder that is closed or has no children goes to its parent: the nearest
        // shallower row above. At the top level none is found and the cursor stays.
        std::vector<std::size_t> above(visible.begin(), visible.begin() + static_cast<std::ptrdiff_t>(*cursor));
        if (auto p = parent_position(above, folders, folders[f].depth)) cursor = p;
      }
    }
  }
  // Compared with the position before the keys, so Down then Up in one frame opens nothing. A
  // selection hidden in a collapsed branch has no start position, and the first movement key then
  // opens a folder.
  if (cursor && cursor != start) out.open_folder = visible[*cursor];
  return out;
}

std::string filter_key(const std::string& text) {
  return lower_text(std::string(uicore::trim_unicode(text)));
}

std::size_t shown_count(const ShownRows& shown, const FolderView& view) {
  return shown.filtered ? shown.positions.size() : view.message_rows.size();
}

std::size_t shown_row(const ShownRows& shown, std::size_t position) {
  return shown.filtered ? shown.positions[position] : position;
}

std::optional<std::size_t> shown_position(const ShownRows& shown, const FolderView& view,
                                          std::optional<std::size_t> row) {
  if (!row || *row >= view.message_rows.size()) return std::nullopt;
  if (!shown.filtered) return row;
  // Positions are in row order, so a binary search finds the row.
  const auto at = std::lower_bound(shown.positions.begin(), shown.positions.end(), *row);
  if (at == shown.positions.end() || *at != *row) return std::nullopt;
  return static_cast<std::size_t>(at - shown.positions.begin());
}

void header_click_sort(FolderView& view, SortColumn column) {
  // Received is the one column that starts descending, which puts the newest first.
  if (column == view.sort_column) set_sort(view, column, !view.sort_ascending);
  else set_sort(view, column, column != SortColumn::Received);
}

}  // namespace halvoren::browser
