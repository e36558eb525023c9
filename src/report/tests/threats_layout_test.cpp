// The MARKED ATTACHMENT THREATS section written to a PDF and read back
// with poppler's pdftotext -bbox: long "severity - title" labels, long file
// names and message labels, details with long unbroken words and many
// lines, in English, Polish and Japanese. Every word lies inside the page's
// margins and no two words overlap.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "lib/pdf/tests/pdf_check.hpp"
#include "src/report/report_sections.hpp"
#include "src/report/tests/canvas_fixture.hpp"

namespace halvoren::report {
namespace {

struct Box {
  int page = 0;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::string word;
};

// The words of pdftotext -bbox output, with their page (and the page size).
std::vector<Box> words_of(const std::string& html, double& width) {
  std::vector<Box> out;
  int page = 0;
  const std::regex page_re(R"re(<page width="([0-9.]+)")re");
  const std::regex word_re(R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re");
  std::istringstream in(html);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, page_re)) {
      ++page;
      width = std::stod(m[1]);
    } else if (std::regex_search(line, m, word_re)) {
      out.push_back({page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), m[5]});
    }
  }
  return out;
}

}  // namespace

TEST(ThreatsSectionLayout, EveryWordInsideTheMarginsAndNoneOverlapping) {
  if (!pdf::testing::run_tool("pdftotext", {"-v"}).ok) GTEST_SKIP() << "pdftotext is not installed";
  const std::string url = "https://203.0.113.7:8080/" + std::string(180, 'a') + "/login.php?session=" + std::string(40, '9');
  for (std::uint8_t language : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{8}}) {
    SCOPED_TRACE(int(language));
    testing::CanvasFixture f(true, "threats.pdf");
    f.canvas.language = language;
    const std::vector<ReportThreat> threats = {
        {"critical", "UNC path to external host (NTLM credential exposure)", "(message)",
         "Inbox / Quarterly results for the board and the auditors, final version", "HTML body",
         "2 occurrence(s): \\\\evil.example\\share  |  file://203.0.113.9/share/logo.png",
         {"Host: evil.example", "Windows authenticates automatically when this renders, sending the user's NTLM hash "
                                "to the host"}},
        {"critical", "Decompression bomb suspected", "invoice.pdf" + std::string(40, ' ') + ".exe.zip",
         "Inbox / hostile 4", "whole file",
         "10 member(s) declare more than 1000 times their compressed size - 'zeros0.bin' declares 536870912 bytes "
         "from 521251 (1029:1); the members declare 5368709120 bytes in all. Only what the read limits allow was "
         "decompressed, so whatever lies past that was NOT examined.",
         {"a ratio this high is not a document - it is either a bomb or a disk image somebody compressed",
          "do not unpack it on a workstation; the classic form is 42 KB reaching petabytes"}},
        {"warning", "Archive member PARTLY EXAMINED", "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW.zip", "Inbox / W", url, url,
         {url, "a scanning limit was reached, so this attachment was only PARTIALLY examined"}},
        {"warning", "Script executes dynamic content", "setup.js", "Inbox / 請求書 2024 年度 第四四半期の報告書を添付します",
         "whole file", "setup.js executes content built at run time (wscript.shell)", {}},
    };
    write_threats_section(f.canvas, threats);
    ASSERT_TRUE(f.doc->finish().has_value());
    std::error_code ec;
    std::filesystem::copy_file(f.path("threats.pdf"),
                               halvoren::testing::artifacts_dir() / ("report-threats-" + std::to_string(language) + ".pdf"),
                               std::filesystem::copy_options::overwrite_existing, ec);
    const auto html = pdf::testing::run_tool("pdftotext", {"-bbox", f.path("threats.pdf").string(), "-"});
    ASSERT_TRUE(html.ok) << html.out;
    double width = 0;
    const std::vector<Box> words = words_of(html.out, width);
    ASSERT_GT(words.size(), 50u);
    ASSERT_NEAR(width, 595.3, 0.5);
    // The margins the report draws within: 18 mm from the left, the
    // heading rule's end (192 mm) on the right.
    const double left = 18.0 * 72 / 25.4 - 0.5, right = 192.0 * 72 / 25.4 + 0.5;
    for (const Box& w : words) {
      EXPECT_GE(w.x0, left) << w.word;
      EXPECT_LE(w.x1, right) << w.word << " ends at " << w.x1;
    }
    // No two words of a page overlap (a shared edge is not an overlap).
    for (std::size_t i = 0; i < words.size(); ++i)
      for (std::size_t j = i + 1; j < words.size(); ++j) {
        const Box& a = words[i];
        const Box& b = words[j];
        if (a.page != b.page) continue;
        const double dx = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
        const double dy = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
        EXPECT_FALSE(dx > 0.5 && dy > 0.5) << "'" << a.word << "' over '" << b.word << "'";
      }
  }
}

}  // namespace halvoren::report
