/*
 * Checks the report word table, from the line parser up to the embedded rows. The parsing,
 * fall-back and plural rules are tried on small maps built in the tests, so a failure there points
 * at a rule and not at a translation. Other tests send the embedded rows through the public calls.
 * Those rows are parsed once and kept for the whole process, so the tests share them, and none may
 * expect a row to be still unparsed when it starts.
 */
#include "src/report/words.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace halvoren::report {
namespace {

TEST(ReportWordsParse, LineRules) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view key;
    std::optional<std::string_view> value;  // none: the key is absent
  };
  // Some absent cases look up the text that would be the key if the rule did not exist: "# a.b"
  // for a comment, the whole line where there is no "=".
  const Case cases[] = {
      {"plain", "kv.to = To\n", "kv.to", "To"},
      {"trimmed both ends", "  kv.to \t=\t  To  \n", "kv.to", "To"},
      {"two equals split at the first", "a.b = x = y\n", "a.b", "x = y"},
      {"empty value", "a.b =\n", "a.b", ""},
      {"empty value with spaces", "a.b =   \n", "a.b", ""},
      {"backslash n is a line break", "a.b = one\\ntwo\n", "a.b", "one\ntwo"},
      {"CRLF like LF", "a.b = v\r\nc.d = w\r\n", "c.d", "w"},
      {"CR dropped before LF only", "a.b = v\r\n", "a.b", "v"},
      {"last line without LF", "a.b = v", "a.b", "v"},
      {"later line replaces earlier", "a.b = one\na.b = two\n", "a.b", "two"},
      {"indented comment with equals", "   # a.b = v\n", "a.b", std::nullopt},
      {"comment key", "# a.b = v\n", "# a.b", std::nullopt},
      {"line without equals ignored", "a.b v\n", "a.b v", std::nullopt},
      {"blank lines", "\n  \n\t\n", "", std::nullopt},
      {"non-ASCII value", "lang.name = \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\n", "lang.name",
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReportWords words = parse_report_words(c.text);
    auto it = words.find(c.key);
    if (!c.value) {
      EXPECT_EQ(it, words.end());
    } else {
      ASSERT_NE(it, words.end());
      EXPECT_EQ(it->second, *c.value);
    }
  }
  EXPECT_TRUE(parse_report_words("# only\n\nno equals\n").empty());
}

TEST(ReportWordsParse, CrlfBlockParsesLikeLfBlock) {
  const std::string lf = "# c\na = 1\nb = two words\nc =\n";
  std::string crlf;
  // Puts a CR before each LF, so both blocks must give the same map: a = 1, b = two words, c
  // empty.
  for (char ch : lf) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  EXPECT_EQ(parse_report_words(lf), parse_report_words(crlf));
}

TEST(ReportWordsParse, KeysOrderedByBytes) {
  // B is 0x42, a is 0x61, b is 0x62 and the last key starts with 0xC3. Bytes compare as unsigned,
  // so that key sorts last and not first.
  const ReportWords words = parse_report_words("b = 1\nB = 2\n\xc3\xa9 = 3\na = 4\n");
  std::vector<std::string> keys;
  for (const auto& [k, v] : words) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
}

TEST(ReportWordLookup, FallsBackToEnglishThenMissingMark) {
  const ReportWords english = parse_report_words("a = English a\nb = English b\nempty.en =\n");
  const ReportWords polish = parse_report_words("a = Polskie a\nempty =\n");
  EXPECT_EQ(find_report_word(polish, english, "a"), "Polskie a");
  EXPECT_EQ(find_report_word(polish, english, "b"), "English b");
  EXPECT_EQ(find_report_word(polish, english, "nowhere"), "\xe2\x88\x85");
  // Present with an empty value: the empty text, no fallback.
  EXPECT_EQ(find_report_word(polish, english, "empty"), "");
  EXPECT_EQ(find_report_word(polish, english, "empty.en"), "");
  // Keys compare byte for byte: no case folding, no trimming.
  EXPECT_EQ(find_report_word(polish, english, "A"), "\xe2\x88\x85");
  EXPECT_EQ(find_report_word(polish, english, " a"), "\xe2\x88\x85");
}

