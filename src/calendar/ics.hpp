#pragma once
// iCalendar attachments: the events (VEVENT) of one attachment as calendar
// entries, or one error text for the whole attachment. A time that cannot
// be placed in UTC is never guessed: it stays empty and the entry says why.
// A pure function of its inputs.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/calendar/entry.hpp"

namespace halvoren::calendar {

inline constexpr std::size_t kIcsMaxBytes = 4'194'304;
inline constexpr std::size_t kIcsMaxEvents = 10'000;

struct IcsProperty {
  std::string name;   // upper-cased
  std::string value;  // as written
  std::map<std::string, std::string> parameters;
};

std::expected<std::vector<CalendarEntry>, std::string> parse_ics_attachment(std::span<const std::uint8_t> bytes,
                                                                            const std::string& calendar,
                                                                            std::uint32_t source_node,
                                                                            const std::string& sender);

std::optional<UtcSeconds> parse_ics_datetime(const IcsProperty& p);
// A recurrence rule (RRULE value) of known parts with readable values and a
// frequency; false for one this reader cannot follow.
bool ics_rule_readable(std::string_view rule);
std::optional<std::int64_t> parse_ics_duration(std::string_view text);
std::string ics_property_text(const std::vector<IcsProperty>& props, std::string_view name);
std::string normalize_calendar_address(std::string_view text);
std::vector<std::string> split_unquoted(std::string_view text, char delimiter);
std::optional<std::pair<std::string, std::string>> parse_ics_parameter(std::string_view segment);
// A local wall-clock time in an IANA zone (exact name) as UTC, only when it
// names exactly one instant.
std::optional<UtcSeconds> zone_local_to_utc(const std::string& zone, std::int64_t local_seconds);

}  // namespace halvoren::calendar
