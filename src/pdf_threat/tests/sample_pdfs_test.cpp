// PDF files of the samples through the PDF scan, compared with qpdf's and
// poppler's own programs: a file qpdf's checker cannot open fails the scan
// with qpdf's words, and the link URLs of each page are exactly those that
// `pdfinfo -url` lists. The PDF attachments are taken out of the EML
// samples by Python's email package.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "src/pdf_threat/pdf_threat.hpp"
#include "src/pdf_threat/tests/pdf_builder.hpp"

namespace halvoren::pdf_threat {
namespace {

namespace fs = std::filesystem;

// Takes the samples directory and an output directory, writes each PDF found as 1.pdf, 2.pdf and
// so on, and prints how many there are. A mail part counts as a PDF when "%PDF-" occurs in its
// first 1024 bytes, whatever its name or declared type. Sorting keeps the numbers the same from
// run to run, and plain PDF files continue the count after the mail parts.
constexpr const char* kExtract = R"py(
import email, email.policy, glob, os, shutil, sys
samples, out = sys.argv[1], sys.argv[2]
n = 0
for f in sorted(glob.glob(os.path.join(samples, '**', '*.eml'), recursive=True)):
    try:
        with open(f, 'rb') as fh:
            m = email.message_from_binary_file(fh, policy=email.policy.default)
        for p in m.walk():
            if p.is_multipart():
                continue
            data = p.get_payload(decode=True) or b''
            if b'%PDF-' in data[:1024]:
                n += 1
                with open(os.path.join(out, '%d.pdf' % n), 'wb') as o:
                    o.write(data)
    except Exception:
        continue
for f in sorted(glob.glob(os.path.join(samples, '**', '*.pdf'), recursive=True)):
    n += 1
    shutil.copyfile(f, os.path.join(out, '%d.pdf' % n))
print(n)
)py";

// When the program could not be run at all, ok is false, out is empty and err holds the launch
// error instead of the program's own stderr.
struct ToolRun {
  bool ok = false;
  std::string out, err;
};

ToolRun run(const std::string& program, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  // Two minutes for each program run.
  spec.timeout = std::chrono::milliseconds(120000);
  const auto r = platform::run_process(spec);
  if (!r) return {false, "", r.error().text};
  return {r->success(), r->stdout_text, r->stderr_text};
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// (page, URL) of every link `pdfinfo -url` lists.
std::set<std::pair<int, std::string>> poppler_links(const fs::path& pdf) {
  return testing::pdfinfo_url_lines(run("/usr/bin/pdfinfo", {"-url", pdf.string()}).out);
}

// The findings' anchors count pages from 0 and pdfinfo from 1, so an anchor on page 0 becomes page
// 1 here. Being a set, it holds a URL repeated on one page once.
std::set<std::pair<int, std::string>> scan_links(const std::vector<ThreatFindingItem>& items) {
  std::set<std::pair<int, std::string>> out;
  for (const auto& f : items) {
    if (f.title == "External URL" && f.location.starts_with("Page ") && f.anchor) {
      out.emplace(f.anchor->page + 1, f.detail);
    }
  }
  return out;
}

void compare_with_peers(const fs::path& pdf) {
  SCOPED_TRACE(pdf.string());
  const std::string bytes = read_bytes(pdf);
  // The scan gets only the bytes while the tools get the path, which is why the two name the
  // document differently in their errors.
  const auto scanned = scan_pdf_threats(testing::bytes_of(bytes));
  const ToolRun check = run("/usr/bin/qpdf", {"--check", pdf.string()});
  // A failed exit is not enough to expect a failed scan, because qpdf also exits non-zero for mere
  // warnings; the "qpdf: " prefix in stderr tells the cases apart.
  if (!check.ok && check.err.find("qpdf: ") != std::string::npos) {
    // qpdf's checker could not open it: the scan fails with the same text,
    // named "attachment" instead of the file's path.
    ASSERT_FALSE(scanned);
    // Takes the last such message and skips the six characters of the prefix. For /tmp/1.pdf,
    // "qpdf: /tmp/1.pdf: not a PDF" ends up as "attachment: not a PDF".
    std::string want = check.err.substr(check.err.rfind("qpdf: ") + 6);
    while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
    const std::string path = pdf.string();
    if (want.starts_with(path)) want = "attachment" + want.substr(path.size());
    // Must be an ASSERT, since the next two lines index into the chain.
    ASSERT_EQ(scanned.error().chain.size(), 3u);
    EXPECT_EQ(scanned.error().chain[1], "load PDF (qpdf)");
    EXPECT_EQ(scanned.error().chain[2], want);
    return;
  }
  ASSERT_TRUE(scanned) << scanned.error().joined();
  EXPECT_EQ(scan_links(*scanned), poppler_links(pdf));
  // Only the presence of JavaScript is compared, not its text: pdfinfo -js prints nothing for a
  // file without any.
  const bool poppler_js = !run("/usr/bin/pdfinfo", {"-js", pdf.string()}).out.empty();
  const bool scan_js = std::any_of(scanned->begin(), scanned->end(), [](const auto& f) { return f.title == "JavaScript"; });
  EXPECT_EQ(scan_js, poppler_js);
}

TEST(SamplePdfs, AgreeWithQpdfAndPoppler) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const halvoren::testing::TempDir dir;
  const ToolRun extract = run("/usr/bin/python3", {"-c", kExtract, samples->string(), dir.path().string()});
  ASSERT_TRUE(extract.ok) << extract.err;
  const int n = std::stoi(extract.out);
  ASSERT_GE(n, 2) << "the samples hold PDF attachments and a PDF file";
  // Relies on the script's numbering from 1 to n without gaps.
  for (int i = 1; i <= n; ++i) compare_with_peers(dir / fmt::format("{}.pdf", i));
}

// Page 2 has no links, so a scan that numbered only pages with annotations would put the third
// link on the wrong page.
TEST(SamplePdfs, BuiltLinksAgreeWithPoppler) {
  testing::PdfBuilder b;
  const int a1 = b.add("<< /Type /Annot /Subtype /Link /Rect [10 10 50 20] /A << /S /URI /URI (https://a.example/x) >> >>");
  const int a2 = b.add("<< /Type /Annot /Subtype /Link /Rect [10 30 50 40] /A << /S /URI /URI (http://b.example/login) >> >>");
  const int a3 = b.add("<< /Type /Annot /Subtype /Link /Rect [10 50 50 60] /A << /S /URI /URI (https://bit.ly/q) >> >>");
  b.pages({fmt::format("/Annots [{} 0 R {} 0 R]", a1, a2), "", fmt::format("/Annots [{} 0 R]", a3)});
  const halvoren::testing::TempDir dir;
  const fs::path pdf = dir / "links.pdf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // pdfinfo reads it.
  std::ofstream(pdf, std::ios::binary) << b.build_with_catalog(b.catalog());
  const auto links = poppler_links(pdf);
  // Without this count, two empty sets would compare as equal and the test would pass with no link
  // found.
  ASSERT_EQ(links.size(), 3u);
  compare_with_peers(pdf);
}

}  // namespace
}  // namespace halvoren::pdf_threat
