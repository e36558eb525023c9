#pragma once
// The two help windows, floating over the main window: Keyboard (every key
// the viewer answers to, by section, as the features registered them) and
// Forensic Features (why the viewer can be trusted, and how to check the
// evidence hash outside it).
#include <string>
#include <vector>

#include "lib/ui/palette.hpp"
#include "src/features/about/core/help_content.hpp"

namespace halvoren::about::view {

// The titles are the product name followed by " · Keyboard" and
// " · Forensic Features".
// Draws the Keyboard window while `open`; its close box clears it. Each
// key shown is recorded as "keyboard_key:<key as shown>".
void show_keyboard_window(bool& open, const ui::ThemePalette& p, const std::vector<KeySection>& sections);
// Draws the Forensic Features window while `open`; "Got it" and its close
// box clear it; "Open log folder" opens the custody folder. Each note's
// title is recorded as "forensic_note:<title as shown>".
void show_forensic_features_window(bool& open, const ui::ThemePalette& p, const std::vector<ForensicFeature>& notes);

}  // namespace halvoren::about::view
