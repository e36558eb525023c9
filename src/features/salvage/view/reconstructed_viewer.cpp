/*
 * Draws the viewer for a reconstructed archive: a header band with search box and survival legend,
 * then a folder column, an item list and a detail pane side by side. Each frame
 * draw_reconstructed_archive first brings the search up to date, then picks the visible rows once,
 * and both list and detail index into that same vector through f.view.row. Clicks and keys change
 * f.view, which the next frame's rows are built from, while f.panes holds the column widths.
 * Saving an attachment is not done here: the request goes back to the caller in the returned
 * intents. The panes dereference f.archive without a check, so the early return for an absent
 * archive has to stay ahead of them.
 */
#include "src/features/salvage/view/reconstructed_viewer.hpp"

#include <SDL_scancode.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lib/ui/fonts.hpp"
#include "lib/ui/icons.hpp"
#include "lib/ui/keyboard_readers.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/salvage/core/damaged_view.hpp"
#include "src/features/salvage/view/view_kit.hpp"

namespace halvoren::salvage_feature {

namespace {

using ui::FontFamily;
using Kind = salvage::AttachmentAvailability::Kind;

// Returns an owned string, so callers can join it to others, or take c_str() of the temporary
// within a single call.
std::string tr(std::string_view key) { return std::string(uicore::translate(key)); }
using kit::c;
using kit::text_line;
using kit::times;
using kit::v4;

// Takes one UTF-16 unit, so a glyph above U+FFFF cannot be passed; the icons used here lie in the
// private use range around 0xE000.
std::string glyph_text(char16_t g) {
  std::string s;
  platform::append_utf8(s, g);
  return s;
}

// The legend cards, the scope line, the dots in the list and the detail banner take their colours
// from here, so a state looks the same in each place. A state without its own case gets the info
// colour.
ui::Rgba state_colour(const ui::ThemePalette& p, ItemSurvival s) {
  switch (s) {
    case ItemSurvival::Complete: return p.success;
    case ItemSurvival::Partial: return p.warning;
    case ItemSurvival::ContentLost: return p.danger;
    default: return p.info;
  }
}

using kit::card;

// Label / value rows with the labels in one column.
void grid(const ui::ThemePalette& p, const std::vector<std::pair<std::string, std::string>>& rows, bool mono = false,
          float row_gap = 5) {
  // First pass: find the widest label, so the values can line up. The font and size measured here
  // must match those the labels are drawn with below, or long labels would run into their values.
  float lw = 0;
  for (const auto& r : rows) lw = std::max(lw, ui::text_size(FontFamily::Proportional, 12, r.first).x);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(14, row_gap));
  for (const auto& [label, value] : rows) {
    const float x = ImGui::GetCursorPosX();
    text_line(FontFamily::Proportional, 12, p.text_secondary, label);
    ImGui::SameLine();
    // Sets the column outright, whatever the width of this row's label. With a widest label of 60,
    // values start 74 to the right of x, even beside a label of 20.
    ImGui::SetCursorPosX(x + lw + 14);
    text_line(mono ? FontFamily::Monospace : FontFamily::Proportional, 12, p.text, value);
  }
  ImGui::PopStyleVar();
}

// ---- header band ----

void search_box(const ui::ThemePalette& p, SalvageFeature& f) {
  ReconstructedView& v = f.view;
  // The box is 400 by 40, painted by hand from this corner; the input field laid over it has a
  // transparent background so that only this frame shows.
  const ImVec2 a = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, ImVec2(a.x + 400, a.y + 40), c(p.surface), 8);
  // The accent border signals that a search text is set, even while the field does not have the
  // focus.
  dl->AddRect(a, ImVec2(a.x + 400, a.y + 40), c(v.search_text.empty() ? p.border : p.accent), 8, 0, 1);
  ui::draw_runs(dl, ImVec2(a.x + 10, a.y + 12), {ui::icon_rich_text(0xE30C, p.text_secondary, 15)});
  ImGui::SetCursorScreenPos(ImVec2(a.x + 32, a.y + 9));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, v4(p.text));
  ImGui::SetNextItemWidth(320);
  // SetKeyboardFocusHere acts on the next widget submitted, so no other widget may come between
  // this block and the input. Clearing the flag makes the request last one frame; otherwise the
  // field would grab the focus again and again.
  if (v.search_focus_request) {
    ImGui::SetKeyboardFocusHere();
    v.search_focus_request = false;
  }
  const char* id = "##recovered_search";
  // Read before the input is submitted, because InputText gives up its active state when it
  // handles Escape itself. Asking afterwards would miss the key press. The ID matches only while
  // both calls run under the same ID stack.
  const bool active = ImGui::GetActiveID() == ImGui::GetID(id);
  const bool escape = active && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape));
  const std::string hint = tr("Search all recovered items  (Ctrl+F)");
  ImGui::InputTextWithHint(id, hint.c_str(), &v.search_text);
  ui::record_last_item("recovered_search");
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", tr("Subject, sender, recipients, body, contact details and attachment names, across every "
                               "folder. Every word must appear.")
                                .c_str());
  // Must follow the input: on Escape, InputText puts back the text it had when editing began,
  // which would undo a clear made earlier.
  if (escape) v.search_text.clear();
  ImGui::PopStyleColor(2);
  if (!v.search_text.empty()) {
    // The field ends at 32 + 320 = 352 and the button covers 362 to 390, so the two do not overlap
    // and 10 remain to the frame's right edge.
    ImGui::SetCursorScreenPos(ImVec2(a.x + 362, a.y + 8));
    const ui::Response r = ui::framed_button("##clear_search", {ui::icon_rich_text(ui::icon::kClose, p.text_secondary, 13)},
                                             ui::Rgba{}, ui::Rgba{}, 0, ImVec2(28, 24), 6);
    if (r.hovered) ImGui::SetTooltip("%s", tr("Clear search").c_str());
    if (r.clicked) v.search_text.clear();
  }
  // Puts the cursor under the frame, so what follows is placed alike whether or not the clear
  // button was drawn.
  ImGui::SetCursorScreenPos(ImVec2(a.x, a.y + 40));
}

