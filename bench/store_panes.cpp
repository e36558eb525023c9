// The store panes on 4 KB-page OST files, through the evidence context the
// window opens evidence with: open to the folder pane, to the largest
// folder's first rows and to the node B-tree counts the Diagnostics window
// shows. Meanwhile the longest frame (the UI thread's own per-frame step)
// and, at the end, the peak resident memory.
//
//   store_panes [file.ost ...]   (default: the two 4 KB samples under
//                                 ../shared/samples/ost/npm-pst-extractor)
//
// Targets: counts within 1 s, no frame over 33 ms, peak RSS <= 256 MB.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/ost_samples.hpp"

#include "bench/peak_memory.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/model/layout_custody.hpp"
#include "src/modern_ost/modern_ost.hpp"
#include "src/shell/job_board.hpp"

namespace fs = std::filesystem;
using namespace halvoren::browser;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

constexpr double kFrameLimitMs = 33;
constexpr double kCountsLimitMs = 1000;
constexpr double kPeakLimitMb = 256;

// One frame's store step, timed; the longest is kept.
void frame(OpenEvidence& ev, double& longest) {
  const auto f = Clock::now();
  update_open_evidence(ev, nullptr);
  longest = std::max(longest, ms_since(f));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool measure(halvoren::shell::JobBoard& jobs, const fs::path& path) {
  double longest = 0;
  const auto t0 = Clock::now();
  halvoren::evidence::EvidenceContext context;
  context.set_job_board(&jobs);
  context.open(path);
  OpenEvidence& ev = context.store();
  if (!wait_for_open(ev, nullptr) || ev.state != PstOpenState::StoreOpen) {
    std::printf("%s\n  not opened\n", path.string().c_str());
    return false;
  }
  const double tree_ms = ms_since(t0);
  std::printf("%s\n  %s; %zu folders; open to folder pane %.1f ms\n", path.string().c_str(),
              shows_4k_layout(ev) ? "4 KB page layout" : "512-byte page layout", ev.folders.size(), tree_ms);
  while (ev.index_rx) frame(ev, longest);
  std::size_t largest = 0;
  std::uint64_t largest_rows = 0;
  for (std::size_t i = 0; i < ev.folders.size(); ++i)
    if (const auto n = ev.folders[i].message_count; n && *n > largest_rows) largest_rows = *n, largest = i;
  const auto tr = Clock::now();
  {
    const auto f = Clock::now();
    open_evidence_folder(ev, largest, nullptr);
    longest = std::max(longest, ms_since(f));
  }
  double first_rows_ms = -1;
  while (ev.view.loading || (first_rows_ms < 0 && ev.view.message_rows.empty() && ms_since(tr) < 60000)) {
    frame(ev, longest);
    if (first_rows_ms < 0 && !ev.view.message_rows.empty()) first_rows_ms = ms_since(tr);
  }
  if (first_rows_ms < 0 && !ev.view.message_rows.empty()) first_rows_ms = ms_since(tr);
  std::printf("  largest folder \"%s\": %llu messages; first rows %.1f ms, all %zu rows %.1f ms\n",
              ev.folders[largest].name.c_str(), static_cast<unsigned long long>(largest_rows), first_rows_ms,
              ev.view.message_rows.size(), ms_since(tr));
  // The counts as the Diagnostics window computes them, on a worker, while
  // the frames go on.
  std::atomic<bool> counted = false;
  double counts_ms = 0;
  std::string counts_text;
  if (ev.file) {
    const auto tc = Clock::now();
    std::thread worker([&, file = ev.file] {
      auto ost = halvoren::modern_ost::open_modern_ost(*file);
      if (!ost) {
        counts_text = halvoren::modern_ost::modern_ost_error_text(ost.error());
      } else {
        const auto c = halvoren::modern_ost::modern_ost_counts(*ost);
        counts_text = std::to_string(c.nbt_entries) + " node entries, " + std::to_string(c.normal_messages) +
                      " messages, " + std::to_string(c.attachments) + " attachments";
      }
      counts_ms = ms_since(tc);
      counted = true;
    });
    while (!counted) frame(ev, longest);
    worker.join();
  }
  std::printf("  counts: %s in %.1f ms (%.2f of the %.0f ms limit)\n", counts_text.c_str(), counts_ms,
              counts_ms / kCountsLimitMs, kCountsLimitMs);
  std::printf("  longest frame: %.2f ms (%.2f of the %.0f ms limit)\n", longest, longest / kFrameLimitMs, kFrameLimitMs);
  const double peak = halvoren::bench::peak_rss_mb();
  std::printf("  peak RSS so far: %.1f MB (%.2f of the %.0f MB limit)\n", peak, peak / kPeakLimitMb, kPeakLimitMb);
  return counts_ms <= kCountsLimitMs && longest <= kFrameLimitMs && peak <= kPeakLimitMb;
}

}  // namespace

int main(int argc, char** argv) {
  halvoren::shell::JobBoard jobs;
  const std::vector<fs::path> files = halvoren::bench::ost_files_to_measure(argc, argv);
  if (files.empty()) {
    std::printf("no OST sample found; name one\n");
    return 77;
  }
  bool met = true;
  for (const auto& f : files) met = measure(jobs, f) && met;
  std::printf(met ? "all figures met\n" : "a figure was not met\n");
  return met ? 0 : 1;
}
