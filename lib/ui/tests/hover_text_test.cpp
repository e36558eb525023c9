// Tooltips kept inside the window: a long text hovered at the window's
// right edge wraps and stands inside the display; after a system dialog
// closed, none shows until the pointer moves.
#include "lib/ui/hover_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/ui/tests/headless.hpp"
#include "lib/ui/widgets.hpp"

using namespace halvoren::ui;

namespace {

// The tooltip windows recorded in a frame with the pointer at `at`, over
// a button at the right edge whose hover text is `text`.
std::vector<RecordedItem> tooltips(halvoren::ui::testing::HeadlessUi& ui, const std::string& text, ImVec2 at) {
  std::vector<RecordedItem> items;
  set_item_record(&items);
  ui.frame(
      [&] {
        ImGui::SetCursorPos(ImVec2(ImGui::GetIO().DisplaySize.x - 60, 10));
        ImGui::Button("edge", ImVec2(50, 30));
        if (ImGui::IsItemHovered()) hover_text(text);
      },
      at);
  set_item_record(nullptr);
  std::vector<RecordedItem> out;
  for (const auto& it : items)
    if (it.id == "tooltip") out.push_back(it);
  return out;
}

}  // namespace

TEST(HoverText, StaysInsideTheWindowAndWaitsForThePointerAfterADialog) {
  halvoren::ui::testing::HeadlessUi ui;
  ImGui::GetIO().DisplaySize = ImVec2(500, 400);
  std::string long_text;
  for (int i = 0; i < 60; ++i) long_text += "recipient" + std::to_string(i) + "@example.test; ";
  const ImVec2 on_button(470, 25);
  for (int i = 0; i < 3; ++i) tooltips(ui, long_text, on_button);  // the tooltip's size settles
  const auto shown = tooltips(ui, long_text, on_button);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_GE(shown[0].min.x, 0.f);
  EXPECT_LE(shown[0].max.x, 500.f);
  EXPECT_TRUE(shown[0].inside());
  EXPECT_LE(tooltip_wrap_width(), 500.f);

  // A dialog closed with the pointer where it was: no tooltip until it moves.
  hold_tooltips_until_pointer_moves();
  EXPECT_TRUE(tooltips(ui, long_text, on_button).empty());
  EXPECT_TRUE(tooltips(ui, long_text, on_button).empty());
  EXPECT_EQ(tooltips(ui, long_text, ImVec2(471, 26)).size(), 1u);
}
