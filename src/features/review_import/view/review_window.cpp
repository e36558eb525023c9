/*
 * Draws the review import window with Dear ImGui, rebuilding it from the current state on each
 * call. draw_review_window sets the margins and hands the same state, input, requests and spots to
 * the header, the numbered step cards on the left and the results panel on the right. Small
 * choices such as the time zone, column mapping, filter ticks and shown outcome are written
 * straight into ReviewImportState, while larger actions such as loading, matching or adding marks
 * are raised in ReviewRequests. ReviewSpots collects screen positions and some of the texts as
 * they are drawn. Drawing order matters, because a change made by an earlier part is already seen
 * by the parts after it.
 */
#include "src/features/review_import/view/review_window.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "lib/ui/fonts.hpp"
#include "lib/ui/icons.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"
#include "lib/platform/utf.hpp"
#include "src/review_import/sheet_time.hpp"
#include "src/review_import/text.hpp"

namespace halvoren::review_import_feature {

namespace {

namespace ri = review_import;
using uicore::translate;
using uicore::translate_fill;
using Spot = ReviewSpots::Spot;

// Makes an owned string, because callers join the result to other text or pass its c_str() to
// ImGui, and a string_view promises no terminating zero.
std::string tr(std::string_view k) { return std::string(translate(k)); }
ImU32 c(ui::Rgba r) { return ui::col(r); }
ui::Rgba alpha(ui::Rgba r, float a) {
  r.a = static_cast<std::uint8_t>(std::lround(std::clamp(a, 0.0f, 1.0f) * r.a));
  return r;
}
void text_at(ImDrawList* dl, ImVec2 pos, float size, ui::Rgba colour, std::string_view text,
             ui::FontFamily fam = ui::FontFamily::Proportional) {
  ui::draw_text(dl, fam, size, pos, c(colour), text);
}
Spot centre(const ui::Response& r) { return {(r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2}; }
// Reads the rectangle of the last submitted ImGui item, so it must be called before another item
// is submitted.
Spot item_centre() {
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  return {(a.x + b.x) / 2, (a.y + b.y) / 2};
}

// The width is the label plus 24 but at least min_w. Callers that place a button from its right
// edge work out that width before drawing, so a change to the padding here has to be carried to
// them too.
ui::Response button(const ui::ThemePalette& p, std::string_view id, const std::string& label, bool enabled, bool primary,
                    float min_w = 0, float h = 34, float size = 12.5f) {
  const ui::Rgba fg = primary ? p.bg : p.text;
  // A greyed button is the shared framed button's greyed form: its fill
  // faded, its label kept at 3:1 against that fill.
  const std::vector<ui::StyledRun> runs = {{label, ui::FontFamily::Semibold, size, fg}};
  const ImVec2 ts = ui::runs_size(runs);
  ui::Response r = ui::framed_button(id, runs, primary ? p.accent : p.surface_raised, primary ? p.accent : p.border, 1,
                                     ImVec2(std::max(min_w, ts.x + 24), h), 8, enabled);
  // A disabled button must not report a click, yet its hover is still wanted for the tooltip that
  // says why it is grey. ImGui hides hover on disabled items unless asked, and the query refers to
  // the last item, so it has to follow framed_button directly.
  if (!enabled) {
    r.clicked = false;
    r.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  }
  return r;
}

// A text that wraps at the column's width.
void wrapped(ui::Rgba colour, float size, const std::string& text) {
  ui::FontScope f(ui::FontFamily::Proportional, size);
  ImGui::PushStyleColor(ImGuiCol_Text, c(colour));
  // Zero is ImGui's value for wrapping at the right edge of the window's content region; a
  // negative value would turn wrapping off.
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// Measures the text wrapped at the inner width first, so the box can be drawn to size before the
// text goes over it. A short text gives a narrow box: 100 by 15 of text becomes 124 by 29, with 12
// of padding at the sides and 7 above and below.
void badge(const ui::ThemePalette& p, ui::Rgba colour, const std::string& text, float width) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const ImVec2 ts = ui::text_size(ui::FontFamily::Proportional, 12.5f, text, width - 24);
  const ImVec2 b(a.x + std::min(width, ts.x + 24), a.y + ts.y + 14);
  dl->AddRectFilled(a, b, c(alpha(colour, 0.12f)), 8);
  dl->AddRect(a, b, c(colour), 8);
  ui::FontScope f(ui::FontFamily::Proportional, 12.5f);
  ImGui::SetCursorScreenPos(ImVec2(a.x + 12, a.y + 7));
  ImGui::PushStyleColor(ImGuiCol_Text, c(colour));
  ImGui::PushTextWrapPos(a.x + width - 12);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  // Leaves the cursor 6 below the box at its left edge, so a second badge or the columns start
  // there.
  ImGui::SetCursorScreenPos(ImVec2(a.x, b.y + 6));
  (void)p;
}

// A card of the left column: its background drawn under its content.
class Card {
 public:
  // The card's height is unknown until its content has been laid out, so the draw list is split in
  // two. Content goes to channel 1, and the destructor puts the background in channel 0 before
  // merging. ImGui does not support nested splits on one draw list, so one card must be destroyed
  // before the next is made in the same window.
  Card(const ui::ThemePalette& p, float width, int number, const std::string& title) : p_(p), width_(width) {
    dl_ = ImGui::GetWindowDrawList();
    dl_->ChannelsSplit(2);
    dl_->ChannelsSetCurrent(1);
    a_ = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(a_.x + 14, a_.y + 14));
    // The group gathers whatever the step draws into one item, which lets the destructor read the
    // height of the whole content.
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(a_.x + width - 14);
    // The step header: a numbered badge and the title.
    const ImVec2 h = ImGui::GetCursorScreenPos();
    dl_->AddCircleFilled(ImVec2(h.x + 11, h.y + 11), 11, c(p.accent_soft), 24);
    const std::string n = std::to_string(number);
    const ImVec2 ns = ui::text_size(ui::FontFamily::Semibold, 12, n);
    text_at(dl_, ImVec2(h.x + 11 - ns.x / 2, h.y + 11 - ns.y / 2), 12, p.accent, n, ui::FontFamily::Semibold);
    const ImVec2 tsz = ui::text_size(ui::FontFamily::Semibold, 14, title);
    text_at(dl_, ImVec2(h.x + 30, h.y + 11 - tsz.y / 2), 14, p.text, title, ui::FontFamily::Semibold);
    // Draw-list calls do not move the layout cursor, so this reserves the header's space. It also
    // makes the group at least as wide as the card's inner width.
    ImGui::Dummy(ImVec2(width - 28, 26));
  }
  // Undoes the constructor's pushes in reverse order. Because this happens on destruction, a step
  // function may return early and its card is still closed and given a background.
  ~Card() {
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    // EndGroup has just made the group the last item, so its lower edge is the end of the content.
    // The 14 added matches the padding at the top.
    const float bottom = ImGui::GetItemRectMax().y + 14;
    // Channel 0 is merged beneath channel 1, so a background drawn last still appears behind the
    // text.
    dl_->ChannelsSetCurrent(0);
    dl_->AddRectFilled(a_, ImVec2(a_.x + width_, bottom), c(p_.surface_raised), 10);
    dl_->AddRect(a_, ImVec2(a_.x + width_, bottom), c(p_.border), 10);
    dl_->ChannelsMerge();
    ImGui::SetCursorScreenPos(ImVec2(a_.x, bottom));
    // Submits a real item below the card, which leaves a gap of 10 and counts the card's full
    // height towards the scrolling content.
    ImGui::Dummy(ImVec2(width_, 10));
  }
  // The card's width without the padding of 14 on each side.
  float inner() const { return width_ - 28; }

 private:
  // Held by reference and read again in the destructor, so the palette must outlive the card.
  const ui::ThemePalette& p_;
  float width_;
  ImDrawList* dl_ = nullptr;
  ImVec2 a_;
};

// Builds the text for one column: its letters, then its header cell. With no sheet, a header row
// past the end or a row too short for this column, the header part stays empty and the letters
// still identify the column.
std::string column_entry(const ri::ReviewSheet* sheet, std::size_t header_row, std::size_t col) {
  std::string head;
  if (sheet && header_row < sheet->rows.size() && col < sheet->rows[header_row].size()) head = sheet->rows[header_row][col];
  return ri::column_letters(col) + "  \u00b7  " + head;
}

// The suffix " (required)" is 11 characters long and is cut off before translation, so "Subject
// (required)" is looked up as "Subject" and shown with " *". The role indexes the table directly
// and must be below kRoleCount.
std::string role_label(std::size_t role) {
  std::string_view key = ri::kRoleTexts[role];
  if (key.ends_with(" (required)")) return tr(key.substr(0, key.size() - 11)) + " *";
  return tr(key);
}

// Works out the button widths before drawing anything at the right, because the intro line gets
// whatever room they leave. Positions are absolute, so the cursor is put back under the header at
// the end.
void draw_header(ReviewImportState& s, const ReviewWindowInput& in, ReviewRequests& req, ReviewSpots& spots, float width) {
  const ui::ThemePalette& p = *in.palette;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a = ImGui::GetCursorScreenPos();
  dl->AddRectFilled(a, ImVec2(a.x + 46, a.y + 46), c(p.accent_soft), 12);
  const std::string g = ui::icon_utf8(0xE39A);
  const ImVec2 gs = ui::text_size(ui::icon_font_family(), 22, g);
  text_at(dl, ImVec2(a.x + 23 - gs.x / 2, a.y + 23 - gs.y / 2), 22, p.accent, g, ui::icon_font_family());
  const float tx = a.x + 46 + 14;
  const std::string title = tr("Import review spreadsheet");
  const ImVec2 ts = ui::text_size(ui::FontFamily::Semibold, 22, title);
  text_at(dl, ImVec2(tx, a.y), 22, p.text, title, ui::FontFamily::Semibold);
  ui::record_item_rect("##import_title", ImVec2(tx, a.y), ImVec2(tx + ts.x, a.y + ts.y));
  std::string into;
  // Extra archives are counted only when they apply to this window, which keeps leftovers in the
  // state out of the intro sentence.
  const std::size_t more = in.archives_apply ? s.extra_archives.size() : 0;
  if (!in.archive_label) into = tr("Open an archive to match against.");
  else if (more == 0) into = translate_fill("Match a reviewer's list to emails in {a}.", {{"a", *in.archive_label}});
  else
    into = translate_fill("Match a reviewer's list to emails in {a} and {n} more archive(s).",
                          {{"a", *in.archive_label}, {"n", std::to_string(more)}});
  const std::string intro = translate_fill("{into} Every match is previewed; nothing is marked until you add it.", {{"into", into}});
  // The two buttons at the right end, the match button rightmost.
  const bool loaded = s.workbook.has_value();
  const std::string match = s.results.empty() ? translate_fill("Match {p0} rows", {{"p0", uicore::format_thousands(s.rows.size())}})
                                              : tr("Match again");
  const std::string choose = loaded ? tr("Choose another spreadsheet") : tr("Choose spreadsheet");
  // These two widths repeat the sizing rule of button(): label plus 24, and a minimum of 150 for
  // the match button. If they drift from the arguments passed below, the buttons overlap or miss
  // the right edge.
  const float mw = std::max(150.0f, ui::text_size(ui::FontFamily::Semibold, 13, match).x + 24);
  const float cw = ui::text_size(ui::FontFamily::Semibold, 12.5f, choose).x + 24;
  const float right = a.x + width;
  // The room between the title's left edge and the buttons, less a gap of 8 between the buttons
  // and 16 before them. With a width of 1000, a match button of 150 and a choose button of 160
  // this is 1000 - 150 - 8 - 160 - 16 - 60 = 606. In a narrow window it can go negative, so its
  // uses as a width take at least 60.
  const float intro_w = right - mw - 8 - cw - 16 - tx;
  ui::elide_text_to_width(dl, tx, a.y + ts.y + 12, intro, ui::FontFamily::Proportional, 12.5f, p.text_secondary,
                          std::max(60.0f, intro_w), false);
  {
    const ImVec2 is = ui::text_size(ui::FontFamily::Proportional, 12.5f, intro);
    ui::record_item_rect("##import_intro_text", ImVec2(tx, a.y + ts.y + 12 - is.y / 2),
                         ImVec2(tx + std::min(is.x, std::max(60.0f, intro_w)), a.y + ts.y + 12 + is.y / 2));
  }
  // When the intro does not fit, an invisible button over it gives the full sentence as a tooltip.
  // The header also counts as crowded once less than 200 is left.
  if (ui::text_size(ui::FontFamily::Proportional, 12.5f, intro).x > intro_w) {
    spots.crowded = spots.crowded || intro_w < 200;
    ImGui::SetCursorScreenPos(ImVec2(tx, a.y + ts.y + 4));
    ImGui::InvisibleButton("##import_intro", ImVec2(std::max(60.0f, intro_w), 18));
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", intro.c_str());
  }
  ImGui::SetCursorScreenPos(ImVec2(right - mw - 8 - cw, a.y + 5));
  // Another spreadsheet cannot be chosen while a match or a load is running.
  const ui::Response cr = button(p, "##import_choose_header", choose, !s.job && !s.workbook_job, false, 0, 36);
  spots.choose = centre(cr);
  if (cr.clicked) req.choose_spreadsheet = true;
  ImGui::SetCursorScreenPos(ImVec2(right - mw, a.y + 5));
  const bool enabled = can_match(s, in.archive_label.has_value());
  const ui::Response mr = button(p, "##import_match", match, enabled, true, 150, 36, 13);
  spots.match = centre(mr);
  // button() reports hover even when disabled, so this can explain a grey button. The reasons are
  // tested in the order the user has to meet them: archive, spreadsheet, column mapping, then
  // included rows.
  if (mr.hovered) {
    std::string tip;
    // Mapped means a Subject column together with a sent or a received time column; either time is
    // enough.
    const bool mapped = s.columns[ri::ColumnRole::Subject] &&
                        (s.columns[ri::ColumnRole::SentTime] || s.columns[ri::ColumnRole::ReceivedTime]);
    if (!in.archive_label) tip = tr("Open an archive first.");
    else if (!loaded) tip = tr("Choose a spreadsheet first.");
    else if (mapped)
      tip = s.rows.empty() ? tr("No rows are included. Tick a value under Rows to match.")
                           : tr("Find each row's email in the open archive");
    else tip = tr("Map the Subject column and at least one time column. A subject alone cannot identify an email.");
    ImGui::SetTooltip("%s", tip.c_str());
  }
  if (mr.clicked) req.start_match = true;
  // The buttons moved the cursor, so it is set back to the left edge at the bottom of the 46 high
  // icon, and a gap of 14 follows.
  ImGui::SetCursorScreenPos(ImVec2(a.x, a.y + 46));
  ImGui::Dummy(ImVec2(width, 14));
}

// Without a workbook the card shows a hint and a button, or a loading text. With one it shows the
// file, its row count and the settings for reading it. Choosing a sheet or moving the header row
// raises a request, while the time zone is stored at once.
void draw_spreadsheet_step(ReviewImportState& s, const ReviewWindowInput& in, ReviewRequests& req, ReviewSpots& spots,
                           float width) {
  const ui::ThemePalette& p = *in.palette;
  Card card(p, width, 1, tr("Spreadsheet"));
  if (!s.workbook) {
    wrapped(p.text_secondary, 12.5f,
            tr("Choose the reviewer's .xlsx list. One row per email, with a header row naming the columns: subject, "
               "from, to, sent or received time, attachment names."));
    ImGui::Dummy(ImVec2(0, 4));
    if (s.workbook_job) {
      wrapped(p.text, 13, tr("Loading…"));
      spots.texts.push_back(tr("Loading…"));
      // A load is already running, so no button is offered; the card closes itself on return.
      return;
    }
    const ui::Response r = button(p, "##import_choose", tr("Choose spreadsheet"), !s.job, true, 170, 34);
    spots.choose = centre(r);
    if (r.clicked) req.choose_spreadsheet = true;
    return;
  }
  const ri::ReviewSheet* sheet = current_sheet(s);
  // File names may hold bytes that are not valid UTF-8, so the name is sanitized before it is
  // drawn.
  const std::string name = s.workbook_path ? platform::sanitize_utf8(s.workbook_path->filename().string()) : "";
  {
    ui::FontScope f(ui::FontFamily::Semibold, 14);
    ImGui::TextUnformatted(name.c_str());
    if (ImGui::IsItemHovered() && s.workbook_path) ImGui::SetTooltip("%s", platform::sanitize_utf8(s.workbook_path->string()).c_str());
  }
  spots.texts.push_back(name);
  const std::string sheets = s.workbook->sheets.size() >= 2
                                 ? " " + translate_fill("· {n} sheets", {{"n", std::to_string(s.workbook->sheets.size())}})
                                 : "";
  // The rows of the review below its header row (the header and any title
  // above it are no rows to match; blank rows neither).
  std::size_t below = 0;
  // Counted from the sheet itself and so independent of the filter, unlike the number in the rows
  // card. With header_row 2 and 10 rows in the sheet, indices 3 to 9 are examined, and a row of
  // nothing but white space adds 0. Without a sheet the count stays 0.
  if (sheet)
    for (std::size_t r = s.header_row + 1; r < sheet->rows.size(); ++r)
      below += std::any_of(sheet->rows[r].begin(), sheet->rows[r].end(),
                           [](const std::string& c) { return !uicore::trim_unicode(c).empty(); });
  const std::string rows = translate_fill("{p0} rows{p1}", {{"p0", uicore::format_thousands(below)}, {"p1", sheets}});
  wrapped(p.text_secondary, 12, rows);
  spots.texts.push_back(rows);
  // A new load can run while the earlier workbook is still present, so the loading text is added
  // to the old details here.
  if (s.workbook_job) {
    wrapped(p.text, 12.5f, tr("Loading…"));
    spots.texts.push_back(tr("Loading…"));
  }
  ImGui::Dummy(ImVec2(0, 4));
  // Leaves 230 for the field and 10 between them, with the label column held to 120. An inner
  // width of 380 gives 120, and one of 320 gives 80.
  const float label_w = std::min(card.inner() - 230 - 10, 120.0f);
  // Draws a label and moves to a fixed offset on the same line, so the fields line up however long
  // the translated labels are. With the item spacing of 8 set by draw_review_window and a label
  // width of 120, the offset is 152.
  auto label = [&](const std::string& t) {
    ImGui::AlignTextToFramePadding();
    ImGui::PushStyleColor(ImGuiCol_Text, c(p.text_secondary));
    ImGui::TextUnformatted(t.c_str());
    ui::record_last_item("##import_label " + t);
    ImGui::PopStyleColor();
    ImGui::SameLine(label_w + ImGui::GetStyle().ItemSpacing.x + 14 + 10);
  };
  if (s.workbook->sheets.size() > 1) {
    label(tr("Sheet"));
    ImGui::SetNextItemWidth(230);
    const bool open = ImGui::BeginCombo("##import_sheet", sheet ? sheet->name.c_str() : "");
    // Once the list is open, its popup has begun a window of its own and the last item is no
    // longer the combo box, so the box is recorded only while closed.
    if (!open) ui::record_last_item("##import_sheet");
    if (open) {
      for (std::size_t i = 0; i < s.workbook->sheets.size(); ++i) {
        // The index serves as the ID, so sheets whose names look alike to ImGui remain separate
        // entries.
        ImGui::PushID(static_cast<int>(i));
        // The choice is only requested. s.sheet_index stays as it is here, so the sheet pointer
        // used below remains the right one for this frame.
        if (ImGui::Selectable(s.workbook->sheets[i].name.c_str(), i == s.sheet_index)) req.select_sheet = i;
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
  }
  label(tr("Header row"));
  ImGui::SetNextItemWidth(230);
  // Shown from 1 as in a spreadsheet but stored from 0, so row 3 on screen is index 2.
  int header = static_cast<int>(s.header_row) + 1;
  // At least 1, so the range holds with a missing or empty sheet, and capped at 1,000,000, so the
  // conversion to int cannot overflow.
  const int rows_n = std::max<int>(1, sheet ? static_cast<int>(std::min<std::size_t>(sheet->rows.size(), 1000000)) : 1);
  if (ImGui::DragInt("##import_header", &header, 0.25f, 1, rows_n)) {
    // A number typed into a drag field can lie outside its range, so it is clamped before the 1 is
    // taken off; a typed 0 would otherwise wrap around to a huge unsigned index.
    s.header_row = static_cast<std::size_t>(std::clamp(header, 1, rows_n) - 1);
    // The column mapping was made from the old header cells, so moving the header row asks for a
    // new detection.
    req.redetect_columns = true;
  }
  ui::record_last_item("##import_header");
  label(tr("Times are in"));
  ImGui::SetNextItemWidth(230);
  // Falls back to the stored zone name when no table entry has that zone.
  std::string shown = s.sheet_time_zone;
  for (const auto& z : ri::kSheetZones)
    if (z.zone == s.sheet_time_zone) shown = tr(z.label);
  const bool tz_open = ImGui::BeginCombo("##import_tz", shown.c_str());
  if (!tz_open) ui::record_last_item("##import_tz");
  if (tz_open) {
    for (const auto& z : ri::kSheetZones) {
      // An entry without a zone name is not offered as a choice, though the loop above could still
      // use its label.
      if (z.zone.empty()) continue;
      // ImGui does not display what follows "##" but includes it in the ID, so two zones whose
      // labels translate alike can still be picked separately.
      if (ImGui::Selectable((tr(z.label) + "##" + std::string(z.zone)).c_str(), z.zone == s.sheet_time_zone))
        s.sheet_time_zone = std::string(z.zone);
    }
    ImGui::EndCombo();
  }
}

// Lists the archives to match against. The open one is shown as plain text, and each extra one has
// its own remove button. Changes to the list are requested and not made here, so the loop over it
// is not disturbed.
void draw_archives_step(ReviewImportState& s, const ReviewWindowInput& in, ReviewRequests& req, ReviewSpots& spots,
                        float width) {
  const ui::ThemePalette& p = *in.palette;
  Card card(p, width, 2, tr("Archives"));
  ImGui::Dummy(ImVec2(0, 6));
  wrapped(p.text_secondary, 12,
          tr("A custodian's mail split across several PSTs is matched in one pass. Each email is marked in its own "
             "archive; open that archive to export it."));
  ImGui::Dummy(ImVec2(0, 4));
  if (in.archive_label) wrapped(p.text, 12.5f, translate_fill("{a} (open)", {{"a", *in.archive_label}}));
  // Cleared before the loop refills it, so position i in the spots belongs to extra archive i.
  spots.remove_archive.clear();
  for (std::size_t i = 0; i < s.extra_archives.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    const std::string label = ri::archive_file_label(s.extra_archives[i]);
    ui::elided_line(label, ui::FontFamily::Proportional, 12.5f, p.text, card.inner() - 40,
                    platform::sanitize_utf8(s.extra_archives[i].string()));
    spots.texts.push_back(label);
    ImGui::SameLine(card.inner() - 26 + 14);
    // The begin and end calls test the same s.job, and nothing between them may change it, or
    // ImGui's disabled stack would be left unbalanced.
    if (s.job) ImGui::BeginDisabled();
    const ui::Response r = ui::ui_icon_only_button(p, 0xE4F6, tr("Remove from the match"));
    if (s.job) ImGui::EndDisabled();
    // The spot is stored for a greyed button as well, which keeps the indices in step with the
    // archive list.
    spots.remove_archive.push_back(centre(r));
    if (r.clicked && !s.job) req.remove_archive = i;
    ImGui::PopID();
  }
  ImGui::Dummy(ImVec2(0, 4));
  const ui::Response a = button(p, "##import_add_archives", tr("Add archives..."), !s.job, false, 0, 30);
  spots.add_archives = centre(a);
  if (a.clicked) req.add_archives = true;
}

// Draws one row for each column role and writes the choice straight into s.columns. The number is
// passed in because it depends on whether the archives card is shown before this one.
void draw_columns_step(ReviewImportState& s, const ReviewWindowInput& in, ReviewSpots& spots, float width, int number) {
  const ui::ThemePalette& p = *in.palette;
  Card card(p, width, number, tr("Columns"));
  wrapped(p.text_secondary, 12,
          tr("Detected from the header row. Subject and a time are required; the rest make matches surer."));
  ImGui::Dummy(ImVec2(0, 4));
  const ri::ReviewSheet* sheet = current_sheet(s);
  // The index of a row to take examples from; empty when there is no sheet or sample_row finds
  // none.
  const auto sample = sheet ? ri::sample_row(*sheet, s.header_row) : std::nullopt;
  const std::string not_used = tr("Not used");
  for (std::size_t role = 0; role < ri::kRoleCount; ++role) {
    // A reference to the stored mapping, so a choice made in the list below already decides the
    // example drawn under it in this frame. The box text was built earlier and follows in the next
    // frame.
    auto& col = s.columns.column[role];
    const std::string label = role_label(role);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ui::elide_text_to_width(ImGui::GetWindowDrawList(), at.x, at.y + 11, label, ui::FontFamily::Proportional, 12.5f,
                            col ? p.text : p.text_secondary, 108, false);
    // The label is painted on the draw list without taking up layout space, so this item reserves
    // its cell.
    ImGui::Dummy(ImVec2(112, 22));
    ImGui::SameLine(112 + at.x - ImGui::GetWindowPos().x + 6);
    ImGui::SetNextItemWidth(card.inner() - 112 - 8);
    const std::string value = col ? column_entry(sheet, s.header_row, *col) : not_used;
    spots.texts.push_back(label + " = " + value);
    // The ID is built from the role's index, so it does not change with the language of the label.
    const std::string id = "##import_col" + std::to_string(role);
    const bool open = ImGui::BeginCombo(id.c_str(), value.c_str());
    if (!open) ui::record_last_item(id);
    if (open) {
      if (ImGui::Selectable(not_used.c_str(), !col)) col.reset();
      // The header row may lie beyond a short sheet; then "Not used" is the single choice.
      if (sheet && s.header_row < sheet->rows.size()) {
        const auto& head = sheet->rows[s.header_row];
        for (std::size_t i = 0; i < head.size(); ++i) {
          // Columns with a blank header are left out, but i still counts them, so the stored index
          // is the real position in the sheet.
          if (ri::is_blank(head[i])) continue;
          ImGui::PushID(static_cast<int>(i));
          // An empty optional equals no index, so nothing is highlighted for an unmapped role.
          // Nothing here stops two roles from taking the same column.
          if (ImGui::Selectable(column_entry(sheet, s.header_row, i).c_str(), col == i)) col = i;
          ImGui::PopID();
        }
      }
      ImGui::EndCombo();
    }
    // An example needs a mapped role, a sample row, a row long enough to reach the column and a
    // cell that is not blank. A sample exists only when there is a sheet, so the pointer is valid
    // once that test has passed.
    if (col && sample && *col < sheet->rows[*sample].size() && !ri::is_blank(sheet->rows[*sample][*col])) {
      std::string e = sheet->rows[*sample][*col];
      // A time cell kept as a serial number reads as the date it is.
      if (role == static_cast<std::size_t>(ri::ColumnRole::SentTime) ||
          role == static_cast<std::size_t>(ri::ColumnRole::ReceivedTime))
        e = ri::sheet_time_display(e, ri::resolve_sheet_zone(s.sheet_time_zone), s.workbook && s.workbook->date1904);
      // Cells can hold line breaks, and the example has a single line of height 14.
      std::replace(e.begin(), e.end(), '\n', ' ');
      const ImVec2 l = ImGui::GetCursorScreenPos();
      ui::elide_text_to_width(ImGui::GetWindowDrawList(), l.x + 118, l.y + 7, "e.g. " + e, ui::FontFamily::Proportional,
                              11, p.text_faint, card.inner() - 118, false);
      ImGui::Dummy(ImVec2(card.inner(), 14));
    }
  }
}

// Shows a chip for each value of the filter column and then how many rows remain. A click changes
// just the tick; the count comes from s.rows, which is not rebuilt here.
void draw_rows_step(ReviewImportState& s, const ReviewWindowInput& in, ReviewSpots& spots, float width, int number) {
  const ui::ThemePalette& p = *in.palette;
  Card card(p, width, number, tr("Rows to match"));
  // Cleared even when no filter is mapped, so no old chip positions remain.
  spots.filter_chips.clear();
  if (s.columns[ri::ColumnRole::Filter]) {
    wrapped(p.text_secondary, 12.5f, tr("Include the rows whose filter column says:"));
    float x = 0;
    std::size_t i = 0;
    for (const auto& [value, count] : s.filter_values) {
      const std::string label = value.empty() ? "(blank)" : value;
      // The count test comes first because operator[] would insert a missing key. A value without
      // an entry counts as not ticked.
      const bool on = s.filter_ticks.count(value) && s.filter_ticks[value];
      // Adds up the chip's width before it is drawn, with the value's part capped at 180, because
      // the line break below has to be decided first.
      const float w = std::min(180.0f, ui::text_size(ui::FontFamily::Proportional, 12.5f, label).x) +
                      ui::text_size(ui::FontFamily::Proportional, 11, uicore::format_thousands(count)).x + 34;
      // Chips flow like words, with a gap of 8. With an inner width of 300 and chips of 114, the
      // first ends at 114 and x becomes 122; the second would reach 236 and stays on the line; the
      // third would reach 358, so it starts a new line with x back at 0.
      if (i > 0 && x + w <= card.inner()) ImGui::SameLine();
      else x = 0;
      x += w + 8;
      ImGui::PushID(static_cast<int>(i++));
      const ui::Response r = ui::count_filter_chip(p, std::nullopt, label, count, on);
      ImGui::PopID();
      spots.filter_chips.push_back(centre(r));
      // Writes to filter_ticks while looping over filter_values, so the loop's own container is
      // not changed.
      if (r.clicked) s.filter_ticks[value] = !on;
    }
  } else {
    wrapped(p.text_secondary, 12.5f, tr("Every row is included. Map \"Filter rows by\" to narrow them."));
  }
  {
    const std::string n = uicore::format_thousands(s.rows.size());
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 ns = ui::text_size(ui::FontFamily::Semibold, 26, n);
    text_at(ImGui::GetWindowDrawList(), at, 26, p.accent, n, ui::FontFamily::Semibold);
    const std::string t = tr("rows will be matched");
    text_at(ImGui::GetWindowDrawList(), ImVec2(at.x + ns.x + 8, at.y + ns.y - 18), 12.5f, p.text_secondary, t);
    ImGui::Dummy(ImVec2(card.inner(), ns.y + 2));
    spots.texts.push_back(n + " " + t);
  }
  // Shown only when some rows have an unreadable time, since such rows need the user's review to
  // be matched.
  if (s.unreadable > 0) {
    const std::string t = translate_fill("{unreadable} have a time that could not be read and can only be matched with your review.",
                                         {{"unreadable", std::to_string(s.unreadable)}});
    wrapped(p.warning, 12.5f, t);
    spots.texts.push_back(t);
  }
}

// ---- results -----------------------------------------------------------

ui::Rgba outcome_colour(const ui::ThemePalette& p, std::uint8_t o) {
  // The numbers follow the order of the outcome tiles: 0 is Confident, 1 Ambiguous and 2
  // Unmatched.
  return o == 0 ? p.success : o == 1 ? p.warning : p.text_secondary;
}

// Returns the chip's width so that the caller can place the next one. The corner radius is half
// the height of 20, which rounds the ends fully; a filled chip means the evidence agrees and an
// outlined one that it does not.
float chip(ImDrawList* dl, const ui::ThemePalette& p, float x, float cy, const std::string& text, bool agrees) {
  const ImVec2 ts = ui::text_size(ui::FontFamily::Proportional, 10.5f, text);
  const ImVec2 a(x, cy - 10), b(x + ts.x + 14, cy + 10);
  if (agrees) dl->AddRectFilled(a, b, c(alpha(p.success, 0.6f)), 10);
  else dl->AddRect(a, b, c(p.border), 10);
  text_at(dl, ImVec2(x + 7, cy - ts.y / 2), 10.5f, agrees ? p.success : p.text_faint, text);
  return ts.x + 14;
}

// Draws one entry of the result list, 40 high, at absolute positions. A header shows the
// spreadsheet row, a note counts other emails with the same subject, and a candidate is an email
// that can be ticked. Clicks go into toggles and are not applied here, so the lines of one frame
// are drawn from the same ticks.
void draw_line(ReviewImportState& s, const ReviewWindowInput& in, const ResultEntry& e, ImVec2 a, float w,
               std::vector<std::pair<std::size_t, std::size_t>>& toggles, ReviewRequests& req, ReviewSpots& spots) {
  const ui::ThemePalette& p = *in.palette;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const RowMatch& r = s.results[e.row];
  const float X = a.x, R = a.x + w, C = a.y + 20;
  const bool many = !s.run.extra.empty();
  ImGui::SetCursorScreenPos(a);
  ImGui::PushID(static_cast<int>(e.row * 16 + e.value + (e.kind == EntryKind::Candidate ? 1000000 : 0) +
                                 (e.kind == EntryKind::Note ? 2000000 : 0)));
  // One invisible button spans the line, so hovering or clicking anywhere on it counts. Its state
  // is read right away, before another item takes its place.
  ImGui::InvisibleButton("##line", ImVec2(w, 40));
  const bool hovered = ImGui::IsItemHovered();
  const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  const bool dbl = hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  ImGui::PopID();
  spots.lines.push_back({e, {X + w / 2, C}});
  if (e.kind == EntryKind::Header) {
    dl->AddRectFilled(ImVec2(X, a.y + 3), ImVec2(R, a.y + 37), c(p.bg), 6);
    dl->AddCircleFilled(ImVec2(X + 12, C), 4, c(outcome_colour(p, static_cast<std::uint8_t>(r.outcome))));
    const std::string id = r.row.item_number.empty()
                               ? translate_fill("Row {p0}", {{"p0", std::to_string(r.row.sheet_row)}})
                               : translate_fill("Row {p0} · Item {p1}", {{"p0", std::to_string(r.row.sheet_row)},
                                                                          {"p1", r.row.item_number}});
    ui::elide_text_to_width(dl, X + 24, C, id, ui::FontFamily::Monospace, 11, p.text_secondary, 120, false);
    // What is left after 150 on the left for the row number and 330 on the right for the time or
    // reason. With w = 980, M is 500: the subject gets 310, the sender starts at 470 and gets 180,
    // ending at 650 where the right part begins.
    const float M = std::max(w - 480, 120.0f);
    ui::elide_text_to_width(dl, X + 150, C, r.row.subject.empty() ? tr("(no subject)") : r.row.subject,
                            ui::FontFamily::Proportional, 13.5f, p.text, 0.62f * M, false);
    ui::elide_text_to_width(dl, X + 150 + 0.64f * M, C, r.row.from, ui::FontFamily::Proportional, 12.5f,
                            p.text_secondary, 0.36f * M, false);
    // An unmatched row shows why it failed. The others show the sent time, or the received time
    // when no sent text was given, read in the zone chosen for the sheet.
    const std::string right =
        r.outcome == ri::MatchOutcome::Unmatched
            ? r.reason
            : ri::sheet_time_display(r.row.sent_text.empty() ? r.row.received_text : r.row.sent_text,
                                     ri::resolve_sheet_zone(s.sheet_time_zone), s.workbook && s.workbook->date1904);
    ui::elide_text_to_width(dl, R - 330, C, right, ui::FontFamily::Proportional, 12, p.text_secondary, 322, true);
    if (hovered)
      ImGui::SetTooltip("%s", translate_fill("{p0}\nAttachments: {p1}",
                                             {{"p0", r.reason}, {"p1", r.row.attachment_names.empty()
                                                                           ? tr("none listed")
                                                                           : r.row.attachment_names}})
                                  .c_str());
    return;
  }
  // For a note, e.value is a number of emails; for a candidate it is an index into r.candidates.
  if (e.kind == EntryKind::Note) {
    const std::string t = uicore::translate_count(
        e.value, "{n} other email shares this subject but not its time. Nothing to decide here.",
        "{n} other emails share this subject but not its time. Nothing to decide here.");
    ui::elide_text_to_width(dl, X + 58, C, t, ui::FontFamily::Proportional, 11.5f, p.text_faint, w - 70, false);
    return;
  }
  const std::size_t ci = static_cast<std::size_t>(e.value);
  // An index without a candidate leaves the line blank.
  if (ci >= r.candidates.size()) return;
  const ri::MatchCandidate& cand = r.candidates[ci];
  // The message pointer is followed without a test, so each candidate in the results must have a
  // message that is still alive.
  const ri::ReviewMessage& m = *cand.message;
  // The tick list may be shorter than the candidate list; a missing entry counts as not ticked.
  const bool ticked = ci < r.ticked.size() && r.ticked[ci];
  if (ticked) dl->AddRectFilled(ImVec2(X, a.y + 2), ImVec2(R, a.y + 38), c(alpha(p.accent_soft, 0.6f)), 6);
  else if (hovered) dl->AddRectFilled(ImVec2(X, a.y + 2), ImVec2(R, a.y + 38), c(p.surface), 6);
  ui::tick_box(dl, p, ImVec2(X + 28, C - 8), ImVec2(X + 44, C + 8), ticked, false, hovered);
  // The text starts at 58 and the chips at 330 from the right, so w - 390 ends the text just short
  // of them.
  const float lw = std::max(w - 390, 120.0f);
  ui::elide_text_to_width(dl, X + 58, C - 8, m.subject, ui::FontFamily::Proportional, 13, p.text, lw, false);
  std::string line2 = m.sender_name;
  const std::string sep = "  \u00b7  ";
  // The archive is named only when the run covered more than one.
  if (many) line2 += sep + s.run.slot_label(m.archive_slot);
  line2 += sep + m.folder;
  // A sent time of 0 is treated as missing, and the received time takes its place.
  line2 += sep + ri::format_unix_secs_display(m.sent_secs != 0 ? m.sent_secs : m.received_secs, in.display_zone);
  // is_marked is an optional callback and has to be tested before it is called.
  if (in.is_marked && in.is_marked(m.archive_slot, m.node_id)) line2 += "  \u00b7  " + tr("already marked");
  ui::elide_text_to_width(dl, X + 58, C + 9, line2, ui::FontFamily::Proportional, 11, p.text_secondary, lw, false);
  // Each chip begins where the previous one ended plus 6, so their positions follow the widths of
  // the translated words.
  float x = R - 330;
  x += chip(dl, p, x, C, tr("Subject"), cand.subject_match) + 6;
  x += chip(dl, p, x, C, tr("Time"), cand.time_match) + 6;
  x += chip(dl, p, x, C, tr("Sender"), cand.sender_match) + 6;
  x += chip(dl, p, x, C, tr("To"), cand.recipient_match) + 6;
  x += chip(dl, p, x, C,
            cand.attachment_matches ? uicore::translate_count(cand.attachment_matches, "{n} file", "{n} files")
                                    : tr("Files"),
            cand.attachment_matches > 0);
  ui::record_item_rect("##import_chips", ImVec2(R - 330, C - 10), ImVec2(x, C + 10));
  if (hovered && m.attachment_names) {
    std::string names;
    for (const auto& n : *m.attachment_names) names += (names.empty() ? "" : ", ") + n;
    ImGui::SetTooltip("%s", translate_fill("Attachments: {p0}", {{"p0", names}}).c_str());
  }
  // Both presses of a double click count as clicks, so a double click toggles twice and leaves the
  // tick as it was, while the second press can also open the message.
  if (clicked) toggles.emplace_back(e.row, ci);
  // Opening by double click is limited to messages in archive slot 0.
  if (dbl && m.archive_slot == 0) req.open_message = std::pair{m.folder_ref, m.node_id};
}

// Shows one of three things, tested in this order: progress while a match runs, an explanation
// when there are no results, or the results themselves. A new match therefore hides the old
// results while it runs.
void draw_results(ReviewImportState& s, const ReviewWindowInput& in, ReviewRequests& req, ReviewSpots& spots, ImVec2 a,
                  ImVec2 size) {
  const ui::ThemePalette& p = *in.palette;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, ImVec2(a.x + size.x, a.y + size.y), c(p.surface_raised), 10);
  dl->AddRect(a, ImVec2(a.x + size.x, a.y + size.y), c(p.border), 10);
  const ImVec2 i0(a.x + 16, a.y + 16);
  const float iw = size.x - 32, ih = size.y - 32;
  // Cleared before the early returns, so no line positions survive while progress or the
  // explanation is shown.
  spots.lines.clear();
  if (s.job) {
    const float cx = i0.x + iw / 2;
    float y = i0.y + ih * 0.3f;
    const float t = static_cast<float>(ImGui::GetTime());
    // Eight dots about 45 degrees apart (0.785 radians) turn by 6 radians a second, roughly one
    // round a second. Alpha rises from 0.3 at the first dot to about 0.91 at the last, which gives
    // the ring a fading tail.
    for (int i = 0; i < 8; ++i) {
      const float ang = t * 6 + static_cast<float>(i) * 0.785f;
      dl->AddCircleFilled(ImVec2(cx + std::cos(ang) * 10, y + 10 + std::sin(ang) * 10), 2.5f,
                          c(alpha(p.accent, 0.3f + 0.7f * static_cast<float>(i) / 8)));
    }
    y += 28;
    const ImVec2 ts = ui::text_size(ui::FontFamily::Proportional, 15, s.progress_text, iw);
    text_at(dl, ImVec2(cx - std::min(ts.x, iw) / 2, y), 15, p.text, ui::elided_text(s.progress_text, ui::FontFamily::Proportional, 15, iw));
    y += ts.y + 8;
    const std::string cancel = tr("Cancel");
    // Centring needs the width before the button exists, so button()'s rule of label plus 24 is
    // repeated here.
    ImGui::SetCursorScreenPos(ImVec2(cx - (ui::text_size(ui::FontFamily::Semibold, 12.5f, cancel).x + 24) / 2, y));
    const ui::Response r = button(p, "##import_cancel", cancel, true, false, 0, 32);
    spots.cancel = centre(r);
    if (r.clicked) req.cancel_match = true;
    return;
  }
  if (s.results.empty()) {
    const float cx = i0.x + iw / 2;
    float y = i0.y + ih * 0.2f;
    const std::string h = tr("How matching works");
    const ImVec2 hs = ui::text_size(ui::FontFamily::Semibold, 20, h);
    text_at(dl, ImVec2(cx - hs.x / 2, y), 20, p.text, h, ui::FontFamily::Semibold);
    y += hs.y + 14;
    struct StepText {
      const char* n;
      std::string_view title, body;
    };
    // The texts are kept in their source form here and go through tr() when they are drawn.
    const StepText steps[] = {
        {"1", uicore::translatable("Subject and time must both agree"),
         uicore::translatable("A row is only a candidate when an email has the same subject and a sent or received time "
                              "within the minute. A subject alone never marks anything.")},
        {"2", uicore::translatable("Sender, recipients and attachment names confirm it"),
         uicore::translatable("When exactly one email agrees and its sender or an attachment name matches too, the row "
                              "is Confident and pre-ticked.")},
        {"3", uicore::translatable("You decide the rest"),
         uicore::translatable("Duplicates and partial matches are shown as Ambiguous with their candidates. Rows with no "
                              "match are listed, never guessed.")},
    };
    // Centres a block of 520, which is 40 for the number and 480 for the text. With iw = 700 it
    // starts 90 in, and when the panel is narrower than the block it starts at the left edge.
    const float col_x = i0.x + std::max(0.0f, (iw - 520) / 2);
    const float text_w = std::min(480.0f, iw - 40);
    for (const auto& st : steps) {
      dl->AddCircleFilled(ImVec2(col_x + 14, y + 14), 14, c(p.accent_soft), 24);
      const ImVec2 ns = ui::text_size(ui::FontFamily::Semibold, 13, st.n);
      text_at(dl, ImVec2(col_x + 14 - ns.x / 2, y + 14 - ns.y / 2), 13, p.accent, st.n, ui::FontFamily::Semibold);
      const std::string title = tr(st.title), body = tr(st.body);
      text_at(dl, ImVec2(col_x + 40, y), 13, p.text, title, ui::FontFamily::Semibold);
      const float th = ui::text_size(ui::FontFamily::Semibold, 13, title).y;
      ImGui::SetCursorScreenPos(ImVec2(col_x + 40, y + th + 2));
      {
        ui::FontScope f(ui::FontFamily::Proportional, 12.5f);
        ImGui::PushStyleColor(ImGuiCol_Text, c(p.text_secondary));
        ImGui::PushTextWrapPos(col_x + 40 + text_w);
        ImGui::TextUnformatted(body.c_str());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
      }
      // The body text is still the last item here, so its lower edge is where the step ends. The
      // circle needs at least 28, so the larger of the two is taken before the gap of 12.
      y = std::max(y + 28, ImGui::GetItemRectMax().y) + 12;
    }
    if (!in.archive_label) {
      const std::string t = tr("Open an archive to match against.");
      const ImVec2 ts = ui::text_size(ui::FontFamily::Proportional, 12.5f, t);
      text_at(dl, ImVec2(cx - ts.x / 2, y), 12.5f, p.warning, t);
    }
    return;
  }
  // Outcome tiles.
  const float tile_w = std::max((iw - 24) / 3, 120.0f);
  std::uint64_t counts[3] = {0, 0, 0};
  // The outcome is used directly as an index, so its values must stay within 0 to 2 and in the
  // order of the labels below.
  for (const auto& r : s.results) ++counts[static_cast<std::size_t>(r.outcome)];
  const bool many = !s.run.extra.empty();
  const std::string_view labels[3] = {uicore::translatable("Confident"), uicore::translatable("Ambiguous"),
                                      uicore::translatable("Unmatched")};
  const std::string captions[3] = {tr("one email, confirmed"), tr("needs your decision"),
                                   many ? tr("not in any of these archives") : tr("not in this archive")};
  for (std::uint8_t o = 0; o < 3; ++o) {
    const ImVec2 t0(i0.x + o * (tile_w + 12), i0.y), t1(t0.x + tile_w, t0.y + 70);
    ImGui::SetCursorScreenPos(t0);
    ImGui::PushID(o);
    ImGui::InvisibleButton("##tile", ImVec2(tile_w, 70));
    ImGui::PopID();
    const bool hov = ImGui::IsItemHovered();
    if (hov) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // Stored at once, so this tile's highlight and the list further down already follow the click
    // in this frame.
    if (ImGui::IsItemClicked()) s.shown_outcome = o;
    spots.tiles[o] = item_centre();
    ui::record_last_item("##import_tile" + std::to_string(o));
    const ui::Rgba oc = outcome_colour(p, o);
    const bool sel = s.shown_outcome == o;
    if (sel) {
      dl->AddRectFilled(t0, t1, c(alpha(oc, 0.14f)), 10);
      dl->AddRect(t0, t1, c(oc), 10, 0, 1.5f);
    } else {
      dl->AddRectFilled(t0, t1, c(hov ? p.surface : p.bg), 10);
      dl->AddRect(t0, t1, c(p.border), 10);
    }
    text_at(dl, ImVec2(t0.x + 14, t0.y + 10), 26, oc, uicore::format_thousands(counts[o]), ui::FontFamily::Semibold);
    ui::elide_text_to_width(dl, t0.x + 14, t0.y + 52, tr(labels[o]) + "  \u00b7  " + captions[o],
                            ui::FontFamily::Proportional, 12, sel ? p.text : p.text_secondary, tile_w - 20, false);
  }
  float y = i0.y + 70 + 8;
  // Summary line and tick commands.
  std::string summary;
  if (!many) {
    summary = translate_fill("{p0} messages checked", {{"p0", uicore::format_thousands(s.messages_scanned)}});
  } else {
    // One more slot than there are extra archives, to cover the one archive that is not an extra.
    const auto by = confident_by_slot(s.results, s.run.extra.size() + 1);
    std::string list;
    for (std::size_t k = 0; k < by.size(); ++k)
      list += (list.empty() ? "" : ", ") + s.run.slot_label(k) + " " + std::to_string(by[k]);
    summary = translate_fill("{p0} messages checked in {p1} archives · confident rows by archive: {p2}",
                             {{"p0", uicore::format_thousands(s.messages_scanned)},
                              {"p1", std::to_string(s.run.extra.size() + 1)},
                              {"p2", list}});
  }
  float bx = i0.x + iw;
  // Places the commands from right to left: bx holds the left end of the space already taken, so
  // the first call is the rightmost button. The summary uses what remains, so it must be drawn
  // after the last command.
  auto command = [&](const char* id, const std::string& label, Spot& spot) {
    const float bw = ui::text_size(ui::FontFamily::Semibold, 12, label).x + 20;
    bx -= bw;
    ImGui::SetCursorScreenPos(ImVec2(bx, y));
    const ui::Response r = button(p, id, label, true, false, 0, 28, 12);
    bx -= 6;
    spot = centre(r);
    return r;
  };
  if (command("##import_save_report", tr("Save match report (CSV)"), spots.save_report).clicked) req.save_match_report = true;
  // The tick commands receive the whole result set and not just the outcome shown. They act before
  // the list and the action bar are drawn, so both show the new ticks at once.
  if (command("##import_untick", tr("Untick all"), spots.untick).clicked) untick_all(s.results);
  {
    const ui::Response r = command("##import_tick_ambiguous", tr("Tick best in ambiguous"), spots.tick_ambiguous);
    if (r.hovered)
      ImGui::SetTooltip("%s", tr("Review these before adding. Ambiguous means the evidence did not single out one email.").c_str());
    if (r.clicked) tick_best_in_ambiguous(s.results);
  }
  if (command("##import_tick_confident", tr("Tick all confident"), spots.tick_confident).clicked) tick_all_confident(s.results);
  ui::elide_text_to_width(dl, i0.x, y + 14, summary, ui::FontFamily::Proportional, 12, p.text_secondary,
                          std::max(40.0f, bx - i0.x - 8), false);
  {
    const ImVec2 ss = ui::text_size(ui::FontFamily::Proportional, 12, summary);
    ui::record_item_rect("##import_summary_text", ImVec2(i0.x, y + 14 - ss.y / 2),
                         ImVec2(i0.x + std::min(ss.x, std::max(40.0f, bx - i0.x - 8)), y + 14 + ss.y / 2));
  }
  // When the summary is cut short, an invisible button over it offers the full text as a tooltip.
  if (ui::text_size(ui::FontFamily::Proportional, 12, summary).x > bx - i0.x - 8) {
    ImGui::SetCursorScreenPos(ImVec2(i0.x, y));
    ImGui::InvisibleButton("##import_summary", ImVec2(std::max(40.0f, bx - i0.x - 8), 28));
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", summary.c_str());
  }
  y += 28 + 6;
  // The list.
  const std::vector<ResultEntry> entries = build_result_entries(s.results, s.shown_outcome);
  // The action bar keeps 56 at the bottom of the panel, and the list takes the space above it less
  // a gap of 8, but at least 40.
  const float bar_top = i0.y + ih - 56;
  const float list_h = std::max(40.0f, bar_top - 8 - y);
  std::vector<std::pair<std::size_t, std::size_t>> toggles;
  ImGui::SetCursorScreenPos(ImVec2(i0.x, y));
  ImGui::BeginChild("##import_results", ImVec2(iw, list_h), false);
  {
    // The clipper derives the scroll range and the visible lines from this height, so it has to
    // equal the step the loop moves by: 40 for the line plus the spacing of 6, which makes 46.
    const float line_h = 40 + ImGui::GetStyle().ItemSpacing.y;
    ImGuiListClipper clip;
    clip.Begin(static_cast<int>(entries.size()), line_h);
    // Only the lines the clipper asks for are drawn, so spots.lines describes those and not the
    // whole list.
    while (clip.Step())
      for (int i = clip.DisplayStart; i < clip.DisplayEnd; ++i) {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        draw_line(s, in, entries[static_cast<std::size_t>(i)], at, ImGui::GetContentRegionAvail().x, toggles, req, spots);
        // draw_line returns with the cursor wherever its last item left it, so the next line's
        // position is set explicitly.
        ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + line_h));
      }
  }
  ImGui::EndChild();
  // Applied after the list is drawn but before the ticked emails are collected, so the bar below
  // already counts the click. Pairs outside the results or their tick lists are skipped.
  for (auto [row, cand] : toggles)
    if (row < s.results.size() && cand < s.results[row].ticked.size())
      s.results[row].ticked[cand] = !s.results[row].ticked[cand];
  // The action bar.
  const auto ticked = ri::collect_ticked_emails(s.results);
  // Stays 0 without an is_marked callback, and then the part about marked emails is not shown.
  std::size_t already = 0;
  if (in.is_marked)
    for (const auto& t : ticked) already += in.is_marked(t.archive_slot, t.node_id);
  const ImVec2 b0(i0.x, bar_top), b1(i0.x + iw, bar_top + 56);
  dl->AddRectFilled(b0, b1, c(p.accent_soft), 10);
  dl->AddRect(b0, b1, c(alpha(p.accent, 0.5f)), 10);
  const std::string n = uicore::format_thousands(ticked.size());
  const std::string left = translate_fill("{p0} emails ticked", {{"p0", n}});
  const ImVec2 ls = ui::text_size(ui::FontFamily::Semibold, 13, left);
  text_at(dl, ImVec2(b0.x + 16, b0.y + 28 - ls.y / 2), 13, p.text, left, ui::FontFamily::Semibold);
  spots.texts.push_back(left);
  float left_end = b0.x + 16 + ls.x;
  if (already > 0) {
    const std::string t = translate_fill("·  {already} already marked", {{"already", std::to_string(already)}});
    text_at(dl, ImVec2(b0.x + 16 + ls.x + 8, b0.y + 28 - ls.y / 2), 12.5f, p.text_secondary, t);
    left_end += 8 + ui::text_size(ui::FontFamily::Proportional, 12.5f, t).x;
  }
  ui::record_item_rect("##import_ticked_text", ImVec2(b0.x + 16, b0.y + 28 - ls.y / 2),
                       ImVec2(left_end, b0.y + 28 + ls.y / 2));
  const std::string add = translate_fill("Add {p0} to MARKED", {{"p0", n}});
  const float aw = std::max(170.0f, ui::text_size(ui::FontFamily::Semibold, 13, add).x + 24);
  ImGui::SetCursorScreenPos(ImVec2(b1.x - 16 - aw, b0.y + 10));
  // Greyed when nothing is ticked, so an empty selection cannot raise the request.
  const ui::Response ar = button(p, "##import_add", add, !ticked.empty(), true, 170, 36, 13);
  spots.add_to_marked = centre(ar);
  if (ar.hovered) ImGui::SetTooltip("%s", tr("Adds only. Existing marks are never removed.").c_str());
  if (ar.clicked) req.add_to_marked = true;
}

}  // namespace

