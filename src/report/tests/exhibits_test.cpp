// Reports with attachments written through write_report_pdf with the
// default sections, from a writer-built store read through the evidence
// source the window uses: exhibit files and manifest.csv, PDF exhibits'
// pages right after their caption page under the import's rules, pictures
// placed as JPEG images, and the checks of qpdf, pdffonts, pdftotext,
// pdfinfo, pdfimages and sha256sum.
#include <gtest/gtest.h>

#include <stb_image_write.h>

#include <fstream>
#include <sstream>
#include <tuple>

#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/report/report_sections.hpp"
#include "src/report/tests/report_checks.hpp"
#include "src/report/tests/report_gather.hpp"
#include "src/report/words.hpp"

namespace halvoren::report {
namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace halvoren::report::testing;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Callback for the stb image writers, which may hand over one image in many pieces, so each call
// appends. `ctx` must point to the `Bytes` that collects the output.
void append_out(void* ctx, void* data, int size) {
  auto* out = static_cast<Bytes*>(ctx);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

// A PDF of `pages` pages drawn with the report's own fonts.
Bytes numbered_pdf(const fs::path& path, int pages) {
  auto doc = pdf::PdfDocument::create(path, "Exhibit");
  EXPECT_TRUE(doc);
  (*doc)->begin_page();
  auto fonts = load_report_fonts(**doc);
  EXPECT_TRUE(fonts);
  ReportCanvas c = new_report_canvas(std::move(*fonts), **doc, 0);
  for (int i = 1; i <= pages; ++i) {
    // The first page is already open from `begin_page`, so a new one is started only from the
    // second on; otherwise the PDF would begin with a blank page and have one too many.
    if (i > 1) new_page(c);
    draw_text(c, "Exhibit page " + std::to_string(i), 12, ReportFont::Regular, 20, 250);
  }
  // Finishing comes before reading the path back, since the returned bytes must be the complete
  // file.
  EXPECT_TRUE((*doc)->finish());
  return halvoren::testing::read_file_bytes(path);
}

Bytes transparent_png(int w, int h) {
  // The cast makes the whole product `size_t`, so large sizes do not overflow `int`. Four bytes
  // per pixel must agree with the channel count and the row stride `w * 4` given to the writer.
  Bytes px(static_cast<std::size_t>(w) * h * 4, 0);
  for (std::size_t i = 0; i < px.size(); i += 4) px[i] = 255;  // red, alpha 0
  Bytes out;
  stbi_write_png_to_func(append_out, &out, w, h, 4, px.data(), w * 4);
  return out;
}

// A JPEG of w x h whose EXIF says orientation 6 (turned 90 degrees).
Bytes jpeg_with_orientation(int w, int h, std::uint8_t orientation) {
  Bytes px(static_cast<std::size_t>(w) * h * 3);
  // The cast wraps at 256, which gives a repeating pattern instead of one flat colour.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7);
  Bytes jpg;
  stbi_write_jpg_to_func(append_out, &jpg, w, h, 3, px.data(), 50);
  const Bytes app1 = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 0x2A, 0, 0, 0, 8, 0, 1,
                      0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, orientation, 0, 0, 0, 0, 0, 0};
  // A JPEG starts with a two-byte marker that must stay first, so the EXIF segment goes in right
  // behind it, ahead of everything the writer produced.
  jpg.insert(jpg.begin() + 2, app1.begin(), app1.end());
  return jpg;
}

// (width, height, encoding) of every image pdfimages lists.
std::vector<std::tuple<int, int, std::string>> listed_images(const fs::path& pdf) {
  auto r = run_tool("pdfimages", {"-list", pdf.string()});
  std::vector<std::tuple<int, int, std::string>> out;
  std::istringstream in(r.out);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // The first two lines are the column names and the rule under them, not images.
    if (++n <= 2) continue;
    std::istringstream f(line);
    std::string page, num, type, color, comp, bpc, enc;
    int w = 0, h = 0;
    // The columns are read by position, so those before the encoding must all be taken even though
    // just three values are kept.
    f >> page >> num >> type >> w >> h >> color >> comp >> bpc >> enc;
    out.emplace_back(w, h, enc);
  }
  return out;
}

std::string qpdf_json(const fs::path& pdf) { return run_tool("qpdf", {"--json", pdf.string()}).out; }

