#pragma once
// Display of stored UTC FILETIME values, in UTC or in the examiner's display
// zone with its abbreviation, and the start of a calendar day in a zone.
// Zones are IANA names, compared exactly; the database is the system tzdata
// through Howard Hinnant's date/tz.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <date/date.h>

namespace halvoren::uicore {

inline constexpr std::int64_t kFiletimeUnixEpochTicks = 116'444'736'000'000'000;
inline constexpr std::int64_t kFiletimeUnixEpochSeconds = 11'644'473'600;
// 10000-01-01 00:00:00 UTC, the last second shown.
inline constexpr std::int64_t kLastDisplayUnixSecond = 253'402'300'800;

// display_timezone of settings.ini as the file now stands (read again
// when the file changed); empty when unset.
std::string display_timezone_setting();

// The computer's zone as an IANA name: $TZ when it names a known zone,
// else the target of /etc/localtime, else /etc/timezone; empty when none.
std::string computer_zone_name();

// Whether the zone database knows `name` exactly.
bool is_known_zone(std::string_view name);

// "%Y-%m-%d %H:%M:%S UTC", or "%Y-%m-%d %H:%M:%S %Z" in the zone; empty
// when the value lies outside 1970-01-01 .. 10000-01-01 00:00:00 UTC.
// An empty zone means the computer's zone.
std::string format_filetime_display(std::int64_t filetime, std::string_view zone);

// The zone actually used: the name if known, the computer's zone for an
// empty name, "UTC" as the last resort.
std::string resolve_timezone_name(std::string_view zone);

// The first existing minute of `day` in the zone (earlier instant when the
// minute is repeated), as a FILETIME.
std::int64_t local_midnight_filetime(date::year_month_day day, std::string_view zone);

// ---- The display time-zone picker's table ----
struct DisplayZoneRow {
  std::string_view label;  // English; shown through the translator hook
  std::string_view zone;   // stored in display_timezone; empty = auto-detect
};
std::span<const DisplayZoneRow> display_zone_rows();

// The English label the picker button shows for a stored zone. A zone the
// table does not hold shows its own name (so the button never claims "UTC"
// while times are shown in another zone); the empty text is auto-detect.
std::string zone_label(std::string_view zone);
// Whether `zone_label` came from the table (and should be translated).
bool zone_has_row(std::string_view zone);

}  // namespace halvoren::uicore
