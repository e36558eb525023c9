/*
 * Draws a scrolling list of result-set cards and hands back what was chosen, keeping no state of
 * its own between frames. show_findings_page draws the header, opens the scroll area and runs
 * through the sections, calling the separator, label and card helpers; a click becomes a request
 * in the returned vector. result_set_card reserves its area with one invisible button and paints
 * over it, leaving its text lines to card_line. Drawing through the draw list takes no layout
 * room, so each helper reserves room with an ImGui item and records that item before submitting
 * another.
 */
#include "src/features/findings/view/findings_page.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "lib/ui/fonts.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::findings {

using ui::col;
using ui::FontFamily;

namespace {

void space(float points) { ImGui::Dummy(ImVec2(0, points)); }

void section_label(const ui::ThemePalette& p, std::string_view key) {
  const std::string text(uicore::translate(key));
  // Taken before the Dummy moves the cursor on, so the text is painted over the room just reserved
  // for it.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 size = ui::text_size(FontFamily::Semibold, 11, text);
  ImGui::Dummy(size);
  ui::draw_text(ImGui::GetWindowDrawList(), FontFamily::Semibold, 11, at, col(p.accent), text);
  ui::record_last_item("findings_section:" + std::string(key));
  space(2);
}

// 6 points, the line (6 points of spacing around it), 6 points.
void section_separator(const ui::ThemePalette& p) {
  space(6);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // The line runs through the middle of this 6-point strip, at y + 3. With the vertical item
  // spacing set to 0 by show_findings_page, the separator takes 6 + 6 + 6 = 18 points.
  ImGui::Dummy(ImVec2(width, 6));
  ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, at.y + 3), ImVec2(at.x + width, at.y + 3), col(p.border), 1);
  ui::record_last_item("findings_separator");
  space(6);
}

// A line of text cut to the room left of the pill, vertically centred on
// `centre_y`, and never painted past that room.
void card_line(ImDrawList* dl, std::string_view text, float size, ui::Rgba colour, const CardLayout& l,
               float centre_y, std::string_view record_id) {
  const std::string shown = findings_card_line(text, l.text_width, size);
  const ImVec2 s = ui::text_size(FontFamily::Proportional, size, shown);
  const ImVec2 at(l.text_left, centre_y - s.y / 2);
  // The clip is 2 points taller than the text above and below, but exactly text_width wide, so a
  // string that still measures too wide stops short of the pill. It is intersected with the clip
  // already in force, which keeps the line inside the scroll area.
  dl->PushClipRect(ImVec2(l.text_left, at.y - 2), ImVec2(l.text_left + l.text_width, at.y + s.y + 2), true);
  ui::draw_text(dl, FontFamily::Proportional, size, at, col(colour), shown);
  dl->PopClipRect();
  if (ui::item_record_active()) {
    // What was painted, for window tests (the room it had as its width).
    ImGui::SetCursorScreenPos(at);
    ImGui::Dummy(ImVec2(std::min(s.x, l.text_width), s.y));
    ui::record_last_item(record_id);
  }
}

}  // namespace

