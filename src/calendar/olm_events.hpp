#pragma once
// OLM calendars: the appointments of one calendar member's XML as calendar
// entries with their zone, series rule and excluded dates; the expansion of
// a series into its occurrences (bounded); and the wall-clock conversions
// of an appointment's zone.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/calendar/entry.hpp"

namespace halvoren::calendar {

// A zone of the IANA database, or minutes east of UTC.
struct OlmZone {
  std::string named;             // empty: fixed offset
  std::int64_t offset_minutes = 0;
};

enum class OlmRecurrencePattern : std::uint8_t { Daily, Weekly, AbsoluteMonthly, RelativeMonthly, AbsoluteYearly, RelativeYearly };
enum class OlmRecurrenceEnd : std::uint8_t { Count, EndDate, NoEnd };

struct OlmRecurrence {
  OlmRecurrencePattern pattern = OlmRecurrencePattern::Daily;
  std::vector<std::uint8_t> days;  // 0 Monday .. 6 Sunday, ascending
  OlmRecurrenceEnd end = OlmRecurrenceEnd::NoEnd;
  std::uint32_t count = 0;
  Days end_date = 0;
  std::uint32_t interval = 1;
  std::uint32_t day_of_month = 0;
  std::uint32_t month = 0;
  std::uint32_t week = 1;
};

struct OlmCalendarEvent {
  CalendarEntry entry;
  std::vector<std::string> attachment_names;
  std::vector<Days> exception_dates;
  std::optional<OlmRecurrence> recurrence;
  OlmZone zone;
  std::optional<Days> shown_through;
};

// The wall clock (seconds since 1970 of the zone's local time) at a UTC
// instant, and back. A wall-clock time the zone skips is tried one hour
// later; a time still skipped then names no instant (none).
std::int64_t olm_utc_to_local(const OlmZone& zone, UtcSeconds utc);
std::optional<UtcSeconds> olm_local_to_utc(const OlmZone& zone, std::int64_t local);

// The appointments of one calendar member, in document order, or the XML
// reader's message.
std::expected<std::vector<OlmCalendarEvent>, std::string> read_olm_calendar_events(std::string_view xml,
                                                                                    const std::string& calendar_label);

inline constexpr std::int64_t kOlmHorizonDays = 732;
std::vector<OlmCalendarEvent> expand_olm_recurrence(OlmCalendarEvent event, Days horizon);
std::optional<Days> recurrence_day_in_month(const OlmRecurrence& rule, Days first, const std::vector<std::uint8_t>& weekdays,
                                            std::int64_t year, unsigned month);
// Appends every event's entries (series expanded) with the member's note.
void append_olm_calendar_entries(std::vector<CalendarEntry>& entries, std::vector<OlmCalendarEvent> events,
                                 const std::string& member_name, Days horizon);

}  // namespace halvoren::calendar
