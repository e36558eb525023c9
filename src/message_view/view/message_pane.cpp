#include "src/message_view/view/message_pane.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "lib/ui/detached_preview.hpp"
#include "lib/ui/hover_text.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/pane_widgets.hpp"
#include "lib/ui/icons.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/ui/keyboard_readers.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/ui/rich_text.hpp"
#include "lib/ui/text_view.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/loose/loose_notes.hpp"
#include "src/loose/model.hpp"
#include "src/message_view/core/attachment_cards.hpp"
#include "src/evidence/message/lookups.hpp"
#include "src/message_view/view/body_views.hpp"
#include "src/message_view/view/headers_view.hpp"
#include "src/mail_headers/transport.hpp"
#include "src/media/media_kinds.hpp"

namespace halvoren::reading_pane {
namespace {

ImVec4 col(ui::Rgba c) { return ImGui::ColorConvertU32ToFloat4(c.u32()); }

void text_at(ui::FontFamily family, float size, ui::Rgba colour, std::string_view text) {
  ImGui::PushFont(ui::font_for(family, size));
  ImGui::PushStyleColor(ImGuiCol_Text, col(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// One line of evidence text cut with an ellipsis to `width`; the whole
// text on hover (and `hover` when given).
void one_line(ui::FontFamily family, float size, ui::Rgba colour, std::string_view text, float width,
              std::string_view hover = {}) {
  const std::string shown = ui::display_text(text);
  ui::elided_line(shown, family, size, colour, width, hover.empty() ? std::string_view{} : std::string_view(ui::display_text(hover)));
}

// A button of the pane, recorded for the window tests' fit check.
bool pane_button(const std::string& label) {
  const bool clicked = ImGui::Button(label.c_str());
  ui::record_last_item(label);
  return clicked;
}
float button_width(const std::string& label) {
  return ImGui::CalcTextSize(label.c_str(), nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2;
}

// `text` in the current font, cut at a character with "…" to `width`.
std::string fitted_label(const std::string& text, float width) {
  if (ImGui::CalcTextSize(text.c_str()).x <= width) return text;
  std::string cut = text;
  while (!cut.empty()) {
    // One code point off: its continuation bytes, then its first byte.
    while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
    if (!cut.empty()) cut.pop_back();
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    if (ImGui::CalcTextSize((cut + "\xE2\x80\xA6").c_str()).x <= width) break;
  }
  return cut + "\xE2\x80\xA6";
}

ui::Rgba scaled(ui::Rgba c, double f) { return ui::scale_channels(c, f); }

using ui::two_line_label;
using ui::two_line_label_width;

// A header chip's width with its text whole.
float chip_width(std::string_view text) { return ui::text_size(ui::FontFamily::Proportional, 11, text).x + 14; }

// A header chip at the cursor, at most `max_width` wide: a longer text is
// cut with "…" and shown whole on hover.
void chip(std::string_view text, ui::Rgba colour, float max_width) {
  const std::string shown = chip_width(text) <= max_width
                                ? std::string(text)
                                : ui::elided_text(text, ui::FontFamily::Proportional, 11, std::max(max_width - 14, 8.f));
  const ImVec2 size = ui::text_size(ui::FontFamily::Proportional, 11, shown);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 box(size.x + 14, size.y + 4);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(pos, ImVec2(pos.x + box.x, pos.y + box.y), scaled(colour, 0.22).u32(), 5);
  dl->AddRect(pos, ImVec2(pos.x + box.x, pos.y + box.y), scaled(colour, 0.70).u32(), 5);
  ui::draw_text(dl, ui::FontFamily::Proportional, 11, ImVec2(pos.x + 7, pos.y + 2), colour.u32(), shown);
  ImGui::Dummy(box);
  if (shown != text && ImGui::IsItemHovered()) ui::hover_text(text);
}

// A "not read" mark, in the warning colour, wrapped.
void mark_text(const ui::ThemePalette& p, const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, col(p.warning));
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(ui::display_text(text).c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

std::string recipients_mark(const OpenedMessage& m) {
  return uicore::translate_fill("Recipients could not be read: {reason}", {{"reason", *m.recipients_not_read}});
}
std::string attachments_mark(const OpenedMessage& m) {
  return uicore::translate_fill("Attachments could not be read: {reason}", {{"reason", *m.attachments_not_read}});
}
std::string attachment_data_mark(const AttachmentEntry& a) {
  return uicore::translate_fill("Attachment data could not be read: {reason}", {{"reason", *a.not_read}});
}

std::string size_text(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / (1024.0 * 1024.0));
}

// The message as received: the stored internet headers, then the
// undecoded body (the HTML source when there is one).
std::string raw_message_text(const OpenedMessage& m) {
  std::string raw = m.transport_headers;
  if (!raw.empty()) raw += "\n\n";
  raw += !m.html_body.empty() ? m.html_body : m.body_text;
  // Cut like the body text, so a huge HTML source does not reach the view whole.
  return truncate_body_text(raw);
}

// The widths of the three-way switch's buttons side by side.
float body_view_switch_width() {
  float all = 4;
  for (const char* label : {"TEXT", "FORMATTED", "RAW"})
    all += std::max(58.f, ImGui::CalcTextSize(std::string(uicore::translate(label)).c_str()).x +
                              2 * ImGui::GetStyle().FramePadding.x);
  return all;
}

// The Message tab's toolbar on one line `width` wide from the cursor: the
// three-way switch, the find field with its match count, Aa and Copy
// text, then the body's kind where there is room (it is also the note of
// the reading options). The field gives way first (300 down to 40
// points), then the switch's labels are cut; in a row of its own
// (`may_wrap`) Aa and Copy text go to a second line when even that is
// not enough.
std::optional<BodyView> toolbar(PaneState& s, const OpenedMessage& m, bool& copy_text, const ui::ThemePalette& p,
                                float width, bool may_wrap, bool keep_hint = true) {
  const bool has_html = !loose::is_blank(m.html_body);
  const float left = ImGui::GetCursorScreenPos().x;
  const float sp = ImGui::GetStyle().ItemSpacing.x;
  const std::string matches =
      s.find_text.empty() ? std::string()
                          : uicore::translate_fill("{n} matches",
                                                   {{"n", std::to_string(find_highlight_ranges(m.body_text, s.find_text).size())}});
  // In RAW the button copies what RAW shows: the headers and the source.
  const bool raw = s.view == BodyView::Raw;
  const std::string copy_label(uicore::translate(raw ? "Copy raw source" : "Copy text"));
  // For three seconds after a copy the button says how it went.
  const std::optional<std::string> notice = ui::fresh_toast();
  const std::string copy_shown = notice ? *notice + "###copy_text" : copy_label;
  const float matches_w = matches.empty() ? 0.f : ui::text_size(ui::FontFamily::Proportional, 11, matches).x + sp;
  const float buttons_w = sp + button_width("Aa") + sp + button_width(copy_shown);
  constexpr float kFieldLeast = 60, kFieldMost = 300;
  // In a row of its own Aa and Copy text may take a second line.
  const float switch_room = width - (may_wrap ? 0.f : buttons_w) - matches_w - sp - kFieldLeast;
  const std::optional<BodyView> picked =
      show_body_view_switch(s.view, has_html, body_view_switch_width() > switch_room ? std::max(switch_room, 72.f) : 0.f);
  ImGui::SameLine();
  const float used = ImGui::GetCursorScreenPos().x - left;
  // In a row of its own the field keeps its hint whole while Aa and Copy
  // text can go to the second line.
  const std::string whole_hint(uicore::translate("Find in message · Ctrl+F"));
  const float hint_need = std::min(kFieldMost, ImGui::CalcTextSize(whole_hint.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x + 1);
  const bool wrap = may_wrap && width - used - matches_w - buttons_w - 1.f < std::max(kFieldLeast, keep_hint ? hint_need : 0.f);
  const float field = std::clamp(width - used - matches_w - (wrap ? sp : buttons_w) - 1.f, 40.f, kFieldMost);
  constexpr int kScancodeF = 9;  // SDL_SCANCODE_F
  if (const ui::KeyFrame keys = ui::current_key_frame(); keys.ctrl && keys.was_pressed(kScancodeF))
    ImGui::SetKeyboardFocusHere();
  ImGui::SetNextItemWidth(field);
  // A field too narrow for its hint cuts it with "…" rather than mid-word.
  const std::string hint = fitted_label(whole_hint, field - 2 * ImGui::GetStyle().FramePadding.x);
  ImGui::InputTextWithHint("##find_in_message", hint.c_str(), &s.find_text);
  ui::record_last_item("find_in_message");
  // Escape takes the focus out of the field and empties the search.
  if (ImGui::IsItemActive() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) s.find_text.clear();
  if (!matches.empty()) {
    ImGui::SameLine();
    text_at(ui::FontFamily::Proportional, 11, p.accent, matches);
  }
  ImGui::SameLine();
  if (wrap) {
    ImGui::NewLine();
    ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
  }
  if (pane_button("Aa")) ImGui::OpenPopup("reading_options");
  if (ImGui::IsItemHovered()) ui::hover_text(std::string(uicore::translate("Reading options")));
  const std::string kind(uicore::translate(m.body_kind));
  if (ImGui::BeginPopup("reading_options")) {
    ImGui::SliderFloat(std::string(uicore::translate("Text size")).c_str(), &s.options.text_size, 12.f, 22.f, "%.0f");
    ImGui::Checkbox(std::string(uicore::translate("Monospace text")).c_str(), &s.options.monospace);
    if (!kind.empty()) text_at(ui::FontFamily::Proportional, 11, p.text_secondary, kind);
    ImGui::EndPopup();
  }
  ImGui::SameLine();
  ImGui::BeginDisabled(raw ? loose::is_blank(raw_message_text(m)) : m.body_text.empty());
  if (pane_button(copy_shown)) copy_text = true;
  ImGui::EndDisabled();
  ui::record_last_item(raw ? "pane_copy_raw" : "pane_copy_text");
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ui::hover_text(std::string(uicore::translate(raw ? "Copy exactly what is shown below to the clipboard."
                                                     : "Copies the stored text, as it is in the message.")));
  // The body's kind, cut to what is left of the line.
  ImGui::SameLine();
  const float kind_room = left + width - ImGui::GetCursorScreenPos().x;
  if (kind_room > 24 && !kind.empty()) ui::elided_line(kind, ui::FontFamily::Proportional, 11, p.text_secondary, kind_room);
  else ImGui::NewLine();
  return picked;
}

}  // namespace

ToolbarPlace toolbar_place(float free_left, float free_right, float available) {
  const float w = free_right - free_left;
  if (w >= 300) return {true, free_right - std::min(w, 600.f), std::min(w, 600.f)};
  return {false, 0, std::min(std::max(available, 0.f), 600.f)};
}

namespace {

void message_body(const ui::ThemePalette& p, const OpenedMessage& m, PaneState& s, std::optional<std::string>& copied,
                  const FormattedBodies* prepared, std::optional<HtmlViewKey>& prepare) {
  const float h = std::max(ImGui::GetContentRegionAvail().y, 60.f);
  ImGui::BeginChild(fmt::format("message_reader##{}", s.shown_key).c_str(), ImVec2(0, h), false);
  scroll_with_keys(s.owns_keys, h);
  ImGui::Dummy(ImVec2(0, 4));
  const bool formatted = s.view == BodyView::Formatted && !loose::is_blank(m.html_body);
  // Lines longer than 920 points are hard to read; the body keeps to that.
  const float width = std::min(std::max(ImGui::GetContentRegionAvail().x, 40.f), 920.f);
  const ui::FontFamily family =
      s.options.monospace || s.view == BodyView::Raw ? ui::FontFamily::Monospace : ui::FontFamily::Proportional;
  const bool find_blank = loose::is_blank(s.find_text);
  if (formatted) {
    std::vector<std::string> terms;
    if (!find_blank) terms.push_back(s.find_text);  // as typed, spaces included
    const HtmlViewKey key{s.message_identity, m.html_sha256.empty() ? html_view_key({}, m.html_body).body_sha256 : m.html_sha256};
    if (render_html_preview(key, m.html_body, terms, p, s.options.text_size, width, prepared) ==
        HtmlPreview::WantsPreparing)
      prepare = key;
  } else {
    const std::string text = s.view == BodyView::Raw ? raw_message_text(m) : m.body_text;
    if (loose::is_blank(text)) {
      text_at(ui::FontFamily::Proportional, 16, p.text, std::string(uicore::translate("No readable body is available.")));
      text_at(ui::FontFamily::Proportional, 12, p.text_secondary,
              std::string(uicore::translate("Check the attachments, or Evidence Details for message diagnostics.")));
    } else {
      // Our own line layout of the stored text: it wraps at the pane's
      // width, selects, and copies the stored text (never the wrapped
      // lines); find matches are drawn on the accent colour.
      std::vector<std::pair<std::size_t, std::size_t>> ranges;
      if (!find_blank) ranges = find_highlight_ranges(text, s.find_text);
      ui::TextViewStyle style;
      style.family = family;
      style.size = s.options.text_size;
      style.text = p.text;
      style.selection = p.accent_soft;
      style.highlight = p.accent;
      style.highlight_text = ui::Rgba{0, 0, 0, 255};
      style.marker = p.text_secondary;
      static ui::TextViewState body_view;  // one reading pane is drawn at a time
      // A stored text shown from its own copy (RAW builds one each frame)
      // is laid out again only when it changes.
      static std::string raw_copy;
      std::string_view shown = text;
      if (s.view == BodyView::Raw) {
        if (raw_copy != text) {
          raw_copy = text;
          body_view.laid_text = nullptr;  // lay the new text out
        }
        shown = raw_copy;
      } else {
        shown = m.body_text;
      }
      if (auto c = ui::text_view("message_body", shown, body_view, style, width, ranges)) copied = std::move(c);
    }
  }
  ImGui::EndChild();
}

void headers_tab(const ui::ThemePalette& p, const OpenedMessage& m, const PaneState& s, std::optional<MessageAction>& act) {
  // One reading of the stored block a frame serves the Sent-by rows, the
  // summary and the analysis below.
  const mail_headers::HeaderBlock headers(m.transport_headers);
  const mail_headers::HeaderSummary summary = mail_headers::authentication_findings(headers, &uicore::translate);
  text_at(ui::FontFamily::Semibold, 14.5f, p.text, std::string(uicore::translate("Sent by")));
  ImGui::Dummy(ImVec2(0, 4));
  if (auto v = show_field_rows(p, sender_identity_rows(summary, m.sender_smtp), "sender_rows")) act = action::CopyText{*v};
  ImGui::PushTextWrapPos(0);
  text_at(ui::FontFamily::Proportional, 12, p.text_secondary,
          std::string(uicore::translate("Sender identity is as recorded. The oldest Received hop may be a relay, not "
                                        "the sender's device; a retained chain can be incomplete or forged.")));
  ImGui::Dummy(ImVec2(0, 10));
  if (!loose::is_blank(m.transport_headers)) {
    ImGui::BeginChild(("message_headers##" + s.message_identity).c_str(), ImVec2(0, 0), false);
    if (auto v = headers_tab_body(p, summary, headers, m.sender_name, m.sender_smtp, s.message_identity))
      act = action::CopyText{*v};
    ImGui::EndChild();
  } else {
    ImGui::Dummy(ImVec2(0, 16));
    text_at(ui::FontFamily::Proportional, 16, p.text, std::string(uicore::translate("This message carries no internet headers.")));
    ImGui::Dummy(ImVec2(0, 4));
    text_at(ui::FontFamily::Proportional, 12.5f, p.text_secondary,
            std::string(uicore::translate(
                "No Received chain, no SPF, DKIM or DMARC. That is normal for mail delivered inside one Exchange "
                "organisation, Sent Items, drafts and items created in Outlook: they never crossed the internet. It is "
                "NOT a finding that the message was authenticated - it was not evaluated.")));
  }
  ImGui::PopTextWrapPos();
}

}  // namespace

// Label and value rows, each with a copy button (the pane widgets' rows);
// returns the value whose button was clicked.
std::optional<std::string> show_field_rows(const ui::ThemePalette& p,
                                           const std::vector<std::pair<std::string, std::string>>& rows,
                                           std::string_view id) {
  std::vector<ui::KeyValueRow> kv;
  kv.reserve(rows.size());
  for (const auto& [label, value] : rows) kv.push_back(ui::KeyValueRow{value, label, true});
  std::optional<std::string> copied;
  ui::draw_key_value_rows(id, kv, p, copied);
  return copied;
}

std::string sender_label(const OpenedMessage& m) {
  std::string label = !m.sender_name.empty() ? m.sender_name : m.from;
  if (loose::is_blank(label)) label = !m.sender_smtp.empty() ? m.sender_smtp : std::string(uicore::translate("Sender not recorded"));
  return label;
}

std::uint32_t avatar_colour_hex(std::string_view label) {
  static constexpr std::uint32_t kColours[] = {0x14B8A6, 0x3B82F6, 0xA855F7, 0xEC4899, 0xF59E0B, 0x22C55E};
  std::uint32_t h = 0;
  for (unsigned char c : label) h = h * 31 + c;
  return kColours[h % 6];
}

std::string avatar_initial(std::string_view label) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(label.data(), static_cast<int32_t>(label.size())));
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    if (u_isalnum(c)) {
      icu::UnicodeString one(c);
      one.toUpper();
      std::string out;
      one.toUTF8String(out);
      return out;
    }
    i += U16_LENGTH(c);
  }
  return "?";
}

std::optional<BodyView> show_body_view_switch(BodyView current, bool has_html, float max_width) {
  std::optional<BodyView> picked;
  struct Item {
    BodyView view;
    std::string_view label, hover;
  };
  const Item items[] = {
      {BodyView::Text, uicore::translatable("TEXT"), uicore::translatable("The message body as text, HTML flattened.")},
      {BodyView::Formatted, uicore::translatable("FORMATTED"),
       uicore::translatable("The HTML body drawn as it was laid out, offline: no remote image or other content is "
                            "loaded, and links cannot be followed.")},
      {BodyView::Raw, uicore::translatable("RAW"),
       uicore::translatable("The message as it was received: full internet headers and the undecoded body.\nThis is "
                            "the evidence the rendered view is derived from - read it when the parse itself is what "
                            "is in dispute.")},
  };
  for (const auto& it : items) {
    if (it.view != BodyView::Text) ImGui::SameLine(0, 2);
    const bool disabled = it.view == BodyView::Formatted && !has_html;
    ImGui::BeginDisabled(disabled);
    const bool selected = shown_body_view(current, has_html) == it.view;
    if (selected) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
    const std::string whole(uicore::translate(it.label));
    std::string label = whole;
    float w = std::max(58.f, ImGui::CalcTextSize(label.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x);
    // A pane too narrow for the three: each gets a third, its label cut.
    if (max_width > 0) {
      float all = 4;
      for (const auto& o : items)
        all += std::max(58.f, ImGui::CalcTextSize(std::string(uicore::translate(o.label)).c_str()).x +
                                  2 * ImGui::GetStyle().FramePadding.x);
      if (all > max_width) {
        w = std::floor((max_width - 4) / 3);
        label = ui::elided_text(whole, ui::FontFamily::Proportional, ImGui::GetFontSize(),
                                std::max(8.f, w - 2 * ImGui::GetStyle().FramePadding.x));
      }
    }
    if (ImGui::Button(fmt::format("{}##mode{}", label, static_cast<int>(it.view)).c_str(), ImVec2(w, 0)) && !selected)
      picked = it.view;
    ui::record_last_item(label);
    ui::record_last_item("body_view:" + std::string(it.label));  // by its key, cut or not
    if (selected) ImGui::PopStyleColor();
    ImGui::EndDisabled();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
      ui::hover_text(std::string(uicore::translate(disabled ? uicore::translatable("This message has no HTML body part.")
                                                                     : it.hover)));
  }
  return picked;
}

std::optional<std::string> show_message_header_grid(const OpenedMessage& m, const ui::ThemePalette& p,
                                                    bool hash_pending) {
  using ui::KeyValueRow;
  using ui::RowStyle;
  const auto tr = [](std::string_view key) { return std::string(uicore::translate(key)); };
  // A table that was not read: its mark where its rows would be.
  const auto mark = [&](std::string text) { return KeyValueRow{std::move(text), "", false, RowStyle::Coloured, p.warning}; };
  std::vector<KeyValueRow> rows;
  rows.push_back({m.from, tr("From"), true});
  rows.push_back({m.to, tr("To"), true});
  rows.push_back({m.cc, tr("Cc"), true});
  rows.push_back({m.bcc, tr("Bcc"), true});
  if (m.recipients_not_read) rows.push_back(mark(recipients_mark(m)));
  rows.push_back({m.received, tr("Received")});
  rows.push_back({m.attachments_not_read && m.attachments.empty() ? tr("Not read") : std::to_string(m.attachment_count),
                  tr("Attachments")});
  if (m.attachments_not_read) rows.push_back(mark(attachments_mark(m)));
  for (const auto& n : m.reader_notes) rows.push_back({loose::loose_note_text(n), tr("Not read")});
  const bool hashed = !hash_pending && !m.eml_sha256.empty();
  rows.push_back({hash_pending ? tr("Computing...") : hashed ? m.eml_sha256 : tr("Not available"), "SHA-256", hashed,
                  hashed ? RowStyle::Mono : RowStyle::Plain});
  std::optional<std::string> copied;
  ui::draw_key_value_rows("header_grid", rows, p, copied);
  return copied;
}

void show_attachment_table(const OpenedMessage& m, std::size_t& selected) {
  if (!ImGui::BeginTable("attachment_table", 4, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp)) return;
  ImGui::TableSetupColumn(std::string(uicore::translate("FILENAME")).c_str(), ImGuiTableColumnFlags_WidthStretch);
  ImGui::TableSetupColumn(std::string(uicore::translate("SIZE")).c_str(), ImGuiTableColumnFlags_WidthFixed, 80);
  ImGui::TableSetupColumn(std::string(uicore::translate("MIME")).c_str(), ImGuiTableColumnFlags_WidthFixed, 260);
  ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 10);
  ImGui::TableHeadersRow();
  for (std::size_t i = 0; i < m.attachments.size(); ++i) {
    const auto& a = m.attachments[i];
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    if (ImGui::Selectable(fmt::format("{}##att{}", ui::display_text(a.display_name), i).c_str(), selected == i,
                          ImGuiSelectableFlags_SpanAllColumns))
      selected = i;
    ui::record_last_item(fmt::format("attachment_row:{}", i));
    ImGui::TableSetColumnIndex(1);
    ImGui::TextUnformatted(a.not_read ? std::string(uicore::translate("Not read")).c_str() : size_text(a.size).c_str());
    ImGui::TableSetColumnIndex(2);
    ImGui::TextUnformatted(attachment_type_text(a.mime_type, a.display_name).c_str());
  }
  ImGui::EndTable();
}

std::optional<std::string> show_evidence_details_rows(const OpenedMessage& m, const ui::ThemePalette& p,
                                                      bool hash_pending, std::string_view source_archive,
                                                      std::optional<std::uint32_t> message_node) {
  std::optional<std::string> copied;
  text_at(ui::FontFamily::Semibold, 16, p.text, std::string(uicore::translate("Message details")));
  ImGui::SameLine();
  std::vector<DetailRow> rows = message_details_rows(m, source_archive);
  if (message_node) add_message_node_rows(rows, *message_node);
  if (ImGui::SmallButton(std::string(uicore::translate("Copy all details")).c_str())) copied = details_text(rows);
  ImGui::Dummy(ImVec2(0, 8));
  if (hash_pending) rows.back().value = std::string(uicore::translate("Computing..."));
  // The class is shown as stored with its plain-language description.
  rows[7].value = describe_message_class(rows[7].value);
  // The pane widgets' labelled value rows (blank values left out).
  std::vector<ui::KeyValueRow> kv;
  kv.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const DetailRow& r = rows[i];
    ui::KeyValueRow row{r.value, r.label, r.copyable && !(hash_pending && i + 1 == rows.size())};
    switch (r.style) {
      case DetailStyle::Badge: row.style = ui::RowStyle::Badge, row.colour = ui::rgba_hex(0x8B5CF6FF); break;
      case DetailStyle::Coloured: row.style = ui::RowStyle::Coloured, row.colour = p.warning; break;
      case DetailStyle::Mono: row.style = ui::RowStyle::MonoAccent; break;
      case DetailStyle::Plain: break;
    }
    kv.push_back(std::move(row));
  }
  ui::draw_key_value_rows("evidence_rows", kv, p, copied);
  // Appointments and contacts: their own card.
  const bool appointment = m.message_class.starts_with("IPM.Appointment") || m.message_class.starts_with("IPM.Schedule");
  const bool contact = m.message_class.starts_with("IPM.Contact");
  if (appointment || contact) {
    ImGui::Dummy(ImVec2(0, 12));
    text_at(ui::FontFamily::Semibold, 14, p.text,
            std::string(uicore::translate(appointment ? std::string_view(uicore::translatable("Appointment"))
                                                      : std::string_view(uicore::translatable("Contact card")))));
    ImGui::Dummy(ImVec2(0, 4));
    std::vector<std::pair<std::string, std::string>> card;
    if (appointment && m.start_time) card.emplace_back(std::string(uicore::translate("Start")), uicore::format_filetime_display(*m.start_time, "UTC"));
    if (appointment && m.end_time) card.emplace_back(std::string(uicore::translate("End")), uicore::format_filetime_display(*m.end_time, "UTC"));
    for (const auto& [label, value] : m.extra_fields) card.emplace_back(std::string(uicore::translate(label)), value);
    if (card.empty())
      text_at(ui::FontFamily::Proportional, 11.5f, p.text_secondary,
              std::string(uicore::translate(
                  "No standard contact fields are stored; some are named properties not resolved here.")));
    else if (auto v = show_field_rows(p, card, "card_rows"))
      copied = *v;
  }
  return copied;
}

std::optional<MessageAction> show_attachment_details(const OpenedMessage& m, std::size_t index,
                                                     const ui::ThemePalette& p, const PreviewSlot* previews,
                                                     bool actions) {
  std::optional<MessageAction> act;
  if (index >= m.attachments.size()) return act;
  const AttachmentEntry& a = m.attachments[index];
  if (a.not_read || !previews) return act;
  const std::string type = a.mime_type.empty() ? std::string(mime_type_for_extension(a.display_name).value_or(""))
                                               : a.mime_type;
  if (type.rfind("image/", 0) != 0) return act;
  // With the attachment actions, Preview opens the safe view and the host
  // probes the picture beside it.
  if (!actions && ImGui::Button(std::string(uicore::translate("Preview")).c_str())) act = action::PreviewAttachment{index};
  if (previews->latest_ticket() != 0) {
    const auto result = previews->current();
    if (!result)
      text_at(ui::FontFamily::Proportional, 12, p.text_secondary, std::string(uicore::translate("Loading preview...")));
    else if (result->attachment_b == index && result->pixels)
      text_at(ui::FontFamily::Proportional, 12, p.text,
              uicore::translate_fill("{p0} x {p1} pixels", {{"p0", std::to_string(result->pixels->first)},
                                                             {"p1", std::to_string(result->pixels->second)}}));
    else if (result->attachment_b == index)
      text_at(ui::FontFamily::Proportional, 12, p.text_secondary, result->message);
  }
  return act;
}

bool attachment_is_picture(const AttachmentEntry& a) {
  return media::is_image_extension(extension_lower(a.display_name)) ||
         (a.mime_type.size() >= 6 && a.mime_type.starts_with("image/"));
}

namespace {

// The coloured type badge, `w` x `h`, at the cursor.
void file_badge(std::string_view name, float w, float h) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, h));
  if (!ImGui::IsItemVisible() || w <= 0 || h <= 0) return;
  const FileBadge b = file_badge_for(name);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(at, ImVec2(at.x + w, at.y + h), ui::rgba_hex((b.rgb << 8) | 0xFF).u32(), 5);
  const std::string text = b.text.empty() ? std::string(uicore::translate("FILE")) : b.text;
  const float size = std::min(0.28f * w, 12.f);
  const ImVec2 t = ui::text_size(ui::FontFamily::Proportional, size, text);
  ui::draw_text(dl, ui::FontFamily::Proportional, size, ImVec2(at.x + (w - t.x) / 2, at.y + h / 2 + 0.18f * h - t.y / 2),
                IM_COL32_WHITE, text);
}

