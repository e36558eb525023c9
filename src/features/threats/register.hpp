#pragma once
// The threat scan's registration: the SCAN THREATS rail entry (below the
// THREATS label), its command (a loose scan for a folder of messages, else
// a whole-archive scan that first looks for a complete saved one), the
// drain of the scan's events (requests and jobs, every frame), the Scan
// Threats window (its Escape row 6, the Findings card "Threat scan"), the
// message context and CSV export jobs, and the reset when the evidence
// closes or changes.
#include <functional>
#include <memory>

#include "lib/platform/file_dialogs.hpp"
#include "lib/ui/os_windows.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/features/threats/core/findings_export.hpp"
#include "src/features/threats/core/finding_list.hpp"
#include "src/features/threats/core/workspace_host.hpp"
#include "src/features/threats/core/workspace_state.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::threats {

inline constexpr int kThreatsEscapeRow = 6;

// What the registry keeps of the feature.
struct ThreatsFeature {
  ThreatWorkspaceState workspace;
  // The engines the scans run (tests may replace them).
  ThreatEngines engines = built_in_engines();
  ShownFindingsCache shown;
  ContextLoader context;
  // The running export (one at a time).
  std::optional<platform::Receiver<platform::JobEvent<ExportOutcome>>> export_events;
  std::uint64_t export_generation = 0;
  bool focus_request = false;
  // The status line this feature set last, so that it goes when the
  // evidence it spoke of closes (unless something else has replaced it).
  std::string status_shown;
  // What the feature offers the others (kept by the registry too); Archive
  // Tools sets its two calls there when it registers.
  feature_links::ThreatLinks* links = nullptr;
};

// The findings' results and mark keys, for the report's marked set: the
// node ids of every marked finding, each once, ascending.
std::vector<std::uint32_t> marked_finding_nodes(const ThreatsFeature& f);

// Starts the scan the SCAN THREATS entry asks for (`fresh`: the
// workspace's scan request, which deletes the saved scan first).
void start_threat_scan_command(ThreatsFeature& f, evidence::EvidenceContext& context, shell::FrameContext& ctx,
                               evidence::CustodySink* custody, bool fresh);

// `host` and `context` must outlive the registry.
void register_threats_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                              std::function<evidence::CustodySink*()> custody,
                              std::function<std::shared_ptr<platform::FileDialogs>()> dialogs = {});

}  // namespace halvoren::threats
