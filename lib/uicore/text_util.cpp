/*
 * Decodes UTF-8 one character at a time and builds trimming, counting and prefix lengths on that
 * single decoder. Trimming returns views into the caller's text, which must outlive them. Invalid
 * bytes stop a trim but count as one character each.
 */
#include "lib/uicore/text_util.hpp"

namespace halvoren::uicore {

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// pos must be less than s.size(); the loops here make sure of that before each call.
char32_t decode_utf8_at(std::string_view s, std::size_t pos, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // Failing returns keep this length, so a caller's loop still moves on by one byte.
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (pos + need >= s.size()) return 0xFFFD;
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: C0 A0 decodes to 0x20, below 0x80, and so does not pass as a
  // space.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = need + 1;
  return cp;
}


std::string_view trim_start_unicode(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    const char32_t cp = decode_utf8_at(s, i, len);
    if (!(len > 1 || cp != 0xFFFD) || !is_unicode_white_space(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end_unicode(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    const char32_t cp = decode_utf8_at(s, start, len);
    // The character must end exactly at end. A stray continuation byte decodes as U+FFFD, which is
    // not white space, and stops the trim.
    if (start + len != end || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_unicode(std::string_view s) { return trim_start_unicode(trim_end_unicode(s)); }

std::size_t utf8_char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t len = 0;
    decode_utf8_at(s, i, len);
    i += len;
  }
  return n;
}

std::size_t utf8_prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    std::size_t len = 0;
    decode_utf8_at(s, i, len);
    i += len;
  }
  return i;
}

}  // namespace halvoren::uicore
