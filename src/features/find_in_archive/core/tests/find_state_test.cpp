// The Find in Archive window's rules without a window: the label of a
// start, what enables a start, the intake of a frame's events, the shown
// list's filter and order, the list's keys with their marks and custody
// lines, the preview's highlighting and the recent searches.
#include <gtest/gtest.h>

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/testing/testing.hpp"
#include "src/features/find_in_archive/core/find_state.hpp"

using namespace halvoren;
using namespace halvoren::find_in_archive;
using archive_search::QuerySyntax;

namespace {

SearchHit hit(std::uint32_t node, std::string subject, std::int64_t received = 0, std::string sender = {}) {
  SearchHit h;
  h.node_id = node;
  h.folder_ref = 1;
  h.subject = std::move(subject);
  h.received = received;
  h.sender = std::move(sender);
  h.folder = "Inbox";
  return h;
}

// A compact list of `hits`.
SharedHits list_of(const std::vector<SearchHit>& hits) {
  auto list = std::make_shared<HitList>();
  list->add(hits);
  return list;
}

// A finished search's hits with every text kept, as a search of few hits
// leaves them.
FindState with_hits(std::vector<SearchHit> hits) {
  FindState s;
  s.hits = list_of(hits);
  for (std::size_t i = 0; i < hits.size(); ++i) s.texts.emplace(i, hits[i]);
  s.order = HitOrder::AsFound;
  refresh_visible_hits(s);
  return s;
}

std::vector<std::uint32_t> shown_nodes(const FindState& s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i : s.visible) out.push_back(s.hits->node_id(i));
  return out;
}

// A marks store of its own folder (never the user's).
struct TempMarks {
  halvoren::testing::TempDir dir;
  marks::MarkStore store = [this] {
    marks::MarkStore m = marks::new_mark_store();
    m.marks_dir = dir.path();
    return m;
  }();
};

}  // namespace

TEST(FindQueryLabel, ModesAndTerms) {
  struct Case {
    QuerySyntax syntax;
    bool all;
    std::vector<std::string> terms;
    std::string label;
  };
  const Case cases[] = {
      {QuerySyntax::Keywords, false, {"invoice"}, "invoice"},
      {QuerySyntax::Keywords, false, {"invoice", "wire"}, "invoice, wire [ANY]"},
      {QuerySyntax::Keywords, true, {"invoice"}, "invoice [ALL]"},
      {QuerySyntax::Keywords, true, {"invoice", "wire"}, "invoice, wire [ALL]"},
      {QuerySyntax::Phrase, false, {"wire transfer"}, "\"wire transfer\" [PHRASE]"},
      {QuerySyntax::Regex, false, {"inv\\d+"}, "inv\\d+ [REGEX]"},
      {QuerySyntax::Advanced, false, {"subject:inv AND NOT body:x"}, "subject:inv AND NOT body:x [QUERY]"},
  };
  for (const auto& c : cases) {
    archive_search::KeywordInput in;
    in.syntax = c.syntax;
    in.all_words = c.all;
    EXPECT_EQ(query_label(in, c.terms), c.label);
  }
}

TEST(FindStart, EnabledOnlyWithSomethingToSearchInSomeField) {
  struct Case {
    std::string text;
    QuerySyntax syntax;
    bool fields;
    bool list;
    bool allowed;
  };
  const Case cases[] = {
      {"invoice", QuerySyntax::Keywords, true, false, true},
      {"   ", QuerySyntax::Keywords, true, false, false},
      {"   ", QuerySyntax::Keywords, true, true, true},   // a loaded term list
      {"   ", QuerySyntax::Advanced, true, true, false},  // not for a query
      {"invoice", QuerySyntax::Keywords, false, false, false},
      {"subject:x", QuerySyntax::Advanced, false, false, true},  // the query names its fields
  };
  for (const auto& c : cases) {
    FindState s;
    s.input.text = c.text;
    s.input.syntax = c.syntax;
    if (!c.fields) s.options.subject = s.options.body = s.options.from_to = s.options.attach = false;
    if (c.list) s.input.term_list = archive_search::TermList{"terms.txt", {"alpha"}};
    EXPECT_EQ(start_allowed(s), c.allowed) << "'" << c.text << "'";
  }
}

TEST(FindStart, GrantedStartResetsResultsAndAnInvalidQueryStartsNothing) {
  FindState s = with_hits({hit(1, "a"), hit(2, "b")});
  s.result_filter = "a";
  s.selected = HitRef{1, 1};
  s.mark_anchor = 0;
  s.input.text = "wire, invoice";
  auto r = prepare_start(s, std::chrono::steady_clock::now());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->terms, (std::vector<std::string>{"wire", "invoice"}));
  EXPECT_EQ(r->label, "wire, invoice [ANY]");
  EXPECT_EQ(s.last_query, r->label);
  EXPECT_TRUE(s.hits->empty());
  EXPECT_TRUE(s.result_filter.empty());
  EXPECT_FALSE(s.selected);
  EXPECT_FALSE(s.mark_anchor);
  EXPECT_TRUE(s.running);

  FindState q;
  q.input.text = "subject:(";
  q.input.syntax = QuerySyntax::Advanced;
  EXPECT_FALSE(prepare_start(q, std::chrono::steady_clock::now()));
  EXPECT_FALSE(q.running);
  EXPECT_NE(q.outcome.find("Search failed"), std::string::npos);
}

