/*
 * Reads the embedded base map from its binary form and finds the place nearest to a coordinate.
 * parse_base_map walks the bytes with one cursor, first the named ring layers and then the places,
 * and gives up on the whole file at the first field that is cut short. base_map does this once and
 * keeps the result. nearest_place compares unit vectors prepared during parsing, and takes the
 * exact haversine distance only for places that could still change the answer.
 */
#include "src/basemap/base_map.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <string_view>

#include "lib/platform/utf.hpp"

namespace halvoren::basemap {
namespace {

// A forward cursor over the file; every read checks its bytes are there.
struct Cursor {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  // Written with a subtraction because `at + n` could wrap for a large n. The first test keeps the
  // subtraction itself from going below zero.
  bool has(std::size_t n) const { return n <= bytes.size() && at <= bytes.size() - n; }
  std::optional<std::uint8_t> u8() {
    if (!has(1)) return std::nullopt;
    return bytes[at++];
  }
  std::optional<std::uint16_t> u16() {
    if (!has(2)) return std::nullopt;
    std::uint16_t v = static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
    at += 2;
    return v;
  }
  std::optional<std::uint32_t> u32() {
    if (!has(4)) return std::nullopt;
    // Each byte is widened before the shift; as a plain int, a byte of 0x80 or more shifted by 24
    // would reach the sign bit. Joining the bytes by hand reads little-endian on every host.
    std::uint32_t v = std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 |
                      std::uint32_t(bytes[at + 2]) << 16 | std::uint32_t(bytes[at + 3]) << 24;
    at += 4;
    return v;
  }
  std::optional<float> f32() {
    auto v = u32();
    if (!v) return std::nullopt;
    return std::bit_cast<float>(*v);
  }
};

// The pointer leads into `m`. An unknown name gives null, and the caller then drops a layer it has
// already read past.
std::vector<MapFeature>* layer_slot(BaseMap& m, std::string_view name) {
  if (name == "countries") return &m.countries;
  if (name == "admin1") return &m.admin1;
  if (name == "urban") return &m.urban;
  if (name == "lakes") return &m.lakes;
  return nullptr;
}

// Reads a ring count, then for each ring its bounding box, a point count and two floats per point.
// The 20 bytes are 16 for the box and 4 for the count, so 100 bytes left allow at most 5 rings.
std::optional<std::vector<MapFeature>> read_layer(Cursor& c) {
  auto rings = c.u32();
  if (!rings) return std::nullopt;
  std::vector<MapFeature> out;
  // Each ring takes at least 20 bytes: a count past what is left is a cut file.
  if (*rings > (c.bytes.size() - c.at) / 20) return std::nullopt;
  // The bound above has to come first: a damaged count could otherwise ask for a huge allocation.
  out.reserve(*rings);
  for (std::uint32_t r = 0; r < *rings; ++r) {
    MapFeature f;
    for (float& b : f.bbox) {
      auto v = c.f32();
      if (!v) return std::nullopt;
      b = *v;
    }
    auto n = c.u32();
    if (!n || !c.has(std::size_t(*n) * 8)) return std::nullopt;
    f.points.resize(std::size_t(*n) * 2);
    if constexpr (std::endian::native == std::endian::little) {
      // The file's floats already have the host's byte order here, so they are copied in one step
      // and the cursor is moved by hand.
      std::memcpy(f.points.data(), c.bytes.data() + c.at, std::size_t(*n) * 8);
      c.at += std::size_t(*n) * 8;
    } else {
      // The check on the point count has already covered these bytes, so the reads cannot come
      // back empty.
      for (float& p : f.points) p = *c.f32();
    }
    out.push_back(std::move(f));
  }
  return out;
}

constexpr double kRad = std::numbers::pi / 180.0;
// Diameter of the sphere on which distances are taken, the 2R of the haversine formula.
constexpr double kDiameterKm = 12742.0176;

// Latitude 0, longitude 0 gives (1, 0, 0), and the north pole points along the third axis.
// Longitudes 180 and -180 give the same direction up to rounding, so the date line needs no
// special case.
std::array<double, 3> unit_vector(double lat, double lon) {
  const double cl = std::cos(lat * kRad);
  return {cl * std::cos(lon * kRad), cl * std::sin(lon * kRad), std::sin(lat * kRad)};
}

// The haversine term of two unit vectors: sin²(θ/2) is a quarter of the
// squared chord between them.
double haversine_term(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  // Opposite points are 2 apart, which gives 4 / 4 = 1; the cap removes any rounding above that.
  return std::min((dx * dx + dy * dy + dz * dz) / 4, 1.0);
}

// The term of a distance in km (distances past half the globe: 1).
double term_of_km(double km) {
  // The negated comparison also catches NaN, which gives 0. Distances from half the circumference
  // up, about 20015 km, give 1.
  if (!(km < kDiameterKm * std::numbers::pi / 2)) return km != km ? 0 : 1;
  if (km <= 0) return 0;
  // Half the central angle is km divided by the diameter: 1000 km gives a term of about 0.0061.
  const double s = std::sin(km / kDiameterKm);
  return s * s;
}

}  // namespace

// Reads one length byte and then that many bytes, so a text has at most 255. The cursor moves only
// on success.
std::optional<std::string> read_short_text(std::span<const std::uint8_t> bytes, std::size_t& cursor) {
  if (cursor >= bytes.size()) return std::nullopt;
  const std::size_t n = bytes[cursor];
  if (bytes.size() - cursor - 1 < n) return std::nullopt;
  std::string_view raw(reinterpret_cast<const char*>(bytes.data() + cursor + 1), n);
  cursor += 1 + n;
  return platform::sanitize_utf8(raw);
}

std::optional<BaseMap> parse_base_map(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "HBM1", 4) != 0) return std::nullopt;
  Cursor c{bytes, 4};
  auto layers = c.u16();
  if (!layers) return std::nullopt;
  BaseMap m;
  for (std::uint16_t l = 0; l < *layers; ++l) {
    // The text reader advances the same cursor by reference, so the layer's rings are read from
    // just behind its name.
    auto name = read_short_text(bytes, c.at);
    if (!name) return std::nullopt;
    auto rings = read_layer(c);
    if (!rings) return std::nullopt;
    // A layer with an unknown name is read in full and dropped, which keeps the cursor in step. A
    // repeated name replaces the earlier layer.
    if (auto* slot = layer_slot(m, *name)) *slot = std::move(*rings);
  }
  auto places = c.u32();
  if (!places) return std::nullopt;
  // A place takes at least 11 bytes.
  if (*places > (bytes.size() - c.at) / 11) return std::nullopt;
  m.places.reserve(*places);
  for (std::uint32_t i = 0; i < *places; ++i) {
    MapPlace p;
    // Longitude is stored before latitude. The smallest place is 4 + 4 + 1 bytes and two length
    // bytes, 11 in all.
    auto lon = c.f32();
    auto lat = c.f32();
    auto rank = c.u8();
    if (!lon || !lat || !rank) return std::nullopt;
    auto name = read_short_text(bytes, c.at);
    if (!name) return std::nullopt;
    auto region = read_short_text(bytes, c.at);
    if (!region) return std::nullopt;
    p.lon = *lon;
    p.lat = *lat;
    p.rank = *rank;
    p.name = std::move(*name);
    p.region = std::move(*region);
    // Computed once here, so that a search needs no trigonometry for places it skips.
    p.unit = unit_vector(p.lat, p.lon);
    m.places.push_back(std::move(p));
  }
  for (auto* layer : {&m.countries, &m.admin1, &m.urban, &m.lakes})
    for (MapFeature& f : *layer) f.triangles = triangulate_ring(f.points);
  return m;
}

