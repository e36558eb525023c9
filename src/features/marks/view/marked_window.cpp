/*
 * Draws the marked-emails window with Dear ImGui: a header with totals and export, a filter bar, a
 * sortable list beside a preview, and a bottom bar for progress and key hints. draw_marked_window
 * lays these out from top to bottom each frame and passes the same window state, actions and spots
 * to its helpers. View state such as search text, filters, sort order, ticks and cursor is changed
 * directly in MarkedReviewWindow, while work beyond the view, such as opening, exporting or
 * unmarking, is only requested through MarkedReviewActions. MarkedSpots receives the centres of
 * the controls as they are drawn. view_keys and view_rows run in parallel, one entry per list
 * line, and are read here without being rebuilt, so a filter or sort changed here leaves the lines
 * of the current frame as they were.
 */
#include "src/features/marks/view/marked_window.hpp"

#include "src/features/marks/core/marked_export.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "lib/ui/fonts.hpp"
#include "lib/ui/icons.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/marks/core/update.hpp"
#include "src/marks/mark_store.hpp"

namespace halvoren::marks_feature {

namespace {

// Shared by the header's import button and the one in the empty view. It stays untranslated here
// and goes through tr() when the tooltip is shown.
constexpr std::string_view kImportReviewHover =
    uicore::translatable("Mark the emails listed in an .xlsx review after previewing every match");

using uicore::translate;
using uicore::translate_fill;
// Returns an owning string because many callers need c_str(), which a string_view could not
// promise to be null-terminated.
std::string tr(std::string_view k) { return std::string(translate(k)); }
ImU32 c(ui::Rgba r) { return ui::col(r); }
// Scales the alpha the colour already has instead of replacing it. With r.a = 255 and a = 0.55 the
// result is 140; with r.a = 128 and a = 0.5 it is 64. Factors outside 0 to 1 are clamped first.
ui::Rgba alpha(ui::Rgba r, float a) {
  r.a = static_cast<std::uint8_t>(std::clamp(a, 0.0f, 1.0f) * r.a);
  return r;
}
std::string icon(char16_t cp) { return ui::icon_utf8(cp); }

// Passed to IsKeyPressed as a raw key index, so it relies on a backend that numbers its keys by
// SDL scancode. The list's keys go through GetKeyIndex instead.
constexpr int kScancodeF = 9;  // SDL_SCANCODE_F
// Shared by the drawing and the arithmetic: column_layout takes the tick column and scroll
// allowance off the width, and the row height feeds the clipper, the paging and the scroll
// position. Changing a value here moves all of them together.
constexpr float kHeaderRow = 36, kRowH = 38, kTickCol = 40, kScrollAllowance = 12, kSelectionBar = 54;

struct ColumnSpec {
  std::string_view name;
  // The width below which the column is not squeezed, and its share of whatever is left over. A
  // grow of 0 keeps the column at its minimum.
  float min_width, grow;
  // The column with the lowest value is the first to go when the pane is too narrow.
  int drop_priority;
  // Right-aligns the header caption. The Size cell does its own right alignment in the row loop.
  bool right;
  // The direction used when a click moves the sort to this column; a further click on the same
  // header flips it.
  bool initial_descending;
};
// Indexed by the numeric value of MarkedColumn: the header casts an index to the enum when sorting
// and the row loop casts it for its switch. The order here must therefore follow the enum.
const ColumnSpec kColumns[kMarkedColumnCount] = {
    {uicore::translatable("Subject"), 200, 3.2f, 9, false, false},
    {uicore::translatable("From"), 130, 1.6f, 8, false, false},
    {uicore::translatable("To"), 110, 1.3f, 3, false, false},
    {uicore::translatable("Date"), 200, 0, 7, false, true},
    {uicore::translatable("Size"), 70, 0, 2, true, true},
    {uicore::translatable("Files"), 82, 0, 6, false, true},
    {uicore::translatable("Archive"), 120, 1.1f, 5, false, false},
    {uicore::translatable("Folder"), 96, 0.9f, 1, false, false},
    {uicore::translatable("Marked"), 92, 0, 4, false, true},
};

// Gives an archive the same colour wherever it appears: filter chip, row stripe, Archive cell and
// preview. Colours repeat after eight, so archives 1 and 9 look alike.
ui::Rgba archive_colour(std::uint64_t archive, bool dark) {
  static const std::uint32_t light[8] = {0x0D9488, 0x7C3AED, 0xCA8A04, 0xE11D48, 0x0284C7, 0x4D7C0F, 0xEA580C, 0xC026D3};
  static const std::uint32_t darks[8] = {0x2DD4BF, 0xA78BFA, 0xFBBF24, 0xFB7185, 0x38BDF8, 0xA3E635, 0xFB923C, 0xE879F9};
  const std::uint32_t v = (dark ? darks : light)[archive % 8];
  // Unpacks 0xRRGGBB by shifting and letting the byte cast drop the higher bits: 0x0D9488 becomes
  // 13, 148, 136.
  return ui::Rgba{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v), 255};
}

// The tag points at a string literal, so a Kind can be copied freely without owning any text.
struct Kind {
  const char* tag;
  ui::Rgba colour;
};
Kind attachment_kind(const std::string& name, const ui::ThemePalette& p) {
  const auto dot = name.rfind('.');
  // Only the part after the last dot counts, in lower case, so "report.final.PDF" yields "pdf". A
  // name without a dot is compared whole, which means a file called just "pdf" is tagged as PDF
  // too.
  std::string ext = uicore::unicode_lower(dot == std::string::npos ? name : name.substr(dot + 1));
  auto in = [&](std::initializer_list<const char*> l) {
    return std::any_of(l.begin(), l.end(), [&](const char* e) { return ext == e; });
  };
  if (in({"pdf"})) return {"PDF", {229, 72, 77, 255}};
  if (in({"doc", "docx", "rtf", "odt"})) return {"DOC", {59, 130, 246, 255}};
  if (in({"xls", "xlsx", "xlsm", "csv", "ods"})) return {"XLS", {34, 160, 90, 255}};
  if (in({"ppt", "pptx", "odp"})) return {"PPT", {234, 120, 40, 255}};
  if (in({"png", "jpg", "jpeg", "gif", "bmp", "tif", "tiff", "heic", "webp"})) return {"IMG", {168, 85, 247, 255}};
  if (in({"zip", "rar", "7z", "gz"})) return {"ZIP", {202, 138, 4, 255}};
  if (in({"msg", "eml"})) return {"MSG", {14, 165, 233, 255}};
  if (in({"mp3", "wav", "m4a", "mp4", "mov", "avi"})) return {"AV", {236, 72, 153, 255}};
  // Unknown extensions take their colour from the palette, so unlike the fixed colours above this
  // one follows the theme.
  return {"FILE", p.text_secondary};
}

void text_at(ImDrawList* dl, ImVec2 pos, float size, ui::Rgba colour, std::string_view text,
             ui::FontFamily fam = ui::FontFamily::Proportional) {
  ui::draw_text(dl, fam, size, pos, c(colour), text);
}

// A label as runs: the icon font's glyphs (U+E000..U+F8FF) in the icon
// face, the rest in `family`.
std::vector<ui::StyledRun> label_runs(const std::string& label, ui::FontFamily family, float size, ui::Rgba colour) {
  std::vector<ui::StyledRun> runs;
  std::size_t i = 0;
  while (i < label.size()) {
    // The lead byte alone settles both the font and the length of the character, so no full UTF-8
    // decoding is needed.
    const unsigned char c0 = static_cast<unsigned char>(label[i]);
    // Lead byte 0xEE covers U+E000 to U+EFFF. 0xEF is shared with ordinary characters, so the
    // second byte decides: U+F8FF is EF A3 BF, hence the limit below 0xA4.
    const bool icon_char = c0 == 0xEE || (c0 == 0xEF && i + 1 < label.size() &&
                                          static_cast<unsigned char>(label[i + 1]) < 0xA4);
    // Steps over whole UTF-8 characters so that a run never starts in the middle of one. If the
    // last character is cut short, substr stops at the end of the label and the loop ends.
    const std::size_t n = c0 < 0x80 ? 1 : c0 < 0xE0 ? 2 : c0 < 0xF0 ? 3 : 4;
    const ui::FontFamily f = icon_char ? ui::icon_font_family() : family;
    // A new run starts only where the font changes. An icon followed by "  Export" gives two runs,
    // the glyph and then the two spaces with the word.
    if (runs.empty() || runs.back().family != f) runs.push_back({"", f, size, colour});
    runs.back().text += label.substr(i, n);
    i += n;
  }
  return runs;
}

// A menu entry whose label may hold icon glyphs.
bool menu_item(const char* id, const std::string& label, ui::Rgba colour) {
  const auto runs = label_runs(label, ui::FontFamily::Proportional, 13, colour);
  const ImVec2 size = ui::runs_size(runs);
  // Taken before Selectable moves the cursor, because the label is drawn afterwards at this
  // position.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The id starts with "##", so Selectable shows no text of its own and only supplies the hit area
  // and highlight. The width is at least 220, which keeps short entries as wide as their
  // neighbours.
  const bool clicked = ImGui::Selectable(id, false, 0, ImVec2(std::max(size.x + 8, 220.0f), size.y + 4));
  ui::draw_runs(ImGui::GetWindowDrawList(), ImVec2(at.x, at.y + 2), runs);
  return clicked;
}

MarkedSpots::Spot centre(const ui::Response& r) { return {(r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2}; }

// A plain framed button of the window.
ui::Response button(const ui::ThemePalette& p, std::string_view id, const std::string& label, bool enabled,
                    bool primary = false, std::optional<ui::Rgba> text = {}, float min_w = 0, float h = 30) {
  // An explicit text colour wins; otherwise a primary button uses the background colour on its
  // accent fill and a plain one uses the normal text colour.
  const ui::Rgba fg = text ? *text : (primary ? p.bg : p.text);
  // A greyed button is the shared framed button's greyed form: its fill
  // faded, its label kept at 3:1 against that fill.
  const auto runs = label_runs(label, ui::FontFamily::Semibold, 12.5f, fg);
  const ImVec2 ts = ui::runs_size(runs);
  // The label gets 12 points on either side. Callers that place a button before drawing it add the
  // same 24 by hand, so changing this padding means changing their sums as well.
  const ImVec2 size(std::max(min_w, ts.x + 24), h);
  ui::Response r = ui::framed_button(id, runs, primary ? p.accent : p.surface_raised, primary ? p.accent : p.border, 1,
                                     size, 8, enabled);
  // Callers test clicked alone, so a disabled button must not report one.
  if (!enabled) r.clicked = false;
  return r;
}

// Counts over every row, not only the shown ones. A row counts if its flag is set or if it has
// names, since either may be present without the other.
std::uint64_t rows_with_attachments(const MarkedReviewWindow& w) {
  return static_cast<std::uint64_t>(std::count_if(w.rows.begin(), w.rows.end(), [](const MarkedRow& r) {
    return r.has_attachments || !r.attachment_names.empty();
  }));
}

// The Export drop-down: All (always), Shown (when the view hides rows),
// Selected (when rows are ticked), each with its two formats, then the
// footnote.
void draw_export_choices(MarkedReviewWindow& w, const ui::ThemePalette& p, MarkedReviewActions& actions,
                         MarkedSpots& spots) {
  // Refilled on each draw, so the list matches the choices on screen and does not grow from frame
  // to frame.
  spots.export_choices.clear();
  const std::vector<std::pair<MarkedExportScope, std::uint64_t>> entries = marked_export_entries(w);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto [scope, n] = entries[i];
    // The separator goes before each entry except the first, so the list does not open with a
    // rule.
    if (i > 0) {
      ImGui::Dummy(ImVec2(1, 6));
      ImGui::Separator();
      ImGui::Dummy(ImVec2(1, 6));
    }
    const std::string count = uicore::format_thousands(n);
    const std::string title = scope == MarkedExportScope::All     ? translate_fill("All marked ({n})", {{"n", count}})
                              : scope == MarkedExportScope::Shown ? translate_fill("Shown ({n})", {{"n", count}})
                                                                  : translate_fill("Selected ({n})", {{"n", count}});
    const std::string hint = scope == MarkedExportScope::All ? tr("Everything marked, whatever the view shows.")
                             : scope == MarkedExportScope::Shown ? tr("Only the rows the current search and filters show.")
                                                                 : tr("Only the rows ticked in the list.");
    {
      ui::FontScope f(ui::FontFamily::Semibold, 13);
      ImGui::PushStyleColor(ImGuiCol_Text, c(p.text));
      ImGui::TextUnformatted(title.c_str());
      ImGui::PopStyleColor();
    }
    {
      ui::FontScope f(ui::FontFamily::Proportional, 11.5f);
      ImGui::PushStyleColor(ImGuiCol_Text, c(p.text_secondary));
      ImGui::TextUnformatted(hint.c_str());
      ImGui::PopStyleColor();
    }
    // Every scope uses the same two button ids; pushing the scope keeps the PST button of one
    // apart from the PST button of the next.
    ImGui::PushID(static_cast<int>(scope));
    MarkedSpots::ExportChoice spot{scope};
    const ui::Response pst = button(p, "##export_pst", tr("Outlook PST"), true, false, {}, 0, 28);
    spot.pst = centre(pst);
    ImGui::SameLine(0, 8);
    const ui::Response eml = button(p, "##export_eml", tr("EML files"), true, false, {}, 0, 28);
    spot.eml = centre(eml);
    ImGui::PopID();
    spots.export_choices.push_back(spot);
    // Either format closes the popup after recording the format and scope. The export itself is
    // not started here.
    if (pst.clicked || eml.clicked) {
      actions.export_choice = std::pair{pst.clicked ? MarkedExportFormat::Pst : MarkedExportFormat::Eml, scope};
      ImGui::CloseCurrentPopup();
    }
  }
  ImGui::Dummy(ImVec2(1, 6));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(1, 6));
  // Counts the distinct archives over all rows, whatever scope is chosen, to pick the footnote
  // about subfolders.
  std::set<std::uint64_t> archives;
  for (const auto& r : w.rows) archives.insert(r.archive);
  ui::FontScope f(ui::FontFamily::Proportional, 11.5f);
  ImGui::PushStyleColor(ImGuiCol_Text, c(p.text_secondary));
  ImGui::TextUnformatted(archives.size() < 2
                             ? tr("Attachments included. Marks are kept after export.").c_str()
                             : tr("Several archives: one subfolder per archive, one manifest. Attachments included. "
                                  "Marks are kept.")
                                   .c_str());
  ImGui::PopStyleColor();
}