TEST(FindEvents, AtMost128AFrameAndTheFinalEventWritesTheOutcome) {
  FindState s;
  auto [tx, rx] = platform::make_channel<SearchEvent>();
  s.events = std::move(rx);
  s.cancel = platform::CancelFlag();
  s.running = true;
  for (int i = 0; i < 299; ++i) tx.send(archive_search::SearchBatch{{hit(static_cast<std::uint32_t>(i), "s")}});
  archive_search::SearchFinished fin;
  fin.checked = 500;
  fin.hits = 299;
  fin.unread = 2;
  fin.skipped_folders = {"Archive (3 messages not searched)"};
  tx.send(fin);
  EXPECT_EQ(take_search_events(s), 128u);
  EXPECT_EQ(take_search_events(s), 128u);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(take_search_events(s), 44u);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.events);
  EXPECT_FALSE(s.cancel);
  EXPECT_EQ(s.hits->size(), 299u);
  EXPECT_EQ(s.outcome,
            "Search complete. 299 matches from 500 checked messages. 2 messages could not be read.\n"
            "Archive (3 messages not searched)");
  ASSERT_EQ(s.recent.size(), 1u);
  EXPECT_EQ(s.recent[0].hits, s.hits);  // the same list
}

// The final line: a stop beats the limit; transcript hits count among the
// shown matches, while a limit line names the scan's own total.
TEST(FindEvents, OutcomeOfStopLimitAndSpokenHits) {
  struct Case {
    const char* what;
    bool stopped, limit;
    std::string outcome;
  };
  const Case cases[] = {
      {"complete", false, false, "Search complete. 42 matches from 900 checked messages."},
      {"limit", false, true,
       "Result limit reached. 30 matches from 900 checked messages. Narrow your search to continue."},
      {"stop beats the limit", true, true, "Search stopped. Partial results: 42 matches from 900 checked messages."},
  };
  for (const Case& c : cases) {
    FindState s;
    auto [tx, rx] = platform::make_channel<SearchEvent>();
    s.events = std::move(rx);
    s.cancel = platform::CancelFlag();
    s.running = true;
    std::vector<SearchHit> spoken;
    for (std::uint32_t i = 0; i < 12; ++i) {
      SearchHit h = hit(1000 + i, "talk.wav");
      h.badge = archive_search::HitBadge::Spoken;
      spoken.push_back(h);
    }
    tx.send(archive_search::SearchBatch{spoken});
    std::vector<SearchHit> scanned;
    for (std::uint32_t i = 0; i < 30; ++i) scanned.push_back(hit(i, "s"));
    tx.send(archive_search::SearchBatch{scanned});
    archive_search::SearchFinished fin;
    fin.checked = 900;
    fin.hits = 30;
    fin.limit_reached = c.limit;
    if (c.stopped) s.cancel->cancel();
    tx.send(fin);
    take_search_events(s);
    EXPECT_EQ(s.hits->size(), 42u) << c.what;
    EXPECT_EQ(s.outcome, c.outcome) << c.what;
  }
}

TEST(FindEvents, StoppedLimitedFailedAndInterrupted) {
  {
    FindState s;
    auto [tx, rx] = platform::make_channel<SearchEvent>();
    s.events = std::move(rx);
    s.cancel = platform::CancelFlag();
    s.cancel->cancel();
    tx.send(archive_search::SearchBatch{{hit(1, "a"), hit(2, "b")}});
    archive_search::SearchFinished fin;
    fin.checked = 7;
    tx.send(fin);
    take_search_events(s);
    EXPECT_EQ(s.outcome, "Search stopped. Partial results: 2 matches from 7 checked messages.");
    EXPECT_TRUE(s.outcome_warning);
  }
  {
    FindState s;
    auto [tx, rx] = platform::make_channel<SearchEvent>();
    s.events = std::move(rx);
    archive_search::SearchFinished fin;
    fin.checked = 9;
    fin.hits = 1000000;
    fin.limit_reached = true;
    tx.send(fin);
    take_search_events(s);
    EXPECT_EQ(s.outcome,
              "Result limit reached. 1000000 matches from 9 checked messages. Narrow your search to continue.");
    EXPECT_TRUE(s.limit_reached);
  }
  {
    FindState s;
    auto [tx, rx] = platform::make_channel<SearchEvent>();
    s.events = std::move(rx);
    s.running = true;
    tx.send(archive_search::SearchFailed{"open failed: x"});
    take_search_events(s);
    EXPECT_EQ(s.outcome, "Search failed: open failed: x");
    EXPECT_TRUE(s.recent.empty());
  }
  {
    FindState s;
    auto [tx, rx] = platform::make_channel<SearchEvent>();
    s.events = std::move(rx);
    s.running = true;
    tx.send(archive_search::SearchBatch{{hit(1, "a")}});
    tx.reset();
    take_search_events(s);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.outcome, "Search interrupted. Results may be incomplete.");
    EXPECT_EQ(s.hits->size(), 1u);
  }
}

