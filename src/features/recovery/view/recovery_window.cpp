/*
 * Draws the recovery page with ImGui and reports what the user asked for as a PageIntents value.
 * draw_recovery_page refreshes the visible rows, draws the header bar, then picks one body: the
 * live feed during a run, an invitation to scan when there is no result, or the review of the last
 * result. The drawing code changes only view state in f.window, such as the feed filter, the pause
 * and a stale details index; scans, saves, copies and exports leave as intents. Selection, marks
 * and the two row filters change in apply_table_intents, which must get the intents while the rows
 * are still those the frame drew, because clicks are given as row positions.
 */
#include "src/features/recovery/view/recovery_window.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/ui/fonts.hpp"
#include "lib/ui/keyboard_readers.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/recovery/texts.hpp"

namespace halvoren::recovery_feature {

namespace {

using ui::FontFamily;
using uicore::translate;

// Returns an owned string because many callers need c_str() for ImGui, and a string_view does not
// promise a terminating zero.
std::string tr(std::string_view key) { return std::string(translate(key)); }

ImU32 c(ui::Rgba r) { return r.u32(); }
// Multiplies the colour channels by k and keeps alpha. With k = 0.7 a channel of 200 becomes 140.
// A negative product becomes 0, but nothing limits the upper end, so k has to stay at 1 or below,
// as in the calls here.
ui::Rgba scaled(ui::Rgba r, float k) {
  auto ch = [k](std::uint8_t v) { return static_cast<std::uint8_t>(std::max(0.0f, std::round(v * k))); };
  return {ch(r.r), ch(r.g), ch(r.b), r.a};
}

// Adds text as a layout item, so the cursor moves on below it. The text goes out unformatted,
// which keeps a percent sign in a recovered subject literal, and its end is passed explicitly
// because a view need not be zero-terminated. A wrap position of 0 means the right edge of the
// content area.
void text_line(FontFamily family, float size, ui::Rgba colour, std::string_view text, bool wrap = false) {
  ui::FontScope font(family, size);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(c(colour)));
  if (wrap) ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// Paints on a draw list and leaves the layout cursor where it was. Callers must reserve the room
// themselves, with a Dummy or an InvisibleButton.
void text_at(ImDrawList* dl, ImVec2 at, float size, ui::Rgba colour, std::string_view text,
             FontFamily family = FontFamily::Proportional) {
  ui::draw_text(dl, family, size, at, c(colour), text);
}

// A framed card filling the width; `body` draws inside.
template <class F>
void card(const ui::ThemePalette& p, const char* id, ImVec2 size, float margin, float radius, F body) {
  // ImGui reads padding, rounding and colours when the child begins, so they are pushed first.
  // They stay pushed while `body` runs and are popped after EndChild; the pop counts of 2 and 2
  // must match the pushes above.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, radius);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::ColorConvertU32ToFloat4(c(p.surface)));
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(c(p.border)));
  // The result of BeginChild is not needed: ImGui wants EndChild in either case, and `body` runs
  // even when the child is clipped.
  ImGui::BeginChild(id, size, true, ImGuiWindowFlags_AlwaysUseWindowPadding);
  body();
  ImGui::EndChild();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(2);
}

// A confidence other than High or Medium gets the faint colour, so a value added to the enum later
// would still be drawn.
ui::Rgba confidence_colour(const ui::ThemePalette& p, recovery::Confidence conf) {
  switch (conf) {
    case recovery::Confidence::High: return p.success;
    case recovery::Confidence::Medium: return p.warning;
    default: return p.text_faint;
  }
}

// Pads to eight hex digits so that offsets line up: 0x1a2b gives 0x00001a2b. Offsets beyond 32
// bits simply grow longer; nothing is cut off.
std::string hex_offset(std::uint64_t o) { return fmt::format("0x{:08x}", o); }

// The run's saved checkpoint was not used: why, above the run's figures.
void checkpoint_refused_line(const ui::ThemePalette& p, const RecoveryFeature& f) {
  // Shared by the feed and the review, so the reason stays readable after the run has ended.
  if (!f.checkpoint_refused) return;
  const std::string line = uicore::translate_fill("The saved scan could not be read ({reason}); scanning again.",
                                                  {{"reason", *f.checkpoint_refused}});
  text_line(FontFamily::Semibold, 12, p.warning, line, true);
  ui::record_last_item(line);
}

// ---- the activity page ----

struct MethodView {
  // One method's progress as copied at the start of a frame, so that the ring, the row and the
  // totals of that frame agree. `done` and `total` drive the fraction; `scanned` counts only
  // towards the bytes examined.
  bool started = false, finished = false;
  std::string status;
  std::uint64_t count = 0, scanned = 0, done = 0, total = 0;
  float fraction() const {
    // A finished method is full even if its byte counts stopped short of the total. A total of 0
    // means no size was reported; it gives 0 and avoids the division.
    if (finished) return 1.0f;
    if (total == 0) return 0.0f;
    // The division is done in double because a float cannot hold large byte counts exactly. The
    // cap at 1 covers a method that reports more bytes done than its total.
    return std::min(1.0f, static_cast<float>(static_cast<double>(done) / static_cast<double>(total)));
  }
  // Tests a prefix, so further text may follow it in the status. The match is on the untranslated
  // English wording: changing that wording where the status is set would make reused methods show
  // as needing review.
  bool reused() const { return status.starts_with("reused from checkpoint"); }
  // An empty status means nothing has been reported. Every other text except "ok" and the reuse
  // notice is treated as a problem, so an unfamiliar status is shown rather than hidden.
  bool needs_review() const { return !status.empty() && status != "ok" && !reused(); }
};

// The order of the tests decides the word. Review and reuse come before `finished`, so a method
// that ended with a problem says so instead of showing only its count. A running method shows a
// percentage if it has a total, for example 45 of 60 bytes as 75%, and EXAMINING if it has none.
std::string status_word(const MethodView& m, bool have) {
  if (!have) return tr("QUEUED");
  if (m.needs_review()) return tr("NEEDS REVIEW");
  if (m.reused()) return uicore::translate_fill("{p0} REUSED", {{"p0", std::to_string(m.count)}});
  if (m.finished) return uicore::translate_fill("{p0} FOUND", {{"p0", std::to_string(m.count)}});
  if (!m.started) return tr("QUEUED");
  if (m.total > 0) return fmt::format("{:.0f}%", m.fraction() * 100.0f);
  return tr("EXAMINING");
}

// Draws one ring per method around the overall percentage. Everything is painted on the draw list
// over a single Dummy that holds the space.
void ring_chart(const ui::ThemePalette& p, const MethodView (&m)[recovery::kMethodCount], bool have, float overall) {
  const float avail_h = ImGui::GetContentRegionAvail().y;
  // Leaves 380 px for the rows beneath, within limits: 600 px available gives a height of 220,
  // while 500 would give 120 and is raised to 180.
  const float h = std::clamp(avail_h - 380.0f, 180.0f, 230.0f);
  const float w = ImGui::GetContentRegionAvail().x;
  const ImVec2 a = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, h));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 centre(a.x + w / 2, a.y + h / 2);
  // The innermost radius shrinks with the chart so that the outer rings still fit: a height of 180
  // gives 64, and from 212 upwards it stays at 80. Each further ring is 7 px wider.
  const float base = std::min(h * 0.5f - 26.0f, 80.0f);
  const float t = static_cast<float>(ImGui::GetTime());
  for (std::size_t i = 0; i < recovery::kMethodCount; ++i) {
    const float r = base + 7.0f * static_cast<float>(i);
    dl->AddCircle(centre, r, c(p.border), 80, 2.0f);
    const float f = m[i].fraction();
    if (have && f > 0) {
      // 81 points make 80 segments, since both ends of the arc are included. The angle starts at
      // minus a quarter turn, which is the top, and grows clockwise because y points down on
      // screen. A fraction of 0.25 therefore ends at the right-hand side.
      ImVec2 pts[81];
      for (int k = 0; k <= 80; ++k) {
        const float ang = static_cast<float>(k) / 80.0f * 2.0f * 3.14159265f * f - 3.14159265f / 2;
        pts[k] = ImVec2(centre.x + r * std::cos(ang), centre.y + r * std::sin(ang));
      }
      // Outer rings are dimmer so they can be told apart: ring 0 has the full accent, ring 3 has
      // 0.61 of it.
      dl->AddPolyline(pts, 81, c(scaled(p.accent, 1.0f - 0.13f * static_cast<float>(i))), 0, 2.5f);
    }
    // A dot circles on each ring whose method is still running, which shows life even when no
    // total is known. Start angle and speed grow with i, from 0.35 radians a second on ring 0 to
    // 0.62 on ring 3, so the dots do not move in step.
    if (have && m[i].started && !m[i].finished) {
      const float ang = 1.5f * static_cast<float>(i) + (0.09f * static_cast<float>(i) + 0.35f) * t;
      const ImVec2 at(centre.x + r * std::cos(ang), centre.y + r * std::sin(ang));
      dl->AddCircleFilled(at, 7, c(scaled(p.accent, 0.08f)));
      dl->AddCircleFilled(at, 3, c(p.accent));
    }
  }
  const std::string pct = fmt::format("{:.0f}%", overall * 100.0f);
  const ImVec2 ps = ui::text_size(FontFamily::Semibold, 32, pct);
  // Both texts are centred by their measured size, since the digits and the translated caption
  // vary in width. The number sits 9 px above the centre and the caption 21 px below.
  text_at(dl, ImVec2(centre.x - ps.x / 2, centre.y - 9 - ps.y / 2), 32, p.text, pct, FontFamily::Semibold);
  const std::string cap = tr("RECOVERY PROGRESS");
  const ImVec2 cs = ui::text_size(FontFamily::Proportional, 9, cap);
  text_at(dl, ImVec2(centre.x - cs.x / 2, centre.y + 21 - cs.y / 2), 9, p.text_faint, cap);
}

