/*
 * Draws the building blocks of workspace pages with Dear ImGui: headers, framed cards, buttons,
 * filter box, stat tiles, chips, banners and shortened text. A typical piece remembers the cursor
 * position, reserves its space with an ImGui item, then paints into the window's draw list at the
 * remembered position, so layout and pixels stay separate. FrameScope wraps content whose size is
 * known only after it has been drawn, and the cards, the banner and the filter box are built on
 * it. The page header writes its colours and spacing straight into the ImGui style, and several of
 * the fixed gaps here count on that spacing. Apart from ImGui's own state, the pieces share one
 * repaint hook, through which the spinner asks for its next frame.
 */
#include "lib/ui/page_kit.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "lib/ui/hover_text.hpp"
#include "lib/ui/icons.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::ui {
namespace {
constexpr Rgba kWhite{255, 255, 255, 255};
constexpr const char* kEllipsis = "\xE2\x80\xA6";
// Atomic, so the hook may be set on one thread while another draws a spinner. It stays null until
// set_repaint_request_hook() is called.
std::atomic<RepaintRequest> g_repaint_hook{nullptr};


// The position is read before Dummy() because Dummy() moves the cursor on. The Dummy also becomes
// ImGui's last item, so a caller can query or record the label right after this call. A wrap of
// zero or less means a single unwrapped run and reaches draw_text as 0.
void label_at(std::string_view text, FontFamily fam, float size, Rgba colour, float wrap = -1.f) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 s = text_size(fam, size, text, wrap);
  ImGui::Dummy(s);
  draw_text(ImGui::GetWindowDrawList(), fam, size, pos, col(colour), text, wrap > 0 ? wrap : 0.f);
}

// Returns true in the frame Close is clicked. `extra` may be null or point to an empty function;
// either way no controls are drawn beside Close.
bool header_impl(const ThemePalette& p, std::string_view eyebrow, std::string_view title, std::string_view subtitle,
                 const std::function<void()>* extra) {
  apply_workspace_page_style(p);
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 top = ImGui::GetCursorScreenPos();
  // Reserves the eyebrow and title block as one item of 60. The cursor is then moved about freely
  // for the buttons and put back to `after`, so they add nothing to the height of the header.
  ImGui::Dummy(ImVec2(width, 60));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  draw_text(dl, FontFamily::Proportional, 10, top, col(p.accent), eyebrow);
  draw_text(dl, FontFamily::Proportional, 28, ImVec2(top.x, top.y + 20), col(p.text), title);
  const ImVec2 after = ImGui::GetCursorScreenPos();

  // Right half, from top + 10 to top + 46, laid out right to left.
  bool close = false;
  const std::string close_label(uicore::translate("Close"));
  const ImVec2 close_size(std::max(text_size(FontFamily::Proportional, 12, close_label).x + 24.f, 0.f), 34);
  float right = top.x + width;
  // Centres the button of 34 in the band of 36: it starts at top + 10 + 1 and ends at top + 45.
  ImGui::SetCursorScreenPos(ImVec2(right - close_size.x, top.y + 10 + (36 - close_size.y) * 0.5f));
  ImGui::PushID("workspace_header");
  close = workspace_button(p, close_label, false, true).clicked;
  right -= close_size.x + ImGui::GetStyle().ItemSpacing.x;
  if (extra && *extra) {
    // The caller's controls sit to the left of Close. Their width is known
    // only after drawing, so last frame's width places them.
    ImGuiStorage* store = ImGui::GetStateStorage();
    const ImGuiID wid = ImGui::GetID("extra_width");
    // The width is kept in the window's state storage under the header's ID. It reads 0 on the
    // first frame, so the group starts at `right` once and ends there from the next frame on. The
    // max() below keeps a wide group from starting left of the middle.
    const float w = store->GetFloat(wid, 0.f);
    ImGui::SetCursorScreenPos(ImVec2(std::max(right - w, top.x + width * 0.5f), top.y + 10));
    ImGui::BeginGroup();
    (*extra)();
    ImGui::EndGroup();
    // After EndGroup() the whole group is the last item, so this is the full width of the caller's
    // controls. It has to be read before another item is added.
    store->SetFloat(wid, ImGui::GetItemRectSize().x);
  }
  ImGui::PopID();
  ImGui::SetCursorScreenPos(after);
  label_at(subtitle, FontFamily::Proportional, 12, p.text_secondary, width);
  // The item spacing already adds a gap after the subtitle, so it is taken off here: with a
  // spacing of 7 the Dummy is 5 tall and ends 12 below the subtitle.
  ImGui::Dummy(ImVec2(0, 12 - ImGui::GetStyle().ItemSpacing.y));
  return close;
}

}  // namespace

