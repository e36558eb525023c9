#include "src/features/store/view/store_views.hpp"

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

namespace {

using uicore::translate;
std::string tr(std::string_view key) { return std::string(translate(key)); }

constexpr float kFolderRowHeight = 24.0f;
constexpr float kMessageRowHeight = 28.0f;
constexpr float kHeaderRowHeight = 22.0f;
constexpr float kColumnGap = 8.0f;
// Column widths of the message list: attachment, FROM, TO, RECEIVED (the
// subject takes the rest, at least 40).
constexpr float kAttachWidth = 22, kFromWidth = 372, kToWidth = 239, kReceivedWidth = 175, kMinSubjectWidth = 40;
// The characters the subject keeps room for, and the least width of a TO
// (and so a FROM) column that is shown.
constexpr float kSubjectChars = 40, kMinNameWidth = 40;
// The mark box column at the left of each row (when the program has marks).
constexpr float kMarkWidth = 28;

ImU32 c(ui::Rgba rgba) { return ui::col(rgba); }

bool key_pressed(ImGuiKey k) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(k), true); }

// The cursor keys pressed this frame, in a fixed order (the folder tree
// applies them all).
std::vector<browser::ListKey> list_keys() {
  std::vector<browser::ListKey> keys;
  const std::pair<ImGuiKey, browser::ListKey> map[] = {
      {ImGuiKey_UpArrow, browser::ListKey::Up},     {ImGuiKey_DownArrow, browser::ListKey::Down},
      {ImGuiKey_Home, browser::ListKey::Home},      {ImGuiKey_End, browser::ListKey::End},
      {ImGuiKey_PageUp, browser::ListKey::PageUp},  {ImGuiKey_PageDown, browser::ListKey::PageDown}};
  for (const auto& [k, l] : map)
    if (key_pressed(k)) keys.push_back(l);
  return keys;
}

// The message list takes one key a frame, in this order.
std::optional<browser::ListKey> message_list_key() {
  const std::pair<ImGuiKey, browser::ListKey> order[] = {
      {ImGuiKey_DownArrow, browser::ListKey::Down},  {ImGuiKey_UpArrow, browser::ListKey::Up},
      {ImGuiKey_Home, browser::ListKey::Home},       {ImGuiKey_End, browser::ListKey::End},
      {ImGuiKey_PageDown, browser::ListKey::PageDown}, {ImGuiKey_PageUp, browser::ListKey::PageUp}};
  for (const auto& [k, l] : order)
    if (key_pressed(k)) return l;
  return std::nullopt;
}

// A bordered pane with padding; `body` draws inside it. With `outlined`
// the pane gets a 1-point accent outline (it holds the cursor keys).
template <class F>
void pane(const ui::ThemePalette& p, const char* id, ImVec2 size, float margin, bool outlined, F&& body) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
  ImGui::BeginChild(id, size, true, ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleVar();
  body();
  ImGui::EndChild();
  if (outlined)
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), c(p.accent), 4.0f, 0, 1.0f);
}

void text_at(ImDrawList* dl, ImVec2 pos, float size, ui::Rgba colour, std::string_view text,
             ui::FontFamily family = ui::FontFamily::Proportional) {
  ui::draw_text(dl, family, size, pos, c(colour), text);
}

void faint_wrapped(const ui::ThemePalette& p, const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, c(p.text_faint));
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// A text centred in what is left of the current window.
void centred_note(const ui::ThemePalette& p, const std::string& text) {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float wrap = std::max(80.0f, avail.x - 24);
  const ImVec2 size = ui::text_size(ui::FontFamily::Proportional, p.size_body, text, wrap);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddText(ui::font_for(ui::FontFamily::Proportional, p.size_body), p.size_body,
                                      ImVec2(at.x + std::max(0.0f, (avail.x - size.x) / 2),
                                             at.y + std::max(0.0f, (avail.y - size.y) / 2)),
                                      c(p.text_faint), text.c_str(), nullptr, wrap);
  ImGui::Dummy(avail);
}

// Where the item just drawn lies on screen (its centre), under `index`.
StoreReader::RowSpot spot_of_last_item(std::size_t index) {
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  return {index, (a.x + b.x) / 2, (a.y + b.y) / 2};
}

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

// A full-width clickable row with the selection fill and accent bar, or
// the hover fill.
struct RowClaim {
  ImVec2 min, max;
  bool clicked = false, hovered = false;
};
RowClaim claim_row(const ui::ThemePalette& p, const char* id, float height, bool selected) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  RowClaim r;
  r.min = ImGui::GetCursorScreenPos();
  const float w = std::max(40.0f, ImGui::GetContentRegionAvail().x);
  r.clicked = ImGui::InvisibleButton(id, ImVec2(w, height));
  r.hovered = ImGui::IsItemHovered();
  r.max = ImVec2(r.min.x + w, r.min.y + height);
  if (selected) {
    dl->AddRectFilled(r.min, r.max, c(p.accent_soft), p.radius_sm);
    dl->AddRectFilled(r.min, ImVec2(r.min.x + 2.5f, r.max.y), c(p.accent));
  } else if (r.hovered) {
    dl->AddRectFilled(r.min, r.max, c(p.border), p.radius_sm);
  }
  return r;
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

