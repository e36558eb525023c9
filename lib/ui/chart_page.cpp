#include "lib/ui/chart_page.hpp"

#include <imgui.h>

#include <algorithm>

#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::ui {

void text_line(FontFamily family, float size, ui::Rgba colour, const std::string& text, bool wrap) {
  ui::FontScope font(family, size);
  ImGui::PushStyleColor(ImGuiCol_Text, col4(colour));
  if (wrap) ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(text.c_str());
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

void centred_text(FontFamily family, float size, ui::Rgba colour, const std::string& text) {
  const float w = ui::text_size(family, size, text).x;
  const float avail = ImGui::GetContentRegionAvail().x;
  if (w < avail) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - w) / 2);
  text_line(family, size, colour, text, w >= avail);
}

bool page_header(const ui::ThemePalette& p, const std::string& eyebrow, const std::string& title,
                 const std::string& subtitle, const std::string& close_id) {
  const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  const float top = ImGui::GetCursorPosY();
  text_line(FontFamily::Semibold, 10.5f, p.accent, eyebrow);
  text_line(FontFamily::Semibold, 22, p.text, title);
  text_line(FontFamily::Proportional, 12, p.text_secondary, subtitle, true);
  const float bottom = ImGui::GetCursorPosY();
  const std::string close(uicore::translate("Close"));
  // The secondary button is at least 118 points wide, its text padded by 14.
  const float w = std::max(118.0f, ui::text_size(FontFamily::Proportional, 12, close).x + 28) + 2;
  ImGui::SetCursorPos(ImVec2(right - w, top));
  const bool clicked = ui::ui_secondary_button(p, close).clicked;
  ui::record_last_item(close_id);
  ImGui::SetCursorPosY(bottom + 8);
  return clicked;
}

void page_tiles(const ui::ThemePalette& p, const std::vector<PageTile>& tiles) {
  const float gap = 8, h = 64;
  const float n = static_cast<float>(std::max<std::size_t>(tiles.size(), 1));
  const float avail = ImGui::GetContentRegionAvail().x;
  const float w = std::max(1.0f, (avail - (n - 1) * gap) / n);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const ImVec2 a(at.x + static_cast<float>(i) * (w + gap), at.y), b(a.x + w, a.y + h);
    dl->AddRectFilled(a, b, col(p.surface), 10);
    dl->AddRect(a, b, col(p.border), 10);
    ui::draw_text(dl, FontFamily::Semibold, 22, ImVec2(a.x + 14, a.y + 9), col(tiles[i].colour), tiles[i].number);
    ui::draw_text(dl, FontFamily::Semibold, 10.5f, ImVec2(a.x + 14, a.y + 40), col(p.text_secondary),
                  tiles[i].caption);
    ImGui::SetCursorScreenPos(a);
    ImGui::Dummy(ImVec2(w, h));
    ui::record_last_item(tiles[i].id);
  }
  ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + h));
  ImGui::Dummy(ImVec2(avail, 10));
}

}  // namespace halvoren::ui
