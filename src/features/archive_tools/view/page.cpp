/*
 * Draws the Archive Tools page afresh each frame with Dear ImGui and reports what the user asked
 * for. show_archive_tools_page builds one Page holding the state, the palette, the recorded spots
 * and an empty set of action flags, then passes it through the panel functions of the open tab.
 * Simple choices such as modes, extensions and the source list are written straight into the
 * shared state, while work that needs a dialog or a job is only flagged in the returned actions
 * for the caller to start. While the state is busy, editing controls are disabled and the bottom
 * bar holds the cancel row instead of the tab's own buttons. Drawn controls and texts are also
 * recorded by key, which is how the GUI tests find them.
 */
#include "src/features/archive_tools/view/page.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lib/platform/utf.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::archive_tools {

namespace fs = std::filesystem;
using ui::FontFamily;
using ui::FontScope;

namespace {

// Returns an owned string, so a caller can take c_str() for ImGui or append to the text without
// caring how long the translation's own storage lasts.
std::string tr(std::string_view key) { return std::string(uicore::translate(key)); }

// Replaces the colour's alpha instead of multiplying it: 0.15 gives round(38.25) = 38 whatever
// alpha came in. The strength has to stay within 0 to 1 for the result to fit the 8-bit channel.
ui::Rgba faded(ui::Rgba c, float strength) {
  c.a = static_cast<std::uint8_t>(std::lround(255.f * strength));
  return c;
}

// The current window's content region ends at screen x `right` for the
// scope: wrapping, item widths, the available width and collapsing headers
// keep to it.
class RightEdge {
 public:
  // The window is remembered along with its two old limits, so the destructor restores the same
  // window it changed. Scopes may nest, as a card does inside a column, provided they end in
  // reverse order; each then puts back the limit of the one around it.
  explicit RightEdge(float right)
      : w_(ImGui::GetCurrentWindow()), work_(w_->WorkRect.Max.x), content_(w_->ContentRegionRect.Max.x) {
    // Both limits have to move together: ImGui wraps text and sizes headers by the work rectangle,
    // but answers GetContentRegionAvail from the content region. Changing one alone would let
    // cards and their text disagree about the width.
    w_->WorkRect.Max.x = w_->ContentRegionRect.Max.x = right;
  }
  ~RightEdge() {
    w_->WorkRect.Max.x = work_;
    w_->ContentRegionRect.Max.x = content_;
  }
  // A copy would restore the saved limits a second time, possibly after a later scope had set its
  // own.
  RightEdge(const RightEdge&) = delete;
  RightEdge& operator=(const RightEdge&) = delete;

 private:
  ImGuiWindow* w_;
  float work_, content_;
};

// Everything the panel functions share during one frame. It holds references to the caller's
// state, palette and spots, so it must not outlive the call that builds it.
struct Page {
  ArchiveToolsState& s;
  const ui::ThemePalette& p;
  PageSpots& spots;
  ArchiveToolsActions a;
  // Taken once at the start of the frame, so all the controls of that frame agree even if a click
  // changes the state halfway through.
  bool busy = false;