void progress_rows(const ui::ThemePalette& p, RecoveryFeature& f, const MethodView (&m)[recovery::kMethodCount],
                   bool have) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float t = static_cast<float>(ImGui::GetTime());
  for (std::size_t i = 0; i < recovery::kMethodCount; ++i) {
    // Every row uses the same button label, so the pushed index is what keeps their ImGui IDs
    // apart.
    ImGui::PushID(static_cast<int>(i));
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    const float row_h = 52;
    // The invisible button reserves the row and takes its clicks; all that follows is painted over
    // it. It has to come before the hover test, which asks about the last item.
    const bool clicked = ImGui::InvisibleButton("##method_row", ImVec2(w, row_h));
    ui::record_last_item(fmt::format("recovery_method_row_{}", i));
    const bool hovered = ImGui::IsItemHovered();
    // An empty filter compares unequal to every index, so no row is selected while all methods are
    // shown.
    const bool selected = f.window.feed_method == i;
    dl->AddCircleFilled(ImVec2(a.x + 6, a.y + 12), 6, c(selected || hovered ? p.accent : p.border));
    text_at(dl, ImVec2(a.x + 18, a.y + 4), 12, p.text, recovery::method_name(i));
    const std::string word = status_word(m[i], have);
    const ImVec2 ws = ui::text_size(FontFamily::Semibold, 10, word);
    text_at(dl, ImVec2(a.x + w - 12 - ws.x, a.y + 6), 10, have && m[i].needs_review() ? p.warning : p.text_secondary,
            word, FontFamily::Semibold);
    ui::record_item_rect(fmt::format("recovery_method_word_{}:{}", i, word), ImVec2(a.x + w - 12 - ws.x, a.y + 6),
                         ImVec2(a.x + w - 12, a.y + 6 + ws.y));
    // The track leaves 12 px free on both sides. A row 584 px wide gives segments of 10 px, drawn
    // 8 px wide with a gap of 2.
    const float seg_w = (w - 24) / 56.0f;
    const float f_i = have ? m[i].fraction() : 0.0f;
    // A single segment runs along the track at 13 segments a second and starts again after 56,
    // roughly every 4.3 seconds.
    const int lit = static_cast<int>(std::floor(13.0f * t)) % 56;
    for (int j = 0; j < 56; ++j) {
      const float x0 = a.x + 12 + seg_w * static_cast<float>(j);
      const float x1 = x0 + std::max(1.0f, seg_w - 2);
      ui::Rgba col = p.border;
      // The strict comparison keeps the track empty at 0 and fills all 56 segments at 1; at 0.5
      // the segments 0 to 27 are filled. The running segment appears only on the unfilled part,
      // because the filled test comes first.
      if (f_i > static_cast<float>(j) / 56.0f) col = scaled(p.accent, 0.7f);
      else if (have && m[i].started && !m[i].finished && j == lit) col = scaled(p.accent, 0.3f);
      dl->AddRectFilled(ImVec2(x0, a.y + 34), ImVec2(x1, a.y + 45), c(col));
    }
    if (hovered) {
      std::string tip;
      // A problem or reuse notice takes precedence over the byte counts, since the row itself has
      // room for only a short word. The status is shown as reported, without translation.
      if (have && (m[i].needs_review() || m[i].reused())) tip = m[i].status;
      else if (m[i].total > 0)
        tip = uicore::translate_fill(
            "{p0} of {p1} examined by this method. Filled segments show reported progress.",
            {{"p0", recovery::feed_byte_text(m[i].done)}, {"p1", recovery::feed_byte_text(m[i].total)}});
      else tip = tr("This method reports completion when its structure walk finishes.");
      ImGui::SetTooltip("%s", tip.c_str());
    }
    // Clicking the selected method again removes the filter. The change goes straight into
    // f.window and not through the intents.
    if (clicked) {
      if (f.window.feed_method == i) f.window.feed_method.reset();
      else f.window.feed_method = i;
    }
    ImGui::PopID();
  }
  ImGui::Dummy(ImVec2(0, 4));
  text_line(FontFamily::Proportional, 10, p.text_faint,
            tr("Select a method to filter discoveries. Filled tracks show reported progress."), true);
}