// The FOLDERS pane. Returns true when a folder row was clicked.
bool draw_folder_pane(const ui::ThemePalette& p, browser::OpenEvidence& ev, StoreReader& reader,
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
                        "etc.). Almost always empty / not operator-relevant. Click to toggle."));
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
        if (ImGui::Selectable((label + "##internal").c_str(), selected)) {
          if (!selected) open = i;
          clicked = true;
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

// The room the subject column keeps: 40 characters of its 12.5-point font,
// each as wide as the mean advance of the letters, digits and space.
float subject_room() {
  static constexpr std::string_view kSample = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ";
  return std::max(kMinSubjectWidth, ui::text_size(ui::FontFamily::Proportional, 12.5f, kSample).x /
                                        static_cast<float>(kSample.size()) * kSubjectChars);
}

// The widths of the columns other than SUBJECT, FROM and TO, with their gaps
// and the received column's margin.
constexpr float kFixedColumnsWidth = kAttachWidth + kReceivedWidth + 4 * kColumnGap + 8;

// Where the columns of the message list lie, left to right, for a list
// `width` points wide. FROM and TO have their full widths while the
// subject keeps more than they take together; in a narrower list the
// subject takes 55 % and FROM and TO share the rest in the same
// proportion, but the subject keeps room for 40 characters, and FROM and
// TO give all to it once too little is left for either to show a name.
// RECEIVED keeps its width while the list allows.
struct Columns {
  float mark = 0;  // left edge of the mark box column (its width is 0 without marks)
  float attach = 0, subject = 0, from = 0, to = 0, received = 0;  // left edges
  float subject_w = 0, from_w = 0, to_w = 0, received_w = kReceivedWidth;
};
constexpr float kSubjectShare = 0.55f;
Columns message_columns(float left, float width, bool with_marks) {
  Columns col;
  col.mark = left;
  if (with_marks) {
    left += kMarkWidth;
    width -= kMarkWidth;
  }
  // A list too narrow for RECEIVED beside a 40-point subject cuts the date
  // rather than run past its pane.
  col.received_w = std::clamp(width - (kFixedColumnsWidth - kReceivedWidth) - kMinSubjectWidth, 0.0f, kReceivedWidth);
  const float flexible = std::max(0.0f, width - (kFixedColumnsWidth - kReceivedWidth) - col.received_w);
  float subject_w = flexible - kFromWidth - kToWidth, from_w = kFromWidth, to_w = kToWidth;
  if (flexible * (1 - kSubjectShare) < kFromWidth + kToWidth) {
    subject_w = std::min(flexible, std::max(subject_room(), flexible * kSubjectShare));
    const float rest = flexible - subject_w;
    from_w = rest * kFromWidth / (kFromWidth + kToWidth);
    to_w = rest - from_w;
    if (to_w < kMinNameWidth) {
      subject_w = flexible;
      from_w = to_w = 0;
    }
  }
  col.attach = left;
  col.subject = left + kAttachWidth + kColumnGap;
  col.subject_w = std::max(kMinSubjectWidth, subject_w);
  col.from = col.subject + col.subject_w + kColumnGap;
  col.from_w = from_w;
  col.to = col.from + from_w + kColumnGap;
  col.to_w = to_w;
  col.received = col.to + to_w + kColumnGap;
  return col;
}

// The width the message list asks for (its margins and scroll bar
// included): enough for the subject's 55 % to hold its 40 characters.
float message_list_wanted_width(bool with_marks, float margin) {
  return 2 * margin + ImGui::GetStyle().ScrollbarSize + (with_marks ? kMarkWidth : 0) + kFixedColumnsWidth +
         subject_room() / kSubjectShare;
}

// Marked messages of the selected folder.
std::size_t v_marked_here(const browser::OpenEvidence& ev, const marks::MarkStore& marks) {
  const auto& f = ev.view.selected_folder;
  if (!f || *f >= ev.view.folder_node_ids.size()) return 0;
  return browser::marked_in(marks, ev.view.folder_node_ids[*f]);
}

// The header line: "MESSAGES", the count, the marked-only switch and the
// filter box.
void draw_list_header(const ui::ThemePalette& p, browser::OpenEvidence& ev, StoreReader& reader,
                      const StoreLayoutInput& in) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const std::string heading = tr("MESSAGES");
  const ImVec2 hs = ui::text_size(ui::FontFamily::Semibold, 12, heading);
  const float line_h = ImGui::GetFrameHeight();
  text_at(dl, ImVec2(a.x, a.y + (line_h - hs.y) / 2), 12, p.accent, heading, ui::FontFamily::Semibold);
  float x = a.x + hs.x + 8;
  if (!ev.view.message_rows.empty()) {
    // A filter's count says how many of the folder's rows it shows.
    const std::string total = std::to_string(ev.view.shown_decoded);
    const std::string n =
        "(" +
        (reader.shown.filtered
             ? uicore::translate_fill("{shown} of {total}",
                                      {{"shown", std::to_string(reader.shown.positions.size())}, {"total", total}})
             : total) +
        ")";
    const ImVec2 ns = ui::text_size(ui::FontFamily::Proportional, 11, n);
    text_at(dl, ImVec2(x, a.y + (line_h - ns.y) / 2), 11, p.text_faint, n);
    ui::record_item_rect("list_count:" + n, ImVec2(x, a.y), ImVec2(x + ns.x, a.y + line_h));
    x += ns.x + 8;
  }
  const float right = a.x + ImGui::GetContentRegionAvail().x;
  // The marked-only switch, while the folder has marked messages (or the
  // switch is on).
  reader.marked_only_toggle = {};
  if (in.marks) {
    const std::size_t here =
        v_marked_here(ev, *in.marks);
    if (here > 0 || reader.marked_only) {
      const std::string n = std::to_string(here);
      const std::string label = reader.marked_only ? uicore::translate_fill("✓  Marked only ({marked_here})", {{"marked_here", n}})
                                                   : uicore::translate_fill("Show marked only ({marked_here})", {{"marked_here", n}});
      ImGui::SetCursorScreenPos(ImVec2(x, a.y + (line_h - 22) / 2));
      const float w = std::max(140.0f, ui::text_size(ui::FontFamily::Proportional, 11, label).x + 20);
      const ui::Response r = ui::framed_button(
          "##marked_only", {{label, ui::FontFamily::Proportional, 11, reader.marked_only ? p.bg : p.text_secondary}},
          reader.marked_only ? p.accent : p.surface_raised, reader.marked_only ? p.accent : p.border, 1,
          ImVec2(w, 22), p.radius_sm);
      reader.marked_only_toggle = {0, (r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2};
      if (r.hovered)
        ui::hover_text(tr("Filter this folder's message list down to just the rows you've ticked. Click "
                                   "again to show every message."));
      if (r.clicked) reader.marked_only = !reader.marked_only;
      x += w + 8;
    }
  }
  const float box_w = std::max(60.0f, std::min(260.0f, right - x));
  ImGui::SetCursorScreenPos(ImVec2(std::max(x, right - box_w), a.y));
  bool no_request = false;
  ui::quick_filter_box("##store_filter", tr("filter: subject  ·  /"), reader.filter_text, box_w,
                       in.focus_filter_request ? *in.focus_filter_request : no_request);
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
}

// The column header row: a click sorts by that column.
void draw_column_headers(const ui::ThemePalette& p, browser::FolderView& v, const Columns& col) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const float y = a.y;
  struct Cell {
    browser::SortColumn column;
    float x, w;
    std::string text;
    bool right = false;
    bool icon = false;
  };
  const Cell cells[] = {
      {browser::SortColumn::Attachment, col.attach, kAttachWidth, ui::icon_utf8(ui::icon::kPaperclip), false, true},
      {browser::SortColumn::Subject, col.subject, col.subject_w, tr("SUBJECT")},
      {browser::SortColumn::From, col.from, col.from_w, tr("FROM")},
      {browser::SortColumn::To, col.to, col.to_w, tr("TO")},
      {browser::SortColumn::Received, col.received, col.received_w, tr("RECEIVED"), true},
  };
  for (const Cell& cell : cells) {
    ImGui::SetCursorScreenPos(ImVec2(cell.x, y));
    ImGui::PushID(static_cast<int>(cell.column));
    const bool clicked = ImGui::InvisibleButton("##sort", ImVec2(std::max(1.0f, cell.w), kHeaderRowHeight));
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    if (hovered)
      dl->AddRectFilled(ImVec2(cell.x, y), ImVec2(cell.x + cell.w, y + kHeaderRowHeight), c(p.border), p.radius_sm);
    const bool sorted = v.sort_column == cell.column;
    std::string text = cell.text;
    if (sorted && !cell.icon) text += v.sort_ascending ? "  ▲" : "  ▼";
    const ui::FontFamily fam = cell.icon ? ui::icon_font_family() : ui::FontFamily::Semibold;
    const float size = cell.icon ? 13.0f : 10.5f;
    ui::elide_text_to_width(dl, cell.x + (cell.icon ? 4 : 0), y + kHeaderRowHeight / 2,
                            text, fam, size, sorted ? p.accent : p.text_faint, cell.w, cell.right);
    if (clicked) browser::header_click_sort(v, cell.column);
  }
  ImGui::SetCursorScreenPos(ImVec2(a.x, y + kHeaderRowHeight));
  ImGui::Dummy(ImVec2(0, 2));
}

