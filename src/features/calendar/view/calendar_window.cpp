/*
 * Draws the calendar window with Dear ImGui, rebuilt each frame from one CalendarViewState: a top
 * bar, a sidebar, a month or hour grid in the centre and, while an entry is selected, its details.
 * Clicks write straight into that state, so a new date or view set in the top bar already governs
 * the panels drawn after it in the same frame. The grids receive entries as indices into s.entries
 * grouped by day; a clicked chip stores its index as the selection, and the details panel reads
 * the entry back through it. A wish to close the window is returned to the caller, not acted on
 * here.
 */
#include "src/features/calendar/view/calendar_window.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "lib/ui/fonts.hpp"
#include "lib/ui/hover_text.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/calendar/appointment.hpp"

namespace halvoren::calendar_feature::view {

namespace {

using ui::FontFamily;
using ui::Rgba;
using uicore::translate;

// The three status colours are shared by status_colour and the legend in the sidebar, so a change
// here keeps chips and legend in step.
constexpr Rgba kStatusBlue{45, 125, 209, 255};
constexpr Rgba kStatusPurple{153, 104, 210, 255};
constexpr Rgba kStatusRed{165, 79, 93, 255};
constexpr Rgba kNowLine{225, 83, 87, 255};
// Pixels: the height of one hour, which makes a full day 24 * 64 = 1536 high, and the width kept
// free for the hour labels to the left of the first day column.
constexpr float kHour = 64, kGutter = 52;

// Indexed from 0 while civil months count from 1, hence the "month - 1" at each use.
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kMonthsShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Monday comes first, to match the index that weekday_monday0 gives.
const char* const kDaysShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

std::string tr(std::string_view key) { return std::string(translate(key)); }

// Darkens a colour by the factor f and replaces its alpha. f must stay within 0 to 1 or a channel
// could leave the byte range. Callers pass an alpha near f * 255: tint(kStatusBlue, 0.16, 41)
// turns 45, 125, 209 into 7, 20, 33.
Rgba tint(Rgba c, double f, std::uint8_t a) {
  return {static_cast<std::uint8_t>(std::lround(c.r * f)), static_cast<std::uint8_t>(std::lround(c.g * f)),
          static_cast<std::uint8_t>(std::lround(c.b * f)), a};
}

// Draws text in a font, size and colour that last for this call only. With wrap set, lines break
// at the right edge of the window's content. The text is drawn unformatted, so a percent sign in a
// mail title is printed as it stands.
void label(FontFamily f, float size, Rgba colour, const std::string& text, bool wrap = false) {
  ui::FontScope font(f, size);
  ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(colour));
  if (wrap) ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(text.c_str());
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

void space(float h) { ImGui::Dummy(ImVec2(0, h)); }

std::string month_year(Days d) {
  const auto c = calendar::civil_from_days(d);
  return std::string(kMonths[c.month - 1]) + " " + std::to_string(c.year);
}

std::string details_time(calendar::UtcSeconds t) {
  const Days d = calendar::day_of(t);
  const auto c = calendar::civil_from_days(d);
  const auto s = calendar::second_of_day(t);
  char buf[80];
  // The seconds of the day are split by whole division: 51000 gives 51000 / 3600 = 14 hours and
  // 51000 / 60 % 60 = 10 minutes, shown as 14:10. Left-over seconds are dropped.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld · %02lld:%02lld UTC", kDaysShort[calendar::weekday_monday0(d)], c.day,
                kMonthsShort[c.month - 1], static_cast<long long>(c.year), static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60));
  return buf;
}

// "Sun, 01 Jan 2012" of a day.
std::string details_date(Days d) {
  const auto c = calendar::civil_from_days(d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld", kDaysShort[calendar::weekday_monday0(d)], c.day,
                kMonthsShort[c.month - 1], static_cast<long long>(c.year));
  return buf;
}

// A panel: a child region with its fill and inner margin.
template <class F>
void panel(const char* id, ImVec2 size, Rgba fill, float margin, F&& body, ImGuiWindowFlags flags = 0) {
  // The styles must be pushed before BeginChild to reach the child, and they also stay in force
  // while the body runs. EndChild is due whatever BeginChild returns, and the pops must match the
  // two variables and one colour pushed here.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ui::col4(fill));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0);
  ImGui::BeginChild(id, size, false, ImGuiWindowFlags_AlwaysUseWindowPadding | flags);
  body();
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
}

bool selectable_label(const std::string& text, bool selected, const char* id) {
  // ImGui shows the part before "##" and hashes the whole string as the identity, so equal words
  // elsewhere in the window do not clash with this item.
  const std::string full = text + "##" + id;
  ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0.5f, 0.5f));
  const ImVec2 sz = ImGui::CalcTextSize(text.c_str());
  const bool clicked = ImGui::Selectable(full.c_str(), selected, 0, ImVec2(sz.x + 12, 0));
  ImGui::PopStyleVar();
  // Recorded without the "##" part, under the words the user sees.
  ui::record_last_item(text);
  return clicked;
}

// ---- top panel ----