// Pages of pdfinfo: "Page    3 size: 300 x 200 pts" and "Page    3 rot:  90".
std::string page_info(const fs::path& pdf, std::size_t page) {
  // pdfinfo counts pages from 1, while `page_with` gives indexes from 0, so callers add 1.
  // Collapsing the white space turns the padded columns into text such as "rot: 90" that can be
  // searched for.
  auto r = run_tool("pdfinfo", {"-f", std::to_string(page), "-l", std::to_string(page), pdf.string()});
  return halvoren::testing::collapse_white_space(r.out);
}

// Returns the index, from 0, of the first page at or after `from` that holds the text, or
// `pages.size()` when none does. Check the result before using it as an index; one test uses the
// not-found value to show that a caption is absent.
std::size_t page_with(const std::vector<std::string>& pages, const std::string& text, std::size_t from = 0) {
  for (std::size_t i = from; i < pages.size(); ++i)
    if (pages[i].find(text) != std::string::npos) return i;
  return pages.size();
}

// Saves small pictures of the pages for a person to look at. `first` and `last` count from 1, and
// the tool's result is not checked, so a failed rendering does not fail the test.
void keep_pages(const fs::path& pdf, const std::string& name, std::size_t first, std::size_t last) {
  const fs::path dir = halvoren::testing::artifacts_dir();
  fs::create_directories(dir);
  run_tool("pdftoppm", {"-r", "50", "-png", "-f", std::to_string(first), "-l", std::to_string(last), pdf.string(),
                        (dir / ("report-sections-" + name)).string()});
}

