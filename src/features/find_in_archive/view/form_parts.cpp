/*
 * Thin wrappers around ImGui calls for drawing a form. They keep no state of their own: each
 * pushes the font, colours and sizes it needs, draws one item, and pops them again, so the
 * caller's style is unchanged afterwards. Clicks and Enter come back as return values for the
 * frame in which they happen.
 */
#include "src/features/find_in_archive/view/form_parts.hpp"

#include <algorithm>

#include "lib/ui/theme.hpp"

namespace halvoren::find_in_archive::form {

namespace {
ImU32 c(ui::Rgba r) { return ui::col(r); }
}  // namespace

// Reads the rectangle of the last item submitted to ImGui, so call it directly after that item;
// another widget drawn in between would give its own centre instead.
Centre centre_of_item() {
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  return {(a.x + b.x) / 2, (a.y + b.y) / 2};
}

void text_line(const std::string& t, float size, ui::Rgba colour, ui::FontFamily fam) {
  ui::FontScope f(fam, size);
  ImGui::PushStyleColor(ImGuiCol_Text, c(colour));
  ImGui::TextUnformatted(t.c_str());
  ImGui::PopStyleColor();
}
void wrapped_line(const std::string& t, float size, ui::Rgba colour,
                  ui::FontFamily fam) {
  ui::FontScope f(fam, size);
  ImGui::PushStyleColor(ImGuiCol_Text, c(colour));
  // A wrap position of 0 breaks lines at the right edge of the window's content region.
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(t.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

bool button(const ui::ThemePalette& p, const std::string& label, const char* id, bool enabled, bool primary,
            ImVec2 size, float text_size) {
  ui::FontScope f(ui::FontFamily::Semibold, text_size);
  ImGui::PushStyleColor(ImGuiCol_Button, c(primary ? p.accent : p.surface_raised));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, c(primary ? p.accent_bright : p.surface));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, c(primary ? p.accent_bright : p.surface));
  ImGui::PushStyleColor(ImGuiCol_Text, c(primary ? p.bg : p.text));
  ImGui::PushStyleColor(ImGuiCol_Border, c(primary ? p.accent : p.border));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
  if (!enabled) ImGui::BeginDisabled();
  // ImGui derives the widget's identity from this joined string, so two buttons with the same
  // label in one window need different ids.
  const bool clicked = ImGui::Button((label + id).c_str(), size);
  if (!enabled) ImGui::EndDisabled();
  // The counts must match the two style variables and five colours pushed above.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  return clicked && enabled;
}

bool text_box(const char* id, const std::string& hint, std::string& text, float width) {
  // Holds at most 1023 bytes of text plus the terminating zero.
  char buf[1024];
  const std::size_t n = std::min(text.size(), sizeof buf - 1);
  std::copy_n(text.data(), n, buf);
  buf[n] = 0;
  ImGui::SetNextItemWidth(width);
  const bool enter =
      ImGui::InputTextWithHint(id, hint.c_str(), buf, sizeof buf, ImGuiInputTextFlags_EnterReturnsTrue);
  // Copied back every frame, not just on Enter, so the caller's string follows the typing.
  text = buf;
  return enter;
}

}  // namespace halvoren::find_in_archive::form
