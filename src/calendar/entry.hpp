#pragma once
// One calendar item, whatever it was read from (an appointment item of a
// PST or OST calendar folder, an event of an iCalendar attachment, an OLM
// calendar event), the owner's response and free/busy codes, the outcome of
// a reading and its shared progress. GUI-free.
//
// Date-times are UTC seconds since 1970-01-01 00:00:00 (negative before),
// whole seconds; dates are days since 1970-01-01.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::calendar {

using UtcSeconds = std::int64_t;
using Days = std::int64_t;

// Codes of PidLidResponseStatus.
enum ResponseStatus : std::int32_t {
  kNoResponseRequired = 0,
  kOrganizer = 1,
  kTentative = 2,
  kAccepted = 3,
  kDeclined = 4,
  kNotResponded = 5,
};
// Codes of PidLidBusyStatus.
enum ShowAs : std::int32_t { kFree = 0, kShowTentative = 1, kBusy = 2, kOutOfOffice = 3, kWorkingElsewhere = 4 };

struct CalendarEntry {
  std::string title;
  std::string calendar;
  std::string location;
  std::string organizer;
  std::string attendees;
  std::string description;
  std::vector<std::string> attachments;

  std::optional<UtcSeconds> start;
  std::optional<UtcSeconds> end;
  bool all_day = false;
  // For an all-day entry: the UTC offset (seconds east) of the zone the
  // item stores, at its start; absent when the item stores none.
  std::optional<std::int32_t> zone_offset;
  // The zone took its offset from another item of the same store (this one
  // stores none).
  bool zone_from_store = false;
  // The time-zone definition the item stores (any appointment; empty:
  // none), lent to all-day items of the store that store none.
  std::vector<std::uint8_t> stored_zone;
  // The start (and end) are stored as dates with no time of day (an
  // iCalendar date value): shown as dates, never as midnight UTC.
  bool date_only = false;
  bool recurring = false;
  // A recurrence rule stored but not readable (as written); empty when it
  // reads or none is stored.
  std::string unreadable_rule;
  bool occurrence = false;
  std::string start_note;

  std::int32_t response = -1;
  std::int32_t show_as = -1;
  bool cancelled = false;
  bool marked_private = false;

  std::string uid;
  std::string recurrence_id;
  std::int32_t sequence = -1;
  std::optional<UtcSeconds> stamp;
  std::string method;
  std::string reply_note;

  bool from_invitation = false;
  bool sent_by_owner = false;
  std::uint32_t source_node = 0;
  std::vector<std::string> source_notes;
};

struct CalendarReadResult {
  std::vector<CalendarEntry> entries;
  std::vector<std::string> issues;
};

struct CalendarProgress {
  std::string detail;
  std::string stage;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t found = 0;
};

// English label keys (translated where drawn).
std::string_view response_status_key(std::int32_t code);
std::string_view show_as_key(std::int32_t code);
// The labels in the current interface language.
std::string response_status_label(std::int32_t code);
std::string show_as_label(std::int32_t code);

// ---- time helpers ----
inline constexpr std::int64_t kSecondsPerDay = 86400;
// Floor division of seconds into days.
Days day_of(UtcSeconds t);
// Seconds after midnight UTC (0 .. 86399).
std::int64_t second_of_day(UtcSeconds t);
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1, day = 1;  // 1-based
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};
CivilDate civil_from_days(Days d);
Days days_from_civil(std::int64_t year, unsigned month, unsigned day);
// A real date: month 1..12, day within the month.
bool valid_civil(std::int64_t year, unsigned month, unsigned day);
// 0 Monday .. 6 Sunday.
unsigned weekday_monday0(Days d);
// "%Y-%m-%d %H:%M:%S" of a UTC time (for tests and notes).
std::string utc_text(UtcSeconds t);

// The calendar dates an all-day entry covers in its own zone, first to
// last inclusive: its bounds moved into the stored zone and rounded to the
// nearest midnight (exact for every zone from -12 to +12 hours when none
// is stored). None for a timed or undated entry.
struct DaySpan {
  Days first = 0, last = 0;
  friend bool operator==(const DaySpan&, const DaySpan&) = default;
};
std::optional<DaySpan> all_day_dates(const CalendarEntry& e);
// An all-day item with no zone of its own or of its store whose stored
// start fits a local midnight both west of UTC (as far as UTC-12) and east
// of it (as far as UTC+14): the two first dates it may have, the western
// one first. None when the day is not in doubt.
std::optional<std::pair<Days, Days>> ambiguous_all_day_first(const CalendarEntry& e);
// Gives every all-day item that stores no zone the offset of the zone most
// items of the store define, where that zone has a midnight at its start.
void lend_store_zone(std::vector<CalendarEntry>& entries);

// A FILETIME (100 ns ticks since 1601) as UTC seconds, fractions dropped;
// none unless above 0.
std::optional<UtcSeconds> filetime_seconds(std::int64_t ticks);
// The current UTC time, from a clock tests can set.
UtcSeconds now_utc();
void set_test_clock(std::optional<UtcSeconds> t);

}  // namespace halvoren::calendar
