#pragma once
// The whole-archive and per-folder report jobs: one body over the evidence
// source, whatever its kind. It lists every folder's rows first (the walk
// from the top folder, its own messages included) for the total, then
// writes the PDF (or one PDF per folder) asking for each message when the
// writer is ready for it; each message is opened the way the walk that
// opens messages opens it, so a message that does not open is counted with
// its reason and reaches the report's INCOMPLETE count and last page.
//
// Events go out through `send` in order: Progress, Written, Failed,
// Finished. Progress of a whole-archive report is sent when the folder
// label changes and otherwise at most every 200 ms (by the injected
// clock). Cancel is read before each message and each folder: the PDF in
// hand is finished with the messages so far.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/features/report/core/report_choices.hpp"
#include "src/report/report_pdf.hpp"

namespace halvoren::report_feature {

struct ReportJobEvent {
  enum class Kind : std::uint8_t { Progress, Written, Failed, Finished };
  Kind kind = Kind::Progress;
  std::string label;  // Progress: the folder worked on
  std::uint64_t done = 0, total = 0;
  std::filesystem::path path;  // Written
  std::string text;            // Failed
  bool cancelled = false;      // Finished: the job stopped on cancel
};

// What the job is given (owned by the job).
struct ReportRequest {
  ReportScope scope = ReportScope::WholeArchive;
  std::filesystem::path evidence;  // the open evidence's path, for the report's text
  std::filesystem::path output;    // the PDF (WholeArchive) or the folder (PerFolder)
  ReportOptions options;
  std::string session_id;
  std::string version;
  std::optional<std::string> source_sha256;
  std::uint8_t language = 0;
  // E-mail folders under examination: no report is written into them.
  std::vector<std::filesystem::path> examined_folders;
  std::optional<std::string> salvaged_because;  // see report::ReportContext
};

using JobClock = std::function<std::chrono::steady_clock::time_point()>;
inline constexpr std::chrono::milliseconds kProgressInterval{200};

// The translated text of a per-folder job that wrote nothing.
inline constexpr std::string_view kNoReportableFolders =
    uicore::translatable("no folders contained reportable messages");

void run_report_job(evidence::EvidenceSource& source, const ReportRequest& request,
                    const std::function<void(ReportJobEvent)>& send, const platform::CancelFlag& cancel,
                    const JobClock& clock, const report::ReportSections& sections);

// The per-folder report's file in `folder` for a folder label: its
// sanitised, trimmed name ("folder" when nothing is left) + ".pdf", or
// "-1.pdf", "-2.pdf", … while a file or folder of that name exists.
std::filesystem::path folder_report_path(const std::filesystem::path& folder, const std::string& label);

}  // namespace halvoren::report_feature
