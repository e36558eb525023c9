#include "src/features/cross_search/view/cross_window.hpp"
#include "src/features/find_in_archive/view/form_parts.hpp"

#include <imgui.h>

#include <algorithm>

#include "lib/platform/utf.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/palette.hpp"
#include "lib/ui/theme.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::cross_search {

namespace {

namespace as = archive_search;

std::string tr(std::string_view key) { return std::string(uicore::translate(key)); }
ImU32 c(ui::Rgba r) { return ui::col(r); }
CrossSpots::Spot centre_of_item() {
  const find_in_archive::form::Centre m = find_in_archive::form::centre_of_item();
  return {m.x, m.y};
}
using find_in_archive::form::button;
using find_in_archive::form::text_box;
// Cards and notices wrap at the window's edge.
void text_line(const std::string& t, float size, ui::Rgba colour, ui::FontFamily fam = ui::FontFamily::Proportional) {
  find_in_archive::form::wrapped_line(t, size, colour, fam);
}
std::string printable(std::string t) {
  for (char& ch : t)
    if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
  return t;
}

// A card: its content drawn over a rounded panel as tall as the content.
struct Card {
  ImDrawList* dl;
  ImVec2 top;
  float width;
};
Card card_begin(const ui::ThemePalette&) {
  Card k{ImGui::GetWindowDrawList(), ImGui::GetCursorScreenPos(), ImGui::GetContentRegionAvail().x};
  k.dl->ChannelsSplit(2);
  k.dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(k.top.x + 16, k.top.y + 12));
  ImGui::BeginGroup();
  ImGui::PushItemWidth(k.width - 32);
  return k;
}
void card_end(const ui::ThemePalette& p, const Card& k) {
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + 12;
  k.dl->ChannelsSetCurrent(0);
  k.dl->AddRectFilled(k.top, ImVec2(k.top.x + k.width, bottom), c(p.surface), 8);
  k.dl->AddRect(k.top, ImVec2(k.top.x + k.width, bottom), c(p.border), 8);
  k.dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(k.top.x, bottom));
  ImGui::Dummy(ImVec2(k.width, 0));
}

void draw_archives_card(CrossSearchWorkspace& ws, const ui::ThemePalette& p, CrossActions& actions, CrossSpots& spots) {
  const Card card = card_begin(p);
  const std::string heading =
      ws.archives.empty() ? tr("Start with your archives")
                          : uicore::translate_fill("{count} archives selected", {{"count", std::to_string(selected_count(ws))}});
  text_line(heading, 14, p.text, ui::FontFamily::Semibold);
  ImGui::SameLine(card.width - 32 - 150);
  if (button(p, tr("+  Add archives"), "##xpst_add", true, false, ImVec2(150, 28))) actions.add_archives = true;
  spots.add_archives = centre_of_item();
  if (ws.archives.empty())
    text_line(tr("Choose multiple PST files together. Search across them and keep every result linked to its source."),
              12, p.text_secondary);
  for (const auto& a : ws.archives) {
    text_line(printable(a.name) + "  ·  " +
                  uicore::translate_fill("{p0} indexed messages", {{"p0", std::to_string(a.entries.size())}}),
              11, p.text_secondary);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", platform::sanitize_utf8(a.path.string()).c_str());
  }
  if (!ws.preparing.empty()) {
    ImGui::Dummy(ImVec2(1, 5));
    std::uint64_t indexed = 0;
    for (const auto& j : ws.preparing) indexed += j.indexed;
    text_line(uicore::translate_fill("Preparing {p0} archives…", {{"p0", std::to_string(ws.preparing.size())}}) +
                  "  ·  " + uicore::format_thousands(indexed),
              12, p.text_secondary);
    ImGui::SameLine();
    if (button(p, tr("Stop preparing"), "##xpst_stop_prep", true, false, ImVec2(0, 24), 11)) actions.stop_preparing = true;
  }
  if (!ws.add_failures.empty()) {
    ImGui::Dummy(ImVec2(1, 4));
    ImGui::PushStyleColor(ImGuiCol_Text, c(p.warning));
    const std::string title =
        uicore::translate_fill("{p0} archives could not be added", {{"p0", std::to_string(ws.add_failures.size())}});
    const bool shown = ImGui::TreeNodeEx("##xpst_failures", ImGuiTreeNodeFlags_None, "%s", title.c_str());
    ImGui::PopStyleColor();
    if (shown) {
      for (const auto& f : ws.add_failures) text_line(printable(f), 11, p.text_secondary);
      ImGui::TreePop();
    }
  }
  card_end(p, card);
}

