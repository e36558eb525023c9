#include "src/bodies/rtf_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hb = halvoren::bodies;

namespace {

std::vector<std::uint8_t> b(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }
std::string plain(std::string_view rtf) { return hb::rtf_to_text(b(rtf), false); }
std::string html(std::string_view rtf) { return hb::rtf_to_text(b(rtf), true); }

}  // namespace

TEST(RtfCodePage, FromAnsicpg) {
  EXPECT_EQ(hb::rtf_code_page(b("{\\rtf1\\ansi\\ansicpg1251 x}")).label, "windows-1251");
  EXPECT_EQ(hb::rtf_code_page(b("{\\rtf1\\ansi x}")).label, "windows-1252");
  EXPECT_EQ(hb::rtf_code_page(b("{\\rtf1\\ansicpg65001 x}")).label, "utf-8");
  EXPECT_EQ(hb::rtf_code_page(b("{\\rtf1\\ansicpg10000 x}")).label, "macintosh");
  EXPECT_EQ(hb::rtf_code_page(b("{\\rtf1\\ansicpg949 x}")).label, "euc-kr");
  // The double-byte code pages are found by number.
  EXPECT_EQ(hb::rtf_code_page(b("{\\rtf1\\ansicpg932 x}")).label, "shift_jis");
  EXPECT_EQ(hb::rtf_code_page(b("{\\rtf1\\ansicpg936 x}")).label, "gb2312");
  EXPECT_EQ(hb::rtf_code_page(b("{\\rtf1\\ansicpg950 x}")).label, "big5");
  EXPECT_EQ(hb::rtf_code_page(b("{\\rtf1\\ansicpg437 x}")).label, "windows-1252");
  EXPECT_EQ(hb::rtf_code_page(b("{\\rtf1\\ansicpg x}")).label, "windows-1252");
  std::string late(5000, ' ');
  late += "\\ansicpg1251";
  EXPECT_EQ(hb::rtf_code_page(b(late)).label, "windows-1252");
}

TEST(RtfText, CodePageEscapes) {
  EXPECT_EQ(plain("{\\rtf1\\ansi\\ansicpg1251 \\'c0\\'e1}"), "\u0410\u0431");
  EXPECT_EQ(plain("{\\rtf1\\ansi \\'c0\\'e1}"), "\u00C0\u00E1");
  EXPECT_EQ(hb::decode_rtf_byte(0xC0, *hb::encoding_for_code_page(1251)), U'\u0410');
  EXPECT_EQ(hb::decode_rtf_byte(0x41, *hb::encoding_for_code_page(932)), U'A');
  EXPECT_EQ(hb::decode_rtf_byte(0x82, *hb::encoding_for_code_page(932)), U'\uFFFD');
}

TEST(RtfText, MultiByteCodePagesDecodeWholeCharacters) {
  // UTF-8 bytes written as two escapes are one character.
  EXPECT_EQ(plain("{\\rtf1\\ansicpg65001 \\'c3\\'a9}"), "\u00E9");
  // Shift_JIS: hiragana A (82 A0) and a kanji whose trail byte is a letter (8C 61).
  EXPECT_EQ(plain("{\\rtf1\\ansi\\ansicpg932 \\'82\\'a0\\'8ca}"), "\u3042\u5F84");
  // GBK and Big5.
  EXPECT_EQ(plain("{\\rtf1\\ansicpg936 \\'d6\\'d0\\'ce\\'c4}"), "\u4E2D\u6587");
  EXPECT_EQ(plain("{\\rtf1\\ansicpg950 \\'a4\\'a4}"), "\u4E2D");
  // Korean.
  EXPECT_EQ(plain("{\\rtf1\\ansicpg949 \\'c7\\'d1}"), "\uD55C");
  // A lead byte cut off by a control word becomes one U+FFFD.
  EXPECT_EQ(plain("{\\rtf1\\ansicpg932 \\'82\\par x}"), "\uFFFD\nx");
  // A line break inside the pair does not split it.
  EXPECT_EQ(plain("{\\rtf1\\ansicpg932 \\'82\r\n\\'a0}"), "\u3042");
}

TEST(RtfText, FontCharsetSelectsTheCodePage) {
  const std::string doc =
      "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}"
      "{\\f1\\fnil\\fcharset204 Arial Cyr;}{\\f2\\fnil\\fcharset128 MS Gothic;}}"
      "\\pard\\f0 caf\\'e9 {\\f1\\'cf\\'f0\\'e8\\'e2\\'e5\\'f2} \\f2\\'82\\'a0\\plain\\'e9\\par}";
  EXPECT_EQ(plain(doc), "caf\u00E9 \u041F\u0440\u0438\u0432\u0435\u0442 \u3042\u00E9\n");
  // \cpg in a font entry overrides its charset.
  EXPECT_EQ(plain("{\\rtf1\\ansi{\\fonttbl{\\f0\\fcharset0\\cpg1251 X;}}\\f0\\'c0}"), "\u0410");
  // The default font's charset applies without any \f in the body.
  EXPECT_EQ(plain("{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fcharset204 X;}}\\'c0}"), "\u0410");
}

