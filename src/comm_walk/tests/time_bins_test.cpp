// Time bins: the accepted range and its 1970 boundary, the labels and
// order of every grouping (2024-12-31 in 2025-W01), the fixed hour and
// weekday bins, the anomaly rule's thresholds, and the compact counts.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "src/comm_walk/tests/filetime.hpp"
#include "src/comm_walk/time_bins.hpp"

using namespace halvoren::comm_walk;
using halvoren::comm_walk::testing::ft;

namespace {

std::vector<std::string> labels(const TimelineBuckets& b) {
  std::vector<std::string> out;
  for (const auto& bin : b.bins) out.push_back(bin.label);
  return out;
}

}  // namespace

TEST(TimeBins, NothingAcceptedGivesNoBinsForEveryGrouping) {
  const std::vector<std::int64_t> none = {0, -5, 116444736000000000LL - 1, ft(9999, 12, 31, 23, 59, 59) + 10000000LL};
  for (TimelineGrouping g : kGroupings) {
    const auto b = bucket_timestamps(std::span<const std::int64_t>(none), g);
    EXPECT_TRUE(b.bins.empty()) << grouping_name(g);
    EXPECT_EQ(b.charted, 0u);
    EXPECT_EQ(b.earliest, 0);
    EXPECT_EQ(b.latest, 0);
    EXPECT_EQ(b.grouping, g);
  }
}

TEST(TimeBins, EpochIsAcceptedAndYearEndFallsWhereItShould) {
  const std::vector<std::int64_t> epoch = {116444736000000000LL};
  auto b = bucket_timestamps(std::span<const std::int64_t>(epoch), TimelineGrouping::Day);
  ASSERT_EQ(b.charted, 1u);
  EXPECT_EQ(labels(b), std::vector<std::string>{"1970-01-01"});
  EXPECT_EQ(b.earliest, 0);

  const std::vector<std::int64_t> eve = {ft(2024, 12, 31, 23, 59, 59)};
  struct Case {
    TimelineGrouping g;
    std::string label;
  };
  for (const Case& c : {Case{TimelineGrouping::Day, "2024-12-31"}, Case{TimelineGrouping::Week, "2025-W01"},
                        Case{TimelineGrouping::Month, "Dec 2024"}}) {
    b = bucket_timestamps(std::span<const std::int64_t>(eve), c.g);
    EXPECT_EQ(labels(b), std::vector<std::string>{c.label}) << grouping_name(c.g);
  }
  b = bucket_timestamps(std::span<const std::int64_t>(eve), TimelineGrouping::HourOfDay);
  ASSERT_EQ(b.bins.size(), 24u);
  EXPECT_EQ(b.bins[23].count, 1u);
  EXPECT_EQ(b.bins[0].label, "00:00");
  EXPECT_EQ(b.bins[23].label, "23:00");
  for (const auto& bin : b.bins) EXPECT_FALSE(bin.anomaly);
  // The first days of January in the year before's last week.
  const std::vector<std::int64_t> jan = {ft(2021, 1, 1), ft(2027, 1, 1), ft(2024, 3, 7, 9, 5)};
  b = bucket_timestamps(std::span<const std::int64_t>(jan), TimelineGrouping::Week);
  EXPECT_EQ(labels(b), (std::vector<std::string>{"2020-W53", "2024-W10", "2026-W53"}));
  b = bucket_timestamps(std::span<const std::int64_t>(jan), TimelineGrouping::Day);
  EXPECT_EQ(labels(b), (std::vector<std::string>{"2021-01-01", "2024-03-07", "2027-01-01"}));
}

TEST(TimeBins, WeekdaysMondayFirstAndTheAnomalyRule) {
  // 30 messages, all on Mondays: Monday is flagged.
  std::vector<std::int64_t> mondays(30, ft(2024, 3, 4, 10));
  auto b = bucket_timestamps(std::span<const std::int64_t>(mondays), TimelineGrouping::Weekday);
  ASSERT_EQ(b.bins.size(), 7u);
  EXPECT_EQ(labels(b), (std::vector<std::string>{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}));
  EXPECT_EQ(b.bins[0].count, 30u);
  EXPECT_TRUE(b.bins[0].anomaly);
  for (std::size_t i = 1; i < 7; ++i) EXPECT_FALSE(b.bins[i].anomaly);
  // 29 are never flagged.
  mondays.pop_back();
  b = bucket_timestamps(std::span<const std::int64_t>(mondays), TimelineGrouping::Weekday);
  for (const auto& bin : b.bins) EXPECT_FALSE(bin.anomaly);
  // Two bins are never flagged; equal bins neither.
  std::vector<std::int64_t> two(40, ft(2024, 1, 1));
  two.push_back(ft(2024, 1, 2));
  b = bucket_timestamps(std::span<const std::int64_t>(two), TimelineGrouping::Day);
  ASSERT_EQ(b.bins.size(), 2u);
  EXPECT_FALSE(b.bins[0].anomaly);
  std::vector<std::int64_t> even;
  for (int d = 1; d <= 10; ++d)
    for (int k = 0; k < 3; ++k) even.push_back(ft(2024, 1, d));
  b = bucket_timestamps(std::span<const std::int64_t>(even), TimelineGrouping::Day);
  for (const auto& bin : b.bins) EXPECT_FALSE(bin.anomaly);
  // One peak among ten quiet days.
  std::vector<std::int64_t> peak;
  for (int d = 1; d <= 10; ++d) peak.push_back(ft(2024, 1, d));
  for (int k = 0; k < 25; ++k) peak.push_back(ft(2024, 1, 5, 12));
  b = bucket_timestamps(std::span<const std::int64_t>(peak), TimelineGrouping::Day);
  ASSERT_EQ(b.bins.size(), 10u);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < b.bins.size(); ++i) {
    EXPECT_EQ(b.bins[i].anomaly, i == 4) << b.bins[i].label;
    sum += b.bins[i].count;
  }
  EXPECT_EQ(sum, b.charted);
}

