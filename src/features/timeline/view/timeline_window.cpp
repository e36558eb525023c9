/*
 * Draws the timeline window anew each frame from the `TimelineWindow` state and the frame's input,
 * keeping no statics of its own. `timeline_window_frame` lays out the page and hands it either to
 * `chart_area`, which runs `legend` and then `chart`, or to `empty_state`. Clicks and the wheel
 * only write back into the window state: `grouping`, `zoom`, `open` and `scan_requested`. No scan
 * or regrouping is done here. The `drawn_*` lists, `hover_text` and `peak_line` record what was
 * put on screen. Order matters inside a frame, since ImGui's cursor and last item carry from one
 * call to the next.
 */
#include "src/features/timeline/view/timeline_window.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "lib/ui/chart_page.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::timeline {

using comm_walk::format_count_short;
using ui::centred_text;
using ui::col;
using ui::col4;
using ui::FontFamily;
using ui::text_line;
using uicore::translate;
using uicore::translate_fill;

namespace {

// Makes an owned string, because the drawing helpers take `std::string` and the tooltip needs a
// terminated `c_str()`.
std::string tr(std::string_view key) { return std::string(translate(key)); }

// Moves each channel 18% of the way to white: 100 becomes 100 + 155 * 0.18 = 127.9, rounded to
// 128. 255 stays 255, so the cast back to 8 bits cannot overflow. The result is opaque whatever
// alpha came in.
ui::Rgba lighter(ui::Rgba c) {
  auto ch = [](std::uint8_t v) { return static_cast<std::uint8_t>(std::lround(v + (255 - v) * 0.18)); };
  return {ch(c.r), ch(c.g), ch(c.b), 255};
}

// A framed button of at least `min` size; true when clicked.
bool framed(const std::string& id, const std::string& label, float text_size, FontFamily family, ui::Rgba text,
            ui::Rgba fill, ui::Rgba border, ImVec2 min, float radius, bool enabled) {
  // The label is measured first because it can widen the button beyond `min`: 12 pixels of room on
  // each side and 4 above and below.
  const ImVec2 ts = ui::text_size(family, text_size, label);
  const ImVec2 size(std::max(min.x, ts.x + 24), std::max(min.y, ts.y + 8));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::InvisibleButton(id.c_str(), size);
  // Hover is read while the invisible button is still ImGui's last item. The painting below goes
  // straight to the draw list and submits no item, so a caller can still ask `IsItemHovered` about
  // this button afterwards, as `toolbar` does for its tooltip.
  const bool hovered = ImGui::IsItemHovered();
  if (!enabled) ImGui::EndDisabled();
  ui::record_last_item(id);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y), col(hovered && enabled ? lighter(fill) : fill), radius);
  dl->AddRect(at, ImVec2(at.x + size.x, at.y + size.y), col(border), radius);
  ui::Rgba t = text;
  if (!enabled) t.a = 110;
  ui::draw_text(dl, family, text_size, ImVec2(at.x + (size.x - ts.x) / 2, at.y + (size.y - ts.y) / 2), col(t), label);
  return clicked && enabled;
}

// The first three figures come from the buckets on show; the last is passed in, as the window
// keeps its list of unreadable folders apart from them.
void tiles(const ui::ThemePalette& p, const TimelineBuckets& b, std::size_t unreadable) {
  ui::page_tiles(p, {{std::to_string(b.charted), tr("MESSAGES CHARTED"), p.accent, "timeline_tile_0"},
                           {std::to_string(b.bins.size()), tr("TIME BINS"), p.text, "timeline_tile_1"},
                           {std::to_string(anomaly_count(b)), tr("UNUSUAL PEAKS"), p.warning, "timeline_tile_2"},
                           {std::to_string(unreadable), tr("UNREADABLE FOLDERS"), p.text, "timeline_tile_3"}});
}

