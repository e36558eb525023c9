// The calendar reading of whole archives, through the evidence context and
// the source the window's job reads: messages per second, the ratio of the
// reading to a plain walk of every row (the reading opens every message and
// reads only its calendar attachments), and the peak resident memory
// against the 256 MB limit.
//
//   calendar_read ARCHIVE...
//
// A 2 GB archive with 1 % calendar items:
//   pst_write_bench /tmp/cal.pst 2000 --calendar --keep && calendar_read /tmp/cal.pst
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/peak_memory.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/features/calendar/core/calendar_reader.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/shell/job_board.hpp"

namespace fs = std::filesystem;
using namespace halvoren;
using Clock = std::chrono::steady_clock;

namespace {

using halvoren::bench::peak_rss_mb;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int measure(shell::JobBoard& jobs, const fs::path& path) {
  evidence::EvidenceContext context;
  context.set_job_board(&jobs);
  context.open(path);
  if (!browser::wait_for_open(context.store(), nullptr)) {
    std::fprintf(stderr, "%s: did not open\n", path.string().c_str());
    return 1;
  }
  auto opener = context.source_opener();
  if (!opener) return 1;
  auto source = opener();
  if (!source) {
    std::fprintf(stderr, "%s: %s\n", path.string().c_str(), evidence::evidence_error_text(source.error()).c_str());
    return 1;
  }
  const auto tw = Clock::now();
  const auto walked = evidence::walk_messages(**source, {}, platform::CancelFlag(), evidence::WalkFrom::Root);
  const double walk_s = seconds_since(tw);

  platform::ProgressCell<calendar::CalendarProgress> cell;
  calendar_feature::CalendarReporter reporter(cell, {});
  const auto tc = Clock::now();
  auto read = calendar_feature::build_calendar(**source, platform::CancelFlag(), reporter);
  const double read_s = seconds_since(tc);
  if (!read) {
    std::fprintf(stderr, "%s: %s\n", path.string().c_str(), read.error().c_str());
    return 1;
  }
  const double peak = peak_rss_mb();
  std::printf("%s (%.1f MB)\n", path.string().c_str(), static_cast<double>(fs::file_size(path)) / 1e6);
  std::printf("  calendar reading: %llu messages in %.2f s, %.0f messages/s; %zu entries, %zu reading issues\n",
              static_cast<unsigned long long>(walked.messages), read_s, walked.messages / std::max(read_s, 1e-9),
              read->entries.size(), read->issues.size());
  std::printf("  plain walk of every row: %.2f s; reading at %.1f x the walk; %llu progress updates published\n",
              walk_s, read_s / std::max(walk_s, 1e-9), static_cast<unsigned long long>(reporter.published()));
  std::printf("  peak RSS %.1f MB (%.2f of the 256 MB limit)\n", peak, peak / 256.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ARCHIVE...\n", argv[0]);
    return 2;
  }
  shell::JobBoard jobs;
  int rc = 0;
  for (int i = 1; i < argc; ++i) rc |= measure(jobs, argv[i]);
  return rc;
}
