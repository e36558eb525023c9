#pragma once
// The About window: brand header and version, "Why this is a forensic
// tool", UPDATES (weekly choice, manual check, the downloads page),
// DISPLAY TIMEZONE, LANGUAGE (through the language-section hook) and
// FEATURE REQUESTS, with Close below. A floating window of the main
// window, centred; drawn while `open`.
#include "lib/ui/palette.hpp"
#include "src/features/about/core/about_model.hpp"

namespace halvoren::about::view {

// Draws the window while it is open (the caller collects the workers'
// results first, and only while it is open).
void show_about_window(AboutState& s, const ui::ThemePalette& p, const Product& product, const Services& services);

}  // namespace halvoren::about::view