  ui::Rgba tint() const { return faded(p.accent, 0.15f); }
  // Records the centre of the item drawn last, so it has to follow that item directly, before
  // anything else is submitted. An item from (10, 20) to (50, 40) is stored as (30, 30). A key
  // used twice in a frame keeps the later position.
  void spot(const std::string& key) {
    const ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
    spots.at[key] = {(mn.x + mx.x) / 2, (mn.y + mx.y) / 2};
    ui::record_last_item(key);
  }
  // Draws one text in its own font and colour and records it. The text goes through "%s" because
  // paths, log lines and translations may contain percent signs that must not be read as
  // formatting.
  void text(const std::string& t, float size, ui::Rgba colour, FontFamily f = FontFamily::Proportional,
            bool wrap = true) {
    FontScope font(f, size);
    ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(colour));
    if (wrap) ImGui::TextWrapped("%s", t.c_str());
    else ImGui::TextUnformatted(t.c_str());
    ImGui::PopStyleColor();
    spots.texts.push_back(t);
    ui::record_last_item(t);
  }
  void body_text(const std::string& t) { text(t, 12, p.text_secondary); }
  // A 12-point muted line beside a row of 34-point buttons, centred on them.
  void beside_buttons(const std::string& t) {
    FontScope font(FontFamily::Proportional, 12);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max((34 - ImGui::GetTextLineHeight()) / 2, 0.f));
    text(t, 12, p.text_secondary, FontFamily::Proportional, false);
  }
  void section_title(const std::string& t) { text(t, 17, p.text, FontFamily::Semibold); }
  // `points` more between the last item and the next than the item spacing.
  void space(float points) {
    // ImGui has already added the item spacing when this runs, so both branches move the cursor by
    // exactly `points`. With a spacing of 10, space(12) adds a Dummy of 2 that is followed by
    // another 10, while space(4) is too small for that and shifts the cursor by 4.
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    if (points >= spacing) ImGui::Dummy(ImVec2(0, points - spacing));
    else ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points);
  }
  // A 1-point line across the space left in the row, `spacing` above and
  // below it.
  void separator(float spacing) {
    const float w = ImGui::GetContentRegionAvail().x;
    // With the vertical spacing at zero the three Dummies stack without gaps, so separator(6)
    // takes exactly 6 + 1 + 6 = 13 points. The line itself is painted through the draw list and
    // takes no room; the 1-point Dummy does that.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    ImGui::Dummy(ImVec2(0, spacing));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x + w, at.y), ui::col(p.border), 1);
    ImGui::Dummy(ImVec2(w, 1));
    ImGui::Dummy(ImVec2(0, spacing));
    ImGui::PopStyleVar();
  }
  // `key` is the translation key, the ImGui identity and the recorded name in one; a non-empty
  // `shown` replaces just the visible label. The identity therefore survives a language change or
  // a label with a changing number, and a click never counts while the button is disabled.
  bool button(const std::string& key, bool primary, bool enabled, const std::string& shown = {}) {
    const std::string label = shown.empty() ? tr(key) : shown;
    ImGui::PushID(key.c_str());
    const ui::Response r = ui::workspace_button(p, label, primary, enabled);
    ImGui::PopID();
    spot(key);
    spots.texts.push_back(label);
    return r.clicked && enabled;
  }
  // The width workspace_button gives `key`'s label.
  float button_width(const std::string& key) const {
    return ui::text_size(FontFamily::Proportional, 12, tr(key)).x + 24;
  }
  // Tone 0 takes the accent colour, any other tone the warning colour. The shape is painted
  // directly, so a Dummy of the same size follows to reserve the room and to be the item that gets
  // recorded. A text 60 wide and 11 high makes a pill of 80 by 21.
  void pill(const std::string& t, int tone) {
    const ui::Rgba c = tone == 0 ? p.accent : p.warning;
    const ImVec2 sz = ui::text_size(FontFamily::Semibold, 11, t);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(at, ImVec2(at.x + sz.x + 20, at.y + sz.y + 10), ui::col(faded(c, 0.10f)), 20);
    ui::draw_text(dl, FontFamily::Semibold, 11, ImVec2(at.x + 10, at.y + 5), ui::col(c), t);
    ImGui::Dummy(ImVec2(sz.x + 20, sz.y + 10));
    spots.texts.push_back(t);
    ui::record_last_item("pill:" + t);
  }
  // Must use the same font, size and 20 points of padding as pill(), because the header places its
  // pill by this width before drawing it.
  static float pill_width(const std::string& t) { return ui::text_size(FontFamily::Semibold, 11, t).x + 20; }
  // The key at the left, the value right-aligned in the same row.
  void value_row(const std::string& key, const std::string& value, bool key_as_body = true) {
    // The left edge and the width are read before the key is drawn, since drawing it moves the
    // cursor to the next line.
    const float left = ImGui::GetCursorPosX();
    const float w = ImGui::GetContentRegionAvail().x;
    if (key_as_body) body_text(key);
    else text(key, 12, p.text_secondary, FontFamily::Proportional, false);
    // Item rectangles are in screen coordinates but SetCursorPosX works in window coordinates, so
    // the window position is taken off and the scroll added back.
    const float key_right = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + ImGui::GetScrollX();
    ImGui::SameLine();
    const float vw = ui::text_size(FontFamily::Semibold, 13, value).x;
    // The value ends at the row's right edge unless the key reaches too far, in which case it
    // starts 12 points after it. With left 20, width 300 and a value 50 wide it starts at 270; a
    // key ending at 265 pushes it to 277.
    ImGui::SetCursorPosX(std::max(key_right + 12, left + w - vw));
    text(value, 13, p.text, FontFamily::Semibold, false);
  }
  // Draws `content` inside a framed panel as wide as the space available, at least `min_height`
  // high inside, and leaves `after` points below. Content can rely on the available width and
  // wrapping ending at the card's inner edge.
  template <class F>
  void card(F&& content, float min_height = 0, float after = 12) {
    const float avail = ImGui::GetContentRegionAvail().x;
    // Takes off the 20 points of padding on both sides and 2 more, so 542 available gives 500
    // inside. The floor of 40 keeps the width positive in a very narrow window.
    const float inner = std::max(avail - 42, 40.f);
    {
      ui::FrameScope frame(p.surface, p.border, 10, ImVec2(20, 20), ImVec2(20, 20), true);
      ImGui::PushItemWidth(inner);
      ImGui::BeginGroup();
      // Declared after the frame so that it is destroyed first: the window's old right edge is
      // back before the frame closes. The block around both ends before space(after), which puts
      // the gap outside the panel.
      const RightEdge edge(ImGui::GetCursorScreenPos().x + inner);
      // An empty item of the full inner width makes the group, and so the frame, span the card
      // even when its content is short.
      ImGui::Dummy(ImVec2(inner, 0));
      const float top = ImGui::GetCursorPosY();
      content();
      // Fills up what the content left free: with a minimum of 110 and 80 drawn, a Dummy of 30
      // makes the group end 110 below `top`. This gives tiles in a row the same height when their
      // texts are short.
      if (const float drawn = ImGui::GetCursorPosY() - top; drawn < min_height) ImGui::Dummy(ImVec2(0, min_height - drawn));
      ImGui::EndGroup();
      ImGui::PopItemWidth();
    }
    space(after);
  }
  void step_header(const std::string& number, const std::string& title) {
    // The tile and number are painted at the cursor position first and the Dummy claims the space
    // afterwards, so the title can follow on the same line.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(at, ImVec2(at.x + 28, at.y + 28), ui::col(tint()), 8);
    const ImVec2 ns = ui::text_size(FontFamily::Semibold, 12, number);
    ui::draw_text(dl, FontFamily::Semibold, 12, ImVec2(at.x + 14 - ns.x / 2, at.y + 14 - ns.y / 2), ui::col(p.accent),
                  number);
    ImGui::Dummy(ImVec2(28, 28));
    ImGui::SameLine();
    section_title(title);
    space(10);
  }
  // A page on an accent tile, 42 points square.
  void document_icon() {
    // The position is read before the Dummy moves the cursor. Everything after that is painted
    // through the draw list, so the Dummy stays the last item and a following SameLine places text
    // beside the icon.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(42, 42));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(at, ImVec2(at.x + 42, at.y + 42), ui::col(tint()), 10);
    const ImVec2 page(at.x + 12, at.y + 9);
    dl->AddRect(page, ImVec2(page.x + 18, page.y + 24), ui::col(p.accent), 2, 0, 1.3f);
    for (const float y : {8.f, 13.f, 18.f})
      dl->AddLine(ImVec2(page.x + 4, page.y + y), ImVec2(page.x + 14, page.y + y), ui::col(p.accent), 1);
  }
  // Shows the file name above the whole path, both shortened to `width`. File names need not be
  // valid UTF-8, so both are sanitized before they reach ImGui. A path without a file name, such
  // as one ending in a slash, shows the whole path in both lines.
  void path_lines(const fs::path& path, float width) {
    const std::string whole = platform::sanitize_utf8(path.string());
    const std::string name = path.filename().empty() ? whole : platform::sanitize_utf8(path.filename().string());
    // The group turns the two lines into one item, so a button placed with SameLine stands beside
    // both and not just beside the second.
    ImGui::BeginGroup();
    ImGui::Dummy(ImVec2(width, 0));
    ui::elided_line(name, FontFamily::Semibold, 14, p.text, width);
    ui::elided_line(whole, FontFamily::Proportional, 11, p.text_secondary, width, whole);
    ImGui::EndGroup();
    spots.texts.push_back(name);
  }
  // A collapsing section whose header is drawn `size` points high in
  // `colour`; closed at first.
  bool section(const std::string& id, const std::string& header, float size, ui::Rgba colour) {
    FontScope font(FontFamily::Proportional, size);
    ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(colour));
    // ImGui takes the identity from what follows "###", so the section stays open when its header
    // is translated or its number changes, as in "Review 3 coverage issues###issues".
    // NoTreePushOnOpen means callers must not call TreePop.
    const bool open = ImGui::TreeNodeEx((header + "###" + id).c_str(), ImGuiTreeNodeFlags_NoTreePushOnOpen);
    ImGui::PopStyleColor();
    spot(id);
    spots.texts.push_back(header);
    return open;
  }
  // Reports the click and leaves the choice to the caller, which stores the new mode itself;
  // `selected` merely decides how the button is drawn.
  bool radio(const std::string& key, bool selected, bool enabled) {
    ImGui::BeginDisabled(!enabled);
    const bool clicked = ImGui::RadioButton(tr(key).c_str(), selected);
    ImGui::EndDisabled();
    spot(key);
    return clicked && enabled;
  }
  // Unlike radio(), this writes the new value straight into `value`, so callers may ignore the
  // result.
  bool check(const std::string& key, bool& value, bool enabled) {
    ImGui::BeginDisabled(!enabled);
    const bool changed = ImGui::Checkbox(tr(key).c_str(), &value);
    ImGui::EndDisabled();
    spot(key);
    return changed;
  }
};

