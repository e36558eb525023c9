#pragma once
// The body of the "Halvoren · Marked emails" window: header (what is
// marked, in how many archives, Refresh), filter bar (search, one chip per
// archive, with-attachments, the shown count), notices, the marked list
// with its ticks, keys, sort headers, selection bar and row context menu,
// the preview of the chosen row, the bottom bar and the removal notice
// with Undo. It draws from MarkedReviewWindow and writes what the examiner
// asked for into MarkedReviewActions; it never changes marks itself.
#include <string>
#include <vector>

#include "lib/ui/palette.hpp"
#include "src/features/marks/core/review.hpp"

namespace halvoren::marks_feature {

// Where the window's controls were drawn in the last frame (window
// coordinates): for scripted runs of the window.
struct MarkedSpots {
  struct Spot {
    float x = 0, y = 0;
  };
  Spot search, clear_search, attachments_chip, all_chip, refresh, stop, clear_selection, copy_csv, unmark, undo, open_previewed,
      export_button, cancel_export, import_review, import_review_empty, show_output;
  // The Export drop-down's entries while it is open: each scope's two buttons.
  struct ExportChoice {
    MarkedExportScope scope = MarkedExportScope::All;
    Spot pst, eml;
  };
  std::vector<ExportChoice> export_choices;
  std::vector<Spot> archive_chips;  // in drawn order
  std::vector<Spot> rows;           // view lines drawn (centre), by view position
  std::vector<std::size_t> row_lines;
  std::vector<Spot> ticks;          // their tick boxes
  bool crowded = false;             // a header or bottom text ran into its neighbour
  std::string tooltip;              // the hover text drawn this frame, when one was
};

struct MarkedWindowInput {
  const ui::ThemePalette* palette = nullptr;
  bool dark = true;
  std::vector<std::string> notices;  // status notices of the frame
  std::string display_zone;
  bool keys = false;  // the window holds the keyboard
  bool review_import = false;  // "Import review spreadsheet" is offered (the review import is in the program)
};

void draw_marked_window(MarkedReviewWindow& w, const MarkedWindowInput& in, MarkedReviewActions& actions,
                        MarkedSpots& spots);

}  // namespace halvoren::marks_feature