void latest_recoveries(const ui::ThemePalette& p, RecoveryFeature& f,
                       const std::vector<recovery::RecoveryDiscovery>& live) {
  text_line(FontFamily::Semibold, 18, p.text, tr("Latest recoveries"));
  text_line(FontFamily::Proportional, 11, p.text_secondary, tr("Real finds, straight from the recovery methods."));
  ImGui::Dummy(ImVec2(0, 8));
  RecoveryWindow& w = f.window;
  // The label is chosen before the button is handled, so after a click it changes on the next
  // frame.
  const std::string pause = w.feed_paused ? tr("Resume live feed") : tr("Pause feed to inspect");
  if (ui::ui_secondary_button(p, pause).clicked) w.feed_paused = !w.feed_paused;
  if (w.feed_method) {
    ImGui::SameLine();
    if (ui::ui_plain_button(p, tr("Show discoveries from all methods")).clicked) w.feed_method.reset();
  }
  // While the feed runs, the list is replaced by the newest snapshot each frame. Pausing stops the
  // copying, so the list keeps what the previous frame showed and cards do not move under the
  // pointer. Finds made meanwhile are not lost: they are in the snapshot taken after resuming.
  if (!w.feed_paused) w.feed_frozen = live;
  const std::vector<recovery::RecoveryDiscovery>& list = w.feed_frozen;
  // Holds back 165 px beneath the list, but never lets the list fall under 60 px, so a low window
  // still shows part of it.
  const float h = std::max(ImGui::GetContentRegionAvail().y - 165.0f, 0.0f);
  ImGui::BeginChild("##discoveries", ImVec2(0, std::max(h, 60.0f)), false);
  // This tests the unfiltered list. If there are finds but none from the chosen method, the area
  // stays blank and the waiting text does not appear.
  if (list.empty()) {
    ImGui::Dummy(ImVec2(0, 30));
    text_line(FontFamily::Proportional, 13, p.text_faint, tr("Watching for the first recoverable fragment…"), true);
  } else {
    int shown = 0;
    // Walks from the back, so the last entry of the snapshot is at the top. `shown` counts only
    // the cards drawn and serves as their ID, as all cards share one child name.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (w.feed_method && static_cast<std::size_t>(it->method) != *w.feed_method) continue;
      ImGui::PushID(shown++);
      card(p, "##discovery", ImVec2(0, 78), 12, 7, [&] {
        text_line(FontFamily::Proportional, 10, p.text_secondary,
                  uicore::translate_fill("{p0}  ·  {p1} confidence",
                                         {{"p0", tr(recovery::kind_label(it->kind))},
                                          {"p1", tr(recovery::confidence_label(it->confidence))}}));
        // A find may have no headline; the card then gets a general title instead of an empty
        // line.
        const std::string head = it->headline.empty() ? tr("Recovered fragment") : ui::display_text(it->headline);
        ui::elided_line(head, FontFamily::Semibold, 13, p.text, ImGui::GetContentRegionAvail().x, head);
        text_line(FontFamily::Monospace, 10, p.text_faint,
                  fmt::format("{}  ·  0x{:X}", recovery::method_label(it->method), it->source_offset));
      });
      ImGui::Dummy(ImVec2(0, 3 - ImGui::GetStyle().ItemSpacing.y));
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
  text_line(FontFamily::Proportional, 10, p.text_faint,
            tr("Recent discoveries shown here. Every recovered item stays in the final report."), true);
}

}  // namespace

