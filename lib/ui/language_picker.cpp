#include "lib/ui/language_picker.hpp"
#include "lib/ui/hover_text.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "lib/ui/fonts.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/settings.hpp"

namespace halvoren::ui {

// The application registers the section with the shared layer's hook.
static_assert(std::is_same_v<decltype(&draw_language_section), uicore::LanguageSectionHook>);

namespace {

// The shipped native names (the report word table's lang.name entries).
constexpr std::string_view kNative[uicore::kLanguageCount] = {
    "English", "Polski", "Español", "中文", "Français", "Português", "Русский", "Deutsch", "日本語",
    "Bahasa Indonesia", "Türkçe"};
constexpr std::string_view kEnglish[uicore::kLanguageCount] = {
    "English", "Polish", "Spanish", "Chinese", "French", "Portuguese", "Russian", "German", "Japanese",
    "Indonesian", "Turkish"};

ImU32 hex(std::uint32_t rgb) { return rgba_hex((rgb << 8) | 0xFF).u32(); }

void star(ImDrawList* dl, ImVec2 c, float r, ImU32 colour, float rotation = -1.5707963f) {
  ImVec2 pts[10];
  for (int i = 0; i < 10; ++i) {
    const float a = rotation + i * 3.14159265f / 5;
    const float rr = (i % 2) ? r * 0.382f : r;
    pts[i] = ImVec2(c.x + rr * std::cos(a), c.y + rr * std::sin(a));
  }
  for (int i = 0; i < 10; ++i) dl->AddTriangleFilled(c, pts[i], pts[(i + 1) % 10], colour);
}

void hbands(ImDrawList* dl, ImVec2 a, ImVec2 b, std::initializer_list<std::pair<float, ImU32>> bands) {
  float y = a.y;
  for (const auto& [frac, c] : bands) {
    const float y1 = y + (b.y - a.y) * frac;
    dl->AddRectFilled(ImVec2(a.x, std::floor(y)), ImVec2(b.x, std::ceil(y1)), c);
    y = y1;
  }
}

}  // namespace

std::string_view language_native_name(uicore::UiLanguage row) {
  return row < uicore::kLanguageCount ? kNative[row] : "\xE2\x88\x85";
}
std::string_view language_english_name(uicore::UiLanguage row) {
  return row < uicore::kLanguageCount ? kEnglish[row] : "";
}

bool language_chip_selected(std::string_view chosen, uicore::UiLanguage row) {
  if (chosen.size() != 2 || row >= uicore::kLanguageCount) return false;
  const char* code = uicore::kLanguageCodes[row];
  for (int i = 0; i < 2; ++i) {
    char c = chosen[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != code[i]) return false;
  }
  return true;
}

void draw_language_flag(ImDrawList* dl, uicore::UiLanguage row, ImVec2 a, ImVec2 b) {
  const float w = b.x - a.x, h = b.y - a.y;
  const ImU32 white = hex(0xFFFFFF);
  switch (row) {
    case 0: {  // United States
      for (int i = 0; i < 13; ++i)
        dl->AddRectFilled(ImVec2(a.x, a.y + h * i / 13), ImVec2(b.x, a.y + h * (i + 1) / 13),
                          i % 2 ? white : hex(0xBD3D44));
      const ImVec2 cb(a.x + w * 0.4f, a.y + h * 7 / 13);
      dl->AddRectFilled(a, cb, hex(0x192F5D));
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 5; ++c)
          dl->AddCircleFilled(ImVec2(a.x + (cb.x - a.x) * (c + 0.5f) / 5, a.y + (cb.y - a.y) * (r + 0.5f) / 4),
                              std::max(0.35f, w * 0.012f), white, 6);
      break;
    }
    case 1: hbands(dl, a, b, {{0.5f, white}, {0.5f, hex(0xDC143C)}}); break;
    case 2:
      hbands(dl, a, b, {{0.25f, hex(0xAA151B)}, {0.5f, hex(0xF1BF00)}, {0.25f, hex(0xAA151B)}});
      dl->AddRectFilled(ImVec2(a.x + w * 0.22f, a.y + h * 0.36f), ImVec2(a.x + w * 0.36f, a.y + h * 0.64f),
                        hex(0xAD1519), w * 0.03f);
      break;
    case 3:
      dl->AddRectFilled(a, b, hex(0xEE1C25));
      star(dl, ImVec2(a.x + w * 0.167f, a.y + h * 0.25f), h * 0.15f, hex(0xFFFF00));
      for (auto [x, y] : {std::pair{0.333f, 0.1f}, {0.4f, 0.2f}, {0.4f, 0.35f}, {0.333f, 0.45f}})
        star(dl, ImVec2(a.x + w * x, a.y + h * y), h * 0.05f, hex(0xFFFF00));
      break;
    case 4:
      dl->AddRectFilled(a, ImVec2(a.x + w / 3, b.y), hex(0x000091));
      dl->AddRectFilled(ImVec2(a.x + w / 3, a.y), ImVec2(a.x + 2 * w / 3, b.y), white);
      dl->AddRectFilled(ImVec2(a.x + 2 * w / 3, a.y), b, hex(0xE1000F));
      break;
    case 5:
      dl->AddRectFilled(a, ImVec2(a.x + w * 0.4f, b.y), hex(0x006600));
      dl->AddRectFilled(ImVec2(a.x + w * 0.4f, a.y), b, hex(0xFF0000));
      dl->AddCircleFilled(ImVec2(a.x + w * 0.4f, a.y + h * 0.5f), h * 0.22f, hex(0xFFE900), 20);
      dl->AddRectFilled(ImVec2(a.x + w * 0.35f, a.y + h * 0.38f), ImVec2(a.x + w * 0.45f, a.y + h * 0.62f),
                        hex(0xFF0000), w * 0.02f);
      dl->AddRectFilled(ImVec2(a.x + w * 0.37f, a.y + h * 0.43f), ImVec2(a.x + w * 0.43f, a.y + h * 0.57f), white);
      break;
    case 6: hbands(dl, a, b, {{1 / 3.f, white}, {1 / 3.f, hex(0x0039A6)}, {1 / 3.f, hex(0xD52B1E)}}); break;
    case 7: hbands(dl, a, b, {{1 / 3.f, hex(0x000001)}, {1 / 3.f, hex(0xDD0000)}, {1 / 3.f, hex(0xFFCC00)}}); break;
    case 8:
      dl->AddRectFilled(a, b, white);
      dl->AddCircleFilled(ImVec2(a.x + w * 0.5f, a.y + h * 0.5f), h * 0.3f, hex(0xBC002D), 24);
      break;
    case 9: hbands(dl, a, b, {{0.5f, hex(0xE70011)}, {0.5f, white}}); break;
    case 10: {
      dl->AddRectFilled(a, b, hex(0xE30A17));
      const ImVec2 c(a.x + w * 0.35f, a.y + h * 0.5f);
      dl->AddCircleFilled(c, h * 0.25f, white, 24);
      dl->AddCircleFilled(ImVec2(c.x + h * 0.0625f, c.y), h * 0.2f, hex(0xE30A17), 24);
      star(dl, ImVec2(c.x + h * 0.3f, c.y), h * 0.1f, white, 0.f);
      break;
    }
    default: dl->AddRectFilled(a, b, hex(0x808080)); break;
  }
}

