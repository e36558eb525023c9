#pragma once
// What bench/comm_map_walk and bench/timeline_scan share: a private cache
// folder, the archive opened as the window opens it (its hash known before
// any run), the listing of the same rows as the baseline, and the peak
// resident memory of one step (the high-water mark is reset before it).
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "bench/open_evidence.hpp"
#include "bench/peak_memory.hpp"
#include "lib/platform/job.hpp"
#include "lib/platform/process.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/evidence/context/evidence_context.hpp"

namespace halvoren::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// VmRSS of this process, in MB.
inline double current_rss_mb() { return status_mb("VmRSS:"); }

// Starts a new peak: VmHWM becomes the current resident size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A cache folder of its own under the temporary folder, removed at the end.
struct PrivateAppData {
  std::filesystem::path dir;
  explicit PrivateAppData(const char* name)
      : dir(std::filesystem::temp_directory_path() / (std::string(name) + "." + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir);
    ::setenv("LOCALAPPDATA", dir.c_str(), 1);
    ::setenv("APPDATA", dir.c_str(), 1);
  }
  ~PrivateAppData() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Opens `path` and waits (at most ten minutes) for its hash, so that no
// hashing runs beside the measured steps.
inline bool open_and_hash(evidence::EvidenceContext& context, const std::filesystem::path& path) {
  if (!open_until_source(context, path)) return false;
  for (int i = 0; i < 600000 && !context.sha256(); ++i) {
    context.update_store();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Every row from the top folder down, listed and dropped: what the walk
// costs at least.
struct Listing {
  double seconds = 0;
  std::uint64_t rows = 0;
};
inline Listing list_rows(const evidence::SourceOpener& opener) {
  Listing out;
  const auto t = Clock::now();
  auto source = opener();
  if (!source) return out;
  const auto summary = evidence::walk_messages(**source, [](std::size_t, const evidence::SourceRow&) {},
                                               platform::CancelFlag());
  out.rows = summary.messages;
  out.seconds = seconds_since(t);
  return out;
}

// bench/pst_walk on the same file (every message opened), run beside this
// program: its seconds, 0 when it is not there or fails.
inline double pst_walk_seconds(const char* argv0, const std::filesystem::path& file) {
  // A figure measured before (BENCH_PST_WALK_SECONDS) spares the long run.
  if (const char* known = std::getenv("BENCH_PST_WALK_SECONDS")) return std::atof(known);
  std::error_code ec;
  const auto program = std::filesystem::absolute(argv0, ec).parent_path() / "pst_walk";
  if (ec || !std::filesystem::exists(program)) return 0;
  const auto t = Clock::now();
  auto r = platform::run_process({.program = program, .args = {std::filesystem::absolute(file).string()},
                                  .capture_stdout = false, .capture_stderr = false});
  if (!r || !r->success()) return 0;
  return seconds_since(t);
}

// CPU seconds (user and system) of the whole process so far.
inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `poll` every millisecond until it returns false (at most an hour);
// the wall seconds, and the CPU seconds in `cpu` (the fairer figure on a
// busy machine).
template <class Poll>
double run_until_done(Poll poll, double* cpu = nullptr) {
  const auto t = Clock::now();
  const double c = cpu_seconds();
  for (int i = 0; i < 3600000 && poll(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (cpu) *cpu = cpu_seconds() - c;
  return seconds_since(t);
}

// The job's inputs as the window's rail entry takes them.
template <class Inputs>
Inputs job_inputs(const evidence::EvidenceContext& context) {
  Inputs in;
  in.opener = context.source_opener();
  in.generation = context.generation();
  if (auto fd = context.worker_handle()) in.worker_fd = *fd;
  in.sha256 = context.sha256();
  if (context.path()) in.source_path = checkpoints::path_display_text(*context.path());
  return in;
}

// The archive opened and hashed, then the two baselines: the listing and
// bench/pst_walk. Prints each; false when the archive does not open.
struct Baselines {
  double listing = 0, pst_walk = 0;
};
inline std::optional<Baselines> open_with_baselines(evidence::EvidenceContext& context, const char* argv0,
                                                    const char* file) {
  if (!open_and_hash(context, file)) {
    std::fprintf(stderr, "%s did not open\n", file);
    return std::nullopt;
  }
  std::printf("opened and hashed: resident %.1f MB\n", current_rss_mb());
  reset_peak();
  const Listing listing = list_rows(context.source_opener());
  std::printf("listing: %llu rows in %.2f s, peak %.1f MB\n", static_cast<unsigned long long>(listing.rows),
              listing.seconds, peak_rss_mb());
  Baselines out{listing.seconds, pst_walk_seconds(argv0, file)};
  std::printf("pst_walk (every message and attachment opened): %.2f s\n", out.pst_walk);
  // What the listing's reads left with the allocator is given back, so the
  // runs' peaks are their own.
  ::malloc_trim(0);
  std::printf("before the runs: resident %.1f MB\n", current_rss_mb());
  return out;
}

inline void print_step(const char* name, double seconds, double cpu, double listing, double pst_walk, double peak) {
  std::printf("%-22s %8.2f s (CPU %.2f s)  %5.2fx the listing  %5.2fx pst_walk  peak %6.1f MB (%3.0f%% of 256 MB)\n",
              name, seconds, cpu, listing > 0 ? seconds / listing : 0.0, pst_walk > 0 ? seconds / pst_walk : 0.0, peak,
              peak / 256.0 * 100.0);
  std::fflush(stdout);
}

}  // namespace halvoren::bench
