// The threat scan of one whole archive through the product's own path: the
// evidence context opens the file, the scan job reads it through a source
// of its own (a fresh scan, so no saved one is reused), with the checks
// built into the program.
//
//   threat_scan ARCHIVE
//
// Prints messages, examined attachments, findings and skips, MB/s (the
// file's bytes over the wall time of the scan) and the process's peak
// resident memory (VmHWM). Its checkpoint goes to a private temporary
// folder that is removed afterwards.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "bench/open_evidence.hpp"
#include "bench/peak_memory.hpp"
#include "lib/platform/folders.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/features/threats/core/scan_job.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: threat_scan ARCHIVE\n"), 2;
  auto scratch = platform::make_private_temp_dir("threat-scan-bench");
  if (!scratch) return std::fprintf(stderr, "no temporary folder\n"), 1;
  ::setenv("LOCALAPPDATA", scratch->string().c_str(), 1);
  shell::JobBoard board;
  evidence::EvidenceContext context;
  context.set_job_board(&board);
  if (!bench::open_until_source(context, argv[1])) return std::fprintf(stderr, "%s: did not open\n", argv[1]), 1;
  // The open's own hash and index first, so the scan is timed alone.
  for (int i = 0; i < 600000 && (context.store().hash_rx || context.store().index_rx); ++i) {
    context.update_store();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  threats::ThreatScanRequest rq;
  rq.scope = context.kind() == evidence::SourceKind::PstStore ? threats::ScanScope::WholeArchive
                                                               : threats::ScanScope::Loose;
  rq.opener = context.source_opener();
  if (auto fd = context.worker_handle()) rq.evidence_fd = *fd;
  rq.evidence_path = argv[1];
  rq.fresh = true;
  threats::ThreatScanResults results;
  std::uint64_t messages = 0;
  bool done = false;
  const auto start = std::chrono::steady_clock::now();
  threats::run_threat_scan(
      rq,
      [&](threats::ThreatScanEvent e) {
        if (auto* p = std::get_if<threats::ScanProgress>(&e)) messages = p->total;
        if (auto* d = std::get_if<threats::ScanDone>(&e)) results = std::move(d->results), done = true;
        if (auto* f = std::get_if<threats::ScanFailed>(&e)) std::fprintf(stderr, "%s\n", f->text.c_str());
      },
      platform::CancelFlag());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code ec;
  const double mb = static_cast<double>(std::filesystem::file_size(argv[1], ec)) / 1e6;
  std::filesystem::remove_all(*scratch, ec);
  if (!done) return 1;
  std::printf("messages %llu  examined %llu  findings %zu  skips %zu  file %.1f MB  %.3f s  %.1f MB/s  VmHWM %.0f MB\n",
              static_cast<unsigned long long>(messages), static_cast<unsigned long long>(results.examined),
              results.findings.size(), results.skips.size(), mb, s, mb / s, bench::peak_rss_mb());
  return 0;
}
