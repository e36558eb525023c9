#pragma once
// The one conversion of stored 8-bit text (String8 values) to UTF-8 text:
// the code page the item or store declares when one is known (a Windows
// code page number such as PidTagInternetCodepage or PidTagMessageCodepage)
// when lib/codepage's table knows it, else Windows-1252. The table's rules
// hold: a byte-order mark overrides the code page, ISO-8859-1 and US-ASCII
// read as Windows-1252, and bytes that do not map become U+FFFD.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace halvoren::ltp {

std::string decode_string8(std::span<const std::uint8_t> bytes,
                           std::optional<std::uint32_t> codepage = std::nullopt);

// Whether the code-page table knows a Windows code page number (otherwise
// decode_string8 falls back to Windows-1252).
bool string8_codepage_supported(std::uint32_t codepage);

}  // namespace halvoren::ltp