// A row's mark: none when the program has no marks.
enum class RowHit { None, Row, MarkBox };

// The FROM cell of a row: on the newer OST layout "Loading…" until the
// message itself named its sender.
std::string from_cell(const browser::OpenEvidence& ev, const StoreReader& reader, const browser::MessageRow& m) {
  return browser::from_cell_text(reader.senders, m.node_id, m.sender, !browser::shows_4k_layout(ev))
      .value_or(tr("Loading…"));
}

// One message row. Returns what was clicked.
RowHit draw_message_row(const ui::ThemePalette& p, const browser::MessageRow& m, const std::string& from, bool selected,
                        const Columns& col, const std::string& when, std::optional<bool> marked) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 top = ImGui::GetCursorScreenPos();
  // A marked row is tinted before the row's own fill is laid over it.
  if (marked && *marked && !selected)
    dl->AddRectFilled(top, ImVec2(top.x + std::max(40.0f, ImGui::GetContentRegionAvail().x), top.y + kMessageRowHeight),
                      c(ui::rgba_hex(0xFACC1530)), p.radius_sm);
  const RowClaim row = claim_row(p, "##message_row", kMessageRowHeight, selected);
  ui::record_item_rect("message_row", row.min, row.max);
  const ImVec2 a = row.min;
  const bool clicked = row.clicked, hovered = row.hovered;
  const float mid = a.y + kMessageRowHeight / 2;
  bool in_box = false;
  if (marked) {
    // The mark box: 15 x 15, 6.5 points in from the row's corner.
    const ImVec2 b0(a.x + 6.5f, a.y + 6.5f), b1(b0.x + 15, b0.y + 15);
    dl->AddRect(b0, b1, c(*marked ? p.accent : p.text_faint), 3.0f, 0, 1.0f);
    if (*marked) {
      dl->AddRectFilled(ImVec2(b0.x + 2, b0.y + 2), ImVec2(b1.x - 2, b1.y - 2), c(p.accent), 2.0f);
      const ImVec2 ts = ui::text_size(ui::FontFamily::Proportional, 11, "✓");
      text_at(dl, ImVec2((b0.x + b1.x - ts.x) / 2, (b0.y + b1.y - ts.y) / 2), 11, p.bg, "✓");
    }
    in_box = ImGui::GetIO().MousePos.x < a.x + kMarkWidth;
  }
  if (m.has_attachment) {
    const std::string clip = ui::icon_utf8(ui::icon::kPaperclip);
    const ImVec2 cs = ui::text_size(ui::icon_font_family(), 13, clip);
    text_at(dl, ImVec2(col.attach + 4, mid - cs.y / 2), 13, p.text_secondary, clip, ui::icon_font_family());
    const float mx = ImGui::GetIO().MousePos.x;
    if (hovered && mx >= col.attach && mx < col.attach + kAttachWidth)
      ui::hover_text(tr("This message has one or more attachments.\nOpen it to see them - the FORENSIC "
                                 "section lists every attachment with its size and hash."));
  }
  // A subject that is empty after clean-up still gets a row the examiner
  // can see and click: "(no subject)". Controls never reach the font; a
  // cut subject shows whole on hover.
  const std::string subject = loose::is_blank(m.subject) ? tr("(no subject)") : ui::display_text(m.subject);
  const std::string from_shown = ui::display_text(from), to_shown = ui::display_text(m.display_to);
  ui::elide_text_to_width(dl, col.subject, mid, subject, ui::FontFamily::Proportional, 12.5f,
                          selected ? p.accent : p.text, col.subject_w, false);
  ui::elide_text_to_width(dl, col.from, mid, from_shown, ui::FontFamily::Proportional, 11.5f, p.text_secondary, col.from_w,
                          false);
  if (ui::item_record_active())
    ui::record_item_rect("from:" + from_shown, ImVec2(col.from, a.y), ImVec2(col.from + col.from_w, a.y + kMessageRowHeight));
  ui::elide_text_to_width(dl, col.to, mid, to_shown, ui::FontFamily::Proportional, 11.5f, p.text_secondary,
                          col.to_w, false);
  if (ui::item_record_active()) {
    ui::record_item_rect("subject_cell:" + ui::elided_text(subject, ui::FontFamily::Proportional, 12.5f, col.subject_w),
                         ImVec2(col.subject, a.y), ImVec2(col.subject + col.subject_w, a.y + kMessageRowHeight));
    ui::record_item_rect("from_cell:" + ui::elided_text(from_shown, ui::FontFamily::Proportional, 11.5f, col.from_w),
                         ImVec2(col.from, a.y), ImVec2(col.from + col.from_w, a.y + kMessageRowHeight));
  }
  if (hovered) {
    const float mx = ImGui::GetIO().MousePos.x;
    const auto cut = [&](const std::string& t, float w, float size) {
      return ui::text_size(ui::FontFamily::Proportional, size, t).x > w;
    };
    if (mx >= col.subject && mx < col.subject + col.subject_w && cut(subject, col.subject_w, 12.5f))
      ui::hover_text(subject);
    else if (mx >= col.from && mx < col.from + col.from_w && cut(from_shown, col.from_w, 11.5f))
      ui::hover_text(from_shown);
    else if (mx >= col.to && mx < col.to + col.to_w && cut(to_shown, col.to_w, 11.5f))
      ui::hover_text(to_shown);
    else if (mx >= col.received && cut(when, col.received_w, 11))
      ui::hover_text(when);
  }
  ui::elide_text_to_width(dl, col.received, mid, when, ui::FontFamily::Proportional, 11,
                          p.text_secondary, col.received_w, true);
  if (ui::item_record_active())
    ui::record_item_rect("received:" + when, ImVec2(col.received, mid - 6), ImVec2(col.received + col.received_w, mid + 6));
  if (!clicked) return RowHit::None;
  return in_box ? RowHit::MarkBox : RowHit::Row;
}

