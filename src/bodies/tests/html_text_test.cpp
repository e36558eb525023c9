#include "src/bodies/html_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "src/bodies/text_util.hpp"

namespace hb = halvoren::bodies;

namespace {

void expect_width(const std::string& text, std::size_t width) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    EXPECT_LE(hb::text_columns(line), width) << "line: " << line;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

}  // namespace

TEST(HtmlFilter, TagRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"<p>see <a href=\"http://x.test/\" title=t>the site</a></p>", "<p>see <span>the site</span></p>"},
      {"a<img src=\"x.png\" alt=\"ALT\">b</img>c", "abc"},
      {"x<SCRIPT type=\"text/javascript\">alert('<b>')</script >y", "xy"},
      {"x<style>p{}</STYLE>y", "xy"},
      {"x<script>never closed", "x<script>never closed"},
      {"x</script>y", "x</script>y"},
      {"a < b", "a < b"},
      {"<img/>and<a/>", "<img/>and<a/>"},
      {"</>x", "</>x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hb::filter_html_markup(c.in), c.out) << c.in;
}

TEST(HtmlToText, LinksImagesAndScriptsLeaveOnlyText) {
  const std::string out =
      hb::html_to_text("<p>Read <a href=\"https://evil.example/payload\">two words</a> now.<img src=\"cid:1\" alt=\"Logo\"></p>"
                       "<SCRIPT language=js>var secret=1;</SCRIPT><style>.x{color:red}</style>",
                       96);
  EXPECT_EQ(out, "Read two words now.");
  EXPECT_EQ(out.find("evil"), std::string::npos);
  EXPECT_EQ(out.find("Logo"), std::string::npos);
  EXPECT_EQ(out.find("secret"), std::string::npos);
}

TEST(HtmlToText, UnterminatedScriptStaysForTheRenderer) {
  // The parser treats the rest as script text, which the renderer does not show.
  const std::string out = hb::html_to_text("<p>before</p><script>var x = 1; <p>after</p>", 96);
  EXPECT_EQ(out.find("var x"), std::string::npos);
  EXPECT_NE(out.find("before"), std::string::npos);
}

TEST(HtmlToText, StrayLessThanIsText) { EXPECT_EQ(hb::html_to_text("1 < 2 and 3", 96), "1 < 2 and 3"); }

TEST(HtmlToText, EmptyInput) {
  EXPECT_EQ(hb::html_to_text("", 96), "");
  EXPECT_EQ(hb::html_to_single_line(""), "");
}

TEST(HtmlToText, BlocksListsQuotesAndWidth) {
  const std::string html =
      "<h1>Heading</h1><p>A paragraph that is long enough to be wrapped at forty columns for sure.</p>"
      "<ul><li>one</li><li>two<ol start=\"3\"><li>three</li></ol></li></ul>"
      "<blockquote>quoted</blockquote><p>a<br>b</p><p>averyveryveryveryveryveryveryveryveryverylongword</p>";
  const std::string out = hb::html_to_text(html, 40);
  EXPECT_EQ(out,
            "Heading\n\n"
            "A paragraph that is long enough to be\n"
            "wrapped at forty columns for sure.\n\n"
            "* one\n"
            "* two\n"
            "  3. three\n\n"
            "> quoted\n\n"
            "a\nb\n\n"
            "averyveryveryveryveryveryveryveryveryver\n"
            "ylongword");
  expect_width(out, 40);
}

TEST(HtmlToText, EntitiesAndWhiteSpace) {
  EXPECT_EQ(hb::html_to_text("<p>caf&eacute; &amp;  &lt;tag&gt;\n  spaced</p>", 96), "café & <tag> spaced");
  EXPECT_EQ(hb::html_to_text("<pre>  keep   this\n    indent</pre>", 96), "  keep   this\n    indent");
}