void draw_search_card(CrossSearchWorkspace& ws, const ui::ThemePalette& p, CrossActions& actions, CrossSpots& spots) {
  const Card card = card_begin(p);
  text_line(tr("What are you looking for?"), 12, p.text, ui::FontFamily::Semibold);
  const float w = card.width - 32;
  const std::string go = tr("Search archives  →");
  const float go_width = std::max(220.0f, ui::text_size(ui::FontFamily::Semibold, 14, go).x + 40);
  const bool enter =
      text_box("##xpst_query", tr("Subjects, senders or recipients"), ws.keyword_input.text, w - go_width - 10);
  spots.query = centre_of_item();
  ImGui::SameLine();
  if (button(p, go, "##xpst_go", can_search(ws), true, ImVec2(go_width, 48), 14)) actions.search = true;
  spots.search_button = centre_of_item();
  if (enter) actions.search = true;
  text_line(tr("Searches the quick index of every selected archive: subjects, senders and recipients."), 11,
            p.text_secondary);
  card_end(p, card);
}

void draw_results(CrossSearchWorkspace& ws, const CrossWindowInput& in, CrossActions& actions, CrossSpots& spots) {
  const ui::ThemePalette& p = *in.palette;
  ImGui::Dummy(ImVec2(1, 8));
  text_line(tr("Search results"), 15, p.text, ui::FontFamily::Semibold);
  ImGui::SameLine();
  text_line(uicore::translate_fill("{shown} shown / {found} found", {{"shown", std::to_string(ws.visible_rows.size())},
                                                                       {"found", std::to_string(ws.results.size())}}),
            11, p.text_secondary);
  text_box("##xpst_filter", tr("Filter results..."), ws.result_filter,
           std::max(130.0f, ImGui::GetContentRegionAvail().x - 470));
  spots.filter = centre_of_item();
  ImGui::SameLine();
  if (button(p, tr("Export results  ▾"), "##xpst_export", !ws.visible_rows.empty() && !ws.export_running, false,
             ImVec2(0, 28)))
    ImGui::OpenPopup("##xpst_export_menu");
  spots.export_menu = centre_of_item();
  if (ImGui::BeginPopup("##xpst_export_menu")) {
    std::size_t marked = 0;
    for (std::size_t i : ws.visible_rows) marked += ws.marks.contains(cross_mark_key(ws.results[i]));
    const std::string visible_n = std::to_string(ws.visible_rows.size()), marked_n = std::to_string(marked);
    const int marked_flags = marked ? 0 : ImGuiSelectableFlags_Disabled;
    text_line(tr("Numbered EML files with manifest.csv and a .sha256 line each"), 12, p.text_secondary);
    if (ImGui::Selectable(uicore::translate_fill("Export {p0} visible messages", {{"p0", visible_n}}).c_str()))
      actions.export_results = CrossExportRequest{false, false};
    spots.export_visible = centre_of_item();
    if (ImGui::Selectable(
            uicore::translate_fill("Export {marked_count} marked messages", {{"marked_count", marked_n}}).c_str(),
            false, marked_flags))
      actions.export_results = CrossExportRequest{true, false};
    spots.export_marked = centre_of_item();
    ImGui::Separator();
    text_line(tr("One new PST with .sha256 and .manifest.csv beside it"), 12, p.text_secondary);
    if (ImGui::Selectable(uicore::translate_fill("Export {p0} visible messages into a PST", {{"p0", visible_n}}).c_str()))
      actions.export_results = CrossExportRequest{false, true};
    spots.export_visible_pst = centre_of_item();
    if (ImGui::Selectable(
            uicore::translate_fill("Export {marked_count} marked messages into a PST", {{"marked_count", marked_n}})
                .c_str(),
            false, marked_flags))
      actions.export_results = CrossExportRequest{true, true};
    spots.export_marked_pst = centre_of_item();
    ImGui::EndPopup();
  }
  if (ws.export_running) {
    ImGui::SameLine();
    if (button(p, tr("Stop"), "##xpst_stop_export", true, false, ImVec2(0, 28))) actions.stop_export = true;
  }
  if (!ws.export_status.empty()) text_line(ws.export_status, 11, p.text_secondary);
  refresh_cross_results_view(ws);
  if (in.keys && ws.selected_row && *ws.selected_row < ws.visible_rows.size()) {
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space)))
      toggle_cross_mark(ws.marks, cross_mark_key(ws.results[ws.visible_rows[*ws.selected_row]]));
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_DownArrow)) && *ws.selected_row + 1 < ws.visible_rows.size())
      ++*ws.selected_row;
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_UpArrow)) && *ws.selected_row > 0) --*ws.selected_row;
  }
  ImGui::PushStyleColor(ImGuiCol_ChildBg, c(p.surface));
  ImGui::BeginChild("##xpst_rows", ImVec2(0, 0), true);
  spots.rows.clear();
  spots.boxes.clear();
  ImGuiListClipper clip;
  clip.Begin(static_cast<int>(ws.visible_rows.size()), 58);
  while (clip.Step()) {
    for (int r = clip.DisplayStart; r < clip.DisplayEnd; ++r) {
      const std::size_t pos = static_cast<std::size_t>(r);
      const as::CrossSearchHit& h = ws.results[ws.visible_rows[pos]];
      ImGui::PushID(r);
      const ImVec2 top = ImGui::GetCursorScreenPos();
      const bool selected = ws.selected_row == pos;
      const CrossMarkKey key = cross_mark_key(h);
      bool marked = ws.marks.contains(key);
      if (ImGui::Checkbox("##mark", &marked)) set_cross_mark(ws.marks, key, marked);
      if (spots.boxes.size() <= pos) spots.boxes.resize(pos + 1);
      spots.boxes[pos] = centre_of_item();
      ImGui::SameLine();
      const ImVec2 text_top = ImGui::GetCursorScreenPos();
      if (ImGui::Selectable("##row", selected, ImGuiSelectableFlags_AllowDoubleClick,
                            ImVec2(ImGui::GetContentRegionAvail().x, 52))) {
        ws.selected_row = pos;
        if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) actions.open_result = ws.visible_rows[pos];
      }
      if (spots.rows.size() <= pos) spots.rows.resize(pos + 1);
      spots.rows[pos] = centre_of_item();
      (void)top;
      const ImVec2 row_top = text_top;
      ImDrawList* dl = ImGui::GetWindowDrawList();
      const std::string subject = h.subject.empty() ? tr("(no subject)") : printable(h.subject);
      ui::draw_text(dl, ui::FontFamily::Semibold, 13, ImVec2(row_top.x + 8, row_top.y + 4), c(p.text), subject);
      ui::draw_text(dl, ui::FontFamily::Proportional, 11, ImVec2(row_top.x + 8, row_top.y + 22), c(p.text_secondary),
                    printable(h.sender) + "  /  " + printable(h.archive_name) + "  /  " + printable(h.folder));
      ui::draw_text(dl, ui::FontFamily::Proportional, 11, ImVec2(row_top.x + 8, row_top.y + 37), c(p.accent),
                    std::string(as::cross_match_label(h.matched_field)) + "  /  " + printable(h.matched_term) +
                        (h.received ? "  /  " + uicore::format_filetime_display(h.received, in.display_zone) : ""));
      ImGui::PopID();
      ImGui::Dummy(ImVec2(1, 4));
    }
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

}  // namespace