// The card of an attachment that is not shown as a picture, centred in
// the column: the badge, the name and one line of where to look at it.
void preview_unavailable_card(const ui::ThemePalette& p, const AttachmentEntry& a, const std::string* failed,
                              bool store_message) {
  const float w = ImGui::GetContentRegionAvail().x;
  const auto centred = [&](float item_w) {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.f, (w - item_w) / 2));
  };
  centred(64);
  file_badge(a.display_name, 64, 80);
  ImGui::Dummy(ImVec2(0, 10 - ImGui::GetStyle().ItemSpacing.y));
  const std::string name = ui::display_text(a.display_name);
  const float name_w = std::min(w, ui::text_size(ui::FontFamily::Proportional, 13.5f, name).x);
  centred(name_w);
  // A direction mark cannot hide the name's end: each is drawn as "·".
  const std::string shown_name = uicore::mark_hidden_format_chars(a.display_name);
  one_line(ui::FontFamily::Proportional, 13.5f, p.text, shown_name, name_w, shown_name);
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  const std::string ext = media::lower_extension(a.display_name);
  const bool recording = media::is_playable_audio_extension(ext) || media::is_convertible_audio_extension(ext);
  const std::string line =
      failed ? std::string(uicore::translate(*failed))
      : recording ? std::string(uicore::translate("Recordings play in MEDIA, where every recording in the archive is listed."))
      : store_message ? std::string(uicore::translate("This type is not rendered in the viewer. Preview, on the attachment, "
                                                      "opens it in the sandboxed inspector, which never runs the file."))
                      : std::string(uicore::translate("In-app previews are available for pictures inside a PST or OST."));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w);
  const float line_w = std::min(w, ui::text_size(ui::FontFamily::Proportional, 12, line).x);
  centred(line_w);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + line_w + 1);
  text_at(ui::FontFamily::Proportional, 12, p.text_secondary, line);
  ui::record_last_item("attachment_preview_line:" + line);
  ImGui::PopTextWrapPos();
  ImGui::PopTextWrapPos();
}

