#pragma once
// The salvage feature's registration: its job's drain in the frame's
// requests-and-jobs step (status line, error notice, custody), and the
// reset of the reconstructed archive when other evidence opens, and the
// central area while the salvage viewer is shown (its Reconstructed pane).
// No control starts a job yet: the damaged-archive view that will is not
// built, so nothing is drawn as an entry to it.
#include <functional>

#include "src/features/salvage/core/salvage_feature.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::salvage_feature {

// The feature's state is kept by the registry; `custody` gives the run's
// sink.
void register_salvage_feature(shell::FeatureRegistry& registry, std::function<evidence::CustodySink*()> custody);

}  // namespace halvoren::salvage_feature