// Columns side by side, `gap` points apart, taking `shares` of the width
// left between the gaps, each drawn by `draw(i)` from the same top with the
// window's content region cut to the column (so wrapping, item widths and
// the cards keep to it); the cursor ends below the tallest.
template <class F>
void side_by_side(std::initializer_list<float> shares, float gap, F&& draw) {
  // The shares should add up to 1 and there must be at least one. For a width of 1000, a gap of 12
  // and two halves, 988 is shared, each column is 494 wide and the second starts 506 from the
  // left.
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float shared = width - gap * static_cast<float>(shares.size() - 1);
  float bottom = top.y, left = top.x;
  std::size_t i = 0;
  for (const float share : shares) {
    const float each = share * shared;
    {
      // The right edge is cut before the column draws anything, so a card inside measures the
      // column and not the window.
      const RightEdge edge(left + each);
      ImGui::SetCursorScreenPos(ImVec2(left, top.y));
      // The column number goes into the ImGui identity, so controls with the same label in two
      // columns do not clash.
      ImGui::PushID(static_cast<int>(i));
      ImGui::BeginGroup();
      draw(i++);
      ImGui::EndGroup();
      ImGui::PopID();
    }
    // The group just closed is the last item, so its lower edge is the column's; the largest one
    // seen decides where the next content begins.
    bottom = std::max(bottom, ImGui::GetItemRectMax().y);
    left += each + gap;
  }
  // Back at the top, one Dummy covers the whole block, so layout continues below the tallest
  // column instead of below the last one drawn.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy(ImVec2(width, bottom - top.y));
}

// Uses the same text builder that the test compares the saved summary file with, so clipboard and
// file read alike. Partial totals are accepted too.
void copy_archive_summary(const ArchiveInventory& totals, const fs::path& archive) {
  ImGui::SetClipboardText(archive_summary_text(totals, archive).c_str());
}

void busy_card(Page& g) {
  g.card([&] {
    ui::busy_spinner(g.p, 22);
    ImGui::SameLine();
    // A requested cancel takes precedence over the kind of job, because the job goes on until its
    // current step ends and the card should say so.
    g.section_title(g.s.cancel_requested ? tr("Finishing the current step…")
                    : g.s.batch_running  ? tr("Creating your cleaned copies")
                                         : tr("Measuring your archive"));
    g.text(g.s.status_line, 12, g.p.text_secondary);
    g.body_text(tr("You can keep using the viewer while this runs."));
  });
}

// Reads the message without checking it, so it may be called only while `attention` holds one.
void attention_card(Page& g) {
  g.card([&] {
    g.text(tr("This operation needs attention"), 14, g.p.warning, FontFamily::Semibold);
    g.text(*g.s.attention, 13, g.p.text_secondary);
  });
}

// ---- census panel ---------------------------------------------------------

void source_card(Page& g) {
  ArchiveToolsState& s = g.s;
  g.card([&] {
    g.document_icon();
    ImGui::SameLine();
    // Room for the button beside the path: at least 122 points, or more where the translated label
    // is longer. The path lines get the rest, but never less than 80.
    const float room = std::max(122.f, g.button_width("Change archive") + ImGui::GetStyle().ItemSpacing.x);
    g.path_lines(*s.census_source, std::max(ImGui::GetContentRegionAvail().x - room, 80.f));
    ImGui::SameLine();
    if (g.button("Change archive", false, !g.busy)) g.a.choose_census_source = true;
    g.separator(6);
    if (g.radio("Quick count", s.count_mode == CountMode::QuickCount, !g.busy)) s.count_mode = CountMode::QuickCount;
    ImGui::SameLine();
    if (g.radio("Count + exact file sizes", s.count_mode == CountMode::ExactSizes, !g.busy))
      s.count_mode = CountMode::ExactSizes;
    g.body_text(s.count_mode == CountMode::QuickCount
                    ? tr("Counts attachments and adds their stored sizes. Attachment contents are not read.")
                    : tr("Reads every attachment’s content. Large archives can take considerably longer."));
  });
}

