#pragma once
// The custody feature's registration: the run's custody session (its sink
// given to the evidence context, its seal at exit), the Activity / Chain of
// Custody window (its Escape row and its frame), the status bar's note of
// lines that could not be written to their evidence's log, and its note of
// the Forensic Features window.
#include "lib/integrity/custody_log.hpp"
#include "lib/ui/os_windows.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/features/custody/core/activity_model.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::custody {

// The Escape row of the Activity window (its row in the chain).
inline constexpr int kActivityEscapeRow = 5;

// The feature's own state, kept by the registry.
struct CustodyFeature {
  ActivityModel activity;
  // The check of the log found at the last binding that the main window
  // announced, and whether the Activity window has been opened since.
  std::shared_ptr<const integrity::ChainVerdict> announced;
  bool announced_seen = false;
};

// The status line's warning of a log that failed its check when its
// evidence was opened.
std::string chain_alert_text();

// Installs the run's custody in `state` and `context` and registers the
// Activity window: Escape closes it at its row, and it is drawn in the
// windows step from the run's custody log. `host` and `context` must
// outlive the registry.
void register_custody_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, shell::AppState& state,
                              evidence::EvidenceContext& context);

}  // namespace halvoren::custody
