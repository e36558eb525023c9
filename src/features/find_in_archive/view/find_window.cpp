/*
 * Draws the Find in Archive window with ImGui, one whole frame per call of draw_find_window, which
 * runs the helpers from top to bottom: recent searches, then the form or the progress card, the
 * results header, the rows beside the preview, and the options window. FindState holds what lasts
 * between frames, and the helpers edit its query, options, filter and sort in place. Larger jobs,
 * such as starting or stopping a search, exporting or jumping to a message, are only noted in
 * FindActions for the caller. FindSpots takes the places of the controls drawn in this frame. The
 * visible hits are refreshed several times on the way down, because the rows must follow edits
 * made higher up in the same frame.
 */
#include "src/features/find_in_archive/view/find_window.hpp"
#include "src/search_form/form_parts.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "lib/ui/fonts.hpp"
#include "lib/ui/keyboard_readers.hpp"
#include "lib/ui/rich_text.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/archive_search/text_fold.hpp"
#include "src/evidence/message/html_view.hpp"
#include "src/message_view/view/body_views.hpp"

namespace halvoren::find_in_archive {
namespace form = search_form;

namespace {

// draw_find_window turns a ListNavCommand into a ListCommand by its number alone, so the two enums
// must keep the same order. A command added to one must be added at the same place in the other.
static_assert(static_cast<int>(ui::ListNavCommand::Up) == static_cast<int>(ListCommand::Up) &&
              static_cast<int>(ui::ListNavCommand::SelectAll) == static_cast<int>(ListCommand::SelectAll));

using archive_search::QuerySyntax;
using uicore::translatable;

// Gives an owned string because most uses need c_str() or join text onto it, and a string_view
// need not end in a zero byte.
std::string tr(std::string_view key) { return std::string(uicore::translate(key)); }
ImU32 c(ui::Rgba r) { return ui::col(r); }
// Replaces the colour's opacity with `a`, held to 0..1 and scaled to a byte with the fraction
// dropped: 0.45 gives 114.75, stored as 114. Without the clamp a value above 1 would not fit the
// byte.
ui::Rgba alpha(ui::Rgba r, float a) {
  r.a = static_cast<std::uint8_t>(std::clamp(a, 0.0f, 1.0f) * 255);
  return r;
}
// Call it directly after the control it is meant for: ImGui keeps the rectangle of the last item
// only, so anything drawn in between would be measured instead.
FindSpots::Spot centre_of_item() {
  const form::Centre m = form::centre_of_item();
  return {m.x, m.y};
}
using form::button;
using form::text_box;
using form::text_line;
using form::wrapped_line;

// Control characters shown as spaces.
std::string printable(std::string t) {
  // The cast matters where char is signed: the bytes of a UTF-8 letter are 0x80 and above, would
  // count as negative, and would be blanked along with the control characters.
  for (char& ch : t)
    if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
  return t;
}



using form::match_index;
using form::step_title;

// Indexed by match_index, so the order here must be that of the matching choices. The entries are
// kept as untranslated keys and go through tr when drawn, which lets them follow the language in
// use.
constexpr std::string_view kMatchHelp[] = {
    translatable("A message matches if it contains any of your words."),
    translatable("Every word must appear somewhere in the selected message fields."),
    translatable("Words together, in this order. Capitalization does not matter."),
    translatable("Advanced pattern search. Capitalization does not matter."),
    translatable("AND / OR / NOT, parentheses, field:value, wildcards, date:[2025-01-01 TO 2025-12-31]. Adjacent terms "
                 "mean AND. Explicit fields override field checkboxes.")};

// The form card: the three steps and the button, the help row.
// "Load term list...": the list is left out here, loaded by the window's
// owner (it opens the dialog).
void draw_term_list(FindState& s, const ui::ThemePalette& p, FindActions& actions, FindSpots& spots) {
  const auto clicks = form::term_list_control(p, s.input, "find_term_list");
  spots.load_term_list = {clicks.load_at.x, clicks.load_at.y};
  spots.leave_term_list_out = {clicks.leave_at.x, clicks.leave_at.y};
  // Loading is only asked for, while leaving the list out takes effect at once on the input that
  // the rest of this frame reads.
  if (clicks.load && !s.running) actions.load_term_list = true;
  if (clicks.leave_out && !s.running) s.input.term_list.reset();
}

// Draws the three steps and the button side by side as ImGui groups, then the help row under them.
// A click or Enter is remembered while drawing and acted on at the very end, so a folder or
// matching choice changed in this frame is already in the state that prepare_start reads.
void draw_form(FindState& s, const FindWindowInput& in, FindActions& actions, FindSpots& spots, float width) {
  const ui::ThemePalette& p = *in.palette;
  text_line(tr("Let’s narrow it down."), 18, p.text, ui::FontFamily::Semibold);
  ImGui::Dummy(ImVec2(1, 10));
  const float w = width;
  // The folder and matching steps share one width, and the query box takes what is left after the
  // button and three gaps of 8. With a width of 1000 the sides are 218 each (220 capped) and the
  // button 178 (180 capped), leaving 1000 - 436 - 178 - 24 = 362. At 200 the remainder would be
  // 52, so the floor of 80 applies and the row becomes wider than the window.
  const float side = std::min(0.22f * w, 218.0f), btn_w = std::min(0.18f * w, 178.0f);
  const float query_w = std::max(w - 2 * side - btn_w - 24, 80.0f);
  bool asked = false;
  // 1
  ImGui::BeginGroup();
  step_title(p, "1", tr("What are you looking for?"));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, c(p.surface_raised));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 10));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8);
  {
    // The scope ends the 13 point font right after the text box, before anything else in the group
    // is drawn.
    ui::FontScope f(ui::FontFamily::Proportional, 13);
    if (text_box("##guided_archive_query", tr("Enter a name, word or phrase…"), s.input.text, query_w)) asked = true;
  }
  spots.query = centre_of_item();
  // Outlines the query box while it has the keyboard. The rectangle is still that of the text box,
  // as no other item has been submitted since.
  if (ImGui::IsItemActive())
    ImGui::GetWindowDrawList()->AddRect(ImVec2(ImGui::GetItemRectMin().x - 6, ImGui::GetItemRectMin().y - 6),
                                        ImVec2(ImGui::GetItemRectMax().x + 6, ImGui::GetItemRectMax().y + 6),
                                        c(p.accent), 5);
  // Two style variables and one colour were pushed above; the counts must match or the style leaks
  // into the controls that follow.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  ImGui::EndGroup();
  ImGui::SameLine(0, 8);
  // 2
  ImGui::BeginGroup();
  step_title(p, "2", tr("Where should we look?"));
  std::string shown = tr("All folders");
  if (s.options.scope)
    for (const auto& [idx, name] : s.folders)
      if (idx == *s.options.scope) {
        shown = name;
        break;
      }
  ImGui::SetNextItemWidth(side);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 12));
  if (ImGui::BeginCombo("##guided_folder", shown.c_str())) {
    if (ImGui::Selectable((tr("All folders") + "##all").c_str(), !s.options.scope)) s.options.scope.reset();
    for (const auto& [idx, name] : s.folders) {
      // Folders may share a name, and ImGui tells entries apart by their label, so the folder
      // index goes into the ID.
      ImGui::PushID(static_cast<int>(idx));
      // An empty scope compares unequal to any index, so no folder is highlighted while all
      // folders are chosen.
      if (ImGui::Selectable(name.c_str(), s.options.scope == idx)) s.options.scope = idx;
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  ImGui::PopStyleVar();
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s",
                      tr("Search all folders, or only the selected folder. Subfolders are separate choices.").c_str());
  ImGui::EndGroup();
  ImGui::SameLine(0, 8);
  // 3
  ImGui::BeginGroup();
  step_title(p, "3", tr("How should words match?"));
  const form::Centre matching = form::matching_step(s.input, side);
  spots.matching = {matching.x, matching.y};
  ImGui::EndGroup();
  ImGui::SameLine(0, 8);
  // The button, lined up with the controls.
  ImGui::BeginGroup();
  // An empty title takes the place of a step heading, which puts the button level with the
  // controls beside it.
  step_title(p, "", "");
  const bool clicked = button(p, tr("Search archive  →"), "##search_archive", start_allowed(s), true,
                              ImVec2(btn_w, 48), 14);
  spots.search_button = centre_of_item();
  ImGui::EndGroup();
  ImGui::Dummy(ImVec2(1, 5));
  // The help row.
  ImGui::AlignTextToFramePadding();
  text_line(tr(kMatchHelp[match_index(s.input)]), 11, p.text_secondary);
  ImGui::SameLine(0, 12);
  if (button(p, tr("Search options"), "##search_options", true, false)) {
    // The lower left corner of this button is kept, with a gap of 4, as the place where
    // draw_options_window puts the window when it appears.
    s.options_open = true;
    s.options_x = ImGui::GetItemRectMin().x;
    s.options_y = ImGui::GetItemRectMax().y + 4;
  }
  spots.options_button = centre_of_item();
  ImGui::SameLine(0, 12);
  draw_term_list(s, p, actions, spots);
  if (!can_search(s)) text_line(tr("Choose at least one message field in Search options."), 12, p.warning);
  // Enter in the query box and the button lead to the same start. With no archive open neither
  // does anything here; draw_find_window shows the line that asks for one.
  if (clicked || asked) {
    if (in.archive_open) actions.start = prepare_start(s, std::chrono::steady_clock::now());
  }
}

