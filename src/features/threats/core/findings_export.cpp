#include "src/features/threats/core/findings_export.hpp"

#include <ctime>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/atomic_file.hpp"
#include "lib/platform/csv.hpp"
#include "lib/platform/utf.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::threats {

namespace {

void quoted(std::string& line, std::string_view text) {
  line += ',';
  line += platform::csv_quoted_field(text);
}

}  // namespace

std::string threat_csv_text(const ThreatScanResults& results, const std::vector<std::size_t>& rows,
                            const std::set<FindingMarkKey>& marks) {
  std::string out(kThreatCsvHeader);
  out += '\n';
  for (std::size_t i : rows) {
    if (i >= results.findings.size()) continue;
    const ScanFinding& f = results.findings[i];
    std::string line = marks.contains(mark_key_of(f)) ? "YES" : "";
    quoted(line, threat_findings::severity_word(f.item.severity));
    quoted(line, f.item.title);
    quoted(line, f.filename);
    quoted(line, f.message_label);
    quoted(line, f.item.location);
    quoted(line, f.item.detail);
    std::string flags;
    for (const auto& l : f.item.explanation) flags += (flags.empty() ? "" : "; ") + l;
    quoted(line, flags);
    out += line;
    out += '\n';
  }
  for (const ScanSkip& k : results.skips) {
    std::string line = ",NOT EXAMINED";
    quoted(line, "(skipped)");
    quoted(line, k.filename);
    quoted(line, k.message_label);
    line += ',';
    quoted(line, k.reason);
    line += ',';
    out += line;
    out += '\n';
  }
  return out;
}

std::string default_threat_csv_name(const std::optional<std::filesystem::path>& evidence, std::int64_t unix_seconds) {
  std::string stem;
  if (evidence) stem = platform::sanitize_utf8(evidence->stem().string());
  if (stem.empty()) stem = "archive";
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("pdf-threats-{}-{:04}{:02}{:02}-{:02}{:02}{:02}.csv", stem, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

ExportOutcome write_threat_csv(const std::filesystem::path& path, const ThreatScanResults& results,
                               const std::vector<std::size_t>& rows, const std::set<FindingMarkKey>& marks) {
  const std::string text = threat_csv_text(results, rows, marks);
  auto w = platform::AtomicFileWriter::open(path);
  if (!w) return std::unexpected(w.error());
  if (auto ok = w->write(text); !ok) return std::unexpected(ok.error());
  if (auto ok = w->commit(); !ok) return std::unexpected(ok.error());
  std::size_t n = 0;
  for (std::size_t i : rows) n += i < results.findings.size();
  return ExportWritten{path, n, results.skips.size(), integrity::sha256_hex(std::string_view(text))};
}

platform::Job<ExportOutcome> start_threat_export(shell::JobBoard& board, ExportRequest rq,
                                                 std::function<void()> repaint) {
  const std::uint64_t generation = rq.generation;
  return board.start<ExportOutcome>(
      std::string(kFeature), std::string(kExportJobName), generation,
      [rq = std::move(rq), repaint = std::move(repaint)](auto& tx, const platform::CancelFlag&) {
        static const ThreatScanResults kNone;
        tx.send(write_threat_csv(rq.path, rq.results ? *rq.results : kNone, rq.rows, rq.marks));
        if (repaint) repaint();
      });
}

}  // namespace halvoren::threats
