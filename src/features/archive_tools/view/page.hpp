#pragma once
// The Archive Tools page: header, tabs, busy and attention cards, the census
// panel, the cleaned-copy batch page with its removal policy cards, and the
// action bar. It reads the state, edits its choices, and returns the
// frame's actions for the window to carry out.
#include <map>
#include <string>

#include "lib/ui/palette.hpp"
#include "src/features/archive_tools/core/state.hpp"

struct ImVec2;

namespace halvoren::archive_tools {

// Where the page drew its controls this frame (window coordinates), by
// their English key, for window tests.
struct PageSpots {
  std::map<std::string, std::pair<float, float>> at;
  std::vector<std::string> texts;  // the texts drawn this frame (translated)
};

// "1,234,567".
std::string thousands_text(std::uint64_t n);
// The pill of a batch log line ("COMPLETED", "FAILED", "CANCELLED") and the
// text under it; no pill for the others.
struct LogLine {
  std::string pill;
  int tone = 0;
  std::string text;
};
LogLine classify_batch_line(const std::string& line);

ArchiveToolsActions show_archive_tools_page(ArchiveToolsState& s, const ui::ThemePalette& p, PageSpots& spots);

}  // namespace halvoren::archive_tools