TEST(ReportExhibits, PdfPagesPicturesAndFilesFromAWriterBuiltStore) {
  halvoren::testing::TempDir dir;
  // 620 pages is more than the 500 that are reproduced per attachment, so this exhibit must be cut
  // and say so.
  const Bytes many = numbered_pdf(dir / "many.pdf", 620);
  numbered_pdf(dir / "plain.pdf", 1);
  // Makes an encrypted copy of the one-page PDF. The rows below expect its page to be reproduced
  // like that of an ordinary file.
  ASSERT_TRUE(run_tool("qpdf", {"--encrypt", "", "owner", "256", "--", (dir / "plain.pdf").string(),
                                (dir / "locked.pdf").string()})
                  .ok);
  const Bytes locked = halvoren::testing::read_file_bytes(dir / "locked.pdf");
  const Bytes png = transparent_png(40, 30);
  const Bytes photo = jpeg_with_orientation(4000, 3000, 6);

  writer::FixtureStore fx;
  const auto inbox = fx.folder("Inbox");
  writer::MessageSpec pdfs{.subject = "Built PDFs", .sender_name = "Ann", .sender_email = "ann@example.org"};
  // The order here fixes the exhibit numbers: many.pdf becomes 1.1 and file 0001-01, locked.pdf
  // 1.2, and so on. The expected rows and page positions below depend on it.
  pdfs.attachments = {{"many.pdf", many, {}, nullptr},
                      {"locked.pdf", locked, {}, nullptr},
                      {"inherits.pdf", bytes_of(inherited_box_pdf()), {}, nullptr},
                      {"actions.pdf", bytes_of(actions_pdf()), {}, nullptr},
                      {"broken.pdf", bytes_of("%PDF-1.4 nothing more"), {}, nullptr}};
  fx.message(inbox, pdfs);
  writer::MessageSpec pics{.subject = "Pictures", .sender_email = "bob@example.org"};
  pics.attachments = {{"clear.png", png, {}, nullptr},
                      {"photo.jpg", photo, {}, nullptr},
                      {"four.bin", Bytes{1, 2, 3, 4}, {}, nullptr},
                      {"empty.txt", {}, {}, nullptr}};
  fx.message(inbox, pics);
  const fs::path pst = dir / "built.pst";
  fx.save(pst);
  // Taken after the store is saved and before anything opens it, so the check at the end of the
  // test covers all reading done for the report.
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);

  evidence::testing_support::SettledEvidence ev(pst);
  auto source = ev.source();
  ASSERT_TRUE(source);
  SourceMessages messages(*source);
  ASSERT_EQ(messages.size(), 2u);
  ReportContext ctx;
  ctx.source_path = pst;
  ctx.include_attachments = true;
  ctx.version = "test";
  // The folder "out" does not exist yet; writing the report has to create it.
  const fs::path out = dir / "out" / "report.pdf";
  auto written = write_report_pdf(messages, out, ctx, default_report_sections());
  ASSERT_TRUE(written) << written.error();

  expect_checked_and_embedded(out);
  const fs::path folder = dir / "out" / "report attachments";
  const auto rows = expect_exhibits_match_manifest(folder);
  // One header row and nine attachments, five from the first message and four from the second.
  ASSERT_EQ(rows.size(), 10u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"0001-01 many.pdf", "first 500 of 620 pages reproduced"},
      {"0001-02 locked.pdf", "pages reproduced (1)"},
      {"0001-03 inherits.pdf", "pages reproduced (2)"},
      {"0001-04 actions.pdf", "pages reproduced (1)"},
      {"0001-05 broken.pdf", ""},
      {"0002-01 clear.png", "image reproduced"},
      {"0002-02 photo.jpg", "image reproduced"},
      {"0002-03 four.bin", "file only"},
      {"0002-04 empty.txt", "file only"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    // `i + 1` skips the header row. Column 4 is the file name, 5 the size in bytes, 6 the SHA-256
    // and 7 what the report shows of the exhibit.
    EXPECT_EQ(rows[i + 1][4], want[i].first);
    // An empty expectation marks the broken PDF, whose reason text is compared by its beginning
    // further down.
    if (!want[i].second.empty()) {
      EXPECT_EQ(rows[i + 1][7], want[i].second) << want[i].first;
    }
  }
  EXPECT_EQ(rows[5][7].rfind("not reproduced: ", 0), 0u) << rows[5][7];
  // An attachment without content still gets a file, a size and a hash, like the others.
  EXPECT_EQ(rows[9][5], "0");
  EXPECT_EQ(rows[9][6], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The exported file is the complete attachment, although the report shows 500 of its 620 pages.
  EXPECT_EQ(halvoren::testing::read_file_bytes(folder / "0001-01 many.pdf"), many);
  EXPECT_EQ(halvoren::testing::read_file_bytes(folder / "0002-02 photo.jpg"), photo);

  // Section order and each exhibit's pages right after its caption page.
  const auto pages = page_texts(out);
  // With one text per page, an index into `pages` is also a page position, which the arithmetic
  // below needs.
  ASSERT_EQ(pages.size(), page_count(out));
  const std::size_t m1 = page_with(pages, "Message 1 of 2");
  const std::size_t c11 = page_with(pages, "Attachment 1.1");
  ASSERT_LT(m1, c11);
  EXPECT_EQ(page_with(pages, "REPORT METADATA"), 0u);
  // Page i of the exhibit sits i places after its caption page, with nothing in between. The next
  // caption then follows at c11 + 1 + 500.
  for (int i = 1; i <= 500; ++i) ASSERT_NE(pages[c11 + i].find("Exhibit page " + std::to_string(i)), std::string::npos) << i;
  const std::size_t c12 = page_with(pages, "Attachment 1.2");
  EXPECT_EQ(c12, c11 + 501);
  EXPECT_NE(pages[c12 + 1].find("Exhibit page 1"), std::string::npos);
  const std::size_t c13 = page_with(pages, "Attachment 1.3");
  EXPECT_EQ(c13, c12 + 2);
  // c13 counts from 0 and pdfinfo from 1, so the caption is page c13 + 1 and the exhibit's two
  // pages are c13 + 2 and c13 + 3. The first keeps its own size and rotation, and its rotation
  // must not carry over to the second.
  EXPECT_NE(page_info(out, c13 + 2).find("size: 300 x 200 pts"), std::string::npos) << page_info(out, c13 + 2);
  EXPECT_NE(page_info(out, c13 + 2).find("rot: 90"), std::string::npos);
  EXPECT_NE(page_info(out, c13 + 3).find("rot: 0"), std::string::npos);
  const std::size_t c14 = page_with(pages, "Attachment 1.4");
  EXPECT_EQ(c14, c13 + 3);
  EXPECT_EQ(page_with(pages, "Attachment 1.5"), pages.size());  // not reproduced: no caption page
  const std::size_t m2 = page_with(pages, "Message 2 of 2");
  // One caption and one page for 1.4 and nothing for 1.5, so the second message starts two pages
  // after c14.
  EXPECT_EQ(m2, c14 + 2);
  EXPECT_EQ(page_with(pages, "Attachment 2.1"), m2 + 1);
  EXPECT_EQ(page_with(pages, "Attachment 2.2"), m2 + 2);
  // Each picture shares its caption page, and the two attachments marked "file only" get no page,
  // so the message page and two picture pages end the report.
  EXPECT_EQ(pages.size(), m2 + 3);
  EXPECT_NE(squeezed(pages[m1]).find(squeezed("The first 500 of its 620 pages are reproduced")), std::string::npos);
  EXPECT_NE(squeezed(pages[m1]).find(squeezed("Could not be reproduced: it is not a readable PDF.")), std::string::npos);

  // Nothing of the exhibits' actions, scripts and embedded files arrived.
  const std::string json = qpdf_json(out);
  // The quotes inside a key matter: "/A" with its quotes matches that key alone, where a bare /A
  // would also match longer names such as /Annots.
  for (const char* key : {"\"/OpenAction\"", "\"/JS\"", "\"/AA\"", "\"/A\"", "\"/Dest\"", "/FileAttachment", "/Sound",
                          "/EmbeddedFile", "payload"})
    EXPECT_EQ(json.find(key), std::string::npos) << key;
  // Link annotations are still present, but the checks above show them to be without an action or
  // destination key.
  EXPECT_NE(json.find("/Link"), std::string::npos);

  // The two pictures as JPEG images: the photo fitted and turned upright.
  const auto images = listed_images(out);
  // The photo is stored as 4000 x 3000; turned upright it is 3000 x 4000, and scaled by 0.6 it
  // becomes 1800 x 2400. pdfimages lists a soft mask as a row of its own, so the single 40 x 30
  // row shows that the transparent PNG was placed without one.
  EXPECT_EQ(images, (std::vector<std::tuple<int, int, std::string>>{{40, 30, "jpeg"}, {1800, 2400, "jpeg"}}));
  // Indexes from 0 become page numbers from 1, so this keeps the first message's page and the
  // caption after it.
  keep_pages(out, "exhibits", static_cast<int>(m1 + 1), static_cast<int>(m1 + 2));
  keep_pages(out, "pictures", static_cast<int>(m2 + 1), static_cast<int>(m2 + 3));
  snap.expect_unchanged();
}

