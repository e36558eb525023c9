// Attachment bytes as the media engine meets them: the kind by content
// and by a name made of the bytes, the EXIF locator and reader, the
// picture decoders (with a small memory limit, the same code path), the
// box scaling and the fingerprint of what decodes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "src/media/media_kinds.hpp"
#include "src/media/photo_analysis.hpp"
#include "src/media/picture_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvoren::media;
  const std::span<const std::uint8_t> bytes(data, size);
  (void)sniff_media_kind(bytes);
  (void)media_kind_of_name(std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 64)));
  const ExifBlock block = locate_exif(bytes);
  (void)block;
  const PhotoDetails details = read_photo_details(bytes);
  if (details.exif_datetime) (void)parse_exif_datetime(*details.exif_datetime);
  PictureLimits limits;
  limits.max_side = 4096;
  limits.max_memory = 16u << 20;
  if (auto picture = decode_picture(bytes, limits)) {
    (void)photo_fingerprint(*picture);
    (void)scale_into_box(*picture, 64);
  }
  (void)decode_jpeg_luma(bytes, 1u << 22);
  return 0;
}
