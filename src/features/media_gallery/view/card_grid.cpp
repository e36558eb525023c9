/*
 * Draws the visible attachments as tiles or list rows, turns mouse and keyboard input into changes
 * of the shared gallery state, and offers bulk marking of the filtered items. Each frame, grid
 * settles the scroll offset from the anchor and the keys first, then calls card for the rows near
 * the viewport, and finally stores a new anchor. Two kinds of index run through the code: a
 * position in the displayed list, which the keyboard cursor uses, and an index into the items,
 * which selection, badges and widget ids use. Mixing them would act on the wrong attachment as
 * soon as a filter hides something.
 */
#include "src/features/media_gallery/view/page_parts.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "lib/ui/fonts.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/english_count.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::media_gallery::page_parts {

// ---- the grid ----

void card(PageModel& m, PageIntents& out, const Roles& r, std::size_t position, ImVec2 a, const GridGeometry& g,
          const std::vector<std::size_t>& displayed) {
  GalleryState& s = *m.gallery;
  const std::size_t i = displayed[position];
  const GalleryItem& item = s.items[i];
  // Records the item index, not the position, so the list keeps its meaning when filters reorder
  // or shorten the displayed list.
  out.drawn.push_back(i);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const bool list = s.view_mode == ViewMode::List;
  const ImVec2 b(a.x + g.card_width, a.y + g.row_height);
  const ImVec2 pa(a.x + 12, a.y + 12);
  const ImVec2 psize = list ? ImVec2(50, 50) : ImVec2(g.card_width - 24, (g.card_width - 24) * 0.75f);
  const ImVec2 pb(pa.x + psize.x, pa.y + psize.y);
  const ImVec2 mark_at = list ? ImVec2(b.x - 36, pa.y) : ImVec2(pb.x - 28, pa.y + 6);
  const ImGuiIO& io = ImGui::GetIO();
  auto inside = [&](ImVec2 lo, ImVec2 hi) {
    return io.MousePos.x >= lo.x && io.MousePos.x < hi.x && io.MousePos.y >= lo.y && io.MousePos.y < hi.y;
  };
  // The card itself: one item, so its clicks and double clicks are ImGui's.
  ImGui::SetCursorScreenPos(a);
  // The id is built from the item index, so a card keeps its ImGui identity when filtering moves
  // it to another position.
  const std::string cid = "gallery_card_" + std::to_string(i);
  ImGui::InvisibleButton(cid.c_str(), ImVec2(g.card_width, g.row_height));
  ui::record_last_item(cid);
  // Hover and click state must be read here, because ImGui reports on the last submitted item and
  // the play button below would replace the card.
  const bool hovered = ImGui::IsItemHovered();
  const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  const bool dbl = hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  const bool marked = m.host->is_marked(item.message);
  const bool selected = s.selected == i;
  dl->AddRectFilled(a, b, col(r.card), 9);
  if (selected || marked || hovered) dl->AddRect(a, b, col(r.accent), 9, 0, 2);
  else dl->AddRect(a, b, col(r.border), 9, 0, 1);
  dl->AddRectFilled(pa, pb, col(r.background), 5);
  bool on_play = false;
  if (media::is_audio_kind(item.kind)) {
    // The radius follows the picture height within limits: a 50 pixel list picture gives 14, while
    // a 200 pixel tile picture gives 56 and is cut to 30.
    const float rad = std::clamp(0.28f * psize.y, 14.f, 30.f);
    const ImVec2 c((pa.x + pb.x) / 2, (pa.y + pb.y) / 2);
    // The play area is tested as the square around the circle, and the result keeps the card's own
    // click handling below from reacting to the same press.
    on_play = inside(ImVec2(c.x - rad, c.y - rad), ImVec2(c.x + rad, c.y + rad));
    // Lets the play button, submitted later on top of the card's invisible button, receive the
    // mouse; without it the card would keep the hover.
    ImGui::SetItemAllowOverlap();
    if (round_play_button(m, r, item, pa, pb, "gallery_play" + std::to_string(i))) {
      toggle_playback(m, out, item);
      s.selected = i;
      s.keyboard_cursor = position;
    }
  } else {
    paint_item_picture(m, r, item, pa, pb);
  }
  // The stack badge of a representative.
  bool on_badge = false;
  // Only item indices found in badges get a badge. The pair holds the file count and a flag that
  // picks the sign, so a count of 3 reads "- 3 files" when the flag is set and "+ 3 files"
  // otherwise.
  if (auto it = m.badges.find(i); it != m.badges.end()) {
    const ImVec2 ba(pa.x + 3, pa.y + 3);
    // In tile view the badge ends at least 7 pixels before the mark button unless the 24 pixel
    // minimum applies: it starts 3 in and is 38 narrower than the picture, and the button starts
    // 28 from the right edge. A list picture, 50 wide, gets the minimum of 24.
    const ImVec2 bb(ba.x + std::clamp(psize.x - 38, 24.f, 125.f), ba.y + 25);
    on_badge = inside(ba, bb);
    dl->AddRectFilled(ba, bb, col(r.heading), 4);
    const std::string t = std::string(it->second.second ? "-" : "+") + " " + std::to_string(it->second.first) + " files";
    const std::string ft = fit(t, FontFamily::Proportional, 12, bb.x - ba.x - 6);
    const ImVec2 ts = ui::text_size(FontFamily::Proportional, 12, ft);
    text_at(dl, FontFamily::Proportional, 12, ImVec2((ba.x + bb.x - ts.x) / 2, (ba.y + bb.y - ts.y) / 2), r.background, ft);
    ui::record_item_rect("stack" + std::to_string(i), ba, bb);
    if (clicked && on_badge) {
      // The stack is not toggled here, since the caller is still walking the displayed list; only
      // a request is stored. Unlike a click on play, this also clears the range anchor.
      s.stack_toggle_request = i;
      s.selected = i;
      s.keyboard_cursor = position;
      s.range_anchor.reset();
    }
  }
  // Texts.
  const float tx = list ? pb.x + 12 : pa.x;
  const float ty = list ? pa.y : pb.y + 12;
  // A list row keeps 125 pixels free at the right for the size, the kind and the mark button. The
  // lower bound of 10 keeps the width positive on very narrow rows.
  const float tw = list ? std::max(10.f, b.x - tx - 125) : psize.x;
  text_at(dl, FontFamily::Proportional, 14, ImVec2(tx, ty), r.text, fit(item.filename, FontFamily::Proportional, 14, tw));
  text_at(dl, FontFamily::Proportional, 12, ImVec2(tx, ty + 21), r.muted,
          fit(item.message_label, FontFamily::Proportional, 12, tw));
  const std::string size = size_text(item.bytes);
  const std::string kind(kind_text(item.kind));
  if (list) {
    text_at(dl, FontFamily::Proportional, 12, ImVec2(b.x - 48 - text_width(FontFamily::Proportional, 12, size), ty),
            r.heading, size);
    if (item.kind != MediaKind::Image)
      text_at(dl, FontFamily::Proportional, 11,
              ImVec2(b.x - 48 - text_width(FontFamily::Proportional, 11, kind), ty + 21), r.attention, kind);
  } else {
    text_at(dl, FontFamily::Proportional, 12, ImVec2(tx, ty + 41), r.heading, size);
    if (item.kind != MediaKind::Image)
      text_at(dl, FontFamily::Proportional, 11, ImVec2(b.x - 12 - text_width(FontFamily::Proportional, 11, kind), ty + 41),
              r.attention, kind);
  }
  // The mark button.
  const ImVec2 mb(mark_at.x + 22, mark_at.y + 22);
  const bool on_mark = inside(mark_at, mb);
  dl->AddRectFilled(mark_at, mb, col(marked ? r.accent : r.background), 2);
  dl->AddRect(mark_at, mb, col(marked || on_mark ? r.accent : r.muted), 2, 0, 1.5f);
  if (marked) {
    const ImVec2 pts[] = {ImVec2(mark_at.x + 5, mark_at.y + 11), ImVec2(mark_at.x + 9, mark_at.y + 15),
                          ImVec2(mark_at.x + 17, mark_at.y + 6)};
    dl->AddPolyline(pts, 3, col(r.background), 0, 2);
  }
  ui::record_item_rect("gallery_mark" + std::to_string(i), mark_at, mb);
  // Play and badge presses were dealt with above, so they are kept out here; otherwise one press
  // would also count as a card click.
  if (clicked && !on_play && !on_badge) {
    CardClick c;
    c.shift = io.KeyShift;
    c.ctrl = io.KeyCtrl;
    c.on_mark = on_mark;
    // A double click on the mark button is two clicks on it, never the card's.
    c.double_click = dbl && !on_mark;
    // The first press of a double click has already gone through the other branch as a single
    // click in an earlier frame. Playback is toggled only on the second press, and only if
    // apply_card_click asks for it.
    if (c.double_click) {
      if (apply_card_click(s, displayed, position, c, *m.host).toggle_playback) toggle_playback(m, out, item);
    } else {
      apply_card_click(s, displayed, position, c, *m.host);
    }
  }
  if (hovered) {
    if (on_mark)
      ImGui::SetTooltip("%s", marked ? "Remove this attachment's message from the report"
                                     : "Mark this attachment's message for the report");
    else if (on_badge)
      ImGui::SetTooltip("%s", "Expand or collapse this stack");
    else if (!on_play)
      ImGui::SetTooltip("%s / %s", item.folder_name.c_str(), item.filename.c_str());
  }
}