// Lays the grouping chips from the left and the scan button against the right edge. A click only
// sets `grouping` or `scan_requested` on the window; the chart below still draws the buckets it
// already has.
void toolbar(const ui::ThemePalette& p, TimelineWindow& w, const TimelineFrameInput& in) {
  // The right edge is taken before anything is drawn, while the cursor is still at the start of
  // the row; later the same sum would give another value.
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  ImGui::AlignTextToFramePadding();
  text_line(FontFamily::Proportional, 11, p.text_secondary, tr("Group by"));
  for (TimelineGrouping g : comm_walk::kGroupings) {
    ImGui::SameLine(0, 8);
    const std::string name = tr(comm_walk::grouping_name(g));
    // Read before the button is drawn, so a chip just clicked takes its selected colours on the
    // next frame.
    const bool on = g == w.grouping;
    if (framed(std::string("timeline_group_") + comm_walk::grouping_name(g), name, 12, FontFamily::Proportional,
               on ? ui::Rgba{0, 0, 0, 255} : p.accent, on ? p.accent : p.surface, on ? p.accent : p.border,
               ImVec2(0, 30), 7, true))
      w.grouping = g;
  }
  const std::string label = in.scope.scope == TimelineScope::WholeArchive ? tr("Re-scan whole archive")
                            : in.scan_running                             ? std::string("Scanning…")
                                                                          : tr("Scan whole archive");
  // The same width rule as in `framed` with a minimum of 200. The two must agree, or the button
  // would not end at `right`.
  const float bw = std::max(200.0f, ui::text_size(FontFamily::Proportional, 11.5f, label).x + 24);
  ImGui::SameLine(0, 12);
  // If the button fits beside the chips it is pushed to the right edge, and 3 pixels down to
  // centre its 24 pixels on the 30-pixel chips. Otherwise it wraps to a new row.
  if (ImGui::GetCursorScreenPos().x + bw <= right) {
    ImGui::SetCursorScreenPos(ImVec2(right - bw, ImGui::GetCursorScreenPos().y + 3));
  } else {
    ImGui::NewLine();
  }
  const bool enabled = !in.scan_running && in.can_scan;
  if (framed("timeline_scan", label, 11.5f, FontFamily::Proportional, p.accent, p.surface, p.border, ImVec2(200, 24),
             12, enabled))
    w.scan_requested = true;
  if (enabled && ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", tr("Walk every folder in the PST and chart every message's timestamp.").c_str());
}

// Runs before `chart` in the frame, so a click on the reset button already applies to the chart
// drawn right below it.
void legend(const ui::ThemePalette& p, TimelineWindow& w) {
  auto swatch = [&](ui::Rgba c, const std::string& text) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(12, 12));
    ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + 12, at.y + 12), col(c), 2);
    ImGui::SameLine(0, 6);
    text_line(FontFamily::Proportional, 11, p.text_secondary, text);
  };
  swatch(p.accent, tr("Normal activity"));
  ImGui::SameLine(0, 12);
  swatch(p.warning, tr("Anomaly  (volume > mean + 2 stddev)"));
  ImGui::SameLine(0, 12);
  text_line(FontFamily::Proportional, 10.5f, p.text_faint,
            translate_fill("Scroll over the chart to zoom. Current zoom: {p0}x. Hover any bar for date + count.",
                           {{"p0", fmt::format("{:.1f}", w.zoom)}}));
  ImGui::SameLine(0, 8);
  if (framed("timeline_reset_zoom", tr("Reset zoom"), 10.5f, FontFamily::Proportional, p.text, p.surface, p.border,
             ImVec2(80, 18), 3, true))
    w.zoom = 1.0f;
}

