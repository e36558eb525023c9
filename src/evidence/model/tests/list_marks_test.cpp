// Marking from the message list: the store's change and the custody lines
// each command owes.
#include "src/evidence/model/list_marks.hpp"

#include <gtest/gtest.h>

namespace halvoren::browser {
namespace {

// A single toggle owes one custody line even when the mark already stands: the second marking
// reports changed 0 but still gives MARK_MESSAGE. The target is written in decimal, so 0x2024
// appears as 8228 (8192 + 36).
TEST(ListMarks, ToggleNamesItsMessageAlsoWhenNothingChanged) {
  marks::MarkStore store = marks::new_mark_store();
  auto a = toggle_message_mark(store, 0x2024, true);
  EXPECT_EQ(a.changed, 1u);
  ASSERT_EQ(a.custody.size(), 1u);
  EXPECT_EQ(a.custody[0].action, "MARK_MESSAGE");
  EXPECT_EQ(a.custody[0].target, "node_id=8228");
  auto again = toggle_message_mark(store, 0x2024, true);
  EXPECT_EQ(again.changed, 0u);
  ASSERT_EQ(again.custody.size(), 1u);
  EXPECT_EQ(again.custody[0].action, "MARK_MESSAGE");
  auto off = toggle_message_mark(store, 0x2024, false);
  EXPECT_EQ(off.changed, 1u);
  EXPECT_EQ(off.custody[0].action, "UNMARK_MESSAGE");
  EXPECT_FALSE(marks::is_marked(store, 0x2024));
}

// The first custody line sums up the command and the following ones name single messages. Id 2 is
// marked beforehand, so of the three ids given only 1 and 3 change: count=3, changed=2, and three
// lines in all.
TEST(ListMarks, RangeWritesItsCountThenOnlyTheMessagesItChanged) {
  marks::MarkStore store = marks::new_mark_store();
  toggle_message_mark(store, 2, true);
  auto r = mark_messages(store, {1, 2, 3}, true, "range");
  EXPECT_EQ(r.changed, 2u);
  ASSERT_EQ(r.custody.size(), 3u);
  EXPECT_EQ(r.custody[0].action, "MARK_RANGE");
  EXPECT_EQ(r.custody[0].target, "count=3");
  EXPECT_EQ(r.custody[0].detail, "changed=2 from=range");
  EXPECT_EQ(r.custody[1].target, "node_id=1");
  EXPECT_EQ(r.custody[2].target, "node_id=3");
  EXPECT_EQ(r.custody[1].detail, "from=range");
  // Id 4 was never marked, so unmarking four ids changes three. That gives the UNMARK_RANGE line
  // plus one line for each of 1, 2 and 3.
  auto u = mark_messages(store, {1, 2, 3, 4}, false, "select-all");
  EXPECT_EQ(u.changed, 3u);
  EXPECT_EQ(u.custody[0].action, "UNMARK_RANGE");
  EXPECT_EQ(u.custody[0].target, "count=4");
  EXPECT_EQ(u.custody.size(), 4u);
  EXPECT_EQ(marked_in(store, {1, 2, 3, 4}), 0u);
  toggle_message_mark(store, 4, true);
  // Only ids that are both in the given list and marked count: 4 is marked and 1 is not, so the
  // result is 1.
  EXPECT_EQ(marked_in(store, {1, 4}), 1u);
  EXPECT_EQ(marked_in(store, {1, 2}), 0u);
}

}  // namespace
// Inserts each case's batches one after another into one set and compares the iteration order, the
// size and the lookups. The last case puts 0x80000000 and 0xFFFFFFFF after 0, which a signed
// comparison of the ids would get wrong.
TEST(NodeIdSet, BatchesInAnyOrderHoldEachIdOnceSorted) {
  struct Case {
    std::vector<std::vector<std::uint32_t>> batches;
    std::vector<std::uint32_t> want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{5, 1, 3}}, {1, 3, 5}},
      {{{1, 2}, {3, 4}}, {1, 2, 3, 4}},                    // later batch after the earlier
      {{{7, 9}, {2, 8, 2}, {9, 1}}, {1, 2, 7, 8, 9}},      // interleaved, repeated within and across
      {{{4, 4, 4}, {}, {4}}, {4}},
      {{{0xFFFFFFFFu, 0}, {0x80000000u}}, {0, 0x80000000u, 0xFFFFFFFFu}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    NodeIdSet set;
    for (const auto& b : cases[c].batches) set.insert(b.begin(), b.end());
    EXPECT_EQ(std::vector<std::uint32_t>(set.begin(), set.end()), cases[c].want) << c;
    EXPECT_EQ(set.size(), cases[c].want.size()) << c;
    for (std::uint32_t id : cases[c].want) EXPECT_TRUE(set.contains(id)) << c << " " << id;
    // 6 is in none of the batches; it falls past the end of some sets and into a gap of others,
    // such as between 2 and 7.
    EXPECT_FALSE(set.contains(6)) << c;
  }
}

}  // namespace halvoren::browser
