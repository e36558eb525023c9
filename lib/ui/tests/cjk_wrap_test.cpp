// Wrapped CJK text breaks between CJK characters, never inside or beside a
// run of Latin letters and digits (spaced from its neighbours or not), and
// what is drawn wraps that way.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/ui/fonts.hpp"
#include "lib/ui/tests/headless.hpp"

namespace halvoren::ui {
namespace {

bool latin(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

TEST(CjkWrap, LatinRunsStayWithTheirWordsAtEveryWidth) {
  testing::HeadlessUi ui;
  const std::string texts[] = {
      "レポートはPDFとして保存され、各ファイルのSHA-256を記録します。",
      "この報告書には、証拠ファイルのSHA-256ハッシュとPDFの作成日時が含まれます。",
      "将报告保存为PDF文件，并记录每个文件的SHA-256值。",
      // Latin runs set off by spaces, as the translations write them.
      "アーカイブ全体とフォルダー別のレポートは PDF で書き出され、Ctrl+F で検索できます。各ファイルの SHA-256 を記録します。",
  };
  ui.frame([&] {
    for (const std::string& text : texts) {
      for (float wrap = 40; wrap <= 420; wrap += 9) {
        const std::string broken = cjk_line_breaks(FontFamily::Proportional, 12, text, wrap);
        std::string joined;
        std::size_t lines = 1;
        for (std::size_t i = 0; i < broken.size(); ++i) {
          if (broken[i] != '\n') {
            joined += broken[i];
            continue;
          }
          ++lines;
          ASSERT_GT(i, 0u);
          ASSERT_LT(i + 1, broken.size());
          EXPECT_FALSE(latin(broken[i - 1]) || latin(broken[i + 1]))
              << "a break beside a Latin run at " << wrap << ": " << broken;
          EXPECT_NE(broken.substr(i + 1, 3), "、") << broken;
          EXPECT_NE(broken.substr(i + 1, 3), "。") << broken;
          EXPECT_NE(broken.substr(i + 1, 3), "，") << broken;
        }
        EXPECT_EQ(joined, text) << "nothing is lost or added";
        // What text_size measures (and draw_text draws) is wrapped the same
        // way, where every piece fits (a Latin run wider than the line is
        // cut by the toolkit).
        bool fits = true;
        for (std::size_t a = 0, b; a <= broken.size(); a = b + 1) {
          b = std::min(broken.find('\n', a), broken.size());
          fits = fits && text_size(FontFamily::Proportional, 12, broken.substr(a, b - a)).x <= wrap;
        }
        const ImVec2 sz = text_size(FontFamily::Proportional, 12, text, wrap);
        if (fits) EXPECT_NEAR(sz.y, 12.f * static_cast<float>(lines), 0.5f) << wrap << ": " << broken;
      }
    }
    // What draw_text draws: a new line starts where a glyph stands left of
    // the one before it; neither side of such a break is a Latin run.
    for (const std::string& text : texts) {
      std::vector<char32_t> shown;  // the code points that draw a glyph
      for (const char *c = text.data(), *end = text.data() + text.size(); c < end;) {
        unsigned int cp = 0;
        c += std::max(1, ImTextCharFromUtf8(&cp, c, end));
        if (cp != ' ') shown.push_back(cp);
      }
      auto is_latin = [](char32_t c) { return c < 0x80 && latin(static_cast<char>(c)); };
      // Below the widest piece that may not be broken (a Latin run with the
      // spaced CJK characters beside it) the toolkit cuts it at a space;
      // above, nothing breaks it.
      float least = 0;
      const std::string pieces = cjk_line_breaks(FontFamily::Proportional, 12, text, 1);
      for (std::size_t a = 0, b; text.find(' ') != std::string::npos && a <= pieces.size(); a = b + 1) {
        b = std::min(pieces.find('\n', a), pieces.size());
        least = std::max(least, text_size(FontFamily::Proportional, 12, pieces.substr(a, b - a)).x);
      }
      for (float wrap = 60; wrap <= 420; wrap += 9) {
        if (wrap < least) continue;
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const int first = dl->VtxBuffer.Size;
        draw_text(dl, FontFamily::Proportional, 12, ImVec2(10, 10), IM_COL32_WHITE, text, wrap);
        const int quads = (dl->VtxBuffer.Size - first) / 4;
        ASSERT_EQ(static_cast<std::size_t>(quads), shown.size());
        for (int q = 1; q < quads; ++q)
          if (dl->VtxBuffer[first + 4 * q].pos.x < dl->VtxBuffer[first + 4 * (q - 1)].pos.x)
            EXPECT_FALSE(is_latin(shown[q - 1]) || is_latin(shown[q])) << "drawn at " << wrap << ": a break beside a Latin run in " << text;
      }
    }
    const std::string latin_only = "The report is saved as a PDF with each file's SHA-256.";
    EXPECT_EQ(cjk_line_breaks(FontFamily::Proportional, 12, latin_only, 80), latin_only);
  });
}

}  // namespace
}  // namespace halvoren::ui