TEST(FindList, FilterAndOrders) {
  FindState s = with_hits({hit(1, "alpha", 300, "Bob"), hit(2, "Zeta", 0, "alice"), hit(3, "beta", 100, "Carol"),
                           hit(4, "Gamma", 200, "bob")});
  struct Case {
    HitOrder order;
    bool oldest;
    std::string filter;
    std::vector<std::uint32_t> nodes;
  };
  const Case cases[] = {
      {HitOrder::AsFound, false, "", {1, 2, 3, 4}},
      {HitOrder::Received, false, "", {1, 4, 3, 2}},  // newest first, no time last
      {HitOrder::Received, true, "", {3, 4, 1, 2}},   // oldest first, no time still last
      {HitOrder::Subject, true, "", {4, 2, 1, 3}},    // bytes: "Zeta" before "alpha"
      {HitOrder::Sender, true, "", {1, 3, 2, 4}},
      {HitOrder::AsFound, false, "BOB", {1, 4}},      // the sender, folded
      {HitOrder::AsFound, false, "inbox", {1, 2, 3, 4}},
      {HitOrder::AsFound, false, "nothing", {}},
  };
  for (const auto& c : cases) {
    s.order = c.order;
    s.oldest_first = c.oldest;
    s.result_filter = c.filter;
    refresh_visible_hits(s);
    EXPECT_EQ(shown_nodes(s), c.nodes) << static_cast<int>(c.order) << " " << c.filter;
  }
}

TEST(FindList, KeysMoveTheSelectionAndMarkRanges) {
  using C = ListCommand;
  struct Case {
    std::optional<std::size_t> selected;
    std::vector<C> keys;
    bool shift;
    std::size_t now;
    std::vector<std::uint32_t> marked;
  };
  // 30 shown rows, node ids 100 + position.
  const Case cases[] = {
      {std::nullopt, {C::Up}, false, 29, {}},
      {std::nullopt, {C::Down}, false, 0, {}},
      {std::nullopt, {C::Home}, false, 0, {}},
      {std::nullopt, {C::PageUp}, false, 0, {}},
      {std::nullopt, {C::PageDown}, false, 20, {}},
      {5, {C::PageUp}, false, 0, {}},
      {25, {C::PageDown}, false, 29, {}},
      {0, {C::Up}, false, 0, {}},
      {3, {C::Down}, true, 4, {103, 104}},              // Shift+Down from row 3, no anchor
      {3, {C::Down, C::Down}, true, 5, {103, 104, 105}},  // Shift+Down twice
      {3, {C::ToggleMark}, false, 3, {103}},
      {std::nullopt, {C::ToggleMark}, false, SIZE_MAX, {}},  // Space without a row does nothing
  };
  for (const auto& c : cases) {
    TempMarks m;
    std::vector<SearchHit> hits;
    for (std::uint32_t i = 0; i < 30; ++i) hits.push_back(hit(100 + i, "s"));
    FindState s = with_hits(hits);
    if (c.selected) s.selected = HitRef{1, static_cast<std::uint32_t>(100 + *c.selected)};
    apply_list_keys(s, ListKeys{c.keys, c.shift}, &m.store);
    if (c.now == SIZE_MAX) EXPECT_FALSE(selected_position(s));
    else EXPECT_EQ(selected_position(s), c.now);
    EXPECT_EQ(std::vector<std::uint32_t>(m.store.marked.begin(), m.store.marked.end()), c.marked);
    // Shift leaves the anchor unset; a plain move sets it.
    if (!c.shift && c.now != SIZE_MAX && c.selected != c.now) EXPECT_EQ(s.mark_anchor, c.now);
    if (c.shift) EXPECT_FALSE(s.mark_anchor);
  }
}

