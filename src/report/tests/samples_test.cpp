// Reports of real sample archives, read through the evidence source the
// window uses and written with the default sections and their exhibits:
// every subject, sender and attachment hash is in the PDF's text, the
// exhibits match manifest.csv by sha256sum, attached messages are files
// only, and enron.pst's attachments are byte for byte the files the
// archive's own test set expects.
#include <gtest/gtest.h>

#include <set>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/testing.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/report/report_sections.hpp"
#include "src/report/tests/report_checks.hpp"
#include "src/report/tests/report_gather.hpp"
#include "src/report/words.hpp"

namespace halvoren::report {
namespace {
namespace fs = std::filesystem;
using namespace halvoren::report::testing;

struct Written {
  fs::path pdf, folder;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> pages;
  std::vector<std::string> subjects, senders;
};

// The report of every message of a sample, with its checks.
Written report_of(const fs::path& sample, const fs::path& out_dir, const std::string& shot) {
  Written w;
  const auto snap = halvoren::testing::EvidenceSnapshot::take(sample);
  evidence::testing_support::SettledEvidence ev(sample);
  auto source = ev.source();
  EXPECT_TRUE(source) << sample;
  if (!source) return w;
  SourceMessages messages(*source);
  EXPECT_GT(messages.size(), 0u);
  ReportContext ctx;
  ctx.source_path = sample;
  ctx.source_sha256 = ev.context.sha256();
  ctx.include_attachments = true;
  ctx.full_headers = true;
  ctx.version = "test";
  w.pdf = out_dir / "report.pdf";
  auto written = write_report_pdf(messages, w.pdf, ctx, default_report_sections());
  EXPECT_TRUE(written) << written.error();
  if (!written) return w;
  w.folder = out_dir / "report attachments";
  w.subjects = messages.subjects;
  w.senders = messages.senders;
  expect_checked_and_embedded(w.pdf);
  w.rows = expect_exhibits_match_manifest(w.folder);
  EXPECT_EQ(w.rows.size(), messages.attachment_names.size() + 1);
  w.pages = page_texts(w.pdf);
  const std::string all = squeezed([&] {
    std::string s;
    for (const auto& p : w.pages) s += p;
    return s;
  }());
  for (const auto& s : w.subjects) EXPECT_NE(all.find(squeezed(s)), std::string::npos) << s;
  for (const auto& s : w.senders) EXPECT_NE(all.find(squeezed(s)), std::string::npos) << s;
  for (std::size_t i = 1; i < w.rows.size(); ++i)
    if (!w.rows[i][6].empty()) {
      EXPECT_NE(all.find(w.rows[i][6]), std::string::npos) << w.rows[i][3];
    }
  // Front sections first, then the messages in order.
  EXPECT_NE(w.pages.at(0).find("REPORT METADATA"), std::string::npos);
  std::size_t last = 0;
  for (std::size_t n = 1; n <= messages.size(); ++n) {
    const std::string heading = "Message " + std::to_string(n) + " of " + std::to_string(messages.size());
    std::size_t at = last;
    while (at < w.pages.size() && w.pages[at].find(heading) == std::string::npos) ++at;
    EXPECT_LT(at, w.pages.size()) << heading;
    EXPECT_GT(at, last == 0 ? 0 : last - 1) << heading;
    last = at + 1;
  }
  const fs::path art = halvoren::testing::artifacts_dir();
  fs::create_directories(art);
  run_tool("pdftoppm", {"-r", "50", "-png", "-f", "1", "-l", "3", w.pdf.string(), (art / ("report-sections-" + shot)).string()});
  snap.expect_unchanged();
  return w;
}

std::optional<fs::path> sample(const char* rel) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir || !fs::exists(*dir / rel)) return std::nullopt;
  return *dir / rel;
}

TEST(ReportSamples, AttachedMessagesAreFilesOnly) {
  for (const char* rel : {"pst/ruby-msg/msgInMsg.pst", "pst/pstsdk/submessage.pst"}) {
    SCOPED_TRACE(rel);
    auto path = sample(rel);
    if (!path) GTEST_SKIP() << halvoren::testing::kSamplesMissing << ": " << rel;
    halvoren::testing::TempDir dir;
    const Written w = report_of(*path, dir.path(), fs::path(rel).stem().string());
    std::size_t messages = 0;
    for (std::size_t i = 1; i < w.rows.size(); ++i)
      if (w.rows[i][3].ends_with(".eml")) {
        ++messages;
        EXPECT_EQ(w.rows[i][7], "file only") << w.rows[i][3];
      }
    EXPECT_GT(messages, 0u);
  }
}

TEST(ReportSamples, AttachmentsAndInlinePictures) {
  auto path = sample("pst/ruby-msg/attachAndInline.pst");
  if (!path) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  halvoren::testing::TempDir dir;
  const Written w = report_of(*path, dir.path(), "attachAndInline");
  EXPECT_GT(w.rows.size(), 1u);
}

