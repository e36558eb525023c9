/*
 * Draws the threat workspace in immediate mode, rebuilding it from the workspace state on each
 * frame. threat_window_frame hosts the child window and show_threat_workspace picks what fills it:
 * a progress card, an introduction, or the results with their tiles, toolbar, skip list, finding
 * list and detail pane. Filter, toggles, sort order, marks and list cursor are changed in the
 * state at once, while scanning, exporting, closing and selecting are only asked for in the
 * WorkspaceRequests returned to the caller. The finding list works on positions in the cached
 * shown rows, which are turned into indexes of the full findings before a selection is requested.
 * Controls and texts are also recorded under ids that do not depend on the language, except those
 * that carry the drawn text.
 */
#include "src/features/threats/view/threat_window.hpp"

#include <imgui.h>

#include "lib/uicore/helpers.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "lib/ui/fonts.hpp"
#include "lib/ui/keyboard_readers.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::threats {

using threat_findings::ThreatSeverity;
using ui::col;
using ui::FontFamily;
using ui::Rgba;
using uicore::translate;
using uicore::translate_fill;
using uicore::translatable;

namespace {

std::string tr(std::string_view key) { return std::string(translate(key)); }

// Drawn texts are recorded as "text:{text}" for the window tests.
void text_line(FontFamily family, float size, Rgba colour, std::string_view text, float wrap = -1.f) {
  // The position is taken before the Dummy, which moves the cursor on. The Dummy reserves the
  // space in the layout and the text is then painted over it through the draw list.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 ts = ui::text_size(family, size, text, wrap);
  ImGui::Dummy(ImVec2(std::max(ts.x, 1.f), ts.y));
  // No wrapping is -1 for the measuring call and 0 for the drawing call, so any wrap that is not
  // positive is turned into 0 here.
  ui::draw_text(ImGui::GetWindowDrawList(), family, size, at, col(colour), text, wrap > 0 ? wrap : 0.f);
  // The test comes first so that the id string is built only while items are being recorded.
  if (ui::item_record_active()) ui::record_last_item("text:" + std::string(text));
}

void space(float points) { ImGui::Dummy(ImVec2(0, std::max(0.f, points - ImGui::GetStyle().ItemSpacing.y))); }

Rgba severity_colour(const ui::ThemePalette& p, ThreatSeverity v) {
  switch (v) {
    case ThreatSeverity::Critical: return p.danger;
    case ThreatSeverity::Warning: return p.warning;
    case ThreatSeverity::Info: return p.info;
  }
  // Reached only by a value outside the three enumerators, which then gets the informational
  // colour.
  return p.info;
}

ImVec4 vec(Rgba c) { return ImGui::ColorConvertU32ToFloat4(col(c)); }

// Indexed by the numeric value of ThreatSeverity, so the order must stay info, warning, critical.
// The finding rows translate the word, while the detail pane draws it as it stands here.
constexpr std::string_view kSeverityKeys[] = {translatable("info"), translatable("warning"), translatable("critical")};

// Shown while there are no results and no scan is running. A click only sets out.scan; the button
// is usable when scan_this_archive_enabled agrees.
void intro_card(const ui::ThemePalette& p, const WorkspaceInputs& in, WorkspaceRequests& out) {
  ui::FrameScope card(p.surface, p.border, 10, ImVec2(16, 16), ImVec2(16, 16), true);
  // The 32 is the card's 16 points of padding on both sides. The floor keeps the wrap positive in
  // a very narrow window, since text_line takes zero or less as no wrapping at all.
  const float wrap = std::max(ImGui::GetContentRegionAvail().x - 32, 100.f);
  text_line(FontFamily::Semibold, 22, p.text, tr("Know what is inside before opening it."), wrap);
  space(8);
  text_line(FontFamily::Proportional, 12, p.text,
            tr("Inspect PDF and Office attachments, archives, sender authentication, tracking, and active message "
               "content."),
            wrap);
  space(16);
  if (ui::workspace_button(p, tr("Scan this archive"), true, scan_this_archive_enabled(in)).clicked) out.scan = true;
  ui::record_last_item("threat_scan_this_archive");
}

void running_card(const ui::ThemePalette& p, const ThreatWorkspaceState& s) {
  const auto [done, total] = s.threat_progress;
  // Stays empty while the total is 0, which also avoids a division by zero. Otherwise 30 of 120
  // gives 0.25, and a count that runs past the total is held at 1.
  std::optional<float> fraction;
  if (total) fraction = static_cast<float>(std::min(1.0, static_cast<double>(done) / static_cast<double>(total)));
  ui::workspace_busy_card(p, tr("Inspecting messages and attachments"),
                          translate_fill("{done} of {total} messages checked · Local, static analysis",
                                         {{"done", std::to_string(done)}, {"total", std::to_string(total)}}),
                          fraction);
  ui::record_last_item("threat_busy");
  space(12);
  text_line(FontFamily::Proportional, 12, p.text_secondary,
            tr("Checking documents, archives, sender authentication, and active message content."),
            std::max(ImGui::GetContentRegionAvail().x, 100.f));
}

// `by` is indexed by severity value, so by[0] counts informational findings and by[2] critical
// ones; the tiles show them in the opposite order.
void tiles(const ui::ThemePalette& p, const ThreatScanResults& r, const std::array<std::uint64_t, 3>& by) {
  // Every item in one of three states: read to its end, read part-way by a
  // limit or a check that could not run (never clean), or not examined.
  const std::uint64_t partly = threat_findings::partly_examined_count(r);
  const std::uint64_t skipped = threat_findings::items_not_examined(r);
  // The last two tiles take the warning colour only when their count is not zero, so complete
  // coverage does not draw the eye.
  const std::vector<ui::StatTile> t = {
      {std::to_string(by[2]), tr("CRITICAL"), p.danger},
      {std::to_string(by[1]), tr("WARNINGS"), p.warning},
      {std::to_string(by[0]), tr("INFORMATIONAL"), p.info},
      {std::to_string(threat_findings::items_examined(r)), tr("ITEMS EXAMINED"), p.text},
      {std::to_string(partly), tr("PARTLY EXAMINED"), partly ? p.warning : p.text_secondary},
      {std::to_string(skipped), tr("NOT EXAMINED"), skipped ? p.warning : p.text_secondary}};
  ui::workspace_stat_row(p, t);
  if (ui::item_record_active()) {
    // These names run parallel to the tiles above and must keep their order. They are
    // untranslated, so three warnings are recorded as "threat_tile:WARNINGS=3" in any language.
    const std::string_view keys[] = {"CRITICAL",        "WARNINGS",        "INFORMATIONAL",
                                     "ITEMS EXAMINED",  "PARTLY EXAMINED", "NOT EXAMINED"};
    for (std::size_t i = 0; i < t.size(); ++i) ui::record_last_item("threat_tile:" + std::string(keys[i]) + "=" + t[i].value);
  }
  // What the figures count, so that a scan whose findings are all of
  // headers never reads as "nothing looked at", and every attachment is in
  // one of the three.
  text_line(FontFamily::Proportional, 11, p.text_secondary,
            translate_fill("Message headers: {h} · HTML bodies: {b} · Attachments: {a} examined, {p} partly "
                           "examined, {u} not examined",
                           {{"h", std::to_string(r.headers_examined)},
                            {"b", std::to_string(r.bodies_examined)},
                            {"a", std::to_string(r.examined)},
                            {"p", std::to_string(r.partly_examined)},
                            {"u", std::to_string(threat_findings::attachments_not_examined(r))}}),
            std::max(ImGui::GetContentRegionAvail().x, 100.f));
  space(6);
}

void marked_menu(ThreatWorkspaceState& s) {
  // ImGui takes the id from the part after ###, so the button keeps its identity when the
  // translated label changes.
  if (ImGui::Button((tr("Marked findings") + "  \xe2\x96\xbe###threat_marked").c_str()))
    ImGui::OpenPopup("threat_marked_menu");
  ui::record_last_item("threat_marked");
  if (ImGui::BeginPopup("threat_marked_menu")) {
    // Counts the whole mark set, not just the rows that pass the current filters; clearing empties
    // that same set.
    const std::string line = translate_fill("{p0} marked for the report",
                                            {{"p0", std::to_string(s.finding_list.marks.size())}});
    ImGui::TextUnformatted(line.c_str());
    ui::record_last_item("text:" + line);
    if (ImGui::Button(tr("Clear all marks").c_str())) {
      s.finding_list.marks.clear();
      ImGui::CloseCurrentPopup();
    }
    ui::record_last_item("threat_clear_marks");
    // EndPopup belongs inside the branch: ImGui allows it only after a BeginPopup that returned
    // true.
    ImGui::EndPopup();
  }
}

// Edits the view state in place, which is why results_view fetches the shown findings again after
// calling it. Export and rescan are left to the caller through `out`.
void toolbar(const ui::ThemePalette& p, ThreatWorkspaceState& s, WorkspaceRequests& out) {
  ui::FrameScope card(p.surface, p.border, 10, ImVec2(16, 12), ImVec2(16, 12), true);
  const float avail = ImGui::GetContentRegionAvail().x - 32;
  const std::string export_label = tr("Export findings"), again = tr("Scan again");
  // The room both buttons need: two label widths, the left and right frame padding of each, the
  // two gaps after the filter box and between the buttons, and 4 points to spare.
  const float buttons = ui::text_size(FontFamily::Proportional, 12, export_label).x +
                        ui::text_size(FontFamily::Proportional, 12, again).x + 4 * ImGui::GetStyle().FramePadding.x +
                        2 * ImGui::GetStyle().ItemSpacing.x + 4;
  // The filter box gives up at least 285 points and more when long translations widen the buttons.
  // With 900 available and buttons of 240 it gets min(615, 652) = 615; with buttons of 320 it gets
  // min(615, 572) = 572. It does not go below 80.
  const float filter_w = std::max(80.f, std::min(avail - 285.f, avail - buttons - 8));
  ui::workspace_filter_box(p, s.finding_filter, tr("Filter findings by file, message, or detection…"), filter_w);
  ui::record_last_item("threat_filter");
  ImGui::SameLine();
  if (ui::workspace_button(p, export_label, false, true).clicked) out.export_findings = true;
  ui::record_last_item("threat_export");
  ImGui::SameLine();
  if (ui::workspace_button(p, again, true, true).clicked) out.scan = true;
  ui::record_last_item("threat_scan_again");

  ImGui::AlignTextToFramePadding();
  text_line(FontFamily::Proportional, 11, p.text_secondary, tr("Show"));
  // Holds for the toggles, the sort combo with its list, and the marked menu. The matching
  // PopStyleColor follows marked_menu, and an early return between the two would leave the style
  // stack unbalanced.
  ImGui::PushStyleColor(ImGuiCol_Text, vec(p.text));
  // Each label is paired with a pointer to its flag in the state, so the checkbox writes the new
  // value there directly.
  const std::pair<std::string_view, bool*> toggles[] = {{translatable("Critical"), &s.show_critical},
                                                        {translatable("Warnings"), &s.show_warnings},
                                                        {translatable("Informational"), &s.show_informational}};
  for (const auto& [label, flag] : toggles) {
    ImGui::SameLine();
    // The id after ### is the untranslated label, so a change of language does not give the
    // checkbox a new identity.
    ImGui::Checkbox((tr(label) + "###threat_show_" + std::string(label)).c_str(), flag);
    ui::record_last_item("threat_show:" + std::string(label));
  }
  ImGui::SameLine(0, 14 + ImGui::GetStyle().ItemSpacing.x);
  ImGui::SetNextItemWidth(150);
  if (ImGui::BeginCombo("##threat_sort", tr(sort_column_label(s.finding_sort)).c_str())) {
    // Runs over the FindingSortColumn values 0 to 3 by number; a column added to the enum appears
    // here only when this bound is raised.
    for (int c = 0; c < 4; ++c) {
      const auto column = static_cast<FindingSortColumn>(c);
      if (ImGui::Selectable(tr(sort_column_label(column)).c_str(), s.finding_sort == column)) {
        s.finding_sort = column;
        // Picking a column starts it in ascending order, even when it is the column already in use
        // and was descending.
        s.finding_sort_ascending = true;
      }
      ui::record_last_item("threat_sort:" + std::string(sort_column_label(column)));
    }
    ImGui::Checkbox(tr("Ascending order").c_str(), &s.finding_sort_ascending);
    ui::record_last_item("threat_sort_ascending");
    ImGui::EndCombo();
  }
  ui::record_last_item("threat_sort");
  ImGui::SameLine();
  marked_menu(s);
  ImGui::PopStyleColor();
  // Zero means there is no scan time to show, so the line is left out.
  if (s.saved_scan_ms) {
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    // A saved scan shown again, or this run's end to the second (a scan
    // run again shows its own time even when its results are the same).
    text_line(FontFamily::Proportional, 10, p.text_secondary,
              s.saved_scan_restored
                  ? translate_fill("Saved scan · {when}", {{"when", saved_scan_when(s.saved_scan_ms)}})
                  : translate_fill("Scan finished · {when}", {{"when", scan_finished_when(s.saved_scan_ms)}}));
  }
}

void coverage(const ui::ThemePalette& p, const ThreatScanResults& r) {
  // With no skips not even the header is drawn.
  if (r.skips.empty()) return;
  const std::string head = translate_fill("{p0} items could not be examined - review coverage",
                                          {{"p0", std::to_string(threat_findings::items_not_examined(r))}});
  ImGui::PushStyleColor(ImGuiCol_Text, vec(p.warning));
  // The count is part of the visible label but not of the id, so the header stays open or closed
  // as the user left it when the number changes.
  const bool open = ImGui::CollapsingHeader((head + "###threat_coverage").c_str());
  // Popped before the rows, so that the warning colour tints the header alone.
  ImGui::PopStyleColor();
  ui::record_last_item("threat_coverage");
  if (ui::item_record_active()) ui::record_last_item("text:" + head);
  if (!open) return;
  const float step = kSkipRowHeight + ImGui::GetStyle().ItemSpacing.y;
  // The list grows with its rows up to 125 points and scrolls beyond that. If a step were 40, two
  // skips would take 80 and four would be held at 125 instead of 160.
  const float h = std::min(125.f, step * static_cast<float>(r.skips.size()));
  ImGui::BeginChild("##threat_skips", ImVec2(0, h), false);
  ImGuiListClipper clip;
  // Only rows in sight are drawn. The clipper works out positions from `step`, so each row must
  // advance by exactly that much: one Dummy of kSkipRowHeight plus the item spacing.
  clip.Begin(static_cast<int>(r.skips.size()), step);
  const float wrap = ImGui::GetContentRegionAvail().x;
  while (clip.Step())
    for (int i = clip.DisplayStart; i < clip.DisplayEnd; ++i) {
      const ScanSkip& k = r.skips[static_cast<std::size_t>(i)];
      const ImVec2 at = ImGui::GetCursorScreenPos();
      ImGui::Dummy(ImVec2(wrap, kSkipRowHeight));
      ImDrawList* dl = ImGui::GetWindowDrawList();
      const std::string first = uicore::mark_hidden_format_chars(k.filename) + " \xc2\xb7 " + k.message_label;
      const std::string reason = tr(k.reason);
      ui::draw_text(dl, FontFamily::Proportional, 12, ImVec2(at.x + 4, at.y + 2), col(p.text),
                    limit_line(first, row_line_limit(wrap, 12)));
      ui::draw_text(dl, FontFamily::Proportional, 11, ImVec2(at.x + 4, at.y + 20), col(p.warning),
                    limit_line(reason, row_line_limit(wrap, 11)));
      // The record keeps the full file name, message and translated reason, while the drawn lines
      // may have been cut to the row's width.
      if (ui::item_record_active()) ui::record_last_item("skip:" + first + "|" + reason);
    }
  // ImGui needs EndChild after each BeginChild, whatever BeginChild returned.
  ImGui::EndChild();
}

// Handles the keys, then draws the list and its clicks. shown.rows maps a list position to an
// index in the findings and shown.keys holds the mark key for the same position. The cursor counts
// in positions and out.selection in finding indexes. s.threat_results must be set.
void finding_rows(const ui::ThemePalette& p, ThreatWorkspaceState& s, const ShownFindings& shown,
                  WorkspaceRequests& out, float height) {
  const auto& findings = s.threat_results->findings;
  const float step = kFindingRowHeight + ImGui::GetStyle().ItemSpacing.y;
  // The keys first (while no text box holds the keyboard).
  bool scroll_to_cursor = false;
  // Keys count only when the window or one of its children has the focus and no text box wants
  // input, so typing in the filter does not move the cursor.
  if (!ImGui::GetIO().WantTextInput && !shown.rows.empty() && ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows)) {
    const ui::ListNavReading read = ui::read_list_nav_keys(ui::current_key_frame());
    // The commands are converted by number between two separate enums, so their values must agree;
    // the build stops if SelectAll or Up drifts apart.
    static_assert(static_cast<int>(ui::ListNavCommand::SelectAll) == static_cast<int>(ListNavCommand::SelectAll) &&
                  static_cast<int>(ui::ListNavCommand::Up) == static_cast<int>(ListNavCommand::Up));
    ListNavReading keys{{}, read.shift};
    for (const ui::ListNavCommand c : read.commands) keys.commands.push_back(static_cast<ListNavCommand>(c));
    if (!keys.commands.empty()) {
      // Page keys move by the whole rows that fit, and by at least one, so they still work in a
      // pane shorter than a row. If rows were 88 high, a height of 500 would give a page of 5.
      const std::size_t page = std::max<std::size_t>(1, static_cast<std::size_t>(height / kFindingRowHeight));
      const ListEffect e = apply_list_nav_keys(s.finding_list, keys, shown.keys, page);
      if (e.cursor_moved) {
        // The cursor is a list position and has to be looked up in shown.rows. With rows {7, 2,
        // 5}, cursor 2 requests finding 5.
        if (s.finding_list.cursor) out.selection = shown.rows[*s.finding_list.cursor];
        scroll_to_cursor = true;
      }
    }
  }
  // Returns before BeginChild, so no child is left open when the filters hide everything.
  if (shown.rows.empty()) {
    text_line(FontFamily::Proportional, 15, p.text_secondary, tr("No findings match these filters."));
    return;
  }
  ImGui::BeginChild("##threat_list", ImVec2(0, height), false);
  // Scrolling waits until the list child is current, because the ImGui scroll calls act on the
  // current window. It moves just far enough to show the row: with a step of 92, a view of 400 and
  // no scroll, cursor 6 spans 552 to 644, so the scroll becomes 244. A row already in full view
  // causes no movement.
  if (scroll_to_cursor && s.finding_list.cursor) {
    const float top = static_cast<float>(*s.finding_list.cursor) * step;
    const float view = ImGui::GetWindowHeight();
    if (top < ImGui::GetScrollY()) ImGui::SetScrollY(top);
    else if (top + step > ImGui::GetScrollY() + view) ImGui::SetScrollY(top + step - view);
  }
  ImGuiListClipper clip;
  clip.Begin(static_cast<int>(shown.rows.size()), step);
  const ImGuiIO& io = ImGui::GetIO();
  while (clip.Step())
    for (int row = clip.DisplayStart; row < clip.DisplayEnd; ++row) {
      const std::size_t r = static_cast<std::size_t>(row);
      const std::size_t index = shown.rows[r];
      const ScanFinding& f = findings[index];
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const float w = ImGui::GetContentRegionAvail().x;
      // Every row uses the label "##row"; the pushed row number is what makes their ids differ.
      ImGui::PushID(row);
      const bool clicked = ImGui::InvisibleButton("##row", ImVec2(w, kFindingRowHeight));
      const bool hovered = ImGui::IsItemHovered();
      ImGui::PopID();
      ui::record_last_item("threat_row:" + std::to_string(row));
      // selected_finding is optional, and an empty one equals no index, so no row is highlighted
      // then.
      const bool selected = s.selected_finding == index;
      // Marks are looked up by key rather than by position, so a row keeps its mark when sorting
      // or filtering moves it.
      const bool marked = s.finding_list.marks.contains(shown.keys[r]);
      ImDrawList* dl = ImGui::GetWindowDrawList();
      const ImVec2 end(at.x + w, at.y + kFindingRowHeight);
      Rgba soft = p.accent;
      soft.a = 40;
      dl->AddRectFilled(at, end, col(selected ? soft : p.surface), 8);
      dl->AddRect(at, end, col(selected ? p.accent : p.border), 8, 0, 1);
      const ImVec2 box_min(at.x + 10, at.y + 33), box_max(box_min.x + 22, box_min.y + 22);
      // The tick box is not a widget of its own but a part of the row button, found by testing the
      // mouse position. The right and bottom edges are excluded: for a row starting at x = 100 the
      // box takes 110 up to, but not including, 132.
      const bool in_box = io.MousePos.x >= box_min.x && io.MousePos.x < box_max.x && io.MousePos.y >= box_min.y &&
                          io.MousePos.y < box_max.y;
      ui::tick_box(dl, p, box_min, box_max, marked, false, hovered && in_box);
      // The box is no ImGui item, so its rectangle is recorded explicitly instead of through the
      // last item.
      if (ui::item_record_active()) ui::record_item_rect("threat_mark:" + std::to_string(row), box_min, box_max);
      // Each text is followed by its offset from the row's top and its font size. The colours
      // below run parallel to these four lines.
      const std::pair<std::string, std::pair<float, float>> lines[] = {
          {tr(kSeverityKeys[std::min<int>(static_cast<int>(f.item.severity), 2)]), {10, 10}},
          {tr(f.item.title), {29, 14}},
          {uicore::mark_hidden_format_chars(f.filename), {53, 11}},
          {f.message_label, {69, 10}}};
      const Rgba colours[] = {severity_colour(p, f.item.severity), p.text, p.text_secondary, p.text_secondary};
      for (int i = 0; i < 4; ++i) {
        const auto& [text, pos] = lines[i];
        ui::draw_text(dl, i == 1 ? FontFamily::Semibold : FontFamily::Proportional, pos.second,
                      ImVec2(at.x + 40, at.y + pos.first), col(colours[i]),
                      limit_line(text, row_line_limit(w, pos.second)));
      }
      if (clicked) {
        // A click in the box only flips the mark and leaves the selection alone. Elsewhere the
        // click goes to the list with its modifiers, Ctrl and Super counting as the same one, and
        // the row's finding is requested as the selection.
        if (in_box) {
          set_finding_mark(s.finding_list, shown.keys[r], !marked);
        } else {
          click_finding_row(s.finding_list, shown.keys, r, io.KeyCtrl || io.KeySuper, io.KeyShift);
          out.selection = index;
        }
      }
    }
  ImGui::EndChild();
}