TEST(FindList, RangesAndSelectAllAreOneSaveWithTheirCustodyLines) {
  TempMarks m;
  FindState s = with_hits({hit(7, "a"), hit(8, "b"), hit(7, "a again"), hit(9, "c")});
  marks::set_mark(m.store, 8, true);
  const MarkOutcome all = apply_list_keys(s, ListKeys{{ListCommand::SelectAll}, false}, &m.store);
  EXPECT_EQ(all.changed, 2u);
  ASSERT_EQ(all.custody.size(), 3u);
  EXPECT_EQ(all.custody[0].action, "MARK_RANGE");
  EXPECT_EQ(all.custody[0].target, "count=3");  // distinct messages, never positions
  EXPECT_EQ(all.custody[1].action, "MARK_MESSAGE");
  EXPECT_EQ(all.custody[1].target, "node_id=7");
  EXPECT_EQ(all.custody[2].target, "node_id=9");
  EXPECT_EQ(selected_position(s), 0u);
  // Space on a marked row unmarks it.
  const MarkOutcome t = apply_list_keys(s, ListKeys{{ListCommand::ToggleMark}, false}, &m.store);
  ASSERT_EQ(t.custody.size(), 1u);
  EXPECT_EQ(t.custody[0].action, "UNMARK_MESSAGE");
  EXPECT_FALSE(marks::is_marked(m.store, 7));
  // A Shift-click without an anchor marks only the clicked row.
  s.mark_anchor.reset();
  mark_hit_range(s, 2, &m.store);
  EXPECT_TRUE(marks::is_marked(m.store, 7));
}

TEST(FindList, MarkAllAndClearMarksAreLoggedAsTheListLogsMarks) {
  TempMarks m;
  FindState s = with_hits({hit(7, "a"), hit(8, "b"), hit(7, "a again"), hit(9, "c")});
  marks::set_mark(m.store, 8, true);
  const MarkOutcome all = mark_visible(s, true, &m.store);
  ASSERT_EQ(all.custody.size(), 3u);
  EXPECT_EQ(all.custody[0].action, "MARK_RANGE");
  EXPECT_EQ(all.custody[0].target, "count=3");
  EXPECT_EQ(all.custody[0].detail, "changed=2 from=select-all");
  EXPECT_EQ(all.custody[1].action, "MARK_MESSAGE");
  EXPECT_EQ(all.custody[1].target, "node_id=7");
  EXPECT_EQ(all.custody[2].target, "node_id=9");
  // Everything marked already: a summary, no message line.
  const MarkOutcome again = mark_visible(s, true, &m.store);
  ASSERT_EQ(again.custody.size(), 1u);
  EXPECT_EQ(again.custody[0].detail, "changed=0 from=select-all");
  const MarkOutcome clear = mark_visible(s, false, &m.store);
  ASSERT_EQ(clear.custody.size(), 4u);
  EXPECT_EQ(clear.custody[0].action, "UNMARK_RANGE");
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(clear.custody[i].action, "UNMARK_MESSAGE");
  EXPECT_TRUE(m.store.marked.empty());
}

TEST(FindPreview, HighlightRules) {
  struct Case {
    std::string text;
    std::vector<std::string> terms;
    std::vector<TextSpan> spans;
  };
  const Case cases[] = {
      {"Wire the invoice", {"invoice", "wire"}, {{"Wire", true}, {" the ", false}, {"invoice", true}}},
      {"abcdef", {"abc", "ab"}, {{"abc", true}, {"def", false}}},  // same start: the first listed
      {"abcdef", {"ab", "abc"}, {{"ab", true}, {"cdef", false}}},
      {"no match", {"zzz"}, {{"no match", false}}},
      {"text", {""}, {{"text", false}}},
      {"\xC8\xBA text", {"text"}, {{"\xC8\xBA text", false}}},  // lower case of another length: unmarked
  };
  for (const auto& c : cases) EXPECT_EQ(highlight_spans(c.text, c.terms), c.spans) << c.text;
}

TEST(FindPreview, OneLoadPerSelectionAndStaleAnswersDropped) {
  FindState s = with_hits({hit(1, "a"), hit(2, "b")});
  s.searched_archive = "/evidence/a.pst";
  EXPECT_FALSE(preview_to_load(s));
  select_position(s, 0);
  auto want = preview_to_load(s);
  ASSERT_TRUE(want);
  s.preview_request = *want;
  auto [tx, rx] = platform::make_channel<std::optional<HitPreview>>();
  s.preview_events = std::move(rx);
  EXPECT_FALSE(preview_to_load(s));  // one at a time
  tx.send(std::nullopt);             // the message could not be read
  take_preview_event(s);
  EXPECT_FALSE(s.preview_events);
  EXPECT_FALSE(s.preview);
  EXPECT_FALSE(preview_to_load(s));  // not retried while it stays selected
  select_position(s, 1);
  select_position(s, 0);
  EXPECT_TRUE(preview_to_load(s));   // coming back retries
  // An answer for a message no longer selected is dropped.
  s.preview_request = PreviewRequest{"/evidence/a.pst", 2};
  auto [tx2, rx2] = platform::make_channel<std::optional<HitPreview>>();
  s.preview_events = std::move(rx2);
  HitPreview other;
  other.node_id = 2;
  tx2.send(other);
  take_preview_event(s);
  EXPECT_FALSE(s.preview);
}

