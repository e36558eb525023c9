#include "src/bodies/message_body.hpp"

#include <gtest/gtest.h>

#include "src/bodies/codepage.hpp"
#include "src/bodies/compressed_rtf.hpp"

namespace hb = halvoren::bodies;
namespace prop = halvoren::bodies::prop;

namespace {

std::vector<std::uint8_t> b(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }
std::vector<std::uint8_t> rtf_blob(std::string_view rtf) { return hb::wrap_uncompressed_rtf(b(rtf)); }

const char* kHtmlRtf =
    "{\\rtf1\\ansi\\fromhtml1 {\\*\\htmltag19 <html>}{\\*\\htmltag50 <body>}{\\*\\htmltag <p>}Hello "
    "{\\*\\htmltag <a href=\"http://x.test\">}link{\\*\\htmltag </a>}{\\*\\htmltag </p>}{\\*\\htmltag58 </body>}}";

}  // namespace

TEST(CodePageText, TableAndByteOrderMarks) {
  EXPECT_EQ(hb::decode_codepage_text(b("\xcf\xf0\xe8"), 1251), "\u041F\u0440\u0438");
  EXPECT_EQ(hb::decode_codepage_text(b("\xd0"), 28599), "\u011E");   // iso-8859-9 is windows-1254
  EXPECT_EQ(hb::decode_codepage_text(b("\x80"), 28591), "\u20AC");   // iso-8859-1 is windows-1252
  EXPECT_EQ(hb::decode_codepage_text(b("\x80"), 20127), "\u20AC");   // us-ascii too
  EXPECT_EQ(hb::decode_codepage_text(b("caf\xc3\xa9"), 65000), "caf\u00E9");  // UTF-7 reads as UTF-8
  EXPECT_EQ(hb::decode_codepage_text(b("\xef\xbb\xbf" "abc"), 1251), "abc");
  EXPECT_EQ(hb::decode_codepage_text(std::vector<std::uint8_t>{0xFF, 0xFE, 'A', 0, 'B', 0}, 1252), "AB");
  EXPECT_EQ(hb::decode_codepage_text(std::vector<std::uint8_t>{0xFE, 0xFF, 0, 'A'}, 1252), "A");
  EXPECT_EQ(hb::decode_codepage_text(b("\x82\xa0"), 932), "\u3042");
  EXPECT_EQ(hb::decode_codepage_text(b("\xd6\xd0"), 936), "\u4E2D");
  EXPECT_EQ(hb::decode_codepage_text(b("\xc7\xd1"), 949), "\uD55C");
  EXPECT_EQ(hb::decode_codepage_text(b("\xa4\xa4"), 950), "\u4E2D");
  EXPECT_EQ(hb::decode_codepage_text(b("\xf0"), 20866), "\u041F");   // koi8-r
  EXPECT_EQ(hb::decode_codepage_text(b("a\xff" "b"), 65001), "a\uFFFDb");
  EXPECT_EQ(hb::decode_codepage_text(b("\xa4"), 28605), "\u20AC");
}

TEST(CodePageText, EveryKnownCodePageHasAConverter) {
  for (std::uint32_t cp : hb::known_code_pages()) {
    const auto enc = hb::encoding_for_code_page(cp);
    ASSERT_TRUE(enc) << cp;
    EXPECT_TRUE(hb::encoding_is_supported(*enc)) << cp << " " << enc->icu_name;
  }
}

TEST(MessageHtmlBody, Precedence) {
  hb::MessagePropertyTable empty_html;
  empty_html.set_text(prop::kHtml, "").set_bytes(prop::kRtfCompressed, rtf_blob(kHtmlRtf));
  EXPECT_EQ(hb::message_html_body(empty_html), "");

  hb::MessagePropertyTable bytes_1251;
  bytes_1251.set_bytes(prop::kHtml, b("<p>\xcf</p>")).set_integer32(prop::kInternetCodepage, 1251);
  EXPECT_EQ(hb::message_html_body(bytes_1251), "<p>\u041F</p>");

  hb::MessagePropertyTable bytes_default;
  bytes_default.set_bytes(prop::kHtml, b("<p>\xd0\x9f</p>"));
  EXPECT_EQ(hb::message_html_body(bytes_default), "<p>\u041F</p>");

  hb::MessagePropertyTable bom;
  bom.set_bytes(prop::kHtml, b("\xef\xbb\xbf<p>x</p>")).set_integer32(prop::kInternetCodepage, 1251);
  EXPECT_EQ(hb::message_html_body(bom), "<p>x</p>");

  hb::MessagePropertyTable from_rtf;
  from_rtf.set_other(prop::kHtml).set_bytes(prop::kRtfCompressed, rtf_blob(kHtmlRtf));
  EXPECT_EQ(hb::message_html_body(from_rtf), "<html><body><p>Hello <a href=\"http://x.test\">link</a></p></body>");

  hb::MessagePropertyTable body_html;
  body_html.set_text(prop::kBody, " \n<p>hi</p><body>");
  EXPECT_EQ(hb::message_html_body(body_html), " \n<p>hi</p><body>");

  hb::MessagePropertyTable body_plain;
  body_plain.set_text(prop::kBody, "Hello <html>");
  EXPECT_EQ(hb::message_html_body(body_plain), "");
}

