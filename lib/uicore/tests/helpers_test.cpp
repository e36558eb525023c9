#include "lib/uicore/helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace halvoren::uicore {
namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

TEST(ByteSize, Vectors) {
  struct Case { std::uint64_t n; const char* text; };
  for (const Case& c : {Case{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1'048'575, "1024.0 KB"},
                        {1'073'741'823, "1024.0 MB"}, {1'073'741'824, "1.00 GB"}, {1536, "1.5 KB"},
                        {1280, "1.2 KB"}, {1'048'576, "1.0 MB"}, {2'199'023'255'552ull, "2048.00 GB"}})
    EXPECT_EQ(format_byte_size(c.n), c.text) << c.n;
}

TEST(Elide, WidthRule) {
  const std::string ten = "abcdefghij";
  EXPECT_EQ(elide_to_width(ten, 55, 10), ten);
  EXPECT_EQ(elide_to_width(ten, 54, 10), "abcdefgh" + kEllipsis);
  EXPECT_EQ(elide_to_width(ten, 3, 10), kEllipsis);
  EXPECT_EQ(elide_to_width(ten, -10, 10), kEllipsis);
  EXPECT_EQ(elide_to_width(ten, std::nan(""), 10), kEllipsis);
  EXPECT_EQ(elide_to_width("", 0, 10), "");
  EXPECT_EQ(elide_to_width_padded(ten, 3, 10), "ab" + kEllipsis);
  EXPECT_EQ(elide_to_width_padded("abc", 0, 10), "abc");
  // Five Cyrillic letters with max 5 stay whole; wide CJK counts as one.
  EXPECT_EQ(elide_to_width("привет", 27.5, 10), "прив" + kEllipsis);
  EXPECT_EQ(elide_to_width("приве", 27.5, 10), "приве");
  EXPECT_EQ(elide_to_width("日本語テキスト", 16.5, 10), "日本" + kEllipsis);
}

TEST(Thousands, Vectors) {
  EXPECT_EQ(format_thousands(0), "0");
  EXPECT_EQ(format_thousands(100), "100");
  EXPECT_EQ(format_thousands(999), "999");
  EXPECT_EQ(format_thousands(1000), "1,000");
  EXPECT_EQ(format_thousands(100000), "100,000");
  EXPECT_EQ(format_thousands(1234567), "1,234,567");
  EXPECT_EQ(format_thousands(18446744073709551615ull), "18,446,744,073,709,551,615");
}

TEST(SanitizeFileName, Rules) {
  EXPECT_EQ(sanitize_file_name("Re: Q1/Q2"), "Re_ Q1_Q2");
  EXPECT_EQ(sanitize_file_name("a\"*/:<>?\\|b"), "a_________b");
  EXPECT_EQ(sanitize_file_name("tab\there"), "tab\there");
  EXPECT_EQ(sanitize_file_name_strict("tab\there"), "tab_here");
  EXPECT_EQ(sanitize_file_name_strict("nel\xC2\x85x"), "nel_x");
  EXPECT_EQ(sanitize_file_name_strict("del\x7F" "x"), "del_x");
  EXPECT_EQ(sanitize_file_name_strict("Zażółć . ."), "Zażółć . .");
  EXPECT_EQ(sanitize_file_name(""), "");
  EXPECT_EQ(sanitize_file_name("CON"), "CON");
}

