#pragma once
// The offline world map the gallery draws photo positions on: the HBM1
// file (country outlines, first-level divisions, built-up areas, lakes and
// named places), its reader, the one process-wide instance built from the
// file embedded in the program, and the nearest named place to a position.
//
// HBM1, little-endian, no padding: "HBM1", u16 layer count, then per layer
// a short text name, u32 ring count and per ring four f32 (min lon, min lat,
// max lon, max lat), u32 point count and that many (f32 lon, f32 lat); then
// u32 place count and per place f32 lon, f32 lat, u8 rank, short text name,
// short text region. A short text is one length byte and that many bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvoren::basemap {

// One ring of a layer: its points (lon, lat, lon, lat, … as stored), its
// stored bounding box (min lon, min lat, max lon, max lat) and the
// triangles of its area (three point indices each), cut once at load.
struct MapFeature {
  std::vector<float> points;
  std::array<float, 4> bbox{};
  std::vector<std::uint32_t> triangles;
  std::size_t point_count() const { return points.size() / 2; }
};

struct MapPlace {
  std::string name;
  std::string region;  // may be empty
  double lon = 0, lat = 0;
  std::uint8_t rank = 0;  // 0 (most important) .. 10
  // The position as a unit vector (set by the reader; all zero: computed
  // when asked), for distances without trigonometry per place.
  std::array<double, 3> unit{};
};

struct BaseMap {
  std::vector<MapFeature> countries, admin1, urban, lakes;
  std::vector<MapPlace> places;  // in file order (sorted by rank)
};

// The bytes of a whole HBM1 file as a map, or none on any defect (a cut
// record, a wrong magic). Layers other than "countries", "admin1", "urban"
// and "lakes" are read and dropped; a name met twice keeps the later layer.
std::optional<BaseMap> parse_base_map(std::span<const std::uint8_t> bytes);

// One length byte and that many bytes at `cursor` (advanced past them),
// decoded as UTF-8 with every invalid sequence as U+FFFD; none when the
// bytes run past the end.
std::optional<std::string> read_short_text(std::span<const std::uint8_t> bytes, std::size_t& cursor);

// The map embedded in the program, parsed on the first call from any
// thread; an empty map when the embedded file does not parse.
const BaseMap& base_map();
// The embedded file's bytes.
std::span<const std::uint8_t> embedded_base_map_file();

// Great-circle distance in km (haversine, Earth diameter 12742.0176 km).
double haversine_km(double lat1, double lon1, double lat2, double lon2);

struct NearPlace {
  const MapPlace* place = nullptr;
  double distance_km = 0;
};
// The place chosen for a position among those within `limit_km` (inclusive):
// the first one met, replaced by a later one more than 1 km nearer, or
// within 1 km of the best distance with a strictly smaller rank.
std::optional<NearPlace> nearest_place(const BaseMap& map, double lat, double lon, double limit_km);
std::optional<NearPlace> nearest_place(double lat, double lon, double limit_km);

// "name, region", or the name alone when the region is empty.
std::string place_label(const MapPlace& place);

// The triangles (three point indices each) covering a closed ring given as
// lon, lat pairs, by ear clipping; the repeated last point is not used.
std::vector<std::uint32_t> triangulate_ring(std::span<const float> points);

}  // namespace halvoren::basemap