// Draws one clickable card per survival state. The counts are indexed by the numeric value of
// ItemSurvival, so the enum's values must run from 0 without gaps.
void legend(const ui::ThemePalette& p, SalvageFeature& f, const std::array<std::uint64_t, kSurvivalStates>& counts) {
  const float avail = ImGui::GetContentRegionAvail().x;
  // A quarter of the width once 24 is set aside for gaps: 1024 gives cards of 250. Below 584 the
  // minimum of 140 takes over, and cards no longer shrink with the window.
  const float w = std::max((avail - 24) * 0.25f, 140.0f);
  for (std::size_t i = 0; i < kSurvivalStates; ++i) {
    const auto s = static_cast<ItemSurvival>(i);
    const bool selected = f.view.filter == filter_of(s);
    if (i > 0) ImGui::SameLine();
    const std::string id = fmt::format("salvage_legend_{}", i);
    ImGui::PushID(id.c_str());
    const ImVec2 a = ImGui::GetCursorScreenPos();
    // The invisible button supplies the hit area and the layout space; the visible card is then
    // painted over the same rectangle through the draw list.
    const bool clicked = ImGui::InvisibleButton("##card", ImVec2(w, 66));
    const bool hovered = ImGui::IsItemHovered();
    ui::record_last_item(id);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 b(a.x + w, a.y + 66);
    const ui::Rgba sc = state_colour(p, s);
    if (selected) {
      dl->AddRectFilled(a, b, c(times(sc, 0.14f)), 10);
      dl->AddRect(a, b, c(sc), 10, 0, 1.5f);
    } else {
      dl->AddRectFilled(a, b, c(hovered ? p.surface_raised : p.surface), 10);
      dl->AddRect(a, b, c(p.border), 10, 0, 1);
    }
    // A count of zero is drawn faint instead of in the state's colour, so empty states recede.
    ui::draw_text(dl, FontFamily::Semibold, 24, ImVec2(a.x + 14, a.y + 9), c(counts[i] ? sc : p.text_faint),
                  uicore::format_thousands(counts[i]));
    const std::string text = tr(survival_label(s)) + "  ·  " + tr(survival_description(s));
    ui::elide_text_to_width(dl, a.x + 14, a.y + 49, text, FontFamily::Proportional, 12,
                            selected ? p.text : p.text_secondary, w - 24, false);
    if (hovered)
      ImGui::SetTooltip("%s", selected ? tr("Showing these from every folder. Click again to go back to the folder.").c_str()
                                       : tr("Show these from every folder").c_str());
    // Called after the card is painted, so this card shows its new selection from the next frame
    // on. The rows for this frame were already chosen before the header was drawn.
    if (clicked) click_legend(f.view, s);
    ImGui::PopID();
  }
}

