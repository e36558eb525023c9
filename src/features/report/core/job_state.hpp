#pragma once
// A report job's record on the UI thread: its channel, the files written so
// far, its progress and status line. Each frame the feature drains the
// channel into it (drain_report_job); the progress view only reads it.
//
// Closing the progress view of a running job cancels the job and keeps
// draining it unseen, so the job's own end still logs REPORT_JOB_DONE
// (with " cancelled=yes"); the record goes when it has finished.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"
#include "lib/uicore/local_text.hpp"
#include "src/features/report/core/report_choices.hpp"
#include "src/features/report/core/report_job.hpp"

namespace halvoren::report_feature {

struct ReportJobState {
  std::optional<platform::Receiver<platform::JobEvent<ReportJobEvent>>> events;
  platform::CancelFlag cancel;
  std::vector<std::filesystem::path> files;
  std::string label;
  uicore::LocalText status = uicore::LocalText::key(uicore::translatable("Starting..."));
  std::uint64_t done = 0, total = 0;
  bool finished = false;
  bool failed = false;
  bool cancel_requested = false;  // the examiner asked the job to stop
  bool hidden = false;            // the progress view was closed while it ran
  ReportScope scope = ReportScope::WholeArchive;
  std::uint64_t generation = 0;
};

// What one drain asks of the program.
struct JobDrainOutcome {
  std::optional<std::filesystem::path> open;  // the first written file, on Finished
  // REPORT_JOB_DONE's target and detail, when the job ended.
  std::optional<std::pair<std::string, std::string>> custody_done;
  std::optional<uicore::LocalText> status_text;  // for the main status line (and the notice)
  std::optional<std::string> error_notice;
};

// Applies every event waiting on the channel, in arrival order.
JobDrainOutcome drain_report_job(ReportJobState& job);
// Applies one event (the drain's step).
void apply_report_event(ReportJobState& job, const ReportJobEvent& e, JobDrainOutcome& out);

// The progress bar's fraction: done / total, 0 when total is 0, never
// above 1.
float job_fraction(const ReportJobState& job);

// The paths joined by " | " as displayed text.
// " sha256={h}" of one file written, " sha256=[{h1},{h2},...]" of several
// (each read back from disk; "unreadable" for one that cannot be read).
std::string files_sha256_detail(const std::vector<std::filesystem::path>& files);
std::string joined_paths(const std::vector<std::filesystem::path>& files);

}  // namespace halvoren::report_feature
