/*
 * Draws a message's HTML body with ImGui and holds the reading pane's colours, search highlighting
 * and key scrolling. render_html_preview looks up the prepared blocks in a small cache shared by
 * the panes, walks them in order, skips those outside the clip rectangle by their remembered
 * height and passes the others to flush_block, which draws them through layout_runs. While a large
 * body is not prepared it draws a waiting line, and its return value tells the host whether the
 * job still has to be asked for. The cache has no lock and must stay on the UI thread.
 */
#include "src/message_view/view/body_views.hpp"

#include <imgui.h>

#include <cfloat>
#include <cmath>
#include <deque>

#include <imgui_internal.h>

#include "lib/ui/hover_text.hpp"
#include "lib/ui/keyboard_readers.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/uicore/translate.hpp"
#include "src/loose/model.hpp"
#include "src/evidence/message/lookups.hpp"

namespace halvoren::reading_pane {

// The red channel of the theme's surface decides between the light and the dark set (above 99 is
// light). Only the colours assigned here are replaced; the rest come from the theme.
ui::ThemePalette reading_pane_palette(const ui::ThemePalette& theme) {
  ui::ThemePalette p = theme;
  const bool light = theme.surface.r > 99;
  p.surface = ui::rgba_hex(light ? 0xFFFFFFFF : 0x11171DFF);
  p.surface_raised = ui::rgba_hex(light ? 0xF4F7F7FF : 0x161E26FF);
  p.border = ui::rgba_hex(light ? 0xDCE5E7FF : 0x2B3844FF);
  p.text = ui::rgba_hex(light ? 0x18313BFF : 0xE8EFF5FF);
  p.text_secondary = ui::rgba_hex(light ? 0x627680FF : 0x97A8B7FF);
  p.accent = ui::rgba_hex(light ? 0x007B64FF : 0x66E0BBFF);
  p.accent_soft = ui::rgba_hex(light ? 0xEAF6F1FF : 0x1E3D38FF);
  return p;
}

// Cuts the text into alternating plain and highlighted sections. For "abcabc" with the ranges 1 to
// 3 and 4 to 6 the sections are "a", "bc", "a", "bc" and an empty tail.
ui::RichText highlight_layout(std::string_view text, std::string_view query, const HighlightStyle& style) {
  ui::RichSection normal{.size = style.size, .family = style.family, .colour = style.text};
  ui::RichSection match = normal;
  match.colour = ui::Rgba{0, 0, 0, 255};
  match.background = style.accent;
  ui::RichText out;
  // Ranges are byte offsets of `text` itself on character boundaries, so
  // they can be cut out directly.
  const auto ranges = find_highlight_ranges(text, query);
  std::size_t prev = 0;
  for (auto [b, e] : ranges) {
    // A range that overlaps the previous one or leaves the text would make the subtractions below
    // wrap around. The sections made so far are then discarded and `prev` goes back to 0, so the
    // whole text comes out once, without highlights.
    if (b < prev || e > text.size() || b > e) {
      out.sections.clear();
      prev = 0;
      break;
    }
    normal.text = std::string(text.substr(prev, b - prev));
    out.add(normal);
    match.text = std::string(text.substr(b, e - b));
    out.add(match);
    prev = e;
  }
  normal.text = std::string(text.substr(prev));
  out.add(normal);
  return out;
}

// Turns styled runs into drawable sections and splits each run around its search matches. The
// terms must already be lower-cased and not empty, as render_html_preview makes them.
ui::RichText layout_runs(const std::vector<TextRun>& runs, const RenderContext& ctx) {
  ui::RichText out;
  for (const TextRun& r : runs) {
    ui::RichSection f;
    // No text gets smaller than 8: a factor of 0.5 at base size 14 gives 7 and is raised to 8.
    f.size = std::max(r.style.size_factor * ctx.base_size, 8.f);
    f.family = r.style.monospace ? ui::FontFamily::Monospace : ui::FontFamily::Proportional;
    switch (r.style.colour.value_or(ColourRole::Text)) {
      case ColourRole::Text: f.colour = ctx.palette.text; break;
      case ColourRole::Secondary: f.colour = ctx.palette.text_secondary; break;
      case ColourRole::Accent: f.colour = ctx.palette.accent; break;
    }
    f.underline = r.style.underline;
    f.strikethrough = r.style.strikethrough;
    // Copied once `f` is complete, so a match keeps the run's size, family, underline and
    // strikethrough and differs only in its colours.
    ui::RichSection hl = f;
    hl.colour = ctx.palette.accent;
    hl.background = ctx.palette.accent_soft;
    hl.line_colour = ctx.palette.accent;
    if (ctx.search_terms.empty()) {
      f.text = r.text;
      out.add(f);
      continue;
    }
    // Matches are found in the lower-cased text and cut from the run's own
    // text at the original offsets, so characters whose lower case has
    // another length never shift a highlight.
    const LoweredText low = lower_with_origins(r.text);
    std::size_t pos = 0;  // in the lowered text
    while (pos < low.text.size()) {
      std::size_t best = std::string::npos, best_len = 0;
      for (const auto& t : ctx.search_terms) {
        const std::size_t at = low.text.find(t, pos);
        // The earliest match wins. A term that is not found gives npos, the largest value, and so
        // never passes the comparison; at equal positions the term listed first is kept.
        if (at < best) best = at, best_len = t.size();
      }
      if (best == std::string::npos) break;
      // A match ending inside the lower-case form of one character covers
      // that whole character.
      std::size_t k = best + best_len;
      while (k < low.text.size() && best_len > 0 && low.origin[k] == low.origin[best + best_len - 1]) ++k;
      // `k` can equal the length of the lowered text when a match ends the run, so `origin` needs
      // one entry more than the text has bytes.
      const std::size_t ob = low.origin[best], oe = low.origin[k];
      const std::size_t op = low.origin[pos];
      f.text = r.text.substr(op, ob - op);
      out.add(f);
      if (oe > ob) {
        hl.text = r.text.substr(ob, oe - ob);
        out.add(hl);
      }
      // Continue after the original character the match ended in.
      pos = k;
    }
    // What follows the last match, or the whole run when nothing matched.
    f.text = r.text.substr(low.origin[std::min(pos, low.text.size())]);
    out.add(f);
  }
  return out;
}

namespace {

void flush_block(const HtmlBlock& b, const RenderContext& ctx) {
  if (b.kind == HtmlBlock::Kind::Separator) {
    ImGui::Dummy(ImVec2(0, 2));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, 2));
    return;
  }
  // The indent counts from the column the caller was at, which is put back at the end so that
  // indents do not add up from block to block.
  const float left = ImGui::GetCursorPosX();
  ImGui::SetCursorPosX(left + b.indent);
  if (b.kind == HtmlBlock::Kind::ListRow) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(ctx.palette.text_secondary.u32()));
    ImGui::TextUnformatted(b.marker.c_str());
    ImGui::PopStyleColor();
    ImGui::SameLine(0, 4);
  }
  float wrap = std::max(ImGui::GetContentRegionAvail().x, 40.f);
  // The limit includes the indent: a limit of 300 with an indent of 24 wraps at 276 when there is
  // room. The floor of 40 keeps a deeply indented block from getting a zero or negative width.
  if (ctx.width_limit > 0) wrap = std::min(wrap, std::max(ctx.width_limit - b.indent, 40.f));
  const bool hovered = ui::draw_rich_text(layout_runs(b.runs, ctx), wrap);
  if (hovered) {
    // Hovering is known for the block as a whole, so the first run that has a hover text supplies
    // it wherever the pointer is in the block.
    for (const auto& r : b.runs)
      if (r.hover_text) {
        ui::hover_text(*r.hover_text);
        break;
      }
  }
  ImGui::SetCursorPosX(left);
  ImGui::Dummy(ImVec2(0, 2));
}

}  // namespace

