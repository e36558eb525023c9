// The contact graph: keys, display choice, counting, ranking, the message
// lists, the layout's bounds and its determinism, and the panel helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "src/comm_walk/tests/filetime.hpp"
#include "src/comm_walk/contact_graph.hpp"

using namespace halvoren::comm_walk;
using halvoren::comm_walk::testing::ft;

namespace {

// Subject and date may be left out by tests that look only at people and counts; the date is then
// 0.
StoredMeta rec(std::string from, std::string to, std::string subject = "", std::int64_t date = 0) {
  return {std::move(from), std::move(to), std::move(subject), date};
}

// The counting, ranking, lists and edges told the plain way, with a map of
// every contact and every pair (what the graph is built to avoid holding).
CommMapGraph plain_graph(const std::vector<StoredMeta>& records) {
  struct C {
    CommMapNode node;
    std::vector<std::size_t> list;
  };
  // The map iterates its keys in byte order, which later decides between contacts of equal total.
  // Its references and pointers also stay valid as it grows, so the ranking can point into it.
  std::map<std::string, C> by_key;
  std::map<std::pair<std::string, std::string>, std::uint64_t> pairs;
  std::uint64_t mapped = 0;
  // Finds or creates the contact of a key and lets each further text compete to become its display
  // text.
  auto upsert = [&](const std::string& key, std::string_view raw) -> C& {
    const std::string r(trim_white(raw));
    auto [it, fresh] = by_key.try_emplace(key);
    C& c = it->second;
    if (fresh) {
      c.node.key = key;
      c.node.display = r.empty() ? key : r;
    } else if (!r.empty()) {
      // A text with both "<" and "@" beats one without, whatever their lengths. Between two of the
      // same kind only a strictly longer one wins, so the earlier text stays on equal length.
      auto rich = [](const std::string& t) { return t.find('<') != t.npos && t.find('@') != t.npos; };
      if ((rich(r) && !rich(c.node.display)) || (rich(r) == rich(c.node.display) && r.size() > c.node.display.size()))
        c.node.display = r;
    }
    return c;
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string ka = contact_key(records[i].from_display), kb = contact_key(records[i].to_display);
    // A record with one blank side is left out entirely: the other side gains no contact and no
    // count from it.
    if (ka.empty() || kb.empty()) continue;
    ++mapped;
    C& a = upsert(ka, records[i].from_display);
    // Mail to oneself counts as sent and as received, so the total rises by 2, but it is listed
    // once and makes no pair.
    if (ka == kb) {
      ++a.node.sent, ++a.node.received, a.node.total += 2;
      a.list.push_back(i);
      continue;
    }
    ++a.node.sent, ++a.node.total;
    a.list.push_back(i);
    C& b = upsert(kb, records[i].to_display);
    ++b.node.received, ++b.node.total;
    b.list.push_back(i);
    // Ordering the two keys gives both directions the same entry: a@x to b@y and b@y to a@x
    // together weigh 2.
    ++pairs[std::minmax(ka, kb)];
  }
  std::vector<C*> order;
  for (auto& [k, c] : by_key) order.push_back(&c);
  // The stable sort keeps the map's key order among equal totals, so the smaller key ranks first.
  // The cut comes after all counting, which is why messages of dropped contacts remain in
  // messages_mapped.
  std::stable_sort(order.begin(), order.end(), [](C* x, C* y) { return x->node.total > y->node.total; });
  if (order.size() > kMaxNodes) order.resize(kMaxNodes);
  CommMapGraph g;
  g.messages_mapped = mapped;
  std::map<std::string, std::uint64_t> index;
  for (C* c : order) {
    // The size before the push is the position this contact takes; edges refer to it by that
    // number.
    index[c->node.key] = g.nodes.size();
    g.nodes.push_back(c->node);
    // The list holds record numbers in rising order, so the stable sort leaves records of one date
    // in record order. Sorting must come before the cut, or the newest messages could be lost.
    std::stable_sort(c->list.begin(), c->list.end(),
                     [&](std::size_t x, std::size_t y) { return records[x].date_filetime > records[y].date_filetime; });
    if (c->list.size() > kMaxContactMessages) c->list.resize(kMaxContactMessages);
    std::vector<CommMapMessage> msgs;
    // The sender's text is used in the recipient's list too, and it is the record's own text
    // rather than the chosen display text.
    for (std::size_t r : c->list) msgs.push_back({records[r].from_display, records[r].subject, records[r].date_filetime});
    g.contact_messages.push_back(std::move(msgs));
  }
  // An edge needs both ends among the kept contacts. The pair was ordered by key but the edge is
  // ordered by rank, so the smaller index has to be picked again.
  for (const auto& [p, w] : pairs)
    if (index.contains(p.first) && index.contains(p.second))
      g.edges.push_back({std::min(index[p.first], index[p.second]), std::max(index[p.first], index[p.second]), w});
  std::sort(g.edges.begin(), g.edges.end(), [](const CommMapEdge& x, const CommMapEdge& y) {
    return x.weight != y.weight ? x.weight > y.weight : std::make_pair(x.a, x.b) < std::make_pair(y.a, y.b);
  });
  // Both maxima cover only what the graph keeps, not the dropped contacts or their connections.
  for (const auto& n : g.nodes) g.max_total = std::max(g.max_total, n.total);
  for (const auto& e : g.edges) g.max_weight = std::max(g.max_weight, e.weight);
  return g;
}


}  // namespace