// The first call parses, and concurrent callers wait for it. If parsing fails the map stays empty
// for the life of the process, and searches find nothing.
const BaseMap& base_map() {
  static std::once_flag once;
  static BaseMap map;
  std::call_once(once, [] {
    if (auto parsed = parse_base_map(embedded_base_map_file())) map = std::move(*parsed);
  });
  return map;
}

double haversine_km(double lat1, double lon1, double lat2, double lon2) {
  constexpr double rad = kRad;
  const double s_lat = std::sin((lat2 - lat1) * rad / 2);
  const double s_lon = std::sin((lon2 - lon1) * rad / 2);
  const double a = s_lat * s_lat + std::cos(lat1 * rad) * std::cos(lat2 * rad) * s_lon * s_lon;
  // The same value as kDiameterKm. term_of_km inverts this formula, so both must change together
  // or nearest_place would skip the wrong places.
  return 12742.0176 * std::asin(std::sqrt(std::min(a, 1.0)));
}

// Gives the nearest place within the limit, except that within 1 km of the current best the lower
// rank wins. The result points into `map`, which must outlive it.
std::optional<NearPlace> nearest_place(const BaseMap& map, double lat, double lon, double limit_km) {
  // Distances grow with the haversine term, so a place whose term is past
  // the limit's, or past that of the best distance plus the 1 km band, can
  // change nothing and is skipped before its distance is taken.
  const std::array<double, 3> here = unit_vector(lat, lon);
  // The small factor allows for rounding, so that a place right at the limit is not skipped.
  const double limit_term = term_of_km(limit_km) * (1 + 1e-12);
  std::optional<NearPlace> best;
  double best_term = 1;
  for (const MapPlace& p : map.places) {
    // A real unit vector is never all zero, so zeros mean that it was not filled in and it is
    // computed here.
    const std::array<double, 3> at = p.unit == std::array<double, 3>{} ? unit_vector(p.lat, p.lon) : p.unit;
    const double a = haversine_term(here, at);
    if (a > limit_term || (best && a > best_term)) continue;
    const double d = haversine_km(lat, lon, p.lat, p.lon);
    // Written as a negation so that a NaN distance or limit is rejected too.
    if (!(d <= limit_km)) continue;
    // With a best at 10 km, a place at 8.9 km replaces it whatever its rank, while one at 9.5 or
    // 10.8 km does so only with a lower rank.
    if (!best || d < best->distance_km - 1.0 ||
        (std::abs(d - best->distance_km) <= 1.0 && p.rank < best->place->rank)) {
      best = NearPlace{&p, d};
      // With a best at 10 km, places past 11 km can meet neither condition above and are skipped
      // from now on.
      best_term = term_of_km(d + 1.0) * (1 + 1e-9);
    }
  }
  return best;
}

std::optional<NearPlace> nearest_place(double lat, double lon, double limit_km) {
  return nearest_place(base_map(), lat, lon, limit_km);
}

std::string place_label(const MapPlace& place) {
  return place.region.empty() ? place.name : place.name + ", " + place.region;
}

}  // namespace halvoren::basemap
