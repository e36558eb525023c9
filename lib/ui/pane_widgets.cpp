/*
 * Draws key/value tables, single lines cut to a width, and a framed button with an icon and a
 * title. ImGui items provide layout, hover and clicks, while the table and the cut lines paint
 * their pixels through the window's draw list. The table first picks the rows that have a value,
 * then paints each row's label, value and optional copy button over one hover item. A copy click
 * only hands the value to the caller through a slot.
 */
#include "lib/ui/pane_widgets.hpp"

#include <imgui.h>

#include <algorithm>

#include "lib/ui/hover_text.hpp"
#include "lib/ui/icons.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::ui {

Rgba faded(Rgba c, double f) { return scale_channels(c, f); }

// Returns indexes into `rows`, not copies, so the caller has both the position on screen, for
// stripes and separators, and the original index, for a stable ID. A value of nothing but white
// space counts as empty.
std::vector<std::size_t> drawn_rows(const std::vector<KeyValueRow>& rows) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!uicore::trim_unicode(rows[i].value).empty()) out.push_back(i);
  return out;
}

// A width of 400 gives 120; 200 is raised to 96 and 1000 is held at 160.
float label_column_width(float available) { return std::clamp(available * 0.3f, 96.f, 160.f); }

namespace {

// A space is only remembered when met and written before the next visible character, so runs
// shrink to one and both ends are trimmed: " a \n b " becomes "a b".
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len = 1;
    const char32_t cp = uicore::decode_utf8_at(text, pos, len);
    if (uicore::is_unicode_white_space(cp)) {
      space = true;
    } else {
      if (space && !out.empty()) out += ' ';
      space = false;
      out.append(text.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

}  // namespace

// Measuring is left to `width`, which must not shrink as characters are added, because the cut is
// found by binary search. Counting characters instead of bytes keeps a cut from splitting a UTF-8
// sequence.
std::string fit_line_text(std::string_view text, const std::function<float(std::string_view)>& width,
                          float max_width) {
  const std::string line = collapse_white_space(text);
  if (width(line) <= max_width) return line;
  static constexpr std::string_view kEllipsis = "…";
  // The largest count of leading characters that fits with the ellipsis.
  std::size_t lo = 0, hi = uicore::utf8_char_count(line);
  auto fits = [&](std::size_t n) {
    return width(line.substr(0, uicore::utf8_prefix_bytes(line, n)) + std::string(kEllipsis)) <= max_width;
  };
  // Gives the search its invariant that `lo` characters fit. The lone ellipsis is returned even
  // when it is wider than `max_width`.
  if (!fits(0)) return std::string(kEllipsis);
  while (lo < hi) {
    // Rounds up so that the loop ends: with lo = 3 and hi = 4, rounding down would test 3 again
    // and leave `lo` unchanged for ever.
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid))
      lo = mid;
    else
      hi = mid - 1;
  }
  return line.substr(0, uicore::utf8_prefix_bytes(line, lo)) + std::string(kEllipsis);
}

// Returns the painted text, also when the item is clipped and nothing is painted. It can differ
// from `text` through collapsed white space alone, so a difference does not prove a cut.
std::string fit_line_ellipsis(std::string_view text, FontFamily family, float size, Rgba colour, float max_width) {
  const std::string shown =
      fit_line_text(text, [&](std::string_view t) { return text_size(family, size, t).x; }, max_width);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 s = text_size(family, size, shown);
  // The cursor position is read before this call because Dummy advances it. The item claims no
  // more than `max_width`, even if a lone ellipsis is wider.
  ImGui::Dummy(ImVec2(std::min(s.x, std::max(max_width, 1.f)), std::max(s.y, size)));
  if (ImGui::IsItemVisible()) draw_text(ImGui::GetWindowDrawList(), family, size, pos, colour.u32(), shown);
  return shown;
}

