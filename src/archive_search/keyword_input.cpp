/*
 * Turns the typed search text and an optional term-list file into the list of terms a matcher is
 * built from. A list file goes through load_term_list, which decodes its bytes, cuts them into
 * entries and stores the result in the KeywordInput. collect_search_terms then joins typed text
 * and entries, and check_regex_input tries the patterns before a search starts. The syntax field
 * steers all of this: only Keywords cuts the typed text into words, and Advanced leaves the term
 * list out.
 */
#include "src/archive_search/keyword_input.hpp"

#include <fstream>
#include <system_error>

#include "lib/platform/utf.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"
#include "src/archive_search/matcher.hpp"
#include "src/archive_search/text_fold.hpp"
#include "src/bodies/codepage.hpp"

namespace halvoren::archive_search {

std::string_view query_syntax_name(QuerySyntax syntax) {
  switch (syntax) {
    case QuerySyntax::Keywords: return "Keywords";
    case QuerySyntax::Phrase: return "Phrase";
    case QuerySyntax::Regex: return "Regex";
    case QuerySyntax::Advanced: return "Advanced";
  }
  return "Keywords";
}

// Writes syntax and all_words together, so a true left over from AllWords does not come back when
// the mode goes to Phrase and then to AnyWords.
void set_match_mode(KeywordInput& input, MatchMode mode) {
  switch (mode) {
    case MatchMode::AnyWords: input.syntax = QuerySyntax::Keywords, input.all_words = false; break;
    case MatchMode::AllWords: input.syntax = QuerySyntax::Keywords, input.all_words = true; break;
    case MatchMode::ExactPhrase: input.syntax = QuerySyntax::Phrase, input.all_words = false; break;
    case MatchMode::RegularExpression: input.syntax = QuerySyntax::Regex, input.all_words = false; break;
    case MatchMode::AdvancedQuery: input.syntax = QuerySyntax::Advanced, input.all_words = false; break;
  }
}

// The inverse of set_match_mode. all_words is read only under Keywords, so its value makes no
// difference to the other modes.
MatchMode match_mode(const KeywordInput& input) {
  switch (input.syntax) {
    case QuerySyntax::Keywords: return input.all_words ? MatchMode::AllWords : MatchMode::AnyWords;
    case QuerySyntax::Phrase: return MatchMode::ExactPhrase;
    case QuerySyntax::Regex: return MatchMode::RegularExpression;
    case QuerySyntax::Advanced: return MatchMode::AdvancedQuery;
  }
  return MatchMode::AnyWords;
}

namespace {
// Folds ASCII letters only: "Tax" and "tax" count as the same term, while "É" and "é" stay two
// terms.
bool contains_folded(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& t : list)
    if (ascii_equal_fold(t, s)) return true;
  return false;
}
}  // namespace

std::vector<std::string> split_search_terms(std::string_view text, bool whole) {
  std::vector<std::string> out;
  if (whole) {
    const std::string_view t = uicore::trim_unicode(text);
    if (!t.empty()) out.emplace_back(t);
    return out;
  }
  // start is where the current piece begins and i is the scan position. For "tax, Tax fraud" the
  // comma flushes "tax" and sets start to 4, the blank at 4 flushes nothing because end equals
  // start, "Tax" is dropped as a repeat, and "fraud" is added by the flush after the loop.
  std::size_t i = 0, start = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) {
      const std::string_view piece = text.substr(start, end - start);
      if (!contains_folded(out, piece)) out.emplace_back(piece);
    }
  };
  while (i < text.size()) {
    std::size_t len = 1;
    const char32_t c = uicore::decode_utf8_at(text, i, len);
    // A zero length would leave i where it is and the loop would never end.
    if (len == 0) len = 1;
    if (c == U',' || uicore::is_unicode_white_space(c)) {
      flush(i);
      start = i + len;
    }
    i += len;
  }
  // The last piece has no separator after it, so it is flushed here.
  flush(text.size());
  return out;
}

std::vector<std::string> collect_search_terms(const KeywordInput& input) {
  std::vector<std::string> terms = split_search_terms(input.text, input.syntax != QuerySyntax::Keywords);
  if (input.term_list && input.syntax != QuerySyntax::Advanced) {
    // The typed terms come first and the entries follow in file order. The test also runs against
    // entries added a moment ago, so of two entries that differ only in ASCII case the first one
    // stays.
    for (const auto& e : input.term_list->entries)
      if (!contains_folded(terms, e)) terms.push_back(e);
  }
  return terms;
}

std::string term_list_label(const TermList& list) {
  return uicore::fill_placeholders(
      uicore::translate_count(list.entries.size(), "{n} term from {name}", "{n} terms from {name}"),
      {{"name", list.name}});
}

