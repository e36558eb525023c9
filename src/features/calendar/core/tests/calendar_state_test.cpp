// The calendar state's rules: a reading's outcome reaches only the state of
// its own evidence, a reading that cannot start says so, and the
// controls' steps and day lists place entries as the grids draw them.
#include <gtest/gtest.h>

#include "lib/uicore/translate.hpp"
#include "src/features/calendar/core/calendar_state.hpp"

using namespace halvoren;
using namespace halvoren::calendar_feature;
using calendar::days_from_civil;

namespace {

// Checks the calendar state without a real reading: a hand-made job is put into the state, and the
// test plays the reader through the sender returned here. Sending an outcome and then polling
// shows what the state accepts, while destroying the sender imitates a reader that died. The
// remaining tests call the stepping, day-list and lane functions directly on small made-up
// entries.
platform::Sender<platform::JobEvent<CalendarOutcome>> fake_reader(CalendarViewState& s, std::uint64_t generation) {
  auto [tx, rx] = platform::make_channel<platform::JobEvent<CalendarOutcome>>();
  s.reader = platform::Job<CalendarOutcome>{"calendar", std::move(rx), platform::CancelFlag()};
  s.reader_generation = generation;
  return tx;
}

CalendarEntry at(calendar::UtcSeconds start, std::optional<calendar::UtcSeconds> end = std::nullopt) {
  CalendarEntry e;
  e.title = "t";
  e.start = start;
  e.end = end;
  return e;
}

constexpr calendar::UtcSeconds kDay = 86400;

}  // namespace

TEST(CalendarState, ALateOutcomeOfEarlierEvidenceIsDropped) {
  CalendarViewState s;
  auto tx = fake_reader(s, 7);
  calendar::CalendarReadResult r;
  r.entries.push_back(at(1000));
  // Tagged 6 while the state expects 7; it is dropped silently, without an error.
  tx.send(CalendarOutcome{6, r});
  poll_calendar_reader(s);
  EXPECT_TRUE(s.entries.empty());
  EXPECT_FALSE(s.error);
  // The same entries under the matching generation are accepted, so the tag alone decided the
  // first case.
  auto tx2 = fake_reader(s, 7);
  tx2.send(CalendarOutcome{7, r});
  poll_calendar_reader(s);
  EXPECT_EQ(s.entries.size(), 1u);
}

// The inner block destroys the only sender before anything is sent, so the poll finds a closed
// channel with no outcome.
TEST(CalendarState, AReaderThatEndsWithoutAnOutcomeIsAnError) {
  CalendarViewState s;
  { auto tx = fake_reader(s, 1); }
  poll_calendar_reader(s);
  EXPECT_EQ(s.error, std::string(uicore::translate("Calendar reader stopped unexpectedly.")));
  EXPECT_FALSE(s.reader);
}

TEST(CalendarState, AReadingThatCannotStartLeavesNoReadingState) {
  CalendarViewState s;
  // There is neither a source opener nor a job board to start with. The window still opens, so
  // that the error can be seen.
  open_calendar_window(s, ReaderStart{"/x.pst", 3, {}, nullptr, {}});
  EXPECT_TRUE(s.open);
  EXPECT_FALSE(s.reader);
  ASSERT_TRUE(s.error);
  EXPECT_TRUE(s.error->starts_with("Calendar reader could not start: "));
}

