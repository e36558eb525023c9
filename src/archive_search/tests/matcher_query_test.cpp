/*
 * Checks that the matcher builders, the matching calls and the advanced query parser keep their
 * exact results, including error wording. Matcher tests build a matcher from a list of strings,
 * then either ask for the one winning hit or collect every matching term into a set. Parser tests
 * turn a query into a tree and compare its printed form, so precedence and grouping show up as
 * text. Builders and parser return a value or an error, which is why results are asserted before
 * they are dereferenced.
 */
#include <gtest/gtest.h>

#include <random>

#include "src/archive_search/matcher.hpp"
#include "src/archive_search/query.hpp"

namespace halvoren::archive_search {
namespace {

TEST(KeywordMatcher, AutomatonReportsEarliestEndThenLongest) {
  struct Case {
    std::vector<std::string> terms;
    std::string text;
    std::size_t term, start;
  };
  // The hit that ends first wins, and a shared end goes to the longer term. In "pant", "an" ends
  // at index 2 and beats "ant", which ends at 3. In "ushers" both terms end at index 3, so "she",
  // starting at 1, beats "he".
  const std::vector<Case> cases = {
      {{"an", "ant"}, "pant", 0, 1},
      {{"he", "she"}, "ushers", 1, 1},
      {{"Invoice"}, "an invoice", 0, 3},  // terms are lower-cased, texts compared as given
  };
  for (const auto& c : cases) {
    auto m = build_term_matcher(c.terms);
    ASSERT_TRUE(m);
    auto hit = matcher_matches(*m, c.text);
    ASSERT_TRUE(hit) << c.text;
    EXPECT_EQ(hit->term, c.term) << c.text;
    EXPECT_EQ(hit->start, c.start) << c.text;
    // Lower-casing applies only to matching; the stored terms keep the caller's spelling.
    EXPECT_EQ(m->terms, c.terms);
  }
  EXPECT_FALSE(build_term_matcher({}));
}

TEST(KeywordMatcher, MarksTermsIntoAnEmptySet) {
  auto m = build_term_matcher({"a", "b"});
  TermSet set;
  mark_matching_terms(*m, "ab", set);
  EXPECT_EQ(set.count, 2u);
  EXPECT_TRUE(set.test(0) && set.test(1));
  TermSet big;
  // The result says whether the bit was newly set, so a repeat gives false. Index 130 lies in word
  // 130 / 64 = 2, so the set grows to three words.
  EXPECT_TRUE(big.mark(130));
  EXPECT_FALSE(big.mark(130));
  EXPECT_EQ(big.words.size(), 3u);
}

// A few terms are found one scan per missing term; which terms a text
// holds is what the automaton's every-match walk says, for repeated,
// overlapping, capitalised and empty terms, on random texts and across
// several texts of one message.
TEST(KeywordMatcher, TermsFoundOnePerScanEqualTheAutomatonsWalk) {
  const std::vector<std::vector<std::string>> lists = {
      {"ab", "b"}, {"ab", "ab", "c"}, {"Ba", "aB", "abc", "bca"}, {"a", "", "b"},
      {"ca", "ab", "bc", "aa", "bb", "cc", "abc", "cab"}};
  // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937 rng(11);
  for (const auto& terms : lists) {
    auto fast = build_term_matcher(terms);
    ASSERT_TRUE(fast);
    ASSERT_FALSE(fast->term_finders.empty());
    // A copy without its finders has to take the automaton path, giving a reference result from
    // the same terms.
    KeywordMatcher walk = *fast;
    walk.term_finders.clear();
    for (int round = 0; round < 300; ++round) {
      // Both sets outlive the field loop, so later texts start with some terms already marked, as
      // when one message has several fields.
      TermSet a, b;
      for (int field = 0; field < 3; ++field) {
        // Lengths run from 0 to 11, so empty texts are covered too.
        std::string text(rng() % 12, 'a');
        for (char& ch : text) ch = "abcAB"[rng() % 5];
        mark_matching_terms(*fast, text, a);
        mark_matching_terms(walk, text, b);
        ASSERT_EQ(a.count, b.count) << text;
        for (std::size_t i = 0; i < terms.size(); ++i) ASSERT_EQ(a.test(i), b.test(i)) << text << " term " << i;
      }
    }
  }
}

TEST(KeywordMatcher, PatternsEarliestStartThenLowerIndex) {
  auto m = build_regex_matcher({"b+", "a"});
  ASSERT_TRUE(m);
  // "a" starts at 1 and "b+" at 2, so the earlier start wins although "b+" is listed first.
  auto hit = matcher_matches(*m, "xab");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->term, 1u);
  EXPECT_EQ(hit->start, 1u);
  TermSet set;
  mark_matching_terms(*m, "xab", set);
  EXPECT_EQ(set.count, 2u);
  // Patterns are trimmed at both ends and match without regard to case, while the stored term
  // keeps its capitals.
  auto ci = build_regex_matcher({"  INVOICE\\d+ "});
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->terms, std::vector<std::string>{"INVOICE\\d+"});
  EXPECT_TRUE(matcher_matches(*ci, "see invoice42"));
  EXPECT_EQ(build_regex_matcher({"", "   "}).error(), "empty pattern");
  // One bad pattern fails the whole set, and the message ends with the pattern at fault.
  EXPECT_EQ(build_regex_matcher({"ok", "(x"}).error(), "missing ): (x");
}

