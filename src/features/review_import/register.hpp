#pragma once
// The review import's registration: the "Halvoren · Import review
// spreadsheet" window (opened by "Import review spreadsheet" in the Marked
// emails window), its jobs on the job board (feature "review_import": the
// file dialogs with the workbook read, the matching run, the report's
// save), adding the ticked emails to the marks of their own archives
// (IMPORT_REVIEW_MARKS through the custody sink) and opening a candidate in
// the main window.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/job.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/features/review_import/core/review_state.hpp"
#include "src/features/review_import/view/review_window.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::ui {
class GuiHost;
}

namespace halvoren::review_import_feature {

// A dialog job's answer: the chosen paths (none: cancelled), or why no
// dialog could be shown.
struct DialogAnswer {
  std::vector<std::filesystem::path> paths;
  std::string error;
};
// The report's save: where it went, or why not.
struct ReportSaved {
  std::optional<std::filesystem::path> path;  // none: cancelled
  std::string error;
};

struct ReviewImportFeature {
  ReviewImportState state;
  ReviewSpots spots;
  std::optional<platform::Job<DialogAnswer>> archives_dialog;
  std::optional<platform::Job<ReportSaved>> report_job;
  std::function<std::shared_ptr<platform::FileDialogs>()> dialogs;
};

void register_review_import_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                                    std::function<evidence::CustodySink*()> custody,
                                    std::function<std::shared_ptr<platform::FileDialogs>()> dialogs);

}  // namespace halvoren::review_import_feature