TEST(FindRecent, KeptNewestFirstOncePerQueryAndChosenByHandle) {
  FindState s;
  for (const char* q : {"a", "b", "a"}) {
    s.last_query = q;
    s.hits = list_of({hit(1, q)});
    keep_recent(s);
  }
  ASSERT_EQ(s.recent.size(), 2u);
  EXPECT_EQ(s.recent[0].last_query, "a");
  EXPECT_EQ(s.recent[1].last_query, "b");
  const SharedHits b = s.recent[1].hits;
  choose_recent(s, 1);
  EXPECT_EQ(s.hits, b);
  EXPECT_EQ(s.last_query, "b");
  for (int i = 0; i < 25; ++i) {
    s.last_query = "q" + std::to_string(i);
    keep_recent(s);
  }
  EXPECT_EQ(s.recent.size(), kRecentLimit);
}

TEST(FindElapsed, MinutesAndSeconds) {
  const auto t0 = std::chrono::steady_clock::time_point{};
  EXPECT_EQ(elapsed_text(std::nullopt, t0), "0:00");
  EXPECT_EQ(elapsed_text(t0, t0 + std::chrono::seconds(65)), "1:05");
  EXPECT_EQ(elapsed_text(t0, t0 + std::chrono::seconds(3725)), "62:05");
}

// The Findings hub's cards and their choice: the current card's title, the
// recent cards' counts, and what a choice keeps of the current search.
TEST(FindHub, CardsAndTheCurrentSearchKeptWhenARecentOneIsChosen) {
  FindState s;
  EXPECT_EQ(hub_cards(s).size(), 1u);
  EXPECT_EQ(hub_cards(s)[0].title, "Find in archive");
  EXPECT_TRUE(hub_cards(s)[0].title_is_key);
  s.last_query = "  ";
  EXPECT_TRUE(hub_cards(s)[0].title_is_key) << "a query of spaces is blank";

  // Searches kept as they finish, the last one current.
  auto finish = [](FindState& st, const std::string& q, std::size_t hits, std::uint64_t checked, bool capped) {
    st.last_query = q;
    std::vector<SearchHit> found;
    for (std::size_t i = 0; i < hits; ++i) found.push_back(hit(static_cast<std::uint32_t>(i + 1), q));
    st.hits = list_of(found);
    st.checked = checked;
    st.limit_reached = capped;
    keep_recent(st);
  };
  auto two_searches = [&](FindState& st) {
    finish(st, "a", 2, 1234567, false);
    finish(st, "b", 1, 10, true);
  };
  two_searches(s);
  const auto cards = hub_cards(s);
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].title, "Current: \"b\"");
  EXPECT_FALSE(cards[0].title_is_key);
  EXPECT_EQ(cards[0].hits, 1u);
  EXPECT_FALSE(cards[0].scanned);
  EXPECT_EQ(cards[1].title, "\"b\"");
  EXPECT_EQ(cards[1].scanned, 10u);
  EXPECT_TRUE(cards[1].capped);
  EXPECT_EQ(cards[2].title, "\"a\"");
  EXPECT_EQ(cards[2].scanned, 1234567u);
  EXPECT_FALSE(cards[2].capped);
  EXPECT_EQ(cards[2].hits, 2u);

  struct Case {
    const char* what;
    std::string current;        // the current query, "" for a search never run
    std::size_t current_hits;
    std::size_t choose;         // card index
    std::vector<std::string> recent_after;
    std::string current_after;
  };
  const std::vector<Case> cases = {
      {"the entry holding the current query adds no duplicate", "b", 1, 1, {"b", "a"}, "b"},
      {"another query with hits is kept first", "c", 3, 2, {"c", "b", "a"}, "a"},
      {"a current search without hits is not kept", "c", 0, 2, {"b", "a"}, "a"},
      {"card 0 changes nothing", "c", 3, 0, {"b", "a"}, "c"},
      {"a card past the end changes nothing", "c", 3, 9, {"b", "a"}, "c"},
  };
  for (const Case& c : cases) {
    FindState t;
    two_searches(t);
    const SharedHits a_hits = t.recent[1].hits;
    t.last_query = c.current;
    t.hits = list_of(std::vector<SearchHit>(c.current_hits, hit(9, c.current)));
    choose_hub_card(t, c.choose);
    std::vector<std::string> after;
    for (const auto& e : t.recent) after.push_back(e.last_query);
    EXPECT_EQ(after, c.recent_after) << c.what;
    EXPECT_EQ(t.last_query, c.current_after) << c.what;
    if (c.current_after == "a") {
      EXPECT_EQ(t.hits, a_hits) << c.what << ": the list is shared, not copied";
    }
  }

  // With 20 recent searches, a current one with hits and another query:
  // exactly 20 remain, the current first.
  FindState full;
  for (int i = 0; i < 20; ++i) finish(full, "q" + std::to_string(i), 1, 1, false);
  full.last_query = "new";
  full.hits = list_of({hit(5, "new")});
  choose_hub_card(full, 20);  // the oldest, "q0"
  ASSERT_EQ(full.recent.size(), kRecentLimit);
  EXPECT_EQ(full.recent[0].last_query, "new");
  EXPECT_EQ(full.last_query, "q0");

  // Nothing is loaded while a search runs.
  FindState running;
  two_searches(running);
  running.running = true;
  running.last_query = "c";
  choose_hub_card(running, 2);
  EXPECT_EQ(running.last_query, "c");
}

