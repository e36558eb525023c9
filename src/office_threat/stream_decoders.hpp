#pragma once
// Decoders of compressed bytes held in memory, each with a ceiling on its
// output: they stop as soon as more than `limit` bytes would come out, keep
// the first `limit`, and say so. A failure after some output keeps that
// output with the decoder's error.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/office_threat/helpers.hpp"

namespace halvoren::office_threat {

struct Decoded {
  std::vector<std::uint8_t> bytes;  // at most `limit`
  bool over_limit = false;          // more would have come out
  std::optional<std::string> error;
};

// Deflate without a header (ZIP method 8).
Decoded decode_raw_deflate(Bytes data, std::uint64_t limit);
// A bzip2 stream (ZIP method 12).
Decoded decode_bzip2(Bytes data, std::uint64_t limit);
// An xz stream (ZIP method 95).
Decoded decode_xz(Bytes data, std::uint64_t limit);
// Zstandard frames one after another (ZIP method 93, .zst files).
Decoded decode_zstd(Bytes data, std::uint64_t limit);
// The start step of a Zstandard decode: reads the first frame's header;
// the decoder's error text when it cannot.
std::optional<std::string> zstd_frame_header_error(Bytes data);

}  // namespace halvoren::office_threat
