#pragma once
// Deleted-item recovery registers with the shell: the DATA RECOVERY rail
// entry, the folder pane's "RECOVER DELETED ITEMS" entry (its request is
// taken in the requests-and-jobs step), the run's job drain, and the Data
// Recovery window in its own OS window.
#include <functional>
#include <memory>

#include "lib/platform/file_dialogs.hpp"
#include "lib/ui/os_windows.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::evidence {
class CustodySink;
}

namespace halvoren::recovery_feature {

void register_recovery_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                               std::function<evidence::CustodySink*()> custody,
                               std::function<std::shared_ptr<platform::FileDialogs>()> dialogs);

}  // namespace halvoren::recovery_feature
