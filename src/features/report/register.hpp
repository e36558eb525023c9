#pragma once
// The report feature's registration: the REPORT rail entry (Ctrl+R), the
// Generate Forensic Report window with its Escape row, the report jobs'
// drain and the progress view.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "lib/platform/file_dialogs.hpp"
#include "lib/ui/os_windows.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/features/report/core/job_state.hpp"
#include "src/features/report/core/marked_report.hpp"
#include "src/features/report/core/report_choices.hpp"
#include "src/features/report/core/report_job.hpp"
#include "src/report/report_pdf.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::report_feature {

inline constexpr int kReportEscapeRow = 9;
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
};

void register_report_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                             std::function<evidence::CustodySink*()> custody,
                             std::function<std::shared_ptr<platform::FileDialogs>()> dialogs);

}  // namespace halvoren::report_feature
