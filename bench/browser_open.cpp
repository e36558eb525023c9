// Evidence browser timings, through the evidence context the window opens
// evidence with: open to folder tree, open to the first 2,000 rows of the
// largest folder, the full message-id index, and a worker's walk of every
// message through the context's source.
//
//   browser_open [archive.pst ...]
//   browser_open --build MESSAGES BODY_BYTES   (a store built by the writer;
//                                               default 30000 messages, 4 bytes)
//
// Also the longest frame while the largest folder's rows arrive (the UI
// thread's own work per frame) and the peak resident memory. A built store
// is measured by a second run of this program on the saved file, so the
// writer's own memory is not counted in the reader's peak.
//
//   browser_open --build 110000 8000   (about 2 GB, a 100,000-message Inbox;
//                                       target: peak RSS <= 256 MB)
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bench/peak_memory.hpp"
#include "lib/platform/folders.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/shell/job_board.hpp"

namespace fs = std::filesystem;
using namespace halvoren::browser;
using Clock = std::chrono::steady_clock;

namespace {

using halvoren::bench::peak_rss_mb;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void measure(halvoren::shell::JobBoard& jobs, const fs::path& path) {
  const auto t0 = Clock::now();
  halvoren::evidence::EvidenceContext context;
  context.set_job_board(&jobs);
  context.open(path);
  OpenEvidence& ev = context.store();
  wait_for_open(ev, nullptr);
  const double tree_ms = ms_since(t0);
  std::size_t largest = 0;
  std::uint64_t largest_rows = 0;
  // Counts from the open path's own message-id index (its worker), as the
  // window gets them, to find the largest folder.
  const auto ti = Clock::now();
  while (ev.index_rx) {
    update_open_evidence(ev, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double index_ms = ms_since(ti);
  std::size_t index_folders = 0;
  for (std::size_t i = 0; i < ev.folders.size(); ++i) {
    const auto n = ev.folders[i].message_count;
    if (n) ++index_folders;
    if (n && *n > largest_rows) {
      largest_rows = *n;
      largest = i;
    }
  }
  const auto tr = Clock::now();
  // The frames while the largest folder loads: each frame's own work on the
  // UI thread (the per-frame step that applies the batches the worker sent).
  double longest_frame_ms = 0;
  std::size_t frames = 0;
  const auto tf = Clock::now();
  open_evidence_folder(ev, largest, nullptr);
  longest_frame_ms = ms_since(tf);
  while (ev.view.loading) {
    const auto f = Clock::now();
    update_open_evidence(ev, nullptr);
    longest_frame_ms = std::max(longest_frame_ms, ms_since(f));
    ++frames;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double rows_ms = ms_since(tr);
  std::printf("%s\n  folders %zu; open to folder tree %.1f ms\n", path.string().c_str(), ev.folders.size(), tree_ms);
  std::printf("  largest folder %llu rows; first %zu rows %.1f ms (open to rows %.1f ms)\n",
              static_cast<unsigned long long>(largest_rows), ev.view.message_rows.size(), rows_ms,
              tree_ms + rows_ms);
  std::printf("  message-id index: %zu folders in %.1f ms\n", index_folders, index_ms);
  // The frame never reads evidence: the rows arrive from a worker, so the
  // longest frame stays within one frame at 60 Hz.
  constexpr double kFrameBudgetMs = 1000.0 / 60.0;
  std::printf("  longest frame while its rows loaded: %.2f ms over %zu frames (%.2f of the %.1f ms frame)\n",
              longest_frame_ms, frames, longest_frame_ms / kFrameBudgetMs, kFrameBudgetMs);
  // A worker's walk of every message (what search and reports read).
  if (auto opener = context.source_opener()) {
    const auto tw = Clock::now();
    auto source = opener();
    if (source) {
      const auto w = halvoren::evidence::walk_messages(**source, {}, halvoren::platform::CancelFlag());
      std::printf("  walk of every message: %llu messages in %llu folders, %llu not read, %.1f ms\n",
                  static_cast<unsigned long long>(w.messages), static_cast<unsigned long long>(w.folders),
                  static_cast<unsigned long long>(w.not_read), ms_since(tw));
    }
  }
  // The limit for a 1-2 GB archive with a 100,000-message folder listed.
  constexpr double kPeakLimitMb = 256;
  const double peak = peak_rss_mb();
  std::printf("  peak RSS so far: %.1f MB (%.2f of the %.0f MB limit)\n", peak, peak / kPeakLimitMb, kPeakLimitMb);
}

// Runs this program again on `file` and waits for it; its figures are of a
// process that only read the file.
int measure_in_child(const fs::path& file) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return 1;
  std::string exe = self.string();
  std::string arg = file.string();
  char* argv[] = {exe.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return 1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Every job of the run is started on this board, which cancels and joins
  // them before main returns.
  halvoren::shell::JobBoard jobs;
  int inbox_messages = 20000;
  std::size_t body_bytes = 4;
  if (argc > 1 && std::string(argv[1]) == "--build") {
    if (argc > 2) inbox_messages = std::max(0, std::stoi(argv[2]) - 10000);
    if (argc > 3) body_bytes = static_cast<std::size_t>(std::stoul(argv[3]));
  } else if (argc > 1) {
    for (int i = 1; i < argc; ++i) measure(jobs, argv[i]);
    return 0;
  }
  const std::string body(body_bytes, 'b');
  auto dir = halvoren::platform::make_private_temp_dir("browser-bench");
  if (!dir) return 1;
  const fs::path p = *dir / "bench.pst";
  {
    halvoren::writer::FixtureStore fx;
    auto inbox = fx.folder("Inbox");
    for (int f = 0; f < 20; ++f) {
      auto sub = fx.folder(fmt::format("Folder {}", f), inbox);
      for (int m = 0; m < 500; ++m) fx.message(sub, {.subject = fmt::format("Message {} {}", f, m), .body_text = "x"});
    }
    for (int m = 0; m < inbox_messages; ++m)
      fx.message(inbox, {.subject = fmt::format("Inbox {}", m), .sender_name = "A", .body_text = body});
    fx.save(p);
  }
  std::printf("built %s: %llu bytes (writer's peak RSS %.1f MB)\n", p.string().c_str(),
              static_cast<unsigned long long>(fs::file_size(p)), peak_rss_mb());
  std::fflush(stdout);
  const int rc = measure_in_child(p);
  if (std::getenv("BROWSER_BENCH_KEEP") == nullptr) fs::remove_all(*dir);
  return rc;
}
