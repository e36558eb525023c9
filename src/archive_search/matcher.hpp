#pragma once
// One compiled search, built once per search and shared read-only by every
// worker: the terms of a Keywords or Phrase search in one automaton, the
// patterns of a Regex search as expressions plus a pattern set, or a
// parsed advanced query.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/text_search/multi_pattern.hpp"
#include "lib/text_search/regex.hpp"
#include "src/archive_search/keyword_input.hpp"
#include "src/archive_search/query.hpp"

namespace halvoren::archive_search {

inline constexpr std::int64_t kPatternProgramBytes = 8ll * 1024 * 1024;
inline constexpr std::int64_t kPatternSetMaxBytes = 256ll * 1024 * 1024;
// min(n x 8 MiB, 256 MiB).
std::int64_t pattern_set_limit(std::size_t patterns);

// "This search is too large to run at once ({n} patterns). Split it into
// smaller searches." through the lookup.
std::string search_too_large_text(std::size_t patterns);

// A pattern set that does not fit its memory budget, when it is compiled or
// while it matches a text: the search stops with search_too_large_text and
// reports nothing as searched (never "no match").
class SearchTooLarge : public std::runtime_error {
 public:
  explicit SearchTooLarge(std::size_t patterns)
      : std::runtime_error(search_too_large_text(patterns)), patterns_(patterns) {}
  std::size_t patterns() const { return patterns_; }

 private:
  std::size_t patterns_;
};

struct KeywordMatcher {
  enum class Kind : std::uint8_t { Automaton, Patterns, Query };
  std::vector<std::string> terms;  // as received (patterns trimmed; the query text)
  Kind kind = Kind::Automaton;
  std::shared_ptr<const text_search::MultiPatternAutomaton> automaton;
  // A few terms: one automaton per term as well, so that finding which
  // terms a text holds (all the words) is a fast scan per term still
  // missing instead of the automaton's step per byte.
  std::vector<std::shared_ptr<const text_search::MultiPatternAutomaton>> term_finders;
  std::vector<text_search::Regex> patterns;
  std::shared_ptr<const text_search::RegexSet> pattern_set;
  std::shared_ptr<const ParsedQuery> query;
  std::size_t term_count = 0;
};
using SharedMatcher = std::shared_ptr<const KeywordMatcher>;

// Texts a matcher is given under case folding: the full Unicode lower case
// for an automaton (an ASCII text as it is: the automaton folds A-Z itself),
// the text unchanged for patterns (compiled case-insensitive) and queries.
// `scratch` holds a lower-cased copy when one is made.
// `ascii`: the text is known to be all ASCII (it is then not looked at).
std::string_view folded_for(const KeywordMatcher& matcher, std::string_view text, std::string& scratch,
                            bool ascii = false);

// Bit i stands for term i; grows with zero words when a higher bit is set.
struct TermSet {
  std::vector<std::uint64_t> words;
  std::size_t count = 0;
  // True when the bit is new.
  bool mark(std::size_t i);
  bool test(std::size_t i) const;
};

std::optional<KeywordMatcher> build_term_matcher(const std::vector<std::string>& terms);
std::vector<std::string> trimmed_nonempty_terms(const std::vector<std::string>& terms);
std::optional<KeywordMatcher> build_phrase_matcher(const std::vector<std::string>& phrases);
// Throws SearchTooLarge when the pattern set does not fit its budget
// (`set_budget`, else pattern_set_limit of the pattern count).
std::expected<KeywordMatcher, std::string> build_regex_matcher(const std::vector<std::string>& patterns,
                                                               std::optional<std::int64_t> set_budget = std::nullopt);
std::expected<KeywordMatcher, std::string> build_query_matcher(std::string_view query);

struct MatcherHit {
  std::size_t term = 0;
  std::size_t start = 0;
};
// Both throw SearchTooLarge when a pattern set runs out of memory on `text`.
std::optional<MatcherHit> matcher_matches(const KeywordMatcher& matcher, std::string_view text);
void mark_matching_terms(const KeywordMatcher& matcher, std::string_view text, TermSet& found);

// The matcher of a search by syntax: Keywords -> term matcher, Phrase ->
// phrase matcher, Regex -> regex matcher, Advanced -> query matcher over the
// first term (or an empty text). Nothing to search for (no terms for
// Keywords or Phrase) is the empty error text. Throws SearchTooLarge as
// build_regex_matcher does.
std::expected<KeywordMatcher, std::string> build_matcher_for_syntax(
    const std::vector<std::string>& terms, QuerySyntax syntax, std::optional<std::int64_t> set_budget = std::nullopt);

}  // namespace halvoren::archive_search