// A reproduced PDF keeps its own fonts. Its caption page says so and names
// them exactly when pdffonts finds a font the attachment does not embed.
TEST(ReportExhibits, CaptionNamesTheFontsAnAttachmentDoesNotEmbed) {
  halvoren::testing::TempDir dir;
  writer::FixtureStore fx;
  const auto inbox = fx.folder("Inbox");
  writer::MessageSpec m{.subject = "Fonts"};
  // Three kinds of exhibit: standard fonts, the report's own fonts, and the PDF also used above
  // for page size and rotation. The expectation is not written down per file but worked out from
  // what pdffonts says.
  m.attachments = {{"standard.pdf", bytes_of(standard_fonts_pdf()), {}, nullptr},
                   {"own.pdf", numbered_pdf(dir / "own.pdf", 1), {}, nullptr},
                   {"paths.pdf", bytes_of(inherited_box_pdf()), {}, nullptr}};
  fx.message(inbox, m);
  fx.save(dir / "f.pst");
  evidence::testing_support::SettledEvidence ev(dir / "f.pst");
  auto source = ev.source();
  ASSERT_TRUE(source);
  // English, Russian and Japanese (drawn with the Chinese/Japanese fallback).
  for (std::uint8_t row : {std::uint8_t{0}, std::uint8_t{6}, std::uint8_t{8}}) {
    SCOPED_TRACE(row);
    // Made anew for each language over the same source, so each report starts from the first
    // message.
    SourceMessages messages(*source);
    ReportContext ctx;
    ctx.include_attachments = true;
    ctx.language = row;
    // A separate report name per language also gives each run its own attachments folder, so no
    // run meets files left by the one before.
    const fs::path out = dir / ("fonts-" + std::to_string(row) + ".pdf");
    ASSERT_TRUE(write_report_pdf(messages, out, ctx, default_report_sections()));
    const auto check = run_tool("qpdf", {"--check", out.string()});
    EXPECT_TRUE(check.ok) << check.out;
    // This has to name the folder that was just filled. `attachments_folder_for` would now count
    // it as in use and answer with the next free name.
    const fs::path folder = default_attachments_folder(out);
    const auto pages = page_texts(out);
    // The statement without any names, used to tell whether it is on the page at all. A
    // translation with words after the names would break this, as the shorter text would no longer
    // be part of the filled sentence.
    const std::string statement = report_word_fill(row, "body.att_fonts", {{"fonts", ""}});
    for (const auto& [n, file] : std::vector<std::pair<int, std::string>>{
             {1, "0001-01 standard.pdf"}, {2, "0001-02 own.pdf"}, {3, "0001-03 paths.pdf"}}) {
      SCOPED_TRACE(file);
      std::vector<std::string> unembedded;
      for (const auto& f : pdf::testing::pdf_fonts(folder / file))
        if (f.emb == "no") unembedded.push_back(f.name);
      // The caption lists the names in sorted order, so the expected list is sorted before it is
      // joined with commas.
      std::sort(unembedded.begin(), unembedded.end());
      // The caption pages follow the message's page (the second).
      const std::size_t caption =
          page_with(pages, report_word_fill(row, "att.heading", {{"exhibit", "1." + std::to_string(n)}}), 2);
      ASSERT_LT(caption, pages.size());
      const std::string page = squeezed(pages[caption]);
      // Compares two truth values, so it fails both when the statement is missing and when it
      // appears for an attachment that embeds all its fonts.
      EXPECT_EQ(page.find(squeezed(statement)) != std::string::npos, !unembedded.empty()) << pages[caption];
      if (!unembedded.empty()) {
        std::string names;
        for (const auto& u : unembedded) names += (names.empty() ? "" : ", ") + u;
        EXPECT_NE(page.find(squeezed(report_word_fill(row, "body.att_fonts", {{"fonts", names}}))), std::string::npos)
            << pages[caption];
      }
    }
    EXPECT_FALSE(pages.empty());
    keep_pages(out, "fonts-" + std::string(uicore::kLanguageCodes[row]), 1, 4);
  }
}

