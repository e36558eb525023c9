#pragma once
// The two help windows, floating over the main window: Keyboard (every key
// the viewer answers to, in eight sections) and Forensic Features (why the
// viewer can be trusted, and how to check the evidence hash outside it).
#include <string>

#include "lib/ui/palette.hpp"

namespace halvoren::about::view {

// The titles are the product name followed by " · Keyboard" and
// " · Forensic Features".
// Draws the Keyboard window while `open`; its close box clears it.
void show_keyboard_window(bool& open, const ui::ThemePalette& p);
// Draws the Forensic Features window while `open`; "Got it" and its close
// box clear it; "Open log folder" opens the custody folder.
void show_forensic_features_window(bool& open, const ui::ThemePalette& p);

}  // namespace halvoren::about::view
