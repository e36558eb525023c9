#pragma once
// UTC calendar fields and texts of instants, without a date-time library:
// the report's "Generated" field, the diagnostics log and export side files
// print instants as "2019-07-04 08:05:09 UTC".
#include <cstdint>
#include <string>

namespace halvoren::uicore {

struct CivilTime {
  std::uint32_t year;    // from 1970
  std::uint32_t month;   // 1 to 12
  std::uint32_t day;     // 1 to 31
  std::uint32_t hour;    // 0 to 23
  std::uint32_t minute;  // 0 to 59
  std::uint32_t second;  // 0 to 59
};

// 10000-01-01 00:00:00 UTC in seconds since 1970: the first second no text shows.
inline constexpr std::uint64_t kUtcTextEndSeconds = 253'402'300'800;

// UTC fields of seconds since 1970-01-01 00:00:00 UTC. Seconds from
// 10000-01-01 on read as the last second of 9999 (callers stay below it).
// No allocation, no locale, no lock: safe in a signal handler.
CivilTime civil_from_unix(std::uint64_t seconds) noexcept;

// Seconds since 1970-01-01 00:00:00 UTC of UTC calendar fields (the
// inverse of civil_from_unix, proleptic Gregorian; negative before 1970).
// The fields are taken as given: callers check their ranges.
std::int64_t unix_from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                             unsigned second) noexcept;

// "YYYY-MM-DD HH:MM:SS UTC", every part zero-padded.
std::string civil_text(const CivilTime& c);

// The UTC text of a FILETIME (100-ns ticks since 1601-01-01), fractions of
// a second dropped; empty for 0, negative values, instants before 1970 and
// from 10000-01-01 on.
std::string filetime_text(std::int64_t filetime);

}  // namespace halvoren::uicore
