// The expansion of OLM series into their occurrences: the dates each
// pattern gives, exclusions, the counted, dated and endless ends and the
// occurrence cap, the wall clock kept across Berlin's change to summer
// time, and the note an endless series carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/calendar/olm_events.hpp"

using namespace halvoren::calendar;

namespace {

// Builds recurrence rules and single events by hand, expands them, and compares the resulting
// starts with dates worked out beforehand. A day is a count of days, so a start is that count
// times 86400 plus the seconds into the day; day_of reverses this before date_text formats it. The
// tests pass a fixed horizon day, so results do not depend on when they run. Most go straight to
// expand_olm_recurrence; the endless series goes through append_olm_calendar_entries, whose
// entries carry the note.
Days day(int y, unsigned m, unsigned d) { return days_from_civil(y, m, d); }

std::string date_text(Days d) {
  const auto c = civil_from_days(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month, c.day);
  return buf;
}

struct Case {
  const char* name;
  OlmRecurrence rule;
  Days first;
  std::vector<Days> excluded;
  std::vector<std::string> want;  // the first dates (all of them when `total` is 0)
  std::size_t total = 0;          // how many, when more than `want` lists
};

// Interval, days, week, day_of_month and end_date keep their defaults; a test sets what its
// pattern needs afterwards. The count of 0 is left in place for rules that end otherwise.
OlmRecurrence rule(OlmRecurrencePattern p, OlmRecurrenceEnd end, std::uint32_t count = 0) {
  OlmRecurrence r;
  r.pattern = p;
  r.end = end;
  r.count = count;
  return r;
}

// The event runs from 09:00 to 09:30 on the first day and gets no zone. Exclusions are day
// numbers, not timestamps.
OlmCalendarEvent series(const OlmRecurrence& r, Days first, std::vector<Days> excluded = {}) {
  OlmCalendarEvent ev;
  ev.entry.title = "s";
  ev.entry.uid = "u";
  ev.entry.start = first * 86400 + 9 * 3600;
  ev.entry.end = *ev.entry.start + 1800;
  ev.recurrence = r;
  ev.exception_dates = std::move(excluded);
  return ev;
}

}  // namespace

