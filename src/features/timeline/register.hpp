#pragma once
// The activity timeline's registration: the TIMELINE rail entry and Ctrl+T,
// the window's Escape row, the scan's drain and the automatic and manual
// scan requests (requests and jobs), the reset when other evidence opens,
// and the window.
#include <functional>

#include "lib/ui/os_windows.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/features/timeline/core/timeline_state.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::timeline {

// The timeline window's row in the Escape chain.
inline constexpr int kTimelineEscapeRow = 4;

void register_timeline_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                               std::function<evidence::CustodySink*()> custody);

}  // namespace halvoren::timeline
