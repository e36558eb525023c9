#pragma once
// What the report tests check a written report with: the real qpdf and
// poppler programs, the manifest read back, and small exhibit PDFs built
// for the page import's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/pdf/tests/pdf_check.hpp"
#include "lib/platform/utf.hpp"
#include "lib/testing/testing.hpp"
#include "src/report/report_canvas.hpp"
#include "src/report/text_wrap.hpp"

namespace halvoren::report::testing {
namespace fs = std::filesystem;
using pdf::testing::run_tool;

// qpdf --check passes without warnings, and pdffonts lists every font,
// the report's own and those of copied exhibit pages, as embedded.
inline void expect_checked_and_embedded(const fs::path& pdf) {
  auto check = run_tool("qpdf", {"--check", pdf.string()});
  EXPECT_TRUE(check.ok) << check.out;
  EXPECT_EQ(check.out.find("WARNING"), std::string::npos) << check.out;
  auto fonts = run_tool("pdffonts", {pdf.string()});
  ASSERT_TRUE(fonts.ok) << fonts.out;
  const std::size_t header_end = fonts.out.find('\n');
  const std::size_t emb = fonts.out.find(" emb ");
  ASSERT_NE(emb, std::string::npos) << fonts.out;
  std::size_t start = fonts.out.find('\n', header_end + 1) + 1;  // below the ---- line
  std::size_t lines = 0;
  while (start < fonts.out.size()) {
    std::size_t end = fonts.out.find('\n', start);
    if (end == std::string::npos) end = fonts.out.size();
    const std::string line = fonts.out.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    ++lines;
    EXPECT_EQ(line.substr(emb + 1, 3), "yes") << line;
  }
  EXPECT_GT(lines, 0u);
}

// pdftotext page by page (form feeds between pages), white space folded.
inline std::vector<std::string> page_texts(const fs::path& pdf) {
  auto r = run_tool("pdftotext", {"-layout", pdf.string(), "-"});
  std::vector<std::string> pages;
  std::size_t start = 0;
  while (start <= r.out.size()) {
    std::size_t end = r.out.find('\f', start);
    if (end == std::string::npos) break;
    pages.push_back(halvoren::testing::collapse_white_space(r.out.substr(start, end - start)));
    start = end + 1;
  }
  return pages;
}

// Text without white space (pdftotext breaks lines where the wrap did).
inline std::string squeezed(std::string_view s) {
  std::string out;
  for (char32_t c : platform::utf8_to_utf32(s))
    if (!is_report_white_space(c)) platform::append_utf8(out, c);
  return out;
}

inline std::size_t page_count(const fs::path& pdf) {
  auto r = run_tool("qpdf", {"--show-npages", pdf.string()});
  return static_cast<std::size_t>(std::stoul(r.out));
}

// manifest.csv read back: rows of cells (quotes undone), header included.
inline std::vector<std::vector<std::string>> read_csv(const fs::path& file) {
  const auto bytes = halvoren::testing::read_file_bytes(file);
  const std::string t(bytes.begin(), bytes.end());
  std::vector<std::vector<std::string>> rows(1);
  std::string cell;
  bool quoted = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char ch = t[i];
    if (quoted) {
      if (ch == '"' && i + 1 < t.size() && t[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (ch == '"') {
        quoted = false;
      } else {
        cell += ch;
      }
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == ',') {
      rows.back().push_back(std::move(cell));
      cell.clear();
    } else if (ch == '\r' && i + 1 < t.size() && t[i + 1] == '\n') {
      rows.back().push_back(std::move(cell));
      cell.clear();
      rows.emplace_back();
      ++i;
    } else {
      cell += ch;
    }
  }
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

// Every manifest row's exhibit file matches its SHA-256 by sha256sum; the
// rows with a file, by exhibit number.
inline std::vector<std::vector<std::string>> expect_exhibits_match_manifest(const fs::path& folder) {
  auto rows = read_csv(folder / "manifest.csv");
  EXPECT_FALSE(rows.empty());
  if (rows.empty()) return rows;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"exhibit", "message", "subject", "attachment", "file", "bytes", "sha256",
                                               "in_report"}));
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(r.size(), 8u);
    if (r.size() != 8 || r[4].empty()) continue;
    auto sum = run_tool("sha256sum", {(folder / r[4]).string()});
    EXPECT_TRUE(sum.ok) << sum.out;
    EXPECT_EQ(sum.out.substr(0, 64), r[6]) << r[4];
    EXPECT_EQ(std::to_string(fs::file_size(folder / r[4])), r[5]) << r[4];
  }
  return rows;
}

// A PDF written by hand: object i + 1 is objects[i], the catalog first.
inline std::string hand_pdf(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

inline std::string stream_object(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// Two pages drawn with paths only (no fonts): the page tree node holds the
// MediaBox (300 x 200), the Resources and a Rotate of 90; the second page
// sets its own Rotate 0.
inline std::string inherited_box_pdf() {
  return hand_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 /MediaBox [0 0 300 200] /Rotate 90 /Resources << >> >>",
      "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>",
      stream_object("", "0 0 1 rg 10 10 100 50 re f"),
      "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Rotate 0 >>",
  });
}