// Writes the custody lines of a marking command under the evidence's
// generation.
void record_marks(browser::OpenEvidence& ev, evidence::CustodySink* custody, const browser::ListMarkChange& change) {
  for (const auto& l : change.custody) browser::record_custody(ev, custody, l.action, l.target, l.detail);
}

// The node ids of shown positions lo..hi.
std::vector<std::uint32_t> shown_nodes(const browser::ShownRows& shown, const browser::FolderView& v, std::size_t lo,
                                       std::size_t hi) {
  std::vector<std::uint32_t> out;
  for (std::size_t pos = lo; pos <= hi; ++pos) {
    const std::size_t i = browser::shown_row(shown, pos);
    if (i < v.message_rows.size()) out.push_back(v.message_rows[i].node_id);
  }
  return out;
}

// The MESSAGES pane. Returns true when a row was clicked.
bool draw_message_list(const ui::ThemePalette& p, browser::OpenEvidence& ev, StoreReader& reader,
                       const StoreLayoutInput& in) {
  browser::FolderView& v = ev.view;
  bool clicked = false;
  draw_list_header(p, ev, reader, in);
  if (v.contents_not_read) {
    centred_note(p, v.folder_status);
    return false;
  }
  if (v.message_rows.empty()) {
    if (v.loading) {
      // The folder's rows are being read on a worker.
      centred_note(p, tr("Loading…"));
      return false;
    }
    centred_note(p, v.selected_folder ? tr("(empty folder)") : tr("Select a folder to view messages"));
    return false;
  }
  marks::MarkStore* marks = in.marks;
  if (!marks) reader.marked_only = false;
  browser::update_shown_rows(reader.shown, v, reader.filter_text, reader.marked_only, marks ? marks->change_count : 0,
                             [marks](std::uint32_t n) { return marks && marks::is_marked(*marks, n); });
  const std::size_t count = browser::shown_count(reader.shown, v);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // The rows keep room for their scroll bar.
  const Columns col =
      message_columns(origin.x, ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ScrollbarSize, marks != nullptr);
  draw_column_headers(p, v, col);
  if (count == 0) {
    centred_note(p, tr("No message in this folder matches the filter."));
    return false;
  }
  ImGui::BeginChild("##pst_message_rows", ImVec2(0, 0), false);
  const float list_h = ImGui::GetWindowHeight();
  std::optional<std::size_t> keyed;  // shown position the keys moved to
  if (in.keys_pane == 1) {
    const auto current = browser::shown_position(reader.shown, v, v.selected_message);
    if (const auto key = message_list_key()) {
      const auto page = static_cast<std::size_t>(std::max(1.0f, list_h / kMessageRowHeight));
      keyed = browser::move_cursor(current, count, *key, page);
      if (keyed) {
        v.selected_message = browser::shown_row(reader.shown, *keyed);
        // The row lands 80 points below the top of the list.
        ImGui::SetScrollY(std::max(0.0f, static_cast<float>(*keyed) * kMessageRowHeight - 80));
        // Shift with a move marks the rows passed over.
        if (marks && ImGui::GetIO().KeyShift) {
          const std::size_t from = current.value_or(*keyed);
          record_marks(ev, in.custody,
                       browser::mark_messages(*marks, shown_nodes(reader.shown, v, std::min(from, *keyed), std::max(from, *keyed)),
                                              true, "keys"));
        }
      }
    } else if (marks && key_pressed(ImGuiKey_Space)) {
      // Space flips the selected row's mark.
      if (current && v.selected_message && *v.selected_message < v.message_rows.size()) {
        const std::uint32_t node = v.message_rows[*v.selected_message].node_id;
        record_marks(ev, in.custody, browser::toggle_message_mark(*marks, node, !marks::is_marked(*marks, node)));
      }
    } else if (marks && ImGui::GetIO().KeyCtrl && key_pressed(ImGuiKey_A)) {
      // Ctrl+A marks every shown row.
      record_marks(ev, in.custody, browser::mark_messages(*marks, shown_nodes(reader.shown, v, 0, count - 1), true, "select-all"));
    }
  }
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(count), kMessageRowHeight);
  if (keyed) clipper.ForceDisplayRangeByIndices(static_cast<int>(*keyed), static_cast<int>(*keyed) + 1);
  std::optional<std::size_t> chosen;
  std::optional<std::size_t> box_pos, range_pos;  // shown positions of a mark box click / a Shift+click
  reader.mark_spots.clear();
  while (clipper.Step()) {
    for (int pos = clipper.DisplayStart; pos < clipper.DisplayEnd; ++pos) {
      const std::size_t i = browser::shown_row(reader.shown, static_cast<std::size_t>(pos));
      if (i >= v.message_rows.size()) continue;
      const browser::MessageRow& m = v.message_rows[i];
      ImGui::PushID(pos);
      if (!reader.senders.cache.contains(m.node_id)) reader.senders.wanted.push_back(browser::row_entry_id(m));
      const std::string when = m.received ? uicore::format_filetime_display(m.received, in.display_zone) : "";
      const std::optional<bool> marked =
          marks ? std::optional<bool>(marks::is_marked(*marks, m.node_id)) : std::nullopt;
      const RowHit hit = draw_message_row(p, m, from_cell(ev, reader, m), v.selected_message == i, col, when, marked);
      const auto pos_u = static_cast<std::size_t>(pos);
      if (hit != RowHit::None && marks && ImGui::GetIO().KeyShift) range_pos = pos_u;
      else if (hit == RowHit::MarkBox) box_pos = pos_u;
      else if (hit == RowHit::Row) chosen = i;
      reader.message_spots.push_back(spot_of_last_item(i));
      if (marks) {
        const ImVec2 r0 = ImGui::GetItemRectMin();
        reader.mark_spots.push_back({i, r0.x + 14, r0.y + 14});
      }
      ImGui::PopID();
    }
  }
  ImGui::PopStyleVar();
  if (v.loading) ImGui::TextDisabled("%s", tr("Reading more messages…").c_str());
  ImGui::EndChild();
  if (marks && box_pos) {
    // A click in the mark box flips that row's mark.
    const std::size_t i = browser::shown_row(reader.shown, *box_pos);
    if (i < v.message_rows.size()) {
      const std::uint32_t node = v.message_rows[i].node_id;
      record_marks(ev, in.custody, browser::toggle_message_mark(*marks, node, !marks::is_marked(*marks, node)));
    }
    reader.range_anchor = *box_pos;
    clicked = true;
  }
  if (marks && range_pos) {
    // Shift+click: the rows from the anchor to the clicked one take the
    // opposite of the clicked row's mark.
    const std::size_t i = browser::shown_row(reader.shown, *range_pos);
    const std::size_t anchor = std::min(reader.range_anchor.value_or(*range_pos), count - 1);
    if (i < v.message_rows.size()) {
      const bool mark = !marks::is_marked(*marks, v.message_rows[i].node_id);
      const auto nodes = shown_nodes(reader.shown, v, std::min(anchor, *range_pos), std::max(anchor, *range_pos));
      const browser::ListMarkChange change = browser::mark_messages(*marks, nodes, mark, "range");
      record_marks(ev, in.custody, change);
      v.folder_status = uicore::LocalText::key(mark ? "Range marked. Messages changed: {n}." : "Range unmarked. Messages changed: {n}.",
                                               {{"n", std::to_string(change.changed)}});
    }
    reader.range_anchor = *range_pos;
    clicked = true;
  }
  if (chosen) {
    v.selected_message = chosen;
    reader.range_anchor = browser::shown_position(reader.shown, v, chosen);
    clicked = true;
  }
  // At most 48 addresses a pass, looked up on a worker.
  if (ev.file && ev.store) browser::pump_sender_lookup(reader.senders, browser::worker_store_opener(ev.file, ev.store->kind),
                                ev.job_place());
  return clicked;
}

