#include "lib/ui/child_palette.hpp"

#include <imgui.h>

namespace halvoren::ui {

ChildPalette child_palette(bool light) {
  if (light) {
    return ChildPalette{{0xFF, 0xFF, 0xFF, 0xFF}, {0xF4, 0xF7, 0xF7, 0xFF}, {0xDC, 0xE5, 0xE7, 0xFF},
                        {0x18, 0x31, 0x3B, 0xFF}, {0x62, 0x76, 0x80, 0xFF}, {0x00, 0x7B, 0x64, 0xFF},
                        {0xEA, 0xF6, 0xF1, 0xFF}};
  }
  return ChildPalette{{0x11, 0x17, 0x1D, 0xFF}, {0x16, 0x1E, 0x26, 0xFF}, {0x2B, 0x38, 0x44, 0xFF},
                      {0xE8, 0xEF, 0xF5, 0xFF}, {0x97, 0xA8, 0xB7, 0xFF}, {0x66, 0xE0, 0xBB, 0xFF},
                      {0x1E, 0x3D, 0x38, 0xFF}};
}

ThemePalette child_window_palette(const ThemePalette& base) {
  const ChildPalette c = child_palette(base.surface.r > 99);
  ThemePalette p = base;
  p.surface = c.surface;
  p.surface_raised = c.surface_raised;
  p.border = c.border;
  p.text = c.text;
  p.text_secondary = c.text_secondary;
  p.accent = c.accent;
  p.accent_soft = c.accent_soft;
  return p;
}

namespace {
ImVec4 v(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }
}  // namespace

void apply_child_palette(const ChildPalette& p) {
  ImVec4* c = ImGui::GetStyle().Colors;
  c[ImGuiCol_WindowBg] = v(p.surface);
  c[ImGuiCol_ChildBg] = v(p.surface);
  c[ImGuiCol_FrameBg] = v(p.surface_raised);
  c[ImGuiCol_Border] = v(p.border);
  c[ImGuiCol_Text] = v(p.text);
  c[ImGuiCol_TextDisabled] = v(p.text_secondary);
  c[ImGuiCol_Button] = v(p.surface);
  c[ImGuiCol_ButtonHovered] = v(p.accent_soft);
  c[ImGuiCol_ButtonActive] = v(p.accent_soft);
  c[ImGuiCol_CheckMark] = v(p.accent);
  c[ImGuiCol_FrameBgHovered] = v(p.accent_soft);
}

}  // namespace halvoren::ui