void draw_cross_window(CrossSearchWorkspace& ws, const CrossWindowInput& in, CrossActions& actions, CrossSpots& spots) {
  const ui::ThemePalette& p = *in.palette;
  spots = CrossSpots{};
  text_line(tr("CONNECT YOUR EVIDENCE"), 10, p.accent, ui::FontFamily::Semibold);
  text_line(tr("R-IRI Search."), 28, p.text, ui::FontFamily::Semibold);
  text_line(tr("One search. Every selected archive. All on this computer."), 12, p.text_secondary);
  {
    const ImVec2 keep = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(ImGui::GetWindowContentRegionMax().x - 90, ImGui::GetWindowContentRegionMin().y));
    if (button(p, tr("Close"), "##xpst_close", true, false, ImVec2(90, 30))) actions.close = true;
    spots.close = centre_of_item();
    ImGui::SetCursorPos(keep);
  }
  ImGui::Dummy(ImVec2(1, 10));
  draw_archives_card(ws, p, actions, spots);
  ImGui::Dummy(ImVec2(1, 10));
  draw_search_card(ws, p, actions, spots);
  if (!ws.status_text.empty()) text_line(ws.status_text, 11, p.text_secondary);
  if (ws.query_error) text_line(*ws.query_error, 12, p.warning);
  if (result_limit_reached(ws)) text_line(tr("Result limit reached. Results are incomplete; narrow your search."), 12, p.warning);
  if (!ws.search_label.empty()) {
    for (const auto& a : ws.archives)
      if (a.entries.size() >= as::kQuickIndexCap) {
        text_line(tr("Indexed search covers at most 100,000 messages per archive."), 12, p.warning);
        break;
      }
  }
  if (ws.results.empty()) {
    ImGui::Dummy(ImVec2(1, 40));
    text_line(ws.search_label.empty() ? tr("Add archives, then search their subjects and people at once.")
                                      : tr("No results in the selected archives."),
              13, p.text_secondary);
    return;
  }
  draw_results(ws, in, actions, spots);
}

}  // namespace halvoren::cross_search
