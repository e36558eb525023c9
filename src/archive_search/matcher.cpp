/*
 * Builds the matchers behind the query syntaxes and runs them over single texts. Terms and phrases
 * become an automaton over folded text, regular expressions become single patterns plus a combined
 * set, and an advanced query is only parsed and stored. For an automaton, the caller passes each
 * text through folded_for before matching. matcher_matches then gives the earliest hit, while
 * mark_matching_terms collects which terms occur. A pattern set that outgrows its limits throws
 * SearchTooLarge, both while building and while matching.
 */
#include "src/archive_search/matcher.hpp"

#include <algorithm>

#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"
#include "src/archive_search/text_fold.hpp"

namespace halvoren::archive_search {

std::int64_t pattern_set_limit(std::size_t patterns) {
  const std::int64_t n = static_cast<std::int64_t>(patterns);
  // Comparing by division settles the cap before the multiplication, so a huge pattern count
  // cannot overflow it.
  if (n >= kPatternSetMaxBytes / kPatternProgramBytes) return kPatternSetMaxBytes;
  return n * kPatternProgramBytes;
}

std::string search_too_large_text(std::size_t patterns) {
  return uicore::translate_fill(
      "This search is too large to run at once ({n} patterns). Split it into smaller searches.",
      {{"n", std::to_string(patterns)}});
}

namespace {
// Terms up to which each also gets an automaton of its own.
constexpr std::size_t kTermFindersMax = 8;

std::vector<std::size_t> set_matches(const KeywordMatcher& matcher, std::string_view text) {
  auto found = matcher.pattern_set->matching(text);
  // The set can give up on a text even though it compiled, so callers of the matching functions
  // must be ready for this exception too.
  if (!found) throw SearchTooLarge(matcher.term_count);
  return std::move(*found);
}
}  // namespace

// Returns either text itself or a view into scratch, so scratch must live, unchanged, as long as
// the result is used. Match positions refer to the returned string. Patterns and queries get the
// text as it is.
std::string_view folded_for(const KeywordMatcher& matcher, std::string_view text, std::string& scratch, bool ascii) {
  if (matcher.kind != KeywordMatcher::Kind::Automaton || ascii || is_ascii(text)) return text;
  scratch = fold_text(text);
  return scratch;
}

// Keeps one bit per term in 64-bit words that grow on demand: index 70 is bit 6 of word 1. count
// rises only when a bit is newly set, so it is the number of distinct terms found.
bool TermSet::mark(std::size_t i) {
  const std::size_t w = i / 64;
  if (w >= words.size()) words.resize(w + 1, 0);
  const std::uint64_t bit = std::uint64_t{1} << (i % 64);
  if (words[w] & bit) return false;
  words[w] |= bit;
  ++count;
  return true;
}

bool TermSet::test(std::size_t i) const {
  const std::size_t w = i / 64;
  // An index past the stored words was never marked and reads as false.
  return w < words.size() && (words[w] >> (i % 64)) & 1;
}

std::optional<KeywordMatcher> build_term_matcher(const std::vector<std::string>& terms) {
  if (terms.empty()) return std::nullopt;
  std::vector<std::string> lowered;
  lowered.reserve(terms.size());
  for (const auto& t : terms) lowered.push_back(fold_text(t));
  KeywordMatcher m;
  m.kind = KeywordMatcher::Kind::Automaton;
  // The automaton steps A-Z as a-z, so an ASCII text is scanned as it is;
  // any other text is lower-cased by the caller first.
  m.automaton = std::make_shared<const text_search::MultiPatternAutomaton>(lowered, true);
  // The finders let mark_matching_terms stop at the first match of each term. A single term needs
  // none, since the main automaton already is its finder.
  if (lowered.size() >= 2 && lowered.size() <= kTermFindersMax)
    for (const auto& t : lowered)
      m.term_finders.push_back(std::make_shared<const text_search::MultiPatternAutomaton>(std::vector{t}, true));
  // Keeps the spelling as given, in the same order as the folded patterns, so a pattern index from
  // the automaton also indexes terms.
  m.terms = terms;
  m.term_count = terms.size();
  return m;
}

std::vector<std::string> trimmed_nonempty_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms) {
    const std::string_view s = uicore::trim_unicode(t);
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

// Phrases are plain terms once trimmed. Hit indexes count the phrases left after blank ones are
// dropped, and a list of blanks gives no matcher.
std::optional<KeywordMatcher> build_phrase_matcher(const std::vector<std::string>& phrases) {
  return build_term_matcher(trimmed_nonempty_terms(phrases));
}

std::expected<KeywordMatcher, std::string> build_regex_matcher(const std::vector<std::string>& patterns,
                                                               std::optional<std::int64_t> set_budget) {
  std::vector<std::string> pats = trimmed_nonempty_terms(patterns);
  if (pats.empty()) return std::unexpected(std::string(uicore::translate("empty pattern")));
  KeywordMatcher m;
  m.kind = KeywordMatcher::Kind::Patterns;
  for (const auto& p : pats) {
    // Compiled one by one because the set only tells which patterns match, not where. This also
    // reports a faulty pattern by its own error before the set is tried.
    auto re = text_search::Regex::compile(p, {.case_insensitive = true, .max_program_bytes = kPatternProgramBytes});
    if (!re) return std::unexpected(re.error());
    m.patterns.push_back(std::move(*re));
  }
  auto set = text_search::RegexSet::compile(
      pats, {.case_insensitive = true, .max_program_bytes = set_budget.value_or(pattern_set_limit(pats.size()))});
  if (!set) {
    // Size is thrown and not returned, so that callers can tell a search that should be split from
    // a pattern that is wrong.
    if (set.error().too_large()) throw SearchTooLarge(pats.size());
    return std::unexpected(set.error().text);
  }
  m.pattern_set = std::make_shared<const text_search::RegexSet>(std::move(*set));
  // Has to be read before pats is moved from on the next line.
  m.term_count = pats.size();
  m.terms = std::move(pats);
  return m;
}

std::expected<KeywordMatcher, std::string> build_query_matcher(std::string_view query) {
  auto parsed = parse_advanced_query(query);
  if (!parsed) return std::unexpected(parsed.error());
  KeywordMatcher m;
  m.kind = KeywordMatcher::Kind::Query;
  m.query = std::make_shared<const ParsedQuery>(std::move(*parsed));
  // The whole query counts as one term. No automaton or pattern is set, so matcher_matches and
  // mark_matching_terms find nothing for this kind.
  m.terms = {std::string(query)};
  m.term_count = 1;
  return m;
}

std::optional<MatcherHit> matcher_matches(const KeywordMatcher& matcher, std::string_view text) {
  switch (matcher.kind) {
    case KeywordMatcher::Kind::Automaton: {
      auto m = matcher.automaton->first_match(text);
      if (!m) return std::nullopt;
      return MatcherHit{m->pattern, m->start};
    }
    case KeywordMatcher::Kind::Patterns: {
      // One pattern: its own first match is the answer (the set would only
      // scan the whole text first).
      if (matcher.patterns.size() == 1) {
        auto s = matcher.patterns.front().first_match_start(text);
        if (!s) return std::nullopt;
        return MatcherHit{0, *s};
      }
      // The set says which patterns match; each of those finds its first
      // match, and the earliest start wins (the lower index on a tie).
      std::optional<MatcherHit> best;
      for (std::size_t i : set_matches(matcher, text)) {
        if (i >= matcher.patterns.size()) continue;
        auto s = matcher.patterns[i].first_match_start(text);
        // With starts 12, 5 and 5 for patterns 0, 1 and 2, pattern 1 replaces 0, and 2 does not
        // replace 1 because the comparison is strict.
        if (s && (!best || *s < best->start)) best = MatcherHit{i, *s};
      }
      return best;
    }
    case KeywordMatcher::Kind::Query: break;
  }
  return std::nullopt;
}

// Adds to found and never clears it, so one TermSet can gather terms over several texts. The
// caller starts with an empty set for each new message.
void mark_matching_terms(const KeywordMatcher& matcher, std::string_view text, TermSet& found) {
  switch (matcher.kind) {
    case KeywordMatcher::Kind::Automaton:
      if (found.count >= matcher.term_count) return;
      if (!matcher.term_finders.empty()) {
        // Terms marked by an earlier text are not searched for again.
        for (std::size_t i = 0; i < matcher.term_finders.size(); ++i)
          if (!found.test(i) && matcher.term_finders[i]->first_match(text)) found.mark(i);
        return;
      }
      matcher.automaton->for_each_match(text, [&](std::size_t p, std::size_t) {
        found.mark(p);
        // Turns false once every term is marked, as the rest of the text can add nothing.
        return found.count < matcher.term_count;
      });
      return;
    case KeywordMatcher::Kind::Patterns:
      if (matcher.patterns.size() == 1) {
        if (matcher.patterns.front().matches(text)) found.mark(0);
        return;
      }
      for (std::size_t i : set_matches(matcher, text)) found.mark(i);
      return;
    case KeywordMatcher::Kind::Query: return;
  }
}

// An empty error string means there was nothing to search for; any other text is a message about
// the pattern or query.
std::expected<KeywordMatcher, std::string> build_matcher_for_syntax(const std::vector<std::string>& terms,
                                                                    QuerySyntax syntax,
                                                                    std::optional<std::int64_t> set_budget) {
  switch (syntax) {
    case QuerySyntax::Keywords:
      if (auto m = build_term_matcher(terms)) return std::move(*m);
      return std::unexpected(std::string());
    case QuerySyntax::Phrase:
      if (auto m = build_phrase_matcher(terms)) return std::move(*m);
      return std::unexpected(std::string());
    case QuerySyntax::Regex: return build_regex_matcher(terms, set_budget);
    // Only the first term is used, which fits collect_search_terms: for Advanced it yields the
    // whole trimmed text or nothing.
    case QuerySyntax::Advanced: return build_query_matcher(terms.empty() ? std::string_view() : terms.front());
  }
  return std::unexpected(std::string());
}

}  // namespace halvoren::archive_search
