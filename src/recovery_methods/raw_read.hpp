#pragma once
// Positioned reads of the evidence descriptor a method is handed: looped
// until `n` bytes or the end of the file, interrupted reads retried. A
// file cut short gives a short count, never a fault.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/codepage/codepage.hpp"

namespace halvoren::recovery_methods {

// The bytes read into `out` (fewer than `n` at the end of the file), or the
// system's error text.
std::expected<std::size_t, std::string> read_at(int fd, std::uint64_t offset, void* out, std::size_t n);

// The store's bCryptMethod from its header (offset 461 of an ANSI header,
// wVer 14 or 15; 513 of a Unicode one), absent for a file that is not a
// store or whose header is cut short; `four_k` tells a 4 KB-page store
// (wVer 36), whose data blocks may be compressed.
struct StoreEncoding {
  std::optional<std::uint8_t> crypt_method;
  bool four_k = false;
};
StoreEncoding read_store_encoding(int fd);

// Carved bytes as UTF-8: a byte-order mark selects UTF-8 (EF BB BF),
// UTF-16LE (FF FE) or UTF-16BE (FE FF) and is dropped; other bytes decode
// with `fallback`. Malformed sequences become U+FFFD.
std::string decode_marked_text(std::span<const std::uint8_t> bytes, const codepage::CodepageEncoding& fallback);

// The note of a raw method on a 4 KB-page store: "{method} scanned RAW ONLY
// where blocks are compressed: …".
std::string compressed_blocks_note(std::string_view method);

}  // namespace halvoren::recovery_methods