TEST(ReportWordLookup, EmbeddedRows) {
  EXPECT_EQ(report_word(0, "kv.to"), "To");
  EXPECT_EQ(report_word(0, "no.such.key"), kMissingWord);
  EXPECT_EQ(report_word(1, "no.such.key"), kMissingWord);
  EXPECT_EQ(report_word_fill(0, "msg.of", {{"idx", "3"}, {"total", "12"}}), "Message 3 of 12");
  // Only the ends of a value are trimmed, so the two blanks inside this one survive into the
  // result.
  EXPECT_EQ(report_word_fill(0, "val.threat_in", {{"file", "a.exe"}, {"message", "Hi"}}),
            "a.exe  (in: Hi)");
  EXPECT_EQ(report_word_fill(0, "no.such.key", {{"n", "1"}}), kMissingWord);
  // A row above 10 reads as English.
  EXPECT_EQ(report_word(200, "kv.to"), "To");
}

TEST(ReportWordLookup, LanguageNames) {
  // Indexed by row, so it needs one entry, in row order, for each row below kLanguageCount. Some
  // literals are split because a hex escape would take a following "a" or "e" as one more digit.
  const char* names[] = {"English", "Polski", "Espa\xc3\xb1ol", "\xe4\xb8\xad\xe6\x96\x87",
                         "Fran\xc3\xa7" "ais", "Portugu\xc3\xaas", "\xd0\xa0\xd1\x83\xd1\x81\xd1\x81\xd0\xba\xd0\xb8\xd0\xb9",
                         "Deutsch", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "Bahasa Indonesia",
                         "T\xc3\xbcrk\xc3\xa7" "e"};
  for (UiLanguage row = 0; row < uicore::kLanguageCount; ++row)
    EXPECT_EQ(report_language_name(row), names[row]) << uicore::kLanguageCodes[row];
}

TEST(ReportWordCount, PluralCategoryByRow) {
  // Each form names itself, so the chosen category shows in the result.
  const ReportWords forms =
      parse_report_words("k.one = one {n}\nk.few = few {n}\nk.many = many {n}\nk.other = other {n}\n");
  const ReportWords english = parse_report_words("k.one = en one {n}\nk.other = en other {n}\n");
  struct Case {
    UiLanguage row;
    std::uint64_t n;
    const char* form;
  };
  const UiLanguage en = 0, pl = 1, es = 2, zh = 3, fr = 4, ru = 6, ja = 8, id = 9, tr = 10;
  // The numbers sit at the edges of the rules: 21 is .many in Polish but .one in Russian, 12 and
  // 112 are .many although 22 is .few, and French counts 0 as .one.
  const Case cases[] = {
      {en, 0, "other"},  {en, 1, "one"},    {en, 2, "other"},  {es, 1, "one"},   {tr, 21, "other"},
      {fr, 0, "one"},    {fr, 1, "one"},    {fr, 2, "other"},  {zh, 1, "other"}, {ja, 1, "other"},
      {id, 1, "other"},  {pl, 0, "many"},   {pl, 1, "one"},    {pl, 12, "many"}, {pl, 21, "many"},
      {pl, 22, "few"},   {pl, 111, "many"}, {pl, 112, "many"}, {ru, 0, "many"},  {ru, 1, "one"},
      {ru, 12, "many"},  {ru, 21, "one"},   {ru, 22, "few"},   {ru, 111, "many"}, {ru, 112, "many"},
      {ru, 1001, "one"}, {pl, 1004, "few"},
  };
  for (const auto& c : cases) {
    const std::string want = std::string(c.form) + " " + std::to_string(c.n);
    // The row picks only the plural rule here; the texts come from the same forms map in each
    // case.
    EXPECT_EQ(count_report_word(forms, english, c.row, c.n, "k", {}), want)
        << uicore::kLanguageCodes[c.row] << " n=" << c.n;
  }
}