void why_flagged(const ui::ThemePalette& p, const ScanFinding& f) {
  ui::FrameScope card(p.surface, p.border, 10, ImVec2(16, 16), ImVec2(16, 16), true);
  const float wrap = std::max(ImGui::GetContentRegionAvail().x - 32, 80.f);
  // Held at 2 so that a larger value cannot read past the end of kSeverityKeys.
  const int sev = std::min<int>(static_cast<int>(f.item.severity), 2);
  // The severity word stays English.
  text_line(FontFamily::Semibold, 10, severity_colour(p, f.item.severity), kSeverityKeys[sev]);
  text_line(FontFamily::Semibold, 23, p.text, tr(f.item.title), wrap);
  text_line(FontFamily::Proportional, 13, p.text_secondary, uicore::mark_hidden_format_chars(f.filename), wrap);
  space(12);
  text_line(FontFamily::Semibold, 10, p.accent, tr("WHY THIS WAS FLAGGED"));
  text_line(FontFamily::Proportional, 13, p.text, tr(f.item.detail), wrap);
  if (!f.item.location.empty()) {
    space(8);
    text_line(FontFamily::Proportional, 11, p.text_secondary, f.item.location, wrap);
  }
  if (!f.item.explanation.empty()) {
    std::string joined;
    // The separator goes in only once there is text before it, so two entries read "a · b" with no
    // dot at either end.
    for (const auto& l : f.item.explanation) joined += (joined.empty() ? "" : " \xc2\xb7 ") + tr(l);
    space(8);
    text_line(FontFamily::Proportional, 11, p.warning, joined, wrap);
  }
}

