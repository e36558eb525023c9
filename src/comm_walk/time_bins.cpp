/*
 * Turns FILETIMEs into counted, labelled bins and holds the calendar arithmetic and text forms
 * they need. Both bucket_timestamps overloads feed one template, which reduces the input to
 * accepted Unix seconds, counts those under an integer slot for the grouping, then runs the peak
 * rule over the finished bins. Day, week and month bins take their text from slot_label, so a slot
 * that has no bin is labelled in the same way. No state is kept between calls.
 */
#include "src/comm_walk/time_bins.hpp"

#include <array>
#include <cmath>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "lib/uicore/translate.hpp"

namespace halvoren::comm_walk {
namespace {

constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31 23:59:59

struct Civil {
  int year;
  unsigned month, day;
};

// Days since 1970-01-01 to the proleptic Gregorian date.
Civil civil_from_days(std::int64_t z) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula.
  z += 719468;
  // An era is 400 years, 146097 days. The negative branch makes the division round down, so doe
  // stays within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. On an era's last day, 146096, this gives
  // 145999 / 365 = 399; without the last term it would reach 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March: 0 is March, 10 January, 11 February. Day 0 has doy 306, so mp is 10
  // and d is 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they get one year back: 1969
  // becomes 1970 for day 0.
  return {static_cast<int>(y + (m <= 2)), m, d};
}

// Inverse of civil_from_days, using the same March-based years and eras. The date is not checked,
// so the caller must pass a real one; 1970-01-01 gives 135080 + 4 * 146097 - 719468 = 0.
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// 0 Monday .. 6 Sunday (1970-01-01 was a Thursday).
int weekday_of(std::int64_t days) { return static_cast<int>(((days % 7) + 7 + 3) % 7); }

// ISO week-numbering year and week of a day.
std::pair<int, int> iso_week(std::int64_t days) {
  const int wd = weekday_of(days);
  // A week belongs to the year that holds its Thursday. For Tuesday 2024-12-31 that is 2025-01-02,
  // hence year 2025 and (1 / 7) + 1 = week 1.
  const std::int64_t thursday = days - wd + 3;  // the Thursday of the same week
  const int year = civil_from_days(thursday).year;
  const std::int64_t jan1 = days_from_civil(year, 1, 1);
  return {year, static_cast<int>((thursday - jan1) / 7 + 1)};
}

// The week of a day on the Week axis: its Monday counted in weeks from
// Monday 1969-12-29.
std::int64_t week_slot(std::int64_t days) {
  const std::int64_t monday = days - weekday_of(days);
  // Day -3 is the Monday of slot 0, so this is a multiple of 7. slot_label and slot_year undo the
  // mapping with slot * 7 - 3, and the two must change together.
  const std::int64_t from = monday + 3;
  return from >= 0 ? from / 7 : (from - 6) / 7;
}

template <class T>
TimelineBuckets bucket(std::span<const T> filetimes, TimelineGrouping grouping) {
  TimelineBuckets out;
  out.grouping = grouping;
  std::vector<std::int64_t> seconds;
  seconds.reserve(filetimes.size());
  for (T raw : filetimes) {
    const auto v = static_cast<std::int64_t>(raw);
    // Also drops unsigned inputs above the signed 64-bit maximum, which the cast turns negative.
    if (v <= 0) continue;
    // 100 ns ticks since 1601 become seconds since 1970. One tick before 1970 divides down to
    // 11644473599, so s is -1 and is skipped below.
    const std::int64_t s = v / 10000000 - 11644473600LL;
    if (s < 0 || s > kMaxSeconds) continue;
    // The first accepted time seeds both ends; taking the minimum against the initial 0 would
    // leave earliest at 0.
    if (seconds.empty()) {
      out.earliest = out.latest = s;
    } else {
      out.earliest = std::min(out.earliest, s);
      out.latest = std::max(out.latest, s);
    }
    seconds.push_back(s);
  }
  out.charted = seconds.size();
  if (seconds.empty()) return out;
  switch (grouping) {
    case TimelineGrouping::Day: {
      std::map<std::int64_t, std::uint64_t> days;
      // Accepted seconds are never negative, so plain division gives the UTC day. The ordered map
      // yields bins in time order whatever the input order.
      for (std::int64_t s : seconds) ++days[s / 86400];
      for (const auto& [d, n] : days) out.bins.push_back({slot_label(TimelineGrouping::Day, d), n, false, d});
      break;
    }
    case TimelineGrouping::Week: {
      // Keyed by the week's Monday (weeks counted from 1969-12-29), which
      // orders them as (ISO year, week) does.
      std::map<std::int64_t, std::uint64_t> weeks;
      for (std::int64_t s : seconds) ++weeks[week_slot(s / 86400)];
      for (const auto& [w, n] : weeks) out.bins.push_back({slot_label(TimelineGrouping::Week, w), n, false, w});
      break;
    }
    case TimelineGrouping::Month: {
      std::map<std::int64_t, std::uint64_t> months;
      for (std::int64_t s : seconds) {
        const Civil c = civil_from_days(s / 86400);
        // December 2024 becomes 2024 * 12 + 11 = 24299, so consecutive months differ by 1 across a
        // year's end.
        ++months[static_cast<std::int64_t>(c.year) * 12 + c.month - 1];
      }
      for (const auto& [m, n] : months) out.bins.push_back({slot_label(TimelineGrouping::Month, m), n, false, m});
      break;
    }
    case TimelineGrouping::HourOfDay: {
      std::array<std::uint64_t, 24> hours{};
      for (std::int64_t s : seconds) ++hours[static_cast<std::size_t>((s % 86400) / 3600)];
      // All 24 hours are pushed, zeros included, so empty hours count in the peak rule's mean.
      for (std::size_t h = 0; h < 24; ++h)
        out.bins.push_back({fmt::format("{:02}:00", h), hours[h], false, static_cast<std::int64_t>(h)});
      break;
    }
    case TimelineGrouping::Weekday: {
      static constexpr std::string_view kDays[] = {
          uicore::translatable("Mon"), uicore::translatable("Tue"), uicore::translatable("Wed"),
          uicore::translatable("Thu"), uicore::translatable("Fri"), uicore::translatable("Sat"),
          uicore::translatable("Sun")};
      std::array<std::uint64_t, 7> wd{};
      for (std::int64_t s : seconds) ++wd[static_cast<std::size_t>(weekday_of(s / 86400))];
      for (std::size_t d = 0; d < 7; ++d)
        out.bins.push_back({std::string(uicore::translate(kDays[d])), wd[d], false, static_cast<std::int64_t>(d)});
      break;
    }
  }
  // Runs after the bins are complete, as it needs every count. With 30 times all on Monday the
  // mean is 30 / 7 = 4.29 and the deviation 10.50, so the threshold is 25.28 and Monday is
  // flagged.
  if (out.charted >= 30 && out.bins.size() >= 3) {
    const double n = static_cast<double>(out.bins.size());
    double sum = 0;
    for (const auto& b : out.bins) sum += static_cast<double>(b.count);
    const double mean = sum / n;
    double var = 0;
    for (const auto& b : out.bins) var += (static_cast<double>(b.count) - mean) * (static_cast<double>(b.count) - mean);
    var /= n;
    // Equal counts have no spread: no bin is flagged and peak stays unset.
    if (var != 0.0) {
      const double threshold = mean + 2 * std::sqrt(var);
      for (auto& b : out.bins) b.anomaly = static_cast<double>(b.count) > threshold;
      out.peak = PeakRule{mean, std::sqrt(var), threshold};
    }
  }
  return out;
}

}  // namespace

