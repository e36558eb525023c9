#include "src/attachments/gzip_inflate.hpp"

#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>

namespace halvoren::attachments {

std::expected<std::vector<std::uint8_t>, InflateError> inflate_gzip(std::span<const std::uint8_t> gz,
                                                                    std::uint64_t limit) {
  using K = InflateError::Kind;
  if (gz.size() < 2 || gz[0] != 0x1F || gz[1] != 0x8B) return std::unexpected(InflateError{K::NotGzip, "not a gzip stream"});
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::unexpected(InflateError{K::NotGzip, "the inflater did not start"});
  std::vector<std::uint8_t> out;
  constexpr std::size_t kChunk = 32 * 1024;
  std::size_t in_at = 0;
  std::uint8_t buf[kChunk];
  for (;;) {
    // Input in pieces that fit the stream's 32-bit counters.
    if (z.avail_in == 0 && in_at < gz.size()) {
      const std::size_t n = std::min<std::size_t>(gz.size() - in_at, 1u << 30);
      z.next_in = const_cast<Bytef*>(gz.data() + in_at);
      z.avail_in = static_cast<uInt>(n);
      in_at += n;
    }
    z.next_out = buf;
    z.avail_out = kChunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = kChunk - z.avail_out;
    if (out.size() + got > limit) {
      inflateEnd(&z);
      return std::unexpected(InflateError{K::TooLarge, fmt::format("the archive inflates to more than {} bytes", limit)});
    }
    out.insert(out.end(), buf, buf + got);
    if (rc == Z_STREAM_END) {
      // Another member may follow; anything else after the end is ignored.
      const std::size_t left = z.avail_in + (gz.size() - in_at);
      const std::size_t next = gz.size() - left;
      if (left >= 2 && gz[next] == 0x1F && gz[next + 1] == 0x8B) {
        inflateReset(&z);
        continue;
      }
      break;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && in_at >= gz.size()) {
      inflateEnd(&z);
      return std::unexpected(InflateError{K::NotGzip, "the gzip stream ends early"});
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string msg = z.msg ? z.msg : fmt::format("inflate error {}", rc);
      inflateEnd(&z);
      return std::unexpected(InflateError{K::NotGzip, std::move(msg)});
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace halvoren::attachments
