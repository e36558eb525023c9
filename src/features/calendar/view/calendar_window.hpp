#pragma once
// What the calendar window draws each frame from its state: the top panel
// (header, search and, while reading, the status rows), the sidebar
// (mini-month, calendars, legend, notes, undated entries, reading issues),
// the meeting details of the selected entry and the month, week or day
// grid with its event chips. The examiner's choices (view, focus date,
// search, hidden calendars, selection) are written back to the state.
#include "lib/ui/palette.hpp"
#include "src/features/calendar/core/calendar_state.hpp"

namespace halvoren::calendar_feature::view {

// The window's content; returns true when "Close" was pressed.
bool show_calendar_window(CalendarViewState& s, const ui::ThemePalette& p);
// Its four panels in their order: the top panel, the 218-point sidebar,
// the details of the selected entry (only while `selected` names an
// entry; its left edge drags its width between 240 and 430 points) and
// the central area. Returns true when "Close" was pressed.
bool calendar_window_layout(CalendarViewState& s, const ui::ThemePalette& p);

// Status colours of an entry.
ui::Rgba status_colour(const CalendarEntry& e);
bool dotted(const CalendarEntry& e);

}  // namespace halvoren::calendar_feature::view
