/*
 * Draws the sensitive-data scan window with Dear ImGui, one frame per call, from a ScanWindowState
 * that persists between frames. scan_window_frame lays out the header, progress and tiles, then a
 * scrolling area with the rule setup and the results, and below it the scope option and the run
 * bar. Ticks, tab choice, filter text, raw rule source and the whole-archive flag are written
 * straight into the state. Running, stopping, closing, exporting and the quick all/none choice are
 * only reported through the returned WindowIntents, so the caller has to act on them. Widgets read
 * and change the state in drawing order, so a change made higher up is seen by the code below it
 * in the same frame.
 */
#include "src/features/sensitive_scan/view/scan_window.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "lib/ui/fonts.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::sensitive_feature {

using sensitive_scan::SeverityBand;
using sensitive_scan::sensitive_rules;
using ui::col;
using ui::FontFamily;
using ui::Rgba;
using uicore::translate;
using uicore::translate_fill;
using uicore::translatable;

namespace {

// Text colour on accent-filled buttons: the shown tab and the run button.
constexpr Rgba kBlack{0, 0, 0, 255};

// Returns an owned, null-terminated copy, so callers can append to the text or pass c_str() to
// ImGui, which a string_view would not allow.
std::string tr(std::string_view key) { return std::string(translate(key)); }

// Indexed by the numeric value of RuleTab, as is kTabDescriptions. Adding or reordering tabs means
// changing the enum, both tables and the loop bound of 5 in setup_section together.
constexpr std::string_view kTabNames[] = {translatable("COMMON"), "CA", "US", "AU", "UK"};
constexpr std::string_view kTabDescriptions[] = {
    translatable("Identifiers that mean the same thing in any jurisdiction: payment cards, bank codes, credentials "
                 "and network indicators."),
    translatable("Canadian government and provincial identifiers."),
    translatable("United States federal and financial identifiers."),
    translatable("Australian government and business identifiers."),
    translatable("United Kingdom government, NHS and financial identifiers.")};
// The index is compared with sort_column and stored in header_click, so the order here has to
// match the sort column values. kHeaderWidths is indexed the same way.
constexpr std::string_view kHeaders[] = {translatable("SEV"), translatable("RULE"), translatable("MESSAGE"),
                                         translatable("ORIGIN")};
constexpr float kHeaderWidths[] = {50, 220, 320, 200};

// Draws text through the draw list, with a Dummy of the measured size standing in as the ImGui
// item. That item moves the cursor and lets SameLine and IsItemHovered work on the text. The
// position is read before the Dummy, which moves the cursor on. A wrap of zero or less is passed
// to draw_text as 0.
void text_line(FontFamily family, float size, Rgba colour, std::string_view text, float wrap = -1.f) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 ts = ui::text_size(family, size, text, wrap);
  ImGui::Dummy(ts);
  ui::draw_text(ImGui::GetWindowDrawList(), family, size, at, col(colour), text, wrap > 0 ? wrap : 0.f);
}

// Wraps framed_button for a single proportional label and returns only whether it was clicked this
// frame. The id, not the translated label, identifies the button, so the label may change between
// frames.
bool button(std::string_view id, std::string_view label, float size, Rgba text, Rgba fill, Rgba outline, ImVec2 min,
            float radius, bool enabled = true) {
  return ui::framed_button(id, {{std::string(label), FontFamily::Proportional, size, text}}, fill, outline, 1, min,
                           radius, enabled)
      .clicked;
}

// Maps a severity rank to a palette colour, with 0 the most severe. Ranks outside 0 to 2, negative
// ones included, get the secondary text colour.
Rgba band_colour(const ui::ThemePalette& p, int rank) {
  switch (rank) {
    case 0: return p.danger;
    case 1: return p.warning;
    case 2: return p.info;
    default: return p.text_secondary;
  }
}