// Must be called inside an open ImGui window. The spots' texts and crowded flag start afresh here,
// while requests are raised but not cleared, so resetting them is left to the caller.
void draw_review_window(ReviewImportState& s, const ReviewWindowInput& in, ReviewRequests& req, ReviewSpots& spots) {
  const ui::ThemePalette& p = *in.palette;
  spots.texts.clear();
  spots.crowded = false;
  const ImVec2 win0 = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  ImGui::GetWindowDrawList()->AddRectFilled(ImGui::GetWindowPos(),
                                            ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowSize().x,
                                                   ImGui::GetWindowPos().y + ImGui::GetWindowSize().y),
                                            c(p.bg));
  // Pushed before any layout because the parts below read the spacing when they compute offsets
  // and line heights; popped at the very end.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
  // The cursor starts inside the window padding, so the padding is taken off to get a margin of 22
  // from the window's edge. With a padding of 8 and 984 available, the window is 1000 wide and
  // width becomes 984 - 44 + 16 = 956.
  const float left = win0.x + 22 - ImGui::GetStyle().WindowPadding.x;
  const float width = avail.x - 44 + 2 * ImGui::GetStyle().WindowPadding.x;
  const float bottom = win0.y + avail.y - 18 + ImGui::GetStyle().WindowPadding.y;
  ImGui::SetCursorScreenPos(ImVec2(left, win0.y + 18 - ImGui::GetStyle().WindowPadding.y));
  draw_header(s, in, req, spots, width);
  if (s.error) badge(p, p.danger, *s.error, width);
  if (!s.notice.empty()) badge(p, p.info, s.notice, width);
  // Read after the badges, so an error or a notice pushes both columns down instead of covering
  // them.
  const ImVec2 cols = ImGui::GetCursorScreenPos();
  // The steps take 40 percent of the width up to 420, a limit reached at a width of 1050; beyond
  // that the results panel gets the extra room.
  const float left_w = std::min(0.4f * width, 420.0f);
  const float col_h = std::max(80.0f, bottom - cols.y);
  ImGui::SetCursorScreenPos(cols);
  // A child window, so steps taller than the column scroll on their own. EndChild is needed
  // whatever BeginChild returns.
  ImGui::BeginChild("##import_steps", ImVec2(left_w, col_h), false);
  {
    const float cw = ImGui::GetContentRegionAvail().x - 2;
    draw_spreadsheet_step(s, in, req, spots, cw);
    // Keeps the step numbers without gaps: columns and rows are 2 and 3, or 3 and 4 when the
    // archives card takes number 2.
    int next = 2;
    if (in.archives_apply) {
      draw_archives_step(s, in, req, spots, cw);
      next = 3;
    }
    // Without a workbook there are no headers to map and no rows to filter, so both cards are left
    // out.
    if (s.workbook) {
      draw_columns_step(s, in, spots, cw, next);
      draw_rows_step(s, in, spots, cw, next + 1);
    }
  }
  ImGui::EndChild();
  // Drawn after the steps, so a change of time zone made on the left already shows in the results
  // of this frame.
  draw_results(s, in, req, spots, ImVec2(cols.x + left_w + 14, cols.y), ImVec2(width - left_w - 14, col_h));
  ImGui::PopStyleVar();
}

}  // namespace halvoren::review_import_feature
