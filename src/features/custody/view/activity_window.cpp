/*
 * Draws the Activity / Chain of Custody window once per frame from an ActivityModel and turns its
 * clicks into actions. The model is refreshed first, then laid out from top to bottom: top bar,
 * banner, verify options, report and row list, with early exits when there are no segments, no log
 * files or no rows. Verify and open folder are only flagged while drawing and run after the window
 * is done, whereas sorting, selection and the verify fields change the model in place. A pending
 * file manager request is polled before all this, even with the window closed.
 */
#include "src/features/custody/view/activity_window.hpp"

#include <SDL2/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "lib/ui/fonts.hpp"
#include "lib/ui/palette.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::custody {

using integrity::ActivityColumn;
using ui::col;
using ui::col4;
using ui::FontFamily;
using uicore::translate;

namespace {

// The rows' text is drawn at the body size, as the rest of the window's text.
constexpr float kRowHeight = 22.0f;
// Shared by the header hit areas and the vertical placement of their text, so the two stay
// aligned.
constexpr float kHeaderHeight = 14.0f;

// One sortable column. The header takes both its click area and its label position from here, and
// the cells start at the same x, so moving a column moves both.
struct Column {
  ActivityColumn id;
  float x;      // offset from the row's left edge
  float width;  // header width and text cut
};
// The columns abut: 40 + 200 = 240, 240 + 220 = 460, 460 + 280 = 740. Changing a width means
// shifting the x of those after it. The first 40 points hold the segment number, which has no
// entry here and so cannot be sorted by. Cells are drawn by index into this array, so the order of
// entries matters too.
constexpr Column kColumns[] = {
    {ActivityColumn::Time, 40, 200},
    {ActivityColumn::Action, 240, 220},
    {ActivityColumn::Target, 460, 280},
    {ActivityColumn::Detail, 740, 200},
};

// Works on a copy, so the palette's own colour keeps its alpha.
ui::Rgba with_alpha(ui::Rgba c, std::uint8_t a) {
  c.a = a;
  return c;
}

// Wrap position 0 stands for the right edge of the window's content. The text goes through
// TextUnformatted, so a percent sign in a path or message is printed as it is.
void wrapped_text(FontFamily family, float size, ui::Rgba colour, const std::string& text) {
  ui::FontScope font(family, size);
  ImGui::PushStyleColor(ImGuiCol_Text, col4(colour));
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// A card with a 1-point frame around what `body` lays out, `margin` inside.
template <class F>
void framed_card(const ui::ThemePalette& p, float margin, F&& body) {
  // The card's height is known only after the body has been laid out, yet its background must lie
  // beneath the text. The body therefore goes to channel 1 and the frame is added to channel 0
  // afterwards; the merge puts channel 0 first. A draw list cannot nest such splits, so the body
  // must not split this one or draw another card.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(start.x + margin, start.y + margin));
  // The group makes everything the body lays out count as one item, whose rectangle gives the
  // bottom edge below. With a margin of 6 and a body 50 high, the card is 62 high.
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * margin);
  body();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + margin;
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(start, ImVec2(start.x + width, bottom), col(p.surface_raised), p.radius_md);
  dl->AddRect(start, ImVec2(start.x + width, bottom), col(p.border), p.radius_md);
  dl->ChannelsMerge();
  // The cursor goes back to the card's corner and one Dummy claims the whole card, so that what
  // follows starts below the frame and not inside its lower margin.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, bottom - start.y));
}

// The id carries the "##" prefix, which ImGui leaves out of the shown label. Recording and the
// hover test both refer to the last item, so no other item may come between them and the button.
// An empty hover text means no tooltip.
bool small_button(const std::string& label, const char* id, const std::string& hover) {
  ui::FontScope font(FontFamily::Proportional, 12);
  const bool clicked = ImGui::Button((label + id).c_str());
  ui::record_last_item(id);
  if (!hover.empty() && ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(320);
    ImGui::TextUnformatted(hover.c_str());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
  return clicked;
}

// Must use the same font and size as small_button, or the right-aligned group in the top bar is
// misplaced. Pass the bare label, without its "##" id.
float button_width(const std::string& label) {
  return ui::text_size(FontFamily::Proportional, 12, label).x + ImGui::GetStyle().FramePadding.x * 2;
}

// The two flags are set on a click and otherwise left alone, so the caller has to start them at
// false. Closing is reported through the result instead.
void draw_top_bar(const ui::ThemePalette& p, ActivityFrameResult& out, bool& verify, bool& open_folder) {
  {
    ui::FontScope font(FontFamily::Semibold, 13);
    ImGui::AlignTextToFramePadding();
    ImGui::PushStyleColor(ImGuiCol_Text, col4(p.text));
    ImGui::TextUnformatted(std::string(translate("ACTIVITY · CHAIN OF CUSTODY")).c_str());
    ImGui::PopStyleColor();
  }
  const std::string close = std::string(translate("close")), ver = std::string(translate("verify")), folder = std::string(translate("open folder"));
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const float right = ImGui::GetWindowContentRegionMax().x;
  // The buttons' total width decides where the first one starts: with a right edge of 950 and a
  // total of 250 it starts at x 700. If the group is wider than the room, it starts at the
  // cursor's x instead.
  const float total = button_width(folder) + gap + button_width(ver) + gap + button_width(close);
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), right - total));
  if (small_button(folder, "##activity_open_folder",
                   std::string(translate("Open the log directory in the file manager. Delete the file there if you want a fresh log.")))) {
    open_folder = true;
  }
  ImGui::SameLine();
  if (small_button(ver, "##activity_verify",
                   std::string(translate("Re-check every segment's Ed25519 signature against its contents. Reads only these files - "
                      "no network.")))) {
    verify = true;
  }
  ImGui::SameLine();
  if (small_button(close, "##activity_close", {})) out.closed = true;
  ImGui::Dummy(ImVec2(0, 4));
}