// One page with every carrier of actions and files: an OpenAction with
// JavaScript, page AA, a link with A and Dest, a file-attachment and a
// sound annotation, a stream with a JS key.
inline std::string actions_pdf() {
  return hand_pdf({
      "<< /Type /Catalog /Pages 2 0 R /OpenAction 5 0 R /Names << /JavaScript 5 0 R >> >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /AA << /O 5 0 R >> "
      "/Annots [6 0 R 7 0 R 9 0 R] >>",
      stream_object("/JS (app.alert(2))", "1 0 0 rg 20 20 60 60 re f"),
      "<< /S /JavaScript /JS (app.alert\\(1\\)) >>",
      "<< /Type /Annot /Subtype /Link /Rect [10 10 50 50] /A << /S /URI /URI (http://example.org/) >> "
      "/Dest [3 0 R /Fit] /P 3 0 R >>",
      "<< /Type /Annot /Subtype /FileAttachment /Rect [60 60 80 80] /FS 8 0 R >>",
      "<< /Type /Filespec /F (payload.exe) /EF << /F 10 0 R >> >>",
      "<< /Type /Annot /Subtype /Sound /Rect [90 90 99 99] >>",
      stream_object("/Type /EmbeddedFile", "MZ payload"),
  });
}

// One page written with fonts the file names but does not carry: the
// standard Helvetica (Type 1), a TrueType "Arial,Bold" whose descriptor has
// no font file, and Courier inside a form XObject.
inline std::string standard_fonts_pdf() {
  return hand_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R /F2 6 0 R >> /XObject << /X1 8 0 R >> >> >>",
      stream_object("", "BT /F1 12 Tf 20 150 Td (Standard font text) Tj ET "
                        "BT /F2 12 Tf 20 120 Td (TrueType text) Tj ET /X1 Do"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Font /Subtype /TrueType /BaseFont /Arial,Bold /FontDescriptor 7 0 R >>",
      "<< /Type /FontDescriptor /FontName /Arial,Bold /Flags 32 /FontBBox [0 0 1000 1000] /ItalicAngle 0 "
      "/Ascent 900 /Descent -200 /CapHeight 700 /StemV 80 >>",
      stream_object("/Type /XObject /Subtype /Form /BBox [0 0 300 200] /Resources << /Font << /F3 9 0 R >> >>",
                    "BT /F3 10 Tf 20 90 Td (Form text) Tj ET"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",
  });
}

}  // namespace halvoren::report::testing

namespace halvoren::report::testing {

// Every word pdftotext -bbox finds lies inside the page's text margins
// (18 mm from the left, the rule's end at 192 mm on the right, with 1 mm
// of slack), and no two words of one line overlap (a label printed over
// its value).
inline void expect_words_inside_and_apart(const fs::path& pdf) {
  const auto boxes = run_tool("pdftotext", {"-bbox", pdf.string(), "-"});
  ASSERT_TRUE(boxes.ok) << boxes.out;
  struct Word {
    double x0, y0, x1, y1;
    std::string text;
    int page;
  };
  std::vector<Word> words;
  int page = 0;
  constexpr double kPt = 72.0 / 25.4;
  for (std::size_t at = 0; at < boxes.out.size();) {
    const auto p = boxes.out.find("<page ", at), w = boxes.out.find("<word ", at);
    if (w == std::string::npos) break;
    if (p != std::string::npos && p < w) {
      ++page;
      at = p + 6;
      continue;
    }
    Word word{};
    word.page = page;
    if (std::sscanf(boxes.out.c_str() + w, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\">", &word.x0,
                    &word.y0, &word.x1, &word.y1) != 4)
      break;
    const auto open_end = boxes.out.find('>', w) + 1, close = boxes.out.find("</word>", open_end);
    word.text = boxes.out.substr(open_end, close - open_end);
    words.push_back(word);
    at = close;
  }
  ASSERT_FALSE(words.empty());
  for (const auto& w : words) {
    EXPECT_GE(w.x0, 17.0 * kPt) << "page " << w.page << ": " << w.text;
    EXPECT_LE(w.x1, 193.0 * kPt) << "page " << w.page << ": " << w.text;
  }
  for (std::size_t i = 0; i < words.size(); ++i)
    for (std::size_t j = i + 1; j < words.size(); ++j) {
      const Word &a = words[i], &b = words[j];
      if (a.page != b.page || std::abs(a.y0 - b.y0) > 1.0) continue;
      const double overlap = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
      EXPECT_LE(overlap, 0.5) << "page " << a.page << ": \"" << a.text << "\" over \"" << b.text << "\"";
    }
}

}  // namespace halvoren::report::testing
