/*
 * Draws an attachment's bytes as text in four tabs, from a state that already holds the payload,
 * its hash and the facts found about it. The entry point at the bottom draws the name, the size
 * and the tab row, then hands the state to the one function that draws the chosen tab. Only the
 * chosen tab and the hex offset are changed here. The facts are read and not worked out again, so
 * they must belong to the payload by the time the state is marked open.
 */
#include "src/features/attachments/view/safe_view.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "lib/ui/fonts.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::attachments_feature {

namespace {

using uicore::translate;
using uicore::translate_fill;

ImVec4 col(ui::Rgba c) { return ImGui::ColorConvertU32ToFloat4(IM_COL32(c.r, c.g, c.b, c.a)); }
std::string tr(std::string_view key) { return std::string(translate(key)); }

void text(ui::FontFamily f, float size, ui::Rgba c, std::string_view t, bool wrap = false) {
  ImGui::PushFont(ui::font_for(f, size));
  ImGui::PushStyleColor(ImGuiCol_Text, col(c));
  // Wrapped at the window's edge unless a card set its own edge.
  const float edge = ImGui::GetCurrentWindow()->DC.TextWrapPos;
  ImGui::PushTextWrapPos(!wrap ? -1.f : edge < 0 ? 0.f : edge);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// A framed card with a coloured border around what `body` draws: the
// content goes first (on the upper channel), the frame is filled behind it
// once its height is known.
template <class F>
void card(const ui::ThemePalette& p, ui::Rgba border, float pad_y, F body) {
  // The width is taken before the cursor moves, so it covers the whole card and not the inset
  // area.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // A draw list's own channel split cannot be nested, so the body must not draw another card.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(top.x + 14, top.y + pad_y));
  ImGui::BeginGroup();
  // The cursor is already 14 in from the card's left side, so taking 28 off the width leaves 14
  // free on the right. For a card 500 wide, text wraps 486 from its left side.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 28);
  body();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  // EndGroup turns all that the body drew into one item, and its lower edge is the height that was
  // unknown until now.
  const float bottom = ImGui::GetItemRectMax().y + pad_y;
  // Channel 0 is drawn beneath channel 1 after the merge, so the fill does not cover the text
  // drawn earlier.
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(top, ImVec2(top.x + width, bottom), IM_COL32(p.surface.r, p.surface.g, p.surface.b, p.surface.a), 6);
  dl->AddRect(top, ImVec2(top.x + width, bottom), IM_COL32(border.r, border.g, border.b, border.a), 6, 0, 1);
  dl->ChannelsMerge();
  // The layout goes back to the top and one dummy claims the whole card, padding included, so that
  // the next item starts below the frame and not just below the text.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy(ImVec2(width, bottom - top.y));
}

// The notice and the table are drawn for each payload. The banner depends on what the type check
// reported, and the last warning on entropy alone, so a file may get both, one or neither.
void summary(const ui::ThemePalette& p, const SafeViewState& s) {
  const attachments::FileTypeSniff& sniff = s.facts.sniff;
  card(p, p.success, 12, [&] {
    text(ui::FontFamily::Semibold, 15, p.success, tr("These bytes have NEVER been executed by Halvoren."));
    ImGui::Dummy(ImVec2(0, 2));
    text(ui::FontFamily::Proportional, 12, p.text_secondary,
         tr("Halvoren has read the attachment payload from the source container only. No OS handler, no shell, no "
            "application has been asked to interpret these bytes. Use this view to characterise the file before "
            "deciding whether (and where) to detonate it."),
         true);
  });
  ImGui::Dummy(ImVec2(0, 12));
  // EndTable may be called only when BeginTable returned true, so it stays inside this block.
  if (ImGui::BeginTable("safe_view_summary", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("l", ImGuiTableColumnFlags_WidthFixed, 160);
    ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthStretch);
    // Labels are translated here, so callers pass keys and not finished text. Values are drawn as
    // given, which is why the kind and the description are translated before they are handed in.
    const auto row = [&](std::string_view label, const std::string& value, bool mono) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      text(ui::FontFamily::Proportional, 11, p.text_secondary, tr(label));
      ImGui::TableNextColumn();
      text(mono ? ui::FontFamily::Monospace : ui::FontFamily::Proportional, 12, p.text, value, true);
    };
    row(uicore::translatable("Filename"), s.file_name, false);
    row(uicore::translatable("Size"), uicore::format_byte_size(s.payload.size()), false);
    row(uicore::translatable("Size (bytes)"), std::to_string(s.payload.size()), false);
    row("SHA-256", s.sha256_hex, true);
    row(uicore::translatable("Magic kind"), tr(sniff.kind) + " - " + tr(sniff.description), false);
    // 8 is the most a byte can carry: 256 values, all equally frequent, give 8 bits per byte,
    // while one repeated value gives 0.
    row(uicore::translatable("Entropy (bits/byte)"),
        fmt::format("{:.3f} / 8.000  {}", s.facts.entropy, tr(attachments::entropy_class(s.facts.entropy))), true);
    ImGui::EndTable();
  }
  if (sniff.is_executable || sniff.is_archive || !sniff.risk_note.empty()) {
    ImGui::Dummy(ImVec2(0, 12));
    // Executable outranks archive for both colour and heading. The paragraphs below are tested
    // separately, so a payload flagged as both has the executable heading and both explanations.
    const ui::Rgba c = sniff.is_executable ? p.danger : p.warning;
    const std::string banner = sniff.is_executable ? tr("EXECUTABLE PAYLOAD")
                               : sniff.is_archive  ? tr("ARCHIVE / CONTAINER")
                                                   : tr("ATTENTION");
    card(p, c, 10, [&] {
      text(ui::FontFamily::Semibold, 11, c, banner);
      ImGui::Dummy(ImVec2(0, 2));
      if (!sniff.risk_note.empty()) text(ui::FontFamily::Proportional, 12, c, tr(sniff.risk_note), true);
      if (sniff.is_executable)
        text(ui::FontFamily::Proportional, 12, p.text_secondary,
             tr("Native executable formats arriving as an email attachment are almost always hostile. Do not run; "
                "transfer to an isolated analysis VM."),
             true);
      if (sniff.is_archive)
        text(ui::FontFamily::Proportional, 12, p.text_secondary,
             tr("Archives can hide executables, scripts, or macro-bearing documents. Extract only inside an isolated "
                "environment."),
             true);
    });
  }
  // The limit itself counts as high. The figure has two decimals here and three in the table, so
  // 7.954 is repeated as 7.95.
  if (s.facts.entropy >= attachments::kHighEntropy) {
    ImGui::Dummy(ImVec2(0, 8));
    text(ui::FontFamily::Proportional, 12, p.warning,
         translate_fill("High entropy ({p0} bits/byte) suggests encryption, compression, or packing. Documents with "
                        "this entropy are unusual.",
                        {{"p0", fmt::format("{:.2f}", s.facts.entropy)}}),
         true);
  }
}

// The label may carry a "##" suffix, which ImGui uses for identity and does not draw; the button
// is recorded under the full string. The parameter does not change in between, so the begin and
// end of the disabled state pair up.
bool page_button(const ui::ThemePalette& p, const std::string& label, bool enabled) {
  ImGui::PushStyleColor(ImGuiCol_Text, col(enabled ? p.text : p.text_faint));
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::Button(label.c_str());
  ui::record_last_item(label);
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopStyleColor();
  return clicked && enabled;
}

void hex(const ui::ThemePalette& p, SafeViewState& s) {
  const std::uint64_t n = s.payload.size();
  const attachments::HexPageLabel label = attachments::hex_page_label(n, s.hex_offset);
  // The offset is copied before the buttons are drawn. A click changes the state for the next
  // frame, while this frame's label, rows and end mark all still describe the same page.
  const std::uint64_t offset = s.hex_offset;
  // The offset is unsigned, so going back less than a full page must stop at 0 and not wrap round.
  // With a page of 256, an offset of 100 goes to 0 and 512 goes to 256.
  if (page_button(p, tr("< Prev") + "##hex_prev", offset != 0))
    s.hex_offset = offset >= attachments::kHexPage ? offset - attachments::kHexPage : 0;
  ImGui::SameLine();
  // Next works only if a byte lies beyond this page. With 512 bytes and a page of 256 it works at
  // offset 0 and not at 256, so no empty page can be reached.
  if (page_button(p, tr("Next >") + "##hex_next", offset + attachments::kHexPage < n)) s.hex_offset = offset + attachments::kHexPage;
  ImGui::SameLine();
  if (page_button(p, tr("Top") + "##hex_top", true)) s.hex_offset = 0;
  ImGui::SameLine();
  const std::string page = translate_fill("page {p0} / {p1}  -  offset 0x{p2} of 0x{p3}",
                                          {{"p0", std::to_string(label.page)}, {"p1", std::to_string(label.pages)},
                                           {"p2", label.offset_hex}, {"p3", label.length_hex}});
  const float w = ui::text_size(ui::FontFamily::Proportional, 11, page).x;
  // Places the label against the right edge, but never left of where the buttons end, so in a
  // narrow window it does not run over them. The width was measured in the same font and size it
  // is drawn in.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - w));
  text(ui::FontFamily::Proportional, 11, p.text_secondary, page);
  ImGui::PushFont(ui::font_for(ui::FontFamily::Monospace, 12));
  ImGui::PushStyleColor(ImGuiCol_Text, col(p.text));
  for (const std::string& r : attachments::hex_page_rows(s.payload, offset)) ImGui::TextUnformatted(r.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  // The exact opposite of the test that enables Next, so the end mark appears just when there is
  // no further page.
  if (offset + attachments::kHexPage >= n) text(ui::FontFamily::Proportional, 11, p.text_faint, tr("(end of payload)"));
}

void printable(const ui::ThemePalette& p, const SafeViewState& s) {
  const std::size_t n = s.payload.size();
  // A payload of exactly the limit still gets the short heading, since nothing of it is left out.
  const std::string head =
      n <= attachments::kTextRenderLimit
          ? tr("Non-printable bytes rendered as `.`.")
          : translate_fill("Showing first {p0} of {p1} bytes. Non-printable bytes rendered as `.`.",
                           {{"p0", uicore::format_byte_size(attachments::kTextRenderLimit)},
                            {"p1", uicore::format_byte_size(n)}});
  text(ui::FontFamily::Proportional, 11, p.text_secondary, head);
  ImGui::Dummy(ImVec2(0, 4));
  text(ui::FontFamily::Monospace, 12, p.text, attachments::printable_text(s.payload), true);
}

void strings(const ui::ThemePalette& p, const SafeViewState& s) {
  // A payload that was not scanned is reported apart from one that was scanned without result.
  // Otherwise its lack of runs would read as a finding that there are none.
  if (!s.facts.strings_scanned) {
    text(ui::FontFamily::Proportional, 12, p.warning,
         translate_fill("Payload is {p0} - too large to scan for embedded strings (cap: {p1}).",
                        {{"p0", uicore::format_byte_size(s.payload.size())},
                         {"p1", uicore::format_byte_size(attachments::kStringScanLimit)}}),
         true);
    text(ui::FontFamily::Proportional, 11, p.text_faint, tr("(too large to scan)"));
    return;
  }
  const auto& runs = s.facts.runs;
  text(ui::FontFamily::Proportional, 11, p.text_secondary,
       translate_fill("{p0} runs of >= {p1} printable ASCII bytes.",
                      {{"p0", std::to_string(runs.total)}, {"p1", std::to_string(attachments::kMinRun)}}));
  ImGui::Dummy(ImVec2(0, 6));
  if (runs.total == 0) {
    text(ui::FontFamily::Proportional, 12, p.text_faint, tr("(no printable runs found)"));
    return;
  }
  for (const auto& r : runs.runs) {
    // A run marked neither Info nor Warning falls back to the normal text colour.
    const ui::Rgba c = r.colour == attachments::RunColour::Info      ? p.info
                       : r.colour == attachments::RunColour::Warning ? p.warning
                                                                     : p.text;
    text(ui::FontFamily::Monospace, 12, c, r.text, true);
  }
  // The total counts the runs found, while the list holds those kept for display. With 1200 found
  // and 1000 kept, the line reads "(+ 200 more not shown)".
  if (runs.total > runs.runs.size()) {
    ImGui::Dummy(ImVec2(0, 4));
    text(ui::FontFamily::Proportional, 11, p.text_faint,
         translate_fill("(+ {p0} more not shown)", {{"p0", std::to_string(runs.total - runs.runs.size())}}));
  }
}

}  // namespace

void show_safe_view(const ui::ThemePalette& p, SafeViewState& s) {
  // A closed state draws nothing at all, so the call may be made on each frame.
  if (!s.open) return;
  text(ui::FontFamily::Semibold, 11, p.accent, tr("SAFE VIEW"));
  ImGui::SameLine(0, 8);
  const std::string size = uicore::format_byte_size(s.payload.size());
  const float size_w = ui::text_size(ui::FontFamily::Proportional, 12, size).x;
  // The name gets what the size and a gap of 16 leave over, and at least 40. With 400 available
  // and a size 50 wide it gets 334; with 60 available the result would be negative and 40 is used.
  const float name_w = std::max(40.f, ImGui::GetContentRegionAvail().x - size_w - 16);
  ImGui::PushFont(ui::font_for(ui::FontFamily::Semibold, 15));
  ImGui::PushStyleColor(ImGuiCol_Text, col(p.text));
  ui::elided_line(s.file_name, ui::FontFamily::Semibold, 15, p.text, name_w, s.file_name);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::SameLine();
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - size_w));
  text(ui::FontFamily::Proportional, 12, p.text_secondary, size);
  ImGui::Dummy(ImVec2(0, 2));
  text(ui::FontFamily::Proportional, 11, p.text_secondary,
       tr("Bytes are rendered defensively. Halvoren has not invoked the OS to open this file."), true);
  ImGui::Dummy(ImVec2(0, 8));
  // The order must follow the values of SafeViewTab, because the loop index is compared with the
  // chosen tab and cast back to it.
  const std::string tabs[] = {tr("Summary"), tr("Hex"), tr("Text"), tr("Strings")};
  // A selectable's highlight reaches half the item spacing past its
  // label: the row starts that far in, so the first one stays inside.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + ImGui::GetStyle().ItemSpacing.x / 2);
  for (int i = 0; i < 4; ++i) {
    if (i) ImGui::SameLine(0, 12);
    const bool chosen = static_cast<int>(s.tab) == i;
    ImGui::PushFont(ui::font_for(chosen ? ui::FontFamily::Semibold : ui::FontFamily::Proportional, 13));
    ImGui::PushStyleColor(ImGuiCol_Text, col(chosen ? p.accent : p.text_secondary));
    // The index in the suffix keeps the four ids distinct even if a translation gives two tabs the
    // same word.
    const std::string id = fmt::format("{}##safe_tab{}", tabs[i], i);
    // Measured after the font is pushed, since the chosen tab is set in a different face. Without
    // an explicit width a selectable takes the rest of the row and leaves no room for the next
    // tab.
    const ImVec2 size_tab = ImGui::CalcTextSize(tabs[i].c_str());
    if (ImGui::Selectable(id.c_str(), chosen, 0, size_tab)) {
      s.tab = static_cast<SafeViewTab>(i);
      // Choosing another tab sends the hex view back to its first page, while a click on Hex
      // itself keeps the page being read.
      if (s.tab != SafeViewTab::Hex) s.hex_offset = 0;
    }
    ui::record_last_item(fmt::format("safe_tab:{}", i));
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 6));
  // A size of zero takes all the space left, so the body scrolls by itself under the fixed name
  // and tabs. EndChild is due whatever BeginChild returned.
  ImGui::BeginChild("safe_view_body", ImVec2(0, 0), false);
  // An empty payload still has a name, a size and a hash to show, so Summary is drawn as usual and
  // the other three tabs give way to one line.
  if (s.payload.empty() && s.tab != SafeViewTab::Summary) {
    text(ui::FontFamily::Proportional, 12, p.text_secondary, tr("(empty payload)"));
  } else {
    switch (s.tab) {
      case SafeViewTab::Summary: summary(p, s); break;
      case SafeViewTab::Hex: hex(p, s); break;
      case SafeViewTab::Text: printable(p, s); break;
      case SafeViewTab::Strings: strings(p, s); break;
    }
  }
  ImGui::EndChild();
}

}  // namespace halvoren::attachments_feature