// Reserves the chip as one Dummy item, then paints over it. High and Med are filled with a
// contrasting text colour; the remaining band gets only an outline, with the text in the same
// colour.
void severity_chip(const ui::ThemePalette& p, SeverityBand band) {
  const std::string label = tr(band == SeverityBand::High  ? translatable("HIGH")
                               : band == SeverityBand::Med ? translatable("MED")
                                                           : translatable("LOW"));
  const ImVec2 ts = ui::text_size(FontFamily::Semibold, 10, label);
  // At least 40 wide, otherwise the text plus 5 on each side. A 24 wide label gives max(40, 34) =
  // 40 and starts 8 in; a 50 wide label gives 60 and starts 5 in.
  const ImVec2 size(std::max(40.f, ts.x + 10), 18);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(size);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 end(at.x + size.x, at.y + size.y);
  Rgba text = p.info;
  if (band == SeverityBand::High) {
    dl->AddRectFilled(at, end, col(p.danger), 4);
    text = {255, 255, 255, 255};
  } else if (band == SeverityBand::Med) {
    dl->AddRectFilled(at, end, col(p.warning), 4);
    text = {0x1a, 0x1a, 0x1a, 255};
  } else {
    dl->AddRect(at, end, col(p.info), 4);
  }
  ui::draw_text(dl, FontFamily::Semibold, 10, ImVec2(at.x + (size.x - ts.x) / 2, at.y + (size.y - ts.y) / 2),
                col(text), label);
}