void header_row(CalendarViewState& s, const ui::ThemePalette& p, bool& close) {
  {
    // The glyph exists in the icon font, so this scope has to close before the title is drawn in
    // the text font.
    ui::FontScope f(ui::icon_font_family(), 27);
    ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(p.accent));
    ImGui::TextUnformatted("\xEE\x84\x8A");  // U+E10A
    ImGui::PopStyleColor();
  }
  ImGui::SameLine();
  label(FontFamily::Semibold, 26, p.text, tr("Calendar"));
  ImGui::SameLine(0, 20);
  if (ImGui::Button(tr("Today").c_str())) s.focus_date = today_utc();
  // Recorded under a fixed word, not the translated caption, so it can be found in any language.
  // The two arrow buttons do the same.
  ui::record_last_item("Today");
  ImGui::SameLine();
  {
    ui::FontScope f(FontFamily::Proportional, 22);
    // The arrows are handled before the month name and the year field are drawn, so both already
    // show the new date in the frame of the click.
    if (ImGui::Button("\xE2\x80\xB9")) s.focus_date = step_focus(s.focus_date, s.view, -1);
    ui::record_last_item("back");
    ImGui::SameLine();
    if (ImGui::Button("\xE2\x80\xBA")) s.focus_date = step_focus(s.focus_date, s.view, +1);
    ui::record_last_item("forward");
    ImGui::SameLine();
    const auto c = calendar::civil_from_days(s.focus_date);
    ImGui::TextUnformatted(kMonths[c.month - 1]);
  }
  ImGui::SameLine();
  {
    const auto c = calendar::civil_from_days(s.focus_date);
    int year = static_cast<int>(c.year);
    ImGui::SetNextItemWidth(72);
    // AlwaysClamp also holds typed numbers to the range, so 12000 becomes 9999. The second test
    // leaves the focus date alone when the year ends up unchanged.
    if (ImGui::DragInt("##calendar_year", &year, 1.0f, 1601, 9999, "%d", ImGuiSliderFlags_AlwaysClamp) && year != c.year)
      s.focus_date = focus_with_year(s.focus_date, year);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("Year: double-click to type a year, or drag to change it.").c_str());
  }
  // Right-aligned: Day, Week, Month, Close.
  const std::string names[] = {tr("Day"), tr("Week"), tr("Month"), tr("Close")};
  float width = 0;
  // The row is measured before it is placed so that it can be pushed to the right. The 12 is the
  // extra width that selectable_label gives each word.
  for (const auto& n : names) width += ImGui::CalcTextSize(n.c_str()).x + 12 + ImGui::GetStyle().ItemSpacing.x;
  width += ImGui::GetStyle().FramePadding.x * 2;
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - width));
  // Modes and ids run parallel to the first three names; the fourth name is the Close button,
  // drawn after the loop.
  const CalendarViewMode modes[] = {CalendarViewMode::Day, CalendarViewMode::Week, CalendarViewMode::Month};
  const char* ids[] = {"view_day", "view_week", "view_month"};
  for (int i = 0; i < 3; ++i) {
    if (selectable_label(names[i], s.view == modes[i], ids[i])) s.view = modes[i];
    ImGui::SameLine();
  }
  // Close is only noted here. The rest of the window is still drawn, and the flag travels up as
  // the return value of calendar_window_layout.
  if (ImGui::Button(names[3].c_str())) close = true;
  ui::record_last_item(names[3]);
}

void search_row(CalendarViewState& s, const ui::ThemePalette& p) {
  char buf[512];
  // ImGui edits a plain character buffer, so the search text is copied in each frame and copied
  // back only on an edit. The buffer holds 511 bytes and a terminator; anything longer is cut.
  std::snprintf(buf, sizeof buf, "%s", s.search.c_str());
  ImGui::SetNextItemWidth(230);
  if (ImGui::InputTextWithHint("##calendar_search", tr("Search calendar").c_str(), buf, sizeof buf)) s.search = buf;
  ui::record_last_item("calendar_search");
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  // The number is the size of the whole entry list, so entries of unticked calendars and undated
  // ones are counted too.
  label(FontFamily::Proportional, 12, p.text_secondary,
        uicore::translate_count(s.entries.size(), "{n} event  ·  UTC  ·  Read only", "{n} events  ·  UTC  ·  Read only"));
  ui::record_last_item("count_line");
}

void status_block(CalendarViewState& s, const ui::ThemePalette& p) {
  // One copy is taken for the whole block, so the bar, the percentage and the counts in a frame
  // come from the same reading.
  const calendar::CalendarProgress pr = s.progress.get();
  space(6);
  ImGui::TextUnformatted("\xE2\x80\xA6");
  ImGui::SameLine();
  ImGui::TextUnformatted(pr.stage.c_str());
  // Until a total is known only the stage is shown, which also keeps the divisions below away from
  // zero. The percentage is cut, not rounded: 119 of 120 gives 99.17 and shows as 99%, so 100%
  // appears only when all are done.
  if (pr.total > 0) {
    ImGui::SameLine();
    char pct[16];
    std::snprintf(pct, sizeof pct, "%d%%", static_cast<int>(100.0 * pr.done / pr.total));
    ImGui::ProgressBar(static_cast<float>(pr.done) / static_cast<float>(pr.total), ImVec2(180, 0), pct);
    ImGui::SameLine();
    // The text is filled in two steps: the count call chooses singular or plural by the total,
    // then {done} is put in.
    const std::string checked = uicore::fill_placeholders(
        uicore::translate_count(pr.total, "{done} / {n} message checked", "{done} / {n} messages checked"),
        {{"done", std::to_string(pr.done)}});
    ImGui::TextUnformatted(
        (checked + " · " + uicore::translate_count(pr.found, "{n} calendar item found", "{n} calendar items found")).c_str());
  }
  if (!pr.detail.empty()) {
    label(FontFamily::Proportional, 11, p.text_secondary, pr.detail);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", pr.detail.c_str());
  }
}

// ---- sidebar ----

