/*
 * Gathers the marked messages of an evidence source and, in a separate step, writes them as one or
 * several report files. gather_marked_messages opens the listed ids first, walks the folders for
 * the rest, and leaves the attachments with readers that only refuse. run_marked_report fills the
 * attachments in again from its own source and writes each target, collecting failures rather than
 * stopping at one. The other helpers convert threat findings and recovery results into the records
 * a report carries.
 */
#include "src/features/report/core/marked_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "lib/platform/output_guard.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/context/walk_open.hpp"
#include "src/features/report/core/companions.hpp"
#include "src/features/report/core/gather.hpp"
#include "src/report/source_attachments.hpp"

namespace halvoren::report_feature {

namespace fs = std::filesystem;
using threat_findings::ScanFinding;
using threat_findings::ThreatSeverity;

report::ReportThreat report_threat_from_finding(const ScanFinding& f) {
  report::ReportThreat t;
  // The word is picked as a translation key and translated below; a severity that is neither
  // critical nor warning falls to "info".
  const std::string_view word = f.item.severity == ThreatSeverity::Critical  ? uicore::translatable("critical")
                                : f.item.severity == ThreatSeverity::Warning ? uicore::translatable("warning")
                                                                             : uicore::translatable("info");
  t.severity_label = std::string(uicore::translate(word));
  t.title = std::string(uicore::translate(f.item.title));
  // The file name and the message label come from the evidence and are copied as they are; the
  // finding's own wording goes through translation.
  t.file = f.filename;
  t.message = f.message_label;
  t.location = std::string(uicore::translate(f.item.location));
  t.detail = std::string(uicore::translate(f.item.detail));
  for (const auto& l : f.item.explanation) t.lines.emplace_back(uicore::translate(l));
  return t;
}

std::vector<report::ReportThreat> marked_report_set(const threat_findings::ThreatScanResults* results,
                                                    const std::function<bool(const ScanFinding&)>& is_marked) {
  std::vector<report::ReportThreat> out;
  // Calling an empty std::function throws, so a missing predicate is treated like missing results.
  if (!results || !is_marked) return out;
  std::vector<std::pair<ThreatSeverity, report::ReportThreat>> kept;
  for (const ScanFinding& f : results->findings)
    if (is_marked(f)) kept.emplace_back(f.item.severity, report_threat_from_finding(f));
  // Depends on ThreatSeverity's values rising with severity. The sort is stable: info A, critical
  // B, info C comes out as B, A, C.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [severity, t] : kept) out.push_back(std::move(t));
  return out;
}

namespace {

// Attachment entries kept for the preview only: their reader belongs to
// the gathering's source, which ends with the job.
void detach_readers(report::ReportMessage& m) {
  // Only entries that have a reader get the refusing one; an entry without a reader stays as it
  // is. Keeping the old reader would leave it pointing at a source that is gone.
  for (auto& a : m.attachments)
    if (a.open)
      a.open = []() -> std::expected<report::AttachmentBlocks, std::string> {
        return std::unexpected(std::string(report::kArchiveNotOpen));
      };
}

}  // namespace

GatherResult gather_marked_messages(evidence::EvidenceSource& source, const GatherRequest& request,
                                    const platform::CancelFlag& cancel,
                                    const std::function<void(GatherProgress)>& progress) {
  GatherResult out;
  GatherInput in;
  in.kind = source.kind();
  in.file_sha256 = request.file_sha256;
  std::set<std::uint64_t> gathered;
  GatherProgress p;
  p.total = request.listed.size();
  // An id enters `gathered` only once its message has been opened and added, which is what lets
  // the later steps see what is still to be found.
  auto take = [&](std::uint64_t id, const reading_pane::MessageSource& m) {
    out.messages.push_back(gather_report_message(&source, id, m, in));
    detach_readers(out.messages.back());
    gathered.insert(id);
  };
  for (std::uint64_t id : request.listed) {
    if (cancel.cancelled()) break;
    if (gathered.contains(id)) continue;
    // A listed row that does not open still counts as progress but stays out of `gathered`, so the
    // walk tries it again if it is marked or carries a threat.
    if (auto m = source.open_message(id)) take(id, *m);
    ++p.done;
    if (progress) progress(p);
  }
  // A set, so an id that is both marked and threat-carrying counts once: marked {1,2,3} with 1
  // gathered and threats {3,4} gives {2,3,4} and raises the total by 3.
  std::set<std::uint64_t> wanted;
  for (std::uint64_t id : request.marked)
    if (!gathered.contains(id)) wanted.insert(id);
  for (std::uint64_t id : request.threat_nodes)
    if (!gathered.contains(id)) wanted.insert(id);
  if (!wanted.empty() && !cancel.cancelled()) {
    p.total += wanted.size();
    if (progress) progress(p);
    evidence::WalkSummary opened;
    const evidence::WalkSummary walk = evidence::walk_messages(
        source,
        [&](std::size_t folder, const evidence::SourceRow& row) {
          // The second test keeps a message that the walk meets again from entering the report
          // twice.
          if (!wanted.contains(row.id) || gathered.contains(row.id)) return;
          if (auto m = evidence::open_walked_message(source, evidence::WalkFrom::Top, folder, row, opened))
            take(row.id, *m);
          ++p.done;
          if (progress) progress(p);
        },
        cancel);
    // The walk reports folders by index; the bound is checked before the index is used to look up
    // the name.
    for (std::size_t f : walk.contents_not_read)
      if (f < source.folders().size())
        out.unread_folders.push_back(fmt::format(
            "{} (folder would not open - any marked message inside it is NOT in this report)", source.folders()[f].name));
  }
  // Looks only at `gathered`, whatever kept the message out. The id is printed in hex, so 42
  // appears as 0x2a.
  for (std::uint64_t id : request.marked)
    if (!gathered.contains(id))
      out.unread_folders.push_back(
          fmt::format("marked message node {:#x} could not be located and is NOT in this report", id));
  return out;
}

// When the run gives no examined byte count, the summed one is capped at the file size: two
// methods over a 100-byte file sum to 200 and are reported as 100.
std::shared_ptr<const report::ReportRecovery> report_recovery_of(const recovery::MethodRun& run,
                                                                 std::optional<std::string> csv_sha256) {
  auto r = std::make_shared<report::ReportRecovery>();
  r->items.assign(run.items.begin(), run.items.end());
  r->method_counts = run.method_counts;
  // The bytes of the file examined (never the sum over the methods, which
  // count the same bytes more than once).
  r->bytes_scanned = run.file_bytes_examined != 0 ? run.file_bytes_examined
                                                  : std::min(run.bytes_scanned, run.file_bytes);
  r->elapsed_ms = run.elapsed_ms;
  r->csv_sha256 = std::move(csv_sha256);
  r->incomplete = run.stopped_early;
  return r;
}

std::vector<std::pair<ReportFormat, fs::path>> marked_run_targets(ReportFormat format, const fs::path& chosen) {
  if (format != ReportFormat::AllFormats) return {{format, chosen}};
  // A bare file name has an empty parent path, for which "." stands in. Only the last extension is
  // dropped, so "case.v2.pdf" keeps the stem "case.v2" for all three files.
  const fs::path folder = chosen.has_parent_path() ? chosen.parent_path() : fs::path(".");
  const std::string stem = chosen.stem().string();
  std::vector<std::pair<ReportFormat, fs::path>> out;
  for (ReportFormat f : {ReportFormat::Pdf, ReportFormat::Csv, ReportFormat::Json})
    out.emplace_back(f, folder / (stem + "." + std::string(format_extension(f))));
  return out;
}

MarkedOutcome run_marked_report(MarkedRun run, evidence::EvidenceSource* source,
                                const report::ReportSections& sections) {
  MarkedOutcome out;
  out.message_count = run.messages.size();
  // Attachments are read through this run's own source.
  for (auto& m : run.messages) {
    // Without a source the attachments stay as the gathering left them, with readers that return
    // an error.
    if (!source) continue;
    auto listing = source->open_message_listing(m.node_id);
    if (!listing) {
      // When the message does not open again, each attachment keeps its name in the report and
      // carries the reason it could not be read.
      for (auto& a : m.attachments)
        a = report::unreadable_attachment_entry(a.name, evidence::evidence_error_text(listing.error()));
      continue;
    }
    m.attachments = report::source_report_attachments(source, m.node_id, *listing);
  }
  platform::EvidenceUnderExamination guard;
  guard.evidence_file = run.context.source_path;
  guard.email_folders = run.examined_folders;
  // When folders were examined, the guard works from them in place of the single source path.
  if (!run.examined_folders.empty()) guard.evidence_file.clear();
  const bool several = run.format == ReportFormat::AllFormats;
  for (const auto& [format, path] : marked_run_targets(run.format, run.chosen)) {
    const std::string ext(format_extension(format));
    // With several formats each error is prefixed with its extension, since the failures share one
    // list.
    auto fail = [&](const std::string& e) { out.failures.push_back(several ? ext + ": " + e : e); };
    std::error_code ec;
    // symlink_status does not follow links, so even a link whose target is missing counts as
    // existing. The error_code overload keeps a failed lookup from throwing.
    if (several && path != run.chosen && fs::exists(fs::symlink_status(path, ec))) {
      out.failures.push_back(fmt::format("{}: {} exists; not replaced", ext, path.string()));
      continue;
    }
    // Checked for each target just before its write; a refusal skips that format and the loop goes
    // on.
    if (auto ok = platform::check_output_path(path, guard); !ok) {
      fail(std::string(uicore::translate(ok.error())));
      continue;
    }
    if (auto w = write_report_files(run.messages, run.context, format, path, sections); !w) {
      fail(w.error());
      continue;
    }
    out.files.push_back(path);
  }
  return out;
}

}  // namespace halvoren::report_feature