void message_context(const ui::ThemePalette& p, const ScanFinding& f, const ThreatWorkspaceState& s,
                     const ContextLoader& loader) {
  ui::FrameScope card(p.surface, p.border, 10, ImVec2(16, 16), ImVec2(16, 16), true);
  const float wrap = std::max(ImGui::GetContentRegionAvail().x - 32, 80.f);
  text_line(FontFamily::Semibold, 10, p.accent, tr("MESSAGE CONTEXT"));
  // Tested first, so a context still held in the state is not shown while another is loading.
  if (loader.loading) {
    text_line(FontFamily::Proportional, 12, p.text_secondary, tr("Loading…"));
    return;
  }
  // Without a loaded context the card falls back to the message label stored in the finding
  // itself.
  if (!s.message_context) {
    text_line(FontFamily::Proportional, 12, p.text, f.message_label, wrap);
    return;
  }
  for (const auto& [label, value] : *s.message_context) {
    text_line(FontFamily::Proportional, 10, p.text_secondary, context_label_display(label));
    text_line(FontFamily::Proportional, 12, p.text, context_value_display(value), wrap);
    space(6);
  }
}

void detail_pane(const ui::ThemePalette& p, const ThreatWorkspaceState& s, const ContextLoader& loader) {
  const auto& findings = s.threat_results->findings;
  // The index is checked against the current findings as well, so a selection past their end shows
  // the prompt instead of reading out of range.
  if (!s.selected_finding || *s.selected_finding >= findings.size()) {
    space(40);
    text_line(FontFamily::Semibold, 20, p.text, tr("Select a finding to investigate."));
    text_line(FontFamily::Proportional, 12, p.text_secondary,
              tr("Read the detection, supporting details, and message context here."),
              std::max(ImGui::GetContentRegionAvail().x, 80.f));
    return;
  }
  const ScanFinding& f = findings[*s.selected_finding];
  why_flagged(p, f);
  space(10);
  message_context(p, f, s, loader);
}