// Gathers one frame's figures first and draws afterwards. Both f.feed and f.progress may be
// absent: the list is then empty, the totals are 0 and each method reads QUEUED.
void show_recovery_feed(const ui::ThemePalette& p, RecoveryFeature& f) {
  std::vector<recovery::RecoveryDiscovery> live;
  std::uint64_t total = 0;
  if (f.feed) std::tie(live, total) = f.feed->snapshot();
  MethodView m[recovery::kMethodCount];
  const bool have = f.progress != nullptr;
  std::uint64_t examined = 0;
  int finished = 0;
  float overall = 0;
  for (std::size_t i = 0; i < recovery::kMethodCount; ++i) {
    if (have) {
      // The shared progress is read only in this loop. Drawing code should use the copies in `m`,
      // not go back to it.
      const recovery::MethodProgress& mp = f.progress->methods[i];
      m[i].started = mp.started;
      m[i].finished = mp.finished;
      m[i].status = mp.status();
      m[i].count = mp.item_count;
      m[i].scanned = mp.bytes_scanned;
      m[i].done = mp.bytes_done;
      m[i].total = mp.bytes_total;
    }
    // A method may report either of the two counters, so the larger one is taken, which avoids
    // counting the same bytes twice. The sum runs over the methods and can exceed the size of the
    // file.
    examined += std::max(m[i].done, m[i].scanned);
    finished += m[i].finished ? 1 : 0;
    // Each method weighs a quarter, whatever its byte total. Fractions of 1, 0.5, 0.5 and 0 give
    // an overall 50%.
    overall += (have ? m[i].fraction() : 0.0f) * 0.25f;
  }
  std::uint64_t elapsed = 0;
  // Measured on the steady clock, so changing the system time during a run does not disturb it.
  // Without a start time it stays 0.
  if (f.started_at)
    elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *f.started_at).count());
  checkpoint_refused_line(p, f);
  ui::workspace_stat_row(p, {{std::to_string(total), tr("LIVE DISCOVERIES"), p.accent},
                             {fmt::format("{} / 4", finished), tr("METHODS FINISHED"), p.text},
                             {recovery::feed_byte_text(examined), tr("BYTES EXAMINED · ALL METHODS"), p.text},
                             {recovery::feed_elapsed_text(elapsed), tr("ELAPSED"), p.text}});
  const float width = ImGui::GetContentRegionAvail().x;
  // The split is 60 to 40, with half of the 16 px gap taken from each side: a width of 1000 gives
  // 592 on the left and 392 on the right.
  const float left = std::max(0.6f * width - 8.0f, 0.0f);
  // Read before the first card is drawn, because both cards must get the same height.
  const float height = ImGui::GetContentRegionAvail().y;
  card(p, "##recovery_progress", ImVec2(left, height), 16, 10, [&] {
    text_line(FontFamily::Semibold, 23, p.text, tr("Recovering traces of deleted mail."));
    text_line(FontFamily::Proportional, 12, p.text_secondary, tr("Four methods. One read-only investigation."));
    ring_chart(p, m, have, overall);
    progress_rows(p, f, m, have);
  });
  ImGui::SameLine(0, 16);
  card(p, "##latest_recoveries", ImVec2(0, height), 16, 10, [&] { latest_recoveries(p, f, live); });
  ImGui::GetIO();  // the page animates while shown (the frame asks for a repaint every 33 ms)
}

void show_recovered_item_details(const ui::ThemePalette& p, const recovery::RecoveredItem& item, PageIntents& out) {
  // Built once and used twice: Copy takes this text as it is, while the panel shows a version
  // prepared for display.
  const std::string text = recovery::recovered_item_details(item);
  {
    const ui::Response save = ui::ui_secondary_button(p, tr("Save raw bytes…"));
    if (save.hovered)
      ImGui::SetTooltip("%s", uicore::translate_fill("Save the {p0} raw bytes starting at file offset 0x{p1} to a file "
                                                     "you pick. This is the COMPLETE fragment, whatever the panel "
                                                     "below shows.",
                                                     {{"p0", std::to_string(item.source_size)},
                                                      {"p1", fmt::format("{:08x}", item.source_offset)}})
                                  .c_str());
    // Only the offset and size are handed on. Reading and writing the bytes is left to whoever
    // handles the intent, so drawing never waits for the disk.
    if (save.clicked) out.save = PageIntents::Save{item.source_offset, item.source_size};
    ImGui::SameLine();
    const ui::Response copy = ui::ui_secondary_button(p, tr("Copy details"));
    if (copy.hovered) ImGui::SetTooltip("%s", tr("Copy every recovered field below to your clipboard, in full.").c_str());
    if (copy.clicked) out.copy = text;
  }
  // The text scrolls in its own child, which keeps the two buttons above it in view however long
  // the details are.
  ImGui::BeginChild("##recovered_details", ImVec2(0, 0), false);
  text_line(FontFamily::Monospace, 11, p.text, ui::display_text_multiline(text), true);
  ImGui::Dummy(ImVec2(0, 8));
  text_line(FontFamily::Proportional, 10.5f, p.text_faint,
            tr("What this is: the carver scanned raw file bytes outside the live folder tree and matched the fields "
               "above against MAPI string + PC patterns. Recovery is limited to what survived being overwritten. A "
               "short fragment like \"@90\" is the tail of an SMTP address that survived deletion (such as "
               "someone@90days.example), forensically a hint and not a full message. For full message reconstruction "
               "look for entries with body / headers / message-id populated."),
            true);
  ImGui::EndChild();
}

