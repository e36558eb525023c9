/*
 * Turns marker positions into a screen projection and lets pointer input change it. fit_markers
 * makes a padded box in degrees, and project_view scales it by the zoom into a rectangle.
 * zoom_about and pan_by start from the projection passed as `now` and write a new centre and zoom
 * into the caller's MapView, which the next view_projection call reads. Nothing is kept here
 * between calls.
 */
#include "src/basemap/map_view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace halvoren::basemap {
namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

double rad(double deg) { return deg * std::numbers::pi / 180.0; }

// At most one turn is added or taken off: a centre dragged to 190 becomes -170.
LonLat wrap_and_clamp(LonLat v) {
  if (v.lon > 180) v.lon -= 360;
  else if (v.lon < -180) v.lon += 360;
  v.lat = std::clamp(v.lat, -85.0, 85.0);
  return v;
}

}  // namespace

bool marker_valid(double lat, double lon) {
  if (!std::isfinite(lat) || !std::isfinite(lon)) return false;
  if (std::abs(lat) > 90 || std::abs(lon) > 180) return false;
  return !(lat == 0 && lon == 0);
}

double effective_zoom(double zoom) {
  if (!std::isfinite(zoom) || zoom < 1) return 1;
  return std::min(zoom, kMaxZoom);
}

std::optional<FittedBox> fit_markers(const std::vector<MapMarker>& markers, const MapFrame& frame) {
  double lat_lo = INFINITY, lat_hi = -INFINITY, lon_lo = INFINITY, lon_hi = -INFINITY;
  bool any = false;
  for (const MapMarker& m : markers) {
    if (!marker_valid(m)) continue;
    any = true;
    lat_lo = std::min(lat_lo, m.lat);
    lat_hi = std::max(lat_hi, m.lat);
    lon_lo = std::min(lon_lo, m.lon);
    lon_hi = std::max(lon_hi, m.lon);
  }
  if (!any) return std::nullopt;
  // A quarter of the extent goes on each side: latitudes 50 to 52 become 49.5 to 52.5. The 0.01
  // floor gives a single marker a box of some size.
  const double pad_lat = std::max(0.25 * (lat_hi - lat_lo), 0.01);
  const double pad_lon = std::max(0.25 * (lon_hi - lon_lo), 0.01);
  lat_lo -= pad_lat;
  lat_hi += pad_lat;
  lon_lo -= pad_lon;
  lon_hi += pad_lon;
  // Applied after the padding, so the focus brings only its own 0.05 degree margin. It can widen
  // the box but not shrink it.
  if (frame.focus && marker_valid(frame.focus->lat, frame.focus->lon)) {
    lat_lo = std::min(lat_lo, frame.focus->lat - 0.05);
    lat_hi = std::max(lat_hi, frame.focus->lat + 0.05);
    lon_lo = std::min(lon_lo, frame.focus->lon - 0.05);
    lon_hi = std::max(lon_hi, frame.focus->lon + 0.05);
  }
  const double span = std::isfinite(frame.min_span) ? std::clamp(frame.min_span, 0.0, 180.0) : 0.0;
  FittedBox b;
  b.half_lat = std::max((lat_hi - lat_lo) / 2, span / 2);
  b.half_lon = std::max((lon_hi - lon_lo) / 2, span / 2);
  b.center = {(lon_lo + lon_hi) / 2, (lat_lo + lat_hi) / 2};
  return b;
}

LatLon Projection::at(float px, float py) const {
  return {lat_max - (py - origin_y) / s, ((px - origin_x) / s + lon_min * k) / k};
}

Projection project_view(const FittedBox& box, LonLat center, double zoom, const Rect& r) {
  Projection p;
  const double z = effective_zoom(zoom);
  p.center = center;
  p.lat_min = center.lat - box.half_lat / z;
  p.lat_max = center.lat + box.half_lat / z;
  p.lon_min = center.lon - box.half_lon / z;
  p.lon_max = center.lon + box.half_lon / z;
  // Longitudes shrink by the cosine of the middle latitude, 0.5 at 60 degrees. The floor keeps
  // divisions by k finite near the poles.
  p.k = std::max(std::cos(rad((p.lat_min + p.lat_max) / 2)), 0.05);
  const double ex = std::max((p.lon_max - p.lon_min) * p.k, 1e-9);
  const double ey = std::max(p.lat_max - p.lat_min, 1e-9);
  // The smaller scale wins so that both extents fit. With k 1, a range 4 wide and 2 high in a 400
  // by 400 rectangle gives 100 and 200, so s is 100 and 100 points stay free above and below.
  const double sx = r.w / ex, sy = r.h / ey;
  // std::min would return a NaN first argument, so a NaN sx is replaced by sy here.
  p.s = std::isnan(sx) ? sy : std::min(sx, sy);
  p.origin_x = r.x + r.w / 2 - static_cast<float>(p.s * ex / 2);
  p.origin_y = r.y + r.h / 2 - static_cast<float>(p.s * ey / 2);
  p.shown_lat_min = p.lat_min, p.shown_lat_max = p.lat_max;
  p.shown_lon_min = p.lon_min, p.shown_lon_max = p.lon_max;
  if (p.s > 0 && std::isfinite(p.s)) {
    const LatLon lo = p.at(r.x, r.y + r.h), hi = p.at(r.x + r.w, r.y);
    p.shown_lat_min = std::min(p.lat_min, lo.lat), p.shown_lat_max = std::max(p.lat_max, hi.lat);
    p.shown_lon_min = std::min(p.lon_min, lo.lon), p.shown_lon_max = std::max(p.lon_max, hi.lon);
  }
  return p;
}

