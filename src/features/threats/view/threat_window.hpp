#pragma once
// The "Halvoren · Scan Threats" window: page header, the scan's error line,
// then the running scan's card, the intro with "Scan this archive", or the
// results: five count tiles, the toolbar (filter, Export findings, Scan
// again, severity toggles, sort, Marked findings, the saved-scan time), what
// was not examined, and side by side the finding list and the detail panes
// (WHY THIS WAS FLAGGED, MESSAGE CONTEXT).
#include "lib/ui/os_windows.hpp"
#include "lib/ui/palette.hpp"
#include "src/features/threats/core/finding_list.hpp"
#include "src/features/threats/core/workspace_host.hpp"

namespace halvoren::threats {

inline constexpr const char* kThreatWindowKey = "halvoren_pst_threats";
inline constexpr float kFindingRowHeight = 88;
inline constexpr float kSkipRowHeight = 38;

// The theme's palette with seven colours fixed for the window (light when
// the surface's red is 100 or more).
ui::ThemePalette threat_workspace_palette(const ui::ThemePalette& theme);

// One frame of the window body (inside the child window).
WorkspaceRequests show_threat_workspace(const ui::ThemePalette& p, ThreatWorkspaceState& s,
                                        ShownFindingsCache& cache, const WorkspaceInputs& in,
                                        const ContextLoader& context);

// The child window around it; `focus` brings it to the front.
WorkspaceRequests threat_window_frame(ui::GuiHost& host, const ui::ThemePalette& theme, ThreatWorkspaceState& s,
                                      ShownFindingsCache& cache, const WorkspaceInputs& in,
                                      const ContextLoader& context, bool focus);

}  // namespace halvoren::threats
