/*
 * Writes reports through write_report_pdf with small sections of its own and reads the results
 * back with PDF tools. Source feeds the messages and decides whether their total is known
 * beforehand; test_sections supplies the callbacks, which draw short fixed texts so that a page
 * can be compared word for word. The tests cover the count filled in late on page one, the page
 * order with imported exhibits, the words of each language row, the embedded fonts, and refused or
 * failed writes. Each test works in its own temporary folder, so the failure cases can compare the
 * whole folder listing.
 */
#include "src/report/report_pdf.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <set>

#include "lib/pdf/tests/pdf_check.hpp"
#include "lib/platform/utf.hpp"
#include "lib/testing/testing.hpp"
#include "src/report/report_message.hpp"
#include "src/report/words.hpp"

namespace halvoren::report {

namespace {
namespace fs = std::filesystem;
using halvoren::testing::TempDir;

// A streaming source (open total) or a prepared list (known total); an
// empty subject stands for a reference that yields no message.
class Source : public ReportMessageSource {
 public:
  Source(std::vector<ReportMessage> m, bool prepared) : messages_(std::move(m)), prepared_(prepared) {}
  // Without a total the front section has to reserve a place for the count. A prepared total
  // includes empty subjects although next() passes over them, so the prepared lists here contain
  // none.
  std::optional<std::uint64_t> total() const override {
    if (!prepared_) return std::nullopt;
    return messages_.size();
  }
  // The pointer leads into messages_, which does not change after construction, so it stays valid
  // as long as the source does.
  const ReportMessage* next() override {
    while (at_ < messages_.size()) {
      const ReportMessage* m = &messages_[at_++];
      if (!m->subject.empty()) return m;
    }
    return nullptr;
  }

