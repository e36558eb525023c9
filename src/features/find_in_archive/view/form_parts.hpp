#pragma once
// The small pieces the search windows (Find in Archive, R-IRI Search) draw
// their forms with: a line of text in a size and colour (wrapped or not),
// a button in the accent or the raised surface colour, a one-line text box
// that reports Enter, and the centre of the item just drawn.
#include <imgui.h>

#include <string>

#include "lib/ui/fonts.hpp"
#include "lib/ui/palette.hpp"

namespace halvoren::find_in_archive::form {

struct Centre {
  float x = 0, y = 0;
};
Centre centre_of_item();

void text_line(const std::string& t, float size, ui::Rgba colour, ui::FontFamily fam = ui::FontFamily::Proportional);
void wrapped_line(const std::string& t, float size, ui::Rgba colour, ui::FontFamily fam = ui::FontFamily::Proportional);

bool button(const ui::ThemePalette& p, const std::string& label, const char* id, bool enabled, bool primary,
            ImVec2 size = ImVec2(0, 32), float text_size = 12);

// True when Enter was pressed in it.
bool text_box(const char* id, const std::string& hint, std::string& text, float width);

}  // namespace halvoren::find_in_archive::form
