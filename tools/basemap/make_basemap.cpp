// Writes the world map file (HBM1) from the country outlines of a TopoJSON
// file (world-atlas countries-50m.json) and the zones of tzdata's
// zone1970.tab: one place per zone named by the zone's last component.
//
//   make_basemap COUNTRIES.json zone1970.tab OUT.hbm
//
// Layers in the order countries, admin1, urban, lakes (the last three
// empty), then the places. Output depends only on the two inputs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/json/json.hpp"
#include "src/basemap/base_map.hpp"

namespace {

using halvoren::json::Value;

// Every failure raised here ends in main's catch, which prints the text and returns 1. Being
// noreturn lets `member` end in a call to it without returning a value.
[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(std::string("cannot read ") + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Linear search in which the first member of that name wins. A value that is not an object fails
// like a missing name. The reference points into `v`, so the parsed document must outlive it.
const Value& member(const Value& v, std::string_view name) {
  if (v.kind == halvoren::json::Kind::Object)
    for (const auto& [k, m] : v.members)
      if (k == name) return m;
  fail("missing member " + std::string(name));
}

double number(const Value& v) {
  auto d = halvoren::json::to_f64(v);
  if (!d) fail(d.error().text);
  return *d;
}

std::int64_t integer(const Value& v) {
  auto i = halvoren::json::to_i64(v);
  if (!i) fail(i.error().text);
  return *i;
}

// Collects the output in memory, low byte first whatever the host's byte order: u16(4) appends 04
// 00.
struct Out {
  std::string bytes;
  void u8(std::uint8_t v) { bytes.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) {
    u8(v & 0xff);
    u8(v >> 8);
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8((v >> (8 * i)) & 0xff);
  }
  void f32(float f) {
    std::uint32_t v;
    static_assert(sizeof v == sizeof f);
    // Copies the bit pattern; a cast to an integer would convert the value and lose the fraction.
    std::memcpy(&v, &f, 4);
    u32(v);
  }
  void text(std::string_view t) {
    // The length goes in a single byte, so 255 is the limit. An empty text is written as one zero
    // byte.
    if (t.size() > 255) fail("text longer than 255 bytes: " + std::string(t));
    u8(static_cast<std::uint8_t>(t.size()));
    bytes.append(t);
  }
};

using Ring = std::vector<std::pair<float, float>>;
using Points = std::vector<std::pair<double, double>>;

// The arcs decoded: quantised deltas summed, then scaled and translated.
std::vector<Points> decode_arcs(const Value& topo) {
  const Value& transform = member(topo, "transform");
  const Value& scale = member(transform, "scale");
  const Value& translate = member(transform, "translate");
  const double sx = number(scale.items.at(0)), sy = number(scale.items.at(1));
  const double tx = number(translate.items.at(0)), ty = number(translate.items.at(1));
  std::vector<Points> arcs;
  for (const Value& arc : member(topo, "arcs").items) {
    // Sums restart for each arc: the deltas (10,5), (2,-1) give the positions (10,5), (12,4)
    // before scaling.
    std::int64_t x = 0, y = 0;
    auto& out = arcs.emplace_back();
    for (const Value& pos : arc.items) {
      // Summing in integers keeps rounding from building up, and arcs that meet at one grid
      // position get identical doubles, which the equality test in `stitch` relies on.
      x += integer(pos.items.at(0));
      y += integer(pos.items.at(1));
      out.emplace_back(double(x) * sx + tx, double(y) * sy + ty);
    }
  }
  return arcs;
}


// One ring from its arc indices (~i: arc i reversed); each arc after the
// first starts where the last ended, so its first point is not repeated.
// The result is open (its first point not repeated).
Points stitch(const Value& ring, const std::vector<Points>& arcs) {
  Points pts;
  for (const Value& a : ring.items) {
    const std::int64_t i = integer(a);
    // Complement rather than negation, so that arc 0 can be reversed too: -1 means arc 0, -3 means
    // arc 2.
    const std::size_t idx = static_cast<std::size_t>(i >= 0 ? i : ~i);
    if (idx >= arcs.size()) fail("arc index out of range");
    // A copy, because arcs are shared between rings and the reversal works in place.
    Points arc = arcs[idx];
    if (i < 0) std::reverse(arc.begin(), arc.end());
    if (!pts.empty()) pts.pop_back();
    pts.insert(pts.end(), arc.begin(), arc.end());
  }
  if (pts.size() > 1 && pts.front() == pts.back()) pts.pop_back();
  return pts;
}

// The part of an open ring with lo <= lon <= hi (one vertical line at a time).
Points clip_side(const Points& in, double line, bool keep_above) {
  // Walks the edges, including the one from last point to first, keeping inside points and adding
  // a point wherever an edge crosses the line. Points on the line count as inside.
  Points out;
  auto inside = [&](const std::pair<double, double>& p) { return keep_above ? p.first >= line : p.first <= line; };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto& a = in[i];
    const auto& b = in[(i + 1) % in.size()];
    if (inside(a)) out.push_back(a);
    if (inside(a) != inside(b)) {
      // The ends lie on different sides, so their longitudes differ and the divisor is not zero.
      // From (170,10) to (190,20) with the line at 180, t is 0.5 and the new point is (180,15).
      const double t = (line - a.first) / (b.first - a.first);
      out.emplace_back(line, a.second + t * (b.second - a.second));
    }
  }
  return out;
}

// Signed area in square degrees; the sign depends on the ring's direction, and the caller only
// compares it with zero.
double area_of(const Points& p) {
  double a = 0;
  for (std::size_t i = 0, j = p.size() - 1; i < p.size(); j = i++)
    a += (p[j].first - p[i].first) * (p[j].second + p[i].second);
  return a / 2;
}

// A ring as the flat map can draw it. Natural Earth's outlines that cross
// the antimeridian jump from about +180 to -180 and back: such a ring is
// unwrapped into one continuous outline and cut at ±180 into the pieces on
// each side. A ring round a pole jumps once: the jump is closed along the
// map's edges and the pole's latitude, so the cap is filled.
std::vector<Points> flat_rings(const Points& pts) {
  // `net` adds eastward crossings and subtracts westward ones: 179 to -179 differs by -358 and
  // adds one. A ring that crosses and comes back ends at 0; one that goes round a pole does not.
  int net = 0, jumps = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const double d = pts[(i + 1) % pts.size()].first - pts[i].first;
    if (d > 180) --net, ++jumps;
    if (d < -180) ++net, ++jumps;
  }
  if (jumps == 0) return {pts};
  if (net != 0) {
    // Only the sign is used, to choose the pole, so the sum is never divided by the number of
    // points.
    double mean_lat = 0;
    for (auto& p : pts) mean_lat += p.second;
    const double pole = mean_lat < 0 ? -90 : 90;
    Points out;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      const auto& a = pts[i];
      const auto& b = pts[(i + 1) % pts.size()];
      out.push_back(a);
      const double d = b.first - a.first;
      if (d >= -180 && d <= 180) continue;
      // With a = (179,-80) and b = (-179,-82), b_lon is 181, t is 0.5 and the crossing lies at
      // latitude -81. The path then runs (180,-81), (180,-90), (-180,-90), (-180,-81) and goes on
      // to b.
      const double b_lon = d < 0 ? b.first + 360 : b.first - 360;  // b beside a
      const double edge = d < 0 ? 180 : -180;
      const double t = (edge - a.first) / (b_lon - a.first);
      const double lat = a.second + t * (b.second - a.second);
      out.emplace_back(edge, lat);
      out.emplace_back(edge, pole);
      out.emplace_back(-edge, pole);
      out.emplace_back(-edge, lat);
    }
    return {out};
  }
  Points unwrapped;
  // Whole turns added so that neighbouring points stay close: 179, -179, 178 becomes 179, 181,
  // 178.
  double offset = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (i > 0) {
      const double d = pts[i].first - pts[i - 1].first;
      if (d > 180) offset -= 360;
      if (d < -180) offset += 360;
    }
    unwrapped.emplace_back(pts[i].first + offset, pts[i].second);
  }
  std::vector<Points> out;
  // Each shift brings another part of the unwrapped outline into the map. For one spanning 178 to
  // 181, shift 0 keeps 178 to 180, shift -360 keeps -180 to -179, and shift 360 leaves nothing.
  for (double shift : {0.0, -360.0, 360.0}) {
    Points moved = unwrapped;
    for (auto& p : moved) p.first += shift;
    Points piece = clip_side(clip_side(moved, -180, true), 180, false);
    // A copy that merely touches an edge can collapse onto that line; the area test drops it.
    if (piece.size() >= 3 && area_of(piece) != 0) out.push_back(std::move(piece));
  }
  return out;
}

