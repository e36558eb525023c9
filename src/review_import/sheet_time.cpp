/*
 * Reads the time cell of a sheet, either a day count or written text, into UTC seconds with a
 * tolerance that reflects how exactly the time was given. parse_sheet_time tries the number first,
 * then cleans the text and runs it through a list of formats, and finally converts the local time
 * through the given zone. sheet_time_display uses the same parser to show numeric cells as dates.
 * Anything that does not parse gives nullopt, or the original text when displaying.
 */
#include "src/review_import/sheet_time.hpp"

#include <date/tz.h>

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/review_import/text.hpp"

namespace halvoren::review_import {

// Each entry pairs a text to show with a time zone database name. The size is fixed, so a longer
// or shorter list must change it too; otherwise it fails to compile or ends in blank entries.
const std::array<SheetZone, 20> kSheetZones = {{
    {uicore::translatable("UTC"), "UTC"},
    {uicore::translatable("System local (auto-detect)"), ""},
    {uicore::translatable("Pacific . Los Angeles (PST/PDT)"), "America/Los_Angeles"},
    {uicore::translatable("Pacific . Vancouver"), "America/Vancouver"},
    {uicore::translatable("Mountain . Denver (MST/MDT)"), "America/Denver"},
    {uicore::translatable("Arizona . Phoenix (MST, UTC-7)"), "America/Phoenix"},
    {uicore::translatable("Central . Chicago (CST/CDT)"), "America/Chicago"},
    {uicore::translatable("Eastern . New York (EST/EDT)"), "America/New_York"},
    {uicore::translatable("Eastern . Toronto"), "America/Toronto"},
    {uicore::translatable("Atlantic . Halifax"), "America/Halifax"},
    {uicore::translatable("UTC . London (GMT/BST)"), "Europe/London"},
    {uicore::translatable("Central Europe . Paris (CET/CEST)"), "Europe/Paris"},
    {uicore::translatable("Eastern Europe . Helsinki"), "Europe/Helsinki"},
    {uicore::translatable("Israel . Jerusalem"), "Asia/Jerusalem"},
    {uicore::translatable("India . Kolkata (IST)"), "Asia/Kolkata"},
    {uicore::translatable("Singapore"), "Asia/Singapore"},
    {uicore::translatable("Hong Kong"), "Asia/Hong_Kong"},
    {uicore::translatable("Japan . Tokyo (JST)"), "Asia/Tokyo"},
    {uicore::translatable("Australia . Sydney (AEST/AEDT)"), "Australia/Sydney"},
    {uicore::translatable("New Zealand . Auckland"), "Pacific/Auckland"},
}};

namespace {

// Tried in order, and the first that reads the whole text wins. Each has a time of day, so a
// written date alone is not read. Slashed dates are month first: "3/4/2024 10:00" is 4 March.
constexpr const char* kFormats[] = {
    "%Y-%m-%d %H:%M:%S",    "%Y-%m-%d %H:%M",    "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M",    "%m/%d/%Y %H:%M:%S",
    "%m/%d/%Y %H:%M",       "%m/%d/%Y %I:%M:%S %p", "%m/%d/%Y %I:%M %p", "%m/%d/%y %H:%M:%S", "%m/%d/%y %H:%M",
    "%m/%d/%y %I:%M:%S %p", "%m/%d/%y %I:%M %p", "%B %d %Y %I:%M:%S %p", "%B %d %Y %I:%M %p", "%b %d %Y %I:%M:%S %p",
    "%b %d %Y %I:%M %p",    "%B %d %Y %H:%M",    "%d-%b-%Y %H:%M:%S", "%d-%b-%Y %H:%M",
};
// Lower-case because they are compared with normalised text; the first three letters serve as the
// short names.
constexpr const char* kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                   "july",    "august",   "september", "october", "november", "december"};

struct Local {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Reads `n` digits (min..max) at `i`.
bool digits(std::string_view s, std::size_t& i, int min, int max, int& out) {
  int n = 0, v = 0;
  while (i < s.size() && n < max && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    ++i;
    ++n;
  }
  // Stops at `max` even when more digits follow: "2024" read with a maximum of 2 gives 20 and
  // leaves "24", on which the next literal of the format then fails.
  out = v;
  return n >= min;
}

// The whole (lower-cased) text read by one format.
std::optional<Local> read_format(std::string_view s, std::string_view f) {
  Local t;
  int hour12 = -1, pm = -1;
  std::size_t i = 0;
  for (std::size_t k = 0; k < f.size(); ++k) {
    if (f[k] != '%' || k + 1 >= f.size()) {
      // The text is lower-cased by now, so the format's "T" has to be compared as "t".
      const char want = f[k] == 'T' ? 't' : f[k];
      if (i >= s.size() || s[i] != want) return std::nullopt;
      ++i;
      continue;
    }
    const char spec = f[++k];
    switch (spec) {
      case 'Y':
        if (!digits(s, i, 4, 4, t.year)) return std::nullopt;
        break;
      case 'y': {
        int y = 0;
        if (!digits(s, i, 2, 2, y)) return std::nullopt;
        // Two-digit years split at 70: 69 becomes 2069 and 70 becomes 1970.
        t.year = y < 70 ? 2000 + y : 1900 + y;
        break;
      }
      case 'm':
        // Month and day are not range-checked here; parse_sheet_time does that on the complete
        // date, where month lengths are known.
        if (!digits(s, i, 1, 2, t.month)) return std::nullopt;
        break;
      case 'd':
        if (!digits(s, i, 1, 2, t.day)) return std::nullopt;
        break;
      case 'H':
        if (!digits(s, i, 1, 2, t.hour) || t.hour > 23) return std::nullopt;
        break;
      case 'I':
        if (!digits(s, i, 1, 2, hour12) || hour12 < 1 || hour12 > 12) return std::nullopt;
        break;
      case 'M':
        if (!digits(s, i, 1, 2, t.minute) || t.minute > 59) return std::nullopt;
        break;
      case 'S':
        if (!digits(s, i, 1, 2, t.second) || t.second > 59) return std::nullopt;
        break;
      case 'p':
        if (s.substr(i, 2) == "am") pm = 0;
        else if (s.substr(i, 2) == "pm") pm = 1;
        else return std::nullopt;
        i += 2;
        break;
      case 'B':
      case 'b': {
        bool found = false;
        for (int m = 0; m < 12 && !found; ++m) {
          // "%b" takes exactly three letters, so "sept 5" fails: "sep" matches and the "t" stands
          // where the format wants a space.
          const std::string_view name = spec == 'B' ? std::string_view(kMonths[m]) : std::string_view(kMonths[m]).substr(0, 3);
          if (s.substr(i, name.size()) == name) {
            t.month = m + 1;
            i += name.size();
            found = true;
          }
        }
        if (!found) return std::nullopt;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // Leftover text means failure; otherwise an unknown note such as a zone after the time would be
  // silently ignored.
  if (i != s.size()) return std::nullopt;
  if (hour12 >= 0) {
    if (pm < 0) return std::nullopt;
    // The remainder maps 12 to 0 before the half day is added: 12 am is 0, 12 pm is 12 and 1 pm is
    // 13.
    t.hour = hour12 % 12 + (pm ? 12 : 0);
  }
  return t;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return !tail.empty() && s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || (s.back() >= 0x09 && s.back() <= 0x0D))) s.remove_suffix(1);
  return s;
}

// A whole text that reads as a decimal floating-point number.
std::optional<double> as_number(std::string_view s) {
  std::string_view body = s;
  // from_chars accepts a leading minus but no plus, so one plus is removed by hand and a second
  // one is refused.
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // The number must fill the text: "2024-03-05" stops after 2024 and so goes on to the date
  // formats.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // A huge exponent still names a number (and is out of range below).
    return body.front() == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

// An unknown name falls back to UTC, and null comes back when even UTC cannot be located.
// parse_sheet_time treats a null zone as UTC.
const date::time_zone* resolve_sheet_zone(std::string_view name) {
  if (!name.empty()) {
    try {
      return date::locate_zone(std::string(name));
    } catch (const std::exception&) {
    }
  }
  try {
    return date::locate_zone("UTC");
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<SheetTime> parse_sheet_time(std::string_view text, const date::time_zone* zone, bool date1904) {
  const std::string trimmed = trim_text(text);
  if (trimmed.empty()) return std::nullopt;
  date::local_seconds local{};
  std::int64_t tolerance = 60;
  if (auto v = as_number(trimmed)) {
    // Written as a negated range so that NaN, which from_chars accepts and which fails every
    // comparison, is refused as well.
    if (!(*v >= 1 && *v < 2958466)) return std::nullopt;
    // Rounds because a time of day is rarely an exact binary fraction; truncating could lose a
    // second.
    const std::int64_t secs = std::llround(*v * 86400.0);
    // Serial numbers count days from this start: 45000.5 is 2023-03-15 12:00. Counting from 30
    // December 1899 puts day 61 on 1900-03-01, as spreadsheets do.
    const date::local_days start = date1904 ? date::local_days(date::year{1904} / 1 / 1)
                                            : date::local_days(date::year{1899} / 12 / 30);
    local = start + std::chrono::seconds(secs);
    // A time on the full minute may have had its seconds left out, so it gets a whole minute of
    // tolerance.
    tolerance = secs % 60 != 0 ? 2 : 60;
  } else {
    std::string s = trimmed;
    // Commas and no-break spaces are spaces.
    for (std::size_t p; (p = s.find("\xC2\xA0")) != std::string::npos;) s.replace(p, 2, " ");
    for (char& ch : s)
      if (ch == ',') ch = ' ';
    // Trailing zone notes, each removed once.
    std::string_view rest = s;
    // The notes are also sought in the user's language. They are dropped without changing the
    // zone, which comes from the argument alone.
    const std::string mst(uicore::translate("MST")), arizona(uicore::translate("Arizona"));
    for (std::string_view note : {std::string_view("(MST)"), std::string_view(mst), std::string_view("(Arizona)"),
                                  std::string_view(arizona)}) {
      rest = trim_end(rest);
      if (ends_with(rest, note)) rest.remove_suffix(note.size());
    }
    // Normalising waits until here because the notes above are compared in their written case.
    std::string n = normalize_text(rest);
    // A weekday first.
    if (const auto sp = n.find(' '); sp != std::string::npos && sp >= 3) {
      // The first word goes if it is all letters and starts like a weekday: "tuesday march 5 2024
      // 2:30 pm" loses "tuesday ", while "march" stays.
      bool letters = true;
      for (std::size_t k = 0; k < sp; ++k)
        if (n[k] < 'a' || n[k] > 'z') letters = false;
      static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
      bool day = false;
      for (auto d : kDays)
        if (n.compare(0, 3, d) == 0) day = true;
      if (letters && day) n.erase(0, sp + 1);
    }
    std::optional<Local> got;
    for (const char* f : kFormats) {
      if ((got = read_format(n, f))) {
        // Unlike a numeric cell, a text with written seconds gets 2 even when they are 00.
        tolerance = std::string_view(f).find("%S") != std::string_view::npos ? 2 : 60;
        break;
      }
    }
    if (!got) return std::nullopt;
    const date::year_month_day ymd{date::year{got->year}, date::month{static_cast<unsigned>(got->month)},
                                   date::day{static_cast<unsigned>(got->day)}};
    // Refuses dates that do not exist, such as month 13 or 30 February.
    if (!ymd.ok()) return std::nullopt;
    local = date::local_days(ymd) + std::chrono::hours(got->hour) + std::chrono::minutes(got->minute) +
            std::chrono::seconds(got->second);
  }
  std::int64_t utc = 0;
  if (!zone) {
    utc = local.time_since_epoch().count();
  } else {
    const date::local_info info = zone->get_info(local);
    // A time skipped when clocks go forward, such as 02:30 in New York on 2024-03-10, has no UTC
    // instant.
    if (info.result == date::local_info::nonexistent) return std::nullopt;
    // Unique, or the earlier of two instants when clocks go back.
    utc = (local - info.first.offset).time_since_epoch().count();
  }
  return SheetTime{utc, tolerance};
}

std::string sheet_time_display(std::string_view text, const date::time_zone* zone, bool date1904) {
  const auto v = as_number(trim_text(text));
  // Written times are shown as they stand; just numeric cells need translating for a reader.
  if (!v) return std::string(text);
  const auto t = parse_sheet_time(text, zone, date1904);
  if (!t) return std::string(text);
  // A whole number of days is a date cell without a time: the date as
  // written, with no time of day made up for it.
  if (*v == std::floor(*v)) {
    // Counted from the cell's own number, not from the UTC result, which can fall on another date:
    // midnight of 2023-03-15 in Paris is 23:00 UTC on the 14th.
    const date::year_month_day d{(date1904 ? date::sys_days(date::year{1904} / 1 / 1)
                                           : date::sys_days(date::year{1899} / 12 / 30)) +
                                 date::days(static_cast<std::int64_t>(*v))};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
  }
  // Converts Unix seconds to 100-nanosecond ticks since 1601. The time shown is therefore UTC, not
  // the sheet's local time.
  std::string shown = uicore::format_filetime_display(t->utc_seconds * 10000000 + 116444736000000000LL, "UTC");
  return shown.empty() ? std::string(text) : shown;
}

}  // namespace halvoren::review_import
