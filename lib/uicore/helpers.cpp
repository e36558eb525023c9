/*
 * Turns text, counts and table rows into the forms a window or a file name can show, and decides
 * the sort order of two tables. Eliding turns a width into a character budget and cuts the text to
 * it, while both file-name cleaners and the hidden-character marker run through one UTF-8
 * replacement loop that differs only in its predicate and substitute. The row comparisons build on
 * a byte compare, with case folded first for some columns. Nothing here keeps state between calls.
 */
#include "lib/uicore/helpers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "lib/uicore/text_util.hpp"

namespace halvoren::uicore {

bool stored_theme_is_light(std::optional<std::string_view> stored) {
  return stored && (*stored == "light" || *stored == "Light");
}

namespace {

// Estimates a character as 0.55 of the font size wide: room 100 at size 12 gives 100 / 6.6 =
// 15.15, so 15. The cap matters because casting a double too large for size_t is undefined; a
// positive room over a zero font size gives infinity and ends there.
std::size_t max_chars(double room, double font_size) {
  const double v = std::floor(room / (font_size * 0.55));
  if (!(v > 0)) return 0;  // negative, zero or NaN
  if (v > 1e15) return static_cast<std::size_t>(1e15);
  return static_cast<std::size_t>(v);
}

std::string elide_chars(std::string_view text, std::size_t max) {
  if (utf8_char_count(text) <= max) return std::string(text);
  // Must come before the cut below, where max - 1 would wrap round for 0.
  if (max == 0) return "\xE2\x80\xA6";
  // One place is given to the ellipsis: "abcdefgh" with max 5 becomes "abcd…".
  std::string out(text.substr(0, utf8_prefix_bytes(text, max - 1)));
  out += "\xE2\x80\xA6";
  return out;
}

bool reserved_in_file_name(char32_t c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    // A direction mark or an invisible format character would let the name
    // read otherwise than it is ("invoice\u202Efdp.exe" shows as ".pdf").
    default: return is_hidden_format_char(c);
  }
}

// Each character of `text` for which `replaced` holds becomes `with`;
// bytes that are not UTF-8 stay as they are.
template <class Pred>
std::string replace_chars(std::string_view text, const Pred& replaced, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t c = decode_utf8_at(text, i, len);
    // The length tells a byte that failed to decode from a real U+FFFD in the text, which takes
    // three bytes in UTF-8.
    const bool invalid = c == 0xFFFD && len == 1;
    if (!invalid && replaced(c)) out += with;
    else out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string sanitize(std::string_view text, bool strict) {
  return replace_chars(
      text,
      [strict](char32_t c) { return reserved_in_file_name(c) || (strict && (c < 0x20 || (c >= 0x7F && c <= 0x9F))); },
      "_");
}

// Bytes compare as unsigned values, so valid UTF-8 sorts in code point order.
int compare_bytes(std::string_view a, std::string_view b) { return a.compare(b); }

}  // namespace

std::string elide_to_width(std::string_view text, double width, double font_size) {
  return elide_chars(text, max_chars(width, font_size));
}

std::string elide_to_width_padded(std::string_view text, double width, double font_size) {
  // At width 20 and size 12 the budget would be 1; raising it to 3 still shows two characters and
  // the ellipsis.
  return elide_chars(text, std::max<std::size_t>(3, max_chars(width - 8, font_size)));
}

std::string format_thousands(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets one with 6 left
    // and one with 3 left. The i > 0 test keeps 123456 from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

bool is_hidden_format_char(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

std::string mark_hidden_format_chars(std::string_view text) {
  return replace_chars(text, [](char32_t c) { return is_hidden_format_char(c); }, "\xC2\xB7");
}

std::string fit_file_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  // The extension stays when it is short enough to leave room for a stem.
  std::string_view ext;
  // A dot at position 0 starts no extension, and the strict size test leaves at least one byte for
  // the stem.
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 && name.size() - dot <= 32 &&
                                        name.size() - dot < max_bytes)
    ext = name.substr(dot);
  // "abcdefghij.txt" at 10 bytes keeps 6 and gives "abcdef.txt". As the name is longer than
  // max_bytes, keep is a valid index and lies before the extension.
  std::size_t keep = max_bytes - ext.size();
  // Back to the start of a character.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  std::string out(name.substr(0, keep));
  out += ext;
  return out;
}

std::string sanitize_file_name(std::string_view text) { return sanitize(text, false); }
std::string sanitize_file_name_strict(std::string_view text) { return sanitize(text, true); }

std::string join_pair_lines(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [a, b] : pairs) {
    out += a;
    out += '\t';
    out += b;
    out += '\n';
  }
  return out;
}

std::string format_byte_size(std::uint64_t n) {
  char buf[64];
  // glibc prints the exact binary value and rounds ties to even.
  if (n < 1024ull) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  } else if (n < 1024ull * 1024) {
    // The unit follows the unrounded count, so 1048575 prints as "1024.0 KB".
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024.0);
  } else if (n < 1024ull * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(n) / 1073741824.0);
  }
  return buf;
}

std::string unicode_lower(std::string_view text) {
  // ASCII text lowers letter by letter, as the full mapping lowers it.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language; Turkish rules would lower
  // "I" to a dotless letter.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string unicode_upper(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The result can be longer than the input: "ß" becomes "SS".
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool compare_activity_rows(const TableSort& sort, const ActivityRow& a0, const ActivityRow& b0) {
  // Descending order swaps the operands instead of negating the result, so equal rows still give
  // false both ways, as a sort requires. The tie-break on time is reversed with it.
  const ActivityRow& a = sort.ascending ? a0 : b0;
  const ActivityRow& b = sort.ascending ? b0 : a0;
  int c = 0;
  switch (sort.key) {
    case 1: c = compare_bytes(a.action, b.action); break;
    case 2: c = compare_bytes(unicode_lower(a.target), unicode_lower(b.target)); break;
    case 3: c = compare_bytes(unicode_lower(a.detail), unicode_lower(b.detail)); break;
    default: break;
  }
  // Key 0 leaves c at 0 above, so this line is its whole comparison as well as the tie-break for
  // the other columns.
  if (c == 0) c = compare_bytes(a.time, b.time);
  return c < 0;
}

bool compare_sensitive_matches(const TableSort& sort, const std::vector<SensitiveMatchKey>& matches, std::size_t i,
                               std::size_t j) {
  // Positions are bounds-checked: at() throws for an index past the end.
  const SensitiveMatchKey& a = matches.at(sort.ascending ? i : j);
  const SensitiveMatchKey& b = matches.at(sort.ascending ? j : i);
  switch (sort.key) {
    case 0: return a.tier < b.tier;
    case 1: return compare_bytes(a.rule_id, b.rule_id) < 0;
    case 2: return compare_bytes(a.message, b.message) < 0;
    case 3: return a.has_origin && !b.has_origin;
    // An unknown key calls every pair equal, so a stable sort leaves the rows as they were.
    default: return false;
  }
}

}  // namespace halvoren::uicore