// Brackets count only with an "@" between them. With several bracketed addresses the key runs from
// the first "<" to the last ">", so "Ann <ann@x>; Ben <ben@y>" stays one contact. The no-break and
// ideographic spaces are trimmed like ASCII white space.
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
  // Each record lacks at least one side, a single space counting as blank. Comparing with a
  // default graph also checks that no message was counted.
  const auto g = build_comm_map({rec("", "a@x"), rec("a@x", " "), rec("", "")});
  EXPECT_EQ(g, CommMapGraph{});
}

TEST(ContactGraph, SelfMailCountsOnceAsOneNode) {
  // Both texts give the key a@x, although only the first has brackets. A single node sits at the
  // centre of the unit square.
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
  // One message gives each side a total of 1 and appears in both lists, with the sender's text in
  // its original case.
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

// The plain "ann@x" gives way to "Ann Lee <ann@x>". "A <ann@x>" is of the same kind but shorter,
// and the last text is longer but has no "<", so neither replaces it.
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
  // Ties go to the smaller key, so this contact ranks behind all others and is the first to fall
  // to the limit.
  rs.push_back(rec("zz@x", "owner@x"));  // total 1, like c100, but the larger key
  const auto g = build_comm_map(rs);
  EXPECT_EQ(g.nodes.size(), kMaxNodes);
  EXPECT_EQ(g.contact_messages.size(), kMaxNodes);
  // The 60 senders give 1 + 2 + ... + 60 = 1830 messages and zz@x one more. All 1831 count,
  // including those of contacts that were not kept.
  EXPECT_EQ(g.messages_mapped, rs.size());
  EXPECT_EQ(g.nodes[0].key, "owner@x");
  EXPECT_EQ(g.max_total, g.nodes[0].total);
  for (const auto& n : g.nodes) EXPECT_NE(n.key, "zz@x");
  // Edge ends are positions among the kept nodes, smaller first, so no edge may point at a dropped
  // contact.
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
  // Two messages share the newest date 1599, and each later place is one older: place k holds 1600
  // - k, so the last one, place 499, holds 1101.
  EXPECT_EQ(list.back().date_filetime, 1000 + 600 - 499);
  // The total still counts all 601 messages; only the list is cut.
  EXPECT_EQ(g.nodes[0].total, 601u);
}