namespace {

// A prepared body and the heights its blocks took when last drawn (at one
// width and size), so the frame can skip the blocks out of view.
struct PreparedView {
  HtmlViewKey key;
  std::shared_ptr<const PreparedHtml> ready;
  std::vector<float> heights;  // 0: not drawn yet
  // The width and text size the heights were measured at; they mean nothing at another.
  float heights_width = 0, heights_size = 0;
};
// A deque, because adding at the back or removing at the front leaves references to the other
// entries valid.
std::deque<PreparedView>& prepared_views() {
  static std::deque<PreparedView> views;  // the UI thread's
  return views;
}

PreparedView& prepared_view(const HtmlViewKey& key, std::string_view html, const FormattedBodies* formatted) {
  auto& views = prepared_views();
  PreparedView* v = nullptr;
  for (auto& x : views)
    if (x.key == key) v = &x;
  if (!v) {
    // At most four bodies are kept. The one added first goes, however recently it was drawn.
    if (views.size() > 3) views.pop_front();
    views.push_back(PreparedView{key, nullptr, {}, 0, 0});
    v = &views.back();
  }
  // Tried again on each call until the body is there, so a large one appears in the first frame
  // after its job's result was taken.
  if (!v->ready) {
    // A small body is laid out here at once; a large one by the pane's job.
    if (html.size() < kHtmlJobThreshold) v->ready = prepare_html(key, html);
    else if (formatted) v->ready = formatted->ready(key);
  }
  return *v;
}

}  // namespace

