/*
 * Runs PdfDocument from create() to finish() and reads the results back with the poppler and qpdf
 * programs, so the expectations rest on independent readers. show() turns ASCII text into glyph
 * ids, records them on the document and appends the drawing operators to a content stream. The
 * tests cover streamed pages with a late stream, failures that must leave the target alone, import
 * of an encrypted PDF, and number and string formatting. Each file test works in its own temporary
 * folder.
 */
#include "lib/pdf/pdf_document.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "lib/pdf/tests/pdf_check.hpp"
#include "lib/testing/testing.hpp"

namespace halvoren::pdf {
namespace {
namespace fs = std::filesystem;

// A parse failure is recorded by EXPECT, which does not stop the helper, so callers then receive
// null.
FacePtr noto() {
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(
      halvoren::testing::read_file_bytes("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"));
  auto f = FontFace::parse(bytes);
  EXPECT_TRUE(f.has_value());
  return f ? *f : nullptr;
}

// Draws one line of ASCII text with the face, glyph by glyph.
void show(PdfDocument& doc, ContentId where, FontId font, const std::string& text, double y) {
  std::string hex;
  const auto& face = doc.font_face(font);
  for (char ch : text) {
    auto g = face.glyph(static_cast<unsigned char>(ch));
    if (!g) continue;
    char b[8];
    // Identity-H reads two-byte codes, so every glyph takes exactly four hex digits: glyph 36
    // becomes 0024.
    std::snprintf(b, sizeof b, "%04X", *g);
    hex += b;
    // finish() subsets the font to recorded glyphs and builds ToUnicode from this text; without it
    // pdftotext could not give the words back.
    doc.use_glyph(font, *g, std::u32string(1, static_cast<char32_t>(ch)));
  }
  doc.append(where, "BT /" + doc.font_resource(font) + " 12 Tf 72 " + pdf_number(y) + " Td <" + hex + "> Tj ET");
}

TEST(PdfDocument, StreamsPagesFontsLateContentAndPassesTheCheckers) {
  halvoren::testing::TempDir dir;
  auto doc = PdfDocument::create(dir / "out.pdf", "Zażółć report");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  auto font = (*doc)->add_font(noto());
  ASSERT_TRUE(font.has_value());
  (*doc)->begin_page();
  show(**doc, (*doc)->page_content(), *font, "First page", 700);
  // The id must be reserved while page 1 is open, but it stays usable after later pages begin, as
  // the append below shows.
  ContentId late = (*doc)->reserve_late_content();
  const auto written_after_page1 = (*doc)->bytes_written();
  for (int i = 2; i <= 4; ++i) {
    (*doc)->begin_page();
    show(**doc, (*doc)->page_content(), *font, "Page " + std::to_string(i), 700);
  }
  EXPECT_GT((*doc)->bytes_written(), written_after_page1);  // earlier pages are already on disk
  show(**doc, late, *font, "Count 3", 650);
  ASSERT_FALSE(fs::exists(dir / "out.pdf"));
  auto tmp = (*doc)->temp_path();
  ASSERT_TRUE(fs::exists(tmp));
  ASSERT_TRUE((*doc)->finish().has_value());
  EXPECT_FALSE(fs::exists(tmp));
  testing::expect_valid_pdf(dir / "out.pdf");
  // The late text is drawn at y 650, under the line at 700, so it is read second; the line break
  // collapses to one space.
  EXPECT_EQ(testing::pdf_text(dir / "out.pdf", 1), "First page Count 3");
  EXPECT_EQ(testing::pdf_text(dir / "out.pdf", 4), "Page 4");
  EXPECT_EQ(testing::pdf_info_field(dir / "out.pdf", "Title"), "Zażółć report");
  EXPECT_EQ(testing::pdf_info_field(dir / "out.pdf", "Pages"), "4");
}

TEST(PdfDocument, FailuresLeaveNoFileAndRefuseCffFaces) {
  halvoren::testing::TempDir dir;
  auto missing = PdfDocument::create(dir / "no/such/folder/out.pdf", "t");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();

  // An earlier file at the target must survive a document that is dropped before finish().
  halvoren::testing::write_file_bytes(dir / "out.pdf", {'o', 'l', 'd'});
  fs::path tmp;
  {
    auto doc = PdfDocument::create(dir / "out.pdf", "t");
    ASSERT_TRUE(doc.has_value());
    (*doc)->begin_page();
    tmp = (*doc)->temp_path();
    EXPECT_TRUE(fs::exists(tmp));
  }  // dropped unfinished
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(halvoren::testing::read_file_bytes(dir / "out.pdf"), (std::vector<std::uint8_t>{'o', 'l', 'd'}));

  auto cff_bytes = std::make_shared<const std::vector<std::uint8_t>>(
      halvoren::testing::read_file_bytes("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"));
  auto cff = FontFace::parse(cff_bytes);
  // Parsing has to succeed here, so that the refusal below comes from add_font().
  ASSERT_TRUE(cff.has_value());
  EXPECT_FALSE((*cff)->has_truetype_outlines());
  auto doc = PdfDocument::create(dir / "cff.pdf", "t");
  ASSERT_TRUE(doc.has_value());
  EXPECT_FALSE((*doc)->add_font(*cff).has_value());
}

TEST(PdfDocument, ImportsThePagesOfAnotherPdfAfterTheCurrentPage) {
  halvoren::testing::TempDir dir;
  {  // the exhibit: two pages, written by this writer and rewritten by qpdf
    auto ex = PdfDocument::create(dir / "exhibit0.pdf", "exhibit");
    ASSERT_TRUE(ex.has_value());
    auto f = (*ex)->add_font(noto());
    for (const char* t : {"Exhibit alpha", "Exhibit beta"}) {
      (*ex)->begin_page();
      show(**ex, (*ex)->page_content(), *f, t, 700);
    }
    ASSERT_TRUE((*ex)->finish().has_value());
    // The user password is empty and the owner password is not, so import_pages() can open the
    // file with its default argument.
    auto q = testing::run_tool("qpdf", {"--object-streams=generate", "--encrypt", "", "owner", "256", "--",
                                        (dir / "exhibit0.pdf").string(), (dir / "exhibit.pdf").string()});
    ASSERT_TRUE(q.ok) << q.out;
  }
  auto doc = PdfDocument::create(dir / "out.pdf", "t");
  ASSERT_TRUE(doc.has_value());
  auto f = (*doc)->add_font(noto());
  (*doc)->begin_page();
  show(**doc, (*doc)->page_content(), *f, "Caption page", 700);
  auto n = (*doc)->import_pages(dir / "exhibit.pdf");
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 2u);
  (*doc)->begin_page();
  show(**doc, (*doc)->page_content(), *f, "After", 700);
  // Failed imports must leave the document usable: finish() and the text check still have to
  // succeed.
  EXPECT_FALSE((*doc)->import_pages(dir / "missing.pdf").has_value());
  halvoren::testing::write_file_bytes(dir / "junk.pdf", {'%', 'P', 'D', 'F', '-', '1'});
  EXPECT_FALSE((*doc)->import_pages(dir / "junk.pdf").has_value());
  ASSERT_TRUE((*doc)->finish().has_value());
  auto check = testing::run_tool("qpdf", {"--check", (dir / "out.pdf").string()});
  EXPECT_TRUE(check.ok) << check.out;
  EXPECT_EQ(testing::pdf_text(dir / "out.pdf"), "Caption page Exhibit alpha Exhibit beta After");
  // The caption is page 1, so the two imported pages become 2 and 3.
  EXPECT_EQ(testing::pdf_text(dir / "out.pdf", 3), "Exhibit beta");
}

TEST(PdfDocument, NumbersAndTextStrings) {
  EXPECT_EQ(pdf_number(51.02), "51.02");
  // Four decimals round this to zero, and the minus sign must go too.
  EXPECT_EQ(pdf_number(-0.00001), "0");
  EXPECT_EQ(pdf_number(10.0), "10");
  // U+1F389 lies beyond 16 bits: less 0x10000 it is 0xF389, split into the surrogates D83C and
  // DF89.
  EXPECT_EQ(pdf_text_string("A\xF0\x9F\x8E\x89"), "<FEFF0041D83CDF89>");
}

}  // namespace
}  // namespace halvoren::pdf