// The chart; returns its rectangle.
std::pair<ImVec2, ImVec2> chart(const ui::ThemePalette& p, TimelineWindow& w, const TimelineBuckets& b, float plot_h) {
  // Width and origin are taken before the `Dummy` that claims the space, because that call moves
  // the cursor. All later coordinates are absolute screen positions built from `at`.
  const float avail = ImGui::GetContentRegionAvail().x;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  w.drawn_bars.clear();
  if (b.bins.empty()) {
    const ImVec2 size(std::max(avail, 1.0f), plot_h);
    ImGui::Dummy(size);
    const ImVec2 end(at.x + size.x, at.y + size.y);
    dl->AddRectFilled(at, end, col(p.surface), 3);
    dl->AddRect(at, end, col(p.border), 3);
    const std::string t = tr("No timestamps to chart");
    const ImVec2 ts = ui::text_size(FontFamily::Proportional, 12, t);
    ui::draw_text(dl, FontFamily::Proportional, 12, ImVec2(at.x + (size.x - ts.x) / 2, at.y + (size.y - ts.y) / 2),
                  col(p.text_secondary), t);
    return {at, end};
  }
  const float z = 11;
  // Zoom widens the item itself, and the surrounding child scrolls sideways over it. The height
  // adds 19 pixels under the plot (ceil(15) + 4) for the axis labels. The lower limit of 1 keeps
  // the item from collapsing when no width is left.
  const ImVec2 size(std::max(std::max(w.zoom, 1.0f) * avail, 1.0f), plot_h + std::ceil(z + 4) + 4);
  ImGui::Dummy(size);
  const ImVec2 end(at.x + size.x, at.y + size.y);
  dl->AddRectFilled(at, end, col(p.surface), 3);
  dl->AddRect(at, end, col(p.border), 3);
  // Paired with the `PopClipRect` below. The empty case returns before this point, so a new early
  // return after it would have to pop first.
  dl->PushClipRect(at, end, true);
  // The 56 pixels left of the plot hold the count labels. Bars use only 80% of the height, so the
  // tallest still has room for its number above it: with `plot_h` 240 the inner height is 224 and
  // `usable` is 179.2.
  const float left = at.x + 8 + 56, right = end.x - 8, top = at.y + 8, bottom = at.y + plot_h - 8;
  const float plot_w = std::max(right - left, 1.0f), usable = 0.8f * std::max(bottom - top, 1.0f);
  std::uint64_t largest = 0;
  for (const auto& bin : b.bins) largest = std::max(largest, bin.count);
  const AxisTicks ticks = axis_ticks(largest);
  const double topv = static_cast<double>(ticks.top);
  // Needs a non-zero `step` to end and a non-zero `top` to divide by, also when each count is 0.
  // Zero gets a label but no grid line, since the baseline is drawn there later.
  for (std::uint64_t v = 0; v <= ticks.top; v += ticks.step) {
    const float y = bottom - static_cast<float>(static_cast<double>(v) / topv) * usable;
    if (v > 0) dl->AddLine(ImVec2(left, y), ImVec2(right, y), col(p.border), 0.5f);
    const std::string t = format_count_short(v);
    const ImVec2 ts = ui::text_size(FontFamily::Proportional, z, t);
    ui::draw_text(dl, FontFamily::Proportional, z, ImVec2(left - 6 - ts.x, y - ts.y / 2), col(p.text_secondary), t);
  }
  // One column for each bin and one for each quiet gap between two bins
  // that are not neighbours in time (drawn as a break mark with its
  // length; the counts and the peak rule know nothing of it).
  const std::vector<QuietGap> gaps = quiet_gaps(b);
  std::vector<std::size_t> column(b.bins.size());
  // Maps a bin's index to its drawn column. With four bins and one gap after bin 1, the bins land
  // in columns 0, 1, 3 and 4, the gap takes column 2, and `n` is 5. The single pass relies on gaps
  // ordered by `after`, at most one for each bin.
  for (std::size_t i = 0, g = 0, c = 0; i < b.bins.size(); ++i) {
    column[i] = c++;
    if (g < gaps.size() && gaps[g].after == i) ++c, ++g;
  }
  const float n = static_cast<float>(b.bins.size() + gaps.size());
  const float slot = plot_w / n;
  // Very wide slots get a bar of at most 20 pixels, centred; very narrow ones a bar of at least
  // half a pixel, so it stays visible. At 0.25 pixels a slot, neighbouring bars overlap slightly.
  const float bar_w = std::min(std::max(slot, 0.5f), 20.0f);
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  const bool window_hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows);
  std::optional<std::size_t> hover, hover_gap;
  w.drawn_gaps.clear();
  for (std::size_t g = 0; g < gaps.size(); ++g) {
    // A gap sits in the column right after the bin it follows, the one the loop above skipped.
    const float x0 = left + static_cast<float>(column[gaps[g].after] + 1) * slot;
    const float cx = x0 + slot / 2, h = std::min(8.0f, std::max(slot / 2, 2.0f));
    // Two slanted strokes across the baseline: the axis is broken here.
    for (float dx : {-h / 2, h / 2})
      dl->AddLine(ImVec2(cx + dx - h / 2, bottom + 5), ImVec2(cx + dx + h / 2, bottom - 5), col(p.text_faint), 1.2f);
    const std::string len = gap_length_text(b.grouping, gaps[g].missing);
    // The length is written only where it fits the slot with 2 pixels to spare; in narrower slots
    // the hover text still gives it.
    if (const ImVec2 ts = ui::text_size(FontFamily::Proportional, 9.5f, len); ts.x + 2 <= slot)
      ui::draw_text(dl, FontFamily::Proportional, 9.5f, ImVec2(cx - ts.x / 2, bottom - 9 - ts.y), col(p.text_faint), len);
    if (window_hovered && mouse.x >= x0 && mouse.x < x0 + slot && mouse.y >= top && mouse.y <= bottom + 8)
      hover_gap = g;
    w.drawn_gaps.push_back({x0, x0 + slot, gaps[g]});
  }
  for (std::size_t i = 0; i < b.bins.size(); ++i) {
    const auto& bin = b.bins[i];
    const float x0 = left + static_cast<float>(column[i]) * slot;
    // The whole column is tested, not the bar, so a low or empty bin can be hovered too. The right
    // edge is excluded, so the mouse is never over two neighbouring columns at once.
    const bool over = window_hovered && mouse.x >= x0 && mouse.x < x0 + slot && mouse.y >= top && mouse.y <= bottom;
    if (over) hover = i;
    const float x = x0 + (slot - bar_w) / 2;
    // Scaled by the top tick, not the largest count, so bars agree with the grid lines. A count of
    // 50 under a top of 100 with `usable` 179.2 rises 89.6 pixels.
    const float y = bottom - static_cast<float>(static_cast<double>(bin.count) / topv) * usable;
    ui::Rgba c = bin.anomaly ? p.warning : p.accent;
    if (over) c = lighter(c);
    dl->AddRectFilled(ImVec2(x, y), ImVec2(x + bar_w, bottom), col(c), 1);
    // Narrower bars go without an outline, which would cover most of their fill.
    if (bar_w >= 3) dl->AddRect(ImVec2(x, y), ImVec2(x + bar_w, bottom), col(p.text_secondary), 1, 0, 0.5f);
    if (slot >= 28 && bin.count > 0) {
      const std::string t = format_count_short(bin.count);
      const ImVec2 ts = ui::text_size(FontFamily::Proportional, 10, t);
      ui::draw_text(dl, FontFamily::Proportional, 10, ImVec2(x + bar_w / 2 - ts.x / 2, y - 3 - ts.y),
                    col(bin.anomaly ? p.warning : p.text), t);
    }
    // Records the full slot's sides, the area that reacts to the mouse, with the bar's own top and
    // bottom.
    w.drawn_bars.push_back({x0, x0 + slot, y, bottom, bin.anomaly});
  }
  dl->AddLine(ImVec2(left, bottom + 0.5f), ImVec2(right, bottom + 0.5f), col(p.border_strong), 1);
  w.drawn_labels.clear();
  w.drawn_label_bins.clear();
  // The labels thinned to the plot's width (a label with its year takes
  // the room of about two).
  const std::vector<std::size_t> labelled = labelled_bins(b.bins.size(), plot_w * static_cast<float>(b.bins.size()) / n / 1.6f);
  const std::vector<std::string> texts = axis_labels(b, labelled);
  for (std::size_t k = 0; k < labelled.size() && k < texts.size(); ++k) {
    const std::size_t i = labelled[k];
    const std::string& t = texts[k];
    w.drawn_labels.push_back(t);
    w.drawn_label_bins.push_back(i);
    const ImVec2 ts = ui::text_size(FontFamily::Proportional, z, t);
    // Goes through `column`, as the bars do; the plain bin index would shift each label after a
    // gap.
    const float cx = left + static_cast<float>(column[i]) * slot + slot / 2;
    ui::draw_text(dl, FontFamily::Proportional, z, ImVec2(cx - ts.x / 2, bottom + 4 + z / 2 - ts.y / 2 + 2),
                  col(p.text_secondary), t);
  }
  dl->PopClipRect();
  w.hover_text.clear();
  if (hover) {
    const auto& bin = b.bins[*hover];
    // Kept in the window as well as shown. It was cleared just before, so it is empty while
    // nothing is hovered.
    w.hover_text = bin.label + "\n" + std::to_string(bin.count) + (bin.anomaly ? " (anomaly)" : "");
    ImGui::SetTooltip("%s", w.hover_text.c_str());
  } else if (hover_gap) {
    w.hover_text = gap_hover_text(b, gaps[*hover_gap]);
    ImGui::SetTooltip("%s", w.hover_text.c_str());
  }
  return {at, end};
}

