/*
 * Checks the byte automaton and the RE2 wrapper, partly with tables of worked answers and partly
 * by comparing two ways to the same answer. The pattern list decides which form of the automaton
 * runs: thousands of terms give the sparse form, a few the dense one, and a single folded term the
 * skip search. Random texts come from fixed seeds, so a failing case comes back on the next run.
 * The regex tests cover offsets, groups, white space, compile errors and the memory budget.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "lib/text_search/multi_pattern.hpp"
#include "lib/text_search/regex.hpp"

namespace halvoren::text_search {
namespace {

// An empty `want` expects no match, so the test compares has_value() before it reads the pair.
struct FirstCase {
  std::vector<std::string> patterns;
  std::string text;
  std::optional<std::pair<std::size_t, std::size_t>> want;  // pattern, start
};

// In "pant", "an" ends at byte 3 and "ant" only at 4, so "an" wins although both start at 1. In
// "ushers", "she" and "he" both end at 4, so the longer one wins whichever is listed first.
TEST(MultiPattern, FirstMatchEndsEarliestThenLongest) {
  const std::vector<FirstCase> cases = {
      {{"an", "ant"}, "pant", std::pair<std::size_t, std::size_t>{0, 1}},
      {{"he", "she"}, "ushers", std::pair<std::size_t, std::size_t>{1, 1}},
      {{"she", "he"}, "ushers", std::pair<std::size_t, std::size_t>{0, 1}},
      {{"abcd", "bc"}, "abcd", std::pair<std::size_t, std::size_t>{1, 1}},
      {{"x"}, "abc", std::nullopt},
      {{""}, "abc", std::nullopt},
      {{"a", "a"}, "ba", std::pair<std::size_t, std::size_t>{0, 1}},
      {{"\xC3\xA9t\xC3\xA9"}, "l'\xC3\xA9t\xC3\xA9", std::pair<std::size_t, std::size_t>{0, 2}},
  };
  for (const auto& c : cases) {
    MultiPatternAutomaton a(c.patterns);
    auto m = a.first_match(c.text);
    ASSERT_EQ(m.has_value(), c.want.has_value()) << c.text;
    if (m) {
      EXPECT_EQ(m->pattern, c.want->first) << c.text;
      EXPECT_EQ(m->start, c.want->second) << c.text;
    }
  }
}

TEST(MultiPattern, AsciiCaseInsensitiveSteps) {
  for (bool many : {false, true}) {
    std::vector<std::string> pats = {"zebra", "bra"};
    // The extra terms start with q and so cannot match the texts below; they are there to push the
    // automaton into its sparse form.
    if (many)
      for (int i = 0; i < 3000; ++i) pats.push_back("q" + std::to_string(i) + "x");
    MultiPatternAutomaton a(pats, true);
    EXPECT_EQ(a.dense(), !many);
    // "zebra" and "bra" both end at the last byte, so the longer one, pattern 0, is reported with
    // its start at byte 2.
    auto m = a.first_match("A ZeBrA");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->pattern, 0u);
    EXPECT_EQ(m->start, 2u);
    int count = 0;
    // The comma expression counts the match and then returns true, which keeps the scan going.
    a.for_each_match("BRA bra", [&](std::size_t, std::size_t) { return ++count, true; });
    EXPECT_EQ(count, 2);
  }
  MultiPatternAutomaton exact({"zebra"});
  EXPECT_FALSE(exact.first_match("ZEBRA"));
}

// One term under ASCII folding is searched with skips; it reports what the
// automaton would, the same term repeated included.
TEST(MultiPattern, OneFoldedTermAgreesWithTheStepwiseScan) {
  const std::vector<std::string> one = {"zebraword"};
  MultiPatternAutomaton fast(one, true);
  // The q term makes two distinct patterns, so the search for a single term cannot be chosen here.
  // The term is listed twice to cover equal patterns too.
  MultiPatternAutomaton stepwise({"zebraword", "zebraword", "qqqqqqqqqqqqqqqqqqqq"}, true);
  // The near misses check that a skip never jumps over the real start: "zebrawor" followed by
  // "zebraword" must give 8. In the accented text the letter takes two bytes, which puts the term
  // at 6.
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"xxZEBRAWORDyy", 2}, {"zebrawor", std::nullopt}, {"zzebrazebraWord", 6}, {"zebraword", 0},
      {"", std::nullopt},   {"caf\xc3\xa9 zebraword", 6}, {"Zebrawordzebraword", 0}, {"zebraworzebraword", 8},
  };
  for (const auto& [text, want] : cases) {
    auto a = fast.first_match(text);
    auto b = stepwise.first_match(text);
    ASSERT_EQ(a.has_value(), want.has_value()) << text;
    ASSERT_EQ(b.has_value(), want.has_value()) << text;
    if (want) {
      EXPECT_EQ(a->start, *want) << text;
      EXPECT_EQ(b->start, *want) << text;
      EXPECT_EQ(a->pattern, 0u);
    }
  }
}

// The one folded term's scan (sixty-four or sixteen windows at a time, then
// one by one) against the stepwise automaton, over texts of every length
// around both step sizes, with both cases and the bytes OR 0x20 would confuse ('@' and
// '`', '[' and '{').
TEST(MultiPattern, OneFoldedTermAgreesAtEveryLengthAndPosition) {
  // '@' OR 0x20 is 0x60, the backquote, and '[' turns into '{' the same way. A fold not limited to
  // letters would therefore find "`z`" in "@z@" and "a{b" in "a[b".
  const std::string patterns[] = {"ze", "zaz", "`z`", "a{b", "zzzzzzzzzzzzzzzzzz", "zebraword"};
  const char alphabet[] = {'z', 'Z', 'a', 'A', 'e', 'E', '@', '`', '[', '{', 'b', 'B'};
  std::uint32_t seed = 7;
  // A linear congruential generator on unsigned values, where overflow simply wraps. It returns
  // bits 16 to 30, because the low bits of such a generator repeat after short periods.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (const std::string& p : patterns) {
    MultiPatternAutomaton fast({p}, true);
    MultiPatternAutomaton stepwise({p, p, "qqqqqqqqqqqqqqqqqqqqqqq"}, true);
    // Lengths from 0 to 160 include texts shorter than the term, and for each term they reach past
    // two steps of sixty-four windows.
    for (std::size_t len = 0; len <= 160; ++len) {
      for (int round = 0; round < 30; ++round) {
        std::string text(len, 'x');
        for (char& c : text) c = alphabet[next() % std::size(alphabet)];
        // Now and then the term itself, in mixed case, somewhere.
        if (len >= p.size() && round % 3 == 0) {
          // The + 1 lets the term also end at the last byte; with len equal to its size, `at` can
          // only be 0.
          const std::size_t at = next() % (len - p.size() + 1);
          // Only a-z may become a capital; the backquote and the brace are written unchanged, so
          // the planted term still matches under ASCII folding.
          for (std::size_t j = 0; j < p.size(); ++j)
            text[at + j] = (next() & 1) && p[j] >= 'a' && p[j] <= 'z' ? static_cast<char>(p[j] - 32) : p[j];
        }
        auto a = fast.first_match(text);
        auto b = stepwise.first_match(text);
        ASSERT_EQ(a.has_value(), b.has_value()) << p << " in " << text;
        if (a) {
          ASSERT_EQ(a->start, b->start) << p << " in " << text;
        }
      }
    }
  }
}

TEST(MultiPattern, OverlappingScanReportsEveryOccurrence) {
  MultiPatternAutomaton a({"a", "b", "ab", "bab", "b"});
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  // The vectors are compared in order, so this also fixes the order at one end: longer patterns
  // first, then equal ones by index. At end 4 that gives patterns 3, 2, 1 and 4.
  a.for_each_match("abab", [&](std::size_t p, std::size_t s) {
    seen.push_back({p, s});
    return true;
  });
  // ends at 1: a; at 2: ab, b, b(dup); at 3: a; at 4: bab, ab, b, b(dup)
  const std::vector<std::pair<std::size_t, std::size_t>> want = {{0, 0}, {2, 0}, {1, 1}, {4, 1}, {0, 2},
                                                                  {3, 1}, {2, 2}, {1, 3}, {4, 3}};
  EXPECT_EQ(seen, want);
}

// The sparse form (long term lists) answers exactly as the dense one.
TEST(MultiPattern, NonOverlappingForwardScan) {
  struct Case {
    std::vector<std::string> patterns;
    bool fold;
    std::string text;
    std::vector<std::array<std::size_t, 3>> want;  // pattern, start, end
  };
  // The two-byte form of ".exe" needs an explicit length, because a plain literal would stop at
  // its first zero byte. Its match starts at the dot at byte 7 and ends at 15, after the last zero
  // byte. In "xabcdx", "bc" and "c" end at 4, one byte before "abcd" could.
  const Case cases[] = {
      // After a match the scan resumes at its end: "aaa" holds one "aa".
      {{"aa"}, false, "aaa", {{0, 0, 2}}},
      {{"aa"}, false, "aaaa", {{0, 0, 2}, {0, 2, 4}}},
      // The match that ends earliest wins, then the longest ending there.
      {{"abcd", "bc", "c"}, false, "xabcdx", {{1, 2, 4}}},
      {{"b", "ab"}, false, "abab", {{1, 0, 2}, {1, 2, 4}}},
      {{".exe", std::string(".\0e\0x\0e\0", 8)}, true, std::string("A.EXE b.\0E\0x\0e\0", 15),
       {{0, 1, 5}, {1, 7, 15}}},
      {{"zz"}, false, "", {}},
  };
  for (const auto& c : cases) {
    MultiPatternAutomaton a(c.patterns, c.fold);
    std::vector<std::array<std::size_t, 3>> got;
    a.for_each_non_overlapping(c.text, [&](const PatternSpan& m) {
      got.push_back({m.pattern, m.start, m.end});
      return true;
    });
    EXPECT_EQ(got, c.want) << c.text;
  }
  MultiPatternAutomaton a({"x"});
  int seen = 0;
  // The callback returns false on its second call, so two of the four matches are seen.
  a.for_each_non_overlapping("xxxx", [&](const PatternSpan&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

// The two forms are not compared with each other: each is held against a brute-force search over
// its own pattern list.
TEST(MultiPattern, SparseAndDenseAgree) {
  std::mt19937 rng(7);
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) {
    std::string p;
    // Lengths run from 2 to 7 over six letters. Short alphabets give many shared prefixes and
    // suffixes, and repeated patterns as well, since only 36 two-letter strings exist.
    for (int k = 0, n = 2 + static_cast<int>(rng() % 6); k < n; ++k) p.push_back(static_cast<char>('a' + rng() % 6));
    many.push_back(p);
  }
  std::vector<std::string> few(many.begin(), many.begin() + 40);
  MultiPatternAutomaton big(many), small(few);
  EXPECT_FALSE(big.dense());
  EXPECT_TRUE(small.dense());
  std::string text;
  for (int i = 0; i < 2000; ++i) text.push_back(static_cast<char>('a' + rng() % 6));
  auto brute = [](const std::vector<std::string>& pats,
                  const std::string& text) -> std::optional<std::pair<std::size_t, std::size_t>> {
    // Ends are tried in rising order, so the first end with a hit is the earliest one.
    for (std::size_t end = 1; end <= text.size(); ++end) {
      std::optional<std::pair<std::size_t, std::size_t>> best;
      for (std::size_t p = 0; p < pats.size(); ++p) {
        const auto& s = pats[p];
        // The size test comes first because end - s.size() would wrap for a pattern longer than
        // the text so far.
        if (s.size() <= end && text.compare(end - s.size(), s.size(), s) == 0) {
          // The strict comparison keeps the lowest index when equal patterns end here.
          if (!best || s.size() > pats[best->first].size()) best = {p, end - s.size()};
        }
      }
      if (best) return best;
    }
    return std::nullopt;
  };
  for (int round = 0; round < 20; ++round) {
    // Pieces of 100 bytes start 90 apart; the last runs from 1710 to 1810, well within the 2000
    // bytes.
    const std::string piece = text.substr(round * 90, 100);
    for (const auto* pats : {&many, &few}) {
      MultiPatternAutomaton& a = pats == &many ? big : small;
      auto want = brute(*pats, piece);
      auto got = a.first_match(piece);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (got) {
        // Compares the pattern texts, not the indices, so repeated patterns count as the same
        // answer.
        EXPECT_EQ((*pats)[got->pattern], (*pats)[want->first]);
        EXPECT_EQ(got->start, want->second);
      }
    }
  }
}

TEST(Regex, CompileMatchAndLimits) {
  auto re = Regex::compile("b+", {});
  ASSERT_TRUE(re);
  EXPECT_EQ(re->first_match_start("xab"), 2u);
  EXPECT_FALSE(re->first_match_start("xyz"));
  // Default options fold case, so the capital pattern finds the lower-case word.
  auto ci = Regex::compile("HELLO", {});
  ASSERT_TRUE(ci);
  EXPECT_TRUE(ci->matches("say hello"));
  auto bad = Regex::compile("(", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "missing ): (");
  // The nested counts multiply to 1,000,000 copies of "a", so compile has to return an error
  // instead of an expression.
  auto big = Regex::compile("(((a{100}){100}){100})", {.max_program_bytes = 1 << 20});
  EXPECT_FALSE(big);
  auto dot = Regex::compile("a.b", {.dot_matches_newline = true});
  ASSERT_TRUE(dot);
  EXPECT_TRUE(dot->matches("a\nb"));
  auto nodot = Regex::compile("a.b", {});
  EXPECT_FALSE(nodot->matches("a\nb"));
}

TEST(Regex, FindAllGivesEveryMatchWithItsGroups) {
  // With case folding off, "A=3" is passed over, and the final "a=" has no digit, which leaves two
  // matches.
  auto re = Regex::compile("(a)(x)?=([0-9]+)", {.case_insensitive = false});
  ASSERT_TRUE(re);
  const std::string_view text = "a=1 ax=22 A=3 a=";
  const auto all = re->find_all(text);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].group(text, 0), "a=1");
  EXPECT_FALSE(all[0].has_group(2));  // (x)? took no part
  EXPECT_EQ(all[0].group(text, 2), "");
  EXPECT_EQ(all[1].group(text, 0), "ax=22");
  EXPECT_EQ(all[1].group(text, 2), "x");
  EXPECT_EQ(all[1].group(text, 3), "22");
  EXPECT_EQ(all[1].start, 4u);
  EXPECT_EQ(re->find_all(text, 1).size(), 1u);
  // A search from an offset still sees the text before it for \b.
  auto word = Regex::compile("\\bb", {});
  ASSERT_TRUE(word);
  // Taken alone, the "b" at byte 1 would start a word; the "a" before it must rule that out.
  EXPECT_FALSE(word->first_match("ab", 1));
  EXPECT_TRUE(word->first_match("a b", 1));
  // Empty matches move on by one whole character, never inside one.
  auto empty = Regex::compile("x*", {});
  ASSERT_TRUE(empty);
  const std::string_view wide = "\u00e9x";
  const auto e = empty->find_all(wide);
  // The three are an empty match at 0, "x" from 2 to 3, and an empty match at the end, 3.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1].start, 2u);
  EXPECT_EQ(e[1].end, 3u);
}

TEST(Regex, UnicodeWhiteSpaceClassInAndOutOfBrackets) {
  struct Case {
    const char* pattern;
    const char* text;
    bool plain;    // RE2's ASCII \s
    bool unicode;  // White_Space
  };
  // Negated rows swap the columns: a no-break space is not ASCII white space, so [^\\\s] and \S
  // accept it in the plain form and refuse it once \s covers Unicode.
  const std::vector<Case> cases = {
      {"a\\sb", "a b", true, true},
      {"a\\sb", "a\u00a0b", false, true},
      {"a\\sb", "a\u3000b", false, true},
      {"a\\sb", "a\u2028b", false, true},
      {"a\\sb", "a\u200bb", false, false},  // zero-width space has no White_Space
      {"a[^\\\\\\s]b", "a\u00a0b", true, false},
      {"a[\\s,]b", "a\u0085b", false, true},
      {"a[\\s,]b", "a,b", true, true},
      {"a\\Sb", "a\u00a0b", true, false},
      {"a\\\\sb", "a\\sb", true, true},  // an escaped backslash then s
      {"a[]\\s]b", "a]b", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto plain = Regex::compile(c.pattern, {});
    auto uni = Regex::compile(c.pattern, {.unicode_white_space = true});
    ASSERT_TRUE(plain);
    ASSERT_TRUE(uni) << uni.error();
    EXPECT_EQ(plain->matches(c.text), c.plain);
    EXPECT_EQ(uni->matches(c.text), c.unicode);
  }
}

TEST(RegexSet, TellsEveryMatchingPattern) {
  auto set = RegexSet::compile({"b+", "a", "zz"}, {});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->matching("xab"), (std::vector<std::size_t>{0, 1}));
  // No match is a value holding an empty list, not an error.
  EXPECT_TRUE(set->matching("q")->empty());
  // One pattern that does not compile fails the whole set.
  auto bad = RegexSet::compile({"a", "("}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, RegexSetError::Kind::Pattern);
  EXPECT_EQ(bad.error().text, "missing ): (");
  EXPECT_EQ(escape_regex_literal("a.b*"), "a\\.b\\*");
}

// A set over its budget is the named error, never an empty answer.
TEST(RegexSet, OverItsBudgetIsTheNamedError) {
  std::vector<std::string> patterns;
  // Each pattern ends in its own number, so the text with "q7" can match index 7 alone.
  for (int i = 0; i < 300; ++i) patterns.push_back("[a-z]{1,40}\\d{2,9}q" + std::to_string(i));
  auto small = RegexSet::compile(patterns, {.max_program_bytes = 1 << 20});
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().too_large());
  // The same list with 64 MiB instead of 1 MiB compiles, which shows that the budget made the
  // difference.
  auto fits = RegexSet::compile(patterns, {.max_program_bytes = 64 << 20});
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->matching("abc123q7"), (std::vector<std::size_t>{7}));
}

// The largest fixed pattern list of the program (the body threat scan's)
// compiles and runs within the default budget, as a set and one by one.
TEST(RegexSet, TheLargestFixedListRunsWithinTheDefaultBudget) {
  // The raw strings carry the delimiter re because some patterns contain )" themselves, which
  // would end a plain raw string.
  const std::vector<std::string> patterns = {
      R"re((?is)<img\b[^>]*>)re",
      R"re((?is)<[a-zA-Z][a-zA-Z0-9]*\b[^>]*>)re",
      R"re((?is)([a-zA-Z_:][-a-zA-Z0-9_:.]*)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))re",
      R"re((?is)<script\b[^>]*>)re",
      R"re((?is)[\s"'/]on([a-zA-Z]{2,20})\s*=)re",
      R"re((?is)(?:javascript:|vbscript:|data:\s*text/html))re",
      R"re((?is)<(iframe|embed|object|applet)\b[^>]*>)re",
      R"re((?is)<form\b[^>]*>)re",
      R"re((?is)<link\b[^>]*>)re",
      R"re((?is)@import\s+(?:url\s*\(\s*)?["']?\s*https?://[^\s"')]+)re",
      R"re((?is)<meta\b[^>]*http-equiv\s*=\s*["']?\s*refresh[^>]*>)re",
      R"re((?i)(?:%[0-9a-f]{2}){24,})re",
      R"re((?i)(?:\\u[0-9a-f]{4}){6,})re",
      R"re((?:&#[0-9]{2,6};){20,})re",
      R"re((?i)(?:eval\s*\(|unescape\s*\(|atob\s*\(|String\.fromCharCode|document\.write))re",
      R"re((?i)https?://([A-Za-z0-9_.\-]{1,255}))re",
      R"re((?is)\\{2,}([A-Za-z0-9_.\-]{1,64})\\([^\\\s"'<>]{1,80}))re",
      R"re((?is)file:/{2,6}([A-Za-z0-9_.\-]{1,64})/([^\s"'<>]{0,80}))re",
      R"re([A-Za-z0-9+/=_\-]{16,})re"};
  ASSERT_EQ(patterns.size(), 19u);
  // Folding is switched off in the options because the patterns that want it carry their own (?i)
  // or (?is).
  for (const auto& p : patterns) EXPECT_TRUE(Regex::compile(p, {.case_insensitive = false})) << p;
  auto set = RegexSet::compile(patterns, {.case_insensitive = false});
  ASSERT_TRUE(set);
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text += "<img src=\"http://tracker.example.com/p.gif?id=ABCDEFGHIJKLMNOPQRSTUV\" onload=x> "
            "%41%42 eval( \\\\host\\share file://h/x ";
  auto found = set->matching(text);
  ASSERT_TRUE(found);
  // Index 11 is absent because "%41%42" has two escapes where 24 are needed; index 18 is present
  // through the 22 capitals after "id=", more than the 16 it asks for.
  EXPECT_EQ(*found, (std::vector<std::size_t>{0, 1, 2, 4, 14, 15, 16, 17, 18}));
}

}  // namespace
}  // namespace halvoren::text_search
