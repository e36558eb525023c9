/*
 * Turns a scan's findings and skipped items into CSV, as one string or as a file replaced in a
 * single step. Both go through csv_pieces, so the text is the same either way. start_threat_export
 * runs the file write on a job and sends back its outcome, with the row counts and the hash on
 * success or an error text.
 */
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

// The comma comes first, so the unquoted "marked" column can start the line and each later field
// brings its own separator.
void quoted(std::string& line, std::string_view text) {
  line += ',';
  platform::append_csv_quoted_field(line, text);
}

// The CSV's lines in order, handed over in pieces of about `piece` bytes.
void csv_pieces(const ThreatScanResults& results, const std::vector<std::size_t>& rows,
                const std::set<FindingMarkKey>& marks, std::size_t piece, const std::function<void(std::string&)>& put) {
  std::string out(kThreatCsvHeader);
  out += '\n';
  std::string flags;
  for (std::size_t i : rows) {
    // Indices outside the results are passed over; write_threat_csv counts rows by the same test,
    // so its number matches the lines written.
    if (i >= results.findings.size()) continue;
    const ScanFinding& f = results.findings[i];
    if (!marks.empty() && marks.contains(mark_key_of(f))) out += "YES";
    quoted(out, threat_findings::severity_word(f.item.severity));
    quoted(out, f.item.title);
    quoted(out, f.filename);
    quoted(out, f.message_label);
    quoted(out, f.item.location);
    quoted(out, f.item.detail);
    flags.clear();
    for (const auto& l : f.item.explanation) {
      if (!flags.empty()) flags += "; ";
      flags += l;
    }
    quoted(out, flags);
    out += '\n';
    // Checked after whole lines only, so a piece may exceed `piece` by part of a line. The buffer
    // is cleared right after, so `put` must use the text before it returns.
    if (out.size() >= piece) put(out), out.clear();
  }
  for (const ScanSkip& k : results.skips) {
    // Fills the same eight columns: marked, location and flags stay empty, and the reason goes
    // under detail.
    out += ",NOT EXAMINED";
    quoted(out, "(skipped)");
    quoted(out, k.filename);
    quoted(out, k.message_label);
    out += ',';
    quoted(out, k.reason);
    out += ",\n";
    if (out.size() >= piece) put(out), out.clear();
  }
  if (!out.empty()) put(out);
}

}  // namespace

std::string threat_csv_text(const ThreatScanResults& results, const std::vector<std::size_t>& rows,
                            const std::set<FindingMarkKey>& marks) {
  std::string all;
  csv_pieces(results, rows, marks, std::size_t(1) << 20, [&](std::string& piece) { all += piece; });
  return all;
}

std::string default_threat_csv_name(const std::optional<std::filesystem::path>& evidence, std::int64_t unix_seconds) {
  std::string stem;
  if (evidence) stem = platform::sanitize_utf8(evidence->stem().string());
  if (stem.empty()) stem = "archive";
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // The stamp is in UTC, whatever the machine's time zone: "box.mbox" at 1700000000 gives
  // "threats-box-20231114-221320.csv".
  gmtime_r(&t, &tm);
  return fmt::format("threats-{}-{:04}{:02}{:02}-{:02}{:02}{:02}.csv", stem, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

ExportOutcome write_threat_csv(const std::filesystem::path& path, const ThreatScanResults& results,
                               const std::vector<std::size_t>& rows, const std::set<FindingMarkKey>& marks) {
  auto w = platform::AtomicFileWriter::open(path);
  if (!w) return std::unexpected(w.error());
  // Written and hashed piece by piece, so the whole text is never held.
  integrity::Sha256 hash;
  std::optional<std::string> failed;
  csv_pieces(results, rows, marks, std::size_t(1) << 20, [&](std::string& piece) {
    // csv_pieces can't be stopped midway, so after a failure the remaining pieces are ignored and
    // the first error is kept.
    if (failed) return;
    hash.update(std::string_view(piece));
    if (auto ok = w->write(std::string_view(piece)); !ok) failed = ok.error();
  });
  if (failed) return std::unexpected(*failed);  // the writer is abandoned: the old file stays
  // The target changes only here, so the hash and counts are returned only for a file that is in
  // place.
  if (auto ok = w->commit(); !ok) return std::unexpected(ok.error());
  std::size_t n = 0;
  for (std::size_t i : rows) n += i < results.findings.size();
  return ExportWritten{path, n, results.skips.size(), hash.finish_hex()};
}

platform::Job<ExportOutcome> start_threat_export(shell::JobBoard& board, ExportRequest rq,
                                                 std::function<void()> repaint) {
  const std::uint64_t generation = rq.generation;
  return board.start<ExportOutcome>(
      std::string(kFeature), std::string(kExportJobName), generation,
      [rq = std::move(rq), repaint = std::move(repaint)](auto& tx, const platform::CancelFlag&) {
        // A request without results still writes a file, holding just the header line.
        static const ThreatScanResults kNone;
        // The outcome is sent before the repaint is asked for, so that the frame it causes can
        // already find it.
        tx.send(write_threat_csv(rq.path, rq.results ? *rq.results : kNone, rq.rows, rq.marks));
        if (repaint) repaint();
      });
}

}  // namespace halvoren::threats
