/*
 * Loads the bytes of an attachment and turns them into pictures. load_media_bytes() does the
 * reading for both routes, opening the source in the caller's SourceCache on first need. The
 * reading pane goes through decode_media_preview(), decode_picture_bytes() and fit_picture(),
 * which shrinks but does not enlarge. The gallery goes through gallery_preview() or
 * make_thumbnail(), which scale into a box and put a failure into the result's `picture`. Some
 * error texts are compared as strings further along, so their wording is part of the contract
 * between these functions.
 */
#include "src/media/media_preview.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "lib/uicore/translate.hpp"

namespace halvoren::media {

namespace {

using uicore::translatable;

std::string text(std::string_view key) { return std::string(key); }

constexpr std::string_view kOverLimit = "Preview exceeds the 96 MB limit.";
// Used when the recorded size alone is over the limit, so nothing has been read.
constexpr std::string_view kRecordedOverLimit =
    "Preview exceeds the 96 MB limit. The attachment itself is intact in the archive.";
constexpr std::string_view kHeic = "HEIC pictures cannot be previewed here. The attachment is intact and can be exported.";

// Checks for "ftyp" at bytes 4 to 7 and the brand at 8 to 11, hence the minimum of 12 bytes.
bool heic_brand(std::span<const std::uint8_t> b) {
  if (b.size() < 12 || std::memcmp(b.data() + 4, "ftyp", 4) != 0) return false;
  for (std::string_view brand : {"mif1", "msf1", "heic", "heix", "hevc"})
    if (std::memcmp(b.data() + 8, brand.data(), 4) == 0) return true;
  return false;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> load_media_bytes(const MediaItem& item, SourceCache& cache) {
  // A row of evidence closed since names a message of the new one by its
  // row id: never read it from there.
  if (item.evidence != cache.evidence)
    return std::unexpected(std::string("This item does not belong to the open evidence."));
  if (cache.open_failed) return std::unexpected(*cache.open_failed);
  if (!cache.source) {
    if (!cache.opener) return std::unexpected(std::string("Re-open archive: no evidence is open"));
    auto opened = cache.opener();
    if (!opened) {
      cache.open_failed = "Re-open archive: " + evidence::evidence_error_text(opened.error());
      return std::unexpected(*cache.open_failed);
    }
    cache.source = std::move(*opened);
  }
  // Decides the wording of errors below: an archive passes on the source's own error text, while a
  // loose folder mostly gets fixed sentences.
  const bool store = cache.source->kind() == evidence::SourceKind::PstStore;
  auto stream = cache.source->open_attachment(item.node_id, item.attach);
  if (!stream) {
    // Which of the two is gone: the message, or its attachment.
    auto names = cache.source->attachment_names(item.node_id);
    // The names themselves are not used. If they cannot be listed either, the message is reported
    // as the problem; otherwise the attachment is.
    if (!names)
      return std::unexpected(store ? "Locate message: " + evidence::evidence_error_text(names.error())
                                   : std::string("The message is no longer in the loaded folder."));
    if (!store) return std::unexpected(std::string("The attachment could not be read from its message."));
    return std::unexpected("Read attachment: " + evidence::evidence_error_text(stream.error()));
  }
  if (stream->is_message || !stream->next)
    return std::unexpected(std::string(store ? "This attachment carries no file bytes."
                                             : "The attachment could not be read from its message."));
  // An early refusal for streams that declare their size; the loop below still counts, for those
  // that declare none or too little.
  if (stream->declared_size && *stream->declared_size > kMediaLoadLimit) return std::unexpected(std::string(kOverLimit));
  std::vector<std::uint8_t> bytes;
  for (;;) {
    auto block = stream->next();
    if (!block) return std::unexpected("Read attachment: " + evidence::evidence_error_text(block.error()));
    if (block->empty()) break;
    // Tested before the block is appended, so the buffer does not grow past the limit; exactly the
    // limit is accepted. A read error part-way discards what was gathered.
    if (bytes.size() + block->size() > kMediaLoadLimit) return std::unexpected(std::string(kOverLimit));
    bytes.insert(bytes.end(), block->begin(), block->end());
  }
  return bytes;
}

DecodedPicture fit_picture(DecodedPicture p, int side_limit) {
  // A side limit of 0 or less means no reduction. Returning early also matters for small pictures,
  // since scale_into_box() would enlarge them. With a limit of 1000, 800 x 600 is returned
  // unchanged and 4000 x 3000 becomes 1000 x 750.
  if (side_limit <= 0 || (p.width <= side_limit && p.height <= side_limit)) return p;
  return scale_into_box(p, static_cast<std::uint32_t>(side_limit));
}

std::expected<DecodedPicture, std::string> decode_picture_bytes(std::span<const std::uint8_t> bytes,
                                                                std::string_view, int side_limit) {
  if (bytes.size() > kPreviewByteLimit)
    return std::unexpected(text(translatable("The picture is larger than the 96 MB preview limit.")));
  // The format is judged before decoding so that HEIC, AVIF and unknown data each get their own
  // sentence instead of the general decoding failure.
  switch (picture_format(bytes)) {
    case PictureFormat::Heic: return std::unexpected(text(translatable("HEIC and HEIF pictures are not decoded here.")));
    case PictureFormat::Avif: return std::unexpected(text(translatable("AVIF pictures are not decoded here.")));
    case PictureFormat::Unknown: return std::unexpected(text(translatable("Not a picture format the preview decodes.")));
    default: break;
  }
  PictureLimits limits;
  // Lifts the limit on a single side and leaves the pixel count to decide: a 50000 x 1000 strip is
  // 50 million pixels and stays under the 100 million allowed.
  limits.max_side = UINT32_MAX;
  limits.max_pixels = kPreviewPixelLimit;
  auto decoded = decode_picture(bytes, limits);
  if (!decoded) {
    if (decoded.error().kind == DecodeFailureKind::TooLarge)
      return std::unexpected(text(translatable("The picture claims more than 100 million pixels; it is not decoded.")));
    return std::unexpected(text(translatable("The picture could not be decoded.")));
  }
  return fit_picture(std::move(*decoded), side_limit);
}

std::expected<DecodedPicture, std::string> decode_media_preview(const MediaItem& item, SourceCache& cache,
                                                                int side_limit) {
  // The recorded size is checked first, so an item known to be too large is refused without
  // opening the source.
  if (item.bytes > kPreviewByteLimit)
    return std::unexpected(text(translatable("The picture is larger than the 96 MB preview limit.")));
  if (!cache.source && !cache.opener) return std::unexpected(std::string("no evidence is open"));
  auto bytes = load_media_bytes(item, cache);
  if (!bytes) {
    if (bytes.error() == kOverLimit)
      return std::unexpected(text(translatable("The picture is larger than the 96 MB preview limit.")));
    // Matched by text: this literal must stay identical to the one load_media_bytes() returns.
    if (bytes.error() == "This attachment carries no file bytes.")
      return std::unexpected(text(translatable("The attachment holds no picture bytes.")));
    return std::unexpected(bytes.error());
  }
  return decode_picture_bytes(*bytes, item.filename, side_limit);
}

MediaPreview gallery_preview_of_bytes(std::span<const std::uint8_t> bytes, std::uint32_t max_side) {
  MediaPreview out;
  // Filled in before any refusal, so a failed preview still carries its box and length, with the
  // source size left at 0.
  out.max_side = max_side;
  out.bytes = bytes.size();
  if (bytes.size() > kMediaLoadLimit) {
    out.picture = std::unexpected(std::string(kOverLimit));
    return out;
  }
  // No limits are passed, so the decoder's defaults apply here, not those set in
  // decode_picture_bytes().
  auto decoded = decode_picture(bytes);
  if (!decoded) {
    // The brand is looked at only once decoding failed.
    out.picture = std::unexpected(heic_brand(bytes) ? std::string(kHeic)
                                                    : fmt::format("Preview unavailable: {}", decoded.error().text));
    return out;
  }
  out.source_width = static_cast<std::uint64_t>(decoded->width);
  out.source_height = static_cast<std::uint64_t>(decoded->height);
  out.picture = scale_into_box(*decoded, max_side);
  return out;
}

MediaPreview gallery_preview(const MediaItem& item, SourceCache& cache, std::uint32_t max_side, std::string thumb_key) {
  MediaPreview out;
  if (item.bytes > kMediaLoadLimit) {
    out.picture = std::unexpected(std::string(kRecordedOverLimit));
  } else if (auto bytes = load_media_bytes(item, cache); !bytes) {
    out.picture = std::unexpected(bytes.error());
  } else {
    out = gallery_preview_of_bytes(*bytes, max_side);
    // The assignment above replaced the whole struct, so the key has to be put in afterwards.
    out.thumb_key = std::move(thumb_key);
    return out;
  }
  out.thumb_key = std::move(thumb_key);
  // Reached when nothing was loaded, so the recorded size stands in for the length.
  out.bytes = item.bytes;
  out.max_side = max_side;
  return out;
}

MediaPreview make_thumbnail_of_bytes(std::span<const std::uint8_t> bytes) {
  // The JPEG start bytes select the fast path. Anything that fails a test here or below falls
  // through to the ordinary thumbnail.
  if (bytes.size() >= 3 && bytes.size() <= kMediaLoadLimit && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    auto luma = decode_jpeg_luma(bytes, kLumaFastPathPixels);
    // At least 9 x 8 pixels gives every grid cell its own sample point, and the exact buffer size
    // is what keeps the indexing below within bounds.
    if (luma && luma->width >= 9 && luma->height >= 8 &&
        luma->luma.size() == static_cast<std::size_t>(luma->width) * static_cast<std::size_t>(luma->height)) {
      const std::int64_t w = luma->width, h = luma->height;
      // Half the width of the averaging window. The division by 256 is in integers and the result
      // is cut down: 4000 x 3000 gives 15, then 7.5, then 7, a window of 15 x 15. Below 512 pixels
      // on the longer side it is 0, a single pixel.
      const std::int64_t r = static_cast<std::int64_t>(std::max<double>(1.0, static_cast<double>(std::max(w, h) / 256)) * 0.5);
      DecodedPicture grid;
      grid.width = 9;
      grid.height = 8;
      grid.rgba.resize(9 * 8 * 4);
      for (std::int64_t j = 0; j < 8; ++j)
        for (std::int64_t i = 0; i < 9; ++i) {
          // Spreads the sample points from the first to the last pixel. At width 4000, columns 0,
          // 4 and 8 fall on x = 0, 1999 and 3999.
          const std::int64_t x = (w - 1) * i / 8, y = (h - 1) * j / 7;
          std::uint64_t sum = 0, n = 0;
          // The window is clipped at the edges and `n` counts the pixels really inside. With r = 7
          // the top left cell averages 8 x 8 = 64 pixels instead of 225.
          for (std::int64_t yy = std::max<std::int64_t>(0, y - r); yy < std::min(h, y + r + 1); ++yy)
            for (std::int64_t xx = std::max<std::int64_t>(0, x - r); xx < std::min(w, x + r + 1); ++xx) {
              sum += luma->luma[static_cast<std::size_t>(yy * w + xx)];
              ++n;
            }
          const auto v = static_cast<std::uint8_t>(sum / std::max<std::uint64_t>(n, 1));
          std::uint8_t* p = &grid.rgba[static_cast<std::size_t>((j * 9 + i) * 4)];
          p[0] = p[1] = p[2] = v;
          p[3] = 255;
        }
      MediaPreview out;
      out.picture = std::move(grid);
      out.source_width = static_cast<std::uint64_t>(w);
      out.source_height = static_cast<std::uint64_t>(h);
      out.bytes = bytes.size();
      // Reports the 256 box as the fallback does, although this picture is 9 x 8; take the
      // dimensions from the picture itself.
      out.max_side = kThumbnailBox;
      return out;
    }
  }
  return gallery_preview_of_bytes(bytes, kThumbnailBox);
}

MediaPreview make_thumbnail(const MediaItem& item, SourceCache& cache, std::string thumb_key) {
  if (item.bytes > kMediaLoadLimit) return gallery_preview(item, cache, kThumbnailBox, std::move(thumb_key));
  auto bytes = load_media_bytes(item, cache);
  // gallery_preview() loads again and fills in the error, key and recorded size. A failed open is
  // answered from the cache; other failures are tried a second time.
  if (!bytes) return gallery_preview(item, cache, kThumbnailBox, std::move(thumb_key));
  MediaPreview out = make_thumbnail_of_bytes(*bytes);
  out.thumb_key = std::move(thumb_key);
  return out;
}

}  // namespace halvoren::media
