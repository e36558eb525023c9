/*
 * Draws the explorer with Dear ImGui, which rebuilds the whole view on each call and keeps no view
 * objects between frames. The filter text and the selected property id belong to the caller and
 * are changed in place, while requests to close or copy are returned as intents for the caller to
 * carry out. One call runs in a fixed order: header, filtering, arrow keys, choice of the detail
 * row, table, detail panel. That order decides which changes show at once and which show on the
 * next frame. Text too wide for its place is cut by a binary search over measured widths.
 */
#include "src/features/mapi_explorer/view/explorer_window.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "lib/platform/utf.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/mail_headers/text.hpp"

namespace halvoren::mapi_explorer {
namespace {

std::string tr(std::string_view s) { return std::string(uicore::translate(s)); }
ImVec4 col(ui::Rgba c) { return ImGui::ColorConvertU32ToFloat4(c.u32()); }

// Font and colour are pushed and popped here, so the caller's own stay in force. The end pointer
// is passed explicitly because a string_view need not end in a null character.
void text_at(ui::FontFamily family, float size, ui::Rgba colour, std::string_view text) {
  ImGui::PushFont(ui::font_for(family, size));
  ImGui::PushStyleColor(ImGuiCol_Text, col(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// ImGui shows only the part before "##" but builds the widget's identity from the whole string, so
// the two "Close" buttons stay distinct. A disabled button returns false.
bool button(const std::string& label, const std::string& id, bool enabled = true) {
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Button((label + "##" + id).c_str());
  ImGui::EndDisabled();
  ui::record_last_item(id);
  return clicked;
}

// Measures in the font current at the call, so the result matches a button only if that button is
// drawn in the same font.
float button_width(const std::string& label) {
  return ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
}

}  // namespace

std::string fit_text_to_width(std::string_view text, float size, bool monospace, float max_width) {
  const ui::FontFamily family = monospace ? ui::FontFamily::Monospace : ui::FontFamily::Proportional;
  std::string collapsed;
  // Each run of white space becomes one space, and a leading run is dropped because nothing has
  // been collected yet: tab, "a", two line breaks, "b" gives "a b".
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = mail_headers::white_space_at(text, i)) {
      if (!collapsed.empty() && collapsed.back() != ' ') collapsed += ' ';
      i += n;
      continue;
    }
    collapsed += text[i++];
  }
  while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
  // Converted before measuring, so the widths below belong to the very text that is returned.
  collapsed = ui::display_text(collapsed);
  if (ui::text_size(family, size, collapsed).x <= max_width) return collapsed;
  // Cutting in UTF-32 keeps the cut between code points; a cut in the UTF-8 bytes could split one
  // character.
  const std::u32string all = platform::utf8_to_utf32(collapsed);
  const std::u32string head = all.substr(0, std::min<std::size_t>(all.size(), 400));
  // Finds the longest prefix that fits together with the "…". The midpoint rounds up so the loop
  // ends: with low 4 and high 5, k is 5 and one bound must move, while rounding down would try 4
  // forever.
  std::size_t low = 0, high = head.size();
  while (low < high) {
    const std::size_t k = (low + high + 1) / 2;
    if (ui::text_size(family, size, platform::utf32_to_utf8(head.substr(0, k)) + "…").x <= max_width) low = k;
    else high = k - 1;
  }
  // If not even one character fits, low is still 0 and the result is "…" alone, even where that is
  // wider than max_width.
  return platform::utf32_to_utf8(head.substr(0, low)) + "…";
}

// The selection is held as a property id, not a row index, so it survives a change of filter: a
// selected row that is filtered out merely loses its panel until it is shown again. `rows` must
// stay unchanged during the call, as pointers into it are used to the end.
ExplorerIntents show_mapi_explorer(const ui::ThemePalette& p, const std::string& label, std::string& filter,
                                   const std::vector<PropertyRow>& rows, std::optional<std::uint16_t>& selected) {
  ExplorerIntents out;
  // These three style variables and the five colours after them must be popped on both ways out of
  // the function.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 7));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
  ImGui::PushStyleColor(ImGuiCol_Text, col(p.text));
  ImGui::PushStyleColor(ImGuiCol_Border, col(p.border));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, col(p.surface));
  ImGui::PushStyleColor(ImGuiCol_Button, col(p.surface));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, col(p.accent_soft));
  // Header: the small title, the label, "Close" at the right.
  const float full_w = ImGui::GetContentRegionAvail().x;
  const ImVec2 head = ImGui::GetCursorPos();
  ImGui::BeginGroup();
  text_at(ui::FontFamily::Proportional, 10.5f, p.accent, tr("RAW MAPI PROPERTIES"));
  ImGui::PushFont(ui::font_for(ui::FontFamily::Proportional, 18));
  const std::string close_label = tr("Close");
  // The floor of 60 keeps the title's width positive in a narrow window: 100 wide with a button of
  // 50 leaves 34, so 60 is used.
  const std::string shown_label = fit_text_to_width(label, 18, false, std::max(full_w - button_width(close_label) - 16, 60.f));
  text_at(ui::FontFamily::Proportional, 18, p.text, shown_label);
  ImGui::PopFont();
  ImGui::EndGroup();
  // Remembers the place below the title, because the button is drawn by jumping back up to the
  // first line, and the layout must then go on from here.
  const ImVec2 after_head = ImGui::GetCursorPos();
  ImGui::SetCursorPos(ImVec2(head.x + full_w - button_width(close_label), head.y));
  if (button(close_label, "explorer_close")) out.close = true;
  ImGui::SetCursorPos(after_head);
  ImGui::PushTextWrapPos(0);
  text_at(ui::FontFamily::Proportional, 11.5f, p.text_secondary,
          tr("Every property the archive stores on this message: the Received hop chain, conversation index, flags "
             "and the rest of what the standard preview does not show."));
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 8));
  // Filter and the rows it lets through.
  const std::string key = filter_key(filter);
  std::vector<const PropertyRow*> visible;
  for (const auto& r : rows)
    if (property_row_matches(key, r)) visible.push_back(&r);
  // Takes 45% of the width up to 340: 270 in a window 600 wide, 340 in one 1000 wide.
  ImGui::SetNextItemWidth(std::min(340.f, full_w * 0.45f));
  // Typing changes `filter` after the rows were already filtered above, so the count and the table
  // follow on the next frame.
  ImGui::InputTextWithHint("##explorer_filter", tr("Filter by ID, name, type or value").c_str(), &filter);
  ui::record_last_item("explorer_filter");
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  text_at(ui::FontFamily::Proportional, 11.5f, p.text_secondary,
          uicore::translate_fill("{p0} of {p1} properties",
                                 {{"p0", std::to_string(visible.size())}, {"p1", std::to_string(rows.size())}}));
  const std::string copy_all = tr("Copy all");
  // The offset counts from the window's left edge, which is why head.x is part of it.
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), head.x + full_w - button_width(copy_all)));
  if (button(copy_all, "explorer_copy_all", !visible.empty())) out.copy = copy_all_text(visible);
  // The tooltip also has to appear while the button is disabled for lack of rows. "%s" keeps a
  // percent sign in a translation from being read as a format.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", tr("Copy the shown properties as tab-separated text: ID, name, type, value.").c_str());
  ImGui::Dummy(ImVec2(0, 8));
  // Everything after this block needs at least one visible row: the arrow keys use visible[0] and
  // size() - 1, which would wrap around on an empty list.
  if (visible.empty()) {
    ImGui::Dummy(ImVec2(0, 12));
    text_at(ui::FontFamily::Proportional, 12, p.text_secondary,
            rows.empty() ? tr("No properties extracted from this message.") : tr("No properties match the filter."));
    // Undoes the same pushes as the normal exit; a style pushed at the top must be added to both
    // places.
    ImGui::PopStyleColor(5);
    ImGui::PopStyleVar(3);
    return out;
  }
  // The arrow keys step through the shown rows while no field has the keyboard.
  std::optional<std::size_t> found;
  // The position among the visible rows; it stays empty when nothing is selected or the filter
  // hides the selected row.
  for (std::size_t i = 0; i < visible.size(); ++i)
    if (selected && visible[i]->property_id == *selected) found = i;
  if (!ImGui::IsAnyItemActive()) {
    // Stepping stops at the ends: with five rows, Down on index 4 gives min(5, 4) and stays there.
    // Without a visible selection either key picks the first row.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_DownArrow)))
      selected = visible[found ? std::min(*found + 1, visible.size() - 1) : 0]->property_id;
    else if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_UpArrow)))
      selected = visible[found ? (*found == 0 ? 0 : *found - 1) : 0]->property_id;
  }
  // Looked up after the arrow keys, so the panel follows a key press within the same frame.
  const PropertyRow* detail = nullptr;
  for (const auto* r : visible)
    if (selected && r->property_id == *selected) detail = r;
  // The panel takes 38% of the height within 140 to 360: 800 gives 304, 300 gives 140, 1000 gives
  // 360.
  const float avail_h = ImGui::GetContentRegionAvail().y;
  const float panel_h = detail ? std::clamp(avail_h * 0.38f, 140.f, 360.f) : 0.f;
  // (less the spacing below the table, so the window itself never scrolls)
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // The 12 is the gap placed above the panel. With 800 available, a panel of 304 and a spacing of
  // 7, the table gets 470.
  const float table_h = std::max(detail ? avail_h - panel_h - 12 - 2 * spacing : avail_h - spacing, 120.f);
  // The table.
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float w = full_w;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(top, ImVec2(top.x + w, top.y + 30), p.surface.u32(), 8, ImDrawFlags_RoundCornersTop);
  dl->AddLine(ImVec2(top.x, top.y + 30), ImVec2(top.x + w, top.y + 30), p.border.u32());
  // The row cells below use these same offsets as literals, so a column must be moved in both
  // places.
  const float head_x[] = {12, 90, 380, 476};
  const std::string heads[] = {tr("ID"), tr("PROPERTY"), tr("TYPE"), tr("VALUE")};
  for (int c = 0; c < 4; ++c) {
    const ImVec2 sz = ui::text_size(ui::FontFamily::Proportional, 10.5f, heads[c]);
    ui::draw_text(dl, ui::FontFamily::Proportional, 10.5f, ImVec2(top.x + head_x[c], top.y + (30 - sz.y) / 2),
                  p.text_secondary.u32(), heads[c]);
  }
  // Drawing through the draw list does not move the layout cursor, so the header's 30 pixels are
  // skipped by hand.
  ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + 30));
  // Without spacing each row takes exactly the 30 pixels the clipper is told; otherwise its scroll
  // positions would drift from the rows.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::BeginChild("##explorer_rows", ImVec2(w, table_h - 30), false);
  // The child's own draw list, clipped to the scrolling area; `dl` still paints on the outer
  // window.
  ImDrawList* rdl = ImGui::GetWindowDrawList();
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(visible.size()), 30);
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const PropertyRow& r = *visible[static_cast<std::size_t>(i)];
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const float rw = ImGui::GetContentRegionAvail().x;
      // The invisible button takes the click for the whole row and advances the layout; the
      // visible parts are painted at `at` afterwards. Its identity comes from the property, so
      // filtering does not change it.
      const bool clicked = ImGui::InvisibleButton(fmt::format("##prop{}", r.property_id).c_str(), ImVec2(rw, 30));
      ui::record_last_item(fmt::format("prop_{}", id_text(r.property_id)));
      const bool is_selected = selected && *selected == r.property_id;
      // Backgrounds come before the text because later draw calls paint over earlier ones.
      // Selection wins over hover, and hover over the stripe, which goes by visible position and
      // so still alternates under a filter.
      if (is_selected) rdl->AddRectFilled(at, ImVec2(at.x + rw, at.y + 30), p.accent_soft.u32());
      else if (ImGui::IsItemHovered()) rdl->AddRectFilled(at, ImVec2(at.x + rw, at.y + 30), p.surface.u32());
      else if (i % 2 == 1) rdl->AddRectFilled(at, ImVec2(at.x + rw, at.y + 30), ui::scale_channels(p.surface, 0.45).u32());
      if (is_selected) rdl->AddRectFilled(at, ImVec2(at.x + 3, at.y + 30), p.accent.u32());
      auto cell = [&](float x, ui::FontFamily f, float size, ui::Rgba c, const std::string& t) {
        const ImVec2 sz = ui::text_size(f, size, t);
        ui::draw_text(rdl, f, size, ImVec2(at.x + x, at.y + (30 - sz.y) / 2), c.u32(), t);
      };
      cell(12, ui::FontFamily::Monospace, 11.5f, p.text_secondary, id_text(r.property_id));
      // 90 + 278 ends at 368, 12 short of the type column.
      cell(90, ui::FontFamily::Monospace, 11.5f, p.accent, fit_text_to_width(r.tag_name, 11.5f, true, 278));
      {
        const ImVec2 tsz = ui::text_size(ui::FontFamily::Proportional, 10.5f, r.type_name);
        const ImVec2 b0(at.x + 380, at.y + 6), b1(at.x + 380 + tsz.x + 12, at.y + 24);
        rdl->AddRectFilled(b0, b1, p.surface_raised.u32(), 4);
        rdl->AddRect(b0, b1, p.border.u32(), 4);
        ui::draw_text(rdl, ui::FontFamily::Proportional, 10.5f, ImVec2(b0.x + 6, at.y + (30 - tsz.y) / 2), p.text.u32(),
                      r.type_name);
      }
      const std::size_t lines = line_count(r.value_text);
      const bool mono = r.type_name == "Bool" || r.type_name == "Int32" || r.type_name == "Binary";
      // Room is kept at the right for the line count: a row 900 wide leaves 342 for a value of
      // several lines and 412 for any other.
      const float value_w = std::max(rw - 476 - (lines >= 2 ? 70.f : 0.f) - 12, 20.f);
      cell(476, mono ? ui::FontFamily::Monospace : ui::FontFamily::Proportional, mono ? 11.5f : 12.f, p.text,
           fit_text_to_width(r.value_text, mono ? 11.5f : 12.f, mono, value_w));
      // The value was collapsed to one line above, so this note is what tells the user that it has
      // more.
      if (lines >= 2) {
        const std::string n = uicore::translate_fill("{lines} lines", {{"lines", std::to_string(lines)}});
        const ImVec2 sz = ui::text_size(ui::FontFamily::Proportional, 10.5f, n);
        ui::draw_text(rdl, ui::FontFamily::Proportional, 10.5f, ImVec2(at.x + rw - 12 - sz.x, at.y + (30 - sz.y) / 2),
                      p.text_secondary.u32(), n);
      }
      // A click on the selected row clears the selection. `detail` was chosen earlier, so the
      // panel changes on the next frame.
      if (clicked) {
        if (is_selected) selected.reset();
        else selected = r.property_id;
      }
    }
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
  dl->AddRect(top, ImVec2(top.x + w, top.y + table_h), p.border.u32(), 8);
  // The detail panel.
  if (detail) {
    ImGui::Dummy(ImVec2(0, 12));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, col(p.bg));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 12));
    ImGui::BeginChild("##explorer_detail", ImVec2(w, panel_h), true, ImGuiWindowFlags_AlwaysUseWindowPadding);
    text_at(ui::FontFamily::Monospace, 11.5f, p.text_secondary, id_text(detail->property_id));
    ImGui::SameLine();
    text_at(ui::FontFamily::Monospace, 11.5f, p.accent, detail->tag_name);
    ImGui::SameLine();
    text_at(ui::FontFamily::Proportional, 11, p.text_secondary, detail->type_name);
    const std::string copy_value = tr("Copy value"), close_detail = tr("Close");
    const float right = ImGui::GetWindowContentRegionMax().x;
    // The 8 is the horizontal item spacing between the two buttons.
    ImGui::SameLine(std::max(ImGui::GetCursorPosX(), right - button_width(copy_value) - button_width(close_detail) - 8));
    if (button(copy_value, "explorer_copy_value")) out.copy = detail->value_text;
    ImGui::SameLine();
    // `detail` points into `rows`, not at the selection, so it remains usable for the rest of this
    // frame.
    if (button(close_detail, "explorer_detail_close")) selected.reset();
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::PushFont(ui::font_for(ui::FontFamily::Monospace, 11.5f));
    static std::string shown;  // the read-only text box's copy (one explorer at a time)
    // Copies only when the value differs, which spares copying a long one on every frame.
    if (shown != detail->value_text) shown = detail->value_text;
    // An id per property gives each value its own editing state in ImGui, such as the cursor and
    // text selection.
    ImGui::InputTextMultiline(fmt::format("##value{}", detail->property_id).c_str(), &shown,
                              ImVec2(-1, std::max(panel_h - 76, 40.f)), ImGuiInputTextFlags_ReadOnly);
    ImGui::PopFont();
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
  }
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(3);
  return out;
}

}  // namespace halvoren::mapi_explorer