void mini_month(CalendarViewState& s, const ui::ThemePalette& p) {
  // Seven equal columns, at most 186 pixels wide together, so the small month does not stretch
  // with a wider sidebar.
  const float w = std::min(ImGui::GetContentRegionAvail().x, 186.f) / 7;
  const ImVec2 o = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  static const char* const kInitials[] = {"M", "T", "W", "T", "F", "S", "S"};
  for (int k = 0; k < 7; ++k) {
    const ImVec2 sz = ui::text_size(FontFamily::Proportional, 10, kInitials[k]);
    ui::draw_text(dl, FontFamily::Proportional, 10, ImVec2(o.x + (k + 0.5f) * w - sz.x / 2, o.y + 12 - sz.y / 2),
                  p.text_secondary.u32(), kInitials[k]);
  }
  // The grid start and the focused month are fixed before the loop. A click on a cell changes
  // focus_date halfway through, and the remaining cells must still belong to the grid that was
  // begun.
  const Days first = first_grid_day(s.focus_date);
  const auto fc = calendar::civil_from_days(s.focus_date);
  for (int i = 0; i < 42; ++i) {
    const Days d = first + i;
    // Row 0 holds the weekday initials, so weeks start one row down. For i = 10 the column is 10 %
    // 7 = 3, a Thursday, and the row is 10 / 7 + 1 = 2, which is 52 pixels below the origin.
    const ImVec2 cell(o.x + (i % 7) * w, o.y + (i / 7 + 1) * 26);
    ImGui::SetCursorScreenPos(cell);
    // All 42 buttons share one name; the pushed index tells them apart.
    ImGui::PushID(i);
    const bool clicked = ImGui::InvisibleButton("mini_day", ImVec2(w, 26));
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    const ImVec2 c(cell.x + w / 2, cell.y + 13);
    // Drawn before the number, which would otherwise be covered by the circle.
    if (d == s.focus_date || hovered) dl->AddCircleFilled(c, 11, p.accent_soft.u32());
    const auto dc = calendar::civil_from_days(d);
    const std::string n = std::to_string(dc.day);
    const ImVec2 sz = ui::text_size(FontFamily::Proportional, 11, n);
    const bool same = dc.month == fc.month && dc.year == fc.year;
    ui::draw_text(dl, FontFamily::Proportional, 11, ImVec2(c.x - sz.x / 2, c.y - sz.y / 2),
                  (same ? p.text : p.text_secondary).u32(), n);
    if (clicked) s.focus_date = d;
  }
  // The cells moved the cursor about, so it goes back to the origin and the whole block is
  // reserved at once: one row of initials and six weeks, 7 * 26 = 182 pixels.
  ImGui::SetCursorScreenPos(o);
  ImGui::Dummy(ImVec2(7 * w, 182));
}

void sidebar(CalendarViewState& s, const ui::ThemePalette& p) {
  // Built before the small month handles its clicks, so a day picked there changes this title one
  // frame later.
  label(FontFamily::Semibold, 13, p.text, month_year(s.focus_date));
  space(8);
  mini_month(s, p);
  space(22);
  label(FontFamily::Semibold, 11, p.text_secondary, tr("MY CALENDARS"));
  int k = 0;
  for (const std::string& name : calendar_names(s.entries)) {
    // The state keeps the names that are hidden, not those shown, so a calendar that turns up for
    // the first time starts ticked.
    bool ticked = !s.hidden_calendars.count(name);
    // The checkbox text is a label made from the name, and two names might give the same label;
    // the position keeps their identities apart.
    ImGui::PushID(k++);
    if (ImGui::Checkbox(calendar_label(name).c_str(), &ticked)) {
      if (ticked) s.hidden_calendars.erase(name);
      else s.hidden_calendars.insert(name);
    }
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", name.c_str());
    ImGui::PopID();
  }
  space(20);
  label(FontFamily::Proportional, 11, kStatusBlue, "\xE2\x97\x8F  " + tr("Accepted / Organizer"));
  label(FontFamily::Proportional, 11, kStatusPurple, "\xE2\x97\x8F  " + tr("Tentative"));
  label(FontFamily::Proportional, 11, kStatusRed, "\xE2\x97\x8F  " + tr("Declined / Cancelled"));
  space(18);
  label(FontFamily::Proportional, 11, p.text_secondary, tr("Dotted outline · invitation in mail, acceptance not confirmed"),
        true);
  std::size_t recurring = 0, undated = 0;
  for (const auto& e : s.entries) {
    // Booleans are added as 0 or 1. Single occurrences are left out, so the notice below counts
    // series and not their repeats.
    recurring += e.recurring && !e.occurrence;
    undated += !e.start;
  }
  if (recurring > 0)
    label(FontFamily::Proportional, 11, p.text_secondary,
          uicore::translate_count(recurring,
                                  "{n} recurring series: showing its stored first instance only. Repeat dates and "
                                  "exceptions are not expanded.",
                                  "{n} recurring series: showing the stored first instance only. Repeat dates and "
                                  "exceptions are not expanded."),
          true);
  if (undated > 0) {
    const std::string title =
        uicore::translate_count(undated, "{n} undated entry", "{n} undated entries") + "##undated";
    // Entries without a start have no day to be placed on, so this list is where they can be
    // selected. It uses the same index as the chips, which opens the same details panel.
    if (ImGui::CollapsingHeader(title.c_str())) {
      for (std::size_t i = 0; i < s.entries.size(); ++i) {
        if (s.entries[i].start) continue;
        ImGui::PushID(static_cast<int>(i));
        if (ImGui::Selectable(ui::display_text(s.entries[i].title).c_str(), s.selected == i)) s.selected = i;
        ImGui::PopID();
      }
    }
  }
  if (!s.issues.empty()) {
    const std::string title =
        uicore::translate_count(s.issues.size(), "{n} reading issue", "{n} reading issues") + "##issues";
    if (ImGui::CollapsingHeader(title.c_str())) {
      // The list grows with its content and then scrolls: 3 issues take 3 * 20 + 8 = 68 pixels,
      // while 9 would take 188 and are held to 180.
      ImGui::BeginChild("##reading_issues", ImVec2(0, std::min(180.f, 20.f * s.issues.size() + 8)), false);
      for (const auto& issue : s.issues) label(FontFamily::Proportional, 11, p.text, issue, true);
      ImGui::EndChild();
    }
  }
}