// Draws the badge, the title block, the search box at the right and the legend beneath. Its height
// has to fit the fixed height of the child window it is drawn into.
void header_band(const ui::ThemePalette& p, SalvageFeature& f) {
  const ReconstructedStore& store = *f.archive;
  const auto counts = survival_counts(store);
  // The total is the sum over the survival states, so the number in the subtitle agrees with the
  // numbers on the legend cards.
  std::uint64_t total = 0;
  for (auto n : counts) total += n;
  kit::archive_badge(p);
  // Grouping title and subtitle makes them one item for layout, so the SameLine below places the
  // search box beside the whole block and not beside the last line.
  ImGui::BeginGroup();
  // Keeps 400 for the search box and 16 as a gap: with 900 available the text wraps at 484. The
  // floor of 120 keeps the text readable in a narrow window.
  const float text_w = std::max(120.0f, ImGui::GetContentRegionAvail().x - 400 - 16);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + text_w);
  text_line(FontFamily::Semibold, 22, p.text, tr("Reconstructed archive"));
  ImGui::Dummy(ImVec2(0, 2));
  // An empty source is passed as nullopt, leaving damaged_archive_name to pick the wording for an
  // unknown name.
  const std::string name = damaged_archive_name(f.archive_source.empty() ? std::nullopt
                                                                          : std::optional(f.archive_source));
  // One folder has a sentence of its own, so translators can phrase singular and plural separately
  // instead of assembling them from pieces.
  const std::string sub =
      store.folders.size() == 1
          ? uicore::translate_fill("Rebuilt from what survives in {name}: {p0} items in 1 folder. Read only.",
                                   {{"name", name}, {"p0", uicore::format_thousands(total)}})
          : uicore::translate_fill("Rebuilt from what survives in {name}: {p0} items in {folders} folders. Read only.",
                                   {{"name", name},
                                    {"p0", uicore::format_thousands(total)},
                                    {"folders", std::to_string(store.folders.size())}});
  text_line(FontFamily::Proportional, 12.5f, p.text_secondary, sub);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  // The offset counts from the window's left edge, which right-aligns the 400 wide box. It is held
  // at 0 when the window is narrower than that.
  ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - 400));
  search_box(p, f);
  ImGui::Dummy(ImVec2(0, 12));
  legend(p, f, counts);
}

// ---- folder column ----

void folder_column(const ui::ThemePalette& p, SalvageFeature& f) {
  const ReconstructedStore& store = *f.archive;
  text_line(FontFamily::Semibold, 11, p.text_secondary, tr("FOLDERS"));
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::BeginChild("##salvage_folders", ImVec2(0, 0), false);
  // A click is only noted here and applied after the loop, so all rows of this frame are drawn
  // against the same selection.
  std::optional<std::int64_t> clicked;
  const auto rows = folder_row_specs(store);
  for (const auto& r : rows) {
    // The row with folder number -1 is set off from those above it by a separator line.
    if (r.folder == -1) {
      ImGui::Dummy(ImVec2(0, 6));
      ImGui::Separator();
      ImGui::Dummy(ImVec2(0, 4));
    }
    const std::string id = fmt::format("salvage_folder_{}", r.folder);
    ImGui::PushID(id.c_str());
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    // InvisibleButton asserts on a size of zero, which a column squeezed to nothing would
    // otherwise pass.
    if (ImGui::InvisibleButton("##row", ImVec2(std::max(w, 1.0f), 32))) clicked = r.folder;
    const bool hovered = ImGui::IsItemHovered();
    ui::record_last_item(id);
    // During a search or a survival filter the list draws on every folder, so no folder row is
    // highlighted, although view.folder still holds its value.
    const bool selected = !search_shown(f.view) && f.view.filter == SurvivalFilter::None && f.view.folder == r.folder;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 b(a.x + w, a.y + 32);
    if (selected) dl->AddRectFilled(a, b, c(p.accent_soft), 7);
    else if (hovered) dl->AddRectFilled(a, b, c(p.surface_raised), 7);
    const ui::Rgba rc = selected ? p.accent : r.muted ? p.text_secondary : p.text;
    ui::draw_runs(dl, ImVec2(a.x + 10, a.y + 8), {ui::icon_rich_text(r.glyph, rc, 15)});
    const std::string count = uicore::format_thousands(r.count);
    const float cw = ui::text_size(FontFamily::Proportional, 11.5f, count).x;
    ui::draw_text(dl, FontFamily::Proportional, 11.5f, ImVec2(b.x - 10 - cw, a.y + 16 - 7), c(p.text_secondary), count);
    // Room for the label between the icon and the count. With w = 220 and a count 20 wide this is
    // 148, so the label stops at 182 and the count starts at 190.
    const float lw_max = w - 34 - cw - 18;
    ui::elide_text_to_width(dl, a.x + 34, a.y + 16, r.label, FontFamily::Proportional, 13, rc, lw_max, false);
    if (r.badge) {
      // The badge starts 8 after the label's visible end, which is lw_max at most when the label
      // was shortened. A label that fills the room leaves a width of 0 for the badge.
      const float lw = std::min(ui::text_size(FontFamily::Proportional, 13, r.label).x, lw_max);
      ui::elide_text_to_width(dl, a.x + 34 + lw + 8, a.y + 16, *r.badge, FontFamily::Proportional, 10.5f, p.text_faint,
                              std::max(0.0f, lw_max - lw - 8), false);
    }
    if (hovered && r.tooltip) ImGui::SetTooltip("%s", r.tooltip->c_str());
    ImGui::PopID();
  }
  // These names are plain text without buttons, since there is no folder to select for them.
  if (!store.orphan_folder_names.empty()) {
    ImGui::Dummy(ImVec2(0, 14));
    text_line(FontFamily::Semibold, 11, p.text_secondary, tr("FOLDER NAMES NOT LINKED TO A FOLDER"));
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s", tr("These folder records survive in the file, but whatever linked each one to its folder "
                                 "ID is in the missing part. The unnamed folders above are likely among them. Which "
                                 "name belongs to which folder is not recorded anywhere that survives, so none is "
                                 "assigned by guess. The count is the number of items the record stated when it was "
                                 "written.")
                                  .c_str());
    ImGui::Dummy(ImVec2(0, 4));
    for (const auto& o : store.orphan_folder_names) {
      // An empty item followed by SameLine with no spacing indents the line by 10.
      ImGui::Dummy(ImVec2(10, 0));
      ImGui::SameLine(0, 0);
      text_line(FontFamily::Icon, 13, p.text_faint, glyph_text(0xE24A));
      ImGui::SameLine();
      text_line(FontFamily::Proportional, 12.5f, p.text_secondary, o.name);
      // Without a stated count nothing is printed, so a missing count is not mistaken for zero.
      if (o.stated_count) {
        ImGui::SameLine();
        text_line(FontFamily::Proportional, 10.5f, p.text_faint,
                  stated_count_text(*o.stated_count));
      }
    }
  }
  ImGui::EndChild();
  // Runs after EndChild, once nothing more in this column depends on the view.
  if (clicked) click_folder(f.view, *clicked);
}

