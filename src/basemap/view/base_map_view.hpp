#pragma once
// The offline world map as an item of the current window: the full
// available width at the given height, fitted to the markers, panned by
// dragging, zoomed about the pointer by Ctrl + wheel or a pinch (plain
// wheel scrolls the page), with the countries, the place names that fit
// the view and the markers. The caller keeps the pan/zoom state and the
// fitting rules; the map reports the marker clicked or hovered.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "lib/ui/palette.hpp"
#include "src/basemap/map_view.hpp"

namespace halvoren::basemap {

struct MapPalette {
  std::uint32_t water, land, border, admin_border, urban_fill, marker_fill, marker_outline, place_text;
};
// From the theme's palette: water bg, land raised surface, borders border,
// built-up areas faint text, markers info on text, names secondary text.
MapPalette map_palette(const ui::ThemePalette& theme);

struct MapResponse {
  std::optional<std::size_t> clicked, hovered;  // positions in the caller's marker list
};

// The zoom factor a frame asks for over the map: Ctrl + wheel (1.25 a
// notch) times the frame's pinch factor; 1 when there is none.
double map_zoom_input(double pinch_factor);

// `pinch_factor`: the frame's pinch zoom (GuiHost::pinch_zoom_factor).
MapResponse show_base_map(const char* id, float height, const std::vector<MapMarker>& markers,
                          const MapPalette& palette, MapView& view, const MapFrame& frame, double pinch_factor = 1);

// Each valid marker drawn is recorded (ui::record_item_rect) as
// "map_marker_{index}", the map itself as `id`.

}  // namespace halvoren::basemap
