/*
 * Inflates gzip data chunk by chunk through zlib and stops once the output would pass a ceiling.
 * inflate_gzip_capped keeps whatever came out, next to a flag or an error; inflate_gzip builds on
 * it and gives either the whole output or an error.
 */
#include "src/attachments/gzip_inflate.hpp"

#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>

namespace halvoren::attachments {

CappedInflate inflate_gzip_capped(std::span<const std::uint8_t> gz, std::uint64_t limit) {
  CappedInflate r;
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    r.error = "the inflater did not start";
    return r;
  }
  constexpr std::size_t kChunk = 32 * 1024;
  std::size_t in_at = 0;
  std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    // Input in pieces that fit the stream's 32-bit counters.
    if (z.avail_in == 0 && in_at < gz.size()) {
      const std::size_t n = std::min<std::size_t>(gz.size() - in_at, 1u << 30);
      z.next_in = const_cast<Bytef*>(gz.data() + in_at);
      z.avail_in = static_cast<uInt>(n);
      in_at += n;
    }
    z.next_out = buf.data();
    z.avail_out = kChunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = kChunk - z.avail_out;
    // The stored bytes never exceed `limit`, so this cannot wrap. With a limit of 40000, the first
    // full chunk of 32768 leaves room for 7232; a second full chunk is cut to that and sets
    // over_limit. Output of exactly `limit` bytes is not over.
    const std::uint64_t room = limit - r.bytes.size();
    if (got > room) {
      r.bytes.insert(r.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(room));
      r.over_limit = true;
      break;
    }
    // Stored before the return code is looked at, so bytes decoded ahead of an error are kept.
    r.bytes.insert(r.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
    if (rc == Z_STREAM_END) {
      // Another member may follow; anything else after the end is ignored.
      const std::size_t left = z.avail_in + (gz.size() - in_at);
      const std::size_t next = gz.size() - left;
      if (left >= 2 && gz[next] == 0x1F && gz[next + 1] == 0x8B) {
        // The reset leaves next_in and avail_in alone, so decoding goes on right behind the
        // finished member.
        inflateReset(&z);
        continue;
      }
      break;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && in_at >= gz.size()) {
      r.error = "the gzip stream ends early";
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      r.error = z.msg ? z.msg : fmt::format("inflate error {}", rc);
      break;
    }
  }
  inflateEnd(&z);
  return r;
}

std::expected<std::vector<std::uint8_t>, InflateError> inflate_gzip(std::span<const std::uint8_t> gz,
                                                                    std::uint64_t limit) {
  using K = InflateError::Kind;
  if (gz.size() < 2 || gz[0] != 0x1F || gz[1] != 0x8B) return std::unexpected(InflateError{K::NotGzip, "not a gzip stream"});
  auto r = inflate_gzip_capped(gz, limit);
  if (r.over_limit) {
    return std::unexpected(InflateError{K::TooLarge, fmt::format("the archive inflates to more than {} bytes", limit)});
  }
  if (r.error) return std::unexpected(InflateError{K::NotGzip, std::move(*r.error)});
  return std::move(r.bytes);
}

}  // namespace halvoren::attachments
