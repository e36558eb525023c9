#pragma once
// The picture decoders over bytes in memory: JPEG (libturbojpeg), PNG, GIF
// (first frame) and BMP (stb_image), TIFF (libtiff over the bytes) and WebP
// (libwebp). The format is told by the content, never the name. Every
// decoder's header is read first and its size checked against the limits
// before any pixel buffer is made.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace halvoren::media {

struct DecodedPicture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width x height x 4, not premultiplied, row by row
  // The decoder's warning when the stored bytes are cut short or damaged
  // (what they lack is drawn grey); empty for a whole picture.
  std::string damage;
};

enum class PictureFormat : std::uint8_t { Unknown, Jpeg, Png, Gif, Bmp, WebP, Tiff, Heic, Avif };
// From the leading bytes.
PictureFormat picture_format(std::span<const std::uint8_t> bytes);

inline constexpr std::uint32_t kMaxPictureSide = 20000;
inline constexpr std::uint64_t kMaxPictureMemory = 512ull * 1024 * 1024;

struct PictureLimits {
  std::uint32_t max_side = kMaxPictureSide;     // either direction
  std::uint64_t max_memory = kMaxPictureMemory;  // the RGBA buffer
  std::uint64_t max_pixels = UINT64_MAX;         // width x height
};

enum class DecodeFailureKind : std::uint8_t {
  NotAPicture,  // no decoder takes the content
  TooLarge,     // the header claims more than the limits allow
  Corrupt,      // the decoder failed
};
struct DecodeFailure {
  DecodeFailureKind kind = DecodeFailureKind::Corrupt;
  std::string text;  // the decoder's own words (English)
};

std::expected<DecodedPicture, DecodeFailure> decode_picture(std::span<const std::uint8_t> bytes,
                                                           const PictureLimits& limits = {});

// The width and height a header claims, checked against the limits, and
// the 8-bit luma pixels of a JPEG (one byte a pixel), for the thumbnail's
// fast path.
struct LumaPicture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> luma;
};
std::expected<LumaPicture, DecodeFailure> decode_jpeg_luma(std::span<const std::uint8_t> bytes,
                                                          std::uint64_t max_pixels);

// Scales to fit a `box` x `box` square keeping the proportions, each side
// rounded and at least 1; smaller pictures are enlarged.
DecodedPicture scale_into_box(const DecodedPicture& picture, std::uint32_t box);

}  // namespace halvoren::media
