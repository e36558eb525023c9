#pragma once
// The salvage feature's registration: its job's drain in the frame's
// requests-and-jobs step (status line, error notice, custody), the reset
// of the reconstructed archive when other evidence opens or closes, the
// damaged-archive view in the central area while a damaged Unicode PST is
// open (its "Reconstruct" starts the job, "Cancel" ends the sweep), and the
// central area while the rebuilt archive is shown.
#include <functional>
#include <memory>

#include "lib/platform/file_dialogs.hpp"

#include "src/evidence/context/evidence_context.hpp"
#include "src/features/salvage/core/salvage_feature.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::salvage_feature {

// The feature's state is kept by the registry; `custody` gives the run's
// sink. Without `context` there is no damaged-archive view (the open path
// then says salvage is not available).
// `dialogs` gives the save dialog of an attachment of the rebuilt archive.
void register_salvage_feature(shell::FeatureRegistry& registry, std::function<evidence::CustodySink*()> custody,
                              evidence::EvidenceContext* context = nullptr,
                              std::function<std::shared_ptr<platform::FileDialogs>()> dialogs = {});

}  // namespace halvoren::salvage_feature
