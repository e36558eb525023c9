// The offline world map's costs: the embedded file parsed and its rings
// triangulated (limit 150 ms), a headless frame of the whole-world map at
// 1440 x 900 with 2,000 markers (limit 3 ms CPU), 10,000 nearest-place
// calls (limit 50 ms), the map's resident size (limit 40 MB) and the
// program's peak memory (limit 256 MB). Exit 2 when a limit is missed.
#include <imgui.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/peak_memory.hpp"
#include "lib/ui/tests/headless.hpp"
#include "src/basemap/base_map.hpp"
#include "src/basemap/view/base_map_view.hpp"

using namespace halvoren;

namespace {

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

double wall_ms(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// A fixed spread of positions over the inhabited latitudes.
std::vector<basemap::MapMarker> spread_markers(std::size_t n) {
  std::vector<basemap::MapMarker> out;
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return static_cast<double>(x % 1'000'000) / 1'000'000.0;
  };
  for (std::size_t i = 0; i < n; ++i) out.push_back({"1 pictures", "photo.jpg", -55 + 125 * next(), -179 + 358 * next()});
  return out;
}

std::size_t model_bytes(const basemap::BaseMap& m) {
  std::size_t b = sizeof m;
  for (const auto* layer : {&m.countries, &m.admin1, &m.urban, &m.lakes})
    for (const basemap::MapFeature& f : *layer)
      b += sizeof f + f.points.capacity() * sizeof(float) + f.triangles.capacity() * sizeof(std::uint32_t);
  for (const basemap::MapPlace& p : m.places) b += sizeof p + p.name.capacity() + p.region.capacity();
  return b;
}

}  // namespace

int main() {
  const double rss_before = bench::status_mb("VmRSS:");
  // The one instance, as the program builds it on first use.
  auto t0 = std::chrono::steady_clock::now();
  const basemap::BaseMap& map = basemap::base_map();
  const double first_ms = wall_ms(t0);
  const double rss_map = bench::status_mb("VmRSS:") - rss_before;
  std::vector<double> parses;
  for (int i = 0; i < 5; ++i) {
    t0 = std::chrono::steady_clock::now();
    auto again = basemap::parse_base_map(basemap::embedded_base_map_file());
    parses.push_back(wall_ms(t0));
    if (!again) return 1;
  }
  std::sort(parses.begin(), parses.end());
  const double parse_ms = parses[parses.size() / 2];

  // 10,000 nearest-place calls over the markers' positions.
  const std::vector<basemap::MapMarker> markers = spread_markers(2000);
  t0 = std::chrono::steady_clock::now();
  std::size_t found = 0;
  for (int i = 0; i < 10'000; ++i) {
    const auto& m = markers[static_cast<std::size_t>(i) % markers.size()];
    found += basemap::nearest_place(m.lat, m.lon, 20000).has_value();
  }
  const double nearest_ms = wall_ms(t0);

  // Headless frames of the whole world at 1440 x 900.
  ui::testing::HeadlessUi ui;
  ImGui::GetIO().DisplaySize = ImVec2(1440, 900);
  // As the program's OpenGL 3 renderer says: draw lists may pass 65,536 vertices.
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  const basemap::MapPalette palette = basemap::map_palette(ui::theme_palette(ui::ThemeChoice::Dark));
  basemap::MapView view;
  const basemap::MapFrame frame{std::nullopt, 0.5};
  std::size_t vertices = 0;
  auto page = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1440, 900));
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoScrollbar);
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    basemap::show_base_map("map", 900, markers, palette, view, frame);
    vertices = static_cast<std::size_t>(ImGui::GetWindowDrawList()->VtxBuffer.Size);
    ImGui::End();
  };
  for (int i = 0; i < 5; ++i) ui.frame(page);
  const int frames = 40;
  const double c0 = cpu_ms();
  for (int i = 0; i < frames; ++i) ui.frame(page);
  const double frame_cpu = (cpu_ms() - c0) / frames;
  const double peak = bench::peak_rss_mb();

  std::printf("world map: %zu country rings, %zu places, %zu bytes in the program\n", map.countries.size(),
              map.places.size(), basemap::embedded_base_map_file().size());
  std::printf("parse + triangulation: %.1f ms median of 5 (first use %.1f ms; limit 150, ratio %.2f)\n", parse_ms,
              first_ms, parse_ms / 150);
  std::printf("whole-world frame at 1440x900 with %zu markers: %.3f ms CPU (limit 3, ratio %.2f; %zu vertices)\n",
              markers.size(), frame_cpu, frame_cpu / 3, vertices);
  std::printf("10,000 nearest_place calls: %.1f ms (limit 50, ratio %.2f; %zu found)\n", nearest_ms, nearest_ms / 50,
              found);
  std::printf("map resident: %.1f MB by RSS, %.1f MB of model (limit 40)\n", rss_map,
              static_cast<double>(model_bytes(map)) / (1024.0 * 1024.0));
  std::printf("peak RSS: %.1f MB (limit 256)\n", peak);
  const bool ok = parse_ms <= 150 && frame_cpu <= 3 && nearest_ms <= 50 && rss_map <= 40 && peak <= 256;
  return ok ? 0 : 2;
}