TEST(TimeBins, MonthNamesAndCompactCounts) {
  EXPECT_EQ(month_short_name(0), "?");
  EXPECT_EQ(month_short_name(13), "?");
  EXPECT_EQ(month_short_name(3), "Mar");
  const std::pair<std::uint64_t, const char*> counts[] = {
      {0, "0"},         {9999, "9999"},     {10000, "10.0K"},    {12345, "12.3K"},     {99999, "100.0K"},
      {100000, "100K"}, {999999, "1000K"},  {1000000, "1.0M"},   {1234567, "1.2M"},    {99999999, "100.0M"},
      {100000000, "100M"}, {123456789, "123M"}};
  for (const auto& [n, want] : counts) EXPECT_EQ(format_count_short(n), want) << n;
}

// Day, week and month bins are those that hold a message, none with a
// count of 0; each knows its slot, so a quiet stretch is a step of more
// than one (across a year's end too), and the slot's label and year are
// those of its bin. The peak rule runs over these bins only.
TEST(TimeBins, BinsHoldMessagesAndTheirSlotsShowTheQuietStretches) {
  const std::vector<std::int64_t> times = {ft(2000, 10, 9), ft(2001, 1, 2), ft(2001, 1, 30), ft(2001, 3, 1)};
  struct Case {
    TimelineGrouping g;
    std::vector<std::string> labels;
    std::vector<std::uint64_t> counts;
    std::vector<std::int64_t> steps;  // slot differences between neighbouring bins
  };
  const Case cases[] = {
      {TimelineGrouping::Month, {"Oct 2000", "Jan 2001", "Mar 2001"}, {1, 2, 1}, {3, 2}},
      {TimelineGrouping::Week, {"2000-W41", "2001-W01", "2001-W05", "2001-W09"}, {1, 1, 1, 1}, {12, 4, 4}},
      {TimelineGrouping::Day, {"2000-10-09", "2001-01-02", "2001-01-30", "2001-03-01"}, {1, 1, 1, 1}, {85, 28, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(grouping_name(c.g));
    const auto b = bucket_timestamps(std::span<const std::int64_t>(times), c.g);
    EXPECT_EQ(labels(b), c.labels);
    std::vector<std::uint64_t> counts;
    std::vector<std::int64_t> steps;
    for (std::size_t i = 0; i < b.bins.size(); ++i) {
      counts.push_back(b.bins[i].count);
      if (i) steps.push_back(b.bins[i].slot - b.bins[i - 1].slot);
      EXPECT_EQ(slot_label(c.g, b.bins[i].slot), b.bins[i].label);
      EXPECT_EQ(slot_year(c.g, b.bins[i].slot), std::stoi(c.g == TimelineGrouping::Month ? b.bins[i].label.substr(4)
                                                                                         : b.bins[i].label.substr(0, 4)));
    }
    EXPECT_EQ(counts, c.counts);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(b.charted, 4u);
  }
  // The quiet slots between two bins are labelled like bins.
  EXPECT_EQ(slot_label(TimelineGrouping::Month, 2000 * 12 + 10), "Nov 2000");
  EXPECT_EQ(slot_label(TimelineGrouping::Week, 0), "1970-W01");
  EXPECT_EQ(slot_label(TimelineGrouping::Week, -1), "1969-W52");
  const std::vector<std::int64_t> one = {ft(2024, 12, 31, 23, 59, 59), ft(2024, 12, 1)};
  EXPECT_EQ(labels(bucket_timestamps(std::span<const std::int64_t>(one), TimelineGrouping::Month)),
            std::vector<std::string>{"Dec 2024"});
  // Seven months with messages among twelve: the rule's mean and
  // threshold are over the seven bins, never the quiet months.
  std::vector<std::int64_t> months;
  const std::pair<int, int> per_month[] = {{1, 2}, {2, 6}, {3, 4}, {5, 3}, {6, 5}, {8, 2}, {12, 18}};
  for (const auto& [m, n] : per_month)
    for (int k = 0; k < n; ++k) months.push_back(ft(2001, m, 3));
  const auto b = bucket_timestamps(std::span<const std::int64_t>(months), TimelineGrouping::Month);
  ASSERT_EQ(b.bins.size(), 7u);
  ASSERT_TRUE(b.peak);
  double mean = 40.0 / 7, var = 0;
  for (const auto& [m, n] : per_month) var += (n - mean) * (n - mean);
  EXPECT_DOUBLE_EQ(b.peak->mean, mean);
  EXPECT_DOUBLE_EQ(b.peak->threshold, mean + 2 * std::sqrt(var / 7));
  for (const auto& bin : b.bins) EXPECT_EQ(bin.anomaly, bin.count > b.peak->threshold) << bin.label;
}
