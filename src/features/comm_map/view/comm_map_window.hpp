#pragma once
// The Communication Map window: its own OS window beside the main window,
// with the page header, the walk's progress, the unread-folders notice, the
// saved-walk row with Rebuild, three tiles, the canvas controls, the graph
// canvas, the summary line and the floating contact panel.
#include "lib/ui/os_windows.hpp"
#include "lib/ui/palette.hpp"
#include "src/features/comm_map/core/comm_map_state.hpp"

namespace halvoren::comm_map {

inline constexpr const char* kCommMapWindowKey = "halvoren_pst_comm_map";

// The theme palette with the map's seven colours (the light set when the
// card background's red channel is above 99).
ui::ThemePalette map_palette(const ui::ThemePalette& theme);

// One frame of the window while `open` is set; clears `open` when it is
// closed (its close button or the header's Close).
void comm_map_window_frame(ui::GuiHost& host, const ui::ThemePalette& theme, CommMapWindow& w);

}  // namespace halvoren::comm_map
