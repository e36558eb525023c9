#include "lib/ui/widgets.hpp"
#include "lib/ui/hover_text.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <cmath>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "lib/ui/icons.hpp"
#include "lib/ui/theme.hpp"
#include "lib/uicore/text_util.hpp"

namespace halvoren::ui {
namespace {

constexpr Rgba kBlack{0, 0, 0, 255};
constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kNearBlack{0x1A, 0x1A, 0x1A, 255};

FontFamily run_family(const StyledRun& r) { return r.strong && r.family == FontFamily::Proportional ? FontFamily::Semibold : r.family; }

// Claims a rectangle of exactly `size` with click sense.
Response claim(std::string_view id, ImVec2 size) {
  Response r;
  ImGui::PushID(id.data(), id.data() + id.size());
  r.clicked = ImGui::InvisibleButton("##w", ImVec2(std::max(size.x, 1.f), std::max(size.y, 1.f)));
  ImGui::PopID();
  r.hovered = ImGui::IsItemHovered();
  r.held = ImGui::IsItemActive();
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();
  return r;
}

std::vector<RecordedItem>* g_item_record = nullptr;

}  // namespace

void set_item_record(std::vector<RecordedItem>* sink) { g_item_record = sink; }
bool item_record_active() { return g_item_record != nullptr; }

void record_last_item(std::string_view id) {
  if (!g_item_record) return;
  record_item_rect(id, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

void record_item_rect(std::string_view id, ImVec2 min, ImVec2 max) {
  if (!g_item_record) return;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  RecordedItem r;
  r.id = std::string(id);
  r.window = w->Name;
  r.min = min;
  r.max = max;
  // The part of the window that shows: its inner rectangle cut by its
  // parents' and by the display.
  ImRect clip = w->InnerRect;
  for (ImGuiWindow* p = w->ParentWindow; p; p = p->ParentWindow) clip.ClipWith(p->InnerRect);
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  clip.ClipWith(ImRect(ImVec2(0, 0), display));
  r.clip_min = clip.Min;
  r.clip_max = clip.Max;
  g_item_record->push_back(std::move(r));
}

float tooltip_wrap_width() {
  const ImGuiStyle& st = ImGui::GetStyle();
  const float room = ImGui::GetIO().DisplaySize.x - 2 * (st.DisplaySafeAreaPadding.x + st.WindowPadding.x) - 2;
  return std::max(80.f, std::min(ImGui::GetFontSize() * 40.0f, room));
}

namespace {
std::atomic<bool> g_hold_tooltips{false};
std::optional<ImVec2> g_held_at;  // the pointer's place when the hold began (UI thread)
}  // namespace

void hold_tooltips_until_pointer_moves() { g_hold_tooltips = true; }

void hover_text(std::string_view text) {
  const ImVec2 at = ImGui::GetIO().MousePos;
  if (g_hold_tooltips.exchange(false)) g_held_at = at;
  if (g_held_at) {
    if (g_held_at->x == at.x && g_held_at->y == at.y) return;
    g_held_at.reset();
  }
  const float wrap = tooltip_wrap_width();
  // The tooltip's own padding, whatever padding the window under it uses
  // (a one-word hint in a roomy window had a box three lines high).
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 5));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
  ImGui::BeginTooltip();
  ImGui::PopStyleVar(2);
  ImGui::PushTextWrapPos(wrap);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  if (g_item_record) {
    // The tooltip window's rectangle, against the display it must stay in.
    const ImGuiWindow* w = ImGui::GetCurrentWindow();
    record_item_rect("tooltip", w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y));
    g_item_record->back().clip_min = ImVec2(0, 0);
    g_item_record->back().clip_max = ImGui::GetIO().DisplaySize;
  }
  ImGui::EndTooltip();
}

StyledRun icon_rich_text(char16_t glyph, Rgba colour, float size) {
  return StyledRun{icon_utf8(glyph), icon_font_family(), size, colour, false};
}

ImVec2 runs_size(const std::vector<StyledRun>& runs) {
  ImVec2 s(0, 0);
  for (const auto& r : runs) {
    const ImVec2 t = text_size(run_family(r), r.size, r.text);
    s.x += t.x;
    s.y = std::max(s.y, t.y);
  }
  return s;
}

