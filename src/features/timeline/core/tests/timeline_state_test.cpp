// The timeline's state without a window: the scope line, the bin cache,
// the chart's axis ticks and label thinning, a scan result of evidence that
// has closed dropped (and recorded under its own generation otherwise), a
// failed scan not asked again by itself, and other evidence clearing the
// old file's times.
#include <gtest/gtest.h>

#include <algorithm>

#include "src/comm_walk/tests/filetime.hpp"
#include "src/features/timeline/core/timeline_state.hpp"

using namespace halvoren;
using namespace halvoren::timeline;

namespace {

// A job whose channel the test fills.
struct FakeJob {
  platform::Sender<platform::JobEvent<ScanEvent>> tx;
  // make() puts the receiving end into f.job, then the generation is set, so drain_timeline_scan
  // finds a running job. Destroying the FakeJob drops the sender. Events already queued are still
  // delivered before the channel reports closed, so a test can let it go out of scope before
  // draining.
  explicit FakeJob(TimelineFeature& f, std::uint64_t generation) : tx(make(f)) { f.job_generation = generation; }
  static platform::Sender<platform::JobEvent<ScanEvent>> make(TimelineFeature& f) {
    auto [tx, rx] = platform::make_channel<platform::JobEvent<ScanEvent>>();
    f.job = platform::Job<ScanEvent>{"Timeline scan", std::move(rx), platform::CancelFlag()};
    return tx;
  }
};

}  // namespace

TEST(TimelineState, ScopeLineAndBucketCache) {
  TimelineWindow w;
  EXPECT_EQ(frame_scope(w, {}, std::nullopt).line, "NO DATA YET");
  // Two equal timestamps and a zero, which marks a message without a date: the scope line counts
  // all three rows, but only the two dated ones are charted.
  const std::vector<std::int64_t> rows = {133000000000000000, 133000000000000000, 0};
  auto s = frame_scope(w, rows, std::string("Inbox"));
  EXPECT_EQ(s.scope, TimelineScope::CurrentFolder);
  EXPECT_EQ(s.line, "CURRENT FOLDER  -  Inbox  -  3 messages");
  EXPECT_EQ(frame_scope(w, rows, std::nullopt).line, "CURRENT FOLDER  -  (folder)  -  3 messages");
  refresh_buckets(w, s, rows);
  ASSERT_TRUE(w.buckets);
  EXPECT_EQ(w.buckets->charted, 2u);
  // An empty whole-archive result keeps the folder on show.
  w.archive_timestamps = std::vector<std::uint64_t>{};
  EXPECT_EQ(frame_scope(w, rows, std::nullopt).scope, TimelineScope::CurrentFolder);
  w.archive_timestamps = std::vector<std::uint64_t>(12345, 133000000000000000ull);
  // Scope and count both change, so the folder's bins no longer match and are built again from the
  // archive's times. frame_scope has to run first, since refresh_buckets compares the values it
  // returns.
  s = frame_scope(w, rows, std::nullopt);
  EXPECT_EQ(s.line, "WHOLE ARCHIVE  -  12345 messages across all folders");
  refresh_buckets(w, s, rows);
  EXPECT_EQ(w.buckets->charted, 12345u);
  // Scope and count stay the same, so the changed grouping alone must force the rebuild. All the
  // messages fall on one day, yet seven bins come back: this grouping keeps weekdays without
  // messages.
  w.grouping = TimelineGrouping::Weekday;
  refresh_buckets(w, s, rows);
  EXPECT_EQ(w.buckets->bins.size(), 7u);
}