 private:
  std::vector<ReportMessage> messages_;
  bool prepared_;
  std::size_t at_ = 0;
};

ReportMessage message_titled(std::string subject) {
  ReportMessage m;
  m.subject = std::move(subject);
  return m;
}

std::vector<ReportMessage> messages(std::initializer_list<const char*> subjects) {
  std::vector<ReportMessage> out;
  for (const char* s : subjects) out.push_back(message_titled(s));
  return out;
}

// A PDF whose pages follow a message's caption page, by subject.
std::map<std::string, fs::path>& exhibit_of() {
  // The map lives as long as the test program, so an entry set by one test is still there in later
  // ones; a subject used as a key should not be reused for a message without an exhibit.
  static std::map<std::string, fs::path> m;
  return m;
}

ReportSections test_sections(std::vector<DrawRecord>* record = nullptr) {
  ReportSections s;
  s.front = [](ReportCanvas& c, const ReportContext&, std::optional<std::uint64_t> total,
               ReportExhibits*) -> std::optional<DeferredPlace> {
    draw_heading(c, "FRONT");
    if (total) {
      draw_field(c, "Messages in report", std::to_string(*total));
      return std::nullopt;
    }
    draw_field(c, "Messages in report", " ");  // nothing: the value comes at the end
    set_fill_colour(c, 0.45f, 0.45f, 0.45f);
    draw_text(c, "Messages in report:", 9, ReportFont::Regular, kLabelX, c.y);
    // Reserved before c.y moves down, so that the value drawn at the end lands on the label's own
    // line and not 5 lower.
    DeferredPlace place = reserve_deferred_place(c);
    c.y -= 5.0f;
    return place;
  };
  // Reads the first threat without a check, so it relies on being called only when the context has
  // one. The page counts of the runs without threats confirm that no such page is drawn there.
  s.threats = [](ReportCanvas& c, const ReportContext& ctx) { draw_heading(c, ctx.threats[0].title); };
  s.message = [](ReportCanvas& c, std::uint64_t n, std::optional<std::uint64_t>, const ReportMessage& m, bool,
                 ReportExhibits*) {
    draw_heading(c, "MESSAGE " + std::to_string(n));
    draw_paragraph(c, m.subject);
    if (auto it = exhibit_of().find(m.subject); it != exhibit_of().end()) {
      draw_paragraph(c, "Exhibit " + std::to_string(n) + ".1 follows");
      // The import runs inside the message's own section, which puts the exhibit's pages right
      // after the caption page and before the next message.
      auto r = import_exhibit_pages(c, it->second);
      EXPECT_TRUE(r.has_value()) << r.error();
    }
  };
  s.record = record;
  return s;
}

TEST(ReportPdf, DeferredCountIsDrawnOnPageOneAfterTheLaterPages) {
  for (std::size_t count : {0u, 3u}) {
    SCOPED_TRACE(count);
    TempDir dir;
    std::vector<DrawRecord> calls;
    // Four subjects, one of them empty, give three messages. The skipped one takes neither a
    // number nor a page: front on page 1, "first" on 2, "second" on 3 as MESSAGE 2, "third" on 4,
    // hence count + 1 pages.
    auto list = count ? messages({"first", "", "second", "third"}) : messages({});
    Source src(list, false);
    ReportContext ctx;
    auto r = write_report_pdf(src, dir / "r.pdf", ctx, test_sections(&calls));
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_FALSE(calls.empty());
    // Searches backwards for the last text, since records of other kinds may follow it. The late
    // count must be the last text drawn although it stands on page 1.
    const DrawRecord& last = [&]() -> const DrawRecord& {
      for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if (it->kind == DrawRecord::Kind::Text) return *it;
      return calls.back();
    }();
    EXPECT_EQ(last.text, std::to_string(count));
    EXPECT_EQ(last.page_number, 1u);
    EXPECT_TRUE(last.late);
    EXPECT_FLOAT_EQ(last.x, 60.0f);
    EXPECT_EQ(last.font, ReportFont::SemiBold);
    EXPECT_FLOAT_EQ(last.size_pt, 10.0f);
    EXPECT_FLOAT_EQ(last.y, 275.0f - 18.5f);
    pdf::testing::expect_valid_pdf(dir / "r.pdf");
    EXPECT_EQ(pdf::testing::pdf_text(dir / "r.pdf", 1), "FRONT Messages in report: " + std::to_string(count));
    EXPECT_EQ(pdf::testing::pdf_info_field(dir / "r.pdf", "Pages"), std::to_string(count + 1));
    if (count) {
      EXPECT_EQ(pdf::testing::pdf_text(dir / "r.pdf", 3), "MESSAGE 2 second");
    }
    EXPECT_EQ(pdf::testing::pdf_info_field(dir / "r.pdf", "Title"), report_word(0, "doc.title"));
  }
}

TEST(ReportPdf, SectionOrderPreparedTotalsAndExhibitPagesAfterTheirCaption) {
  TempDir dir;
  {  // an exhibit PDF of one page
    // The writer makes the exhibit itself: a cover page and a page for its single message. The
    // import therefore adds two pages, 4 and 5 of the report, and "beta" moves to page 6.
    Source one(messages({"exhibit text"}), true);
    ReportSections plain;
    plain.front = [](ReportCanvas& c, const ReportContext&, std::optional<std::uint64_t>,
                     ReportExhibits*) -> std::optional<DeferredPlace> {
      draw_paragraph(c, "Exhibit cover");
      return std::nullopt;
    };
    plain.message = [](ReportCanvas& c, std::uint64_t, std::optional<std::uint64_t>, const ReportMessage& m, bool,
                       ReportExhibits*) { draw_paragraph(c, "Scanned " + m.subject); };
    ASSERT_TRUE(write_report_pdf(one, dir / "exhibit.pdf", ReportContext{}, plain).has_value());
  }
  auto list = messages({"alpha", "beta"});
  exhibit_of()["alpha"] = dir / "exhibit.pdf";
  Source src(list, true);
  ReportContext ctx;
  ctx.threats.push_back(ReportThreat{"High", "THREATS", "a.exe", "1", "", "", {}});
  ctx.include_attachments = true;
  // new/folder does not exist yet. With attachments included the run creates it, whereas the
  // failure test below, with attachments off, expects a missing parent folder to stop the report.
  auto r = write_report_pdf(src, dir / "new/folder/r.pdf", ctx, test_sections());
  ASSERT_TRUE(r.has_value()) << r.error();
  const fs::path pdf = dir / "new/folder/r.pdf";
  pdf::testing::expect_valid_pdf(pdf, halvoren::testing::artifacts_dir() / "report-sections");
  EXPECT_EQ(pdf::testing::pdf_text(pdf, 1), "FRONT Messages in report: 2");
  EXPECT_EQ(pdf::testing::pdf_text(pdf, 2), "THREATS");
  EXPECT_EQ(pdf::testing::pdf_text(pdf, 3), "MESSAGE 1 alpha Exhibit 1.1 follows");
  EXPECT_EQ(pdf::testing::pdf_text(pdf, 4), "Exhibit cover");
  EXPECT_EQ(pdf::testing::pdf_text(pdf, 5), "Scanned exhibit text");
  EXPECT_EQ(pdf::testing::pdf_text(pdf, 6), "MESSAGE 2 beta");
  EXPECT_EQ(pdf::testing::pdf_info_field(pdf, "Pages"), "6");
  // The folder takes its name from the report's, r.pdf giving "r attachments". The manifest holds
  // just its header because the message section imports the exhibit directly and never uses the
  // ReportExhibits it is handed.
  EXPECT_EQ(halvoren::testing::read_file_bytes(dir / "new/folder/r attachments/manifest.csv"),
            [] {
              std::string h = "exhibit,message,subject,attachment,file,bytes,sha256,in_report\r\n";
              return std::vector<std::uint8_t>(h.begin(), h.end());
            }());
}

// White space removed (pdftotext breaks lines where the wrap did), and
// hyphens too: pdftotext joins a line ending in one to the next.
std::string without_white_space(const std::string& s) {
  std::string out;
  for (char32_t c : platform::utf8_to_utf32(s))
    if (!is_report_white_space(c) && c != U'-') platform::append_utf8(out, c);
  return out;
}

// Each language's PDF draws every word of its row; every word comes back.
TEST(ReportPdf, OnePdfPerLanguageDrawsEveryWordOfItsRow) {
  TempDir dir;
  for (std::uint8_t row = 0; row < uicore::kLanguageCount; ++row) {
    const std::string code = uicore::kLanguageCodes[row];
    SCOPED_TRACE(code);
    const ReportWords& words = load_report_words(row);
    // An empty table would let the loop over the words pass without checking anything.
    ASSERT_FALSE(words.empty());
    Source src(messages({}), true);
    ReportContext ctx;
    ctx.language = row;
    ReportSections s;
    s.front = [&](ReportCanvas& c, const ReportContext&, std::optional<std::uint64_t>,
                  ReportExhibits*) -> std::optional<DeferredPlace> {
      for (const auto& [key, value] : words) draw_paragraph(c, value);
      return std::nullopt;
    };
    const fs::path pdf = dir / ("words-" + code + ".pdf");
    auto r = write_report_pdf(src, pdf, ctx, s);
    ASSERT_TRUE(r.has_value()) << r.error();
    pdf::testing::expect_valid_pdf(pdf, row == 3 || row == 8 || row == 6
                                            ? halvoren::testing::artifacts_dir() / ("report-words-" + code)
                                            : fs::path());
    EXPECT_EQ(pdf::testing::pdf_info_field(pdf, "Title"), report_word(row, "doc.title"));
    // Both the page text and each expected value go through the same folding, so a value is found
    // even where the wrap split it over lines.
    const std::string text = without_white_space(pdf::testing::pdf_text(pdf));
    for (const auto& [key, value] : words)
      EXPECT_NE(text.find(without_white_space(value)), std::string::npos) << key << " = " << value;
  }
}

// A report drawn with the three faces carries exactly the stored fonts,
// each embedded and subset, whatever fonts the machine has.
TEST(ReportPdf, TheStoredFacesAreEmbeddedAndSubset) {
  TempDir dir;
  Source src(messages({}), true);
  ReportSections s;
  s.front = [](ReportCanvas& c, const ReportContext&, std::optional<std::uint64_t>,
               ReportExhibits*) -> std::optional<DeferredPlace> {
    draw_text(c, "Regular Łódź Жж", 10, ReportFont::Regular, kLabelX, c.y);
    draw_text(c, "SemiBold Ağ", 10, ReportFont::SemiBold, kLabelX, c.y - 6);
    draw_text(c, "Mono 0123abcdef", 10, ReportFont::Mono, kLabelX, c.y - 12);
    return std::nullopt;
  };
  const fs::path pdf = dir / "faces.pdf";
  auto r = write_report_pdf(src, pdf, ReportContext{}, s);
  ASSERT_TRUE(r.has_value()) << r.error();
  pdf::testing::expect_valid_pdf(pdf);
  std::set<std::string> names;
  for (const auto& f : pdf::testing::pdf_fonts(pdf)) {
    names.insert(f.name);
    EXPECT_TRUE(f.subset_tag) << f.line;
    EXPECT_EQ(f.emb, "yes") << f.line;
    EXPECT_EQ(f.sub, "yes") << f.line;
  }
  // Comparing the whole set catches a missing face as well as an extra font brought in for a
  // letter that a stored face lacks.
  EXPECT_EQ(names, (std::set<std::string>{"IBMPlexSans-Regular", "IBMPlexSans-SemiBold", "JetBrainsMono-Regular"}));
  EXPECT_EQ(pdf::testing::pdf_text(pdf), "Regular Łódź Жж SemiBold Ağ Mono 0123abcdef");
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  // Lists hidden names too, so a leftover temporary file would show up. Sorting is needed because
  // directory_iterator gives no fixed order.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReportPdf, FailuresLeaveTheOlderReportAndNoTemporaryFile) {
  TempDir dir;
  ReportContext ctx;
  {
    Source src(messages({"x"}), true);
    auto r = write_report_pdf(src, dir / "missing/r.pdf", ctx, test_sections());
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 tests for a prefix: the error must begin with the step that failed,
    // and the system's own reason follows.
    EXPECT_EQ(r.error().rfind("create pdf: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
  }
  const std::vector<std::uint8_t> old = {'%', 'o', 'l', 'd'};
  halvoren::testing::write_file_bytes(dir / "r.pdf", old);
  {  // the manifest cannot be written: the attachments folder is a file
    // A plain file already has the name the folder needs, so the folder cannot be made. It stays
    // for the next case, which runs without attachments and finds it in the listing again.
    halvoren::testing::write_file_bytes(dir / "r attachments", {'x'});
    Source src(messages({"x"}), true);
    ReportContext with = ctx;
    with.include_attachments = true;
    auto r = write_report_pdf(src, dir / "r.pdf", with, test_sections());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("attachments folder: ", 0), 0u) << r.error();
    EXPECT_EQ(halvoren::testing::read_file_bytes(dir / "r.pdf"), old);
    EXPECT_EQ(entries(dir.path()), (std::vector<fs::path>{"r attachments", "r.pdf"}));
  }
  {  // the disk fills while pages are written (a file-size limit in a child)
    pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      // No file of the child may grow past 20000 bytes. With SIGXFSZ ignored, a write beyond that
      // fails with an error instead of killing the process, and the fork keeps the limit out of
      // the other tests.
      struct rlimit lim{20000, 20000};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      std::vector<ReportMessage> many;
      for (int i = 0; i < 200; ++i) many.push_back(message_titled("message " + std::to_string(i)));
      Source src(many, false);
      // The 200 messages must bring the PDF past the limit. The child reports only through its
      // exit status, 0 for the expected "save pdf: " error, and _exit skips destructors, so the
      // folder's cleanup is left to the parent.
      auto r = write_report_pdf(src, dir / "r.pdf", ReportContext{}, test_sections());
      ::_exit(!r && r.error().rfind("save pdf: ", 0) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(halvoren::testing::read_file_bytes(dir / "r.pdf"), old);
    EXPECT_EQ(entries(dir.path()), (std::vector<fs::path>{"r attachments", "r.pdf"}));
  }
}

TEST(ReportPdf, OutputPathsOnTheEvidenceAreRefused) {
  TempDir dir;
  fs::create_directories(dir / "mail");
  halvoren::testing::write_file_bytes(dir / "case.pst", {1, 2, 3, 4});
  auto snap = halvoren::testing::EvidenceSnapshot::take(dir / "case.pst");
  ReportContext ctx;
  ctx.source_path = dir / "case.pst";
  ctx.examined_folders = {dir / "mail"};
  // Three ways to hit the evidence: the source file itself, the same file spelled through "..",
  // and a new file inside an examined folder.
  for (const fs::path& out : {dir / "case.pst", dir / "mail/../case.pst", dir / "mail/r.pdf"}) {
    Source src(messages({"x"}), true);
    auto r = write_report_pdf(src, out, ctx, test_sections());
    ASSERT_FALSE(r.has_value()) << out;
    EXPECT_EQ(r.error(), "This path is evidence under examination. Choose another place.");
  }
  {  // the attachments folder beside the report is an examined folder
    fs::create_directories(dir / "r attachments");
    // r.pdf itself is an allowed path here; the refusal comes from the folder derived from it. The
    // folder must still be empty afterwards, so the check has to come before the manifest is
    // written.
    ReportContext with = ctx;
    with.examined_folders.push_back(dir / "r attachments");
    with.include_attachments = true;
    Source src(messages({"x"}), true);
    auto r = write_report_pdf(src, dir / "r.pdf", with, test_sections());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "This path is evidence under examination. Choose another place.");
    EXPECT_TRUE(fs::is_empty(dir / "r attachments"));
    // Removed so that the final listing shows just the evidence file and the mail folder, with no
    // report or temporary file from the four refused runs.
    fs::remove(dir / "r attachments");
  }
  snap.expect_unchanged();
  EXPECT_TRUE(fs::is_empty(dir / "mail"));
  EXPECT_EQ(entries(dir.path()), (std::vector<fs::path>{"case.pst", "mail"}));
}

}  // namespace
}  // namespace halvoren::report