// One card of the list; returns its action.
std::optional<MessageAction> attachment_card(const ui::ThemePalette& p, const AttachmentEntry& a, std::size_t i,
                                             PaneState& s) {
  std::optional<MessageAction> act;
  ImGuiStorage* store = ImGui::GetStateStorage();
  const ImGuiID height_key = ImGui::GetID(fmt::format("attachment_card_h{}", i).c_str());
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // The whole card is clickable over the rectangle it had last frame; the
  // buttons drawn over it take their own clicks.
  if (const float h = store->GetFloat(height_key, 0); h > 0) {
    if (ImGui::InvisibleButton(fmt::format("##attachment_card{}", i).c_str(), ImVec2(width, h))) s.selected_attachment = i;
    ImGui::SetItemAllowOverlap();
    ui::record_last_item(fmt::format("attachment_row:{}", i));
    ImGui::SetCursorScreenPos(start);
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(start.x + 10, start.y + 8));
  ImGui::BeginGroup();
  file_badge(a.display_name, 32, 40);
  ImGui::SameLine(0, 4);
  const std::string key = fmt::format("{}:{}", a.attachment_id, a.display_name);
  const bool copied = s.copied_attachment == key && ImGui::GetTime() - s.copied_at < 2.0;
  // The actions, left to right: Preview, Describe or Transcribe (pictures,
  // videos and recordings, when local analysis is in the program), Save,
  // Copy file name (so the first read from the right is Copy file name).
  const bool with_actions = s.attachment_actions && !a.not_read;
  const MediaActionKind media =
      with_actions && s.media_actions ? media_action_kind(a.display_name) : MediaActionKind::None;
  const std::string preview = std::string(uicore::translate("Preview")) + fmt::format("##attachment_inspect:{}", i);
  const std::string media_label =
      media == MediaActionKind::None ? std::string()
      : media == MediaActionKind::Audio
          ? std::string(uicore::translate("Transcribe")) + fmt::format("##attachment_transcribe:{}", i)
          : std::string(uicore::translate("Describe")) + fmt::format("##attachment_describe:{}", i);
  const std::string save = std::string(uicore::translate("Save")) + fmt::format("##attachment_save:{}", i);
  const std::string copied_label = std::string(uicore::translate("Filename copied"));
  const float sp = ImGui::GetStyle().ItemSpacing.x;
  std::vector<float> widths;
  if (with_actions) {
    widths.push_back(button_width(preview));
    if (!media_label.empty()) widths.push_back(button_width(media_label));
    widths.push_back(button_width(save));
    widths.push_back(copied ? ui::text_size(ui::FontFamily::Proportional, 12.5f, copied_label).x + 40 : 28);
  }
  float row_w = 0;
  for (const float w : widths) row_w += (row_w > 0 ? sp : 0.f) + w;
  // The name column: the card's width less the actions (330 with a media
  // button, else 230) and the copied state, at least 100; never into the
  // buttons, which otherwise go to a line of their own under the name.
  constexpr float kNameLeft = 10 + 32 + 4, kLeastName = 100;
  const float name_most = std::max(8.f, width - 10 - kNameLeft);
  const float planned = std::min(
      name_most, std::max(kLeastName, width - 20 - 36 - (media != MediaActionKind::None ? 330.f : 230.f) -
                                          (copied ? 110.f : 0.f)));
  const float beside = width - 10 - row_w - sp - kNameLeft;  // room left of the buttons on the name's line
  const bool buttons_below = with_actions && beside < kLeastName;
  const float name_w = !with_actions ? planned : buttons_below ? name_most : std::min(planned, beside);
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
  // A direction mark cannot hide the name's end: each is drawn as "·", as
  // the details' File name row draws it.
  const std::string shown_name = uicore::mark_hidden_format_chars(a.display_name);
  one_line(ui::FontFamily::Proportional, 13.5f, p.text, shown_name, name_w, shown_name);
  ui::record_last_item(fmt::format("attachment_name:{}", i));
  ui::record_last_item("attachment_name_text:" + ui::display_text(shown_name));
  const std::string size = a.not_read ? std::string(uicore::translate("Not read"))
                           : a.size < 1 ? std::string(uicore::translate("Size not recorded"))
                                        : uicore::format_byte_size(a.size);
  one_line(ui::FontFamily::Proportional, 11.5f, p.text_secondary,
           size + "  ·  " + attachment_type_text(a.mime_type, a.display_name), name_w);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  if (with_actions) {
    // Each button at its place: right-aligned on the name's line, or under
    // the name in lines right-aligned in the card, a line taking the
    // buttons that fit in the card's width.
    const float right = start.x + width - 10;
    std::vector<ImVec2> at(widths.size());
    if (!buttons_below) {
      float x = right - row_w;
      for (std::size_t k = 0; k < widths.size(); ++k) at[k] = ImVec2(x, start.y + 8), x += widths[k] + sp;
    } else {
      const float inner = width - 20;
      std::size_t first = 0;
      float y = ImGui::GetCursorScreenPos().y;
      while (first < widths.size()) {
        std::size_t last = first;
        float line = widths[first];
        while (last + 1 < widths.size() && line + sp + widths[last + 1] <= inner) line += sp + widths[++last];
        float x = std::max(start.x + 10, right - line);
        for (std::size_t k = first; k <= last; ++k) at[k] = ImVec2(x, y), x += widths[k] + sp;
        y += std::max(ImGui::GetFrameHeight(), 30.f) + ImGui::GetStyle().ItemSpacing.y;
        first = last + 1;
      }
    }
    std::size_t k = 0;
    ImGui::SetCursorScreenPos(at[k++]);
    if (pane_button(preview)) act = action::InspectAttachment{i};
    if (ImGui::IsItemHovered())
      ui::hover_text(uicore::translate("Sandboxed hex / text / strings view. It NEVER runs the file. "
                                       "A PDF goes to the trusted PDF viewer when it is installed; "
                                       "any other PDF program is shown in a check window first."));
    if (!media_label.empty()) {
      ImGui::SetCursorScreenPos(at[k++]);
      ImGui::BeginDisabled(s.media_busy);
      if (pane_button(media_label))
        act = media == MediaActionKind::Audio ? MessageAction(action::TranscribeAttachment{i})
                                              : MessageAction(action::DescribeAttachment{i});
      ImGui::EndDisabled();
      if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ui::hover_text(std::string(uicore::translate(
                                    s.media_busy ? "A transcription or description is running."
                                    : media == MediaActionKind::Audio
                                        ? "Transcribe this recording on this machine. Nothing leaves it."
                                        : "Describe this picture or video on this machine. Nothing leaves it.")));
    }
    ImGui::SetCursorScreenPos(at[k++]);
    if (pane_button(save)) act = action::SaveAttachment{i};
    if (ImGui::IsItemHovered())
      ui::hover_text(std::string(uicore::translate("Save this attachment to a file.")));
    ImGui::SetCursorScreenPos(at[k++]);
    if (copied) {
      const ui::Response r = ui::framed_button(
          fmt::format("attachment_copy:{}", i),
          std::vector<ui::StyledRun>{ui::icon_rich_text(ui::icon::kCheckCircle, p.success, 14),
                                     {" " + copied_label, ui::FontFamily::Proportional, 12.5f, p.success}},
          scaled(p.success, 0.15), p.success, 1, ImVec2(0, 30), 4);
      if (r.clicked) {
        act = action::CopyText{a.display_name};
        s.copied_attachment = key;
        s.copied_at = ImGui::GetTime();
      }
    } else {
      const ui::Response r = ui::ui_icon_only_button(p, ui::icon::kCopy, uicore::translate("Copy file name"));
      ui::record_last_item(fmt::format("attachment_copy:{}", i));
      if (r.clicked) {
        act = action::CopyText{a.display_name};
        s.copied_attachment = key;
        s.copied_at = ImGui::GetTime();
      }
    }
  }
  ImGui::EndGroup();
  const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + 8);
  dl->ChannelsSetCurrent(0);
  const bool selected = s.selected_attachment == i;
  dl->AddRectFilled(start, end, (selected ? p.accent_soft : p.surface).u32(), 8);
  dl->AddRect(start, end, (selected ? p.accent : p.border).u32(), 8, 0, 1);
  dl->ChannelsMerge();
  store->SetFloat(height_key, end.y - start.y);
  ImGui::SetCursorScreenPos(ImVec2(start.x, end.y));
  ImGui::Dummy(ImVec2(width, 6 - ImGui::GetStyle().ItemSpacing.y));
  return act;
}

