// The allow-list sanitiser against hostile markup, and the walk into
// paragraphs, list rows and placeholders.
#include <gtest/gtest.h>

#include <cstring>

#include "src/evidence/message/html_view.hpp"

using namespace halvoren::reading_pane;

namespace {
// Flattens the drawn blocks into strings that a test can compare: a list row becomes its marker, a
// bar and its text, a separator becomes "<hr>", and any other block is the joined text of its
// runs.
std::vector<std::string> paragraph_texts(std::string_view html) {
  std::vector<std::string> out;
  for (const auto& b : html_blocks(*sanitize_html_document(html))) {
    std::string t = b.kind == HtmlBlock::Kind::ListRow ? b.marker + "|" : "";
    for (const auto& r : b.runs) t += r.text;
    out.push_back(b.kind == HtmlBlock::Kind::Separator ? "<hr>" : t);
  }
  return out;
}
}  // namespace

TEST(Sanitiser, HostileMarkupLeavesNothingActiveOrFetchable) {
  // One MiB, used in two attributes below, so the input is over 2 MiB before the nesting is added.
  const std::string huge(1 << 20, 'A');
  std::string html =
      "<html><head><style>body{background:url(http://evil.test/bg.png)}</style>"
      "<script>fetch('http://evil.test/x')</script><link rel=stylesheet href='http://evil.test/s.css'>"
      "<meta http-equiv=refresh content='0;url=http://evil.test/'></head>"
      "<body onload=\"alert(1)\"><p style=\"background:url('http://evil.test/p.png')\" onclick='x()'>Hello</p>"
      "<img src=x onerror=\"fetch('http://evil.test/e')\">"
      "<img src=\"data:image/png;base64,iVBORw0KGgo=\"><img src='cid:part1' alt='logo'>"
      "<img src='https://user:pw@Tracker.EXAMPLE.com:8443/p.gif?u=1'>"
      "<a href=\"javascript:alert(1)\">js</a><a href=\"java\tscript:alert(2)\">js2</a>"
      "<a href='data:text/html,<script>x</script>'>data</a><a href='vbscript:x'>vb</a>"
      "<a href='https://example.test/page'>ok</a>"
      "<iframe src='http://evil.test/f'>frame text</iframe><object data='http://evil.test/o'></object>"
      "<svg><image href='http://evil.test/s.svg'/><script>alert(3)</script></svg>"
      "<form action='http://evil.test/'><input value='in'></form>"
      "<video poster='http://evil.test/v.png'></video><!-- comment http://evil.test/c -->"
      "<p title='" + huge + "' class='" + huge + "'>after huge</p>";
  // Opens 10000 nested elements, so a sanitiser or walk that recursed without a depth limit could
  // run out of stack here.
  for (int i = 0; i < 5000; ++i) html += "<div><span>";
  html += "deep";
  for (int i = 0; i < 5000; ++i) html += "</span></div>";
  html += "</body></html>";

  const std::string out = sanitize_html(html);
  // Plain substrings, searched in the whole output including its visible text. That is why the
  // harmless text of the input must not contain any of them, and why eight letters A are enough to
  // show that a huge attribute survived.
  for (const char* bad : {"<script", "alert(", "fetch(", "javascript", "vbscript", "data:", "url(", "onload",
                          "onerror", "onclick", "style", "<iframe", "<object", "<svg", "<form", "<input", "<link",
                          "<meta", "<video", "src=", "evil.test", "comment", "AAAAAAAA"}) {
    EXPECT_EQ(out.find(bad), std::string::npos) << bad;
  }
  // Only allowed targets remain, and only as link targets.
  EXPECT_NE(out.find("href=\"https://example.test/page\""), std::string::npos);
  // Only the host is kept, in its original case: user name, password, port, path and query are all
  // dropped.
  EXPECT_NE(out.find("[blocked remote image: Tracker.EXAMPLE.com]"), std::string::npos);
  EXPECT_NE(out.find("[blocked embedded image]"), std::string::npos);
  EXPECT_NE(out.find("[inline image: logo]"), std::string::npos);
  EXPECT_NE(out.find("frame text"), std::string::npos);  // text of a removed element stays
  EXPECT_NE(out.find("after huge"), std::string::npos);
  // The nested tags alone take about 120000 bytes of input (24 for each of 5000 pairs) and the two
  // attributes 2 MiB, so the bound fails if either attribute is copied through.
  EXPECT_LT(out.size(), 200000u);
  // The walk over the bounded tree ends and draws the shallow text.
  const auto blocks = html_blocks(*sanitize_html_document(html));
  EXPECT_FALSE(blocks.empty());
}