namespace {

// Messages held in memory: what the list's jobs read again by id.
struct HeldMessages {
  archive_search::LoadedItems items;
  std::vector<SearchHit> sent;  // as a search sends them, in order
};
HeldMessages held_messages() {
  struct M {
    const char* subject;
    const char* from;
    const char* to;
    std::int64_t time;
  };
  const M ms[] = {{"alpha report", "Bob", "Ann", 300}, {"Zeta", "alice", "Bob", 0}, {"beta", "Carol", "Dan", 100},
                  {"Gamma", "bob", "Eve", 200},        {"delta", "Zed", "Ann", 50}};
  auto items = std::make_shared<std::map<std::uint32_t, archive_search::LooseSearchItem>>();
  HeldMessages out;
  std::uint32_t id = 10;
  for (const M& m : ms) {
    archive_search::LooseSearchItem item;
    item.folder = "Inbox";
    item.subject = m.subject;
    item.from = m.from;
    item.to = m.to;
    item.time = m.time;
    item.loose_id = id;
    items->emplace(id, item);
    SearchHit h;
    h.folder = item.folder;
    h.subject = item.subject;
    h.sender = item.from;
    h.display_to = item.to;
    h.received = item.time;
    h.node_id = id++;
    out.sent.push_back(h);
  }
  out.items = items;
  return out;
}

// A search's batches taken in by a state keeping the texts of `kept` hits.
FindState searched(const HeldMessages& held, std::size_t kept) {
  FindState s;
  s.texts_kept = kept;
  s.input.text = "x";
  EXPECT_TRUE(prepare_start(s, std::chrono::steady_clock::now()));
  auto [tx, rx] = platform::make_channel<SearchEvent>();
  s.events = std::move(rx);
  tx.send(archive_search::SearchBatch{held.sent});
  tx.send(archive_search::SearchFinished{});
  take_search_events(s);
  return s;
}

// Runs the order job a refresh asked for, as the registration does, and
// takes its answer in.
void run_order_job(FindState& s, const archive_search::LoadedItems& items) {
  auto request = order_to_run(s);
  ASSERT_TRUE(request);
  auto reader = archive_search::loaded_hit_reader(items);
  platform::CancelFlag cancel;
  auto visible = order_hits_from_messages(*request->list, request->key, *reader, cancel);
  ASSERT_TRUE(visible);
  auto [tx, rx] = platform::make_channel<ShownHits>();
  tx.send(ShownHits{request->list_id, request->key, *visible});
  s.order_events = std::move(rx);
  take_order_event(s);
}

}  // namespace