TEST(CalendarState, Steps) {
  const Days mar31 = days_from_civil(2024, 3, 31);
  // A month step lands on the first of the neighbouring month, which avoids dates such as 31
  // February.
  EXPECT_EQ(step_focus(mar31, CalendarViewMode::Month, -1), days_from_civil(2024, 2, 1));
  EXPECT_EQ(step_focus(mar31, CalendarViewMode::Month, +1), days_from_civil(2024, 4, 1));
  EXPECT_EQ(step_focus(days_from_civil(2024, 1, 5), CalendarViewMode::Month, -1), days_from_civil(2023, 12, 1));
  EXPECT_EQ(step_focus(mar31, CalendarViewMode::Week, +1), mar31 + 7);
  EXPECT_EQ(step_focus(mar31, CalendarViewMode::Day, -1), mar31 - 1);
  // 2025 has no 29 February, so the day is clamped to the 28th.
  EXPECT_EQ(focus_with_year(days_from_civil(2024, 2, 29), 2025), days_from_civil(2025, 2, 28));
  // A month starting on a Monday (April 2024) starts its grid on the 1st.
  EXPECT_EQ(first_grid_day(days_from_civil(2024, 4, 17)), days_from_civil(2024, 4, 1));
}

TEST(CalendarState, DayListsAndHourSpans) {
  CalendarViewState s;
  const Days d = days_from_civil(2024, 3, 4);
  const calendar::UtcSeconds t = d * kDay;
  s.entries = {at(t + 22 * 3600, t + kDay + 2 * 3600),  // 22:00 to 02:00 the next day
               at(t, t + kDay),                         // ends at midnight
               at(t + 9 * 3600, t + 10 * 3600 + 1800)};
  s.entries[2].location = "Room Blue";
  // The entries were set directly, so the version is raised by hand; the search and
  // hidden-calendar changes below take effect without it.
  ++s.entries_version;
  const auto& days = entries_by_day(s, d, 2);
  EXPECT_EQ(days[0], (std::vector<std::size_t>{0, 1, 2}));
  // An end is exclusive: the entry ending at midnight is not listed on the next day.
  EXPECT_EQ(days[1], (std::vector<std::size_t>{0}));
  const auto span = timed_span(s.entries[2], 2, d);
  ASSERT_TRUE(span);
  // 9 × 64 is 576, and the hour and a half to 10:30 gives 1.5 × 64 = 96.
  EXPECT_FLOAT_EQ(span->start_hour * 64, 576);
  EXPECT_FLOAT_EQ((span->end_hour - span->start_hour) * 64, 96);
  // On its second day the entry is cut to that day and ends at 02:00.
  EXPECT_FLOAT_EQ(timed_span(s.entries[0], 0, d + 1)->end_hour, 2);
  // Without an end an entry spans half an hour, 1.0 to 1.5. A ten-minute one is stretched to 0.4
  // hours so that it ends at 1.4.
  EXPECT_FLOAT_EQ(timed_span(at(t + 3600), 0, d)->end_hour, 1.5f);
  EXPECT_FLOAT_EQ(timed_span(at(t + 3600, t + 3600 + 600), 0, d)->end_hour, 1.4f);
  // The search ignores case and also looks at the location; the titles are all "t".
  s.search = "ROOM";
  EXPECT_EQ(entries_by_day(s, d, 2)[0], (std::vector<std::size_t>{2}));
  s.search.clear();
  s.hidden_calendars.insert("");
  EXPECT_TRUE(entries_by_day(s, d, 2)[0].empty());
}

TEST(CalendarState, OverlapLanes) {
  // The third starts as the first ends and reuses lane 0. It still overlaps the second, which ties
  // all three into one group of two lanes.
  auto lanes = lay_out_lanes({{0, 9, 10}, {1, 9.5f, 11}, {2, 10, 10.5f}});
  ASSERT_EQ(lanes.size(), 3u);
  EXPECT_EQ(lanes[0].lane, 0);
  EXPECT_EQ(lanes[1].lane, 1);
  EXPECT_EQ(lanes[2].lane, 0);
  for (const auto& l : lanes) EXPECT_EQ(l.lanes, 2);
  // Entries that only touch at 10 do not overlap, so each has a single lane to itself.
  auto apart = lay_out_lanes({{0, 9, 10}, {1, 10, 11}});
  EXPECT_EQ(apart[0].lanes, 1);
  EXPECT_EQ(apart[1].lanes, 1);
}