TEST(RtfText, UnicodeEscapes) {
  EXPECT_EQ(plain("{\\rtf1 \\u8364?x}"), "\u20ACx");
  EXPECT_EQ(plain("{\\rtf1 \\uc0\\u8364?x}"), "\u20AC?x");
  EXPECT_EQ(plain("{\\rtf1 \\u-4064?}"), "\uF020");
  EXPECT_EQ(plain("{\\rtf1 \\uc1\\u1041\\'c1b}"), "\u0411b");
  // Cyrillic and CJK written as \u only.
  EXPECT_EQ(plain("{\\rtf1\\ansi \\u1055?\\u1088?\\u1080?\\u1074?\\u1077?\\u1090?}"), "\u041F\u0440\u0438\u0432\u0435\u0442");
  EXPECT_EQ(plain("{\\rtf1\\ansi\\uc2 \\u26085\\'93\\'fa\\u26412\\'96\\'7b}"), "\u65E5\u672C");
  // A surrogate pair written as two \u words is one character.
  EXPECT_EQ(plain("{\\rtf1 \\u-10179?\\u-8704?}"), "\U0001F600");
  // A lone surrogate is dropped.
  EXPECT_EQ(plain("{\\rtf1 \\u-10179?x}"), "x");
  // A group end inside the fallback ends the skipping, not the group count.
  EXPECT_EQ(plain("{\\rtf1 {\\u8364}x}"), "\u20ACx");
}

TEST(RtfText, DestinationsAndStars) {
  EXPECT_EQ(plain("{\\rtf1{\\*\\unknown hidden}shown}"), "shown");
  EXPECT_EQ(plain("{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0;}{\\info{\\title t}}x}"), "x");
  EXPECT_EQ(html("{\\rtf1{\\*\\htmltag64 <p>}x}"), "<p>x");
  EXPECT_EQ(plain("{\\rtf1 \\bin3 {}}x}"), "x");
  EXPECT_EQ(plain("{\\rtf1 a}ignored"), "a");
  EXPECT_EQ(plain("{\\rtf1 \\{\\}\\\\\\~\\-\\_}"), "{}\\\u00A0--");
  EXPECT_EQ(plain("{\\rtf1 \\lquote\\rquote\\ldblquote\\rdblquote\\emdash\\endash\\bullet\\tab.}"), "''\"\"--*\t.");
  EXPECT_EQ(plain("{\\rtf1 a\\par b}"), "a\nb");
  EXPECT_EQ(html("{\\rtf1 a\\par b}"), "ab");
  EXPECT_EQ(html("{\\rtf1 {\\htmlrtf x\\htmlrtf0 y}}"), "y");
  // Overflowing parameter: no parameter (uc back to 1), digits consumed.
  EXPECT_EQ(plain("{\\rtf1 \\uc0\\uc99999999999 \\u65?B}"), "AB");
}

TEST(RtfText, EachSkippedDestinationHidesItsGroupAndNoOtherWordDoes) {
  for (const std::string word :
       {"pict", "info", "object", "revtbl", "fonttbl", "rsidtbl", "filetbl", "fldinst", "colortbl", "mhtmltag",
        "xmlnstbl", "listtable", "generator", "themedata", "datastore", "stylesheet", "latentstyles",
        "listoverridetable", "colorschememapping"}) {
    EXPECT_EQ(plain("{\\rtf1{\\" + word + " hidden}shown}"), "shown") << word;
    EXPECT_EQ(plain("{\\rtf1{\\" + word + "12 hidden}shown}"), "shown") << word;
    // A word that is one letter short or one letter longer is no destination.
    EXPECT_EQ(plain("{\\rtf1{\\" + word.substr(0, word.size() - 1) + " kept}shown}"), "keptshown") << word;
    EXPECT_EQ(plain("{\\rtf1{\\" + word + "x kept}shown}"), "keptshown") << word;
  }
  // The words the tokenizer writes text for, and near misses of them.
  EXPECT_EQ(plain("{\\rtf1 a\\line b\\nonbreakingspace c\\pa d\\lines e\\bulletx f\\tabs g\\plain h}"),
            "a\nb\u00A0cdefgh");
}