// Beyond the texts kept, a filter or a text order is worked out on the
// order job from the messages themselves, and it shows what the frame
// shows when every text is kept; the kept-field orders need no job.
TEST(FindList, OrderJobEqualsTheFramesOwnOrder) {
  const HeldMessages held = held_messages();
  struct Case {
    HitOrder order;
    bool oldest;
    std::string filter;
    bool job;
    std::vector<std::uint32_t> nodes;
  };
  const Case cases[] = {
      {HitOrder::Received, false, "", false, {10, 13, 12, 14, 11}},
      {HitOrder::Folder, true, "", false, {10, 11, 12, 13, 14}},
      {HitOrder::Field, true, "", false, {10, 11, 12, 13, 14}},
      {HitOrder::Subject, true, "", true, {13, 11, 10, 12, 14}},  // bytes: "Zeta" before "alpha"
      {HitOrder::Sender, false, "", true, {13, 11, 14, 12, 10}},
      {HitOrder::AsFound, false, "BOB", true, {10, 11, 13}},      // sender or recipient, folded
      {HitOrder::Received, true, "a", true, {14, 12, 13, 10, 11}},
      {HitOrder::AsFound, false, "nothing", true, {}},
  };
  for (const Case& c : cases) {
    FindState all = searched(held, kTextsKept);
    FindState few = searched(held, 2);
    ASSERT_TRUE(all_texts_kept(all));
    ASSERT_FALSE(all_texts_kept(few));
    for (FindState* s : {&all, &few}) {
      s->order = c.order;
      s->oldest_first = c.oldest;
      s->result_filter = c.filter;
      s->visible_key.reset();
      refresh_visible_hits(*s);
    }
    EXPECT_FALSE(all.order_wanted);
    EXPECT_EQ(few.order_wanted.has_value(), c.job) << static_cast<int>(c.order) << " " << c.filter;
    if (c.job) run_order_job(few, held.items);
    EXPECT_EQ(shown_nodes(all), c.nodes) << static_cast<int>(c.order) << " " << c.filter;
    EXPECT_EQ(shown_nodes(few), c.nodes) << static_cast<int>(c.order) << " " << c.filter;
    // Asked once: the same key does not start another job.
    refresh_visible_hits(few);
    EXPECT_FALSE(few.order_wanted);
  }
  // An answer for a filter typed over since is dropped; the refresh asks again.
  FindState s = searched(held, 2);
  s.result_filter = "bob";
  refresh_visible_hits(s);
  auto request = order_to_run(s);
  ASSERT_TRUE(request);
  s.result_filter = "zed";
  auto [tx, rx] = platform::make_channel<ShownHits>();
  tx.send(ShownHits{request->list_id, request->key, {0, 1, 3}});
  s.order_events = std::move(rx);
  take_order_event(s);
  refresh_visible_hits(s);
  ASSERT_TRUE(s.order_wanted);
  EXPECT_EQ(s.order_wanted->filter, "zed");

  // A running job is stopped by another filter, not by more hits.
  FindState t = searched(held, 2);
  t.result_filter = "bob";
  refresh_visible_hits(t);
  ASSERT_TRUE(order_to_run(t));
  auto [tx2, rx2] = platform::make_channel<ShownHits>();
  t.order_events = std::move(rx2);
  const platform::CancelFlag stop;
  t.order_cancel = stop;
  t.visible_key.reset();
  refresh_visible_hits(t);  // the same view asked again
  EXPECT_FALSE(stop.cancelled());
  t.result_filter = "bo";
  refresh_visible_hits(t);
  EXPECT_TRUE(stop.cancelled());
  // The stopped job's channel closes: the newest key is asked for next.
  tx2.reset();
  take_order_event(t);
  EXPECT_FALSE(t.order_running);
  auto next = order_to_run(t);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->key.filter, "bo");
}

// Rows drawn without their texts get them from a rows job, equal to what
// the search sent; beyond the limit only the rows just made stay kept.
TEST(FindList, RowsWithoutTextsAreMadeAgainOnAJob) {
  const HeldMessages held = held_messages();
  FindState s = searched(held, 2);
  ASSERT_EQ(s.hits->size(), 5u);
  EXPECT_TRUE(hit_texts(s, 0) && hit_texts(s, 1));
  EXPECT_FALSE(hit_texts(s, 2));
  EXPECT_EQ(shown_hit(s, 3).subject, "");  // kept fields only
  EXPECT_EQ(shown_hit(s, 3).received, 200);
  EXPECT_EQ(shown_hit(s, 3).node_id, 13u);
  s.rows_wanted = {3, 4, 1};  // 1 is kept already
  auto rows = rows_to_load(s);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(s.rows_wanted.empty());
  EXPECT_EQ(rows->indices, (std::vector<std::size_t>{3, 4}));
  s.rows_wanted = {2};
  EXPECT_FALSE(rows_to_load(s)) << "one rows job at a time";
  auto [tx, rx] = platform::make_channel<archive_search::HitRows>();
  archive_search::HitRowsJob job;
  job.list = rows->list;
  job.end = rows->indices.size();
  job.open_reader = [&]() -> std::expected<std::unique_ptr<archive_search::HitReader>, std::string> {
    return archive_search::loaded_hit_reader(held.items);
  };
  job.events = tx;
  archive_search::load_hit_rows_job(std::move(job));
  s.rows_events = std::move(rx);
  take_rows_event(s);
  ASSERT_TRUE(hit_texts(s, 3) && hit_texts(s, 4));
  EXPECT_EQ(*hit_texts(s, 3), held.sent[3]);
  EXPECT_EQ(*hit_texts(s, 4), held.sent[4]);
  EXPECT_FALSE(hit_texts(s, 0)) << "beyond the limit the older texts go";
  EXPECT_FALSE(s.rows_events);
  // The list exported: the folder and node of every shown hit, the subject
  // where it is kept.
  s.order = HitOrder::AsFound;
  refresh_visible_hits(s);
  const auto items = export_items(s, nullptr, false);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[3].subject, "Gamma");
  EXPECT_EQ(items[0].subject, "");
  EXPECT_EQ(items[0].node_id, 10u);
  EXPECT_EQ(items[0].folder, "Inbox");
}