// The limit grows by 8 MiB per pattern and stops at 256 MiB, reached at 32 patterns; 40 would
// otherwise give 320 MiB.
TEST(KeywordMatcher, PatternSetLimit) {
  EXPECT_EQ(pattern_set_limit(1), 8ll << 20);
  EXPECT_EQ(pattern_set_limit(12), 96ll << 20);
  EXPECT_EQ(pattern_set_limit(32), 256ll << 20);
  EXPECT_EQ(pattern_set_limit(40), 256ll << 20);
}

TEST(KeywordMatcher, PhraseAndQuery) {
  // Outer blanks are trimmed and blank phrases dropped, but the inner double space stays. A list
  // with nothing left after that is an error.
  auto p = build_phrase_matcher({"  quarterly  report ", " "});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->terms, std::vector<std::string>{"quarterly  report"});
  EXPECT_FALSE(build_phrase_matcher({" ", ""}));
  auto q = build_query_matcher(" a OR b ");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->terms, std::vector<std::string>{" a OR b "});
  EXPECT_EQ(q->term_count, 1u);
  // The query would hold for this text, yet neither text call reports it: a query matcher only
  // carries the query as one untouched term.
  EXPECT_FALSE(matcher_matches(*q, "a b"));
  TermSet set;
  mark_matching_terms(*q, "a b", set);
  EXPECT_EQ(set.count, 0u);
  EXPECT_EQ(build_matcher_for_syntax({}, QuerySyntax::Keywords).error(), "");
  EXPECT_EQ(build_matcher_for_syntax({}, QuerySyntax::Advanced).error(), "Enter a query.");
  EXPECT_EQ(build_matcher_for_syntax({" "}, QuerySyntax::Regex).error(), "empty pattern");
}

struct ParseCase {
  std::string query;
  std::string want;  // describe_query of the tree, or "error: ..." text
};

// Folds success and failure into one string so that a single table can cover both.
std::string parse_text(const std::string& q) {
  auto r = parse_advanced_query(q);
  if (!r) return "error: " + r.error();
  return describe_query(*r->root);
}