namespace {

void header_bar(const ui::ThemePalette& p, const RecoveryFeature& f, PageIntents& out) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 6));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::ColorConvertU32ToFloat4(c(p.surface)));
  ImGui::BeginChild("##recovery_header_bar", ImVec2(0, 40), true, ImGuiWindowFlags_AlwaysUseWindowPadding);
  text_line(FontFamily::Semibold, 12, p.text, tr("DELETED · RECOVERED"));
  if (f.last_result) {
    // Diagnostics are stored among the items, so they are subtracted to get the number recovered:
    // 120 items with 3 diagnostics show as (117).
    const std::uint64_t d = recovery::diagnostic_count(*f.last_result);
    ImGui::SameLine();
    text_line(FontFamily::Proportional, 11, p.text_secondary,
              fmt::format("({})", f.last_result->items.size() - d));
    if (d > 0) {
      ImGui::SameLine();
      text_line(FontFamily::Proportional, 10.5f, p.warning,
                "·  " + uicore::translate_count(d, "{n} diagnostic (see below)", "{n} diagnostics (see below)"));
    }
  }
  // The buttons are absent during a run, so a second scan or an export cannot be requested from
  // here while one is under way.
  if (!f.running && f.last_result) {
    // Right-aligned by the width the three buttons took last frame.
    ImGuiStorage* store = ImGui::GetStateStorage();
    const ImGuiID key = ImGui::GetID("##rescan_buttons_width");
    // 330 is only a guess for the first frame. From then on the stored width is used, so a change
    // of language or font puts the buttons off for one frame at most.
    const float bw = store->GetFloat(key, 330.0f);
    ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - bw));
    const ui::Response a = ui::ui_secondary_button(p, tr("Re-scan"));
    if (a.clicked) out.rescan = true;
    ImGui::SameLine();
    const ui::Response b = ui::ui_secondary_button(p, tr("Full re-scan"));
    if (b.clicked) out.full_rescan = true;
    ImGui::SameLine();
    const ui::Response e = ui::ui_secondary_button(p, tr("Export CSV"));
    if (e.clicked) out.export_csv = true;
    // The span runs from the left edge of the first button to the right edge of the last, gaps
    // included, plus 2 px to spare.
    store->SetFloat(key, e.max.x - a.min.x + 2.0f);
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
}

// Pressing the button only sets out.run; this page starts no scan itself.
void empty_state(const ui::ThemePalette& p, PageIntents& out) {
  card(p, "##recovery_empty", ImVec2(0, 190), 20, 10, [&] {
    text_line(FontFamily::Semibold, 17, p.text, tr("No recovery run yet."));
    ImGui::Dummy(ImVec2(0, 4));
    text_line(FontFamily::Proportional, 12, p.text_secondary,
              tr("Halvoren will scan this PST with four forensic carving methods to find ghost fragments of deleted "
                 "messages: unallocated-space scrape, heap-on-node carving, compressed-RTF body recovery, and "
                 "orphaned B-tree records."),
              true);
    ImGui::Dummy(ImVec2(0, 8));
    const ui::Response run = ui::ui_primary_button(p, tr("▶  RUN RECOVERY"));
    if (run.hovered)
      ImGui::SetTooltip("%s", tr("Examines archive bytes without modifying the source. Duration depends on archive "
                                 "size and storage speed.")
                                  .c_str());
    if (run.clicked) out.run = true;
  });
}

// The card is 60 px high with a title alone and 90 px when there is a detail text to wrap.
void simple_card(const ui::ThemePalette& p, const char* id, std::string_view title, std::string_view detail) {
  card(p, id, ImVec2(0, detail.empty() ? 60 : 90), 16, 8, [&] {
    text_line(FontFamily::Semibold, 14, p.text, title);
    if (!detail.empty()) text_line(FontFamily::Proportional, 12, p.text_secondary, detail, true);
  });
}