std::string term_list_summary(const KeywordInput& input) {
  const std::string t(uicore::trim_unicode(input.text));
  // Matches collect_search_terms, which ignores the list for Advanced, so the summary does not
  // mention terms that are not searched. Otherwise both parts are shown, as in "invoice + 3 terms
  // from names.txt".
  if (!input.term_list || input.syntax == QuerySyntax::Advanced) return t;
  const std::string s = term_list_label(*input.term_list);
  return t.empty() ? s : t + " + " + s;
}

namespace {
// The error of building the patterns' matcher, or nothing.
std::optional<std::string> regex_build_error(const std::vector<std::string>& patterns) {
  // build_regex_matcher reports a bad pattern through its return value but an oversized set by
  // throwing. Both become plain text here, so callers need no handler for SearchTooLarge.
  try {
    auto m = build_regex_matcher(patterns);
    if (!m) return m.error();
  } catch (const SearchTooLarge& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string> compile_single_pattern(const std::string& pattern) { return regex_build_error({pattern}); }

std::optional<std::string> check_regex_input(const KeywordInput& input) {
  const std::string t(uicore::trim_unicode(input.text));
  // Blank text is skipped because a term list alone is enough to search with; compiling it would
  // report an empty pattern.
  if (!t.empty())
    if (auto e = compile_single_pattern(t)) return e;
  if (input.term_list && input.syntax != QuerySyntax::Advanced) {
    for (std::size_t i = 0; i < input.term_list->entries.size(); ++i) {
      // Each entry is compiled alone so that the message can name the one at fault. The number
      // counts kept entries, not file lines: if a "# note" line comes first, the pattern below it
      // is number 1.
      if (auto e = compile_single_pattern(input.term_list->entries[i]))
        return uicore::translate_fill("pattern {n} of {name}: {err}", {{"n", std::to_string(i + 1)},
                                                                        {"name", input.term_list->name},
                                                                        {"err", *e}});
    }
  }
  // Patterns that are fine one by one can still be too large as a set, so the combined list is
  // built as well. With neither text nor list this returns the "empty pattern" error.
  return regex_build_error(collect_search_terms(input));
}

std::string decode_term_list_bytes(std::span<const std::uint8_t> b) {
  // The mark is cut off, since it would otherwise stick to the first entry or hide a leading "#".
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return platform::sanitize_utf8(
      std::string_view(reinterpret_cast<const char*>(b.data()) + 3, b.size() - 3));
  if (b.size() >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
    const bool little = b[0] == 0xFF;
    std::u16string units;
    // Starts after the two mark bytes and takes whole pairs only, so an odd last byte is dropped.
    // FF FE 41 00 gives the single unit 0x0041, "A".
    for (std::size_t i = 2; i + 1 < b.size(); i += 2)
      units.push_back(little ? static_cast<char16_t>(b[i] | (b[i + 1] << 8))
                             : static_cast<char16_t>((b[i] << 8) | b[i + 1]));
    return platform::utf16_to_utf8(units);
  }
  const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  // Plain ASCII passes here too. The bytes 63 61 66 E9 do not, because E9 opens a sequence that
  // never completes, so they are read as Windows-1252 "café".
  if (uicore::is_valid_utf8(s)) return std::string(s);
  return bodies::decode_codepage_text(b, 1252);
}

std::vector<std::string> term_list_entries(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = uicore::trim_unicode(line);
    // Tested after trimming, so an indented "#" line is skipped as well, and no entry can begin
    // with "#".
    if (!line.empty() && line[0] != '#') {
      bool seen = false;
      // Compares bytes, so forms that differ in case both stay in the list; collect_search_terms
      // folds them later.
      for (const auto& e : out) seen = seen || e == line;
      if (!seen) out.emplace_back(line);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

void load_term_list(KeywordInput& input, const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // Every failure drops the list loaded before, so a search cannot go on with old terms while an
  // error is shown. The typed text and the syntax are left alone.
  auto fail = [&](std::string text) {
    input.term_list.reset();
    input.list_error = std::move(text);
  };
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail(ec.message());
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (size > kMaxTermListBytes)
    return fail(uicore::translate_fill("{name} is {mb} MB; a term list is read up to 8 MB.",
                                       {{"name", name}, {"mb", std::to_string(size / 1048576)}}));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::error_code(errno, std::generic_category()).message());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  // An empty file skips the read and ends at the "no terms" message below. A read that comes up
  // short may leave errno at 0, in which case EIO supplies the text.
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    return fail(std::error_code(errno ? errno : EIO, std::generic_category()).message());
  auto entries = term_list_entries(decode_term_list_bytes(bytes));
  // Also reached by a file that holds only blank lines and "#" lines.
  if (entries.empty()) return fail(uicore::translate_fill("{name} has no terms in it.", {{"name", name}}));
  input.term_list = TermList{name, std::move(entries)};
  input.list_error.reset();
}

}  // namespace halvoren::archive_search
