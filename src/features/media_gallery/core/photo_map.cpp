/*
 * Turns the positions in the photo details into map clusters and markers, and changes the map's
 * part of the view state. gps_points picks the located items, update_orientation stores them with
 * a focus and label, and photo_clusters groups them for photo_cluster_markers to word. What
 * travels through this chain, up to the selection select_cluster stores, is each picture's index,
 * so the item list given to the markers must be the one those indices count in.
 */
#include "src/features/media_gallery/core/photo_map.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>

#include "lib/uicore/translate.hpp"

namespace halvoren::media_gallery {

std::vector<GpsPoint> gps_points(const GalleryViewState& v, const std::vector<std::size_t>& indices) {
  std::vector<GpsPoint> out;
  for (std::size_t i : indices) {
    // The bounds test has to come first: an index may lie beyond the details read so far.
    if (i >= v.photo_details.size() || !v.photo_details[i] || !v.photo_details[i]->gps) continue;
    out.push_back({i, v.photo_details[i]->gps->first, v.photo_details[i]->gps->second});
  }
  return out;
}

namespace {

constexpr double kRad = std::numbers::pi / 180.0;

template <class Range, class Lat, class Lon>
basemap::LatLon mean_of(const Range& range, Lat lat_of, Lon lon_of) {
  double lat = 0, s = 0, c = 0;
  std::size_t n = 0;
  for (const auto& p : range) {
    lat += lat_of(p);
    s += std::sin(lon_of(p) * kRad);
    c += std::cos(lon_of(p) * kRad);
    ++n;
  }
  // An empty range leaves before the divisions by n.
  if (n == 0) return {};
  // Longitudes 170 and -170 have sines that cancel and two cosines of about -0.985, so atan2 gives
  // 180.
  return {lat / double(n), std::atan2(s / double(n), c / double(n)) / kRad};
}

}  // namespace

basemap::LatLon mean_position(const std::vector<GpsPoint>& points) {
  return mean_of(points, [](const GpsPoint& p) { return p.lat; }, [](const GpsPoint& p) { return p.lon; });
}

bool update_orientation(GalleryViewState& v, const std::vector<GpsPoint>& points, const basemap::BaseMap& map) {
  // The sizes are compared first because this form of std::equal reads the second range as far as
  // the first one goes. Order counts too: the same items rearranged are recomputed.
  const bool same = points.size() == v.map_located_items.size() &&
                    std::equal(points.begin(), points.end(), v.map_located_items.begin(),
                               [](const GpsPoint& p, std::size_t i) { return p.index == i; });
  if (same) return false;
  v.map_located_items.clear();
  for (const GpsPoint& p : points) v.map_located_items.push_back(p.index);
  const basemap::LatLon mean = mean_position(points);
  if (auto near = basemap::nearest_place(map, mean.lat, mean.lon, 20000)) {
    v.map_focus = basemap::LatLon{near->place->lat, near->place->lon};
    v.map_nearby_label = basemap::place_label(*near->place);
  } else {
    v.map_focus.reset();
    v.map_nearby_label.clear();
  }
  v.map_min_span = 0.5;
  return true;
}

std::int64_t grid_cell(double degrees, double cell) {
  const double f = std::floor(degrees / cell);
  // Not-a-number fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(f)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<std::int64_t>::min());
  // The largest 64-bit integer rounds up to 2^63 as a double, which no longer fits, hence >=
  // below.
  constexpr double hi = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  if (f <= lo) return std::numeric_limits<std::int64_t>::min();
  if (f >= hi) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(f);
}

std::vector<PhotoCluster> photo_clusters(const std::vector<GpsPoint>& points, double zoom) {
  // Fit map's zoom of 0 counts as 1. At zoom 4 a cell is 0.25 degrees wide: latitude 51.6 falls in
  // cell 206, -0.1 in cell -1.
  const double cell = 1.0 / std::max(std::isfinite(zoom) ? zoom : 1.0, 1.0);
  // The cells hold pointers into `points`, which stays unchanged until the clusters are built.
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<const GpsPoint*>> cells;
  for (const GpsPoint& p : points) cells[{grid_cell(p.lat, cell), grid_cell(p.lon, cell)}].push_back(&p);
  std::vector<PhotoCluster> out;
  out.reserve(cells.size());
  for (const auto& [key, members] : cells) {
    PhotoCluster c;
    c.lat_cell = key.first;
    c.lon_cell = key.second;
    for (const GpsPoint* p : members) c.items.push_back(p->index);
    c.position = mean_of(members, [](const GpsPoint* p) { return p->lat; }, [](const GpsPoint* p) { return p->lon; });
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<basemap::MapMarker> photo_cluster_markers(const std::vector<PhotoCluster>& clusters,
                                                      const std::vector<GalleryItem>& items) {
  std::vector<basemap::MapMarker> out;
  out.reserve(clusters.size());
  for (const PhotoCluster& c : clusters) {
    basemap::MapMarker m;
    m.label = uicore::translate_count(c.items.size(), "{n} picture", "{n} pictures");
    if (c.items.size() == 1) m.detail = c.items[0] < items.size() ? items[c.items[0]].filename : std::string();
    else m.detail = "Click to show these pictures; Ctrl + wheel to zoom";
    m.lat = c.position.lat;
    m.lon = c.position.lon;
    out.push_back(std::move(m));
  }
  return out;
}

void map_zoom_out(GalleryViewState& v) { v.map_zoom = std::max(std::max(v.map_zoom, 1.0) / 1.5, 1.0); }
// The inner max lifts Fit map's 0 to 1 before the step, so the first zoom in gives 1.5.
void map_zoom_in(GalleryViewState& v) { v.map_zoom = std::min(std::max(v.map_zoom, 1.0) * 1.5, basemap::kMaxZoom); }
void fit_map(GalleryViewState& v) {
  v.map_center.reset();
  v.map_zoom = 0;
}
void select_cluster(GalleryViewState& v, const PhotoCluster& cluster) { v.map_selection = cluster.items; }

}  // namespace halvoren::media_gallery
