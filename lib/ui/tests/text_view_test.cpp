// The body's own line layout: wrapping at spaces, by character for a long
// unbroken line, at line breaks; and the view copies the stored text.
#include "lib/ui/text_view.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/ui/fonts.hpp"
#include "lib/ui/icons.hpp"
#include "lib/ui/tests/headless.hpp"

using namespace halvoren::ui;

namespace {

// Every code point 1 point wide (a space too).
float unit(char32_t) { return 1.f; }

std::vector<std::string> cut(std::string_view text, float width) {
  std::vector<std::string> out;
  for (const LineSpan& l : wrap_lines(text, width, unit)) out.emplace_back(text.substr(l.begin, l.end - l.begin));
  return out;
}

}  // namespace

TEST(TextView, WrapsAtSpacesByCharacterAndAtLineBreaks) {
  struct Case {
    std::string text;
    float width;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", 10, {""}},
      {"short", 10, {"short"}},
      {"one two three", 8, {"one two ", "three"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},                  // no space: by character
      {"ab cdefghijkl", 5, {"ab ", "cdefg", "hijkl"}},            // the long word itself is cut
      {"a\nb\r\nc\rd", 10, {"a", "b", "c", "d"}},                 // LF, CR LF and CR end lines
      {"x\n\ny", 10, {"x", "", "y"}},                             // an empty line stays
      {"p\r\r\nq\r\rr", 10, {"p", "q", "r"}},                       // CR CR LF is one break
      {"\xD0\x96\xD0\x96\xD0\x96", 2, {"\xD0\x96\xD0\x96", "\xD0\x96"}},  // never inside a character
  };
  for (const auto& c : cases) EXPECT_EQ(cut(c.text, c.width), c.lines) << c.text;
  // 5,000 characters without a break wrap into lines of the width.
  const std::string longline(5000, 'x');
  const auto lines = wrap_lines(longline, 100, unit);
  ASSERT_EQ(lines.size(), 50u);
  for (const auto& l : lines) EXPECT_EQ(l.end - l.begin, 100u);
}

TEST(TextView, MarkersAndControlsOnlyInWhatIsShown) {
  halvoren::ui::testing::HeadlessUi ui;
  EXPECT_EQ(undrawable_marker(0x1F389), "\xE2\x9F\xA6U+1F389\xE2\x9F\xA7");
  // The party popper becomes its marker; controls never reach the font;
  // tabs and line breaks are spaces on one line.
  EXPECT_EQ(display_text("Party \xF0\x9F\x8E\x89!"), "Party \xE2\x9F\xA6U+1F389\xE2\x9F\xA7!");
  EXPECT_EQ(display_text(std::string("a\x01" "b\tc\nd\x7F", 8)), "ab c d");
  EXPECT_EQ(display_text_multiline("a\r\nb\rc"), "a\nb\nc");
  EXPECT_EQ(display_text("\xE2\x9C\x94 done"), "\xE2\x9C\x94 done");
  // The marker's brackets come from DejaVu Sans at every size.
  for (float size : {11.f, 12.f, 13.f, 15.f, 21.f})
    EXPECT_TRUE(missing_glyphs(FontFamily::Proportional, size, "\xF0\x9F\x8E\x89").empty()) << size;
}

// A code point of evidence text that no baked face has is added from a
// packaged face at the next rebuild: Thai from Noto Sans Thai, the heavy
// check mark at a size the symbol ranges are not baked at.
TEST(FontAtlas, EvidenceCodePointsAreMergedFromPackagedFacesAtTheNextRebuild) {
  halvoren::ui::testing::HeadlessUi ui;
  const std::string thai = "\xE0\xB8\x81";   // U+0E01
  const std::string check = "\xE2\x9C\x94";  // U+2714
  if (!fallback_face_for(0x0E01)) GTEST_SKIP() << "no packaged face has Thai (fonts-noto-core)";
  const bool thai_missing = !missing_glyphs(FontFamily::Proportional, 12, thai).empty();
  note_code_points(thai + check);
  if (thai_missing) EXPECT_GT(pending_glyph_count(), 0u);
  rebuild_fonts_if_due(true);
  EXPECT_EQ(pending_glyph_count(), 0u);
  for (float size : {12.f, 13.f, 15.f, 22.f}) {
    EXPECT_TRUE(missing_glyphs(FontFamily::Proportional, size, thai).empty()) << size;
    EXPECT_TRUE(missing_glyphs(FontFamily::Proportional, size, check).empty()) << size;
  }
  EXPECT_TRUE(missing_glyphs(FontFamily::Semibold, 20, check).empty());
  // Nothing is pending any more: no further rebuild.
  EXPECT_FALSE(rebuild_fonts_if_due(true));
}

// The program's first window is drawn from the start set: Latin-1, the
// widgets' symbols and the characters of the interface texts of one
// language, without the other scripts and the common CJK ranges of
// evidence text. The first evidence text it lacks, or another interface
// language, brings the whole set at the next rebuild (the atlas
// install_fonts builds).
TEST(FontAtlas, TheStartSetBringsTheWholeSetAtTheFirstTextItLacks) {
  const std::string han = "会议纪要 请查收附件 東京都の会議資料";
  const std::string other_scripts = "Łódź Ελληνικά";
  ImFontAtlas whole;
  const FontInstallReport whole_report = install_fonts(&whole, 0);
  forget_installed_fonts(&whole);
  struct Case {
    const char* name;
    std::function<void()> bring;  // what the examiner's next frame has
  };
  const Case cases[] = {
      {"evidence text", [] { (void)display_text("Łódź"); }},
      {"the Japanese interface", [] { halvoren::uicore::set_current_ui_language(8); }},
  };
  for (const Case& c : cases) {
    halvoren::uicore::set_current_ui_language(0);
    auto start = std::make_unique<ImFontAtlas>();
    const FontInstallReport report = install_start_fonts(start.get(), 0);
    EXPECT_FALSE(whole_font_set_installed()) << c.name;
    EXPECT_LT(report.atlas_height, whole_report.atlas_height) << c.name;
    EXPECT_FALSE(rebuild_fonts_if_due()) << c.name;
    // What the first window draws is there: the interface texts, the
    // languages' names, the icons.
    for (float size : {10.f, 12.f, 22.f})
      EXPECT_TRUE(missing_glyphs(FontFamily::Proportional, size, "Ärger Русский Türkçe Polski 中文 日本語 … ▾ ×").empty())
          << c.name << " " << size;
    for (char16_t cp : icon_code_points()) EXPECT_TRUE(missing_glyphs(FontFamily::Icon, 16, icon_utf8(cp)).empty());
    EXPECT_FALSE(missing_glyphs(FontFamily::Proportional, 12, han).empty()) << c.name;
    EXPECT_FALSE(missing_glyphs(FontFamily::Proportional, 12, other_scripts).empty()) << c.name;
    c.bring();
    EXPECT_TRUE(rebuild_fonts_if_due()) << c.name;
    EXPECT_TRUE(whole_font_set_installed()) << c.name;
    EXPECT_TRUE(missing_glyphs(FontFamily::Proportional, 12, han).empty()) << c.name;
    for (float size : {10.f, 22.f})
      EXPECT_TRUE(missing_glyphs(FontFamily::Proportional, size, other_scripts).empty()) << c.name << " " << size;
    const auto ja = halvoren::uicore::parse_ui_translations(halvoren::uicore::embedded_translation_text(8));
    std::size_t lacking = 0;
    for (const auto& [key, value] : ja)
      for (float size : {13.f, 22.f}) lacking += missing_glyphs(FontFamily::Semibold, size, value).size();
    EXPECT_EQ(lacking, 0u) << c.name;
    forget_installed_fonts(start.get());
  }
  halvoren::uicore::set_current_ui_language(0);
}

// Selecting with the mouse and Ctrl+C give the stored text of the
// selection: the emoji's own bytes, never its marker or the wrapped lines.
TEST(TextView, DragSelectionAndCtrlCCopyTheStoredText) {
  halvoren::ui::testing::HeadlessUi ui;
  const std::string text = "Party \xF0\x9F\x8E\x89 done \xE2\x9C\x94 " + std::string(300, 'y') + " tail";
  TextViewState st;
  TextViewStyle style;
  style.size = 14;
  style.text = Rgba{255, 255, 255, 255};
  std::optional<std::string> copied;
  ImVec2 origin;
  auto body = [&] {
    origin = ImGui::GetCursorScreenPos();
    if (auto c = text_view("body", text, st, style, 400)) copied = c;
  };
  ui.frame(body);
  ASSERT_GT(st.lines.size(), 1u);  // the long line wrapped at 400 points
  for (const auto& l : st.lines) EXPECT_LE(l.end - l.begin, text.size());
  // Drag from before the first character to past the end of the last line.
  const float bottom = origin.y + 14 * 1.35f * static_cast<float>(st.lines.size()) - 2;
  ui.frame(body, ImVec2(origin.x + 1, origin.y + 3), false);
  ui.frame(body, ImVec2(origin.x + 1, origin.y + 3), true);
  ui.frame(body, ImVec2(origin.x + 399, bottom), true);
  ui.frame(body, ImVec2(origin.x + 399, bottom), false);
  EXPECT_EQ(st.selection(), (std::pair<std::size_t, std::size_t>{0, text.size()}));
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_C] = 'C';
  io.KeyCtrl = true;
  io.KeysDown['C'] = true;
  ui.frame(body, ImVec2(origin.x + 399, bottom), false);
  io.KeysDown['C'] = false;
  io.KeyCtrl = false;
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(*copied, text);
}
