/*
 * Draws the Headers tab afresh each frame, from an already parsed header summary and the block it
 * came from. headers_tab_body walks the sections from top to bottom; the helpers above it draw at
 * ImGui's current cursor, so the order of calls is the layout. Verdict cards and hop rows reserve
 * their rectangle with an invisible button, paint over it through the draw list and then test the
 * hover. Finding cards place their text first, as their height depends on the wrapping. Text
 * chosen with a copy control travels back as the return value. Between frames a static string
 * holds the raw block for the text box, while ImGui remembers whether the notes are open.
 */
#include "src/message_view/view/headers_view.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "lib/platform/utf.hpp"
#include "lib/ui/hover_text.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/message_view/core/header_rows.hpp"
#include "src/message_view/view/message_pane.hpp"
#include "src/mail_headers/analysis.hpp"

namespace halvoren::reading_pane {
namespace {

// Private-use code points, so they show as icons only in a font that maps them; section_heading
// draws them with the icon font.
constexpr char16_t kGlyphAuth = 0xE184, kGlyphPath = 0xE39C, kGlyphFindings = 0xE4E0, kGlyphHeaders = 0xE23A,
                   kGlyphCopy = 0xE1CA;

// Each glyph above becomes three UTF-8 bytes, the form ImGui's text calls take.
std::string glyph_text(char16_t g) {
  std::string s;
  platform::append_utf8(s, g);
  return s;
}

ImVec4 col(ui::Rgba c) { return ImGui::ColorConvertU32ToFloat4(c.u32()); }
ui::Rgba faded(ui::Rgba c, double f) { return ui::scale_channels(c, f); }
// Returns an owned string, so the result can be joined to other text or kept in an array.
std::string tr(std::string_view s) { return std::string(uicore::translate(s)); }

// Passing the end pointer means the view needs no terminating zero, and TextUnformatted does not
// read a '%' in mail text as a format. Each push has its pop here, so callers' font and colour are
// unchanged.
void text_at(ui::FontFamily family, float size, ui::Rgba colour, std::string_view text) {
  ImGui::PushFont(ui::font_for(family, size));
  ImGui::PushStyleColor(ImGuiCol_Text, col(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// Wrapped at the window's edge, or at `wrap_x` (window-local) when given.
void wrapped(ui::FontFamily family, float size, ui::Rgba colour, std::string_view text, float wrap_x = 0) {
  ImGui::PushTextWrapPos(wrap_x);
  // The string display_text returns lives until text_at is done, so the view into it stays valid.
  text_at(family, size, colour, ui::display_text(text));
  ImGui::PopTextWrapPos();
}

// The icon in accent colour, then the title; 4 points after the row.
void section_heading(const ui::ThemePalette& p, char16_t glyph, const std::string& title) {
  text_at(ui::icon_font_family(), 16, p.accent, glyph_text(glyph));
  ImGui::SameLine(0, 6);
  text_at(ui::FontFamily::Semibold, 14.5f, p.text, title);
  ui::record_last_item(title);
  ImGui::Dummy(ImVec2(0, 4));
}

// Neutral leaves the switch and shares the final return, which also catches a value outside the
// enum.
ui::Rgba tone_colour(const ui::ThemePalette& p, Tone t) {
  switch (t) {
    case Tone::Success: return p.success;
    case Tone::Warning: return p.warning;
    case Tone::Danger: return p.danger;
    case Tone::Neutral: break;
  }
  return p.text_secondary;
}

// One card per method, side by side, wrapping when the pane is narrow.
void authentication_cards(const ui::ThemePalette& p, const std::vector<mail_headers::MethodVerdict>& methods) {
  // Right edge in screen coordinates, taken before the first card because each card moves the
  // cursor.
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (std::size_t i = 0; i < methods.size(); ++i) {
    const auto& m = methods[i];
    const VerdictCard card = verdict_card(m);
    const ui::Rgba c = tone_colour(p, card.tone);
    const ImVec2 label_sz = ui::text_size(ui::FontFamily::Semibold, 12, m.label);
    const ImVec2 verdict_sz = ui::text_size(ui::FontFamily::Semibold, 14, card.text);
    const ImVec2 details_sz = m.details.empty() ? ImVec2(0, 0) : ui::text_size(ui::FontFamily::Monospace, 11, m.details);
    // At least 170 points inside. A 40-point label and a 50-point verdict need 40 + 8 + 50 = 98,
    // so 170 is used, and the box is 194 wide with its 12-point margins.
    const float inner_w = std::max({170.f, label_sz.x + 8 + verdict_sz.x, details_sz.x});
    const float inner_h = std::max(label_sz.y, verdict_sz.y) + (m.details.empty() ? 0.f : details_sz.y + 2);
    const ImVec2 size(inner_w + 24, inner_h + 16);
    if (i > 0) {
      // SameLine moves the cursor to where the card would go, and only then can the fit be tested;
      // NewLine takes it back to a fresh row. With the edge at 600, a 194-point card starting at
      // 402 ends at 596 and stays, while one starting at 420 wraps. The first card never wraps,
      // however narrow the pane.
      ImGui::SameLine(0, 8);
      if (ImGui::GetCursorScreenPos().x + size.x > right) ImGui::NewLine();
    }
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Takes the card's space in the layout and serves as its hover target. The index in the ID
    // keeps two cards apart even if their labels match.
    ImGui::InvisibleButton(fmt::format("##auth_card{}", i).c_str(), size);
    ui::record_last_item(fmt::format("auth_card_{}", m.label));
    dl->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y), faded(c, 0.10).u32(), 8);
    dl->AddRect(at, ImVec2(at.x + size.x, at.y + size.y), faded(c, 0.6).u32(), 8);
    // The label and the verdict are centred on the taller of the two: a 12-point label beside a
    // 14-point verdict starts one point lower.
    const float row_h = std::max(label_sz.y, verdict_sz.y);
    ui::draw_text(dl, ui::FontFamily::Semibold, 12, ImVec2(at.x + 12, at.y + 8 + (row_h - label_sz.y) / 2),
                  p.text_secondary.u32(), m.label);
    ui::draw_text(dl, ui::FontFamily::Semibold, 14, ImVec2(at.x + 12 + label_sz.x + 8, at.y + 8 + (row_h - verdict_sz.y) / 2),
                  c.u32(), card.text);
    if (!m.details.empty())
      ui::draw_text(dl, ui::FontFamily::Monospace, 11, ImVec2(at.x + 12, at.y + 8 + row_h + 2), p.text.u32(), m.details);
    // Drawing through the draw list adds no item, so this still asks about the card's button. A
    // method without a verdict gets the text saying it was not evaluated.
    if (ImGui::IsItemHovered())
      ui::hover_text(m.verdict ? tr("The worst result any receiving server recorded for this method.")
                                        : tr("No Authentication-Results header recorded this method. That means it was "
                                             "not evaluated here - not that it passed."));
  }
}

// The hop table: #, FROM, BY, WITH, RECEIVED (UTC), DELAY.
void delivery_path_table(const ui::ThemePalette& p, const std::vector<mail_headers::TransportHop>& hops) {
  const float w = ImGui::GetContentRegionAvail().x;
  // What the five columns after "#" share; their fractions add up to 1. For w = 560, f is 500:
  // FROM starts at 48, BY at 203, WITH at 358, RECEIVED at 408 and DELAY at 498, ending at 548, 12
  // short of the edge. Below w = 120, f stays at 60, so no column shrinks to nothing.
  const float f = std::max(w - 60, 60.f);
  const float xs[] = {12, 48, 48 + 0.31f * f, 48 + 0.62f * f, 48 + 0.72f * f, 48 + 0.90f * f};
  const float ws[] = {36, 0.31f * f, 0.31f * f, 0.10f * f, 0.18f * f, 0.10f * f};
  const std::string heads[] = {"#", tr("FROM"), "BY", tr("WITH"), tr("RECEIVED (UTC)"), tr("DELAY")};
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 top = ImGui::GetCursorScreenPos();
  dl->AddRectFilled(top, ImVec2(top.x + w, top.y + 28), p.surface.u32(), 8, ImDrawFlags_RoundCornersTop);
  for (int c = 0; c < 6; ++c) {
    const ImVec2 sz = ui::text_size(ui::FontFamily::Proportional, 10.5f, heads[c]);
    ui::draw_text(dl, ui::FontFamily::Proportional, 10.5f, ImVec2(top.x + xs[c], top.y + (28 - sz.y) / 2),
                  p.text_secondary.u32(), ui::elided_text(heads[c], ui::FontFamily::Proportional, 10.5f, ws[c] - 4));
  }
  ImGui::Dummy(ImVec2(w, 28));
  // Read with the same index as hops, so hop_cells has to give one entry per hop in the same
  // order.
  const std::vector<HopCells> cells = hop_cells(hops);
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const auto& h = hops[i];
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const std::string hop_id = fmt::format("##hop{}", i);
    ImGui::InvisibleButton(hop_id.c_str(), ImVec2(w, 30));
    ui::record_last_item(hop_id);
    // The strings are only formatted while items are being recorded, which spares ordinary frames
    // the work.
    if (ui::item_record_active()) {
      // What the FROM and BY cells hold, whole (their drawn text may be cut).
      ui::record_item_rect(fmt::format("hop{}.from={}", i, h.from), ImVec2(at.x + xs[1], at.y), ImVec2(at.x + xs[1] + ws[1], at.y + 30));
      ui::record_item_rect(fmt::format("hop{}.by={}", i, h.by), ImVec2(at.x + xs[2], at.y), ImVec2(at.x + xs[2] + ws[2], at.y + 30));
    }
    // Every second row is tinted a few percent towards the text colour, so
    // the stripe keeps the text's contrast in the dark and the light theme.
    if (i % 2 == 1) dl->AddRectFilled(at, ImVec2(at.x + w, at.y + 30), ui::Rgba{p.text.r, p.text.g, p.text.b, 14}.u32());
    struct Cell {
      std::string text;
      ui::FontFamily family;
      float size;
      ui::Rgba colour;
    };
    // The order must match xs, ws and heads, which are read with the same column index.
    const Cell row[] = {
        {std::to_string(i + 1), ui::FontFamily::Proportional, 11.5f, p.text_secondary},
        {ui::display_text(h.from), ui::FontFamily::Monospace, 11, p.text},
        {ui::display_text(h.by), ui::FontFamily::Monospace, 11, p.text},
        {ui::display_text(h.with), ui::FontFamily::Monospace, 11, p.accent},
        {cells[i].received, ui::FontFamily::Monospace, 11, p.text},
        {cells[i].delay, ui::FontFamily::Proportional, 11.5f, cells[i].delay_warns ? p.warning : p.text_secondary},
    };
    for (int c = 0; c < 6; ++c) {
      if (row[c].text.empty()) continue;
      // Leaves 10 points between columns. With f at its least, 60, WITH is 6 wide and the
      // subtraction gives -4, so 8 is used instead.
      const std::string shown = ui::elided_text(row[c].text, row[c].family, row[c].size, std::max(ws[c] - 10, 8.f));
      const ImVec2 sz = ui::text_size(row[c].family, row[c].size, shown);
      ui::draw_text(dl, row[c].family, row[c].size, ImVec2(at.x + xs[c], at.y + (30 - sz.y) / 2), row[c].colour.u32(), shown);
    }
    // The hover shows the hop's raw text, including what the cells had to cut.
    if (ImGui::IsItemHovered()) ui::hover_text(ui::display_text(h.raw));
  }
}

// Uses the same severity_of that headers_tab_body sorts by, so a card's colour agrees with the
// section it appears in.
ui::Rgba severity_colour(const ui::ThemePalette& p, const mail_headers::StoredItem& f) {
  switch (mail_headers::severity_of(f)) {
    case mail_headers::ThreatSeverity::Critical: return p.danger;
    case mail_headers::ThreatSeverity::Warning: return p.warning;
    case mail_headers::ThreatSeverity::Info: break;
  }
  return p.text_secondary;
}

// A card as tall as its texts: they are laid out first (on the draw list's
// upper channel), then the frame is drawn under them.
void finding_card(const ui::ThemePalette& p, const mail_headers::StoredItem& f) {
  const ui::Rgba c = severity_colour(p, f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 top = ImGui::GetCursorScreenPos();
  // ImGui's draw list cannot nest splits, so nothing called before ChannelsMerge may split this
  // list again.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(top.x + 10, top.y + 6));
  // Window-local, as the wrap position requires, and measured after the 10-point indent: a
  // 400-point card wraps its text 380 points further right, leaving 10 on that side too.
  const float wrap_x = ImGui::GetCursorPosX() + std::max(width - 20, 40.f);
  // The group turns the kind, the detail and all flags into one item, whose rectangle gives the
  // card's height.
  ImGui::BeginGroup();
  text_at(ui::FontFamily::Semibold, 12.5f, c, ui::display_text(f.kind));
  ui::record_last_item(f.kind);
  wrapped(ui::FontFamily::Proportional, 12, p.text, f.detail, wrap_x);
  ui::record_last_item("finding_detail:" + f.detail);
  for (const auto& flag : f.flags) wrapped(ui::FontFamily::Proportional, 11, p.text_secondary, flag, wrap_x);
  ImGui::EndGroup();
  // Has to be read straight after EndGroup, before another item replaces the group as the last
  // one.
  const float bottom = ImGui::GetItemRectMax().y + 6;
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(top, ImVec2(top.x + width, bottom), faded(c, 0.08).u32(), 6);
  dl->AddRect(top, ImVec2(top.x + width, bottom), faded(c, 0.5).u32(), 6);
  dl->ChannelsMerge();
  // Returns to the card's left edge, as the texts were indented. The Dummy then makes the new
  // position count in the layout and leaves a gap before the next card.
  ImGui::SetCursorScreenPos(ImVec2(top.x, bottom));
  ImGui::Dummy(ImVec2(width, 4));
}

}  // namespace

// `summary` must have been made from `headers`: the cards, hops and key rows come from the former,
// the findings and the raw text from the latter. The block must outlive the call, since its text
// is only viewed here.
std::optional<std::string> headers_tab_body(const ui::ThemePalette& p, const mail_headers::HeaderSummary& summary,
                                            const mail_headers::HeaderBlock& headers, std::string_view sender_name,
                                            std::string_view sender_address, std::string_view message_key) {
  const std::string_view raw_headers = headers.text();
  std::optional<std::string> copied;
  // 1. Authentication.
  section_heading(p, kGlyphAuth, tr("Authentication"));
  authentication_cards(p, summary.methods);
  wrapped(ui::FontFamily::Proportional, 11, p.text_secondary,
          tr("As recorded by the receiving server. Nothing here re-checks a signature or queries DNS."));
  ImGui::Dummy(ImVec2(0, 12));
  // 2. Delivery path.
  section_heading(p, kGlyphPath, uicore::translate_fill("Delivery path  ({p0} hops, oldest first)",
                                                        {{"p0", std::to_string(summary.hops.size())}}));
  if (!summary.hops.empty()) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Grouped so that the border can be drawn around the table's real extent once all rows are
    // placed.
    ImGui::BeginGroup();
    delivery_path_table(p, summary.hops);
    ImGui::EndGroup();
    const ImVec2 end = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddRect(at, ImVec2(at.x + ImGui::GetItemRectSize().x, end.y), p.border.u32(), 8);
  } else {
    text_at(ui::FontFamily::Proportional, 12, p.text_secondary, tr("No Received headers."));
  }
  // 3. The offline analysis, with no internal domains.
  const std::string reply_to = first_field(summary, "Reply-To"), sender = first_field(summary, "Sender");
  const auto findings = mail_headers::analyze_message_headers(
      headers, {raw_headers, sender_name, sender_address, reply_to, sender}, {}, &uicore::translate);
  // Pointers into `findings`, which therefore must stay unchanged until the last card is drawn.
  std::vector<const mail_headers::StoredItem*> flagged, notes;
  // Info goes to the notes and everything else to the flagged list, each in the analysis' order.
  // Warning, Info, Critical, Info gives "Findings (2)" and two notes.
  for (const auto& f : findings)
    (mail_headers::severity_of(f) == mail_headers::ThreatSeverity::Info ? notes : flagged).push_back(&f);
  // 4. Findings.
  ImGui::Dummy(ImVec2(0, 12));
  section_heading(p, kGlyphFindings, uicore::translate_fill("Findings  ({p0})", {{"p0", std::to_string(flagged.size())}}));
  if (flagged.empty()) {
    text_at(ui::FontFamily::Proportional, 12, p.success, tr("Nothing in these headers was flagged."));
    ImGui::Dummy(ImVec2(0, 4));
  }
  for (std::size_t i = 0; i < flagged.size(); ++i) finding_card(p, *flagged[i]);
  // 5. Notes, closed at first.
  if (!notes.empty()) {
    ImGui::PushFont(ui::font_for(ui::FontFamily::Proportional, 12));
    ImGui::PushStyleColor(ImGuiCol_Text, col(p.text_secondary));
    const std::string title = uicore::translate_fill("{p0} notes on what was and was not checked",
                                                     {{"p0", std::to_string(notes.size())}});
    // ImGui takes the ID from "###" onwards, so a new count or language in the title does not
    // close the section.
    const bool open = ImGui::CollapsingHeader(fmt::format("{}###header_notes{}", title, message_key).c_str());
    ui::record_last_item("header_notes");
    // Popped before the cards are drawn, so the header's colour and font do not reach them.
    ImGui::PopStyleColor();
    ImGui::PopFont();
    if (open)
      for (std::size_t i = 0; i < notes.size(); ++i) finding_card(p, *notes[i]);
  }
  // 6. Key headers.
  ImGui::Dummy(ImVec2(0, 12));
  section_heading(p, kGlyphHeaders, tr("Key headers"));
  if (auto v = show_field_rows(p, key_header_rows(summary), "key_header_rows")) copied = std::move(v);
  // 7. All headers, with Copy all.
  ImGui::Dummy(ImVec2(0, 12));
  // Written out instead of calling section_heading, whose closing Dummy would become the last
  // item; the button has to measure and join the title itself.
  text_at(ui::icon_font_family(), 16, p.accent, glyph_text(kGlyphHeaders));
  ImGui::SameLine(0, 6);
  text_at(ui::FontFamily::Semibold, 14.5f, p.text,
          uicore::translate_fill("All headers  ({p0} fields)", {{"p0", std::to_string(summary.fields.size())}}));
  const std::string copy_label = glyph_text(kGlyphCopy) + "  " + tr("Copy all");
  // Beside the heading where the pane has room, else under it.
  const float heading_end = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + ImGui::GetScrollX();
  // The text plus the frame padding on both sides, which is the width ImGui gives the button.
  const float copy_w = ImGui::CalcTextSize(copy_label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
  // Both sides are window-local. A heading ending at 180 and a 110-point button need 180 + 12 +
  // 110 = 302; with less, SameLine is skipped and the button falls to the next line.
  if (heading_end + 12 + copy_w <= ImGui::GetWindowContentRegionMax().x) ImGui::SameLine(0, 12);
  // Copies the block itself, not the text prepared for display.
  if (ImGui::Button((copy_label + "##copy_all_headers").c_str())) copied = std::string(raw_headers);
  ui::record_last_item("Copy all");
  if (ImGui::IsItemHovered()) ui::hover_text(tr("Copy the header block exactly as stored."));
  ImGui::Dummy(ImVec2(0, 4));
  // 8. Parse notes.
  for (const auto& n : summary.notes) wrapped(ui::FontFamily::Proportional, 11.5f, p.warning, n);
  // 9. The block as stored, read-only.
  ImGui::PushStyleColor(ImGuiCol_FrameBg, col(p.bg));
  ImGui::PushStyleColor(ImGuiCol_Border, col(p.border));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 10));
  ImGui::PushFont(ui::font_for(ui::FontFamily::Monospace, 12));
  // The text box edits a std::string, so it cannot take the view directly; being static, the copy
  // is not rebuilt each frame.
  static std::string shown;  // a read-only copy for the text box (one Headers tab is drawn at a time)
  // The sizes are compared first, so a block of another length is noticed without reading its
  // text.
  if (shown.size() != raw_headers.size() || shown != raw_headers) shown.assign(raw_headers);
  // One more than the line breaks: "A: 1\nB: 2" has one break and two lines.
  const float lines = static_cast<float>(std::count(shown.begin(), shown.end(), '\n') + 1);
  // The 24 covers the 10-point padding above and below, with 4 to spare. At a line height of 14,
  // two lines give 52, and beyond 284 lines the 4000 cap holds and the box scrolls.
  const float h = std::min(lines * ImGui::GetTextLineHeight() + 24, 4000.f);
  ImGui::InputTextMultiline("##raw_headers_box", &shown, ImVec2(-1, h), ImGuiInputTextFlags_ReadOnly);
  ImGui::PopFont();
  // The counts must equal the pushes above, three style variables and two colours, or the styles
  // leak into whatever is drawn next.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  return copied;
}

}  // namespace halvoren::reading_pane
