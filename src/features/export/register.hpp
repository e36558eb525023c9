#pragma once
// The export feature: EXPORT on the rail (Ctrl+E) opens the export page
// (folders, content, format, scope, cut-off, destination, summary) whose
// Export starts the folder export on the job board; the folder pane's menu
// posts a confirmation of a one-folder export or an attachment extraction;
// a folder of loose messages exports as PST or EML through the same job,
// as MSG by copying its files; attachments go to the bulk extraction of
// the attachments feature. Every end is announced in the status line and,
// when something was written, in the Export Complete notice.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/job.hpp"
#include "lib/ui/os_windows.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/export/folder_export.hpp"
#include "src/features/attachments/register.hpp"
#include "src/features/export/core/confirm.hpp"
#include "src/features/export/core/export_options.hpp"
#include "src/features/export/core/loose_copy.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::export_feature {

inline constexpr int kExportPageEscapeRow = 10;
inline constexpr int kConfirmEscapeRow = 11;
inline constexpr std::string_view kExportTitle = "Halvoren · Export";
inline constexpr std::string_view kConfirmTitle = "Halvoren · Confirm";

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
    attachments_feature::ExtractionRequest request;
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
    std::optional<attachments_feature::ExtractionRequest> then_extract;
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
};

// An export or its copy runs, or an extraction is shown: the page refuses
// another.
bool export_running(const ExportFeature& f, const shell::FeatureRegistry& registry);

void register_export_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                             std::function<evidence::CustodySink*()> custody,
                             std::function<std::shared_ptr<platform::FileDialogs>()> dialogs);

}  // namespace halvoren::export_feature
