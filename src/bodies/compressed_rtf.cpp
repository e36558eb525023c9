#include "src/bodies/compressed_rtf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/platform/little_endian.hpp"

namespace halvoren::bodies {
namespace {

constexpr std::uint32_t kMagicCompressed = 0x75465A4C;    // "LZFu"
constexpr std::uint32_t kMagicUncompressed = 0x414C454D;  // "MELA"
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kDictionarySize = 4096;
constexpr std::size_t kInitialReserve = 1048576;

constexpr std::string_view kInitialDictionary =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern "
    "\\fscript \\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0"
    "\\blue0\r\n\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
static_assert(kInitialDictionary.size() == 207);

std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) { return platform::le32(b, at); }

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

enum class Stop { EndMarker, OutputCap, InputExhausted };

// The LZ77 body after the header; output at most cap bytes.
Stop decode_lzfu(std::span<const std::uint8_t> body, std::size_t cap, std::vector<std::uint8_t>& out) {
  std::array<std::uint8_t, kDictionarySize> dict{};
  std::memcpy(dict.data(), kInitialDictionary.data(), kInitialDictionary.size());
  std::size_t write = kInitialDictionary.size();
  std::size_t pos = 0;
  out.reserve(std::min(cap, kInitialReserve));
  while (true) {
    if (out.size() >= cap) return Stop::OutputCap;
    if (pos >= body.size()) return Stop::InputExhausted;
    const std::uint8_t control = body[pos++];
    for (int bit = 0; bit < 8; ++bit) {
      if (out.size() >= cap) return Stop::OutputCap;
      if ((control >> bit & 1) == 0) {
        if (pos >= body.size()) return Stop::InputExhausted;
        const std::uint8_t c = body[pos++];
        out.push_back(c);
        dict[write] = c;
        write = (write + 1) % kDictionarySize;
      } else {
        if (body.size() - pos < 2) return Stop::InputExhausted;
        const std::uint16_t word = std::uint16_t(body[pos] << 8 | body[pos + 1]);
        pos += 2;
        const std::size_t offset = word >> 4;
        const std::size_t length = (word & 0x0F) + 2;
        if (offset == write) return Stop::EndMarker;
        for (std::size_t j = 0; j < length; ++j) {
          if (out.size() >= cap) return Stop::OutputCap;
          const std::uint8_t c = dict[(offset + j) % kDictionarySize];
          out.push_back(c);
          dict[write] = c;
          write = (write + 1) % kDictionarySize;
        }
      }
    }
  }
}

}  // namespace

std::string_view lzfu_error_text(LzfuError error) {
  switch (error) {
    case LzfuError::HeaderTooShort:
      return "LZFu blob shorter than 16-byte header";
    case LzfuError::MagicMismatch:
      return "LZFu magic mismatch (expected LZFu or MELA)";
  }
  return "LZFu magic mismatch (expected LZFu or MELA)";
}

