// What the widgets draw, read back from the frame's draw data: every rail
// card's label at the one button size (a word wider than the card cut
// with "…", whole on hover); no text below 10.5 points; a greyed button's
// label at 3:1 or more against its drawn fill, in both themes; a hint's
// box one line high whatever the padding of the window under it.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <set>
#include <string>
#include <vector>

#include "lib/ui/fonts.hpp"
#include "lib/ui/hover_text.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/palette.hpp"
#include "lib/ui/tests/glyph_runs.hpp"
#include "lib/ui/tests/headless.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"

using namespace halvoren::ui;
using halvoren::ui::testing::GlyphRun;
using halvoren::ui::testing::HeadlessUi;

namespace {

// Unpacks ImGui's default colour order, red in the lowest byte and alpha in the highest:
// 0x80FF0000 becomes red 0, green 0, blue 255, alpha 128.
Rgba rgba_of(ImU32 c) {
  return {static_cast<std::uint8_t>(c & 0xFF), static_cast<std::uint8_t>((c >> 8) & 0xFF),
          static_cast<std::uint8_t>((c >> 16) & 0xFF), static_cast<std::uint8_t>(c >> 24)};
}

// The fill drawn inside `r` (a button): the most opaque untextured vertex
// colour strictly inside it (a rounded fill's rim fades to nothing).
std::optional<Rgba> fill_inside(const Response& r) {
  // This is the last rendered frame's data, so call it after the frame with the button and before
  // the next one.
  const ImDrawData* data = ImGui::GetDrawData();
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  std::optional<Rgba> best;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* dl = data->CmdLists[l];
    for (const ImDrawVert& v : dl->VtxBuffer) {
      // ImGui gives plain shapes the atlas's white pixel as texture coordinate. Glyph vertices
      // point elsewhere and drop out, so the label's colour cannot be taken for the fill.
      if (v.uv.x != white.x || v.uv.y != white.y) continue;
      if (v.pos.x <= r.min.x + 1 || v.pos.x >= r.max.x - 1 || v.pos.y <= r.min.y + 1 || v.pos.y >= r.max.y - 1) continue;
      const Rgba c = rgba_of(v.col);
      if (!best || c.a > best->a) best = c;
    }
  }
  return best;
}

}  // namespace

