/*
 * Checks the translation code from raw table text up to the finished phrase. The parser,
 * unescaping and placeholder tests use small texts of their own, while the others read the
 * embedded tables, mostly through the current language that LanguageScope sets and puts back.
 * Expected phrases depend on the wording of those tables, so a changed translation can fail a test
 * here. Table build counts last for the whole process, which makes the first-build test depend on
 * what ran before it.
 */
#include "lib/uicore/translate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace halvoren::uicore {
namespace {

// The current language outlives a single test, so the destructor puts the old one back even when
// an ASSERT leaves the test early. The initialiser list reads the old row before the body
// overwrites it.
struct LanguageScope {
  explicit LanguageScope(UiLanguage row) : old(current_ui_language()) { set_current_ui_language(row); }
  ~LanguageScope() { set_current_ui_language(old); }
  UiLanguage old;
};

TEST(Translate, EnglishReturnsKeyWithoutBuildingATable) {
  LanguageScope lang(0);
  EXPECT_EQ(translate("Cancel"), "Cancel");
  EXPECT_EQ(translation_table_build_count(0), 0u);
}

TEST(Translate, PolishCancelAndMissingKey) {
  LanguageScope lang(1);
  EXPECT_EQ(translate("Cancel"), "Anuluj");
  EXPECT_EQ(translate("No such text in any table"), "No such text in any table");
  EXPECT_EQ(translate_if_present("No such text in any table"), std::nullopt);
  EXPECT_EQ(translate_if_present("Cancel"), std::optional<std::string_view>("Anuluj"));
}

TEST(Translate, ValuesAboveTenMeanEnglish) {
  LanguageScope lang(42);
  EXPECT_EQ(translate("Cancel"), "Cancel");
  // With English in force nullopt does not mean an unknown key: even "Cancel" gives none.
  EXPECT_EQ(translate_if_present("Cancel"), std::nullopt);
  EXPECT_EQ(translate_count(3, "{n} file", "{n} files"), "3 files");
}

TEST(Translate, TrailingSpaceKeyIsNeverFound) {
  LanguageScope lang(1);
  // The parser strips white space from the end of a key line, so no table can hold this key, and
  // the lookup does not trim what it is given.
  EXPECT_EQ(translate("Cancel "), "Cancel ");
}

TEST(TranslationParser, FormatCases) {
  // A key waits for the next line that starts with "=": "second" replaces the pending "first", "=
  // orphan" has no key to join, and "dangling" meets the end of the text.
  const auto t = parse_ui_translations(
      "# comment\r\n"
      "= orphan\r\n"
      "first\r\n"
      "second\r\n"
      "= two\r\n"
      "  spaced key\n"
      "=   keeps spaces\n"
      "line\\none\n"
      "= a\\nb\n"
      "empty\n"
      "=\n"
      "trimmed\n"
      "=\tboth ends  \n"
      " # not a comment\n"
      "= hash key\n"
      "dup\n= old\ndup\n= new\n"
      "trailing   \t\n"
      "= ws stripped\n"
      "back\\\\n\n"
      "= x\n"
      "dangling");
  EXPECT_FALSE(t.contains("first"));
  EXPECT_EQ(t.at("second"), "two");
  // Leading spaces belong to a key, and only one of the three spaces after "=" is dropped, so two
  // remain.
  EXPECT_EQ(t.at("  spaced key"), "  keeps spaces");
  EXPECT_EQ(t.at("line\none"), "a\nb");
  EXPECT_EQ(t.at("empty"), "");
  EXPECT_EQ(t.at("trimmed"), "both ends");
  EXPECT_EQ(t.at(" # not a comment"), "hash key");
  EXPECT_EQ(t.at("dup"), "new");
  EXPECT_EQ(t.at("trailing"), "ws stripped");
  // The parsed line is "back", two backslashes and "n". A doubled backslash is no escape: the
  // first stays, and the second joins the n to form a line feed.
  EXPECT_EQ(t.at("back\\\n"), "x");
  EXPECT_FALSE(t.contains("dangling"));
  EXPECT_FALSE(t.contains("# comment"));
  EXPECT_EQ(t.size(), 9u);
}

TEST(TranslationParser, UnicodeWhiteSpaceAtLineEndIsRemoved) {
  // U+3000 IDEOGRAPHIC SPACE and U+00A0 NO-BREAK SPACE after the text.
  const auto t = parse_ui_translations("key\xE3\x80\x80\n= value\xC2\xA0\n");
  EXPECT_EQ(t.at("key"), "value");
}

TEST(TranslationParser, LastLineWithoutLineFeedIsRead) {
  const auto t = parse_ui_translations("a\n= b");
  EXPECT_EQ(t.at("a"), "b");
}

TEST(Unescape, BackslashN) {
  EXPECT_EQ(unescape_newlines("a\\nb\\tc\\"), "a\nb\\tc\\");
}

TEST(FillPlaceholders, Cases) {
  const Placeholders n5{{"n", "5"}};
  EXPECT_EQ(fill_placeholders("{n} of {m}", n5), "5 of {m}");
  EXPECT_EQ(fill_placeholders("{{n}}", n5), "{5}");
  EXPECT_EQ(fill_placeholders("{a{n}}", n5), "{a5}");
  EXPECT_EQ(fill_placeholders("a } b { c", n5), "a } b { c");
  EXPECT_EQ(fill_placeholders("{n}{n}", n5), "55");
  EXPECT_EQ(fill_placeholders("{n}", {{"n", "first"}, {"n", "second"}}), "first");
  // Inserted values are not scanned again: the "{m}" that came from n stays, while the {m} of the
  // template becomes x.
  EXPECT_EQ(fill_placeholders("{n} {m}", {{"n", "{m}"}, {"m", "x"}}), "{m} x");
  EXPECT_EQ(fill_placeholders("{n}", {}), "{n}");
  EXPECT_EQ(fill_placeholders("{}", {{"", "empty"}}), "empty");
  EXPECT_EQ(fill_placeholders("", n5), "");
}

TEST(TranslateFill, TranslatesThenFills) {
  LanguageScope lang(6);
  // The key is looked up with {n} still in it; filling first would ask the table for "7 files".
  EXPECT_EQ(translate_fill("{n} files", {{"n", "7"}}), "7 файлов");
  LanguageScope en(0);
  EXPECT_EQ(translate_fill("{n} files", {{"n", "7"}}), "7 files");
}

// The result string is built before the scope ends, so the row applies to the call and is then
// restored. Passing a singular without {n} lets a test see which key supplied the text.
std::string count_in(UiLanguage row, std::uint64_t n, std::string_view one = "{n} file") {
  LanguageScope lang(row);
  return translate_count(n, one, "{n} files");
}

TEST(TranslateCount, Polish) {
  EXPECT_EQ(count_in(1, 1), "1 plik");
  // Polish takes the few form when the last digit is 2 to 4, except after a ten: 104 ends in 04
  // and qualifies, 112 ends in 12 and does not. Unlike in Russian, 21 is many, since only 1 itself
  // is singular.
  for (std::uint64_t n : {2, 3, 4, 22, 104}) EXPECT_EQ(count_in(1, n), std::to_string(n) + " pliki") << n;
  for (std::uint64_t n : {0, 5, 11, 12, 13, 14, 21, 112})
    EXPECT_EQ(count_in(1, n), std::to_string(n) + " plików") << n;
}

TEST(TranslateCount, Russian) {
  EXPECT_EQ(count_in(6, 1), "1 файл");
  EXPECT_EQ(count_in(6, 21), "21 файл");   // singular has {n}: its translation
  EXPECT_EQ(count_in(6, 101), "101 файл");
  // A singular without {n}: the one-variant of the plural.
  EXPECT_EQ(count_in(6, 21, "One file"), "21 файл");
  for (std::uint64_t n : {11, 12, 13, 14}) EXPECT_EQ(count_in(6, n), std::to_string(n) + " файлов") << n;
  for (std::uint64_t n : {2, 3, 4, 22, 23, 24}) EXPECT_EQ(count_in(6, n), std::to_string(n) + " файла") << n;
}

TEST(TranslateCount, FrenchZeroIsOne) {
  EXPECT_EQ(count_in(4, 0), "0 fichier");
  EXPECT_EQ(count_in(4, 1), "1 fichier");
  EXPECT_EQ(count_in(4, 2), "2 fichiers");
  // Singular without {n}, no one-variant in the table: the plural's translation.
  EXPECT_EQ(count_in(4, 0, "One file"), "0 fichiers");
}

TEST(TranslateCount, AlwaysOtherLanguagesUsePluralForOne) {
  // The plural key serves 1 as well in these languages, so the "One file" singular has no effect.
  EXPECT_EQ(count_in(3, 1, "One file"), "1 个文件");
  EXPECT_EQ(count_in(8, 1, "One file"), "1 個のファイル");
  EXPECT_EQ(count_in(9, 1, "One file"), "1 berkas");
}

TEST(TranslateCount, EnglishAndDigits) {
  EXPECT_EQ(count_in(0, 1), "1 file");
  EXPECT_EQ(count_in(0, 0), "0 files");
  EXPECT_EQ(count_in(0, 1234), "1234 files");
  EXPECT_EQ(count_in(7, 1), "1 Datei");
  EXPECT_EQ(count_in(7, 2), "2 Dateien");
}

TEST(TranslateCount, MissingVariantUsesPluralTranslationNotVariantKey) {
  // Spanish has no few/many forms; Polish entries for an unknown plural fall
  // back to the English plural itself.
  EXPECT_EQ(count_in(2, 3), "3 archivos");
  LanguageScope lang(1);
  // 3 is few in Polish, but the table has no entry for this plural, so the English text is filled
  // and no " (few)" suffix shows.
  EXPECT_EQ(translate_count(3, "{n} widget", "{n} widgets"), "3 widgets");
}

TEST(PluralCategory, Rules) {
  EXPECT_EQ(plural_category(1, 104), PluralCategory::Few);
  EXPECT_EQ(plural_category(1, 112), PluralCategory::Many);
  EXPECT_EQ(plural_category(6, 111), PluralCategory::Many);
  EXPECT_EQ(plural_category(6, 121), PluralCategory::One);
  EXPECT_EQ(plural_category(10, 1), PluralCategory::One);
  EXPECT_EQ(plural_category(10, 0), PluralCategory::Other);
  EXPECT_STREQ(plural_category_name(PluralCategory::Few), "few");
}

TEST(LanguageCode, Rows) {
  EXPECT_EQ(language_row_from_code(" ZH-HANS "), 3);
  EXPECT_EQ(language_row_from_code("zh-CN"), 3);
  EXPECT_EQ(language_row_from_code("\xE3\x80\x80" "ru\t"), 6);
  EXPECT_EQ(language_row_from_code("en"), 0);
  EXPECT_EQ(language_row_from_code(""), 0);
  EXPECT_EQ(language_row_from_code("xx"), 0);
  for (int i = 1; i < kLanguageCount; ++i) EXPECT_EQ(language_row_from_code(kLanguageCodes[i]), i);
}

TEST(EmbeddedTexts, EachStartsWithItsOwnEvidenceLine) {
  const std::string_view english = "# UI translations. Recorded evidence is never translated.";
  for (int row = 1; row < kLanguageCount; ++row) {
    const std::string_view text = embedded_translation_text(static_cast<UiLanguage>(row));
    ASSERT_FALSE(text.empty()) << kLanguageCodes[row];
    const std::string_view first = text.substr(0, text.find('\n'));
    EXPECT_TRUE(first.starts_with("# ")) << kLanguageCodes[row];
    EXPECT_NE(first, english) << kLanguageCodes[row] << " header is not translated";
    EXPECT_GT(first.size(), 10u);
  }
  EXPECT_TRUE(embedded_translation_text(0).empty());
  EXPECT_TRUE(embedded_translation_text(11).empty());
}

TEST(EmbeddedTexts, EveryLanguageHasTheSameOrdinaryKeys) {
  // Plural variants are left out because languages need different sets of them. Sorting is
  // required by set_symmetric_difference, which reports keys missing on either side.
  auto ordinary = [](const UiTranslations& t) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : t)
      if (!k.ends_with(" (one)") && !k.ends_with(" (few)") && !k.ends_with(" (many)")) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  const auto polish = ordinary(parse_ui_translations(embedded_translation_text(1)));
  for (int row = 2; row < kLanguageCount; ++row) {
    const auto t = parse_ui_translations(embedded_translation_text(static_cast<UiLanguage>(row)));
    std::vector<std::string> diff;
    const auto keys = ordinary(t);
    std::set_symmetric_difference(polish.begin(), polish.end(), keys.begin(), keys.end(), std::back_inserter(diff));
    EXPECT_TRUE(diff.empty()) << kLanguageCodes[row] << " differs from pl in " << diff.size() << " keys, first: "
                              << (diff.empty() ? "" : diff.front());
  }
}

