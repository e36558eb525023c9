/*
 * Keeps the recent list in order and free of duplicates by removing a query's old entries before
 * its new one goes to the front.
 */
#include "src/archive_search/recent_searches.hpp"

#include <algorithm>

#include "src/archive_search/hit_list.hpp"

namespace halvoren::archive_search {

void forget_recent_search(std::vector<RecentSearch>& recent, std::string_view last_query) {
  std::erase_if(recent, [&](const RecentSearch& r) { return r.last_query == last_query; });
}

// `search` is taken by value, so its `last_query` stays readable while entries are erased.
void keep_recent_search(std::vector<RecentSearch>& recent, RecentSearch search, std::int64_t now) {
  forget_recent_search(recent, search.last_query);
  search.finished_at = now;
  recent.insert(recent.begin(), std::move(search));
  if (recent.size() > kRecentSearchLimit) recent.resize(kRecentSearchLimit);
}

std::uint64_t recent_hit_count(const RecentSearch& search) { return search.hits ? search.hits->size() : 0; }

std::optional<RecentSearch> choose_recent_search(std::vector<RecentSearch>& recent, const RecentSearch& current,
                                                 std::size_t index, std::int64_t now) {
  if (index >= recent.size()) return std::nullopt;
  // Copied before the list changes: keeping `current` shifts the entries and may cut the last, so
  // with 20 entries, index 19 could otherwise be lost.
  RecentSearch chosen = recent[index];
  if (recent_hit_count(current) > 0 && current.last_query != chosen.last_query)
    keep_recent_search(recent, current, now);
  return chosen;
}

}  // namespace halvoren::archive_search
