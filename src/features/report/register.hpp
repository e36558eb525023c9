#pragma once
// The report feature's registration: the REPORT rail entry (Ctrl+R), the
// Generate Forensic Report window with its Escape row, the report jobs'
// drain and the progress view. The state and that work are
// core/report_flow.*; this file wires them to the rail, the frame's steps
// and the window of view/.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "lib/platform/file_dialogs.hpp"
#include "lib/ui/os_windows.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/features/report/core/report_flow.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::report_feature {

inline constexpr int kReportEscapeRow = 9;

void register_report_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                             std::function<evidence::CustodySink*()> custody,
                             std::function<std::shared_ptr<platform::FileDialogs>()> dialogs);

}  // namespace halvoren::report_feature