void empty_state_card(Page& g) {
  g.card([&] {
    // The full width is read once, before any centring moves the cursor; each later item is then
    // shifted by half of what it leaves free. A title 240 wide in 600 moves right by 180.
    const float w = ImGui::GetContentRegionAvail().x;
    const auto centred = [&](float item_width) {
      ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((w - item_width) / 2, 0.f));
    };
    g.space(26);
    centred(42);
    g.document_icon();
    g.space(12);
    const std::string title = tr("Every attachment, accounted for");
    const std::string line = tr("See how many attachments your PST contains and how much file data they hold.");
    {
      // Measuring has to happen in the font the text is drawn with. A text wider than the card is
      // counted as the card's width, so it starts at the left edge and wraps.
      FontScope font(FontFamily::Semibold, 17);
      centred(std::min(ImGui::CalcTextSize(title.c_str()).x, w));
    }
    g.section_title(title);
    {
      FontScope font(FontFamily::Proportional, 12);
      centred(std::min(ImGui::CalcTextSize(line.c_str()).x, w));
    }
    g.body_text(line);
    g.space(12);
    centred(g.button_width("Choose a PST archive…"));
    if (g.button("Choose a PST archive…", true, true)) g.a.choose_census_source = true;
    g.space(26);
  });
}

// Without totals the panel shows the empty state, or nothing beyond the source card while
// something is running. With totals it shows them at any stage, so a running or cancelled count
// displays what it has gathered so far.
void census_panel(Page& g) {
  ArchiveToolsState& s = g.s;
  if (s.census_source) source_card(g);
  if (!s.inventory) {
    if (!g.busy) empty_state_card(g);
    return;
  }
  const ArchiveInventory& t = *s.inventory;
  // A finished count with read issues still counts as incomplete coverage, since some items could
  // not be read. Incomplete coverage also makes the sizes incomplete, while unmeasured attachments
  // affect the sizes alone.
  const bool coverage_incomplete = !t.read_issues.empty() || !t.complete;
  const bool sizes_incomplete = coverage_incomplete || t.unmeasured_attachments > 0;
  if (!t.complete) {
    g.card([&] {
      g.section_title(t.cancelled ? tr("Count paused. Your totals are safe.") : tr("Totals collected so far"));
      g.body_text(uicore::fill_placeholders(
          tr("{p0} of {p1} messages checked. These are partial totals, not the whole archive."),
          {{"p0", thousands_text(t.messages_checked)}, {"p1", thousands_text(t.messages_total)}}));
      // The bar is left out when no messages are known, which also avoids dividing by zero.
      if (t.messages_total > 0) {
        ImGui::PushStyleColor(ImGuiCol_PlotHistogram, ui::col4(g.p.accent));
        ImGui::ProgressBar(static_cast<float>(t.messages_checked) / static_cast<float>(t.messages_total),
                           ImVec2(-1, 6), "");
        ImGui::PopStyleColor();
        ui::record_last_item("census_progress");
      }
      if (t.cancelled) g.body_text(tr("Continue where you left off, or save the partial summary below."));
    });
  }
  // From 740 points on, the tiles stand in one row of three and the two detail cards in a row of
  // two; below that everything is stacked in the same order.
  const bool wide = ImGui::GetContentRegionAvail().x >= 740;
  struct Tile {
    std::string caption, value, sub;
    bool accent;
  };
  const Tile tiles[] = {
      {tr("ATTACHMENTS"), thousands_text(t.attachments),
       coverage_incomplete ? tr("Known count · coverage incomplete") : tr("Including inline images"), true},
      {t.exact_sizes ? tr("TOTAL FILE DATA") : tr("REPORTED ATTACHMENT SIZE"),
       uicore::format_byte_size(t.exact_sizes ? t.measured_bytes : t.reported_bytes),
       !t.exact_sizes     ? tr("From stored size metadata")
       : sizes_incomplete ? tr("Measured payloads only")
                          : tr("Measured attachment bytes"),
       false},
      {tr("MESSAGES WITH ATTACHMENTS"), thousands_text(t.messages_with_attachments), tr("Across all reachable folders"),
       false},
  };
  // The minimum height of 110 keeps the tiles of a row level. The large value is not wrapped, so a
  // long number stays on one line.
  const auto tile = [&](const Tile& x, float after) {
    g.card(
        [&] {
          g.body_text(x.caption);
          g.space(6);
          g.text(x.value, 32, x.accent ? g.p.accent : g.p.text, FontFamily::Semibold, false);
          g.body_text(x.sub);
        },
        110, after);
  };
  if (wide) {
    side_by_side({1.f / 3, 1.f / 3, 1.f / 3}, 12, [&](std::size_t i) { tile(tiles[i], 12); });
  } else {
    for (const auto& x : tiles) tile(x, 8);
  }
  const auto inside = [&] {
    g.card([&] {
      g.section_title(tr("Inside this archive"));
      g.body_text(tr("A closer look at the numbers."));
      g.space(8);
      g.value_row(tr("Messages checked"), thousands_text(t.messages_checked) + " / " + thousands_text(t.messages_total));
      g.value_row(tr("Folders"), thousands_text(t.folders));
      g.separator(6);
      if (t.exact_sizes) {
        g.value_row(tr("Measured file data"), uicore::format_byte_size(t.measured_bytes));
        g.text(uicore::fill_placeholders(tr("{p0} bytes of attachment content"),
                                         {{"p0", std::to_string(t.measured_bytes)}}),
               12, g.p.text_secondary);
      } else {
        g.value_row(tr("Exact file data"), tr("Not measured in quick count"));
      }
      g.value_row(tr("PST-reported size"), uicore::format_byte_size(t.reported_bytes));
      g.body_text(tr("Includes stored properties such as filenames."));
      g.space(4);
      g.body_text(tr("These figures describe attachment data, not disk space you would recover by removing it."));
    });
  };
  const auto coverage = [&] {
    g.card([&] {
      std::string pill;
      int tone = 1;
      // The most serious state wins: unread parts first, then missing sizes, and the accent tone
      // only if neither applies. A complete count without issues but with 2 unknown sizes shows
      // "Some sizes unavailable".
      if (coverage_incomplete) pill = tr("Review needed");
      else if (sizes_incomplete || t.unknown_sizes > 0) pill = tr("Some sizes unavailable");
      else pill = tr("Inventory complete"), tone = 0;
      g.section_title(tr("Coverage"));
      ImGui::SameLine();
      g.pill(pill, tone);
      g.space(6);
      if (t.exact_sizes) g.value_row(tr("Unmeasured attachments"), thousands_text(t.unmeasured_attachments));
      g.value_row(tr("Unknown reported sizes"), thousands_text(t.unknown_sizes));
      g.value_row(tr("Read issues"), thousands_text(t.read_issues.size()));
      g.separator(6);
      g.body_text(tr("Counts include inline images, hidden folders and every attachment occurrence."));
      if (g.section("how_calculated", tr("How these totals are calculated"), 12, g.p.accent)) {
        g.body_text(tr("Embedded messages count once; their inner attachments are not counted separately. References "
                       "and embedded messages are excluded from measured file data. Unknown sizes are excluded from "
                       "reported size."));
        g.body_text(tr("Normal messages in reachable folders are included. Associated configuration messages and "
                       "carved remnants are excluded."));
      }
    });
  };
  if (wide) {
    side_by_side({0.5f, 0.5f}, 12, [&](std::size_t i) { i == 0 ? inside() : coverage(); });
  } else {
    inside();
    coverage();
  }
  if (!t.read_issues.empty()) {
    g.card([&] {
      const std::string head = uicore::fill_placeholders(tr("Review {p0} coverage issues"),
                                                         {{"p0", thousands_text(t.read_issues.size())}});
      if (g.section("issues", head, 14, g.p.warning))
        for (const auto& i : t.read_issues) g.text(i, 12, g.p.text_secondary);
    });
  }
}