void draw_progress_card(FindState& s, const FindWindowInput& in, FindActions& actions, FindSpots& spots,
                        float width) {
  // Stands in for the form as long as s.running holds. Stop only notes the wish in actions.cancel;
  // once the flag is cancelled the card shows the search as stopping until running is cleared. A
  // total of 0 is shown as the archive still being opened. s.hits is read without a test, so it
  // must be set whenever a search runs.
  form::ProgressFigures fig;
  fig.stopping = s.cancel && s.cancel->cancelled();
  fig.query = printable(s.last_query);
  fig.checked = s.checked;
  fig.found = s.hits->size();
  fig.opening = s.total == 0;
  fig.elapsed = elapsed_text(s.started, std::chrono::steady_clock::now());
  form::Centre stop;
  if (form::progress_card(*in.palette, fig, width, "##stop_search", stop)) actions.cancel = true;
  spots.stop = {stop.x, stop.y};
}

void draw_recent_menu(FindState& s, const ui::ThemePalette& p, FindActions& actions, FindSpots& spots) {
  const std::string label =
      uicore::translate_fill("Recent searches ({p0})", {{"p0", std::to_string(s.recent.size())}});
  if (button(p, label + "  ▾", "##recent_searches", true, false)) ImGui::OpenPopup("recent_popup");
  spots.recent_menu = centre_of_item();
  if (ImGui::BeginPopup("recent_popup")) {
    if (s.recent.empty()) text_line(tr("Completed searches appear here."), 12, p.text_secondary);
    for (std::size_t i = 0; i < s.recent.size(); ++i) {
      // The same query may be listed twice with the same number of results, so the position makes
      // each entry's ID its own.
      ImGui::PushID(static_cast<int>(i));
      const std::string row = printable(s.recent[i].last_query) + "  /  " +
                              uicore::translate_count(s.recent[i].hits->size(), "{n} result", "{n} results");
      // While a search runs the entries stay readable but cannot be chosen. A choice is passed on
      // as an index into s.recent, so it holds only as long as that list is unchanged.
      if (ImGui::Selectable(row.c_str(), false, s.running ? ImGuiSelectableFlags_Disabled : 0)) actions.recent = i;
      ImGui::PopID();
    }
    ImGui::EndPopup();
  }
}

