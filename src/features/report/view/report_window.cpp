/*
 * Draws the report window with Dear ImGui and returns what the user asked for in that frame.
 * report_window_frame picks one of two bodies: the set-up steps beside a preview or summary, or
 * the progress of a job. The drawing functions take the state by const reference and write clicks
 * into PendingChoices or ProgressIntents, so a choice shows only once the caller has applied it
 * and draws again. A Look made from the theme at the start of the frame is passed down for the
 * colours. Most text is drawn straight to a draw list, so layout depends on the Dummy items and
 * cursor moves that follow it.
 */
#include "src/features/report/view/report_window.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "lib/ui/fonts.hpp"
#include "lib/ui/icons.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/report/core/preview.hpp"

namespace halvoren::report_feature {

namespace {

using ui::FontFamily;
using ui::Rgba;
using uicore::translatable;

std::string tr(std::string_view key) { return std::string(uicore::translate(key)); }

// Scales the alpha the colour already has: 255 at strength 0.5 gives 127.5, stored as 127. The
// clamp comes before the cast because converting an out-of-range float to uint8_t is undefined.
Rgba faded(Rgba c, float strength) {
  c.a = static_cast<std::uint8_t>(std::clamp(c.a * strength, 0.f, 255.f));
  return c;
}

// The roles the window paints with, from the theme palette.
struct Look {
  Rgba window, card, border, accent, accent_bg, title, primary, muted, neutral, hover, success, warning, danger;
};

// The initialiser is positional, so its order must follow the fields of Look exactly; every field
// has the same type, and a swap would compile and only show as wrong colours. title and primary
// both take the palette's text colour.
Look look_of(const ui::ThemePalette& p) {
  return {p.bg,      p.surface,        p.border,    p.accent,  p.accent_soft, p.text,   p.text,
          p.text_secondary, p.text_faint, p.surface_raised, p.success, p.warning, p.danger};
}

// Shows the tooltip with no hover test; the caller has already decided. preview needs this for a
// row, where the last ImGui item is by then the remove button and not the row.
void tooltip_now(std::string_view text) {
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

// Tests the last submitted item, so the call must come right after the widget it explains, before
// a Dummy, SameLine or another button. AllowWhenDisabled keeps the explanation available on a
// disabled item too.
void hover_text(std::string_view text) {
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

// Draws at the cursor, then submits a Dummy of the measured size so that the layout moves on. That
// Dummy becomes the last item, which lets a caller record the text's rectangle afterwards. A wrap
// of 0 means one unwrapped line; text_size is given -1 for the same thing.
void text_at(FontFamily f, float size, Rgba colour, std::string_view text, float wrap = 0.f) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 sz = ui::text_size(f, size, text, wrap > 0 ? wrap : -1.f);
  ui::draw_text(dl, f, size, pos, ui::col(colour), text, wrap);
  ImGui::Dummy(ImVec2(std::max(sz.x, 1.f), sz.y));
}

// One selectable card of the scope and format steps.
bool choice_card(const Look& l, const char* id, bool selected, bool enabled, std::string_view title,
                 std::string_view description) {
  // The width is the item width step_frame pushed, so a card drawn outside such a frame would take
  // ImGui's default. The text is indented 34 and keeps 12 free on the right, together the 46 taken
  // off for wrapping: a card 352 wide wraps its description at 306.
  const float w = std::max(ImGui::CalcItemWidth(), 60.f);
  const float wrap = std::max(w - 46.f, 20.f);
  const ImVec2 dsz = ui::text_size(FontFamily::Proportional, 11.5f, description, wrap);
  // The description starts 28 below the top and keeps 10 below its last line.
  const float h = dsz.y + 38.f;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // One invisible button covers the whole card and reserves its space; everything after it is
  // painted over that rectangle through the draw list. The button is submitted for a disabled card
  // as well, so hover and press are filtered by `enabled` further down.
  const bool pressed = ImGui::InvisibleButton(id, ImVec2(w, h));
  ui::record_last_item(id);
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 max(pos.x + w, pos.y + h);
  const float alpha = enabled ? 1.f : 0.5f;
  if (selected) {
    dl->AddRectFilled(pos, max, ui::col(faded(l.accent_bg, alpha)), 8);
    dl->AddRect(pos, max, ui::col(faded(l.accent, alpha)), 8, 0, 1.5f);
  } else {
    // The hover colour appears only on an enabled card that is not selected; a selected one keeps
    // its accent fill.
    dl->AddRectFilled(pos, max, ui::col(enabled && hovered ? l.hover : l.window), 8);
    dl->AddRect(pos, max, ui::col(faded(l.border, alpha)), 8, 0, 1.f);
  }
  const ImVec2 radio(pos.x + 18, pos.y + 17);
  dl->AddCircle(radio, 7, ui::col(faded(selected ? l.accent : l.border, alpha)), 20, 1.5f);
  if (selected) dl->AddCircleFilled(radio, 3.5f, ui::col(faded(l.accent, alpha)), 16);
  ui::draw_text(dl, FontFamily::Semibold, 13.5f, ImVec2(pos.x + 34, pos.y + 10),
                ui::col(enabled ? l.title : l.neutral), title);
  ui::draw_text(dl, FontFamily::Proportional, 11.5f, ImVec2(pos.x + 34, pos.y + 28), ui::col(faded(l.muted, alpha)),
                description, wrap);
  // The description gets its own recorded rectangle under the card's id plus ":description", since
  // it is painted text and not an ImGui item that record_last_item could pick up.
  ui::record_item_rect(std::string(id) + ":description", ImVec2(pos.x + 34, pos.y + 28),
                       ImVec2(pos.x + 34 + dsz.x, pos.y + 28 + dsz.y));
  if (enabled && hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ImGui::Dummy(ImVec2(0, 4));
  // A press on a disabled card ends here: the button reported it, but the caller sees false and
  // sets no choice.
  return pressed && enabled;
}

// One numbered step: the badge, the title and the step's content.
template <class F>
void step_frame(const Look& l, const std::string& number, std::string_view title, F content) {
  // The card's height is known only after its content is laid out, yet its background must lie
  // beneath. So the content is drawn into channel 1, the background into channel 0 afterwards, and
  // the merge puts channel 0 first. ImGui does not support nested splits, so `content` must not
  // split this same draw list.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(start.x + 14, start.y + 14));
  // The group turns the badge, title and content into one item, whose rectangle gives the card's
  // bottom edge below.
  ImGui::BeginGroup();
  // The inner width is the card's less 14 on both sides; 380 gives 352. It reaches the content in
  // two ways: as the pushed item width, which choice_card reads, and as the argument of `content`,
  // which options_step uses for wrapping.
  ImGui::PushItemWidth(w - 28);
  {
    const ImVec2 b = ImGui::GetCursorScreenPos();
    dl->AddCircleFilled(ImVec2(b.x + 11, b.y + 11), 11, ui::col(l.accent_bg), 24);
    const ImVec2 ns = ui::text_size(FontFamily::Semibold, 12, number);
    ui::draw_text(dl, FontFamily::Semibold, 12, ImVec2(b.x + 11 - ns.x / 2, b.y + 11 - ns.y / 2), ui::col(l.accent),
                  number);
    const ImVec2 ts = ui::text_size(FontFamily::Semibold, 14, title);
    ui::draw_text(dl, FontFamily::Semibold, 14, ImVec2(b.x + 30, b.y + 11 - ts.y / 2), ui::col(l.title), title);
    // Reserves the 22-high line for the badge (radius 11) and the title, which were only painted
    // and take no layout space themselves.
    ImGui::Dummy(ImVec2(w - 28, 22));
    ImGui::Dummy(ImVec2(0, 6));
    content(w - 28);
  }
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  // Must be read straight after EndGroup, while the group is still the last item. The 14 added
  // matches the padding at the top.
  const ImVec2 end(start.x + w, ImGui::GetItemRectMax().y + 14);
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(start, end, ui::col(l.card), 10);
  dl->AddRect(start, end, ui::col(l.border), 10, 0, 1);
  dl->ChannelsMerge();
  // Moves the cursor from the padded content back to the card's left edge and bottom; the Dummy
  // then leaves a gap of 10 before the next step.
  ImGui::SetCursorScreenPos(ImVec2(start.x, end.y));
  ImGui::Dummy(ImVec2(w, 10));
}

// Edits a local copy, so `value` stays as the state has it. changed_to is written only in the
// frame of a toggle, when the function also returns true; otherwise it keeps its old content and
// must not be read as the box's value.
bool option_box(const Look& l, const char* id, std::string_view label, std::string_view explanation, bool value,
                float width, bool& changed_to) {
  bool v = value;
  bool changed = false;
  {
    ui::FontScope fs(FontFamily::Proportional, 13);
    ImGui::PushID(id);
    changed = ImGui::Checkbox(std::string(label).c_str(), &v);
    ImGui::PopID();
  }
  ui::record_last_item(id);
  text_at(FontFamily::Proportional, 11.5f, l.muted, explanation, width);
  ImGui::Dummy(ImVec2(0, 8));
  if (changed) changed_to = v;
  return changed;
}

std::string count_text(std::uint64_t n, std::string_view one, std::string_view many) {
  return uicore::translate_count(n, one, many);
}

// Sets out.scope only when a card is pressed. The marked card is enabled by in.marked_count, while
// its radio mark follows s.scope, so it can be drawn both selected and disabled when the scope is
// MarkedOnly and the count is 0.
void scope_step(const Look& l, const ReportWindowState& s, const ReportViewInputs& in, PendingChoices& out) {
  const std::string marked_title =
      uicore::translate_fill(translatable("Marked emails ({n})"), {{"n", std::to_string(in.marked_count)}});
  // Zero has its own sentence, which tells the user how to mark something, and so never reaches
  // the one/many choice of count_text.
  const std::string marked_desc =
      in.marked_count > 0
          ? count_text(in.marked_count, translatable("The email you marked, with its full forensic detail."),
                       translatable("The {n} emails you marked, each with its full forensic detail."))
          : tr(translatable("Nothing is marked yet. Mark emails in the list, a search or MARKED first."));
  if (choice_card(l, "report_card_marked", s.scope == ReportScope::MarkedOnly, in.marked_count > 0, marked_title,
                  marked_desc))
    out.scope = ReportScope::MarkedOnly;
  if (choice_card(l, "report_card_whole", s.scope == ReportScope::WholeArchive, true, tr(translatable("Whole archive")),
                  count_text(in.folder_count, translatable("Every message in the one folder, in one searchable PDF."),
                             translatable("Every message in all {n} folders in one searchable PDF."))))
    out.scope = ReportScope::WholeArchive;
  if (choice_card(l, "report_card_per_folder", s.scope == ReportScope::PerFolder, true,
                  tr(translatable("One report per folder")),
                  count_text(in.folder_count, translatable("One PDF, named after its folder. An empty folder is skipped."),
                             translatable("{n} PDFs, each named after its folder. Empty folders are skipped."))))
    out.scope = ReportScope::PerFolder;
}

void format_step(const Look& l, const ReportWindowState& s, PendingChoices& out) {
  // Outside the marked scope there is one card, drawn as selected whatever s.format holds. Drawing
  // it leaves s.format alone; only a press puts Pdf into the pending choices.
  if (s.scope != ReportScope::MarkedOnly) {
    if (choice_card(l, "report_format_searchable", true, true, tr(translatable("Searchable PDF")),
                    tr(translatable("Archive and per-folder reports are written as PDF, searchable with Ctrl+F."))))
      out.format = ReportFormat::Pdf;
    return;
  }
  struct Card {
    const char* id;
    std::string_view title, description;
    ReportFormat f;
  };
  // The table is built at compile time and holds the untranslated keys. tr looks them up on each
  // draw, so the words follow the current language; storing translated text here would freeze it.
  static constexpr Card kCards[] = {
      {"report_format_pdf", translatable("PDF"), translatable("Court-ready and not editable. What you hand to counsel."),
       ReportFormat::Pdf},
      {"report_format_csv", translatable("CSV"), translatable("One row per email for Excel, Numbers or scripts."),
       ReportFormat::Csv},
      {"report_format_json", translatable("JSON"),
       translatable("Machine-readable, for review platforms and SIEM ingest."), ReportFormat::Json},
      {"report_format_all", translatable("All three"), translatable("PDF, CSV and JSON side by side, from the same data."),
       ReportFormat::AllFormats},
  };
  for (const Card& c : kCards)
    if (choice_card(l, c.id, s.format == c.f, true, tr(c.title), tr(c.description))) out.format = c.f;
}

void options_step(const Look& l, const ReportWindowState& s, float width, PendingChoices& out) {
  // Both boxes can share this variable because option_box returns true only after writing it, and
  // the value is read only in that case.
  bool v = false;
  if (option_box(l, "report_opt_headers", tr(translatable("Full internet headers with each message")),
                 tr(translatable("The complete Received chain, Message-ID and Authentication-Results after each body. "
                                 "Turn it on when a report may be challenged on who sent a message, and when. A "
                                 "message without headers says NOT AVAILABLE rather than being skipped.")),
                 s.options.full_headers, width, v))
    out.full_headers = v;
  if (option_box(l, "report_opt_attachments", tr(translatable("Include attachments")),
                 tr(translatable("PDF attachments and images are reproduced in the report after their message. Every "
                                 "attachment is also saved in a folder beside the report, named by its exhibit "
                                 "number, with a manifest of SHA-256 hashes. Off, each attachment is still listed "
                                 "with its size and hash.")),
                 s.options.include_attachments, width, v))
    out.include_attachments = v;
}

// Lays the row out from the right: button widths come from the translated labels with a minimum of
// 170 and 90, and the title and subtitle are elided to the rest. For a width of 1000 and short
// labels the buttons start at 1000 - 170 - 8 - 90 = 732 and the title gets 732 - 60 - 12 = 660.
void header_row(const Look& l, const ReportWindowState& s, PendingChoices& out) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  dl->AddRectFilled(start, ImVec2(start.x + 46, start.y + 46), ui::col(l.accent_bg), 12);
  const std::string glyph = ui::icon_utf8(0xE40A);
  const ImVec2 gs = ui::text_size(ui::icon_font_family(), 22, glyph);
  ui::draw_text(dl, ui::icon_font_family(), 22, ImVec2(start.x + 23 - gs.x / 2, start.y + 23 - gs.y / 2),
                ui::col(l.accent), glyph);
  const std::string source_label =
      s.source_path.has_filename() ? s.source_path.filename().string() : std::string();
  // The buttons first, right-aligned; the title fills what is left.
  struct Gen {
    std::string_view label, hover;
  };
  // The label and hover text follow the scope; the click itself sets the same out.generate in each
  // case.
  const Gen gen = s.scope == ReportScope::MarkedOnly
                      ? Gen{translatable("Generate & open"),
                            translatable("Choose where to save, then the report opens in your default viewer.")}
                  : s.scope == ReportScope::WholeArchive
                      ? Gen{translatable("Generate archive PDF"),
                            translatable("Choose a save path; every message in the archive goes into one searchable PDF.")}
                      : Gen{translatable("Generate folder PDFs"),
                            translatable("Choose a folder; one PDF is written per mail folder, named after it.")};
  const std::vector<ui::StyledRun> gen_runs = {{tr(gen.label), FontFamily::Semibold, 13, l.window, true}};
  const std::vector<ui::StyledRun> cancel_runs = {{tr(translatable("Cancel")), FontFamily::Proportional, 13, l.title}};
  const float gen_w = std::max(170.f, ui::runs_size(gen_runs).x + 24);
  const float cancel_w = std::max(90.f, ui::runs_size(cancel_runs).x + 24);
  const float buttons_x = start.x + width - gen_w - 8 - cancel_w;
  const float title_w = std::max(buttons_x - (start.x + 60) - 12, 80.f);
  ui::draw_text(dl, FontFamily::Semibold, 22, ImVec2(start.x + 60, start.y), ui::col(l.title),
                ui::elided_text(tr(translatable("Generate forensic report")), FontFamily::Semibold, 22, title_w));
  const std::string subtitle = uicore::translate_fill(
      translatable("{source_label}  ·  SHA-256 per message, sender attribution, SPF/DKIM/DMARC and a chain-of-custody "
                   "record"),
      {{"source_label", source_label}});
  ui::draw_text(dl, FontFamily::Proportional, 12.5f, ImVec2(start.x + 60, start.y + 30), ui::col(l.muted),
                ui::elided_text(subtitle, FontFamily::Proportional, 12.5f, title_w));
  ImGui::SetCursorScreenPos(ImVec2(buttons_x, start.y + 5));
  // Only the marked scope needs messages in the list. This looks at s.messages, the rows of the
  // preview, and not at in.marked_count, which enables the scope card. The archive scopes do not
  // use that list here and stay enabled when it is empty.
  const bool gen_enabled = s.scope != ReportScope::MarkedOnly || !s.messages.empty();
  if (ui::framed_button("report_generate", gen_runs, l.accent, l.accent, 1, ImVec2(gen_w, 36), 8, gen_enabled).clicked)
    out.generate = true;
  // Belongs to the generate button, so it has to stay ahead of the cancel button.
  hover_text(tr(gen.hover));
  ImGui::SameLine(0, 8);
  if (ui::framed_button("report_cancel", cancel_runs, l.card, l.border, 1, ImVec2(cancel_w, 36), 8).clicked)
    out.close = true;
  // Puts the cursor at a fixed 58 below the start, 12 under the 46-high icon tile, whatever height
  // the buttons took.
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + 58));
}

// Stands in for the preview when the scope is not MarkedOnly. `height` is the inner height of the
// right-hand card; a fifth of it is left empty above the icon.
void archive_summary(const Look& l, const ReportWindowState& s, const ReportViewInputs& in, float height) {
  ImGui::Dummy(ImVec2(0, height / 5));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  dl->AddRectFilled(at, ImVec2(at.x + 64, at.y + 64), ui::col(l.accent_bg), 32);
  const std::string glyph = ui::icon_utf8(0xE24A);
  const ImVec2 gs = ui::text_size(ui::icon_font_family(), 28, glyph);
  ui::draw_text(dl, ui::icon_font_family(), 28, ImVec2(at.x + 32 - gs.x / 2, at.y + 32 - gs.y / 2), ui::col(l.accent),
                glyph);
  ImGui::Dummy(ImVec2(64, 64));
  ImGui::Dummy(ImVec2(0, 12));
  const float wrap = std::max(ImGui::GetContentRegionAvail().x, 50.f);
  const bool whole = s.scope == ReportScope::WholeArchive;
  text_at(FontFamily::Semibold, 19, l.title,
          tr(whole ? translatable("The whole archive, in one PDF") : translatable("One PDF for every folder")), wrap);
  ImGui::Dummy(ImVec2(0, 6));
  const std::string body = uicore::translate_fill(
      whole ? translatable("Every message in all {folder_count} folders is read and written into one searchable "
                           "PDF.\nYou choose where it is saved; progress shows here and you can keep working.")
            : translatable("Each of the {folder_count} folders becomes its own PDF, named after the folder.\nYou "
                           "choose the output folder; empty folders are skipped."),
      {{"folder_count", std::to_string(in.folder_count)}});
  text_at(FontFamily::Proportional, 13, l.muted, body, wrap);
  // Both records refer to the Dummy that text_at submitted for the body, so they must precede the
  // next Dummy. The second id carries the text itself and is put together only while recording is
  // active.
  ui::record_last_item("report_scope_summary");
  if (ui::item_record_active()) ui::record_last_item("report_scope_summary:" + body);
  ImGui::Dummy(ImVec2(0, 10));
  text_at(FontFamily::Monospace, 11, l.primary, ui::display_text(s.source_path.string()), wrap);
}

Rgba dot_colour(const Look& l, DotRole r) {
  switch (r) {
    case DotRole::Success: return l.success;
    case DotRole::Danger: return l.danger;
    case DotRole::Warning: return l.warning;
    // Any role without a case of its own gets the neutral colour.
    default: return l.neutral;
  }
}

// Draws the heading and column titles outside the scrolling child, so they stay in place while the
// rows move. The row offsets repeat those of preview_columns in numbers: the hash title sits at W
// - 120 + 8 and the hash text at rw - 112. A change to one needs the same change to the other.
void preview(const Look& l, const ReportWindowState& s, PendingChoices& out) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float W = ImGui::GetContentRegionAvail().x;
  {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const std::string heading = tr(translatable("In this report"));
    ui::draw_text(dl, FontFamily::Semibold, 15, at, ui::col(l.title), heading);
    const ImVec2 hs = ui::text_size(FontFamily::Semibold, 15, heading);
    ImGui::SetCursorScreenPos(ImVec2(at.x + hs.x + 8, at.y + 1));
    ui::heading_chip(uicore::format_thousands(s.messages.size()), l.accent, l.accent_bg);
    const std::string hint = tr(translatable("Removing an email here also unmarks it"));
    const ImVec2 hint_size = ui::text_size(FontFamily::Proportional, 11.5f, hint);
    ui::draw_text(dl, FontFamily::Proportional, 11.5f, ImVec2(at.x + W - hint_size.x, at.y + 3), ui::col(l.muted), hint);
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + std::max(hs.y, 20.f)));
    ImGui::Dummy(ImVec2(0, 6));
  }
  const PreviewColumns c = preview_columns(W);
  {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    struct H {
      std::string_view label;
      float x;
    };
    const H heads[] = {{translatable("DATE"), 0},
                       {translatable("FROM"), c.from},
                       {translatable("SUBJECT"), c.subject},
                       {translatable("SPF DKIM DMARC"), c.verdicts},
                       {translatable("SHA-256"), c.hash}};
    for (const H& h : heads) {
      const std::string t = tr(h.label);
      const ImVec2 ts = ui::text_size(FontFamily::Proportional, 11, t);
      ui::draw_text(dl, FontFamily::Proportional, 11, ImVec2(at.x + h.x + 8, at.y + 13 - ts.y / 2), ui::col(l.muted), t);
    }
    dl->AddLine(ImVec2(at.x, at.y + 26), ImVec2(at.x + W, at.y + 26), ui::col(l.border), 1);
    ImGui::Dummy(ImVec2(W, 26));
  }
  ImGui::BeginChild("##report_rows", ImVec2(W, 0), false);
  // The pitch of a row is its 38 plus the item spacing that ImGui adds after the closing Dummy, 42
  // for a spacing of 4. The clipper computes the visible range and scroll height from this number,
  // so it must equal what a row really advances.
  const float row_h = 38 + ImGui::GetStyle().ItemSpacing.y;
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(s.messages.size()), row_h);
  // Only the rows in view are submitted, which keeps a long list cheap. Nothing in the loop may
  // therefore count on having visited the other rows.
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const report::ReportMessage& m = s.messages[static_cast<std::size_t>(i)];
      ImDrawList* rdl = ImGui::GetWindowDrawList();
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const float rw = ImGui::GetContentRegionAvail().x;
      // Keeps the "report_remove" buttons apart, as they share one name across the rows.
      ImGui::PushID(i);
      // The row itself takes no clicks: its remove control does.
      ImGui::Dummy(ImVec2(rw, 38));
      // Tests the rectangle and not an item, so the row stays highlighted while the pointer is on
      // its remove control. IsWindowHovered rules out a pointer that is over another window or
      // outside the visible child.
      const bool row_hovered =
          ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(at, ImVec2(at.x + rw, at.y + 38));
      ui::record_last_item("report_row_" + std::to_string(i));
      const float cy = at.y + 19;
      if (row_hovered) rdl->AddRectFilled(at, ImVec2(at.x + rw, at.y + 38), ui::col(l.hover));
      else if (i % 2 == 1) rdl->AddRectFilled(at, ImVec2(at.x + rw, at.y + 38), ui::col(faded(l.window, 0.45f)));
      ui::elide_text_to_width(rdl, at.x + 8, cy, m.date, FontFamily::Monospace, 11, l.muted, 180, false);
      // The sender starts at 198 and may run c.subject - 200 wide, ending 10 before the subject
      // text at c.subject + 8. The subject in turn ends at rw - 242, 20 before the centre of the
      // first dot. The lower limit of 10 keeps both widths positive in a narrow window.
      ui::elide_text_to_width(rdl, at.x + 198, cy, preview_sender(m), FontFamily::Proportional, 13, l.title,
                              std::max(c.subject - 200, 10.f), false);
      ui::elide_text_to_width(rdl, at.x + c.subject + 8, cy, preview_subject(m), FontFamily::Proportional, 13, l.title,
                              std::max(rw - 250 - c.subject, 10.f), false);
      const std::string_view words[] = {"SPF", "DKIM", "DMARC"};
      const float dots[] = {rw - 222, rw - 186, rw - 150};
      for (int k = 0; k < 3; ++k)
        rdl->AddCircleFilled(ImVec2(at.x + dots[k], cy), 4, ui::col(dot_colour(l, verdict_dot(m.auth, words[k]))), 12);
      // Shows the first 12 characters of the hash; substr from 0 also accepts a shorter or empty
      // string.
      ui::elide_text_to_width(rdl, at.x + rw - 112, cy, m.sha256.substr(0, 12), FontFamily::Monospace, 11, l.muted, 84,
                              false);
      // The remove control, centred 16 points left of the row's right edge.
      ImGui::SetCursorScreenPos(ImVec2(at.x + rw - 28, cy - 12));
      const bool remove = ImGui::InvisibleButton("report_remove", ImVec2(24, 24));
      ui::record_last_item("report_remove_" + std::to_string(i));
      const bool rm_hovered = ImGui::IsItemHovered();
      if (rm_hovered)
        rdl->AddRectFilled(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), ui::col(faded(l.danger, 0.18f)), 4);
      const std::string g = ui::icon_utf8(ui::icon::kTrash);
      const ImVec2 gs = ui::text_size(ui::icon_font_family(), 14, g);
      ui::draw_text(rdl, ui::icon_font_family(), 14, ImVec2(at.x + rw - 16 - gs.x / 2, cy - gs.y / 2),
                    ui::col(rm_hovered ? l.danger : l.muted), g);
      // Only one tooltip is shown: the remove control's wins over the row's, although the pointer
      // is inside both rectangles.
      if (rm_hovered) hover_text(tr(translatable("Remove from this report and unmark")));
      else if (row_hovered) {
        tooltip_now(preview_tooltip(m));
        ui::record_item_rect("report_row_tooltip", at, ImVec2(at.x + rw, at.y + 38));
      }
      // Takes the first removal of the frame and reports it as an index into s.messages as drawn
      // now. The list is not changed here, so the remaining rows keep their indices; the caller
      // must use the index before altering the list.
      if (remove && !out.remove) out.remove = static_cast<std::size_t>(i);
      // The remove control left the cursor near the right edge. It goes back to the row's lower
      // left, and the empty Dummy submits an item there, which adds the spacing that row_h counts
      // on.
      ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + 38));
      ImGui::Dummy(ImVec2(0, 0));
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
}

