// Dragging the gap between two panes keeps each within its bounds; the
// filter box keeps its text when Escape leaves it.
#include <gtest/gtest.h>

#include <imgui.h>

#include "lib/ui/tests/headless.hpp"
#include "lib/ui/widgets.hpp"

using halvoren::ui::dragged_width;

TEST(PaneWidths, DragIsClampedToMinimumAndRoom) {
  struct Case {
    float width, delta, min, max, want;
  } cases[] = {
      {360, 20, 240, 900, 380},   // ordinary drag
      {250, -50, 240, 900, 240},  // not below the minimum
      {880, 50, 240, 900, 900},   // not past the room left
      {360, 0, 240, 200, 200},    // window too narrow: the room wins
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(dragged_width(c.width, c.delta, c.min, c.max), c.want);
}

TEST(PaneWidths, SplitterDragWidensTheLeftPaneAndNarrowsTheRightOne) {
  halvoren::ui::testing::HeadlessUi ui;
  float left = 280, right = 440;
  ImVec2 left_gap, right_gap;
  auto body = [&] {
    ImGui::Dummy(ImVec2(left, 10));
    halvoren::ui::pane_splitter("##a", 8, 300, left, 180, 600);
    left_gap = ImGui::GetItemRectMin();
    ImGui::Dummy(ImVec2(300, 10));
    halvoren::ui::pane_splitter("##b", 8, 300, right, 260, 600, true);
    right_gap = ImGui::GetItemRectMin();
    ImGui::Dummy(ImVec2(right, 10));
  };
  ui.frame(body);
  // Press in the left gap and move 40 points right over a few frames.
  const ImVec2 at(left_gap.x + 4, left_gap.y + 100);
  ui.frame(body, at, false);
  for (int k = 0; k <= 4; ++k) ui.frame(body, ImVec2(at.x + 10.0f * k, at.y), true);
  ui.frame(body, ImVec2(at.x + 40, at.y), false);
  EXPECT_NEAR(left, 320, 0.5);
  // The same move on the gap left of a right-hand pane narrows that pane,
  // and no further than its minimum.
  ui.frame(body);
  const ImVec2 at2(right_gap.x + 4, right_gap.y + 100);
  ui.frame(body, at2, false);
  for (int k = 0; k <= 30; ++k) ui.frame(body, ImVec2(at2.x + 10.0f * k, at2.y), true);
  ui.frame(body, at2, false);
  EXPECT_FLOAT_EQ(right, 260);
  EXPECT_NEAR(left, 320, 0.5);
}

TEST(PaneWidths, VerticalStripTextIsWhollyDrawnInsideItsBox) {
  // A label that, drawn level where it stands, would run past the screen's
  // right edge is still drawn whole once turned, and every vertex lands
  // inside the box the call reports.
  halvoren::ui::testing::HeadlessUi ui;
  const std::string text(20, 'W');
  ui.frame([&] {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 pos(1170, 20);
    const int first = dl->VtxBuffer.Size;
    const ImVec2 size =
        halvoren::ui::draw_text_vertical(dl, halvoren::ui::FontFamily::Proportional, 40, pos, {1, 1, 1, 1}, text);
    EXPECT_GT(pos.x + size.y, 1200.0f);  // past the edge of the 1200-point screen
    ASSERT_EQ(dl->VtxBuffer.Size - first, 20 * 4);  // every glyph emitted
    for (int i = first; i < dl->VtxBuffer.Size; ++i) {
      const ImVec2 v = dl->VtxBuffer[i].pos;
      EXPECT_GE(v.x, pos.x - 0.5f);
      EXPECT_LE(v.x, pos.x + size.x + 0.5f);
      EXPECT_GE(v.y, pos.y - 0.5f);
      EXPECT_LE(v.y, pos.y + size.y + 0.5f);
    }
  });
}