void census_actions(Page& g) {
  ArchiveToolsState& s = g.s;
  // A count can be continued only if it is unfinished and was made in the mode now selected. After
  // an exact count is cancelled, choosing "Quick count" hides "Continue count" and turns "Start
  // over" into "Recalculate".
  const bool resumable = s.inventory && s.inventory->exact_sizes == (s.count_mode == CountMode::ExactSizes) &&
                         !s.inventory->complete;
  if (resumable) {
    if (g.button("Continue count", true, true)) g.a.continue_census = true;
    ImGui::SameLine();
  }
  // Partial totals can be saved as well; the button is emphasised only when "Continue count" is
  // not there to take that role.
  if (g.button("Save summary…", !resumable, s.inventory.has_value())) g.a.save_summary = true;
  ImGui::SameLine();
  if (g.button("Copy", false, s.inventory.has_value()) && s.census_source)
    copy_archive_summary(*s.inventory, *s.census_source);
  ImGui::SameLine();
  // Both labels raise the same request for a count from the beginning; the wording just tells the
  // user whether partial totals exist to start over from.
  if (g.button(resumable ? "Start over" : "Recalculate", false, s.census_source.has_value())) g.a.restart_census = true;
  if (resumable) {
    ImGui::SameLine();
    g.beside_buttons(tr("Your partial totals are kept."));
  }
}

// ---- batch page -----------------------------------------------------------

void policy_card(Page& g) {
  ArchiveToolsState& s = g.s;
  g.card([&] {
    g.step_header("02", tr("Set your removal policy"));
    g.text(tr("File types"), 13, g.p.text, FontFamily::Semibold);
    g.check("Only keep the extensions I specify", s.only_keep_listed, !g.busy);
    // The text fields and the combo box have no enabled argument of their own, so this block greys
    // them during a job; the checkboxes handle it themselves.
    ImGui::BeginDisabled(g.busy);
    // Unticking the box hides the field but leaves its text in the state, so ticking it again
    // brings the typed extensions back.
    if (s.only_keep_listed) {
      ImGui::SetNextItemWidth(-1);
      ImGui::InputTextWithHint("##allow", tr("pdf, docx, xlsx, jpg").c_str(), &s.allow_extensions_text);
      g.spot("allow_field");
      g.body_text(tr("All other extensions will be removed."));
    }
    g.body_text(tr("Always remove these extensions"));
    ImGui::SetNextItemWidth(-1);
    ImGui::InputTextWithHint("##deny", tr("e.g. exe, dll, ps1").c_str(), &s.deny_extensions_text);
    g.spot("deny_field");
    g.space(4);
    g.separator(6);
    g.text(tr("Scanner findings"), 13, g.p.text, FontFamily::Semibold);
    g.body_text(tr("Remove attachments flagged at this level or above."));
    // The position in this list is the numeric value of RemovalThreshold, converted both ways
    // below, so the order must match the enum. Picking "Warning and critical" stores the value 1.
    // The entries are untranslated keys, which is why they can be static and still follow a
    // language change.
    static const char* const kOptions[] = {
        uicore::translatable("Critical only").data(), uicore::translatable("Warning and critical").data(),
        uicore::translatable("Any finding, including informational").data(),
        uicore::translatable("Do not remove based on findings").data()};
    const int chosen = static_cast<int>(s.removal_threshold);
    ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x, 100.f));
    if (ImGui::BeginCombo("##clean_severity", tr(kOptions[chosen]).c_str())) {
      for (int i = 0; i < 4; ++i) {
        if (ImGui::Selectable(tr(kOptions[i]).c_str(), i == chosen))
          s.removal_threshold = static_cast<cleaned_copy::RemovalThreshold>(i);
        // Recorded under the untranslated key, and only while the list is open, since the entries
        // are not drawn otherwise.
        g.spot(kOptions[i]);
      }
      ImGui::EndCombo();
    }
    g.spot("clean_severity");
    ImGui::EndDisabled();
    g.space(5);
    g.check("Remove attachments that cannot be examined", s.remove_unexaminable, !g.busy);
    if (s.remove_unexaminable)
      g.text(tr("This also removes unsupported file types, even when they may be ordinary, harmless files."), 12,
             g.p.warning);
    else
      g.body_text(tr("Unexamined attachments are kept and identified in the report."));
    // The policy is built from the current fields every frame just to see whether it is valid, so
    // the warning appears and goes as the user types. The one message known in advance is
    // translated; any other is shown as the builder worded it.
    if (auto policy = cleaned_copy::build_sanitize_policy(policy_fields(s)); !policy)
      g.text(policy.error() == cleaned_copy::kEnterPermittedExtension ? tr(cleaned_copy::kEnterPermittedExtension)
                                                                      : policy.error(),
             12, g.p.warning);
  });
}