// ---- item list ----

void item_list(const ui::ThemePalette& p, SalvageFeature& f, const std::vector<VisibleRow>& rows, bool keys,
               const std::string& zone) {
  // Draws the heading and the rows, and moves the selection by click or key. `rows` was built by
  // the caller for this frame; v.row is an index into it, not an item identity, so it means
  // something else once the list changes.
  const ReconstructedStore& store = *f.archive;
  ReconstructedView& v = f.view;
  const ListHeading h = list_heading(store, v, rows.size());
  text_line(FontFamily::Semibold, 17, p.text, h.title);
  ImGui::SameLine();
  text_line(FontFamily::Proportional, 12, p.text_secondary, uicore::format_thousands(h.count));
  if (h.scope) {
    // With a survival filter on, the scope line takes that state's colour, linking it to the
    // selected legend card; otherwise it stays neutral.
    const auto want = survival_of(v.filter);
    ImGui::PushTextWrapPos(0);
    text_line(FontFamily::Proportional, 11.5f, want ? state_colour(p, *want) : p.text_secondary, *h.scope);
    ImGui::PopTextWrapPos();
  }
  ImGui::Dummy(ImVec2(0, 6));
  // Returns before the scrolling child is opened, so there is no EndChild to match, and the key
  // handling below can count on at least one row.
  if (rows.empty()) {
    ImGui::Dummy(ImVec2(0, 24));
    const std::string t = empty_list_text(v);
    const float tw = ui::text_size(FontFamily::Proportional, 12, t).x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - tw) / 2));
    text_line(FontFamily::Proportional, 12, p.text_secondary, t);
    return;
  }
  const float avail_h = ImGui::GetContentRegionAvail().y;
  // Holds the wanted scroll position until the child window exists, because SetScrollY acts on the
  // current window.
  std::optional<float> scroll_to;
  // Keys are left alone while a text field wants input, so Home, End or the arrows edit the search
  // text and do not move the selection.
  if (keys && !ImGui::GetIO().WantTextInput) {
    // At least one row, so the page keys still move the selection when the list is less than a row
    // high.
    const std::size_t page = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(avail_h / 50)));
    for (const auto cmd : ui::read_list_nav_keys(ui::current_key_frame()).commands) {
      std::optional<ListKey> k;
      switch (cmd) {
        case ui::ListNavCommand::Up: k = ListKey::Up; break;
        case ui::ListNavCommand::Down: k = ListKey::Down; break;
        case ui::ListNavCommand::PageUp: k = ListKey::PageUp; break;
        case ui::ListNavCommand::PageDown: k = ListKey::PageDown; break;
        case ui::ListNavCommand::Home: k = ListKey::Home; break;
        case ui::ListNavCommand::End: k = ListKey::End; break;
        default: break;
      }
      if (!k) continue;
      // v.row is dereferenced right after this call, so list_key must leave a row set when the
      // list is not empty.
      list_key(v, *k, rows.size(), page);
      scroll_to = std::max(0.0f, static_cast<float>(*v.row) * 50 - avail_h * 0.5f + 25);
    }
  }
  ImGui::BeginChild("##salvage_items", ImVec2(0, 0), false);
  if (scroll_to) ImGui::SetScrollY(*scroll_to);
  // In these modes neighbouring rows can come from different folders, so each subtitle gets its
  // folder's label in front.
  const bool every_folder = search_shown(v) || v.filter != SurvivalFilter::None;
  ImGuiListClipper clip;
  // The clipper submits only the rows in view and works out the rest from this height. It has to
  // equal the real distance between rows, the 50 of the button plus the item spacing, or rows
  // would be skipped or misplaced while scrolling.
  clip.Begin(static_cast<int>(rows.size()), 50 + ImGui::GetStyle().ItemSpacing.y);
  while (clip.Step()) {
    for (int i = clip.DisplayStart; i < clip.DisplayEnd; ++i) {
      const ReconstructedItem& it = *rows[i].item;
      const std::string id = fmt::format("salvage_row_{}", i);
      // The index keeps the IDs apart, as each row names its button "##row".
      ImGui::PushID(i);
      const ImVec2 a = ImGui::GetCursorScreenPos();
      const float w = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
      // Sets the selection before the row is painted, so the highlight follows a click within the
      // same frame. The detail pane, drawn later, picks it up in this frame too.
      if (ImGui::InvisibleButton("##row", ImVec2(w, 50))) v.row = static_cast<std::size_t>(i);
      const bool hovered = ImGui::IsItemHovered();
      ui::record_last_item(id);
      ImDrawList* dl = ImGui::GetWindowDrawList();
      const float r = a.x + w;
      // An empty optional compares unequal to any index, so with no selection no row is
      // highlighted.
      const bool selected = v.row == static_cast<std::size_t>(i);
      if (selected) {
        dl->AddRectFilled(ImVec2(a.x, a.y + 2), ImVec2(r, a.y + 48), c(p.accent_soft), 8);
        dl->AddRect(ImVec2(a.x, a.y + 2), ImVec2(r, a.y + 48), c(times(p.accent, 0.6f)), 8, 0, 1);
      } else if (hovered) {
        dl->AddRectFilled(ImVec2(a.x, a.y + 2), ImVec2(r, a.y + 48), c(p.surface_raised), 8);
      }
      // Uses shown_survival(), as the detail banner does, so the dot and the banner agree in
      // colour.
      dl->AddCircleFilled(ImVec2(a.x + 12, a.y + 17), 4, c(state_colour(p, it.shown_survival())));
      RowTexts t = item_row_texts(it, zone);
      if (every_folder) {
        const std::string label = reconstructed_folder_label(store, rows[i].folder);
        t.subtitle = t.subtitle.empty() ? label : label + "  ·  " + t.subtitle;
      }
      // Right limit of the title. A date takes its own width plus 10 from it: with r = 400 and a
      // date 80 wide, the title must end by 300.
      float title_end = r - 10;
      if (!t.date.empty()) {
        ui::elide_text_to_width(dl, 0, a.y + 17, t.date, FontFamily::Proportional, 11.5f, p.text_secondary, r - 10,
                                true);
        title_end -= ui::text_size(FontFamily::Proportional, 11.5f, t.date).x + 10;
      }
      ui::elide_text_to_width(dl, a.x + 26, a.y + 17, t.title, FontFamily::Proportional, 13.5f,
                              it.survival == ItemSurvival::ContentLost ? p.text_secondary : p.text,
                              std::max(0.0f, title_end - a.x - 26), false);
      // The second line is laid out from the right, each piece moving `right` leftwards. With r =
      // 400, a count 12 wide and an icon 13 wide, it goes 390, 378, 375, 362, 352; the subtitle
      // gets what is left.
      float right = r - 10;
      if (it.had_attachments) {
        // An item known to have had attachments, none of which were recovered, shows the paperclip
        // without a number.
        if (!it.attachments.empty()) {
          const std::string n = uicore::format_thousands(it.attachments.size());
          const float nw = ui::text_size(FontFamily::Proportional, 11.5f, n).x;
          right -= nw;
          ui::draw_text(dl, FontFamily::Proportional, 11.5f, ImVec2(right, a.y + 36 - 7), c(p.text_secondary), n);
          right -= 3;
        }
        const std::vector<ui::StyledRun> clip_icon{ui::icon_rich_text(ui::icon::kPaperclip, p.text_secondary, 13)};
        right -= ui::runs_size(clip_icon).x;
        ui::draw_runs(dl, ImVec2(right, a.y + 36 - 8), clip_icon);
        right -= 10;
      }
      if (it.contact) {
        const std::string kind = it.contact->is_distribution_list ? tr("List") : tr("Contact");
        const float kw = ui::text_size(FontFamily::Proportional, 10.5f, kind).x;
        const float x0 = right - kw - 14;
        // On a selected row the tag switches to the background colour, because the row itself is
        // already filled with accent_soft and the tag would vanish.
        dl->AddRectFilled(ImVec2(x0, a.y + 27), ImVec2(right, a.y + 45), c(selected ? p.bg : p.accent_soft), 9);
        ui::draw_text(dl, FontFamily::Proportional, 10.5f, ImVec2(x0 + 7, a.y + 36 - 7), c(p.accent), kind);
        right = x0 - 8;
      }
      // Drawn last, since its width depends on what the attachment mark and the tag have used up.
      // The clamp at 0 covers narrow lists.
      ui::elide_text_to_width(dl, a.x + 26, a.y + 36, t.subtitle, FontFamily::Proportional, 11.5f, p.text_secondary,
                              std::max(0.0f, right - a.x - 26), false);
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
}

}  // namespace