// Draws the title block from the left and places the buttons from the right edge, so all button
// widths have to be known before the first one is drawn.
void draw_header(MarkedReviewWindow& w, const ui::ThemePalette& p, float width, MarkedReviewActions& actions,
                 MarkedSpots& spots, bool review_import) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a = ImGui::GetCursorScreenPos();
  dl->AddRectFilled(a, ImVec2(a.x + 46, a.y + 46), c(p.accent_soft), 12);
  {
    const std::string g = icon(0xE3E2);
    const ImVec2 gs = ui::text_size(ui::icon_font_family(), 22, g);
    text_at(dl, ImVec2(a.x + 23 - gs.x / 2, a.y + 23 - gs.y / 2), 22, p.accent, g, ui::icon_font_family());
  }
  const float tx = a.x + 46 + 14;
  const std::string title = tr("Marked emails");
  const ImVec2 ts = ui::text_size(ui::FontFamily::Semibold, 22, title);
  text_at(dl, ImVec2(tx, a.y), 22, p.text, title, ui::FontFamily::Semibold);
  ImGui::SetCursorScreenPos(ImVec2(tx + ts.x + 10, a.y + 2));
  ui::heading_chip(uicore::format_thousands(w.marked_total), p.accent, p.accent_soft);
  // What is marked, over every row.
  std::set<std::uint64_t> archives;
  std::uint64_t bytes = 0;
  for (const auto& r : w.rows) {
    archives.insert(r.archive);
    // Rows without a known size add nothing, and the size part of the line is left out when the
    // sum stays 0.
    if (r.size) bytes += *r.size;
  }
  std::string stats = uicore::translate_count(archives.size(), "{n} archive", "{n} archives");
  stats += "  ·  " + translate_fill("{p0} with attachments", {{"p0", uicore::format_thousands(rows_with_attachments(w))}});
  if (bytes > 0) stats += "  ·  " + size_text(bytes);
  stats += "  ·  " + tr("saved with each archive's identity");
  text_at(dl, ImVec2(tx, a.y + ts.y + 4), 12.5f, p.text_secondary, stats);
  // Export, then Refresh at the right.
  const std::string refresh = tr("Refresh");
  // Measured with the same font, size and padding that button() uses, so that Refresh ends exactly
  // at the right edge.
  const float bw = ui::runs_size(label_runs(refresh, ui::FontFamily::Semibold, 12.5f, p.text)).x + 24;
  const std::string exp = translate_fill("{p0}  Export", {{"p0", icon(0xEAF0)}});
  // The floor of 128 has to equal the min_w passed to the Export button below; otherwise the gap
  // to Refresh would not stay at 8.
  const float ew = std::max(128.0f, ui::runs_size(label_runs(exp, ui::FontFamily::Semibold, 12.5f, p.bg)).x + 24);
  // Import review spreadsheet, left of Export.
  const std::string imp = tr("Import review spreadsheet");
  // Includes the 8-point gap to Export, so when the import button is absent the value 0 removes
  // both the button and its gap from the sums.
  const float iw = review_import ? ui::runs_size(label_runs(imp, ui::FontFamily::Semibold, 12.5f, p.text)).x + 24 + 8 : 0;
  // Reports crowding when the stats line would come within 16 points of the leftmost button.
  // Nothing is moved or shortened here.
  if (tx + ui::text_size(ui::FontFamily::Proportional, 12.5f, stats).x + 16 > a.x + width - bw - 8 - ew - iw)
    spots.crowded = true;
  // Cleared first so that no position from an earlier frame remains when the button is not drawn.
  spots.import_review = {};
  if (review_import) {
    ImGui::SetCursorScreenPos(ImVec2(a.x + width - bw - 8 - ew - iw, a.y + 5));
    const ui::Response ir = button(p, "##marked_import_review", imp, true, false, {}, 0, 36);
    spots.import_review = centre(ir);
    if (ir.hovered) {
      spots.tooltip = tr(kImportReviewHover);
      ImGui::SetTooltip("%s", spots.tooltip.c_str());
    }
    if (ir.clicked) actions.open_review_import = true;
  }
  ImGui::SetCursorScreenPos(ImVec2(a.x + width - bw - 8 - ew, a.y + 5));
  // Export is greyed while an export is running and when there are no rows to export.
  const ui::Response e = button(p, "##marked_export", exp, !w.export_rx && !w.rows.empty(), true, {}, 128, 36);
  spots.export_button = centre(e);
  if (e.clicked) ImGui::OpenPopup("##marked_export_popup");
  // The pivot (1, 0) pins the popup's top right corner 4 points under the button's right end, so
  // the popup grows to the left and downwards.
  ImGui::SetNextWindowPos(ImVec2(e.max.x, e.max.y + 4), ImGuiCond_Always, ImVec2(1, 0));
  ImGui::SetNextWindowSizeConstraints(ImVec2(300, 0), ImVec2(FLT_MAX, FLT_MAX));
  if (ImGui::BeginPopup("##marked_export_popup")) {
    draw_export_choices(w, p, actions, spots);
    ImGui::EndPopup();
  }
  ImGui::SetCursorScreenPos(ImVec2(a.x + width - bw, a.y + 5));
  // Greyed while a locate is in progress, so a second read cannot be requested from here.
  const ui::Response r = button(p, "##marked_refresh", refresh, !w.locate, false, {}, 0, 36);
  spots.refresh = centre(r);
  if (r.hovered) ImGui::SetTooltip("%s", tr("Re-read every marked email from its archive").c_str());
  if (r.clicked) actions.refresh = true;
  // The buttons moved the cursor, so it goes back to the left edge below the 46-point tile. The
  // Dummy then reserves the gap and the full width for what follows.
  ImGui::SetCursorScreenPos(ImVec2(a.x, a.y + 46));
  ImGui::Dummy(ImVec2(width, 12));
}

