#pragma once
// The map view's arithmetic, GUI-free: which markers count, the box fitted
// to them, the visible range at a zoom and centre, the equirectangular
// projection into a rectangle, zoom about the pointer, pan, which rings
// and place names are drawn, and which marker lies under the pointer.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "src/basemap/base_map.hpp"

namespace halvoren::basemap {

struct LonLat {
  double lon = 0, lat = 0;
  bool operator==(const LonLat&) const = default;
};
struct LatLon {
  double lat = 0, lon = 0;
  bool operator==(const LatLon&) const = default;
};

struct MapMarker {
  std::string label;
  std::string detail;  // may be empty
  double lat = 0, lon = 0;
};
// Finite, |lat| ≤ 90, |lon| ≤ 180 and not exactly (0, 0) (a missing position).
bool marker_valid(double lat, double lon);
inline bool marker_valid(const MapMarker& m) { return marker_valid(m.lat, m.lon); }

// Pan and zoom, kept by the caller. No centre: the fitted box's centre.
struct MapView {
  std::optional<LonLat> center;
  double zoom = 0;
};
// The fitting rules, kept by the caller.
struct MapFrame {
  std::optional<LatLon> focus;
  double min_span = 0;
};

inline constexpr double kMaxZoom = 4000;
// Below 1 or not finite: 1; above 4000: 4000.
double effective_zoom(double zoom);

// The fitted box's centre and half extents.
struct FittedBox {
  LonLat center;
  double half_lat = 0, half_lon = 0;
};
// None when no marker is valid.
std::optional<FittedBox> fit_markers(const std::vector<MapMarker>& markers, const MapFrame& frame);

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
};

// The visible range of one frame and its projection into a rectangle.
struct Projection {
  double lat_min = 0, lat_max = 0, lon_min = 0, lon_max = 0;
  // What the whole rectangle shows: the range above, widened on the side
  // where the range's shape leaves the rectangle room (rings and names
  // there are on screen too).
  double shown_lat_min = 0, shown_lat_max = 0, shown_lon_min = 0, shown_lon_max = 0;
  double k = 1, s = 0;
  float origin_x = 0, origin_y = 0;
  LonLat center;
  bool usable() const { return s > 0; }
  // Screen position of a geographic one.
  float x_of(double lon) const { return origin_x + static_cast<float>(s * (lon * k - lon_min * k)); }
  float y_of(double lat) const { return origin_y + static_cast<float>(s * (lat_max - lat)); }
  // Geographic position of a screen one.
  LatLon at(float px, float py) const;
};
Projection project_view(const FittedBox& box, LonLat center, double zoom, const Rect& r);
// The projection of a frame: the view's centre (else the box's) at its zoom.
Projection view_projection(const FittedBox& box, const MapView& view, const Rect& r);

// A zoom by factor `f` about the pointer: stores the new zoom and a centre
// that keeps the point under the pointer in place; false when nothing
// changed (a factor of 1, a zoom already at its limit).
bool zoom_about(MapView& view, const FittedBox& box, const Rect& r, const Projection& now, float px, float py,
                double f);
// A drag by (dx, dy) points under this frame's projection.
bool pan_by(MapView& view, const Projection& now, float dx, float dy);

// Whether a ring's box meets what the rectangle shows (and it has 3 points).
bool ring_visible(const MapFeature& f, const Projection& p);

// Place names drawn for a view diagonal: 2 above 2000 km, 5 above 500, 7
// above 120, else 10.
int place_rank_limit(double diagonal_km);
inline constexpr std::size_t kMaxPlaceLabels = 40;
// The places named in view (what the rectangle shows), in file order, at
// most 40; the rank limit goes by the diagonal of the visible range.
std::vector<const MapPlace*> places_in_view(const BaseMap& map, const Projection& p);

// The last of the markers within 7 points of the pointer, by index.
inline constexpr float kMarkerHitRadius = 7;
struct ScreenMarker {
  std::size_t index;
  float x, y;
};
std::optional<std::size_t> marker_under(const std::vector<ScreenMarker>& markers, float px, float py);

}  // namespace halvoren::basemap
