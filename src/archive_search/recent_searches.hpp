#pragma once
// The list of recent searches of Find in Archive (newest first, at most
// kRecentSearchLimit) and the one way a recent search is chosen again: the
// chosen entry is copied out to be loaded, and the current search, when it
// has hits and another `last_query`, is kept at the front first.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "src/archive_search/records.hpp"

namespace halvoren::archive_search {

inline constexpr std::size_t kRecentSearchLimit = 20;

// Removes every entry whose `last_query` (a search's identity) equals
// `last_query` byte for byte.
void forget_recent_search(std::vector<RecentSearch>& recent, std::string_view last_query);

// `search` put at the front of `recent`, stamped `now`, after every entry
// of its `last_query` is removed; the list is cut to kRecentSearchLimit.
void keep_recent_search(std::vector<RecentSearch>& recent, RecentSearch search, std::int64_t now);

// The hits a search holds (0 without a list).
std::uint64_t recent_hit_count(const RecentSearch& search);

// Entry `index` of `recent`, copied (its hit list is shared, not copied),
// for the caller to load as the current search. Before it is returned, a
// `current` search with at least one hit and a `last_query` other than the
// chosen entry's is put at the front of `recent` stamped `now` (entries of
// the same query removed first, the list cut to kRecentSearchLimit). An
// index past the end changes nothing and returns nothing.
std::optional<RecentSearch> choose_recent_search(std::vector<RecentSearch>& recent, const RecentSearch& current,
                                                 std::size_t index, std::int64_t now);

}  // namespace halvoren::archive_search