// The checklist and the raw rule editor.
void setup_section(const ui::ThemePalette& p, ScanWindowState& s, WindowIntents& out) {
  // The whole section disappears during a scan, so ticks and rule source cannot be edited from
  // here while one is running.
  if (s.running) return;
  const std::string title = tr("Scan setup · categories and rules");
  // Before there are results the header is a leaf forced open each frame, so it cannot be folded.
  // Once results exist a normal header takes over, which starts folded. ImGui takes the id from
  // the part after ###, so the translated title does not affect it, and the two ids keep the
  // forced open state from carrying over to the foldable header.
  if (!s.results) {
    ImGui::SetNextItemOpen(true, ImGuiCond_Always);
    ImGui::CollapsingHeader((title + "###sens_setup_open").c_str(), ImGuiTreeNodeFlags_Leaf);
  } else if (!ImGui::CollapsingHeader((title + "###sens_setup_folded").c_str())) {
    return;
  }
  ui::record_last_item("sens_setup");
  // Right edge of the content area in screen coordinates, taken before the heading is drawn and
  // used to right-align the quick buttons.
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  text_line(FontFamily::Semibold, 11, p.accent, tr("WHAT TO SCAN FOR"));
  {
    const std::string quick = tr("Quick:"), all = tr("all"), none = tr("none");
    // Total width of the quick group: the three texts, two gaps of 8 and 24 of padding for each
    // button. Texts 30, 15 and 25 wide give 30 + 8 + 15 + 24 + 8 + 25 + 24 = 134. Changing the
    // gaps or the buttons means changing this sum.
    const float w = ui::text_size(FontFamily::Proportional, 11, quick).x + 8 +
                    ui::text_size(FontFamily::Proportional, 11, all).x + 24 + 8 +
                    ui::text_size(FontFamily::Proportional, 11, none).x + 24;
    ImGui::SameLine();
    // Starts the group so that it ends at the right edge, but never left of the current cursor, so
    // in a narrow window it follows the heading instead of covering it.
    ImGui::SetCursorScreenPos(ImVec2(std::max(right - w, ImGui::GetCursorScreenPos().x), ImGui::GetCursorScreenPos().y));
    text_line(FontFamily::Proportional, 11, p.text_secondary, quick);
    ImGui::SameLine(0, 8);
    // The quick buttons only report a choice to the caller, unlike the tab on and tab off buttons
    // below, which change the ticks at once.
    if (button("sens_quick_all", all, 11, p.text_secondary, p.surface, p.border, ImVec2(0, 18), 4))
      out.quick = QuickChoice::TickAll;
    ImGui::SameLine(0, 8);
    if (button("sens_quick_none", none, 11, p.text_secondary, p.surface, p.border, ImVec2(0, 18), 4))
      out.quick = QuickChoice::TickNone;
  }
  // The cursor already sits one ItemSpacing below the previous item, so subtracting that spacing
  // puts the bottom of this spacer 6 below the item. The other spacers of this form work the same
  // way.
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  for (int t = 0; t < 5; ++t) {
    const auto tab = static_cast<RuleTab>(t);
    const std::size_t n = tab_rows(tab), on = tab_ticked(s, tab);
    // Shows ticked/total when something is ticked, otherwise just the total: 3 of 12 reads "3/12",
    // none of 12 reads "12".
    const std::string label = tr(kTabNames[t]) + "  " + (on ? fmt::format("{}/{}", on, n) : std::to_string(n));
    // Read before the click is handled, so a newly chosen tab is highlighted from the next frame,
    // while the description and cards below already follow the new s.tab in this one.
    const bool shown = s.tab == tab;
    if (t) ImGui::SameLine(0, 6);
    if (button("sens_tab_" + std::to_string(t), label, 11.5f, shown ? kBlack : p.text_secondary,
               shown ? p.accent : p.surface, shown ? p.accent : p.border, ImVec2(86, 24), 4))
      s.tab = tab;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr(kTabDescriptions[t]).c_str());
  }
  ImGui::SameLine(0, 8);
  if (button("sens_tab_on", tr("tab on"), 11, p.accent, p.surface, p.border, ImVec2(0, 24), 4)) tick_tab(s, s.tab, true);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("Tick every rule on this tab").c_str());
  ImGui::SameLine(0, 6);
  if (button("sens_tab_off", tr("tab off"), 11, p.text_secondary, p.surface, p.border, ImVec2(0, 24), 4))
    tick_tab(s, s.tab, false);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("Untick every rule on this tab").c_str());
  const float wrap = std::max(ImGui::GetContentRegionAvail().x, 100.f);
  text_line(FontFamily::Proportional, 11, p.text_secondary, tr(kTabDescriptions[static_cast<int>(s.tab)]), wrap);
  // Counted after the tab buttons so that it includes a click made this frame. With 20 ids ticked
  // and 5 of them on this tab the notice says 15. The subtraction is unsigned, so the tab's count
  // must not exceed the size of s.ticked.
  const std::size_t off_tab = s.ticked.size() - tab_ticked(s, s.tab);
  if (off_tab > 0)
    text_line(FontFamily::Proportional, 11, p.accent,
              translate_fill("{off_tab} more rule(s) armed on other tabs - the scan runs all of them.",
                             {{"off_tab", std::to_string(off_tab)}}),
              wrap);
  // The shown tab's cards in up to three columns, filled top to bottom.
  std::vector<const sensitive_scan::SensitiveRuleInfo*> rows;
  // Keeps pointers into the rule list, so the list returned by sensitive_rules() must outlive this
  // loop and stay unchanged while the cards are drawn.
  for (const auto& r : sensitive_rules())
    if (r.tab == s.tab) rows.push_back(&r);
  const float avail = ImGui::GetContentRegionAvail().x;
  // One column for each full 300 of width: 950 gives 3, 650 gives 2, and 250 gives 0, which is
  // raised to 1. The lower bound also protects the divisions by columns below.
  const int columns = std::clamp(static_cast<int>(avail / 300), 1, 3);
  // Rounds up so that no row is dropped: 10 rules in 3 columns give (10 + 2) / 3 = 4 per column,
  // filled as 4, 4 and 2. With 4 rules the split is 2, 2 and 0, and the last column's loop does
  // not run.
  const std::size_t per = (rows.size() + columns - 1) / columns;
  const float col_w = (avail - 8.f * (columns - 1)) / columns;
  for (int c = 0; c < columns; ++c) {
    if (c) ImGui::SameLine(0, 8);
    ImGui::BeginGroup();
    for (std::size_t i = c * per; i < std::min(rows.size(), (c + 1) * per); ++i) {
      const auto& r = *rows[i];
      // The index runs on across the columns, so the "##tick" checkboxes get distinct ids within
      // the tab.
      ImGui::PushID(static_cast<int>(i));
      const ImVec2 at = ImGui::GetCursorScreenPos();
      ImGui::BeginGroup();
      // Gives the card's group its full column width even when the contents are narrower, so the
      // next column lines up. The cursor is then moved back up to the padded corner.
      ImGui::Dummy(ImVec2(col_w, 4));
      ImGui::SetCursorScreenPos(ImVec2(at.x + 6, at.y + 6));
      // The checkbox edits a local copy; s.ticked is the real state and is updated only on the
      // frame the box is toggled.
      bool on = s.ticked.contains(std::string(r.id));
      if (ImGui::Checkbox("##tick", &on)) {
        if (on) s.ticked.insert(std::string(r.id));
        else s.ticked.erase(std::string(r.id));
      }
      ui::record_last_item("sens_tick:" + std::string(r.id));
      ImGui::SameLine(0, 6);
      severity_chip(p, r.band);
      ImGui::SameLine(0, 6);
      const float title_x = ImGui::GetCursorScreenPos().x;
      // Room left in the card after the checkbox and chip, less a right margin of 8. In a card 300
      // wide with the title starting 110 in, that is 182. The floor of 20 keeps the width positive
      // in very narrow cards.
      const float title_w = std::max(col_w - (title_x - at.x) - 8, 20.f);
      const std::string title = tr(r.title);
      const std::string badge = tr("CHECKSUM");
      const float badge_w = ui::text_size(FontFamily::Semibold, 9.5f, badge).x;
      // The badge follows the title when both fit; otherwise it goes on a
      // line of its own under the title, which keeps the whole width.
      const bool badge_beside =
          r.check_digit && ui::text_size(FontFamily::Proportional, 12.5f, title).x + 6 + badge_w <= title_w;
      // With 182 of room, a badge 50 wide and a title 120 wide, 120 + 6 + 50 = 176 fits, and the
      // title gets 182 - 56 = 126. A title 130 wide needs 186, so the badge moves below and the
      // title gets the full 182.
      const bool cut = ui::elided_line(title, FontFamily::Proportional, 12.5f, p.text,
                                       badge_beside ? title_w - 6 - badge_w : title_w);
      if (!cut) ui::record_last_item("sens_rule_title:" + std::string(r.id));
      if (r.check_digit) {
        if (badge_beside) ImGui::SameLine(0, 6);
        else ImGui::SetCursorScreenPos(ImVec2(title_x, ImGui::GetCursorScreenPos().y));
        text_line(FontFamily::Semibold, 9.5f, p.info, badge);
        ui::record_last_item("sens_checksum:" + std::string(r.id));
        if (ImGui::IsItemHovered())
          ImGui::SetTooltip("%s", tr("Matches are re-checked against this identifier's own check digit, so a hit is "
                                     "not merely the right shape.")
                                      .c_str());
      }
      // Returns to the card's left padding while keeping the height reached, so the description
      // starts under the checkbox whether or not the badge took its own line.
      ImGui::SetCursorScreenPos(ImVec2(at.x + 6, ImGui::GetCursorScreenPos().y));
      text_line(FontFamily::Proportional, 11, p.text_secondary, tr(r.description), col_w - 12);
      ImGui::Dummy(ImVec2(col_w, 2));
      ImGui::EndGroup();
      // The card's height is known only once its group has ended, so the outline is drawn last,
      // using the group's rectangle as the last item.
      const ImVec2 end(at.x + col_w, ImGui::GetItemRectMax().y);
      ImGui::GetWindowDrawList()->AddRect(at, end, col(p.border), 6);
      ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
      ImGui::PopID();
    }
    ImGui::EndGroup();
  }
  ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  const std::string toggle =
      std::string(s.advanced_open ? "▾" : "▸") + "  " + tr("Advanced - edit raw YARA rules");
  // The arrow was chosen before the click, so it turns over on the next frame, while the editor
  // below opens or closes at once.
  if (button("sens_advanced", toggle, 11.5f, p.text_secondary, p.bg, p.bg, ImVec2(0, 20), 0))
    s.advanced_open = !s.advanced_open;
  if (s.advanced_open) {
    text_line(FontFamily::Proportional, 10.5f, p.text_secondary,
              tr("YARA source. Edits override the checklist above when you click Scan for sensitive data."), wrap);
    {
      // Limited to this block so that the reset button gets the normal font back. The line height
      // used for the ten-line box is measured while this font is active.
      ui::FontScope mono(FontFamily::Monospace, 12);
      // Edits s.source in place through the std::string overload from imgui_stdlib. AllowTabInput
      // makes the Tab key insert a tab instead of moving focus to the next widget.
      ImGui::InputTextMultiline("##sens_rules", &s.source,
                                ImVec2(-1, ImGui::GetTextLineHeight() * 10 + ImGui::GetStyle().FramePadding.y * 2),
                                ImGuiInputTextFlags_AllowTabInput);
    }
    ui::record_last_item("sens_rule_editor");
    // Replaces only the raw source; the ticks in the checklist stay as they are.
    if (button("sens_reset_rules", tr("Reset to defaults"), 11, p.text_secondary, p.surface, p.border, ImVec2(0, 20),
               4))
      s.source = std::string(sensitive_scan::kDefaultYaraRules);
  }
}

