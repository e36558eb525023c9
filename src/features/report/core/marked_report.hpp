#pragma once
// The marked-email report: the marked threat findings in print order, the
// gathering of the marked messages (a job: the loaded list's marked rows
// first, then a walk for the rest), and the run that writes the chosen
// format or formats.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/features/report/core/report_choices.hpp"
#include "src/recovery/contract.hpp"
#include "src/report/report_context.hpp"
#include "src/report/report_message.hpp"
#include "src/report/report_pdf.hpp"
#include "src/threat_findings/findings.hpp"

namespace halvoren::report_feature {

// ---- marked threats ----

// The marked findings (`is_marked`), converted and ordered by severity,
// critical first; equal severities keep their held order. No results: none.
std::vector<report::ReportThreat> marked_report_set(
    const threat_findings::ThreatScanResults* results,
    const std::function<bool(const threat_findings::ScanFinding&)>& is_marked);
report::ReportThreat report_threat_from_finding(const threat_findings::ScanFinding& f);

// ---- gathering ----

struct GatherRequest {
  std::vector<std::uint64_t> listed;  // the loaded list's rows whose node id is marked, in list order
  std::set<std::uint64_t> marked;     // every marked node id
  std::set<std::uint64_t> threat_nodes;  // the messages carrying marked threats
  std::optional<std::string> file_sha256;  // a loose message's file hash, when known
};

struct GatherResult {
  std::vector<report::ReportMessage> messages;
  std::vector<std::string> unread_folders;  // notes on what is NOT in the report
};

struct GatherProgress {
  std::uint64_t done = 0, total = 0;
};

// Pass 1 opens the listed rows; pass 2 walks every folder for the marked
// and threat-carrying ids not yet gathered. Attachments are listed but not
// kept readable: the run reads them again through its own source.
GatherResult gather_marked_messages(evidence::EvidenceSource& source, const GatherRequest& request,
                                    const platform::CancelFlag& cancel,
                                    const std::function<void(GatherProgress)>& progress);

// ---- recovery results ----

// The recovery results a marked report carries: the run's items in file
// order, its per-method counts, bytes scanned, duration and incompleteness,
// and the SHA-256 of the CSV export written from it, when there is one.
std::shared_ptr<const report::ReportRecovery> report_recovery_of(const recovery::MethodRun& run,
                                                                 std::optional<std::string> csv_sha256);

// ---- the run ----

struct MarkedRun {
  std::vector<report::ReportMessage> messages;
  report::ReportContext context;
  ReportFormat format = ReportFormat::Pdf;
  std::filesystem::path chosen;  // the file the examiner picked
  std::vector<std::filesystem::path> examined_folders;
};

struct MarkedOutcome {
  std::vector<std::filesystem::path> files;  // written, in order
  std::vector<std::string> failures;
  std::size_t message_count = 0;
};

// The paths of one run: the chosen one, or for AllFormats the chosen
// file's folder and stem with each extension.
std::vector<std::pair<ReportFormat, std::filesystem::path>> marked_run_targets(ReportFormat format,
                                                                               const std::filesystem::path& chosen);

// Writes every format. The attachments are read again through `source`
// (none: each is "archive not open for attachment reads"). A format whose
// file exists and was not the one picked fails: "{ext}: {path} exists; not
// replaced".
MarkedOutcome run_marked_report(MarkedRun run, evidence::EvidenceSource* source,
                                const report::ReportSections& sections);

}  // namespace halvoren::report_feature
