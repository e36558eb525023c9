/*
 * Turns compressed bytes held in memory into a Decoded, and checks the header of a Zstandard
 * frame. The four decoders share one loop shape: decode into a 64 KiB buffer, hand what came out
 * to take(), and only then look at the library's return code. That order keeps output produced
 * just before an error and lets the ceiling end the loop before more is decoded. No state is kept
 * between calls.
 */
#include "src/office_threat/stream_decoders.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, the start step of a decode
#include <zstd.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace halvoren::office_threat {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Appends `got` bytes of `buf`; false (and the output cut at `limit`) when
// that passes the ceiling.
bool take(Decoded& d, const std::uint8_t* buf, std::size_t got, std::uint64_t limit) {
  // Cannot wrap below zero, because bytes never grows past limit. With a limit of 100000, a full
  // first chunk leaves room for 34464, so a full second chunk is cut there and flagged. Output of
  // exactly limit bytes is not over.
  const std::uint64_t room = limit - d.bytes.size();
  if (got > room) {
    d.bytes.insert(d.bytes.end(), buf, buf + room);
    d.over_limit = true;
    return false;
  }
  d.bytes.insert(d.bytes.end(), buf, buf + got);
  return true;
}

// Input in pieces that fit 32-bit counters.
unsigned int piece(std::size_t left) { return static_cast<unsigned int>(std::min<std::size_t>(left, 1u << 30)); }

}  // namespace

Decoded decode_raw_deflate(Bytes data, std::uint64_t limit) {
  Decoded d;
  z_stream z{};
  // Negative window bits tell zlib to expect bare deflate data, with no zlib header or checksum
  // around it.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
    d.error = "the inflater did not start";
    return d;
  }
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t in_at = 0;
  for (;;) {
    // Refilled only once the last piece is used up, since inflate moves next_in and avail_in
    // itself. An input of 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    if (z.avail_in == 0 && in_at < data.size()) {
      const unsigned n = piece(data.size() - in_at);
      z.next_in = const_cast<Bytef*>(data.data() + in_at);
      z.avail_in = n;
      in_at += n;
    }
    z.next_out = buf.data();
    z.avail_out = kChunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (!take(d, buf.data(), kChunk - z.avail_out, limit)) break;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR means no progress was possible. The output buffer is fresh on each call, so with
    // no input left the stream must be cut short; empty input ends here too.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && in_at >= data.size()) {
      d.error = "the compressed data ends early";
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      d.error = z.msg ? z.msg : fmt::format("inflate error {}", rc);
      break;
    }
  }
  inflateEnd(&z);
  return d;
}

Decoded decode_bzip2(Bytes data, std::uint64_t limit) {
  Decoded d;
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) {
    d.error = "the bzip2 decoder did not start";
    return d;
  }
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t in_at = 0;
  for (;;) {
    if (s.avail_in == 0 && in_at < data.size()) {
      const unsigned n = piece(data.size() - in_at);
      s.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data() + in_at));
      s.avail_in = n;
      in_at += n;
    }
    s.next_out = reinterpret_cast<char*>(buf.data());
    s.avail_out = kChunk;
    const int rc = BZ2_bzDecompress(&s);
    const std::size_t got = kChunk - s.avail_out;
    if (!take(d, buf.data(), got, limit)) break;
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_OK) {
      d.error = fmt::format("bzip2 error {}", rc);
      break;
    }
    // bzip2 returns BZ_OK even when it can make no progress, so a cut stream has to be spotted
    // here or the loop would not end.
    if (got == 0 && s.avail_in == 0 && in_at >= data.size()) {
      d.error = "the compressed data ends early";
      break;
    }
  }
  BZ2_bzDecompressEnd(&s);
  return d;
}

Decoded decode_xz(Bytes data, std::uint64_t limit) {
  Decoded d;
  lzma_stream s = LZMA_STREAM_INIT;
  // The decoder's own memory is capped too (a hostile header can ask for a
  // huge dictionary).
  if (lzma_stream_decoder(&s, 256u << 20, LZMA_CONCATENATED) != LZMA_OK) {
    d.error = "the xz decoder did not start";
    return d;
  }
  std::vector<std::uint8_t> buf(kChunk);
  s.next_in = data.data();
  s.avail_in = data.size();
  for (;;) {
    s.next_out = buf.data();
    s.avail_out = kChunk;
    // With LZMA_CONCATENATED the decoder reports the end only under LZMA_FINISH, since another
    // stream could follow. avail_in stays 0 after the switch, so the action never goes back to
    // LZMA_RUN.
    const lzma_ret rc = lzma_code(&s, s.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
    if (!take(d, buf.data(), kChunk - s.avail_out, limit)) break;
    if (rc == LZMA_STREAM_END) break;
    if (rc != LZMA_OK) {
      d.error = rc == LZMA_BUF_ERROR   ? "the compressed data ends early"
                : rc == LZMA_MEMLIMIT_ERROR ? "the xz stream needs more memory than allowed"
                : rc == LZMA_FORMAT_ERROR   ? "not an xz stream"
                                            : fmt::format("xz error {}", static_cast<int>(rc));
      break;
    }
  }
  lzma_end(&s);
  return d;
}

Decoded decode_zstd(Bytes data, std::uint64_t limit) {
  Decoded d;
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) {
    d.error = "the zstd decoder did not start";
    return d;
  }
  // A window past 128 MiB is refused rather than allocated.
  ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, 27);
  std::vector<std::uint8_t> buf(kChunk);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::size_t last = 1;
  for (;;) {
    ZSTD_outBuffer out{buf.data(), kChunk, 0};
    // Gives 0 once a frame is complete and flushed, otherwise a nonzero hint or an error code.
    // Input left after a frame starts the next one.
    last = ZSTD_decompressStream(ctx.get(), &out, &in);
    if (ZSTD_isError(last)) {
      take(d, buf.data(), out.pos, limit);
      d.error = ZSTD_getErrorName(last);
      break;
    }
    if (!take(d, buf.data(), out.pos, limit)) break;
    if (in.pos == in.size && out.pos < kChunk) {
      // All input used and the decoder had room: a frame left open is cut off.
      if (last != 0) d.error = "the zstd frame ends early";
      break;
    }
  }
  return d;
}

std::optional<std::string> zstd_frame_header_error(Bytes data) {
  ZSTD_frameHeader h{};
  const std::size_t rc = ZSTD_getFrameHeader(&h, data.data(), data.size());
  if (ZSTD_isError(rc)) return std::string(ZSTD_getErrorName(rc));
  // A positive result is a byte count the header still needs, so empty input is reported as
  // incomplete.
  if (rc > 0) return std::string("the frame header is incomplete");
  return std::nullopt;
}

}  // namespace halvoren::office_threat
