#pragma once
// Full Unicode lower-casing as every search compares texts: pure ASCII
// texts take a byte loop, everything else ICU's root-locale mapping.
#include <string>
#include <string_view>

namespace halvoren::archive_search {

std::string fold_text(std::string_view text);
// Whether every byte is below 0x80 (32 bytes at a time).
bool is_ascii(std::string_view text);
bool ascii_equal_fold(std::string_view a, std::string_view b);

}  // namespace halvoren::archive_search