// ---- detail pane ----

void show_reconstructed_item_detail(const ui::ThemePalette& p, const ReconstructedItem& item, const std::string& zone,
                                    std::optional<salvage::ReconstructedAttachment>& save) {
  // Draws the banner, the title, the sender rows or contact card, the attachments, the body and
  // the record. `save` is written only when a Save button is clicked, so the caller should pass it
  // in empty.
  const ItemSurvival s = item.shown_survival();
  const ui::Rgba sc = state_colour(p, s);
  {
    // The starting glyph stays for any state not named below, matching the default colour in
    // state_colour.
    char16_t glyph = 0xE2CE;
    if (s == ItemSurvival::Complete) glyph = 0xE184;
    else if (s == ItemSurvival::Partial) glyph = 0xE4E0;
    else if (s == ItemSurvival::ContentLost) glyph = 0xE4E4;
    const std::string_view text = detail_banner_key(s);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The box behind the banner text can be sized only after the text has wrapped. So the text
    // goes into channel 1 first, the box into channel 0 afterwards, and the merge puts channel 0
    // underneath.
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorScreenPos(ImVec2(a.x + 12, a.y + 8));
    text_line(FontFamily::Icon, 15, sc, glyph_text(glyph));
    ImGui::SameLine();
    // Wrap positions are relative to the window while a.x is a screen coordinate, hence the
    // subtraction of the window's position. The 12 mirrors the inset on the left.
    ImGui::PushTextWrapPos(a.x - ImGui::GetWindowPos().x + w - 12);
    text_line(FontFamily::Proportional, 12.5f, p.text, tr(text));
    ImGui::PopTextWrapPos();
    ui::record_last_item("salvage_detail_banner");
    const float bottom = ImGui::GetItemRectMax().y + 8;
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(a, ImVec2(a.x + w, bottom), c(times(sc, 0.12f)), 8);
    dl->AddRect(a, ImVec2(a.x + w, bottom), c(times(sc, 0.5f)), 8, 0, 1);
    dl->ChannelsMerge();
    // Moves past the bottom padding, and the Dummy then makes the box and a gap of 12 count as
    // content, so the title starts clear of it.
    ImGui::SetCursorScreenPos(ImVec2(a.x, bottom));
    ImGui::Dummy(ImVec2(w, 12));
  }
  const std::string title = detail_title(item);
  ImGui::PushTextWrapPos(0);
  text_line(FontFamily::Semibold, 20, p.text, title);
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 8));

  if (!item.contact) {
    // A missing sender is stated as lost, whereas a missing recipient line or date simply has no
    // row.
    std::vector<std::pair<std::string, std::string>> rows{{tr("From"), item.sender.value_or("(lost)")}};
    if (item.display_to) rows.push_back({tr("To"), *item.display_to});
    if (item.date)
      rows.push_back({tr("Date"), uicore::format_filetime_display(static_cast<std::int64_t>(*item.date), zone)});
    grid(p, rows);
  } else {
    const auto& ct = *item.contact;
    card(p, "##contact", [&](float) {
      text_line(FontFamily::Semibold, 14, p.text, ct.is_distribution_list ? tr("Distribution list") : tr("Contact"));
      ImGui::Dummy(ImVec2(0, 6));
      // True when a job title or a company survives. It is used again below, to decide whether the
      // card has anything to show beyond the name.
      const bool line = ct.job_title || ct.company;
      if (line) {
        std::vector<std::string> parts;
        if (ct.job_title) parts.push_back(*ct.job_title);
        if (ct.company) parts.push_back(*ct.company);
        text_line(FontFamily::Proportional, 13, p.text, fmt::format("{}", fmt::join(parts, ", ")));
        ImGui::Dummy(ImVec2(0, 6));
      }
      std::vector<std::pair<std::string, std::string>> rows;
      for (const auto& e : ct.email_addresses) rows.push_back({tr("Email"), e});
      for (const auto& [label, number] : ct.phones) rows.push_back({label, number});
      if (!rows.empty()) grid(p, rows);
      if (!ct.email_addresses.empty()) {
        ImGui::Dummy(ImVec2(0, 4));
        text_line(FontFamily::Proportional, 11, p.text_faint,
                  tr("Email addresses are recognised by their shape, because the map naming Outlook's email fields "
                     "may not have survived."));
      } else if (ct.phones.empty() && !line) {
        text_line(FontFamily::Proportional, 12.5f, p.text_secondary, tr("No details beyond the name survive."));
      }
    });
  }
  ImGui::Dummy(ImVec2(0, 10));

  // The card also appears when the list is empty but the item is known to have had attachments, so
  // the loss is reported instead of passed over.
  if (!item.attachments.empty() || item.had_attachments) {
    card(p, "##attachments", [&](float w) {
      text_line(FontFamily::Semibold, 14, p.text,
                uicore::translate_fill("Attachments  {p0}",
                                       {{"p0", item.attachments.empty() ? std::string()
                                                                        : uicore::format_thousands(item.attachments.size())}}));
      ImGui::Dummy(ImVec2(0, 6));
      if (item.attachments.empty()) {
        text_line(FontFamily::Proportional, 12.5f, p.text_secondary, attachments_unreadable_text(item));
        // Leaves only the lambda that fills the card; the body and record cards are still drawn.
        return;
      }
      for (std::size_t i = 0; i < item.attachments.size(); ++i) {
        const auto& at = item.attachments[i];
        ImGui::PushID(static_cast<int>(i));
        const std::string status = attachment_status_text(at);
        // Availability kinds not matched below keep this neutral colour.
        ui::Rgba colour = p.text_secondary;
        if (at.availability.kind == Kind::Complete) colour = p.success;
        else if (at.availability.kind == Kind::Partial) colour = p.warning;
        else if (at.availability.kind == Kind::Lost) colour = p.danger;
        const float x = ImGui::GetCursorPosX();
        text_line(FontFamily::Icon, 15, p.text_secondary, glyph_text(ui::icon::kPaperclip));
        ImGui::SameLine();
        ImGui::BeginGroup();
        // Room is kept for the button only where one will be drawn. With w = 500 the text wraps
        // 380 from its start beside a button, and 470 without one.
        const float save_w = at.availability.kind == Kind::Complete ? 90 : 0;
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(60.0f, w - 30 - save_w));
        text_line(FontFamily::Proportional, 12.5f, p.text, at.name.value_or(tr("(name lost)")));
        ImGui::Dummy(ImVec2(0, 1));
        text_line(FontFamily::Proportional, 11.5f, colour, status);
        ImGui::PopTextWrapPos();
        ImGui::EndGroup();
        if (at.availability.kind == Kind::Complete) {
          ImGui::SameLine();
          // Measured from x, the start of this attachment's line, so the buttons line up at the
          // right however long the names are.
          ImGui::SetCursorPosX(x + std::max(0.0f, w - save_w));
          const std::string label = tr("Save");
          const ui::Response r = ui::framed_button(fmt::format("salvage_save_{}", i),
                                                   {{label, FontFamily::Proportional, 12.5f, p.text}},
                                                   p.surface_raised, p.border, 1, ImVec2(save_w, 30), 8);
          // Copies the attachment out, so the request does not refer back into the item being
          // drawn.
          if (r.clicked) save = at;
        }
        ImGui::Dummy(ImVec2(0, 6));
        ImGui::PopID();
      }
    });
  }

  // A contact without a body gets no body card, since having none is ordinary there; for other
  // items the card explains why the text is missing.
  if (!item.contact || item.body) {
    card(p, "##body", [&](float) {
      text_line(FontFamily::Semibold, 14, p.text, tr("Body"));
      ImGui::Dummy(ImVec2(0, 6));
      if (item.body) {
        // The warning comes before the text, so the reader knows of the gaps before reading across
        // them.
        if (item.body_partial) {
          text_line(FontFamily::Proportional, 11.5f, p.warning,
                    tr("Part of this body is lost. Gaps are joined without markers."));
          ImGui::Dummy(ImVec2(0, 4));
        }
        text_line(FontFamily::Proportional, 13, p.text, *item.body);
        return;
      }
      // Reached only when there is no body text, as the branch above returns. The state then
      // separates a body that was empty from one that was lost, could not be matched, or is
      // unknown.
      switch (item.body_state) {
        case salvage::BodyState::Empty:
          text_line(FontFamily::Proportional, 12.5f, p.text_secondary,
                    tr("This item's body is empty. Its record carries no text."));
          break;
        case salvage::BodyState::Lost:
          text_line(FontFamily::Proportional, 12.5f, p.warning,
                    tr("This item had a body, but the blocks holding it are in the missing part of the file."));
          break;
        case salvage::BodyState::Unmatched:
          text_line(FontFamily::Proportional, 12.5f, p.warning,
                    tr("This item had a body, held in sub-records that could not be matched to anything that "
                       "survives. It may still be in the file."));
          break;
        case salvage::BodyState::RecordLost:
          text_line(FontFamily::Proportional, 12.5f, p.danger,
                    tr("This item's own record is lost, so nothing is known about its body."));
          break;
        case salvage::BodyState::Present: text_line(FontFamily::Proportional, 12.5f, p.text_secondary, ""); break;
      }
    });
  }

  card(p, "##record", [&](float) {
    text_line(FontFamily::Semibold, 14, p.text, tr("Record"));
    ImGui::Dummy(ImVec2(0, 6));
    std::vector<std::pair<std::string, std::string>> rows{{tr("Class"), item.message_class.value_or("(lost)")}};
    rows.push_back(item_place_row(item));
    if (item.message_id) rows.push_back({tr("Message-ID"), *item.message_id});
    // Passing true sets the values in monospace, which suits identifiers such as the class and the
    // Message-ID.
    grid(p, rows, true);
  });
}