// Edits the search text and filters in place. The chips flow from left to right after the search
// box and wrap at the right edge.
void draw_filter_bar(MarkedReviewWindow& w, const ui::ThemePalette& p, bool dark, float width, MarkedSpots& spots,
                     bool keys) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a = ImGui::GetCursorScreenPos();
  // The search box.
  const float box_w = 300 + 20 + 22 + 24;
  dl->AddRectFilled(a, ImVec2(a.x + box_w, a.y + 30), c(p.surface_raised), 8);
  dl->AddRect(a, ImVec2(a.x + box_w, a.y + 30), c(p.border), 8);
  const std::string g = icon(0xE30C);
  text_at(dl, ImVec2(a.x + 10, a.y + 8), 13, p.text_secondary, g, ui::icon_font_family());
  ImGui::SetCursorScreenPos(ImVec2(a.x + 30, a.y + 5));
  // SetKeyboardFocusHere aims at the next widget submitted, so this has to stay ahead of the input
  // field. The shortcut is ignored when the caller turns keys off.
  if (keys && ImGui::GetIO().KeyCtrl && ImGui::IsKeyPressed(kScancodeF, false))
    ImGui::SetKeyboardFocusHere();
  // The rounded box above already supplies the fill and border, so the input's own frame is made
  // invisible.
  ImGui::PushStyleColor(ImGuiCol_FrameBg, c(ui::Rgba{0, 0, 0, 0}));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 3));
  ImGui::SetNextItemWidth(300);
  char buf[512];
  // The field shows at most 511 bytes. search_text is written back only when the user edits, so a
  // longer text set from the row menu stays whole until then.
  std::snprintf(buf, sizeof buf, "%s", w.search_text.c_str());
  if (ImGui::InputTextWithHint("##marked_search", tr("Search subject, people, files, folders, archives").c_str(), buf,
                               sizeof buf))
    w.search_text = buf;
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  spots.search = {a.x + 30 + 150, a.y + 15};
  // The clear button exists only while there is text. It sits 2 points past the 300-point input,
  // inside the space the box reserves for it.
  if (!w.search_text.empty()) {
    ImGui::SetCursorScreenPos(ImVec2(a.x + 30 + 302, a.y + 4));
    ImGui::PushStyleColor(ImGuiCol_Button, c(ui::Rgba{0, 0, 0, 0}));
    ui::FontScope f(ui::icon_font_family(), 13);
    if (ImGui::Button((icon(0xE4F6) + "##marked_clear_search").c_str())) w.search_text.clear();
    spots.clear_search = {(ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                          (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2};
    // Pairs with the push in this branch. Clearing the text on a click does not skip it, because
    // the branch was chosen before the click was handled.
    ImGui::PopStyleColor();
  } else {
    spots.clear_search = {};
  }
  ImGui::SetCursorScreenPos(ImVec2(a.x + box_w + 6, a.y));
  const float right = a.x + width;
  // Continues on the current line if next_w still fits before the right edge, otherwise starts a
  // new line at the left. With the edge at 1000 and the cursor at 820, a width of 200 reaches 1020
  // and wraps.
  auto same_line_or_wrap = [&](float next_w) {
    ImGui::SameLine(0, 6);
    if (ImGui::GetCursorScreenPos().x + next_w > right) {
      ImGui::NewLine();
      ImGui::SetCursorScreenPos(ImVec2(a.x, ImGui::GetCursorScreenPos().y));
    }
  };
  ImGui::SetCursorScreenPos(ImVec2(a.x + box_w + 6, a.y));
  ui::Response all = ui::count_filter_chip(p, std::nullopt, tr("All archives"), w.rows.size(), !w.archive_filter);
  spots.all_chip = centre(all);
  if (all.clicked) w.archive_filter.reset();
  // One chip per archive with rows, by name.
  std::map<std::uint64_t, std::uint64_t> per;
  for (const auto& r : w.rows) ++per[r.archive];
  std::vector<std::uint64_t> order;
  for (const auto& [a2, n] : per) order.push_back(a2);
  // The map hands the archives over in number order and the sort is stable, so archives whose
  // names differ only in case keep a fixed order between frames.
  std::stable_sort(order.begin(), order.end(), [&](std::uint64_t x, std::uint64_t y) {
    return uicore::unicode_lower(w.archives[x].name) < uicore::unicode_lower(w.archives[y].name);
  });
  spots.archive_chips.clear();
  for (std::uint64_t arch : order) {
    // The chip's real width is not measured beforehand; 200 stands for it, so a narrow chip may
    // wrap slightly before it has to.
    same_line_or_wrap(200);
    // Two archives can have the same name, so the archive number gives each chip its own id.
    ImGui::PushID(static_cast<int>(arch));
    const bool sel = w.archive_filter == arch;
    ui::Response chip = ui::count_filter_chip(p, archive_colour(arch, dark), w.archives[arch].name, per[arch], sel);
    ImGui::PopID();
    spots.archive_chips.push_back(centre(chip));
    if (chip.hovered) ImGui::SetTooltip("%s", w.archives[arch].path.string().c_str());
    // Only one archive can be chosen at a time. Clicking the active chip goes back to all
    // archives, and clicking another one replaces the choice.
    if (chip.clicked) {
      if (sel) w.archive_filter.reset();
      else w.archive_filter = arch;
    }
  }
  same_line_or_wrap(200);
  ui::Response att = ui::count_filter_chip(p, std::nullopt,
                                           translate_fill("{p0}  With attachments", {{"p0", icon(0xE39A)}}),
                                           rows_with_attachments(w), w.attachments_only);
  spots.attachments_chip = centre(att);
  if (att.clicked) w.attachments_only = !w.attachments_only;
  // Uses the view as it was before any click above, so the first number follows a changed filter
  // only after the view has been rebuilt.
  const std::string shown = translate_fill(
      "{p0} of {p1} shown",
      {{"p0", uicore::format_thousands(w.view_keys.size())}, {"p1", uicore::format_thousands(w.rows.size())}});
  same_line_or_wrap(ui::text_size(ui::FontFamily::Proportional, 12, shown).x + 8);
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x + 2, ImGui::GetCursorScreenPos().y + 7));
  ImGui::PushStyleColor(ImGuiCol_Text, c(p.text_secondary));
  ImGui::TextUnformatted(shown.c_str());
  ImGui::PopStyleColor();
}

// Draws one warning box at the cursor and advances past it, so consecutive notices stack. The
// height comes from the wrapped text plus 7 points above and below.
void notice(const ui::ThemePalette& p, float w, const std::string& text) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Leaves room for the icon and the padding: a box 600 wide wraps at 554. The floor of 40 keeps
  // the wrap width positive in a very narrow window.
  const float wrap = std::max(40.0f, w - 24 - 22);
  const ImVec2 ts = ui::text_size(ui::FontFamily::Proportional, 12.5f, text, wrap);
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const ImVec2 b(a.x + w, a.y + ts.y + 14);
  dl->AddRectFilled(a, b, c(ui::notice_fill(p.warning)), 8);
  dl->AddRect(a, b, c(p.warning), 8);
  text_at(dl, ImVec2(a.x + 12, a.y + 7), 12.5f, p.warning, icon(0xE4E0), ui::icon_font_family());
  // Calls AddText directly because text_at has no wrap width. The width has to match the one used
  // for measuring, or the text would outgrow its box.
  dl->AddText(ui::font_for(ui::FontFamily::Proportional, 12.5f), 12.5f, ImVec2(a.x + 12 + 20, a.y + 7), c(p.text),
              text.c_str(), nullptr, wrap);
  ui::record_item_rect("marked_notice:" + text, a, b);
  ImGui::Dummy(ImVec2(w, b.y - a.y));
}