// Must agree with the keys built in bucket. Hour and weekday slots come back as plain numbers,
// since their bins get their labels there.
std::string slot_label(TimelineGrouping grouping, std::int64_t slot) {
  switch (grouping) {
    case TimelineGrouping::Day: {
      const Civil c = civil_from_days(slot);
      return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
    }
    case TimelineGrouping::Week: {
      const auto [year, week] = iso_week(slot * 7 - 3);
      return fmt::format("{:04}-W{:02}", year, week);
    }
    case TimelineGrouping::Month: {
      // Rounds down for negative slots too: -1 gives year -1 and month 12, where truncation would
      // give year 0 and month 0.
      const std::int64_t year = slot >= 0 ? slot / 12 : (slot - 11) / 12;
      return fmt::format("{} {:04}", month_short_name(static_cast<int>(slot - year * 12 + 1)), year);
    }
    default:
      return std::to_string(slot);
  }
}

// For a week this is the ISO year, so the week of 2024-12-31 gives 2025. Hour and weekday slots
// have no year and give 0.
int slot_year(TimelineGrouping grouping, std::int64_t slot) {
  switch (grouping) {
    case TimelineGrouping::Day: return civil_from_days(slot).year;
    case TimelineGrouping::Week: return iso_week(slot * 7 - 3).first;
    case TimelineGrouping::Month: return static_cast<int>(slot >= 0 ? slot / 12 : (slot - 11) / 12);
    default: return 0;
  }
}