// Needs f.last_result to be set and the visible rows to be rebuilt for this frame, as its counts
// come from both. The switches only report a click; the flags in f.window still hold their old
// values until the intents are applied.
void filter_bar(const ui::ThemePalette& p, const RecoveryFeature& f, PageIntents& out) {
  const RecoveryWindow& w = f.window;
  const auto& items = f.last_result->items;
  // With the filter on, the number comes from the rows built this frame. With it off nothing is
  // hidden, so the count is worked out from the items to tell the user what switching it on would
  // do.
  const std::string hide =
      w.hide_low_quality
          ? uicore::translate_fill("✓  Hide low-quality fragments ({p0} hidden)",
                                   {{"p0", std::to_string(w.rows.hidden_count)}})
          : uicore::translate_fill("Hide low-quality fragments ({p0} hidden when on)",
                                   {{"p0", std::to_string(recovery::hidden_when_on(items))}});
  const ui::Response h = ui::ui_secondary_button(p, hide);
  ui::record_last_item("recovery_hide_switch");
  if (h.hovered)
    ImGui::SetTooltip("%s", tr("When on, hides fragments with no useful fields (no subject, no message-id, no body, no "
                               "attachments). They stay in the underlying carve report - this only affects "
                               "visibility. Turn off to inspect every carved fragment including noise.")
                                .c_str());
  if (h.clicked) out.toggle_hide = true;
  ImGui::SameLine();
  const std::string merge =
      w.merge_same_heap ? uicore::translate_fill("✓  Merge same-heap hits ({merged_n} merged)",
                                                 {{"merged_n", std::to_string(w.rows.merged_count)}})
                        : tr("Merge same-heap hits");
  const ui::Response m = ui::ui_secondary_button(p, merge);
  ui::record_last_item("recovery_merge_switch");
  if (m.hovered) {
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35);
    ImGui::SetTooltip(
        "%s", tr("When on, shows only the first hit within each 8 KB window - a PST block - since closer hits are "
                 "near-certainly the same heap found twice rather than separate artifacts. On a real 16.5 GB store "
                 "this collapses 263,812 hits to 144,761. Like the filter beside it, this affects VISIBILITY ONLY; "
                 "every hit stays in the carve report and in any export. It does NOT deduplicate by subject - "
                 "thousands of identical machine-generated subjects are usually thousands of genuine messages.")
                  .c_str());
    ImGui::PopTextWrapPos();
  }
  if (m.clicked) out.toggle_merge = true;
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  text_line(FontFamily::Proportional, 11, p.text_secondary,
            uicore::translate_fill("{p0} visible / {p1} total", {{"p0", std::to_string(w.rows.visible.size())},
                                                                 {"p1", std::to_string(items.size())}}));
  // Counts the whole set of marks, including those on items that the filters currently keep out of
  // sight.
  if (!w.marks.empty()) {
    ImGui::SameLine();
    text_line(FontFamily::Proportional, 11, p.accent, fmt::format("·  {} marked", w.marks.size()));
    ImGui::SameLine();
    const ui::Response cm = ui::ui_plain_button(p, tr("clear marks"));
    if (cm.hovered) ImGui::SetTooltip("%s", tr("Unmark every carved item. Does not touch the carve itself.").c_str());
    if (cm.clicked) out.clear_marks = true;
  }
}

