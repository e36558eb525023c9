/*
 * Draws the Modern-OST counts as a table inside a child window, one frame per call. The outer
 * function hands the host a callback that draws the content, then merges the host's own close
 * result with the close button's. The content function draws the heading first, then either a
 * status line or the sections built from the counts. Nothing is kept between frames here, so the
 * caller has to pass the counts or the error again each time.
 */
#include "src/features/store/view/layout_diagnostics.hpp"

#include <imgui.h>

#include <algorithm>

#include "lib/ui/hover_text.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/icons.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/store/core/layout_counts.hpp"

namespace halvoren::store_views {

namespace {

std::string tr(std::string_view key) { return std::string(uicore::translate(key)); }

// The colour and wrap pushes are popped in reverse order before returning, so no style leaks into
// the next item. The text is drawn unformatted, so a percent sign in a label or an error stays
// literal.
void text_in(ui::FontFamily family, float size, ui::Rgba colour, const std::string& text, bool wrap = false) {
  ui::FontScope f(family, size);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(colour.u32()));
  if (wrap) ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(text.c_str());
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

}  // namespace

// Counts win over an error: the error is looked at only while `counts` is null. A click on the
// close button does not cut the frame short; the rest is still drawn and the result returned at
// the end.
bool show_nbt_counts_window(const ui::ThemePalette& p, const modern_ost::ModernOstCounts* counts,
                            const std::optional<std::string>& error) {
  bool close = false;
  // Heading, with the close button at the row's right end.
  const float row_left = ImGui::GetCursorPosX();
  const float row_w = ImGui::GetContentRegionAvail().x;
  text_in(ui::FontFamily::Semibold, 13, p.accent, tr("MODERN OST DIAGNOSTICS"));
  ImGui::SameLine();
  ImGui::SetCursorPosX(row_left + std::max(0.f, row_w - 28));
  if (ui::ui_icon_only_button(p, ui::icon::kClose, tr("Close")).clicked) close = true;
  ui::record_last_item("diagnostics_close");
  ImGui::Dummy(ImVec2(0, 4));
  text_in(ui::FontFamily::Proportional, 11, p.text_secondary,
          tr("Authoritative counts straight from the file's NBT index. Use these to verify extraction completeness - if "
             "EXPORT DOCS saves fewer attachments than \"Total attachments\" below, the filter is rejecting them (not "
             "the parser missing them)."),
          true);
  ImGui::Dummy(ImVec2(0, 10));
  if (!counts) {
    const std::string text = error ? *error : tr("Computing…");
    const float w = ImGui::CalcTextSize(text.c_str()).x;
    // Centres the line; text wider than the room left starts at the left edge instead of at a
    // negative offset.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.f, (ImGui::GetContentRegionAvail().x - w) / 2));
    text_in(ui::FontFamily::Proportional, 12.5f, error ? p.danger : p.text_secondary, text, error.has_value());
    ui::record_last_item("diagnostics_pending");
    return close;
  }
  ImGui::BeginChild("##nbt_counts_table", ImVec2(0, 0), false);
  bool first = true;
  for (const browser::CountsSection& section : browser::nbt_counts_sections(*counts)) {
    if (!first) ImGui::Dummy(ImVec2(0, 8));
    first = false;
    text_in(ui::FontFamily::Semibold, 11, p.accent, tr(section.heading));
    ImGui::Dummy(ImVec2(0, 2));
    for (const browser::CountsRow& row : section.rows) {
      const std::string label = row.label_is_key ? tr(row.label) : row.label;
      // The row's origin is kept because drawing the label moves the cursor; value and next row
      // are both placed from it.
      const ImVec2 at = ImGui::GetCursorPos();
      // The label in a 280-point cell, cut with "…" (whole on hover); the
      // value after it.
      const std::string shown = ui::elided_text(label, ui::FontFamily::Proportional, 11.5f, 272);
      text_in(ui::FontFamily::Proportional, 11.5f, p.text_secondary, shown);
      if (shown != label && ImGui::IsItemHovered()) ui::hover_text(label);
      ImGui::SetCursorPos(ImVec2(at.x + 280, at.y));
      text_in(ui::FontFamily::Proportional, 12.5f, row.highlight ? p.accent : p.text, row.value);
      ui::record_last_item("count:" + label + "=" + row.value);
      // A row takes at least 18 points: from y 100 the next starts at 118, or lower if the value
      // ended lower.
      ImGui::SetCursorPos(ImVec2(at.x, std::max(ImGui::GetCursorPosY(), at.y + 18)));
    }
  }
  ImGui::EndChild();
  return close;
}

bool show_layout_diagnostics_window(ui::GuiHost& host, const ui::ThemePalette& palette,
                                    const modern_ost::ModernOstCounts* counts, const std::optional<std::string>& error) {
  bool close = false;
  const bool closed = host.show_child(kLayoutDiagnosticsKey, tr("Halvoren · Modern-OST Diagnostics"), {620, 540},
                                      {20, 20, 16, 16},
                                      [&](const ui::ChildFrame&) { close = show_nbt_counts_window(palette, counts, error); });
  return closed || close;
}

}  // namespace halvoren::store_views
