// The photo map's decisions without drawing: located items, clusters of a
// zoom and their markers, the circular mean across the antimeridian, the
// orientation place, the controls' zoom steps, and the map selection
// narrowing the lists while the map keeps every located item.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/features/media_gallery/core/photo_map.hpp"

namespace halvoren::media_gallery {
namespace {

struct Located {
  double lat, lon;
};

// A view state whose items 0.. carry the given positions (none: no GPS).
GalleryViewState with_positions(const std::vector<std::optional<Located>>& at) {
  GalleryViewState v;
  for (const auto& p : at) {
    media::PhotoDetails d;
    // The EXIF counts as read with or without a position, so a missing entry stands for a photo
    // that was read and has no GPS.
    d.exif_status = 1;
    if (p) d.gps = std::make_pair(p->lat, p->lon);
    v.photo_details.push_back(d);
  }
  return v;
}

std::vector<std::size_t> all_of(const GalleryViewState& v) {
  std::vector<std::size_t> out(v.photo_details.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = i;
  return out;
}

TEST(PhotoMapClusters, CellsOfTheZoomAnchoredAtZero) {
  struct Case {
    const char* name;
    std::vector<std::optional<Located>> at;
    double zoom;
    std::vector<std::vector<std::size_t>> clusters;
  };
  // At zoom 1 a cell is one degree. 52.3 and 52.6 share latitude cell 52, while 52.9 and 53.1 are
  // closer together but fall into 52 and 53. In the last case -33.87 rounds down to cell -34 and
  // comes first, then longitude cell -1 before 13. The item without GPS is skipped and the others
  // keep their indices.
  const Case cases[] = {
      {"0.3 degrees apart, zoom 1: one cell", {Located{52.3, 13.3}, Located{52.6, 13.6}}, 1, {{0, 1}}},
      {"fitted zoom 0 acts as 1", {Located{52.3, 13.3}, Located{52.6, 13.6}}, 0, {{0, 1}}},
      {"0.3 degrees apart, zoom 10: two cells", {Located{52.3, 13.3}, Located{52.6, 13.6}}, 10, {{0}, {1}}},
      {"a whole-degree line between them", {Located{52.9, 13.2}, Located{53.1, 13.2}}, 1, {{0}, {1}}},
      {"by latitude cell, then longitude cell; list order inside a cell",
       {Located{-33.87, 151.21}, Located{52.6, 13.6}, std::nullopt, Located{52.3, 13.3}, Located{52.5, -0.1}},
       1, {{0}, {4}, {1, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GalleryViewState v = with_positions(c.at);
    const auto clusters = photo_clusters(gps_points(v, all_of(v)), c.zoom);
    std::vector<std::vector<std::size_t>> got;
    for (const auto& cl : clusters) got.push_back(cl.items);
    EXPECT_EQ(got, c.clusters);
  }
  const GalleryViewState v = with_positions({Located{52.3, 13.3}, Located{52.6, 13.6}});
  const auto one = photo_clusters(gps_points(v, {0, 1}), 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(one[0].position.lat, 52.45, 1e-9);  // the items' mean, not the cell's centre
  EXPECT_NEAR(one[0].position.lon, 13.45, 1e-9);
}

// Values outside the 64-bit range must be caught before the conversion, since casting such a
// double to an integer is undefined in C++.
TEST(PhotoMapClusters, CellNumbersSaturate) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(grid_cell(52.6, 1), 52);
  // Rounding goes down, not toward zero; otherwise -0.1 and 0.1 would share cell 0 and that cell
  // would be twice as wide.
  EXPECT_EQ(grid_cell(-0.1, 1), -1);
  EXPECT_EQ(grid_cell(13.35, 0.1), 133);
  EXPECT_EQ(grid_cell(NAN, 1), 0);
  EXPECT_EQ(grid_cell(1e300, 1e-300), hi);
  EXPECT_EQ(grid_cell(-INFINITY, 1), lo);
}

TEST(PhotoMapClusters, AcrossTheAntimeridianTheMeanStaysNear180) {
  const GalleryViewState v = with_positions({Located{-17.0, 179.9}, Located{-17.2, -179.9}});
  const auto pts = gps_points(v, {0, 1});
  const basemap::LatLon mean = mean_position(pts);
  EXPECT_NEAR(mean.lat, -17.1, 1e-9);
  // The sign is left open because 180 and -180 are the same meridian.
  EXPECT_GT(std::abs(mean.lon), 179.99);
  // Cells are at most one degree wide, so each side has its own marker, in place.
  const auto clusters = photo_clusters(pts, 0.1);
  ASSERT_EQ(clusters.size(), 2u);
  // The point at -179.9 comes first because its latitude -17.2 lies in cell -18, below the cell of
  // -17.0.
  EXPECT_NEAR(clusters[0].position.lon, -179.9, 1e-9);
  EXPECT_NEAR(clusters[1].position.lon, 179.9, 1e-9);
  // update_orientation writes its result into the view, so it works on a copy.
  GalleryViewState o = v;
  ASSERT_TRUE(update_orientation(o, pts, basemap::base_map()));
  EXPECT_EQ(o.map_nearby_label, "Fiji");  // Suva; a plain mean (near 0) would name a place in Africa
}

TEST(PhotoMapMarkers, CountsAndTooltips) {
  std::vector<GalleryItem> items(3);
  items[0].filename = "berlin-1.jpg";
  items[1].filename = "berlin-2.jpg";
  items[2].filename = "sydney.jpg";
  const GalleryViewState v = with_positions({Located{52.3, 13.3}, Located{52.6, 13.6}, Located{-33.87, 151.21}});
  const auto markers = photo_cluster_markers(photo_clusters(gps_points(v, {0, 1, 2}), 1), items);
  ASSERT_EQ(markers.size(), 2u);
  // Sydney leads because clusters run from south to north. A marker for one photo names the file;
  // one for several shows the count and a hint.
  EXPECT_EQ(markers[0].label, "1 picture");
  EXPECT_EQ(markers[0].detail, "sydney.jpg");
  EXPECT_EQ(markers[1].label, "2 pictures");
  EXPECT_EQ(markers[1].detail, "Click to show these pictures; Ctrl + wheel to zoom");
  EXPECT_NEAR(markers[1].lat, 52.45, 1e-9);
}

TEST(PhotoMapOrientation, FoundOnceForEachSetOfLocatedItems) {
  GalleryViewState v = with_positions({Located{52.3, 13.3}, Located{52.6, 13.6}, Located{-33.87, 151.21}});
  const auto berlin = gps_points(v, {0, 1});
  ASSERT_TRUE(update_orientation(v, berlin, basemap::base_map()));
  EXPECT_EQ(v.map_nearby_label, "Berlin");
  ASSERT_TRUE(v.map_focus);
  // The mean of the two photos is 52.45, outside this tolerance, so the focus is the place found
  // and not the mean itself.
  EXPECT_NEAR(v.map_focus->lat, 52.5, 0.01);
  EXPECT_EQ(v.map_min_span, 0.5);
  EXPECT_EQ(v.map_located_items, (std::vector<std::size_t>{0, 1}));
  // The label is overwritten as a telltale: it would change back if the same set were computed
  // again.
  v.map_nearby_label = "kept";
  EXPECT_FALSE(update_orientation(v, berlin, basemap::base_map())) << "the same located items: nothing recomputed";
  EXPECT_EQ(v.map_nearby_label, "kept");
  ASSERT_TRUE(update_orientation(v, gps_points(v, {2}), basemap::base_map()));
  EXPECT_EQ(v.map_nearby_label, "Sydney");
  // An empty map: no place, no focus.
  ASSERT_TRUE(update_orientation(v, berlin, basemap::BaseMap{}));
  EXPECT_EQ(v.map_nearby_label, "");
  EXPECT_FALSE(v.map_focus);
  EXPECT_EQ(v.map_min_span, 0.5);
}

TEST(PhotoMapControls, ZoomStepsAndFit) {
  struct Case {
    double zoom;
    void (*act)(GalleryViewState&);
    double stored;
  };
  // A step is a factor of 1.5 between 1 and 4000. The fitted zoom 0 counts as 1, so zooming in
  // stores 1.5; 3 / 1.5 = 2, and 3000 * 1.5 = 4500 stops at 4000.
  const Case cases[] = {{1, map_zoom_out, 1},    {0, map_zoom_out, 1},    {0, map_zoom_in, 1.5},
                        {3, map_zoom_out, 2},    {3000, map_zoom_in, 4000}, {4000, map_zoom_in, 4000}};
  for (const Case& c : cases) {
    GalleryViewState v;
    v.map_zoom = c.zoom;
    v.map_center = basemap::LonLat{13, 52};
    c.act(v);
    EXPECT_EQ(v.map_zoom, c.stored) << c.zoom;
    EXPECT_TRUE(v.map_center) << "the buttons keep the centre";
  }
  GalleryViewState v;
  v.map_zoom = 7;
  v.map_center = basemap::LonLat{13, 52};
  fit_map(v);
  // Zoom 0 together with no centre is the fitted state; a centre left behind would hold the map in
  // place.
  EXPECT_EQ(v.map_zoom, 0);
  EXPECT_FALSE(v.map_center);
}

// The unnamed namespace keeps this apart from the other test's struct of the same name.
struct NoMarks : GalleryHost {
  bool is_marked(const MessageRef&) const override { return false; }
  void set_marked(const MessageRef&, bool) override {}
};

TEST(PhotoMapSelection, AMarkersClickNarrowsTheGridNotTheMap) {
  GalleryState s;
  for (int i = 0; i < 5; ++i) {
    GalleryItem it;
    it.filename = "p" + std::to_string(i) + ".jpg";
    it.thumb_key = std::to_string(i) + ":0";
    it.message.node = static_cast<std::uint64_t>(100 + i);
    s.items.push_back(it);
  }
  s.view = with_positions({Located{52.30, 13.30}, Located{52.50, 13.40}, std::nullopt, Located{52.60, 13.60},
                           Located{-33.87, 151.21}});
  // One entry for each item, left empty: the lists index this vector by item.
  s.view->message_times.resize(5);
  GalleryViewState& v = *s.view;
  NoMarks host;
  FrameLists lists = compose_lists(s, v, host);
  const auto clusters = photo_clusters(gps_points(v, *lists.map_input), v.map_zoom);
  // Sydney is cluster 0; the three photos around Berlin share one cell and form cluster 1.
  ASSERT_EQ(clusters.size(), 2u);
  ASSERT_EQ(clusters[1].items.size(), 3u);
  select_cluster(v, clusters[1]);
  // select_cluster just records the choice; the lists change at the next compose_lists.
  lists = compose_lists(s, v, host);
  EXPECT_EQ(v.filtered_items, (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_EQ(*lists.timeline_input, (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_EQ(lists.map_input->size(), 5u) << "the map is fed without its selection";
  EXPECT_EQ(photo_clusters(gps_points(v, *lists.map_input), v.map_zoom).size(), 2u);
  // A filter that feeds the map drops the selection and fits the map again.
  v.map_zoom = 6;
  v.map_center = basemap::LonLat{13, 52};
  v.media_tab = MediaTab::Pictures;
  lists = compose_lists(s, v, host);
  EXPECT_FALSE(v.map_selection);
  EXPECT_FALSE(v.map_center);
  EXPECT_EQ(v.map_zoom, 0);
  // "Clear filters" drops it too; the sort does not.
  v.media_tab = MediaTab::All;
  // This call takes in the tab change first. Without it, the next one would see a changed filter
  // and drop the new selection.
  compose_lists(s, v, host);
  select_cluster(v, clusters[1]);
  s.sort_by_name = true;
  compose_lists(s, v, host);
  EXPECT_TRUE(v.map_selection);
  clear_filters(s, v);
  EXPECT_FALSE(v.map_selection);
}

}  // namespace
}  // namespace halvoren::media_gallery
