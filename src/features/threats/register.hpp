#pragma once
// The threat scan's registration: the SCAN THREATS rail entry (below the
// THREATS label), its command (a loose scan for a folder of messages, else
// a whole-archive scan that first looks for a complete saved one), the
// drain of the scan's events (requests and jobs, every frame), and the
// reset when the evidence closes or changes.
#include <functional>

#include "lib/ui/os_windows.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/features/threats/core/workspace_state.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::threats {

// What the registry keeps of the feature.
struct ThreatsFeature {
  ThreatWorkspaceState workspace;
  // The engines the scans run (tests may replace them).
  ThreatEngines engines = built_in_engines();
};

// Starts the scan the SCAN THREATS entry asks for (`fresh`: the
// workspace's scan request, which deletes the saved scan first).
void start_threat_scan_command(ThreatsFeature& f, evidence::EvidenceContext& context, shell::FrameContext& ctx,
                               evidence::CustodySink* custody, bool fresh);

// `host` and `context` must outlive the registry.
void register_threats_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                              std::function<evidence::CustodySink*()> custody);

}  // namespace halvoren::threats
