// The sensitive-data scan of one whole archive with all 35 built-in rules,
// through the product's own path: the evidence context opens the file, the
// scan reads it through a source of its own, one message at a time.
//
//   sensitive_scan ARCHIVE [--as-written] [--matches FILE]
//
// Prints the messages and bytes scanned (bodies and attachments as handed
// to the rule engine), MB/s, messages/s, the matches, what was not searched,
// a digest of the matches and of what was not searched (the same digest:
// the same results), the machine's load before and after (the machine may
// be shared) and the process's peak resident memory (VmHWM).
// --as-written hands the rule text to the engine as written instead of in
// the form it can index, for the figures of both on the same input;
// --matches writes every match ("rule<TAB>message<TAB>origin") and every
// text not searched to FILE.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "bench/open_evidence.hpp"
#include "bench/peak_memory.hpp"

#include "src/evidence/context/evidence_context.hpp"
#include "src/sensitive_scan/catalogue.hpp"
#include "src/sensitive_scan/scan_job.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;

static std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// FNV-1a over the lines, in scan order.
static std::uint64_t digest(const std::vector<std::string>& lines) {
  std::uint64_t h = 1469598103934665603ull;
  for (const auto& l : lines)
    for (unsigned char c : l + "\n") h = (h ^ c) * 1099511628211ull;
  return h;
}

int main(int argc, char** argv) {
  bool as_written = false;
  const char* list_path = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--as-written") == 0) as_written = true;
    else if (std::strcmp(argv[i], "--matches") == 0 && i + 1 < argc) list_path = argv[++i];
    else argc = 0;
  }
  if (argc < 2) return std::fprintf(stderr, "usage: sensitive_scan ARCHIVE [--as-written] [--matches FILE]\n"), 2;
  shell::JobBoard board;
  evidence::EvidenceContext context;
  context.set_job_board(&board);
  if (!bench::open_until_source(context, argv[1])) return std::fprintf(stderr, "%s: did not open\n", argv[1]), 1;
  auto source = context.source_opener()();
  if (!source) return std::fprintf(stderr, "%s: no source\n", argv[1]), 1;
  sensitive_scan::SensitiveScanRequest request;
  request.rules = std::string(sensitive_scan::kDefaultYaraRules);
  request.form = as_written ? sensitive_scan::RuleForm::AsWritten : sensitive_scan::RuleForm::Indexed;
  std::printf("load before: %s\n", load_average().c_str());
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
  std::vector<std::string> found, unsearched = results.skipped;
  for (const auto& m : results.matches) found.push_back(m.rule_id + "\t" + m.message + "\t" + m.origin.value_or("body"));
  unsearched.insert(unsearched.end(), results.unreadable.begin(), results.unreadable.end());
  if (list_path) {
    std::ofstream out(list_path, std::ios::binary);
    for (const auto& l : found) out << l << "\n";
    for (const auto& l : unsearched) out << "NOT SEARCHED\t" << l << "\n";
  }
  const double mb = static_cast<double>(results.bytes_scanned) / 1e6;
  std::printf("%s: messages %llu  bytes %.1f MB  %.3f s  %.1f MB/s  %.0f messages/s  matches %zu  not searched %zu  "
              "digest %016llx  VmHWM %.0f MB\n",
              as_written ? "as written" : "indexed", static_cast<unsigned long long>(results.messages_scanned), mb, s,
              mb / s, static_cast<double>(results.messages_scanned) / s, found.size(), unsearched.size(),
              static_cast<unsigned long long>(digest(found) ^ (digest(unsearched) * 31)), bench::peak_rss_mb());
  std::printf("load after: %s\n", load_average().c_str());
  return 0;
}