int utc_year(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  // Division truncates towards zero, so a time before 1970 that is not on a midnight needs one day
  // less: -1 second is day -1, in 1969.
  if (seconds % 86400 < 0) --days;
  return civil_from_days(days).year;
}

// Returns the untranslated key, unlike month_short_name; a value outside the enumerators falls
// back to "Day".
const char* grouping_name(TimelineGrouping g) {
  switch (g) {
    case TimelineGrouping::Day: return uicore::translatable("Day").data();
    case TimelineGrouping::Week: return uicore::translatable("Week").data();
    case TimelineGrouping::Month: return uicore::translatable("Month").data();
    case TimelineGrouping::HourOfDay: return uicore::translatable("Hour of day").data();
    case TimelineGrouping::Weekday: return uicore::translatable("Weekday").data();
  }
  return uicore::translatable("Day").data();
}

const char* grouping_adjective(TimelineGrouping g) {
  switch (g) {
    case TimelineGrouping::Day: return uicore::translatable("daily").data();
    case TimelineGrouping::Week: return uicore::translatable("weekly").data();
    case TimelineGrouping::Month: return uicore::translatable("monthly").data();
    case TimelineGrouping::HourOfDay: return uicore::translatable("hourly").data();
    case TimelineGrouping::Weekday: return uicore::translatable("day-of-week").data();
  }
  return uicore::translatable("daily").data();
}

TimelineBuckets bucket_timestamps(std::span<const std::int64_t> filetimes, TimelineGrouping grouping) {
  return bucket(filetimes, grouping);
}
TimelineBuckets bucket_timestamps(std::span<const std::uint64_t> filetimes, TimelineGrouping grouping) {
  return bucket(filetimes, grouping);
}

std::string month_short_name(int month) {
  static constexpr std::string_view kMonths[] = {
      uicore::translatable("Jan"), uicore::translatable("Feb"), uicore::translatable("Mar"),
      uicore::translatable("Apr"), uicore::translatable("May"), uicore::translatable("Jun"),
      uicore::translatable("Jul"), uicore::translatable("Aug"), uicore::translatable("Sep"),
      uicore::translatable("Oct"), uicore::translatable("Nov"), uicore::translatable("Dec")};
  // Guards the array index below, as months count from 1.
  if (month < 1 || month > 12) return "?";
  return std::string(uicore::translate(kMonths[month - 1]));
}

// The form is chosen from n before rounding, so 99999 gives "100.0K" while 100000 gives "100K",
// and 999999 gives "1000K".
std::string format_count_short(std::uint64_t n) {
  const double d = static_cast<double>(n);
  if (n < 10000) return std::to_string(n);
  if (n < 100000) return fmt::format("{:.1f}K", d / 1000.0);
  if (n < 1000000) return fmt::format("{:.0f}K", d / 1000.0);
  if (n < 100000000) return fmt::format("{:.1f}M", d / 1000000.0);
  return fmt::format("{:.0f}M", d / 1000000.0);
}

}  // namespace halvoren::comm_walk
