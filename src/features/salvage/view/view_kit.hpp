#pragma once
// What the salvage views draw alike: a line of text in a face, size and
// colour, a colour scaled channel by channel, and a card (card fill,
// 1-point border, radius 10, margin 14) as tall as what it holds.
#include <imgui.h>

#include <cmath>
#include <string_view>
#include <vector>

#include "lib/ui/fonts.hpp"
#include "lib/ui/palette.hpp"
#include "lib/ui/widgets.hpp"

namespace halvoren::salvage_feature::kit {

inline ImU32 c(ui::Rgba r) { return r.u32(); }
inline ImVec4 v4(ui::Rgba r) { return ImGui::ColorConvertU32ToFloat4(c(r)); }
// Every channel, alpha included, multiplied by `k` and rounded.
inline ui::Rgba times(ui::Rgba r, float k) {
  auto ch = [k](std::uint8_t v) { return static_cast<std::uint8_t>(std::lround(v * k)); };
  return {ch(r.r), ch(r.g), ch(r.b), ch(r.a)};
}

inline void text_line(ui::FontFamily family, float size, ui::Rgba colour, std::string_view text) {
  ui::FontScope font(family, size);
  ImGui::PushStyleColor(ImGuiCol_Text, v4(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

// `body(inner_width)` draws inside, its text wrapped at the card's inner
// edge; then `after` points of space.
template <class F>
void card(const ui::ThemePalette& p, const char* id, F body, float after = 10) {
  ImGui::PushID(id);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(a.x + 14, a.y + 14));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w - 28);
  body(w - 28);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + 14;
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(a, ImVec2(a.x + w, bottom), c(p.surface), 10);
  dl->AddRect(a, ImVec2(a.x + w, bottom), c(p.border), 10, 0, 1);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(a.x, bottom));
  ImGui::Dummy(ImVec2(w, after));
  ImGui::PopID();
}

// The views' title badge: 46 x 46 points, radius 12, the archive glyph
// (U+E014) at 22 points in the accent colour; the title column follows 14
// points to its right.
inline void archive_badge(const ui::ThemePalette& p) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a = ImGui::GetCursorScreenPos();
  dl->AddRectFilled(a, ImVec2(a.x + 46, a.y + 46), c(p.accent_soft), 12);
  const std::vector<ui::StyledRun> icon{ui::icon_rich_text(0xE014, p.accent, 22)};
  const ImVec2 is = ui::runs_size(icon);
  ui::draw_runs(dl, ImVec2(std::floor(a.x + 23 - is.x / 2), std::floor(a.y + 23 - is.y / 2)), icon);
  ImGui::Dummy(ImVec2(46, 46));
  ImGui::SameLine(0, 14);
}

}  // namespace halvoren::salvage_feature::kit