void chart_area(const ui::ThemePalette& p, TimelineWindow& w, float budget) {
  if (!w.buckets) return;
  legend(p, w);
  ImGui::Dummy(ImVec2(0, 4));
  // Holds back 132 pixels of the budget for what surrounds the plot, then keeps the height between
  // 240 and 650: a budget of 600 gives 468. In a small window the content outgrows the child and
  // scrolls.
  const float plot_h = std::min(std::max(budget - 132, 240.0f), 650.0f);
  const auto [a, b] = chart(p, w, *w.buckets, plot_h);
  ImGuiIO& io = ImGui::GetIO();
  const ImVec2 m = io.MousePos;
  // The rectangle alone is not enough: a zoomed chart reaches beyond the visible child, and
  // another window may lie on top, so the hover test must hold as well.
  if (m.x >= a.x && m.x <= b.x && m.y >= a.y && m.y <= b.y && std::fabs(io.MouseWheel * 50.0f) > 0.5f &&
      ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows)) {
    // Zoom grows by a factor, so steps feel alike at each level: one notch is 1.0015 to the power
    // 50, about 1.078. It stays within 1 to 60. The chart is already drawn, so the new width shows
    // on the next frame.
    w.zoom = std::min(std::max(w.zoom * std::pow(1.0015f, io.MouseWheel * 50.0f), 1.0f), 60.0f);
    // The wheel movement is used up here, so code that reads it later in this frame does not act
    // on it again.
    io.MouseWheel = 0;
  }
  ImGui::Dummy(ImVec2(0, 8));
  text_line(FontFamily::Proportional, 11, p.text_secondary, summary_line(*w.buckets, w.grouping));
  // The rule's threshold over the bins on show, as the test of a bar is.
  w.peak_line = peak_rule_line(*w.buckets);
  text_line(FontFamily::Proportional, 11, p.text_secondary, w.peak_line);
  ui::record_last_item("timeline_peak_rule");
}