bool result_set_card(const ui::ThemePalette& p, std::string_view title, std::string_view subtitle,
                     std::uint64_t value, std::string_view id) {
  const std::string value_text = findings_value_text(value);
  // ImGui asserts on an invisible button of zero width, so a fully squeezed window still gets 1
  // point.
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  const float height = findings_card_height(!subtitle.empty());
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + width, min.y + height);
  const std::string button_id = "##findings_card_" + std::string(id);
  const bool clicked = ImGui::InvisibleButton(button_id.c_str(), ImVec2(width, height));
  // The item's ID and states are read right after the button. The Dummy items submitted further
  // down become the last item and would answer these queries instead.
  const ImGuiID item = ImGui::GetItemID();
  const bool hovered = ImGui::IsItemHovered();
  const bool visible = ImGui::IsItemVisible();
  ui::record_last_item("findings_card:" + std::string(id));
  if (ImGui::IsItemFocused()) ui::record_last_item("findings_focus:" + std::string(id));
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  // A card scrolled out of view skips the painting. Its button and the gap below it are still
  // submitted, so the scroll height stays the same.
  if (visible) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(min, max, col(hovered ? p.accent_soft : p.surface), 6);
    dl->AddRect(min, max, col(hovered ? p.accent : p.border), 6, 0, 1);
    // ImGui draws this outline only while the item has the keyboard focus, so it can be called for
    // each visible card.
    ImGui::RenderNavHighlight(ImRect(min, max), item);
    const CardLayout l = findings_card_layout(min.x, max.x);
    const float mid = (min.y + max.y) / 2;
    const ImVec2 pill_min(l.pill_left, mid - kPillHeight / 2), pill_max(l.pill_right, mid + kPillHeight / 2);
    dl->AddRectFilled(pill_min, pill_max, col(p.accent), 9);
    const ImVec2 vs = ui::text_size(FontFamily::Proportional, kValueSize, value_text);
    // Centred by halving what the pill has left over: a pill from x = 100 to 140 with text 20 wide
    // starts it at (100 + 140 - 20) / 2 = 110.
    ui::draw_text(dl, FontFamily::Proportional, kValueSize,
                  ImVec2((pill_min.x + pill_max.x - vs.x) / 2, (pill_min.y + pill_max.y - vs.y) / 2), col(p.surface),
                  value_text);
    // The recording below moves the cursor back into the card. This position is restored at the
    // end, so the next card lands in the same place whether or not items are recorded.
    const ImVec2 after = ImGui::GetCursorScreenPos();
    if (ui::item_record_active()) {
      ImGui::SetCursorScreenPos(pill_min);
      ImGui::Dummy(ImVec2(pill_max.x - pill_min.x, pill_max.y - pill_min.y));
      ui::record_last_item("findings_value:" + value_text);
    }
    // A title on its own is centred on the card; with a subtitle it moves to a fixed line measured
    // from the card's top.
    card_line(dl, title, kTitleSize, p.text, l, subtitle.empty() ? mid : min.y + kTitleLineWithSubtitle,
              "findings_title:" + std::string(id));
    if (!subtitle.empty())
      card_line(dl, subtitle, kSubtitleSize, p.text_secondary, l, min.y + kSubtitleLine,
                "findings_subtitle:" + std::string(id));
    ImGui::SetCursorScreenPos(after);
  }
  space(kCardGapAfter);
  return clicked;
}

std::vector<FindingsRequest> show_findings_page(const ui::ThemePalette& p, const std::vector<CatalogSection>& sections) {
  std::vector<FindingsRequest> requests;
  if (ui::workspace_page_header(p, uicore::translate("YOUR INVESTIGATION"), uicore::translate("Findings."),
                                uicore::translate(
                                    "Return to a result set, review its scope, and continue your investigation.")))
    requests.push_back({true, 0, 0});
  // The list scrolls under the header; keyboard moves flow into it.
  ImGui::BeginChild("##findings_cards", ImVec2(0, 0), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
  // With no vertical item spacing, the gaps in the list come from the space() calls alone. The
  // push and its pop both lie inside the child window, as ImGui wants them balanced there.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  for (const CatalogSection& s : sections) {
    if (s.separator_before) section_separator(p);
    section_label(p, shell::kFindingsSections[s.section]);
    for (const CatalogCard& c : s.cards) {
      const std::string title = c.card.title_is_key ? std::string(uicore::translate(c.card.title)) : c.card.title;
      // The colon keeps the pairs apart: spec 1 with index 23 gives "1:23", spec 12 with index 3
      // gives "12:3". Two equal IDs in one window would clash in ImGui.
      const std::string id = std::to_string(c.spec) + ":" + std::to_string(c.index);
      if (result_set_card(p, title, c.card.subtitle.text(), c.card.value, id)) requests.push_back({false, c.spec, c.index});
    }
  }
  ImGui::PopStyleVar();
  ImGui::EndChild();
  return requests;
}

}  // namespace halvoren::findings