// Draws the headings and a scrolling list of the visible rows, then reads the keyboard. It needs
// f.last_result, and w.rows must belong to that same result, because the rows hold indices into
// its items.
void table(const ui::ThemePalette& p, RecoveryFeature& f, float height, PageIntents& out) {
  RecoveryWindow& w = f.window;
  const auto& items = f.last_result->items;
  constexpr float kRow = 28;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::ColorConvertU32ToFloat4(c(p.surface)));
  ImGui::BeginChild("##recovery_table", ImVec2(0, height), true);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 o = ImGui::GetCursorScreenPos();
  // Distances from the left edge of a row, used by the headings and the cells alike, so changing
  // one moves both. A column's width follows from the next entry: METHOD has 334 - 114 - 8 = 212
  // px before its text is shortened.
  const float cols[] = {8, 54, 114, 334, 448};
  const std::string_view heads[] = {uicore::translatable("MARK"), uicore::translatable("CONF"),
                                    uicore::translatable("METHOD"), uicore::translatable("OFFSET"),
                                    uicore::translatable("RECOVERED ITEM")};
  for (int i = 0; i < 5; ++i)
    text_at(dl, ImVec2(o.x + cols[i], o.y + 2), 10, p.text_faint, tr(heads[i]), FontFamily::Semibold);
  ImGui::Dummy(ImVec2(0, 18));
  // A second child holds the rows, so the headings above stay put when the list scrolls.
  ImGui::BeginChild("##recovery_rows", ImVec2(0, 0), false);
  // The rows need the inner child's own draw list, which is clipped to the scrolling area. Painted
  // on `dl`, a half-scrolled row would run over the headings.
  ImDrawList* rl = ImGui::GetWindowDrawList();
  const float width = ImGui::GetContentRegionAvail().x;
  // Rows lie one pitch apart: their height and the item spacing.
  const float pitch = kRow + ImGui::GetStyle().ItemSpacing.y;
  // The row the examiner just selected stays in view, also when the details
  // pane opening below has made the table shorter.
  if (w.keep_selected_in_view && w.selection.selected) {
    // Scrolls by the least amount needed. With a pitch of 32, row 10 starts at 320 and ends at
    // 348; if 200 px are shown from 100 on, the view ends at 300 and the scroll position becomes
    // 148.
    const float y = static_cast<float>(*w.selection.selected) * pitch;
    const float top = ImGui::GetScrollY(), shown = ImGui::GetWindowHeight();
    if (y < top) ImGui::SetScrollY(y);
    else if (y + kRow > top + shown) ImGui::SetScrollY(y + kRow - shown);
  }
  // Cleared after one use. If it stayed set, the list would jump back to the selected row whenever
  // the user scrolled away.
  w.keep_selected_in_view = false;
  ImGuiListClipper clipper;
  // Only rows in view are submitted, which keeps very long results usable. The clipper computes
  // positions from the pitch, so every row must have exactly this height; a row of variable height
  // would break the scrolling.
  clipper.Begin(static_cast<int>(w.rows.visible.size()), pitch);
  const ImGuiIO& io = ImGui::GetIO();
  while (clipper.Step()) {
    for (int r = clipper.DisplayStart; r < clipper.DisplayEnd; ++r) {
      const std::size_t pos = static_cast<std::size_t>(r);
      // Two numberings meet here: `pos` counts the visible rows and `idx` the full list of items.
      // The selection and clicks use `pos`, the details pane uses `idx`, and mixing them up shows
      // the wrong item as soon as a filter hides something.
      const std::size_t idx = w.rows.visible[pos];
      const recovery::RecoveredItem& item = items[idx];
      ImGui::PushID(r);
      const ImVec2 a = ImGui::GetCursorScreenPos();
      const bool clicked = ImGui::InvisibleButton("##row", ImVec2(width, kRow));
      ui::record_last_item(fmt::format("recovery_row_{}", pos));
      const bool hovered = ImGui::IsItemHovered();
      const bool highlight = w.detail_item == idx || w.selection.selected == pos;
      if (highlight) rl->AddRectFilled(a, ImVec2(a.x + width, a.y + kRow), c(p.accent_soft), p.radius_sm);
      else if (hovered) rl->AddRectFilled(a, ImVec2(a.x + width, a.y + kRow), c(p.border), p.radius_sm);
      const float mid = a.y + kRow / 2;
      // `keys` runs parallel to `visible`. Marks are looked up by key because a position can mean
      // another item once the filters change.
      const bool marked = w.marks.count(w.rows.keys[pos]) > 0;
      const ImVec2 box(a.x + cols[0], mid - 6);
      if (marked) rl->AddRectFilled(box, ImVec2(box.x + 12, box.y + 12), c(p.accent), 2);
      else rl->AddRect(box, ImVec2(box.x + 12, box.y + 12), c(p.border_strong), 2);
      text_at(rl, ImVec2(a.x + cols[1], mid - 6), 10.5f, confidence_colour(p, item.confidence),
              tr(recovery::confidence_label(item.confidence)), FontFamily::Semibold);
      ui::elide_text_to_width(rl, a.x + cols[2], mid, tr(recovery::method_label(item.method)),
                              FontFamily::Proportional, 11, p.text_secondary, cols[3] - cols[2] - 8, false);
      text_at(rl, ImVec2(a.x + cols[3], mid - 6), 11, p.text_secondary, "@ " + hex_offset(item.source_offset),
              FontFamily::Monospace);
      ui::elide_text_to_width(rl, a.x + cols[4], mid, ui::display_text(checkpoints::recovered_item_label(item)),
                              FontFamily::Proportional, 12, p.text, std::max(0.0f, width - cols[4] - 8), false);
      // The click is only noted, so selection and marks do not change while the rows are still
      // being drawn. Ctrl and the Super key, Command on a Mac, count as the same modifier.
      if (clicked) out.click = PageIntents::Click{pos, io.KeyCtrl || io.KeySuper, io.KeyShift};
      ImGui::PopID();
    }
  }
  // Must be asked before EndChild, while the rows are the current window. Further down the same
  // question is put again from the page that surrounds the table.
  const bool focused = ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows);
  ImGui::EndChild();
  ImGui::EndChild();
  ImGui::PopStyleColor();
  // At least 1, so the page keys still move the selection when the table is very low. A height of
  // 460 gives 10 rows.
  out.page_rows = std::max<std::size_t>(1, static_cast<std::size_t>(height / 46));
  // Keys, when no text field has the keyboard.
  if (!io.WantTextInput && (focused || ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows))) {
    const ui::ListNavReading keys = ui::read_list_nav_keys(ui::current_key_frame());
    out.nav_shift = keys.shift;
    // Several keys can arrive in one frame. `nav` holds a single value, so the last movement wins,
    // while marking and selecting all are separate flags and can accompany it.
    for (ui::ListNavCommand k : keys.commands) {
      switch (k) {
        case ui::ListNavCommand::Up: out.nav = NavKey::Up; break;
        case ui::ListNavCommand::Down: out.nav = NavKey::Down; break;
        case ui::ListNavCommand::Home: out.nav = NavKey::Home; break;
        case ui::ListNavCommand::End: out.nav = NavKey::End; break;
        case ui::ListNavCommand::PageUp: out.nav = NavKey::PageUp; break;
        case ui::ListNavCommand::PageDown: out.nav = NavKey::PageDown; break;
        case ui::ListNavCommand::ToggleMark: out.space = true; break;
        case ui::ListNavCommand::SelectAll: out.select_all = true; break;
      }
    }
  }
}

