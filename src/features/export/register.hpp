#pragma once
// The export feature: EXPORT on the rail (Ctrl+E) opens the export page
// (folders, content, format, scope, cut-off, destination, summary) whose
// Export starts the folder export on the job board; the folder pane's menu
// posts a confirmation of a one-folder export or an attachment extraction;
// a folder of loose messages exports as PST or EML through the same job,
// as MSG by copying its files; attachments go to the bulk extraction of
// the attachments feature. Every end is announced in the status line and,
// when something was written, in the Export Complete notice. The state and
// that work are core/export_flow.*; this file wires them to the rail, the
// folder menu, the frame's steps and the windows of view/.
#include <functional>
#include <memory>
#include <string_view>

#include "lib/platform/file_dialogs.hpp"
#include "lib/ui/os_windows.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/features/export/core/export_flow.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::export_feature {

inline constexpr int kExportPageEscapeRow = 10;
inline constexpr int kConfirmEscapeRow = 11;
inline constexpr std::string_view kExportTitle = "Halvoren · Export";
inline constexpr std::string_view kConfirmTitle = "Halvoren · Confirm";

void register_export_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                             std::function<evidence::CustodySink*()> custody,
                             std::function<std::shared_ptr<platform::FileDialogs>()> dialogs);

}  // namespace halvoren::export_feature
