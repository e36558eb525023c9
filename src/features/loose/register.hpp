#pragma once
// The loose feature's registration: the loose-message side of the main
// window (a folder of .msg / .eml files, an OLM archive, one message). Its
// per-frame step (scan events and finished jobs, the "Scan how?" window,
// the status line and error of the loose source), the central area while
// a loose source is shown (FOLDERS, the list and the preview), the header
// strip's evidence line for a single message or an OLM archive, and its
// rows of the Keyboard window.
#include "lib/ui/os_windows.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/features/loose/view/email_views.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::browser_views {

// The loose side's own state, kept by the registry.
struct LooseFeature {
  LoosePaneWidths widths;
  std::uint64_t generation_shown = 0;  // the loose source the window shows
  // The mark boxes drawn in the last frame (entry index, window x, y), for
  // scripted runs of the window.
  std::vector<MarkSpot> mark_spots;
};

// `context` and `host` must outlive the registry.
void register_loose_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context);

}  // namespace halvoren::browser_views
