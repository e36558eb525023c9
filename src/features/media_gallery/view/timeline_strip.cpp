/*
 * Draws the date strip of the gallery: a caption column with the date filters and the calendar
 * popup, and beside it a bar plot of attachments over time. The filter lives in the view state as
 * a start, an end, an anchor day and an undated flag, and the buttons, the calendar and the plot
 * all change those same fields. The bars come from bins cached in the view state and rebuilt when
 * the list version or the plot width changes. Everything is laid out from values read at the top,
 * so a click shows its full effect on the next frame.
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

// ---- the timeline ----

void timeline(GalleryState& s, GalleryViewState& v, const Roles& r, const std::vector<std::size_t>& input) {
  // Read once before any widget runs, so the column keeps one width for the whole frame even if a
  // click below clears the range. The wider column makes room for the range text.
  const bool ranged = v.range_start || v.undated_only;
  const float caption_w = ranged ? 220.f : 135.f;
  const float avail = ImGui::GetContentRegionAvail().x;
  const float plot_w = std::max(80.f, avail - caption_w - 10);
  auto& bc = *v.bin_cache;
  // The key is the list version and the width alone. A change to the input or the date source
  // reaches the plot only with a new list version, so whatever changes them must also raise it.
  if (!bc.bins || bc.version != v.lists.version || bc.width != plot_w) {
    bc.bins = std::make_unique<TimelineBins>(timeline_bins(v, s.items, input, plot_w));
    bc.version = v.lists.version;
    bc.width = plot_w;
  }
  const TimelineBins& bins = *bc.bins;
  ImGui::BeginGroup();
  // Selectables reach half an item gap past their sides: the column is
  // indented by that much so they stay inside the column.
  const float half_gap = ImGui::GetStyle().ItemSpacing.x / 2;
  ImGui::Indent(half_gap);
  ImGui::BeginGroup();
  const bool taken = v.date_source == DateSource::Taken;
  label(FontFamily::Semibold, 11, r.heading, taken ? "CAPTURE TIMELINE" : "MESSAGE TIMELINE");
  help_marker("timeline_help", taken ? "EXIF camera times as recorded; timezone may be unknown."
                                     : "When the carrying message was delivered, in UTC. Not proof of when a picture "
                                       "was taken.");
  // The width leaves out both overhangs: with an item gap of 8, half_gap is 4 and 135 becomes 127,
  // so the highlight fills 135. Range and undated filter exclude each other, so each choice clears
  // the other.
  if (ImGui::Selectable("All dates", !v.range_start && !v.undated_only, 0, ImVec2(caption_w - 2 * half_gap, 0))) {
    v.range_start.reset();
    v.range_end.reset();
    v.range_anchor_day.reset();
    v.undated_only = false;
  }
  ui::record_last_item("gallery_all_dates");
  const std::string undated = "Undated / pending (" + std::to_string(bins.undated) + ")";
  if (ImGui::Selectable(undated.c_str(), v.undated_only, 0, ImVec2(caption_w - 2 * half_gap, 0))) {
    v.range_start.reset();
    v.range_end.reset();
    v.range_anchor_day.reset();
    v.undated_only = true;
  }
  ui::record_last_item("gallery_undated");
  // A single day is left out because the picker button below already shows the start date.
  if (v.range_start && v.range_end && *v.range_start != *v.range_end)
    label(FontFamily::Proportional, 11, r.text, day_text(*v.range_start) + " - " + day_text(*v.range_end));
  if (ranged) {
    if (ImGui::SmallButton("Clear dates")) {
      v.range_start.reset();
      v.range_end.reset();
      v.range_anchor_day.reset();
      v.undated_only = false;
    }
    ui::record_last_item("gallery_clear_dates");
    ImGui::SameLine();
  }
  // The anchor is tested first: while it is set the first click has been made and the end is still
  // open, even if a start date exists.
  const std::string pick = v.range_anchor_day ? "Choose end date"
                           : v.range_start    ? day_text(*v.range_start)
                                              : "Choose dates";
  if (ImGui::SmallButton((pick + " " + utf8_of(kGlyphCalendar) + "##gallery_pick").c_str())) {
    // The calendar opens at the chosen start, else at the first day with data, else at today in
    // UTC; bins.first is read only when there are bins.
    if (v.range_start) v.picker_month = *v.range_start;
    else if (!bins.counts.empty()) v.picker_month = bins.first;
    else v.picker_month = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const std::chrono::year_month_day ymd{*v.picker_month};
    // The picker month is kept as the first day of its month, which the grid below relies on: 17
    // March becomes 1 March.
    v.picker_month = Day(ymd.year() / ymd.month() / std::chrono::day{1});
    ImGui::OpenPopup("gallery_date_range");
  }
  ui::record_last_item("gallery_pick");
  tooltip("First click: start date. Second click: end date. Both dates are included.");
  if (ImGui::BeginPopup("gallery_date_range")) {
    label(FontFamily::Semibold, 12, r.text, v.range_anchor_day ? "Choose the end date" : "Choose the start date");
    // From here on the month is set, and the dereferences below depend on that.
    if (!v.picker_month) v.picker_month = Day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
    std::chrono::year_month_day ym{*v.picker_month};
    static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                              "July",    "August",   "September", "October", "November", "December"};
    if (ImGui::SmallButton("\u25C0")) {
      // Stepping from day 1 gives a valid date in every month, where stepping from the 31st might
      // not. The arrows stop at years 1 and 9999, the same bounds as the year field.
      const auto prev = ym.year() / ym.month() / std::chrono::day{1} - std::chrono::months{1};
      if (prev.year() >= std::chrono::year{1}) v.picker_month = Day(prev);
    }
    ImGui::SameLine();
    ImGui::TextUnformatted(kMonths[static_cast<unsigned>(ym.month()) - 1]);
    ImGui::SameLine();
    int year = static_cast<int>(ym.year());
    ImGui::SetNextItemWidth(90);
    if (ImGui::InputInt("##gallery_year", &year, 0, 0)) {
      year = std::clamp(year, 1, 9999);
      v.picker_month = Day(std::chrono::year{year} / ym.month() / std::chrono::day{1});
    }
    ImGui::SameLine();
    if (ImGui::SmallButton("\u25B6")) {
      const auto next = ym.year() / ym.month() / std::chrono::day{1} + std::chrono::months{1};
      if (next.year() <= std::chrono::year{9999}) v.picker_month = Day(next);
    }
    // Read again because the arrows or the year field may have moved the month in this frame; the
    // grid has to match the new one.
    ym = std::chrono::year_month_day{*v.picker_month};
    static constexpr const char* kWeekdays[] = {"Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"};
    for (int d = 0; d < 7; ++d) {
      if (d) ImGui::SameLine(0, 4);
      ImGui::Button(kWeekdays[d], ImVec2(30, 20));
    }
    const Day first = *v.picker_month;
    // Days since Monday, 0 to 6. If the 1st is a Wednesday this is 2, so cell 0 is the Monday two
    // days earlier and cell 2 is the 1st. At most 6 + 31 = 37 cells are needed, so six weeks of 42
    // hold any month.
    const unsigned wd = std::chrono::weekday{first}.iso_encoding() - 1;
    bool close = false;
    for (int k = 0; k < 42; ++k) {
      if (k % 7) ImGui::SameLine(0, 4);
      const Day d = first + std::chrono::days(k - static_cast<int>(wd));
      const std::chrono::year_month_day dy{d};
      // Both ends count, and a start without an end marks just that day. Kept as a constant
      // because pick_day may change the range between the style push and its pop.
      const bool in_range = v.range_start && d >= *v.range_start && d <= v.range_end.value_or(*v.range_start);
      const bool other = dy.month() != ym.month();
      if (other) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
      if (in_range) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyle().Colors[ImGuiCol_ButtonActive]);
      // Day numbers repeat within the 42 cells, so the cell index keeps the ImGui ids apart.
      const std::string lab = std::to_string(static_cast<unsigned>(dy.day())) + "##day" + std::to_string(k);
      if (ImGui::Button(lab.c_str(), ImVec2(30, 27))) close = pick_day(v, d);
      ui::record_last_item("gallery_day_" + day_text(d));
      if (in_range) ImGui::PopStyleColor();
      if (other) ImGui::PopStyleColor();
    }
    if (v.range_start)
      ImGui::TextUnformatted(
          (day_text(*v.range_start) + " - " + (v.range_end ? day_text(*v.range_end) : std::string("choose end"))).c_str());
    if (ImGui::Button("Clear dates##picker")) {
      v.range_start.reset();
      v.range_end.reset();
      v.range_anchor_day.reset();
      v.undated_only = false;
      close = true;
    }
    // Closing waits until the whole popup is drawn, and has to come before EndPopup to act on this
    // popup.
    if (close) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  ImGui::EndGroup();
  ImGui::Unindent(half_gap);
  ImGui::SameLine(0, 0);
  // Sets x from the window's content edge, so the plot starts at caption_w + 10 however wide the
  // column's widgets turned out.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetWindowContentRegionMin().x + ImGui::GetWindowPos().x + caption_w + 10,
                                   ImGui::GetCursorScreenPos().y));
  // The plot.
  const ImVec2 a = ImGui::GetCursorScreenPos();
  // Reserves the 60 pixel area and takes the mouse for it. The bars are painted through the draw
  // list, so this stays the last item for the hover and click tests below; a widget added in
  // between would break them.
  ImGui::InvisibleButton("gallery_timeline_plot", ImVec2(plot_w, 60));
  ui::record_last_item("gallery_timeline_plot");
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (bins.counts.empty()) {
    const char* t = taken ? "No EXIF capture dates read in this filter" : "No message dates in this filter";
    const ImVec2 ts = ui::text_size(FontFamily::Proportional, 12, t);
    text_at(dl, FontFamily::Proportional, 12, ImVec2(a.x + (plot_w - ts.x) / 2, a.y + 30 - ts.y / 2), r.muted, t);
  } else {
    const float bw = plot_w / static_cast<float>(bins.counts.size());
    const float bottom = a.y + 60 - 15;
    for (std::size_t b = 0; b < bins.counts.size(); ++b) {
      if (!bins.counts[b]) continue;
      // Bars scale to the fullest bin: 10 attachments against a peak of 40 give 10.75 of 43
      // pixels. The base line sits at 45, which leaves 15 below for the dates.
      const float h = 43.f * static_cast<float>(bins.counts[b]) / static_cast<float>(bins.peak);
      dl->AddRectFilled(ImVec2(a.x + b * bw, bottom - h), ImVec2(a.x + (b + 1) * bw - 1, bottom),
                        col(ui::scale_channels(r.accent, 0.8)), 2);
    }
    text_at(dl, FontFamily::Proportional, 10, ImVec2(a.x, bottom + 2), r.muted, day_text(bins.first));
    const std::string last = day_text(bins.last);
    text_at(dl, FontFamily::Proportional, 10, ImVec2(a.x + plot_w - text_width(FontFamily::Proportional, 10, last), bottom + 2),
            r.muted, last);
    if (ImGui::IsItemHovered() || ImGui::IsItemClicked()) {
      // Mouse position to bin: 37 pixels in with bins 10 wide gives 3. Both ends are clamped,
      // since a position on the right edge would index one past the last bin.
      const std::size_t b = std::min(bins.counts.size() - 1,
                                     static_cast<std::size_t>(std::max(0.f, (ImGui::GetIO().MousePos.x - a.x) / bw)));
      // The first day of the bin: bin 3 at 7 days a bin starts 21 days after bins.first.
      const Day d = bins.first + std::chrono::days(static_cast<std::int64_t>(b) * bins.days_per_bin);
      const std::string tip = day_text(d) + " · " +
                              uicore::english_count(static_cast<std::uint64_t>(bins.days_per_bin), "{n} day", "{n} days") +
                              " · " + uicore::english_count(bins.counts[b], "{n} attachment", "{n} attachments");
      ImGui::SetTooltip("%s", tip.c_str());
      if (ImGui::IsItemClicked()) click_bin(v, bins, b);
    }
  }
  ImGui::EndGroup();
}

}  // namespace halvoren::media_gallery::page_parts
