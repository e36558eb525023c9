#pragma once
// Pictures of attachments: the reading pane's preview (a picture reduced
// to fit its side limit, kept at its size when smaller), the gallery's
// preview and thumbnail (`MediaPreview`, scaled into a square box) and the
// one reader of an item's bytes, `load_media_bytes`: through an evidence
// source (a worker's own, opened from the context's source opener on first
// need and kept for the thread), never from a store opened by path, and
// never more than 96 MiB.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/evidence/context/evidence_source.hpp"
#include "src/media/media_index.hpp"
#include "src/media/picture_decode.hpp"

namespace halvoren::media {

inline constexpr std::uint64_t kPreviewByteLimit = kMediaLoadLimit;
inline constexpr std::uint64_t kPreviewPixelLimit = 100ull * 1000 * 1000;

// The source a worker reads items through, opened on first need; a failed
// open is kept and not tried again on that thread. `evidence` is the
// generation the opener belongs to: only items of that evidence are read.
struct SourceCache {
  evidence::SourceOpener opener;
  std::unique_ptr<evidence::EvidenceSource> source;
  std::optional<std::string> open_failed;
  std::uint64_t evidence = 0;
};

// The bytes of an item (its message `node_id`, its place `attach`), or why
// not: "This item does not belong to the open evidence." for an item of
// other evidence than the cache's (nothing is opened), "Re-open archive: {}", "Locate message: {}", "Read attachment: {}",
// "This attachment carries no file bytes." of an archive; "The message is
// no longer in the loaded folder." or "The attachment could not be read
// from its message." of a folder of loose messages; or "Preview exceeds the
// 96 MB limit." past 96 MiB (read no further).
std::expected<std::vector<std::uint8_t>, std::string> load_media_bytes(const MediaItem& item, SourceCache& cache);

// The reading pane's preview (texts translated where drawn).
std::expected<DecodedPicture, std::string> decode_media_preview(const MediaItem& item, SourceCache& cache,
                                                                int side_limit);
// The decoding of bytes already read (the same refusals and reduction).
std::expected<DecodedPicture, std::string> decode_picture_bytes(std::span<const std::uint8_t> bytes,
                                                                std::string_view filename, int side_limit);
// Reduces an RGBA picture to fit `side_limit` on both sides (area average),
// keeping its proportions; a picture that fits is returned as it is.
DecodedPicture fit_picture(DecodedPicture picture, int side_limit);

// The gallery's decoded picture of one item.
struct MediaPreview {
  std::string thumb_key;
  std::expected<DecodedPicture, std::string> picture = std::unexpected(std::string());
  std::uint64_t source_width = 0, source_height = 0;  // as stored; 0 when not decoded
  std::uint64_t bytes = 0;  // loaded length; the recorded size when not loaded
  std::uint32_t max_side = 0;
};

inline constexpr std::uint32_t kThumbnailBox = 256;
inline constexpr std::uint32_t kFullPreviewBox = 2048;
inline constexpr std::uint64_t kLumaFastPathPixels = 67108864;

// The item's picture scaled into a `max_side` square (smaller pictures are
// enlarged). Never fails as a call: the reason is the picture's error.
MediaPreview gallery_preview(const MediaItem& item, SourceCache& cache, std::uint32_t max_side,
                             std::string thumb_key = {});
// The same over bytes already loaded.
MediaPreview gallery_preview_of_bytes(std::span<const std::uint8_t> bytes, std::uint32_t max_side);
// The small picture a photo fingerprint is taken of: for most JPEGs a 9 x 8
// grey grid of box means of the luma (no colour decode), else the
// 256-pixel thumbnail.
MediaPreview make_thumbnail(const MediaItem& item, SourceCache& cache, std::string thumb_key = {});
MediaPreview make_thumbnail_of_bytes(std::span<const std::uint8_t> bytes);

}  // namespace halvoren::media