TEST(ReportExhibits, ATakenNameIsNeverReplacedAndSaysSo) {
  halvoren::testing::TempDir dir;
  writer::FixtureStore fx;
  const auto inbox = fx.folder("Inbox");
  writer::MessageSpec m{.subject = "Taken"};
  m.attachments = {{"taken.txt", bytes_of("new bytes"), {}, nullptr}, {"free.txt", bytes_of("free"), {}, nullptr}};
  fx.message(inbox, m);
  fx.save(dir / "t.pst");
  const fs::path folder = dir / "exhibits";
  fs::create_directories(folder);
  // This is exactly the name the first attachment will ask for: message 1, position 1.
  halvoren::testing::write_file_bytes(folder / "0001-01 taken.txt", bytes_of("old"));

  evidence::testing_support::SettledEvidence ev(dir / "t.pst");
  auto source = ev.source();
  ASSERT_TRUE(source);
  SourceMessages messages(*source);
  ReportContext ctx;
  ctx.include_attachments = true;
  ReportSections sections = default_report_sections();
  // Replaces the choice of folder, so the report has to use the one that already holds a file and
  // the clash is certain. The lambda refers to `folder`, which must live until the report is
  // written.
  sections.attachments_folder = [&](const fs::path&) { return folder; };
  // A refused exhibit is recorded in the report and the manifest; it does not make the report
  // fail.
  ASSERT_TRUE(write_report_pdf(messages, dir / "t.pdf", ctx, sections));
  EXPECT_EQ(halvoren::testing::read_file_bytes(folder / "0001-01 taken.txt"), bytes_of("old"));
  const auto rows = read_csv(folder / "manifest.csv");
  ASSERT_EQ(rows.size(), 3u);
  // The file cell is empty because nothing of this exhibit was written, yet its size and hash are
  // those of the attachment: "new bytes" is 9 bytes. They must not come from the old file that
  // kept the name.
  EXPECT_EQ(rows[1][4], "");
  EXPECT_EQ(rows[1][5], "9");
  EXPECT_EQ(rows[1][6], integrity::sha256_hex(std::string_view("new bytes")));
  EXPECT_EQ(rows[1][7], "not written: file exists");
  // The next attachment is still written and keeps its number 02; the refused one leaves a gap
  // instead of being renumbered.
  EXPECT_EQ(rows[2][4], "0001-02 free.txt");
  const auto text = squeezed(pdf::testing::pdf_text(dir / "t.pdf"));
  EXPECT_NE(text.find(squeezed("Could not be written to the attachments folder: file exists")), std::string::npos);
}

}  // namespace
}  // namespace halvoren::report