TEST(ReportWordCount, FallbackOrder) {
  const ReportWords english = parse_report_words("k.one = en one {n}\nk.other = en other {n}\n");
  const UiLanguage pl = 1;
  // A Polish .few missing falls to the Polish .other ...
  const ReportWords no_few = parse_report_words("k.one = one {n}\nk.many = many {n}\nk.other = pl other {n}\n");
  // 22 is .few in Polish. The row does have a .many, but it is not tried in its place.
  EXPECT_EQ(count_report_word(no_few, english, pl, 22, "k", {}), "pl other 22");
  // ... then to the English .other, never to the English .one ...
  const ReportWords only_one = parse_report_words("k.one = one {n}\n");
  // The Polish .few and .other are both absent, and the Polish .one is passed over as well.
  EXPECT_EQ(count_report_word(only_one, english, pl, 22, "k", {}), "en other 22");
  // Under the English rule 2 is already .other, so the row is asked for k.other twice before
  // English is.
  EXPECT_EQ(count_report_word(only_one, english, 0, 2, "k", {}), "en other 2");
  // ... and last to the bare key text, with {n} filled when it holds it.
  EXPECT_EQ(count_report_word(only_one, english, pl, 22, "nowhere", {}), "nowhere");
  EXPECT_EQ(count_report_word(only_one, english, pl, 22, "{n} nowhere", {}), "22 nowhere");
}

TEST(ReportWordCount, CountPairComesFirst) {
  const ReportWords english = parse_report_words("k.other = {n} and {x}\n");
  // The count stands before the caller's pairs, so {n} becomes 5 and the caller's 99 is not used.
  EXPECT_EQ(count_report_word(english, english, 0, 5, "k", {{"n", "99"}, {"x", "y"}}), "5 and y");
  // The largest 64-bit count prints in full, and a marker without a pair stays as written.
  EXPECT_EQ(count_report_word(english, english, 0, 18446744073709551615ull, "k", {}),
            "18446744073709551615 and {x}");
}

TEST(ReportWordCount, EmbeddedRows) {
  const std::string one = report_word_count(0, 1, "body.incomplete");
  EXPECT_EQ(one.rfind("1 folder in this archive", 0), 0u) << one;
  const std::string two = report_word_count(0, 2, "body.incomplete");
  EXPECT_EQ(two.rfind("2 folders in this archive", 0), 0u) << two;
  EXPECT_EQ(report_word_count(0, 1, "val.items"), "1 item");
  EXPECT_EQ(report_word_count(0, 0, "val.items"), "0 items");
  // A count look-up ends in the key text, where report_word would give the missing mark.
  EXPECT_EQ(report_word_count(0, 3, "no.such.key"), "no.such.key");
}

TEST(ReportWordRows, EachRowParsedOnceAcrossThreads) {
  std::vector<std::thread> threads;
  // Eight threads go through the rows in the same order, so their first calls for a row can meet
  // in load_report_words.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (UiLanguage row = 0; row < uicore::kLanguageCount; ++row)
        EXPECT_NE(report_word(row, "kv.to"), kMissingWord);
    });
  for (auto& th : threads) th.join();
  for (UiLanguage row = 0; row < uicore::kLanguageCount; ++row) {
    // Holds whichever tests ran before: a row is parsed on its first use only, and the threads
    // above have used each one.
    EXPECT_EQ(report_words_parse_count(row), 1u) << uicore::kLanguageCodes[row];
    // The view handed out is the stored map's text, the same on every call.
    EXPECT_EQ(report_word(row, "kv.to").data(), report_word(row, "kv.to").data());
  }
}

TEST(ReportWordRows, EnglishRowHasTheFullKeySet) {
  const ReportWords& english = load_report_words(0);
  EXPECT_EQ(english.size(), 147u);
  EXPECT_EQ(english.at("val.incomplete_count"), "{n} (INCOMPLETE: see the last page)");
  EXPECT_EQ(english.at("doc.title"), "Halvoren Zaruderor Report");
  EXPECT_EQ(english.at("val.threat_in"), "{file}  (in: {message})");
  // The order is compared too: the names come as they first appear in the English sentence.
  EXPECT_EQ(report_word_placeholders(english.at("body.listing")),
            (std::vector<std::string>{"listed", "total", "rest"}));
}

}  // namespace
}  // namespace halvoren::report