void steps_body(const Look& l, const ReportWindowState& s, const ReportViewInputs& in, PendingChoices& out) {
  header_row(l, s, out);
  ImVec2 avail = ImGui::GetContentRegionAvail();
  avail.y = std::max(avail.y - 14, 100.f);  // the window itself never scrolls
  // The steps take 38% of the width up to 380: 900 gives 342, while 1200 would give 456 and is
  // held at 380. The right card gets the rest less the gap of 14.
  const float left_w = std::min(avail.x * 0.38f, 380.f);
  ImGui::BeginChild("##report_steps", ImVec2(left_w, avail.y), false, ImGuiWindowFlags_NoBackground);
  // The numbers are given out as the steps are drawn. Without an open archive the scope step is
  // left out, and Format becomes 1 and Options 2.
  int n = 1;
  if (in.archive_open)
    step_frame(l, std::to_string(n++), tr(translatable("What to include")), [&](float) { scope_step(l, s, in, out); });
  step_frame(l, std::to_string(n++), tr(translatable("Format")), [&](float) { format_step(l, s, out); });
  step_frame(l, std::to_string(n++), tr(translatable("Options")), [&](float w) { options_step(l, s, w, out); });
  ImGui::EndChild();
  ImGui::SameLine(0, 14);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float right_w = std::max(avail.x - left_w - 14, 50.f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The card is painted on the parent's draw list before the child begins. The child is inset by
  // 16 on all sides and has no background of its own, so the card shows through.
  dl->AddRectFilled(at, ImVec2(at.x + right_w, at.y + avail.y), ui::col(l.card), 10);
  dl->AddRect(at, ImVec2(at.x + right_w, at.y + avail.y), ui::col(l.border), 10, 0, 1);
  ImGui::SetCursorScreenPos(ImVec2(at.x + 16, at.y + 16));
  ImGui::BeginChild("##report_right", ImVec2(right_w - 32, avail.y - 32), false, ImGuiWindowFlags_NoBackground);
  if (s.scope == ReportScope::MarkedOnly) preview(l, s, out);
  else archive_summary(l, s, in, avail.y - 32);
  ImGui::EndChild();
}

// Reads the job and reports three wishes: close the window, cancel the job, or open a written
// file. It stops nothing itself; the caller acts on the intents.
void progress_body(const Look& l, const ReportJobState& job, ProgressIntents& out) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float W = ImGui::GetContentRegionAvail().x;
  {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const std::string title = tr(job.scope == ReportScope::PerFolder ? translatable("GENERATING PER-FOLDER REPORTS")
                                                                     : translatable("GENERATING WHOLE-ARCHIVE REPORT"));
    ui::draw_text(dl, FontFamily::Semibold, 13, ImVec2(at.x, at.y + 4), ui::col(l.accent), title);
    ImGui::SetCursorScreenPos(ImVec2(at.x + W - 28, at.y));
    const std::vector<ui::StyledRun> x = {ui::icon_rich_text(ui::icon::kClose, l.muted, 15)};
    if (ui::framed_button("report_progress_close_icon", x, Rgba{0, 0, 0, 0}, Rgba{0, 0, 0, 0}, 0, ImVec2(28, 22), 4)
            .clicked)
      out.close = true;
    // Before the job has finished, closing means stopping it, and the text warns of that. The
    // click sets the same out.close in both cases, so the caller must look at the job's state to
    // tell them apart.
    hover_text(job.finished ? tr(translatable("Close"))
                            : tr(translatable("Closing stops the job; files already written stay.")));
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + 24));
  }
  ImGui::Dummy(ImVec2(0, 12));
  {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float h = 26;
    dl->AddRectFilled(at, ImVec2(at.x + W, at.y + h), ui::col(l.card), 6);
    dl->AddRect(at, ImVec2(at.x + W, at.y + h), ui::col(l.border), 6);
    const float f = job_fraction(job);
    // The fill is laid over the empty bar in proportion to the job: 0.25 of a width of 1000 paints
    // 250. At 0 it is skipped altogether.
    if (f > 0) dl->AddRectFilled(at, ImVec2(at.x + W * f, at.y + h), ui::col(faded(l.accent, 0.55f)), 6);
    const std::string status = job.status.text();
    const ImVec2 ts = ui::text_size(FontFamily::Proportional, 11.5f, status);
    ui::draw_text(dl, FontFamily::Proportional, 11.5f, ImVec2(at.x + (W - ts.x) / 2, at.y + (h - ts.y) / 2),
                  ui::col(l.title), ui::elided_text(status, FontFamily::Proportional, 11.5f, W - 16));
    ImGui::Dummy(ImVec2(W, h));
    ui::record_last_item("report_progress_bar");
  }
  ImGui::Dummy(ImVec2(0, 12));
  text_at(FontFamily::Semibold, 11, l.muted, tr(translatable("FILES WRITTEN")));
  ImGui::Dummy(ImVec2(0, 4));
  // Allows 18 per file plus 8, between 20 and 220: no files give 20, three give 62, and twelve
  // would give 224 and are held at 220. Beyond that the child scrolls.
  const float list_h = std::min(220.f, std::max(20.f, 18.f * static_cast<float>(job.files.size()) + 8));
  ImGui::BeginChild("##report_files", ImVec2(W, list_h), false);
  if (job.files.empty()) text_at(FontFamily::Proportional, 11, l.muted, tr(translatable("(none yet)")));
  for (std::size_t i = 0; i < job.files.size(); ++i) {
    const std::string shown = ui::display_text(job.files[i].string());
    ImGui::PushID(static_cast<int>(i));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 ts = ui::text_size(FontFamily::Monospace, 11, shown);
    // The button supplies the click area and the path is painted over it. ImGui asserts on a
    // zero-sized invisible button, hence the minimum width of 1. PushID above separates the rows,
    // which all use the id "file".
    if (ImGui::InvisibleButton("file", ImVec2(std::max(ts.x, 1.f), ts.y + 2))) out.open = job.files[i];
    ui::record_last_item("report_file_" + std::to_string(i));
    ui::draw_text(ImGui::GetWindowDrawList(), FontFamily::Monospace, 11, at, ui::col(l.accent), shown);
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    hover_text(tr(translatable("Open this file")));
    ImGui::PopID();
  }
  ImGui::EndChild();
  ImGui::Dummy(ImVec2(0, 10));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 8));
  // A finished job offers CLOSE; a running one offers CANCEL, which sets only out.cancel and
  // leaves the window open. The button is passed as disabled once cancel_requested is set, while
  // the job winds down.
  if (job.finished) {
    const std::vector<ui::StyledRun> r = {{tr(translatable("CLOSE")), FontFamily::Semibold, 12.5f, l.title, true}};
    if (ui::framed_button("report_progress_close", r, l.card, l.border, 1, ImVec2(110, 32), 8).clicked) out.close = true;
  } else {
    const std::vector<ui::StyledRun> r = {{tr(translatable("CANCEL")), FontFamily::Semibold, 12.5f, l.title, true}};
    if (ui::framed_button("report_progress_cancel", r, l.card, l.border, 1, ImVec2(110, 32), 8,
                          !job.cancel_requested)
            .clicked)
      out.cancel = true;
    hover_text(tr(translatable("Stops the worker. Already-written files stay on disk.")));
  }
}

}  // namespace

