#pragma once
// The PDF report's own vocabulary, apart from the interface translations:
// every heading, field label, verdict word and explanation the report prints,
// in the report language. Nothing recorded in the evidence (subjects, names,
// addresses, bodies, headers, file names) ever goes through this table.
//
// The table is embedded as one UTF-8 text per language row
// (src/report/words/<code>.txt), "key = value" per line. A row is parsed the
// first time it is used, once per process under its own std::once_flag, and
// is read-only afterwards, so the views handed out stay valid for the run
// and several report threads may look words up at once.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/uicore/translate.hpp"

namespace halvoren::report {

using uicore::Placeholders;
using uicore::UiLanguage;

// One row: key -> value, ordered by the byte order of the keys.
using ReportWords = std::map<std::string, std::string, std::less<>>;

// What a word missing from the row and from English prints as (U+2205).
inline constexpr std::string_view kMissingWord = "\u2205";

// The parser: LF-separated lines (a CR before the LF is dropped); blank and
// "#" lines are comments; a line without "=" is ignored; the key is the text
// before the first "=", the value the text after it, both trimmed of white
// space, "\n" in the value a line break. A later line replaces an earlier
// one with the same key. Never fails.
ReportWords parse_report_words(std::string_view text);

// The embedded text of a row (empty above row 10).
std::string_view embedded_report_words(UiLanguage row);

// The row's map, parsed on the first call for that row and kept for the
// life of the process. A row above 10 reads as English.
const ReportWords& load_report_words(UiLanguage row);
// How many times a row has been parsed in this process (0 or 1).
unsigned report_words_parse_count(UiLanguage row);

// The value of `key` in the row, else in English, else "∅"; never the key.
// A key present with an empty value gives the empty text. No allocation.
std::string_view report_word(UiLanguage row, std::string_view key);
// report_word, then its {name} placeholders filled from `pairs`.
std::string report_word_fill(UiLanguage row, std::string_view key, const Placeholders& pairs);
// The row's own name for its language ("Polski"), the `lang.name` word.
std::string_view report_language_name(UiLanguage row);
// The plural form of `key` for the count `n`: "key.<category>" in the row,
// "key.other" in the row, "key.other" in English, last the bare key text;
// filled with ("n", n in decimal) first and the caller's pairs after it.
std::string report_word_count(UiLanguage row, std::uint64_t n, std::string_view key,
                              const Placeholders& pairs = {});

// The same look-ups over given maps: `row` is the report row's map, `english`
// the English one, `rule_row` picks the plural rule. The functions above
// call these with the embedded rows.
std::string_view find_report_word(const ReportWords& row, const ReportWords& english, std::string_view key);
std::string count_report_word(const ReportWords& row, const ReportWords& english, UiLanguage rule_row,
                              std::uint64_t n, std::string_view key, const Placeholders& pairs);

// ---- Table checks (the tests run these over every embedded row) ----

// The {name} markers of a text, in order of first appearance, each once.
std::vector<std::string> report_word_placeholders(std::string_view value);

// What `row` lacks or holds wrongly against the English row, one line per
// fault naming the key: a missing key, a key English does not have, a
// placeholder set that differs from English, a missing plural form the
// row's rule selects, and for Polish and Russian the `.few` and `.many`
// forms of every plural key, and a product name translated away (it stays
// as it is in `doc.title`, `title.heading`, `body.about` and `val.tool`).
// Empty when the row is complete.
std::vector<std::string> report_words_faults(UiLanguage row_index, const ReportWords& english,
                                             const ReportWords& row);

}  // namespace halvoren::report