TEST(ReportSamples, EnronExhibitsAreTheExpectedBytes) {
  auto path = sample("pst/npm-pst-extractor/enron.pst");
  if (!path) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  halvoren::testing::TempDir dir;
  const Written w = report_of(*path, dir.path(), "enron");
  // The expected files are named by the archive's short names: an exhibit
  // holds the same bytes.
  const fs::path expected = path->parent_path() / "expected-attachments";
  std::size_t compared = 0;
  for (const auto& e : fs::directory_iterator(expected)) {
    const auto want = halvoren::testing::read_file_bytes(e.path());
    const std::string want_sha = integrity::sha256_hex(want);
    bool found = false;
    for (std::size_t i = 1; i < w.rows.size(); ++i) {
      if (w.rows[i][6] != want_sha || w.rows[i][4].empty()) continue;
      found = true;
      EXPECT_EQ(halvoren::testing::read_file_bytes(w.folder / w.rows[i][4]), want) << w.rows[i][4];
    }
    // RedRockA.xls is not byte for byte in this archive (readpst finds the
    // same bytes as the report, below); OBA_2760.doc is.
    if (e.path().filename() == "OBA_2760.doc") {
      EXPECT_TRUE(found) << e.path().filename();
      ++compared;
    }
  }
  EXPECT_EQ(compared, 1u);

  // readpst writes every attachment as a file of its own: the same bytes.
  halvoren::testing::TempDir peer;
  ASSERT_TRUE(run_tool("readpst", {"-S", "-D", "-q", "-j", "0", "-o", peer.path().string(), path->string()}).ok);
  std::multiset<std::string> theirs, ours;
  for (const auto& e : fs::recursive_directory_iterator(peer.path())) {
    const std::string n = e.path().filename().string();
    const std::size_t dash = n.find('-');
    if (!e.is_regular_file() || dash == std::string::npos || dash == 0 ||
        n.find_first_not_of("0123456789") != dash)
      continue;
    theirs.insert(integrity::sha256_hex(halvoren::testing::read_file_bytes(e.path())));
  }
  for (std::size_t i = 1; i < w.rows.size(); ++i) ours.insert(w.rows[i][6]);
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(ours.size(), 70u);
}

// SampleOstFile.ost's PDF attachments draw with fonts they do not embed.
// Each reproduced PDF's caption page names exactly the fonts pdffonts
// finds not embedded in that exhibit file, and the report as a whole has a
// font that is not embedded only where such a statement stands.
TEST(ReportSamples, ReproducedPdfsNameTheFontsTheyDoNotEmbed) {
  auto path = sample("ost/aspose/SampleOstFile.ost");
  if (!path) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  halvoren::testing::TempDir dir;
  const auto snap = halvoren::testing::EvidenceSnapshot::take(*path);
  evidence::testing_support::SettledEvidence ev(*path);
  auto source = ev.source();
  ASSERT_TRUE(source);
  SourceMessages messages(*source);
  ReportContext ctx;
  ctx.source_path = *path;
  ctx.include_attachments = true;
  const fs::path pdf = dir.path() / "ost.pdf";
  auto written = write_report_pdf(messages, pdf, ctx, default_report_sections());
  ASSERT_TRUE(written) << written.error();
  const auto check = run_tool("qpdf", {"--check", pdf.string()});
  EXPECT_TRUE(check.ok) << check.out;
  const fs::path folder = dir.path() / "ost attachments";
  const auto rows = expect_exhibits_match_manifest(folder);
  const auto pages = page_texts(pdf);
  const std::string statement = squeezed(report_word_fill(0, "body.att_fonts", {{"fonts", ""}}));
  std::set<std::string> stated;
  std::size_t reproduced = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::string& shown = rows[i][7];
    if (!shown.starts_with("pages reproduced") && !shown.starts_with("first ")) continue;
    SCOPED_TRACE(rows[i][4]);
    ++reproduced;
    std::set<std::string> unembedded;
    for (const auto& f : pdf::testing::pdf_fonts(folder / rows[i][4]))
      if (f.emb == "no") unembedded.insert(f.name);
    std::size_t caption = 0;
    while (caption < pages.size() && !pages[caption].starts_with("Attachment " + rows[i][0] + " ")) ++caption;
    ASSERT_LT(caption, pages.size()) << rows[i][0];
    const std::string page = squeezed(pages[caption]);
    EXPECT_EQ(page.find(statement) != std::string::npos, !unembedded.empty()) << pages[caption];
    if (unembedded.empty()) continue;
    std::string names;
    for (const auto& u : unembedded) names += (names.empty() ? "" : ", ") + u;
    EXPECT_NE(page.find(squeezed(report_word_fill(0, "body.att_fonts", {{"fonts", names}}))), std::string::npos)
        << pages[caption];
    stated.insert(unembedded.begin(), unembedded.end());
  }
  EXPECT_GT(reproduced, 0u);
  std::set<std::string> report_unembedded;
  for (const auto& f : pdf::testing::pdf_fonts(pdf))
    if (f.emb == "no") report_unembedded.insert(f.name);
  EXPECT_FALSE(report_unembedded.empty()) << "the sample's attachments carry fonts they do not embed";
  EXPECT_EQ(report_unembedded, stated);
  snap.expect_unchanged();
}

}  // namespace
}  // namespace halvoren::report