// A direction mark cannot hide an extension: drawn as "·", saved as "_".
TEST(SanitizeFileName, HiddenFormatCharacters) {
  const struct {
    std::string name, drawn, saved;
  } cases[] = {
      {"invoice\u202Efdp.exe", "invoice\u00B7fdp.exe", "invoice_fdp.exe"},
      {"a\u200Bb\u200Cc\u200Dd\u200Ee\u200Ff", "a·b·c·d·e·f", "a_b_c_d_e_f"},
      {"\u202A\u202B\u202C\u202D\u202Ex", "·····x", "_____x"},
      {"\u2066\u2067\u2068\u2069y", "····y", "____y"},
      {"\uFEFFbom.txt", "·bom.txt", "_bom.txt"},
      {"plain \u2065\u2070 name", "plain \u2065\u2070 name", "plain \u2065\u2070 name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mark_hidden_format_chars(c.name), c.drawn) << c.name;
    EXPECT_EQ(sanitize_file_name(c.name), c.saved) << c.name;
    EXPECT_EQ(sanitize_file_name_strict(c.name), c.saved) << c.name;
  }
}

// A name the file system refuses (more than 255 bytes) is cut at a
// character boundary, its extension kept.
TEST(FitFileName, CutToWhatTheFileSystemTakes) {
  EXPECT_EQ(fit_file_name("short.pdf"), "short.pdf");
  EXPECT_EQ(fit_file_name(std::string(255, 'a')), std::string(255, 'a'));
  EXPECT_EQ(fit_file_name(std::string(296, 'a') + ".pdf"), std::string(251, 'a') + ".pdf");
  // "ż" is two bytes: the cut never splits it.
  std::string polish;
  for (int i = 0; i < 200; ++i) polish += "ż";
  const std::string fitted = fit_file_name(polish + ".docx");
  EXPECT_LE(fitted.size(), 255u);
  EXPECT_EQ(fitted, polish.substr(0, 250) + ".docx");
  // No extension, or one too long to be one: the name is cut.
  EXPECT_EQ(fit_file_name(std::string(300, 'b')), std::string(255, 'b'));
  EXPECT_EQ(fit_file_name("x." + std::string(300, 'c')).size(), 255u);
  EXPECT_EQ(fit_file_name(std::string(20, 'd') + ".txt", 10), "dddddd.txt");
}

TEST(JoinPairLines, Form) {
  EXPECT_EQ(join_pair_lines({}), "");
  EXPECT_EQ(join_pair_lines({{"a", "b"}, {"c", ""}}), "a\tb\nc\t\n");
}

TEST(ActivityRows, SortKeys) {
  std::vector<ActivityRow> rows = {
      {"2024-01-03", "OPEN", "Inbox", "x", 0},
      {"2024-01-01", "VIEW", "inbox", "y", 0},
      {"2024-01-02", "OPEN", "INBOX", "z", 0},
  };
  auto sorted_times = [&](TableSort s) {
    auto r = rows;
    std::stable_sort(r.begin(), r.end(), [&](const auto& a, const auto& b) { return compare_activity_rows(s, a, b); });
    std::vector<std::string> t;
    for (const auto& x : r) t.push_back(x.time);
    return t;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(sorted_times({0, true}), (V{"2024-01-01", "2024-01-02", "2024-01-03"}));
  EXPECT_EQ(sorted_times({1, true}), (V{"2024-01-02", "2024-01-03", "2024-01-01"}));
  // Targets that differ only in case are ordered by their times.
  EXPECT_EQ(sorted_times({2, true}), (V{"2024-01-01", "2024-01-02", "2024-01-03"}));
  EXPECT_EQ(sorted_times({2, false}), (V{"2024-01-03", "2024-01-02", "2024-01-01"}));
  EXPECT_EQ(sorted_times({1, false}), (V{"2024-01-01", "2024-01-03", "2024-01-02"}));
  EXPECT_EQ(unicode_lower("ÀÉÎ Straße İ"), "àéî straße i̇");
}

TEST(SensitiveMatches, SortKeys) {
  const std::vector<SensitiveMatchKey> m = {
      {"custom_rule", "b", false, 3}, {"iban", "a", true, 1}, {"card_number", "c", true, 0}};
  auto order = [&](TableSort s) {
    std::vector<std::size_t> pos = {0, 1, 2};
    std::stable_sort(pos.begin(), pos.end(), [&](std::size_t i, std::size_t j) { return compare_sensitive_matches(s, m, i, j); });
    return pos;
  };
  using P = std::vector<std::size_t>;
  // A custom rule (tier 3) comes after every catalogue rule.
  EXPECT_EQ(order({0, true}), (P{2, 1, 0}));
  EXPECT_EQ(order({0, false}), (P{0, 1, 2}));
  EXPECT_EQ(order({1, true}), (P{2, 0, 1}));
  EXPECT_EQ(order({2, true}), (P{1, 0, 2}));
  EXPECT_EQ(order({3, true}), (P{1, 2, 0}));
  EXPECT_EQ(order({3, false}), (P{0, 1, 2}));
}

}  // namespace
}  // namespace halvoren::uicore