TEST(TimelineState, LooseFolderOnShowIsWhatItsListShows) {
  std::vector<loose::EmailEntry> entries(4);
  const std::int64_t day = 864000000000;
  // Entries 0 and 1 sit in 2019, 2 and 3 at the top level. The first three are a day apart and the
  // last has no date, so listing all four gives four rows but three charted messages.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].rel_path = i < 2 ? "2019/m" + std::to_string(i) + ".eml" : "m" + std::to_string(i) + ".eml";
    entries[i].parsed.date = i == 3 ? 0 : 133000000000000000 + static_cast<std::int64_t>(i) * day;
  }
  loose::EmailFilterState filter;
  struct Case {
    const char* name;
    std::string folder_filter;
    std::vector<std::size_t> visible;
    // loose_folder_on_show uses visible only when this equals the number of entries. SIZE_MAX
    // makes the list count as not built yet, while 4 with an empty visible means that the filter
    // hides everything.
    std::size_t cached_rows;
    std::vector<std::int64_t> times;
    std::string line;
  };
  const std::int64_t t0 = 133000000000000000;
  const Case cases[] = {
      {"list not built yet: every entry", "", {}, SIZE_MAX, {t0, t0 + day, t0 + 2 * day, 0},
       "CURRENT FOLDER  -  mail  -  4 messages"},
      {"every entry listed", "", {0, 1, 2, 3}, 4, {t0, t0 + day, t0 + 2 * day, 0},
       "CURRENT FOLDER  -  mail  -  4 messages"},
      {"a folder picked in the list", "2019", {0, 1}, 4, {t0, t0 + day}, "CURRENT FOLDER  -  2019  -  2 messages"},
      {"a filter that hides every entry", "", {}, 4, {}, "NO DATA YET"},
  };
  for (const Case& c : cases) {
    filter.folder_filter = c.folder_filter;
    filter.visible = c.visible;
    filter.cached_rows = c.cached_rows;
    const FolderOnShow shown = loose_folder_on_show(entries, filter, "mail");
    EXPECT_EQ(shown.times, c.times) << c.name;
    TimelineWindow w;
    const FrameScope s = frame_scope(w, shown.times, shown.name);
    EXPECT_EQ(s.line, c.line) << c.name;
    refresh_buckets(w, s, shown.times);
    ASSERT_TRUE(w.buckets) << c.name;
    EXPECT_EQ(w.buckets->charted, static_cast<std::uint64_t>(std::count_if(
                                      c.times.begin(), c.times.end(), [](std::int64_t t) { return t > 0; })))
        << c.name;
  }
}

TEST(TimelineState, AxisTicksLabelThinningAndShortLabels) {
  // Largest count, expected top, expected step. 7 gives a top of 10, and a quarter of that, 2.5,
  // becomes 3 because steps are whole; 100 is its own top with an exact quarter of 25. Zero is
  // treated as 1.
  const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> ticks[] = {
      {7, 10, 3}, {30, 50, 20}, {100, 100, 25}, {1, 1, 1}, {0, 1, 1}};
  for (const auto& [largest, top, step] : ticks) {
    const AxisTicks t = axis_ticks(largest);
    EXPECT_EQ(t.top, top) << largest;
    EXPECT_EQ(t.step, step) << largest;
  }
  // 2000 bins over 900 points: every 112th and the last.
  const auto l = labelled_bins(2000, 900);
  EXPECT_EQ(l[0], 0u);
  EXPECT_EQ(l[1], 112u);
  EXPECT_EQ(l.back(), 1999u);
  EXPECT_EQ(labelled_bins(24, 2000).size(), 24u);
  EXPECT_EQ(short_label("2024-03-07", TimelineGrouping::Day), "03-07");
  EXPECT_EQ(short_label("2024-W09", TimelineGrouping::Week), "W09");
  EXPECT_EQ(short_label("Mar 2024", TimelineGrouping::Month), "Mar");
  // With its year the label is whole: two Octobers are told apart.
  EXPECT_EQ(short_label("Oct 2000", TimelineGrouping::Month, true), "Oct 2000");
  EXPECT_EQ(short_label("2024-03-07", TimelineGrouping::Day, true), "2024-03-07");
  EXPECT_EQ(short_label("2000-W40", TimelineGrouping::Week, true), "2000-W40");
  comm_walk::TimelineBuckets b;
  EXPECT_FALSE(spans_several_years(b));
  // Without a charted message the years are not compared, so the count has to be set before the
  // dates matter. The two values of latest are one second apart, on either side of the UTC new
  // year.
  b.charted = 2;
  b.earliest = 971049600;  // 2000-10-09
  b.latest = 978307199;    // 2000-12-31 23:59:59
  EXPECT_FALSE(spans_several_years(b));
  b.latest = 978307200;  // 2001-01-01
  EXPECT_TRUE(spans_several_years(b));
  EXPECT_EQ(short_label("13:00", TimelineGrouping::HourOfDay), "13:00");
}