// Sets three offsets from the left edge and leaves `from` at its default. The right-hand columns
// keep a fixed distance from the right edge, and the subject takes a share of the width beyond
// 440. A width of 1000 gives subject 190 + 560 * 0.36 = 391.6, verdicts 760 and hash 880.
PreviewColumns preview_columns(float width) {
  PreviewColumns c;
  c.subject = 190 + (width - 440) * 0.36f;
  c.verdicts = width - 240;
  c.hash = width - 120;
  return c;
}

// Either pointer may be null. With both null nothing is shown and the intents stay at their
// defaults; with both set the job wins and the steps are not drawn. The early return also
// guarantees that `state` is not null when the steps body dereferences it.
ReportWindowIntents report_window_frame(ui::GuiHost& host, const ui::ThemePalette& theme,
                                        const ReportWindowState* state, const ReportJobState* job,
                                        const ReportViewInputs& in) {
  ReportWindowIntents out;
  if (!state && !job) return out;
  const Look l = look_of(theme);
  const bool progress = job != nullptr;
  // Both bodies use the same key, title and size, and only the margins differ. The body captures
  // locals by reference, `out` among them, so it may run only during this call. window_closed is
  // kept apart from the close flags that the buttons inside set.
  out.window_closed = host.show_child(
      kReportWindowKey, tr(kReportWindowTitle), {1320, 860}, progress ? ui::InnerMargin{18, 18, 14, 14}
                                                                       : ui::InnerMargin{22, 22, 18, 18},
      [&](const ui::ChildFrame&) {
        // Fills the whole display area, margins included, on ImGui's background list, which is
        // drawn beneath the windows.
        ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImGui::GetIO().DisplaySize, ui::col(l.window));
        if (job) progress_body(l, *job, out.progress);
        else steps_body(l, *state, in, out.pending);
      });
  return out;
}

}  // namespace halvoren::report_feature