// Starts a frame whose background is painted last but lies underneath. Content goes to draw
// channel 1 and channel 0 is kept for the fill and outline, which need the final size. The object
// must be destroyed in the same ImGui window, after its content, since the destructor closes the
// group and merges the channels.
FrameScope::FrameScope(Rgba fill, Rgba outline, float radius, ImVec2 margin_lt, ImVec2 margin_rb, bool full_width)
    : fill_(fill), outline_(outline), radius_(radius), mrb_(margin_rb), full_(full_width) {
  dl_ = ImGui::GetWindowDrawList();
  splitter_.Split(dl_, 2);
  splitter_.SetCurrentChannel(dl_, 1);
  start_ = ImGui::GetCursorScreenPos();
  width_ = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(start_.x + margin_lt.x, start_.y + margin_lt.y));
  ImGui::BeginGroup();
  // Default item widths leave room for both margins. GetContentRegionAvail() inside the frame does
  // not know about the right margin, so content that measures itself has to subtract it.
  if (full_) ImGui::PushItemWidth(width_ - margin_lt.x - margin_rb.x);
}

FrameScope::~FrameScope() {
  if (full_) ImGui::PopItemWidth();
  ImGui::EndGroup();
  ImVec2 max = ImGui::GetItemRectMax();
  max.x += mrb_.x;
  max.y += mrb_.y;
  // A full-width frame spans at least the width available at its start; wider content still
  // stretches it.
  if (full_) max.x = std::max(max.x, start_.x + width_);
  splitter_.SetCurrentChannel(dl_, 0);
  // A fill or outline with zero alpha is skipped, so a frame can have just one of them or serve
  // purely as padding.
  if (fill_.a) dl_->AddRectFilled(start_, max, col(fill_), radius_);
  if (outline_.a) dl_->AddRect(start_, max, col(outline_), radius_, 0, 1);
  splitter_.Merge(dl_);
  // Goes back to the start and reserves the whole framed rectangle as one item. Without this the
  // layout would know the content's size but not the right and bottom margins, and the next widget
  // would overlap the frame.
  ImGui::SetCursorScreenPos(start_);
  ImGui::Dummy(ImVec2(max.x - start_.x, max.y - start_.y));
}

// Assigns to the current context's style instead of pushing, so there is nothing to pop and the
// values hold for whatever is drawn afterwards until something overwrites them. Plain buttons get
// the same colour at rest, hovered and pressed.
void apply_workspace_page_style(const ThemePalette& p) {
  ImGuiStyle& s = ImGui::GetStyle();
  s.ItemSpacing = ImVec2(8, 7);
  s.Colors[ImGuiCol_Text] = col4(p.text);
  s.Colors[ImGuiCol_FrameBg] = col4(p.surface);
  s.Colors[ImGuiCol_TableRowBgAlt] = col4(p.surface_raised);
  s.Colors[ImGuiCol_TextSelectedBg] = col4(p.accent_soft);
  s.Colors[ImGuiCol_Button] = col4(p.border);
  s.Colors[ImGuiCol_ButtonHovered] = col4(p.border);
  s.Colors[ImGuiCol_ButtonActive] = col4(p.border);
  s.Colors[ImGuiCol_FrameBgHovered] = col4(p.accent_soft);
  s.Colors[ImGuiCol_Border] = col4(p.border);
  s.FrameRounding = 3;
}

bool workspace_page_header(const ThemePalette& p, std::string_view eyebrow, std::string_view title,
                           std::string_view subtitle) {
  return header_impl(p, eyebrow, title, subtitle, nullptr);
}

