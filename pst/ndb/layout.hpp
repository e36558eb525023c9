#pragma once
// Sizes and offsets that differ between the three page layouts: ANSI,
// Unicode (both with 512-byte pages) and the 4 KB layout of newer offline
// stores (a Unicode file with 4096-byte pages and blocks of up to 64 KiB
// that may be stored zlib-compressed). The readers are written once against
// this table and called through their ANSI and Unicode names.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "lib/platform/little_endian.hpp"
#include "pst/ndb/ids.hpp"

namespace halvoren::ndb {

struct Layout {
  PstFormat format;
  std::size_t id_size;           // BID / IB width on disk: 8 or 4
  std::size_t page_data_size;    // 496 or 500
  std::size_t page_trailer_size; // 16 or 12
  std::size_t entry_area_size;   // 488 or 496
  std::size_t btentry_size;      // 24 or 12
  std::size_t nbtentry_size;     // 32 or 16
  std::size_t bbtentry_size;     // 24 or 12
  std::size_t block_trailer_size;// 16 or 12
  std::uint16_t max_block_cb;    // 8176 or 8180
  std::size_t sl_header_size;    // 8 or 4
  std::size_t slentry_size;      // 24 or 12
  std::size_t sientry_size;      // 16 or 8
  std::size_t dlist_max_entries; // 119 or 120 (cEntDList must not exceed)
  std::size_t dlist_padding_at;  // 484 or 488
  // The 4 KB layout's differences; the defaults are the 512-byte layouts'.
  std::size_t page_size = 512;         // 512 or 4096
  std::size_t page_count_width = 1;    // cEnt / cEntMax: one byte, or two on 4 KB pages
  std::size_t block_alignment = 64;    // a block's allocation is a multiple of this: 64 or 512
  bool compressed_blocks = false;      // BBTENTRY holds the inflated size; blocks may be zlib streams
  bool has_density_list = true;
};

inline constexpr Layout kUnicodeLayout{PstFormat::Unicode, 8, 496, 16, 488, 24, 32, 24, 16, 8176, 8, 24, 16, 119, 484};
inline constexpr Layout kAnsiLayout{PstFormat::Ansi, 4, 500, 12, 496, 12, 16, 12, 12, 8180, 4, 12, 8, 120, 488};
// The 4 KB layout: the page CRC covers the first 4072 bytes and sits at page
// offset 4076 (a 24-byte trailer at 4072); a block's 24-byte trailer ends
// its 512-byte-aligned allocation and its CRC covers the stored bytes.
inline constexpr Layout kUnicode4kLayout{PstFormat::Unicode, 8, 4072, 24, 4056, 24, 32, 24, 24, 65512, 8, 24, 16, 0, 0,
                                         4096, 2, 512, true, false};

// wVer of a Unicode file with 4 KB pages.
inline constexpr std::uint16_t kUnicode4kVersion = 36;
// "ANSI", "Unicode" or "Unicode 4K".
constexpr const char* layout_name(const Layout& l) {
  return l.format == PstFormat::Ansi ? "ANSI" : (l.page_size == 4096 ? "Unicode 4K" : "Unicode");
}

inline constexpr std::size_t kPageSize = 512;
inline constexpr std::size_t kMaxBlockSize = 8192;
// The largest page and block of any layout.
inline constexpr std::size_t kMaxPageSize = 4096;
inline constexpr std::size_t kMaxAnyBlockSize = 65536;
inline constexpr std::uint64_t kDensityListOffset = 0x4200;
// Deepest tree any walk follows: levels 8 down to 0.
inline constexpr unsigned kMaxTreeLevel = 8;
// A data tree is an XBLOCK (level 1) or an XXBLOCK of XBLOCKs (level 2).
inline constexpr unsigned kMaxDataTreeLevel = 2;

// Little-endian field access on byte buffers. Callers check bounds.
using platform::le16;
using platform::le32;
using platform::le64;
inline std::uint64_t le_id(const Layout& l, const std::uint8_t* p) { return l.id_size == 8 ? le64(p) : le32(p); }

inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Rounds up to a multiple of 64.
constexpr std::size_t round_up_64(std::size_t n) { return (n + 63) & ~std::size_t{63}; }

}  // namespace halvoren::ndb