void draw_runs(ImDrawList* dl, ImVec2 pos, const std::vector<StyledRun>& runs) {
  const float h = runs_size(runs).y;
  for (const auto& r : runs) {
    const ImVec2 t = text_size(run_family(r), r.size, r.text);
    draw_text(dl, run_family(r), r.size, ImVec2(pos.x, pos.y + (h - t.y) * 0.5f), col(r.colour), r.text);
    pos.x += t.x;
  }
}

Response framed_button(std::string_view id, const std::vector<StyledRun>& runs, Rgba fill, Rgba outline,
                       float outline_width, ImVec2 min_size, float radius, bool enabled) {
  const ImVec2 content = runs_size(runs);
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  const ImVec2 size(std::max(min_size.x, content.x + 24.f), std::max(min_size.y, content.y + 2 * std::min(pad.y, 4.f)));
  if (!enabled) ImGui::BeginDisabled();
  Response r = claim(id, size);
  record_last_item(id);
  if (!enabled) {
    ImGui::EndDisabled();
    r.clicked = r.held = false;
  }
  if (ImGui::IsItemVisible()) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float alpha = enabled ? 1.f : ImGui::GetStyle().DisabledAlpha;
    auto fade = [&](Rgba c) { c.a = static_cast<std::uint8_t>(c.a * alpha); return c; };
    if (fill.a) dl->AddRectFilled(r.min, r.max, col(fade(fill)), radius);
    if (outline_width > 0 && outline.a) dl->AddRect(r.min, r.max, col(fade(outline)), radius, 0, outline_width);
    std::vector<StyledRun> faded = runs;
    if (!enabled) {
      // A greyed button's fill is faded over the window's background; its
      // label keeps a contrast of 3:1 against that (fading it as well
      // made the label nearly illegible).
      const ImVec4 w = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
      const Rgba backdrop{static_cast<std::uint8_t>(w.x * 255), static_cast<std::uint8_t>(w.y * 255),
                          static_cast<std::uint8_t>(w.z * 255), 255};
      const Rgba shown = fill.a ? composite(fill, backdrop, alpha) : backdrop;
      for (auto& run : faded) run.colour = disabled_label(composite(run.colour, shown), shown);
    }
    draw_runs(dl, ImVec2(std::floor((r.min.x + r.max.x - content.x) * 0.5f), std::floor((r.min.y + r.max.y - content.y) * 0.5f)),
              faded);
  }
  return r;
}

Response ui_icon_button(const ThemePalette& p, char16_t glyph, std::string_view label) {
  std::vector<StyledRun> runs = {icon_rich_text(glyph, kBlack, 20), {"  ", FontFamily::Proportional, 15, kBlack},
                                 {std::string(label), FontFamily::Proportional, 15, kBlack}};
  return framed_button(label, runs, p.accent, p.accent, 1, ImVec2(220, 44), 8);
}

Response ui_icon_only_button(const ThemePalette& p, char16_t glyph, std::string_view hover_text, ImVec2 size) {
  // Exactly `size`: the glyph alone is centred in it, no fill or outline.
  Response r = claim(hover_text, size);
  record_last_item(hover_text);
  if (ImGui::IsItemVisible()) {
    const std::vector<StyledRun> runs = {icon_rich_text(glyph, p.text, 16)};
    const ImVec2 content = runs_size(runs);
    draw_runs(ImGui::GetWindowDrawList(),
              ImVec2(std::floor((r.min.x + r.max.x - content.x) * 0.5f), std::floor((r.min.y + r.max.y - content.y) * 0.5f)),
              runs);
  }
  if (r.hovered && !hover_text.empty()) {
    ui::hover_text(hover_text);
    r.tooltip_shown = true;
  }
  return r;
}

Response ui_secondary_button(const ThemePalette& p, std::string_view label) {
  return framed_button(label, {{std::string(label), FontFamily::Proportional, p.size_body, p.accent}}, p.surface_raised,
                       p.border, 1, ImVec2(118, 28), 14);
}

Response ui_primary_button(const ThemePalette& p, std::string_view label) {
  return framed_button(label, {{std::string(label), FontFamily::Proportional, p.size_button, kBlack, true}}, p.accent,
                       p.accent, 1, ImVec2(140, 32), p.radius_sm);
}

Response ui_plain_button(const ThemePalette& p, std::string_view label) {
  return framed_button(label, {{std::string(label), FontFamily::Proportional, p.size_body, kBlack}}, p.accent, p.accent,
                       1, ImVec2(120, 28), p.radius_sm);
}