// Its button asks for the same scan as the one in `toolbar`, through the same flag and under the
// same condition.
void empty_state(const ui::ThemePalette& p, TimelineWindow& w, const TimelineFrameInput& in) {
  centred_text(FontFamily::Semibold, 15, p.text, tr("No timestamps to chart yet."));
  ImGui::Dummy(ImVec2(0, 6));
  centred_text(FontFamily::Proportional, 12, p.text_secondary,
               tr("Click a folder on the left (Inbox, Sent, Calendar, etc.) to chart that folder's activity, OR scan "
                  "the whole archive at once."));
  ImGui::Dummy(ImVec2(0, 16));
  if (w.scan_progress) centred_text(FontFamily::Proportional, 11, p.text_secondary, progress_line(*w.scan_progress));
  if (!w.unreadable_folders.empty()) text_line(FontFamily::Proportional, 11, p.warning, unreadable_line(w), true);
  const std::string label = in.scan_running ? tr("Reading the archive...") : tr("Load archive timeline");
  const float bw = std::max(280.0f, ui::text_size(FontFamily::Semibold, 12.5f, label).x + 24);
  const float avail = ImGui::GetContentRegionAvail().x;
  // Centres the button only when it is narrower than the space; otherwise the offset would be
  // negative and push it off the left side.
  if (bw < avail) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - bw) / 2);
  if (framed("timeline_load", label, 12.5f, FontFamily::Semibold, ui::Rgba{0, 0, 0, 255}, p.accent, p.accent,
             ImVec2(280, 30), 6, !in.scan_running && in.can_scan))
    w.scan_requested = true;
}

}  // namespace