// Matches with an origin are shown as "att: " plus that origin, the others as "body". Neither word
// goes through translation.
std::string origin_text(const YaraMatch& m) { return m.origin ? "att: " + *m.origin : std::string("body"); }

void results_section(const ui::ThemePalette& p, ScanWindowState& s, WindowIntents& out) {
  if (!s.results) return;
  const YaraScanResults& r = *s.results;
  const std::size_t n = r.matches.size();
  ImGui::Dummy(ImVec2(0, 10 - ImGui::GetStyle().ItemSpacing.y));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  text_line(FontFamily::Semibold, 11, p.accent, tr("RESULTS"));
  ImGui::SameLine(0, 8);
  // Targets that could not be read and targets that were skipped are counted together, both here
  // and in the tile at the top.
  const std::size_t u = r.unreadable.size() + r.skipped.size();
  // Leaves 310 for the filter box, which is 300 wide, plus a gap of 10. With 700 left on the line
  // the summary gets 390; it never gets less than 60.
  const float summary_w = std::max(right - ImGui::GetCursorScreenPos().x - 310, 60.f);
  // Saved because drawing the summary moves the cursor; the filter box is placed relative to this
  // height.
  const ImVec2 summary_at = ImGui::GetCursorScreenPos();
  // The order of the cases matters: a compile error hides the counts, a running scan shows interim
  // numbers, and unsearched targets outrank the plain summary so they are not overlooked.
  if (r.error) {
    // The whole error stands at the top of the window; here it is a reminder.
    ui::elided_line(tr("Not scanned: the rules did not compile."), FontFamily::Proportional, 12, p.danger, summary_w);
  } else if (s.running) {
    // Progress can still be unset while a scan is running, so a default value stands in for it.
    const YaraProgress pr = s.progress.value_or(YaraProgress{});
    ui::elided_line(translate_fill("{p0} match(es) so far  ·  scanning {p1}/{p2} message(s)…",
                                   {{"p0", std::to_string(n)}, {"p1", std::to_string(pr.done)},
                                    {"p2", std::to_string(pr.total)}}),
                    FontFamily::Proportional, 12, p.accent, summary_w);
  } else if (u > 0) {
    std::string list;
    std::size_t listed = 0;
    // Lists at most 40 names, unreadable ones first, while the count in the text stays complete.
    // With 25 unreadable and 30 skipped the tooltip says 55 and names the 25 and the first 15
    // skipped.
    for (const auto* v : {&r.unreadable, &r.skipped})
      for (const auto& t : *v)
        if (listed++ < 40) list += (list.empty() ? "" : "\n") + t;
    const std::string hover = translate_fill(
        "{p0} target(s) were NOT searched: either the message body could not be read (scanned as empty, so no rule "
        "could match) or the message or its whole folder could not be enumerated and never reached the scanner. This "
        "is NOT a finding that they are clean.\n\n{p1}",
        {{"p0", std::to_string(u)}, {"p1", list}});
    ui::elided_line(translate_fill("{p0} match(es) across {p1} message(s) scanned  ·  {p2} NOT SEARCHED",
                                   {{"p0", std::to_string(n)}, {"p1", std::to_string(r.messages_scanned)},
                                    {"p2", std::to_string(u)}}),
                    FontFamily::Proportional, 12, p.warning, summary_w, hover);
  } else {
    ui::elided_line(translate_fill("{p0} match(es) across {p1} message(s) scanned",
                                   {{"p0", std::to_string(n)}, {"p1", std::to_string(r.messages_scanned)}}),
                    FontFamily::Proportional, 12, p.text, summary_w);
  }
  ui::record_last_item("sens_summary");
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(right - 300, summary_at.y - 8));
  ui::workspace_filter_box(p, s.filter, tr("Filter scan results…"), 300);
  ui::record_last_item("sens_filter");
  if (s.incomplete)
    text_line(FontFamily::Proportional, 11.5f, p.warning,
              translate_fill("Incomplete: the scan stopped after {done} of {total} messages.",
                             {{"done", std::to_string(s.incomplete->done)}, {"total", std::to_string(s.incomplete->total)}}));
  // Has to come after the filter box, so that text typed this frame counts, and before s.visible
  // is read below, since its entries are used as indices into r.matches.
  rebuild_view(s);
  // A filter made only of whitespace counts as empty here, so it does not bring up the notice
  // about hidden matches.
  const std::string trimmed(uicore::trim_unicode(s.filter));
  const float wrap = std::max(ImGui::GetContentRegionAvail().x, 100.f);
  if (n > 0 && !trimmed.empty() && s.visible.empty()) {
    text_line(FontFamily::Proportional, 11.5f, p.warning,
              translate_fill("{p0} match(es) exist but your filter text \"{p1}\" hides them all. Clear the filter to "
                             "see results.",
                             {{"p0", std::to_string(n)}, {"p1", trimmed}}),
              wrap);
    ui::record_last_item("sens_filter_notice");
  } else if (n == 0 && !r.error && !s.running) {
    text_line(FontFamily::Proportional, 11.5f, p.text_secondary,
              tr("No matches. The selected categories were not found in this archive."), wrap);
    ui::record_last_item("sens_no_matches");
  }
  // With no visible rows there is nothing to sort or export, so the header row and the export
  // button are left out too.
  if (s.visible.empty()) return;
  // Header row.
  for (int c = 0; c < 4; ++c) {
    const bool sorted = static_cast<int>(s.sort_column) == c;
    std::string label = tr(kHeaders[c]);
    if (sorted) label += s.sort_ascending ? "  ▴" : "  ▾";
    if (c) ImGui::SameLine(0, 4);
    // A click is only noted in s.header_click; the rows keep their current order for the rest of
    // this frame.
    if (button("sens_header_" + std::to_string(c), label, 11, sorted ? p.accent : p.text_secondary, p.bg, p.bg,
               ImVec2(kHeaderWidths[c], 22), 0))
      s.header_click = static_cast<std::uint8_t>(c);
  }
  {
    const std::string label = tr("Export CSV…");
    const float w = std::max(110.f, ui::text_size(FontFamily::Proportional, 11, label).x + 24);
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(ImVec2(std::max(right - w, ImGui::GetCursorScreenPos().x), ImGui::GetCursorScreenPos().y));
    if (button("sens_export", label, 11, p.accent, p.surface, p.border, ImVec2(110, 22), 11)) out.export_csv = true;
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s", tr("Save the visible (filtered + sorted) result set to a CSV file. Persists results "
                                 "outside the modal so a closed window doesn't lose your work.")
                                  .c_str());
  }
  ImGui::Separator();
  // Rows: only those on screen are laid out.
  const float h = std::max(ImGui::GetContentRegionAvail().y - 40, 220.f);
  ImGui::BeginChild("##sens_rows", ImVec2(0, h), false);
  ImGuiListClipper clip;
  clip.Begin(static_cast<int>(s.visible.size()), 68);
  while (clip.Step()) {
    for (int row = clip.DisplayStart; row < clip.DisplayEnd; ++row) {
      // row is a position in the filtered and sorted view, not in the results. If s.visible holds
      // {4, 1}, row 0 shows matches[4] and row 1 shows matches[1].
      const YaraMatch& m = r.matches[s.visible[row]];
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const float w = ImGui::GetContentRegionAvail().x;
      ImGui::PushID(row);
      // One invisible button spans the whole row and supplies click and hover; the visible parts
      // are then painted over it with the draw list, so they take no input of their own.
      const bool clicked = ImGui::InvisibleButton("##row", ImVec2(w, 68));
      const bool hovered = ImGui::IsItemHovered();
      ImGui::PopID();
      ui::record_last_item("sens_row_" + std::to_string(row));
      ImDrawList* dl = ImGui::GetWindowDrawList();
      const ImVec2 end(at.x + w, at.y + 68);
      dl->AddRectFilled(at, end, col(hovered ? p.accent_soft : p.surface));
      dl->AddRect(at, end, col(p.border));
      const int rank = severity_rank(m);
      dl->AddRectFilled(ImVec2(at.x + 12, at.y + 15), ImVec2(at.x + 16, at.y + 53), col(band_colour(p, rank)), 2);
      // Rule ids without a catalogue entry have no title to translate, so the row shows the id
      // itself.
      const auto* info = sensitive_scan::find_sensitive_rule(m.rule_id);
      const std::string title = info ? tr(info->title) : m.rule_id;
      // Keeps the left texts clear of the right column. In a row 800 wide they start at 30 and may
      // run 580, to 610, while the right column starts at 800 - 16 - 170 = 614.
      const float text_w = std::max(w - 220, 10.f);
      ui::elide_text_to_width(dl, at.x + 30, at.y + 12 + 9, title, FontFamily::Proportional, 14, p.text, text_w, false);
      ui::elide_text_to_width(dl, at.x + 30, at.y + 39 + 7, m.message, FontFamily::Proportional, 11, p.text_secondary,
                              text_w, false);
      // The "?" key stands for itself and skips translation, giving "? PRIORITY"; other keys are
      // translated before being put into the phrase.
      const std::string_view sev = severity_key(m);
      const std::string sev_label = translate_fill("{sev_label} PRIORITY",
                                                   {{"sev_label", sev == "?" ? std::string("?") : tr(sev)}});
      ui::elide_text_to_width(dl, end.x - 16 - 170, at.y + 13 + 6, sev_label, FontFamily::Semibold, 10,
                              band_colour(p, rank), 170, true);
      ui::elide_text_to_width(dl, end.x - 16 - 170, at.y + 40 + 7, origin_text(m), FontFamily::Proportional, 11,
                              p.text_secondary, 170, true);
      if (hovered) ImGui::SetTooltip("%s", tr("Click to jump to this message").c_str());
      // Only stores the target's node and rule ids; the jump itself is not made while the rows are
      // being drawn.
      if (clicked) s.pending_jump = std::make_pair(m.node_id, m.rule_id);
    }
  }
  ImGui::EndChild();
}

