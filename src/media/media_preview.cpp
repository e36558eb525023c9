#include "src/media/media_preview.hpp"

#include <cstring>

#include <stb_image.h>
#include <stb_image_resize.h>
#include <webp/decode.h>

#include "lib/uicore/translate.hpp"

namespace halvoren::media {

namespace {

using uicore::translatable;

enum class Format : std::uint8_t { Unknown, Jpeg, Png, Gif, Bmp, WebP, Tiff, Heic, Avif };

bool starts(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// From the leading bytes, never from the name.
Format format_of(std::span<const std::uint8_t> b) {
  if (starts(b, 0, "\xFF\xD8\xFF")) return Format::Jpeg;
  if (starts(b, 0, "\x89PNG\r\n\x1A\n")) return Format::Png;
  if (starts(b, 0, "GIF87a") || starts(b, 0, "GIF89a")) return Format::Gif;
  if (starts(b, 0, "BM") && b.size() >= 26) return Format::Bmp;
  if (starts(b, 0, "RIFF") && starts(b, 8, "WEBP")) return Format::WebP;
  if (starts(b, 0, std::string_view("II*\0", 4)) || starts(b, 0, std::string_view("MM\0*", 4))) return Format::Tiff;
  if (starts(b, 4, "ftyp")) {
    for (std::string_view brand : {"heic", "heix", "hevc", "heim", "heis", "mif1", "msf1", "heif"})
      if (starts(b, 8, brand)) return Format::Heic;
    if (starts(b, 8, "avif") || starts(b, 8, "avis")) return Format::Avif;
  }
  return Format::Unknown;
}

std::string text(std::string_view key) { return std::string(key); }

bool too_many_pixels(long long w, long long h) {
  return w <= 0 || h <= 0 || static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > kPreviewPixelLimit;
}

std::string cannot_decode() { return text(translatable("The picture could not be decoded.")); }
std::string too_large_canvas() {
  return text(translatable("The picture claims more than 100 million pixels; it is not decoded."));
}

// The decoder's RGBA pixels copied out and handed back to it.
template <class Free>
std::expected<DecodedPicture, std::string> take_pixels(std::uint8_t* px, int w, int h, Free free_pixels) {
  if (!px) return std::unexpected(cannot_decode());
  DecodedPicture out;
  out.width = w;
  out.height = h;
  out.rgba.assign(px, px + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  free_pixels(px);
  return out;
}

std::expected<DecodedPicture, std::string> decode_stb(std::span<const std::uint8_t> b) {
  if (b.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(cannot_decode());
  const int len = static_cast<int>(b.size());
  int w = 0, h = 0, n = 0;
  if (!stbi_info_from_memory(b.data(), len, &w, &h, &n)) return std::unexpected(cannot_decode());
  if (too_many_pixels(w, h)) return std::unexpected(too_large_canvas());
  return take_pixels(stbi_load_from_memory(b.data(), len, &w, &h, &n, 4), w, h, [](void* p) { stbi_image_free(p); });
}

std::expected<DecodedPicture, std::string> decode_webp(std::span<const std::uint8_t> b) {
  int w = 0, h = 0;
  if (!WebPGetInfo(b.data(), b.size(), &w, &h)) return std::unexpected(cannot_decode());
  if (too_many_pixels(w, h)) return std::unexpected(too_large_canvas());
  return take_pixels(WebPDecodeRGBA(b.data(), b.size(), &w, &h), w, h, [](void* p) { WebPFree(p); });
}

}  // namespace

DecodedPicture fit_picture(DecodedPicture p, int side_limit) {
  if (side_limit <= 0 || (p.width <= side_limit && p.height <= side_limit)) return p;
  const double scale = std::min(static_cast<double>(side_limit) / p.width, static_cast<double>(side_limit) / p.height);
  const int w = std::max(1, static_cast<int>(p.width * scale + 0.5));
  const int h = std::max(1, static_cast<int>(p.height * scale + 0.5));
  DecodedPicture out;
  out.width = std::min(w, side_limit);
  out.height = std::min(h, side_limit);
  out.rgba.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
  stbir_resize_uint8(p.rgba.data(), p.width, p.height, 0, out.rgba.data(), out.width, out.height, 0, 4);
  return out;
}

std::expected<DecodedPicture, std::string> decode_picture_bytes(std::span<const std::uint8_t> bytes,
                                                                std::string_view, int side_limit) {
  if (bytes.size() > kPreviewByteLimit)
    return std::unexpected(text(translatable("The picture is larger than the 96 MB preview limit.")));
  std::expected<DecodedPicture, std::string> decoded;
  switch (format_of(bytes)) {
    case Format::Jpeg:
    case Format::Png:
    case Format::Gif:
    case Format::Bmp: decoded = decode_stb(bytes); break;
    case Format::WebP: decoded = decode_webp(bytes); break;
    case Format::Heic: return std::unexpected(text(translatable("HEIC and HEIF pictures are not decoded here.")));
    case Format::Avif: return std::unexpected(text(translatable("AVIF pictures are not decoded here.")));
    case Format::Tiff: return std::unexpected(text(translatable("TIFF pictures are not decoded here.")));
    case Format::Unknown: return std::unexpected(text(translatable("Not a picture format the preview decodes.")));
  }
  if (!decoded) return decoded;
  return fit_picture(std::move(*decoded), side_limit);
}

std::expected<DecodedPicture, std::string> decode_media_preview(const MediaItem& item, SourceCache& cache,
                                                                int side_limit) {
  if (item.bytes > kPreviewByteLimit)
    return std::unexpected(text(translatable("The picture is larger than the 96 MB preview limit.")));
  if (!cache.source) {
    if (!cache.opener) return std::unexpected(std::string("no evidence is open"));
    auto opened = cache.opener();
    if (!opened) return std::unexpected(evidence::evidence_error_text(opened.error()));
    cache.source = std::move(*opened);
  }
  auto stream = cache.source->open_attachment(item.node_id, item.index);
  if (!stream) return std::unexpected(evidence::evidence_error_text(stream.error()));
  if (stream->is_message || !stream->next)
    return std::unexpected(text(translatable("The attachment holds no picture bytes.")));
  if (stream->declared_size && *stream->declared_size > kPreviewByteLimit)
    return std::unexpected(text(translatable("The picture is larger than the 96 MB preview limit.")));
  std::vector<std::uint8_t> bytes;
  for (;;) {
    auto block = stream->next();
    if (!block) return std::unexpected(evidence::evidence_error_text(block.error()));
    if (block->empty()) break;
    if (bytes.size() + block->size() > kPreviewByteLimit)
      return std::unexpected(text(translatable("The picture is larger than the 96 MB preview limit.")));
    bytes.insert(bytes.end(), block->begin(), block->end());
  }
  return decode_picture_bytes(bytes, item.filename, side_limit);
}

}  // namespace halvoren::media
