#include "pst/ltp/string8.hpp"

#include "lib/codepage/codepage.hpp"

namespace halvoren::ltp {

// The project's one code-page table decodes the bytes. A code page the table
// does not know (and 0, "none declared") is no code page at all: the text is
// read as Windows-1252, never as UTF-8 by default.
bool string8_codepage_supported(std::uint32_t codepage) {
  return codepage::codepage_encoding(codepage).has_value();
}

std::string decode_string8(std::span<const std::uint8_t> bytes,
                           std::optional<std::uint32_t> codepage) {
  if (codepage && !string8_codepage_supported(*codepage)) codepage.reset();
  return codepage::decode_8bit(bytes, codepage);
}

}  // namespace halvoren::ltp