TEST(LooksLikeHtml, Rules) {
  EXPECT_TRUE(hb::looks_like_html(" \n<p>para</p><body>"));
  EXPECT_FALSE(hb::looks_like_html("word then <html>"));
  EXPECT_TRUE(hb::looks_like_html("<!DOCTYPE HTML><p>"));
  EXPECT_TRUE(hb::looks_like_html("\uFEFF\uFEFF\u3000<html>"));
  EXPECT_FALSE(hb::looks_like_html(""));
  EXPECT_FALSE(hb::looks_like_html("   \n\t"));
  EXPECT_FALSE(hb::looks_like_html("<p>" + std::string(5000, 'x') + "<html>"));
  EXPECT_TRUE(hb::looks_like_html("<head>" + std::string(5000, 'x')));
}

TEST(RenderedBody, FromRtfOnly) {
  hb::MessagePropertyTable no_rtf;
  no_rtf.set_text(prop::kBody, "text").set_text(prop::kHtml, "<p>x</p>");
  EXPECT_FALSE(hb::rendered_body_text(no_rtf));

  hb::MessagePropertyTable html_rtf;
  html_rtf.set_bytes(prop::kRtfCompressed, rtf_blob(kHtmlRtf));
  auto r = hb::rendered_body_text(html_rtf);
  ASSERT_TRUE(r);
  EXPECT_EQ(hb::preview_body_text(html_rtf)->text, r->text);
  EXPECT_EQ(r->text, "Hello link");
  EXPECT_EQ(r->source_label, "HTML (rendered to text)");

  hb::MessagePropertyTable plain_rtf;
  plain_rtf.set_bytes(prop::kRtfCompressed, rtf_blob("{\\rtf1 Plain\\par text}"));
  r = hb::rendered_body_text(plain_rtf);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "Plain\ntext");
  EXPECT_EQ(r->source_label, "RTF (rendered to text)");

  hb::MessagePropertyTable empty_rtf;
  empty_rtf.set_bytes(prop::kRtfCompressed, rtf_blob("{\\rtf1 {\\fonttbl x}}"));
  EXPECT_FALSE(hb::rendered_body_text(empty_rtf));

  hb::MessagePropertyTable not_bytes;
  not_bytes.set_text(prop::kRtfCompressed, "{\\rtf1 x}");
  EXPECT_FALSE(hb::rendered_body_text(not_bytes));

  hb::MessagePropertyTable garbage;
  garbage.set_bytes(prop::kRtfCompressed, b("not a stream at all"));
  EXPECT_FALSE(hb::rendered_body_text(garbage));
}

TEST(RtfBodyRead, DamagedStreamKeepsTextAndReportsWhy) {
  // The published example with one CRC byte changed: the text is still read,
  // the finding is kept for the diagnostics.
  std::vector<std::uint8_t> blob = {0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1,
                                    0xc5, 0xc7, 0xa7, 0x03, 0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32,
                                    0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20, 0x68, 0x65, 0x6c, 0x09, 0x00, 0x20, 0x62,
                                    0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f, 0xa0};
  hb::MessagePropertyTable good;
  good.set_bytes(prop::kRtfCompressed, blob);
  auto ok = hb::read_rtf_body(good);
  ASSERT_TRUE(ok.body);
  EXPECT_EQ(ok.body->text, "hello world");
  EXPECT_FALSE(ok.stream_error);

  blob[12] ^= 0x55;
  hb::MessagePropertyTable bad;
  bad.set_bytes(prop::kRtfCompressed, blob);
  auto read = hb::read_rtf_body(bad);
  ASSERT_TRUE(read.body);
  EXPECT_EQ(read.body->text, "hello world");
  ASSERT_TRUE(read.stream_error);
  EXPECT_EQ(read.stream_error->fault, hb::RtfStreamFault::CrcMismatch);
}
