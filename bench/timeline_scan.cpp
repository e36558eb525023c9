// The Activity Timeline's whole-archive scan of one archive through the
// window's own path: the evidence opened as the window opens it, the scan
// started on the job board as TIMELINE starts it and drained as the frame
// step drains it, the day bins built as the chart builds them; twice: first
// reading the archive (the scan saved under a private cache folder), then
// from the saved scan. Prints each run's seconds, its ratio to listing the
// same rows and to bench/pst_walk on the same file, and its peak resident
// memory (bound: 256 MB each; the second run's bound: 2 s).
//
//   timeline_scan FILE
//
// The archive: pst_write_bench OUT.pst --uniform 1000000 2000 --people 5000 --keep
// (11 GB). The same million messages from the same 5,000 people in 3 GB, when
// the disk is short (the scan reads no bodies or attachments):
//   pst_write_bench OUT.pst --uniform 1000000 16 --people 5000 --body 16 --keep
#include <cstdio>

#include "bench/feature_walk.hpp"
#include "src/features/timeline/core/timeline_state.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: timeline_scan FILE\n");
    return 2;
  }
  bench::PrivateAppData appdata("timeline_scan");
  shell::JobBoard board;
  evidence::EvidenceContext context;
  context.set_job_board(&board);
  const auto base = bench::open_with_baselines(context, argv[0], argv[1]);
  if (!base) return 1;
  for (const char* name : {"scan (archive read)", "scan (saved scan)"}) {
    timeline::TimelineFeature f;
    ::malloc_trim(0);
    bench::reset_peak();
    std::string failure;
    if (!timeline::start_timeline_scan(f, &board, bench::job_inputs<timeline::ScanInputs>(context), &failure))
      return std::fprintf(stderr, "not started: %s\n", failure.c_str()), 1;
    std::string status;
    double cpu = 0;
    const double s = bench::run_until_done([&] {
      if (auto t = timeline::drain_timeline_scan(f, context.generation(), nullptr)) status = t->text();
      if (timeline::scan_running(f)) return true;
      // The chart's bins, as the window builds them for the whole archive.
      timeline::refresh_buckets(f.window, timeline::frame_scope(f.window, {}, std::nullopt), {});
      return false;
    }, &cpu);
    bench::print_step(name, s, cpu, base->listing, base->pst_walk, bench::peak_rss_mb());
    if (!f.window.archive_timestamps || !f.window.buckets)
      return std::fprintf(stderr, "no times: %s\n", status.c_str()), 1;
    std::printf("  %s  (%zu day bins, %llu flagged)\n", status.c_str(), f.window.buckets->bins.size(),
                static_cast<unsigned long long>(timeline::anomaly_count(*f.window.buckets)));
  }
  return 0;
}