// The columns shown at a list width, left edges from `x0`.
struct Layout {
  // The three vectors run in parallel: entry i holds a column index, its left edge in screen
  // coordinates and its width.
  std::vector<int> columns;
  std::vector<float> left, width;
};
// Drops columns until the minimum widths fit, then shares the remainder by grow. A pane of 900
// leaves 848; the minimums add up to 1100, so Folder, Size and To go and 824 remain. Of the 24
// left over, Subject takes 24 * 3.2 / 5.9, about 13, and ends up 213 wide.
Layout column_layout(float pane_w, float x0) {
  const float avail = pane_w - kTickCol - kScrollAllowance;
  std::vector<int> cols;
  for (int i = 0; i < kMarkedColumnCount; ++i) cols.push_back(i);
  auto sum_min = [&] {
    float s = 0;
    for (int i : cols) s += kColumns[i].min_width;
    return s;
  };
  // Stops at two columns, which by the priorities are Subject and From. Below that the columns may
  // be wider than the pane.
  while (sum_min() > avail && cols.size() > 2) {
    auto drop = std::min_element(cols.begin(), cols.end(),
                                 [](int a, int b) { return kColumns[a].drop_priority < kColumns[b].drop_priority; });
    cols.erase(drop);
  }
  // Zero when even the last two columns do not fit, so no column is pushed below its minimum.
  const float extra = std::max(0.0f, avail - sum_min());
  float weight = 0;
  for (int i : cols) weight += kColumns[i].grow;
  // Guards the division below if the remaining columns all had a grow of 0.
  weight = std::max(weight, 0.01f);
  Layout l;
  float x = x0 + kTickCol + 4;
  for (int i : cols) {
    const float wd = kColumns[i].min_width + extra * kColumns[i].grow / weight;
    l.columns.push_back(i);
    l.left.push_back(x);
    l.width.push_back(wd);
    x += wd;
  }
  return l;
}

std::string from_text(const MarkedRow& r) { return r.from_name.empty() ? r.from_address : r.from_name; }

// Cuts only the last extension, so "a.b.pst" becomes "a.b". A name whose only dot comes first is
// kept whole, as cutting it would leave nothing.
std::string archive_stem(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

void row_menu(MarkedReviewWindow& w, const ui::ThemePalette& p, std::size_t line, MarkedReviewActions& actions) {
  // Attaches to the last item, so the call has to follow the row's button. It sits inside that
  // row's PushID, which gives each line a popup of its own, and it returns at once while that
  // popup is closed.
  if (!ImGui::BeginPopupContextItem("##marked_row_menu")) return;
  const MarkedRowKey k = w.view_keys[line];
  const MarkedRow& row = w.rows[w.view_rows[line]];
  // Right-clicking a ticked row acts on the set from action_keys; an unticked row is acted on
  // alone, even if others are ticked. The clicked row is also the fallback when that set is empty.
  std::vector<MarkedRowKey> targets;
  if (w.selected.count(k)) targets = action_keys(w);
  if (targets.empty()) targets = {k};
  const std::size_t t = targets.size();
  // Open ignores the selection and takes just the row under the menu, unlike copy and unmark.
  if (menu_item("##menu_open", translate_fill("{p0}  Open in viewer", {{"p0", icon(0xE5DE)}}), p.text)) actions.open = k;
  const std::string copy = t == 1 ? translate_fill("{icon}  Copy the row as CSV", {{"icon", icon(0xE1CA)}})
                                  : translate_fill("{icon}  Copy {n} rows as CSV", {{"icon", icon(0xE1CA)}, {"n", std::to_string(t)}});
  if (menu_item("##menu_copy", copy, p.text)) actions.copy_csv = targets;
  ImGui::Separator();
  const std::string archive = row.archive < w.archives.size() ? w.archives[row.archive].name : std::string();
  if (ImGui::Selectable(translate_fill("Show only {p0}", {{"p0", archive}}).c_str())) w.archive_filter = row.archive;
  // The address is preferred because it identifies the sender more exactly than a display name.
  // With neither present the entry is left out.
  const std::string sender = row.from_address.empty() ? row.from_name : row.from_address;
  if (!sender.empty() && ImGui::Selectable(translate_fill("Search for {sender}", {{"sender", sender}}).c_str()))
    w.search_text = sender;
  ImGui::Separator();
  const std::string unmark = t == 1 ? translate_fill("{icon}  Unmark this email", {{"icon", icon(0xE4A6)}})
                                    : translate_fill("{icon}  Unmark {n} emails", {{"icon", icon(0xE4A6)}, {"n", std::to_string(t)}});
  if (menu_item("##menu_unmark", unmark, p.danger)) actions.remove = targets;
  ImGui::EndPopup();
}

// The keyboard commands of the list.
void list_keys(MarkedReviewWindow& w, float list_h, MarkedReviewActions& actions) {
  // Guarantees at least one line below, so n - 1 cannot wrap around.
  if (w.view_keys.empty()) return;
  const ImGuiIO& io = ImGui::GetIO();
  // While the search field has focus, Space, Delete and the arrows belong to the text being typed.
  if (io.WantTextInput) return;
  const std::size_t n = w.view_keys.size();
  // The number of rows for Page Up and Page Down: a height of 400 gives 400 / 38 = 10. At least 1,
  // so paging still moves in a very low list.
  const std::size_t page = std::max<std::size_t>(1, static_cast<std::size_t>(list_h / kRowH));
  const bool shift = io.KeyShift;
  bool moved = false;
  // The true argument lets a held key repeat, so holding an arrow keeps the cursor moving.
  auto pressed = [](ImGuiKey k) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(k), true); };
  // Accepts its ends in either order and only adds ticks. Shrinking a Shift range therefore leaves
  // the rows it covered before ticked.
  auto add_range = [&](std::size_t a, std::size_t b) {
    for (std::size_t i = std::min(a, b); i <= std::max(a, b) && i < n; ++i) w.selected.insert(w.view_keys[i]);
  };
  auto move = [&](long step) {
    // With no cursor yet, the first press only places it: at the top when moving down, at the
    // bottom when moving up, whatever the step size.
    if (!w.cursor) {
      w.cursor = w.anchor = step > 0 ? 0 : n - 1;
      moved = true;
      return;
    }
    const long next = std::clamp<long>(static_cast<long>(*w.cursor) + step, 0, static_cast<long>(n) - 1);
    const std::size_t old = *w.cursor;
    if (shift) {
      const std::size_t from = w.anchor.value_or(old);
      if (!w.anchor) w.anchor = old;
      add_range(from, static_cast<std::size_t>(next));
    }
    // At either end of the list the cursor does not change, so no new preview is requested.
    if (static_cast<std::size_t>(next) != old) {
      w.cursor = static_cast<std::size_t>(next);
      if (!shift) w.anchor = w.cursor;
      moved = true;
    }
  };
  if (pressed(ImGuiKey_UpArrow)) move(-1);
  if (pressed(ImGuiKey_DownArrow)) move(1);
  if (pressed(ImGuiKey_Home)) {
    // With Shift the range runs from the current cursor to the top, so it has to be added before
    // the cursor is set to 0.
    if (shift) add_range(0, w.cursor.value_or(0));
    else w.anchor = 0;
    w.cursor = 0;
    moved = true;
  }
  if (pressed(ImGuiKey_End)) {
    if (shift) add_range(w.cursor.value_or(n - 1), n - 1);
    else w.anchor = n - 1;
    w.cursor = n - 1;
    moved = true;
  }
  if (pressed(ImGuiKey_PageUp)) move(-static_cast<long>(page));
  if (pressed(ImGuiKey_PageDown)) move(static_cast<long>(page));
  if (pressed(ImGuiKey_Space) && w.cursor) {
    const MarkedRowKey k = w.view_keys[*w.cursor];
    // erase returns 0 if the row was not ticked, which makes this a toggle with a single lookup
    // for the ticked case.
    if (!w.selected.erase(k)) w.selected.insert(k);
  }
  // Adds only the rows in view; ticks on rows hidden by a filter remain as they are.
  if (io.KeyCtrl && pressed(ImGuiKey_A)) w.selected.insert(w.view_keys.begin(), w.view_keys.end());
  // Handled once after all the movement keys, so the preview and the scroll follow the final
  // cursor position.
  if (moved && w.cursor) {
    actions.preview = w.view_keys[*w.cursor];
    w.scroll_to_cursor = true;
  }
  // Acts on the cursor row alone, while Delete takes the set that action_keys returns.
  if (pressed(ImGuiKey_Enter) && w.cursor) actions.open = w.view_keys[*w.cursor];
  if (pressed(ImGuiKey_Delete)) actions.remove = action_keys(w);
}

// The raised, rounded frame of the list and the preview.
ImDrawList* pane_frame(const ui::ThemePalette& p, ImVec2 a, ImVec2 size) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Drawn before the content so that everything added to the same draw list later lies on top of
  // it.
  dl->AddRectFilled(a, ImVec2(a.x + size.x, a.y + size.y), c(p.surface_raised), 10);
  dl->AddRect(a, ImVec2(a.x + size.x, a.y + size.y), c(p.border), 10);
  return dl;
}

