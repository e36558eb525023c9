#pragma once
// The R-IRI Search window's content: the header with Close, the archives
// card (add, preparing with Stop, the failures), the search box and its
// button, the notices, the results with their filter, and the rows, a
// double click on one opening it in the main window, its mark box (or
// Space on the selected row) marking it in its own archive; the export menu
// of the shown or marked results. It edits the
// workspace and reports what the examiner asked for.
#include <cstddef>
#include <optional>
#include <vector>

#include "lib/ui/palette.hpp"
#include "src/features/cross_search/core/cross_workspace.hpp"

namespace halvoren::cross_search {

struct CrossExportRequest {
  bool marked = false;
  bool as_pst = false;
};

struct CrossActions {
  bool add_archives = false;
  std::optional<CrossExportRequest> export_results;
  bool stop_export = false;
  bool stop_preparing = false;
  bool stop_scan = false;
  bool search = false;
  bool close = false;
  bool load_term_list = false;  // "Load term list..." was clicked
  bool open_output = false;     // "Open output" after a finished export
  std::optional<std::size_t> open_result;  // into `results`
  std::optional<std::size_t> archive_removed;  // its former position
};

// Where the window drew what a test clicks (centres; 0, 0 when not drawn).
struct CrossSpots {
  struct Spot {
    float x = 0, y = 0;
  };
  Spot add_archives, manage, scope, scope_full, scope_quick, matching, options_button, advanced_options, regex_box,
      stop_scan, coverage, mark_menu, mark_all, clear_marks, source_filter, sort, view_menu, comfortable, compact, query, search_button, filter, close, export_menu, export_visible, export_marked,
      export_visible_pst, export_marked_pst, split, preview_open, load_term_list, leave_term_list_out, open_output;
  std::vector<Spot> rows;   // by shown position
  std::vector<Spot> boxes;  // their mark boxes
  std::vector<Spot> include_boxes, remove_buttons;  // Manage archives, by archive
  std::vector<Spot> source_items, sort_items;        // while their drop-downs are open
};

struct CrossWindowInput {
  const ui::ThemePalette* palette = nullptr;
  bool keys = false;  // the window holds the keyboard and no text box has it
  std::string display_zone;
};


void draw_cross_window(CrossSearchWorkspace& ws, const CrossWindowInput& in, CrossActions& actions, CrossSpots& spots);

}  // namespace halvoren::cross_search