// Turns an open outline into closed float rings ready for writing: none, one or several, depending
// on how `flat_rings` cuts it.
std::vector<Ring> rings_of(const Points& open) {
  std::vector<Ring> out;
  for (const Points& piece : flat_rings(open)) {
    Ring r;
    for (auto [lon, lat] : piece)
      r.emplace_back(static_cast<float>(std::clamp(lon, -180.0, 180.0)), static_cast<float>(std::clamp(lat, -90.0, 90.0)));
    // Done after narrowing to float, because different doubles can become the same float. `unique`
    // compares neighbours only, so the first and last points need their own check.
    r.erase(std::unique(r.begin(), r.end()), r.end());
    if (r.size() > 1 && r.front() == r.back()) r.pop_back();
    // Tested before the closing point is added, so each ring kept has at least four entries.
    if (r.size() < 3) continue;
    r.push_back(r.front());
    out.push_back(std::move(r));
  }
  return out;
}

// Flattens all countries into one list; which country or polygon a ring came from is not kept.
std::vector<Ring> country_rings(const Value& topo) {
  const auto arcs = decode_arcs(topo);
  std::vector<Ring> rings;
  const Value& countries = member(member(topo, "objects"), "countries");
  for (const Value& g : member(countries, "geometries").items) {
    const std::string type = member(g, "type").text;
    const Value& a = member(g, "arcs");
    std::vector<const Value*> polygons;
    if (type == "Polygon") polygons.push_back(&a);
    else if (type == "MultiPolygon")
      for (const Value& p : a.items) polygons.push_back(&p);
    else
      continue;
    // A polygon's inner rings go through the same path as its outer one and carry no mark of their
    // own.
    for (const Value* poly : polygons)
      for (const Value& ring : poly->items) {
        for (Ring& r : rings_of(stitch(ring, arcs))) rings.push_back(std::move(r));
      }
  }
  return rings;
}