// Reads the model without changing it. Every line shown here, from the segment list to the key,
// the head and the notices, sits in a single framed card.
void draw_banner(const ui::ThemePalette& p, const ActivityModel& m) {
  framed_card(p, 6, [&] {
    // Counted by number, so a missing segment counts too.
    const std::size_t count = std::max(m.segments.size(), m.listing.size());
    wrapped_text(FontFamily::Semibold, 11, p.text, chain_banner_title(count));
    // The explanation of the join between segments makes sense from two segments on, so a single
    // one goes without it.
    if (count >= 2) {
      wrapped_text(FontFamily::Proportional, 10.5f, p.text_secondary,
                   std::string(translate("Each segment carries the previous segment's signature as its first lines. Sealed segments "
                      "are never modified, so altering an earlier one breaks the join and the chain fails to "
                      "verify at that point.")));
    }
    // What was found at open, before this run wrote anything: said first.
    if (m.opening_report) wrapped_text(FontFamily::Proportional, 10.5f, p.warning, *m.opening_report);
    ui::FontScope font(FontFamily::Proportional, 11);
    using L = ActivityModel::SegmentLabel;
    for (const auto& line : m.listing) {
      ImGui::PushStyleColor(ImGuiCol_Text, col4(p.text_faint));
      ImGui::TextUnformatted(fmt::format("{}.", line.number).c_str());
      ImGui::PopStyleColor();
      ImGui::SameLine();
      {
        ui::FontScope mono(FontFamily::Monospace, 10.5f);
        ImGui::TextUnformatted(line.name.c_str());
      }
      ImGui::SameLine();
      ImGui::PushStyleColor(ImGuiCol_Text, col4(p.text_secondary));
      ImGui::TextUnformatted(
          uicore::translate_fill("{count} entr(ies)", {{"count", std::to_string(rows_in_segment(m, line.number))}}).c_str());
      ImGui::PopStyleColor();
      ImGui::SameLine();
      // Any label other than Open or Sealed falls through to the warning colour, so a newly added
      // label shows as a warning until it gets a case here.
      const ui::Rgba colour = line.label == L::Open     ? p.accent_bright
                              : line.label == L::Sealed ? p.success
                                                        : p.warning;
      ImGui::PushStyleColor(ImGuiCol_Text, col4(colour));
      ImGui::TextUnformatted(segment_label_text(line.label).c_str());
      ImGui::PopStyleColor();
    }
    {
      ui::FontScope mono(FontFamily::Monospace, 10.5f);
      // A problem with the key colours this one line; the head line below has its own colour. The
      // wrap position spans both lines, which works because ImGui keeps colours and wrap positions
      // on separate stacks.
      ImGui::PushStyleColor(ImGuiCol_Text, col4(m.key_problem ? p.warning : p.text_secondary));
      ImGui::PushTextWrapPos(0);
      ImGui::TextUnformatted(key_line_text(m).c_str());
      ImGui::PopStyleColor();
      ImGui::PushStyleColor(ImGuiCol_Text, col4(p.text_secondary));
      ImGui::TextUnformatted(head_line_text(m).c_str());
      ImGui::PopTextWrapPos();
      ImGui::PopStyleColor();
    }
    for (const auto& text : unsealed_notices(m)) wrapped_text(FontFamily::Proportional, 10.5f, p.warning, text);
    if (m.sealed)
      wrapped_text(FontFamily::Proportional, 10.5f, p.text_secondary, sealed_notice_text(newest_segment_number(m)));
    if (m.refused > 0) wrapped_text(FontFamily::Proportional, 10.5f, p.warning, refused_warning_text(m.refused));
  });
  ImGui::Dummy(ImVec2(0, 6));
}

