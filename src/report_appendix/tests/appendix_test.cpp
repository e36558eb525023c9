// What the report can show of an attachment, from its bytes: the PDF
// signature window, pictures fitted, turned and laid on white, the decode
// limit checked before decoding, and what is only a file.
#include <gtest/gtest.h>

#include <stb_image.h>
#include <stb_image_write.h>

#include <cstring>

#include "src/report_appendix/appendix.hpp"

namespace halvoren::report_appendix {
namespace {
using Bytes = std::vector<std::uint8_t>;

void append_out(void* ctx, void* data, int size) {
  auto* out = static_cast<Bytes*>(ctx);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

Bytes png(int w, int h, std::uint8_t alpha) {
  Bytes px(static_cast<std::size_t>(w) * h * 4, 0);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = 200;
    px[i + 3] = alpha;
  }
  Bytes out;
  stbi_write_png_to_func(append_out, &out, w, h, 4, px.data(), w * 4);
  return out;
}

Bytes jpeg(int w, int h, int orientation = 0) {
  Bytes px(static_cast<std::size_t>(w) * h * 3, 90);
  Bytes out;
  stbi_write_jpg_to_func(append_out, &out, w, h, 3, px.data(), 50);
  if (orientation) {
    const Bytes app1 = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0, 1, 0,
                        0x12, 0x01, 3, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0};
    out.insert(out.begin() + 2, app1.begin(), app1.end());
  }
  return out;
}

Bytes with_pdf_at(std::size_t at) {
  Bytes b(at, 'x');
  const char* sig = "%PDF-1.4";
  b.insert(b.end(), sig, sig + 8);
  return b;
}

TEST(ReportAppendix, PdfSignatureWithinTheFirst1024Bytes) {
  EXPECT_TRUE(looks_like_pdf(with_pdf_at(0)));
  EXPECT_TRUE(looks_like_pdf(with_pdf_at(7)));  // junk before it
  EXPECT_TRUE(looks_like_pdf(with_pdf_at(1019)));
  EXPECT_FALSE(looks_like_pdf(with_pdf_at(1020)));  // its five bytes end past byte 1024
  EXPECT_FALSE(looks_like_pdf(Bytes{'%', 'P', 'D', 'F'}));
  // A signature on a document that does not load is a failed PDF.
  auto broken = classify_attachment(with_pdf_at(3));
  ASSERT_TRUE(std::holds_alternative<Failed>(broken));
  EXPECT_EQ(std::get<Failed>(broken).reason_key, "att.r.pdf");
}

TEST(ReportAppendix, SizesOfFittedPictures) {
  struct Case {
    int w, h, want_w, want_h;
  } cases[] = {{300, 300, 300, 300}, {4000, 3000, 2400, 1800}, {3000, 750, 2400, 600}, {2400, 2400, 2400, 2400},
               {10000, 3, 2400, 1}, {3, 2401, 3, 2400}};
  for (const auto& c : cases)
    EXPECT_EQ(fitted_size(c.w, c.h), (std::pair<int, int>{c.want_w, c.want_h})) << c.w << "x" << c.h;
}

TEST(ReportAppendix, PicturesAndFiles) {
  {  // transparent: laid on white
    auto out = classify_attachment(png(20, 10, 0));
    ASSERT_TRUE(std::holds_alternative<Picture>(out));
    const auto& p = std::get<Picture>(out);
    EXPECT_EQ(p.width, 20u);
    EXPECT_EQ(p.height, 10u);
    int w = 0, h = 0, n = 0;
    stbi_uc* px = stbi_load_from_memory(p.jpeg.data(), static_cast<int>(p.jpeg.size()), &w, &h, &n, 3);
    ASSERT_TRUE(px);
    EXPECT_GE(px[0], 250);
    EXPECT_GE(px[1], 250);
    stbi_image_free(px);
  }
  {  // EXIF orientation 6: turned a quarter, after fitting
    auto out = classify_attachment(jpeg(4000, 3000, 6));
    ASSERT_TRUE(std::holds_alternative<Picture>(out));
    EXPECT_EQ(std::get<Picture>(out).width, 1800u);
    EXPECT_EQ(std::get<Picture>(out).height, 2400u);
    auto upright = classify_attachment(jpeg(400, 300, 1));
    EXPECT_EQ(std::get<Picture>(upright).width, 400u);
  }
  EXPECT_TRUE(std::holds_alternative<FileOnly>(classify_attachment(Bytes{1, 2, 3, 4})));
  EXPECT_TRUE(std::holds_alternative<FileOnly>(classify_attachment(Bytes{})));
  {  // a recognised picture that does not decode
    Bytes junk = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 1, 2, 3};
    auto out = classify_attachment(junk);
    ASSERT_TRUE(std::holds_alternative<Failed>(out));
    EXPECT_EQ(std::get<Failed>(out).reason_key, "att.r.image");
  }
  {  // a JPEG header claiming 17000 x 17000 pixels (1.16 GB as RGBA): refused before decoding
    Bytes b = {0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 0x42, 0x68, 0x42, 0x68, 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0};
    auto out = classify_attachment(b);
    ASSERT_TRUE(std::holds_alternative<Failed>(out));
    EXPECT_EQ(std::get<Failed>(out).reason_key, "att.r.image");
    EXPECT_EQ(std::get<Failed>(out).detail, "a picture of 17000 x 17000 pixels needs more than 1 GiB to decode");
  }
}

TEST(ReportAppendix, FormatsByContent) {
  struct Case {
    Bytes head;
    PictureFormat want;
  } cases[] = {
      {{0xFF, 0xD8, 0xFF, 0xE1}, PictureFormat::Jpeg},
      {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, PictureFormat::Png},
      {{'G', 'I', 'F', '8', '9', 'a'}, PictureFormat::Gif},
      {{'I', 'I', '*', 0}, PictureFormat::Tiff},
      {{'M', 'M', 0, '*'}, PictureFormat::Tiff},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, PictureFormat::WebP},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, PictureFormat::None},
      {{'B', 'M'}, PictureFormat::None},  // too short for a bitmap header
      {{'P', 'K', 3, 4}, PictureFormat::None},
  };
  for (const auto& c : cases) EXPECT_EQ(picture_format(c.head), c.want);
}

}  // namespace
}  // namespace halvoren::report_appendix