TEST(ContactGraph, LayoutStaysInBoundsAndIsBitIdenticalForEqualInput) {
  std::vector<StoredMeta> rs;
  // All 80 people send something, so there are more contacts than the graph keeps. Some mail goes
  // to its own sender: the one message of p0 does.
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
    // Comparing bytes is stricter than comparing floats, which would take 0.0 and -0.0 as equal.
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

TEST(ContactGraph, EqualsThePlainCountingOnManyRandomRecords) {
  // Many more contacts than are kept, self-mail, ties, empty sides, mixed
  // case, texts beyond ASCII (not folded; ordered as bytes) and display
  // texts of both kinds.
  std::mt19937 rng(19);
  for (int round = 0; round < 4; ++round) {
    std::vector<StoredMeta> records;
    // The rounds draw from 20, 80, 140 and 200 people.
    const int people = 20 + round * 60;
    auto person = [&](int k) {
      switch (rng() % 6) {
        case 5: return std::string(k % 2 ? "\u00D6konom " : "\u00F6KONOM ") + std::to_string(k % 7);
        case 0: return "Person " + std::to_string(k) + " <P" + std::to_string(k) + "@X.org>";
        case 1: return "p" + std::to_string(k) + "@x.org";
        case 2: return " p" + std::to_string(k) + "@X.ORG (Person " + std::to_string(k) + ")";
        case 3: return std::string(rng() % 7 == 0 ? "" : "Person " + std::to_string(k % 9));
        default: return "P" + std::to_string(k) + " <p" + std::to_string(k) + "@x.org>";
      }
    };
    // The compiler chooses the order in which the arguments draw from the generator, so records
    // can differ between builds; both graphs still come from the same vector. Dates run from -20
    // to 379, so 3000 records share many of them, and the cast before the subtraction keeps the
    // negative ones from wrapping.
    for (int i = 0; i < 3000; ++i)
      records.push_back(rec(person(static_cast<int>(rng() % people)), person(static_cast<int>(rng() % people)),
                            "s" + std::to_string(rng() % 50), static_cast<std::int64_t>(rng() % 400) - 20));
    CommMapGraph g = build_comm_map(records);
    CommMapGraph want = plain_graph(records);
    // Equal weights: the plain sort orders them by their ends; the graph's
    // order among equals is its own but fixed. Compare as sets there.
    auto by_ends = [](std::vector<CommMapEdge> e) {
      std::sort(e.begin(), e.end(), [](const auto& x, const auto& y) { return std::tie(x.a, x.b) < std::tie(y.a, y.b); });
      return e;
    };
    EXPECT_EQ(by_ends(g.edges), by_ends(want.edges)) << round;
    // Sorting by ends hides the graph's own edge order, so the falling weights are checked
    // separately.
    for (std::size_t i = 1; i < g.edges.size(); ++i) EXPECT_GE(g.edges[i - 1].weight, g.edges[i].weight);
    ASSERT_EQ(g.nodes.size(), want.nodes.size()) << round;
    for (std::size_t i = 0; i < g.nodes.size(); ++i) {
      EXPECT_EQ(g.nodes[i].key, want.nodes[i].key) << round << " " << i;
      EXPECT_EQ(g.nodes[i].display, want.nodes[i].display) << round << " " << i;
      EXPECT_EQ(std::tie(g.nodes[i].sent, g.nodes[i].received, g.nodes[i].total),
                std::tie(want.nodes[i].sent, want.nodes[i].received, want.nodes[i].total));
    }
    // The lists must match exactly, including the order of messages with equal dates.
    EXPECT_EQ(g.contact_messages, want.contact_messages) << round;
    EXPECT_EQ(std::tie(g.messages_mapped, g.max_total, g.max_weight),
              std::tie(want.messages_mapped, want.max_total, want.max_weight));
  }
}

TEST(ContactPanel, DateTextShortenAndLabels) {
  // Seconds are cut, not rounded: 09:05:59 shows as 09:05. Zero and times before 1970 show as "-",
  // while the first moment of 1970 is still a date.
  EXPECT_EQ(format_message_date(ft(2024, 3, 7, 9, 5, 59)), "2024-03-07 09:05");
  EXPECT_EQ(format_message_date(0), "-");
  EXPECT_EQ(format_message_date(ft(1969, 12, 31, 23, 59, 59)), "-");
  EXPECT_EQ(format_message_date(ft(1970, 1, 1)), "1970-01-01 00:00");
  EXPECT_EQ(shorten_with_ellipsis("abcdef", 6), "abcdef");
  EXPECT_EQ(shorten_with_ellipsis("abcdefg", 6), "abcdef\u2026");
  // The limit counts characters, not bytes; each of these letters takes two bytes in UTF-8.
  EXPECT_EQ(shorten_with_ellipsis("ÄÖÜäöüß", 3), "ÄÖÜ\u2026");
  // The label is the name before the brackets, the address inside them when there is no name, or
  // the part before "@" of a bare address. A text of 24 characters fits whole, one of 30 is cut.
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
  // Falling order is not the rising order reversed: "b" stays before "A" in both, as their dates
  // are equal.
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
  // Only the place of "alpha" is checked; the order of the two Greek spellings is left open.
  sorted = {{"", "Σοφός", 0}, {"", "σοφόσ", 0}, {"", "alpha", 0}};
  sort_contact_messages(sorted, ContactListColumn::Subject, true);
  EXPECT_EQ(sorted[0].subject, "alpha");
}

TEST(ContactRecords, TextsOfEverySizeReadBackAcrossTheirChunks) {
  // Texts that fill a chunk to its end, cross where one ends, are longer
  // than a chunk, or empty; each people text kept once.
  MetaList m;
  std::vector<StoredMeta> want;
  const std::size_t sizes[] = {0, 1, 700000, 400000, (1u << 20) - 1, 1, 3u << 20, 5, 0, 1u << 20, 2};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    // Each record has its own letter, so a text read from the wrong place shows up as a difference
    // and not just as a wrong length.
    const std::string subject(sizes[i], static_cast<char>('a' + i));
    const std::string from = i % 3 ? std::string(sizes[i] / 2, static_cast<char>('A' + i)) : "Ann <a@x>";
    want.push_back({from, "Bob", subject, static_cast<std::int64_t>(i)});
    m.add(want.back());
  }
  ASSERT_EQ(m.size(), want.size());
  // Reading starts only after everything was added, so this also shows that later texts leave the
  // earlier ones intact.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(m.at(i), want[i]) << i;
  // Records 0 and 3 both have "Ann <a@x>" as sender, and all have "Bob" as recipient; equal texts
  // must get one id even with others added between them.
  EXPECT_EQ(m.from_id(0), m.from_id(3));
  EXPECT_EQ(m.to_id(1), m.to_id(9));
  EXPECT_EQ(m.person(m.from_id(6)), want[6].from_display);
}
