// The media gallery over a saved index of 50,000 items (made here): the
// state built from the saved file (read, rows, the first shown list), a
// filter, search and sort change, and a headless frame of the page at
// 1440 x 900 with only the visible cards laid out, against the limits the
// gallery is held to (300 ms, 40 ms, 4 ms CPU); then peak memory with 256
// thumbnails cached (limit 350 MB).
//
// usage: media_gallery_bench [items]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench/peak_memory.hpp"
#include "lib/ui/tests/headless.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/features/media_gallery/core/gallery_state.hpp"
#include "src/features/media_gallery/view/media_page.hpp"
#include "src/media/media_index_file.hpp"
#include "src/media/media_index_job.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

struct AllUnmarked : media_gallery::GalleryHost {
  bool is_marked(const media_gallery::MessageRef&) const override { return false; }
  void set_marked(const media_gallery::MessageRef&, bool) override {}
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50'000;
  const fs::path dir = fs::temp_directory_path() / ("halvoren-media-gallery-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("LOCALAPPDATA", dir.string().c_str(), 1);
  // The evidence stand-in the index is saved for.
  const fs::path evidence = dir / "evidence.pst";
  std::ofstream(evidence, std::ios::binary) << std::string(1 << 16, 'x');
  auto fp = checkpoints::evidence_fingerprint(evidence);
  if (!fp) return 1;
  media::MediaIndex index;
  static constexpr media::MediaKind kKinds[] = {media::MediaKind::Image, media::MediaKind::Image, media::MediaKind::Audio,
                                                media::MediaKind::Video};
  static constexpr const char* kFolders[] = {"Inbox", "Sent Items", "Archive/2023", "Projects"};
  for (std::size_t i = 0; i < n; ++i) {
    media::MediaItem m;
    m.node_id = 0x200000 + i / 3;
    m.attach = static_cast<std::uint32_t>(i % 3);
    m.sent_filetime = (i % 17 == 0) ? 0 : 133'000'000'000'000'000LL + static_cast<std::int64_t>(i) * 7'000'000'000LL;
    m.sender = "Sender " + std::to_string(i % 311);
    m.folder_name = kFolders[i % 4];
    m.message_label = "Message about item " + std::to_string(i / 3);
    m.filename = "IMG_" + std::to_string(100000 + (i * 7919) % n) + (i % 4 == 2 ? ".wav" : i % 4 == 3 ? ".mp4" : ".jpg");
    m.kind = kKinds[i % 4];
    m.bytes = 1000 + (i * 104729) % 9'000'000;
    m.sha256 = std::string(64, "0123456789abcdef"[i % 16]);
    index.items.push_back(std::move(m));
  }
  index.messages_seen = n / 3;
  if (auto saved = media::save_media_index(*fp, evidence.string(), index); !saved) {
    std::fprintf(stderr, "save: %s\n", saved.error().c_str());
    return 1;
  }
  index = {};

  // State from the saved file.
  AllUnmarked host;
  auto t0 = Clock::now();
  const double cpu0 = cpu_ms();
  auto loaded = media::load_media_index(*fp);
  if (!loaded) return 1;
  const double load_ms = ms_since(t0);
  media_gallery::GalleryState s;
  s.items = media_gallery::gallery_rows(loaded->items, false, {});
  const double rows_ms = ms_since(t0) - load_ms;
  s.view.emplace();
  for (const auto& it : s.items) s.view->message_times.push_back(it.message_time);
  s.view->photo_details.resize(s.items.size());
  media_gallery::compose_lists(s, *s.view, host);
  const double build_ms = ms_since(t0);
  const double build_cpu = cpu_ms() - cpu0;  // the same work without the time other programs took the cores

  // The saved file read again a few times: the best of them, steadier than
  // the one cold read above for comparing one reader with another.
  double reread_best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto t = Clock::now();
    auto again = media::load_media_index(*fp);
    if (!again || again->items.size() != n) return 1;
    reread_best = std::min(reread_best, ms_since(t));
  }

  // A filter change, a search and a sort change, each a frame's lists.
  double worst_change = 0;
  auto change = [&](const std::function<void()>& set) {
    set();
    const auto t = Clock::now();
    media_gallery::compose_lists(s, *s.view, host);
    worst_change = std::max(worst_change, ms_since(t));
  };
  change([&] { s.view->media_tab = media_gallery::MediaTab::Pictures; });
  change([&] { s.search_text = "img_12"; });
  change([&] { s.view->sort_by_date = false, s.sort_by_name = true; });
  change([&] { s.view->sort_by_date = false, s.sort_by_name = false; });  // largest first
  change([&] { s.search_text.clear(), s.view->media_tab = media_gallery::MediaTab::All, s.view->sort_by_date = true; });

  // 256 thumbnails cached.
  media::ThumbnailCache thumbs;
  for (std::size_t i = 0; i < media::ThumbnailCache::kCapacity; ++i) {
    media::ThumbnailEntry e;
    e.picture = media::DecodedPicture{256, 192, std::vector<std::uint8_t>(256 * 192 * 4, 0x80)};
    e.source_width = 4032;
    e.source_height = 3024;
    thumbs.insert(s.items[i].thumb_key, std::move(e));
  }

  // Headless frames of the page at 1440 x 900 (textures are not uploaded
  // without a renderer: the cards draw their placeholders).
  ui::testing::HeadlessUi ui;
  ImGui::GetIO().DisplaySize = ImVec2(1440, 900);
  media::MediaIndexJob job;
  media_gallery::ThumbTextures textures;
  std::optional<media_gallery::FullPicture> full;
  media_gallery::PageModel m;
  m.index = &job;
  m.gallery = &s;
  m.host = &host;
  m.thumbs = &thumbs;
  m.textures = &textures;
  m.full_preview = &full;
  auto page = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1440, 900));
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    media_gallery::PageIntents out;
    media_gallery::media_page(ui::theme_palette(ui::ThemeChoice::Dark), m, out);
    ImGui::End();
  };
  for (int i = 0; i < 5; ++i) ui.frame(page);
  const int frames = 50;
  const double c0 = cpu_ms();
  for (int i = 0; i < frames; ++i) ui.frame(page);
  const double frame_cpu = (cpu_ms() - c0) / frames;
  const double rss = bench::peak_rss_mb();

  std::printf("items %zu\n", n);
  std::printf("build state from the saved index: %.1f ms (limit 300, ratio %.2f; reading the file %.1f ms, rows %.1f ms; "
              "%.1f ms CPU)\n",
              build_ms, build_ms / 300, load_ms, rows_ms, build_cpu);
  std::printf("reading the saved file again, best of 5: %.1f ms\n", reread_best);
  std::printf("filter/search/sort change, worst: %.2f ms (limit 40, ratio %.2f)\n", worst_change, worst_change / 40);
  std::printf("headless page frame at 1440x900: %.3f ms CPU (limit 4, ratio %.2f)\n", frame_cpu, frame_cpu / 4);
  std::printf("peak RSS with 256 thumbnails: %.1f MB (limit 350)\n", rss);
  fs::remove_all(dir);
  const bool ok = build_ms <= 300 && worst_change <= 40 && frame_cpu <= 4 && rss <= 350;
  return ok ? 0 : 2;
}