bool workspace_header_with_extra(const ThemePalette& p, std::string_view eyebrow, std::string_view title,
                                 std::string_view subtitle, const std::function<void()>& extra) {
  return header_impl(p, eyebrow, title, subtitle, &extra);
}

// Each record_last_item() call must directly follow its label, while that label is still ImGui's
// last item.
void find_in_archive_heading(const ThemePalette& p) {
  label_at(uicore::translate("EXPLORE YOUR EVIDENCE"), FontFamily::Semibold, 10, p.accent);
  record_last_item("find_in_archive_eyebrow");
  label_at(uicore::translate("Find in archive."), FontFamily::Semibold, 28, p.text);
  record_last_item("find_in_archive_title");
}

Response workspace_button(const ThemePalette& p, std::string_view label, bool primary, bool enabled) {
  const Rgba text = primary ? p.surface : p.text;
  const Rgba fill = primary ? p.accent : p.surface;
  const Rgba outline = primary ? p.accent : p.border;
  return framed_button(label, {{std::string(label), FontFamily::Proportional, 12, text}}, fill, outline, 1,
                       ImVec2(0, 34), 7, enabled);
}

// Returns true when the query changed this frame, by typing or by the clear button. The caller
// owns `query`, which is edited in place.
bool workspace_filter_box(const ThemePalette& p, std::string& query, std::string_view hint, float width) {
  bool changed = false;
  // The string's address is the ID, so `query` must stay at the same address from frame to frame;
  // a temporary copy would give the field a new identity and lose its focus.
  ImGui::PushID(&query);
  {
    FrameScope frame(p.surface, p.border, 7, ImVec2(12, 8), ImVec2(12, 8), false);
    // Search glyph drawn with lines.
    const ImVec2 g = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(18, 22));
    const ImVec2 c(g.x + 9, g.y + 11);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddCircle(ImVec2(c.x - 2, c.y - 2), 5, col(p.text_secondary), 24, 1.5f);
    dl->AddLine(ImVec2(c.x + 2, c.y + 2), ImVec2(c.x + 7, c.y + 7), col(p.text_secondary), 1.5f);
    ImGui::SameLine();
    // The 94 covers the margins (24), the glyph (18), the clear button (22) and two gaps of 8,
    // with 14 to spare: a width of 300 leaves a field of 206. Below 134 the field stays at 40 and
    // the box grows wider than asked.
    const float field_w = std::max(width - 94.f, 40.f);
    {
      FontScope font(FontFamily::Proportional, 13);
      ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
      ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0, 0, 0, 0));
      ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0, 0, 0, 0));
      ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.f);
      // Vertical padding of 4.5 above and below text of 13 makes the field 22 tall, level with the
      // glyph and the clear button.
      ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2, (22 - 13) * 0.5f));
      ImGui::SetNextItemWidth(field_w);
      const std::string hint_s(hint);
      // The first click into a kept filter after its window opens again
      // selects it.
      changed = ImGui::InputTextWithHint("##query", hint_s.c_str(), &query, kept_text_flags("##query", !query.empty()));
      kept_text_entered("##query");
      ImGui::PopStyleVar(2);
      ImGui::PopStyleColor(3);
    }
    ImGui::SameLine();
    // Read after the input field has run, so text typed this frame already enables the button. The
    // button is drawn disabled for an empty query rather than left out, which keeps the box the
    // same width.
    const bool has_text = !query.empty();
    Response clear = framed_button("\xC3\x97", {{"\xC3\x97", FontFamily::Proportional, 14, p.text_secondary}},
                                   Rgba{0, 0, 0, 0}, Rgba{0, 0, 0, 0}, 0, ImVec2(22, 22), 3, has_text);
    if (clear.clicked && has_text) {
      query.clear();
      changed = true;
    }
  }
  ImGui::PopID();
  return changed;
}

// Splits the width into n tiles with gaps of 8: four tiles in 1000 get (1000 - 24) / 4 = 244 each.
// Zero tiles are handled first, since n - 1 would wrap round and the division would be by zero.
// The result is at least 1.
float stat_tile_width(float available, std::size_t n) {
  if (n == 0) return std::max(available, 1.f);
  return std::max((available - 8.f * static_cast<float>(n - 1)) / static_cast<float>(n), 1.f);
}

