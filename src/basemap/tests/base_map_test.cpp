/*
 * Checks the map reader, the nearest-place choice, the ring triangulation and the embedded world
 * map. Small HBM1 files are built byte by byte in memory and parsed, so each defect can be placed
 * exactly. The triangulation is judged by area: the triangles must add up to the ring's own area
 * and all turn the same way as the ring. The same two area helpers then run over every country
 * ring of the embedded file, whose contents are also pinned by fixed counts.
 */
#include "src/basemap/base_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "src/basemap/tests/hbm_builder.hpp"

namespace halvoren::basemap {
namespace {

using testing::HbmBuilder;

// Both rings are closed, with the first point repeated at the end, so the square has 5 stored
// points and the triangle 4. Their first longitudes, 0 and 10, tell which ring a parsed layer
// holds.
const std::vector<std::pair<float, float>> kSquare = {{0, 0}, {2, 0}, {2, 2}, {0, 2}, {0, 0}};
const std::vector<std::pair<float, float>> kTriangle = {{10, 10}, {11, 10}, {10, 11}, {10, 10}};

// An empty map's file with one byte of its magic changed.
std::vector<std::uint8_t> empty_with_byte(std::size_t at, std::uint8_t value) {
  HbmBuilder b;
  b.u16(0);
  b.u32(0);
  b.bytes[at] = value;
  return b.bytes;
}

// The check runs only when the parse gave a map, so cases that must fail leave it null.
struct ParseCase {
  const char* name;
  std::function<std::vector<std::uint8_t>()> make;
  bool parses;
  std::function<void(const BaseMap&)> check;
};

TEST(BaseMapParse, SmallFilesReadAsTheFormatSays) {
  const ParseCase cases[] = {
      {"header only: an empty map",
       [] {
         HbmBuilder b;
         b.u16(0);
         b.u32(0);
         return b.bytes;
       },
       true,
       [](const BaseMap& m) {
         EXPECT_TRUE(m.countries.empty() && m.admin1.empty() && m.urban.empty() && m.lakes.empty() && m.places.empty());
       }},
      {"five bytes", [] { return std::vector<std::uint8_t>{'H', 'B', 'M', '1', 0}; }, false, nullptr},
      {"three bytes", [] { return std::vector<std::uint8_t>{'H', 'B', 'M'}; }, false, nullptr},
      {"magic HBM2", [] { return empty_with_byte(3, '2'); }, false, nullptr},
      {"magic hBM1", [] { return empty_with_byte(0, 'h'); }, false, nullptr},
      {"no place count",
       [] {
         HbmBuilder b;
         b.u16(0);
         return b.bytes;
       },
       false, nullptr},
      {"\"Countries\" is another layer and is dropped",
       [] {
         // Layer names are compared with their case. Both layers are read, but only the triangle
         // may end up in countries, which its first longitude of 10 shows.
         HbmBuilder b;
         b.u16(2);
         b.layer("Countries", {kSquare});
         b.layer("countries", {kTriangle});
         b.u32(0);
         return b.bytes;
       },
       true,
       [](const BaseMap& m) {
         ASSERT_EQ(m.countries.size(), 1u);
         EXPECT_EQ(m.countries[0].points[0], 10.f);
       }},
      {"a second \"lakes\" replaces the first; layers in any order",
       [] {
         // The later layer replaces the earlier one instead of adding to it: two squares followed
         // by one triangle must leave one ring of 4 points.
         HbmBuilder b;
         b.u16(3);
         b.layer("lakes", {kSquare, kSquare});
         b.layer("urban", {kSquare});
         b.layer("lakes", {kTriangle});
         b.u32(0);
         return b.bytes;
       },
       true,
       [](const BaseMap& m) {
         ASSERT_EQ(m.lakes.size(), 1u);
         EXPECT_EQ(m.lakes[0].point_count(), 4u);
         EXPECT_EQ(m.urban.size(), 1u);
         EXPECT_TRUE(m.countries.empty());
         EXPECT_EQ((m.urban[0].bbox), (std::array<float, 4>{0, 0, 2, 2}));
         EXPECT_EQ(m.urban[0].triangles.size(), 6u);  // two triangles of the square
       }},
      {"a ring cut in its last point fails the whole parse",
       [] {
         // The 4 bytes taken off are the latitude of the last lake point. The complete countries
         // layer before it must not come back as a partial map.
         HbmBuilder b;
         b.u16(2);
         b.layer("countries", {kSquare});
         b.layer("lakes", {kSquare});
         b.bytes.resize(b.bytes.size() - 4);
         return b.bytes;
       },
       false, nullptr},
      {"a ring count past the end",
       [] {
         // The count promises a million rings but no ring bytes follow, so the parse must end with
         // none.
         HbmBuilder b;
         b.u16(1);
         b.text("admin1");
         b.u32(1000000);
         return b.bytes;
       },
       false, nullptr},
      {"a place cut in its region",
       [] {
         // The region's length byte still says 4, but only 2 of its bytes are left.
         HbmBuilder b;
         b.u16(0);
         b.u32(1);
         b.place(13.4f, 52.5f, 3, "Berlin", "Land");
         b.bytes.resize(b.bytes.size() - 2);
         return b.bytes;
       },
       false, nullptr},
      {"0xFF in a name reads as U+FFFD; bytes after the places ignored",
       [] {
         // 0xFF cannot occur in UTF-8, so one bad byte becomes the three bytes EF BF BD. The hex
         // escapes end where they should because the next letter, l, is not a hex digit.
         HbmBuilder b;
         b.u16(0);
         b.u32(2);
         b.place(13.4f, 52.5f, 1, "Ber\xFFlin", "");
         b.place(-58.5f, -34.5f, 3, "Buenos Aires", "Capital");
         b.u8(0xAB);
         b.u8(0xCD);
         return b.bytes;
       },
       true,
       [](const BaseMap& m) {
         ASSERT_EQ(m.places.size(), 2u);
         EXPECT_EQ(m.places[0].name, "Ber\xEF\xBF\xBDlin");
         EXPECT_EQ(m.places[0].rank, 1);
         EXPECT_EQ(m.places[0].lat, double(52.5f));
         EXPECT_EQ(m.places[1].region, "Capital");
         EXPECT_EQ(place_label(m.places[0]), "Ber\xEF\xBF\xBDlin");
         EXPECT_EQ(place_label(m.places[1]), "Buenos Aires, Capital");
       }},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // parse_base_map takes a span, which owns nothing, so the bytes need a named vector that lives
    // through the call.
    const std::vector<std::uint8_t> bytes = c.make();
    auto m = parse_base_map(bytes);
    // A mismatch here leaves the whole test, so the cases after it do not run; the trace names the
    // one that failed.
    ASSERT_EQ(m.has_value(), c.parses);
    if (m && c.check) c.check(*m);
  }
}

TEST(BaseMapParse, ShortTextReadsOrRefusesAtTheEnd) {
  // The first text takes the length byte and 3 letters, leaving the cursor at 4. There the length
  // says 2 but only one byte remains. The last read starts at the end, where even the length byte
  // is absent.
  const std::vector<std::uint8_t> bytes = {3, 'a', 'b', 'c', 2, 'x'};
  std::size_t at = 0;
  EXPECT_EQ(read_short_text(bytes, at), "abc");
  EXPECT_EQ(at, 4u);
  EXPECT_EQ(read_short_text(bytes, at), std::nullopt);
  std::size_t end = bytes.size();
  EXPECT_EQ(read_short_text(bytes, end), std::nullopt);
}

MapPlace place_at_km(double km, std::uint8_t rank, std::string name) {
  // Along the equator from (0, 10): 1 degree of longitude is 111.195 km.
  MapPlace p;
  p.name = std::move(name);
  p.lat = 0;
  // The divisor is the length of one degree, the circumference divided by 360, so 5 km is about
  // 0.045 degrees. The unit vector stays all zero, which makes the distance code work from lon and
  // lat.
  p.lon = 10 + km / (12742.0176 * std::numbers::pi / 360.0);
  p.rank = rank;
  return p;
}

TEST(NearestPlace, OneKilometreBandAndRankTies) {
  struct Case {
    const char* name;
    std::vector<MapPlace> places;
    double limit;
    std::optional<std::string> expected;
  };
  // The limit case takes its limit from haversine_km on the same longitude, since a plain 5 could
  // miss by rounding. In the chain of three, 0.9 km beats 0.0 by rank within 1 km, then 1.8 km
  // beats 0.9 the same way, though it lies more than 1 km from the first. With 1.2 then 0.6 km,
  // the second is only 0.6 km nearer and has the larger rank, so the first stays.
  const Case cases[] = {
      {"no places", {}, 20000, std::nullopt},
      {"every place beyond the limit", {place_at_km(5, 1, "a"), place_at_km(8, 0, "b")}, 4, std::nullopt},
      {"a place exactly at the limit counts", {place_at_km(5, 1, "a")}, haversine_km(0, 10, 0, place_at_km(5, 1, "a").lon), "a"},
      {"0.6 then 1.2 km, the farther of smaller rank", {place_at_km(0.6, 5, "near"), place_at_km(1.2, 2, "far")}, 100, "far"},
      {"1.2 then 0.6 km, the farther of smaller rank", {place_at_km(1.2, 2, "far"), place_at_km(0.6, 5, "near")}, 100, "far"},
      {"1.0 and 2.5 km: the nearer whatever the rank", {place_at_km(2.5, 0, "far"), place_at_km(1.0, 9, "near")}, 100, "near"},
      {"1.0 and 2.5 km, nearer first", {place_at_km(1.0, 9, "near"), place_at_km(2.5, 0, "far")}, 100, "near"},
      {"each place against the current best only",
       {place_at_km(0.0, 5, "zero"), place_at_km(0.9, 3, "point nine"), place_at_km(1.8, 1, "one eight")}, 100, "one eight"},
      {"equal rank within the band keeps the first", {place_at_km(0.2, 3, "first"), place_at_km(0.1, 3, "second")}, 100, "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseMap m;
    m.places = c.places;
    // Latitude 0, longitude 10 is the point place_at_km measures from; both must change together.
    auto r = nearest_place(m, 0, 10, c.limit);
    ASSERT_EQ(r.has_value(), c.expected.has_value());
    if (r) EXPECT_EQ(r->place->name, *c.expected);
  }
}

TEST(NearestPlace, HaversineOnKnownDistances) {
  EXPECT_NEAR(haversine_km(0, 0, 0, 1), 111.195, 0.001);
  // Pole to pole is half the circumference, the diameter times pi over 2.
  EXPECT_NEAR(haversine_km(90, 0, -90, 0), 12742.0176 * std::numbers::pi / 2, 1e-6);
  EXPECT_EQ(haversine_km(52.5, 13.4, 52.5, 13.4), 0);
}

// Shoelace sum over n corners, positive for a counter-clockwise ring. In the 2 by 2 square only
// the top edge counts: 2 times 4 is 8, halved to 4. n must be at least 1, because j starts at n -
// 1.
double signed_area(std::span<const float> pts, std::size_t n) {
  double a = 0;
  for (std::size_t i = 0, j = n - 1; i < n; j = i++)
    a += (double(pts[2 * j]) - pts[2 * i]) * (double(pts[2 * j + 1]) + pts[2 * i + 1]);
  return a / 2;
}

// Adds the triangles' absolute areas and reports whether any turns against the ring; only the sign
// of ring_sign matters. Absolute areas keep a folded-over triangle from cancelling another. A
// triangle of zero area passes, as a corner on a straight edge can produce one.
double triangles_area(std::span<const float> pts, const std::vector<std::uint32_t>& tri, bool* all_same_turn,
                      double ring_sign) {
  double sum = 0;
  *all_same_turn = true;
  for (std::size_t t = 0; t + 2 < tri.size(); t += 3) {
    const double ax = pts[2 * tri[t]], ay = pts[2 * tri[t] + 1];
    const double bx = pts[2 * tri[t + 1]], by = pts[2 * tri[t + 1] + 1];
    const double cx = pts[2 * tri[t + 2]], cy = pts[2 * tri[t + 2] + 1];
    const double a = ((bx - ax) * (cy - ay) - (by - ay) * (cx - ax)) / 2;
    if (a * ring_sign < 0) *all_same_turn = false;
    sum += std::abs(a);
  }
  return sum;
}

TEST(RingTriangles, ConcaveRingsAreCoveredExactly) {
  struct Case {
    const char* name;
    std::vector<float> ring;  // closed
    std::size_t triangles;
  };
  // A simple ring of n corners gives n - 2 triangles: the L has 6 corners and 4 triangles, the
  // comb 12 and 10. A corner on a straight edge still counts as a corner, while a repeated one
  // does not.
  const Case cases[] = {
      {"square, counter-clockwise", {0, 0, 2, 0, 2, 2, 0, 2, 0, 0}, 2},
      {"square, clockwise", {0, 0, 0, 2, 2, 2, 2, 0, 0, 0}, 2},
      {"L shape", {0, 0, 3, 0, 3, 1, 1, 1, 1, 3, 0, 3, 0, 0}, 4},
      {"comb with two deep notches", {0, 0, 5, 0, 5, 4, 4, 4, 4, 1, 3, 1, 3, 4, 2, 4, 2, 1, 1, 1, 1, 4, 0, 4, 0, 0}, 10},
      {"a corner on a straight edge", {0, 0, 1, 0, 2, 0, 2, 2, 0, 2, 0, 0}, 3},
      {"a repeated corner is dropped", {0, 0, 2, 0, 2, 0, 2, 2, 0, 2, 0, 0}, 2},
      {"too few points", {0, 0, 1, 1, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tri = triangulate_ring(c.ring);
    EXPECT_EQ(tri.size(), 3 * c.triangles);
    // The corner count without the closing point: the L's 14 floats are 7 points, so 6 corners. An
    // index equal to n would refer to the repeated point.
    const std::size_t n = c.ring.size() / 2 - 1;
    for (std::uint32_t i : tri) EXPECT_LT(i, n);
    if (c.triangles == 0) continue;
    const double area = signed_area(c.ring, n);
    bool same_turn = false;
    EXPECT_NEAR(triangles_area(c.ring, tri, &same_turn, area), std::abs(area), 1e-9);
    EXPECT_TRUE(same_turn);
  }
}

TEST(EmbeddedWorldMap, ParsesAndHoldsEveryInvariant) {
  // Parsed directly, because base_map() turns a failed parse into an empty map.
  auto parsed = parse_base_map(embedded_base_map_file());
  ASSERT_TRUE(parsed) << "the embedded world map does not parse";
  const BaseMap& m = *parsed;
  // These counts belong to the embedded file and must be updated together with it.
  EXPECT_EQ(m.countries.size(), 1632u);
  EXPECT_TRUE(m.admin1.empty() && m.urban.empty() && m.lakes.empty());
  EXPECT_EQ(m.places.size(), 312u);
  std::size_t points = 0, covered = 0;
  for (const MapFeature& f : m.countries) {
    const std::size_t n = f.point_count();
    points += n;
    ASSERT_GE(n, 3u);
    ASSERT_EQ(f.points[0], f.points[2 * (n - 1)]);
    ASSERT_EQ(f.points[1], f.points[2 * (n - 1) + 1]);
    std::array<float, 4> box{f.points[0], f.points[1], f.points[0], f.points[1]};
    for (std::size_t i = 0; i < n; ++i) {
      const float lon = f.points[2 * i], lat = f.points[2 * i + 1];
      ASSERT_TRUE(lon >= -180 && lon <= 180 && lat >= -90 && lat <= 90) << lon << ", " << lat;
      box = {std::min(box[0], lon), std::min(box[1], lat), std::max(box[2], lon), std::max(box[3], lat)};
    }
    // Exact comparison works because min and max only pick stored floats and round nothing.
    ASSERT_EQ(f.bbox, box);
    // The triangles cover the ring's area (rings that touch themselves may
    // differ a little: counted, and few).
    const double area = signed_area(f.points, n - 1);
    bool same_turn = false;
    const double tri = triangles_area(f.points, f.triangles, &same_turn, area);
    // The tolerance is relative for areas above 1 square degree and a fixed 1e-6 below that.
    if (std::abs(tri - std::abs(area)) <= 1e-6 * std::max(1.0, std::abs(area)) && same_turn) ++covered;
  }
  // Counts stored points, so each ring's closing point is included.
  EXPECT_EQ(points, 99553u);
  EXPECT_EQ(covered, m.countries.size());
  // places_in_view stops at the first rank above its limit, so an unsorted file would hide places.
  for (std::size_t i = 1; i < m.places.size(); ++i) ASSERT_LE(m.places[i - 1].rank, m.places[i].rank);
  bool berlin = false;
  for (const MapPlace& p : m.places) {
    ASSERT_TRUE(p.lon >= -180 && p.lon <= 180 && p.lat >= -90 && p.lat <= 90);
    // place_rank_limit goes no higher than 10, so a place of larger rank could not be shown at any
    // zoom.
    ASSERT_LE(p.rank, 10);
    ASSERT_FALSE(p.name.empty());
    if (p.name == "Berlin") berlin = std::abs(p.lat - 52.5) < 0.01 && std::abs(p.lon - (13 + 22 / 60.0)) < 0.01;
  }
  EXPECT_TRUE(berlin);
  // 20000 km is just short of half the circumference, so nearly the whole globe is searched. A
  // label without a comma also shows that this place's region is empty.
  EXPECT_EQ(place_label(*nearest_place(m, -34.6, -58.4, 20000)->place), "Buenos Aires");
}

TEST(EmbeddedWorldMap, OneInstanceForEveryThread) {
  const BaseMap* seen[4] = {};
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and all are joined before the slots are read. Equal
  // addresses prove that racing first calls got the same instance.
  for (auto& s : seen) threads.emplace_back([&s] { s = &base_map(); });
  for (auto& t : threads) t.join();
  for (const BaseMap* s : seen) EXPECT_EQ(s, &base_map());
  EXPECT_EQ(base_map().countries.size(), 1632u);
  EXPECT_EQ(nearest_place(52.45, 13.45, 20000)->place->name, "Berlin");
}

}  // namespace
}  // namespace halvoren::basemap