// Draws the run, stop and close buttons and one line of text below them. A reason from
// run_block_reason both disables the run button and replaces the scope sentence, so a disabled
// button comes with its explanation unless a scan is simply running.
void run_bar(const ui::ThemePalette& p, ScanWindowState& s, const RunInputs& in, WindowIntents& out) {
  const std::optional<std::string> reason = run_block_reason(s, in);
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  const std::string label = s.running ? tr("Scanning…") : tr("Scan for sensitive data");
  if (ui::framed_button("sens_run", {{label, FontFamily::Semibold, 12.5f, kBlack}}, p.accent, p.accent, 1,
                        ImVec2(160, 30), 6, !s.running && !reason)
          .clicked)
    out.run = true;
  if (s.running) {
    ImGui::SameLine(0, 8);
    if (button("sens_cancel", tr("Stop scan"), 12, p.warning, p.surface, p.border, ImVec2(100, 30), 6))
      out.cancel = true;
  }
  const std::string close = tr("Close");
  const float cw = std::max(100.f, ui::text_size(FontFamily::Proportional, 12, close).x + 24);
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(std::max(right - cw, ImGui::GetCursorScreenPos().x), ImGui::GetCursorScreenPos().y + 1));
  if (button("sens_close", close, 12, p.accent, p.surface, p.border, ImVec2(100, 28), 14)) out.close = true;
  const float wrap = std::max(ImGui::GetContentRegionAvail().x, 100.f);
  if (reason) {
    // The reason is used as a translation key, so run_block_reason has to return untranslated
    // text.
    text_line(FontFamily::Proportional, 11.5f, p.warning, std::string("\u26A0  ") + tr(*reason), wrap);
    ui::record_last_item("sens_reason");
  } else {
    text_line(FontFamily::Proportional, 11, p.text_secondary, scope_sentence(s, in), wrap);
    ui::record_last_item("sens_scope_sentence");
  }
}

}  // namespace