void draw_list_pane(MarkedReviewWindow& w, const MarkedWindowInput& in, ImVec2 a, ImVec2 size,
                    MarkedReviewActions& actions, MarkedSpots& spots) {
  const ui::ThemePalette& p = *in.palette;
  ImDrawList* dl = pane_frame(p, a, size);
  // Reached when filters hide every row, since the caller draws its own screen when there are no
  // rows at all. Returning here also means the list keys are not handled.
  if (w.view_keys.empty()) {
    const std::string t = tr("No marked emails match this view");
    const ImVec2 ts = ui::text_size(ui::FontFamily::Proportional, 16, t);
    text_at(dl, ImVec2(a.x + (size.x - ts.x) / 2, a.y + size.y * 0.4f), 16, p.text, t);
    ImGui::SetCursorScreenPos(ImVec2(a.x + (size.x - 170) / 2, a.y + size.y * 0.4f + ts.y + 12));
    // Resets all three conditions that can narrow the view, so the user need not find out which
    // one emptied it.
    if (button(p, "##marked_clear_filters", tr("Clear search and filters"), true, false, {}, 170, 30).clicked) {
      w.search_text.clear();
      w.archive_filter.reset();
      w.attachments_only = false;
    }
    return;
  }
  const Layout l = column_layout(size.x, a.x);
  // Header row: select-all box and the sort headers.
  {
    // Looks only at the shown rows. If some but not all are ticked, the box gets the mixed state.
    const bool all = !w.view_keys.empty() && std::all_of(w.view_keys.begin(), w.view_keys.end(),
                                                          [&](const MarkedRowKey& k) { return w.selected.count(k) > 0; });
    const bool some = !all && std::any_of(w.view_keys.begin(), w.view_keys.end(),
                                          [&](const MarkedRowKey& k) { return w.selected.count(k) > 0; });
    const ImVec2 b0(a.x + 20 - 8, a.y + kHeaderRow / 2 - 8);
    ImGui::SetCursorScreenPos(ImVec2(b0.x - 6, b0.y - 6));
    const bool click = ImGui::InvisibleButton("##marked_all", ImVec2(28, 28));
    const bool hov = ImGui::IsItemHovered();
    ui::tick_box(dl, p, b0, ImVec2(b0.x + 16, b0.y + 16), all, some, hov);
    if (hov) ImGui::SetTooltip("%s", tr("Select all shown (Ctrl+A)").c_str());
    if (click) {
      // Clicking a full box unticks the shown rows and leaves ticks on hidden rows in place; from
      // the empty or mixed state it ticks every shown row.
      if (all) for (const auto& k : w.view_keys) w.selected.erase(k);
      else w.selected.insert(w.view_keys.begin(), w.view_keys.end());
    }
    for (std::size_t i = 0; i < l.columns.size(); ++i) {
      const int col = l.columns[i];
      ImGui::SetCursorScreenPos(ImVec2(l.left[i], a.y));
      ImGui::PushID(col);
      const bool clicked = ImGui::InvisibleButton("##marked_col", ImVec2(l.width[i], kHeaderRow));
      const bool hovered = ImGui::IsItemHovered();
      ImGui::PopID();
      const bool sorted = static_cast<int>(w.sort_column) == col;
      const std::string name = tr(kColumns[col].name);
      if (hovered) {
        dl->AddRectFilled(ImVec2(l.left[i] + 2, a.y + 5), ImVec2(l.left[i] + l.width[i] - 2, a.y + kHeaderRow - 5),
                          c(p.surface), 6);
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::SetTooltip("%s", translate_fill("Sort by {p0}", {{"p0", uicore::unicode_lower(name)}}).c_str());
      }
      std::string caps = uicore::unicode_upper(name);
      const ImVec2 ts = ui::text_size(ui::FontFamily::Semibold, 11, caps);
      // Right-aligned captions keep 22 points free for the sort arrow, which starts 9 after the
      // text and is 8 wide. This way the arrow stays inside the column.
      const float tx = kColumns[col].right ? l.left[i] + l.width[i] - 22 - ts.x : l.left[i] + 8;
      text_at(dl, ImVec2(tx, a.y + (kHeaderRow - ts.y) / 2), 11, sorted ? p.accent : p.text_secondary, caps,
              ui::FontFamily::Semibold);
      if (sorted || hovered) {
        const float ax = tx + ts.x + 9, ay = a.y + kHeaderRow / 2;
        const bool down = sorted ? w.sort_descending : true;
        const ui::Rgba ac = sorted ? p.accent : p.text_faint;
        if (down) dl->AddTriangleFilled(ImVec2(ax, ay - 2.5f), ImVec2(ax + 8, ay - 2.5f), ImVec2(ax + 4, ay + 2.5f), c(ac));
        else dl->AddTriangleFilled(ImVec2(ax, ay + 2.5f), ImVec2(ax + 8, ay + 2.5f), ImVec2(ax + 4, ay - 2.5f), c(ac));
      }
      if (clicked) {
        // A second click on the sorted column reverses it; another column starts in its own
        // initial direction, for example newest first for dates.
        if (sorted) {
          w.sort_descending = !w.sort_descending;
        } else {
          w.sort_column = static_cast<MarkedColumn>(col);
          w.sort_descending = kColumns[col].initial_descending;
        }
      }
    }
    dl->AddLine(ImVec2(a.x, a.y + kHeaderRow), ImVec2(a.x + size.x, a.y + kHeaderRow), c(p.border));
  }
  // Counts the ticked rows in view only, so ticks hidden by a filter do not bring up the selection
  // bar.
  std::size_t ticked_shown = 0;
  for (const auto& k : w.view_keys)
    if (w.selected.count(k)) ++ticked_shown;
  const float bar_h = ticked_shown > 0 ? kSelectionBar : 0;
  // A pane 500 high leaves 464 for the rows, or 410 with the selection bar. The bar's height comes
  // off here so that it does not cover the last rows.
  const float list_h = std::max(0.0f, size.y - kHeaderRow - bar_h);
  // Runs before the rows are drawn so that a moved cursor, its highlight and the scroll request
  // are all picked up in this frame.
  if (in.keys) list_keys(w, list_h, actions);
  ImGui::SetCursorScreenPos(ImVec2(a.x, a.y + kHeaderRow));
  ImGui::BeginChild("##marked_rows", ImVec2(size.x, list_h), false);
  // Has to run inside the child window, because the scroll calls work on the current window. The
  // flag is cleared even without a cursor, so an old request cannot fire later.
  if (w.scroll_to_cursor) {
    w.scroll_to_cursor = false;
    if (w.cursor) {
      const float top = static_cast<float>(*w.cursor) * kRowH;
      if (top < ImGui::GetScrollY()) ImGui::SetScrollY(top);
      else if (top + kRowH > ImGui::GetScrollY() + list_h) ImGui::SetScrollY(top + kRowH - list_h);
    }
  }
  ImDrawList* rl = ImGui::GetWindowDrawList();
  spots.rows.clear();
  spots.row_lines.clear();
  spots.ticks.clear();
  // Read once so that every relative time in the Marked column is measured from the same moment.
  const std::int64_t now = marks::unix_now();
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(w.view_keys.size()), kRowH);
  // Clicks are noted during the loop and applied after it, so cursor and ticks do not change
  // halfway through drawing the rows.
  std::optional<std::size_t> click_line, double_line, right_line;
  bool click_in_tick = false;
  while (clipper.Step()) {
    for (int li = clipper.DisplayStart; li < clipper.DisplayEnd; ++li) {
      const auto line = static_cast<std::size_t>(li);
      const MarkedRow& r = w.rows[w.view_rows[line]];
      const MarkedRowKey k = w.view_keys[line];
      ImGui::PushID(li);
      const ImVec2 r0 = ImGui::GetCursorScreenPos();
      const float rw = std::max(40.0f, ImGui::GetContentRegionAvail().x);
      const bool clicked = ImGui::InvisibleButton("##marked_row", ImVec2(rw, kRowH));
      const bool hovered = ImGui::IsItemHovered();
      const bool ticked = w.selected.count(k) > 0;
      const bool is_cursor = w.cursor == line;
      const float mx = ImGui::GetIO().MousePos.x, my = ImGui::GetIO().MousePos.y;
      // The tick box has no widget of its own; the row button takes the click and this test
      // decides which was meant. The zone reaches 16 points each way from the centre, double the
      // half-width of the drawn box.
      const bool in_tick = std::abs(mx - (r0.x + 20)) <= 16 && std::abs(my - (r0.y + kRowH / 2)) <= 16;
      // The first matching state wins: ticks and the cursor come before hover, and hover before
      // the faint stripe on odd lines. Alpha stays 0 when none applies, and then nothing is
      // filled.
      ui::Rgba bg{0, 0, 0, 0};
      if (ticked && is_cursor) bg = p.accent_soft;
      else if (ticked) bg = alpha(p.accent_soft, 0.55f);
      else if (is_cursor) bg = p.accent_soft;
      else if (hovered) bg = p.surface;
      else if (line % 2 == 1) bg = alpha(p.bg, 0.45f);
      if (bg.a) rl->AddRectFilled(ImVec2(r0.x + 4, r0.y + 1), ImVec2(r0.x + rw - 4, r0.y + kRowH - 1), c(bg), 6);
      rl->AddRectFilled(ImVec2(r0.x + 4, r0.y + 8), ImVec2(r0.x + 7, r0.y + 30),
                        c(is_cursor ? p.accent : alpha(archive_colour(r.archive, in.dark), 0.85f)), 2);
      ui::tick_box(rl, p, ImVec2(r0.x + 12, r0.y + kRowH / 2 - 8), ImVec2(r0.x + 28, r0.y + kRowH / 2 + 8), ticked, false,
                   hovered && in_tick);
      // The clipper submits only part of the view, so the index into these lists is not the line
      // number. row_lines records which line each entry belongs to.
      spots.rows.push_back({r0.x + rw / 2, r0.y + kRowH / 2});
      spots.row_lines.push_back(line);
      spots.ticks.push_back({r0.x + 20, r0.y + kRowH / 2});
      const float mid = r0.y + kRowH / 2;
      const float dx = l.left.empty() ? 0 : r0.x - a.x;  // the child's offset from the pane
      for (std::size_t i = 0; i < l.columns.size(); ++i) {
        const int col = l.columns[i];
        const float x = l.left[i] + dx + 8, cw = std::max(0.0f, l.width[i] - 16);
        switch (static_cast<MarkedColumn>(col)) {
          case MarkedColumn::Subject: {
            // A subject of nothing but spaces, tabs and line breaks counts as blank here, since it
            // would otherwise leave the cell looking empty.
            const bool blank = r.subject.find_first_not_of(" \t\r\n") == std::string::npos;
            ui::elide_text_to_width(rl, x, mid, blank ? tr("(no subject)") : ui::display_text(r.subject),
                                    ui::FontFamily::Proportional, 13.5f, blank ? p.text_secondary : p.text, cw, false);
            break;
          }
          case MarkedColumn::From:
            ui::elide_text_to_width(rl, x, mid, ui::display_text(from_text(r)), ui::FontFamily::Proportional, 13, p.text, cw, false);
            break;
          case MarkedColumn::To:
            ui::elide_text_to_width(rl, x, mid, ui::display_text(r.to), ui::FontFamily::Proportional, 12.5f, p.text_secondary, cw, false);
            break;
          case MarkedColumn::Date:
            ui::elide_text_to_width(rl, x, mid, r.date > 0 ? uicore::format_filetime_display(r.date, in.display_zone) : "",
                                    ui::FontFamily::Proportional, 11.5f, p.text_secondary, cw, false);
            break;
          case MarkedColumn::Size:
            if (r.size)
              ui::elide_text_to_width(rl, x + cw - ui::text_size(ui::FontFamily::Proportional, 12, size_text(*r.size)).x - 6,
                                      mid, size_text(*r.size), ui::FontFamily::Proportional, 12, p.text_secondary, cw, false);
            break;
          case MarkedColumn::Files: {
            // A row flagged as having attachments but without any names still counts as one file.
            const std::size_t nfiles = std::max<std::size_t>(r.attachment_names.size(), r.has_attachments ? 1 : 0);
            if (nfiles == 0) break;
            float fx = x;
            if (!r.attachment_names.empty()) {
              // Shows the first attachment that is not an image and falls back to the first of
              // all. With "logo.png" and "offer.pdf" the badge reads PDF and the count 2.
              std::string chosen = r.attachment_names.front();
              for (const auto& nm : r.attachment_names)
                if (std::string_view(attachment_kind(nm, p).tag) != "IMG") {
                  chosen = nm;
                  break;
                }
              const Kind kind = attachment_kind(chosen, p);
              const float tw = ui::text_size(ui::FontFamily::Semibold, 9.5f, kind.tag).x;
              // The badge is dropped if the column cannot hold it, and the clip icon and count
              // then move to the left edge.
              if (cw > tw + 10) {
                rl->AddRectFilled(ImVec2(fx, mid - 8), ImVec2(fx + tw + 10, mid + 8), c(kind.colour), 4);
                text_at(rl, ImVec2(fx + 5, mid - 6), 9.5f, ui::Rgba{255, 255, 255, 255}, kind.tag, ui::FontFamily::Semibold);
                fx += tw + 10 + 6;
              }
            }
            text_at(rl, ImVec2(fx, mid - 7), 12, p.text_secondary, icon(0xE39A), ui::icon_font_family());
            text_at(rl, ImVec2(fx + 16, mid - 8), 12, p.text_secondary, std::to_string(nfiles));
            break;
          }
          case MarkedColumn::Archive: {
            rl->AddCircleFilled(ImVec2(l.left[i] + dx + 12, mid), 4, c(archive_colour(r.archive, in.dark)), 12);
            // The index is checked so that a row whose archive number has no entry shows an empty
            // name instead of reading past the list.
            const std::string nm = r.archive < w.archives.size() ? archive_stem(w.archives[r.archive].name) : "";
            ui::elide_text_to_width(rl, l.left[i] + dx + 22, mid, nm, ui::FontFamily::Proportional, 12.5f, p.text,
                                    std::max(0.0f, l.width[i] - 30), false);
            break;
          }
          case MarkedColumn::Folder:
            ui::elide_text_to_width(rl, x, mid, ui::display_text(r.folder), ui::FontFamily::Proportional, 12.5f, p.text_secondary, cw, false);
            break;
          case MarkedColumn::Marked:
            ui::elide_text_to_width(rl, x, mid, relative_marked_time(r.marked_at, now), ui::FontFamily::Proportional, 12,
                                    p.text_secondary, cw, false);
            break;
        }
      }
      if (hovered) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(460);
        ImGui::TextUnformatted((r.subject.empty() ? tr("(no subject)") : ui::display_text(r.subject)).c_str());
        // The address is added in angle brackets unless the name already contains it, so it is not
        // printed twice. With an empty name only the bracketed address appears.
        std::string from = r.from_name;
        if (!r.from_address.empty() && r.from_name.find(r.from_address) == std::string::npos)
          from = (from.empty() ? "" : from + " ") + "<" + r.from_address + ">";
        ImGui::TextUnformatted(translate_fill("From: {from}", {{"from", ui::display_text(from)}}).c_str());
        if (!r.to.empty()) ImGui::TextUnformatted(translate_fill("To: {p0}", {{"p0", ui::display_text(r.to)}}).c_str());
        if (r.archive < w.archives.size())
          ImGui::TextDisabled("%s  ·  %s", w.archives[r.archive].path.string().c_str(), r.folder.c_str());
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
      }
      if (clicked) {
        click_line = line;
        click_in_tick = in_tick;
      }
      if (hovered && ImGui::IsMouseDoubleClicked(0)) double_line = line;
      if (hovered && ImGui::IsMouseClicked(1)) right_line = line;
      // Called for each drawn line, and after its button, because the popup belongs to that item
      // and must be submitted on every frame it is open.
      row_menu(w, p, line, actions);
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
  if (click_line) {
    const std::size_t line = *click_line;
    const MarkedRowKey k = w.view_keys[line];
    const ImGuiIO& io = ImGui::GetIO();
    // Shift is tested first, so it also applies to clicks on the tick box and to Shift with Ctrl.
    if (io.KeyShift) {
      const std::size_t from = std::min(w.anchor.value_or(line), w.view_keys.size() - 1);
      for (std::size_t i = std::min(from, line); i <= std::max(from, line); ++i) w.selected.insert(w.view_keys[i]);
      w.cursor = line;
    } else if (io.KeyCtrl || click_in_tick) {
      if (!w.selected.erase(k)) w.selected.insert(k);
      w.cursor = w.anchor = line;
    } else {
      w.cursor = w.anchor = line;
    }
    // Ticking with the box leaves the preview alone, so several rows can be ticked while one email
    // stays on show.
    if (!click_in_tick) actions.preview = k;
  }
  if (double_line) actions.open = w.view_keys[*double_line];
  // Right-clicking an unticked row moves cursor and preview to it, matching the menu, which acts
  // on that row alone. On a ticked row both stay where they are.
  if (right_line && !w.selected.count(w.view_keys[*right_line])) {
    w.cursor = *right_line;
    actions.preview = w.view_keys[*right_line];
  }
  // The selection bar.
  if (ticked_shown > 0) {
    const ImVec2 b0(a.x + 8, a.y + size.y - kSelectionBar + 6), b1(a.x + size.x - 8, a.y + size.y - 8);
    dl->AddRectFilled(b0, b1, c(p.accent_soft), 10);
    dl->AddRect(b0, b1, c(alpha(p.accent, 0.5f)), 10);
    const float my = (b0.y + b1.y) / 2;
    const std::string sel = translate_fill("{p0} selected", {{"p0", uicore::format_thousands(ticked_shown)}});
    const ImVec2 ss = ui::text_size(ui::FontFamily::Semibold, 13, sel);
    text_at(dl, ImVec2(b0.x + 14, my - ss.y / 2), 13, p.text, sel, ui::FontFamily::Semibold);
    float x = b0.x + 14 + ss.x + 10;
    // Copy and Unmark in this bar act on the ticked rows in view, in the order shown. Ticked rows
    // hidden by a filter are left out.
    std::vector<MarkedRowKey> shown_ticked;
    for (const auto& k : w.view_keys)
      if (w.selected.count(k)) shown_ticked.push_back(k);
    ImGui::SetCursorScreenPos(ImVec2(x, my - 14));
    ui::Response copy = button(p, "##marked_copy_csv", translate_fill("{p0}  Copy as CSV", {{"p0", icon(0xE1CA)}}), true,
                               false, {}, 0, 28);
    spots.copy_csv = centre(copy);
    if (copy.clicked) actions.copy_csv = shown_ticked;
    x = copy.max.x + 8;
    ImGui::SetCursorScreenPos(ImVec2(x, my - 14));
    ui::Response un = button(p, "##marked_unmark", translate_fill("{p0}  Unmark", {{"p0", icon(0xE4A6)}}), true, false,
                             p.danger, 0, 28);
    spots.unmark = centre(un);
    if (un.hovered) ImGui::SetTooltip("%s", tr("Remove from MARKED (Delete). You can undo.").c_str());
    if (un.clicked) actions.remove = shown_ticked;
    const std::string clear = tr("Clear selection");
    const float cw = ui::text_size(ui::FontFamily::Proportional, 12.5f, clear).x + 24;
    ImGui::SetCursorScreenPos(ImVec2(b1.x - 14 - cw, my - 14));
    ui::Response cl = button(p, "##marked_clear_sel", clear, true, false, {}, 0, 28);
    spots.clear_selection = centre(cl);
    // Unlike the two buttons before it, this clears every tick, including those on rows the
    // current filters hide.
    if (cl.clicked) w.selected.clear();
  }
}

