#pragma once
// The attachments feature: Save, Save all and Preview of the reading
// pane's Attachments tab (the pane hands them over through
// reading_pane::AttachmentActions, kept here), the save dialogs and the
// saving on jobs with their custody lines, and the safe view window.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/features/attachments/core/attachments_flow.hpp"

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/output_guard.hpp"
#include "lib/uicore/local_text.hpp"
#include "lib/ui/os_windows.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::attachments_feature {

// A pending PDF check is discarded by Escape first; only then does the safe
// view close, before the shell's other windows.
inline constexpr int kPdfCheckEscapeRow = 1;
inline constexpr int kSafeViewEscapeRow = 2;

void register_attachments_feature(shell::FeatureRegistry& registry, ui::GuiHost& host,
                                  evidence::EvidenceContext& context,
                                  std::function<std::shared_ptr<platform::FileDialogs>()> dialogs,
                                  std::function<evidence::CustodySink*()> custody);

}  // namespace halvoren::attachments_feature
