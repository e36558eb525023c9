/*
 * Looks up the report's words by language row and key, and checks rows against English. A row's
 * embedded text is parsed into a map on its first use, under a once flag, and is not changed after
 * that; the look-ups read these maps and hand out views or filled copies. A plain word is sought
 * in its row and then in English, while plural forms follow the longer chain in count_report_word.
 * The checker, report_words_faults, works on the maps passed to it and leaves the stored rows
 * alone.
 */
#include "src/report/words.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "lib/uicore/text_util.hpp"

namespace halvoren::report {
namespace {

// The slot of one language row. The map is written inside call_once only, so readers that came
// through the flag need no lock. The counter is atomic because it can be read without going
// through the flag.
struct WordRow {
  std::once_flag once;
  ReportWords words;
  std::atomic<unsigned> parses{0};
};

// The slots are built in place, since a once_flag and an atomic can be neither copied nor moved.
std::array<WordRow, uicore::kLanguageCount>& word_rows() {
  static std::array<WordRow, uicore::kLanguageCount> rows;
  return rows;
}

// Row 200 becomes 0, for example. Each index into word_rows() goes through here, so none runs past
// the array.
UiLanguage effective_row(UiLanguage row) { return row < uicore::kLanguageCount ? row : 0; }

// Null means the key is absent. An empty value still gives a pointer, which is how an empty word
// stops the fall-back.
const std::string* find_in(const ReportWords& words, std::string_view key) {
  auto it = words.find(key);
  return it == words.end() ? nullptr : &it->second;
}

constexpr std::string_view kProductShort = "Halvoren Zaruderor";
constexpr std::string_view kProductLong = "Halvoren Zaruderor PST / OST Viewer";

constexpr bool is_plural_row_with_few_many(UiLanguage row) { return row == 1 || row == 6; }

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

ReportWords parse_report_words(std::string_view text) {
  ReportWords words;
  uicore::for_each_key_value_line(text, [&](std::string_view key, std::string_view value) {
    words.insert_or_assign(std::string(key), uicore::unescape_newlines(value));
  });
  return words;
}

const ReportWords& load_report_words(UiLanguage row) {
  WordRow& cell = word_rows()[effective_row(row)];
  // Threads that arrive during the parse wait for it and then see the finished map. If the parse
  // throws, the flag stays unset and the next call tries again.
  std::call_once(cell.once, [&] {
    cell.words = parse_report_words(embedded_report_words(effective_row(row)));
    cell.parses.fetch_add(1, std::memory_order_relaxed);
  });
  return cell.words;
}

unsigned report_words_parse_count(UiLanguage row) {
  return word_rows()[effective_row(row)].parses.load(std::memory_order_relaxed);
}

std::string_view find_report_word(const ReportWords& row, const ReportWords& english, std::string_view key) {
  if (const std::string* v = find_in(row, key)) return *v;
  if (const std::string* v = find_in(english, key)) return *v;
  return kMissingWord;
}

std::string count_report_word(const ReportWords& row, const ReportWords& english, UiLanguage rule_row,
                              std::uint64_t n, std::string_view key, const Placeholders& pairs) {
  const char* category = uicore::plural_category_name(uicore::plural_category(rule_row, n));
  std::string with_category;
  with_category.reserve(key.size() + 7);
  with_category.append(key).append(".").append(category);
  std::string with_other;
  with_other.reserve(key.size() + 6);
  with_other.append(key).append(".other");

  // The key itself is the last resort. Polish with 22 tries key.few and key.other in the row, then
  // key.other in English; the English .one is not tried, as a singular would read wrongly for 22.
  std::string_view templ = key;
  if (const std::string* v = find_in(row, with_category))
    templ = *v;
  else if (const std::string* o = find_in(row, with_other))
    templ = *o;
  else if (const std::string* e = find_in(english, with_other))
    templ = *e;

  Placeholders all;
  all.reserve(pairs.size() + 1);
  // The count goes in first so that it wins over an "n" among the caller's pairs.
  all.emplace_back("n", std::to_string(n));
  all.insert(all.end(), pairs.begin(), pairs.end());
  return uicore::fill_placeholders(templ, all);
}

std::string_view report_word(UiLanguage row, std::string_view key) {
  // English is parsed only when a word falls back to it.
  const ReportWords& words = load_report_words(row);
  if (const std::string* v = find_in(words, key)) return *v;
  return find_report_word(words, load_report_words(0), key);
}

std::string report_word_fill(UiLanguage row, std::string_view key, const Placeholders& pairs) {
  return uicore::fill_placeholders(report_word(row, key), pairs);
}

std::string_view report_language_name(UiLanguage row) { return report_word(row, "lang.name"); }

std::string report_word_count(UiLanguage row, std::uint64_t n, std::string_view key,
                              const Placeholders& pairs) {
  // The rule row is brought into range as well, so a row that reads as English also gets the
  // English plural rule.
  return count_report_word(load_report_words(row), load_report_words(0), effective_row(row), n, key, pairs);
}

std::vector<std::string> report_word_placeholders(std::string_view value) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while ((pos = value.find('{', pos)) != std::string_view::npos) {
    const std::size_t close = value.find('}', pos + 1);
    if (close == std::string_view::npos) break;
    const std::string_view inner = value.substr(pos + 1, close - pos - 1);
    const bool is_name = !inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (is_name) {
      std::string name(inner);
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
      pos = close + 1;
    } else {
      // Moves on by one character only, so a marker inside a rejected pair is still found: in
      // "{a{b}" the text "a{b" is no name, but the next round finds b.
      ++pos;
    }
  }
  return names;
}

std::vector<std::string> report_words_faults(UiLanguage row_index, const ReportWords& english,
                                             const ReportWords& row) {
  // Every key the row must hold, with the English value whose placeholders
  // it must carry: all English keys, and for Polish and Russian the `.few`
  // and `.many` forms of every plural key (measured against `.other`).
  ReportWords expected = english;
  if (is_plural_row_with_few_many(row_index)) {
    for (const auto& [key, value] : english) {
      if (!ends_with(key, ".other")) continue;
      // ".other" is six characters long, so "val.items.other" gives "val.items". The emplace calls
      // below leave a form alone if English already has it.
      const std::string base = key.substr(0, key.size() - 6);
      expected.emplace(base + ".few", value);
      expected.emplace(base + ".many", value);
    }
  }

  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& n : v) s += (s.empty() ? "{" : ", {") + n + "}";
    return s.empty() ? std::string("none") : s;
  };

  std::vector<std::string> faults;
  for (const auto& [key, english_value] : expected) {
    auto it = row.find(key);
    if (it == row.end()) {
      faults.push_back("missing key " + key);
      continue;
    }
    if (it->second.empty() && !english_value.empty()) faults.push_back("empty value of " + key);
    // Sorted because a translation may use its placeholders in another order; only the set of
    // names counts.
    const auto want = sorted(report_word_placeholders(english_value));
    const auto got = sorted(report_word_placeholders(it->second));
    if (want != got)
      faults.push_back("placeholders of " + key + ": " + join(got) + " instead of " + join(want));
  }
  for (const auto& [key, value] : row)
    if (!expected.contains(key)) faults.push_back("key not in en.txt: " + key);

  // The product name stays untranslated inside the translated sentences.
  auto value_of = [&](std::string_view key) -> std::string_view {
    auto it = row.find(key);
    return it == row.end() ? std::string_view() : std::string_view(it->second);
  };
  if (auto it = english.find("val.tool"); it != english.end() && row.contains("val.tool") &&
                                          value_of("val.tool") != it->second)
    faults.push_back("val.tool differs from en.txt");
  for (const char* key : {"doc.title", "title.heading", "body.about", "body.about_archive", "body.about_folder"}) {
    // The body.about keys need the long name, the two titles only the short one, which is also how
    // the long one begins.
    const std::string_view name = std::string_view(key).starts_with("body.about") ? kProductLong : kProductShort;
    if (row.contains(key) && value_of(key).find(name) == std::string_view::npos)
      faults.push_back(std::string(key) + " lacks the product name \"" + std::string(name) + "\"");
  }
  return faults;
}

}  // namespace halvoren::report
