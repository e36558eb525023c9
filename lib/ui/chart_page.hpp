#pragma once
// The parts of a chart page (the Communication Map, the Activity
// Timeline): a line of text in one face, a centred line, the page header
// (eyebrow, title, subtitle, Close at the right) and the row of number
// tiles.
#include <string>
#include <vector>

#include "lib/ui/fonts.hpp"
#include "lib/ui/palette.hpp"

namespace halvoren::ui {

void text_line(ui::FontFamily family, float size, ui::Rgba colour, const std::string& text, bool wrap = false);
void centred_text(ui::FontFamily family, float size, ui::Rgba colour, const std::string& text);

// True when Close was clicked; `close_id` names the button for tests.
bool page_header(const ui::ThemePalette& p, const std::string& eyebrow, const std::string& title,
                 const std::string& subtitle, const std::string& close_id);

struct PageTile {
  std::string number, caption;
  ui::Rgba colour;
  std::string id;  // the item name tests find it by
};
// Tiles 64 points high, 8 apart, sharing the width equally.
void page_tiles(const ui::ThemePalette& p, const std::vector<PageTile>& tiles);

}  // namespace halvoren::ui
