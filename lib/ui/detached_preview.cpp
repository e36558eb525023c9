#include "lib/ui/detached_preview.hpp"

#include <imgui.h>

#include "lib/ui/hover_text.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/icons.hpp"
#include "lib/ui/pane_widgets.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::ui {

namespace {
std::string tr(std::string_view key) { return std::string(uicore::translate(key)); }
}  // namespace

bool detach_toggle_button(const ui::ThemePalette& p, bool detached, bool icon_only) {
  const std::string label = detached ? tr("Attach") : tr("Detach");
  const bool clicked =
      ui::two_line_label(p, label, detached ? ui::icon::kArrowBendDownLeft : ui::icon::kArrowBendUpRight, icon_only ? "" : label).clicked;
  if (ImGui::IsItemHovered())
    ui::hover_text(detached ? tr("Put the preview back in the main window.")
                                     : tr("Open the preview in its own window, to move to another screen."));
  return clicked;
}

bool detached_strip(const ui::ThemePalette& palette) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float strip_w = ImGui::GetContentRegionAvail().x;
  const std::string note = tr("Message preview detached →");
  const float line = ui::text_size(ui::FontFamily::Proportional, 11, note).y;
  const ImVec2 used = ui::draw_text_vertical(dl, ui::FontFamily::Proportional, 11,
                                             ImVec2(at.x + (strip_w - line) / 2, at.y + 4), palette.text_faint, note);
  ImGui::Dummy(ImVec2(strip_w, used.y + 16));
  // The re-attach button runs down the strip as well.
  const std::string label = tr("↙  Re-attach");
  const float len = ui::text_size(ui::FontFamily::Proportional, 12, label).x;
  const ImVec2 b = ImGui::GetCursorScreenPos();
  const bool click = ImGui::InvisibleButton("##reattach", ImVec2(strip_w, len + 16));
  ui::record_last_item("reattach");
  const bool hover = ImGui::IsItemHovered();
  dl->AddRect(b, ImVec2(b.x + strip_w, b.y + len + 16), (hover ? palette.accent : palette.border).u32(),
              palette.radius_sm);
  ui::draw_text_vertical(dl, ui::FontFamily::Proportional, 12, ImVec2(b.x + (strip_w - line) / 2, b.y + 8),
                         hover ? palette.accent : palette.text, label);
  if (hover) ui::hover_text(tr("Put the preview back in the main window."));
  return click;
}

bool show_detached_preview(GuiHost& host, Rgba fill, const std::string& key, const std::optional<std::string>& subject,
                           const std::function<void()>& draw) {
  const std::string title = uicore::translate_fill("Halvoren · Message preview · {subject}",
                                                   {{"subject", subject ? *subject : tr("Message preview")}});
  const ui::ChildSize size{1200, 900, ui::ChildMinimum{520, 380}};
  return host.show_child(key, title, size, {18, 18, 18, 18}, [&](const ui::ChildFrame&) {
    const ImVec2 at = ImGui::GetWindowPos(), sz = ImGui::GetWindowSize();
    ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + sz.x, at.y + sz.y), fill.u32());
    draw();
  });
}

}  // namespace halvoren::ui