// `copy_slot` is written only on a click and never cleared here, so the caller has to reset it
// after taking the value.
void draw_key_value_rows(std::string_view id, const std::vector<KeyValueRow>& rows, const ThemePalette& p,
                         std::optional<std::string>& copy_slot) {
  const std::vector<std::size_t> shown = drawn_rows(rows);
  ImGui::PushID(id.data(), id.data() + id.size());
  const float avail = ImGui::GetContentRegionAvail().x;
  const float label_w = label_column_width(avail);
  constexpr float kRowH = 34;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (std::size_t k = 0; k < shown.size(); ++k) {
    const KeyValueRow& r = rows[shown[k]];
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float right = top.x + avail;
    const float mid = top.y + kRowH / 2;
    // The original index keeps a row's ID the same when an earlier row gains or loses its value,
    // and keeps rows with equal labels apart.
    ImGui::PushID(static_cast<int>(shown[k]));
    ImGui::InvisibleButton("row", ImVec2(std::max(avail, 1.f), kRowH));
    // The row only senses hover: its copy button, drawn over it, takes the
    // clicks.
    ImGui::SetItemAllowOverlap();
    const bool row_hovered = ImGui::IsItemHovered();
    if (item_record_active()) {
      record_last_item(std::string(id) + "_row:" + r.label);
      record_last_item(std::string(id) + "_value:" + r.label + "=" + r.value);
    }
    // Every second row is tinted a few percent towards the text colour, so
    // the stripe keeps the text's contrast in the dark and the light theme.
    if (row_filled(k)) dl->AddRectFilled(top, ImVec2(right, top.y + kRowH), Rgba{p.text.r, p.text.g, p.text.b, 14}.u32());
    if (k + 1 < shown.size())
      dl->AddLine(ImVec2(top.x, top.y + kRowH - 0.5f), ImVec2(right, top.y + kRowH - 0.5f), faded(p.border, 0.6).u32());
    // The label keeps to its column: on one line, else on two broken at a
    // space, else cut with "…" (whole on hover).
    const float label_room = label_w - 12 - 8;
    std::string label = r.label;
    float label_wrap = 0;
    if (text_size(FontFamily::Proportional, 12, label).x > label_room) {
      // Wrapping is allowed only if each word fits by itself, since a wider one would be broken
      // inside. For "File name" the loop tests bytes 0 to 4 and 5 to 9, then stops at a = 10;
      // `min` turns a failed find into the end of the label.
      bool words_fit = true;
      for (std::size_t a = 0, b; a <= label.size(); a = b + 1) {
        b = std::min(label.find(' ', a), label.size());
        words_fit = words_fit && text_size(FontFamily::Proportional, 12, label.substr(a, b - a)).x <= label_room;
      }
      if (words_fit && text_size(FontFamily::Proportional, 12, label, label_room).y <= kRowH - 6)
        label_wrap = label_room;
      else
        label = elided_text(label, FontFamily::Proportional, 12, label_room);
    }
    const ImVec2 ls = text_size(FontFamily::Proportional, 12, label, label_wrap > 0 ? label_wrap : -1.f);
    draw_text(dl, FontFamily::Proportional, 12, ImVec2(top.x + 12, mid - ls.y / 2), p.text_secondary.u32(), label,
              label_wrap);
    const float start = top.x + label_w;
    if (item_record_active()) {
      record_item_rect(std::string(id) + "_label:" + r.label, ImVec2(top.x + 12, mid - ls.y / 2),
                       ImVec2(top.x + 12 + ls.x, mid + ls.y / 2));
      record_item_rect(std::string(id) + "_value_at:" + r.label, ImVec2(start, top.y), ImVec2(right, top.y + kRowH));
    }
    // Wrapping leaves `label` unchanged, so the texts differ only after eliding. The whole label
    // then shows while the mouse is left of the value column.
    const bool label_hovered = row_hovered && label != r.label && ImGui::GetIO().MousePos.x < start;
    // With 400 points available the label column takes 120, leaving 236 for the value beside a
    // copy button and 270 without one. The copy button starts 32 points from the right edge, so a
    // fitted value ends 12 points before it.
    const float value_w = std::max(20.f, right - start - (r.copyable ? 34.f : 0.f) - 10.f);
    if (r.style == RowStyle::Badge) {
      const std::string v = display_text(r.value);
      const ImVec2 ts = text_size(FontFamily::Proportional, 11, v);
      const ImVec2 a(start, mid - 10), b(start + ts.x + 14, mid + 10);
      dl->AddRectFilled(a, b, faded(r.colour, 0.22).u32(), 5);
      dl->AddRect(a, b, faded(r.colour, 0.7).u32(), 5);
      draw_text(dl, FontFamily::Proportional, 11, ImVec2(start + 7, mid - ts.y / 2), r.colour.u32(), v);
    } else {
      const bool mono = r.style == RowStyle::Mono || r.style == RowStyle::MonoAccent;
      const FontFamily family = mono ? FontFamily::Monospace : FontFamily::Proportional;
      const float size = mono ? 12.f : 12.5f;
      const Rgba colour = r.style == RowStyle::MonoAccent ? p.accent : r.style == RowStyle::Coloured ? r.colour : p.text;
      const std::string fitted =
          fit_line_text(display_text(r.value), [&](std::string_view t) { return text_size(family, size, t).x; }, value_w);
      const ImVec2 vs = text_size(family, size, fitted);
      draw_text(dl, family, size, ImVec2(start, mid - vs.y / 2), colour.u32(), fitted);
    }
    bool copy_hovered = false;
    if (r.copyable) {
      // The button is placed back over the row already laid out. Restoring this position
      // afterwards makes the next row start directly below the row instead of below the button.
      const ImVec2 after = ImGui::GetCursorScreenPos();
      ImGui::SetCursorScreenPos(ImVec2(right - 20 - 12, mid - 12));
      const std::string key = "copy_field" + r.label;
      // Copies the raw value, not the shortened text on screen.
      if (ImGui::InvisibleButton(key.c_str(), ImVec2(24, 24))) copy_slot = r.value;
      copy_hovered = ImGui::IsItemHovered();
      record_last_item(std::string(id) + ":copy:" + r.label);
      const ImVec2 bmin = ImGui::GetItemRectMin(), bmax = ImGui::GetItemRectMax();
      if (copy_hovered) dl->AddRectFilled(bmin, bmax, p.surface.u32(), 5);
      const std::string glyph = icon_utf8(icon::kCopy);
      const ImVec2 gs = text_size(icon_font_family(), 14, glyph);
      draw_text(dl, icon_font_family(), 14, ImVec2((bmin.x + bmax.x - gs.x) / 2, (bmin.y + bmax.y - gs.y) / 2),
                (copy_hovered ? p.accent : p.text_secondary).u32(), glyph);
      if (copy_hovered) {
        std::string lower = r.label;
        // Only ASCII letters are lowered; the bytes of multi-byte UTF-8 characters pass through
        // untouched.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
        ui::hover_text(uicore::translate_fill("Copy {p0}", {{"p0", lower}}));
      }
      ImGui::SetCursorScreenPos(after);
    }
    // One text at most is shown per row: a cut label comes first, then the value, which gives way
    // to the copy button's own hint.
    if (label_hovered) {
      hover_text(r.label);
    } else if (row_hovered && !copy_hovered) {
      hover_text(display_text_multiline(r.value));
    }
    ImGui::PopID();
  }
  ImGui::PopID();
}

namespace {
// Shared by the width function and the button, so both work from the same runs. The two leading
// spaces are the gap after the icon; an empty title leaves the icon alone.
std::vector<StyledRun> two_line_runs(const ThemePalette& p, char16_t glyph, std::string_view title) {
  std::vector<StyledRun> runs{icon_rich_text(glyph, p.text, 14)};
  if (!title.empty()) runs.push_back({"  " + std::string(title), FontFamily::Proportional, 12.5f, p.text});
  return runs;
}
}  // namespace

float two_line_label_width(char16_t glyph, std::string_view title) {
  // A default palette will do, as only the width of the runs is used.
  return std::max(30.f, runs_size(two_line_runs(ThemePalette{}, glyph, title)).x + 24.f);
}

Response two_line_label(const ThemePalette& p, std::string_view id, char16_t glyph, std::string_view title) {
  return framed_button(id, two_line_runs(p, glyph, title), p.surface, p.border, 1, ImVec2(30, 30), 3);
}

}  // namespace halvoren::ui