void draw_preview(MarkedReviewWindow& w, const MarkedWindowInput& in, ImVec2 a, ImVec2 size,
                  MarkedReviewActions& actions, MarkedSpots& spots) {
  const ui::ThemePalette& p = *in.palette;
  ImDrawList* dl = pane_frame(p, a, size);
  spots.open_previewed = {};
  ImGui::SetCursorScreenPos(ImVec2(a.x + 14, a.y + 14));
  ImGui::BeginChild("##marked_preview", ImVec2(std::max(10.0f, size.x - 28), std::max(10.0f, size.y - 28)), false);
  // previewed is a key, not a line number, so the preview survives sorting and filtering. It falls
  // back to the hint below when nothing is chosen or the key no longer has a row.
  const auto it = w.previewed ? w.row_index.find(*w.previewed) : w.row_index.end();
  if (it == w.row_index.end()) {
    ImGui::PushStyleColor(ImGuiCol_Text, c(p.text_faint));
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(tr("Choose a marked email to see it here.").c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    // EndChild has to be called on this early return too, or the child window would stay open for
    // everything drawn afterwards.
    ImGui::EndChild();
    return;
  }
  const MarkedRow r = w.rows[it->second];
  ImDrawList* pl = ImGui::GetWindowDrawList();
  const ImVec2 o = ImGui::GetCursorScreenPos();
  pl->AddCircleFilled(ImVec2(o.x + 5, o.y + 8), 5, c(archive_colour(r.archive, in.dark)), 12);
  ImGui::SetCursorScreenPos(ImVec2(o.x + 16, o.y));
  const std::string where = (r.archive < w.archives.size() ? w.archives[r.archive].name : "") + "  ·  " + r.folder;
  ImGui::PushStyleColor(ImGuiCol_Text, c(p.text_secondary));
  ImGui::TextUnformatted(ui::display_text(where).c_str());
  ImGui::PopStyleColor();
  if (ImGui::IsItemHovered() && r.archive < w.archives.size())
    ImGui::SetTooltip("%s", w.archives[r.archive].path.string().c_str());
  for (std::size_t i = 0; i < r.attachment_names.size(); ++i) {
    const Kind k = attachment_kind(r.attachment_names[i], p);
    const std::string label = icon(0xE39A) + "  " + ui::display_text(r.attachment_names[i]);
    if (i > 0) {
      ImGui::SameLine(0, 6);
      // Moves a chip to the next line when fewer than 160 points remain. Its real width is not
      // measured for this test.
      if (ImGui::GetCursorPosX() + 160 > ImGui::GetContentRegionMax().x) ImGui::NewLine();
    }
    // Attachments can share a name and all chips use one id, so the index tells them apart.
    ImGui::PushID(static_cast<int>(i));
    const ui::Response chip = ui::framed_button("##att_chip", {{label, ui::FontFamily::Proportional, 11.5f, p.text}},
                                                alpha(k.colour, 0.6f), alpha(k.colour, 0.6f), 0,
                                                ImVec2(ui::text_size(ui::FontFamily::Proportional, 11.5f, label).x + 16, 22), 6);
    ImGui::PopID();
    if (chip.hovered) ImGui::SetTooltip("%s", k.tag);
  }
  ImGui::Dummy(ImVec2(0, 4));
  {
    ui::FontScope f(ui::FontFamily::Semibold, 17);
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted((r.subject.empty() ? tr("(no subject)") : ui::display_text(r.subject)).c_str());
    ImGui::PopTextWrapPos();
  }
  // Writes one label with its value starting at column 90, and skips the line altogether if the
  // value is empty. An unknown date or size therefore leaves no bare label.
  auto field = [&](std::string_view label, const std::string& value) {
    if (value.empty()) return;
    ImGui::PushStyleColor(ImGuiCol_Text, c(p.text_faint));
    ImGui::TextUnformatted(tr(label).c_str());
    ImGui::PopStyleColor();
    ImGui::SameLine(90);
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(ui::display_text(value).c_str());
    ImGui::PopTextWrapPos();
  };
  std::string from = r.from_name;
  if (!r.from_address.empty() && r.from_name.find(r.from_address) == std::string::npos)
    from = (from.empty() ? "" : from + " ") + "<" + r.from_address + ">";
  field(uicore::translatable("From"), from);
  field(uicore::translatable("To"), r.to);
  field(uicore::translatable("Date"), r.date > 0 ? uicore::format_filetime_display(r.date, in.display_zone) : "");
  field(uicore::translatable("Size"), r.size ? size_text(*r.size) : "");
  ImGui::Dummy(ImVec2(0, 8));
  const ui::Response open = button(p, "##marked_open_previewed",
                                   translate_fill("{p0}  Open in viewer", {{"p0", icon(0xE5DE)}}), true, true);
  spots.open_previewed = centre(open);
  if (open.clicked) actions.open = w.previewed;
  ImGui::EndChild();
}

void draw_bottom_bar(MarkedReviewWindow& w, const ui::ThemePalette& p, ImVec2 a, float width,
                     MarkedReviewActions& actions, MarkedSpots& spots) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float mid = a.y + 12;
  spots.stop = {};
  // Tracks where the content on the left ends, whichever of the three states is drawn, so that the
  // hints on the right can be checked against it.
  float left_end = a.x;
  // A running locate takes precedence over a running export, so the export's bar and Cancel button
  // are hidden until the locate has finished.
  if (w.locate) {
    const float t = static_cast<float>(ImGui::GetTime());
    for (int i = 0; i < 8; ++i) {
      // Eight dots 0.785 radians apart, about an eighth of a circle, turn at 6 radians per second,
      // or roughly one turn a second. Opacity rises from 0.3 to about 0.91 along the ring, which
      // forms the tail.
      const float ang = t * 6 + static_cast<float>(i) * 0.785f;
      dl->AddCircleFilled(ImVec2(a.x + 8 + std::cos(ang) * 6, mid + std::sin(ang) * 6), 1.5f,
                          c(alpha(p.accent, 0.3f + 0.7f * static_cast<float>(i) / 8)));
    }
    const std::string s = w.locate_status.text();
    text_at(dl, ImVec2(a.x + 22, mid - 7), 12, p.text_secondary, s);
    const float sx = a.x + 22 + ui::text_size(ui::FontFamily::Proportional, 12, s).x + 10;
    ui::record_item_rect("marked_locate_status:" + s, ImVec2(a.x + 22, mid - 7), ImVec2(sx - 10, mid + 7));
    ImGui::SetCursorScreenPos(ImVec2(sx, a.y));
    const ui::Response stop = button(p, "##marked_stop", tr("Stop"), true, false, {}, 0, 24);
    spots.stop = centre(stop);
    if (stop.clicked) actions.stop_locating = true;
    left_end = stop.max.x;
  } else if (w.export_rx) {
    // The running export: its bar, its text and Cancel export.
    const float total = static_cast<float>(std::max<std::uint64_t>(w.export_total, 1));
    // The total was raised to at least 1 above, so an export whose size is not known yet gives 0
    // instead of a division by zero. With 30 of 120 done the part is 0.25, which fills 55 of the
    // 220 points.
    const float part = std::clamp(static_cast<float>(w.export_done) / total, 0.0f, 1.0f);
    dl->AddRectFilled(ImVec2(a.x, mid - 4), ImVec2(a.x + 220, mid + 4), c(p.surface_raised), 4);
    dl->AddRectFilled(ImVec2(a.x, mid - 4), ImVec2(a.x + 220 * part, mid + 4), c(p.accent), 4);
    const std::string s = w.export_message.text();
    text_at(dl, ImVec2(a.x + 232, mid - 7), 12, p.text, s);
    const float sx = a.x + 232 + ui::text_size(ui::FontFamily::Proportional, 12, s).x + 10;
    ImGui::SetCursorScreenPos(ImVec2(sx, a.y));
    const ui::Response cancel = button(p, "##marked_cancel_export", tr("Cancel export"), true, false, {}, 0, 24);
    spots.cancel_export = centre(cancel);
    if (cancel.clicked) actions.cancel_export = true;
    left_end = cancel.max.x;
  } else {
    // When idle, the last export message stays in place of the total for as long as it is not
    // empty.
    const std::string s = !w.export_message.empty()
                              ? w.export_message.text()
                              : translate_fill("{p0} marked across all archives  ·  Export keeps your marks",
                                               {{"p0", uicore::format_thousands(w.marked_total)}});
    text_at(dl, ImVec2(a.x, mid - 7), 12, w.export_message.empty() ? p.text_secondary : p.text, s);
    left_end = a.x + ui::text_size(ui::FontFamily::Proportional, 12, s).x;
    spots.show_output = {};
    // Where the last export went, one click away.
    if (!w.export_message.empty() && w.export_output) {
      ImGui::SetCursorScreenPos(ImVec2(left_end + 10, a.y));
      const ui::Response show = button(p, "##marked_show_output", tr("Show output"), true, false, {}, 0, 24);
      spots.show_output = centre(show);
      if (show.clicked) actions.reveal_output = w.export_output;
      left_end = show.max.x;
    }
  }
  const std::string hints = tr("↑↓ move   Shift/Ctrl+click select   Space select   Enter open   Del unmark   Ctrl+A all");
  const float hw = ui::text_size(ui::FontFamily::Proportional, 11, hints).x;
  // Flags the overlap when less than 16 points remain between the two texts; the hints are drawn
  // either way.
  if (left_end + 16 > a.x + width - hw) spots.crowded = true;
  text_at(dl, ImVec2(a.x + width - hw, mid - 6), 11, p.text_faint, hints);
}

}  // namespace

