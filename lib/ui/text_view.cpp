/*
 * Draws read-only text that wraps, and lets the user select and copy it by mouse, keys or a menu.
 * Each call first lays the text out into byte spans, unless the layout kept in the state still
 * fits, then reserves one ImGui item for the whole height, applies input to the anchor and caret,
 * and last paints the visible rows. Positions are byte offsets into the text. Wrapping, hit
 * testing, caret placement and drawing share one advance function, so a change to a glyph's width
 * must be made there to keep them in step.
 */
#include "lib/ui/text_view.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::ui {
namespace {

// One code point at `i` and its length in bytes (a broken byte is one
// code point U+FFFD of one byte).
char32_t decode_at(std::string_view t, std::size_t i, std::size_t& len) {
  // The caller must pass `i` inside the text; the bytes after it are checked by `cont`, so a
  // sequence cut off at the end falls through to U+FFFD.
  const auto b0 = static_cast<unsigned char>(t[i]);
  auto cont = [&](std::size_t k) { return i + k < t.size() && (static_cast<unsigned char>(t[i + k]) & 0xC0) == 0x80; };
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  // Lead bytes start at 0xC2 because 0xC0 and 0xC1 could only encode values that fit in one byte.
  // For example C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
    len = 2;
    return (char32_t(b0 & 0x1F) << 6) | (static_cast<unsigned char>(t[i + 1]) & 0x3F);
  }
  if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
    len = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(static_cast<unsigned char>(t[i + 1]) & 0x3F) << 6) |
           (static_cast<unsigned char>(t[i + 2]) & 0x3F);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(static_cast<unsigned char>(t[i + 1]) & 0x3F) << 12) |
           (char32_t(static_cast<unsigned char>(t[i + 2]) & 0x3F) << 6) | (static_cast<unsigned char>(t[i + 3]) & 0x3F);
  }
  len = 1;
  return 0xFFFD;
}

bool is_control(char32_t c) { return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// Greedy wrapping in one pass. The spans leave out line break bytes but keep trailing spaces.
// There is at least one line: empty text gives {0, 0}, and text that ends in a break gets an empty
// last line.
std::vector<LineSpan> wrap_lines(std::string_view text, float width, const std::function<float(char32_t)>& advance) {
  std::vector<LineSpan> lines;
  std::size_t start = 0;
  float x = 0;
  std::size_t brk = std::string_view::npos;  // just after the last space of the line
  float x_at_brk = 0;
  std::size_t cr_run = std::string_view::npos;  // the first CR of a run before a break
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    const char32_t c = decode_at(text, i, len);
    // A CR just before another CR or LF belongs to that break (stored
    // bodies often end lines with CR CR LF); a lone CR is a break itself.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\r') {
      // Remembers where the run began so that the line ends before all of its CRs. For "ab\r\r\n"
      // the run starts at 2, the CR at 3 takes the LF with it, the line is {0, 2} and the next
      // starts at 5.
      if (cr_run == std::string_view::npos) cr_run = i;
      ++i;
      continue;
    }
    if (c == '\n' || c == '\r') {
      lines.push_back({start, cr_run != std::string_view::npos ? cr_run : i});
      cr_run = std::string_view::npos;
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++len;
      start = i + len;
      x = 0;
      brk = std::string_view::npos;
      i += len;
      continue;
    }
    const float w = advance(c);
    // `i > start` keeps at least one code point on a line, so a glyph wider than `width` cannot
    // loop forever. A second turn is needed when the part carried over still leaves no room for
    // this glyph.
    while (x + w > width && i > start) {
      // Breaks after the last space and carries the rest down. With width 50 and 10 per glyph, "ab
      // cdef" overflows at 'e' with x = 50 and x_at_brk = 30: the line is {0, 3}, and "cd" carries
      // x = 20 to the next.
      if (brk != std::string_view::npos && brk > start && brk <= i) {
        lines.push_back({start, brk});
        start = brk;
        x -= x_at_brk;
      } else {
        // With no space to break at, the word is cut just before this code point.
        lines.push_back({start, i});
        start = i;
        x = 0;
      }
      brk = std::string_view::npos;
    }
    x += w;
    i += len;
    // The break lies behind the space, so the space stays on the upper line and the next one
    // starts with the word.
    if (c == ' ' || c == '\t') {
      brk = i;
      x_at_brk = x;
    }
  }
  lines.push_back({start, text.size()});
  return lines;
}