// Samples the keys for one frame as 0 or 1. Repeat is enabled, so a held arrow key keeps reporting
// presses at ImGui's repeat rate, and select_all needs Ctrl together with A.
GridKeys read_keys() {
  GridKeys k;
  auto n = [](ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), true) ? 1 : 0; };
  k.left = n(ImGuiKey_LeftArrow);
  k.right = n(ImGuiKey_RightArrow);
  k.up = n(ImGuiKey_UpArrow);
  k.down = n(ImGuiKey_DownArrow);
  k.page_up = n(ImGuiKey_PageUp);
  k.page_down = n(ImGuiKey_PageDown);
  k.home = n(ImGuiKey_Home);
  k.end = n(ImGuiKey_End);
  k.enter = n(ImGuiKey_Enter) || n(ImGuiKey_KeyPadEnter);
  k.space = n(ImGuiKey_Space);
  k.select_all = ImGui::GetIO().KeyCtrl && n(ImGuiKey_A);
  return k;
}

void grid(PageModel& m, PageIntents& out, const Roles& r, const std::vector<std::size_t>& displayed,
          bool filters_changed) {
  GalleryState& s = *m.gallery;
  const float width = ImGui::GetContentRegionAvail().x;
  const GridGeometry g = grid_geometry(width, s.tile_size, s.view_mode);
  // Keys are left alone while a text field wants input or any widget is being held, so typing in a
  // search box does not move the cursor.
  const bool keys_free = !ImGui::GetIO().WantTextInput && !ImGui::IsAnyItemActive();
  const float view_h = std::max(ImGui::GetContentRegionAvail().y, 1.f);
  // Runs before last_columns is overwritten, so the state passed in still carries the column count
  // of the previous call.
  std::optional<float> scroll = anchored_scroll(s, displayed, g, filters_changed);
  s.last_columns = g.columns;
  // While the full preview is open, a frame with Escape pressed skips the grid keys entirely.
  if (keys_free && !displayed.empty() && !(m.full_preview && *m.full_preview && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape)))) {
    const KeyOutcome k = apply_grid_keys(s, displayed, g, view_h, read_keys(), *m.host, m.full_preview && *m.full_preview);
    // A scroll asked for by a key wins over the anchored one, because it is the more recent wish
    // of the user.
    if (k.scroll_to) scroll = k.scroll_to;
    if (k.toggle_playback && s.selected) toggle_playback(m, out, s.items[*s.selected]);
  }
  // A height of 0 would make the child fill the remaining space, so an empty grid takes 1 pixel
  // and leaves room for the message below it.
  ImGui::BeginChild("##gallery_grid", ImVec2(0, displayed.empty() ? 1.f : 0.f), false);
  if (scroll) ImGui::SetScrollY(*scroll);
  // Rounds up to whole rows: 10 items in 4 columns give 13 / 4 = 3 rows. The column count must not
  // be zero.
  const std::size_t rows = (displayed.size() + g.columns - 1) / g.columns;
  const float pitch = g.pitch();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float offset = scroll.value_or(ImGui::GetScrollY());
  const std::size_t first_row = static_cast<std::size_t>(std::max(0.f, std::floor(offset / pitch)));
  // The extra 2 covers rows cut off at the top and bottom. With a view of 500, a pitch of 200 and
  // an offset of 150, rows 0 to 3 are drawn, and row 3 starts at 600, still above the view's end
  // at 650.
  const std::size_t last_row = std::min(rows, first_row + static_cast<std::size_t>(view_h / pitch) + 2);
  for (std::size_t row = first_row; row < last_row; ++row)
    for (std::size_t c = 0; c < g.columns; ++c) {
      const std::size_t p = row * g.columns + c;
      if (p >= displayed.size()) break;
      // SetScrollY takes effect only in the next frame, so the origin still reflects the old
      // scroll. Subtracting the difference avoids a jump: going from 100 to 300 moves the cards up
      // by 200 right away.
      card(m, out, r, p, ImVec2(origin.x + c * (g.card_width + 16), origin.y + row * pitch - (scroll ? offset - ImGui::GetScrollY() : 0)), g,
           displayed);
    }
  ImGui::SetCursorScreenPos(origin);
  // Reserves the height of all rows, drawn or not, so the scrollbar spans the whole list. Three
  // rows at a pitch of 200 give 584, without the gap after the last row.
  ImGui::Dummy(ImVec2(width - 12, rows ? rows * pitch - 16 : 0));
  // Uses the intended offset, as GetScrollY would still return the old value in a frame that
  // scrolls.
  update_scroll_anchor(s, displayed, g, offset);
  ImGui::EndChild();
  if (displayed.empty())
    label(FontFamily::Proportional, 13, r.muted,
          "No media matches this filter. Clear the search and filters to see every attachment.");
  ui::record_last_item("gallery_empty");
}

// Both buttons walk filtered_items and set the mark per message, so a message with three matching
// attachments is set three times to the same value. This is harmless only as long as set_marked
// assigns a state instead of flipping it.
void mark_row(GalleryState& s, GalleryViewState& v, GalleryHost& host, const Roles& r, std::size_t marked) {
  const std::string t = std::to_string(v.filtered_items.size()) + " of " + std::to_string(s.items.size()) +
                        " shown · " + std::to_string(marked) + " in marked messages";
  label(FontFamily::Proportional, 12, r.text, t);
  ui::record_last_item("gallery_shown_count");
  ImGui::SameLine();
  if (ImGui::SmallButton("Mark filtered"))
    for (std::size_t i : v.filtered_items) host.set_marked(s.items[i].message, true);
  ui::record_last_item("gallery_mark_filtered");
  tooltip("Marks the message of every attachment matching these filters, including members of collapsed stacks.");
  ImGui::SameLine();
  if (ImGui::SmallButton("Unmark shown"))
    for (std::size_t i : v.filtered_items) host.set_marked(s.items[i].message, false);
  ui::record_last_item("gallery_unmark_shown");
}

}  // namespace halvoren::media_gallery::page_parts
