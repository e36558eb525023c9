// Choosing a recent search again: the chosen entry is copied out, the
// current search is kept first only when it has hits and another query,
// the list never holds two entries of one query nor more than 20.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/archive_search/hit_list.hpp"
#include "src/archive_search/recent_searches.hpp"

namespace halvoren::archive_search {
namespace {

SharedHits hits_of(std::size_t n) {
  auto list = std::make_shared<HitList>();
  list->add(std::vector<SearchHit>(n));
  return list;
}

RecentSearch search(std::string query, std::size_t hits, std::int64_t at = 1) {
  RecentSearch r;
  r.last_query = std::move(query);
  r.query_text = r.last_query + " typed";
  r.outcome = r.last_query + " outcome";
  r.hits = hits ? hits_of(hits) : nullptr;
  r.finished_at = at;
  return r;
}

std::vector<std::string> queries(const std::vector<RecentSearch>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.last_query);
  return out;
}

std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("q" + std::to_string(i));
  return out;
}

TEST(RecentSearches, ChoosingAnEntry) {
  struct Case {
    const char* name;
    std::vector<std::string> recent;
    std::string current;
    std::size_t current_hits;
    std::size_t index;
    std::optional<std::string> chosen;  // none: nothing to load
    std::vector<std::string> after;
    bool kept;  // the current search was put first (stamped with the time)
  };
  std::vector<std::string> twenty_then_current = {"now"};
  for (int i = 0; i < 19; ++i) twenty_then_current.push_back("q" + std::to_string(i));
  const Case cases[] = {
      {"the current query is the chosen one: no duplicate", {"a", "b", "c"}, "b", 4, 1, "b", {"a", "b", "c"}, false},
      {"a current search with hits and another query goes first", {"a", "b"}, "now", 2, 1, "b", {"now", "a", "b"}, true},
      {"its older entry of the same query is replaced", {"a", "now", "b"}, "now", 2, 2, "b", {"now", "a", "b"}, true},
      {"20 entries stay 20, the current first", numbered(20), "now", 1, 3, "q3", twenty_then_current, true},
      {"the last entry is still loaded when the cut drops it", numbered(20), "now", 1, 19, "q19", twenty_then_current, true},
      {"a current search without hits is not kept", {"a", "b"}, "now", 0, 0, "a", {"a", "b"}, false},
      {"an index past the end does nothing", {"a", "b"}, "now", 5, 2, std::nullopt, {"a", "b"}, false},
      {"an empty list does nothing", {}, "now", 5, 0, std::nullopt, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RecentSearch> recent;
    for (std::size_t i = 0; i < c.recent.size(); ++i) recent.push_back(search(c.recent[i], i + 1));
    const RecentSearch current = search(c.current, c.current_hits, 5);
    const auto got = choose_recent_search(recent, current, c.index, 99);
    ASSERT_EQ(got.has_value(), c.chosen.has_value());
    if (got) {
      EXPECT_EQ(got->last_query, *c.chosen);
      EXPECT_EQ(got->query_text, *c.chosen + " typed");
      EXPECT_EQ(got->outcome, *c.chosen + " outcome");
    }
    EXPECT_EQ(queries(recent), c.after);
    for (const RecentSearch& r : recent) EXPECT_EQ(r.finished_at == 99, c.kept && &r == &recent.front()) << r.last_query;
  }
}

TEST(RecentSearches, TheCopySharesTheHitListAndForgetRemovesEveryEntryOfAQuery) {
  std::vector<RecentSearch> recent = {search("a", 3), search("b", 2)};
  const SharedHits kept = recent[1].hits;
  const auto got = choose_recent_search(recent, search("", 0), 1, 7);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->hits.get(), kept.get());
  EXPECT_EQ(recent_hit_count(*got), 2u);
  EXPECT_EQ(recent_hit_count(search("x", 0)), 0u);

  std::vector<RecentSearch> list = {search("x", 1), search("y", 1), search("x", 2), search("X", 1)};
  forget_recent_search(list, "x");
  EXPECT_EQ(queries(list), (std::vector<std::string>{"y", "X"}));
  forget_recent_search(list, "absent");
  EXPECT_EQ(list.size(), 2u);
}

}  // namespace
}  // namespace halvoren::archive_search
