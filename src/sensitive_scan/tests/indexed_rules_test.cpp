// The form of a rule text the engine can index: which expressions are
// spelt anew and how, what is left as written, how the rule text is read
// around them (comments, text strings, escaped slashes), and that both
// forms find the same rules in the same texts, the default rules included,
// on crafted and generated texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/sensitive_scan/catalogue.hpp"
#include "src/sensitive_scan/indexed_rules.hpp"
#include "src/sensitive_scan/yara_engine.hpp"

namespace halvoren::sensitive_scan {
namespace {

const std::string kDigit = "(0|1|2|3|4|5|6|7|8|9)";
std::string digit_pairs() {
  std::string out = "(";
  for (int i = 0; i < 100; ++i) out += (i ? "|" : "") + std::string{char('0' + i / 10), char('0' + i % 10)};
  return out + ")";
}

TEST(IndexedRules, ExpressionsWithoutALiteralGetOneTheEngineCanIndex) {
  const std::string pairs = digit_pairs();
  const struct {
    const char* written;
    std::string indexed;
  } cases[] = {
      // The first required digit class: one occurrence or two spelt out.
      {R"(\b\d\b)", R"(\b)" + kDigit + R"(\b)"},
      {R"(\b\d{9}\b)", R"(\b)" + pairs + R"(\d{7}\b)"},
      {R"(\d{2})", pairs},
      {R"(\d{3})", pairs + R"(\d)"},
      {R"(\d{1,3}\.)", R"(\d{1,3}\.)"},  // a literal of its own
      {R"(\d{1,3})", kDigit + R"(\d{0,2})"},
      {R"(\d{2,5}?\s?)", pairs + R"(\d{0,3}?\s?)"},
      {R"(\d{3,})", pairs + R"(\d+)"},
      {R"(\d{4,})", pairs + R"(\d{2,})"},
      {R"(\d+)", kDigit + R"(\d*)"},
      {R"(\d+?)", kDigit + R"(\d*?)"},
      {R"(\d{1})", kDigit},
      {R"(\d{1,1})", kDigit},
      // An optional element is passed over for the next required one.
      {R"(\s?\d?\d*\d{0,4}\d{2})", R"(\s?\d?\d*\d{0,4})" + pairs},
      // Inside a group or a class it is left alone.
      {R"((\d{3})[\d ]\d)", R"((\d{3})[\d ])" + kDigit},
      {R"([A-Z]{2}\d{2}[A-Z0-9]{10,30})", R"([A-Z]{2})" + pairs + R"([A-Z0-9]{10,30})"},
      // A small class of plain characters stands as its characters.
      {R"(\b[13][a-km-z]{25,34}\b)", R"(\b(1|3)[a-km-z]{25,34}\b)"},
      {R"([31]{3})", R"((11|13|31|33)[31])"},
      {R"([abcdefghijk]\d)", R"([abcdefghijk])" + kDigit},  // eleven members: too many
      {R"([2-6]\d)", R"([2-6])" + kDigit},                  // a range is not read as members
      {R"([^13]\d)", R"([^13])" + kDigit},
      {R"([\x31]\d)", R"([\x31])" + kDigit},
      // Left as written: a literal anywhere, a top-level alternation, a
      // group of another engine, a class that opens with ']', unbalanced
      // groups, a brace that is no repeat, nothing to spell.
      {R"(\b\d{3}-\d{2}-\d{4}\b)", R"(\b\d{3}-\d{2}-\d{4}\b)"},
      {R"(\d{3}|\w)", R"(\d{3}|\w)"},
      {R"((a|\d)\d)", R"((a|\d)\d)"},
      {R"((?:\d)\d)", R"((?:\d)\d)"},
      {R"([]13]\d)", R"([]13]\d)"},
      {R"((\d\d)", R"((\d\d)"},
      {R"(\d)\d)", R"(\d)\d)"},
      {R"(\d{,3}\d{x})", R"(\d{,3}\d{x})"},
      {R"(\x41\d)", R"(\x41\d)"},
      {R"(\d\)", R"(\d\)"},
      {R"([A-Z]+\s*)", R"([A-Z]+\s*)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(indexed_expression(c.written), c.indexed) << c.written;
}

TEST(IndexedRules, OnlyRegularExpressionsOfTheRuleTextAreRead) {
  const std::string pairs = digit_pairs();
  const struct {
    std::string written, indexed;
  } cases[] = {
      {"$a = /\\d{9}/ nocase", "$a = /" + pairs + "\\d{7}/ nocase"},
      {"$a = /\\d/i\n$b = /x\\d/", "$a = /" + kDigit + "/i\n$b = /x\\d/"},
      // Comments and text strings are not expressions.
      {"// /\\d/\n/* /\\d/ */ $s = \"/\\d/\" $r = /\\d/", "// /\\d/\n/* /\\d/ */ $s = \"/\\d/\" $r = /" + kDigit + "/"},
      {"$s = \"a\\\"/\\d/\" $r = /[13]/", "$s = \"a\\\"/\\d/\" $r = /(1|3)/"},
      // The engine ends an expression at the first unescaped slash, inside
      // a class or not; an escaped one is a literal.
      {"$a = /[/]\\d/", "$a = /[/]\\d/"},
      {"$a = /\\/\\d/", "$a = /\\/\\d/"},
      // Not closed on its line: the rest is left for the engine to refuse.
      {"$a = /\\d\n/ $b = /\\d/", "$a = /\\d\n/ $b = /\\d/"},
      {"/* open", "/* open"},
  };
  for (const auto& c : cases) EXPECT_EQ(indexed_rule_text(c.written), c.indexed) << c.written;
  // The default text keeps its lines; the engine's warning that a string
  // slows the scan is gone for exactly the strings now indexed on two
  // bytes, and none is added.
  const std::string indexed = indexed_rule_text(kDefaultYaraRules);
  const auto lines = [](std::string_view text) {
    std::vector<std::string> out(1);
    for (char c : text) {
      if (c == '\n') out.emplace_back();
      else out.back().push_back(c);
    }
    return out;
  };
  const auto written_lines = lines(kDefaultYaraRules), indexed_lines = lines(indexed);
  ASSERT_EQ(indexed_lines.size(), written_lines.size());
  std::set<std::string> spelt_as_pairs;
  for (std::size_t i = 0; i < written_lines.size(); ++i)
    if (indexed_lines[i] != written_lines[i] && indexed_lines[i].find("(00|01|") != std::string::npos)
      spelt_as_pairs.insert("line " + std::to_string(i + 1) + ": ");
  EXPECT_EQ(spelt_as_pairs.size(), 13u);
  const auto as_written = compile_yara_rules(kDefaultYaraRules, RuleForm::AsWritten);
  const auto fast = compile_yara_rules(kDefaultYaraRules);
  ASSERT_TRUE(as_written && fast);
  EXPECT_EQ((*fast)->rule_ids(), (*as_written)->rule_ids());
  const auto& fast_warnings = (*fast)->warnings();
  std::set<std::string> gone;
  for (const auto& w : (*as_written)->warnings()) {
    if (std::find(fast_warnings.begin(), fast_warnings.end(), w) == fast_warnings.end())
      gone.insert(w.substr(0, w.find(": ") + 2));
  }
  EXPECT_EQ(gone, spelt_as_pairs);
  EXPECT_EQ(fast_warnings.size() + gone.size(), (*as_written)->warnings().size());
}

std::set<std::string> found(const CompiledRules& rules, const std::string& text) {
  std::set<std::string> out;
  for (const auto& m : yara_scan_target(rules, {"m", text, {}, 1}).matches) out.insert(m.rule_id);
  return out;
}

// Texts dense in what the rules look for: digit runs of every length with
// the separators they allow, the rules' keywords, and letters.
std::vector<std::string> generated_texts() {
  const std::vector<std::string> pieces = {
      " ", " ", "-", "/", ".", ":", "\n", "(", ") ", "+44 ", "+61 ", "GB", "NSW ", "AB", "ZZ9", "1", "3",
      "passport ", "UTR ", "HMRC ", "routing ", "tax file number ", "health card ", "EIN ", "date of birth ", "DOB ",
      "sort code ", "account ", "abcXYZ", "AKIA", "eyJ"};
  std::mt19937 random(20240611);
  std::vector<std::string> out;
  for (int t = 0; t < 150; ++t) {
    std::string text;
    const int parts = 1 + static_cast<int>(random() % 400);
    for (int p = 0; p < parts; ++p) {
      if (random() % 3) {
        const int digits = 1 + static_cast<int>(random() % 17);
        for (int d = 0; d < digits; ++d) text += static_cast<char>('0' + random() % 10);
      } else {
        text += pieces[random() % pieces.size()];
      }
    }
    out.push_back(text);
  }
  return out;
}

TEST(IndexedRules, BothFormsFindTheSameRulesInTheSameTexts) {
  const auto as_written = compile_yara_rules(kDefaultYaraRules, RuleForm::AsWritten);
  const auto fast = compile_yara_rules(kDefaultYaraRules);
  ASSERT_TRUE(as_written && fast);
  std::vector<std::string> texts = generated_texts();
  for (const char* t :
       {"ssn 123-45-6789", "ibanGB82WEST12345698765432", "GB82WEST12345698765432", "wallet 1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2",
        "ni AB123456C", "ni AB 12 34 56 C", "nhs 943 476 5919", "postcode SW1A 1AA", "sort 12-34-56 account 12345678",
        "licence MORGA753116SM9IJ", "passport 123456789", "UTR 1234567890", "sin 046 454 286", "K1A 0B1",
        "OHIP 1234-567-890", "TFN 123 456 782", "abn 51 824 753 556", "medicare 2123 45670 1", "123456789",
        "a1234567890123b", "9999999999999999999999"})
    texts.emplace_back(t);
  std::size_t with_matches = 0;
  for (const auto& text : texts) {
    const auto expected = found(**as_written, text);
    with_matches += !expected.empty();
    EXPECT_EQ(found(**fast, text), expected) << text;
  }
  EXPECT_GT(with_matches, texts.size() / 2);
  // A text the indexed form would not compile is compiled as written: an
  // error of the written text is its own, and a sound text still runs.
  const auto bad = compile_yara_rules("rule R { strings: $a = /\\d{3}/ condition: $a and }");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), compile_yara_rules("rule R { strings: $a = /\\d{3}/ condition: $a and }",
                                            RuleForm::AsWritten)
                             .error());
}

}  // namespace
}  // namespace halvoren::sensitive_scan