void results_view(const ui::ThemePalette& p, ThreatWorkspaceState& s, ShownFindingsCache& cache,
                  const ContextLoader& loader, WorkspaceRequests& out) {
  const ThreatScanResults& r = *s.threat_results;
  // The tiles need the severity counts before the toolbar is drawn, so the cache is asked here for
  // this purpose alone.
  tiles(p, r, cache.get(s).by_severity);
  toolbar(p, s, out);
  coverage(p, r);
  space(10);
  // Again after the toolbar, which may have changed the filter or a toggle.
  const ShownFindings& shown = cache.get(s);
  // The cursor follows the selection.
  std::optional<std::size_t> at;
  // Finds where the selected finding stands among the shown rows. With rows {7, 2, 5} and finding
  // 5 selected, the position is 2; a finding hidden by the filters has none.
  if (s.selected_finding) {
    const auto it = std::find(shown.rows.begin(), shown.rows.end(), *s.selected_finding);
    if (it != shown.rows.end()) at = static_cast<std::size_t>(it - shown.rows.begin());
  }
  if (at) {
    // The anchor moves only when the cursor does, so a range's start survives frames in which
    // nothing changed. The caller must put out.selection into s.selected_finding before the next
    // frame, or a cursor moved by a key is set back here to the old selection.
    if (s.finding_list.cursor != at) s.finding_list.cursor = s.finding_list.anchor = at;
  } else {
    s.finding_list.cursor.reset();
    s.finding_list.anchor.reset();
  }
  const float width = ImGui::GetContentRegionAvail().x;
  const float height = std::max(ImGui::GetContentRegionAvail().y, 1.f);
  // The list takes 45 percent less half of the 16-point gap, and the detail child's width of 0
  // means whatever remains. A width of 1000 gives 442 for the list, 16 for the gap and 542 for the
  // details.
  const float list_w = std::max(0.f, 0.45f * width - 8);
  ImGui::BeginChild("##threat_list_column", ImVec2(list_w, height), false, ImGuiWindowFlags_NoScrollbar);
  finding_rows(p, s, shown, out, ImGui::GetContentRegionAvail().y);
  ImGui::EndChild();
  ImGui::SameLine(0, 16);
  ImGui::BeginChild("##threat_detail", ImVec2(0, height), false);
  detail_pane(p, s, loader);
  ImGui::EndChild();
}

}  // namespace

