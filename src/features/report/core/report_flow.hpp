#pragma once
// The report feature's state and its work without a window: the gathering
// of the marked e-mails, the marked-email run, the report jobs and their
// ends (status line, custody lines, the notice), with what the report
// takes from the other features (the marked threat findings, the last
// recovery run). The registration calls these from its hooks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/job.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/features/report/core/job_state.hpp"
#include "src/features/report/core/marked_report.hpp"
#include "src/features/report/core/report_choices.hpp"
#include "src/features/report/core/report_job.hpp"
#include "src/report/report_pdf.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::report_feature {

inline constexpr std::string_view kReportFeature = "report";

// A job of the feature that is not a report job: the gathering of the
// marked e-mails before the window opens, and the marked-email run.
template <class T>
struct SideJob {
  platform::Receiver<platform::JobEvent<T>> events;
  platform::CancelFlag cancel;
  std::uint64_t generation = 0;
};

// What the gathering job sends: its progress, then the gathered list.
struct GatherEvent {
  std::optional<GatherProgress> progress;
  std::optional<GatherResult> result;
};

struct ReportFeature {
  std::optional<ReportWindowState> window;
  std::optional<SideJob<GatherEvent>> gathering;
  std::optional<SideJob<MarkedOutcome>> marked_run;
  ReportFormat marked_run_format = ReportFormat::Pdf;
  bool marked_run_email = false;  // the run is an e-mail folder's report
  std::optional<ReportJobState> job;
  ReportOptions defaults;  // the options chosen last, for the next opening
  std::function<std::shared_ptr<platform::FileDialogs>()> dialogs;
  JobClock clock = [] { return std::chrono::steady_clock::now(); };
  // The section writers of every report (tests may record the drawing).
  report::ReportSections sections;
  // Asks the window for a frame once a worker has sent something.
  std::function<void()> wake;
};

// One custody line of the report's evidence (none without a sink).
void record_report_custody(evidence::CustodySink* sink, std::uint64_t generation, std::string_view action,
                           std::string_view target, std::string_view detail);

// REPORT (Ctrl+R): a marked set is gathered first, an e-mail folder view
// reports its marked messages at once, else the window opens.
void report_request(ReportFeature& f, evidence::EvidenceContext& context, shell::FrameContext& ctx,
                    const shell::FeatureRegistry& registry);
// The frame's drains: the gathering (the window opens when it ends), the
// marked-email run, a report job's outcome.
void drain_gathering(ReportFeature& f, evidence::EvidenceContext& context, shell::FrameContext& ctx,
                     const shell::FeatureRegistry& registry);
void drain_marked_run(ReportFeature& f, shell::FrameContext& ctx, evidence::CustodySink* sink);
void apply_report_drain(ReportFeature& f, const JobDrainOutcome& out, shell::FrameContext& ctx,
                        evidence::CustodySink* sink);
// What the window shows of the evidence: the marked count of the open
// archive, its folders.
std::uint32_t open_marked_count(const evidence::EvidenceContext& context);
std::size_t report_folder_count(const evidence::EvidenceContext& context);
// Why the open OLM archive's index did not open, when its messages were
// salvaged from its raw bytes; none otherwise.
std::optional<std::string> salvaged_because(const evidence::EvidenceContext& context);
// The window's Generate: a report job of the chosen scope, or the
// marked-email run.
void start_report_job(ReportFeature& f, ReportWindowState state, evidence::EvidenceContext& context,
                      shell::FrameContext& ctx, evidence::CustodySink* sink);
void generate_marked_report(ReportFeature& f, ReportWindowState state, evidence::EvidenceContext& context,
                            shell::FrameContext& ctx, const shell::FeatureRegistry& registry);

}  // namespace halvoren::report_feature
