#pragma once
// UTF-8 text helpers shared by the translation parser, the settings reader
// and the small helpers: Unicode White_Space trimming, decoding scalar
// values, validation.
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/platform/utf.hpp"

namespace halvoren::uicore {

// The characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Removes White_Space characters at the end / at both ends. Invalid UTF-8
// is never treated as white space.
std::string_view trim_end_unicode(std::string_view s);
std::string_view trim_start_unicode(std::string_view s);
std::string_view trim_unicode(std::string_view s);

// Decodes one scalar value at `pos`; sets `len` to the bytes it took.
// Returns U+FFFD with len 1 for an invalid sequence.
char32_t decode_utf8_at(std::string_view s, std::size_t pos, std::size_t& len);
using platform::is_valid_utf8;  // the one validity test (lib/platform)
// Number of Unicode scalar values (invalid bytes count one each).
std::size_t utf8_char_count(std::string_view s);
// Byte length of the first `n` characters.
std::size_t utf8_prefix_bytes(std::string_view s, std::size_t n);

// Calls f(key, value) for each "key = value" line of a text: lines end in
// LF (a CR before it is dropped); a line that is blank or whose first
// non-blank character is "#" is a comment; a line without "=" is skipped;
// the key is the text before the first "=", the value the text after it,
// both trimmed of White_Space.
template <class F>
void for_each_key_value_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    f(trim_unicode(line.substr(0, eq)), trim_unicode(line.substr(eq + 1)));
  }
}

}  // namespace halvoren::uicore
