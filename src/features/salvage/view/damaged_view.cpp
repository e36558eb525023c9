/*
 * Draws the page for a damaged archive with Dear ImGui: a header row, a left column about the
 * damage and a right column that explains the rebuild or shows its progress. Whether `f.rx` holds
 * a job decides between the two right-hand contents and whether "Reconstruct" is offered. Nothing
 * is started or stopped here: clicks go back to the caller as DamagedIntents. The feature is
 * written to only for the places of the two buttons, which are renewed on each draw.
 */
#include "src/features/salvage/view/damaged_view.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "lib/ui/fonts.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "lib/uicore/text_util.hpp"
#include "src/features/salvage/view/view_kit.hpp"

namespace halvoren::salvage_feature {

namespace {

using ui::FontFamily;

// Gives an owned string, so callers can use c_str() where ImGui wants a terminated text.
std::string tr(std::string_view key) { return std::string(uicore::translate(key)); }
using kit::c;
using kit::v4;

void text_line(FontFamily family, float size, ui::Rgba colour, std::string_view text, bool wrap = false) {
  if (wrap) ImGui::PushTextWrapPos(0);
  kit::text_line(family, size, colour, text);
  if (wrap) ImGui::PopTextWrapPos();
}

// A centred line of the right column.
void centred_line(FontFamily family, float size, ui::Rgba colour, std::string_view text) {
  // The font has to be active before CalcTextSize, or the width would be that of another font and
  // the line would sit off centre.
  ui::FontScope font(family, size);
  const float w = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  const float avail = ImGui::GetContentRegionAvail().x;
  // With 600 available and a text 200 wide the cursor moves 200 to the right. A text wider than
  // the column would give a negative shift, so it starts at the left edge instead.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - w) / 2));
  ImGui::PushStyleColor(ImGuiCol_Text, v4(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

// Records the button's rectangle and marks it as drawn, so that code outside the view can find it
// after the frame.
void keep_spot(ButtonSpot& s, const ui::Response& r) { s = {r.min.x, r.min.y, r.max.x, r.max.y, true}; }

// A card of the left column.
template <class F>
void section_card(const ui::ThemePalette& p, const char* id, F body) {
  kit::card(p, id, [&](float w) {
    // Sets the item width to the card's inner width, which what_is_wrong reads back through
    // CalcItemWidth to size its bar.
    ImGui::PushItemWidth(w);
    body();
    ImGui::PopItemWidth();
  });
}

void what_is_wrong(const ui::ThemePalette& p, const DamagedHeader& h) {
  text_line(FontFamily::Semibold, 14, p.text, tr("What is wrong"));
  ImGui::Dummy(ImVec2(0, 6));
  if (h.truncated) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const float w = ImGui::CalcItemWidth();
    // The full width is painted in the danger tint first and the part on disk is laid over it from
    // the left: a share of 0.6 on a 300 wide bar covers 180. What stays uncovered is the missing
    // part.
    dl->AddRectFilled(a, ImVec2(a.x + w, a.y + 14), c(kit::times(p.danger, 0.25f)), 7);
    const float share = static_cast<float>(share_on_disk(h));
    if (share > 0) dl->AddRectFilled(a, ImVec2(a.x + w * share, a.y + 14), c(p.accent), 7);
    // Draw-list shapes do not move the layout cursor, so this reserves the bar's 14 of height. It
    // must come directly before record_last_item, which names the last item laid out.
    ImGui::Dummy(ImVec2(w, 14));
    ui::record_last_item("salvage_on_disk_bar");
    ImGui::Dummy(ImVec2(0, 4));
    auto swatch = [&](ui::Rgba colour, const std::string& label) {
      const ImVec2 s = ImGui::GetCursorScreenPos();
      ui::FontScope font(FontFamily::Proportional, 11.5f);
      const float line = ImGui::GetTextLineHeight();
      // Centres the 10 high square on the text line: a line height of 14 puts it from 2 to 12. The
      // item of width 14 below leaves a gap of 4 before the label.
      dl->AddRectFilled(ImVec2(s.x, s.y + (line - 10) / 2), ImVec2(s.x + 10, s.y + (line + 10) / 2), c(colour), 3);
      ImGui::Dummy(ImVec2(14, line));
      ImGui::SameLine(0, 0);
      ImGui::PushStyleColor(ImGuiCol_Text, v4(p.text_secondary));
      ImGui::TextUnformatted(label.c_str());
      ImGui::PopStyleColor();
    };
    swatch(p.accent, on_disk_legend(h));
    ImGui::SameLine(0, 10);
    swatch(kit::times(p.danger, 0.5f), tr("Missing"));
    ImGui::Dummy(ImVec2(0, 10));
  }
  const std::vector<HeaderRow> rows = header_rows(h);
  float label_w = 0;
  {
    // Measured in the font and size the rows are drawn with, so the values line up. Labels 80, 120
    // and 95 wide give 120, and each value starts 134 from the row's left edge.
    ui::FontScope font(FontFamily::Proportional, 12);
    for (const auto& r : rows) label_w = std::max(label_w, ImGui::CalcTextSize(r.label.c_str()).x);
  }
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(14, 6));
  for (const auto& r : rows) {
    // Taken before the label is drawn, because SameLine moves the cursor to a place that depends
    // on that label's width.
    const float x = ImGui::GetCursorPosX();
    text_line(FontFamily::Proportional, 12, p.text_secondary, r.label);
    ImGui::SameLine();
    ImGui::SetCursorPosX(x + label_w + 14);
    text_line(FontFamily::Proportional, 12, r.danger ? p.danger : p.text, r.value);
  }
  ImGui::PopStyleVar();
  ImGui::Dummy(ImVec2(0, 8));
  text_line(FontFamily::Proportional, 12.5f, p.text_secondary,
            damage_note(h));
}

void how_it_works(const ui::ThemePalette& p, float column_w, float column_h) {
  ImGui::Dummy(ImVec2(0, column_h * 0.14f));
  centred_line(FontFamily::Semibold, 20, p.text, tr("How reconstruction works"));
  ImGui::Dummy(ImVec2(0, 14));
  // The texts are only marked for translation here and go through tr() when drawn, so a change of
  // language shows on the next frame.
  const struct {
    const char* digit;
    std::string_view title, text;
  } steps[] = {
      {"1", uicore::translatable("Every surviving index page is found"),
       uicore::translatable("The file is swept for pieces of Outlook's index that are still intact, wherever they "
                            "are.")},
      {"2", uicore::translatable("Every surviving data block is found"),
       uicore::translatable("Each block carries its own checksum, so a block is used only when it is provably "
                            "intact. Blocks no index points to are read too.")},
      {"3", uicore::translatable("Folders, messages and attachments are rebuilt"),
       uicore::translatable("Each item says how much of it survived. Nothing is guessed, and anything whose folder "
                            "is lost is kept under No folder.")},
  };
  // Centres a block 520 wide: a column of 700 gives an indent of 90, and one narrower than 520
  // gives none.
  const float indent = std::max(0.0f, (column_w - 520) / 2);
  for (const auto& s : steps) {
    // Repeated for each step, since the cursor is back at the left margin after the previous one.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + indent);
    const ImVec2 a = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The circle of radius 14 is centred in the 30 by 30 item reserved below, which leaves 1 free
    // on each side.
    dl->AddCircleFilled(ImVec2(a.x + 15, a.y + 15), 14, c(p.accent_soft));
    {
      ui::FontScope font(FontFamily::Semibold, 13);
      const ImVec2 ds = ImGui::CalcTextSize(s.digit);
      ui::draw_text(dl, FontFamily::Semibold, 13, ImVec2(a.x + 15 - ds.x / 2, a.y + 15 - ds.y / 2), c(p.accent),
                    s.digit);
    }
    ImGui::Dummy(ImVec2(30, 30));
    ImGui::SameLine(0, 12);
    // The group keeps title and text together as one block, so the second line starts under the
    // title and not under the circle.
    ImGui::BeginGroup();
    // The 42 is the circle's 30 plus the gap of 12. A column of 700 leaves 568 and is capped at
    // 480; a column of 400 leaves 358; a very narrow one still gets 120.
    const float wrap_w = std::min(480.0f, std::max(120.0f, column_w - indent - 42));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap_w);
    text_line(FontFamily::Semibold, 13, p.text, tr(s.title));
    text_line(FontFamily::Proportional, 12.5f, p.text_secondary, tr(s.text));
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    ImGui::Dummy(ImVec2(0, 12));
  }
  ImGui::Dummy(ImVec2(0, 6));
  centred_line(FontFamily::Proportional, 12, p.text_secondary, tr("Reads only. The damaged file is never modified."));
}

void running(const ui::ThemePalette& p, SalvageFeature& f, float column_h, DamagedIntents& out) {
  ImGui::Dummy(ImVec2(0, column_h * 0.30f));
  {
    // A spinner: an arc turning with the clock.
    const float avail = ImGui::GetContentRegionAvail().x;
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const ImVec2 centre(a.x + avail / 2, a.y + 14);
    const float t = static_cast<float>(ImGui::GetTime());
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The start angle grows by 6 radians a second, about one turn a second, and the arc spans 4.2
    // radians, roughly two thirds of a circle. It moves only when frames are drawn, so the caller
    // must keep requesting repaints while the job runs.
    dl->PathArcTo(centre, 12, t * 6.0f, t * 6.0f + 4.2f, 24);
    dl->PathStroke(c(p.accent), 0, 3);
    ImGui::Dummy(ImVec2(avail, 28));
  }
  ImGui::Dummy(ImVec2(0, 8));
  centred_line(FontFamily::Semibold, 15, p.text, salvage_step_text(f.progress.step));
  ImGui::Dummy(ImVec2(0, 8));
  // Measured once before the cursor is shifted, and used again to centre the button below the bar.
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - 360) / 2));
  ImGui::PushStyleColor(ImGuiCol_PlotHistogram, v4(p.accent));
  ImGui::ProgressBar(salvage_fraction(f.progress), ImVec2(360, 0), salvage_percent_text(f.progress).c_str());
  ImGui::PopStyleColor();
  ImGui::Dummy(ImVec2(0, 10));
  const std::string cancel = tr("Cancel");
  float bw = 0;
  {
    ui::FontScope font(FontFamily::Proportional, 13);
    // An estimate from the label's width, used only to centre the button; the button sizes itself.
    bw = ImGui::CalcTextSize(cancel.c_str()).x + 48;
  }
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - bw) / 2));
  ImGui::PushID("salvage_cancel");
  const ui::Response r = ui::ui_secondary_button(p, cancel);
  ImGui::PopID();
  keep_spot(f.cancel_spot, r);
  // Only reports the click; the caller stops the sweep.
  if (r.clicked) out.cancel = true;
}

}  // namespace