Projection view_projection(const FittedBox& box, const MapView& view, const Rect& r) {
  return project_view(box, view.center.value_or(box.center), view.zoom, r);
}

bool zoom_about(MapView& view, const FittedBox& box, const Rect& r, const Projection& now, float px, float py,
                double f) {
  if (!std::isfinite(f) || std::abs(f - 1) <= kEpsilon) return false;
  const double z = effective_zoom(view.zoom);
  const double z2 = std::min(std::max(f * z, 1.0), kMaxZoom);
  if (std::abs(z2 - z) <= kEpsilon) return false;
  view.zoom = z2;
  const LatLon under = now.at(px, py);
  LonLat v = now.center;
  bool kept = true;
  // Moving the centre in latitude changes k, so one correction may not be enough. Each pass
  // measures how far the point still lies from the pointer and shifts the centre by that much;
  // latitude is subtracted because y grows downwards.
  for (int pass = 0; pass < 4; ++pass) {
    const Projection q = project_view(box, v, z2, r);
    if (!(now.s > 0) || !(q.s > 0)) {
      kept = false;
      break;
    }
    v.lon += (q.x_of(under.lon) - px) / (q.s * q.k);
    v.lat -= (q.y_of(under.lat) - py) / q.s;
  }
  // The new zoom stays stored even when no usable scale allowed a corrected centre.
  view.center = kept ? wrap_and_clamp(v) : now.center;
  return true;
}

bool pan_by(MapView& view, const Projection& now, float dx, float dy) {
  if (!(now.s > 0)) return false;
  if (dx == 0 && dy == 0) return false;
  // Dragging right moves the centre west: 50 points at s 100 and k 0.5 are 1 degree.
  view.center = wrap_and_clamp({now.center.lon - dx / now.s / now.k, now.center.lat + dy / now.s});
  if (!(view.zoom >= 1)) view.zoom = 1;
  return true;
}

bool ring_visible(const MapFeature& f, const Projection& p) {
  if (f.point_count() < 3) return false;
  return !(p.shown_lon_min > f.bbox[2] || f.bbox[0] > p.shown_lon_max || p.shown_lat_min > f.bbox[3] ||
           f.bbox[1] > p.shown_lat_max);
}

int place_rank_limit(double d) {
  if (d > 2000) return 2;
  if (d > 500) return 5;
  if (d > 120) return 7;
  return 10;
}

std::vector<const MapPlace*> places_in_view(const BaseMap& map, const Projection& p) {
  std::vector<const MapPlace*> out;
  const int limit = place_rank_limit(haversine_km(p.lat_min, p.lon_min, p.lat_max, p.lon_max));
  for (const MapPlace& pl : map.places) {
    // Relies on the places being sorted by rank: the first one above the limit ends the search.
    if (pl.rank > limit) break;
    if (pl.lat < p.shown_lat_min || pl.lat > p.shown_lat_max || pl.lon < p.shown_lon_min || pl.lon > p.shown_lon_max)
      continue;
    out.push_back(&pl);
    if (out.size() == kMaxPlaceLabels) break;
  }
  return out;
}

std::optional<std::size_t> marker_under(const std::vector<ScreenMarker>& markers, float px, float py) {
  std::optional<std::size_t> hit;
  for (const ScreenMarker& m : markers) {
    const float dx = m.x - px, dy = m.y - py;
    // No early exit: a later marker within reach wins even over a nearer earlier one.
    if (std::sqrt(dx * dx + dy * dy) <= kMarkerHitRadius) hit = m.index;
  }
  return hit;
}

}  // namespace halvoren::basemap
