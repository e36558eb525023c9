/*
 * Holds the logic behind the calendar window, from starting a reading to placing entries on a day.
 * open_calendar_window clears the state and starts a job that reports through a shared progress
 * cell and sends one outcome; poll_calendar_reader, called repeatedly, moves that outcome into the
 * state. Each change of the entries raises entries_version, which tells entries_by_day to rebuild
 * its search texts and day lists. Those lists hold indexes into the entries, which timed_span
 * turns into hours of one day and lay_out_lanes sets side by side where they overlap.
 */
#include "src/features/calendar/core/calendar_state.hpp"

#include <algorithm>
#include <cmath>

#include "lib/uicore/translate.hpp"
#include "src/features/calendar/core/calendar_reader.hpp"
#include "src/shell/job_board.hpp"

#include <unicode/unistr.h>

namespace halvoren::calendar_feature {

using calendar::civil_from_days;
using calendar::days_from_civil;
using calendar::valid_civil;

Days today_utc() { return calendar::day_of(calendar::now_utc()); }

// The clock is read once and focus_date copies the result, so the two start equal even around
// midnight. This needs load_focus_date to be declared first.
CalendarViewState::CalendarViewState() : load_focus_date(today_utc()), focus_date(load_focus_date) {}

CalendarViewState::~CalendarViewState() {
  // The job works on its own copies of the opener, wake function and progress cell and never
  // refers to this state, so it does not matter if it notices the cancellation later.
  if (reader) reader->cancel.cancel();
}

void open_calendar_window(CalendarViewState& s, const ReaderStart& start) {
  s.open = true;
  // Both path and generation must match. Since source is set before the job starts, opening the
  // window again after a failed reading shows the same error and does not read again.
  if (s.source && *s.source == start.path && s.reader_generation == start.generation) return;
  s.source = start.path;
  if (s.reader) s.reader->cancel.cancel();
  s.reader.reset();
  s.reader_generation = start.generation;
  // Remembers the date shown at the start, so that poll_calendar_reader can tell whether the
  // examiner has moved since.
  s.load_focus_date = s.focus_date;
  // A fresh cell, because a cancelled job still holds the old one and could otherwise overwrite
  // the new reading's progress.
  s.progress = platform::ProgressCell<calendar::CalendarProgress>();
  s.progress.set(calendar::CalendarProgress{{}, "Opening archive", 0, 0, 0});
  s.error.reset();
  s.entries.clear();
  ++s.entries_version;
  s.issues.clear();
  // The selection is an index into the entries just cleared.
  s.selected.reset();
  s.hidden_calendars.clear();
  if (!start.jobs || !start.opener) {
    s.error = uicore::translate_fill("Calendar reader could not start: {e}", {{"e", "no job board"}});
    return;
  }
  try {
    auto progress = s.progress;
    auto opener = start.opener;
    auto wake = start.wake;
    const std::uint64_t generation = start.generation;
    s.reader = start.jobs->start<CalendarOutcome>(
        "calendar", "Reading the calendar", generation,
        [progress, opener, wake, generation](auto& tx, const platform::CancelFlag& cancel) {
          CalendarOutcome outcome{generation, std::unexpected(std::string())};
          auto source = opener();
          if (!source) {
            outcome.result = std::unexpected(evidence::evidence_error_text(source.error()));
          } else {
            CalendarReporter reporter(progress, wake);
            outcome.result = build_calendar(**source, cancel, reporter);
          }
          // Sent before the wake, so that the repaint finds the outcome waiting.
          tx.send(std::move(outcome));
          if (wake) wake();
        });
  } catch (const std::exception& e) {
    s.reader.reset();
    s.error = uicore::translate_fill("Calendar reader could not start: {e}", {{"e", e.what()}});
  }
}

bool poll_calendar_reader(CalendarViewState& s) {
  if (!s.reader) return false;
  auto r = s.reader->events.try_recv();
  if (!r.has_value()) {
    // Closed with nothing to receive means the job ended without sending an outcome.
    if (r.closed()) {
      s.error = std::string(uicore::translate("Calendar reader stopped unexpectedly."));
      s.reader.reset();
      return false;
    }
    return true;
  }
  auto& ev = r.value;
  if (auto* failed = std::get_if<platform::JobFailed>(&*ev)) {
    s.error = failed->text;
    s.reader.reset();
    return false;
  }
  // The reference points into the local r, so it stays valid after the reader is reset.
  CalendarOutcome& out = std::get<CalendarOutcome>(*ev);
  s.reader.reset();
  // A late outcome of an earlier evidence never reaches this one's state.
  if (out.generation != s.reader_generation) return false;
  if (!out.result) {
    s.error = out.result.error();
    return false;
  }
  // Moves to the first dated entry only if the focus is still where it was when loading began.
  // Undated entries sort first, hence the search for one with a start.
  if (s.focus_date == s.load_focus_date)
    for (const auto& e : out.result->entries)
      if (e.start) {
        s.focus_date = calendar::day_of(*e.start);
        break;
      }
  s.entries = std::move(out.result->entries);
  s.issues = std::move(out.result->issues);
  ++s.entries_version;
  return false;
}

Days monday_on_or_before(Days d) { return d - calendar::weekday_monday0(d); }

Days first_grid_day(Days focus) {
  const auto c = civil_from_days(focus);
  // For a focus in May 2024 the 1st is a Wednesday, so the grid begins on Monday 29 April.
  return monday_on_or_before(days_from_civil(c.year, c.month, 1));
}

Days step_focus(Days focus, CalendarViewMode view, int direction) {
  switch (view) {
    case CalendarViewMode::Day: return focus + direction;
    case CalendarViewMode::Week: return focus + 7 * direction;
    case CalendarViewMode::Month: {
      const auto c = civil_from_days(focus);
      // Counts months from year 0 so that a step can cross a year. One month back from January
      // 2024 is 2024 * 12 + 0 - 1 = 24287, which gives year 2023 and month 12. Negative counts are
      // rounded down, so -1 becomes December of year -1. The result is the 1st of the month,
      // whatever day had the focus.
      std::int64_t months = c.year * 12 + (c.month - 1) + direction;
      std::int64_t y = months >= 0 ? months / 12 : -((-months + 11) / 12);
      const unsigned m = static_cast<unsigned>(months - y * 12 + 1);
      if (!valid_civil(y, m, 1)) return focus;
      return days_from_civil(y, m, 1);
    }
  }
  return focus;
}

Days focus_with_year(Days focus, std::int64_t year) {
  const auto c = civil_from_days(focus);
  // Steps back to a day that exists: 29 February 2024 moved to 2023 becomes the 28th. If no day is
  // valid in that year, the loop ends at 0 and the focus stays.
  for (unsigned d = c.day; d >= 1; --d)
    if (valid_civil(year, c.month, d)) return days_from_civil(year, c.month, d);
  return focus;
}

std::string lower_text(std::string_view s) {
  std::string out;
  // Lower-cases by Unicode rules, not just ASCII. Search term and entry text must both pass
  // through here, or they would not compare equal.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size()))).toLower().toUTF8String(out);
  return out;
}

std::string entry_search_text(const CalendarEntry& e) {
  return lower_text(e.title + " " + e.location + " " + e.organizer + " " + e.attendees);
}

namespace {
// An end later than the start, or none.
std::optional<calendar::UtcSeconds> effective_end(const CalendarEntry& e) {
  if (e.end && e.start && *e.end > *e.start) return e.end;
  return std::nullopt;
}
}  // namespace

std::optional<calendar::DaySpan> shown_days(const CalendarEntry& e) {
  if (!e.start) return std::nullopt;
  if (const auto dates = calendar::all_day_dates(e)) return dates;
  const auto end = effective_end(e);
  calendar::DaySpan span{calendar::day_of(*e.start), calendar::day_of(end ? *end : *e.start)};
  // An entry that ends at midnight is not shown on the day it ends.
  if (end && calendar::second_of_day(*end) == 0 && span.last > span.first) --span.last;
  return span;
}

bool entry_on_day(const CalendarEntry& e, const std::string& text, Days d, const std::set<std::string>& hidden,
                  const std::string& search_lower) {
  const auto days = shown_days(e);
  if (!days || d < days->first || d > days->last) return false;
  if (hidden.count(e.calendar)) return false;
  if (search_lower.empty()) return true;
  return text.find(search_lower) != std::string::npos;
}

const std::vector<std::vector<std::size_t>>& entries_by_day(CalendarViewState& s, Days first, int count) {
  auto& c = s.cache;
  // Kept apart from the day lists, so typing in the search box repeats the matching but not the
  // lower-casing of every entry.
  if (s.search_texts_version != s.entries_version || s.search_texts.size() != s.entries.size()) {
    s.search_texts.clear();
    s.search_texts.reserve(s.entries.size());
    for (const auto& e : s.entries) s.search_texts.push_back(entry_search_text(e));
    s.search_texts_version = s.entries_version;
  }
  if (c.entries_version == s.entries_version && c.search == s.search && c.hidden == s.hidden_calendars &&
      c.first == first && c.count == count && c.days.size() == static_cast<std::size_t>(count))
    return c.days;
  c.entries_version = s.entries_version;
  c.search = s.search;
  c.hidden = s.hidden_calendars;
  c.first = first;
  c.count = count;
  // Refills the lists in place, so a reference returned by an earlier call now shows the new days.
  c.days.assign(static_cast<std::size_t>(count), {});
  const std::string search = lower_text(s.search);
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    const CalendarEntry& e = s.entries[i];
    const auto days = shown_days(e);
    if (!days) continue;
    // Only the days the entry can cover are tested.
    const Days a = std::max(first, days->first);
    // With first 100 and count 42 the grid ends at day 141. An entry on days 98 to 102 is tested
    // for 100 to 102 and goes into lists 0 to 2; one wholly outside gives a > b and is skipped.
    const Days b = std::min<Days>(first + count - 1, days->last);
    for (Days d = a; d <= b; ++d)
      if (entry_on_day(e, s.search_texts[i], d, s.hidden_calendars, search))
        c.days[static_cast<std::size_t>(d - first)].push_back(i);
  }
  return c.days;
}