// Save, Save all and Preview go to the attachments feature with the
// shown message's id and its attachments' names.
void attachment_request(const browser::OpenEvidence& ev, StoreReader& reader, const reading_pane::MessageAction& a,
                        const StoreLayoutInput& in) {
  const reading_pane::OpenedMessage* m = reader.viewer.message();
  // Transcribe and Describe go to local analysis.
  const auto* transcribe = std::get_if<reading_pane::action::TranscribeAttachment>(&a);
  const auto* describe = std::get_if<reading_pane::action::DescribeAttachment>(&a);
  if (transcribe || describe) {
    const std::size_t index = transcribe ? transcribe->index : describe->index;
    if (!in.media_actions || !in.media_actions->request || !m || !reader.shown_node || index >= m->attachments.size())
      return;
    const reading_pane::AttachmentEntry& e = m->attachments[index];
    in.media_actions->request({describe != nullptr, ev.generation, *reader.shown_node, index, e.display_name,
                               e.attachment_id ? std::optional<std::uint32_t>(e.attachment_id) : std::nullopt});
    return;
  }
  if (!in.attachment_actions || !in.attachment_actions->request || !m || !reader.shown_node) return;
  reading_pane::AttachmentRequest r;
  r.generation = ev.generation;
  r.message = *reader.shown_node;
  for (const auto& e : m->attachments) {
    r.names.push_back(e.display_name);
    r.attachment_ids.push_back(e.attachment_id ? std::optional<std::uint32_t>(e.attachment_id) : std::nullopt);
  }
  if (const auto* s = std::get_if<reading_pane::action::SaveAttachment>(&a)) {
    r.index = s->index;
  } else if (const auto* i = std::get_if<reading_pane::action::InspectAttachment>(&a)) {
    r.verb = reading_pane::AttachmentVerb::Inspect;
    r.index = i->index;
    // Without the preview column, a picture's size beside the safe view.
    if (!in.attachment_actions->picture_decoder) reader.viewer.request_preview(i->index, in.redraw);
  } else {
    r.verb = reading_pane::AttachmentVerb::SaveAll;
  }
  in.attachment_actions->request(std::move(r));
}

