#pragma once
// The Findings feature's registration: the "Halvoren · Findings" window
// (key findings_catalog_modal), the FINDINGS rail entry with Ctrl+D and
// the Escape row, all made only when a tool registered a card (so it is
// registered last, after every tool). The window draws the cards of the
// registered specs and nothing of its own; a chosen card runs its spec's
// `open`, closes the hub and brings the card's window to the front.
#include "lib/ui/os_windows.hpp"
#include "src/features/findings/core/findings_catalog.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::findings {

// The window's rank in the windows step: after the tools' windows, so a
// window chosen in the last frame is drawn before it is raised again.
inline constexpr int kFindingsWindowRank = 1000;

// `host` must outlive the registry.
void register_findings_feature(shell::FeatureRegistry& registry, ui::GuiHost& host);

}  // namespace halvoren::findings