void workspace_stat_row(const ThemePalette& p, const std::vector<StatTile>& tiles) {
  const float w = stat_tile_width(ImGui::GetContentRegionAvail().x, tiles.size());
  // The horizontal spacing must equal the gap of 8 that stat_tile_width() assumes, or the row
  // would not fill the width exactly.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, ImGui::GetStyle().ItemSpacing.y));
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (i) ImGui::SameLine();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(w, 76));
    // A tile scrolled out of view skips its painting, but its Dummy has already taken its place,
    // so the scroll height does not change.
    if (!ImGui::IsItemVisible()) continue;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(pos, ImVec2(pos.x + w, pos.y + 76), col(p.surface), 9);
    dl->AddRect(pos, ImVec2(pos.x + w, pos.y + 76), col(p.border), 9, 0, 1);
    draw_text(dl, FontFamily::Monospace, 24, ImVec2(pos.x + 15, pos.y + 12), col(tiles[i].colour), tiles[i].value);
    draw_text(dl, FontFamily::Proportional, 10, ImVec2(pos.x + 15, pos.y + 49), col(p.text_secondary), tiles[i].caption);
  }
  ImGui::PopStyleVar();
  ImGui::Dummy(ImVec2(0, 10 - ImGui::GetStyle().ItemSpacing.y));
}

// Without `progress` no bar is drawn. A given value is clamped to 0..1, and at 0 just the empty
// track shows.
void workspace_busy_card(const ThemePalette& p, std::string_view title, std::string_view detail,
                         std::optional<float> progress) {
  FrameScope frame(p.surface, p.border, 10, ImVec2(16, 16), ImVec2(16, 16), true);
  // The cursor already stands inside the left margin, so only the right margin of 16 is taken off.
  const float inner = ImGui::GetContentRegionAvail().x - 16;
  busy_spinner(p, 54);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImGui::SameLine();
  ImGui::BeginGroup();
  label_at(title, FontFamily::Semibold, 20, p.text);
  // The 70 makes room for the spinner of 54 and the gap after it; the detail text wraps in what is
  // left, but never narrower than 40.
  label_at(detail, FontFamily::Proportional, 12, p.text_secondary, std::max(inner - 70, 40.f));
  ImGui::EndGroup();
  if (progress) {
    const float f = std::clamp(*progress, 0.f, 1.f);
    const ImVec2 bar = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(inner, 4));
    dl->AddRectFilled(bar, ImVec2(bar.x + inner, bar.y + 4), col(p.border), 2);
    if (f > 0) dl->AddRectFilled(bar, ImVec2(bar.x + inner * f, bar.y + 4), col(p.accent), 2);
  }
}

void busy_spinner(const ThemePalette& p, float size) {
  const ImVec2 box = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Proportions are set for a size of 54, giving a radius of 22 and a stroke of 2.5. A small
  // spinner of 16 would get a stroke of 0.74, so 1.5 is the floor.
  const float r = size * 22 / 54, stroke = std::max(1.5f, size * 2.5f / 54);
  const ImVec2 c(box.x + size / 2, box.y + size / 2);
  dl->AddCircle(c, r, col(p.border), 48, stroke * 0.8f);
  const float t = static_cast<float>(ImGui::GetTime());
  for (int i = 0; i < 35; ++i) {
    // 35 points 0.045 radians apart span 34 × 0.045 = 1.53 radians, about a quarter circle. The
    // angle advances 1.3 radians a second, a full turn in roughly 4.8 seconds, whatever the frame
    // rate.
    const float a = i * 0.045f + t * 1.3f;
    dl->PathLineTo(ImVec2(c.x + r * std::cos(a), c.y + r * std::sin(a)));
  }
  dl->PathStroke(col(p.accent), 0, stroke);
  // Redraw in about 33 ms so the spinner keeps turning.
  if (auto hook = g_repaint_hook.load()) hook(33);
}