// Applies to the item laid out just before the call, so it has to follow that item directly.
void hover_text(const std::string& text) {
  if (!ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(360);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

// "Verify against…" (a fingerprint and/or a recorded head for the next
// verify) and, while settings.ini names an authority, the time-stamp box.
void draw_verify_options(const ui::ThemePalette& p, ActivityModel& m) {
  ui::FontScope font(FontFamily::Proportional, 11);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(std::string(translate("Verify against…")).c_str());
  hover_text(std::string(translate(
      "A key fingerprint (32 hexadecimal digits) and/or a recorded chain head (segment:digest), separated by a "
      "space. Empty: this installation's key. Used by the next verify.")));
  ImGui::SameLine();
  // ImGui edits a plain character buffer, so it is refilled from the model on each frame. The
  // model is written back only when the field reports an edit; 255 characters fit beside the
  // terminator.
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s", m.verify_against.c_str());
  // Takes the remaining width within 120 to 560 points: 700 left gives 560, and 90 left gives 120.
  ImGui::SetNextItemWidth(std::min(560.0f, std::max(120.0f, ImGui::GetContentRegionAvail().x)));
  {
    ui::FontScope mono(FontFamily::Monospace, 10.5f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, col4(p.surface_raised));
    ImGui::PushStyleColor(ImGuiCol_Border, col4(p.border_strong));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    if (ImGui::InputText("##activity_verify_against", buf, sizeof buf)) {
      m.verify_against = buf;
      // The error belonged to the earlier text, so the first edit removes it.
      m.verify_against_error.reset();
    }
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(2);
  }
  if (m.verify_against_error) wrapped_text(FontFamily::Proportional, 10.5f, p.warning, *m.verify_against_error);
  // The time stamp's failure in full, wrapped: the status bar's line may cut it.
  if (m.timestamp_error) {
    const std::string text = timestamp_error_text(*m.timestamp_error);
    wrapped_text(FontFamily::Proportional, 10.5f, p.warning, text);
    // Recorded under the complete message, so a lookup by that name also checks the wording.
    ui::record_last_item("activity_tsa_error:" + text);
  }
  if (m.tsa_url) {
    // The box writes straight into the model; the choice reaches the log at the end of
    // activity_window_frame. Without an authority's address there is no box at all.
    ui::FontScope check(FontFamily::Proportional, 11);
    ImGui::Checkbox((std::string(translate("Time-stamp the custody seal")) + "##activity_tsa").c_str(),
                    &m.timestamp_seal);
    hover_text(uicore::translate_fill(
        "When the program closes and the log is sealed, only the 32-byte SHA-256 digest of the chain head is sent "
        "to {url}, for at most 10 seconds. The token is kept beside the segment.",
        {{"url", *m.tsa_url}}));
  }
  ImGui::Dummy(ImVec2(0, 4));
}

// Draws nothing until a verify has left a report. A failed verify changes the colour; the wording
// comes from the report itself.
void draw_report(const ui::ThemePalette& p, const ActivityModel& m) {
  if (!m.verify_report) return;
  framed_card(p, 6, [&] {
    wrapped_text(FontFamily::Proportional, 11, m.verify_failed ? p.warning : p.text, *m.verify_report);
  });
  ImGui::Dummy(ImVec2(0, 6));
}

// The column headers; a click changes the sort.
void draw_headers(const ui::ThemePalette& p, ActivityModel& m) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // Centres the 9-point text in the header and lifts it by 1: (14 - 9) / 2 - 1 = 1.5 below the
  // top.
  const float y = origin.y + (kHeaderHeight - 9) / 2 - 1;
  ui::draw_text(dl, FontFamily::Semibold, 9, ImVec2(origin.x + 4, y), col(p.text_faint), std::string(translate("SEG")));
  // The click is kept until all headers are drawn, so that one frame shows a single sort state and
  // the loop does not read a sort that changes under it.
  std::optional<ActivityColumn> clicked;
  for (const Column& c : kColumns) {
    ImGui::SetCursorScreenPos(ImVec2(origin.x + c.x, origin.y));
    ImGui::InvisibleButton(fmt::format("##activity_header{}", static_cast<int>(c.id)).c_str(),
                           ImVec2(c.width, kHeaderHeight));
    if (ImGui::IsItemClicked()) clicked = c.id;
    const bool active = m.sort.column == c.id;
    const bool hovered = ImGui::IsItemHovered();
    ui::draw_text(dl, FontFamily::Semibold, 9, ImVec2(origin.x + c.x, y),
                  col(active ? p.accent_bright : hovered ? p.text : p.text_faint), header_label(m, c.id));
  }
  // The header buttons have moved the cursor about; going back to the origin and claiming one full
  // header line puts the next item below them.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(0, kHeaderHeight));
  if (clicked) click_activity_header(m, *clicked);
}

// The shift state is filled in before the early return, so the caller gets it in both cases. While
// a text field has the input, no list key is reported, and typing a space or Ctrl+A in the verify
// field leaves the rows' marks alone.
integrity::ListKeys read_list_keys(bool& shift) {
  const ImGuiIO& io = ImGui::GetIO();
  integrity::ListKeys k;
  shift = io.KeyShift;
  if (io.WantTextInput) return k;
  k.up = ImGui::IsKeyPressed(SDL_SCANCODE_UP);
  k.down = ImGui::IsKeyPressed(SDL_SCANCODE_DOWN);
  // Keys passed with false fire once per press. The arrows and page keys keep ImGui's repeat, so
  // holding them keeps moving.
  k.home = ImGui::IsKeyPressed(SDL_SCANCODE_HOME, false);
  k.end = ImGui::IsKeyPressed(SDL_SCANCODE_END, false);
  k.page_up = ImGui::IsKeyPressed(SDL_SCANCODE_PAGEUP);
  k.page_down = ImGui::IsKeyPressed(SDL_SCANCODE_PAGEDOWN);
  k.space = ImGui::IsKeyPressed(SDL_SCANCODE_SPACE, false);
  k.select_all = (io.KeyCtrl || io.KeySuper) && ImGui::IsKeyPressed(SDL_SCANCODE_A, false);
  return k;
}

// Cuts the text to the column before drawing it, since the draw list would otherwise let it run
// into the next column. The record also holds the cut text, so a long value is not found under its
// full wording.
void draw_cell(ImDrawList* dl, FontFamily family, float size, float x, float row_y, float width, ImU32 colour,
               const std::string& text) {
  const std::string shown = uicore::elide_to_width_padded(text, width, size);
  const ImVec2 at(x, row_y + (kRowHeight - size) / 2 - 2);
  ui::draw_text(dl, family, size, at, colour, shown);
  if (ui::item_record_active()) {
    const ImVec2 sz = ui::text_size(family, size, shown);
    ui::record_item_rect("activity_cell:" + shown, at, ImVec2(at.x + sz.x, at.y + sz.y));
  }
}

void draw_rows(const ui::ThemePalette& p, ActivityModel& m) {
  draw_headers(p, m);
  {
    ui::FontScope font(FontFamily::Proportional, 10.5f);
    ImGui::PushStyleColor(ImGuiCol_Text, col4(p.text_secondary));
    ImGui::TextUnformatted(counts_text(m.rows.size()).c_str());
    ImGui::PopStyleColor();
    if (!m.selection.marked.empty()) {
      ImGui::SameLine();
      ImGui::PushStyleColor(ImGuiCol_Text, col4(p.accent_bright));
      ImGui::TextUnformatted(marked_text(m.selection.marked.size()).c_str());
      ImGui::PopStyleColor();
    }
  }
  // The keyboard moves the selection before the list is laid out, so the
  // cursor row can be scrolled into view in the same frame.
  const float list_height = std::max(kRowHeight, ImGui::GetContentRegionAvail().y - 2);
  // At least one row per page, so the page keys still move in a very low window. A list 220 high
  // gives 220 / 22 = 10.
  const std::size_t per_page = std::max<std::size_t>(1, static_cast<std::size_t>(list_height / kRowHeight));
  bool shift = false;
  const auto keys = read_list_keys(shift);
  const std::size_t old_cursor = m.selection.cursor;
  const bool had_cursor = m.selection.has_cursor;
  integrity::apply_list_keys(m.selection, keys, m.row_keys, per_page, shift);
  // The index alone is not enough: the first key press may put the cursor on row 0 while the old
  // index was 0 as well, so gaining a cursor counts as a move. Without a move the scroll is left
  // as it is, and the mouse wheel can take the view away from the cursor.
  const bool cursor_moved =
      m.selection.has_cursor && (!had_cursor || old_cursor != m.selection.cursor);
  ImGui::Dummy(ImVec2(0, 2));

  ImGui::BeginChild("##activity_rows", ImVec2(0, 0), false);
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // The distance between row tops, which both the scroll sum and the clipper rely on. It must
  // match what each row lays out: one item of kRowHeight plus the item spacing.
  const float pitch = kRowHeight + spacing;
  if (cursor_moved) {
    const float top = static_cast<float>(m.selection.cursor) * pitch;
    const float view = ImGui::GetWindowHeight();
    // Scrolls by the least amount needed. With a pitch of 26, row 20 starts at 520 and ends at
    // 542; in a view 400 high at scroll 0 that gives a scroll of 142.
    if (top < ImGui::GetScrollY()) ImGui::SetScrollY(top);
    else if (top + kRowHeight > ImGui::GetScrollY() + view) ImGui::SetScrollY(top + kRowHeight - view);
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImGuiIO& io = ImGui::GetIO();
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  ImGuiListClipper clipper;
  // Only the rows in view are laid out, so a long log costs little per frame. Code that must see
  // each row does not belong in this loop.
  clipper.Begin(static_cast<int>(m.rows.size()), pitch);
  std::optional<std::size_t> clicked;
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const auto idx = static_cast<std::size_t>(i);
      const auto& row = m.rows[idx];
      const ImVec2 pos = ImGui::GetCursorScreenPos();
      // The invisible button takes the clicks and advances the cursor; the rest of the row is
      // painted over its rectangle. ImGui does not accept a zero-sized button, hence the minimum
      // width of 1.
      ImGui::InvisibleButton(fmt::format("##activity_row{}", i).c_str(),
                             ImVec2(std::max(1.0f, right - pos.x), kRowHeight));
      if (ImGui::IsItemClicked()) clicked = idx;
      const ImVec2 max(right, pos.y + kRowHeight);
      // Marks are looked up by the row's key, not its position, so row_keys must run parallel to
      // rows: same length, same order.
      const bool marked = m.selection.marked.count(m.row_keys[idx]) > 0;
      if (marked) {
        dl->AddRectFilled(pos, max, col(with_alpha(p.accent, 70)), p.radius_sm);
      } else if (i % 2 == 1) {
        dl->AddRectFilled(pos, max, col(with_alpha(p.surface_raised, 160)), p.radius_sm);
      }
      // The fills come before the cells in the draw list, so the text stays on top. A marked row
      // gets no hover tint, and the cursor's outline is separate because the cursor may stand on
      // an unmarked row.
      if (ImGui::IsItemHovered() && !marked) dl->AddRectFilled(pos, max, col(with_alpha(p.accent, 25)), p.radius_sm);
      if (m.selection.has_cursor && m.selection.cursor == idx) {
        dl->AddRect(pos, max, col(p.accent), p.radius_sm, 0, 1.0f);
      }
      const float x = pos.x;
      const float body = p.size_body;
      draw_cell(dl, FontFamily::Monospace, body, x + 4, pos.y, kColumns[0].x - 4, col(p.text_faint),
                std::to_string(row.segment));
      draw_cell(dl, FontFamily::Monospace, body, x + kColumns[0].x, pos.y, kColumns[0].width, col(p.text), row.time);
      draw_cell(dl, FontFamily::Monospace, body, x + kColumns[1].x, pos.y, kColumns[1].width, col(p.accent_bright),
                row.action);
      draw_cell(dl, FontFamily::Proportional, body, x + kColumns[2].x, pos.y, kColumns[2].width, col(p.info), row.target);
      // The last column ignores its table width and stretches to 6 points before the right edge,
      // but never below 60. In a row 900 wide it gets 900 - 6 - 740 = 154.
      draw_cell(dl, FontFamily::Proportional, body, x + kColumns[3].x, pos.y,
                std::max(60.0f, right - 6 - (x + kColumns[3].x)), col(p.text_secondary), row.detail);
    }
  }
  clipper.End();
  ImGui::EndChild();
  // Applied after the loop, so all rows of a frame are drawn with the same selection. Ctrl and the
  // Super key count alike.
  if (clicked) integrity::click_row(m.selection, *clicked, m.row_keys, io.KeyCtrl || io.KeySuper, io.KeyShift);
}