void show_language_picker(const ThemePalette& p, std::string& chosen, bool& changed) {
  const float start_x = ImGui::GetCursorPosX();
  const float region = ImGui::GetContentRegionAvail().x;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  float line_used = 0;
  for (int i = 0; i < uicore::kLanguageCount; ++i) {
    const auto row = static_cast<uicore::UiLanguage>(i);
    const std::string_view name = language_native_name(row);
    const float wrap = std::max(region - 47.f, 40.f);
    const ImVec2 ls = text_size(FontFamily::Proportional, 12.5f, name, wrap);
    const ImVec2 size(ls.x + 47, std::max(ls.y, 15.f) + 10);
    // Flow left to right, wrapping onto a new line when the chip does not fit.
    if (i > 0) {
      if (line_used + spacing + size.x <= region) {
        ImGui::SameLine(0, spacing);
      } else {
        ImGui::SetCursorPosX(start_x);
        line_used = 0;
      }
    }
    line_used += (line_used > 0 ? spacing : 0) + size.x;
    ImGui::PushID(i);
    const bool pressed = ImGui::InvisibleButton("##lang", size);
    ImGui::PopID();
    if (item_record_active()) record_last_item(std::string("language_chip:") + uicore::kLanguageCodes[i]);
    const bool hovered = ImGui::IsItemHovered();
    const bool selected = language_chip_selected(chosen, row);
    if (hovered) hover_text(language_english_name(row));
    if (ImGui::IsItemVisible()) {
      const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
      ImDrawList* dl = ImGui::GetWindowDrawList();
      if (hovered)
        dl->AddRectFilled(a, b, col(scale_channels(p.accent, 0.10)), 4);
      else if (selected)
        dl->AddRectFilled(a, b, col(scale_channels(p.accent, 0.18)), 4);
      dl->AddRect(a, b, col(selected ? p.accent : p.border), 4, 0, 1);
      const float fw = std::min(22.f, 15.f * 4 / 3);
      const ImVec2 fa(a.x + 9, std::round((a.y + b.y) * 0.5f - 7.5f));
      draw_language_flag(dl, row, fa, ImVec2(fa.x + fw, fa.y + 15));
      dl->AddRect(fa, ImVec2(fa.x + fw, fa.y + 15), IM_COL32(0, 0, 0, 60), 0, 0, 0.5f);
      draw_text(dl, FontFamily::Proportional, 12.5f, ImVec2(a.x + 38, (a.y + b.y - ls.y) * 0.5f), col(p.text), name,
                wrap);
    }
    if (pressed && !selected) {
      chosen = uicore::kLanguageCodes[i];
      changed = true;
    }
  }
}

void draw_language_section(const ThemePalette& p) {
  const uicore::UiLanguage cur = uicore::current_ui_language();
  const uicore::UiLanguage row = cur < uicore::kLanguageCount ? cur : 0;
  auto label = [&](std::string_view text, float size, Rgba colour, float wrap) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 s = text_size(FontFamily::Proportional, size, text, wrap);
    ImGui::Dummy(s);
    draw_text(ImGui::GetWindowDrawList(), FontFamily::Proportional, size, pos, col(colour), text,
              wrap > 0 ? wrap : 0.f);
  };
  const float gap = ImGui::GetStyle().ItemSpacing.y;
  label(uicore::translate_for_row(row, "LANGUAGE"), 11, p.accent, -1.f);
  ImGui::Dummy(ImVec2(0, std::max(2.f - gap, 0.f)));
  label(uicore::translate_for_row(row,
                                  "The language of the screens and of new reports. Evidence is never translated: "
                                  "subjects, senders and message text are shown exactly as stored. Logs, manifests "
                                  "and hash files stay in English."),
        11, p.text_secondary, ImGui::GetContentRegionAvail().x);
  ImGui::Dummy(ImVec2(0, std::max(6.f - gap, 0.f)));
  std::string chosen = uicore::kLanguageCodes[row];
  bool changed = false;
  show_language_picker(p, chosen, changed);
  if (changed) uicore::set_current_ui_language(uicore::language_row_from_code(chosen));
}

}  // namespace halvoren::ui