// ---- chips ----

void dashed_rect(ImDrawList* dl, ImVec2 a, ImVec2 b, ImU32 col) {
  auto side = [&](ImVec2 from, ImVec2 to) {
    const float len = std::hypot(to.x - from.x, to.y - from.y);
    // A side without length has no direction, and the division below would be by zero.
    if (len <= 0) return;
    const ImVec2 dir((to.x - from.x) / len, (to.y - from.y) / len);
    // Dashes are 2 pixels long and begin every 5. On a side of 11 pixels they cover 0 to 2, 5 to 7
    // and 10 to 11, the last one cut short so that it does not run past the corner.
    for (float t = 0; t < len; t += 5) {
      const float e = std::min(t + 2, len);
      dl->AddLine(ImVec2(from.x + dir.x * t, from.y + dir.y * t), ImVec2(from.x + dir.x * e, from.y + dir.y * e), col, 1);
    }
  };
  side(a, ImVec2(b.x, a.y));
  side(ImVec2(b.x, a.y), b);
  side(b, ImVec2(a.x, b.y));
  side(ImVec2(a.x, b.y), a);
}

std::string chip_prefix(const CalendarEntry& e) {
  // The order decides what a chip says first: a cancelled entry shows neither "All day" nor its
  // time, and an all-day entry shows no time. A timed entry gives, for example, "09:05", and an
  // entry with no start gives nothing.
  if (e.cancelled) return tr("Cancelled") + " \xC2\xB7 ";
  if (e.all_day) return tr("All day") + " \xC2\xB7 ";
  if (e.start) {
    const auto s = calendar::second_of_day(*e.start);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld  ", static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60));
    return buf;
  }
  return {};
}

std::string elide(const std::string& text, float size, float width) {
  // Text that fits is returned untouched. Otherwise one character at a time is taken off the end
  // until the rest fits together with the ellipsis; if nothing fits, the ellipsis alone is
  // returned, even when it is wider than the space.
  if (ui::text_size(FontFamily::Proportional, size, text).x <= width) return text;
  std::string t = text;
  while (!t.empty()) {
    // Drop one UTF-8 character.
    std::size_t cut = t.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
    // The step back over bytes of the form 10xxxxxx finds the first byte of the last character. An
    // "é" is stored as C3 A9: the search starts on A9, moves to C3, and both bytes go, so no half
    // character is left to draw.
    t.resize(cut);
    if (ui::text_size(FontFamily::Proportional, size, t + "\xE2\x80\xA6").x <= width) return t + "\xE2\x80\xA6";
  }
  return "\xE2\x80\xA6";
}

void paint_event_chip(CalendarViewState& s, const ui::ThemePalette& p, std::size_t index, ImVec2 pos, ImVec2 size,
                      bool compact) {
  // The chip is painted by hand first and then covered by an invisible button that takes the click
  // and the hover. The index must be valid for s.entries, since it is used unchecked and may
  // become the selection.
  const CalendarEntry& e = s.entries[index];
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 end(pos.x + size.x, pos.y + size.y);
  // Keeps text inside the chip when it is short or narrow. The rectangle is intersected with the
  // clip already in force, so a chip that is partly scrolled away does not paint outside its grid.
  dl->PushClipRect(pos, end, true);
  const Rgba status = status_colour(e);
  const bool is_dotted = dotted(e);
  const bool is_selected = s.selected == index;
  // Selection outranks the dotted look for the fill, but a selected dotted chip still keeps its
  // dashed outline and grey text.
  const Rgba fill = is_selected ? tint(status, 0.35, 89) : is_dotted ? p.surface_raised : tint(status, 0.16, 41);
  dl->AddRectFilled(pos, end, fill.u32(), 4);
  if (is_dotted) dashed_rect(dl, pos, ImVec2(end.x - 1, end.y - 1), p.text_secondary.u32());
  else dl->AddRectFilled(pos, ImVec2(pos.x + 3, end.y), status.u32(), 2);
  const Rgba main = is_dotted ? p.text_secondary : p.text;
  // 8 pixels of margin on each side, and at least 1 so that the width for eliding stays positive.
  const float wrap = std::max(size.x - 16, 1.f);
  const std::string prefix = chip_prefix(e);
  const std::string title = ui::display_text(e.title);
  // In the hour grid a chip is 64 pixels an hour less 2: a half hour gives 30 and falls to the
  // single line, 45 minutes give 46 and get the time and the title on separate lines. The third
  // line needs a wide chip or a height over 86, which 90 minutes reach with 94.
  if (!compact && size.y > 44) {
    ui::draw_text(dl, FontFamily::Proportional, 10, ImVec2(pos.x + 8, pos.y + 5), p.text_secondary.u32(), prefix);
    ui::draw_text(dl, FontFamily::Proportional, 12, ImVec2(pos.x + 8, pos.y + 21), main.u32(), elide(title, 12, wrap));
    if (size.x > 200 || size.y > 86)
      ui::draw_text(dl, FontFamily::Proportional, 11, ImVec2(pos.x + 8, end.y - 17), p.text_secondary.u32(),
                    calendar::response_status_label(e.response) + " \xC2\xB7 " + e.calendar);
  } else {
    ui::draw_text(dl, FontFamily::Proportional, 12, ImVec2(pos.x + 8, pos.y + 5), main.u32(), elide(prefix + title, 12, wrap));
  }
  dl->PopClipRect();
  ImGui::SetCursorScreenPos(pos);
  char id[64];
  // One entry may be drawn several times in a frame, once for each day it covers, so the index
  // alone would give clashing identities. The position makes them differ.
  std::snprintf(id, sizeof id, "event_%zu_%d_%d", index, static_cast<int>(pos.x), static_cast<int>(pos.y));
  // ImGui does not accept an invisible button of zero size, hence the lower bound of one pixel.
  if (ImGui::InvisibleButton(id, ImVec2(std::max(size.x, 1.f), std::max(size.y, 1.f)))) s.selected = index;
  // The name carries the index, so that whoever looks up the chip can go from an entry to its
  // place on screen.
  ui::record_last_item("event:" + std::to_string(index));
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s\n%s\n%s", title.c_str(), calendar::response_status_label(e.response).c_str(),
                      ui::display_text(e.location).c_str());
}