void ui_pane_heading(const ThemePalette& p, std::string_view heading) {
  const ImVec2 size = text_size(FontFamily::Semibold, p.size_caption, heading);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(size);
  draw_text(ImGui::GetWindowDrawList(), FontFamily::Semibold, p.size_caption, pos, col(p.accent), heading);
  ImGui::Dummy(ImVec2(0, p.space_xs - ImGui::GetStyle().ItemSpacing.y));
}

void ui_brand_mark(const ThemePalette& p, float text_size_pt, float icon_size) {
  // Icon 8 points from the words; the two words touch.
  const std::vector<StyledRun> words = {{"HALVOREN", FontFamily::Proportional, text_size_pt, p.accent, true},
                                        {" VUVOVAVEZ", FontFamily::Proportional, text_size_pt, p.text, true}};
  const StyledRun glyph = icon_rich_text(icon::kMagnifier, p.accent, icon_size);
  const ImVec2 gs = runs_size({glyph});
  const ImVec2 ws = runs_size(words);
  const float h = std::max(gs.y, ws.y);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(gs.x + 8 + ws.x, h));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  draw_runs(dl, ImVec2(pos.x, pos.y + (h - gs.y) * 0.5f), {glyph});
  draw_runs(dl, ImVec2(pos.x + gs.x + 8, pos.y + (h - ws.y) * 0.5f), words);
}

Response ui_badge(const ThemePalette& p, BadgeStyle style, std::string_view text) {
  Rgba fg = p.accent, fill{0, 0, 0, 0}, outline{0, 0, 0, 0};
  switch (style) {
    case BadgeStyle::Accent: fg = p.accent, fill = p.accent_soft, outline = p.accent; break;
    case BadgeStyle::Neutral: fg = p.text_secondary, outline = p.border; break;
    case BadgeStyle::Danger: fg = kWhite, fill = p.danger; break;
    case BadgeStyle::Warning: fg = kNearBlack, fill = p.warning; break;
    case BadgeStyle::Success: fg = p.success, outline = p.success; break;
    case BadgeStyle::Info: fg = p.info, outline = p.info; break;
  }
  const ImVec2 ts = text_size(FontFamily::Proportional, 11, text);
  Response r = claim(text, ImVec2(ts.x + 16, ts.y + 6));
  record_last_item(text);
  if (ImGui::IsItemVisible()) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (fill.a) dl->AddRectFilled(r.min, r.max, col(fill), p.radius_md);
    if (outline.a) dl->AddRect(r.min, r.max, col(outline), p.radius_md, 0, 1);
    draw_text(dl, FontFamily::Proportional, 11, ImVec2(r.min.x + 8, (r.min.y + r.max.y - ts.y) * 0.5f), col(fg), text);
  }
  return r;
}

std::string action_card_count_text(std::uint32_t count) { return count >= 100 ? "99+" : std::to_string(count); }

namespace {

// Chinese and Japanese characters (and their punctuation): a line may
// break between two of them.
bool is_cjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
         (c >= 0xAC00 && c <= 0xD7AF);
}

}  // namespace

std::vector<std::string> label_lines(std::string_view text, FontFamily family, float size, float room, int max_lines) {
  // The pieces a line may end after: a word with the space that follows
  // it, a word up to and with its hyphen, one CJK character.
  std::vector<std::string> pieces;
  std::string cur;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t c = uicore::decode_utf8_at(text, i, len);
    const std::string_view ch = text.substr(i, len);
    i += len;
    if (is_cjk(c)) {
      if (!cur.empty()) pieces.push_back(std::move(cur)), cur.clear();
      pieces.emplace_back(ch);
      continue;
    }
    cur += ch;
    if (c == ' ' || c == '-') pieces.push_back(std::move(cur)), cur.clear();
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  auto width = [&](std::string_view t) { return text_size(family, size, uicore::trim_end_unicode(t)).x; };
  std::vector<std::string> lines;
  std::string line;
  for (const std::string& piece : pieces) {
    if (!line.empty() && width(line + piece) > room) {
      lines.emplace_back(uicore::trim_end_unicode(line));
      line.clear();
    }
    line += piece;
    // A piece wider than the room on a line of its own would be broken
    // inside a word.
    if (width(line) > room) return {};
  }
  if (!line.empty()) lines.emplace_back(uicore::trim_end_unicode(line));
  if (static_cast<int>(lines.size()) > max_lines) return {};
  return lines;
}