TEST(HtmlToText, TablesAreDrawnWithinTheWidth) {
  const std::string html =
      "<table><tr><th>Name</th><th>Note</th></tr><tr><td>alpha</td><td>a long note that has to wrap inside "
      "its cell because the table is narrow</td></tr></table>";
  const std::string out = hb::html_to_text(html, 40);
  expect_width(out, 40);
  EXPECT_TRUE(out.starts_with("+-")) << out;
  EXPECT_NE(out.find("| alpha"), std::string::npos) << out;
  EXPECT_NE(out.find("Name"), std::string::npos);
}

TEST(HtmlToText, WhatTheViewAddsIsAscii) {
  // Borders, rules, bullets and the rest the view draws itself are ASCII,
  // which every font it draws with holds: for ASCII content the whole text
  // is ASCII (the box-drawing block would draw as missing-glyph boxes).
  const std::string html =
      "<h1>Title</h1><table border=1><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>2</td></tr></table><hr>"
      "<ul><li>one</li><li>two</li></ul><ol><li>x</li></ol><blockquote>q</blockquote><pre>p</pre>";
  const std::string out = hb::html_to_text(html, 60);
  for (const char c : out) EXPECT_LT(static_cast<unsigned char>(c), 0x80u) << out;
  EXPECT_NE(out.find("+---"), std::string::npos) << out;
}

TEST(HtmlToText, WideCharactersCountTwoColumns) {
  const std::string out = hb::html_to_text("<p>日本語のテキストはここにあります</p>", 10);
  EXPECT_EQ(out, "日本語のテ\nキストはこ\nこにありま\nす");
}

TEST(HtmlSingleLine, DropsBordersAndBlankRuns) {
  const std::string table = hb::html_to_single_line("<table><tr><td>cell one</td><td>cell two</td></tr></table>");
  EXPECT_EQ(table.find("\u2500"), std::string::npos);
  EXPECT_NE(table.find("cell one"), std::string::npos);
  EXPECT_NE(table.find("cell two"), std::string::npos);
  const std::string blanks = hb::html_to_single_line("<p>a</p><br><br><br><br><br><p>b</p>");
  EXPECT_EQ(blanks, "a\n\n\nb");
  EXPECT_FALSE(blanks.ends_with("\n"));
  const std::string five = hb::html_to_single_line("<p>a</p><p></p><p></p><p></p><p></p><p></p><p>b</p>");
  EXPECT_EQ(five, "a\n\nb");
}

TEST(HtmlToText, DeepNestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "bottom";
  const std::string out = hb::html_to_text(deep, 96);
  EXPECT_EQ(out, "bottom");
  std::string bold;
  for (int i = 0; i < 50000; ++i) bold += "<b><i>";
  bold += "x";
  EXPECT_EQ(hb::html_to_text(bold, 96), "x");
  // Unclosed list items and paragraphs are not deep nesting.
  std::string items = "<ul>";
  for (int i = 0; i < 1000; ++i) items += "<li>item" + std::to_string(i);
  items += "</ul>";
  const std::string list = hb::html_to_text(items, 96);
  EXPECT_NE(list.find("* item999"), std::string::npos);
  EXPECT_NE(list.find("* item300"), std::string::npos);
}

TEST(HtmlNesting, LimitKeepsTextAndDropsOnlyDeepTags) {
  std::string deep;
  for (std::size_t i = 0; i < hb::kMaxHtmlNesting + 10; ++i) deep += "<span>";
  deep += "t";
  for (std::size_t i = 0; i < hb::kMaxHtmlNesting + 10; ++i) deep += "</span>";
  deep += "<p>after</p>";
  const std::string limited = hb::limit_html_nesting(deep);
  std::size_t opens = 0;
  for (std::size_t p = limited.find("<span>"); p != std::string::npos; p = limited.find("<span>", p + 1)) ++opens;
  EXPECT_EQ(opens, hb::kMaxHtmlNesting);
  EXPECT_NE(limited.find("t</span>"), std::string::npos);
  EXPECT_TRUE(limited.ends_with("<p>after</p>"));
  const std::string plain = "<p>a<br>b<!-- <div><div> -->c</p>";
  EXPECT_EQ(hb::limit_html_nesting(plain), plain);
}
