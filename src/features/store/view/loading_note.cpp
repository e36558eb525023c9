/*
 * Places one dimmed, translated line by measuring its text first.
 */
#include "src/features/store/view/loading_note.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "lib/uicore/translate.hpp"

namespace halvoren::store_views {

void draw_loading_note(float height) {
  const float w = ImGui::GetContentRegionAvail().x;
  const std::string text(uicore::translate("Loading…"));
  const ImVec2 ts = ImGui::CalcTextSize(text.c_str());
  // Both offsets stop at 0: a 340-point text in a 300-point area starts at 0, not -20.
  ImGui::SetCursorPos(ImVec2(std::max(0.0f, (w - ts.x) / 2), std::max(0.0f, height * 0.4f)));
  ImGui::TextDisabled("%s", text.c_str());
}

}  // namespace halvoren::store_views