std::uint32_t compressed_rtf_crc(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0;
  for (std::uint8_t b : bytes) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

std::expected<std::vector<std::uint8_t>, LzfuError> decompress_rtf(std::span<const std::uint8_t> blob) {
  if (blob.size() < kHeaderSize) return std::unexpected(LzfuError::HeaderTooShort);
  const std::size_t cap = std::min<std::size_t>(read_u32(blob, 4), kCompressedRtfOutputCap);
  const std::uint32_t type = read_u32(blob, 8);
  const auto body = blob.subspan(kHeaderSize);
  std::vector<std::uint8_t> out;
  if (type == kMagicUncompressed) {
    const std::size_t n = std::min(body.size(), cap);
    out.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }
  if (type != kMagicCompressed) return std::unexpected(LzfuError::MagicMismatch);
  decode_lzfu(body, cap, out);
  return out;
}

std::expected<std::vector<std::uint8_t>, RtfStreamError> decompress_rtf_checked(
    std::span<const std::uint8_t> blob) {
  if (blob.size() < kHeaderSize) {
    return std::unexpected(RtfStreamError{RtfStreamFault::HeaderTooShort,
                                          std::string(lzfu_error_text(LzfuError::HeaderTooShort))});
  }
  const std::uint32_t comp_size = read_u32(blob, 0);
  const std::uint32_t raw_size = read_u32(blob, 4);
  const std::uint32_t type = read_u32(blob, 8);
  const std::uint32_t stored_crc = read_u32(blob, 12);
  if (type != kMagicCompressed && type != kMagicUncompressed) {
    return std::unexpected(RtfStreamError{RtfStreamFault::MagicMismatch,
                                          std::string(lzfu_error_text(LzfuError::MagicMismatch))});
  }
  // COMPSIZE counts the bytes after itself: the rest of the header and the data.
  const std::uint64_t declared_total = std::uint64_t(comp_size) + 4;
  if (declared_total < kHeaderSize || declared_total > blob.size()) {
    return std::unexpected(RtfStreamError{
        RtfStreamFault::StreamTruncated,
        fmt::format("compressed RTF stream truncated: header declares {} bytes, {} present",
                    declared_total, blob.size())});
  }
  if (raw_size > kCompressedRtfOutputCap) {
    return std::unexpected(RtfStreamError{
        RtfStreamFault::RawSizeAboveCap,
        fmt::format("compressed RTF declares {} raw bytes, above the {} byte cap", raw_size,
                    kCompressedRtfOutputCap)});
  }
  const auto data = blob.subspan(kHeaderSize, static_cast<std::size_t>(declared_total) - kHeaderSize);
  std::vector<std::uint8_t> out;
  if (type == kMagicUncompressed) {
    // Some writers store RAWSIZE equal to COMPSIZE, counting the 12 header
    // bytes after COMPSIZE; the data is then the whole COMPSIZE region.
    if (raw_size == comp_size && data.size() + 12 == raw_size) {
      out.assign(data.begin(), data.end());
      return out;
    }
    if (data.size() < raw_size) {
      return std::unexpected(RtfStreamError{
          RtfStreamFault::RawSizeMismatch,
          fmt::format("uncompressed RTF holds {} bytes, header declares {}", data.size(), raw_size)});
    }
    out.assign(data.begin(), data.begin() + raw_size);
    return out;
  }
  const std::uint32_t crc = compressed_rtf_crc(data);
  if (crc != stored_crc) {
    return std::unexpected(RtfStreamError{
        RtfStreamFault::CrcMismatch,
        fmt::format("compressed RTF CRC mismatch: stored {:08x}, computed {:08x}", stored_crc, crc)});
  }
  const Stop stop = decode_lzfu(data, raw_size, out);
  if (stop == Stop::InputExhausted) {
    return std::unexpected(RtfStreamError{
        RtfStreamFault::MissingEndMarker,
        fmt::format("compressed RTF ended without its end marker after {} of {} bytes", out.size(),
                    raw_size)});
  }
  if (out.size() != raw_size) {
    return std::unexpected(RtfStreamError{
        RtfStreamFault::RawSizeMismatch,
        fmt::format("compressed RTF decoded to {} bytes, header declares {}", out.size(), raw_size)});
  }
  return out;
}

std::vector<std::uint8_t> wrap_uncompressed_rtf(std::span<const std::uint8_t> rtf) {
  std::vector<std::uint8_t> out(kHeaderSize + rtf.size());
  const auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = std::uint8_t(v >> (8 * i));
  };
  put(0, static_cast<std::uint32_t>(rtf.size() + 12));
  put(4, static_cast<std::uint32_t>(rtf.size()));
  put(8, kMagicUncompressed);
  put(12, 0);
  std::copy(rtf.begin(), rtf.end(), out.begin() + kHeaderSize);
  return out;
}

}  // namespace halvoren::bodies
