#pragma once
// Folding the copies of one meeting (the calendar item, the invitation and
// its updates, a cancellation, the replies) into one entry that keeps the
// provenance of every copy and takes its response from a matching reply.
#include <vector>

#include "src/calendar/entry.hpp"

namespace halvoren::calendar {

std::vector<CalendarEntry> match_invitations_and_responses(std::vector<CalendarEntry> entries);

// Stable by start, undated entries first.
void sort_by_start(std::vector<CalendarEntry>& entries);

}  // namespace halvoren::calendar
