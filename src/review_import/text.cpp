/*
 * Brings cell texts to a common form for comparison. Each text takes one of two paths: pure ASCII
 * is handled byte by byte, and a single byte from 0x80 up sends the whole text through ICU. Both
 * paths must agree on what white space is, or one text would compare differently once an accent is
 * added.
 */
#include "src/review_import/text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace halvoren::review_import {
namespace {

bool ascii_only(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}
// Unicode White_Space within ASCII: U+0009..U+000D and U+0020.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

std::string normalize_text(std::string_view text) {
  std::string out;
  if (ascii_only(text)) {
    out.reserve(text.size());
    bool gap = false;
    for (unsigned char c : text) {
      if (ascii_space(c)) {
        // A gap is noted after the first visible character and written before the next one, so
        // neither end gets a space: "  A \t b " becomes "a b".
        gap = !out.empty();
        continue;
      }
      if (gap) out.push_back(' ');
      gap = false;
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    }
    return out;
  }
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString joined;
  bool gap = false;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    // Steps by whole code points, as characters above U+FFFF take two units.
    i = u.moveIndex32(i, 1);
    if (u_isUWhiteSpace(c)) {
      gap = !joined.isEmpty();
      continue;
    }
    if (gap) joined.append(static_cast<UChar>(' '));
    gap = false;
    joined.append(c);
  }
  // The root locale keeps the result the same on every machine; Turkish rules, for one, would
  // lower "I" differently.
  joined.toLower(icu::Locale::getRoot());
  joined.toUTF8String(out);
  return out;
}

std::string trim_text(std::string_view text) {
  if (ascii_only(text)) {
    std::size_t a = 0, b = text.size();
    while (a < b && ascii_space(static_cast<unsigned char>(text[a]))) ++a;
    while (b > a && ascii_space(static_cast<unsigned char>(text[b - 1]))) --b;
    return std::string(text.substr(a, b - a));
  }
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  int32_t a = 0, b = u.length();
  while (a < b && u_isUWhiteSpace(u.char32At(a))) a = u.moveIndex32(a, 1);
  while (b > a) {
    // b lies past the last character kept, so p is where that character begins.
    const int32_t p = u.moveIndex32(b, -1);
    if (!u_isUWhiteSpace(u.char32At(p))) break;
    b = p;
  }
  std::string out;
  u.tempSubStringBetween(a, b).toUTF8String(out);
  return out;
}

// The first byte that is not ASCII white space decides: an ASCII one means there is text, while a
// higher one may begin a space such as U+00A0 and needs the full trim.
bool is_blank(std::string_view text) {
  for (unsigned char c : text)
    if (!ascii_space(c)) return c < 0x80 ? false : trim_text(text).empty();
  return true;
}

}  // namespace halvoren::review_import
