#pragma once
// What the store view's panes share (the folder pane, the message list and
// the reading side are files of their own): texts, sizes, the bordered
// pane, text drawing, the row claim, the spots of drawn items, the keys the
// lists take, the FROM cell and the custody lines of marking, and the
// panes' entry points. Drawing only; included by the view's own files.
#include <imgui.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/ui/fonts.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/model/layout_custody.hpp"
#include "src/evidence/model/list_marks.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/features/store/view/store_views.hpp"

namespace halvoren::store_views::pane_kit {

using uicore::translate;
inline std::string tr(std::string_view key) { return std::string(translate(key)); }

inline constexpr float kFolderRowHeight = 24.0f;
inline constexpr float kMessageRowHeight = 28.0f;
inline constexpr float kHeaderRowHeight = 22.0f;
inline constexpr float kColumnGap = 8.0f;
// Column widths of the message list: attachment, FROM, TO, RECEIVED (the
// subject takes the rest, at least 40).
inline constexpr float kAttachWidth = 22, kFromWidth = 372, kToWidth = 239, kReceivedWidth = 175, kMinSubjectWidth = 40;
// The characters the subject keeps room for, and the least width of a TO
// (and so a FROM) column that is shown.
inline constexpr float kSubjectChars = 40, kMinNameWidth = 40;
// The mark box column at the left of each row (when the program has marks).
inline constexpr float kMarkWidth = 28;

inline ImU32 c(ui::Rgba rgba) { return ui::col(rgba); }

inline bool key_pressed(ImGuiKey k) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(k), true); }

// The cursor keys pressed this frame, in a fixed order (the folder tree
// applies them all).
inline std::vector<browser::ListKey> list_keys() {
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
inline std::optional<browser::ListKey> message_list_key() {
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
inline void pane(const ui::ThemePalette& p, const char* id, ImVec2 size, float margin, bool outlined, F&& body) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
  ImGui::BeginChild(id, size, true, ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleVar();
  body();
  ImGui::EndChild();
  if (outlined)
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), c(p.accent), 4.0f, 0, 1.0f);
}

inline void text_at(ImDrawList* dl, ImVec2 pos, float size, ui::Rgba colour, std::string_view text,
             ui::FontFamily family = ui::FontFamily::Proportional) {
  ui::draw_text(dl, family, size, pos, c(colour), text);
}

inline void faint_wrapped(const ui::ThemePalette& p, const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, c(p.text_faint));
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// A text centred in what is left of the current window.
inline void centred_note(const ui::ThemePalette& p, const std::string& text) {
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
inline StoreReader::RowSpot spot_of_last_item(std::size_t index) {
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  return {index, (a.x + b.x) / 2, (a.y + b.y) / 2};
}

// A full-width clickable row with the selection fill and accent bar, or
// the hover fill.
struct RowClaim {
  ImVec2 min, max;
  bool clicked = false, hovered = false;
};
inline RowClaim claim_row(const ui::ThemePalette& p, const char* id, float height, bool selected) {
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

// The FROM cell of a row: on the newer OST layout "Loading…" until the
// message itself named its sender.
inline std::string from_cell(const browser::OpenEvidence& ev, const StoreReader& reader, const browser::MessageRow& m) {
  return browser::from_cell_text(reader.senders, m.node_id, m.sender, !browser::shows_4k_layout(ev))
      .value_or(tr("Loading…"));
}

// Writes the custody lines of a marking command under the evidence's
// generation.
inline void record_marks(browser::OpenEvidence& ev, evidence::CustodySink* custody, const browser::ListMarkChange& change) {
  for (const auto& l : change.custody) browser::record_custody(ev, custody, l.action, l.target, l.detail);
}

// The panes (folder_pane.cpp, message_list.cpp): each returns whether it
// was clicked this frame.
bool draw_folder_pane(const ui::ThemePalette& p, browser::OpenEvidence& ev, StoreReader& reader,
                      const StoreLayoutInput& in);
bool draw_message_list(const ui::ThemePalette& p, browser::OpenEvidence& ev, StoreReader& reader,
                       const StoreLayoutInput& in);
// The width the message list asks for: its fixed columns, the subject's
// room, the mark boxes when shown, the margins and the scroll bar.
float message_list_wanted_width(bool with_marks, float margin);
// The least width at which the list shows its subject's room beside the
// shortest date form (the date alone).
float message_list_least_width(bool with_marks, float margin);

}  // namespace halvoren::store_views::pane_kit
