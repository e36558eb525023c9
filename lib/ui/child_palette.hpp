#pragma once
// Tool windows stand slightly apart from the main window: seven colours of
// the current theme are replaced in them (dark and light variants).
#include <cstdint>

#include "lib/ui/palette.hpp"

namespace halvoren::ui {

struct ChildPalette {
  Rgba surface, surface_raised, border, text, text_secondary, accent, accent_soft;
};

// The light variant when the theme's surface has a red component above 99.
ChildPalette child_palette(bool light);
// `base` (the current theme's palette) with the seven colours of the child
// palette of its theme put in, for what a tool window draws itself.
ThemePalette child_window_palette(const ThemePalette& base);
// Applies the palette to the current ImGui context's style colours.
void apply_child_palette(const ChildPalette& p);

}  // namespace halvoren::ui