// The header row, the cards that match the search, the selected
// attachment's details.
std::optional<MessageAction> attachments_tab(const ui::ThemePalette& p, const OpenedMessage& m, PaneState& s,
                                             const PreviewSlot* previews) {
  std::optional<MessageAction> act;
  const float row_x = ImGui::GetCursorPosX(), row_w = ImGui::GetContentRegionAvail().x;
  ImGui::PushFont(ui::font_for(ui::icon_font_family(), 16));
  ImGui::PushStyleColor(ImGuiCol_Text, col(p.accent));
  ImGui::TextUnformatted(ui::icon_utf8(ui::icon::kPaperclip).c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::SameLine();
  text_at(ui::FontFamily::Proportional, 15, p.text, std::string(uicore::translate("Attachments")));
  const std::string save_all = std::string(uicore::translate("Save all")) + "##attachments_save_all";
  const float sp = ImGui::GetStyle().ItemSpacing.x;
  // The search box (180 wide, down to 100) and Save all at the right end
  // of the title's line; in a pane too narrow for that, on a line of their
  // own, the box taking what Save all leaves.
  const float save_w = s.attachment_actions ? button_width(save_all) + sp : 0.f;
  const float title_end = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + ImGui::GetScrollX() + sp;
  float search_w = std::min(180.f, row_x + row_w - save_w - title_end);
  if (search_w >= 100) {
    ImGui::SameLine(row_x + row_w - save_w - search_w);
  } else {
    search_w = std::clamp(row_w - save_w, 40.f, 180.f);
    ImGui::SetCursorPosX(std::max(row_x, row_x + row_w - save_w - search_w));
  }
  bool focus = false;
  ui::quick_filter_box("##attachment_search", uicore::translate("Search attachments..."), s.attachment_search,
                       search_w, focus);
  ui::record_last_item("attachment_search");
  if (s.attachment_actions) {
    ImGui::SameLine();
    if (pane_button(save_all)) act = action::SaveAllAttachments{};
    if (ImGui::IsItemHovered())
      ui::hover_text(std::string(uicore::translate("Pick a folder. Every attachment on this message is saved, "
                                                            "each one logged to chain of custody.")));
  }
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  ImGui::BeginChild(fmt::format("attachment_list{}", m.eml_sha256).c_str(), ImVec2(0, 0), false);
  const std::string query = attachment_query(s.attachment_search);
  for (std::size_t i = 0; i < m.attachments.size(); ++i)
    if (attachment_matches(m.attachments[i], query))
      if (auto a = attachment_card(p, m.attachments[i], i, s)) act = std::move(a);
  // The selected attachment, shown even when the search hides its card.
  const AttachmentEntry& sel = m.attachments[s.selected_attachment];
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  text_at(ui::FontFamily::Proportional, 14, p.text, std::string(uicore::translate("Attachment details")));
  if (sel.not_read) mark_text(p, attachment_data_mark(sel));
  if (sel.recovered) mark_text(p, *sel.recovered);
  {
    const auto rows = attachment_detail_rows(sel, uicore::display_timezone_setting(),
                                             s.attachment_threat ? s.attachment_threat(sel) : std::nullopt);
    std::vector<ui::KeyValueRow> kv;
    kv.reserve(rows.size());
    for (const AttachmentDetailRow& row : rows) {
      ui::KeyValueRow r{row.value, std::string(uicore::translate(row.label)), row.copyable};
      switch (row.style) {
        case AttachmentRowStyle::MonoAccent: r.style = ui::RowStyle::MonoAccent; break;
        case AttachmentRowStyle::Secondary: r.style = ui::RowStyle::Coloured, r.colour = p.text_secondary; break;
        case AttachmentRowStyle::Danger: r.style = ui::RowStyle::Coloured, r.colour = p.danger; break;
        case AttachmentRowStyle::Success: r.style = ui::RowStyle::Coloured, r.colour = p.success; break;
        default: break;
      }
      kv.push_back(std::move(r));
    }
    std::optional<std::string> copied;
    ui::draw_key_value_rows("attachment_details", kv, p, copied);
    if (copied) act = action::CopyText{std::move(*copied)};
  }
  // Without the preview column, the size of a picture the host probed.
  if (!s.picture_previews)
    if (auto a = show_attachment_details(m, s.selected_attachment, p, previews, s.attachment_actions)) act = std::move(a);
  if (s.attachment_actions && !s.attachment_note.empty()) {
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::PushTextWrapPos(0);
    text_at(ui::FontFamily::Proportional, 12, p.text_secondary, s.attachment_note);
    ImGui::PopTextWrapPos();
  }
  ImGui::EndChild();
  return act;
}

}  // namespace

