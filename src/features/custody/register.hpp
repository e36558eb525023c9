#pragma once
// The custody feature's registration: the Activity / Chain of Custody
// window (its Escape row and its frame), the ACTIVITY button's state.
#include <functional>

#include "lib/integrity/custody_log.hpp"
#include "lib/ui/os_windows.hpp"
#include "src/features/custody/core/activity_model.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::custody {

// The Escape row of the Activity window (its row in the chain).
inline constexpr int kActivityEscapeRow = 5;

struct CustodyFeature {
  ActivityModel activity;
};

// Registers the Activity window: Escape closes it at its row, and it is
// drawn in the windows step from the run's custody log. `feature` must
// outlive the registry.
void register_custody_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, CustodyFeature& feature,
                              std::function<evidence::CustodySink*()> log);

}  // namespace halvoren::custody
