#pragma once
// The Find in Archive window's content: the header (title, recent
// searches, Close), the guided form or, while a search runs, the progress
// card with Stop, the outcome line, the results header (counts, marks,
// filter, order), the results list and the preview of the selected hit.
// It edits FindState and reports what the examiner asked for; the
// registration carries the requests out.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lib/ui/palette.hpp"
#include "src/features/find_in_archive/core/find_state.hpp"
#include "src/marks/mark_store.hpp"

namespace halvoren::find_in_archive {

// An export asked for: the shown or the marked hits, as files or one PST.
struct ExportRequest {
  bool marked = false;
  bool as_pst = false;
};

struct FindActions {
  std::optional<StartRequest> start;
  bool cancel = false;
  bool close = false;
  std::optional<HitRef> jump;
  std::optional<std::size_t> recent;  // a recent search chosen
  MarkOutcome marks;                  // marks changed this frame and their custody lines
  std::optional<ExportRequest> export_hits;
  bool stop_export = false;
  bool load_term_list = false;  // "Load term list..." was clicked
  bool open_output = false;     // "Open output" after a finished export
};

// Where the window drew what a test clicks (centres; 0, 0 when not drawn).
struct FindSpots {
  struct Spot {
    float x = 0, y = 0;
  };
  Spot query, search_button, matching, stop, filter, clear_filter, view_menu, text_view, formatted_view,
      open_in_viewer, close, recent_menu, options_button, options_done, export_menu, export_pst, export_eml,
      stop_export, mark_menu, mark_all, clear_marks, sort_ascending, load_term_list, leave_term_list_out, open_output;
  Spot sort_items[kSortEntryCount];  // the sort menu's entries while it is open (in drawn order)
  Spot option_boxes[4];   // subject, from/to, body, attachment names (while the options window shows)
  std::vector<Spot> rows;                 // rows drawn, by shown position
  std::vector<std::size_t> row_positions;  // their shown positions
  std::vector<Spot> boxes;                // their mark boxes
};

struct FindWindowInput {
  const ui::ThemePalette* palette = nullptr;
  std::string display_zone;
  marks::MarkStore* marks = nullptr;  // the open archive's marks (none: no mark boxes)
  bool keys = false;                  // the window holds the keyboard and no text box has it
  bool archive_open = false;          // something to search is open
};

void draw_find_window(FindState& s, const FindWindowInput& in, FindActions& actions, FindSpots& spots);

}  // namespace halvoren::find_in_archive