std::optional<MessageAction> show_attachment_preview(const OpenedMessage& m, std::size_t index,
                                                     const ui::ThemePalette& p, PaneState& s,
                                                     const PreviewSlot* previews, float panel_height) {
  std::optional<MessageAction> act;
  if (index >= m.attachments.size()) return act;
  const AttachmentEntry& a = m.attachments[index];
  // A decoded picture belongs to the message it was decoded for.
  if (s.preview_message != s.message_identity) {
    s.preview_message = s.message_identity;
    s.pictures.clear();
    s.picture_asked.reset();
  }
  const float avail_w = ImGui::GetContentRegionAvail().x;
  const ImVec2 area(avail_w, std::max(panel_height - 110, 160.f));
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(avail_w, 0));
  const bool eligible =
      attachment_is_picture(a) && !a.not_read && s.store_message && s.picture_previews && previews != nullptr;
  const PaneState::PictureState* state = nullptr;
  if (eligible) {
    if (auto it = s.pictures.find(index); it != s.pictures.end()) {
      state = &it->second;
    } else if (auto r = previews->current(); r && r->attachment_b == index && s.picture_asked == index) {
      PaneState::PictureState got;
      if (r->pixels && !r->rgba.empty()) {
        got.texture = ui::Texture::upload_rgba(r->pixels->first, r->pixels->second, r->rgba);
        got.width = r->pixels->first;
        got.height = r->pixels->second;
        got.damage = r->damage;
        if (!got.texture) got.failed = std::string(uicore::translate("The picture could not be shown."));
      } else {
        got.failed = r->message.empty() ? std::string(uicore::translate("The picture could not be decoded.")) : r->message;
      }
      state = &(s.pictures[index] = std::move(got));
    } else if (s.picture_asked != index) {
      s.picture_asked = index;
      act = action::PreviewAttachment{index};
    }
  }
  if (eligible && !state) {
    const std::string loading = std::string(uicore::translate("Loading preview..."));
    const ImVec2 ts = ui::text_size(ui::FontFamily::Proportional, 13, loading);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(area);
    ui::draw_text(ImGui::GetWindowDrawList(), ui::FontFamily::Proportional, 13,
                  ImVec2(at.x + std::max(0.f, (area.x - ts.x) / 2), at.y + std::max(0.f, (area.y - ts.y) / 2)),
                  p.text_secondary.u32(), loading);
  } else if (state && state->texture) {
    // Never enlarged; reduced to fit, centred, the whole area clickable.
    const float scale = std::min({area.x / state->width, area.y / state->height, 1.f});
    const ImVec2 size(state->width * scale, state->height * scale);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    if (ImGui::InvisibleButton(fmt::format("##attachment_picture{}", index).c_str(), area))
      act = action::InspectAttachment{index};
    ui::record_last_item(fmt::format("attachment_picture:{}", index));
    if (ImGui::IsItemHovered()) ui::hover_text(std::string(uicore::translate("Open in the sandboxed inspector")));
    const ImVec2 min(at.x + (area.x - size.x) / 2, at.y + (area.y - size.y) / 2);
    ImGui::GetWindowDrawList()->AddImage(state->texture->id(), min, ImVec2(min.x + size.x, min.y + size.y));
    text_at(ui::FontFamily::Proportional, 11.5f, p.text_secondary,
            uicore::translate_fill("{p0} x {p1} pixels",
                                   {{"p0", std::to_string(state->width)}, {"p1", std::to_string(state->height)}}));
    if (!state->damage.empty()) {
      // Said, never shown as a whole picture: the grey is not evidence.
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + avail_w);
      text_at(ui::FontFamily::Proportional, 12, p.warning,
              uicore::translate_fill("This picture is cut short or damaged ({why}): only part of it is stored, and "
                                     "what is missing is drawn grey.",
                                     {{"why", state->damage}}));
      ImGui::PopTextWrapPos();
      ui::record_last_item(fmt::format("attachment_picture_damaged:{}", index));
    }
  } else {
    ImGui::Dummy(ImVec2(0, 24 - ImGui::GetStyle().ItemSpacing.y));
    preview_unavailable_card(p, a, state && !state->failed.empty() ? &state->failed : nullptr, s.store_message);
  }
  ImGui::EndGroup();
  return act;
}

