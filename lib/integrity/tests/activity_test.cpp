#include "lib/integrity/activity.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "lib/integrity/custody_actions.hpp"
#include "lib/testing/testing.hpp"
#include "text_files.hpp"

namespace halvoren::integrity {
namespace {
namespace fs = std::filesystem;
using namespace test_files;


TEST(ActivityRows, ParsingRules) {
  testing::TempDir dir;
  spit(dir / "k.log",
       "# comment\n\n"
       "t1\ts\tOPEN_FILE\top\tk\te\t\t\n"
       "t2\ts\tTHREE\n"
       "t3\ts\tSEVEN\top\tk\te\ttarget\\twith tab\n"
       "t4\ttwo\n"
       "FINALIZE at t5 by op\n"
       "SIGNED_BYTES: 10\nPUBKEY_FP: x:y\nSIGNATURE: z\n# To verify\n");
  spit(dir / "bad.log", "t9\ts\tX\xff\n");
  auto rows = read_activity_rows({dir / "k.log", dir / "missing.log", dir / "bad.log", dir / "k.log"});
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].action, "OPEN_FILE");
  EXPECT_EQ(rows[1].action, "THREE");
  EXPECT_EQ(rows[1].target, "");
  EXPECT_EQ(rows[1].detail, "");
  EXPECT_EQ(rows[2].target, "target\twith tab");
  EXPECT_EQ(rows[2].detail, "");
  EXPECT_EQ(rows[0].segment, 1u);
  EXPECT_EQ(rows[3].segment, 4u);  // unreadable and non-UTF-8 files still use up their numbers
  EXPECT_EQ(activity_row_key(rows[2]), "1|t3|SEVEN|target\twith tab");
  EXPECT_EQ(segment_stamp({dir / "k.log", dir / "missing.log"})[1], 0u);
}

TEST(ActivityRows, SortingAndHeaderClicks) {
  std::vector<ActivityRow> rows{{"2", "B", "beta", "", 1}, {"1", "A", "Alpha", "", 1},
                                {"3", "A", "alpha", "", 2}};
  ActivitySort sort;
  sort_activity_rows(rows, sort);
  EXPECT_EQ(rows[0].time, "3");  // TIME descending at first
  click_activity_column(sort, ActivityColumn::Time);
  EXPECT_TRUE(sort.ascending);
  sort_activity_rows(rows, sort);
  EXPECT_EQ(rows[0].time, "1");
  click_activity_column(sort, ActivityColumn::Target);
  EXPECT_FALSE(sort.ascending);
  sort_activity_rows(rows, sort);
  EXPECT_EQ(rows[0].target, "beta");
  EXPECT_EQ(rows[1].time, "3");  // case-insensitive tie broken by time, descending
  EXPECT_EQ(rows[2].time, "1");
  click_activity_column(sort, ActivityColumn::Action);
  EXPECT_FALSE(sort.ascending);
  click_activity_column(sort, ActivityColumn::Time);
  EXPECT_TRUE(sort.ascending);
}

ChainSegmentResult segment(unsigned n, ChainSegmentState state, SegmentVerdict::Kind kind) {
  ChainSegmentResult r;
  r.number = n;
  r.state = state;
  r.verdict.kind = kind;
  return r;
}

TEST(ActivityReport, TextsAndCounts) {
  using S = ChainSegmentState;
  using K = SegmentVerdict::Kind;
  ChainVerdict v;
  auto ok = segment(1, S::Verified, K::Verified);
  ok.verdict.signed_bytes = 120;
  ok.verdict.fingerprint = "0123456789abcdef0123456789abcdef";
  auto open = segment(2, S::OpenThisRun, K::NotSealed);
  v.segments = {ok, open};
  v.verified_through = 1;
  auto good = build_verify_report(v);
  EXPECT_EQ(good.failures, 0u);
  EXPECT_EQ(good.status, "Chain log verified.");
  EXPECT_EQ(good.report,
            "segment 1: VERIFIED, signature covers 120 byte(s), key 0123456789abcdef\n"
            "Segment 2 is this run's open segment: it is sealed when the program closes.");

  auto newest = segment(2, S::NotSealed, K::NotSealed);
  newest.entries = 7;
  v.segments = {ok, newest};
  auto unprotected = build_verify_report(v);
  EXPECT_EQ(unprotected.failures, 0u);
  EXPECT_EQ(unprotected.unprotected, 1u);
  EXPECT_EQ(unprotected.status, "Chain log: 1 segment(s) not protected by a signature of the expected key.");
  EXPECT_EQ(unprotected.report,
            "segment 1: VERIFIED, signature covers 120 byte(s), key 0123456789abcdef\n"
            "Verified through segment 1; segment 2 is not sealed: its 7 entries are not protected by a signature.");

  auto stripped = segment(1, S::UndeclaredUnsealed, K::NotSealed);
  auto bad = segment(2, S::Invalid, K::Invalid);
  bad.verdict.reason = "signature wrong length";
  bad.chain_problem = "its header does not match the previous segment's signature";
  auto unreadable = segment(3, S::Unreadable, K::Unreadable);
  unreadable.verdict.reason = "io error: Permission denied";
  auto missing = segment(4, S::Missing, K::NotSealed);
  auto found = segment(5, S::FoundUnsealed, K::NotSealed);
  found.entries = 2;
  v.segments = {stripped, bad, unreadable, missing, found, segment(6, S::OpenThisRun, K::NotSealed)};
  v.verified_through = 0;
  auto r = build_verify_report(v);
  EXPECT_EQ(r.failures, 4u);
  EXPECT_EQ(r.status, "Chain log: 4 segment(s) failed verification.");
  EXPECT_EQ(r.report,
            "4 of 6 segment(s) FAILED verification.\n"
            "segment 1: NOT SEALED - a later segment follows it and does not record it as found without a seal.\n"
            "segment 2: SIGNATURE INVALID - signature wrong length. It was altered after signing.\n"
            "segment 2: CHAIN BROKEN - its header does not match the previous segment's signature.\n"
            "segment 3: could not be verified - io error: Permission denied\n"
            "segment 4: MISSING - the chain has a gap here; its file is not in the log folder.\n"
            "Segment 5 was found without a seal: its 2 entries are not protected by a signature.\n"
            "Segment 6 is this run's open segment: it is sealed when the program closes.");
  // No segment at all is never "verified".
  const auto none = build_verify_report({});
  EXPECT_TRUE(none.no_log);
  EXPECT_EQ(none.status, "No chain-of-custody log was found for this evidence file.");
  EXPECT_EQ(none.report, "No chain-of-custody log was found for this evidence file.");
}

}  // namespace
}  // namespace halvoren::integrity
