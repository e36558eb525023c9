#pragma once
// Little-endian reads that never leave the buffer (the shared bounded forms)
// and UTF-16LE text.
#include <cstdint>
#include <span>
#include <string>

#include "lib/platform/little_endian.hpp"
#include "lib/platform/utf.hpp"

namespace halvoren::modern_ost {

using platform::le16;
using platform::le32;
using platform::le64;

// UTF-16LE text; an odd last byte is dropped, unpaired surrogates become U+FFFD.
inline std::string utf16le_text(std::span<const std::uint8_t> b) {
  return platform::utf16le_to_utf8(b.first(b.size() & ~std::size_t{1}));
}

}  // namespace halvoren::modern_ost