// Draws the steps of a batch and, once there is a log, its activity. The cards are lambdas so that
// the wide and the narrow layout arrange the same ones.
void batch_page(Page& g) {
  ArchiveToolsState& s = g.s;
  const float width = ImGui::GetContentRegionAvail().x;
  const bool wide = width >= 850;
  const auto archives_card = [&] {
    g.card([&] {
      g.step_header("01", tr("Choose your archives"));
      if (!s.sources.empty()) {
        // The row to remove is only noted during the loop and erased after it; erasing at once
        // would shift the sources while they are still being drawn.
        std::optional<std::size_t> remove;
        // The list grows by 54 points a source up to 154: one source takes 54, two take 108, and
        // three would need 162, so from there on the list scrolls.
        ImGui::BeginChild("sources", ImVec2(0, std::min(54.f * static_cast<float>(s.sources.size()), 154.f)));
        for (std::size_t i = 0; i < s.sources.size(); ++i) {
          // The rows have identical "×" buttons, so the row number is what tells them apart for
          // ImGui.
          ImGui::PushID(static_cast<int>(i));
          g.document_icon();
          ImGui::SameLine();
          // Measured at the 18-point size the button is drawn in, so the path is shortened early
          // enough to leave the button in the row.
          const float remove_width = ui::text_size(FontFamily::Proportional, 18, "×").x +
                                     2 * ImGui::GetStyle().FramePadding.x + ImGui::GetStyle().ItemSpacing.x;
          g.path_lines(s.sources[i], std::max(ImGui::GetContentRegionAvail().x - std::max(34.f, remove_width), 40.f));
          ImGui::SameLine();
          ImGui::BeginDisabled(g.busy);
          {
            FontScope font(FontFamily::Proportional, 18);
            ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(g.p.text_secondary));
            ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
            if (ImGui::SmallButton("×")) remove = i;
            ImGui::PopStyleColor(2);
          }
          ImGui::EndDisabled();
          g.spot("remove:" + std::to_string(i));
          if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("Remove from this batch").c_str());
          ImGui::PopID();
        }
        ImGui::EndChild();
        if (remove && !g.busy) s.sources.erase(s.sources.begin() + static_cast<std::ptrdiff_t>(*remove));
        g.space(4);
      } else {
        g.body_text(tr("Add a single PST or select several for a batch."));
        g.space(10);
      }
      if (g.button("Add PST files…", s.sources.empty(), !g.busy)) g.a.add_sources = true;
      if (!s.sources.empty()) {
        ImGui::SameLine();
        if (g.button("Clear list", false, !g.busy)) s.sources.clear();
        ImGui::SameLine();
        g.beside_buttons(uicore::fill_placeholders(tr("{p0} selected"), {{"p0", thousands_text(s.sources.size())}}));
      }
    });
  };
  const auto save_card = [&] {
    g.card([&] {
      g.step_header("03", tr("Save new copies"));
      if (g.radio("One-to-one · Separate PSTs", s.batch_mode == cleaned_copy::BatchMode::OneToOne, !g.busy))
        s.batch_mode = cleaned_copy::BatchMode::OneToOne;
      if (g.radio("Many-to-one · Combined PST", s.batch_mode == cleaned_copy::BatchMode::ManyToOne, !g.busy))
        s.batch_mode = cleaned_copy::BatchMode::ManyToOne;
      g.space(6);
      const std::string n = thousands_text(s.sources.size());
      if (s.batch_mode == cleaned_copy::BatchMode::ManyToOne) {
        g.text(uicore::fill_placeholders(tr("{p0} source archives → 1 combined.cleaned.pst"), {{"p0", n}}), 12,
               g.p.text_secondary);
        g.body_text(tr("Each source gets its own named folder. Combined exports need more memory; separate copies "
                       "suit large batches."));
      } else {
        g.text(uicore::fill_placeholders(tr("{p0} source archives → {p1} separate cleaned PSTs"), {{"p0", n}, {"p1", n}}),
               12, g.p.text_secondary);
        // Lists the names cleaned_output_name gives the current sources; hovering over one shows
        // the full path it comes from, which helps when sources in different folders share a name.
        if (g.section("preview_names", tr("Preview output filenames"), 12, g.p.accent))
          for (const auto& src : s.sources) {
            g.text(cleaned_copy::cleaned_output_name(src), 12, g.p.text);
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", platform::sanitize_utf8(src.string()).c_str());
          }
      }
      g.separator(6);
      g.body_text(tr("OUTPUT FOLDER"));
      // The two buttons raise the same request but have separate keys, so what a test can find
      // depends on whether a folder is already chosen.
      if (!s.output_folder) {
        g.text(tr("No destination selected"), 14, g.p.text);
        g.body_text(tr("Choose a folder for the cleaned files and reports."));
        g.space(8);
        if (g.button("Choose output folder…", false, !g.busy)) g.a.choose_output_folder = true;
      } else {
        g.text(platform::sanitize_utf8(s.output_folder->string()), 13, g.p.text);
        g.space(8);
        if (g.button("Change folder…", false, !g.busy)) g.a.choose_output_folder = true;
      }
      g.space(8);
      g.separator(6);
      g.body_text(tr("A new batch subfolder keeps every run separate. Existing files are never replaced."));
    });
  };
  const auto receive_card = [&] {
    g.card([&] {
      g.section_title(tr("What you’ll receive"));
      // Pairs of untranslated keys, translated as they are drawn.
      const std::pair<const char*, const char*> items[] = {
          {uicore::translatable("A cleaned PST").data(),
           uicore::translatable("Folder structure retained. Removed attachments replaced with explanatory notes.").data()},
          {uicore::translatable("A removal ledger").data(),
           uicore::translatable("A CSV record of every removal, its reason and original hash.").data()},
          {uicore::translatable("An export report").data(),
           uicore::translatable("The policy used, attachment counts and any limitations.").data()}};
      for (const auto& [head, body] : items) {
        g.space(5);
        g.text(tr(head), 13, g.p.text, FontFamily::Semibold);
        g.body_text(tr(body));
      }
      g.space(6);
      g.separator(6);
      if (g.section("Export coverage & limitations", tr("Export coverage & limitations"), 12, g.p.accent)) {
        g.body_text(tr("Static checks apply your policy; they do not certify retained files as safe."));
        // The consequence of an attachment that cannot be preserved depends on the mode: separate
        // copies lose that one archive and go on, a combined export stops as a whole.
        g.body_text(s.batch_mode == cleaned_copy::BatchMode::OneToOne
                        ? tr("Embedded-message or reference attachments stop that archive's export so content is not "
                             "lost. Failed archives are reported and the batch continues.")
                        : tr("If any source cannot be preserved (including embedded-message or reference "
                             "attachments), the entire combined export stops. No partial combined PST is published."));
        g.body_text(tr("Exports cover normal messages in reachable folders, not associated configuration messages or "
                       "carved remnants."));
      }
    });
  };
  // The four cards are greyed and not clickable while a job runs; the
  // activity card below them is not.
  ImGui::BeginDisabled(g.busy);
  // The wide layout puts steps 01 and 02 in the left 60 percent and step 03 with the results card
  // on the right; the narrow one keeps that order in one column. Both columns scroll together
  // because they belong to the same body.
  if (wide) {
    side_by_side({0.6f, 0.4f}, 16, [&](std::size_t i) {
      if (i == 0) {
        archives_card();
        policy_card(g);
      } else {
        save_card();
        receive_card();
      }
    });
  } else {
    archives_card();
    policy_card(g);
    save_card();
    receive_card();
  }
  ImGui::EndDisabled();
  if (!s.batch_log.empty()) {
    g.space(16);
    // A new line of the batch's log brings its card into view: the result
    // of "Create" is never left below the fold.
    ImGuiStorage* store = ImGui::GetStateStorage();
    // The mark of the last log seen is kept in the window's own storage, so it lasts from frame to
    // frame without a field in the state.
    const ImGuiID shown_id = ImGui::GetID("batch_log_shown");
    // Combines the last line with the number of lines, so a new line is noticed even when its text
    // equals the one before.
    const int shown = static_cast<int>(ImHashStr(s.batch_log.back().c_str()) ^ s.batch_log.size());
    // Scrolls once per change, so the user can move away again afterwards. It has to run before
    // the card is drawn, because the target is the current cursor position, placed a fifth of the
    // way down the view.
    if (store->GetInt(shown_id, 0) != shown) {
      ImGui::SetScrollHereY(0.2f);
      store->SetInt(shown_id, shown);
    }
    g.card([&] {
      g.section_title(tr("Batch activity"));
      ImGui::SameLine();
      if (g.button("Open output folder", false, s.output_folder.has_value())) g.a.open_output_folder = true;
      for (std::size_t i = 0; i < s.batch_log.size(); ++i) {
        if (i) g.separator(6);
        // Lines that carry an outcome get a coloured pill and lose that prefix; other lines, such
        // as the manifest and the closing count, are shown whole.
        const LogLine l = classify_batch_line(s.batch_log[i]);
        if (!l.pill.empty()) g.pill(tr(l.pill), l.tone);
        g.text(l.text, 12, g.p.text_secondary);
      }
    });
  }
}