// What the store's pane lends to the one action runner: its marks, the
// attachments feature, the viewer's previews and the save of the shown
// message.
void run_pane_action(browser::OpenEvidence& ev, StoreReader& reader, const reading_pane::MessageAction& a,
                     const StoreLayoutInput& in) {
  reading_pane::MessageActionHost host;
  host.set_detached = [&](bool detached) { reader.pane.detached = detached; };
  host.toggle_mark = [&] {
    // The pane's mark toggle: the shown message's mark flips.
    if (in.marks && reader.shown_node)
      record_marks(ev, in.custody,
                   browser::toggle_message_mark(*in.marks, *reader.shown_node,
                                                !marks::is_marked(*in.marks, *reader.shown_node)));
  };
  host.copy_to_clipboard = ui::copy_to_clipboard;
  host.notice = ui::post_toast;
  if (in.message_actions)
    host.status = [m = in.message_actions](uicore::LocalText t) { m->pending_status = std::move(t); };
  host.attachment = [&](const reading_pane::MessageAction& act) {
    if (const auto* pv = std::get_if<reading_pane::action::PreviewAttachment>(&act)) {
      const reading_pane::OpenedMessage* m = reader.viewer.message();
      if (in.attachment_actions && in.attachment_actions->picture_decoder && m && reader.shown_node &&
          pv->index < m->attachments.size()) {
        const reading_pane::AttachmentEntry& e = m->attachments[pv->index];
        reader.viewer.request_preview(pv->index,
                                      in.attachment_actions->picture_decoder(*reader.shown_node, pv->index,
                                                                             e.display_name, e.size),
                                      in.redraw);
      } else {
        reader.viewer.request_preview(pv->index, in.redraw);
      }
      return;
    }
    attachment_request(ev, reader, act, in);
  };
  host.open_raw_properties = [&](std::string label) {
    if (reader.open_raw_properties && reader.shown_node) reader.open_raw_properties(*reader.shown_node, std::move(label));
  };
  host.open_body_diagnostics = [&](std::string report, std::optional<std::string> rtf) {
    if (reader.open_body_diagnostics && reader.shown_node)
      reader.open_body_diagnostics(*reader.shown_node, std::move(report), std::move(rtf));
  };
  host.prepare_formatted = [&](const reading_pane::HtmlViewKey& key) { reader.viewer.prepare_formatted(key, in.redraw); };
  host.save_request = [&]() -> std::optional<reading_pane::MessageSaveRequest> {
    const reading_pane::OpenedMessage* m = reader.viewer.message();
    if (!m || !reader.shown_node) return std::nullopt;
    reading_pane::MessageSaveRequest r;
    r.generation = ev.generation;
    // The stored message is read again on the save's job, through a store
    // of the job's own: its canonical EML is the hash the pane shows.
    // A header-only preview (the message did not read) has no hash and no
    // hash job: only its shown fields can be saved.
    if ((reader.viewer.hash_pending() || !m->eml_sha256.empty()) && ev.file && ev.store) {
      messaging::EntryId id;
      if (auto at = browser::find_row(ev.view, *reader.shown_node)) id = browser::row_entry_id(ev.view.message_rows[*at]);
      id.node_id = messaging::NodeId{*reader.shown_node};
      r.read = [opener = browser::worker_store_opener(ev.file, ev.store->kind),
                id]() -> std::expected<reading_pane::MessageSource, std::string> {
        auto store = opener();
        if (!store) return std::unexpected(store.error().text);
        auto opened = store->store->store_open_message(id);
        if (!opened) return std::unexpected(opened.error().message());
        // The attachments' bytes read in, for the whole canonical EML.
        reading_pane::MessageSource source = reading_pane::source_from_pst_message(*opened);
        reading_pane::read_pst_attachment_bytes(*opened, source);
        return source;
      };
    }
    r.subject = m->subject;
    r.from = m->from;
    r.to = m->to;
    r.cc = m->cc;
    r.body_text = m->body_text;
    return r;
  };
  if (in.message_actions && in.message_actions->save) host.save_message = in.message_actions->save;
  reading_pane::run_message_action(a, host);
}