// Lays out, in order, the counts with the mark and export menus, the state of an export, and the
// filter box with the View menu. Filter and sort changes are written to the state here and reach
// s.visible through the refresh that draw_find_window makes after this call.
void draw_results_header(FindState& s, const FindWindowInput& in, FindActions& actions, FindSpots& spots,
                         float width) {
  const ui::ThemePalette& p = *in.palette;
  ImGui::AlignTextToFramePadding();
  text_line(tr("Search results"), 16, p.text, ui::FontFamily::Semibold);
  ImGui::SameLine(0, 12);
  ImGui::AlignTextToFramePadding();
  text_line(uicore::translate_fill("{p0} shown / {p1} found", {{"p0", std::to_string(s.visible.size())},
                                                                {"p1", std::to_string(s.hits->size())}}),
            11, p.text_secondary);
  const std::string mark_label = tr("Mark messages  ▾");
  const std::string export_label = tr("Export results  ▾");
  // The buttons are measured before they are drawn so that they can end at the right edge: 24 for
  // the padding of each, 8 for the gap between them. Labels of 110 and 100 give 142 and 124, so
  // the first button starts 266 before the edge. Without marks there is no first button and its
  // share is 0.
  const float mw = in.marks ? ui::text_size(ui::FontFamily::Semibold, 12, mark_label).x + 24 + 8 : 0;
  const float ew = ui::text_size(ui::FontFamily::Semibold, 12, export_label).x + 24;
  ImGui::SameLine();
  // Taking the larger value keeps the buttons from moving back over the counts in a narrow window.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - mw - ew));
  const ResultMenus menus = result_menus(s, in.marks);
  if (in.marks) {
    if (button(p, mark_label, "##mark_menu", !s.visible.empty(), false)) ImGui::OpenPopup("mark_popup");
    spots.mark_menu = centre_of_item();
    if (ImGui::BeginPopup("mark_popup")) {
      text_line(menus.marked_line, 12, p.text_secondary);
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6));
      ImGui::Separator();
      ImGui::PopStyleVar();
      if (ImGui::Selectable(tr("Mark all visible messages").c_str(), false,
                            menus.can_mark_all ? 0 : ImGuiSelectableFlags_Disabled))
        actions.marks = mark_visible(s, true, in.marks);
      spots.mark_all = centre_of_item();
      if (ImGui::Selectable(tr("Clear marks on visible messages").c_str(), false,
                            menus.can_clear ? 0 : ImGuiSelectableFlags_Disabled))
        actions.marks = mark_visible(s, false, in.marks);
      spots.clear_marks = centre_of_item();
      ImGui::EndPopup();
    }
    ImGui::SameLine(0, 8);
  }
  if (button(p, export_label, "##export_menu", !s.visible.empty() && !s.exporting, false))
    ImGui::OpenPopup("export_popup");
  spots.export_menu = centre_of_item();
  if (ImGui::BeginPopup("export_popup")) {
    // The marked hits when any is marked, else every shown one.
    text_line(menus.export_heading, 12, p.text_secondary);
    ImGui::Separator();
    // The first field says whether the marked hits or the shown ones are meant, the second whether
    // the output is a PST (true) or EML files (false). The heading and tooltips come from the same
    // `menus`, so what the user reads and what is requested agree.
    if (ImGui::Selectable(tr("Outlook PST").c_str())) actions.export_hits = ExportRequest{menus.export_marked, true};
    spots.export_pst = centre_of_item();
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", menus.export_label.c_str());
    if (ImGui::Selectable(tr("EML files").c_str())) actions.export_hits = ExportRequest{menus.export_marked, false};
    spots.export_eml = centre_of_item();
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", menus.export_label.c_str());
    ImGui::EndPopup();
  }
  ImGui::Dummy(ImVec2(1, 8));
  // The export row: its status, Stop while it runs.
  if (s.exporting) {
    ImGui::AlignTextToFramePadding();
    text_line(s.export_status, 11, p.text_secondary);
    ImGui::SameLine(0, 12);
    if (button(p, tr("Stop export"), "##stop_export", true, false)) actions.stop_export = true;
    spots.stop_export = centre_of_item();
  } else if (!s.export_status.empty() && s.last_export) {
    // A finished export: its line and the output to open.
    ImGui::AlignTextToFramePadding();
    text_line(s.export_status, 11, p.text_secondary);
    ImGui::SameLine(0, 12);
    if (button(p, tr("Open output"), "##open_export_output", true, false)) actions.open_output = true;
    spots.open_output = centre_of_item();
  } else if (!s.export_status.empty()) {
    wrapped_line(s.export_status, 11, p.text_secondary);
  }
  // The filter card and the View menu.
  const float fw = std::max(width - 275, 160.0f);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, c(p.surface));
  ImGui::PushStyleColor(ImGuiCol_Border, c(alpha(p.text_secondary, 0.45f)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 8));
  text_box("##result_filter", tr("Filter messages in these results…"), s.result_filter, std::max(fw - 96, 60.0f));
  spots.filter = centre_of_item();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  ImGui::SameLine(0, 4);
  if (button(p, "×", "##clear_filter", !s.result_filter.empty(), false, ImVec2(32, 32))) s.result_filter.clear();
  spots.clear_filter = centre_of_item();
  // The clear button is disabled while the filter is empty, and ImGui reports no hover on disabled
  // items unless asked to.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", tr("Clear result filter").c_str());
  ImGui::SameLine(0, 12);
  ImGui::SetNextItemWidth(200);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 8));
  if (ImGui::BeginCombo("##archive_sort", tr(sort_menu_label(s)).c_str())) {
    for (std::size_t i = 0; i < kSortEntryCount; ++i) {
      const SortEntry& e = kSortEntries[i];
      if (ImGui::Selectable(tr(e.label).c_str(), sort_entry_chosen(s, e))) choose_sort(s, e.order, e.ascending);
      spots.sort_items[i] = centre_of_item();
    }
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6));
    ImGui::Separator();
    ImGui::PopStyleVar();
    // The checkbox works on a copy so that the change goes through choose_sort, like the entries
    // above, instead of being written straight to oldest_first.
    bool ascending = s.oldest_first;
    if (ImGui::Checkbox(tr("Ascending order").c_str(), &ascending)) choose_sort(s, s.order, ascending);
    spots.sort_ascending = centre_of_item();
    ImGui::Separator();
    if (ImGui::Selectable(tr("Comfortable spacing").c_str(), !s.compact_rows)) s.compact_rows = false;
    if (ImGui::Selectable(tr("Compact spacing").c_str(), s.compact_rows)) s.compact_rows = true;
    ImGui::EndCombo();
  }
  ImGui::PopStyleVar();
  spots.view_menu = centre_of_item();
}

