#include "pst/ndb/header.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/platform/log.hpp"
#include "pst/ndb/crc.hpp"
#include "pst/ndb/layout.hpp"

namespace halvoren::ndb {

LayoutRoute layout_route(std::uint16_t version) {
  switch (version) {
    case 14:
    case 15: return LayoutRoute::Ansi;
    case 23: return LayoutRoute::Unicode;
    case kUnicode4kVersion: return LayoutRoute::Unicode4k;
    default: return LayoutRoute::UnicodeThenAnsi;
  }
}

FileSignature read_file_signature(const std::uint8_t* b) {
  FileSignature s;
  s.has_magic = le32(b) == kNdbMagic;
  s.client_magic = le16(b + 8);
  s.version = le16(b + 10);
  std::copy(b, b + s.magic.size(), s.magic.begin());
  return s;
}

IoResult<FileSignature> read_file_signature(ByteStream& stream) {
  std::array<std::uint8_t, kFileSignatureSize> b{};
  if (auto r = stream.seek(0); !r) return std::unexpected(r.error());
  if (auto r = stream.read_exact(b); !r) return std::unexpected(r.error());
  return read_file_signature(b.data());
}
namespace {

AmapStatus amap_status_from_byte(std::uint8_t b) {
  if (b == 1) return AmapStatus::Valid1;
  if (b == 2) return AmapStatus::Valid2;
  return AmapStatus::Invalid;
}

// The header's platform bytes are fixed at 0x01 by the format, but files
// written by other tools carry other values; reading goes on.
void warn_platform(const char* field, std::uint8_t value) {
  if (value == 0x01) return;
  platform::logger()->warn("nonstandard {} 0x{:02X} (spec: 0x01); reading anyway", field, value);
}

// PST files carry the client magic "SM" and wVerClient 19. Offline store
// files written by Outlook carry "SO" and wVerClient 12 with the same
// layout; both are accepted so that a real OST opens.
bool client_magic_ok(std::uint16_t magic) { return magic == kMagicClientPst || magic == kMagicClientOst; }
bool client_version_ok(std::uint16_t magic, std::uint16_t ver_client) {
  return ver_client == 19 || (magic == kMagicClientOst && ver_client == 12);
}

// wVerClient and the platform bytes, at offsets 4..7 of the bytes after
// the partial CRC.
IoResult<void> check_client_version(const std::uint8_t* b, std::uint16_t magic_client) {
  const std::uint16_t ver_client = le16(b + 4);
  if (!client_version_ok(magic_client, ver_client))
    return ndb_fail(NdbErrorKind::InvalidNdbHeaderClientVersion, ver_client);
  warn_platform("bPlatformCreate", b[6]);
  warn_platform("bPlatformAccess", b[7]);
  return {};
}

// bSentinel, bCryptMethod and rgbReserved, starting at the sentinel.
IoResult<NdbCryptMethod> check_sentinel_and_crypt(const std::uint8_t* p) {
  if (p[0] != 0x80) return ndb_fail(NdbErrorKind::InvalidNdbHeaderSentinelValue, p[0]);
  if (p[1] > 2) return ndb_fail(NdbErrorKind::InvalidNdbCryptMethod, p[1]);
  const std::uint16_t reserved = le16(p + 2);
  if (reserved != 0) return ndb_fail(NdbErrorKind::InvalidNdbHeaderReservedValue, reserved);
  return static_cast<NdbCryptMethod>(p[1]);
}

// dwMagic and dwCRCPartial, then the first `b.size()` bytes from offset 8,
// whose first 471 bytes the partial CRC covers; returns wMagicClient.
IoResult<std::uint16_t> read_header_start(ByteStream& reader, std::span<std::uint8_t> b) {
  std::uint8_t word[4];
  if (auto r = reader.read_exact(word); !r) return std::unexpected(r.error());
  const std::uint32_t magic = le32(word);
  if (magic != kNdbMagic) return ndb_fail(NdbErrorKind::InvalidNdbHeaderMagicValue, magic);
  if (auto r = reader.read_exact(word); !r) return std::unexpected(r.error());
  const std::uint32_t crc_partial = le32(word);
  if (auto r = reader.read_exact(b); !r) return std::unexpected(r.error());
  if (compute_pst_crc(0, b.first(471)) != crc_partial)
    return ndb_fail(NdbErrorKind::InvalidNdbHeaderPartialCrc, crc_partial);
  const std::uint16_t magic_client = le16(b.data());
  if (!client_magic_ok(magic_client)) return ndb_fail(NdbErrorKind::InvalidNdbHeaderMagicClientValue, magic_client);
  return magic_client;
}

}  // namespace

BlockRef read_unicode_bref(const std::uint8_t* p) { return BlockRef{le64(p), le64(p + 8)}; }
BlockRef read_ansi_bref(const std::uint8_t* p) { return BlockRef{le32(p), le32(p + 4)}; }

UnicodeRoot read_unicode_root(const std::uint8_t* p) {
  UnicodeRoot r;
  r.dw_reserved = le32(p);
  r.ib_file_eof = le64(p + 4);
  r.ib_amap_last = le64(p + 12);
  r.cb_amap_free = le64(p + 20);
  r.cb_pmap_free = le64(p + 28);
  r.bref_nbt = read_unicode_bref(p + 36);
  r.bref_bbt = read_unicode_bref(p + 52);
  r.f_amap_valid = amap_status_from_byte(p[68]);
  r.b_reserved = p[69];
  r.w_reserved = le16(p + 70);
  return r;
}

AnsiRoot read_ansi_root(const std::uint8_t* p) {
  AnsiRoot r;
  r.dw_reserved = le32(p);
  r.ib_file_eof = le32(p + 4);
  r.ib_amap_last = le32(p + 8);
  r.cb_amap_free = le32(p + 12);
  r.cb_pmap_free = le32(p + 16);
  r.bref_nbt = read_ansi_bref(p + 20);
  r.bref_bbt = read_ansi_bref(p + 28);
  r.f_amap_valid = amap_status_from_byte(p[36]);
  r.b_reserved = p[37];
  r.w_reserved = le16(p + 38);
  return r;
}

IoResult<UnicodeHeader> read_unicode_header(ByteStream& reader) {
  // b holds file offsets 8..523.
  std::array<std::uint8_t, 516> b{};
  auto magic_client = read_header_start(reader, std::span(b.data(), 471));
  if (!magic_client) return std::unexpected(magic_client.error());
  const std::uint16_t ver = le16(&b[2]);
  if (ver == 14 || ver == 15) return ndb_fail(NdbErrorKind::AnsiPstVersion, ver);
  if (auto r = reader.read_exact(std::span(b.data() + 471, 45)); !r) return std::unexpected(r.error());
  std::uint8_t word[4];
  if (auto r = reader.read_exact(word); !r) return std::unexpected(r.error());
  const std::uint32_t crc_full = le32(word);
  if (compute_pst_crc(0, b) != crc_full) return ndb_fail(NdbErrorKind::InvalidNdbHeaderFullCrc, crc_full);
  if (auto r = check_client_version(b.data(), *magic_client); !r) return std::unexpected(r.error());

  UnicodeHeader h;
  h.w_magic_client = *magic_client;
  h.w_ver = ver;
  h.dw_reserved1 = le32(&b[8]);
  h.dw_reserved2 = le32(&b[12]);
  h.bid_unused = le64(&b[16]);
  h.bid_next_p = le64(&b[24]);
  h.dw_unique = le32(&b[32]);
  for (std::size_t i = 0; i < 32; ++i) h.rgnid[i] = le32(&b[36 + 4 * i]);
  h.qw_unused = le64(&b[164]);
  h.root = read_unicode_root(&b[172]);
  const std::uint32_t align = le32(&b[244]);
  if (align != 0) return ndb_fail(NdbErrorKind::InvalidNdbHeaderAlignValue, align);
  std::memcpy(h.rgb_fm.data(), &b[248], 128);
  std::memcpy(h.rgb_fp.data(), &b[376], 128);
  auto crypt = check_sentinel_and_crypt(&b[504]);
  if (!crypt) return std::unexpected(crypt.error());
  h.crypt_method = *crypt;
  h.bid_next_b = le64(&b[508]);
  if (auto r = reader.read_exact(h.trailing); !r) return std::unexpected(r.error());
  return h;
}

IoResult<AnsiHeader> read_ansi_header(ByteStream& reader) {
  // b holds file offsets 8..511.
  std::array<std::uint8_t, 504> b{};
  auto magic_client = read_header_start(reader, b);
  if (!magic_client) return std::unexpected(magic_client.error());
  const std::uint16_t ver = le16(&b[2]);
  if (ver >= 23) return ndb_fail(NdbErrorKind::UnicodePstVersion, ver);
  if (auto r = check_client_version(b.data(), *magic_client); !r) return std::unexpected(r.error());

  AnsiHeader h;
  h.w_magic_client = *magic_client;
  h.w_ver = ver;
  h.dw_reserved1 = le32(&b[8]);
  h.dw_reserved2 = le32(&b[12]);
  h.bid_next_b = le32(&b[16]);
  h.bid_next_p = le32(&b[20]);
  h.dw_unique = le32(&b[24]);
  for (std::size_t i = 0; i < 32; ++i) h.rgnid[i] = le32(&b[28 + 4 * i]);
  h.root = read_ansi_root(&b[156]);
  std::memcpy(h.rgb_fm.data(), &b[196], 128);
  std::memcpy(h.rgb_fp.data(), &b[324], 128);
  auto crypt = check_sentinel_and_crypt(&b[452]);
  if (!crypt) return std::unexpected(crypt.error());
  h.crypt_method = *crypt;
  if (le64(&b[456]) != 0 || le32(&b[464]) != 0) return ndb_fail(NdbErrorKind::InvalidNdbHeaderAnsiReservedBytes);
  std::memcpy(h.trailing.data(), &b[468], 36);
  return h;
}

void write_unicode_root(const UnicodeRoot& r, std::uint8_t* p) {
  put32(p, r.dw_reserved);
  put64(p + 4, r.ib_file_eof);
  put64(p + 12, r.ib_amap_last);
  put64(p + 20, r.cb_amap_free);
  put64(p + 28, r.cb_pmap_free);
  put64(p + 36, r.bref_nbt.bid);
  put64(p + 44, r.bref_nbt.ib);
  put64(p + 52, r.bref_bbt.bid);
  put64(p + 60, r.bref_bbt.ib);
  p[68] = static_cast<std::uint8_t>(r.f_amap_valid);
  p[69] = r.b_reserved;
  put16(p + 70, r.w_reserved);
}

std::array<std::uint8_t, kUnicodeHeaderSize> serialize_unicode_header(const UnicodeHeader& h) {
  std::array<std::uint8_t, kUnicodeHeaderSize> out{};
  std::uint8_t* b = out.data() + 8;  // file offsets 8..523
  put16(b + 0, kMagicClientPst);
  put16(b + 2, 23);
  put16(b + 4, 19);
  b[6] = 0x01;
  b[7] = 0x01;
  put32(b + 8, h.dw_reserved1);
  put32(b + 12, h.dw_reserved2);
  put64(b + 16, h.bid_unused);
  put64(b + 24, h.bid_next_p);
  put32(b + 32, h.dw_unique);
  for (std::size_t i = 0; i < 32; ++i) put32(b + 36 + 4 * i, h.rgnid[i]);
  put64(b + 164, h.qw_unused);
  write_unicode_root(h.root, b + 172);
  put32(b + 244, 0);
  std::memcpy(b + 248, h.rgb_fm.data(), 128);
  std::memcpy(b + 376, h.rgb_fp.data(), 128);
  b[504] = 0x80;
  b[505] = static_cast<std::uint8_t>(h.crypt_method);
  put16(b + 506, 0);
  put64(b + 508, h.bid_next_b);
  put32(out.data(), kNdbMagic);
  put32(out.data() + 4, compute_pst_crc(0, std::span<const std::uint8_t>(b, 471)));
  put32(out.data() + 524, compute_pst_crc(0, std::span<const std::uint8_t>(b, 516)));
  std::memcpy(out.data() + 528, h.trailing.data(), 36);
  return out;
}

IoResult<void> write_unicode_header(const UnicodeHeader& header, ByteStream& writer) {
  const auto bytes = serialize_unicode_header(header);
  return writer.write_all(bytes);
}

}  // namespace halvoren::ndb
