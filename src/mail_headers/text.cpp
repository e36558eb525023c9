/*
 * Classifies, trims and cuts text by whole UTF-8 characters, and fills worded templates. decode_at
 * is the base of the white-space functions: white_space_at and white_space_before judge one
 * character with it, and the trimming functions and find_white_space move by the lengths they get
 * back. Nothing is stored between calls, and a returned view points into the caller's text, which
 * must outlive it.
 */
#include "src/mail_headers/text.hpp"

#include <cstdint>

#include "lib/uicore/translate.hpp"

namespace halvoren::mail_headers {
namespace {

// The code point at `i` and its length; a byte that does not start a
// well-formed sequence counts as one character of its own.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // The lead byte sets the length. A stray continuation byte or a sequence running past the end
  // yields length 1, so a caller that steps by the length still moves on.
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  // The mask keeps the payload bits of the lead byte, 0x0F for n = 3: E3 80 80 gives 3, and two
  // shifts by six make it 0x3000.
  std::uint32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (t & 0x3F);
  }
  return {c, n};
}

bool white_space_code(std::uint32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::size_t white_space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const auto [c, n] = decode_at(s, i);
  return white_space_code(c) ? n : 0;
}

std::size_t white_space_before(std::string_view s, std::size_t end) {
  if (end == 0) return 0;
  // White space is at most three bytes long in UTF-8.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    const std::size_t start = end - n;
    // Continuation bytes are passed over until a lead byte is found. For E3 80 80 that happens at
    // n = 3, and the decoded length must then equal n.
    if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;
    const auto [c, len] = decode_at(s, start);
    return len == n && white_space_code(c) ? n : 0;
  }
  return 0;
}

std::string_view trim_start(std::string_view s) {
  while (std::size_t n = white_space_at(s, 0)) s.remove_prefix(n);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  while (std::size_t n = white_space_before(s, s.size())) s.remove_suffix(n);
  return s;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view strip_chars(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::size_t find_white_space(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size();) {
    if (white_space_at(s, i)) return i;
    i += decode_at(s, i).second;
  }
  return std::string_view::npos;
}

std::string_view cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[end] is the first byte dropped. "abc" plus C3 A9 with max 4 has A9 there, so the cut moves
  // back to 3.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string worded(Wording w, std::string_view templ, std::initializer_list<std::string_view> values) {
  uicore::Placeholders pairs;
  pairs.reserve(values.size());
  // pairs.size() is read before the pair is added, so the first value gets the name "0".
  for (std::string_view v : values) pairs.emplace_back(std::to_string(pairs.size()), std::string(v));
  return uicore::fill_placeholders(w ? w(templ) : templ, pairs);
}

}  // namespace halvoren::mail_headers