TEST(AdvancedQuery, TableOfTreesAndErrors) {
  // NOT binds tighter than AND, AND tighter than OR, and adjacent words imply AND. Operators count
  // only in capitals, so "and or not" is three plain words. Token numbers in errors start at 1 and
  // the colon is a token of its own, which puts NOT in "from:NOT x" at 3. A single date becomes a
  // range from that day to itself, and "*" leaves an end open.
  const std::vector<ParseCase> cases = {
      {"a b OR c", "(or (and a b) c)"},
      {"a OR b c", "(or a (and b c))"},
      {"NOT a b", "(and (not a) b)"},
      {"subject:(budget OR forecast) bob", "(and (or subject:budget subject:forecast) bob)"},
      {"Alpha AND \"Big Deal\"", "(and alpha big deal)"},
      {"and or not", "(and (and and or) not)"},
      {"a AND", "error: Expected a term after operator or field."},
      {"from:", "error: Expected a term after operator or field."},
      {"(a", "error: Missing closing parenthesis."},
      {"a)", "error: Unexpected token 2."},
      {"-a", "error: Unsupported operator. Use AND, OR, NOT; quote literal special characters."},
      {"a&b", "error: Unsupported operator. Use AND, OR, NOT; quote literal special characters."},
      {"a~", "error: Unsupported operator. Use AND, OR, NOT; quote literal special characters."},
      {"a\\b", "error: Unsupported operator. Use AND, OR, NOT; quote literal special characters."},
      {"\"a\\\"b\"", "a\"b"},
      {"\"x", "error: Missing closing \"."},
      {"[x", "error: Missing closing ]."},
      {"\"\"", "error: Empty phrase or range."},
      {"\"a\\", "error: Trailing escape."},
      {"date:2020-1-5", "error: Dates must use YYYY-MM-DD."},
      {"date:2020-13-01", "error: Invalid date '2020-13-01'; use YYYY-MM-DD."},
      {"date:2021-02-29", "error: Invalid date '2021-02-29'; use YYYY-MM-DD."},
      {"date:2020-02-29", "date:[2020-02-29..2020-02-29]"},
      {"date:[2021-01-01 TO 2020-01-01]", "error: Date range starts after it ends."},
      {"date:[* TO 2020-01-01]", "date:[*..2020-01-01]"},
      {"date:[2020-01-01 to 2020-02-01]", "error: Use date:[YYYY-MM-DD TO YYYY-MM-DD]."},
      {"[2020-01-01 TO 2020-02-01]", "error: Expected a term at token 1."},
      {"has:attachments", "error: Use has:attachment."},
      {"HAS:Attachment", "has:attachment"},
      {"colour:red", "error: Unknown field 'colour'. Use subject, from, to, cc, bcc, body, attachment, folder, date, or has."},
      {"date:*", "date:[*..*]"},
      {"from:NOT x", "error: Expected a term at token 3."},
      {"a OR OR b", "error: Expected a term at token 3."},
      {"", "error: Enter a query."},
      {"   ", "error: Enter a query."},
      {"sub*", "~sub.*"},
      {"\"sub*\"", "sub*"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_text(c.query), c.want) << c.query;
}

TEST(AdvancedQuery, Limits) {
  // Only parentheses count towards the 32 levels; the 256 words below also form a deep chain of
  // implied ANDs, yet parse.
  auto nest = [](int n) { return std::string(n, '(') + "w" + std::string(n, ')'); };
  EXPECT_EQ(parse_text(nest(32)), "w");
  EXPECT_EQ(parse_text(nest(33)), "error: Query nesting exceeds 32 levels.");
  std::string words;
  for (int i = 0; i < 256; ++i) words += "w ";
  // Searching from position 0 finds "error:" only at the very start, so this checks that the text
  // is not an error.
  EXPECT_NE(parse_text(words).rfind("error:", 0), 0u);
  EXPECT_EQ(parse_text(words + "w"), "error: Query exceeds 256 tokens.");
  std::string big(8192, 'a');
  EXPECT_EQ(parse_text(big), "a" + big.substr(1));
  EXPECT_EQ(parse_text(big + "a"), "error: Query exceeds 8192 bytes.");
  auto q = parse_advanced_query("from:a subject:b from:c");
  ASSERT_TRUE(q);
  // Fields are listed in query order with repeats kept, so From appears twice.
  EXPECT_EQ(q->fields, (std::vector<QueryField>{QueryField::From, QueryField::Subject, QueryField::From}));
}

}  // namespace
}  // namespace halvoren::archive_search