// Draws only the rows the scroll position shows, each as an invisible button with its box and
// texts painted over it. Clicks are collected as requests and carried out after the loop, so marks
// and selection stay the same while the rows of one frame are drawn.
void draw_rows(FindState& s, const FindWindowInput& in, FindActions& actions, FindSpots& spots, float width,
               float height) {
  const ui::ThemePalette& p = *in.palette;
  const std::string count = uicore::translate_count(s.visible.size(), "{n} result", "{n} results");
  text_line(count, 15, p.text, ui::FontFamily::Semibold);
  ui::record_last_item(count);
  if (s.visible.empty()) {
    ImGui::Dummy(ImVec2(1, 42));
    const std::string_view title = s.running ? translatable("Searching your archive...")
                        : !s.last_query.empty() ? translatable("No matching messages")
                                                : translatable("Follow a name, phrase or address.");
    const std::string_view line = s.running ? translatable("Results will appear here as messages are scanned.")
                                 : translatable("Choose the fields above and search across every folder.");
    text_line(tr(title), 18, p.text, ui::FontFamily::Semibold);
    wrapped_line(tr(line), 13, p.text_secondary);
    return;
  }
  const float row_h = s.compact_rows ? 70.0f : 94.0f;
  ImGui::BeginChild("##archive_results", ImVec2(width, std::max(height - 30, 60.0f)), false);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float inner_w = ImGui::GetContentRegionAvail().x;
  std::optional<std::size_t> anchor_req, toggle_req, range_req, select_req;
  std::optional<HitRef> open_req;
  ImGuiListClipper clipper;
  s.rows_drawn.clear();
  // The step must equal what a row really takes up, the button's height plus ImGui's item spacing.
  // If the two differed, the clipper would pick the wrong rows and the scroll length would be off.
  clipper.Begin(static_cast<int>(s.visible.size()), row_h + ImGui::GetStyle().ItemSpacing.y);
  while (clipper.Step()) {
    for (int pos = clipper.DisplayStart; pos < clipper.DisplayEnd; ++pos) {
      const std::size_t index = s.visible[pos];
      // A row whose texts are not kept shows its kept fields until a job
      // has made them again.
      const SearchHit* kept = hit_texts(s, index);
      // Only rows on screen are asked for, so scrolling through a long list does not request texts
      // for every hit. Until they arrive the subject is drawn as an ellipsis, which keeps it apart
      // from a message that has no subject.
      if (!kept) s.rows_wanted.push_back(index);
      s.rows_drawn.push_back(index);
      const SearchHit h = kept ? *kept : s.hits->kept_fields(index);
      const ImVec2 a = ImGui::GetCursorScreenPos();
      ImGui::PushID(pos);
      ImGui::InvisibleButton("##row", ImVec2(inner_w, row_h));
      const bool hovered = ImGui::IsItemHovered();
      // A click counts on the press, so the second press of a double click is a click as well: the
      // row is selected and the message opened in the same frame.
      const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
      const bool dbl = hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
      ImGui::PopID();
      // The selection is compared by folder and node and not by position, so it stays on its
      // message when a filter or another order moves the rows.
      const bool selected = s.selected && s.selected->folder_ref == h.folder_ref && s.selected->node_id == h.node_id;
      const ImVec2 b(a.x + inner_w, a.y + row_h);
      if (selected) {
        dl->AddRectFilled(a, b, c(p.accent_soft), 6);
        dl->AddRectFilled(a, ImVec2(a.x + 3, b.y), c(p.accent));
      } else if (hovered) {
        dl->AddRectFilled(a, b, c(p.surface_raised), 6);
      }
      // The mark box.
      const ImVec2 box(a.x + 12, a.y + 14);
      const bool marked = in.marks && marks::is_marked(*in.marks, h.node_id);
      if (in.marks) {
        dl->AddRect(box, ImVec2(box.x + 16, box.y + 16), c(p.border_strong), 3, 0, 1.5f);
        if (marked) {
          dl->AddRectFilled(box, ImVec2(box.x + 16, box.y + 16), c(p.accent), 3);
          dl->AddLine(ImVec2(box.x + 4, box.y + 8), ImVec2(box.x + 7, box.y + 12), c(p.bg), 2);
          dl->AddLine(ImVec2(box.x + 7, box.y + 12), ImVec2(box.x + 13, box.y + 4), c(p.bg), 2);
        }
      }
      const float tx = a.x + (in.marks ? 40 : 14);
      const float right = b.x - 10;
      // Long subjects and snippets are cut at the row's right edge and do not run into the mark
      // box. The matching pop comes after the last text of the row.
      dl->PushClipRect(ImVec2(tx, a.y), ImVec2(right, b.y), true);
      const std::string subject = !kept ? "…" : h.subject.empty() ? tr("(No subject)") : printable(h.subject);
      ui::draw_text(dl, ui::FontFamily::Semibold, 14, ImVec2(tx, a.y + 10), c(p.text), subject);
      ui::draw_text(dl, ui::FontFamily::Proportional, 12, ImVec2(tx, a.y + 32), c(p.text_secondary),
                    printable(h.sender) + "  /  " + printable(h.folder));
      if (!s.compact_rows)
        ui::draw_text(dl, ui::FontFamily::Proportional, 12, ImVec2(tx, a.y + 52), c(p.text), printable(h.snippet));
      // A received time of 0 means no date is known, and the last part is left empty.
      const std::string meta = tr(archive_search::hit_badge_label(h.badge)) + "  /  " + printable(h.term) + "  /  " +
                               (h.received ? uicore::format_filetime_display(h.received, in.display_zone) : "");
      ui::draw_text(dl, ui::FontFamily::Proportional, 11, ImVec2(tx, b.y - 20), c(p.accent), meta);
      dl->PopClipRect();
      // The three lists grow together, one entry for each row drawn. Entry 0 is the first row
      // drawn and not result 0, so row_positions gives the shown position that belongs to it.
      spots.rows.push_back({a.x + inner_w / 2, a.y + row_h / 2});
      spots.row_positions.push_back(static_cast<std::size_t>(pos));
      spots.boxes.push_back({box.x + 8, box.y + 8});
      if (clicked) {
        const ImVec2 m = ImGui::GetIO().MousePos;
        // The box is 16 wide but takes clicks 5 further out on every side. For a box at x = 112
        // that is 107 to 133, which makes a small target easier to hit.
        const bool in_box = in.marks && m.x >= box.x - 5 && m.x <= box.x + 21 && m.y >= box.y - 5 && m.y <= box.y + 21;
        const bool shift = ImGui::GetIO().KeyShift, ctrl = ImGui::GetIO().KeyCtrl;
        if (in_box) {
          // A shift click leaves the anchor where it was, so a further shift click measures its
          // range from the same row. A plain or ctrl click moves the anchor to its own row.
          if (shift) range_req = pos;
          else {
            toggle_req = pos;
            anchor_req = pos;
          }
        } else if (shift) {
          range_req = pos;
        } else if (ctrl) {
          toggle_req = pos;
          anchor_req = pos;
        } else {
          select_req = pos;
          anchor_req = pos;
        }
      }
      if (dbl) open_req = HitRef{h.folder_ref, h.node_id};
    }
  }
  ImGui::EndChild();
  // The requests, in order: anchor, toggle, range, select, open.
  auto add = [&](MarkOutcome m) {
    actions.marks.changed += m.changed;
    for (auto& l : m.custody) actions.marks.custody.push_back(std::move(l));
  };
  if (toggle_req) add(toggle_hit_mark(s, *toggle_req, in.marks));
  if (range_req) add(mark_hit_range(s, *range_req, in.marks));
  if (anchor_req) s.mark_anchor = *anchor_req;
  if (select_req) select_position(s, *select_req);
  if (open_req) actions.jump = open_req;
}