ui::ThemePalette threat_workspace_palette(const ui::ThemePalette& theme) {
  // The investigation windows' seven colours, the lighter panel colour in
  // the raised-surface slot and the theme's own background.
  ui::ThemePalette p = ui::investigation_palette(theme);
  // Must come before the next line, which overwrites the investigation background that is being
  // saved here.
  p.surface_raised = p.bg;
  p.bg = theme.bg;
  return p;
}

WorkspaceRequests show_threat_workspace(const ui::ThemePalette& p, ThreatWorkspaceState& s,
                                        ShownFindingsCache& cache, const WorkspaceInputs& in,
                                        const ContextLoader& context) {
  WorkspaceRequests out;
  if (ui::workspace_page_header(p, tr("INSPECT BEFORE YOU TRUST"), tr("Scan threats."),
                                tr("Review suspicious content, understand the finding, and inspect the message behind "
                                   "it.")))
    out.close = true;
  // These two buttons concern the archive as a whole and appear only when the caller asks for
  // them, in any of the states below.
  if (in.archive_tools) {
    if (ui::workspace_button(p, tr("Archive summary"), false, archive_summary_enabled(in)).clicked)
      out.archive_summary = true;
    ImGui::SameLine();
    if (ui::workspace_button(p, tr("Create cleaned PST copies"), false, cleaned_copies_enabled(in)).clicked)
      out.cleaned_copies = true;
  }
  // Drawn above the state chosen below, so a failed scan's message can stand together with results
  // that are still held.
  if (s.threat_scan_error)
    text_line(FontFamily::Proportional, 12, p.warning,
              translate_fill("Scan failed: {error}", {{"error", tr(*s.threat_scan_error)}}),
              std::max(ImGui::GetContentRegionAvail().x, 100.f));
  if (s.scan_refusal && !s.threat_scan_running) {
    // A request that started nothing says why here, not only in the status
    // line behind this window.
    text_line(FontFamily::Proportional, 12, p.warning, s.scan_refusal->text(),
              std::max(ImGui::GetContentRegionAvail().x, 100.f));
    ui::record_last_item("threat_refusal");
  }
  // A running scan takes precedence, so results from an earlier one stay out of sight until it
  // ends. results_view is reached only with results present, which it relies on when it
  // dereferences them.
  if (s.threat_scan_running) {
    running_card(p, s);
  } else if (!s.threat_results) {
    intro_card(p, in, out);
  } else {
    results_view(p, s, cache, context, out);
  }
  return out;
}

WorkspaceRequests threat_window_frame(ui::GuiHost& host, const ui::ThemePalette& theme, ThreatWorkspaceState& s,
                                      ShownFindingsCache& cache, const WorkspaceInputs& in,
                                      const ContextLoader& context, bool focus) {
  WorkspaceRequests out;
  const ui::ThemePalette p = threat_workspace_palette(theme);
  // The lambda fills `out` by reference during this call. The return value tells that the window
  // itself was closed, apart from the page header's own close button.
  const bool closed = host.show_child(
      kThreatWindowKey, tr("Halvoren · Scan Threats"), {1440, 900, ui::ChildMinimum{720, 420}}, {16, 16, 14, 14},
      [&](const ui::ChildFrame&) {
        ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImGui::GetIO().DisplaySize, col(p.bg));
        out = show_threat_workspace(p, s, cache, in, context);
      });
  if (focus) host.focus_child(kThreatWindowKey);
  // Set after the drawing, because the lambda assigns the whole of `out` and would wipe a flag set
  // earlier. Both ways of closing end in the same request.
  if (closed) out.close = true;
  return out;
}

}  // namespace halvoren::threats
