#pragma once
// The export's state and its work without a window: the page's rows of the
// evidence on show, the export, loose copy and extraction it starts, the
// save dialogs on jobs, and each job's end in the status line, the custody
// log and the Export Complete notice. The registration calls these from
// its hooks; the page and the confirm window draw from the state.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/job.hpp"
#include "src/attachments/extraction_request.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/export/folder_export.hpp"
#include "src/features/export/core/confirm.hpp"
#include "src/features/export/core/export_options.hpp"
#include "src/features/export/core/loose_copy.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::export_feature {

using DialogAnswer = std::expected<std::optional<std::filesystem::path>, std::string>;

struct ExportFeature {
  ExportOptions options;
  bool page_open = false;
  bool focus_page = false;
  bool focus_confirm = false;
  // This frame's folder rows, and each row's index of the source's folders().
  std::vector<ExportFolderRow> rows;
  std::vector<std::size_t> row_source;
  std::optional<PendingConfirmation> confirmation;

  std::optional<platform::Job<DialogAnswer>> destination_dialog;
  struct QuickDialog {
    PendingConfirmation from;
    platform::Job<DialogAnswer> job;
  };
  std::optional<QuickDialog> quick_dialog;
  struct ExtractDialog {
    attachments::ExtractionRequest request;
    platform::Job<DialogAnswer> job;
  };
  std::optional<ExtractDialog> extract_dialog;

  // The running export job, and what follows it.
  struct Running {
    std::uint64_t generation = 0;
    exports::ExportFormat format = exports::ExportFormat::Pst;
    bool quick = false;  // from the folder menu: EXPORT_PST / EXPORT_MBOX after it
    std::filesystem::path destination;
    platform::Job<exports::ExportEvent> job;
    // Content Both: the extraction started when the export ended.
    std::optional<attachments::ExtractionRequest> then_extract;
    std::filesystem::path attachments_dir;
  };
  std::optional<Running> running;
  // The MSG copy of a folder of loose messages.
  struct Copy {
    std::uint64_t generation = 0;
    std::filesystem::path destination;
    std::string scope;
    platform::Job<LooseCopyOutcome> job;
  };
  std::optional<Copy> copy;
  // Test seam, handed to each export job (ExportContext::after_message).
  std::function<void(std::uint64_t done)> after_message;
  // Asks the window for a frame once a worker has sent something.
  std::function<void()> wake;
};

// An export or its copy runs, or an extraction is shown: the page refuses
// another.
bool export_running(const ExportFeature& f, const shell::FeatureRegistry& registry);

// A folder of loose messages is on show (not a store).
bool loose_folder_on_show(const shell::AppState& s, const evidence::EvidenceContext& context);
// The marked messages of the evidence on show.
std::uint64_t export_marked_count(const evidence::EvidenceContext& context);
// The page's folder rows of the evidence on show.
void build_export_rows(ExportFeature& f, const shell::AppState& s, const evidence::EvidenceContext& context);

// EXPORT (Ctrl+E): the page, prepared for the evidence on show.
void open_export_page(ExportFeature& f, const shell::FeatureRegistry& registry, shell::FrameContext& ctx,
                      evidence::EvidenceContext& context);
// The page's Export: the job, the extraction, or the loose folder's own routes.
void start_page_export(ExportFeature& f, const shell::FeatureRegistry& registry, shell::FrameContext& ctx,
                       evidence::EvidenceContext& context, evidence::CustodySink* sink);
// The page's destination dialog: a file (`suggested_name` with `extension`) or a folder.
void ask_export_destination(ExportFeature& f, shell::FrameContext& ctx, const std::optional<std::string>& suggested_name,
                            const std::string& extension,
                            const std::function<std::shared_ptr<platform::FileDialogs>()>& dialogs);
// PROCEED of the confirm window: the one-folder export's or the extraction's dialog.
void proceed_confirmed(ExportFeature& f, shell::FrameContext& ctx, const PendingConfirmation& c,
                       evidence::EvidenceContext& context,
                       const std::function<std::shared_ptr<platform::FileDialogs>()>& dialogs);

// The frame's drains: the dialogs' answers, the export job's events, the
// loose copy's end.
void poll_export_dialogs(ExportFeature& f, const shell::FeatureRegistry& registry, shell::FrameContext& ctx,
                         evidence::EvidenceContext& context, evidence::CustodySink* sink);
void drain_export_job(ExportFeature& f, const shell::FeatureRegistry& registry, shell::FrameContext& ctx,
                      evidence::EvidenceContext& context, evidence::CustodySink* sink);
void drain_loose_copy(ExportFeature& f, shell::FrameContext& ctx, evidence::CustodySink* sink);

}  // namespace halvoren::export_feature
