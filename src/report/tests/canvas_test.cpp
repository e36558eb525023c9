/*
 * Checks the canvas's drawing functions in two ways. The first two tests read the recorded draw
 * calls to pin page breaks, spacing and the splitting of text into runs by face; the third
 * finishes the document and reads its text back from the written PDF. Positions are in millimetres
 * and y falls as the page fills, from 275 at the top. Tests that reuse a fixture clear `calls`
 * between steps, while the canvas keeps its position, page and font search state.
 */
#include <gtest/gtest.h>

#include "lib/pdf/tests/pdf_check.hpp"
#include "lib/platform/utf.hpp"
#include "src/report/tests/canvas_fixture.hpp"

namespace halvoren::report {
namespace {
using testing::CanvasFixture;

TEST(ReportCanvas, PageBreaksHeadingsFieldsAndParagraphs) {
  {  // a field at 28.0 stays, at 27.5 moves to a new page
    CanvasFixture f;
    // The test pins the break between 28.0, which still fits, and 27.5, which does not. A field
    // that stays moves y down by 5, from 28.0 to 23.0.
    f.canvas.y = 28.0f;
    draw_field(f.canvas, "Label", "Value");
    ASSERT_EQ(f.texts().size(), 2u);
    EXPECT_EQ(f.texts()[0].page_number, 1u);
    EXPECT_FLOAT_EQ(f.texts()[0].y, 28.0f);
    EXPECT_FLOAT_EQ(f.canvas.y, 23.0f);
    f.calls.clear();
    f.canvas.y = 27.5f;
    draw_field(f.canvas, "Label", "Value");
    ASSERT_EQ(f.texts().size(), 2u);
    // Label and value must move together: a break between them would leave the label alone on page
    // 1.
    for (const auto& t : f.texts()) {
      EXPECT_EQ(t.page_number, 2u);
      EXPECT_FLOAT_EQ(t.y, 275.0f);
    }
    EXPECT_EQ(f.texts()[0].text, "Label:");
    EXPECT_FLOAT_EQ(f.texts()[0].x, 18.0f);
    EXPECT_FLOAT_EQ(f.texts()[1].x, 60.0f);
    EXPECT_EQ(f.texts()[1].font, ReportFont::SemiBold);
  }
  {  // heading at 32: all on a new page
    CanvasFixture f;
    // A heading first leaves a gap of 5, so from 32 its text would stand at 27, too low to stay.
    // On the new page the gap is dropped: text at 275, the rule 6.5 lower at 268.5, and the next
    // content another 7 lower at 261.5.
    f.canvas.y = 32.0f;
    draw_heading(f.canvas, "SECTION");
    ASSERT_EQ(f.texts().size(), 1u);
    EXPECT_EQ(f.texts()[0].page_number, 2u);
    EXPECT_FLOAT_EQ(f.texts()[0].y, 275.0f);
    ASSERT_EQ(f.lines().size(), 1u);
    EXPECT_FLOAT_EQ(f.lines()[0].y, 268.5f);
    EXPECT_FLOAT_EQ(f.lines()[0].x, 18.0f);
    EXPECT_FLOAT_EQ(f.lines()[0].x2, 192.0f);
    EXPECT_FLOAT_EQ(f.canvas.y, 261.5f);
  }
  {  // heading at 34: text stays at 29, the rule goes to the next page
    CanvasFixture f;
    // 34 less the gap of 5 gives 29, which fits. The rule would then be at 29 - 6.5 = 22.5, which
    // does not, so it breaks on its own and takes the top position 275; y ends 7 below it at 268.
    f.canvas.y = 34.0f;
    draw_heading(f.canvas, "SECTION");
    EXPECT_EQ(f.texts()[0].page_number, 1u);
    EXPECT_FLOAT_EQ(f.texts()[0].y, 29.0f);
    EXPECT_EQ(f.lines()[0].page_number, 2u);
    EXPECT_FLOAT_EQ(f.lines()[0].y, 275.0f);
    EXPECT_FLOAT_EQ(f.canvas.y, 268.0f);
  }
  // `drop` is how far y falls. A line with text costs 4.8 plus a gap of 1.5, so 6.3, and an empty
  // line costs 2.5 and draws nothing. "a\n\nb" is therefore 6.3 + 2.5 + 6.3 = 15.1, and "a\n"
  // counts the empty line after its break: 6.3 + 2.5 = 8.8.
  struct Para {
    const char* text;
    float drop;
    std::size_t texts;
  } paras[] = {{"a\n\nb", 15.1f, 2}, {"a\n", 4.8f + 1.5f + 2.5f, 1}, {"", 2.5f, 0}, {"a   ", 6.3f, 1}};
  for (const auto& p : paras) {
    CanvasFixture f;
    draw_paragraph(f.canvas, p.text);
    EXPECT_NEAR(275.0f - f.canvas.y, p.drop, 1e-4) << p.text;
    EXPECT_EQ(f.texts().size(), p.texts) << p.text;
  }
  {
    CanvasFixture f;
    // A value of spaces only drops the whole field, label included, and takes no room on the page.
    draw_field(f.canvas, "Label", "   ");
    EXPECT_TRUE(f.calls.empty());
    EXPECT_FLOAT_EQ(f.canvas.y, 275.0f);
    // An empty label draws no text of its own, but the value keeps its column at 60 instead of
    // sliding to the left margin. A mono line is 4 high, one less than an ordinary field.
    draw_mono_field(f.canvas, "", "value");
    ASSERT_EQ(f.texts().size(), 1u);
    EXPECT_FLOAT_EQ(f.texts()[0].x, 60.0f);
    EXPECT_EQ(f.texts()[0].font, ReportFont::Mono);
    EXPECT_FLOAT_EQ(f.canvas.y, 271.0f);
  }
}

TEST(ReportCanvas, RunsByFaceWithFallbacksAndMarkers) {
  CanvasFixture f;
  // Greek, Cyrillic and accented Latin are all in the chosen font, so the text stays one run and
  // the search for fallback fonts, which reads candidate files, never starts.
  draw_text(f.canvas, "Plain Ελληνικά Русский łódź ğış", 10, ReportFont::Regular, 18, 200);
  EXPECT_EQ(f.texts().size(), 1u);
  EXPECT_EQ(f.canvas.fonts.fallback, FallbackState::NotLookedFor);
  EXPECT_EQ(f.canvas.fonts.candidate_reads, 0u);

  f.calls.clear();
  draw_text(f.canvas, "Latin中文", 10, ReportFont::Regular, 18, 190);
  auto t = f.texts();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].text, "Latin");
  EXPECT_EQ(t[1].text, "中文");
  EXPECT_EQ(t[1].face, RunFace::CjkFallback);
  // The second run must begin where the first ends. The expected x adds up the glyph advances, in
  // thousandths of the font size, then scales by 10 points and by 0.352778 millimetres per point.
  int units = 0;
  for (char ch : std::string("Latin")) units += f.canvas.fonts.regular_face->advance(*f.canvas.fonts.regular_face->glyph(ch));
  EXPECT_NEAR(t[1].x, 18 + units / 1000.0 * 10 * 0.352778, 1e-4);
  const auto reads = f.canvas.fonts.candidate_reads;

