#pragma once
// Small HBM1 files for the reader's tests.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvoren::basemap::testing {

struct HbmBuilder {
  std::vector<std::uint8_t> bytes{'H', 'B', 'M', '1'};
  void u8(std::uint8_t v) { bytes.push_back(v); }
  void u16(std::uint16_t v) {
    u8(v & 0xff);
    u8(v >> 8);
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8((v >> (8 * i)) & 0xff);
  }
  void f32(float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    u32(v);
  }
  void text(std::string_view t) {
    u8(static_cast<std::uint8_t>(t.size()));
    bytes.insert(bytes.end(), t.begin(), t.end());
  }
  // A layer of closed rings given as (lon, lat) lists; the box is computed.
  void layer(std::string_view name, const std::vector<std::vector<std::pair<float, float>>>& rings) {
    text(name);
    u32(static_cast<std::uint32_t>(rings.size()));
    for (const auto& r : rings) {
      float b[4] = {r[0].first, r[0].second, r[0].first, r[0].second};
      for (auto [x, y] : r) {
        b[0] = std::min(b[0], x);
        b[1] = std::min(b[1], y);
        b[2] = std::max(b[2], x);
        b[3] = std::max(b[3], y);
      }
      for (float v : b) f32(v);
      u32(static_cast<std::uint32_t>(r.size()));
      for (auto [x, y] : r) {
        f32(x);
        f32(y);
      }
    }
  }
  void place(float lon, float lat, std::uint8_t rank, std::string_view name, std::string_view region) {
    f32(lon);
    f32(lat);
    u8(rank);
    text(name);
    text(region);
  }
  std::span<const std::uint8_t> span() const { return bytes; }
};

}  // namespace halvoren::basemap::testing
