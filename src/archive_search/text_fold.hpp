#pragma once
// Full Unicode lower-casing as every search compares texts: pure ASCII
// texts take a byte loop, everything else ICU's root-locale mapping.
#include <string>
#include <string_view>

namespace halvoren::archive_search {

std::string fold_text(std::string_view text);
// The same over the text itself (an ASCII text is not copied).
void fold_text_in_place(std::string& text);
// Whether every byte is below 0x80 (32 bytes at a time).
bool is_ascii(std::string_view text);
bool ascii_equal_fold(std::string_view a, std::string_view b);
// UTF-16 as UTF-8, equal to platform::utf16_to_utf8; the ASCII run it starts
// with is packed 32 units a step where the processor can, and `ascii` says
// whether every unit was ASCII.
std::string utf16_to_utf8_text(std::u16string_view units, bool& ascii);

}  // namespace halvoren::archive_search
