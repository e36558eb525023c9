#pragma once
// Tooltips that stay inside the window.
#include <string_view>

namespace halvoren::ui {

// A tooltip holding `text`, wrapped so it stays inside the window: at 40
// ems, or narrower in a narrow window (the toolkit keeps a tooltip that
// fits inside the display). Recorded as "tooltip" for the window tests:
// the tooltip window's rectangle, the display as its visible rectangle.
void hover_text(std::string_view text);
// The wrap width hover_text uses, for tooltips built by hand.
float tooltip_wrap_width();
// After a dialog of the system closed (it held the window while the
// pointer stood still): no hover_text shows until the pointer moves, so
// the tooltip of the control that opened the dialog does not stay on
// screen. Any thread may call it.
void hold_tooltips_until_pointer_moves();

}  // namespace halvoren::ui