namespace {
// The labels of the four tabs.
std::array<std::string, 4> tab_labels(std::size_t attachments) {
  return {std::string(uicore::translate("Message")),
          uicore::translate_fill("Attachments ({n})", {{"n", std::to_string(attachments)}}),
          std::string(uicore::translate("Headers")), std::string(uicore::translate("Evidence Details"))};
}
// Below this height the pane folds its sender block into one line and the
// header grid into its "Message details" line, so the body keeps lines.
constexpr float kCompactBelow = 520;

// "Back" at the start of the title row, where the host shows one pane at
// a time.
float back_button(PaneState& s) {
  if (!s.offer_back) return 0;
  if (pane_button(ui::icon_utf8(ui::icon::kCaretLeft) + " " + std::string(uicore::translate("Back")) + "##pane_back"))
    s.back_clicked = true;
  ui::record_last_item("pane_back");
  const float w = ImGui::GetItemRectSize().x + ImGui::GetStyle().ItemSpacing.x;
  ImGui::SameLine();
  return w;
}
}  // namespace

// The Message tab's toolbar on one line with its find hint whole.
float toolbar_wanted_width() {
  const float sp = ImGui::GetStyle().ItemSpacing.x;
  const std::string hint(uicore::translate("Find in message · Ctrl+F"));
  return body_view_switch_width() + sp + ImGui::CalcTextSize(hint.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x + 1 +
         sp + button_width("Aa") + sp + button_width(std::string(uicore::translate("Copy text"))) + sp;
}

float message_pane_wanted_width() {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 7));
  const float sp = ImGui::GetStyle().ItemSpacing.x;
  float tabs_w = 0;
  for (const auto& t : tab_labels(0)) tabs_w += button_width(t) + 2;
  const float tab_row = tabs_w + sp + two_line_label_width(ui::icon::kArrowBendUpRight, std::string(uicore::translate("Detach"))) +
                        sp + two_line_label_width(ui::icon::kDotsThree, "");
  const std::string hint(uicore::translate("Find in message · Ctrl+F"));
  const float toolbar = body_view_switch_width() + sp + ImGui::CalcTextSize(hint.c_str()).x +
                        2 * ImGui::GetStyle().FramePadding.x + sp + 2;
  ImGui::PopStyleVar();
  return std::ceil(std::max(tab_row, toolbar));
}

