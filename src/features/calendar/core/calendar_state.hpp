#pragma once
// The calendar window's state for the open evidence, the reading job it
// starts on the job board, the drain of its outcome, and the steps of the
// window's controls (stepping, year, the day lists the grids draw from).
// GUI-free: the view reads this and hands back the examiner's choices.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/calendar/entry.hpp"
#include "src/evidence/context/evidence_source.hpp"

namespace halvoren::shell {
class JobBoard;
}

namespace halvoren::calendar_feature {

using calendar::CalendarEntry;
using calendar::Days;

enum class CalendarViewMode : std::uint8_t { Day = 0, Week = 1, Month = 2 };

inline constexpr float kDetailsDefaultWidth = 300, kDetailsMinWidth = 240, kDetailsMaxWidth = 430;

// What the reading job sends: its evidence generation and its outcome.
struct CalendarOutcome {
  std::uint64_t generation = 0;
  std::expected<calendar::CalendarReadResult, std::string> result;
};

struct CalendarViewState {
  CalendarViewState();
  ~CalendarViewState();  // cancels a reading still running
  CalendarViewState(const CalendarViewState&) = delete;
  CalendarViewState& operator=(const CalendarViewState&) = delete;

  std::optional<std::size_t> selected;
  std::optional<platform::Job<CalendarOutcome>> reader;
  std::uint64_t reader_generation = 0;
  std::vector<CalendarEntry> entries;
  std::vector<std::string> issues;
  std::string search;
  std::optional<std::filesystem::path> source;
  std::optional<std::string> error;
  platform::ProgressCell<calendar::CalendarProgress> progress;
  std::set<std::string> hidden_calendars;
  Days load_focus_date = 0;
  Days focus_date = 0;
  bool open = false;
  CalendarViewMode view = CalendarViewMode::Month;
  std::optional<CalendarViewMode> last_view;
  // The meeting details panel's width, dragged by its left edge.
  float details_width = kDetailsDefaultWidth;

  // The grids' day lists, kept until entries, search, hidden calendars or
  // the days asked for change.
  struct DayCache {
    std::uint64_t entries_version = 0;
    std::string search;
    std::set<std::string> hidden;
    Days first = 0;
    int count = 0;
    std::vector<std::vector<std::size_t>> days;
  } cache;
  std::uint64_t entries_version = 0;  // bumped whenever entries change
  std::vector<std::string> search_texts;  // lower-cased per entry, built with the cache
  std::uint64_t search_texts_version = 0;
};

struct ReaderStart {
  std::filesystem::path path;
  std::uint64_t generation = 0;
  evidence::SourceOpener opener;
  shell::JobBoard* jobs = nullptr;
  std::function<void()> wake;  // asks the window for a repaint (any thread)
};

// Sets `open`; for a new source starts a reading (the old one cancelled);
// for the same path only shows the window again.
void open_calendar_window(CalendarViewState& s, const ReaderStart& start);
// Takes the reading's outcome when it arrived. Returns true while a reading runs.
bool poll_calendar_reader(CalendarViewState& s);

// ---- the controls ----
Days today_utc();
Days step_focus(Days focus, CalendarViewMode view, int direction);  // -1 back, +1 forward
Days focus_with_year(Days focus, std::int64_t year);
Days monday_on_or_before(Days d);
Days first_grid_day(Days focus);  // the Monday on or before the 1st of the focus month

// ---- the grids' day lists ----
// The days the grids show the entry on: an all-day entry on the dates it
// covers in its own zone, a timed one on the UTC dates from its start to
// its end (not the day it ends when it ends at midnight). None when undated.
std::optional<calendar::DaySpan> shown_days(const CalendarEntry& e);
// Whether the entry is shown on day `d` (lower-cased search text given).
bool entry_on_day(const CalendarEntry& e, const std::string& entry_search_text, Days d,
                  const std::set<std::string>& hidden, const std::string& search_lower);
// Lists for `count` days from `first`, from the cache when nothing changed.
const std::vector<std::vector<std::size_t>>& entries_by_day(CalendarViewState& s, Days first, int count);
// The entry's search text: title, location, organizer and attendees,
// lower-cased.
std::string entry_search_text(const CalendarEntry& e);
std::string lower_text(std::string_view s);

struct TimedSpan {
  std::size_t index = 0;
  float start_hour = 0, end_hour = 0;
};
std::optional<TimedSpan> timed_span(const CalendarEntry& e, std::size_t index, Days d);
// Lanes within overlap groups: for each span (sorted by start), its lane
// and its group's lane count.
struct LanePlace {
  TimedSpan span;
  int lane = 0, lanes = 1;
};
std::vector<LanePlace> lay_out_lanes(std::vector<TimedSpan> spans);

// The distinct calendar names, in byte order.
std::vector<std::string> calendar_names(const std::vector<CalendarEntry>& entries);
// The part after the last " / ".
std::string calendar_label(const std::string& name);

}  // namespace halvoren::calendar_feature