// ---- grids ----

void month_grid(CalendarViewState& s, const ui::ThemePalette& p, float a, float h) {
  // The grid is six whole weeks, 42 days, whatever the length of the month. Position i in the day
  // lists is the day first + i, and both are fixed before a click in the loop can move the focus
  // date.
  const Days first = first_grid_day(s.focus_date);
  const auto& days = entries_by_day(s, first, 42);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 o = ImGui::GetCursorScreenPos();
  // The names are only marked for translation here and translated when drawn, so this static table
  // does not freeze one language.
  static const std::string_view kNames[] = {uicore::translatable("MONDAY"),   uicore::translatable("TUESDAY"),
                                            uicore::translatable("WEDNESDAY"), uicore::translatable("THURSDAY"),
                                            uicore::translatable("FRIDAY"),   uicore::translatable("SATURDAY"),
                                            uicore::translatable("SUNDAY")};
  static_assert(sizeof kNames / sizeof kNames[0] == 7);
  for (int k = 0; k < 7; ++k)
    ui::draw_text(dl, FontFamily::Proportional, 10, ImVec2(o.x + k * a + 8, o.y + 5), p.text_secondary.u32(),
                  translate(kNames[k]));
  const float top = o.y + 28;
  // How many chips fit in a cell: 30 pixels above them for the date and 22 below for the "more"
  // button, then 26 for each chip. A height of 105 gives 53 / 26, so 2; a height of 200 gives 148
  // / 26, so 5. At least one is shown.
  const int m = static_cast<int>(std::floor(std::max((h - 52) / 26, 1.f)));
  const auto fc = calendar::civil_from_days(s.focus_date);
  const Days today = today_utc();
  for (int i = 0; i < 42; ++i) {
    const Days d = first + i;
    const auto dc = calendar::civil_from_days(d);
    const ImVec2 c0(o.x + (i % 7) * a, top + (i / 7) * h), c1(c0.x + a, c0.y + h);
    const bool in_month = dc.month == fc.month && dc.year == fc.year;
    dl->AddRectFilled(c0, c1, (in_month ? p.surface : p.surface_raised).u32());
    dl->AddRect(c0, c1, p.border.u32(), 0, 0, 0.5f);
    ui::draw_text(dl, FontFamily::Proportional, 13, ImVec2(c0.x + 10, c0.y + 7),
                  (d == today ? p.accent : p.text_secondary).u32(), std::to_string(dc.day));
    ImGui::SetCursorScreenPos(ImVec2(c0.x + 4, c0.y + 4));
    ImGui::PushID(i);
    // Covers just the strip with the date, which ends 29 pixels down, while the chips start at 30.
    // The two therefore do not compete for the same click.
    ImGui::InvisibleButton("date", ImVec2(std::max(a - 8, 1.f), 25));
    if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(0)) {
      s.focus_date = d;
      s.view = CalendarViewMode::Day;
    }
    const auto& list = days[static_cast<std::size_t>(i)];
    const int shown = std::min<int>(m, static_cast<int>(list.size()));
    for (int k = 0; k < shown; ++k)
      paint_event_chip(s, p, list[static_cast<std::size_t>(k)], ImVec2(c0.x + 4, c0.y + 30 + k * 26), ImVec2(a - 8, 24),
                       true);
    // The count is what did not fit: 7 entries with room for 5 give "+2 more". The button opens
    // the day view, where that day has the full width.
    if (static_cast<int>(list.size()) > m) {
      ImGui::SetCursorScreenPos(ImVec2(c0.x + 6, c1.y - 22));
      const std::string more =
          uicore::translate_fill("+{p0} more", {{"p0", std::to_string(list.size() - static_cast<std::size_t>(m))}});
      if (ImGui::SmallButton(more.c_str())) {
        s.focus_date = d;
        s.view = CalendarViewMode::Day;
      }
    }
    ImGui::PopID();
  }
  // Everything above was placed by absolute position, so the full height, 28 for the names and six
  // rows, is reserved here to let the surrounding child scroll over it.
  ImGui::SetCursorScreenPos(o);
  ImGui::Dummy(ImVec2(7 * a, 28 + 6 * h));
}

