/*
 * Reduces attachment names to comparable extensions and makes evidence text fit to show in
 * findings. The extension path ends in trimmed, lower-case ASCII, so its result can go straight to
 * the exact-match list predicates. Both paths repair invalid UTF-8 before decoding, then work on
 * code points rather than bytes. No state is kept between calls.
 */
#include "src/office_threat/helpers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/platform/utf.hpp"

namespace halvoren::office_threat {

namespace {

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view e) {
  return std::find(list.begin(), list.end(), e) != list.end();
}

}  // namespace

bool is_executable_extension(std::string_view e) { return in_list(kExecutableExtensions, e); }
bool is_script_extension(std::string_view e) { return in_list(kScriptExtensions, e); }
bool is_executable_or_script_extension(std::string_view e) {
  return is_executable_extension(e) || is_script_extension(e);
}

std::string ascii_lower(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    // Bytes of multi-byte UTF-8 characters fall outside A-Z, so they pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::optional<std::string> attachment_extension(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  // Cutting the directory first keeps its dots out of the search: "dir.d/readme" has no extension,
  // while "a.pdf.EXE " gives "exe".
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::u32string ext = platform::utf8_to_utf32(platform::sanitize_utf8(base.substr(dot + 1)));
  std::size_t a = 0, b = ext.size();
  while (a < b && unicode_space(ext[a])) ++a;
  while (b > a && unicode_space(ext[b - 1])) --b;
  // The limit applies after trimming and counts code points; a name ending in a dot leaves nothing
  // and gives none.
  if (b == a || b - a > 8) return std::nullopt;
  std::string out;
  for (std::size_t i = a; i < b; ++i) {
    char32_t c = ext[i];
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    // One foreign character rejects the whole extension; U+200B is not trimmed as space, so "exe"
    // followed by it gives none.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
    out += static_cast<char>(c);
  }
  return out;
}

std::string display_safe_text(std::string_view text) {
  const std::u32string chars = platform::utf8_to_utf32(platform::sanitize_utf8(text));
  std::string out;
  std::size_t written = 0;
  for (char32_t c : chars) {
    // Tested before appending, so exactly 200 characters get no "..." and a 201st triggers it.
    if (written == 200) {
      out += "...";
      break;
    }
    const bool hidden = c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
                        (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
    platform::append_utf8(out, hidden ? char32_t{0xB7} : c);
    ++written;
  }
  return out;
}

std::string guarded_parse_panic_text(std::string_view label) {
  return fmt::format("the {} parser panicked on these bytes - the attachment could NOT be examined", label);
}

}  // namespace halvoren::office_threat