// Draws one frame and returns what the user asked for. A closed window returns empty intents at
// once and leaves a pending focus_request for the next frame in which it is open. s.open is not
// cleared here, so the caller must act on out.close.
WindowIntents scan_window_frame(ui::GuiHost& host, const ui::ThemePalette& theme, ScanWindowState& s,
                                const RunInputs& in) {
  WindowIntents out;
  if (!s.open) return out;
  refill_blank_source(s);
  const ui::ThemePalette p = ui::investigation_palette(theme);
  // The callback captures locals by reference and fills out, so it has to run before show_child
  // returns.
  const bool closed = host.show_child(
      kScanWindowKey, tr("Halvoren · Sensitive-Data Scan"), {1000, 700, ui::ChildMinimum{960, 680}}, {16, 16, 14, 14},
      [&](const ui::ChildFrame&) {
        // The background draw list lies behind the ImGui windows, so this paints the whole display
        // area without covering content.
        ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImGui::GetIO().DisplaySize, col(p.bg));
        if (ui::workspace_page_header(p, tr("LOCATE SENSITIVE INFORMATION"), tr("Sensitive-data scan."),
                                      tr("Choose what to look for. Review each local scan result in context.")))
          out.close = true;
        if (s.running) {
          const YaraProgress pr = s.progress.value_or(YaraProgress{});
          std::optional<float> fraction;
          // Left empty when the total is still 0, which also avoids dividing by zero. The cap at 1
          // keeps the card in range if done exceeds total.
          if (pr.total) fraction = static_cast<float>(std::min(1.0, static_cast<double>(pr.done) / pr.total));
          ui::workspace_busy_card(p, tr("Looking for sensitive information"),
                                  translate_fill("{done} of {total} messages checked",
                                                 {{"done", std::to_string(pr.done)}, {"total", std::to_string(pr.total)}}),
                                  fraction);
          ui::record_last_item("sens_busy");
        }
        if (s.results && s.results->error) {
          // Rules that did not compile scanned nothing: the error comes
          // first, and no tile shows a count that could read as clean.
          const float wrap = std::max(ImGui::GetContentRegionAvail().x, 100.f);
          text_line(FontFamily::Semibold, 12.5f, p.danger,
                    translate_fill("Compile error: {err}", {{"err", *s.results->error}}), wrap);
          ui::record_last_item("sens_compile_error");
          const std::string none = tr("not scanned");
          ui::workspace_stat_row(p, {{none, tr("RULE MATCHES"), p.text_secondary},
                                     {none, tr("MESSAGES SCANNED"), p.text_secondary},
                                     {none, tr("NOT SEARCHED"), p.text_secondary}});
          ui::record_last_item("sens_tiles:not scanned");
        } else if (s.results) {
          const auto& r = *s.results;
          ui::workspace_stat_row(p, {{std::to_string(r.matches.size()), tr("RULE MATCHES"), p.accent},
                                     {std::to_string(r.messages_scanned), tr("MESSAGES SCANNED"), p.text},
                                     {std::to_string(r.unreadable.size() + r.skipped.size()), tr("NOT SEARCHED"),
                                      p.warning}});
          ui::record_last_item("sens_tiles");
        }
        // Holds back 140 below the scrolling area so that the scope option, the progress bar and
        // the run bar stay in view while the rules and results scroll.
        const float scroll_h = std::max(ImGui::GetContentRegionAvail().y - 140, 0.f);
        ImGui::BeginChild("##sens_scroll", ImVec2(0, scroll_h), false);
        setup_section(p, s, out);
        results_section(p, s, out);
        ImGui::EndChild();
        ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
        ImGui::Separator();
        ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
        text_line(FontFamily::Semibold, 11, p.accent, tr("SCOPE"));
        ImGui::SameLine(0, 12);
        // Bound directly to the state and drawn before run_bar, so the block reason and scope
        // sentence already reflect a click made this frame.
        ImGui::Checkbox(tr("Scan WHOLE archive (every folder)").c_str(), &s.whole_archive);
        ui::record_last_item("sens_whole_archive");
        if (s.running && s.progress) {
          // 150 of 200 gives 0.75, shown as "75%", and fills 600 of a bar 800 wide. A total of 0
          // counts as no progress, and the value is capped at 1 so the fill stays inside its
          // track.
          const double f =
              s.progress->total ? std::min(1.0, static_cast<double>(s.progress->done) / s.progress->total) : 0.0;
          text_line(FontFamily::Proportional, 11, p.text_secondary,
                    translate_fill("Scanning {p0}/{p1} messages ({p2}%)",
                                   {{"p0", std::to_string(s.progress->done)}, {"p1", std::to_string(s.progress->total)},
                                    {"p2", fmt::format("{:.0f}", 100 * f)}}));
          const ImVec2 at = ImGui::GetCursorScreenPos();
          const float w = ImGui::GetContentRegionAvail().x;
          ImGui::Dummy(ImVec2(w, 8));
          ImDrawList* dl = ImGui::GetWindowDrawList();
          // Painted in order: track, then fill, then the border last so the fill does not cover
          // it.
          dl->AddRectFilled(at, ImVec2(at.x + w, at.y + 8), col(p.surface));
          dl->AddRectFilled(at, ImVec2(at.x + w * static_cast<float>(f), at.y + 8), col(p.accent));
          dl->AddRect(at, ImVec2(at.x + w, at.y + 8), col(p.border));
        }
        run_bar(p, s, in, out);
      });
  // Done after show_child, so the window has been submitted this frame. Clearing the flag makes
  // the request one-shot; otherwise the window would ask for focus again each frame.
  if (s.focus_request) {
    host.focus_child(kScanWindowKey);
    s.focus_request = false;
  }
  // Closing through the host joins the page header and the Close button in the same intent, so the
  // caller has one flag to check.
  if (closed) out.close = true;
  return out;
}

}  // namespace halvoren::sensitive_feature
