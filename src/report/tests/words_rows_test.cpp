// Every translated row of the report word table holds every key of the
// English row with the same placeholders, and Polish and Russian their
// extra plural forms; a gap is named key by key.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/report/words.hpp"

namespace halvoren::report {
namespace {

// Puts each fault on its own line, indented by two blanks, for failure messages; an empty list
// gives an empty text.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += "  " + l + "\n";
  return s;
}

// Looks for the text inside each fault, not for an equal fault, so a check can name just the kind
// and the key; an empty list gives false.
bool names(const std::vector<std::string>& faults, std::string_view text) {
  return std::any_of(faults.begin(), faults.end(),
                     [&](const std::string& f) { return f.find(text) != std::string::npos; });
}

TEST(ReportWordRows, EveryRowHasEveryKeyAndPlaceholderOfEnglish) {
  const ReportWords english = parse_report_words(embedded_report_words(0));
  // An ASSERT, because each row below is judged against this map, and a short English row would
  // let missing keys pass.
  ASSERT_EQ(english.size(), 147u);
  for (UiLanguage row = 1; row < uicore::kLanguageCount; ++row) {
    const std::string_view text = embedded_report_words(row);
    EXPECT_EQ(text.rfind("# The PDF report's own words. Keys as in en.txt. Evidence is never translated.", 0), 0u)
        << uicore::kLanguageCodes[row] << ".txt lacks its first comment line";
    const ReportWords words = parse_report_words(text);
    const auto faults = report_words_faults(row, english, words);
    EXPECT_TRUE(faults.empty()) << "src/report/words/" << uicore::kLanguageCodes[row] << ".txt:\n"
                                << joined(faults);
    // Polish (1) and Russian (6) hold 8 keys more: .few and .many for each of four plural keys,
    // 147 + 4 * 2 = 155.
    const std::size_t want = (row == 1 || row == 6) ? 155u : 147u;
    EXPECT_EQ(words.size(), want) << uicore::kLanguageCodes[row];
  }
}

TEST(ReportWordRows, FaultsAreNamedKeyByKey) {
  const ReportWords english = parse_report_words(embedded_report_words(0));
  const ReportWords polish = parse_report_words(embedded_report_words(1));
  ASSERT_TRUE(report_words_faults(1, english, polish).empty());

  ReportWords lacking = polish;
  lacking.erase("kv.sender_email");
  lacking.erase("val.items.few");
  auto faults = report_words_faults(1, english, lacking);
  EXPECT_TRUE(names(faults, "missing key kv.sender_email")) << joined(faults);
  EXPECT_TRUE(names(faults, "missing key val.items.few")) << joined(faults);
  // A missing key gives one fault and skips the empty and placeholder checks for that key, so two
  // erased keys give exactly two lines.
  EXPECT_EQ(faults.size(), 2u) << joined(faults);

  ReportWords wrong = polish;
  // {all} stands where English has {total}. Both lists are sorted first, so the fault ends in
  // "{all}, {idx} instead of {idx}, {total}".
  wrong["msg.of"] = "Wiadomość {idx} z {all}";
  // Measured against the English val.items.other, whose marker is {n}.
  wrong["val.items.many"] = "{count} elementów";
  wrong["kv.extra"] = "x";
  wrong["kv.to"] = "";
  wrong["val.tool"] = "Przeglądarka {version}";
  wrong["body.about"] = "Raport.";
  faults = report_words_faults(1, english, wrong);
  EXPECT_TRUE(names(faults, "placeholders of msg.of")) << joined(faults);
  EXPECT_TRUE(names(faults, "placeholders of val.items.many")) << joined(faults);
  EXPECT_TRUE(names(faults, "key not in en.txt: kv.extra")) << joined(faults);
  EXPECT_TRUE(names(faults, "empty value of kv.to")) << joined(faults);
  EXPECT_TRUE(names(faults, "val.tool differs")) << joined(faults);
  EXPECT_TRUE(names(faults, "body.about lacks the product name")) << joined(faults);

  // Only Polish and Russian need the .few and .many forms.
  const ReportWords german = parse_report_words(embedded_report_words(7));
  EXPECT_TRUE(report_words_faults(7, english, german).empty());
  // The same German map, now judged under the Russian index: the index alone decides whether .few
  // and .many are required.
  faults = report_words_faults(6, english, german);
  EXPECT_TRUE(names(faults, "missing key body.incomplete.few")) << joined(faults);
  EXPECT_TRUE(names(faults, "missing key body.incomplete.many")) << joined(faults);
}

TEST(ReportWordRows, PlaceholderNames) {
  EXPECT_EQ(report_word_placeholders("{file}  (in: {message})"), (std::vector<std::string>{"file", "message"}));
  EXPECT_EQ(report_word_placeholders("{n} of {n}"), (std::vector<std::string>{"n"}));
  // The space rules out the first pair, the second has no name inside, and the last brace is never
  // closed.
  EXPECT_TRUE(report_word_placeholders("no {braces here} {} {").empty());
}

TEST(ReportWordRows, TranslatedRowsReadInTheirLanguage) {
  EXPECT_EQ(report_word(1, "kv.subject"), "Temat");
  EXPECT_EQ(report_word_count(1, 22, "val.items"), "22 elementy");
  EXPECT_EQ(report_word_count(1, 25, "val.items"), "25 elementów");
  // Russian goes by the ending: 21 takes .one and 22 takes .few, but 111 takes .many because it
  // ends in 11.
  EXPECT_EQ(report_word_count(6, 21, "val.items"), "21 элемент");
  EXPECT_EQ(report_word_count(6, 22, "val.items"), "22 элемента");
  EXPECT_EQ(report_word_count(6, 111, "val.items"), "111 элементов");
  const std::string note =
      report_word_fill(7, "body.language", {{"language", std::string(report_language_name(7))}});
  EXPECT_NE(note.find("Deutsch"), std::string::npos) << note;
  EXPECT_EQ(note.find("{language}"), std::string::npos) << note;
}

}  // namespace
}  // namespace halvoren::report
