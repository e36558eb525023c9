#include "pst/ltp/string8.hpp"

#include "lib/codepage/codepage.hpp"

namespace halvoren::ltp {

// The project's one code-page table decodes the bytes (a page it does not
// know reads as UTF-8 when the bytes are valid UTF-8, else as Windows-1252).
bool string8_codepage_supported(std::uint32_t codepage) {
  return codepage::codepage_encoding(codepage).has_value();
}

std::string decode_string8(std::span<const std::uint8_t> bytes,
                           std::optional<std::uint32_t> codepage) {
  return codepage::decode_8bit(bytes, codepage);
}

}  // namespace halvoren::ltp