TEST(EmptyTranslation, FallsBackToEnglish) {
  // A table entry "=" maps to an empty text; the lookups show the key.
  const auto t = parse_ui_translations("Save\n=\n");
  EXPECT_EQ(t.at("Save"), "");
  EXPECT_EQ(find_in_table(t, "Save"), std::nullopt);
  const auto u = parse_ui_translations("Save\n= Zapisz\n");
  EXPECT_EQ(find_in_table(u, "Save"), std::optional<std::string_view>("Zapisz"));
}

// Only this test touches the Turkish table, so its first lookup is here.
TEST(TranslationTable, FirstLookupFromEightThreadsBuildsOnce) {
  // The table is built once per process: only a process in which nothing
  // has looked up Turkish yet can watch its first build (CTest starts one
  // per test; a whole-program run has built it in an earlier test).
  if (translation_table_build_count(10) != 0)
    GTEST_SKIP() << "Turkish was looked up earlier in this process; run this test on its own";
  // Each thread adds itself and then spins until all eight have arrived, so that the first lookups
  // overlap. Without this, one thread could finish the build before the last one starts.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and nothing reallocates
  // under them.
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < 8) std::this_thread::yield();
      results[i] = std::string(translate_for_row(10, "Cancel"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(translation_table_build_count(10), 1u);
  for (const auto& r : results) EXPECT_EQ(r, "İptal");
}

}  // namespace
}  // namespace halvoren::uicore
