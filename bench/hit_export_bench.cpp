// The hit export of Find in Archive on a large archive: N messages spread
// over the whole store (every k-th of its rows) exported through the same
// routines the window starts, as numbered EML files and as one new PST.
// Printed: messages/s and MB/s (canonical EML bytes) of each form, readpst
// -e writing the exported PST's messages as .eml files beside them (no rate
// target, a reference), and the peak resident memory (goal: at most 256 MB).
//
//   hit_export_bench ARCHIVE WORKDIR [N]     N defaults to 10000
//
// Everything written under WORKDIR is deleted at the end.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>
#include <atomic>
#include <thread>
#include <string>

#include "bench/peak_memory.hpp"
#include "lib/platform/channel.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "src/archive_search/hit_export.hpp"
#include "src/evidence/context/sources.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The manifest's bytes column summed: the canonical EML bytes exported.
static std::uint64_t manifest_bytes(const fs::path& manifest) {
  std::FILE* f = std::fopen(manifest.c_str(), "rb");
  if (!f) return 0;
  std::uint64_t sum = 0;
  char line[8192];
  bool header = true;
  while (std::fgets(line, sizeof line, f)) {
    if (header) {
      header = false;
      continue;
    }
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    const auto comma = l.rfind(',');
    if (comma != std::string::npos) sum += std::strtoull(l.c_str() + comma + 1, nullptr, 10);
  }
  std::fclose(f);
  return sum;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hit_export_bench ARCHIVE WORKDIR [N]\n");
    return 2;
  }
  const fs::path archive = argv[1];
  const fs::path work = argv[2];
  const std::size_t n = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10000;
  fs::create_directories(work);
  const evidence::SourceOpener open = [archive] {
    return evidence::open_store_source([archive] { return browser::open_pst_store(archive); });
  };
  // Every row first (ids only), then every k-th of them.
  std::vector<archive_search::HitExportItem> all;
  {
    auto src = open();
    if (!src) {
      std::fprintf(stderr, "cannot open %s\n", archive.c_str());
      return 1;
    }
    for (std::size_t f = 0; f < (*src)->folders().size(); ++f) {
      if ((*src)->folders()[f].first_listing) continue;
      auto rows = (*src)->rows(f);
      for (auto b = rows->next(1500);; b = rows->next(1500)) {
        for (const auto& r : b.rows)
          all.push_back({(*src)->folders()[f].name, static_cast<std::uint32_t>(r.id), r.subject, std::nullopt});
        if (b.done) break;
      }
    }
  }
  std::vector<archive_search::HitExportItem> items;
  const std::size_t step = std::max<std::size_t>(1, all.size() / std::max<std::size_t>(n, 1));
  for (std::size_t i = 0; i < all.size() && items.size() < n; i += step) items.push_back(all[i]);
  all.clear();
  all.shrink_to_fit();
  std::printf("archive %s: %.0f MB, %zu hits exported (every %zu-th row)\n", archive.c_str(),
              static_cast<double>(fs::file_size(archive)) / 1e6, items.size(), step);

  auto [tx, rx] = platform::make_channel<archive_search::ExportEvent>();
  platform::CancelFlag cancel;
  // The channel is drained as the window would, so it does not grow.
  std::atomic<bool> stop{false};
  std::thread drain([&rx = rx, &stop] {
    while (!stop.load()) {
      while (rx.try_recv().has_value()) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int status = 0;
  std::atomic<std::uint64_t> progress{0};
  auto t = Clock::now();
  auto eml = archive_search::export_hits_as_files(open, items, work / "eml", {cancel, progress, tx});
  const double eml_s = seconds_since(t);
  const double eml_peak = bench::peak_rss_mb();
  const double eml_mb = static_cast<double>(manifest_bytes(work / "eml" / "manifest.csv")) / 1e6;
  if (!eml) {
    std::fprintf(stderr, "EML export failed: %s\n", eml.error().c_str());
    status = 1;
  } else {
    std::printf("EML files: %llu messages in %.2f s: %.0f messages/s, %.1f MB/s of EML; peak %.0f MB\n",
                static_cast<unsigned long long>(eml->written), eml_s, eml->written / eml_s, eml_mb / eml_s, eml_peak);
  }
  fs::remove_all(work / "eml");
  progress = 0;
  t = Clock::now();
  const fs::path pst = work / "hits.pst";
  auto as_pst = archive_search::export_hits_as_pst(open, archive.filename().string(), items, pst, {cancel, progress, tx});
  const double pst_s = seconds_since(t);
  const double pst_peak = bench::peak_rss_mb();
  const double pst_mb = static_cast<double>(manifest_bytes(archive_search::with_name_suffix(pst, ".manifest.csv"))) / 1e6;
  if (!as_pst) {
    std::fprintf(stderr, "PST export failed: %s\n", as_pst.error().c_str());
    status = 1;
  } else {
    std::printf("one PST: %llu messages in %.2f s: %.0f messages/s, %.1f MB/s of EML; %.0f MB written; peak %.0f MB\n",
                static_cast<unsigned long long>(as_pst->written), pst_s, as_pst->written / pst_s, pst_mb / pst_s,
                static_cast<double>(fs::file_size(pst)) / 1e6, pst_peak);
  }
  stop = true;
  drain.join();
  // readpst -e on the exported PST: the same messages written as .eml files.
  if (auto readpst = platform::system_tool_path("readpst"); readpst && as_pst) {
    fs::create_directories(work / "readpst");
    t = Clock::now();
    auto r = platform::run_process({*readpst, {"-e", "-q", "-o", (work / "readpst").string(), pst.string()}, std::nullopt,
                                    false, false, std::nullopt, {}, {}});
    const double rp_s = seconds_since(t);
    if (r && r->exit_code == 0)
      std::printf("readpst -e of the exported PST: %.2f s, %.0f messages/s; EML export %.2fx, PST export %.2fx its rate\n",
                  rp_s, as_pst->written / rp_s, (eml ? eml->written / eml_s : 0) / (as_pst->written / rp_s),
                  (as_pst->written / pst_s) / (as_pst->written / rp_s));
  }
  std::printf("peak resident memory %.0f MB (goal <= 256 MB)\n", bench::peak_rss_mb());
  fs::remove_all(work);
  return status;
}
