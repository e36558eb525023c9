// The FOLDERS pane of the store view: the archive summary entry, the
// STORE block, the recovered-items entry and the folder tree with its
// internal folders grouped at the foot.
#include "src/features/store/view/store_pane_kit.hpp"

#include <imgui.h>

#include <algorithm>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/ui/detached_preview.hpp"
#include "lib/ui/hover_text.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/icons.hpp"
#include "lib/ui/clipboard.hpp"
#include "lib/ui/keyboard_readers.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/message/pst_source.hpp"
#include "src/evidence/model/layout_custody.hpp"
#include "src/evidence/model/list_marks.hpp"
#include "src/loose/model.hpp"
#include "src/message_view/view/body_views.hpp"

namespace halvoren::store_views {

using namespace pane_kit;

namespace {

// Folds an unfolded folder, unfolds a folded one.
void flip_expanded(std::set<std::size_t>& expanded, std::size_t folder) {
  if (!expanded.erase(folder)) expanded.insert(folder);
}

// Opening a folder from the tree also leaves the recovered-items view.
void open_folder_from_pane(browser::OpenEvidence& ev, StoreReader& reader, std::size_t index,
                           const StoreLayoutInput& in) {
  (void)reader;
  browser::open_evidence_folder(ev, index, in.custody);
}

// The top of the folder pane: archive summary, STORE block, heading.
// A store of the 4 KB page layout: the caption saying which reader drew
// it, with "Diagnostics…" (the node B-tree's own counts) at its right.
void draw_layout_caption(const ui::ThemePalette& p, StoreReader& reader) {
  const std::string caption = tr("Modern Outlook OST (native parser)");
  const std::string button = tr("Diagnostics…");
  const float left = ImGui::GetCursorPosX();
  const float w = ImGui::GetContentRegionAvail().x;
  const float bw = ImGui::CalcTextSize(button.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
  const float top = ImGui::GetCursorPosY();
  // The button first, at the right; the caption centred on its height.
  ImGui::SetCursorPos(ImVec2(left + std::max(0.f, w - bw), top));
  const bool clicked = ImGui::SmallButton(button.c_str());
  ui::record_last_item("Diagnostics…");
  const bool hovered = ImGui::IsItemHovered();
  const float bh = ImGui::GetItemRectSize().y;
  const float below = ImGui::GetCursorPosY();
  const float th = ui::text_size(ui::FontFamily::Proportional, 10.5f, caption).y;
  ImGui::SetCursorPos(ImVec2(left, top + std::max(0.f, (bh - th) / 2)));
  ui::elided_line(caption, ui::FontFamily::Proportional, 10.5f, p.text_secondary,
                  std::max(20.f, w - bw - ImGui::GetStyle().ItemSpacing.x), caption);
  ui::record_last_item("layout_caption");
  ImGui::SetCursorPos(ImVec2(left, std::max(below, ImGui::GetCursorPosY())));
  ImGui::Dummy(ImVec2(0, 4));
  if (clicked) reader.diagnostics_requested = true;
  if (hovered)
    ui::hover_text(tr("Counts straight from the file's node B-tree and folder contents tables."));
}

void draw_folder_pane_top(const ui::ThemePalette& p, browser::OpenEvidence& ev, StoreReader& reader) {
  if (browser::shows_4k_layout(ev)) draw_layout_caption(p, reader);
  // The archive tools are a window of their own: the card is drawn only
  // once the program has it.
  if (ev.follow_ups.archive_tools) {
    const ui::Response summary =
        ui::ui_action_card(p, ui::icon::kArrowArcLeft, tr("Archive summary"), false, false, 0, true);
    if (summary.hovered) ui::hover_text(tr("View attachment totals and archive tools"));
    if (summary.clicked && ev.path) ev.archive_tools_requested = true;
    reader.archive_summary_entry = {0, (summary.min.x + summary.max.x) / 2, (summary.min.y + summary.max.y) / 2};
  } else {
    reader.archive_summary_entry = {};
  }
  if (!ev.store_label.empty()) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float w = ImGui::GetContentRegionAvail().x;
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const float h = 10.5f + 12.5f + 3 * 6.0f;
    ImGui::Dummy(ImVec2(w, h));
    dl->AddRect(a, ImVec2(a.x + w, a.y + h), c(p.border), p.radius_md);
    text_at(dl, ImVec2(a.x + 8, a.y + 5), 10.5f, p.text_faint, tr("STORE"), ui::FontFamily::Semibold);
    ImGui::PushClipRect(a, ImVec2(a.x + w - 6, a.y + h), true);
    text_at(dl, ImVec2(a.x + 8, a.y + 5 + 10.5f + 5), 12.5f, p.text, ev.store_label);
    ImGui::PopClipRect();
    ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  }
  ui::ui_pane_heading(p, tr("FOLDERS"));
}

// The entry that switches the middle to the recovered items.
bool draw_recovered_entry(const ui::ThemePalette& p, const browser::OpenEvidence& ev, StoreReader& reader) {
  const bool on = ev.recovery_window_open;
  const std::string label = on ? "●  " + tr("VIEWING RECOVERED ITEMS") : "▶  " + tr("RECOVER DELETED ITEMS");
  // The label fits the pane's width: smaller, else cut with "…" and shown
  // whole on hover.
  const float width = ImGui::GetContentRegionAvail().x;
  const ui::FittedLine fitted = ui::fit_one_line(label, ui::FontFamily::Semibold, p.size_caption, 9.0f, width - 24);
  const std::vector<ui::StyledRun> runs = {
      {fitted.text, ui::FontFamily::Semibold, fitted.size, on ? p.bg : p.text, true}};
  const ui::Response r = ui::framed_button("##recovered_items", runs, on ? p.accent : p.surface_raised,
                                           on ? p.accent : p.border, 1.0f, ImVec2(width, 32), p.radius_md);
  ui::record_item_rect("button_line:" + fitted.text, r.min, r.max);
  reader.recovered_entry = {0, (r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2};
  if (r.hovered) {
    const std::string why = on ? tr("Showing carved / deleted items. Click any folder to return to the live tree.")
                               : tr("Carve deleted + purged messages from this file: 4 forensic methods with a live "
                                    "sector sweep.");
    ui::hover_text(fitted.cut ? label + "\n" + why : why);
  }
  return r.clicked;
}

// One row of the folder tree. Returns 1 when the row was clicked, 2 when
// its chevron was.
int draw_folder_row(const ui::ThemePalette& p, const browser::FolderEntry& f, bool has_children, bool expanded,
                    bool selected, std::size_t marked_here, bool dimmed) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const RowClaim row = claim_row(p, "##folder_row", kFolderRowHeight, selected);
  const ImVec2 a = row.min, b = row.max;
  const bool clicked = row.clicked, hovered = row.hovered;
  const float content = a.x + 12.0f * static_cast<float>(f.depth) + 8.0f;
  const float mid = a.y + kFolderRowHeight / 2;
  bool chevron_hit = false;
  if (has_children) {
    const std::string g = ui::icon_utf8(expanded ? ui::icon::kCaretDown : ui::icon::kCaretRight);
    const ImVec2 gs = ui::text_size(ui::icon_font_family(), 12, g);
    text_at(dl, ImVec2(content, mid - gs.y / 2), 12, p.text_faint, g, ui::icon_font_family());
    const float mx = ImGui::GetIO().MousePos.x;
    chevron_hit = mx >= content - 2 && mx < content + 14;
  }
  // The count at the right end; the name takes what is left.
  const auto count = browser::format_folder_count(f.message_count);
  float right = b.x - 6;
  if (count) {
    const ImVec2 cs = ui::text_size(ui::FontFamily::Proportional, 11, *count);
    text_at(dl, ImVec2(right - cs.x, mid - cs.y / 2), 11, p.text_faint, *count);
    right -= cs.x + 8;
  }
  // The marked badge: how many of the folder's messages are marked.
  if (marked_here > 0) {
    const std::string badge = browser::format_marked_badge(marked_here);
    const ImVec2 bs = ui::text_size(ui::FontFamily::Semibold, 10.5f, badge);
    const ImVec2 b0(right - bs.x - 10, mid - bs.y / 2 - 2), b1(right, mid + bs.y / 2 + 2);
    dl->AddRectFilled(b0, b1, c(ui::rgba_hex(0xFACC15FF)), (b1.y - b0.y) / 2);
    text_at(dl, ImVec2(b0.x + 5, mid - bs.y / 2), 10.5f, ui::Rgba{0, 0, 0, 255}, badge, ui::FontFamily::Semibold);
    right = b0.x - 6;
  }
  std::string name = f.name.empty() ? tr("(unnamed)") : ui::display_text(f.name);
  if (f.not_read) name += "  " + tr("(not read)");
  const float name_x = content + 16;
  ui::elide_text_to_width(dl, name_x, mid, name, ui::FontFamily::Proportional, 12.5f,
                          selected ? p.accent : (f.not_read ? p.warning : (dimmed ? p.text_faint : p.text)),
                          std::max(0.0f, right - name_x),
                          false);
  if (hovered && f.not_read) ui::hover_text(*f.not_read);
  if (!clicked) return 0;
  return chevron_hit ? 2 : 1;
}

}  // namespace

// The FOLDERS pane. Returns true when a folder row was clicked.
bool pane_kit::draw_folder_pane(const ui::ThemePalette& p, browser::OpenEvidence& ev, StoreReader& reader,
                                const StoreLayoutInput& in) {
  bool clicked = false;
  draw_folder_pane_top(p, ev, reader);
  reader.recovered_entry = {};
  // The recovered-items entry is drawn only once deleted-item recovery is
  // in the program.
  if (ev.state == browser::PstOpenState::StoreOpen && ev.follow_ups.recovery && draw_recovered_entry(p, ev, reader)) {
    // The Data Recovery window opens: no folder, no message; the recovery
    // feature takes the request (and starts a run when there is none).
    ev.view.selected_folder.reset();
    ev.view.selected_message.reset();
    ev.view.message_rows.clear();
    ev.view.loading.reset();
    ++ev.view.rows_generation;
    ev.recovery_requested = true;
    clicked = true;
  }
  if (ev.shown_from_root) faint_wrapped(p, tr("This store names no top folder; it is shown from its root."));
  // What the header claims that the file does not bear out.
  for (const std::string& w : browser::header_warning_texts(ev.header_warnings)) {
    ImGui::PushStyleColor(ImGuiCol_Text, c(p.warning));
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(w.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
  }
  if (!ev.pages_skipped.empty()) {
    // Pages of the index that did not read: the tree lacks what they listed.
    ImGui::PushStyleColor(ImGuiCol_Text, c(p.warning));
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(
        evidence::evidence_error_text(evidence::evidence_error(
                                          evidence::EvidenceErrorKind::IndexPagesSkipped,
                                          {{"skipped", std::to_string(ev.pages_skipped.size())}}))
            .c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) {
      std::string all;
      for (const auto& w : ev.pages_skipped) all += (all.empty() ? "" : "\n") + w;
      ui::hover_text(all);
    }
  }
  if (ev.top_not_read) {
    // The top of the tree keeps its mark: its sub-folders were not read.
    faint_wrapped(p, tr("(not read)"));
    if (ImGui::IsItemHovered()) ui::hover_text(*ev.top_not_read);
  }
  if (ev.folders.empty()) {
    if (!ev.shown_from_root && !ev.top_not_read) faint_wrapped(p, tr("This store lists no folders."));
    return clicked;
  }
  ImGui::BeginChild("##pst_folder_rows", ImVec2(0, 0), false);
  const std::vector<std::size_t> rows = browser::visible_folders(ev.folders, ev.expanded_folders);
  std::optional<std::size_t> keyed;  // folder the keys moved to
  if (in.keys_pane == 0) {
    const auto keys = list_keys();
    const bool right = key_pressed(ImGuiKey_RightArrow);
    const bool left = key_pressed(ImGuiKey_LeftArrow);
    if (!keys.empty() || right || left) {
      const auto page = static_cast<std::size_t>(std::max(1.0f, ImGui::GetWindowHeight() / kFolderRowHeight));
      const auto r = browser::apply_folder_keys(ev.folders, ev.expanded_folders,
                                                ev.recovery_window_open ? std::nullopt : ev.view.selected_folder,
                                                keys, right, left, page);
      if (r.toggle) flip_expanded(ev.expanded_folders, *r.toggle);
      if (r.open_folder && (r.open_folder != ev.view.selected_folder || ev.recovery_window_open)) {
        open_folder_from_pane(ev, reader, *r.open_folder, in);
        keyed = r.open_folder;
      }
    }
  }
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(rows.size()), kFolderRowHeight);
  if (keyed) {
    const auto at = std::find(rows.begin(), rows.end(), *keyed);
    if (at != rows.end()) {
      const int pos = static_cast<int>(at - rows.begin());
      clipper.ForceDisplayRangeByIndices(pos, pos + 1);
    }
  }
  std::optional<std::size_t> open, toggle, menu_on;
  while (clipper.Step()) {
    for (int r = clipper.DisplayStart; r < clipper.DisplayEnd; ++r) {
      const std::size_t i = rows[static_cast<std::size_t>(r)];
      ImGui::PushID(static_cast<int>(i));
      const bool has_children = browser::folder_has_children(ev.folders, i);
      const bool selected = !ev.recovery_window_open && ev.view.selected_folder == i;
      const std::size_t marked_here = in.marks && i < ev.view.folder_node_ids.size()
                                          ? browser::marked_in(*in.marks, ev.view.folder_node_ids[i])
                                          : 0;
      // An internal folder kept in place for the folders below it is dimmed.
      const bool dimmed = browser::is_internal_folder_name(ev.folders[i].name);
      const int hit = draw_folder_row(p, ev.folders[i], has_children, ev.expanded_folders.count(i) != 0, selected,
                                      marked_here, dimmed);
      reader.folder_spots.push_back(spot_of_last_item(i));
      reader.folders_drawn.push_back({i, ev.folders[i].depth, false, {}});
      // The right button selects the folder and opens its menu.
      if (!in.folder_menu.empty() && ImGui::IsItemClicked(ImGuiMouseButton_Right)) {
        menu_on = i;
        if (!selected) open = i;
        clicked = true;
      }
      if (hit == 2) toggle = i;
      if (hit == 1 && (!selected)) open = i;
      if (hit) clicked = true;
      if (keyed == i) ImGui::SetScrollHereY(0.5f);
      ImGui::PopID();
    }
  }
  ImGui::PopStyleVar();
  // Folders the mail client keeps for itself are grouped at the foot, not
  // hidden: every folder stays reachable.
  const std::vector<browser::GroupedFolderRow> internal = browser::internal_group_rows(ev.folders);
  if (!internal.empty()) {
    ImGui::Dummy(ImVec2(0, 4));
    const std::string head =
        std::string(reader.internal_group_expanded ? "▾" : "▸") + "  " +
        uicore::translate_count(internal.size(), "{n} system / internal folder", "{n} system / internal folders");
    ImGui::PushStyleColor(ImGuiCol_Text, c(p.text_faint));
    // Cut with "…" to the pane (whole on hover, above the description).
    const std::string shown =
        ui::elided_text(head, ui::FontFamily::Proportional, ImGui::GetFontSize(), ImGui::GetContentRegionAvail().x);
    if (ImGui::Selectable((shown + "##internal_group").c_str(), false)) {
      reader.internal_group_expanded = !reader.internal_group_expanded;
      clicked = true;
    }
    ui::record_last_item("internal_group");
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered())
      ui::hover_text((shown != head ? head + "\n" : std::string()) +
                     tr("Outlook-internal folders (MS-OLK-*, Conversation Action Settings, Sync Issues, "
                        "etc.). Each shows the messages it holds. Click to toggle."));
    if (reader.internal_group_expanded) {
      for (const browser::GroupedFolderRow& row : internal) {
        const std::size_t i = row.index;
        const browser::FolderEntry& f = ev.folders[i];
        ImGui::PushID(static_cast<int>(i));
        std::string label;
        for (std::size_t d = 0; d <= row.indent; ++d) label += "  ";
        label += f.name.empty() ? tr("(unnamed)") : f.name;
        if (f.not_read) label += "  " + tr("(not read)");
        // The first folder of a branch says where it lies in the tree.
        if (!row.parent_path.empty()) label += "   (" + row.parent_path + ")";
        const bool selected = !ev.recovery_window_open && ev.view.selected_folder == i;
        // The count at the right end, as on every other folder row.
        const auto count = browser::format_folder_count(f.message_count);
        const float count_w = count ? ui::text_size(ui::FontFamily::Proportional, 11, *count).x + 8 : 0.0f;
        const float row_w = ImGui::GetContentRegionAvail().x;
        const std::string shown_label =
            ui::elided_text(label, ui::FontFamily::Proportional, ImGui::GetFontSize(), std::max(0.0f, row_w - count_w));
        if (ImGui::Selectable((shown_label + "##internal").c_str(), selected)) {
          if (!selected) open = i;
          clicked = true;
        }
        if (count) {
          const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
          const ImVec2 cs = ui::text_size(ui::FontFamily::Proportional, 11, *count);
          const ImVec2 at(b.x - 6 - cs.x, (a.y + b.y) / 2 - cs.y / 2);
          text_at(ImGui::GetWindowDrawList(), at, 11, p.text_faint, *count);
          ui::record_item_rect("internal_count:" + f.name + ":" + *count, at, ImVec2(at.x + cs.x, at.y + cs.y));
        }
        reader.folder_spots.push_back(spot_of_last_item(i));
        reader.folders_drawn.push_back({i, row.indent, true, row.parent_path});
        ImGui::PopID();
      }
    }
  }
  if (menu_on) {
    reader.folder_menu_folder = menu_on;
    ImGui::OpenPopup("##folder_menu");
  }
  if (ImGui::BeginPopup("##folder_menu")) {
    for (const auto& [id, label] : in.folder_menu) {
      if (ImGui::Selectable(label.c_str()) && reader.folder_menu_folder) {
        reader.folder_menu_choice = std::pair(id, *reader.folder_menu_folder);
        ImGui::CloseCurrentPopup();
      }
      ui::record_last_item(id);
    }
    ImGui::EndPopup();
  }
  ImGui::EndChild();
  if (toggle) flip_expanded(ev.expanded_folders, *toggle);
  if (open) open_folder_from_pane(ev, reader, *open, in);
  return clicked;
}

}  // namespace halvoren::store_views
