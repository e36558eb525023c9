#pragma once
// The gallery's photo map, GUI-free: the located pictures of the map's
// input, the orientation place found when they change, the clusters of a
// zoom (a grid of 1/zoom-degree cells anchored at 0, 0) with their markers,
// the controls' zoom steps and the selection a marker's click makes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "src/basemap/base_map.hpp"
#include "src/basemap/map_view.hpp"
#include "src/features/media_gallery/core/gallery_state.hpp"

namespace halvoren::media_gallery {

struct GpsPoint {
  std::size_t index;
  double lat, lon;
};
// The items of `indices` whose details are read and carry a position, in
// list order.
std::vector<GpsPoint> gps_points(const GalleryViewState& v, const std::vector<std::size_t>& indices);

// Latitude: the arithmetic mean. Longitude: the circular mean (atan2 of
// the mean sine and cosine), so points on both sides of 180° meet near
// 180°, not near 0°.
basemap::LatLon mean_position(const std::vector<GpsPoint>& points);

// When the located items differ from those last seen: they are kept, the
// place nearest their mean (within 20,000 km) becomes the map's focus and
// label (none: both cleared), and the minimum span is 0.5°. True when
// recomputed.
bool update_orientation(GalleryViewState& v, const std::vector<GpsPoint>& points, const basemap::BaseMap& map);

struct PhotoCluster {
  std::int64_t lat_cell = 0, lon_cell = 0;
  std::vector<std::size_t> items;  // in the order of the located list
  basemap::LatLon position;        // the mean of its items (circular in longitude)
};
// The floor of x / cell as a saturated 64-bit integer (not-a-number: 0).
std::int64_t grid_cell(double degrees, double cell);
// Clusters of cells 1 / max(zoom, 1) degrees wide, by latitude cell then
// longitude cell.
std::vector<PhotoCluster> photo_clusters(const std::vector<GpsPoint>& points, double zoom);
// One marker a cluster: "{n} pictures" (in the plural form of its count); the single item's file name, or
// "Click to show these pictures; Ctrl + wheel to zoom".
std::vector<basemap::MapMarker> photo_cluster_markers(const std::vector<PhotoCluster>& clusters,
                                                      const std::vector<GalleryItem>& items);

// The controls row: "-", "+", "Fit map"; and a marker's click.
void map_zoom_out(GalleryViewState& v);
void map_zoom_in(GalleryViewState& v);
void fit_map(GalleryViewState& v);
void select_cluster(GalleryViewState& v, const PhotoCluster& cluster);

}  // namespace halvoren::media_gallery