DamagedIntents draw_damaged_archive(const ui::ThemePalette& p, const DamagedHeader& h, const std::string& name,
                                    SalvageFeature& f) {
  DamagedIntents out;
  // Cleared first, so a button left out of this frame does not keep a place from an earlier one.
  f.reconstruct_spot.drawn = f.cancel_spot.drawn = false;
  // Read once, so the header and the right column agree within a frame.
  const bool job_runs = f.rx.has_value();
  // Pushed before BeginChild, which takes its padding from the style at that moment. A child
  // without a border ignores the padding unless the flag is given.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(22, 18));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, v4(p.bg));
  ImGui::BeginChild("##damaged_archive", ImVec2(0, 0), false, ImGuiWindowFlags_AlwaysUseWindowPadding);

  // Header row.
  const float content_w = ImGui::GetContentRegionAvail().x;
  {
    kit::archive_badge(p);
    ImGui::BeginGroup();
    // Room for the button, 170 plus a gap of 16, is set aside only while it is shown. The text
    // keeps at least 120 in a narrow window.
    const float text_w = std::max(120.0f, content_w - 46 - 14 - (job_runs ? 0 : 170 + 16));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + text_w);
    text_line(FontFamily::Semibold, 22, p.text, tr("Damaged archive"));
    ImGui::Dummy(ImVec2(0, 2));
    text_line(FontFamily::Proportional, 12.5f, p.text_secondary,
              damaged_subtitle(h, name));
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    if (!job_runs) {
      // Right-aligns the button, so the 170 must match the width passed to framed_button. An
      // offset of 0 would make SameLine place it right after the text.
      ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - 170));
      const std::string label = tr("Reconstruct");
      const ui::Response r = ui::framed_button(label, {{label, FontFamily::Semibold, 13, p.bg}}, p.accent, p.accent,
                                               0, ImVec2(170, 36), 8);
      keep_spot(f.reconstruct_spot, r);
      if (r.hovered)
        ImGui::SetTooltip("%s", tr("Sweep the whole file for surviving messages and rebuild the folder tree. A "
                                   "multi-GB file takes a few minutes.")
                                    .c_str());
      if (r.clicked) out.reconstruct = true;
    }
  }
  ImGui::Dummy(ImVec2(0, 14));

  // Left column: what is wrong, what cannot come back.
  const float left_w = std::min(0.42f * content_w, 420.0f);
  // Taken before the left column is laid out, so that both columns get the same height.
  const float rest_h = ImGui::GetContentRegionAvail().y;
  // The width is 42 % of the content up to 420: content of 900 gives 378, while 1200 would give
  // 504 and is held at 420.
  ImGui::BeginChild("##damaged_left", ImVec2(left_w, rest_h), false);
  section_card(p, "##what_is_wrong", [&] { what_is_wrong(p, h); });
  // With the whole file on disk there is no missing part, so the card is left out.
  if (h.truncated)
    section_card(p, "##cannot_come_back", [&] {
      text_line(FontFamily::Semibold, 14, p.text, tr("What cannot come back"));
      ui::record_last_item("salvage_cannot_come_back");
      ImGui::Dummy(ImVec2(0, 6));
      text_line(FontFamily::Proportional, 12.5f, p.text_secondary,
                tr("Anything stored only in the missing part. If the source still exists, a complete copy is the "
                   "only way to recover it. A complete copy of this file is exactly the size the header says."));
    });
  ImGui::EndChild();

  // Right column.
  ImGui::SameLine(0, 14);
  // The right column sets its own padding; the left one has no padding flag and lets its cards
  // start at the edge.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 16));
  ImGui::BeginChild("##damaged_right", ImVec2(0, rest_h), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  const float col_w = ImGui::GetContentRegionAvail().x, col_h = ImGui::GetContentRegionAvail().y;
  if (job_runs) running(p, f, col_h, out);
  else how_it_works(p, col_w, col_h);
  ImGui::EndChild();
  ImGui::PopStyleVar();

  // EndChild is due whatever BeginChild returned, and the colour and padding pushed before the
  // child are popped after it, one pop for each push.
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  return out;
}

}  // namespace halvoren::salvage_feature