void timeline_window_frame(ui::GuiHost& host, const ui::ThemePalette& theme, TimelineWindow& w,
                           const TimelineFrameInput& in) {
  if (!w.open) return;
  const ui::ThemePalette p = ui::investigation_palette(theme);
  bool close = false;
  const bool closed = host.show_child(
      kTimelineWindowKey, tr("Halvoren · Activity Timeline"), {1440, 900, ui::ChildMinimum{720, 420}},
      {18, 18, 14, 14}, [&](const ui::ChildFrame&) {
        ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImGui::GetIO().DisplaySize, col(p.bg));
        if (ui::page_header(p, tr("SEE THE PATTERN"), tr("Activity timeline."),
                                  tr("Find bursts, quiet periods, and changes in communication over time."),
                                  "timeline_close"))
          close = true;
        text_line(FontFamily::Proportional, 11, p.text_secondary, in.scope.line);
        ui::record_last_item("timeline_scope");
        ImGui::Dummy(ImVec2(0, 4));
        // Depends on the buckets alone, so the tiles can stand above the empty state as well.
        if (w.buckets) tiles(p, *w.buckets, w.unreadable_folders.size());
        if (in.scope.count > 0) {
          toolbar(p, w, in);
          ImGui::Dummy(ImVec2(0, 8));
          // The child takes the remaining height, and `h` is that less 60 but at least 200. With
          // 700 left, `h` is 640 and the child 700; with 150 left, `h` is 200 and the child stays
          // at 150 and scrolls.
          const float h = std::max(ImGui::GetContentRegionAvail().y - 60, 200.0f);
          ImGui::BeginChild("##timeline_scroll", ImVec2(0, std::min(h + 60, ImGui::GetContentRegionAvail().y)), false,
                            ImGuiWindowFlags_HorizontalScrollbar);
          chart_area(p, w, h);
          // ImGui requires this call whatever `BeginChild` returned.
          ImGui::EndChild();
        } else {
          ImGui::Dummy(ImVec2(0, 20));
          empty_state(p, w, in);
        }
      });
  // Focus is asked for after the child has been shown this frame, and the flag is cleared so that
  // one request acts once.
  if (w.focus_request) {
    host.focus_child(kTimelineWindowKey);
    w.focus_request = false;
  }
  // The page's own close button and the host's report of a closed window end the same way; the
  // next call then returns at once.
  if (close || closed) w.open = false;
}

}  // namespace halvoren::timeline