void create_row(Page& g) {
  ArchiveToolsState& s = g.s;
  // Uses the same fields and check as the policy card, so the button is never enabled while that
  // card shows an error.
  const bool valid = cleaned_copy::build_sanitize_policy(policy_fields(s)).has_value();
  const bool ready = !s.sources.empty() && s.output_folder && valid;
  std::string label;
  std::string key;
  if (s.batch_mode == cleaned_copy::BatchMode::ManyToOne) key = "Create combined PST";
  else if (s.sources.size() >= 2) key = "Create {p0} cleaned copies";
  else key = "Create cleaned copy";
  label = uicore::fill_placeholders(tr(key), {{"p0", std::to_string(s.sources.size())}});
  // Registered as "create" whatever the label says, so the button keeps its identity as the number
  // of sources or the mode changes.
  if (g.button("create", true, ready, label)) g.a.create_copies = true;
  ImGui::SameLine();
  std::string line;
  // Names the first thing missing, in the order archives, extensions, folder; when nothing is
  // missing it states how many archives are ready.
  if (s.sources.empty()) line = tr("Add a PST archive to get started.");
  else if (!valid) line = tr("Check your file extensions before continuing.");
  else if (!s.output_folder) line = tr("Choose where to save your copies.");
  else if (s.sources.size() == 1) line = tr("1 source archive · New files only");
  else line = uicore::fill_placeholders(tr("{n} source archives · New files only"), {{"n", thousands_text(s.sources.size())}});
  g.beside_buttons(line);
}

void cancel_row(Page& g) {
  ArchiveToolsState& s = g.s;
  // Usable once: the request disables the button from the next frame on and changes the busy
  // card's title. The job is told through its cancel flag and ends by itself, so the page stays
  // busy until then.
  if (g.button("Cancel operation", false, !s.cancel_requested)) {
    s.cancel_requested = true;
    if (s.job) s.job->cancel.cancel();
  }
  ImGui::SameLine();
  g.beside_buttons(tr("Stops between items. A file being finalized will finish first."));
  // Offered for a count and not for a batch, whose progress these totals do not describe.
  if (!s.batch_running && s.census_source && s.inventory) {
    ImGui::SameLine();
    if (g.button("Copy totals so far", false, true)) copy_archive_summary(*s.inventory, *s.census_source);
  }
}

}  // namespace