// Must be called inside an ImGui window, whose cursor and clip rectangle it uses. Anything but
// Drawn means that only the waiting line was shown.
HtmlPreview render_html_preview(const HtmlViewKey& key, std::string_view html,
                                const std::vector<std::string>& search_terms, const ui::ThemePalette& palette,
                                float base_size, float width_limit, const FormattedBodies* formatted) {
  PreparedView& v = prepared_view(key, html, formatted);
  if (!v.ready) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(palette.text_secondary.u32()));
    ImGui::TextUnformatted(std::string(uicore::translate("Preparing the formatted view…")).c_str());
    ImGui::PopStyleColor();
    // WantsPreparing is returned only while `formatted` has not been asked for this key, so the
    // host need not start the job again in each frame.
    return formatted && !formatted->asked(key) ? HtmlPreview::WantsPreparing : HtmlPreview::Preparing;
  }
  RenderContext ctx{{}, palette, base_size, width_limit};
  for (const auto& t : search_terms) {
    std::string low = loose::lower_unicode(t);
    // An empty term would be found at every position without moving the search in layout_runs
    // forward, so it is left out.
    if (!low.empty()) ctx.search_terms.push_back(std::move(low));
  }
  const auto& blocks = v.ready->blocks;
  const float width = ImGui::GetContentRegionAvail().x;
  // Another width or text size wraps the lines differently, so all heights return to 0 and are
  // estimated until each block is drawn again.
  if (v.heights.size() != blocks.size() || v.heights_width != width || v.heights_size != base_size) {
    v.heights.assign(blocks.size(), 0.f);
    v.heights_width = width;
    v.heights_size = base_size;
  }
  // Blocks above or below the visible part are skipped by their height
  // (measured when last drawn, estimated before that).
  const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;
  const float line_h = base_size * 1.4f;
  const float wrap = std::max(40.f, width_limit > 0 ? std::min(width, width_limit) : width);
  float skipped = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Skipped blocks have not moved the cursor yet, so their summed height is added to get this
    // block's place on the screen.
    const float y = ImGui::GetCursorScreenPos().y + skipped;
    float h = v.heights[i];
    if (h <= 0) {
      std::size_t chars = 0;
      for (const auto& r : blocks[i].runs) chars += r.text.size();
      // Assumes half the text size as the width of each byte. At size 14 and wrap width 400, 300
      // bytes give 300 * 7 / 400 = 5.25, so 6 lines of 19.6 plus 2, about 119.6.
      h = line_h * std::max(1.f, std::ceil(static_cast<float>(chars) * base_size * 0.5f / wrap)) + 2;
    }
    if (y + h < clip.Min.y || y > clip.Max.y) {
      skipped += h;
      continue;
    }
    if (skipped > 0) {
      // One spacer stands in for all the blocks skipped in a row. ImGui adds the item spacing
      // after it, so that is taken off first: 200 skipped with a spacing of 4 makes a spacer of
      // 196. Without this the content would change height as it scrolls.
      ImGui::Dummy(ImVec2(0, std::max(0.f, skipped - ImGui::GetStyle().ItemSpacing.y)));
      skipped = 0;
    }
    const float before = ImGui::GetCursorPosY();
    flush_block(blocks[i], ctx);
    // The measured height includes the spacing after the block and replaces the estimate.
    v.heights[i] = ImGui::GetCursorPosY() - before;
  }
  // Blocks below the view still count towards the content height, which keeps the scroll range
  // right.
  if (skipped > 0) ImGui::Dummy(ImVec2(0, std::max(0.f, skipped - ImGui::GetStyle().ItemSpacing.y)));
  return HtmlPreview::Drawn;
}

// Only looks in the cache and prepares nothing: false also for a key that was never drawn or has
// been pushed out.
bool html_view_ready(const HtmlViewKey& key) {
  for (const auto& v : prepared_views())
    if (v.key == key) return v.ready != nullptr;
  return false;
}

// Does nothing unless the pane owns the keys, its window or a related one has the focus and no
// text field is taking input.
void scroll_with_keys(bool owns_keys, float visible_height) {
  // Shift with the keys selects in the body's text instead.
  if (!owns_keys || !ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows) || ImGui::GetIO().WantTextInput ||
      ImGui::GetIO().KeyShift)
    return;
  const ui::ListNavReading nav = ui::read_list_nav_keys(ui::current_key_frame());
  ScrollKeys keys;
  for (auto c : nav.commands) {
    switch (c) {
      case ui::ListNavCommand::Up: keys.up = true; break;
      case ui::ListNavCommand::Down: keys.down = true; break;
      case ui::ListNavCommand::PageUp: keys.page_up = true; break;
      case ui::ListNavCommand::PageDown: keys.page_down = true; break;
      case ui::ListNavCommand::Home: keys.home = true; break;
      case ui::ListNavCommand::End: keys.end = true; break;
      default: break;
    }
  }
  // `visible_height` is passed on for the size of a page step. A jump to the top or the bottom is
  // set after the step and replaces it, and the top wins if both were pressed.
  const ScrollMove m = scroll_move_for_keys(keys, visible_height);
  if (m.delta != 0) ImGui::SetScrollY(ImGui::GetScrollY() + m.delta);
  if (m.to_top)
    ImGui::SetScrollY(0);
  else if (m.to_bottom)
    ImGui::SetScrollY(ImGui::GetScrollMaxY());
}

}  // namespace halvoren::reading_pane