void draw_preview(FindState& s, const FindWindowInput& in, FindActions& actions, FindSpots& spots, float height) {
  form::PreviewPane pane;
  pane.chosen = s.selected.has_value();
  // A preview that still belongs to the previously selected message is held back, so its text
  // never appears under the new selection.
  if (s.selected && s.preview && s.preview->node_id == s.selected->node_id) pane.message = &*s.preview;
  // Counts as loading both while a load is under way and while one is still due, which covers the
  // frames between a selection and the start of its load.
  pane.loading = s.preview_events.has_value() || preview_to_load(s).has_value();
  // The terms are taken from the form as it stands now and not from the query that produced the
  // results.
  for (const auto& t : archive_search::collect_search_terms(s.input)) pane.terms.push_back(t);
  pane.display_zone = in.display_zone;
  pane.key = "find:";
  form::PreviewSpots at;
  // The pane must stay on the left of the &&: it does the drawing, and with the operands swapped
  // nothing would be drawn while no message is selected.
  if (form::search_preview_pane(*in.palette, pane, s.preview_view, height, at) && s.selected) actions.jump = *s.selected;
  spots.open_in_viewer = {at.open.x, at.open.y};
  spots.text_view = {at.text_view.x, at.text_view.y};
  spots.formatted_view = {at.formatted_view.x, at.formatted_view.y};
}