std::string thousands_text(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three.
    // For 1234567 that holds at index 1 (6 left) and index 4 (3 left), giving 1,234,567; the check
    // on `i` prevents a leading comma for 999.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Splits a log line into an outcome and the rest by its exact, case-sensitive English prefix, so
// log lines must be stored untranslated. "CANCELLED: /a.pst - Cancelled" gives the pill CANCELLED
// with tone 1 and the text "/a.pst - Cancelled". The pill is a translation key, which batch_page
// translates when drawing.
LogLine classify_batch_line(const std::string& line) {
  if (line.size() > 10 && line.starts_with("Completed: "))
    return {uicore::translatable("COMPLETED").data(), 0, line.substr(11)};
  if (line.size() >= 8 && line.starts_with("FAILED: ")) return {uicore::translatable("FAILED").data(), 1, line.substr(8)};
  if (line.size() > 10 && line.starts_with("CANCELLED: "))
    return {uicore::translatable("CANCELLED").data(), 1, line.substr(11)};
  // An empty pill tells the caller to draw none.
  return {{}, 0, line};
}

ArchiveToolsActions show_archive_tools_page(ArchiveToolsState& s, const ui::ThemePalette& p, PageSpots& spots) {
  // Emptied first, so the spots describe this frame alone and a control that is no longer drawn
  // cannot be found at its old place.
  spots = {};
  Page g{s, p, spots, {}, busy(s)};
  ui::apply_workspace_page_style(p);
  ImGuiStyle& style = ImGui::GetStyle();
  // These two are set in the style directly and not pushed, so the pops at the end do not undo
  // them.
  style.FrameRounding = 3;
  style.FrameBorderSize = 1;
  // One style variable and five colours are pushed from here on; the pops before the return have
  // to match these numbers.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(12, 10));
  ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(p.text));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::col4(p.border));
  ImGui::PushStyleColor(ImGuiCol_Header, ui::col4(g.tint()));
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, ui::col4(g.tint()));
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, ui::col4(g.tint()));
  const FontScope body_font(FontFamily::Proportional, 14);
  // Header row: the eyebrow at the left, the read-only pill at the right edge.
  const std::string read_only = tr("Source files stay read-only");
  g.text(tr("ARCHIVE TOOLS"), 11, p.accent, FontFamily::Semibold, false);
  // The pill's left edge must be known before it is drawn: with the content ending at 1000 and a
  // pill 180 wide, it starts at 820.
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(),
                           ImGui::GetWindowContentRegionMax().x - Page::pill_width(read_only)));
  g.pill(read_only, 0);
  g.space(4);
  // Read once before the tabs are drawn, so title, body and action bar all belong to the same tab
  // in a frame; a click on the other tab shows there from the next frame.
  const bool summary = s.active_tab == ArchiveToolsTab::Summary;
  g.text(summary ? tr("Archive summary") : tr("Cleaned PST copies"), 30, p.text, FontFamily::Semibold, false);
  g.body_text(summary ? tr("Understand the attachments in your archive, at a glance.")
                      : tr("Choose what to remove. Keep a clear record of every change."));
  g.space(10);
  const auto tab = [&](const char* key, ArchiveToolsTab t) {
    const bool on = s.active_tab == t;
    ImGui::PushID(key);
    const ui::Response r = ui::framed_button(
        key, {{tr(key), FontFamily::Semibold, 13, on ? p.accent : p.text_secondary}}, on ? g.tint() : ui::Rgba{0, 0, 0, 0},
        on ? faded(p.accent, 0.45f) : p.border, 1, ImVec2(0, 38), 7, true);
    ImGui::PopID();
    // The "tab:" prefix keeps a tab's spot apart from any other control recorded under the same
    // words.
    g.spot(std::string("tab:") + key);
    if (r.clicked) s.active_tab = t;
  };
  tab(uicore::translatable("Archive summary").data(), ArchiveToolsTab::Summary);
  ImGui::SameLine();
  tab(uicore::translatable("Cleaned PST copies").data(), ArchiveToolsTab::CleanedCopies);
  g.space(14);
  // Body above the action bar: 14 points of room, the separator with 6
  // points on either side, one row of buttons.
  // (Its height as the last frame measured it.)
  ImGuiStorage* store = ImGui::GetStateStorage();
  const ImGuiID bar_id = ImGui::GetID("action_bar_height");
  // The body is drawn before the bar but has to leave room for it, so it uses the height stored by
  // the last frame. The very first frame falls back on 14 + 6 + 1 + 6 + 34 + 4 = 65.
  const float bar = store->GetFloat(bar_id, 14 + 6 + 1 + 6 + 34 + 4);
  // A negative height tells ImGui to stop that far above the bottom. The two tabs use different
  // child names, so each keeps its own scroll position.
  ImGui::BeginChild(summary ? "body_summary" : "body_copies", ImVec2(0, -bar), false);
  if (g.busy) busy_card(g);
  if (s.attention) attention_card(g);
  if (summary) census_panel(g);
  else batch_page(g);
  ImGui::EndChild();
  // The action bar: a panel across the window's foot.
  const float bar_top = ImGui::GetCursorPosY() - style.ItemSpacing.y;
  {
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    const float top = ImGui::GetCursorScreenPos().y;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The clip is widened to the whole window without intersecting the current one, so the fill
    // also covers the padding around the content. It is painted before the buttons and therefore
    // lies beneath them.
    dl->PushClipRect(w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y), false);
    dl->AddRectFilled(ImVec2(w->Pos.x, top), ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y), ui::col(p.bg));
    dl->PopClipRect();
  }
  // The item spacing of 10 already follows the body, so 4 more make up the 14 points of room.
  g.space(14 - style.ItemSpacing.y);
  g.separator(6);
  // A running operation comes before the tab: whichever is open, the user can cancel from it.
  if (g.busy) cancel_row(g);
  else if (!summary) create_row(g);
  else census_actions(g);
  // Measures from the body's lower edge to the end of the buttons, without the spacing after them;
  // 14 + 13 + 34 gives 61. Rounding up avoids cutting off a fraction of a point, and the next
  // frame sizes the body by this value.
  store->SetFloat(bar_id, std::ceil(ImGui::GetCursorPosY() - style.ItemSpacing.y - bar_top));
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar();
  // The flags started empty this frame, so each request is reported once, in the frame of its
  // click, and the caller has to act on it then.
  return g.a;
}

}  // namespace halvoren::archive_tools
