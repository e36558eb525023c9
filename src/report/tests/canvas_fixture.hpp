/*
 * Gives each canvas test its own one-page document and a canvas whose draw calls land in `calls`,
 * so a test can check text, position, font and page without reading the PDF. The canvas holds a
 * pointer to `calls`, so a copied or moved fixture would still record into the old one. Members
 * are destroyed in reverse order: the canvas goes before the calls and the document it works on,
 * and the folder goes last.
 */
#pragma once
// A canvas over a fresh document in a temporary folder, recording its draw calls.
#include <gtest/gtest.h>

#include <memory>

#include "lib/testing/testing.hpp"
#include "src/report/report_canvas.hpp"

namespace halvoren::report::testing {

struct CanvasFixture {
  halvoren::testing::TempDir dir;
  std::unique_ptr<pdf::PdfDocument> doc;
  std::vector<DrawRecord> calls;
  ReportCanvas canvas;

  explicit CanvasFixture(bool fallbacks = true, const std::string& name = "canvas.pdf") {
    auto d = pdf::PdfDocument::create(dir / name, "Canvas test");
    EXPECT_TRUE(d.has_value());
    doc = std::move(*d);
    doc->begin_page();
    auto fonts = load_report_fonts(*doc);
    EXPECT_TRUE(fonts.has_value());
    // Emptied before the fonts move into the canvas, so its search finds no fallback face and
    // characters the chosen font lacks come out as code point markers.
    if (!fallbacks) {
      fonts->cjk_candidates.clear();
      fonts->second_candidates.clear();
    }
    canvas = new_report_canvas(std::move(*fonts), *doc, 0);
    canvas.record = &calls;
  }
  // The default name fits only a fixture built with the default name; a test that passed its own
  // name must pass it here again.
  std::filesystem::path path(const std::string& name = "canvas.pdf") const { return dir / name; }

  // Returns copies, so a result kept by a test stays valid after `calls.clear()`.
  std::vector<DrawRecord> texts() const {
    std::vector<DrawRecord> out;
    for (const auto& c : calls)
      if (c.kind == DrawRecord::Kind::Text) out.push_back(c);
    return out;
  }
  std::vector<DrawRecord> lines() const {
    std::vector<DrawRecord> out;
    for (const auto& c : calls)
      if (c.kind == DrawRecord::Kind::Line) out.push_back(c);
    return out;
  }
};

}  // namespace halvoren::report::testing
