/*
 * Reads a ZIP archive through its central directory, treating sizes and offsets in it as claims to
 * be checked against the bytes. open finds the end record, follows it to the ZIP64 one if needed,
 * works out how far the offsets are shifted and collects the entries; locate turns an entry into
 * the span of its packed data, and read unpacks such a span up to a limit. The archive keeps a
 * view, so the caller's bytes must outlive it and the spans it returns.
 */
#include "src/office_threat/zip_reader.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/codepage/codepage.hpp"
#include "lib/platform/utf.hpp"

namespace halvoren::office_threat {

namespace {

// Little-endian and unchecked, like the two readers below: the caller first makes sure the range
// lies inside the bytes.
std::uint16_t u16(Bytes b, std::uint64_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }
std::uint32_t u32(Bytes b, std::uint64_t at) {
  // The casts come before the shifts because a byte promotes to int, where a shift by 24 could
  // reach the sign bit.
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint64_t u64(Bytes b, std::uint64_t at) {
  return static_cast<std::uint64_t>(u32(b, at)) | static_cast<std::uint64_t>(u32(b, at + 4)) << 32;
}
// [at, at + n) lies inside the bytes.
bool fits(Bytes b, std::uint64_t at, std::uint64_t n) { return at <= b.size() && n <= b.size() - at; }

// Signatures as u32 reads them, low byte first: 0x06054b50 is stored as 50 4B 05 06.
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;

std::string entry_name(Bytes raw, std::uint16_t flags) {
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  // Bit 11 marks the name as UTF-8. Without it, a name that is valid UTF-8 is still taken as such,
  // and the rest is decoded as code page 437.
  if ((flags & 0x0800) != 0 || platform::is_valid_utf8(text)) return platform::sanitize_utf8(text);
  return platform::sanitize_utf8(codepage::encoding_for_codepage(raw, 437));
}

}  // namespace

std::expected<ZipArchive, std::string> ZipArchive::open(Bytes b, std::uint64_t max_entries) {
  if (b.size() < 22) return std::unexpected(std::string("no end-of-central-directory record"));
  // The end record: 22 bytes and a comment of up to 65,535 bytes.
  const std::uint64_t lowest = b.size() > 65557 ? b.size() - 65557 : 0;
  std::optional<std::uint64_t> end;
  // Searches backwards, so the last fitting record wins. The condition lowers at before the body
  // runs: a 22-byte file starts at 1, tries offset 0 and stops.
  for (std::uint64_t at = b.size() - 22 + 1; at-- > lowest;) {
    // The comment length must fit as well, which rejects a chance signature whose comment would
    // run past the end.
    if (u32(b, at) == kEndSig && at + 22 + u16(b, at + 20) <= b.size()) {
      end = at;
      break;
    }
  }
  if (!end) return std::unexpected(std::string("no end-of-central-directory record"));
  std::uint64_t count = u16(b, *end + 10);
  std::uint64_t cd_size = u32(b, *end + 12);
  std::uint64_t cd_offset = u32(b, *end + 16);
  std::uint64_t cd_end_at = *end;  // where the central directory should end
  // A field of all ones means the real value is in the ZIP64 record. Without a locator in the 20
  // bytes before the end record, the values are used as they stand.
  const bool sentinel = count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF;
  if (sentinel && *end >= 20 && u32(b, *end - 20) == kZip64LocatorSig) {
    const std::uint64_t z64 = u64(b, *end - 20 + 8);
    if (!fits(b, z64, 56) || u32(b, z64) != kZip64EndSig) {
      return std::unexpected(std::string("the ZIP64 end record is damaged"));
    }
    count = u64(b, z64 + 32);
    cd_size = u64(b, z64 + 40);
    cd_offset = u64(b, z64 + 48);
    // The ZIP64 record sits between the directory and the end record, so the directory has to end
    // there instead.
    cd_end_at = z64;
  }
  ZipArchive a;
  a.bytes_ = b;
  // Keeps the claimed count even when max_entries cuts the list short, so callers can tell the
  // difference.
  a.declared_ = count;
  // Bytes put in front of an archive (a self-extractor, a polyglot) shift
  // every offset by the same amount.
  if (cd_size > cd_end_at || cd_offset > cd_end_at - cd_size) {
    return std::unexpected(std::string("the central directory lies outside the archive"));
  }
  // For example, a directory of 60 bytes written for offset 500, with its end found at 660, gives
  // 660 - 60 - 500 = 100 bytes in front. The check above keeps the subtraction from wrapping.
  a.shift_ = cd_end_at - cd_size - cd_offset;
  // Offsets as written when the directory is found there.
  if (fits(b, cd_offset, 4) && u32(b, cd_offset) == kCentralSig) a.shift_ = 0;
  std::uint64_t at = cd_offset + a.shift_;
  const std::uint64_t cd_stop = at + cd_size;
  const std::uint64_t want = std::min(count, max_entries);
  // A record takes at least 46 bytes, so the directory's size caps the reservation: a claim of
  // 65535 entries in 92 bytes reserves 3.
  a.entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(want, cd_size / 46 + 1)));
  for (std::uint64_t i = 0; i < want; ++i) {
    // One damaged record fails the whole open; entries read before it are not returned.
    if (!fits(b, at, 46) || at + 46 > cd_stop || u32(b, at) != kCentralSig) {
      return std::unexpected(fmt::format("central directory record {} is damaged", i));
    }
    const std::uint16_t name_len = u16(b, at + 28);
    const std::uint16_t extra_len = u16(b, at + 30);
    const std::uint16_t comment_len = u16(b, at + 32);
    const std::uint64_t total = 46ull + name_len + extra_len + comment_len;
    if (!fits(b, at, total) || at + total > cd_stop) {
      return std::unexpected(fmt::format("central directory record {} runs past the directory", i));
    }
    ZipEntry e;
    e.flags = u16(b, at + 8);
    e.method = u16(b, at + 10);
    e.compressed_size = u32(b, at + 20);
    e.uncompressed_size = u32(b, at + 24);
    e.local_header_offset = u32(b, at + 42);
    e.name = entry_name(b.subspan(static_cast<std::size_t>(at + 46), name_len), e.flags);
    // A backslash at the end marks a directory too.
    e.directory = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
    e.encrypted = (e.flags & 1) != 0;
    // ZIP64 extra field: the values given as all ones, in this order.
    std::uint64_t x = at + 46 + name_len;
    const std::uint64_t x_end = x + extra_len;
    while (x + 4 <= x_end) {
      const std::uint16_t id = u16(b, x);
      const std::uint16_t len = u16(b, x + 2);
      // A field that overruns the extra data ends the walk, but the entry is kept with the values
      // read so far.
      if (x + 4 + len > x_end) break;
      if (id == 0x0001) {
        std::uint64_t p = x + 4;
        const std::uint64_t q = p + len;
        // Takes the next eight bytes if the field still holds them; otherwise the value stays all
        // ones. Values that were not all ones take no slot, so the order of the three calls
        // matters.
        auto next = [&](std::uint64_t& v) {
          if (p + 8 <= q) {
            v = u64(b, p);
            p += 8;
          }
        };
        if (e.uncompressed_size == 0xFFFFFFFF) next(e.uncompressed_size);
        if (e.compressed_size == 0xFFFFFFFF) next(e.compressed_size);
        if (e.local_header_offset == 0xFFFFFFFF) next(e.local_header_offset);
      }
      // The step is at least 4, so an empty field cannot stall the loop.
      x += 4ull + len;
    }
    a.entries_.push_back(std::move(e));
    at += total;
  }
  return a;
}