// Null removes the hook; a spinner then moves only when something else causes a frame.
void set_repaint_request_hook(RepaintRequest hook) { g_repaint_hook.store(hook); }

// Paints the box without adding an ImGui item; layout and clicks are the caller's. `checked` wins
// when `partial` is set too. The marks have fixed offsets from the centre, so they do not scale
// with the box.
void tick_box(ImDrawList* dl, const ThemePalette& p, ImVec2 min, ImVec2 max, bool checked, bool partial, bool hovered) {
  const ImVec2 c((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f);
  if (checked) {
    dl->AddRectFilled(min, max, col(p.accent), 4);
    dl->PathLineTo(ImVec2(c.x - 4, c.y));
    dl->PathLineTo(ImVec2(c.x - 1, c.y + 3));
    dl->PathLineTo(ImVec2(c.x + 4.5f, c.y - 3.5f));
    dl->PathStroke(col(kWhite), 0, 2);
  } else if (partial) {
    dl->AddRectFilled(min, max, col(p.accent), 4);
    dl->AddLine(ImVec2(c.x - 4, c.y), ImVec2(c.x + 4, c.y), col(kWhite), 2);
  } else {
    if (hovered) dl->AddRectFilled(min, max, col(p.surface_raised), 4);
    dl->AddRect(min, max, col(hovered ? p.accent : p.border_strong), 4, 0, 1.3f);
  }
}

Response count_filter_chip(const ThemePalette& p, std::optional<Rgba> dot, std::string_view label, std::uint64_t count,
                           bool selected) {
  // A label counts for at most 180, so a long one cannot stretch the chip; it is shortened when
  // drawn.
  const float L = std::min(text_size(FontFamily::Proportional, 12.5f, label).x, 180.f);
  const std::string count_text = uicore::format_thousands(count);
  const ImVec2 cs = text_size(FontFamily::Proportional, 11, count_text);
  // Padding of 12 at each end and 8 between label and count, plus 14 for a dot: a label of 80 and
  // a count of 20 give 132, or 146 with the dot.
  const ImVec2 size(cs.x + L + 8 + 12 + 12 + (dot ? 14.f : 0.f), 30);
  // The ID comes from the label alone, so a changing count does not interrupt a press. Two chips
  // with the same label in one ID scope would clash.
  ImGui::PushID(label.data(), label.data() + label.size());
  const bool pressed = ImGui::InvisibleButton("##chip", size);
  ImGui::PopID();
  Response r;
  r.clicked = pressed;
  r.hovered = ImGui::IsItemHovered();
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();
  if (ImGui::IsItemVisible()) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const Rgba fill = selected ? p.accent_soft : (r.hovered ? p.surface_raised : p.surface);
    dl->AddRectFilled(r.min, r.max, col(fill), 15);
    dl->AddRect(r.min, r.max, col(selected ? p.accent : p.border), 15, 0, 1);
    const float mid = (r.min.y + r.max.y) * 0.5f;
    float x = r.min.x + 12;
    if (dot) {
      dl->AddCircleFilled(ImVec2(x + 4, mid), 4, col(*dot), 16);
      x += 14;
    }
    // The extra 1 is slack, so that a label measured at exactly L is not shortened by rounding.
    elide_text_to_width(dl, x, mid, label, FontFamily::Proportional, 12.5f, selected ? p.accent : p.text, L + 1, false);
    draw_text(dl, FontFamily::Proportional, 11, ImVec2(x + L + 8, mid - cs.y * 0.5f), col(p.text_secondary), count_text);
  }
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r;
}

// The Dummy is placed before the visibility test so a hidden chip still takes its space. A radius
// of 12 on a height of 24 gives fully round ends.
void heading_chip(std::string_view text, Rgba text_colour, Rgba fill) {
  const ImVec2 ts = text_size(FontFamily::Proportional, 13, text);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(ts.x + 18, 24));
  if (!ImGui::IsItemVisible()) return;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(pos, ImVec2(pos.x + ts.x + 18, pos.y + 24), col(fill), 12);
  draw_text(dl, FontFamily::Proportional, 13, ImVec2(pos.x + 9, pos.y + (24 - ts.y) * 0.5f), col(text_colour), text);
}