TEST(RtfBodyChoice, HtmlAndPlainModes) {
  const std::string fromhtml =
      "{\\rtf1\\ansi\\fromhtml1 {\\*\\htmltag19 <html>}{\\*\\htmltag50 <body>}\\htmlrtf {\\f0 x}\\htmlrtf0 Hi"
      "{\\*\\htmltag58 </body>}}";
  auto body = hb::extract_rtf_body(b(fromhtml));
  ASSERT_TRUE(body.html);
  EXPECT_EQ(*body.html, "<html><body>Hi</body>");
  EXPECT_TRUE(body.text.empty());

  auto plain_body = hb::extract_rtf_body(b("{\\rtf1 Hello\\par World}"));
  EXPECT_FALSE(plain_body.html);
  EXPECT_EQ(plain_body.text, "Hello\nWorld");

  // A \fromhtml body whose HTML-mode output is mostly control characters falls back.
  std::string noisy = "{\\rtf1\\fromhtml1 \\htmlrtf0 ";
  for (int i = 0; i < 20; ++i) noisy += "\\'01";
  noisy += "ab}";
  auto fallback = hb::extract_rtf_body(b(noisy));
  EXPECT_FALSE(fallback.html);
  EXPECT_TRUE(fallback.text.empty());  // unreadable, 2 letters after cleaning

  // Unreadable but with enough letters: cleaned text.
  std::string mixed = "{\\rtf1 ";
  for (int i = 0; i < 10; ++i) mixed += "\\'01\\'02";
  mixed += "abcdefghijklmnopqrstuvwxyz}";
  auto cleaned = hb::extract_rtf_body(b(mixed));
  EXPECT_EQ(cleaned.text, "abcdefghijklmnopqrstuvwxyz");

  // \fromhtml at offset 2039 is found, at 2040 it is not.
  std::string at2039 = "{\\rtf1" + std::string(2039 - 6, ' ') + "\\fromhtml1 {\\*\\htmltag <b>}}";
  EXPECT_TRUE(hb::extract_rtf_body(b(at2039)).html);
  std::string at2040 = "{\\rtf1" + std::string(2040 - 6, ' ') + "\\fromhtml1 {\\*\\htmltag <b>}}";
  EXPECT_FALSE(hb::extract_rtf_body(b(at2040)).html);
}

TEST(RtfBodyChoice, CyrillicAndCjkBodiesAreNotEmptied) {
  // Byte by byte, every character here would be a replacement character and
  // the body rejected as unreadable.
  std::string jp = "{\\rtf1\\ansi\\ansicpg932 ";
  for (int i = 0; i < 20; ++i) jp += "\\'93\\'fa\\'96\\'7b";
  jp += "}";
  auto body = hb::extract_rtf_body(b(jp));
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "\u65E5\u672C";
  EXPECT_EQ(body.text, expected);

  std::string ru = "{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2}";
  EXPECT_EQ(hb::extract_rtf_body(b(ru)).text, "\u041F\u0440\u0438\u0432\u0435\u0442");
}

TEST(RtfDiagnostics, DescribeShowsStructureNotText) {
  const std::string doc = "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\pard Hello\\par}";
  const std::string d = hb::describe_rtf_decode(b(doc));
  EXPECT_EQ(d,
            "  is_from_html      : false\n"
            "  html-mode chars   : 5 (plausible=true)\n"
            "  plain-mode chars  : 6 (plausible=true)\n"
            "  sanitized alnum   : 5\n"
            "  structure skeleton (noise groups collapsed, literal text -> [Nc], no body content):\n"
            "    {\\rtfN\\ansi{\\fonttbl\u2026}\\pard[5c]\\par}\n");
  EXPECT_EQ(d.find("Hello"), std::string::npos);
  // Starred groups collapse; the skeleton is capped.
  const std::string starred = hb::describe_rtf_decode(b("{\\rtf1{\\*\\x secret}{\\*{a}}}"));
  EXPECT_NE(starred.find("{\\*\\x\u2026}{\\*\\?\u2026}}"), std::string::npos);
  std::string big = "{\\rtf1";
  for (int i = 0; i < 5000; ++i) big += "\\b x";
  EXPECT_LT(hb::describe_rtf_decode(b(big)).size(), 5600u);
}

TEST(RtfText, HostileInputStaysBounded) {
  std::string deep(100000, '{');
  deep += "x";
  EXPECT_EQ(plain(deep), "x");
  std::string backslashes(10000, '\\');
  (void)plain(backslashes);
  EXPECT_EQ(plain("\\"), "");
  EXPECT_EQ(plain("{\\rtf1 \\'"), "");
  EXPECT_EQ(plain("{\\rtf1 \\'4"), "4");
  EXPECT_EQ(plain("{\\rtf1 \\bin999999 x"), "");
}