FittedLine fit_one_line(std::string_view text, FontFamily family, float size, float min_size, float room) {
  const float w = text_size(family, size, text).x;
  if (w <= room) return {std::string(text), size, false};
  const float shrunk = std::floor(size * room / std::max(w, 1.f) * 10) / 10;
  if (shrunk >= min_size && text_size(family, shrunk, text).x <= room) return {std::string(text), shrunk, false};
  std::string shown = "\xE2\x80\xA6";
  const std::size_t chars = uicore::utf8_char_count(text);
  for (std::size_t n = chars > 0 ? chars - 1 : 0; n >= 1; --n) {
    std::string candidate(uicore::trim_end_unicode(text.substr(0, uicore::utf8_prefix_bytes(text, n))));
    candidate += "\xE2\x80\xA6";
    if (text_size(family, min_size, candidate).x <= room) {
      shown = candidate;
      break;
    }
  }
  return {shown, min_size, true};
}

Response ui_action_card(const ThemePalette& p, char16_t glyph, std::string_view label, bool selected, bool show_count,
                        std::uint32_t count, bool wide, float height) {
  // The flags this card is made with (GetItemFlags gives the last item's:
  // a disabled card before it would disable this one).
  const bool enabled = !(ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled);
  height = std::clamp(height, 24.f, 40.f);
  // A wide card keeps to a pane narrower than its 176 points.
  const float wide_w = std::clamp(ImGui::GetContentRegionAvail().x, 40.f, 176.f);
  Response r = claim(label, wide ? ImVec2(wide_w, height) : ImVec2(40, height));
  record_last_item(label);
  if (!enabled) r.clicked = false;
  const bool badge = show_count && count != 0;
  bool cut = false;
  if (ImGui::IsItemVisible()) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float mid = (r.min.y + r.max.y) * 0.5f;
    if (selected)
      dl->AddRectFilled(r.min, r.max, col(p.accent_soft), 6);
    else if (enabled && r.hovered)
      dl->AddRectFilled(r.min, r.max, col(p.surface_raised), 6);
    if (selected) dl->AddRectFilled(r.min, ImVec2(r.min.x + 2, r.max.y), col(p.accent));
    const Rgba icol = selected ? p.accent : (enabled ? p.text : p.text_faint);
    const std::string g = icon_utf8(glyph);
    const float icon_size = std::min(20.f, std::round(height * 0.5f + 2));
    const ImVec2 gs = text_size(FontFamily::Icon, icon_size, g);
    const float gx = wide ? r.min.x + 20 : (r.min.x + r.max.x) * 0.5f;
    const float gy = wide ? mid : (r.min.y + r.max.y) * 0.5f;
    draw_text(dl, FontFamily::Icon, icon_size, ImVec2(gx - gs.x * 0.5f, gy - gs.y * 0.5f), col(icol), g);
    if (wide) {
      const Rgba lcol = (selected || enabled) ? p.text : p.text_faint;
      const float left = r.min.x + 44;
      const float room = r.max.x - left - (badge ? 32.f : 6.f);
      // Every card's label at the one button size: one line; else two
      // lines (three never fit) broken between words; else one line cut
      // with "…" (a word wider than the card too; the whole label shows on
      // hover).
      std::vector<std::string> lines;
      const float s = p.size_button;
      if (text_size(FontFamily::Proportional, s, label).x <= room) lines = {std::string(label)};
      if (lines.empty() && text_size(FontFamily::Proportional, s, "A").y * 2 <= height - 2)
        lines = label_lines(label, FontFamily::Proportional, s, room, 2);
      if (lines.empty()) {
        const FittedLine one = fit_one_line(label, FontFamily::Proportional, s, s, room);
        lines = {one.text};
        cut = one.cut;
      }
      const float line_h = text_size(FontFamily::Proportional, s, "A").y;
      float y = mid - line_h * static_cast<float>(lines.size()) * 0.5f;
      for (const std::string& line : lines) {
        draw_text(dl, FontFamily::Proportional, s, ImVec2(left, y), col(lcol), line);
        const float lw = text_size(FontFamily::Proportional, s, line).x;
        record_item_rect("card_line:" + line, ImVec2(left, y), ImVec2(left + lw, y + line_h));
        y += line_h;
      }
    }
    if (badge) {
      const ImVec2 c = wide ? ImVec2(r.max.x - 16, mid) : ImVec2(r.max.x - 8, r.min.y + 8);
      dl->AddRectFilled(ImVec2(c.x - 10, c.y - 7), ImVec2(c.x + 10, c.y + 7), col(p.danger), 7);
      const std::string t = action_card_count_text(count);
      const ImVec2 ts = text_size(FontFamily::Proportional, 10, t);
      draw_text(dl, FontFamily::Proportional, 10, ImVec2(c.x - ts.x * 0.5f, c.y - ts.y * 0.5f), col(kWhite), t);
    }
  }
  if (r.hovered && (!wide || cut)) {
    hover_text(label);
    r.tooltip_shown = true;
  }
  return r;
}

