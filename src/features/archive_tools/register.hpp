#pragma once
// Archive Tools' registration: the "Archive summary" card above the folder
// pane (its request opens the window on the open archive), the threat
// workspace's two calls, the drain of the census and batch jobs (every
// frame, also while the window is closed), the dialogs, the window and its
// Escape row.
#include <functional>
#include <memory>

#include "lib/platform/file_dialogs.hpp"
#include "lib/ui/os_windows.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/features/archive_tools/core/state.hpp"
#include "src/features/archive_tools/view/page.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::archive_tools {

inline constexpr int kArchiveToolsEscapeRow = 20;

struct ArchiveToolsFeature {
  ArchiveToolsState state;
  PageSpots spots;
  std::function<std::shared_ptr<platform::FileDialogs>()> dialogs;
};

void register_archive_tools_feature(shell::FeatureRegistry& registry, ui::GuiHost& host,
                                    evidence::EvidenceContext& context,
                                    std::function<std::shared_ptr<platform::FileDialogs>()> dialogs);

}  // namespace halvoren::archive_tools
