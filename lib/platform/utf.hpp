#pragma once
// UTF-16LE <-> UTF-8. Unpaired surrogates, a dangling odd byte and invalid
// UTF-8 sequences become U+FFFD; nothing throws.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvoren::platform {

std::string utf16le_to_utf8(std::span<const std::uint8_t> bytes);
std::string utf16_to_utf8(std::u16string_view units);
std::u16string utf8_to_utf16(std::string_view text);
std::u32string utf8_to_utf32(std::string_view text);
// The code point at text[i] as utf8_to_utf32 decodes it (U+FFFD for the
// maximal invalid prefix, at least one byte); i moves past it. i < size.
char32_t utf8_decode_at(std::string_view text, std::size_t& i);
std::string utf32_to_utf8(std::u32string_view text);
std::string utf8_to_utf16le(std::string_view text);  // bytes, no terminator
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(std::string_view text);
// Whether the text is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF): the one validity test of the program.
bool is_valid_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t cp);

}  // namespace halvoren::platform
