#pragma once
// The Activity Timeline window: page header, scope line, four tiles, the
// "Group by" chips and the scan button, the chart (legend, bars, count
// axis, thinned labels, tooltips, wheel zoom, summary) or the empty state
// with the scan's progress and the unread-folders notice.
#include "lib/ui/os_windows.hpp"
#include "lib/ui/palette.hpp"
#include "src/features/timeline/core/timeline_state.hpp"

namespace halvoren::timeline {

inline constexpr const char* kTimelineWindowKey = "halvoren_pst_timeline";

struct TimelineFrameInput {
  FrameScope scope;
  bool scan_running = false;
  bool can_scan = false;  // evidence with folders is open
};

// One frame while `open` is set; buttons set `scan_requested`.
void timeline_window_frame(ui::GuiHost& host, const ui::ThemePalette& theme, TimelineWindow& w,
                           const TimelineFrameInput& in);

}  // namespace halvoren::timeline
