#include "src/basemap/map_view.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvoren::basemap {
namespace {

MapMarker at(double lat, double lon) { return MapMarker{"m", "", lat, lon}; }

TEST(MapViewMaths, MarkersThatCount) {
  struct Case {
    double lat, lon;
    bool valid;
  };
  const Case cases[] = {{52.3, 13.3, true},   {0, 0, false},      {0, 0.0001, true},   {91, 10, false},
                        {-90, -180, true},    {10, 180.5, false}, {NAN, 1, false},     {1, INFINITY, false}};
  for (const Case& c : cases) EXPECT_EQ(marker_valid(c.lat, c.lon), c.valid) << c.lat << ", " << c.lon;
}

TEST(MapViewMaths, ZoomActsWithinItsBounds) {
  struct Case {
    double zoom, acts;
  };
  const Case cases[] = {{0, 1}, {0.5, 1}, {-3, 1}, {NAN, 1}, {INFINITY, 1}, {1, 1}, {7.5, 7.5}, {4000, 4000}, {10000, 4000}};
  for (const Case& c : cases) EXPECT_EQ(effective_zoom(c.zoom), c.acts) << c.zoom;
}

TEST(MapViewMaths, FittedBoxOfMarkersFocusAndMinimumSpan) {
  struct Case {
    const char* name;
    std::vector<MapMarker> markers;
    MapFrame frame;
    double lat, lon, half_lat, half_lon;
  };
  const Case cases[] = {
      {"one marker, gallery span 0.5: ± 0.25", {at(52.3, 13.3)}, {std::nullopt, 0.5}, 52.3, 13.3, 0.25, 0.25},
      {"one marker, no span: ± 0.01", {at(52.3, 13.3)}, {std::nullopt, 0}, 52.3, 13.3, 0.01, 0.01},
      {"span clamped to 180", {at(10, 10)}, {std::nullopt, 500}, 10, 10, 90, 90},
      {"span not finite: 0", {at(10, 10)}, {std::nullopt, NAN}, 10, 10, 0.01, 0.01},
      {"two markers padded by a quarter of the span",
       {at(50, 10), at(54, 18)}, {std::nullopt, 0.5}, 52, 14, 3, 6},
      {"invalid markers do not move the fit",
       {at(0, 0), at(91, 5), at(50, 10), at(54, 18)}, {std::nullopt, 0.5}, 52, 14, 3, 6},
      {"focus far away widens the box",
       {at(10, 10)}, {LatLon{20, 30}, 0}, (9.99 + 20.05) / 2, (9.99 + 30.05) / 2, (20.05 - 9.99) / 2, (30.05 - 9.99) / 2},
      {"focus at 0, 0 is ignored", {at(10, 10)}, {LatLon{0, 0}, 0}, 10, 10, 0.01, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = fit_markers(c.markers, c.frame);
    ASSERT_TRUE(b);
    EXPECT_NEAR(b->center.lat, c.lat, 1e-9);
    EXPECT_NEAR(b->center.lon, c.lon, 1e-9);
    EXPECT_NEAR(b->half_lat, c.half_lat, 1e-9);
    EXPECT_NEAR(b->half_lon, c.half_lon, 1e-9);
  }
  EXPECT_FALSE(fit_markers({at(0, 0), at(95, 1)}, {}));
  EXPECT_FALSE(fit_markers({}, {}));
}

TEST(MapViewMaths, ProjectionCentresTheBoxInTheRectangle) {
  // Equator: k = 1. A box 20 wide and 10 high in a 400 x 100 rectangle:
  // s = min(400/20, 100/10) = 10, so the map is 200 x 100, centred.
  FittedBox box{{0, 0}, 5, 10};
  const Rect r{100, 50, 400, 100};
  const Projection p = project_view(box, box.center, 1, r);
  EXPECT_DOUBLE_EQ(p.k, 1);
  EXPECT_DOUBLE_EQ(p.s, 10);
  EXPECT_FLOAT_EQ(p.origin_x, 200);
  EXPECT_FLOAT_EQ(p.origin_y, 50);
  EXPECT_FLOAT_EQ(p.x_of(-10), 200);
  EXPECT_FLOAT_EQ(p.x_of(10), 400);
  EXPECT_FLOAT_EQ(p.y_of(5), 50);
  EXPECT_FLOAT_EQ(p.y_of(-5), 150);
  const LatLon back = p.at(300, 100);
  EXPECT_NEAR(back.lat, 0, 1e-6);
  EXPECT_NEAR(back.lon, 0, 1e-6);
  // At 60 degrees the horizontal factor is one half; zoom 2 halves the range.
  const Projection q = project_view(FittedBox{{10, 60}, 1, 1}, {10, 60}, 2, Rect{0, 0, 100, 100});
  EXPECT_NEAR(q.k, 0.5, 1e-12);
  EXPECT_DOUBLE_EQ(q.lat_min, 59.5);
  EXPECT_DOUBLE_EQ(q.lon_max, 10.5);
  EXPECT_DOUBLE_EQ(q.s, 100);  // min(100 / 0.5, 100 / 1)
  // A rectangle of no size projects nothing.
  EXPECT_FALSE(project_view(box, box.center, 1, Rect{0, 0, 0, 0}).usable());
}

TEST(MapViewMaths, ZoomKeepsThePointUnderThePointer) {
  const FittedBox box{{13.45, 52.45}, 0.5, 0.5};
  const Rect r{20, 30, 700, 220};
  struct Case {
    float px, py;
    double zoom, factor, stored;
  };
  const Case cases[] = {{100, 60, 0, 1.1, 1.1},      {650, 200, 1, 1.5, 1.5},   {360, 140, 8, 0.5, 4},
                        {500, 40, 3000, 1.5, 4000},   {200, 100, 1, 0.5, 1},     {30, 240, 250, 10, 2500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    MapView v{LonLat{13.3, 52.4}, c.zoom};
    const Projection now = view_projection(box, v, r);
    const LatLon under = now.at(c.px, c.py);
    const bool changed = zoom_about(v, box, r, now, c.px, c.py, c.factor);
    EXPECT_EQ(v.zoom, changed ? c.stored : c.zoom);
    if (!changed) continue;
    const Projection after = view_projection(box, v, r);
    EXPECT_NEAR(after.x_of(under.lon), c.px, 0.05);
    EXPECT_NEAR(after.y_of(under.lat), c.py, 0.05);
  }
  MapView unchanged{std::nullopt, 1};
  const Projection now = view_projection(box, unchanged, r);
  EXPECT_FALSE(zoom_about(unchanged, box, r, now, 100, 100, 1.0));
  EXPECT_FALSE(zoom_about(unchanged, box, r, now, 100, 100, 0.5));  // already at 1
  EXPECT_FALSE(unchanged.center);
  MapView top{std::nullopt, 4000};
  EXPECT_FALSE(zoom_about(top, box, r, view_projection(box, top, r), 100, 100, 2));
}

TEST(MapViewMaths, PanWrapsLongitudeAndStopsLatitude) {
  const FittedBox box{{0, 0}, 10, 10};
  const Rect r{0, 0, 200, 200};  // s = 10 at the equator
  struct Case {
    LonLat start;
    double zoom;
    float dx, dy;
    LonLat expected;
    double stored_zoom;
  };
  const Case cases[] = {
      {{170, 0}, 0, -150, 0, {185 - 360, 0}, 1},  // drag left by 15 degrees: east past 180
      {{-175, 0}, 2, 200, 0, {-185 + 360, 0}, 2},
      {{0, 80}, 1, 0, 100, {0, 85}, 1},              // drag down: north, stops at 85
      {{0, -80}, 1.5, 0, -100, {0, -85}, 1.5},
      {{10, 20}, 0.5, 20, -30, {10 - 2 / std::cos(20 * std::numbers::pi / 180) * 1, 20 - 3}, 1},
  };
  for (const Case& c : cases) {
    MapView v{c.start, c.zoom};
    const Projection now = view_projection(box, v, r);
    ASSERT_TRUE(pan_by(v, now, c.dx, c.dy));
    ASSERT_TRUE(v.center);
    const double expected_lon = c.start.lon - c.dx / now.s / now.k;
    const double wrapped = expected_lon > 180 ? expected_lon - 360 : expected_lon < -180 ? expected_lon + 360 : expected_lon;
    EXPECT_NEAR(v.center->lon, wrapped, 1e-9);
    if (c.start.lon != 10) EXPECT_NEAR(v.center->lon, c.expected.lon, 1e-6);
    EXPECT_NEAR(v.center->lat, std::clamp(c.start.lat + c.dy / now.s, -85.0, 85.0), 1e-9);
    if (c.start.lon != 10) EXPECT_NEAR(v.center->lat, c.expected.lat, 1e-9);
    EXPECT_EQ(v.zoom, c.stored_zoom);
  }
  MapView v{std::nullopt, 0};
  EXPECT_FALSE(pan_by(v, view_projection(box, v, Rect{0, 0, 0, 0}), 10, 10));
  EXPECT_FALSE(v.center);
}

TEST(MapViewMaths, RankLimitByViewDiagonal) {
  struct Case {
    double d;
    int limit;
  };
  const Case cases[] = {{20000, 2}, {2000.0001, 2}, {2000, 5}, {500.5, 5}, {500, 7}, {120.1, 7}, {120, 10}, {0, 10}};
  for (const Case& c : cases) EXPECT_EQ(place_rank_limit(c.d), c.limit) << c.d;
}

TEST(MapViewMaths, AtMostFortyNamesInFileOrderAndRankStopsTheWalk) {
  BaseMap m;
  for (int i = 0; i < 60; ++i) m.places.push_back(MapPlace{"p" + std::to_string(i), "", 10 + i * 0.01, 50, 3});
  m.places.push_back(MapPlace{"outside", "", 30, 50, 3});
  m.places.push_back(MapPlace{"rank 9", "", 10.1, 50, 9});
  const Projection p = project_view(FittedBox{{10.3, 50}, 0.5, 0.5}, {10.3, 50}, 1, Rect{0, 0, 400, 400});
  const auto names = places_in_view(m, p);
  ASSERT_EQ(names.size(), 40u);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i]->name, "p" + std::to_string(i));
  // Whole world: diagonal above 2000 km, rank 3 is past the limit of 2.
  const Projection world = project_view(FittedBox{{0, 0}, 90, 180}, {0, 0}, 1, Rect{0, 0, 400, 400});
  EXPECT_TRUE(places_in_view(m, world).empty());
  // A bound itself counts as inside.
  BaseMap edge;
  edge.places.push_back(MapPlace{"edge", "", p.lon_max, p.lat_min, 0});
  EXPECT_EQ(places_in_view(edge, p).size(), 1u);
}

TEST(MapViewMaths, RingsCulledByTheirBox) {
  const Projection p = project_view(FittedBox{{0, 0}, 10, 10}, {0, 0}, 1, Rect{0, 0, 100, 100});
  auto ring = [](std::array<float, 4> box, std::size_t n) {
    MapFeature f;
    f.bbox = box;
    f.points.assign(2 * n, 0);
    return f;
  };
  EXPECT_TRUE(ring({-5, -5, 5, 5}, 4).point_count() == 4 && ring_visible(ring({-5, -5, 5, 5}, 4), p));
  EXPECT_TRUE(ring_visible(ring({10, 10, 20, 20}, 4), p));  // touching corner
  EXPECT_FALSE(ring_visible(ring({10.5, -5, 20, 5}, 4), p));
  EXPECT_FALSE(ring_visible(ring({-5, -30, 5, -10.5}, 4), p));
  EXPECT_FALSE(ring_visible(ring({-5, -5, 5, 5}, 2), p));
  // A box 20 x 20 in a rectangle twice as wide as high: the map is 100 x 100
  // in the middle of 200 x 100, so the rectangle shows longitudes -20..20.
  // Rings beside the range but on screen are drawn; rings past the
  // rectangle's edge are not.
  const Projection wide = project_view(FittedBox{{0, 0}, 10, 10}, {0, 0}, 1, Rect{0, 0, 200, 100});
  EXPECT_DOUBLE_EQ(wide.lon_max, 10);
  EXPECT_NEAR(wide.shown_lon_min, -20, 1e-6);
  EXPECT_NEAR(wide.shown_lon_max, 20, 1e-6);
  EXPECT_DOUBLE_EQ(wide.shown_lat_max, 10);
  EXPECT_TRUE(ring_visible(ring({12, -5, 15, 5}, 4), wide));
  EXPECT_TRUE(ring_visible(ring({-19, -5, -15, 5}, 4), wide));
  EXPECT_FALSE(ring_visible(ring({20.5, -5, 25, 5}, 4), wide));
  EXPECT_FALSE(ring_visible(ring({12, 10.5, 15, 15}, 4), wide));
  BaseMap beside;
  beside.places.push_back(MapPlace{"beside", "", 15, 0, 0});
  beside.places.push_back(MapPlace{"past the edge", "", 21, 0, 0});
  const auto names = places_in_view(beside, wide);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0]->name, "beside");
}

TEST(MapViewMaths, HoverChoosesTheLaterOfTwoMarkers) {
  const std::vector<ScreenMarker> m = {{0, 100, 100}, {3, 103, 100}, {5, 140, 100}};
  EXPECT_EQ(marker_under(m, 101, 100), 3u);
  EXPECT_EQ(marker_under(m, 95.9f, 100), 0u);  // just over 7 points from the second
  EXPECT_EQ(marker_under(m, 93, 100), 0u);  // exactly 7 from the first
  EXPECT_EQ(marker_under(m, 92.9f, 100), std::nullopt);
  EXPECT_EQ(marker_under(m, 120, 100), std::nullopt);
}

}  // namespace
}  // namespace halvoren::basemap
