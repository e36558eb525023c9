// The contact graph: keys, display choice, counting, ranking, the message
// lists, the layout's bounds and its determinism, and the panel helpers.
#include <gtest/gtest.h>

#include <cstring>

#include "src/comm_walk/tests/filetime.hpp"
#include "src/comm_walk/contact_graph.hpp"

using namespace halvoren::comm_walk;
using halvoren::comm_walk::testing::ft;

namespace {

StoredMeta rec(std::string from, std::string to, std::string subject = "", std::int64_t date = 0) {
  return {std::move(from), std::move(to), std::move(subject), date};
}


}  // namespace

TEST(ContactKey, ExamplesAndEdgeCases) {
  const std::pair<const char*, const char*> cases[] = {
      {"Alice Smith <Alice@Host>", "alice@host"},
      {"Bob Jones", "bob jones"},
      {"(a@b), c@d", "a@b"},
      {"Ann <ann@x>; Ben <ben@y>", "ann@x>; ben <ben@y"},
      {"  \t ", ""},
      {"", ""},
      {"\u00a0ANN@X\u3000", "ann@x"},
      {"<>", "<>"},                       // nothing between the brackets: the whole text
      {"Name <no-at-here>", "name <no-at-here>"},  // no "@" anywhere: the whole text
      {"Name <nobody> x@Y", "x@y"},       // brackets without "@": the first token with one
      {"ÄBC <Q@R>", "q@r"},
      {"ÄBC", "Äbc"},                     // only A to Z are lowered
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(contact_key(in), want) << in;
}

TEST(ContactGraph, EmptyAndSkippedRecordsGiveTheEmptyGraph) {
  EXPECT_EQ(build_comm_map(std::vector<StoredMeta>{}), CommMapGraph{});
  const auto g = build_comm_map({rec("", "a@x"), rec("a@x", " "), rec("", "")});
  EXPECT_EQ(g, CommMapGraph{});
}

TEST(ContactGraph, SelfMailCountsOnceAsOneNode) {
  const auto g = build_comm_map({rec("A <a@x>", "a@x", "s", 5)});
  ASSERT_EQ(g.nodes.size(), 1u);
  EXPECT_EQ(g.nodes[0].sent, 1u);
  EXPECT_EQ(g.nodes[0].received, 1u);
  EXPECT_EQ(g.nodes[0].total, 2u);
  EXPECT_TRUE(g.edges.empty());
  EXPECT_EQ(g.messages_mapped, 1u);
  EXPECT_EQ(g.contact_messages[0].size(), 1u);
  EXPECT_EQ(g.nodes[0].x, 0.5f);
  EXPECT_EQ(g.nodes[0].y, 0.5f);
  EXPECT_EQ(g.max_total, 2u);
}

TEST(ContactGraph, TwoContactsOneEdgeBothListsAndDirectionsMerge) {
  auto g = build_comm_map({rec("Ann <ANN@x>", "Bob", "hi", 7)});
  ASSERT_EQ(g.nodes.size(), 2u);
  EXPECT_EQ(g.nodes[0].key, "ann@x");  // equal totals: the smaller key first
  EXPECT_EQ(g.nodes[1].key, "bob");
  EXPECT_EQ(g.nodes[0].total, 1u);
  EXPECT_EQ(g.nodes[1].total, 1u);
  ASSERT_EQ(g.edges.size(), 1u);
  EXPECT_EQ(g.edges[0], (CommMapEdge{0, 1, 1}));
  EXPECT_EQ(g.contact_messages[0], g.contact_messages[1]);
  EXPECT_EQ(g.contact_messages[0][0], (CommMapMessage{"Ann <ANN@x>", "hi", 7}));

  g = build_comm_map({rec("a@x", "b@y"), rec("b@y", "a@x")});
  ASSERT_EQ(g.edges.size(), 1u);
  EXPECT_EQ(g.edges[0].weight, 2u);
  EXPECT_EQ(g.max_weight, 2u);
}

TEST(ContactGraph, DisplayTextRichReplacesPlainLongerReplacesEqualKind) {
  const auto g = build_comm_map({
      rec("ann@x", "z@z"),
      rec("Ann Lee <ann@x>", "z@z"),
      rec("A <ann@x>", "z@z"),
      rec("ann@x (Ann Lee Smith-Jones)", "z@z"),
  });
  ASSERT_EQ(g.nodes[0].key, "ann@x");
  EXPECT_EQ(g.nodes[0].display, "Ann Lee <ann@x>");
}

TEST(ContactGraph, SixtyOneContactsKeepSixtyAndStillCountTheMessages) {
  std::vector<StoredMeta> rs;
  // Contact cNN sends NN+1 messages to the owner, whose total is largest.
  for (int i = 0; i < 60; ++i)
    for (int k = 0; k <= i; ++k) rs.push_back(rec("c" + std::to_string(100 + i) + "@x", "owner@x"));
  rs.push_back(rec("zz@x", "owner@x"));  // total 1, like c100, but the larger key
  const auto g = build_comm_map(rs);
  EXPECT_EQ(g.nodes.size(), kMaxNodes);
  EXPECT_EQ(g.contact_messages.size(), kMaxNodes);
  EXPECT_EQ(g.messages_mapped, rs.size());
  EXPECT_EQ(g.nodes[0].key, "owner@x");
  EXPECT_EQ(g.max_total, g.nodes[0].total);
  for (const auto& n : g.nodes) EXPECT_NE(n.key, "zz@x");
  for (const auto& e : g.edges) {
    EXPECT_LT(e.a, e.b);
    EXPECT_LT(e.b, g.nodes.size());
  }
  for (std::size_t i = 1; i < g.edges.size(); ++i) EXPECT_GE(g.edges[i - 1].weight, g.edges[i].weight);
}

TEST(ContactGraph, ListsKeepTheFiveHundredNewestNewestFirst) {
  std::vector<StoredMeta> rs;
  for (int i = 0; i < 600; ++i) rs.push_back(rec("a@x", "b@y", "m" + std::to_string(i), 1000 + i));
  rs.push_back(rec("a@x", "b@y", "same-1", 1599));  // equal date to the newest: record order kept
  const auto g = build_comm_map(rs);
  const auto& list = g.contact_messages[0];
  ASSERT_EQ(list.size(), kMaxContactMessages);
  EXPECT_EQ(list[0].subject, "m599");
  EXPECT_EQ(list[1].subject, "same-1");
  EXPECT_EQ(list.back().date_filetime, 1000 + 600 - 499);
  EXPECT_EQ(g.nodes[0].total, 601u);
}

TEST(ContactGraph, LayoutStaysInBoundsAndIsBitIdenticalForEqualInput) {
  std::vector<StoredMeta> rs;
  for (int i = 0; i < 80; ++i)
    for (int k = 0; k < 1 + i % 7; ++k)
      rs.push_back(rec("p" + std::to_string(i) + "@x", "p" + std::to_string((i * 7 + k) % 80) + "@x"));
  const auto a = build_comm_map(rs), b = build_comm_map(rs);
  ASSERT_EQ(a.nodes.size(), kMaxNodes);
  EXPECT_EQ(a.nodes[0].x, 0.5f);
  EXPECT_EQ(a.nodes[0].y, 0.5f);
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    EXPECT_GE(a.nodes[i].x, 0.03f);
    EXPECT_LE(a.nodes[i].x, 0.97f);
    EXPECT_GE(a.nodes[i].y, 0.03f);
    EXPECT_LE(a.nodes[i].y, 0.97f);
    EXPECT_EQ(std::memcmp(&a.nodes[i].x, &b.nodes[i].x, sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(&a.nodes[i].y, &b.nodes[i].y, sizeof(float)), 0);
  }
  EXPECT_EQ(a, b);
  // Two nodes: the second moves away from its start but stays inside.
  const auto two = build_comm_map({rec("a@x", "b@y")});
  EXPECT_EQ(two.nodes[0].x, 0.5f);
  EXPECT_GE(two.nodes[1].x, 0.03f);
  EXPECT_LE(two.nodes[1].x, 0.97f);
}

TEST(ContactPanel, DateTextShortenAndLabels) {
  EXPECT_EQ(format_message_date(ft(2024, 3, 7, 9, 5, 59)), "2024-03-07 09:05");
  EXPECT_EQ(format_message_date(0), "-");
  EXPECT_EQ(format_message_date(ft(1969, 12, 31, 23, 59, 59)), "-");
  EXPECT_EQ(format_message_date(ft(1970, 1, 1)), "1970-01-01 00:00");
  EXPECT_EQ(shorten_with_ellipsis("abcdef", 6), "abcdef");
  EXPECT_EQ(shorten_with_ellipsis("abcdefg", 6), "abcdef\u2026");
  EXPECT_EQ(shorten_with_ellipsis("ÄÖÜäöüß", 3), "ÄÖÜ\u2026");
  const std::pair<CommMapNode, const char*> labels[] = {
      {{"ann@x", "Ann Lee <ann@x>"}, "Ann Lee"},
      {{"bob@y", "bob@y"}, "bob"},
      {{"c@z", "<c@z>"}, "c@z"},
      {{"k", std::string(30, 'n')}, "nnnnnnnnnnnnnnnnnnnnnnn\u2026"},
      {{"k", std::string(24, 'n')}, "nnnnnnnnnnnnnnnnnnnnnnnn"},
  };
  for (const auto& [node, want] : labels) EXPECT_EQ(node_label(node, false), want) << node.display;
  EXPECT_EQ(node_label({"o@x", "Owner <o@x>"}, true), "Owner (owner)");
}

TEST(ContactPanel, SortsAreStableAndIgnoreCase) {
  std::vector<CommMapMessage> list = {{"b", "x", 2}, {"A", "y", 2}, {"c", "z", 1}};
  auto sorted = list;
  sort_contact_messages(sorted, ContactListColumn::Date, true);
  EXPECT_EQ(sorted[0].from_display, "c");
  EXPECT_EQ(sorted[1].from_display, "b");  // equal dates keep their order
  EXPECT_EQ(sorted[2].from_display, "A");
  sorted = list;
  sort_contact_messages(sorted, ContactListColumn::Date, false);
  EXPECT_EQ(sorted[0].from_display, "b");
  EXPECT_EQ(sorted[1].from_display, "A");
  sorted = list;
  sort_contact_messages(sorted, ContactListColumn::From, false);
  EXPECT_EQ(sorted[0].from_display, "c");
  EXPECT_EQ(sorted[2].from_display, "A");
  sorted = {{"", "Σοφός", 0}, {"", "σοφόσ", 0}, {"", "alpha", 0}};
  sort_contact_messages(sorted, ContactListColumn::Subject, true);
  EXPECT_EQ(sorted[0].subject, "alpha");
}