Rgba notice_fill(Rgba colour) { return scale_channels(colour, 0.12); }
Rgba notice_outline(Rgba colour) { return scale_channels(colour, 0.5); }

void notice_banner(const ThemePalette& p, Rgba colour, std::string_view message) {
  FrameScope frame(notice_fill(colour), notice_outline(colour), 8, ImVec2(12, 7), ImVec2(12, 7), true);
  const float avail = ImGui::GetContentRegionAvail().x - 12;
  const std::string g = icon_utf8(icon::kWarning);
  const ImVec2 gs = text_size(FontFamily::Icon, p.size_body, g);
  label_at(g, FontFamily::Icon, p.size_body, colour);
  ImGui::SameLine();
  // Wraps in what remains after the glyph and a gap of 8, but never narrower than 40.
  label_at(message, FontFamily::Proportional, 12.5f, p.text, std::max(avail - gs.x - 8, 40.f));
}

// Returns the text on one line, with line breaks turned into spaces, and cut with an ellipsis if
// it is wider than `max_width`.
std::string elided_text(std::string_view text, FontFamily family, float size, float max_width) {
  std::string t(text);
  for (char& c : t)
    if (c == '\n' || c == '\r') c = ' ';
  if (text_size(family, size, t).x <= max_width) return t;
  // The longest prefix that fits with the ellipsis, found by halving (the
  // width grows with the prefix), so a long subject costs a few
  // measurements a frame.
  std::size_t lo = 0, hi = uicore::utf8_char_count(t);  // lo fits (or is 0), hi does not
  // With 10 characters of which 6 fit beside the ellipsis, the tries are 5 (fits), 7 (too wide)
  // and 6 (fits), ending at lo = 6, hi = 7.
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    // The search counts characters and converts to bytes for the cut, so a multi-byte UTF-8
    // character is never split.
    if (text_size(family, size, t.substr(0, uicore::utf8_prefix_bytes(t, mid)) + kEllipsis).x <= max_width)
      lo = mid;
    else
      hi = mid;
  }
  // Not even one character fits. The ellipsis is returned regardless, so the result can be wider
  // than `max_width`.
  if (lo == 0) return kEllipsis;
  return t.substr(0, uicore::utf8_prefix_bytes(t, lo)) + kEllipsis;
}

bool elided_line(std::string_view text, FontFamily family, float size, Rgba colour, float max_width,
                 std::string_view hover) {
  const std::string shown = elided_text(text, family, size, std::max(max_width, 1.f));
  const ImVec2 s = text_size(family, size, shown);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // The item is never wider than `max_width`, even if a lone ellipsis is, and at least `size`
  // tall, so empty text still keeps its line.
  ImGui::Dummy(ImVec2(std::min(s.x, std::max(max_width, 1.f)), std::max(s.y, size)));
  if (ImGui::IsItemVisible()) draw_text(ImGui::GetWindowDrawList(), family, size, pos, col(colour), shown);
  // Also true when the text fitted but had line breaks replaced, so the hover then offers the
  // original text. A non-empty `hover` is shown whether or not the line was cut.
  const bool cut = shown != text;
  if (ImGui::IsItemHovered() && (cut || !hover.empty())) {
    hover_text(hover.empty() ? text : hover);
  }
  return cut;
}

// Paints straight into the draw list and adds no item. Right alignment places the text's end at
// left_x + max_width: from 100 with a maximum of 80, text 50 wide starts at 130. Widths of 4 or
// less draw nothing, not even an ellipsis.
void elide_text_to_width(ImDrawList* dl, float left_x, float centre_y, std::string_view text, FontFamily family,
                         float size, Rgba colour, float max_width, bool right_aligned) {
  if (text.empty() || max_width <= 4) return;
  const std::string shown = elided_text(text, family, size, max_width);
  const ImVec2 s = text_size(family, size, shown);
  const float x = right_aligned ? left_x + max_width - s.x : left_x;
  draw_text(dl, family, size, ImVec2(x, centre_y - s.y * 0.5f), col(colour), shown);
}

}  // namespace halvoren::ui