// The reading pane of the selected message (in the main window or in its
// own window).
void draw_reading_pane(const ui::ThemePalette& palette, browser::OpenEvidence& ev, StoreReader& reader,
                       const StoreLayoutInput& in) {
  if (reader.open_error) faint_wrapped(palette, *reader.open_error);
  reader.pane.source_archive = ev.path ? ev.path->string() : std::string();
  reader.pane.message_identity =
      reader.shown_node ? fmt::format("{}:{}", ev.generation, *reader.shown_node) : std::string();
  reader.pane.store_message = reader.shown_node.has_value();
  reader.pane.message_node = browser::shows_4k_layout(ev) ? reader.shown_node : std::nullopt;
  reader.pane.attachment_actions = in.attachment_actions != nullptr;
  reader.pane.media_actions = in.attachment_actions && in.media_actions && in.media_actions->request;
  reader.pane.media_busy = in.media_actions && in.media_actions->busy && in.media_actions->busy();
  reader.pane.picture_previews = in.attachment_actions && in.attachment_actions->picture_decoder;
  reader.pane.attachment_threat = nullptr;
  if (in.attachment_actions && in.attachment_actions->threat_summary && reader.shown_node)
    reader.pane.attachment_threat = [f = in.attachment_actions->threat_summary,
                                     node = *reader.shown_node](const reading_pane::AttachmentEntry& e) {
      return f(node, e.attachment_id ? std::optional<std::uint32_t>(e.attachment_id) : std::nullopt, e.display_name);
    };
  reader.pane.attachment_note = in.attachment_actions && in.attachment_actions->outcome && reader.shown_node
                                    ? in.attachment_actions->outcome(ev.generation, *reader.shown_node)
                                    : std::string();
  const ui::ThemePalette rp = reading_pane::reading_pane_palette(palette);
  const reading_pane::MarkState mark =
      !in.marks || !reader.shown_node ? reading_pane::MarkState::NotMarkable
      : marks::is_marked(*in.marks, *reader.shown_node) ? reading_pane::MarkState::Marked
                                                        : reading_pane::MarkState::NotMarked;
  if (auto a = reading_pane::show_message_pane(rp, reader.viewer.message(), reader.pane, mark,
                                               reader.viewer.hash_pending(), reader.viewer.previews().get(),
                                               &reader.viewer.formatted()))
    run_pane_action(ev, reader, *a, in);
}

}  // namespace

bool at_default_split(const StorePaneWidths& w) {
  const StorePaneWidths d;
  return w.folders == d.folders && w.reading == d.reading;
}

StorePaneWidths fitted_pane_widths(const StorePaneWidths& w, float avail, float gap, bool detached, float list_wanted) {
  StorePaneWidths out;
  const float reading_min = detached ? 40.0f : kMinReadingWidth;
  out.folders = ui::dragged_width(w.folders, 0, kMinStoreFoldersWidth, avail - 2 * gap - kMinMessageListWidth - reading_min);
  out.reading = detached ? 40.0f
                         : ui::dragged_width(w.reading, 0, kMinReadingWidth,
                                             avail - 2 * gap - kMinMessageListWidth - out.folders);
  if (!at_default_split(w)) return out;
  const float short_by = list_wanted - (avail - 2 * gap - out.folders - out.reading);
  const float spare_f = std::max(0.0f, out.folders - kMinStoreFoldersWidth);
  const float spare_r = detached ? 0.0f : std::max(0.0f, out.reading - kMinReadingWidth);
  if (short_by <= 0 || spare_f + spare_r <= 0) return out;
  const float take = std::min(short_by, spare_f + spare_r) / (spare_f + spare_r);
  out.folders -= spare_f * take;
  out.reading -= spare_r * take;
  return out;
}

void show_detached_store_preview(ui::GuiHost& host, const ui::ThemePalette& palette, browser::OpenEvidence& ev,
                                 StoreReader& reader, const StoreLayoutInput& in) {
  if (!reader.pane.detached) return;
  const auto* m = reader.viewer.message();
  const ui::Rgba fill = reading_pane::reading_pane_palette(palette).surface_raised;
  if (ui::show_detached_preview(host, fill, "message_preview", m ? std::optional<std::string>(m->subject) : std::nullopt,
                                [&] { draw_reading_pane(palette, ev, reader, in); }))
    reader.pane.detached = false;
}

int draw_store_layout(const ui::ThemePalette& palette, browser::OpenEvidence& ev, StoreReader& reader,
                      const StoreLayoutInput& in) {
  StorePaneWidths fallback;
  StorePaneWidths& w = in.widths ? *in.widths : fallback;
  int focused = -1;
  const float h = in.height;
  constexpr float gap = 8;
  const float avail = ImGui::GetContentRegionAvail().x;
  const StorePaneWidths drawn =
      fitted_pane_widths(w, avail, gap, reader.pane.detached, message_list_wanted_width(in.marks != nullptr, 8));
  float folders_w = drawn.folders, reading_w = drawn.reading;
  const float list_w = std::max(40.0f, avail - folders_w - reading_w - 2 * gap);
  reader.folder_spots.clear();
  reader.folders_drawn.clear();
  reader.message_spots.clear();
  pane(palette, "##pst_folders", ImVec2(drawn.folders, h), 8, in.keys_pane == 0, [&] {
    if (draw_folder_pane(palette, ev, reader, in)) focused = 0;
    if (ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) && ImGui::IsMouseClicked(0)) focused = 0;
  });
  ui::record_last_item("store_pane:folders");
  // A drag makes the drawn widths the examiner's own (a detached reading
  // pane keeps the width it comes back at).
  if (ui::pane_splitter("##split_store_folders", gap, h, folders_w, kMinStoreFoldersWidth,
                        avail - 2 * gap - kMinMessageListWidth - reading_w))
    w = {folders_w, reader.pane.detached ? w.reading : drawn.reading};
  reader.folders_gap = spot_of_last_item(0);
  pane(palette, "##pst_messages", ImVec2(list_w, h), 8, false, [&] {
    if (draw_message_list(palette, ev, reader, in)) focused = 1;
    if (ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) && ImGui::IsMouseClicked(0)) focused = 1;
  });
  ui::record_last_item("store_pane:list");
  if (reader.pane.detached) {
    ImGui::SameLine(0, gap);
  } else {
    if (ui::pane_splitter("##split_store_reading", gap, h, reading_w, kMinReadingWidth,
                          avail - 2 * gap - kMinMessageListWidth - folders_w, true))
      w = {drawn.folders, reading_w};
    ui::record_last_item("split_store_reading");
  }
  if (reader.pane.detached) {
    // The pane is in its own window: a narrow strip says so and brings it
    // back.
    pane(palette, "##pst_reading_detached", ImVec2(0, h), 4, false, [&] {
      if (ui::detached_strip(palette)) reader.pane.detached = false;
    });
    return focused;
  }
  pane(palette, "##pst_reading", ImVec2(0, h), 12, false, [&] {
    draw_reading_pane(palette, ev, reader, in);
    // A click anywhere in the pane, on its body's text too (which takes the
    // click as its own), gives the pane the keys.
    if (ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
        ImGui::IsMouseClicked(0))
      focused = 2;
  });
  ui::record_last_item("store_pane:reading");
  return focused;
}

