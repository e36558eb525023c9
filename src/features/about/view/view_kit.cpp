/*
 * Draws labels, buttons, spacing and the send confirmation with ImGui, and remembers where buttons
 * landed. The confirmation panel is built from the label and button calls here and hands the
 * pressed answer back to its caller. Drawing a button also notes its centre in a mutex-guarded map
 * keyed by id, which can be read back later. The drawing calls work on ImGui's current window and
 * last item, so they belong inside a frame, in display order.
 */
#include "src/features/about/view/view_kit.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::about::view {

std::string tr(std::string_view english) { return std::string(uicore::translate(english)); }

namespace {
std::mutex g_spots_mu;
std::map<std::string, ImVec2> g_spots;
}  // namespace

void note_spot(const std::string& id) {
  std::lock_guard lk(g_spots_mu);
  // Only an item the examiner can see can be clicked: a clipped one has no spot.
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  // Corners (10, 20) and (130, 48) give (70, 34). The call must directly follow its item, because
  // ImGui's item queries describe the last one submitted.
  const ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
  const ImRect clip(ImGui::GetWindowDrawList()->GetClipRectMin(), ImGui::GetWindowDrawList()->GetClipRectMax());
  if (!ImGui::IsItemVisible() || !clip.Contains(c)) {
    g_spots.erase(id);
    return;
  }
  g_spots[id] = c;
}

void note_point(const std::string& id, ImVec2 at) {
  std::lock_guard lk(g_spots_mu);
  g_spots[id] = at;
}

std::optional<ImVec2> spot(const std::string& id) {
  std::lock_guard lk(g_spots_mu);
  auto it = g_spots.find(id);
  if (it == g_spots.end()) return std::nullopt;
  return it->second;
}

void clear_spots() {
  std::lock_guard lk(g_spots_mu);
  g_spots.clear();
}

void space(float points) { ImGui::Dummy(ImVec2(0, points)); }

void separator() {
  // ImGui adds ItemSpacing.y after the dummy, so that much is taken off: with a spacing of 4, 2 +
  // 4 make 6.
  space(6 - ImGui::GetStyle().ItemSpacing.y);
  ImGui::Separator();
  space(6 - ImGui::GetStyle().ItemSpacing.y);
}

void label(std::string_view text, float size, ui::Rgba colour, bool strong, bool wrap, ui::FontFamily family) {
  // Only the proportional family switches to semibold; strong monospace text keeps its family.
  const ui::FontFamily f = strong && family == ui::FontFamily::Proportional ? ui::FontFamily::Semibold : family;
  const float width = wrap ? std::max(40.0f, ImGui::GetContentRegionAvail().x) : -1.0f;
  const ImVec2 sz = ui::text_size(f, size, text, width);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The dummy reserves the text's rectangle and moves the cursor, so the drawing position is read
  // before it.
  ImGui::Dummy(sz);
  ui::draw_text(ImGui::GetWindowDrawList(), f, size, at, ui::col(colour), text, wrap ? width : 0.0f);
}

bool button(std::string_view id, std::string_view text, const ButtonLook& look, bool enabled, std::string_view hover) {
  const std::string key = std::string(text) + "##" + std::string(id);
  const ui::Response r =
      ui::framed_button(key, {{std::string(text), ui::FontFamily::Proportional, look.size, look.text, look.strong}},
                        look.fill, look.stroke, 1, look.min_size, look.radius, enabled);
  // Must come before the tooltip, whose own items would replace the button as the last item.
  note_spot(std::string(id));
  if (!hover.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(360);
    // The copy supplies the terminating null that a string_view need not have.
    ImGui::TextUnformatted(std::string(hover).c_str());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
  return enabled && r.clicked;
}

ButtonLook accent_look(const ui::ThemePalette& p) {
  return {ui::Rgba{0, 0, 0, 255}, p.size_body, p.accent, p.accent, p.radius_sm, ImVec2(120, 28)};
}

std::string no_address_hover() { return tr("No address is set for this in settings.ini."); }

int confirmation_panel(const ui::ThemePalette& p, std::string_view id, const uicore::PreparedPost& post,
                       std::string_view extra) {
  int answer = 0;
  label(uicore::translate_fill("Nothing has been sent yet. This goes to {address} when you press SEND:",
                               {{"address", post.endpoint}}),
        11.5f, p.warning);
  if (!extra.empty()) label(extra, 11, p.text_secondary);
  space(2);
  // The exact bytes that leave, wrapped (long tokens break anywhere).
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ui::col(p.surface));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 6));
  // As tall as the body (kept from the frame before), at most 120 points.
  const std::string box = std::string("##confirm_body_") + std::string(id);
  // The key and the stored height belong to the outer window, so both are used outside the child.
  const ImGuiID key = ImGui::GetID((box + "_height").c_str());
  ImGui::BeginChild(box.c_str(), ImVec2(-1, std::min(120.0f, ImGui::GetStateStorage()->GetFloat(key, 120))), true,
                    ImGuiWindowFlags_AlwaysUseWindowPadding);
  const float top = ImGui::GetCursorPosY();
  label(post.body, 10.5f, p.text, false, true, ui::FontFamily::Monospace);
  // The 12 is the padding of 6 above and below; the spacing after the label is taken off. A
  // 40-point body with spacing 4 gives 44 + 12 - 4 = 48 for the next frame, while a 200-point one
  // gives 208 and is capped at 120.
  const float content = ImGui::GetCursorPosY() - top + 12 - ImGui::GetStyle().ItemSpacing.y;
  ImGui::EndChild();
  ImGui::GetStateStorage()->SetFloat(key, content);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  space(4);
  if (button(std::string(id) + "_send", tr("SEND"), accent_look(p))) answer = 1;
  ImGui::SameLine(0, 8);
  ButtonLook back{p.text, 12, p.surface_raised, p.border, 3, ImVec2(100, 28)};
  if (button(std::string(id) + "_back", tr("Back"), back)) answer = 2;
  return answer;
}

}  // namespace halvoren::about::view