std::optional<MessageAction> show_message_pane(const ui::ThemePalette& theme, const OpenedMessage* m, PaneState& s,
                                               MarkState mark, bool hash_pending, const PreviewSlot* previews,
                                               const FormattedBodies* formatted) {
  const ui::ThemePalette p = reading_pane_palette(theme);
  std::optional<MessageAction> act;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 7));
  ImGui::PushStyleColor(ImGuiCol_Text, col(p.text));
  const auto detach_button = [&] {
    if (ui::detach_toggle_button(p, s.detached)) act = action::SetDetached{!s.detached};
  };
  s.back_clicked = false;
  if (!m) {
    back_button(s);
    detach_button();
    ImGui::Dummy(ImVec2(0, 35));
    // Both lines wrap inside the pane's margins.
    ImGui::PushTextWrapPos(0);
    text_at(ui::FontFamily::Proportional, 24, p.text, std::string(uicore::translate("Your next message, in focus.")));
    text_at(ui::FontFamily::Proportional, 13, p.text_secondary,
            std::string(uicore::translate("Select a message to read its contents, inspect attachments, and review the evidence details.")));
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    return act;
  }
  // The selected attachment and the body's scroll are remembered per message.
  if (const std::uint32_t key = pane_message_key(m->eml_sha256, m->subject); key != s.shown_key) {
    if (s.shown_key) s.selected_by_message[s.shown_key] = s.selected_attachment;
    const auto known = s.selected_by_message.find(key);
    s.selected_attachment = known != s.selected_by_message.end() ? known->second : 0;
    s.shown_key = key;
  }
  // Header strip: subject, then chips and the mark toggle on the right.
  const float avail = ImGui::GetContentRegionAvail().x;
  const bool compact = ImGui::GetContentRegionAvail().y < kCompactBelow;
  std::vector<std::pair<std::string, ui::Rgba>> chips;
  if (!m->message_class.empty()) chips.emplace_back(m->message_class, ui::rgba_hex(0x8B5CF6FF));
  if (!m->sender_addrtype.empty()) chips.emplace_back(m->sender_addrtype, p.info);
  if (m->attachment_count) chips.emplace_back(std::string(uicore::translate("Has attachments")), p.success);
  // Some 8-bit text declared as UTF-8 was not, and was read as Windows-1252.
  if (m->suspect_text) chips.emplace_back(std::string(uicore::translate("suspect text")), p.warning);
  // Laid out from the right edge leftwards by their measured widths: the
  // mark toggle (only when the message can be marked), then the chips from
  // the last to the first; the title gets the rest of the row.
  // A pane too narrow for the title's least width (120) beside them puts
  // the chips on lines of their own under the title, from the left, each
  // cut to the pane's width; the mark toggle stays at the right end.
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  constexpr float kToggle = 26;
  const float toggle_w = mark != MarkState::NotMarkable ? kToggle : 0;
  float right = toggle_w;
  for (const auto& c : chips) {
    if (right > 0) right += gap;
    right += chip_width(c.first);
  }
  const float least_title = std::min(120.f, avail);
  const bool chips_below = !chips.empty() && avail - right - gap < least_title;
  const float title_w = chips_below ? std::max(avail - toggle_w - (toggle_w > 0 ? gap : 0), std::min(40.f, avail))
                                    : std::max(avail - right - (right > 0 ? gap : 0), least_title);
  const std::string subject = loose::is_blank(m->subject) ? std::string(uicore::translate("(No subject)")) : m->subject;
  const float row_left = ImGui::GetCursorPosX();
  const float row_top = ImGui::GetCursorPosY();
  const float back_w = back_button(s);
  // The title: one line cut with "…", whole on hover; its context menu
  // copies the stored subject (what the examiner sees may hold markers for
  // characters the font cannot draw).
  one_line(ui::FontFamily::Semibold, 21, p.text, subject, std::max(40.f, title_w - back_w), subject);
  ui::record_last_item("subject_title");
  if (ImGui::BeginPopupContextItem("subject_title_menu")) {
    if (ImGui::MenuItem(std::string(uicore::translate("Copy subject")).c_str())) act = action::CopyText{m->subject};
    ImGui::EndPopup();
  }
  const float title_bottom = ImGui::GetCursorPosY();
  float strip_bottom = std::max(title_bottom, row_top + 30);
  if (!chips_below) {
    float x = row_left + std::max(title_w + gap, avail - right);
    for (const auto& c : chips) {
      ImGui::SetCursorPos(ImVec2(x, row_top + 7));
      chip(c.first, c.second, chip_width(c.first));
      ui::record_last_item("chip:" + c.first);
      x += chip_width(c.first) + gap;
    }
  } else {
    float x = row_left, y = strip_bottom;
    for (const auto& c : chips) {
      const float w = std::min(chip_width(c.first), avail);
      if (x > row_left && x + w > row_left + avail) x = row_left, y = ImGui::GetCursorPosY();
      ImGui::SetCursorPos(ImVec2(x, y));
      chip(c.first, c.second, w);
      ui::record_last_item("chip:" + c.first);
      x += ImGui::GetItemRectSize().x + gap;
      strip_bottom = std::max(strip_bottom, ImGui::GetCursorPosY());
    }
  }
  if (mark != MarkState::NotMarkable) {
    ImGui::SetCursorPos(ImVec2(row_left + avail - kToggle, row_top + 2));
    const bool marked = mark == MarkState::Marked;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    if (ImGui::InvisibleButton("##mark_toggle", ImVec2(kToggle, kToggle))) act = action::ToggleMark{};
    ui::record_last_item("mark_toggle");
    const std::string glyph = ui::icon_utf8(0xE46A);
    const ImVec2 gs = ui::text_size(ui::FontFamily::Icon, 18, glyph);
    ui::draw_text(ImGui::GetWindowDrawList(), ui::FontFamily::Icon, 18,
                  ImVec2(at.x + (kToggle - gs.x) / 2, at.y + (kToggle - gs.y) / 2),
                  (marked ? ui::rgba_hex(0xFACC15FF) : p.text_secondary).u32(), glyph);
    if (ImGui::IsItemHovered())
      ui::hover_text(marked ? std::string(uicore::translate("Marked for the report. Click to unmark."))
                                     : std::string(uicore::translate("Mark this message for the report")));
  }
  ImGui::SetCursorPos(ImVec2(row_left, strip_bottom));
  ImGui::Dummy(ImVec2(0, 6));
  // Sender block: avatar disc, sender lines, date on the right; in a short
  // pane one line of sender and date.
  if (compact) {
    // Sender and date, then at the line's end the button that unfolds the
    // header grid.
    const std::string details = ui::icon_utf8(s.details_open ? ui::icon::kCaretDown : ui::icon::kCaretRight) + "  " +
                                std::string(uicore::translate("Message details"));
    const float details_w = std::min(button_width(details), avail / 2);
    const float line_top = ImGui::GetCursorPosY();
    const float line_left = ImGui::GetCursorPosX();
    ImGui::SetCursorPosY(line_top + (ImGui::GetFrameHeight() - ImGui::GetTextLineHeight()) / 2);
    one_line(ui::FontFamily::Proportional, 13, p.text_secondary, sender_label(*m) + "  \xC2\xB7  " + m->received,
             avail - details_w - gap);
    ui::record_last_item("sender_line");
    ImGui::SetCursorPos(ImVec2(line_left + avail - details_w, line_top));
    ImGui::PushStyleColor(ImGuiCol_Button, col(ui::Rgba{0, 0, 0, 0}));
    if (ImGui::Button((fitted_label(details, details_w - 2 * ImGui::GetStyle().FramePadding.x) + "##message_details").c_str(),
                      ImVec2(details_w, 0)))
      s.details_open = !s.details_open;
    ui::record_last_item("message_details");
    if (ImGui::IsItemHovered()) ui::hover_text(std::string(uicore::translate("Message details")));
    ImGui::PopStyleColor();
  } else {
    const std::string label = sender_label(*m);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const std::uint32_t hex = avatar_colour_hex(label);
    dl->AddCircleFilled(ImVec2(pos.x + 20, pos.y + 20), 20, ui::rgba_hex((hex << 8) | 0xFF).u32(), 32);
    const std::string initial = avatar_initial(label);
    const ImVec2 isz = ui::text_size(ui::FontFamily::Semibold, 18, initial);
    ui::draw_text(dl, ui::FontFamily::Semibold, 18, ImVec2(pos.x + 20 - isz.x / 2, pos.y + 20 - isz.y / 2),
                  ui::rgba_hex(0x0A1418FF).u32(), initial);
    const ImVec2 dsz = ui::text_size(ui::FontFamily::Proportional, 12, m->received);
    // The date at the right of the sender lines; in a pane too narrow for
    // both it goes below them.
    const bool date_below = avail - dsz.x - 16 - 44 < 140.f;
    ui::draw_text(dl, ui::FontFamily::Proportional, 12,
                  date_below ? ImVec2(pos.x + 44, pos.y + 66) : ImVec2(pos.x + avail - dsz.x, pos.y + 2),
                  p.text_secondary.u32(), m->received);
    const float lines_w = date_below ? std::max(avail - 44, 40.f) : avail - dsz.x - 16 - 44;
    ImGui::SetCursorScreenPos(ImVec2(pos.x + 44, pos.y));
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
    one_line(ui::FontFamily::Proportional, 14, p.text, label, lines_w);
    if (!m->sender_smtp.empty() && m->sender_smtp != label)
      one_line(ui::FontFamily::Proportional, 12, p.text_secondary, m->sender_smtp, lines_w);
    one_line(ui::FontFamily::Proportional, 12, p.text_secondary,
             std::string(uicore::translate("To:")) + "  " +
                 (!m->to.empty()              ? m->to
                  : m->recipients_not_read ? std::string(uicore::translate("Not read"))
                                           : std::string(uicore::translate("Not recorded"))),
             lines_w, m->to);
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    ImGui::SetCursorScreenPos(ImVec2(pos.x, pos.y + (date_below ? 84 : 64)));
  }
  // Ctrl+F brings the Message tab with its find field.
  constexpr int kScancodeF = 9;  // SDL_SCANCODE_F
  if (const ui::KeyFrame keys = ui::current_key_frame(); keys.ctrl && keys.was_pressed(kScancodeF))
    s.tab = MessageTab::Message;  // the toolbar then focuses its find field
  const std::array<std::string, 4> tabs = tab_labels(m->attachment_count);
  // The tab row, 36 points tall: the tabs from the left, Detach and
  // Message actions at the right end, a line along its foot. A row too
  // narrow for all of it draws Detach as its icon, then cuts the tabs with
  // "…" (whole on hover).
  const std::string detach_label = s.detached ? std::string(uicore::translate("Attach")) : std::string(uicore::translate("Detach"));
  const std::string actions_label = std::string(uicore::translate("Message actions"));
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  float tabs_w = 0;
  for (const auto& t : tabs) tabs_w += button_width(t) + 2;
  const float actions_w = two_line_label_width(ui::icon::kDotsThree, "");
  constexpr float kLeastTab = 28;
  const bool detach_icon_only =
      tabs_w + spacing + two_line_label_width(ui::icon::kArrowBendUpRight, detach_label) + spacing + actions_w > avail;
  const float buttons_w =
      two_line_label_width(ui::icon::kArrowBendUpRight, detach_icon_only ? "" : detach_label) + spacing + actions_w;
  const float tab_left = ImGui::GetCursorPosX();
  const float tab_top = ImGui::GetCursorPosY();
  const ImVec2 row_screen = ImGui::GetCursorScreenPos();
  const float tab_room = std::max(0.f, avail - buttons_w - spacing);
  // Cut tabs, with narrower margins, share the room left beside the
  // Attachments tab, which keeps its paperclip and count.
  const bool cut_tabs = tabs_w > tab_room;
  if (cut_tabs) ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, ImGui::GetStyle().FramePadding.y));
  const std::string attachments_cut = ui::icon_utf8(ui::icon::kPaperclip) + " " + std::to_string(m->attachment_count);
  const float attachments_w = std::min(button_width(tabs[1]), button_width(attachments_cut));
  const float per_tab = !cut_tabs ? 0.f : std::max(kLeastTab, (tab_room - attachments_w - 6) / 3);
  ImGui::SetCursorPos(ImVec2(tab_left, tab_top + (kTabRowHeight - ImGui::GetFrameHeight()) / 2));
  float tabs_end = row_screen.x;
  for (int i = 0; i < 4; ++i) {
    if (i) ImGui::SameLine(0, 2);
    const bool chosen = static_cast<int>(s.tab) == i;
    std::string shown = tabs[i];
    // A cut Attachments tab keeps its count: the paperclip and the number.
    if (per_tab > 0 && button_width(shown) > per_tab)
      shown = i == 1 ? attachments_cut
                     : ui::elided_text(shown, ui::FontFamily::Proportional, ImGui::GetFontSize(),
                                       per_tab - ImGui::GetStyle().FramePadding.x * 2);
    if (chosen) ImGui::PushStyleColor(ImGuiCol_Button, col(p.accent_soft));
    if (pane_button(fmt::format("{}##tab{}", shown, i))) s.tab = static_cast<MessageTab>(i);
    ui::record_last_item("pane_tab:" + shown);
    if (chosen) ImGui::PopStyleColor();
    tabs_end = ImGui::GetItemRectMax().x;
    if (ImGui::IsItemHovered() && (shown != tabs[i] || i == 3)) {
      ImGui::BeginTooltip();
      ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32.0f);
      if (shown != tabs[i]) ImGui::TextUnformatted(tabs[i].c_str());
      if (i == 3)
        ImGui::TextUnformatted(std::string(uicore::translate(
                                   "Characters are drawn one by one in stored order: Arabic, Hebrew, Thai and "
                                   "Devanagari text is not shaped or reordered. Copy buttons take the stored text."))
                                   .c_str());
      ImGui::PopTextWrapPos();
      ImGui::EndTooltip();
    }
  }
  if (cut_tabs) ImGui::PopStyleVar();
  const float buttons_left = tab_left + std::max(0.f, avail - buttons_w);
  ImGui::SetCursorPos(ImVec2(buttons_left, tab_top + (kTabRowHeight - 30) / 2));
  if (ui::detach_toggle_button(p, s.detached, detach_icon_only)) act = action::SetDetached{!s.detached};
  ui::record_last_item("pane_detach");
  ImGui::SameLine();
  // An icon button; what it is says its hover text.
  if (two_line_label(p, "##message_actions", ui::icon::kDotsThree, "").clicked) ImGui::OpenPopup("message_actions");
  ui::record_last_item("message_actions");
  if (ImGui::IsItemHovered()) ui::hover_text(actions_label);
  ImGui::GetWindowDrawList()->AddLine(ImVec2(row_screen.x, row_screen.y + kTabRowHeight - 0.5f),
                                      ImVec2(row_screen.x + avail, row_screen.y + kTabRowHeight - 0.5f), p.border.u32());
  // The part of the row the toolbar may take, in the row's coordinates.
  const float free_left = tabs_end - row_screen.x + 12;
  const float free_right = buttons_left - tab_left - 8;
  ImGui::SetCursorPos(ImVec2(tab_left, tab_top + kTabRowHeight));
  ImGui::Dummy(ImVec2(0, 1));
  if (ImGui::BeginPopup("message_actions")) {
    if (ImGui::MenuItem(std::string(uicore::translate("Copy message text")).c_str())) act = action::CopyText{m->body_text};
    // The RAW view's text: the stored internet headers, then the source.
    if (ImGui::MenuItem(std::string(uicore::translate("Copy raw source")).c_str()))
      act = action::CopyText{raw_message_text(*m)};
    ui::record_last_item("menu_copy_raw");
    if (ImGui::MenuItem(std::string(uicore::translate("Copy SHA-256")).c_str(), nullptr, false, !m->eml_sha256.empty()))
      act = action::CopyText{m->eml_sha256};
    // A store's messages: every stored property, in a window of its own.
    if (s.store_message) {
      ImGui::Separator();
      if (ImGui::MenuItem(std::string(uicore::translate("Save as Outlook message (.msg)")).c_str()))
        act = action::SaveMessageAs{0};
      ui::record_last_item("save_as_msg");
      // The canonical EML: the bytes whose SHA-256 the pane shows.
      if (ImGui::MenuItem(std::string(uicore::translate("Save as email file (.eml)")).c_str()))
        act = action::SaveMessageAs{1};
      ui::record_last_item("save_as_eml");
      ImGui::Separator();
      if (ImGui::MenuItem(std::string(uicore::translate("View raw MAPI properties")).c_str()))
        act = action::OpenRawProperties{loose::is_blank(m->subject) ? std::string(uicore::translate("(No subject)")) : m->subject};
      ui::record_last_item("view_raw_properties");
      if (ImGui::IsItemHovered())
        ui::hover_text(std::string(uicore::translate("Every recoverable MAPI property on this message: transport "
                                                              "headers, conversation index, sender X.500 DN, flags.")));
    }
    if (loose::is_blank(m->body_text)) {
      if (ImGui::MenuItem(std::string(uicore::translate("Body diagnostics")).c_str()))
        act = action::OpenBodyDiagnostics{m->body_diagnostics, m->rtf_base64};
      ui::record_last_item("body_diagnostics");
      if (ImGui::IsItemHovered())
        ui::hover_text(std::string(uicore::translate(
                                    "This message shows no body. A content-free report of which body property exists "
                                    "and how it was decoded. No subject, body, names or addresses are included.")));
    }
    ImGui::EndPopup();
  }
  switch (s.tab) {
    case MessageTab::Message: {
      // The toolbar over the tab row when its free part is wide enough,
      // else in a row of its own here.
      ToolbarPlace place = toolbar_place(free_left, free_right, avail);
      // Over the tab row only where it fits there with its hint whole.
      if (place.in_tab_row && place.width < toolbar_wanted_width()) place = toolbar_place(0, 0, avail);
      bool copy = false;
      if (place.in_tab_row) {
        const ImVec2 after = ImGui::GetCursorPos();
        ImGui::SetCursorPos(ImVec2(tab_left + place.left, tab_top + (kTabRowHeight - 3 - ImGui::GetFrameHeight()) / 2));
        if (auto v = toolbar(s, *m, copy, p, place.width, false)) s.view = *v;
        ImGui::SetCursorPos(after);
      } else if (auto v = toolbar(s, *m, copy, p, place.width, true, !compact)) {
        s.view = *v;
      }
      if (copy) act = action::CopyText{s.view == BodyView::Raw ? raw_message_text(*m) : m->body_text};
      // A short pane: the grid is folded into the "Message details" button
      // of the sender line.
      if (!compact || s.details_open)
        if (auto v = show_message_header_grid(*m, p, hash_pending)) act = action::CopyText{*v};
      std::optional<std::string> copied;
      std::optional<HtmlViewKey> prepare;
      message_body(p, *m, s, copied, formatted, prepare);
      if (copied) act = action::CopyText{*copied};
      // Asked for again each frame until it is: any other action goes first.
      if (prepare && !act) act = action::PrepareFormatted{std::move(*prepare)};
      break;
    }
    case MessageTab::Attachments:
      if (m->attachments_not_read) {
        ImGui::Dummy(ImVec2(0, 8));
        mark_text(p, attachments_mark(*m));
      }
      if (m->attachments.empty()) {
        // A table that was not read is not a message without attachments.
        ImGui::Dummy(ImVec2(0, 20));
        text_at(ui::FontFamily::Proportional, 15, p.text_secondary,
                m->attachment_count || m->attachments_not_read
                    ? std::string(uicore::translate("Attachment records could not be loaded for this message."))
                    : std::string(uicore::translate("This message has no attachments.")));
        ui::record_last_item("attachments_empty_note");
      } else {
        if (s.selected_attachment >= m->attachments.size()) s.selected_attachment = m->attachments.size() - 1;
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        if (avail.x >= 760 && s.picture_previews) {
          // Wide: the list in a left column, the selected attachment's
          // preview in a framed column to its right.
          const float list_w = std::max(0.56f * avail.x, 360.f);
          ImGui::BeginChild("##attachments_list_column", ImVec2(list_w, avail.y), false);
          if (auto a = attachments_tab(p, *m, s, previews)) act = std::move(a);
          ImGui::EndChild();
          ImGui::SameLine(0, 8);
          ImGui::PushStyleColor(ImGuiCol_ChildBg, col(p.bg));
          ImGui::PushStyleColor(ImGuiCol_Border, col(p.border));
          ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8);
          ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1);
          ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 12));
          ImGui::BeginChild("##attachment_preview_column", ImVec2(0, avail.y), true,
                            ImGuiWindowFlags_AlwaysUseWindowPadding);
          ImGui::PopStyleVar(3);
          ImGui::PopStyleColor(2);
          if (auto a = show_attachment_preview(*m, s.selected_attachment, p, s, previews, avail.y - 8)) {
            // A click on the picture wins over the decode request.
            if (!act || std::holds_alternative<action::InspectAttachment>(*a)) act = std::move(a);
          }
          ImGui::EndChild();
        } else if (auto a = attachments_tab(p, *m, s, previews)) {
          act = std::move(a);
        }
      }
      break;
    case MessageTab::Headers: headers_tab(p, *m, s, act); break;
    case MessageTab::EvidenceDetails:
      ImGui::BeginChild("message_evidence", ImVec2(0, 0), false);
      if (auto v = show_evidence_details_rows(*m, p, hash_pending, s.source_archive, s.message_node)) act = action::CopyText{*v};
      ImGui::EndChild();
      break;
  }
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  return act;
}

}  // namespace halvoren::reading_pane
