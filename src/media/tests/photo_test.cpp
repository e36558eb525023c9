// The gallery's pictures: the box scaling and its limits checked before
// any pixel buffer, the HEIC text, the JPEG luma grid; EXIF written with
// libexif into a JPEG, a PNG eXIf chunk, a WebP EXIF chunk, a TIFF and a
// HEIC Exif item, read back as position, time and camera; fingerprints and
// the similar and burst stacks built from them.
#include <gtest/gtest.h>

#include <array>
#include <tuple>

#include <cstring>

#include <libexif/exif-data.h>
#include <tiffio.h>
#include <zlib.h>

#include "src/media/media_preview.hpp"
#include "src/media/photo_analysis.hpp"
#include "src/media/tests/exif_fixtures.hpp"
#include "src/media/tests/picture_fixtures.hpp"

namespace halvoren::media {
namespace {

using namespace halvoren::media::testing;

// A TIFF written by libtiff to a file and read back.
Bytes tiff(int w, int h) {
  // The name is fixed, so each call overwrites and then removes the same file. The calls here run
  // one after another; two at once would share it.
  const std::string path = ::testing::TempDir() + "/media_test.tif";
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  // Four samples under an RGB photometric leave one unexplained, so the fourth is declared below
  // as an extra sample, here alpha already multiplied into the colours. The tag takes a count and
  // a pointer, hence the named variable.
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  const std::uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  Bytes px = pixels(w, h);
  // Rows go in from top to bottom, each w * 4 bytes long because the samples are interleaved. For
  // w = 64, row 2 starts at byte 512.
  for (int y = 0; y < h; ++y) TIFFWriteScanline(t, &px[static_cast<std::size_t>(y) * w * 4], y, 0);
  // Closing flushes the last strip and writes the directory, so the file can only be read back
  // after this.
  TIFFClose(t);
  FILE* f = std::fopen(path.c_str(), "rb");
  Bytes out;
  // The character is held in an int so that a 0xFF byte stays 255 and is not taken for EOF, which
  // is negative.
  for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(static_cast<std::uint8_t>(c));
  std::fclose(f);
  std::remove(path.c_str());
  return out;
}

// Overwrites four bytes with v, highest byte first, and never grows the buffer: at + 3 must
// already lie inside b. 20001 is 0x4E21 and becomes 00 00 4E 21.
void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = v >> 24, b[at + 1] = v >> 16, b[at + 2] = v >> 8, b[at + 3] = static_cast<std::uint8_t>(v);
}
// Width and height of a PNG's IHDR set to these (the CRC is not checked by the header reader).
Bytes png_claiming(std::uint32_t w, std::uint32_t h) {
  Bytes b = png(2, 2);
  // The 8-byte signature, the chunk length and the "IHDR" type take 16 bytes, so the width is at
  // 16 and the height at 20. The pixel data still belongs to the 2 x 2 picture.
  put_be32(b, 16, w);
  put_be32(b, 20, h);
  return b;
}

// A small JPEG whose frame header claims w x h.
Bytes jpeg_claiming(std::uint16_t w, std::uint16_t h) {
  Bytes b = jpeg(16, 16);
  // Starts after the two-byte SOI marker and looks for the baseline frame header FF C0. The bound
  // keeps all nine bytes touched below inside the buffer. If no such marker is found, the JPEG is
  // returned with its true size.
  for (std::size_t i = 2; i + 8 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xC0) {
      // After the marker come two length bytes and one precision byte, then the height before the
      // width, both big-endian. A height of 20001 is stored as 4E 21 at i + 5 and i + 6.
      b[i + 5] = h >> 8, b[i + 6] = h & 0xFF, b[i + 7] = w >> 8, b[i + 8] = w & 0xFF;
      break;
    }
  return b;
}

TEST(GalleryPreview, ScalesIntoTheBoxAndRefusesBeforeDecoding) {
  // box is the side limit asked for, w and h the size expected after scaling, sw and sh the size
  // of the encoded picture, which the preview must report unchanged.
  struct Case {
    const char* what;
    Bytes bytes;
    std::uint32_t box;
    int w, h;
    std::uint64_t sw, sh;
  };
  // The longer side is brought to the box in both directions and the other follows in proportion:
  // 4000 x 3000 gives 256 and 3000 * 256 / 4000 = 192, while 30 x 60 in a box of 2048 grows to
  // 1024 x 2048.
  const Case cases[] = {
      {"4000 x 3000 JPEG", jpeg(4000, 3000), 256, 256, 192, 4000, 3000},
      {"100 x 50 PNG enlarged", png(100, 50), 256, 256, 128, 100, 50},
      {"8 x 8 JPEG", jpeg(8, 8), 256, 256, 256, 8, 8},
      {"WebP", webp(30, 60), 2048, 1024, 2048, 30, 60},
      {"TIFF", tiff(64, 32), 256, 256, 128, 64, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MediaPreview p = gallery_preview_of_bytes(c.bytes, c.box);
    ASSERT_TRUE(p.picture.has_value()) << p.picture.error();
    EXPECT_EQ(p.picture->width, c.w);
    EXPECT_EQ(p.picture->height, c.h);
    EXPECT_EQ(p.picture->rgba.size(), static_cast<std::size_t>(c.w) * c.h * 4);
    EXPECT_EQ(p.source_width, c.sw);
    EXPECT_EQ(p.source_height, c.sh);
    EXPECT_EQ(p.bytes, c.bytes.size());
  }
  // The TIFF's colours survive: the top-left pixel is (0, 0, 80).
  const MediaPreview t = gallery_preview_of_bytes(tiff(9, 9), 9);
  // A 9 x 9 picture in a box of 9 keeps its size, so no averaging can change the pixel compared
  // here.
  ASSERT_TRUE(t.picture);
  EXPECT_EQ(t.picture->rgba[0], 0);
  EXPECT_EQ(t.picture->rgba[2], 80);

  Bytes heic(64, 0);
  // The length is given because the text starts with zero bytes, which would end a C string. The
  // literal is split after \x18 because the f of "ftyp" is a hex digit and would be read as part
  // of the escape.
  std::memcpy(heic.data(), "\0\0\0\x18" "ftypheic", 12);
  Bytes avif(64, 0);
  std::memcpy(avif.data(), "\0\0\0\x18" "ftypavif", 12);
  // Signature and IHDR take 33 bytes, so the 40-byte cut below keeps a whole header and breaks off
  // inside the next chunk. The failure therefore comes from the decoding, not from the size
  // checks.
  const Bytes whole = png(8, 8);
  struct Refusal {
    const char* what;
    Bytes bytes;
    // The exact message expected, or empty where only the common prefix is checked because the
    // rest depends on the decoder.
    std::string text;
  };
  // The two limits are tested apart. 20001 x 10 is a small picture with one side too long; 16000 x
  // 16000 keeps both sides under 20000 but needs 16000 * 16000 * 4 = 1,024,000,000 bytes, above
  // 536,870,912.
  const Refusal refusals[] = {
      {"20,001 px wide", png_claiming(20001, 10),
       "Preview unavailable: the picture is 20001 x 10 pixels, above the limit of 20000 pixels a side"},
      {"16,000 x 16,000 needs more than 512 MiB", jpeg_claiming(16000, 16000),
       "Preview unavailable: the picture of 16000 x 16000 pixels needs more than 536870912 bytes"},
      {"20,001 px high JPEG", jpeg_claiming(100, 20001),
       "Preview unavailable: the picture is 100 x 20001 pixels, above the limit of 20000 pixels a side"},
      {"HEIC", heic, "HEIC pictures cannot be previewed here. The attachment is intact and can be exported."},
      {"AVIF", avif, "Preview unavailable: no AVIF decoder is built in"},
      {"cut PNG", Bytes(whole.begin(), whole.begin() + 40), ""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    const MediaPreview p = gallery_preview_of_bytes(r.bytes, 256);
    ASSERT_FALSE(p.picture.has_value());
    if (r.text.empty()) EXPECT_TRUE(p.picture.error().starts_with("Preview unavailable: ")) << p.picture.error();
    else EXPECT_EQ(p.picture.error(), r.text);
    // A refused picture reports no source size, even when its header was readable and the message
    // names the dimensions.
    EXPECT_EQ(p.source_width, 0u);
  }
}

// Scaling averages the source pixels under each smaller pixel and blends
// the two nearest under each larger one, every channel alike.
TEST(GalleryPreview, ScalingAveragesBoxesAndBlendsNeighbours) {
  // Builds a picture from pixels listed row by row. The list must hold w * h of them, since
  // nothing here checks it.
  auto picture = [](int w, int h, std::vector<std::array<std::uint8_t, 4>> px) {
    DecodedPicture p{w, h, {}};
    for (const auto& c : px) p.rgba.insert(p.rgba.end(), c.begin(), c.end());
    return p;
  };
  // Blue has an alpha of 128 so that a scaler that weighted colours by alpha, or treated alpha
  // differently, would show in the results.
  const std::array<std::uint8_t, 4> red = {255, 0, 0, 255}, blue = {0, 0, 255, 128}, black = {0, 0, 0, 0},
                                    white = {255, 255, 255, 255};
  // 4 x 2, red on the left half and blue on the right, into 2 x 1.
  const auto halves = scale_into_box(picture(4, 2, {red, red, blue, blue, red, red, blue, blue}), 2);
  // The scale is one half, so each output pixel covers a 2 x 2 block of a single colour and must
  // return it exactly, alpha included.
  EXPECT_EQ(halves.width, 2);
  EXPECT_EQ(halves.height, 1);
  EXPECT_EQ(halves.rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 128}));
  // 2 x 2 of four greys into 1 x 1: their mean, rounded.
  const auto mean = scale_into_box(picture(2, 2, {black, white, white, {10, 10, 10, 10}}), 1);
  // (0 + 255 + 255 + 10) / 4 = 130 in each of the four channels.
  EXPECT_EQ(mean.rgba, (std::vector<std::uint8_t>{130, 130, 130, 130}));
  // Black then white, 2 x 1 into 4 x 2: each output pixel's centre between them.
  const auto ramp = scale_into_box(picture(2, 1, {black, white}), 4);
  ASSERT_EQ(ramp.width, 4);
  ASSERT_EQ(ramp.height, 2);
  // Output centres fall at -0.25, 0.25, 0.75 and 1.25 in source pixels. The outer two are held at
  // the edge pixels, giving 0 and 255; the inner two blend to 63.75 and 191.25, rounded to 64 and
  // 191. With one source row, both output rows are equal.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(ramp.rgba[(y * 4 + x) * 4], (std::array<int, 4>{0, 64, 191, 255}[x])) << x;
  // One colour stays that colour, shrunk unevenly or enlarged.
  for (const auto& [w, h, box] : {std::tuple{1000, 7, 256}, std::tuple{3, 5, 256}, std::tuple{301, 299, 256}}) {
    // Sizes such as 1000 into 256 put 3.90625 source pixels under each output pixel, so partly
    // covered pixels get fractional weights. If the weights did not add up to one, a flat colour
    // would drift.
    DecodedPicture flat{w, h, {}};
    for (int i = 0; i < w * h; ++i) flat.rgba.insert(flat.rgba.end(), {10, 20, 30, 40});
    const auto scaled = scale_into_box(flat, static_cast<std::uint32_t>(box));
    // The channels hold 10, 20, 30 and 40, which is 10 + 10 * (i % 4). ASSERT stops at the first
    // wrong byte instead of reporting thousands.
    for (std::size_t i = 0; i < scaled.rgba.size(); ++i) ASSERT_EQ(scaled.rgba[i], (10 + 10 * (i % 4))) << w << " x " << h;
  }
}

TEST(GalleryPreview, JpegThumbnailIsALumaGrid) {
  const Bytes big = jpeg(4000, 3000);
  const MediaPreview t = make_thumbnail_of_bytes(big);
  ASSERT_TRUE(t.picture) << t.picture.error();
  EXPECT_EQ(t.picture->width, 9);
  EXPECT_EQ(t.picture->height, 8);
  EXPECT_EQ(t.source_width, 4000u);
  EXPECT_EQ(t.source_height, 3000u);
  EXPECT_EQ(t.max_side, kThumbnailBox);
  // Each cell the mean of a 15 x 15 box (radius 7) of the luma decoded directly.
  auto luma = decode_jpeg_luma(big, kLumaFastPathPixels);
  ASSERT_TRUE(luma);
  // Recomputes one grid cell independently. The 9 x 8 sample points run from corner to corner, so
  // cell (4, 3) is centred on x = 1999, y = 1285. The box is clipped at the picture's edge and n
  // counts what remains: 225 pixels inside, 8 x 8 = 64 at a corner. The division truncates, and
  // the thumbnail must match it exactly.
  auto cell = [&](int i, int j) {
    const int x = 3999 * i / 8, y = 2999 * j / 7;
    std::uint64_t sum = 0, n = 0;
    for (int yy = std::max(0, y - 7); yy < std::min(3000, y + 8); ++yy)
      for (int xx = std::max(0, x - 7); xx < std::min(4000, x + 8); ++xx) sum += luma->luma[yy * 4000 + xx], ++n;
    return static_cast<int>(sum / n);
  };
  // Two opposite corners, where the box is clipped, and one cell in the middle, where it is whole.
  for (auto [i, j] : {std::pair{0, 0}, {4, 3}, {8, 7}})
    EXPECT_EQ(t.picture->rgba[(j * 9 + i) * 4], cell(i, j)) << i << "," << j;
  // Too small for the grid: the general decoder's 256 box.
  const MediaPreview small = make_thumbnail_of_bytes(jpeg(8, 8));
  ASSERT_TRUE(small.picture);
  EXPECT_EQ(small.picture->width, 256);
  // Not a JPEG: the thumbnail.
  const MediaPreview p = make_thumbnail_of_bytes(png(512, 256));
  ASSERT_TRUE(p.picture);
  EXPECT_EQ(p.picture->width, 256);
  EXPECT_EQ(p.picture->height, 128);
}

// Wraps the block in a PNG chunk: length, type, data, CRC. The length counts the data alone.
Bytes in_png(const Bytes& tiff_block) {
  Bytes p = png(16, 16);
  Bytes chunk(8);
  put_be32(chunk, 0, static_cast<std::uint32_t>(tiff_block.size()));
  std::memcpy(&chunk[4], "eXIf", 4);
  chunk.insert(chunk.end(), tiff_block.begin(), tiff_block.end());
  // The CRC covers type and data but not the length, hence the offset of 4. It is computed before
  // the chunk grows by the four bytes that hold it.
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4)));
  chunk.resize(chunk.size() + 4);
  put_be32(chunk, chunk.size() - 4, crc);
  // 33 is the 8-byte signature plus the IHDR chunk of 4 + 4 + 13 + 4 bytes.
  p.insert(p.begin() + 33, chunk.begin(), chunk.end());  // after IHDR
  return p;
}
Bytes in_webp(const Bytes& tiff_block) {
  Bytes w = webp(16, 16);
  Bytes chunk = {'E', 'X', 'I', 'F', 0, 0, 0, 0};
  const auto n = static_cast<std::uint32_t>(tiff_block.size());
  // RIFF sizes are little-endian, unlike those of PNG and HEIC, so put_be32 cannot be used here.
  chunk[4] = n, chunk[5] = n >> 8, chunk[6] = n >> 16, chunk[7] = n >> 24;
  chunk.insert(chunk.end(), tiff_block.begin(), tiff_block.end());
  // RIFF chunks are padded to an even length. The padding byte is not counted in the chunk's own
  // size but does count in the size of the whole file.
  if (n & 1) chunk.push_back(0);
  w.insert(w.end(), chunk.begin(), chunk.end());
  // Taken after the chunk is appended, since the RIFF size covers everything after its first 8
  // bytes. A stale value would leave the new chunk outside the container.
  const auto riff = static_cast<std::uint32_t>(w.size() - 8);
  w[4] = riff, w[5] = riff >> 8, w[6] = riff >> 16, w[7] = riff >> 24;
  return w;
}
// A HEIC-branded file: ftyp, a meta box naming item 1 as "Exif" with its
// extent in mdat (a 4-byte offset word, then the block).
Bytes in_heic(const Bytes& tiff_block) {
  // A box starts with its big-endian size, which includes these 8 header bytes, and a
  // four-character type. A 12-byte body gives a size of 20.
  auto box = [](std::string_view type, const Bytes& body) {
    Bytes b(8);
    put_be32(b, 0, static_cast<std::uint32_t>(body.size() + 8));
    std::memcpy(&b[4], type.data(), 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  Bytes ftyp = box("ftyp", Bytes{'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1'});
  // Version 2 with zero flags, item number 1, no protection, the item type "Exif" and an empty
  // name. The number must match the one in iloc, which is how the block is found.
  Bytes infe = box("infe", Bytes{2, 0, 0, 0, 0, 1, 0, 0, 'E', 'x', 'i', 'f', 0});
  Bytes iinf_body = {0, 0, 0, 0, 0, 1};
  iinf_body.insert(iinf_body.end(), infe.begin(), infe.end());
  Bytes iinf = box("iinf", iinf_body);
  const std::uint32_t item_len = static_cast<std::uint32_t>(tiff_block.size() + 4);
  // After version and flags, 0x44 makes the extent's offset and length four bytes each, and the
  // next byte gives no base offset. Then come one item, its number 1, data reference 0 and one
  // extent. That puts the offset at byte 14 and the length at byte 18.
  Bytes iloc_body = {0, 0, 0, 0, 0x44, 0x00, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  // offset filled below
  put_be32(iloc_body, 18, item_len);
  Bytes iloc = box("iloc", iloc_body);
  Bytes meta_body = {0, 0, 0, 0};
  meta_body.insert(meta_body.end(), iinf.begin(), iinf.end());
  meta_body.insert(meta_body.end(), iloc.begin(), iloc.end());
  Bytes meta = box("meta", meta_body);
  // The four zero bytes are the offset word that precedes Exif data in a HEIC item; zero means the
  // block follows at once. item_len counts them too.
  Bytes mdat_body = {0, 0, 0, 0};
  mdat_body.insert(mdat_body.end(), tiff_block.begin(), tiff_block.end());
  Bytes mdat = box("mdat", mdat_body);
  Bytes file = ftyp;
  file.insert(file.end(), meta.begin(), meta.end());
  // iloc offsets count from the start of the file, so this is where mdat begins plus its 8-byte
  // header. It is known only once meta has its final size; patching a fixed-width field afterwards
  // moves nothing.
  const std::uint32_t offset = static_cast<std::uint32_t>(file.size() + 8);
  file.insert(file.end(), mdat.begin(), mdat.end());
  // The iloc offset field sits at: ftyp + meta header 8 + 4 + iinf + iloc header 8 + 14.
  put_be32(file, ftyp.size() + 12 + iinf.size() + 8 + 14, offset);
  return file;
}

TEST(PhotoDetails, ReadFromEveryContainer) {
  ExifSpec s;
  s.make = "Canon";
  s.model = "Canon EOS 80D";
  s.datetime = "2021:07:04 18:30:05";
  // Degrees, minutes and seconds as fractions: 52 + 13/60 + 48/3600 = 52.23, and below 21 + 0/60 +
  // 36/3600 = 21.01.
  s.lat = {{{52, 1}, {13, 1}, {48, 1}}};
  s.lon = {{{21, 1}, {0, 1}, {36, 1}}};
  const Bytes block = exif_block(s);
  struct Case {
    const char* what;
    Bytes file;
  };
  // The block is itself a complete TIFF structure, so the TIFF case passes it unwrapped.
  const Case cases[] = {{"JPEG APP1", in_jpeg(block)}, {"PNG eXIf", in_png(block)}, {"WebP EXIF", in_webp(block)},
                        {"TIFF", block},               {"HEIC Exif item", in_heic(block)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PhotoDetails d = read_photo_details(c.file);
    EXPECT_EQ(d.exif_status, 1);
    ASSERT_TRUE(d.gps);
    EXPECT_NEAR(d.gps->first, 52.23, 1e-9);
    EXPECT_NEAR(d.gps->second, 21.01, 1e-9);
    // The model already starts with the make, so the make is not put in front a second time.
    EXPECT_EQ(d.camera, "Canon EOS 80D");
    EXPECT_EQ(d.exif_datetime, "2021:07:04 18:30:05");
    EXPECT_EQ(d.taken, (ExifDateTime{2021, 7, 4, 18, 30, 5}));
  }
  // The containers still decode as pictures.
  EXPECT_TRUE(gallery_preview_of_bytes(in_jpeg(block), 64).picture);
  EXPECT_TRUE(gallery_preview_of_bytes(in_png(block), 64).picture);
}

TEST(PhotoDetails, FieldRules) {
  struct Case {
    const char* what;
    ExifSpec spec;
    std::optional<std::pair<double, double>> gps;
    std::optional<std::string> camera;
    bool taken;
  };
  // Starts from a valid position and lets f change it, so each case departs from a good spec only
  // in what its name says.
  auto with = [](auto f) {
    ExifSpec s;
    s.lat = {{{52, 1}, {13, 1}, {48, 1}}};
    s.lon = {{{21, 1}, {0, 1}, {36, 1}}};
    f(s);
    return s;
  };
  // The make is dropped only when the model repeats it whole: "NIKON D750" does not start with
  // "NIKON CORPORATION", so both are kept. One bad fraction, one missing coordinate or the point
  // (0, 0) removes the whole position, yet the Exif still counts as read.
  const Case cases[] = {
      {"S and W", with([](ExifSpec& s) { s.lat_ref = "S", s.lon_ref = "W"; }), std::pair{-52.23, -21.01}, {}, false},
      {"lower-case s and w", with([](ExifSpec& s) { s.lat_ref = "s", s.lon_ref = "w"; }), std::pair{-52.23, -21.01}, {}, false},
      {"no longitude", with([](ExifSpec& s) { s.lon.reset(); }), std::nullopt, {}, false},
      {"zero denominator", with([](ExifSpec& s) { (*s.lat)[1] = {13, 0}; }), std::nullopt, {}, false},
      {"exactly (0, 0)", with([](ExifSpec& s) { s.lat = {{{0, 1}, {0, 1}, {0, 1}}}, s.lon = s.lat; }), std::nullopt, {}, false},
      {"Apple iPhone", with([](ExifSpec& s) { s.make = "Apple", s.model = "iPhone 12"; }), std::pair{52.23, 21.01}, "Apple iPhone 12", false},
      {"Nikon", with([](ExifSpec& s) { s.make = "NIKON CORPORATION", s.model = "NIKON D750"; }), std::pair{52.23, 21.01},
       "NIKON CORPORATION NIKON D750", false},
      {"model only", with([](ExifSpec& s) { s.model = "  X100  "; }), std::pair{52.23, 21.01}, "X100", false},
      {"placeholder date", with([](ExifSpec& s) { s.datetime = "0000:00:00 00:00:00"; }), std::pair{52.23, 21.01}, {}, false},
      {"a date", with([](ExifSpec& s) { s.datetime = "2020:02:29 00:00:00"; }), std::pair{52.23, 21.01}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PhotoDetails d = read_photo_details(in_jpeg(exif_block(c.spec)));
    EXPECT_EQ(d.exif_status, 1);
    EXPECT_EQ(d.gps.has_value(), c.gps.has_value());
    // EXPECT_EQ above does not stop the test, so both sides are checked again before they are
    // dereferenced.
    if (d.gps && c.gps) {
      EXPECT_NEAR(d.gps->first, c.gps->first, 1e-9);
      EXPECT_NEAR(d.gps->second, c.gps->second, 1e-9);
    }
    EXPECT_EQ(d.camera, c.camera);
    EXPECT_EQ(d.taken.has_value(), c.taken);
  }
}

TEST(PhotoDetails, NoExifIsNotBadExif) {
  ExifSpec s;
  s.make = "Canon";
  const Bytes block = exif_block(s);
  Bytes cut_jpeg = in_jpeg(block);
  // SOI, the APP1 marker with its length, the "Exif" identifier with two zero bytes, then only 12
  // bytes of the block. The segment's length still promises more than the file holds.
  cut_jpeg.resize(2 + 4 + 6 + 12);  // the APP1 segment cut inside its first directory
  Bytes cut_block(block.begin(), block.begin() + 12);
  struct Case {
    const char* what;
    Bytes file;
    // 1 stands for Exif that was read, 2 for a recognised picture that carries none, 0 for Exif
    // that is damaged or a file that is no known picture.
    std::uint8_t status;
  };
  const Case cases[] = {
      {"JPEG without APP1", jpeg(16, 16), 2},
      {"PNG without eXIf", png(16, 16), 2},
      {"WebP without EXIF", webp(16, 16), 2},
      {"cut JPEG APP1", cut_jpeg, 0},
      {"cut TIFF block", cut_block, 0},
      {"not a picture", Bytes(40, 'x'), 0},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(read_photo_details(c.file).exif_status, c.status) << c.what;
  // 2021 is not a leap year, so the day does not exist; FieldRules accepts the same day in 2020.
  // The next text fails because Exif separates the date with colons, not hyphens.
  EXPECT_FALSE(parse_exif_datetime("2021:02:29 10:00:00"));
  EXPECT_FALSE(parse_exif_datetime("2021-07-04 18:30:05"));
  EXPECT_FALSE(parse_exif_datetime(""));
}

// A w x h picture whose every pixel has luma `f(x, y)` (grey).
DecodedPicture grey(int w, int h, const std::function<int(int, int)>& f) {
  // The buffer gets its full size first, as the loop writes through pointers into it. f should
  // return 0 to 255, since the cast keeps only the low byte.
  DecodedPicture p{w, h, Bytes(static_cast<std::size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* px = &p.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      px[0] = px[1] = px[2] = static_cast<std::uint8_t>(f(x, y));
      px[3] = 255;
    }
  return p;
}

TEST(PhotoFingerprint, Rules) {
  // Nine columns give eight neighbour pairs in each of eight rows, which makes the 64 bits. One
  // column or one row fewer is refused, and so is a flat picture, which has no pattern to compare.
  EXPECT_FALSE(photo_fingerprint(grey(8, 8, [](int x, int) { return x * 30; })));
  EXPECT_FALSE(photo_fingerprint(grey(9, 7, [](int x, int) { return x * 30; })));
  EXPECT_FALSE(photo_fingerprint(grey(9, 8, [](int, int) { return 128; })));
  // Samples spanning 15 levels: none; 16: a fingerprint.
  EXPECT_FALSE(photo_fingerprint(grey(9, 8, [](int x, int) { return x == 8 ? 115 : 100; })));
  EXPECT_TRUE(photo_fingerprint(grey(9, 8, [](int x, int) { return x == 8 ? 116 : 100; })));
  const auto rising = photo_fingerprint(grey(9, 8, [](int x, int) { return x * 30; }));
  ASSERT_TRUE(rising);
  // A bit is set where the left sample is brighter than the right. Here brightness only rises, so
  // none is. The mean of 0, 30, ..., 240 is 120.
  EXPECT_EQ(rising->hash, 0u);
  EXPECT_EQ(rising->mean_luma, 120);
  const auto falling = photo_fingerprint(grey(9, 8, [](int x, int) { return 240 - x * 30; }));
  ASSERT_TRUE(falling);
  EXPECT_EQ(falling->hash, ~0ull);
  // A bright first column sets bit 0 of every row (256 x 192 samples columns 0, 31, 63, ..., 255).
  const auto col = photo_fingerprint(grey(256, 192, [](int x, int) { return x == 0 ? 200 : 10; }));
  ASSERT_TRUE(col);
  // Only the first pair of each row falls, from 200 to 10; equal neighbours leave their bits
  // clear. Each row fills one byte, so the value is 0x01 eight times.
  EXPECT_EQ(col->hash, 0x0101010101010101ull);
  EXPECT_FLOAT_EQ(col->aspect, 256.0f / 192.0f);
  // Luma weights: pure red 76.
  DecodedPicture red = grey(9, 8, [](int, int) { return 0; });
  // Red alone is set in the first of nine columns. Eight of the 72 samples then have luma 76, and
  // the mean 608 / 72 is cut to 8.
  for (int i = 0; i < 9 * 8; ++i) red.rgba[i * 4] = (i % 9 == 0) ? 255 : 0;
  const auto r = photo_fingerprint(red);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mean_luma, 76 * 8 / 72);
}

// Sets the fingerprint and leaves the other details at their defaults. luma must fit in a byte.
PhotoDetails with_fp(std::uint64_t hash, int luma, float aspect) {
  PhotoDetails d;
  d.fingerprint = PhotoFingerprint{hash, static_cast<std::uint8_t>(luma), aspect};
  return d;
}

TEST(PhotoStacks, SimilarLimits) {
  struct Case {
    const char* what;
    // The order matters: the first item becomes the seed and the second is measured against it.
    PhotoDetails seed, other;
    bool joins;
  };
  // Each limit is tried on both sides: 0xF has four bits set and 0x1F five. The aspect difference
  // is taken relative to the seed, so swapping a pair can change the answer: 0.0416 / 1.0416 is
  // just under 4 percent and joins, 0.0416 / 1.0 is above it and does not.
  const Case cases[] = {
      {"4 bits apart", with_fp(0, 100, 1.0f), with_fp(0xF, 100, 1.0f), true},
      {"5 bits apart", with_fp(0, 100, 1.0f), with_fp(0x1F, 100, 1.0f), false},
      {"luma 16 apart", with_fp(0, 100, 1.0f), with_fp(0, 116, 1.0f), true},
      {"luma 17 apart", with_fp(0, 100, 1.0f), with_fp(0, 117, 1.0f), false},
      {"aspect 1.039 on 1.0", with_fp(0, 100, 1.0f), with_fp(0, 100, 1.039f), true},
      {"aspect 1.042 on 1.0", with_fp(0, 100, 1.0f), with_fp(0, 100, 1.042f), false},
      {"aspect 1.0 on 1.0416", with_fp(0, 100, 1.0416f), with_fp(0, 100, 1.0f), true},
      {"aspect 1.0416 on 1.0", with_fp(0, 100, 1.0f), with_fp(0, 100, 1.0416f), false},
  };
  for (const Case& c : cases) {
    const PhotoStacks s = similar_photo_stacks({0, 1}, {c.seed, c.other});
    EXPECT_EQ(!s.empty(), c.joins) << c.what;
  }
  // B and C each match A: one stack [A, B, C]; C matching only B becomes a seed.
  EXPECT_EQ(similar_photo_stacks({0, 1, 2}, {with_fp(0, 100, 1), with_fp(1, 100, 1), with_fp(2, 100, 1)}),
            (PhotoStacks{{0, {0, 1, 2}}}));
  // 0xFF is four bits from 0xF but eight from the seed 0. Members are compared with the seed and
  // not with each other, so similarity does not chain, and a seed left alone forms no stack.
  EXPECT_EQ(similar_photo_stacks({0, 1, 2}, {with_fp(0, 100, 1), with_fp(0xF, 100, 1), with_fp(0xFF, 100, 1)}),
            (PhotoStacks{{0, {0, 1}}}));
  // Without fingerprints nothing stacks; the visible list hides collapsed members.
  const std::vector<std::optional<PhotoDetails>> mixed = {with_fp(0, 100, 1), std::nullopt, with_fp(0, 100, 1)};
  const PhotoStacks s = similar_photo_stacks({0, 1, 2}, mixed);
  EXPECT_EQ(s, (PhotoStacks{{0, {0, 2}}}));
  // The last argument names the expanded stacks by their seed. With none, item 2 is hidden behind
  // seed 0 while the unstacked item 1 stays; with 0 expanded, all three show.
  EXPECT_EQ(visible_items({0, 1, 2}, s, {}), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(visible_items({0, 1, 2}, s, {0}), (std::vector<std::size_t>{0, 1, 2}));
}

TEST(PhotoStacks, Bursts) {
  auto at = [](std::uint64_t message, std::string camera, int second, std::size_t index) {
    return BurstCandidate{message, std::move(camera), ExifDateTime{2024, 5, 1, 10, 0, second}, index};
  };
  std::vector<BurstCandidate> c;
  // Indices run against time, second 0 having index 5, so the result shows whether the members are
  // ordered by time or by index.
  for (int s = 0; s < 6; ++s) c.push_back(at(7, "X", s, static_cast<std::size_t>(5 - s)));
  // The span is measured from a stack's first picture, not from the previous one. Seconds 0 to 3
  // form one stack and second 4 opens the next, although neighbours are only one second apart.
  // Each stack is keyed by its earliest picture.
  EXPECT_EQ(burst_stacks(c), (PhotoStacks{{5, {5, 4, 3, 2}}, {1, {1, 0}}}));
  // Pictures of the same second still stay apart when the message differs, and in the next line
  // when the camera does.
  EXPECT_TRUE(burst_stacks({at(1, "X", 0, 0), at(2, "X", 0, 1)}).empty());
  EXPECT_TRUE(burst_stacks({at(1, "X", 0, 0), at(1, "Y", 0, 1)}).empty());
  // Two empty camera names count as equal, and a gap of exactly three seconds still joins.
  EXPECT_EQ(burst_stacks({at(1, "", 0, 0), at(1, "", 3, 1)}).size(), 1u);
}

}  // namespace
}  // namespace halvoren::media
