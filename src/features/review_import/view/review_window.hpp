#pragma once
// The body of the "Halvoren · Import review spreadsheet" window: the page
// header (icon, title, introduction, Choose spreadsheet and Match), the
// error and notice lines, the left column's steps (Spreadsheet, Archives,
// Columns, Rows to match) and the right column's match step (progress
// with Cancel, how matching works, or the outcome tiles, the summary line
// with the tick commands, the results list and the action bar). It draws
// from the state and writes what the examiner asked for into the requests;
// only ticks and the shown outcome change here.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/ui/palette.hpp"
#include "src/features/review_import/core/review_state.hpp"

namespace halvoren::review_import_feature {

struct ReviewRequests {
  std::optional<std::size_t> select_sheet;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> open_message;  // folder index, node id
  std::optional<std::size_t> remove_archive;
  bool choose_spreadsheet = false, start_match = false, cancel_match = false, add_to_marked = false,
       save_match_report = false, redetect_columns = false, add_archives = false;
};

// Where controls were drawn in the last frame (window coordinates), and
// the texts the steps showed, for scripted runs of the window.
struct ReviewSpots {
  struct Spot {
    float x = 0, y = 0;
  };
  Spot choose, match, cancel, add_archives, add_to_marked, save_report, untick, tick_ambiguous, tick_confident;
  Spot tiles[3];
  std::vector<Spot> remove_archive;
  struct Line {
    ResultEntry entry;
    Spot at;
  };
  std::vector<Line> lines;
  std::vector<Spot> filter_chips;
  std::vector<std::string> texts;  // step texts drawn this frame (file name, counts, columns, notes)
  bool crowded = false;            // a header text ran under the buttons
};

struct ReviewWindowInput {
  const ui::ThemePalette* palette = nullptr;
  std::optional<std::string> archive_label;  // the open archive's name; none: no archive open
  bool archives_apply = false;               // further archives can be added (a PST or OST is open)
  std::function<bool(std::uint64_t slot, std::uint32_t node)> is_marked;
  std::string display_zone;
};

void draw_review_window(ReviewImportState& s, const ReviewWindowInput& in, ReviewRequests& req, ReviewSpots& spots);

}  // namespace halvoren::review_import_feature