// Writes the bounding box, the point count and then the points, longitude first. The ring must not
// be empty, and the count includes the closing point: a triangle has 4 points and takes 16 + 4 +
// 32 = 52 bytes.
void write_ring(Out& o, const Ring& r) {
  float lo_x = r[0].first, lo_y = r[0].second, hi_x = lo_x, hi_y = lo_y;
  for (auto [x, y] : r) {
    lo_x = std::min(lo_x, x);
    lo_y = std::min(lo_y, y);
    hi_x = std::max(hi_x, x);
    hi_y = std::max(hi_y, y);
  }
  o.f32(lo_x);
  o.f32(lo_y);
  o.f32(hi_x);
  o.f32(hi_y);
  o.u32(static_cast<std::uint32_t>(r.size()));
  for (auto [x, y] : r) {
    o.f32(x);
    o.f32(y);
  }
}

// ±DDMM[SS] or ±DDDMM[SS] as degrees.
double iso6709_part(std::string_view s, int degree_digits) {
  // Sign, degrees and two minute digits are the least accepted; checking this first also makes
  // reading s[0] valid for an empty text.
  if (s.size() < std::size_t(1 + degree_digits + 2)) fail("bad coordinate " + std::string(s));
  const double sign = s[0] == '-' ? -1 : 1;
  if (s[0] != '-' && s[0] != '+') fail("bad coordinate sign " + std::string(s));
  auto digits = [&](std::size_t from, std::size_t n) {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') fail("bad coordinate digit " + std::string(s));
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const std::size_t rest = s.size() - 1 - degree_digits;
  if (rest != 2 && rest != 4) fail("bad coordinate length " + std::string(s));
  // +513030 with two degree digits gives 51 + 30/60 + 30/3600, about 51.5083.
  double deg = digits(1, degree_digits) + digits(1 + degree_digits, 2) / 60.0;
  if (rest == 4) deg += digits(3 + degree_digits, 2) / 3600.0;
  // The sign comes from the character and is applied last, so -0030 gives -0.5; the degrees alone
  // would lose it, being 0.
  return sign * deg;
}

struct Place {
  std::string name;
  float lon, lat;
};

std::vector<Place> zone_places(const std::string& tab) {
  std::vector<Place> out;
  std::istringstream in(tab);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::size_t at = 0;
    while (true) {
      const std::size_t tab_at = line.find('\t', at);
      // At the last column `tab_at` is npos, and substr stops at the end of the line. Empty
      // columns are kept, so the column positions hold.
      cols.push_back(line.substr(at, tab_at - at));
      if (tab_at == std::string::npos) break;
      at = tab_at + 1;
    }
    if (cols.size() < 3) fail("short zone line: " + line);
    const std::string& coord = cols[1];
    // Starts at 1 to step over the latitude's own sign: +5130-00007 splits at 5 into +5130 and
    // -00007.
    const std::size_t split = coord.find_first_of("+-", 1);
    if (split == std::string::npos) fail("bad coordinates: " + coord);
    const double lat = iso6709_part(std::string_view(coord).substr(0, split), 2);
    const double lon = iso6709_part(std::string_view(coord).substr(split), 3);
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole name stays.
    // America/Argentina/Buenos_Aires becomes "Buenos Aires".
    std::string name = cols[2].substr(cols[2].rfind('/') + 1);
    std::replace(name.begin(), name.end(), '_', ' ');
    out.push_back({name, static_cast<float>(lon), static_cast<float>(lat)});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong usage returns 2, to tell it from a failed run, which returns 1.
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_basemap COUNTRIES.json zone1970.tab OUT.hbm\n");
    return 2;
  }
  try {
    const std::string topo_text = read_file(argv[1]);
    auto topo = halvoren::json::parse(topo_text);
    if (!topo) fail("TopoJSON: " + topo.error().text);
    const std::vector<Ring> rings = country_rings(*topo);
    const std::vector<Place> places = zone_places(read_file(argv[2]));
    Out o;
    o.bytes.append("HBM1");
    // The layer count; it must equal the number of named layers written below, here countries plus
    // the three empty ones.
    o.u16(4);
    o.text("countries");
    o.u32(static_cast<std::uint32_t>(rings.size()));
    for (const Ring& r : rings) write_ring(o, r);
    // An empty layer still needs its name and a zero ring count, or the reader would take the
    // places for a layer.
    for (const char* empty : {"admin1", "urban", "lakes"}) {
      o.text(empty);
      o.u32(0);
    }
    o.u32(static_cast<std::uint32_t>(places.size()));
    for (const Place& p : places) {
      o.f32(p.lon);
      o.f32(p.lat);
      o.u8(3);  // the zone table has no population: one rank for all
      o.text(p.name);
      o.text("");
    }
    // The file must read back as the program reads it.
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(o.bytes.data()), o.bytes.size());
    // Checked before the output is opened, so a mismatch leaves an existing file untouched. Beyond
    // parsing, only the numbers of countries rings and places are compared, not the coordinates.
    auto back = halvoren::basemap::parse_base_map(bytes);
    if (!back || back->countries.size() != rings.size() || back->places.size() != places.size())
      fail("the written file does not read back");
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(o.bytes.data(), static_cast<std::streamsize>(o.bytes.size()));
    // Flushing here brings out write errors still held in the buffer; left to the destructor, they
    // would go unreported.
    if (!out.flush()) fail(std::string("cannot write ") + argv[3]);
    std::printf("%zu country rings, %zu places, %zu bytes\n", rings.size(), places.size(), o.bytes.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_basemap: %s\n", e.what());
    return 1;
  }
  return 0;
}