TEST(OlmExpansion, DatesOfEachPatternAndEnd) {
  using P = OlmRecurrencePattern;
  using E = OlmRecurrenceEnd;
  auto weekly_mwf = rule(P::Weekly, E::Count, 3);
  // Days count from Monday as 0. The count is of dates, not weeks: from Wednesday 6 March, three
  // dates reach Monday the 11th, and Monday the 4th, before the start, is not given.
  weekly_mwf.days = {0, 2, 4};
  auto fortnightly = rule(P::Weekly, E::Count, 2);
  fortnightly.interval = 2;
  auto monthly31 = rule(P::AbsoluteMonthly, E::Count, 4);
  // The cut is made afresh each month: 29 February is followed by 31 March, not 29 March.
  monthly31.day_of_month = 31;
  auto leap = rule(P::AbsoluteYearly, E::Count, 5);
  auto last_friday = rule(P::RelativeMonthly, E::Count, 3);
  last_friday.days = {4};
  // Week 5 means the last one, even in a month with four: April 2024 gives the 26th. May has five
  // Fridays, so there the last is the 31st and the fourth the 24th.
  last_friday.week = 5;
  auto fourth_friday = last_friday;
  fourth_friday.week = 4;
  auto until_before = rule(P::Daily, E::EndDate);
  until_before.end_date = day(2024, 2, 1);
  auto until = rule(P::Daily, E::EndDate);
  // The end date is itself included, so 3 March is expected.
  until.end_date = day(2024, 3, 3);
  const std::vector<Case> cases = {
      {"Monday, Wednesday and Friday from a Wednesday", weekly_mwf, day(2024, 3, 6), {},
       {"2024-03-06", "2024-03-08", "2024-03-11"}},
      {"every other week from a Sunday", fortnightly, day(2024, 3, 3), {}, {"2024-03-03", "2024-03-17"}},
      {"day 31, cut to each month's last day", monthly31, day(2024, 1, 31), {},
       {"2024-01-31", "2024-02-29", "2024-03-31", "2024-04-30"}},
      {"29 February yearly", leap, day(2024, 2, 29), {},
       {"2024-02-29", "2025-02-28", "2026-02-28", "2027-02-28", "2028-02-29"}},
      {"last Friday", last_friday, day(2024, 3, 29), {}, {"2024-03-29", "2024-04-26", "2024-05-31"}},
      {"fourth Friday", fourth_friday, day(2024, 3, 22), {}, {"2024-03-22", "2024-04-26", "2024-05-24"}},
      {"five counted, one excluded", rule(P::Daily, E::Count, 5), day(2024, 3, 1), {day(2024, 3, 3)},
       {"2024-03-01", "2024-03-02", "2024-03-04", "2024-03-05"}},
      {"ends on a date", until, day(2024, 3, 1), {}, {"2024-03-01", "2024-03-02", "2024-03-03"}},
      {"5000 counted: at most 1000", rule(P::Daily, E::Count, 5000), day(2024, 3, 1), {}, {"2024-03-01"}, 1000},
      {"an end before the first date: the series as read", until_before, day(2024, 3, 1), {}, {"2024-03-01"}},
      {"every date excluded: the series as read", rule(P::Daily, E::Count, 1), day(2024, 3, 1), {day(2024, 3, 1)},
       {"2024-03-01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The horizon does not cut a counted series: 1000 days from 1 March 2024 run to 25 November
    // 2026.
    const auto out = expand_olm_recurrence(series(c.rule, c.first, c.excluded), day(2026, 1, 1));
    std::vector<std::string> got;
    for (const auto& o : out) got.push_back(date_text(day_of(*o.entry.start)));
    // Compared before the resize below, which would hide surplus dates.
    EXPECT_EQ(out.size(), c.total ? c.total : c.want.size());
    // Taking the smaller size keeps a short result short instead of padding it with empty strings.
    got.resize(std::min(got.size(), c.want.size()));
    EXPECT_EQ(got, c.want);
  }
}

TEST(OlmExpansion, EndlessSeriesStopsAtTheCapAndSaysThroughWhen) {
  // A daily series from 2000: 1000 occurrences, each with the note naming
  // the later of the horizon and the first date + 732 days.
  auto r = rule(OlmRecurrencePattern::Daily, OlmRecurrenceEnd::NoEnd);
  std::vector<CalendarEntry> entries;
  std::vector<OlmCalendarEvent> events;
  events.push_back(series(r, day(2000, 1, 1)));
  append_olm_calendar_entries(entries, std::move(events), "Local/Cal/Calendar.xml", day(2026, 3, 12));
  ASSERT_EQ(entries.size(), 1000u);
  // The first date is occurrence 0, so the thousandth is 999 days on, 26 September 2002, long
  // before the date in the note.
  EXPECT_EQ(entries.back().start, (day(2000, 1, 1) + 999) * 86400 + 9 * 3600);
  for (const auto& e : entries) {
    EXPECT_EQ(e.start_note, "Repeats with no end date; shown through 2026-03-12.");
    EXPECT_TRUE(e.occurrence);
  }
  // Each occurrence has an identity of its own.
  EXPECT_NE(entries[0].recurrence_id, entries[1].recurrence_id);
  // A weekly series from 2026 is shown through its first date + 732 days,
  // later than the horizon.
  entries.clear();
  // The vector was moved from, so it is cleared to a known state before reuse.
  events.clear();
  events.push_back(series(rule(OlmRecurrencePattern::Weekly, OlmRecurrenceEnd::NoEnd), day(2026, 1, 5)));
  append_olm_calendar_entries(entries, std::move(events), "m", day(2026, 3, 12));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().start_note, "Repeats with no end date; shown through " + date_text(day(2026, 1, 5) + 732) + ".");
  EXPECT_LE(day_of(*entries.back().start), day(2026, 1, 5) + 732);
  // 732 days are 104 weeks and 4 days, so the last weekly date falls 728 days on, within a week of
  // the limit.
  EXPECT_GT(day_of(*entries.back().start), day(2026, 1, 5) + 732 - 7);
}

TEST(OlmExpansion, BerlinWallClockKeptAcrossTheChangeToSummerTime) {
  // 09:00 Berlin from Monday 19 February 2024: 08:00 UTC in winter, 07:00
  // UTC from 1 April (the clocks went forward on 31 March).
  OlmCalendarEvent ev = series(rule(OlmRecurrencePattern::Weekly, OlmRecurrenceEnd::Count, 8), day(2024, 2, 19));
  ev.zone = OlmZone{"Europe/Berlin", 0};
  // Replaces the helper's 09:00 with the UTC instant of 09:00 Berlin winter time; the end must
  // follow, as it was derived from the old start.
  ev.entry.start = day(2024, 2, 19) * 86400 + 8 * 3600;
  ev.entry.end = *ev.entry.start + 3600;
  const auto out = expand_olm_recurrence(ev, day(2026, 1, 1));
  std::vector<std::string> got;
  for (const auto& o : out) got.push_back(utc_text(*o.entry.start).substr(0, 16));
  EXPECT_EQ(got, (std::vector<std::string>{"2024-02-19 08:00", "2024-02-26 08:00", "2024-03-04 08:00", "2024-03-11 08:00",
                                            "2024-03-18 08:00", "2024-03-25 08:00", "2024-04-01 07:00", "2024-04-08 07:00"}));
  for (const auto& o : out) EXPECT_EQ(*o.entry.end - *o.entry.start, 3600);
}

TEST(OlmExpansion, EnormousIntervalsEndTheVisit) {
  auto r = rule(OlmRecurrencePattern::AbsoluteYearly, OlmRecurrenceEnd::NoEnd);
  // The value fits 32 unsigned bits, but adding it to the year 2024 exceeds a signed 32-bit year.
  // Only the first date is expected.
  r.interval = 4000000000u;
  const auto out = expand_olm_recurrence(series(r, day(2024, 3, 1)), day(2026, 1, 1));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(date_text(day_of(*out[0].entry.start)), "2024-03-01");
}
