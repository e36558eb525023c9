#pragma once
// Time bins of the activity timeline: message times counted by UTC day,
// ISO week or month (a bin for each that holds a message; each bin knows
// its place on its axis, so the chart can show the quiet stretches between
// them), hour of the day or weekday (every hour and day, empty ones too),
// each bin labelled, and the bins far above the rest (count > mean + 2
// standard deviations over these bins, with at least 30 times and 3 bins)
// flagged. Pure; reads the interface language for month and weekday names.
#include <cstdint>
#include <optional>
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
  // The bin's place on its grouping's axis: the UTC day number, the ISO
  // week counted in weeks, the month counted from year 0, the hour or the
  // weekday. Neighbouring bins differ by 1; a larger step is a quiet gap.
  std::int64_t slot = 0;
};

// The unusual-peak rule as it ran over the bins: mean + 2 x population
// standard deviation; a bin above the threshold is flagged.
struct PeakRule {
  double mean = 0, stddev = 0, threshold = 0;
};

struct TimelineBuckets {
  std::vector<TimelineBin> bins;
  std::int64_t earliest = 0;  // Unix seconds of the earliest accepted time; 0 when none
  std::int64_t latest = 0;
  std::uint64_t charted = 0;  // accepted times
  TimelineGrouping grouping = TimelineGrouping::Day;
  // Set when the rule ran (30 or more times, 3 or more bins, counts not
  // all equal).
  std::optional<PeakRule> peak;
};

// FILETIMEs (signed) of any order; 0 or below, before 1970 or after 9999
// are skipped.
TimelineBuckets bucket_timestamps(std::span<const std::int64_t> filetimes, TimelineGrouping grouping);
TimelineBuckets bucket_timestamps(std::span<const std::uint64_t> filetimes, TimelineGrouping grouping);

// The full label of a slot of the Day, Week or Month axis (as a bin of that
// slot is labelled), and its UTC calendar year (the ISO year of a week).
std::string slot_label(TimelineGrouping grouping, std::int64_t slot);
int slot_year(TimelineGrouping grouping, std::int64_t slot);

// The UTC calendar year of Unix seconds.
int utc_year(std::int64_t seconds);
// "Jan" .. "Dec" in the interface language; "?" otherwise.
std::string month_short_name(int month);
// 9999, 12.3K, 123K, 1.2M, 123M.
std::string format_count_short(std::uint64_t n);

}  // namespace halvoren::comm_walk