void draw_options_window(FindState& s, const ui::ThemePalette& p, FindSpots& spots) {
  // A running search hides the window without clearing options_open, so it comes back when the
  // search ends.
  if (s.running || !s.options_open) return;
  ImGui::SetNextWindowSize(ImVec2(400, 0), ImGuiCond_FirstUseEver);
  // It opens under its button, each time it appears.
  if (s.options_x > 0 || s.options_y > 0) ImGui::SetNextWindowPos(ImVec2(s.options_x, s.options_y), ImGuiCond_Appearing);
  bool open = true;
  // Only the part after ### makes up the window's ID, so a translated title still names the same
  // window.
  if (ImGui::Begin((tr("Search options") + "###search_options_window").c_str(), &open,
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse)) {
    text_line(tr("Look for your words in"), 13, p.text, ui::FontFamily::Semibold);
    ImGui::Checkbox(tr("Subject lines").c_str(), &s.options.subject);
    spots.option_boxes[0] = centre_of_item();
    ImGui::Checkbox(tr("Sender and recipients").c_str(), &s.options.from_to);
    spots.option_boxes[1] = centre_of_item();
    ImGui::Checkbox(tr("Message text").c_str(), &s.options.body);
    spots.option_boxes[2] = centre_of_item();
    ImGui::Checkbox(tr("Attachment names").c_str(), &s.options.attach);
    spots.option_boxes[3] = centre_of_item();
    text_line(tr("Attachment contents are not searched."), 11, p.text_secondary);
    if (s.input.syntax == QuerySyntax::Advanced)
      text_line(tr("Advanced queries do not include stored audio transcripts."), 11, p.text_secondary);
    ImGui::Separator();
    if (ImGui::CollapsingHeader(tr("Advanced options").c_str())) {
      bool regex = s.input.syntax == QuerySyntax::Regex;
      // Unticking goes to Keywords and not back to what was chosen before: Advanced, then ticked,
      // then unticked, ends as Keywords.
      if (ImGui::Checkbox(tr("Use a regular expression").c_str(), &regex))
        s.input.syntax = regex ? QuerySyntax::Regex : QuerySyntax::Keywords;
      text_line(tr("Search using a technical pattern, such as invoice\\s+\\d+."), 11, p.text_secondary);
    }
    if (button(p, tr("Reset options"), "##reset_options", true, false)) reset_search_options(s);
    ImGui::SameLine(0, 8);
    if (button(p, tr("Done"), "##options_done", true, true)) open = false;
    spots.options_done = centre_of_item();
  }
  // ImGui needs End after every Begin, also when Begin returns false because the window is
  // collapsed or hidden, so it stands outside the if.
  ImGui::End();
  // Done and the title bar's close button both arrive here through `open`.
  if (!open) s.options_open = false;
}

}  // namespace

