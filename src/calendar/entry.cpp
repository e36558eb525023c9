/*
 * Turns status codes into labels, converts between UTC seconds, day numbers and civil dates, and
 * works out which dates an all-day entry covers. The date functions rest on day_of and
 * second_of_day, which round down so that times before 1970 behave like later ones.
 * lend_store_zone writes the zone_offset that all_day_dates and ambiguous_all_day_first read, so
 * it has to run before them for a lent zone to count. now_utc reads a process-wide clock that
 * set_test_clock can replace.
 */
#include "src/calendar/entry.hpp"

#include <algorithm>
#include <map>
#include <atomic>
#include <cstdio>
#include <ctime>

#include "lib/uicore/translate.hpp"
#include "src/calendar/appointment.hpp"

namespace halvoren::calendar {

using uicore::translatable;

std::string_view response_status_key(std::int32_t code) {
  switch (code) {
    case kNoResponseRequired: return translatable("No response required");
    case kOrganizer: return translatable("Organizer");
    case kTentative: return translatable("Tentative");
    case kAccepted: return translatable("Accepted");
    case kDeclined: return translatable("Declined");
    case kNotResponded: return translatable("Not responded");
    default: return translatable("Response not recorded");
  }
}

std::string_view show_as_key(std::int32_t code) {
  switch (code) {
    case kFree: return translatable("Free");
    case kShowTentative: return translatable("Tentative");
    case kBusy: return translatable("Busy");
    case kOutOfOffice: return translatable("Out of office");
    case kWorkingElsewhere: return translatable("Working elsewhere");
    default: return translatable("Not recorded");
  }
}

std::string response_status_label(std::int32_t code) { return std::string(uicore::translate(response_status_key(code))); }
std::string show_as_label(std::int32_t code) { return std::string(uicore::translate(show_as_key(code))); }

Days day_of(UtcSeconds t) {
  Days d = t / kSecondsPerDay;
  // Division rounds toward zero, so a negative time off midnight needs one day less: -1 gives 0
  // and becomes day -1, while -86400 is already day -1.
  if (t % kSecondsPerDay < 0) --d;
  return d;
}

std::int64_t second_of_day(UtcSeconds t) {
  std::int64_t r = t % kSecondsPerDay;
  return r < 0 ? r + kSecondsPerDay : r;
}

std::optional<DaySpan> all_day_dates(const CalendarEntry& e) {
  if (!e.all_day || !e.start) return std::nullopt;
  const std::int64_t offset = e.zone_offset.value_or(0);
  // Adding half a day before rounding down gives the nearest midnight. With no offset, a start at
  // 22:00 UTC on day 9, which is midnight at UTC+2, lands on day 10.
  const auto nearest = [&](UtcSeconds t) { return day_of(t + offset + kSecondsPerDay / 2); };
  DaySpan span{nearest(*e.start), nearest(*e.start)};
  // The end is the midnight after the last day, hence the -1: day 10 to day 11 covers day 10
  // alone. The max keeps a very short span from ending before it starts.
  if (e.end && *e.end > *e.start) span.last = std::max(span.first, nearest(*e.end) - 1);
  return span;
}

std::optional<std::pair<Days, Days>> ambiguous_all_day_first(const CalendarEntry& e) {
  if (!e.all_day || !e.start || e.zone_offset || e.date_only) return std::nullopt;
  // A local midnight at UTC time of day t is a zone of -t or of 24 h - t;
  // both lie within UTC-12 .. UTC+14 only for t from 10:00 to 12:00.
  const std::int64_t t = second_of_day(*e.start);
  if (t < 10 * 3600 || t > 12 * 3600) return std::nullopt;
  const Days d = day_of(*e.start);
  // At 11:00 UTC on day d, midnight opens day d at UTC-11 and day d + 1 at UTC+13.
  return std::pair<Days, Days>{d, d + 1};
}

void lend_store_zone(std::vector<CalendarEntry>& entries) {
  std::map<std::vector<std::uint8_t>, std::size_t> zones;
  for (const CalendarEntry& e : entries)
    if (!e.stored_zone.empty()) ++zones[e.stored_zone];
  if (zones.empty()) return;
  // Equal counts go to the definition whose bytes sort first, so the order of the entries does not
  // matter.
  const auto most = std::max_element(zones.begin(), zones.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  for (CalendarEntry& e : entries) {
    if (!e.all_day || !e.start || e.zone_offset || e.date_only || !e.stored_zone.empty()) continue;
    // The assignment is also the test: if the lent zone has no midnight at this start, the offset
    // stays empty and the day can still be reported as ambiguous.
    if ((e.zone_offset = stored_zone_midnight_offset(most->first, *e.start))) e.zone_from_store = true;
  }
}

// Howard Hinnant's civil-date algorithms.
CivilDate civil_from_days(Days z) {
  // Counts from 0000-03-01, which puts a leap day at the end of its year. Day 0 becomes 719468:
  // era 4, year of era 369, day 306, month index 10, so 1 January, and the year steps from 1969 to
  // 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{y + (m <= 2 ? 1 : 0), m, d};
}

// Inverse of civil_from_days, without checks: 29 February 2023 would come out as 1 March, so
// callers test with valid_civil first.
Days days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool valid_civil(std::int64_t y, unsigned m, unsigned d) {
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const unsigned last = m == 2 && leap ? 29 : kDays[m - 1];
  return d <= last;
}

unsigned weekday_monday0(Days d) {
  // 1970-01-01 was a Thursday (3 counted from Monday).
  std::int64_t w = (d + 3) % 7;
  if (w < 0) w += 7;
  return static_cast<unsigned>(w);
}

std::string utc_text(UtcSeconds t) {
  const CivilDate c = civil_from_days(day_of(t));
  const std::int64_t s = second_of_day(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(c.year), c.month,
                c.day, static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                static_cast<long long>(s % 60));
  return buf;
}

std::optional<UtcSeconds> filetime_seconds(std::int64_t ticks) {
  // The constant is the seconds from 1601 to 1970; ticks of 116444736000000000 give 0.
  if (ticks <= 0) return std::nullopt;
  return ticks / 10'000'000 - 11'644'473'600LL;
}

namespace {
std::atomic<bool> g_test_clock_set{false};
std::atomic<std::int64_t> g_test_clock{0};
}  // namespace

UtcSeconds now_utc() {
  if (g_test_clock_set.load()) return g_test_clock.load();
  return static_cast<UtcSeconds>(std::time(nullptr));
}

void set_test_clock(std::optional<UtcSeconds> t) {
  // The time is stored before the flag, so a reader that sees the flag newly set also gets the new
  // time.
  if (t) g_test_clock.store(*t);
  g_test_clock_set.store(t.has_value());
}

}  // namespace halvoren::calendar