void hour_grid(CalendarViewState& s, const ui::ThemePalette& p, Days first, int n, float c,
               const std::vector<std::vector<std::size_t>>& days) {
  // Draws n day columns of width c, beginning with the day first. The lists in days must follow
  // the same order and number at least n, because column i reads days[i] unchecked.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 o = ImGui::GetCursorScreenPos();
  const float right = o.x + ImGui::GetContentRegionAvail().x;
  for (int j = 0; j < 24; ++j) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:00", j);
    ui::draw_text(dl, FontFamily::Proportional, 10, ImVec2(o.x + 2, o.y + kHour * j + 4), p.text_secondary.u32(), buf);
    dl->AddLine(ImVec2(o.x + kGutter, o.y + kHour * j), ImVec2(right, o.y + kHour * j), p.border.u32(), 0.6f);
  }
  for (int i = 0; i < n; ++i) {
    const float x = o.x + kGutter + i * c;
    dl->AddLine(ImVec2(x, o.y), ImVec2(x, o.y + 24 * kHour), p.border.u32(), 0.6f);
    std::vector<TimedSpan> spans;
    // The day is passed along because the span is wanted for this column. Entries for which
    // timed_span gives nothing do not appear among the hours.
    for (std::size_t idx : days[static_cast<std::size_t>(i)])
      if (auto t = timed_span(s.entries[idx], idx, first + i)) spans.push_back(*t);
    for (const LanePlace& lp : lay_out_lanes(std::move(spans))) {
      // Entries that share a time stand side by side. With c = 156 and two lanes, 150 pixels are
      // split into 75 each, so the lanes begin 3 and 78 pixels into the column.
      const float w = (c - 6) / static_cast<float>(lp.lanes);
      // Hours are fractions: 9.5 to 11 starts at 64 * 9.5 = 608 and is 64 * 1.5 - 2 = 94 high. The
      // 2 pixels leave a gap to the next chip, and the lower bound keeps a very short event
      // visible.
      paint_event_chip(s, p, lp.span.index, ImVec2(x + 3 + lp.lane * w, o.y + kHour * lp.span.start_hour),
                       ImVec2(std::max(w - 2, 1.f), std::max(kHour * (lp.span.end_hour - lp.span.start_hour) - 2, 2.f)),
                       false);
    }
  }
  // The clock is read once, so the day and the height of the line belong to the same moment even
  // around midnight.
  const calendar::UtcSeconds now = calendar::now_utc();
  const Days today = calendar::day_of(now);
  // The line crosses today's column alone, and is left out when today is not on screen. At noon it
  // lies at 64 * 43200 / 3600 = 768 pixels.
  if (today >= first && today < first + n) {
    const float y = o.y + kHour * static_cast<float>(calendar::second_of_day(now)) / 3600.f;
    const float x = o.x + kGutter + (today - first) * c;
    dl->AddLine(ImVec2(x, y), ImVec2(x + c, y), kNowLine.u32(), 1.5f);
  }
  ImGui::SetCursorScreenPos(o);
  ImGui::Dummy(ImVec2(right - o.x, 24 * kHour));
}