void draw_find_window(FindState& s, const FindWindowInput& in, FindActions& actions, FindSpots& spots) {
  // Cleared first, so a control that is not drawn in this frame keeps the zero place, and the row
  // lists do not pile up from frame to frame.
  spots = FindSpots{};
  const ui::ThemePalette& p = *in.palette;
  // Finished previews and export news are taken in before anything is drawn, so this frame already
  // shows them.
  take_preview_event(s);
  take_export_events(s);
  // The list's keys act only while no text box holds the keyboard.
  if (in.keys && !s.visible.empty()) {
    const ui::ListNavReading read = ui::read_list_nav_keys(ui::current_key_frame());
    ListKeys keys;
    keys.shift = read.shift;
    for (ui::ListNavCommand k : read.commands) keys.commands.push_back(static_cast<ListCommand>(k));
    // The keys act on the visible list left by the previous frame, the one the user was looking
    // at, and so come before the refresh.
    MarkOutcome m = apply_list_keys(s, keys, in.marks);
    actions.marks.changed += m.changed;
    for (auto& l : m.custody) actions.marks.custody.push_back(std::move(l));
  }
  refresh_visible_hits(s);
  const float width = ImGui::GetContentRegionAvail().x;
  // Header.
  ImGui::AlignTextToFramePadding();
  text_line(tr("Find in Archive"), 22, p.text, ui::FontFamily::Semibold);
  const std::string close = tr("Close");
  const std::string recent =
      uicore::translate_fill("Recent searches ({p0})", {{"p0", std::to_string(s.recent.size())}}) + "  ▾";
  // Both header buttons are measured with their label plus 24 of padding, to place them at the
  // right edge. `recent` has to match the label draw_recent_menu builds, or the row would no
  // longer end there.
  const float cw = ui::text_size(ui::FontFamily::Semibold, 12, close).x + 24;
  const float rw = ui::text_size(ui::FontFamily::Semibold, 12, recent).x + 24;
  ImGui::SameLine(std::max(0.0f, ImGui::GetContentRegionMax().x - cw - rw - 8));
  draw_recent_menu(s, p, actions, spots);
  ImGui::SameLine(0, 8);
  if (button(p, close, "##close_find", true, false)) actions.close = true;
  spots.close = centre_of_item();
  ImGui::Dummy(ImVec2(1, 8));
  // The form, or the progress card while a search runs.
  if (s.running) draw_progress_card(s, in, actions, spots, width);
  else draw_form(s, in, actions, spots, width);
  if (!in.archive_open && !s.running)
    text_line(tr("Open a PST or OST first to search inside it."), 12, p.warning);
  if (!s.outcome.empty()) wrapped_line(s.outcome, 12, s.outcome_warning ? p.warning : p.text_secondary);
  if (s.limit_reached) text_line(tr("Only the first 1,000,000 matches are kept."), 12, p.warning);
  ImGui::Dummy(ImVec2(1, 8));
  // prepare_start has just worked on the state, so the list is brought into line before the header
  // below reads its counts.
  if (actions.start) refresh_visible_hits(s);
  draw_results_header(s, in, actions, spots, width);
  refresh_visible_hits(s);  // a changed filter or order shows in the same frame
  ImGui::Dummy(ImVec2(1, 8));
  // The split: results left, preview right.
  const float h = ImGui::GetContentRegionAvail().y;
  const float d = std::min(width, 16.0f);
  // Static, so the split is kept between frames and when the window is closed and opened again,
  // but not after the program ends.
  static float ratio = 0.46f;
  // The share applies to the width without the divider: 1016 leaves 1000, and 0.46 of it gives the
  // results 460.
  const float left_w = std::max(width - d, 0.0f) * ratio;
  ImGui::BeginChild("##results_left", ImVec2(left_w, h), false);
  draw_rows(s, in, actions, spots, left_w, h);
  ImGui::EndChild();
  ImGui::SameLine(0, 0);
  ImGui::InvisibleButton("##archive_workspace_split", ImVec2(d, h));
  const bool active = ImGui::IsItemActive(), hovered = ImGui::IsItemHovered();
  // The mouse movement is added to the left width and turned back into a share: from 460, a move
  // of 10 gives 470 / 1000 = 0.47. The limits keep 30 percent for either side, and the width test
  // prevents a division by zero.
  if (active && width > d) ratio = std::clamp((left_w + ImGui::GetIO().MouseDelta.x) / (width - d), 0.3f, 0.7f);
  if (active || hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  const ImVec2 ia = ImGui::GetItemRectMin();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(ia.x + d / 2, ia.y), ImVec2(ia.x + d / 2, ia.y + h),
                                      c(active || hovered ? p.accent : p.border), 1);
  ImGui::SameLine(0, 0);
  ImGui::BeginChild("##results_preview", ImVec2(0, h), false);
  draw_preview(s, in, actions, spots, h);
  ImGui::EndChild();
  // Drawn after both panes are closed with EndChild, as a window of its own and not as part of the
  // preview.
  draw_options_window(s, p, spots);
}

}  // namespace halvoren::find_in_archive