TEST(TimelineState, ResultOfClosedEvidenceIsDroppedAndAFailureIsNotRetriedByItself) {
  TimelineFeature f;
  {
    FakeJob job(f, 7);
    // One timestamp, no skipped folders, three folders, not loose, none undated, not from a saved
    // scan: a complete result that is dropped for its generation alone.
    job.tx.send(ScanEvent{ScanDone{{133000000000000000ull}, {}, 3, false, 0, false}});
  }
  // Evidence 8 is open now: the result of 7 is never shown.
  EXPECT_FALSE(drain_timeline_scan(f, 8, nullptr));
  EXPECT_FALSE(f.window.archive_timestamps);
  EXPECT_FALSE(scan_running(f));

  {
    FakeJob job(f, 8);
    job.tx.send(ScanEvent{ScanFailed{"re-open PST: broken"}});
  }
  auto status = drain_timeline_scan(f, 8, nullptr);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "Timeline scan failed: re-open PST: broken");
  EXPECT_TRUE(f.window.scan_failed);
  // The worker gone without a word is a failure too.
  { FakeJob job(f, 8); }
  status = drain_timeline_scan(f, 8, nullptr);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "Timeline scan: worker aborted before finishing.");
  EXPECT_TRUE(f.window.scan_failed);

  {
    FakeJob job(f, 8);
    // Both events are waiting when the drain runs: it stores the progress, goes on to the result
    // in the same call, and clears the progress again as the job ends.
    job.tx.send(ScanEvent{ScanProgress{"Inbox", 0, 2}});
    job.tx.send(ScanEvent{ScanDone{{1, 2, 3}, {"Broken"}, 2, false, 0, false}});
  }
  status = drain_timeline_scan(f, 8, nullptr);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "Timeline: 3 message timestamps across the archive.");
  EXPECT_EQ(f.window.unreadable_folders, std::vector<std::string>{"Broken"});
  EXPECT_FALSE(f.window.scan_progress);
  // Other evidence: the old file's times, folders and bins go.
  forget_evidence(f);
  EXPECT_FALSE(f.window.archive_timestamps);
  EXPECT_TRUE(f.window.unreadable_folders.empty());
  EXPECT_FALSE(f.window.buckets);
  EXPECT_FALSE(f.window.scan_failed);
}

TEST(TimelineState, LooseResultNamesTheUndatedMessages) {
  TimelineFeature f;
  {
    FakeJob job(f, 2);
    // Seven dated and three undated messages from a loose source. The undated count travels beside
    // the timestamps, so the status can name it without adding it to the plotted number.
    job.tx.send(ScanEvent{ScanDone{{1, 2, 3, 4, 5, 6, 7}, {}, 1, true, 3, false}});
  }
  auto status = drain_timeline_scan(f, 2, nullptr);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "Timeline: 7 messages plotted, 3 with no date.");
}

// Every dated grouping shows the year at its first label and where it
// changes, and knows its quiet gaps with their lengths.
TEST(TimelineState, AxisLabelsCarryTheYearWhereItChangesAndGapsTheirLength) {
  using comm_walk::testing::ft;
  // 2 and 3 October 2000 are neighbours, 10 October follows after six empty days, and the pair in
  // 2001 comes 355 empty days later. By week the first two dates share W40; by month the five fall
  // into two bins a year apart.
  const std::vector<std::int64_t> times = {ft(2000, 10, 2), ft(2000, 10, 3), ft(2000, 10, 10), ft(2001, 10, 1),
                                           ft(2001, 10, 2)};
  struct Case {
    TimelineGrouping g;
    std::vector<std::string> labels;
    std::vector<std::int64_t> missing;
  };
  const Case cases[] = {
      {TimelineGrouping::Day, {"2000-10-02", "10-03", "10-10", "2001-10-01", "10-02"}, {6, 355}},
      {TimelineGrouping::Week, {"2000-W40", "W41", "2001-W40"}, {50}},
      {TimelineGrouping::Month, {"Oct 2000", "Oct 2001"}, {11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(comm_walk::grouping_name(c.g));
    const auto b = comm_walk::bucket_timestamps(std::span<const std::int64_t>(times), c.g);
    // Every bin is labelled, so the result depends on the year rule alone and not on the thinning
    // in labelled_bins.
    std::vector<std::size_t> all(b.bins.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    EXPECT_EQ(axis_labels(b, all), c.labels);
    std::vector<std::int64_t> missing;
    for (const auto& g : quiet_gaps(b)) missing.push_back(g.missing);
    EXPECT_EQ(missing, c.missing);
  }
  const auto months = comm_walk::bucket_timestamps(std::span<const std::int64_t>(times), TimelineGrouping::Month);
  EXPECT_EQ(gap_hover_text(months, quiet_gaps(months)[0]), "Nov 2000 – Sep 2001: no messages (11 months)");
  // Weekday bins are not a run of dates, so they have no gaps. Five messages are below the minimum
  // of 30, which selects the line that states the rule.
  const auto weekdays = comm_walk::bucket_timestamps(std::span<const std::int64_t>(times), TimelineGrouping::Weekday);
  EXPECT_TRUE(quiet_gaps(weekdays).empty());
  EXPECT_EQ(peak_rule_line(weekdays), "Unusual peak: the rule needs at least 30 messages in at least 3 bins.");
}