// Draws one frame. The palette must be set, and actions is only added to, so clearing old requests
// is left to the caller.
void draw_marked_window(MarkedReviewWindow& w, const MarkedWindowInput& in, MarkedReviewActions& actions,
                        MarkedSpots& spots) {
  const ui::ThemePalette& p = *in.palette;
  // Both layout checks only ever set the crowded flag, so it has to start as false on each frame.
  spots.crowded = false;
  spots.tooltip.clear();
  spots.export_choices.clear();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
  const ImVec2 win0 = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // Makes the side margin 22 points from the window edge whatever its padding. With a padding of 8
  // and 1000 available, the content starts 14 further in and is 972 wide, which leaves 14 plus 8
  // on each side.
  const float left = win0.x + 22 - ImGui::GetStyle().WindowPadding.x;
  const float width = avail.x - 44 + 2 * ImGui::GetStyle().WindowPadding.x;
  const float bottom = win0.y + avail.y - 18;
  ImGui::SetCursorScreenPos(ImVec2(left, win0.y + 18));
  ImGui::BeginGroup();
  ImGui::PushItemWidth(width);
  ImGui::Dummy(ImVec2(width, 0));
  draw_header(w, p, width, actions, spots, in.review_import);
  draw_filter_bar(w, p, in.dark, width, spots, in.keys);
  ImGui::Dummy(ImVec2(0, 2));
  for (const auto& n : in.notices) notice(p, width, n);
  for (const auto& n : w.archive_notices) notice(p, width, n);
  // Held back while a locate is running, because the set of unlocated marks may still change.
  if (!w.unlocated.empty() && !w.locate)
    notice(p, width, translate_fill("{p0} marked emails could not be located or read. They stay marked. "
                             "Refresh after checking the archive.",
                             {{"p0", std::to_string(w.unlocated.size())}}));
  ImGui::Dummy(ImVec2(0, 8));
  const ImVec2 la = ImGui::GetCursorScreenPos();
  // Whatever the header, filters and notices leave over goes to the list, less 24 for the bottom
  // bar and a gap of 6. At 40 or less the list and preview are skipped, and with them the list's
  // keys.
  const float list_h = bottom - 30 - la.y;
  if (list_h > 40) {
    if (w.rows.empty()) {
      ImDrawList* dl = ImGui::GetWindowDrawList();
      const float cx = la.x + width / 2;
      float y = la.y + list_h * 0.22f;
      // The spinner only while a read runs or is about to: after a stopped
      // or failed read the notices above say what happened, and nothing
      // here may look as if it were still reading.
      if (w.locate || (w.marked_total != 0 && w.unlocated.empty())) {
        ui::record_item_rect("marked_locating", ImVec2(cx - 10, y), ImVec2(cx + 10, y + 20));
        const float t = static_cast<float>(ImGui::GetTime());
        for (int i = 0; i < 8; ++i) {
          const float ang = t * 6 + static_cast<float>(i) * 0.785f;
          dl->AddCircleFilled(ImVec2(cx + std::cos(ang) * 10, y + 10 + std::sin(ang) * 10), 2.5f,
                              c(alpha(p.accent, 0.3f + 0.7f * static_cast<float>(i) / 8)));
        }
        y += 30;
        const std::string s = w.locate_status.empty() ? tr("Locating marked emails...") : w.locate_status.text();
        const ImVec2 ts = ui::text_size(ui::FontFamily::Proportional, 15, s);
        text_at(dl, ImVec2(cx - ts.x / 2, y), 15, p.text, s);
      } else if (w.marked_total != 0) {
        // Marks that were not located: the notices above name them.
      } else {
        dl->AddCircleFilled(ImVec2(cx, y + 36), 36, c(p.accent_soft), 48);
        const std::string g = icon(0xE3E2);
        const ImVec2 gs = ui::text_size(ui::icon_font_family(), 32, g);
        text_at(dl, ImVec2(cx - gs.x / 2, y + 36 - gs.y / 2), 32, p.accent, g, ui::icon_font_family());
        y += 72 + 14;
        const std::string t1 = tr("Nothing marked yet");
        const ImVec2 t1s = ui::text_size(ui::FontFamily::Semibold, 20, t1);
        text_at(dl, ImVec2(cx - t1s.x / 2, y), 20, p.text, t1, ui::FontFamily::Semibold);
        y += t1s.y + 6;
        const std::string t2 = tr("Tick any email in a folder and it collects here,\nacross every archive, ready to review.");
        std::size_t start = 0;
        // Each line is measured and centred by itself, so a translation may have any number of
        // line breaks. The <= lets a text that ends in a line break produce its final empty line.
        while (start <= t2.size()) {
          const std::size_t nl = t2.find('\n', start);
          const std::string line = t2.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
          const ImVec2 ls = ui::text_size(ui::FontFamily::Proportional, 13, line);
          text_at(dl, ImVec2(cx - ls.x / 2, y), 13, p.text_secondary, line);
          y += ls.y + 2;
          if (nl == std::string::npos) break;
          start = nl + 1;
        }
        spots.import_review_empty = {};
        if (in.review_import) {
          const std::string imp = tr("Import review spreadsheet");
          // Repeats the width sum of button() so that the button can be centred before it is
          // drawn.
          const float iw = ui::runs_size(label_runs(imp, ui::FontFamily::Semibold, 12.5f, p.bg)).x + 24;
          ImGui::SetCursorScreenPos(ImVec2(cx - iw / 2, y + 14));
          const ui::Response ir = button(p, "##marked_import_review_empty", imp, true, true, {}, 0, 36);
          spots.import_review_empty = centre(ir);
          if (ir.hovered) {
            spots.tooltip = tr(kImportReviewHover);
            ImGui::SetTooltip("%s", spots.tooltip.c_str());
          }
          if (ir.clicked) actions.open_review_import = true;
        }
      }
    } else {
      // The 14 points of the splitter come off first, so split_fraction divides only the space the
      // two panes really share.
      const float usable = width - 14;
      const float list_w = w.split_fraction * usable;
      draw_list_pane(w, in, la, ImVec2(list_w, list_h), actions, spots);
      // The splitter.
      ImGui::SetCursorScreenPos(ImVec2(la.x + list_w, la.y));
      ImGui::InvisibleButton("marked_split", ImVec2(14, list_h));
      const bool active = ImGui::IsItemActive(), hov = ImGui::IsItemHovered();
      if (active || hov) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
      // Adds this frame's mouse movement: at a usable width of 1000 and a fraction of 0.5,
      // dragging 30 to the right gives 0.53. The panes keep the width already computed and follow
      // on the next frame. The limits keep both panes usable.
      if (active && usable > 0)
        w.split_fraction = std::clamp((list_w + ImGui::GetIO().MouseDelta.x) / usable, 0.35f, 0.8f);
      const float gx = la.x + list_w + 7, gy = la.y + list_h / 2;
      ImGui::GetWindowDrawList()->AddLine(ImVec2(gx, gy - 18), ImVec2(gx, gy + 18),
                                          c(active || hov ? p.accent : p.border), 3);
      draw_preview(w, in, ImVec2(la.x + list_w + 14, la.y), ImVec2(usable - list_w, list_h), actions, spots);
    }
  }
  // Anchored to the bottom edge and drawn even when the list is skipped, so Stop and Cancel export
  // stay within reach in a low window.
  draw_bottom_bar(w, p, ImVec2(la.x, bottom - 24), width, actions, spots);
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  // The removal notice, 54 points above the bottom, with Undo.
  spots.undo = {};
  if (w.last_removal) {
    // Measured with the steady clock, so changing the system time neither shortens nor prolongs
    // the notice. Once the time is up last_removal is dropped, and the Undo button goes with it.
    if (std::chrono::steady_clock::now() - w.removed_at > w.removal_notice_for) {
      w.last_removal.reset();
    } else {
      const std::string t = removed_text(w.last_removal->size());
      const std::string undo = tr("Undo");
      const ImVec2 ts = ui::text_size(ui::FontFamily::Proportional, 13, t);
      const float uw = ui::text_size(ui::FontFamily::Semibold, 12.5f, undo).x + 24;
      // The text, a gap of 16, the button and 12 points at either end. The button width repeats
      // the sum in button(), since the box is centred before anything in it is drawn.
      const float bw = ts.x + 16 + uw + 24;
      const ImVec2 b0(left + (width - bw) / 2, bottom + 18 - 54 - 36), b1(b0.x + bw, b0.y + 40);
      // Its own child, so it lies above the list and takes the click.
      ImGui::SetCursorScreenPos(b0);
      ImGui::BeginChild("##marked_removal", ImVec2(bw, 40), false,
                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground);
      ImDrawList* fl = ImGui::GetWindowDrawList();
      fl->AddRectFilled(b0, b1, c(p.surface_raised), 10);
      fl->AddRect(b0, b1, c(p.border_strong), 10);
      text_at(fl, ImVec2(b0.x + 12, b0.y + 20 - ts.y / 2), 13, p.text, t);
      ImGui::SetCursorScreenPos(ImVec2(b0.x + 12 + ts.x + 16, b0.y + 6));
      const ui::Response u = button(p, "##marked_undo", undo, true, false, p.accent, 0, 28);
      ImGui::EndChild();
      spots.undo = centre(u);
      if (u.clicked) actions.undo = true;
    }
  }
  // Balances the ItemSpacing push at the top; a return added in between would have to pop it as
  // well.
  ImGui::PopStyleVar();
}

}  // namespace halvoren::marks_feature
