#pragma once
// The communication map's registration: the COMM MAP rail entry and
// Ctrl+M, the window's Escape row, the walk's drain (requests and jobs) with
// Rebuild, the reset when other evidence opens, and the window.
#include "lib/ui/os_windows.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/features/comm_map/core/comm_map_state.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::comm_map {

// The map window's row in the Escape chain.
inline constexpr int kCommMapEscapeRow = 12;

// `host` and `context` must outlive the registry.
void register_comm_map_feature(shell::FeatureRegistry& registry, ui::GuiHost& host,
                               evidence::EvidenceContext& context);

// The open command (COMM MAP, Ctrl+M): starts the walk of the open evidence
// unless one runs (then nothing happens at all).
void open_comm_map(CommMapFeature& f, evidence::EvidenceContext& context, shell::FrameContext& ctx);

}  // namespace halvoren::comm_map
