#include "lib/ui/timezone_picker.hpp"

#include <imgui_internal.h>

#include <algorithm>

#include "lib/ui/fonts.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/timezone.hpp"

namespace halvoren::ui {

std::string zone_button_text(std::string_view stored_zone) {
  if (!uicore::zone_has_row(stored_zone)) return std::string(stored_zone);
  return std::string(uicore::hook_translate(uicore::zone_label(stored_zone)));
}

bool display_timezone_picker(const ThemePalette& p, uicore::SharedSettings& settings) {
  const std::string current = settings.display_timezone.value_or("");
  ImGui::PushID("tz_picker_v2");
  const ImGuiID open_id = ImGui::GetID("open");
  ImGuiStorage* store = ImGui::GetStateStorage();
  bool open = store->GetBool(open_id, false);

  const bool pressed = ImGui::InvisibleButton("##button", ImVec2(360, 28));
  record_last_item("timezone_picker");
  const ImVec2 bmin = ImGui::GetItemRectMin(), bmax = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (ImGui::IsItemVisible()) {
    dl->AddRectFilled(bmin, bmax, col(ImGui::IsItemHovered() ? p.border : p.surface_raised), 6);
    dl->AddRect(bmin, bmax, col(p.border), 6, 0, 1);
    const std::string label = zone_button_text(current);
    const ImVec2 ls = text_size(FontFamily::Proportional, 12, label);
    dl->PushClipRect(bmin, ImVec2(bmax.x - 24, bmax.y), true);
    draw_text(dl, FontFamily::Proportional, 12, ImVec2(bmin.x + 10, (bmin.y + bmax.y - ls.y) * 0.5f), col(p.text), label);
    dl->PopClipRect();
    const char* arrow = "\xE2\x96\xBE";
    const ImVec2 as = text_size(FontFamily::Proportional, 12, arrow);
    draw_text(dl, FontFamily::Proportional, 12, ImVec2(bmax.x - 10 - as.x, (bmin.y + bmax.y - as.y) * 0.5f),
              col(p.text_secondary), arrow);
  }
  if (pressed) open = !open;

  bool chosen_now = false;
  if (open) {
    const float width = bmax.x - bmin.x;
    // The list opens below the button where it fits, else above it, else
    // on the larger side at the height there is, and scrolls.
    const float rows = static_cast<float>(uicore::display_zone_rows().size());
    const float full_h = rows * (22 + ImGui::GetStyle().ItemSpacing.y) - ImGui::GetStyle().ItemSpacing.y + 8;
    const float display_h = ImGui::GetIO().DisplaySize.y;
    const float below = display_h - (bmax.y + 2) - 4, above = bmin.y - 2 - 4;
    bool scrolls = false;
    if (full_h <= below) {
      ImGui::SetNextWindowPos(ImVec2(bmin.x, bmax.y + 2));
      ImGui::SetNextWindowSize(ImVec2(width, 0));
    } else if (full_h <= above) {
      ImGui::SetNextWindowPos(ImVec2(bmin.x, bmin.y - 2 - full_h));
      ImGui::SetNextWindowSize(ImVec2(width, 0));
    } else {
      scrolls = true;
      const float h = std::max(below, above);
      ImGui::SetNextWindowPos(ImVec2(bmin.x, below >= above ? bmax.y + 2 : bmin.y - 2 - h));
      ImGui::SetNextWindowSize(ImVec2(width, std::max(60.0f, h)));
    }
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(4, 4));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, col4(p.surface_raised));
    ImGui::PushStyleColor(ImGuiCol_Border, col4(p.border));
    const ImGuiWindowFlags flags =
        (scrolls ? ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse
                 : ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize) |
        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
        ImGuiWindowFlags_NoNav;
    std::optional<std::string> choice;
    ImVec2 lmin, lmax;
    if (ImGui::Begin("##tz_picker_v2__popup", nullptr, flags)) {
      ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
      lmin = ImGui::GetWindowPos();
      lmax = ImVec2(lmin.x + ImGui::GetWindowSize().x, lmin.y + ImGui::GetWindowSize().y);
      // Shadow: 0 right, 4 down, blur 12, black at alpha 120, drawn behind
      // the list on the window that holds the button.
      dl->PushClipRectFullScreen();
      for (int i = 6; i >= 1; --i) {
        const float g = i * 2.f;
        dl->AddRectFilled(ImVec2(lmin.x - g * 0.5f, lmin.y + 4 - g * 0.5f), ImVec2(lmax.x + g * 0.5f, lmax.y + 4 + g * 0.5f),
                          IM_COL32(0, 0, 0, 120 / 7), 6 + g);
      }
      dl->PopClipRect();
      ImDrawList* ldl = ImGui::GetWindowDrawList();
      int index = 0;
      for (const auto& row : uicore::display_zone_rows()) {
        ImGui::PushID(index++);
        const bool row_pressed = ImGui::InvisibleButton("##row", ImVec2(std::max(1.0f, ImGui::GetContentRegionAvail().x), 22));
        ImGui::PopID();
        record_last_item("timezone_row:" + std::string(row.zone));
        const bool selected = row.zone == current;
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        ldl->AddRectFilled(a, b, col(ImGui::IsItemHovered() || selected ? p.border : p.surface_raised), 4);
        const std::string_view label = uicore::hook_translate(row.label);
        const ImVec2 ls = text_size(FontFamily::Proportional, 12, label);
        draw_text(ldl, FontFamily::Proportional, 12, ImVec2(a.x + 8, (a.y + b.y - ls.y) * 0.5f),
                  col(selected ? p.accent_bright : p.text), label);
        if (row_pressed) choice = std::string(row.zone);
      }
    }
    ImGui::End();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);

    if (choice) {
      // Auto-detect is stored as present and empty; a save error is dropped
      // (the choice still holds for this run).
      settings.display_timezone = *choice;
      (void)uicore::save_shared_settings(settings);
      open = false;
      chosen_now = true;
    } else if (!pressed && ImGui::IsMouseClicked(ImGuiMouseButton_Left) && ImGui::IsMousePosValid()) {
      const ImVec2 m = ImGui::GetIO().MousePos;
      auto inside = [&](ImVec2 a, ImVec2 b) { return m.x >= a.x && m.x < b.x && m.y >= a.y && m.y < b.y; };
      if (!inside(lmin, lmax) && !inside(bmin, bmax)) open = false;
    }
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) open = false;
  }
  store->SetBool(open_id, open);
  ImGui::PopID();
  return chosen_now;
}

}  // namespace halvoren::ui