  f.calls.clear();
  draw_text(f.canvas, "word 中文 word", 10, ReportFont::Regular, 18, 180);
  t = f.texts();
  ASSERT_EQ(t.size(), 3u);
  // A space joins the run before it when that run's face can draw it, so the second space belongs
  // to the Chinese run. The text still returns to the chosen font at the next letter.
  EXPECT_EQ(t[0].text, "word ");
  EXPECT_EQ(t[1].text, "中文 ");
  EXPECT_EQ(t[2].text, "word");
  EXPECT_EQ(f.canvas.fonts.candidate_reads, reads);  // no second search

  f.calls.clear();
  draw_text(f.canvas, "party \U0001F389 \u2205 \uFFFD", 10, ReportFont::Regular, 18, 170);
  t = f.texts();
  // The five runs are "party ", the marker, a lone space, "∅ " and the replacement character. A
  // marker stands for exactly one character and takes no following space, unlike a run in a real
  // face.
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[1].text, "\u27E6U+1F389\u27E7");
  EXPECT_EQ(t[1].face, RunFace::Marker);
  EXPECT_EQ(t[3].text, "\u2205 ");
  EXPECT_EQ(t[3].face, RunFace::SecondFallback);
  EXPECT_EQ(t[4].text, "\uFFFD");
  EXPECT_EQ(t[4].face, RunFace::Chosen);

  f.calls.clear();
  draw_text(f.canvas, "mono \uFFFD", 8, ReportFont::Mono, 18, 160);
  t = f.texts();
  // Whether a separate run appears depends on the mono font's own glyphs, so the test asks the
  // font and accepts the matching result.
  if (f.canvas.fonts.mono_face->has_glyph(U'\uFFFD')) {  // JetBrains Mono has it
    ASSERT_EQ(t.size(), 1u);
  } else {
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1].text, "\uFFFD");
    EXPECT_EQ(t[1].face, RunFace::Replacement);
  }

  CanvasFixture bare(false, "bare.pdf");
  // With no candidates left the search ends in `NoneFound`, and the character is written as its
  // code point in the chosen font, between two ordinary runs.
  draw_text(bare.canvas, "ab中cd", 10, ReportFont::Regular, 18, 200);
  t = bare.texts();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].text, "ab");
  EXPECT_EQ(t[1].text, "\u27E6U+4E2D\u27E7");
  EXPECT_EQ(t[1].font, ReportFont::Regular);
  EXPECT_EQ(t[1].face, RunFace::Marker);
  EXPECT_EQ(t[2].text, "cd");
  EXPECT_EQ(bare.canvas.fonts.fallback, FallbackState::NoneFound);
}