// Draws one frame of the viewer into the current window and returns what the user asked for.
// `keys` says whether this view may react to the keyboard; `zone` is the time zone for the dates
// shown.
ViewerIntents draw_reconstructed_archive(const ui::ThemePalette& p, SalvageFeature& f, bool keys,
                                         const std::string& zone) {
  ViewerIntents out;
  // Comes before any style is pushed, so leaving here keeps ImGui's stacks balanced.
  if (!f.archive) return out;
  // Ctrl+F: the search box takes the focus; nothing else sees the key.
  if (keys) {
    ImGuiIO& io = ImGui::GetIO();
    const ui::KeyFrame k = ui::current_key_frame();
    if (k.ctrl && k.was_pressed(SDL_SCANCODE_F)) {
      // The header is drawn later in this same call, so the search box takes up the request within
      // the frame.
      f.view.search_focus_request = true;
      io.KeysDown[SDL_SCANCODE_F] = false;
    }
  }
  // Has to run before the rows are picked, as they depend on the search state in the view. Text
  // typed into the box further down therefore reaches the list on the next frame.
  refresh_recovered_search(f.view, &*f.archive);
  const std::vector<VisibleRow> rows = reconstructed_visible_rows(&*f.archive, f.view);

  // Background for the header, the list and the detail pane; the folder column overrides it for
  // itself. The matching pop is at the end of the function.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, v4(p.bg));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(22, 16));
  // The height adds up to 160 and includes the 66 of the legend cards. With scrollbars off, a
  // taller header would be cut off, so this sum must follow changes to the header's contents.
  ImGui::BeginChild("##salvage_header", ImVec2(0, 46 + 12 + 66 + 16 + 12 + 8), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
  header_band(p, f);
  ImGui::EndChild();
  ImGui::PopStyleVar();

  const float h = ImGui::GetContentRegionAvail().y;
  const float total_w = ImGui::GetContentRegionAvail().x;
  // The folder column and the item list keep their widths as dragged (at
  // least their minimums while the window allows); the detail area takes
  // the rest, at least kMinDetailWidth.
  constexpr float gap = kPaneGap;
  PaneWidths& w = f.panes;
  // A drag of 0 just fits the stored width into the limits, for instance after the window shrank.
  // Folders come first, then the list within what they leave. If 1000 remained after the gaps and
  // the list and detail minimums were 200 and 300, folders could take 500; at 400 they would leave
  // the list at most 300.
  w.folders = ui::dragged_width(w.folders, 0, kMinFolderColumnWidth,
                                total_w - 2 * gap - kMinItemListWidth - kMinDetailWidth);
  w.list = ui::dragged_width(w.list, 0, kMinItemListWidth, total_w - 2 * gap - w.folders - kMinDetailWidth);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, v4(p.surface));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 12));
  ImGui::BeginChild("##salvage_folder_column", ImVec2(w.folders, h), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  folder_column(p, f);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  // The upper limit counts the list at its present width, not its minimum, so widening the folders
  // takes room from the detail pane and does not squeeze the list.
  ui::pane_splitter("##salvage_split_folders", gap, h, w.folders, kMinFolderColumnWidth,
                    total_w - 2 * gap - w.list - kMinDetailWidth);
  ui::record_last_item("salvage_split_folders");
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 12));
  ImGui::BeginChild("##salvage_item_list", ImVec2(w.list, h), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  item_list(p, f, rows, keys, zone);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ui::pane_splitter("##salvage_split_list", gap, h, w.list, kMinItemListWidth,
                    total_w - 2 * gap - w.folders - kMinDetailWidth);
  ui::record_last_item("salvage_split_list");
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 14));
  // A width of 0 takes whatever remains to the right, so the detail pane needs no stored width.
  ImGui::BeginChild("##salvage_detail", ImVec2(0, h), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  // The selected row, checked against this frame's list.
  if (f.view.row && *f.view.row < rows.size()) {
    // A fresh optional for each frame, so a click on Save is reported once and not repeated on
    // later frames.
    std::optional<salvage::ReconstructedAttachment> save;
    show_reconstructed_item_detail(p, *rows[*f.view.row].item, zone, save);
    out.save = std::move(save);
  } else {
    ImGui::Dummy(ImVec2(0, 40));
    const std::string t = tr("Select an item to see what was recovered");
    const float tw = ui::text_size(FontFamily::Proportional, 12, t).x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - tw) / 2));
    text_line(FontFamily::Proportional, 12, p.text_secondary, t);
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  return out;
}

}  // namespace halvoren::salvage_feature