TEST(ReadableLook, RailLabelsKeepOneSizeAndAnOverWideWordEndsInAnEllipsis) {
  HeadlessUi ui;
  const ThemePalette p = theme_palette(ThemeChoice::Dark);
  const std::vector<std::string> labels = {"OPEN FILE", "DATENWIEDERHERSTELLUNG", "SCAN SENSIBLER DATEN",
                                           "データ復旧", "ВОССТАНОВЛЕНИЕ ДАННЫХ", "KOMMUNIKATIONSKARTE"};
  // The label size must not follow the card's height, so each height is held to the same
  // size_button.
  for (const float height : {40.f, 30.f, 24.f}) {
    std::vector<GlyphRun> runs;
    ui.frame([&] {
      for (const auto& l : labels) {
        ImGui::PushID(l.c_str());
        ui_action_card(p, 0xE236, l, false, false, 0, true, height);
        ImGui::PopID();
      }
    });
    runs = halvoren::ui::testing::glyph_runs();
    std::set<int> sizes;
    std::string cut_word;
    for (const auto& r : runs) {
      // 0xEE is the first UTF-8 byte of U+E000 to U+EFFF: the icon U+E236 is EE 88 B6. No label
      // here starts with that byte.
      if (static_cast<unsigned char>(r.text[0]) == 0xEE) continue;  // the icons
      // Whole tenths of a point keep float noise from counting as a second size: 12.98 and 13.04
      // both give 130.
      sizes.insert(static_cast<int>(std::lround(r.size * 10)));
      if (r.text.starts_with("DATENWIEDER")) cut_word = r.text;
    }
    EXPECT_EQ(sizes, std::set<int>{static_cast<int>(std::lround(p.size_button * 10))}) << "card height " << height;
    // The bytes are the UTF-8 form of "…". If no run starts with the word, cut_word stays empty
    // and this fails too.
    EXPECT_TRUE(cut_word.ends_with("\xE2\x80\xA6")) << cut_word;
  }
  // Hovered, the cut card shows its label whole.
  ImVec2 centre;
  // Stores the card's centre, so the first frame finds where the pointer must go in the next two.
  const auto body = [&] {
    ImGui::PushID("one");
    const Response r = ui_action_card(p, 0xE236, "DATENWIEDERHERSTELLUNG", false, false, 0, true, 40);
    centre = ImVec2((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
    ImGui::PopID();
  };
  ui.frame(body);
  ui.frame(body, centre);
  // ImGui keeps a new tooltip hidden for a frame while it measures it, so the hover needs a second
  // frame before its text is drawn.
  ui.frame(body, centre);
  bool whole = false;
  for (const auto& r : halvoren::ui::testing::glyph_runs())
    whole = whole || (r.text == "DATENWIEDERHERSTELLUNG" && r.window.find("Tooltip") != std::string::npos);
  EXPECT_TRUE(whole);
}

TEST(ReadableLook, NoTextIsDrawnBelowTenAndAHalfPoints) {
  HeadlessUi ui;
  ui.frame([&] {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    float y = 10;
    // Three sizes below the floor, one on it and one above.
    for (const float size : {7.f, 9.f, 10.f, 10.5f, 12.f}) {
      draw_text(dl, FontFamily::Semibold, size, ImVec2(10, y), IM_COL32_WHITE, "SEG TIME");
      y += 30;
    }
  });
  int runs = 0;
  for (const auto& r : halvoren::ui::testing::glyph_runs()) {
    if (r.text != "SEG TIME") continue;
    ++runs;
    EXPECT_GE(r.size, kLeastTextSize - 0.05f);
  }
  // One run for each size: small text has to be enlarged, not left out.
  EXPECT_EQ(runs, 5);
  // Measuring has to apply the same floor as drawing, or a layout would reserve the width of 8
  // points for text drawn at 10.5.
  EXPECT_FLOAT_EQ(text_size(FontFamily::Proportional, 8, "Abc").x, text_size(FontFamily::Proportional, 10.5f, "Abc").x);
}

TEST(ReadableLook, GreyedButtonsKeepTheirLabelsAtThreeToOne) {
  HeadlessUi ui;
  for (const ThemeChoice theme : {ThemeChoice::Dark, ThemeChoice::Light}) {
    // Sets the style that the backdrop is read from further down, so it has to match the palette
    // `p` of the same round.
    apply_theme(theme);
    const ThemePalette p = theme_palette(theme);
    Response button;
    ui.frame([&] {
      button = workspace_button(p, "EXPORT", true, false);
    });
    std::optional<Rgba> label;
    for (const auto& r : halvoren::ui::testing::glyph_runs())
      if (r.text == "EXPORT") label = rgba_of(r.colour);
    const std::optional<Rgba> fill = fill_inside(button);
    ASSERT_TRUE(label && fill);
    const ImVec4 w = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
    const Rgba backdrop{static_cast<std::uint8_t>(w.x * 255), static_cast<std::uint8_t>(w.y * 255),
                        static_cast<std::uint8_t>(w.z * 255), 255};
    // Contrast is taken from the colours as seen. A translucent fill is first laid over the
    // window's background, then the label over that result; the raw colours would give another
    // ratio.
    const Rgba shown_fill = composite(*fill, backdrop);
    const Rgba shown_label = composite(*label, shown_fill);
    EXPECT_GE(contrast_ratio(shown_label, shown_fill), 3.0) << (theme == ThemeChoice::Dark ? "dark" : "light");
  }
  apply_theme(ThemeChoice::Dark);
}

TEST(ReadableLook, AHintIsOneLineHighUnderARoomyWindow) {
  HeadlessUi ui;
  std::vector<RecordedItem> items;
  set_item_record(&items);
  const auto body = [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(28, 28));
    ImGui::BeginChild("roomy", ImVec2(300, 200), true, ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::Button("chip");
    // Called while the padding of 28 is still pushed, which is the case under test: a tooltip that
    // took it over would grow by 56 points in height.
    if (ImGui::IsItemHovered()) hover_text("German");
    ImGui::EndChild();
    ImGui::PopStyleVar();
  };
  ui.frame(body);
  ui.frame(body, ImVec2(45, 45));
  // Drops what the earlier frames recorded, so the tooltip measured is the one from the last
  // frame, after its size has settled.
  items.clear();
  ui.frame(body, ImVec2(45, 45));
  // The recorder points at a local vector, so it is detached before the ASSERT below can leave the
  // test early.
  set_item_record(nullptr);
  const RecordedItem* tip = nullptr;
  for (const auto& it : items)
    if (it.id == "tooltip") tip = &it;
  ASSERT_TRUE(tip);
  // With a line of 20 points the limit is 40, while 28 points of padding above and below would
  // make the box 76.
  EXPECT_LT(tip->max.y - tip->min.y, 1.6f * ImGui::GetTextLineHeightWithSpacing() + 8);
}