TEST(Sanitiser, LinksAreHoverTextOnly) {
  const auto blocks = html_blocks(*sanitize_html_document(
      "<p>See <a href='https://example.test/a'>this</a> and <a href='https://example.test/b'>that</a></p>"
      "<p><a href='javascript:x'>bad</a> <a>plain</a></p>"));
  ASSERT_EQ(blocks.size(), 2u);
  // The four runs are "See ", "this", " and " and "that", so index 1 is the first link.
  ASSERT_EQ(blocks[0].runs.size(), 4u);
  EXPECT_TRUE(blocks[0].runs[1].style.underline);
  EXPECT_EQ(blocks[0].runs[1].style.colour, ColourRole::Accent);
  EXPECT_EQ(*blocks[0].runs[1].hover_text, "link (not clickable): https://example.test/a");
  // The refused target leaves no hover text, but the link text is still underlined like any other
  // link.
  EXPECT_FALSE(blocks[1].runs[0].hover_text);
  EXPECT_TRUE(blocks[1].runs[0].style.underline);
}

TEST(Sanitiser, PlaceholderTexts) {
  EXPECT_EQ(image_placeholder_text("", ""), "[image]");
  EXPECT_EQ(image_placeholder_text("   ", ""), "[image]");
  // The scheme alone makes the image remote; with no host after it the placeholder says so instead
  // of showing an empty name.
  EXPECT_EQ(image_placeholder_text("http://", ""), "[blocked remote image: unknown host]");
  EXPECT_EQ(image_placeholder_text("https://u@Host.Example:99/x?y#z", ""), "[blocked remote image: Host.Example]");
  // A bare file name and an address without a scheme both get the text that names no host.
  EXPECT_EQ(image_placeholder_text("logo.png", ""), "[blocked image]");
  EXPECT_EQ(image_placeholder_text("//cdn.test/x.png", ""), "[blocked image]");
}

TEST(HtmlWalk, BlocksAsDrawn) {
  EXPECT_EQ(paragraph_texts("<script>x()</script>visible<style>p{}</style><!-- c -->"),
            (std::vector<std::string>{"visible"}));
  EXPECT_EQ(paragraph_texts("one<br>two"), (std::vector<std::string>{"one", "two"}));
  // The nested list interrupts the first item, so its text "a" comes out as a plain paragraph,
  // then the inner row, then the outer row with its marker and no text left. Numbering continues
  // with 2 afterwards.
  EXPECT_EQ(paragraph_texts("<ol><li>a<ul><li>n</li></ul></li><li>b</li></ol>"),
            (std::vector<std::string>{"a", "\u2022|n", "1.|", "2.|b"}));
  // Each cell becomes its own block in row order, header cells included, and the caption is not
  // drawn.
  EXPECT_EQ(paragraph_texts("<table><caption>cap</caption><tr><td>1</td><td>2</td></tr><tr><td>3</td><th>4</th></tr></table>"),
            (std::vector<std::string>{"1", "2", "3", "4"}));
  // The line break and the indent inside pre collapse to one space, as in ordinary text.
  EXPECT_EQ(paragraph_texts("<pre>line one\n    line two</pre>"), (std::vector<std::string>{"line one line two"}));
  // A paragraph of blanks yields no block, while an unknown element loses only its tag and keeps
  // its text.
  EXPECT_EQ(paragraph_texts("<p>   </p><hr><blink>text</blink>"), (std::vector<std::string>{"<hr>", "text"}));
  const auto nested = html_blocks(*sanitize_html_document("<ul><li>a<ul><li>b</li></ul></li></ul>"));
  // The nested list flushes the item's text and draws its rows above the
  // outer item's own row.
  ASSERT_EQ(nested.size(), 3u);
  // Each list level adds 14: the inner row at depth two has 28, the outer row after it 14.
  EXPECT_EQ(nested[1].indent, 28.f);
  EXPECT_EQ(nested[2].indent, 14.f);
  const auto h1 = html_blocks(*sanitize_html_document("<h1>Title</h1>"));
  ASSERT_EQ(h1.size(), 1u);
  // A first-level heading is 1.6 times the base size, and 1.6 * 14 = 22.4.
  EXPECT_FLOAT_EQ(h1[0].runs[0].style.size_factor * 14.f, 22.4f);
  const auto pre = html_blocks(*sanitize_html_document("<pre>x</pre>"));
  EXPECT_TRUE(pre[0].runs[0].style.monospace);
}