// Lays out the finished result from top to bottom and stops early when there are no items or no
// visible rows. Needs f.last_result; draw_recovery_page checks that before calling.
void review(const ui::ThemePalette& p, RecoveryFeature& f, PageIntents& out) {
  const recovery::MethodRun& res = *f.last_result;
  RecoveryWindow& w = f.window;
  const std::uint64_t d = recovery::diagnostic_count(res);
  const std::uint64_t a = res.items.size() - d;
  if (res.stopped_early) {
    text_line(FontFamily::Semibold, 12, p.warning,
              tr("Recovery incomplete. Some areas could not be examined; review the diagnostics before drawing "
                 "conclusions."),
              true);
  }
  checkpoint_refused_line(p, f);
  ui::workspace_stat_row(p, {{std::to_string(a), tr("RECOVERED ITEMS"), p.accent},
                             {std::to_string(w.rows.visible.size()), tr("VISIBLE AFTER FILTERS"), p.text},
                             {std::to_string(d), tr("DIAGNOSTICS"), d > 0 ? p.warning : p.text},
                             {recovery::scan_time_text(res.elapsed_ms), tr("SCAN TIME"), p.text}});
  // Opens the section the first time only; after that ImGui keeps whatever state the user left it
  // in.
  ImGui::SetNextItemOpen(true, ImGuiCond_FirstUseEver);
  {
    ui::FontScope font(FontFamily::Semibold, 12);
    if (ImGui::CollapsingHeader(tr("Recovery coverage · method breakdown").c_str())) {
      for (const auto& [m, n] : res.method_counts) {
        const std::string line = uicore::translate_fill(
            "{p0} · {count} items", {{"p0", tr(recovery::method_label(m))}, {"count", std::to_string(n)}});
        text_line(FontFamily::Proportional, 12, p.text_secondary, line);
        ui::record_last_item(line);
      }
      // The file's bytes, not the sum over the methods (each reads the whole file).
      const std::string examined =
          uicore::translate_fill("{p0} of the file's {p1} bytes examined",
                                 {{"p0", std::to_string(res.file_bytes_examined)}, {"p1", std::to_string(res.file_bytes)}});
      text_line(FontFamily::Proportional, 12, p.text_secondary, examined);
      ui::record_last_item(examined);
    }
  }
  // With no items there is nothing to filter, so the switches are left out too. Diagnostics count
  // as items here: a result made up of diagnostics alone goes on to the filter bar.
  if (res.items.empty()) {
    simple_card(p, "##no_items", tr("No deleted items recovered."), {});
    return;
  }
  filter_bar(p, f, out);
  if (w.rows.visible.empty()) {
    simple_card(p, "##no_rows", tr("No high-quality recoveries."),
                tr("Turn off \"Hide low-quality fragments\" above to see the full carve set."));
    // Only the hide switch acts in this state.
    out.toggle_merge = out.clear_marks = false;
    return;
  }
  // A stale details index (a new result) is dropped.
  if (w.detail_item && *w.detail_item >= res.items.size()) w.detail_item.reset();
  const float avail = ImGui::GetContentRegionAvail().y;
  // The details take half the space, between 240 and 520 px. With 700 px available they get 350
  // and the table 342 after the 8 px gap; with 400 they get 240 and the table 152.
  const float details = w.detail_item ? std::clamp(avail * 0.5f, 240.0f, 520.0f) : 0.0f;
  // The table never gets less than 120 px, so in a very low window the two together can be taller
  // than the space left.
  const float table_h = std::max(120.0f, avail - details - (w.detail_item ? 8.0f : 0.0f));
  table(p, f, table_h, out);
  if (w.detail_item) {
    ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
    card(p, "##recovered_item_details", ImVec2(0, 0), 12, 8,
         [&] { show_recovered_item_details(p, res.items[*w.detail_item], out); });
  }
}

}  // namespace

// Draws one frame of the page and returns its intents, which start out empty each time. The caller
// has to act on them; for the table that is apply_table_intents.
PageIntents draw_recovery_page(const ui::ThemePalette& p, RecoveryFeature& f) {
  PageIntents out;
  if (ui::workspace_page_header(p, tr("RECOVER YOUR EVIDENCE"), tr("Data recovery."),
                                tr("Recover deleted traces while keeping the source archive untouched.")))
    out.close = true;
  // Comes first because the filter bar, the figures and the table all read these rows. The filter
  // flags may have changed after the previous frame, and this is where such a change reaches the
  // rows.
  if (f.last_result)
    recovery::rebuild_visible_rows(f.window.rows, f.last_result->items, f.window.hide_low_quality,
                                   f.window.merge_same_heap, f.result_serial);
  header_bar(p, f, out);
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  // A run takes precedence over an older result. During a re-scan that result is still held, and
  // the header goes on showing its count, but the body shows the feed.
  if (f.running) {
    show_recovery_feed(p, f);
    return out;
  }
  if (!f.last_result) {
    empty_state(p, out);
    return out;
  }
  review(p, f, out);
  return out;
}

// Applies one frame's intents to the selection, marks and filters. The rows are not rebuilt here,
// so row positions in the intents stay valid throughout, even after a switch has been flipped.
void apply_table_intents(RecoveryFeature& f, const PageIntents& in) {
  RecoveryWindow& w = f.window;
  // Tells whether the last frame had a table at all. It is taken before any change, and without
  // rows only the hide switch is obeyed.
  const bool rows_shown = !w.rows.visible.empty();
  if (in.toggle_hide) {
    w.hide_low_quality = !w.hide_low_quality;
    // Toggling the filter closes the details when a table was on screen. If the filter had emptied
    // the table, the remembered item is kept, so its details return once the rows do.
    if (rows_shown) w.detail_item.reset();
  }
  if (!rows_shown) return;
  if (in.toggle_merge) {
    w.merge_same_heap = !w.merge_same_heap;
    w.detail_item.reset();
  }
  // Clearing comes before the steps that can set marks, so a mark made in the same frame survives.
  if (in.clear_marks) w.marks.clear();
  if (in.click) click_row(f, in.click->pos, in.click->ctrl, in.click->shift);
  // Movement is handled before Space, so when both arrive in one frame the mark acts on the
  // selection as the movement left it.
  if (in.nav) nav_key(f, *in.nav, in.nav_shift, in.page_rows);
  if (in.space) toggle_selected_mark(f);
  if (in.select_all) mark_all_visible(f);
}

}  // namespace halvoren::recovery_feature
