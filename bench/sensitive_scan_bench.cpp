// The sensitive-data scan of one whole archive with all 35 built-in rules,
// through the product's own path: the evidence context opens the file, the
// scan reads it through a source of its own, one message at a time.
//
//   sensitive_scan ARCHIVE
//
// Prints the messages and bytes scanned (bodies and attachments as handed
// to the rule engine), MB/s, messages/s, the matches, what was not searched,
// and the process's peak resident memory (VmHWM).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <string>

#include "src/evidence/context/evidence_context.hpp"
#include "src/sensitive_scan/catalogue.hpp"
#include "src/sensitive_scan/scan_job.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;

static long status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10) / 1024;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: sensitive_scan ARCHIVE\n"), 2;
  shell::JobBoard board;
  evidence::EvidenceContext context;
  context.set_job_board(&board);
  context.open(argv[1]);
  for (int i = 0; i < 600000 && !context.source_opener(); ++i) {
    context.update_store();
    context.update_loose();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto opener = context.source_opener();
  if (!opener) return std::fprintf(stderr, "%s: did not open\n", argv[1]), 1;
  auto source = opener();
  if (!source) return std::fprintf(stderr, "%s: no source\n", argv[1]), 1;
  sensitive_scan::SensitiveScanRequest request;
  request.rules = std::string(sensitive_scan::kDefaultYaraRules);
  sensitive_scan::YaraScanResults results;
  const auto start = std::chrono::steady_clock::now();
  sensitive_scan::run_sensitive_scan(
      **source, request,
      [&](sensitive_scan::YaraScanEvent e) {
        if (auto* d = std::get_if<sensitive_scan::YaraDone>(&e)) results = std::move(d->results);
      },
      platform::CancelFlag());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (results.error) return std::fprintf(stderr, "%s\n", results.error->c_str()), 1;
  const double mb = static_cast<double>(results.bytes_scanned) / 1e6;
  std::printf("messages %llu  bytes %.1f MB  %.3f s  %.1f MB/s  %.0f messages/s  matches %zu  not searched %zu  "
              "VmHWM %ld MB\n",
              static_cast<unsigned long long>(results.messages_scanned), mb, s, mb / s,
              static_cast<double>(results.messages_scanned) / s, results.matches.size(),
              results.unreadable.size() + results.skipped.size(), status_mb("VmHWM:"));
  return 0;
}