TEST(HtmlCache, ParsesOncePerDistinctTextAndEvictsOldest) {
  // The counter runs for the whole process, so the test compares against its value at the start.
  const unsigned start = html_parse_count();
  cached_html_document("<p>A</p>");
  cached_html_document("<p>A</p>");
  EXPECT_EQ(html_parse_count(), start + 1);
  cached_html_document("<p>B</p>");
  cached_html_document("<p>C</p>");
  cached_html_document("<p>D</p>");
  // A, B, C and D have been parsed by now, and A still hits, so the cache holds four documents.
  cached_html_document("<p>A</p>");  // a hit does not refresh its age
  EXPECT_EQ(html_parse_count(), start + 4);
  cached_html_document("<p>E</p>");  // evicts A
  cached_html_document("<p>A</p>");
  // E is the fifth parse and A, dropped as the oldest entry, the sixth. If the earlier hit had
  // renewed A's age, B would have gone instead and the count would stop at 5.
  EXPECT_EQ(html_parse_count(), start + 6);
}

namespace {

// libstdc++'s std::hash of a string (64-bit) mixes each 8-byte block with
// an invertible step, so a second block can be chosen that brings two
// different first blocks to the same state: two bodies of equal length and
// equal std::hash, which the cache once took for one.
constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
// Its own inverse: the shift is more than half of 64 bits, so a second application cancels the
// first exactly. unmix relies on this.
std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }
std::uint64_t mix(std::uint64_t k) { return shift_mix(k * kMul) * kMul; }
// Newton's iteration. An odd number is its own inverse in the low 3 bits, and each round doubles
// the correct bits: 6, 12, 24, 48, then all 64, so six rounds are enough. For a = 3 the first
// round gives -21, and 3 * -21 = -63, which is 1 modulo 64.
std::uint64_t inverse(std::uint64_t a) {  // of an odd number mod 2^64
  std::uint64_t x = a;
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}
// Undoes the three steps of mix in reverse order, so unmix(mix(k)) is k for every k.
std::uint64_t unmix(std::uint64_t d) { return shift_mix(d * inverse(kMul)) * inverse(kMul); }
// Reads the first 8 bytes in memory order; s must have at least that many. block is the reverse.
std::uint64_t load(std::string_view s) {
  std::uint64_t v = 0;
  std::memcpy(&v, s.data(), 8);
  return v;
}
std::string block(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// Both bodies are three 8-byte blocks: an opening that differs, a middle and a shared ending.
std::pair<std::string, std::string> colliding_bodies() {
  const std::string a = "<p>AAAA ", b = "<p>BBBB ", x = "tail one", suffix = " end</p>";
  const std::size_t len = 16 + suffix.size();
  const std::uint64_t h0 = 0xc70f6907ULL ^ (len * kMul);
  // The hash states after the first block, which differ because the openings do.
  const std::uint64_t ha = (h0 ^ mix(load(a))) * kMul, hb = (h0 ^ mix(load(b))) * kMul;
  // The states meet again after the second block when ha ^ mix(x) equals hb ^ mix(y), so mix(y)
  // must be mix(x) ^ ha ^ hb. The resulting y is arbitrary bytes, not readable text.
  const std::string y = block(unmix(mix(load(x)) ^ ha ^ hb));
  return {a + x + suffix, b + y + suffix};
}

std::string blocks_text(const std::vector<HtmlBlock>& blocks) {
  std::string t;
  for (const auto& b : blocks)
    for (const auto& r : b.runs) t += r.text;
  return t;
}

}  // namespace