void central_area(CalendarViewState& s, const ui::ThemePalette& p) {
  if (s.error) label(FontFamily::Proportional, 12, p.accent, *s.error, true);
  // Said only after reading has ended without an error; earlier, an empty list does not yet mean
  // that the archive holds no appointments. The grid is drawn below the message all the same.
  if (!s.reader && s.entries.empty() && !s.error) {
    label(FontFamily::Proportional, 12, p.text,
          tr("No calendar appointments were found in this archive. It may contain mail only."), true);
    ui::record_last_item("empty_state");
  }
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  if (s.view == CalendarViewMode::Month) {
    const float a = avail.x / 7;
    // Six rows share the height, but none falls below 105 pixels. In a low window the month
    // becomes taller than its child region, which then scrolls.
    const float h = std::max((avail.y - 32) / 6, 105.f);
    ImGui::BeginChild("##calendar_month", ImVec2(0, 0), false);
    month_grid(s, p, a, h);
    ImGui::EndChild();
    return;
  }
  const int n = s.view == CalendarViewMode::Day ? 1 : 7;
  const Days first = s.view == CalendarViewMode::Day ? s.focus_date : monday_on_or_before(s.focus_date);
  // The hour grid below scrolls: its columns leave room for the scrollbar,
  // and the day titles and the all-day strip keep to the same columns.
  const float c = (avail.x - kGutter - ImGui::GetStyle().ScrollbarSize) / n;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 o = ImGui::GetCursorScreenPos();
  const Days today = today_utc();
  for (int i = 0; i < n; ++i) {
    const Days d = first + i;
    const auto dc = calendar::civil_from_days(d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s  %02u", kDaysShort[calendar::weekday_monday0(d)], dc.day);
    ui::draw_text(dl, FontFamily::Proportional, 19, ImVec2(o.x + kGutter + 8 + i * c, o.y + 8),
                  (d == today ? p.accent : p.text).u32(), buf);
  }
  // Text put on the draw list takes no layout space, so the height of the titles is reserved by
  // hand.
  ImGui::Dummy(ImVec2(avail.x, 56));
  const auto& days = entries_by_day(s, first, n);
  // The strip is as tall as the fullest day needs, with one row kept when there are no all-day
  // entries. Counts of 0, 2 and 1 give 2 rows, so 2 * 27 + 8 = 62 pixels.
  std::size_t rows = 1;
  for (const auto& list : days) {
    std::size_t k = 0;
    for (std::size_t idx : list) k += s.entries[idx].all_day;
    rows = std::max(rows, k);
  }
  o = ImGui::GetCursorScreenPos();
  ui::draw_text(dl, FontFamily::Proportional, 10, o, p.text_secondary.u32(), translate("All day"));
  for (int i = 0; i < n; ++i) {
    // Counts the all-day chips of this column and not the list position, so that timed entries
    // between them leave no gaps.
    int k = 0;
    for (std::size_t idx : days[static_cast<std::size_t>(i)]) {
      if (!s.entries[idx].all_day) continue;
      paint_event_chip(s, p, idx, ImVec2(o.x + kGutter + 3 + i * c, o.y + k * 27), ImVec2(c - 6, 25), true);
      ++k;
    }
  }
  ImGui::SetCursorScreenPos(o);
  ImGui::Dummy(ImVec2(avail.x, rows * 27 + 8));
  ImGui::BeginChild("##calendar_hours", ImVec2(0, 0), false);
  // On first showing, or on a change between Day and Week, the hours open at 07:00, since 448 = 7
  // * 64. Doing it each frame would undo the user's scrolling. The month view returns earlier and
  // leaves last_view alone. The call has to come after BeginChild, because it scrolls the current
  // window.
  if (!s.last_view || *s.last_view != s.view) {
    ImGui::SetScrollY(448);
    s.last_view = s.view;
  }
  hour_grid(s, p, first, n, c, days);
  ImGui::EndChild();
}

// ---- details ----

void labelled(const ui::ThemePalette& p, std::string_view key, const std::string& value) {
  // An empty value is shown as "Not recorded", so callers hand over an empty string for a missing
  // time instead of leaving the row out.
  space(10);
  label(FontFamily::Proportional, 11, p.text_secondary, tr(key));
  label(FontFamily::Proportional, 12, p.text, value.empty() ? tr("Not recorded") : ui::display_text_multiline(value), true);
}

bool meeting_details(const CalendarEntry& e, std::uint32_t index, const ui::ThemePalette& p) {
  (void)index;
  // The close button sets this flag while the rest of the panel is still drawn; the caller clears
  // the selection afterwards.
  bool close = false;
  label(FontFamily::Proportional, 11, p.text_secondary, tr("MEETING DETAILS"));
  ImGui::SameLine();
  if (ImGui::SmallButton("\xC3\x97##details_close")) close = true;
  ui::record_last_item("details_close");
  space(16);
  label(FontFamily::Semibold, 23, p.text, ui::display_text(e.title), true);
  space(12);
  const Rgba status = status_colour(e);
  // Follows the chips: a cancellation hides the stored response.
  const std::string badge = e.cancelled ? tr("Cancelled") : calendar::response_status_label(e.response);
  {
    const ImVec2 sz = ui::text_size(FontFamily::Semibold, 12, badge);
    const ImVec2 o = ImGui::GetCursorScreenPos();
    // The box is painted before its text, 20 wider and 10 higher than it, and the text starts 10
    // in and 5 down, which centres it. The cursor is then set below the box by hand, as a painted
    // box takes no space.
    ImGui::GetWindowDrawList()->AddRectFilled(o, ImVec2(o.x + sz.x + 20, o.y + sz.y + 10), tint(status, 0.16, 41).u32(), 12);
    ImGui::SetCursorScreenPos(ImVec2(o.x + 10, o.y + 5));
    label(FontFamily::Semibold, 12, status, badge);
    ui::record_last_item("response_badge");
    ImGui::SetCursorScreenPos(ImVec2(o.x, o.y + sz.y + 10));
    ImGui::Dummy(ImVec2(0, 2));
  }
  if (e.from_invitation)
    label(FontFamily::Proportional, 12, p.text,
          tr(e.sent_by_owner ? uicore::translatable("Invitation sent in a message")
                             : uicore::translatable("Invitation received in a message")), true);
  if (!e.reply_note.empty()) label(FontFamily::Proportional, 12, p.text, e.reply_note, true);
  if (!e.start_note.empty()) label(FontFamily::Proportional, 12, p.text, e.start_note, true);
  ImGui::Separator();
  // From here on the content scrolls by itself, while the title, the badge and the notes above
  // stay in view.
  ImGui::BeginChild("##details_body", ImVec2(0, 0), false);
  // A date stored without a time is shown as the date it is.
  const auto when = [&](calendar::UtcSeconds t) {
    return e.date_only ? details_date(calendar::day_of(t)) : details_time(t);
  };
  labelled(p, uicore::translatable("Starts"), e.start ? when(*e.start) : std::string());
  // Recorded with the shown text behind the colon, so the start can be read back as the user sees
  // it. Without a start, nothing follows the colon.
  ui::record_last_item("details_starts:" + (e.start ? when(*e.start) : std::string()));
  labelled(p, uicore::translatable("Ends"), e.end ? when(*e.end) : std::string());
  labelled(p, uicore::translatable("Location"), e.location);
  labelled(p, uicore::translatable("Organizer"), e.organizer);
  labelled(p, uicore::translatable("Attendees"), e.attendees);
  labelled(p, uicore::translatable("Show as"), calendar::show_as_label(e.show_as));
  labelled(p, uicore::translatable("Calendar"), e.calendar);
  if (!e.attachments.empty()) {
    space(10);
    label(FontFamily::Proportional, 11, p.text_secondary, tr("Attachments"));
    for (const auto& a : e.attachments) label(FontFamily::Proportional, 12, p.text, ui::display_text(a));
  }
  if (e.marked_private) label(FontFamily::Proportional, 12, p.text, tr("Marked private"));
  // An all-day entry names the dates it is drawn on; Starts and Ends above
  // keep the bounds as stored.
  if (const auto dates = calendar::all_day_dates(e)) {
    // A single day is written once; a longer event as a range, such as "Tue, 05 Mar 2024 – Wed, 06
    // Mar 2024".
    const std::string days = dates->first == dates->last
                                 ? details_date(dates->first)
                                 : details_date(dates->first) + " \xE2\x80\x93 " + details_date(dates->last);
    label(FontFamily::Proportional, 12, p.text, uicore::translate_fill("All-day event · {p0}", {{"p0", days}}), true);
    ui::record_last_item("all_day_dates:" + days);
    if (const auto doubt = calendar::ambiguous_all_day_first(e)) {
      // No zone decides it: the day is said to be in doubt, both dates on hover.
      label(FontFamily::Proportional, 12, p.warning, tr("Day uncertain: no time zone is stored for this item or this "
                                                        "archive."),
            true);
      ui::record_last_item("all_day_uncertain");
      if (ImGui::IsItemHovered())
        ui::hover_text(uicore::translate_fill(
            "The stored bounds fit a day starting {p0} in a zone west of UTC, or {p1} in a zone east of it (as far as "
            "UTC+14).",
            {{"p0", details_date(doubt->first)}, {"p1", details_date(doubt->second)}}));
    } else if (e.zone_from_store) {
      label(FontFamily::Proportional, 11, p.text_secondary,
            tr("Day placed with the time zone that other items of this archive store."), true);
    }
  } else if (e.all_day) {
    // Reached when an entry is marked all-day but no dates could be worked out for it, so no day
    // is named.
    label(FontFamily::Proportional, 12, p.text, tr("All-day event"));
  }
  // The order matters: an occurrence is described as such even if a rule is attached, and an
  // unreadable rule is tested before the plain recurring text, which would otherwise hide the
  // warning.
  if (e.occurrence) label(FontFamily::Proportional, 12, p.text, tr("Occurrence of a recurring series"));
  else if (!e.unreadable_rule.empty()) {
    // The rule is said to be unreadable, never drawn as a series it is not.
    label(FontFamily::Proportional, 12, p.warning,
          uicore::translate_fill("Recurring series · its rule could not be read ({p0}); only the stored instance is "
                                 "shown.",
                                 {{"p0", ui::display_text(e.unreadable_rule)}}),
          true);
    ui::record_last_item("unreadable_rule");
  } else if (e.recurring) label(FontFamily::Proportional, 12, p.text, tr("Recurring series · first stored instance"));
  space(12);
  ImGui::Separator();
  label(FontFamily::Semibold, 12, p.text, tr("Description"));
  label(FontFamily::Proportional, 12, p.text,
        e.description.empty() ? tr("No plain-text description stored.") : ui::display_text_multiline(e.description), true);
  space(12);
  // Zero stands for no source item, and the line is then left out.
  if (e.source_node != 0) {
    label(FontFamily::Proportional, 11, p.text_secondary,
          uicore::translate_fill("Source item {p0}", {{"p0", calendar::node_hex(e.source_node)}}));
    ui::record_last_item("source_item");
  }
  for (const auto& n : e.source_notes) label(FontFamily::Proportional, 11, p.text_secondary, n, true);
  label(FontFamily::Proportional, 11, p.text_secondary,
        tr(e.from_invitation ? uicore::translatable("Acceptance is shown only when a matching response is recorded. "
                                                    "Attendee statuses above are as stated in the invitation.")
                             : uicore::translatable("Response is the mailbox owner's stored status; attendee-by-attendee "
                                                    "tracking is not shown.")),
        true);
  ImGui::EndChild();
  return close;
}

}  // namespace