std::optional<TimedSpan> timed_span(const CalendarEntry& e, std::size_t index, Days d) {
  if (e.all_day || !e.start) return std::nullopt;
  TimedSpan t{index, 0, 0};
  // Expects a day the entry covers, as d is not checked against the start. From 22:00 on 3 May to
  // 01:30 on 4 May gives 22 to 24 on the 3rd and 0 to 1.5 on the 4th.
  t.start_hour = calendar::day_of(*e.start) == d ? static_cast<float>(calendar::second_of_day(*e.start)) / 3600.0f : 0.0f;
  if (const auto end = effective_end(e))
    t.end_hour = d >= calendar::day_of(*end) ? static_cast<float>(calendar::second_of_day(*end)) / 3600.0f : 24.0f;
  else
    t.end_hour = t.start_hour + 0.5f;
  // Gives short entries a height of at least 0.4 hours: 10:00 to 10:05 becomes 10.0 to 10.4. The
  // cap at 24 comes afterwards, so an entry close to midnight can still be shorter.
  if (std::isnan(t.end_hour) || t.end_hour < t.start_hour + 0.4f) t.end_hour = t.start_hour + 0.4f;
  t.end_hour = std::min(t.end_hour, 24.0f);
  return t;
}

std::vector<LanePlace> lay_out_lanes(std::vector<TimedSpan> spans) {
  std::stable_sort(spans.begin(), spans.end(),
                   [](const TimedSpan& a, const TimedSpan& b) { return a.start_hour < b.start_hour; });
  std::vector<LanePlace> out;
  std::size_t i = 0;
  while (i < spans.size()) {
    std::size_t j = i;
    float max_end = spans[i].end_hour;
    std::vector<float> lane_end;
    const std::size_t group_start = out.size();
    // A group grows while the next span starts before the latest end so far. Spans 9-11, 10-12 and
    // 11-12 form one group: the second needs lane 1, and the third reuses lane 0, free at 11. A
    // span at 13 starts a new group. The j == i test takes in at least one span, so the outer loop
    // always advances.
    while (j < spans.size() && (j == i || spans[j].start_hour < max_end)) {
      max_end = std::max(max_end, spans[j].end_hour);
      int lane = -1;
      for (std::size_t k = 0; k < lane_end.size(); ++k)
        if (lane_end[k] <= spans[j].start_hour) {
          lane = static_cast<int>(k);
          break;
        }
      if (lane < 0) {
        lane = static_cast<int>(lane_end.size());
        lane_end.push_back(0);
      }
      lane_end[static_cast<std::size_t>(lane)] = spans[j].end_hour;
      out.push_back({spans[j], lane, 1});
      ++j;
    }
    // The lane count is known only once the group is complete, so the provisional 1 is replaced
    // here for each of its spans.
    for (std::size_t k = group_start; k < out.size(); ++k) out[k].lanes = static_cast<int>(lane_end.size());
    i = j;
  }
  return out;
}

std::vector<std::string> calendar_names(const std::vector<CalendarEntry>& entries) {
  std::set<std::string> names;
  for (const auto& e : entries) names.insert(e.calendar);
  return {names.begin(), names.end()};
}

std::string calendar_label(const std::string& name) {
  const auto at = name.rfind(" / ");
  // "Mailbox / Calendar / Team" gives "Team"; the 3 is the length of the separator.
  return at == std::string::npos ? name : name.substr(at + 3);
}

}  // namespace halvoren::calendar_feature