// Returns the selected text in the frame in which a copy is asked for, otherwise nullopt; the
// caller does the copying. Selection and layout live in `st` between frames, and `highlights` are
// half-open byte ranges.
std::optional<std::string> text_view(const char* id, std::string_view text, TextViewState& st, const TextViewStyle& style,
                                     float width, const std::vector<std::pair<std::size_t, std::size_t>>& highlights) {
  std::optional<std::string> copied;
  ImFont* font = font_for(style.family, style.size);
  if (!font) return copied;
  note_code_points(text);
  // GetCharAdvance measures at the font's own size, so widths are scaled to the drawn size: 1.5
  // for a font of 16 drawn at 24.
  const float scale = style.size / font->FontSize;
  const float marker_w = text_size(style.family, style.size, undrawable_marker(0x1F389)).x;
  const float space_w = font->GetCharAdvance(' ') * scale;
  // A tab is four spaces wide wherever it stands, and controls take no width though their bytes
  // still count in offsets. Code points above 0xFFFF are caught before the cast, which would cut
  // them short where ImWchar has 16 bits.
  auto advance = [&](char32_t c) -> float {
    if (c == '\t') return space_w * 4;
    if (is_control(c)) return 0.f;
    if (c > 0xFFFF) return marker_w;
    return font->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
  };
  width = std::max(width, 40.f);
  // The layout is reused while address, length, width and font stay the same; the bytes themselves
  // are not compared.
  if (st.laid_text != text.data() || st.laid_size != text.size() || st.laid_width != width ||
      st.laid_size_pt != style.size || st.laid_family != style.family) {
    st.lines = wrap_lines(text, width, advance);
    st.laid_text = text.data();
    st.laid_size = text.size();
    st.laid_width = width;
    st.laid_size_pt = style.size;
    st.laid_family = style.family;
    // A shorter text may have taken the old one's place, and later code indexes the text with
    // these offsets.
    st.anchor = std::min(st.anchor, text.size());
    st.caret = std::min(st.caret, text.size());
  }
  const float line_h = std::floor(style.size * 1.35f);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float total_h = line_h * static_cast<float>(st.lines.size());
  ImGui::PushID(id);
  // One item covers all lines, including those out of view, so the scroll range is right and hover
  // and clicks work on the whole text.
  ImGui::InvisibleButton("##text_view", ImVec2(width, std::max(total_h, line_h)));
  {
    // One line of the view, for window tests that measure it.
    const ImVec2 at = ImGui::GetItemRectMin();
    record_item_rect("text_view_line", at, ImVec2(at.x + width, at.y + line_h));
    // And how many lines it has, so a test finds where the last is drawn.
    if (item_record_active())
      record_item_rect("text_view_lines:" + std::to_string(st.lines.size()), at, ImVec2(at.x + width, at.y + line_h));
  }
  const bool hovered = ImGui::IsItemHovered();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);

  // The byte offset under a point of the screen.
  auto offset_at = [&](ImVec2 p) -> std::size_t {
    if (st.lines.empty()) return 0;
    const long row = static_cast<long>(std::floor((p.y - origin.y) / line_h));
    if (row < 0) return 0;
    if (row >= static_cast<long>(st.lines.size())) return text.size();
    const LineSpan& l = st.lines[static_cast<std::size_t>(row)];
    float x = origin.x;
    std::size_t i = l.begin;
    while (i < l.end) {
      std::size_t len = 1;
      const float w = advance(decode_at(text, i, len));
      // The nearer edge of the glyph wins: on one 10 wide, a point 4 in gives the offset before
      // it, a point 5 in the offset after it.
      if (p.x < x + w * 0.5f) break;
      x += w;
      i += len;
    }
    return i;
  };
  const ImGuiIO& io = ImGui::GetIO();
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
    st.active = true;
    st.dragging = true;
    st.caret = offset_at(io.MousePos);
    // A plain click starts an empty selection; with Shift the old anchor stays and the selection
    // stretches to the click.
    if (!io.KeyShift) st.anchor = st.caret;
  } else if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !hovered) {
    // Only the keys and the caret line go; anchor and caret keep their values, so the selection
    // stays drawn.
    st.active = false;
  }
  // Follows the button rather than hover, so a drag can leave the item; offset_at then clamps to
  // the start or end of the text.
  if (st.dragging) {
    if (ImGui::IsMouseDown(ImGuiMouseButton_Left))
      st.caret = offset_at(io.MousePos);
    else
      st.dragging = false;
  }
  // The line holding an offset: the last that starts at or before it.
  auto row_of = [&](std::size_t off) {
    // Finds the first line that starts after the offset and steps back one. With lines starting at
    // 0, 3 and 8, offset 3 finds index 2 and gives row 1.
    const auto it = std::upper_bound(st.lines.begin(), st.lines.end(), off,
                                     [](std::size_t o, const LineSpan& l) { return o < l.begin; });
    return static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, (it - st.lines.begin()) - 1));
  };
  // Shift with the arrows, Home or End moves the caret and keeps the anchor,
  // so a passage is selected without the mouse; the caret stays in view.
  bool caret_moved = false;
  if (st.active && !io.WantTextInput && io.KeyShift && !io.KeyCtrl && !st.lines.empty()) {
    auto pressed = [](ImGuiKey k) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(k), true); };
    auto x_in_row = [&](std::size_t row, std::size_t off) {
      float x = 0;
      for (std::size_t i = st.lines[row].begin, len = 1; i < std::min(off, st.lines[row].end); i += len)
        x += advance(decode_at(text, i, len));
      return x;
    };
    auto offset_in_row = [&](std::size_t row, float x_want) {
      const LineSpan& l = st.lines[row];
      float x = 0;
      std::size_t i = l.begin;
      while (i < l.end) {
        std::size_t len = 1;
        const float w = advance(decode_at(text, i, len));
        if (x_want < x + w * 0.5f) break;
        x += w;
        i += len;
      }
      return i;
    };
    const std::size_t before = st.caret;
    const std::size_t row = row_of(st.caret);
    const LineSpan& l = st.lines[row];
    if (pressed(ImGuiKey_RightArrow)) {
      if (st.caret < l.end) {
        std::size_t len = 1;
        decode_at(text, st.caret, len);
        st.caret += len;
      } else if (row + 1 < st.lines.size()) {
        // Jumps over the break bytes: in "ab\r\ncd" the caret goes from 2 to 4.
        st.caret = st.lines[row + 1].begin;
      }
    } else if (pressed(ImGuiKey_LeftArrow)) {
      // The reverse jump, from 4 to 2. At a wrapped line the previous end equals the caret, so the
      // step below is taken instead, or the caret would not move.
      if (st.caret == l.begin && row > 0 && st.lines[row - 1].end < st.caret) {
        st.caret = st.lines[row - 1].end;
      } else if (st.caret > 0) {
        // Backs over UTF-8 continuation bytes to stop at the start of a code point.
        do --st.caret;
        while (st.caret > 0 && (static_cast<unsigned char>(text[st.caret]) & 0xC0) == 0x80);
      }
    } else if (pressed(ImGuiKey_DownArrow) && row + 1 < st.lines.size()) {
      st.caret = offset_in_row(row + 1, x_in_row(row, st.caret));
    } else if (pressed(ImGuiKey_UpArrow) && row > 0) {
      st.caret = offset_in_row(row - 1, x_in_row(row, st.caret));
    } else if (pressed(ImGuiKey_Home)) {
      st.caret = l.begin;
    } else if (pressed(ImGuiKey_End)) {
      st.caret = l.end;
    }
    caret_moved = st.caret != before;
  }
  if (st.active && !io.WantTextInput && io.KeyCtrl) {
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_A), false)) {
      st.anchor = 0;
      st.caret = text.size();
    }
    // Read after Ctrl+A has been handled, so it sees the new selection.
    const auto [b, e] = st.selection();
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_C), false) && e > b) copied = std::string(text.substr(b, e - b));
  }
  // The menu belongs to the last item submitted, the invisible button, so no other item may come
  // between them.
  if (ImGui::BeginPopupContextItem("##text_view_menu")) {
    const auto [b, e] = st.selection();
    if (ImGui::MenuItem(std::string(uicore::translate("Copy")).c_str(), "Ctrl+C", false, e > b))
      copied = std::string(text.substr(b, e - b));
    if (ImGui::MenuItem(std::string(uicore::translate("Select all")).c_str(), "Ctrl+A")) {
      st.anchor = 0;
      st.caret = text.size();
      // A right click does not make the view active; this lets Ctrl+C work straight after the
      // menu.
      st.active = true;
    }
    ImGui::EndPopup();
  }
  ImGui::PopID();

  // Only the lines inside the window's visible rectangle are drawn.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;
  // Where the caret stands: its line and its distance from the line's start.
  std::size_t caret_row = 0;
  float caret_x = 0;
  if (st.active && !st.lines.empty()) {
    caret_row = row_of(st.caret);
    const LineSpan& cl = st.lines[caret_row];
    for (std::size_t i = cl.begin, len = 1; i < std::min(st.caret, cl.end); i += len) caret_x += advance(decode_at(text, i, len));
    record_item_rect("text_view_caret", ImVec2(origin.x + caret_x, origin.y + line_h * static_cast<float>(caret_row)),
                     ImVec2(origin.x + caret_x + 1, origin.y + line_h * static_cast<float>(caret_row + 1)));
  }
  if (caret_moved) {
    const float top = origin.y + line_h * static_cast<float>(caret_row);
    // Scrolls by just the part that is hidden: a row top at 80 under a clip edge at 100 takes 20
    // off the scroll.
    if (top < clip.Min.y) ImGui::SetScrollY(ImGui::GetScrollY() - (clip.Min.y - top));
    if (top + line_h > clip.Max.y) ImGui::SetScrollY(ImGui::GetScrollY() + (top + line_h - clip.Max.y));
  }
  // Nothing is in view when the text starts below the clip. Leaving here also keeps a negative row
  // count out of the unsigned cast for `last`.
  if (st.lines.empty() || clip.Max.y <= origin.y) return copied;
  const std::size_t first = static_cast<std::size_t>(std::max(0.f, std::floor((clip.Min.y - origin.y) / line_h)));
  // With rows of 20 and a clip from 50 to 110 below the origin, rows 2 to 6 are drawn, the last
  // one to spare.
  const std::size_t last = std::min(st.lines.size(), static_cast<std::size_t>(std::ceil((clip.Max.y - origin.y) / line_h)) + 1);
  const auto [sel_b, sel_e] = st.selection();
  const ImU32 text_col = col(style.text);
  const ImU32 marker_col = style.marker.a ? col(style.marker) : text_col;
  std::string run;
  for (std::size_t row = first; row < last; ++row) {
    const LineSpan& l = st.lines[row];
    const float y = origin.y + line_h * static_cast<float>(row);
    const float text_y = y + (line_h - style.size) * 0.5f;
    float x = origin.x;
    // Backgrounds first (selection, find matches), then the glyphs.
    std::size_t i = l.begin;
    while (i < l.end) {
      std::size_t len = 1;
      const float w = advance(decode_at(text, i, len));
      const bool selected = i >= sel_b && i < sel_e;
      bool hl = false;
      for (const auto& [hb, he] : highlights)
        if (i >= hb && i < he) {
          hl = true;
          break;
        }
      // The selection colour wins where a selection and a find match overlap.
      if (selected || hl)
        dl->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + line_h), col(selected ? style.selection : style.highlight));
      x += w;
      i += len;
    }
    // Glyphs: plain runs drawn together, markers on their own.
    x = origin.x;
    i = l.begin;
    run.clear();
    float run_x = x;
    bool run_hl = false;
    auto flush = [&] {
      if (!run.empty())
        dl->AddText(font, style.size, ImVec2(run_x, text_y), run_hl ? col(style.highlight_text) : text_col, run.data(),
                    run.data() + run.size());
      run.clear();
    };
    while (i < l.end) {
      std::size_t len = 1;
      const char32_t c = decode_at(text, i, len);
      const float w = advance(c);
      bool hl = false;
      for (const auto& [hb, he] : highlights)
        if (i >= hb && i < he) {
          hl = true;
          break;
        }
      // The run must be flushed before `run_hl` changes, since flush takes its colour from it:
      // plain "ab" before a highlighted "cd" is drawn first in the text colour.
      if (hl != run_hl || c > 0xFFFF || c == '\t' || is_control(c)) {
        flush();
        run_x = x;
        run_hl = hl;
      }
      if (c > 0xFFFF) {
        const std::string m = undrawable_marker(c);
        dl->AddText(font, style.size, ImVec2(x, text_y), marker_col, m.data(), m.data() + m.size());
        run_x = x + w;
      } else if (c == '\t' || is_control(c)) {
        run_x = x + w;
      } else {
        if (run.empty()) run_x = x;
        run.append(text.data() + i, len);
      }
      x += w;
      i += len;
    }
    flush();
    // `caret_row` stays 0 in an inactive view, so `active` must be checked too. The half pixel
    // centres the line on one pixel column.
    if (st.active && row == caret_row)
      dl->AddLine(ImVec2(std::floor(origin.x + caret_x) + 0.5f, y + 2), ImVec2(std::floor(origin.x + caret_x) + 0.5f, y + line_h - 2),
                  text_col, 1.0f);
  }
  return copied;
}

}  // namespace halvoren::ui