// A cancellation outranks the response, so a cancelled meeting that was accepted is red. Any
// response other than declined or tentative, including none at all, ends up blue.
Rgba status_colour(const CalendarEntry& e) {
  if (e.cancelled || e.response == calendar::kDeclined) return kStatusRed;
  if (e.response == calendar::kTentative) return kStatusPurple;
  return kStatusBlue;
}

// An invitation from mail stays dotted with any response but accepted, declined and tentative
// included. Entries from other sources are never dotted.
bool dotted(const CalendarEntry& e) { return e.from_invitation && e.response != calendar::kAccepted; }

bool calendar_window_layout(CalendarViewState& s, const ui::ThemePalette& p) {
  bool close = false;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
  const float width = ImGui::GetContentRegionAvail().x;
  // The top panel does not scroll, so while a reader is at work it is made 32 pixels taller to
  // hold the progress block.
  const float top_h = s.reader ? 150 : 118;
  panel(
      "##calendar_top", ImVec2(width, top_h), p.surface, 18,
      [&] {
        header_row(s, p, close);
        space(8);
        search_row(s, p);
        if (s.reader) status_block(s, p);
      },
      ImGuiWindowFlags_NoScrollbar);
  // Decided before the centre is drawn, because the centre's width depends on it; a first click on
  // a chip therefore opens the panel in the next frame. The range check ignores a selection that
  // no longer fits the entry list.
  const bool details = s.selected && *s.selected < s.entries.size();
  const float height = ImGui::GetContentRegionAvail().y;
  panel("##calendar_side", ImVec2(218, height), p.surface, 16, [&] { sidebar(s, p); }, ImGuiWindowFlags_NoScrollbar);
  ImGui::SameLine(0, 1);
  // Clamped on every frame, so a width set elsewhere in the state is also brought into range
  // before it is used.
  s.details_width = std::clamp(s.details_width, kDetailsMinWidth, kDetailsMaxWidth);
  constexpr float kHandle = 5;  // the details panel's draggable left edge
  const float right_w = details ? s.details_width : 0;
  panel("##calendar_centre", ImVec2(ImGui::GetContentRegionAvail().x - right_w - (details ? kHandle : 0), height),
        p.surface_raised, 12, [&] { central_area(s, p); });
  if (details) {
    ImGui::SameLine(0, 0);
    ImGui::InvisibleButton("##details_edge", ImVec2(kHandle, height));
    ui::record_last_item("details_edge");
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(b.x - 1, a.y), ImVec2(b.x - 1, b.y),
                                        (ImGui::IsItemActive() ? p.accent : p.border).u32());
    // The panel lies to the right of its handle, so a movement to the left must widen it: a delta
    // of -10 adds 10. This frame's widths are already fixed, and the new one takes effect in the
    // next.
    if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.x != 0)
      s.details_width = std::clamp(s.details_width - ImGui::GetIO().MouseDelta.x, kDetailsMinWidth, kDetailsMaxWidth);
    ImGui::SameLine(0, 0);
    bool closed = false;
    panel("##calendar_details", ImVec2(right_w, height), p.surface, 20,
          [&] { closed = meeting_details(s.entries[*s.selected], 0, p); });
    // Cleared only after the panel is finished, since its body reads the entry through the
    // selection.
    if (closed) s.selected.reset();
  }
  ImGui::PopStyleVar();
  return close;
}

bool show_calendar_window(CalendarViewState& s, const ui::ThemePalette& p) { return calendar_window_layout(s, p); }

}  // namespace halvoren::calendar_feature::view
