#pragma once
// Time bins of the activity timeline: message times counted by UTC day,
// ISO week, month (every month from the first to the last, quiet ones
// with count 0), hour of the day or weekday, each bin labelled, and the
// bins far above the rest (count > mean + 2 standard deviations, with at
// least 30 times and 3 bins) flagged. Pure; reads the interface language
// for the month and weekday names.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace halvoren::comm_walk {

enum class TimelineGrouping : std::uint8_t { Day = 0, Week = 1, Month = 2, HourOfDay = 3, Weekday = 4 };
inline constexpr TimelineGrouping kGroupings[] = {TimelineGrouping::Day, TimelineGrouping::Week, TimelineGrouping::Month,
                                                  TimelineGrouping::HourOfDay, TimelineGrouping::Weekday};
// "Day", "Week", "Month", "Hour of day", "Weekday" (English keys).
const char* grouping_name(TimelineGrouping g);
// "daily", "weekly", "monthly", "hourly", "day-of-week" (English keys).
const char* grouping_adjective(TimelineGrouping g);

struct TimelineBin {
  std::string label;
  std::uint64_t count = 0;
  bool anomaly = false;
};

struct TimelineBuckets {
  std::vector<TimelineBin> bins;
  std::int64_t earliest = 0;  // Unix seconds of the earliest accepted time; 0 when none
  std::int64_t latest = 0;
  std::uint64_t charted = 0;  // accepted times
  TimelineGrouping grouping = TimelineGrouping::Day;
};

// FILETIMEs (signed) of any order; 0 or below, before 1970 or after 9999
// are skipped.
TimelineBuckets bucket_timestamps(std::span<const std::int64_t> filetimes, TimelineGrouping grouping);
TimelineBuckets bucket_timestamps(std::span<const std::uint64_t> filetimes, TimelineGrouping grouping);

// The UTC calendar year of Unix seconds.
int utc_year(std::int64_t seconds);
// "Jan" .. "Dec" in the interface language; "?" otherwise.
std::string month_short_name(int month);
// 9999, 12.3K, 123K, 1.2M, 123M.
std::string format_count_short(std::uint64_t n);

}  // namespace halvoren::comm_walk