std::expected<Bytes, std::string> ZipArchive::locate(std::size_t index) const {
  const ZipEntry& e = entries_.at(index);
  const Bytes b = bytes_;
  // A ZIP64 offset can use all 64 bits, so the sum is tested before it is made. An index out of
  // range throws from entries_.at above.
  if (e.local_header_offset > UINT64_MAX - shift_) return std::unexpected(std::string("the local header offset overflows"));
  const std::uint64_t at = e.local_header_offset + shift_;
  if (!fits(b, at, 30)) return std::unexpected(fmt::format("the local header at {} lies past the end of the archive", at));
  if (u32(b, at) != kLocalSig) return std::unexpected(fmt::format("no local header signature at {}", at));
  // Name and extra lengths come from the local header because they may differ from those in the
  // directory. The packed size is the directory's.
  const std::uint64_t data = at + 30 + u16(b, at + 26) + u16(b, at + 28);
  if (!fits(b, data, e.compressed_size)) {
    return std::unexpected(fmt::format("the member's data ({} bytes) runs past the end of the archive", e.compressed_size));
  }
  return b.subspan(static_cast<std::size_t>(data), static_cast<std::size_t>(e.compressed_size));
}

std::expected<void, std::string> ZipArchive::can_open(std::size_t index) const {
  const std::uint16_t m = entries_.at(index).method;
  // Keep this list in step with the switch in read. It looks at the method alone, not at the
  // encrypted flag.
  if (m == 0 || m == 8 || m == 12 || m == 93 || m == 95) return {};
  return std::unexpected(fmt::format("compression method {} is not supported", m));
}

Decoded ZipArchive::read(Bytes data, std::uint16_t method, std::uint64_t limit) const {
  switch (method) {
    case 0: {
      Decoded d;
      // Stored data is cut at the limit and flagged if longer: with a limit of 10, ten bytes pass
      // and eleven give ten bytes with over_limit set.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), limit));
      d.bytes.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      d.over_limit = data.size() > limit;
      return d;
    }
    case 8: return decode_raw_deflate(data, limit);
    case 12: return decode_bzip2(data, limit);
    case 93: return decode_zstd(data, limit);
    case 95: return decode_xz(data, limit);
    default: break;
  }
  Decoded d;
  // The failure is reported in the result's error text, with no bytes, rather than thrown.
  d.error = fmt::format("compression method {} is not supported", method);
  return d;
}

}  // namespace halvoren::office_threat
