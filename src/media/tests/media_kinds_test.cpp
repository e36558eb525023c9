// Media kinds by name and by leading bytes: one table each, the vectors an
// examiner's attachments meet (case, double extensions, text byte-order
// marks that look like MPEG sync, RIFF and ISO base-media brands, bitmaps).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/media/media_kinds.hpp"

namespace halvoren::media {
namespace {

using K = std::optional<MediaKind>;
using namespace std::string_view_literals;

TEST(MediaKinds, ByName) {
  struct Case {
    std::string name;
    K kind;
  };
  // Only the last path part counts, after either slash, and trailing slashes are dropped first:
  // "dir/movie.webm/" is judged as movie.webm. A name that is nothing but a dot and letters has no
  // extension. Nothing is trimmed or repaired, so the trailing space in "photo.jpeg " and the
  // stray bytes before "jpg" prevent a match.
  const Case cases[] = {
      {"photo.JPG", MediaKind::Image},     {"clip.Mp4", MediaKind::Video},
      {"voice.m4a", MediaKind::AudioTranscode}, {"phone.3gp", MediaKind::Video},
      {"song.mp3", MediaKind::Audio},      {"notes.txt", std::nullopt},
      {".jpg", std::nullopt},              {"backup.tar.JPG", MediaKind::Image},
      {"photo.jpeg ", std::nullopt},       {"a\\b\\scan.TIFF", MediaKind::Image},
      {"dir/sub/", std::nullopt},          {"dir/movie.webm/", MediaKind::Video},
      {"..", std::nullopt},                {"ends.", std::nullopt},
      {"talk.wma", MediaKind::AudioTranscode}, {"film.wmv", MediaKind::Video},
      {"rec.FLAC", MediaKind::Audio},      {"pic.heic", MediaKind::Image},
      {std::string("bad.\xFF\xFEjpg"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(media_kind_of_name(c.name), c.kind) << c.name;
}

TEST(MediaKinds, ExtensionTests) {
  EXPECT_EQ(lower_extension("A/B.C/Photo.JpEg"), "jpeg");
  EXPECT_EQ(lower_extension(".profile"), "");
  EXPECT_EQ(lower_extension("x.\xC3\x89T"), "\xC3\x89t");  // only ASCII letters are lowered
  EXPECT_TRUE(is_image_extension(".JPG"));
  // Leading dots are skipped, however many, and the rest must match as a whole, which is why
  // "jpgx" fails.
  EXPECT_TRUE(is_image_extension("..jpg"));
  EXPECT_FALSE(is_image_extension("."));
  EXPECT_FALSE(is_image_extension(""));
  EXPECT_FALSE(is_image_extension("jpgx"));
  EXPECT_TRUE(is_playable_audio_extension("OGG"));
  EXPECT_TRUE(is_convertible_audio_extension(".opus"));
  EXPECT_FALSE(is_video_extension("mp3"));
}

// Takes a view so that heads with zero bytes inside keep their full length. The rest is filled
// with zeros. The buffer starts at the larger of the two sizes, so a head longer than `size` is
// copied within bounds and cut afterwards.
std::vector<std::uint8_t> bytes(std::string_view head, std::size_t size = 18) {
  std::vector<std::uint8_t> b(std::max(size, head.size()), 0);
  std::copy(head.begin(), head.end(), b.begin());
  b.resize(size);
  return b;
}

// A BM header: reserved words `reserved`, information-header size `info`.
std::vector<std::uint8_t> bmp(std::uint32_t info, std::uint8_t reserved = 0, std::size_t size = 54) {
  std::vector<std::uint8_t> b(size, 0);
  b[0] = 'B', b[1] = 'M';
  // One byte of the two reserved words, which fill offsets 6 to 9.
  if (size > 7) b[7] = reserved;
  // The size field fills offsets 14 to 17, low byte first, so it is written only when all four
  // bytes exist. The two low bytes are enough for the sizes used: 124 is 7C 00.
  if (size > 17) b[14] = static_cast<std::uint8_t>(info), b[15] = static_cast<std::uint8_t>(info >> 8);
  return b;
}

TEST(MediaKinds, ByLeadingBytes) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> b;
    K kind;
  };
  // Twelve bytes are the least that is judged, even for a clear JPEG head. In an MPEG header the
  // high half of the third byte is the bit-rate index: 9 passes, 15 and 0 do not. The UTF-16 mark
  // FF FE also has the eleven sync bits set, so sync alone must not decide. Literals are split
  // after \x18 because the "f" of "ftyp" would be read as a further hex digit. M4A and ASF content
  // gives Audio, while the names .m4a and .wma give AudioTranscode.
  const Case cases[] = {
      {"JPEG, 11 bytes", bytes("\xFF\xD8\xFF\xE0"sv, 11), std::nullopt},
      {"JPEG, 12 bytes", bytes("\xFF\xD8\xFF\xE0"sv, 12), MediaKind::Image},
      {"RIFF WAVE", bytes("RIFF\x24\0\0\0WAVE"sv), MediaKind::Audio},
      {"RIFF AVI", bytes("RIFF\x24\0\0\0" "AVI "sv), MediaKind::Video},
      {"RIFF WEBP: never judged further", bytes("RIFF\x24\0\0\0WEBPVP8 "sv), std::nullopt},
      {"ftyp isom", bytes("\0\0\0\x18" "ftypisom"sv), MediaKind::Video},
      {"ftyp qt", bytes("\0\0\0\x18" "ftypqt  "sv), MediaKind::Video},
      {"ftyp 3gp4", bytes("\0\0\0\x18" "ftyp3gp4"sv), MediaKind::Video},
      {"ftyp heic", bytes("\0\0\0\x18" "ftypheic"sv), MediaKind::Image},
      {"ftyp avif", bytes("\0\0\0\x18" "ftypavif"sv), MediaKind::Image},
      {"ftyp M4A", bytes("\0\0\0\x18" "ftypM4A "sv), MediaKind::Audio},
      {"Ogg", bytes("OggS"sv), MediaKind::Audio},
      {"FLAC", bytes("fLaC"sv), MediaKind::Audio},
      {"ID3", bytes("ID3\x04"sv), MediaKind::Audio},
      {"MPEG-1 layer III 128k 44.1k", bytes("\xFF\xFB\x90\x64"sv), MediaKind::Audio},
      {"bit-rate index 15", bytes("\xFF\xFB\xF0\x64"sv), std::nullopt},
      {"free bit rate", bytes("\xFF\xFB\x00\x64"sv), std::nullopt},
      {"UTF-16 LE text", bytes("\xFF\xFEH\0e\0l\0l\0o\0"sv), std::nullopt},
      {"UTF-16 BE text", bytes("\xFE\xFF\0H\0e\0l\0l\0o"sv), std::nullopt},
      {"UTF-8 BOM", bytes("\xEF\xBB\xBFhello world"sv), std::nullopt},
      {"AMR", bytes("#!AMR\n"sv), MediaKind::Audio},
      {"Matroska", bytes("\x1A\x45\xDF\xA3"sv), MediaKind::Video},
      {"ASF", bytes("\x30\x26\xB2\x75\x8E\x66\xCF\x11"sv), MediaKind::Audio},
      {"PNG", bytes("\x89PNG\r\n\x1A\n"sv), MediaKind::Image},
      {"GIF", bytes("GIF89a"sv), MediaKind::Image},
      {"TIFF LE", bytes("II*\0"sv), MediaKind::Image},
      {"TIFF BE", bytes("MM\0*"sv), MediaKind::Image},
      {"BMP 40", bmp(40), MediaKind::Image},
      {"BMP 124", bmp(124), MediaKind::Image},
      {"BMP of 17 bytes", bmp(40, 0, 17), std::nullopt},
      {"BMP reserved words set", bmp(40, 1), std::nullopt},
      {"BMP info size 20", bmp(20), std::nullopt},
      {"PDF", bytes("%PDF-1.7\n"sv), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_media_kind(c.b), c.kind) << c.what;
}

TEST(MediaKinds, NamesOfKindsReadBack) {
  // The saved index stores kinds by these names, so each must read back as itself.
  for (MediaKind k : {MediaKind::Audio, MediaKind::AudioTranscode, MediaKind::Image, MediaKind::Video})
    EXPECT_EQ(media_kind_from_name(media_kind_name(k)), k);
  // Names are matched with their case, unlike file extensions.
  EXPECT_FALSE(media_kind_from_name("image"));
}

}  // namespace
}  // namespace halvoren::media
