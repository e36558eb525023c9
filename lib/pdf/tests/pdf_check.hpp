#pragma once
// Test helpers: the real qpdf and poppler programs run over a written PDF.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"

namespace halvoren::pdf::testing {

struct ToolRun {
  bool ok = false;
  std::string out;
};

inline ToolRun run_tool(const std::string& program, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/" + program;
  spec.args = std::move(args);
  spec.timeout = std::chrono::milliseconds(120000);
  auto r = platform::run_process(spec);
  if (!r) return {false, r.error().text};
  return {r->success(), r->stdout_text + r->stderr_text};
}

// pdftotext of the whole file (or one page), white space runs made one space.
inline std::string pdf_text(const std::filesystem::path& pdf, int page = 0) {
  std::vector<std::string> args;
  if (page > 0) args = {"-f", std::to_string(page), "-l", std::to_string(page)};
  args.push_back(pdf.string());
  args.push_back("-");
  return halvoren::testing::collapse_white_space(run_tool("pdftotext", args).out);
}

// One field of pdfinfo's answer ("Title", "Pages"), trimmed.
inline std::string pdf_info_field(const std::filesystem::path& pdf, const std::string& key) {
  auto r = run_tool("pdfinfo", {pdf.string()});
  std::size_t at = r.out.find("\n" + key + ":");
  if (r.out.rfind(key + ":", 0) == 0) at = 0; else if (at != std::string::npos) ++at;
  if (at == std::string::npos) return {};
  std::size_t end = r.out.find('\n', at);
  std::string v = r.out.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
  std::size_t a = v.find_first_not_of(' ');
  return a == std::string::npos ? std::string() : v.substr(a);
}

// qpdf --check, pdffonts (every font CID TrueType, embedded, subset, with
// ToUnicode), pdfinfo (A4), pdftoppm: the checks every written PDF passes.
// The rendered pages go to artifacts when a folder is given.
inline void expect_valid_pdf(const std::filesystem::path& pdf, const std::filesystem::path& png_prefix = {}) {
  auto check = run_tool("qpdf", {"--check", pdf.string()});
  EXPECT_TRUE(check.ok) << check.out;
  EXPECT_EQ(check.out.find("WARNING"), std::string::npos) << check.out;
  auto fonts = run_tool("pdffonts", {pdf.string()});
  EXPECT_TRUE(fonts.ok) << fonts.out;
  std::size_t lines = 0, start = 0;
  while (start < fonts.out.size()) {
    std::size_t end = fonts.out.find('\n', start);
    if (end == std::string::npos) end = fonts.out.size();
    std::string line = fonts.out.substr(start, end - start);
    start = end + 1;
    if (++lines <= 2 || line.empty()) continue;
    EXPECT_NE(line.find("CID TrueType"), std::string::npos) << line;
    EXPECT_NE(line.find("Identity-H"), std::string::npos) << line;
    EXPECT_NE(line.find("yes yes yes"), std::string::npos) << line;  // emb sub uni
  }
  auto info = run_tool("pdfinfo", {pdf.string()});
  EXPECT_TRUE(info.ok) << info.out;
  EXPECT_NE(info.out.find("(A4)"), std::string::npos) << info.out;
  std::vector<std::string> ppm = {"-r", "80", "-png"};
  if (png_prefix.empty()) {
    ppm.insert(ppm.end(), {"-f", "1", "-l", "1", pdf.string(), (pdf.parent_path() / "page").string()});
  } else {
    ppm.insert(ppm.end(), {pdf.string(), png_prefix.string()});
  }
  auto render = run_tool("pdftoppm", ppm);
  EXPECT_TRUE(render.ok) << render.out;
  EXPECT_EQ(render.out.find("Error"), std::string::npos) << render.out;
}

// One row of pdffonts' table.
struct PdfFontRow {
  std::string name;  // without a subset tag ("ABCDEF+")
  bool subset_tag = false;
  std::string emb, sub, uni;  // "yes" / "no"
  std::string line;
};

// pdffonts' table of a PDF, one row per font.
inline std::vector<PdfFontRow> pdf_fonts(const std::filesystem::path& pdf) {
  std::vector<PdfFontRow> out;
  auto r = run_tool("pdffonts", {pdf.string()});
  EXPECT_TRUE(r.ok) << r.out;
  std::size_t start = 0, header_emb = std::string::npos;
  for (int n = 0; start < r.out.size(); ++n) {
    std::size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(start, end - start);
    start = end + 1;
    if (n == 0) header_emb = line.find(" emb ");
    if (n < 2 || header_emb == std::string::npos || line.size() < header_emb + 12) continue;
    PdfFontRow f;
    f.line = line;
    f.name = line.substr(0, line.find(' '));
    if (f.name.size() > 7 && f.name[6] == '+') {
      f.subset_tag = true;
      f.name = f.name.substr(7);
    }
    f.emb = line.substr(header_emb + 1, 3);
    f.sub = line.substr(header_emb + 5, 3);
    f.uni = line.substr(header_emb + 9, 3);
    for (std::string* v : {&f.emb, &f.sub, &f.uni})
      while (!v->empty() && v->back() == ' ') v->pop_back();
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace halvoren::pdf::testing