// Anything that is not Dark becomes Light.
ui::ThemeChoice ui_theme(shell::ThemeChoice t) {
  return t == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light;
}

}  // namespace

// Call once per frame, whether or not the window is open. The log may be null for the test on the
// open evidence here. The result tells the caller what was clicked; the window's own open flag is
// already updated on return.
ActivityFrameResult activity_window_frame(ui::GuiHost& host, shell::AppState& state, ActivityModel& model,
                                          evidence::CustodySink* log, shell::JobBoard* jobs) {
  ActivityFrameResult out;
  // The file manager's answer is taken while the window is closed too.
  if (poll_log_folder_hand_off(model.log_folder)) host.pacer().request_repaint();
  // The answer arrives without any input event, so while one is awaited a repaint is requested
  // every 100 ms to get the poll above run again.
  if (model.log_folder.rx) host.pacer().request_repaint_after(std::chrono::milliseconds(100));
  // Closed, the window costs no more than the poll: the model is not refreshed and nothing below
  // runs.
  if (!state.windows.activity_log) return out;
  refresh_activity(model, log);
  const ui::ThemePalette p = ui::theme_palette(ui_theme(state.theme));
  // Either sign is enough: the shell names an evidence kind, or the log already has a key. It
  // serves to choose the text shown when there are no segments.
  const bool evidence_open = state.evidence_kind != shell::EvidenceKind::None || (log && log->log_key());
  bool verify = false, open_folder = false;
  const bool window_closed = host.show_child(
      kActivityWindowKey, std::string(translate("Halvoren · Activity / Chain of Custody")), {980, 600}, {18, 18, 14, 14},
      [&](const ui::ChildFrame&) {
        draw_top_bar(p, out, verify, open_folder);
        if (model.log_folder.problem) {
          wrapped_text(FontFamily::Proportional, 11, p.warning, *model.log_folder.problem);
          ImGui::Dummy(ImVec2(0, 4));
        }
        // The returns in here leave the drawing callback, not the function, so the top bar's
        // buttons still take effect when the rest of the window is empty.
        if (model.segments.empty()) {
          wrapped_text(FontFamily::Proportional, 11.5f, p.text_secondary, no_segments_text(evidence_open));
          return;
        }
        if (no_log_found(model)) {
          // Every segment file is gone: said as such, and verify says
          // whether this installation had sealed one.
          wrapped_text(FontFamily::Proportional, 11.5f, p.warning, integrity::no_custody_log_text());
          ImGui::Dummy(ImVec2(0, 6));
          draw_verify_options(p, model);
          draw_report(p, model);
          return;
        }
        draw_banner(p, model);
        draw_verify_options(p, model);
        draw_report(p, model);
        if (model.rows.empty()) {
          wrapped_text(FontFamily::Proportional, 11.5f, p.text_secondary,
                       std::string(translate("The log exists but holds no actions yet.")));
          return;
        }
        draw_rows(p, model);
      });
  // Runs after drawing, since it changes the model the callback was reading. What it leaves there
  // is shown from the next frame on.
  if (verify) {
    verify_activity(model, state);
    out.verified = true;
  }
  if (open_folder) {
    start_log_folder_hand_off(model.log_folder, jobs);
    out.folder_opened = true;
  }
  // The window's own close control and the close button in the top bar meet here, so both clear
  // the open flag the same way.
  if (window_closed) out.closed = true;
  if (out.closed) state.windows.activity_log = false;
  // The sink follows the box (and settings.ini's authority) every frame.
  apply_timestamp_choice(model, log);
  return out;
}

}  // namespace halvoren::custody
