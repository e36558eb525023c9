#pragma once
// A reduced picture of one attachment, for the reading pane's preview: the
// bytes are read through an evidence source (a worker's own, opened from
// the context's source opener on first need and kept for the call), never
// from a store opened by path. Refused with a reason, never decoded: more
// than 96 MB of bytes, HEIC/HEIF and AVIF pictures, and pictures of more
// than 100 million pixels (a small file can claim a huge canvas). JPEG,
// PNG, GIF (its first frame), BMP and WebP are decoded by the system's
// libraries and reduced to fit the side limit, keeping their proportions;
// a smaller picture keeps its size.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/evidence/context/evidence_source.hpp"

namespace halvoren::media {

inline constexpr std::uint64_t kPreviewByteLimit = 96ull * 1000 * 1000;
inline constexpr std::uint64_t kPreviewPixelLimit = 100ull * 1000 * 1000;

// The media item the preview sets: the key ("<message>:<attachment id>"),
// the file name, the message (the id the source opens it by), the
// attachment's id (its node id; 0: none) and its place in the message's
// list, and its recorded size.
struct MediaItem {
  std::string key;
  std::string filename;
  std::uint64_t node_id = 0;
  std::uint32_t attach = 0;
  std::size_t index = 0;
  std::uint64_t bytes = 0;
};

// The source the decoder reads through, opened on first need.
struct SourceCache {
  evidence::SourceOpener opener;
  std::unique_ptr<evidence::EvidenceSource> source;
};

struct DecodedPicture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width x height x 4
};

std::expected<DecodedPicture, std::string> decode_media_preview(const MediaItem& item, SourceCache& cache,
                                                                int side_limit);

// The decoding of bytes already read (the same refusals and reduction).
std::expected<DecodedPicture, std::string> decode_picture_bytes(std::span<const std::uint8_t> bytes,
                                                                std::string_view filename, int side_limit);

// Reduces an RGBA picture to fit `side_limit` on both sides (area average),
// keeping its proportions; a picture that fits is returned as it is.
DecodedPicture fit_picture(DecodedPicture picture, int side_limit);

}  // namespace halvoren::media