TEST(HtmlCache, BodiesOfEqualLengthAndStdHashEachKeepTheirOwnDocument) {
  const auto [one, two] = colliding_bodies();
  ASSERT_EQ(one.size(), two.size());
  ASSERT_NE(one, two);
  // Asserted first, because without a real collision the checks below would prove nothing about
  // the cache.
  ASSERT_EQ(std::hash<std::string_view>{}(one), std::hash<std::string_view>{}(two));
  const auto d1 = cached_html_document(html_view_key("7:100", one), one);
  const auto d2 = cached_html_document(html_view_key("7:132", two), two);
  EXPECT_NE(d1, d2);
  EXPECT_NE(blocks_text(html_blocks(*d1)).find("AAAA"), std::string::npos);
  EXPECT_NE(blocks_text(html_blocks(*d2)).find("BBBB"), std::string::npos);
  // Keyed by the body alone, too.
  EXPECT_NE(cached_html_document(one), cached_html_document(two));
  // The prepared blocks must come from the second body too, not from the one it collides with.
  EXPECT_NE(blocks_text(prepare_html(html_view_key("7:132", two), two)->blocks).find("BBBB"), std::string::npos);
  // The same body under the same key is parsed once.
  EXPECT_EQ(cached_html_document(html_view_key("7:100", one), one), d1);
}

TEST(Sanitiser, EncodedSchemesAndOddMarkup) {
  // The script scheme is spelled with a numeric reference, a named colon, leading blanks in mixed
  // case, and a leading control character; each must be recognised after decoding.
  const std::string out = sanitize_html(
      "<a href='&#106;avascript:alert(1)'>a</a><a href='javascript&colon;alert(2)'>b</a>"
      "<a href='  JaVaScRiPt:alert(3)'>c</a><a href='\x01javascript:alert(4)'>d</a>"
      "<base href='http://evil.test/'><img src='  http://Host.test/x.png  '>"
      "<table background='http://evil.test/t.png'><tr><td background='http://evil.test/c.png'>cell</td></tr></table>"
      "<font color=red face=x>font</font><noscript><img src=http://evil.test/n.png></noscript>"
      "<math><mi xlink:href='javascript:x'>m</mi></math><textarea>t</textarea>");
  EXPECT_EQ(out.find("alert"), std::string::npos) << out;
  // The image inside noscript is drawn as its placeholder; the host is text.
  std::string rest = out;
  // 33 is the length of the placeholder: 23 characters before the host, 9 for the host and the
  // closing bracket. Whatever host name remains afterwards came from an attribute.
  for (std::size_t at; (at = rest.find("[blocked remote image: evil.test]")) != std::string::npos;) rest.erase(at, 33);
  EXPECT_EQ(rest.find("evil.test"), std::string::npos) << out;
  EXPECT_EQ(out.find("background"), std::string::npos) << out;
  EXPECT_EQ(out.find("color"), std::string::npos) << out;
  // The blanks around the address are trimmed before its scheme and host are read.
  EXPECT_NE(out.find("[blocked remote image: Host.test]"), std::string::npos) << out;
  EXPECT_NE(out.find("cell"), std::string::npos);
  EXPECT_NE(out.find("font"), std::string::npos);
}