void icon_disc_heading(const ThemePalette& p, char16_t glyph, std::string_view label) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(22, 22));
  if (ImGui::IsItemVisible()) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 c(pos.x + 11, pos.y + 11);
    dl->AddCircleFilled(c, 11, col(p.accent_soft), 32);
    const std::string g = icon_utf8(glyph);
    const ImVec2 gs = text_size(FontFamily::Icon, 12, g);
    draw_text(dl, FontFamily::Icon, 12, ImVec2(c.x - gs.x * 0.5f, c.y - gs.y * 0.5f), col(p.accent), g);
  }
  ImGui::SameLine();
  const ImVec2 ls = text_size(FontFamily::Semibold, 14, label);
  const ImVec2 lp = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(ls.x, 22));
  draw_text(ImGui::GetWindowDrawList(), FontFamily::Semibold, 14, ImVec2(lp.x, lp.y + (22 - ls.y) * 0.5f), col(p.text),
            label);
}

float dragged_width(float width, float delta, float min, float max) {
  return std::max(std::min(width + delta, max), std::min(min, max));
}

bool pane_splitter(const char* id, float gap, float height, float& width, float min, float max, bool pane_on_right) {
  ImGui::SameLine(0, 0);
  ImGui::InvisibleButton(id, ImVec2(gap, std::max(1.0f, height)));
  const bool hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
  if (hot) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  // The handle: a grip of three dots in the middle at rest; on hover a line
  // the whole height with the grip on it (the accent while dragged).
  if (ImGui::IsItemVisible()) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    const float cx = std::floor((a.x + b.x) * 0.5f) + 0.5f, cy = std::floor((a.y + b.y) * 0.5f);
    const ImU32 c = ImGui::GetColorU32(ImGui::IsItemActive() ? ImGuiCol_SeparatorActive
                                       : hot                  ? ImGuiCol_SeparatorHovered
                                                              : ImGuiCol_Separator);
    if (hot) dl->AddLine(ImVec2(cx, a.y + 4), ImVec2(cx, b.y - 4), c, 2.0f);
    for (int k = -1; k <= 1; ++k) dl->AddCircleFilled(ImVec2(cx, cy + 6.0f * k), hot ? 2.5f : 1.5f, c, 8);
  }
  const float before = width;
  if (ImGui::IsItemActive()) {
    const float dx = ImGui::GetIO().MouseDelta.x;
    width = dragged_width(width, pane_on_right ? -dx : dx, min, max);
  }
  ImGui::SameLine(0, 0);
  return width != before;
}

namespace {
ImGuiID kept_text_key(const char* id) {
  ImGui::PushID(id);
  const ImGuiID key = ImGui::GetID("##kept_text_entered");
  ImGui::PopID();
  return key;
}
}  // namespace

int kept_text_flags(const char* id, bool has_text) {
  return has_text && !ImGui::GetStateStorage()->GetBool(kept_text_key(id), false) ? ImGuiInputTextFlags_AutoSelectAll
                                                                                    : 0;
}

void kept_text_entered(const char* id) {
  if (ImGui::IsItemActivated()) ImGui::GetStateStorage()->SetBool(kept_text_key(id), true);
}