void open_store_message(browser::OpenEvidence& ev, StoreReader& reader, std::uint32_t node_id,
                        evidence::CustodySink* custody, std::string_view display_zone) {
  reader.shown_node = node_id;
  reader.open_error.reset();
  const auto row_at = browser::find_row(ev.view, node_id);
  const browser::MessageRow* row = row_at ? &ev.view.message_rows[*row_at] : nullptr;
  const std::string target = row ? row->subject : std::string();
  const std::string detail = fmt::format("node_id={}", node_id);
  // Recorded before anything is read (a view that fails is logged too), and
  // through the open evidence's recorder: until the hash binds the log to
  // this file the event is held, so it never lands in the log of the file
  // opened before.
  // A message of the 4 KB layout is named by its node, as the newer
  // layout's reader names it.
  if (browser::shows_4k_layout(ev))
    browser::record_custody(ev, custody, integrity::kActionViewMessageModernOst, browser::modern_node_target(node_id), "");
  else
    browser::record_custody(ev, custody, integrity::kActionViewMessage, target, detail);
  reading_pane::ListRowSummary summary;
  if (row) {
    summary.subject = row->subject;
    summary.from = from_cell(ev, reader, *row);
    summary.display_to = row->display_to;
    summary.delivery_time = row->received;
  }
  summary.node_id = node_id;
  auto header_only = [&](const std::string& why) { reader.viewer.open_header_only(summary, why, display_zone); };
  if (!ev.store || !ev.store->store || !ev.path) {
    header_only(tr("the store is not open"));
    return;
  }
  // The list row stands in while the message and its attachments are read
  // on a worker, so the frame never waits on the evidence file.
  reader.viewer.open_loading(summary, display_zone);
  messaging::EntryId id;
  if (row) id = browser::row_entry_id(*row);
  id.node_id = messaging::NodeId{node_id};
  reader.load_target = target;
  reader.load_detail = detail;
  reader.load = browser::start_message_load(ev, id);
  reader.pane.tab = reading_pane::MessageTab::Message;
}

bool update_store_reader(browser::OpenEvidence& ev, StoreReader& reader, evidence::CustodySink* custody,
                         std::string_view display_zone) {
  browser::FolderView& v = ev.view;
  // Another store (or none): the list state of the old one goes.
  if (reader.store_path != ev.path) {
    browser::reset_sender_lookup(reader.senders);
    reader.shown = {};
    reader.filter_text.clear();
    reader.internal_group_expanded = false;
    reader.store_path = ev.path;
  }
  std::optional<std::uint32_t> wanted;
  if (v.open_request && *v.open_request < v.message_rows.size()) {
    v.selected_message = *v.open_request;
  }
  v.open_request.reset();
  if (v.selected_message && *v.selected_message < v.message_rows.size())
    wanted = v.message_rows[*v.selected_message].node_id;
  if (wanted != reader.shown_node) {
    if (reader.load) reader.load->cancel.cancel();
    reader.load.reset();
    if (wanted) {
      open_store_message(ev, reader, *wanted, custody, display_zone);
    } else {
      reader.viewer.close();
      reader.shown_node.reset();
      reader.open_error.reset();
    }
  }
  // A folder of a 4 KB-layout store is logged once its rows are all read.
  if (v.selected_folder != reader.layout_folder_seen) {
    reader.layout_folder_seen = v.selected_folder;
    reader.layout_folder_logged = false;
  }
  if (browser::shows_4k_layout(ev) && v.selected_folder && *v.selected_folder < ev.folders.size() && !v.loading &&
      !reader.layout_folder_logged) {
    reader.layout_folder_logged = true;
    browser::record_custody(ev, custody, integrity::kActionOpenFolderModernOst,
                            browser::modern_node_target(ev.folders[*v.selected_folder].node_id),
                            fmt::format("messages={}", v.message_rows.size()));
  }
  bool loading = false;
  if (reader.load) {
    auto r = reader.load->events.try_recv();
    if (r.has_value()) {
      auto& event = *r.value;
      if (auto* failed = std::get_if<platform::JobFailed>(&event)) {
        reader.open_error = failed->text;
      } else {
        MessageLoad& done = std::get<MessageLoad>(event);
        if (reader.shown_node && done.node_id == *reader.shown_node) {
          if (done.source) {
            // Custody was recorded when the row was chosen; the viewer gets
            // no log so it does not write the event a second time.
            reader.viewer.open(std::move(*done.source), display_zone, {}, reader.load_target,
                               reader.load_detail, ev.job_place(), std::move(done.hasher));
          } else {
            reader.open_error = done.error;
            reading_pane::ListRowSummary s;
            s.node_id = done.node_id;
            if (auto at = browser::find_row(v, done.node_id)) {
              const auto& row = v.message_rows[*at];
              s.subject = row.subject;
              s.from = from_cell(ev, reader, row);
              s.display_to = row.display_to;
              s.delivery_time = row.received;
            }
            reader.viewer.open_header_only(s, done.error, display_zone);
          }
        }
      }
      reader.load.reset();
    } else if (r.closed()) {
      reader.load.reset();
    } else {
      loading = true;
    }
  }
  reader.viewer.poll();
  // Another display zone: the shown message's dates are redrawn in it.
  if (reader.zone_shown != display_zone) {
    reader.zone_shown = std::string(display_zone);
    reader.viewer.set_display_zone(display_zone);
  }
  browser::take_sender_results(reader.senders);
  return loading || reader.viewer.hash_pending() || reader.viewer.formatted().preparing() ||
         reader.senders.job.has_value();
}

}  // namespace halvoren::store_views
