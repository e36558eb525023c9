#include "lib/uicore/utc_text.hpp"

#include <fmt/format.h>

#include "lib/uicore/timezone.hpp"

namespace halvoren::uicore {

CivilTime civil_from_unix(std::uint64_t seconds) noexcept {
  if (seconds >= kUtcTextEndSeconds) seconds = kUtcTextEndSeconds - 1;
  const std::uint64_t rest = seconds % 86'400;
  // Days since 0000-03-01 of the proleptic Gregorian calendar, split into
  // 400-year eras (Howard Hinnant's civil_from_days); all values are
  // non-negative from 1970 on.
  const std::uint64_t z = seconds / 86'400 + 719'468;
  const std::uint64_t era = z / 146'097;
  const std::uint64_t doe = z - era * 146'097;                                // day of era
  const std::uint64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;  // year of era
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);          // day of March-based year
  const std::uint64_t mp = (5 * doy + 2) / 153;                               // month from March
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilTime{static_cast<std::uint32_t>(year),          static_cast<std::uint32_t>(month),
                   static_cast<std::uint32_t>(day),           static_cast<std::uint32_t>(rest / 3'600),
                   static_cast<std::uint32_t>(rest % 3'600 / 60), static_cast<std::uint32_t>(rest % 60)};
}

std::int64_t unix_from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                             unsigned second) noexcept {
  // Howard Hinnant's days_from_civil.
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146'097 + doe - 719'468;
  return days * 86'400 + hour * 3'600 + minute * 60 + second;
}

std::string civil_text(const CivilTime& c) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

std::string filetime_text(std::int64_t filetime) {
  if (filetime <= 0) return {};
  // Unsigned arithmetic: an instant before 1970 wraps to a huge value and
  // falls out with those from the year 10000 on.
  const std::uint64_t seconds = static_cast<std::uint64_t>(filetime) / 10'000'000 -
                                 static_cast<std::uint64_t>(kFiletimeUnixEpochSeconds);
  if (seconds >= kUtcTextEndSeconds) return {};
  return civil_text(civil_from_unix(seconds));
}

}  // namespace halvoren::uicore