// Removes the direction marks that extracted right-to-left text can carry, so Arabic and Hebrew
// lines compare equal to their source. Each mark listed is three bytes in UTF-8, which is why
// `erase` takes 3; a mark of another length would need its own count.
std::string without_embedding_marks(std::string s) {
  for (const char* m : {"\u202B", "\u202C", "\u202A", "\u200F", "\u200E"}) {
    for (std::size_t at; (at = s.find(m)) != std::string::npos;) s.erase(at, 3);
  }
  return s;
}

TEST(ReportCanvas, EvidenceInEveryScriptComesBackFromTheWrittenPdf) {
  CanvasFixture f(true, "evidence.pdf");
  const std::string long_word(200, 'l');
  const std::vector<std::string> lines = {
      "Zażółć gęślą jaźń",   "Şoför çığlık attı, ÖĞÜ", "Καλημέρα κόσμε", "Съешь же ещё этих булок",
      "电子邮件证据",        "メールの証拠です",       "مرحبا بالعالم",  "שלום עולם",
      "Invoice 发票 2024",   long_word,                "Fest \U0001F389 ∅ \uFFFD",
      "Header\tTab",
  };
  for (const auto& l : lines) draw_paragraph(f.canvas, l);
  draw_heading(f.canvas, "HEADING");
  draw_field(f.canvas, "Field", "值 value");
  draw_mono_field(f.canvas, "Mono", "0123 abc \u2192");
  // The document must be finished before it is checked and read back, as both work on the file on
  // disk.
  ASSERT_TRUE(f.doc->finish().has_value());
  const auto art = halvoren::testing::artifacts_dir();
  pdf::testing::expect_valid_pdf(f.path("evidence.pdf"), art / "report-evidence");
  const std::string text = without_embedding_marks(pdf::testing::pdf_text(f.path("evidence.pdf")));
  for (const auto& l : lines) {
    // These lines do not come back as they went in. The long word is wrapped and the emoji becomes
    // a marker, so both are looked for below in their changed form.
    if (l == long_word || l.find('\t') != std::string::npos || l.find("\U0001F389") != std::string::npos) continue;
    EXPECT_NE(text.find(l), std::string::npos) << l << "\n" << text;
  }
  // The 200-character word is wrapped at 96 columns.
  EXPECT_NE(text.find(std::string(96, 'l') + " " + std::string(96, 'l') + " " + std::string(8, 'l')),
            std::string::npos);
  EXPECT_NE(text.find("Fest \u27E6U+1F389\u27E7 ∅ \uFFFD"), std::string::npos) << text;
  EXPECT_EQ(text.find("\U0001F389"), std::string::npos);
  EXPECT_NE(text.find("值 value"), std::string::npos);
  EXPECT_NE(text.find("0123 abc \u2192"), std::string::npos) << text;
}

}  // namespace
}  // namespace halvoren::report
