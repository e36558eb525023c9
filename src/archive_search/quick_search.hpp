#pragma once
// The quick search: the search input tested against the quick metadata
// indexes of several archives at once, without opening an archive, giving
// results linked to their source archive. The same result record carries
// the full-message search's hits across archives.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/archive_search/keyword_input.hpp"
#include "src/archive_search/query.hpp"
#include "src/archive_search/quick_index.hpp"

namespace halvoren::archive_search {

inline constexpr std::size_t kQuickSearchLimit = 5000;

enum class CrossMatchField : std::uint8_t {
  Subject = 0, From = 1, To = 2, FromTo = 3, Body = 4, Attach = 5, Spoken = 6, Query = 7,
};
// "SUBJ", "FROM", "TO", "FROM/TO", "BODY", "ATTACH", "SPOKEN", "QUERY".
std::string_view cross_match_label(CrossMatchField field);

struct CrossSearchHit {
  std::filesystem::path archive_path;
  std::string archive_name;
  std::string folder;
  std::string subject;
  std::string sender;
  std::string matched_term;
  std::string context;  // empty in the quick search
  std::uint64_t folder_index = 0;
  std::int64_t received = 0;
  std::uint64_t node_id = 0;
  CrossMatchField matched_field = CrossMatchField::Subject;
};

// Archive paths compared component by component.
bool same_archive_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Nothing, or the refusal "Choose Search full messages for this query;
// body, cc, bcc and attachment fields are not in the quick metadata index."
// (through the lookup) when the query uses cc, bcc, body, attachment or has.
std::optional<std::string> check_quick_query_fields(const std::vector<QueryField>& fields);

struct QuickSearchInput {
  std::vector<std::string> terms;  // collect_search_terms; an advanced query's text first
  QuerySyntax syntax = QuerySyntax::Keywords;
  bool all_words = false;
};

// The hits of every archive not in `excluded`, at most `limit`, newest
// first (stable); an error text when the input does not compile
// ("invalid search query - NOTHING was searched: {e}") or a query asks for
// a field the index has not.
std::expected<std::vector<CrossSearchHit>, std::string> run_quick_search(
    const std::vector<CrossArchive>& archives, const std::vector<std::filesystem::path>& excluded,
    const QuickSearchInput& input, std::size_t limit = kQuickSearchLimit);

}  // namespace halvoren::archive_search
