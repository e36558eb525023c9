#pragma once
// The file HEADER and its ROOT, for both layouts; the Unicode header can be
// written back (only files the system writes itself are ever written).
#include <array>
#include <cstdint>

#include "pst/ndb/error.hpp"
#include "pst/ndb/ids.hpp"
#include "pst/ndb/stream.hpp"

namespace halvoren::ndb {

inline constexpr std::uint32_t kNdbMagic = 0x4E444221;        // "!BDN"
inline constexpr std::uint16_t kMagicClientPst = 0x4D53;      // "SM"
inline constexpr std::uint16_t kMagicClientOst = 0x4F53;      // "SO"
inline constexpr std::size_t kUnicodeHeaderSize = 564;
inline constexpr std::size_t kAnsiHeaderSize = 512;

// The first 12 bytes of a PST or OST: dwMagic ("!BDN"), dwCRCPartial,
// wMagicClient and wVer. The one reading of them that choosing a reader
// needs (the open path's routing and its not-a-PST message).
inline constexpr std::size_t kFileSignatureSize = 12;
struct FileSignature {
  bool has_magic = false;          // begins with "!BDN"
  std::uint16_t client_magic = 0;  // wMagicClient, offset 8
  std::uint16_t version = 0;       // wVer, offset 10
  std::array<std::uint8_t, 4> magic{};  // the first four bytes as found
};
// `bytes` holds at least kFileSignatureSize bytes.
FileSignature read_file_signature(const std::uint8_t* bytes);
// Reads the signature from the start of `stream`; a stream shorter than
// kFileSignatureSize is the end-of-data error "failed to fill whole buffer".
IoResult<FileSignature> read_file_signature(ByteStream& stream);

// The reader a format version (wVer) names: 14 or 15 the ANSI layout; 23 the
// Unicode layout; 36 the Unicode layout with 4 KB pages; any other value
// the Unicode reader first, then the ANSI one (the Unicode error is the one
// reported when both fail).
enum class LayoutRoute { Ansi, Unicode, Unicode4k, UnicodeThenAnsi };
LayoutRoute layout_route(std::uint16_t version);

struct UnicodeRoot {
  std::uint32_t dw_reserved = 0;
  std::uint64_t ib_file_eof = 0;
  std::uint64_t ib_amap_last = 0;
  std::uint64_t cb_amap_free = 0;
  std::uint64_t cb_pmap_free = 0;
  BlockRef bref_nbt;
  BlockRef bref_bbt;
  AmapStatus f_amap_valid = AmapStatus::Invalid;
  std::uint8_t b_reserved = 0;
  std::uint16_t w_reserved = 0;
  friend bool operator==(const UnicodeRoot&, const UnicodeRoot&) = default;
};

struct AnsiRoot {
  std::uint32_t dw_reserved = 0;
  std::uint32_t ib_file_eof = 0;
  std::uint32_t ib_amap_last = 0;
  std::uint32_t cb_amap_free = 0;
  std::uint32_t cb_pmap_free = 0;
  BlockRef bref_nbt;  // 32-bit values on disk
  BlockRef bref_bbt;
  AmapStatus f_amap_valid = AmapStatus::Invalid;
  std::uint8_t b_reserved = 0;
  std::uint16_t w_reserved = 0;
  friend bool operator==(const AnsiRoot&, const AnsiRoot&) = default;
};

struct UnicodeHeader {
  // Client magic as read: "SM" for a PST, "SO" for an OST. Informational;
  // the writer always writes "SM".
  std::uint16_t w_magic_client = kMagicClientPst;
  std::uint16_t w_ver = 23;  // as read; the writer always writes 23
  std::uint32_t dw_reserved1 = 0;
  std::uint32_t dw_reserved2 = 0;
  std::uint64_t bid_unused = 0;
  std::uint64_t bid_next_p = 0;
  std::uint32_t dw_unique = 0;
  std::array<std::uint32_t, 32> rgnid{};
  std::uint64_t qw_unused = 0;
  UnicodeRoot root;
  std::array<std::uint8_t, 128> rgb_fm{};
  std::array<std::uint8_t, 128> rgb_fp{};
  NdbCryptMethod crypt_method = NdbCryptMethod::None;
  std::uint64_t bid_next_b = 0;
  // rgbReserved2, bReserved, rgbReserved3, verbatim.
  std::array<std::uint8_t, 36> trailing{};
  friend bool operator==(const UnicodeHeader&, const UnicodeHeader&) = default;
};

struct AnsiHeader {
  std::uint16_t w_magic_client = kMagicClientPst;
  std::uint16_t w_ver = 14;
  std::uint32_t dw_reserved1 = 0;
  std::uint32_t dw_reserved2 = 0;
  std::uint32_t bid_next_b = 0;
  std::uint32_t bid_next_p = 0;
  std::uint32_t dw_unique = 0;
  std::array<std::uint32_t, 32> rgnid{};
  AnsiRoot root;
  std::array<std::uint8_t, 128> rgb_fm{};
  std::array<std::uint8_t, 128> rgb_fp{};
  NdbCryptMethod crypt_method = NdbCryptMethod::None;
  std::array<std::uint8_t, 36> trailing{};
  friend bool operator==(const AnsiHeader&, const AnsiHeader&) = default;
};

// Read and check the header at the reader's current position (0 for a
// freshly opened file). The first failed check ends the read; a file that
// ends early fails with the reader's end-of-data error.
IoResult<UnicodeHeader> read_unicode_header(ByteStream& reader);
IoResult<AnsiHeader> read_ansi_header(ByteStream& reader);

// Parse a ROOT from its 72 (Unicode) or 40 (ANSI) bytes.
UnicodeRoot read_unicode_root(const std::uint8_t* bytes);
AnsiRoot read_ansi_root(const std::uint8_t* bytes);
BlockRef read_unicode_bref(const std::uint8_t* bytes);
BlockRef read_ansi_bref(const std::uint8_t* bytes);

// The 564 bytes of a Unicode header: wVer 23, platform bytes 0x01, both
// CRCs recomputed, everything kept written back as stored.
std::array<std::uint8_t, kUnicodeHeaderSize> serialize_unicode_header(const UnicodeHeader& header);
// Writes those bytes at the writer's current position (callers seek to 0).
IoResult<void> write_unicode_header(const UnicodeHeader& header, ByteStream& writer);
// The 72 ROOT bytes, in table order.
void write_unicode_root(const UnicodeRoot& root, std::uint8_t* out);

}  // namespace halvoren::ndb