// The sort menu: each entry's order and direction, "Ascending order"
// turning the chosen one, and which entry shows as chosen.
TEST(FindMenus, SortEntriesAndTheAscendingBox) {
  ASSERT_EQ(kSortEntryCount, 6u);
  const std::string labels[] = {"Newest first", "Oldest first", "Sender", "Subject", "Folder", "Matched field"};
  for (std::size_t i = 0; i < kSortEntryCount; ++i) EXPECT_EQ(kSortEntries[i].label, labels[i]);
  struct Step {
    std::optional<std::size_t> entry;  // chosen from the menu, else the box set to `ascending`
    bool ascending;
    HitOrder order;
    std::optional<std::size_t> shown_chosen;  // the entry shown selected
    std::string_view label;                   // the closed menu's text
  };
  const Step steps[] = {
      {0, false, HitOrder::Received, 0, "Newest first"},
      {std::nullopt, true, HitOrder::Received, 1, "Oldest first"},  // ticked: oldest first
      {2, true, HitOrder::Sender, 2, "Sender"},
      {std::nullopt, false, HitOrder::Sender, std::nullopt, "Sender"},  // sender descending: none chosen
      {4, true, HitOrder::Folder, 4, "Folder"},
      {5, true, HitOrder::Field, 5, "Matched field"},
      {std::nullopt, false, HitOrder::Field, std::nullopt, "Matched field"},
      {3, true, HitOrder::Subject, 3, "Subject"},
  };
  FindState s = with_hits({hit(1, "b", 20, "x"), hit(2, "a", 10, "y")});
  for (const Step& st : steps) {
    if (st.entry) choose_sort(s, kSortEntries[*st.entry].order, kSortEntries[*st.entry].ascending);
    else choose_sort(s, s.order, st.ascending);
    EXPECT_EQ(s.order, st.order);
    EXPECT_EQ(s.oldest_first, st.ascending);
    EXPECT_FALSE(s.visible_key.has_value()) << "a changed order is worked out again";
    refresh_visible_hits(s);
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < kSortEntryCount; ++i)
      if (sort_entry_chosen(s, kSortEntries[i])) chosen = i;
    EXPECT_EQ(chosen, st.shown_chosen) << st.label;
    EXPECT_EQ(sort_menu_label(s), st.label);
  }
  EXPECT_EQ(shown_nodes(s), (std::vector<std::uint32_t>{2, 1}));  // subject a, b
}

// The mark and export menus over the shown list: what is enabled, the
// lines they show, and what the export takes.
TEST(FindMenus, MarkAndExportMenus) {
  struct Case {
    std::vector<std::uint32_t> marked;
    std::size_t extra_shown = 0;  // shown indexes the list no longer holds
    bool with_store = true;
    bool no_hits = false;
    bool can_mark_all, can_clear;
    std::string marked_line, heading, label;
    std::vector<std::uint32_t> exported;
  };
  const Case cases[] = {
      {{}, 0, true, false, true, false, "0 visible messages marked", "Export 3 visible messages", "Export 3 results",
       {7, 8, 9}},
      {{8}, 0, true, false, true, true, "1 visible messages marked", "Export 1 marked messages", "Export 1 marked", {8}},
      {{7, 9}, 2, true, false, true, true, "2 visible messages marked", "Export 2 marked messages", "Export 2 marked",
       {7, 9}},
      {{42}, 0, true, false, true, false, "0 visible messages marked", "Export 3 visible messages", "Export 3 results",
       {7, 8, 9}},  // a mark on a message not shown
      {{}, 0, true, true, false, false, "0 visible messages marked", "Export 0 visible messages", "Export 0 results", {}},
      {{}, 0, false, false, false, false, "0 visible messages marked", "Export 3 visible messages", "Export 3 results",
       {7, 8, 9}},  // no marks to change
  };
  for (const Case& c : cases) {
    TempMarks m;
    FindState s = c.no_hits ? with_hits({}) : with_hits({hit(7, "a"), hit(8, "b"), hit(9, "c")});
    for (std::uint32_t n : c.marked) marks::set_mark(m.store, n, true);
    for (std::size_t k = 0; k < c.extra_shown; ++k) s.visible.push_back(s.hits->size() + k);
    marks::MarkStore* store = c.with_store ? &m.store : nullptr;
    const ResultMenus r = result_menus(s, store);
    EXPECT_EQ(r.can_mark_all, c.can_mark_all) << c.heading;
    EXPECT_EQ(r.can_clear, c.can_clear) << c.heading;
    EXPECT_EQ(r.marked_line, c.marked_line);
    EXPECT_EQ(r.export_heading, c.heading);
    EXPECT_EQ(r.export_label, c.label);
    std::vector<std::uint32_t> exported;
    for (const auto& item : export_items(s, store, r.export_marked)) exported.push_back(item.node_id);
    EXPECT_EQ(exported, c.exported) << c.heading;
  }
  // Marking all when all are marked saves nothing; clearing passes over
  // shown indexes beyond the list.
  TempMarks m;
  FindState s = with_hits({hit(7, "a"), hit(8, "b")});
  mark_visible(s, true, &m.store);
  const std::uint64_t changes = m.store.change_count;
  mark_visible(s, true, &m.store);
  EXPECT_EQ(m.store.change_count, changes);
  s.visible.push_back(5);
  mark_visible(s, false, &m.store);
  EXPECT_TRUE(m.store.marked.empty());
}