bool quick_filter_box(const char* id, std::string_view hint, std::string& text, float width, bool& focus_request) {
  ImGui::SetNextItemWidth(width);
  if (focus_request) {
    ImGui::SetKeyboardFocusHere();
    focus_request = false;
  }
  // Escape ends the edit by putting back the text the field held when it
  // took the focus; a filter keeps what the examiner typed instead.
  const bool escape = ImGui::GetActiveID() == ImGui::GetID(id) && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape));
  const std::string typed = escape ? text : std::string();
  const std::string hint_text(hint);
  bool changed = ImGui::InputTextWithHint(id, hint_text.c_str(), &text);
  if (escape && text != typed) {
    text = typed;
    changed = false;
  }
  return changed;
}

ImVec2 draw_text_vertical(ImDrawList* dl, FontFamily family, float size, ImVec2 pos, Rgba colour, std::string_view text) {
  const ImVec2 extent = text_size(family, size, text);
  const int first = dl->VtxBuffer.Size;
  // Drawn level first at the top-left corner of the screen under a
  // full-screen clip (glyphs outside the clip are never emitted, and a line
  // drawn where it will stand could run past the screen's edge), then every
  // new vertex is turned a quarter about that corner and moved to `pos`:
  // (dx, dy) -> pos + (h - dy, dx).
  dl->PushClipRectFullScreen();
  const ImVec2 origin(dl->_ClipRectStack.back().x, dl->_ClipRectStack.back().y);
  draw_text(dl, family, size, origin, col(colour), text);
  dl->PopClipRect();
  for (int i = first; i < dl->VtxBuffer.Size; ++i) {
    ImVec2& v = dl->VtxBuffer[i].pos;
    const float dx = v.x - origin.x, dy = v.y - origin.y;
    v = ImVec2(pos.x + extent.y - dy, pos.y + dx);
  }
  return ImVec2(extent.y, extent.x);
}

void paint_text_line(ImDrawList* dl, float x, float column_width, std::string_view text, float y, float font_size,
                     Rgba colour) {
  if (text.empty()) return;
  dl->PushClipRect(ImVec2(x, y), ImVec2(x + column_width, y + font_size + 6), true);
  draw_text(dl, FontFamily::Proportional, font_size, ImVec2(x, y), col(colour), text);
  dl->PopClipRect();
}

AppIcon make_app_icon() {
  AppIcon icon;
  icon.rgba.assign(256 * 256 * 4, 0);
  auto blend_green = [](std::uint8_t* px, double e) {
    const double green[3] = {72, 159, 64};
    for (int k = 0; k < 3; ++k) px[k] = static_cast<std::uint8_t>(std::clamp(px[k] * (1 - e) + green[k] * e, 0.0, 255.0));
    px[3] = static_cast<std::uint8_t>(std::clamp(px[3] * (1 - e) + 255 * e, 0.0, 255.0));
  };
  for (int row = 0; row < 256; ++row) {
    for (int colm = 0; colm < 256; ++colm) {
      std::uint8_t* px = &icon.rgba[(static_cast<std::size_t>(row) * 256 + colm) * 4];
      const double x = colm + 0.5, y = row + 0.5;
      // Background: a rounded square (distance to the inner square 36..220).
      const double dx = std::max({36.0 - x, 0.0, x - 220.0}), dy = std::max({36.0 - y, 0.0, y - 220.0});
      const double d = std::hypot(dx, dy);
      const double cov = d <= 35.5 ? 1.0 : (d >= 36.5 ? 0.0 : 36.5 - d);
      if (cov > 0) {
        px[0] = 10, px[1] = 15, px[2] = 21;
        px[3] = static_cast<std::uint8_t>(255 * cov);
      }
      // Lens ring.
      const double dr = std::hypot(x - 104, y - 104);
      const double e1 = dr <= 59.5 ? 0 : (dr >= 60.5 ? 1 : dr - 59.5);
      const double e2 = dr <= 77.5 ? 1 : (dr >= 78.5 ? 0 : 78.5 - dr);
      const double e = std::clamp(std::min(e1, e2), 0.0, 1.0);
      if (e > 0) blend_green(px, e);
      // Handle.
      const double ax = 159.1538, ay = 159.1538, bx = 229.8638, by = 229.8638;
      const double vx = bx - ax, vy = by - ay;
      const double t = std::clamp(((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
      const double dh = std::hypot(x - (ax + t * vx), y - (ay + t * vy));
      const double h = dh <= 13.5 ? 1.0 : (dh >= 14.5 ? 0.0 : 14.5 - dh);
      if (h > 0) blend_green(px, h);
    }
  }
  return icon;
}

}  // namespace halvoren::ui
