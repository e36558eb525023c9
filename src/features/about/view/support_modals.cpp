/*
 * Draws the contents of three support dialogs: a file that could not be parsed, a message without
 * a body, and a crash from an earlier run. Each content function draws from the state it is given,
 * lets the input fields write into that state, and returns a ModalIntents saying what was pressed
 * in this frame. Nothing is sent, saved or copied here; the caller acts on the intents and puts
 * progress and results back into the state, where a later frame shows them. All three follow one
 * order: explanation, data, fields, then either the confirmation panel or the row of buttons.
 * Boxes that fit their content come from begin_box and end_box, which must be paired.
 */
#include "src/features/about/view/support_modals.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "lib/ui/icons.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/about/view/view_kit.hpp"

namespace halvoren::about::view {

// With an inset of 80 and limits of 400 and 720, a screen of 1000 gives 720, one of 600 gives 520,
// and one of 450 gives 400, which is more than the inset would leave. `min` must not exceed `max`,
// as std::clamp requires.
float modal_width(float screen_width, float inset, float min, float max) {
  return std::clamp(screen_width - inset, min, max);
}

// Passes the host's own result on unchanged. The lambda holds `content` by reference, so the
// caller's function has to live as long as the host may call it.
bool show_support_modal(ui::GuiHost& host, const ModalSpec& spec, const std::function<void()>& content) {
  return host.show_child(spec.key, spec.title, {spec.width, spec.height}, {20, 20, 16, 16},
                         [&](const ui::ChildFrame&) { content(); });
}

namespace {

// Draws the title at the left and a cross at the right edge. The title is recorded exactly as
// displayed, including any icon in front of it.
void title_row(const ui::ThemePalette& p, std::string_view title, ui::Rgba colour, ModalIntents& in) {
  label(title, 13, colour, true, false);
  ui::record_last_item(title);
  // The button as wide as framed_button makes it (its glyph and 24 points),
  // so that its right edge meets the content's.
  const std::vector<ui::StyledRun> glyph = {ui::icon_rich_text(ui::icon::kClose, p.text, 15)};
  // A glyph 15 points wide gives 39, and a very narrow one is held at 28, the minimum size passed
  // to the button below.
  const float width = std::max(28.0f, ui::runs_size(glyph).x + 24);
  // With the content's right edge at 600 and a width of 39 the button starts at 561. In a window
  // too narrow for that the value becomes 0, which ImGui takes as directly after the title.
  ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - width));
  const ui::Response r =
      ui::framed_button("##modal_close", glyph, ui::Rgba{0, 0, 0, 0}, ui::Rgba{0, 0, 0, 0}, 0, ImVec2(28, 22), 4);
  // Asks about the last item, so it must stay right behind the button.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("Close").c_str());
  // The flag is only ever set, never cleared, so the cross and a Close button further down can
  // share it.
  if (r.clicked) in.close = true;
}

// One row uses ImGui's own hint; more rows need a hint drawn by hand. The id also names the spot
// noted for the field. Text is edited in place in `value`, so the caller's string is up to date as
// soon as this returns.
void text_field(const char* id, std::string_view hint, std::string& value, const ui::ThemePalette& p, int rows = 1) {
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ui::col(p.surface_raised));
  ImGui::SetNextItemWidth(-1);
  if (rows == 1) {
    // The hint is a string_view, which need not end in a zero byte, so a std::string is made for
    // c_str().
    ImGui::InputTextWithHint(id, std::string(hint).c_str(), &value);
    note_spot(id);
  } else {
    // Taken before the box is drawn, because the box moves the cursor on and the hint has to start
    // at its upper left corner.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::InputTextMultiline(id, &value,
                              ImVec2(-1, ImGui::GetTextLineHeight() * rows + ImGui::GetStyle().FramePadding.y * 2));
    note_spot(id);
    // Tested after the box, so a letter typed in this frame already hides the hint. An empty hint,
    // as the crash note passes, draws nothing.
    if (value.empty() && !hint.empty())
      ui::draw_text(ImGui::GetWindowDrawList(), ui::FontFamily::Proportional, 11,
                    ImVec2(at.x + ImGui::GetStyle().FramePadding.x, at.y + ImGui::GetStyle().FramePadding.y),
                    ui::col(p.text_faint), hint, ImGui::GetContentRegionAvail().x - 12);
  }
  ImGui::PopStyleColor();
}

// The framed box with a label column.
void what_row(const ui::ThemePalette& p, std::string_view name, std::string_view value, bool mono = false,
              float size = 11) {
  // Works only between BeginTable and EndTable of a table with two columns. The name is an
  // untranslated key and is translated here; the value is shown as it comes.
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  label(tr(name), 11, p.text_secondary, false, false);
  ImGui::TableNextColumn();
  label(value, size, p.text, false, true, mono ? ui::FontFamily::Monospace : ui::FontFamily::Proportional);
}

// A framed box as tall as its content (up to `max_height`, then it scrolls):
// the content's height is kept from the frame before.
struct Box {
  // Where the measured height is kept in the storage of the window around the box.
  ImGuiID key;
  // Cursor height at the start of the content, inside the child.
  float top;
};
// Leaves two colours and two style variables pushed and the child open. end_box undoes all of it,
// so it must be called with the returned Box on every path.
Box begin_box(const char* id, float max_height, const ui::ThemePalette& p) {
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ui::col(p.surface));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::col(p.border));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 4);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 8));
  // Computed before BeginChild, since ImGui ids depend on the current window. The suffix keeps it
  // apart from the id of the child itself.
  const ImGuiID key = ImGui::GetID((std::string(id) + "_height").c_str());
  // The first frame has nothing stored and opens at the full height; the next one shrinks to the
  // content.
  const float h = ImGui::GetStateStorage()->GetFloat(key, max_height);
  ImGui::BeginChild(id, ImVec2(-1, std::min(h, max_height)), true, ImGuiWindowFlags_AlwaysUseWindowPadding);
  return {key, ImGui::GetCursorPosY()};
}
void end_box(const Box& b) {
  // Adds the padding of 8 above and below and takes off the spacing ImGui puts after the last
  // item. A start at 8, an end at 128 and a spacing of 4 give 128 - 8 + 16 - 4 = 132.
  const float content = ImGui::GetCursorPosY() - b.top + 8 + 8 - ImGui::GetStyle().ItemSpacing.y;
  ImGui::EndChild();
  // Comes after EndChild so that the storage is again the outer window's, the one begin_box reads
  // from. Inside the child it would be a different one and the height would never be found.
  ImGui::GetStateStorage()->SetFloat(b.key, content);
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
}

ButtonLook submit_look(const ui::ThemePalette& p) {
  return {ui::Rgba{0, 0, 0, 255}, 12.5f, p.accent, p.accent, 4, ImVec2(200, 30), true};
}
ButtonLook outline_look(const ui::ThemePalette& p) {
  return {p.accent, 12, p.surface, p.accent, 4, ImVec2(200, 30), true};
}
// Its width of 100 is the same number that close_at_right and the crash dialog's Dismiss button
// subtract from the right edge. Change them together.
ButtonLook close_look(const ui::ThemePalette& p) { return {p.accent, 12, p.surface, p.border, 3, ImVec2(100, 28)}; }

void close_at_right(const ui::ThemePalette& p, ModalIntents& in) {
  // A content edge at 600 puts the button at 500, so that its 100 points end at the edge.
  ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - 100));
  if (button("modal_close_button", tr("Close"), close_look(p))) in.close = true;
}

}  // namespace

// The email and context fields write into `m`, and everything else is only read. Both the table
// and the optional diagnosis sit in boxes of limited height, so long error texts scroll there
// instead of pushing the fields away.
ModalIntents unsupported_modal_content(const ui::ThemePalette& p, UnsupportedModal& m,
                                       const uicore::SharedSettings& settings) {
  ModalIntents in;
  const UnsupportedReport& r = m.report;
  // A size of 0, 0 fills the space that is left, so the whole content scrolls, buttons included.
  // There must be no return before the EndChild at the end.
  ImGui::BeginChild("##unsupported_scroll", ImVec2(0, 0), false);
  title_row(p, tr("REPORT UNSUPPORTED FILE TO HALVOREN"), p.accent, in);
  space(8);
  label(tr("Halvoren could not parse this file. Submit a header-only sample so we can add support for this format. "
           "The full file is NEVER uploaded - only the first 512 bytes (the file header, which holds the format "
           "identifiers; it can also hold message content, so check it before sending)."),
        11.5f, p.text);
  space(10);
  label(tr("WHAT GETS SENT"), 11, p.accent, true);
  space(4);
  const Box sent_box = begin_box("##what_gets_sent", 170, p);
  if (ImGui::BeginTable("##sent_rows", 2)) {
    ImGui::TableSetupColumn("n", ImGuiTableColumnFlags_WidthFixed, 120);
    ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthStretch);
    what_row(p, uicore::translatable("File name"), r.file_name);
    what_row(p, uicore::translatable("File size"), uicore::format_byte_size(r.file_size));
    what_row(p, uicore::translatable("Parser error"), r.parser_error, true);
    // A missing detection and an empty one are treated alike, and both show the fallback sentence.
    what_row(p, uicore::translatable("Detected as"),
             r.detected_as && !r.detected_as->empty() ? *r.detected_as
                                                      : tr("(unrecognized - team will inspect the header bytes)"));
    what_row(p, uicore::translatable("Header (first 64 bytes)"), shown_header_hex(r.header_hex), true, 10.5f);
    ImGui::EndTable();
  }
  end_box(sent_box);
  space(10);
  if (r.diagnosis) {
    label(tr("DIAGNOSIS & WORKAROUND"), 11, p.accent, true);
    space(4);
    const Box diag_box = begin_box("##diagnosis", 180, p);
    label(*r.diagnosis, 11, p.text);
    end_box(diag_box);
    space(10);
  }
  label(tr("Your email (optional, for follow-up)"), 11, p.text_secondary);
  text_field("##unsupported_email", tr("name@example.org"), m.email, p);
  space(4);
  label(tr("Context (optional - where did this file come from, what app made it?)"), 11, p.text_secondary);
  text_field("##unsupported_context",
             tr("e.g. \"Outlook 365 cached Exchange profile, Windows 11, custodian machine in IR engagement\""),
             m.context, p, 3);
  space(10);
  // The panel replaces the buttons, so while it is shown neither a second submit nor a save can be
  // pressed. Only the cross in the title row still sets `close`.
  if (m.confirm) {
    // Two hexadecimal digits stand for one byte, so a header of 1024 characters is announced as
    // 512 bytes.
    const int a = confirmation_panel(
        p, "unsupported", *m.confirm,
        uicore::translate_fill("The request holds the file name, its size, the error texts, your note and the first "
                               "{n} header bytes as hexadecimal.",
                               {{"n", std::to_string(r.header_hex.size() / 2)}}));
    // Without an answer in this frame both flags stay false and the panel is drawn again in the
    // next.
    in.confirm_send = a == 1;
    in.confirm_back = a == 2;
  } else {
    const bool can = can_send_unsupported(m, settings);
    if (button("submit_unsupported", m.sending ? std::string("SENDING…") : tr("SUBMIT TO HALVOREN"), submit_look(p),
               can, settings.support_url.empty() ? no_address_hover() : std::string()))
      in.send = true;
    ImGui::SameLine(0, 8);
    // Disabled as long as save_rx is set, so a second save cannot be asked for before the state
    // lets go of the first. It does not depend on the support address, unlike the submit button.
    if (button("save_sample", tr("SAVE 1 MB HEADER SAMPLE"), outline_look(p), !m.save_rx,
               tr("Write the first 1 MB of this file to disk. Attach the resulting file to a support email so the "
                  "team can reproduce the parse failure against your actual data. The 1 MB sample contains the !BDN "
                  "header + B-tree root region. It can also hold message content; check it before sending.")))
      in.save = true;
    close_at_right(p, in);
  }
  if (m.send_result != SendResult::None) {
    space(6);
    if (m.send_result == SendResult::Sent)
      label(tr("● Sample received. Thanks - the team will use this to add support for your format."), 11.5f,
            p.success);
    else
      label(tr("⚠ Could not send. Check your internet connection and try again."), 11.5f, p.danger);
  }
  // Kept apart from the send result, so both lines can be visible together. A result with neither
  // a path nor an error text still shows the failure line, with nothing after the colon.
  if (m.sample_result) {
    space(6);
    if (m.sample_result->saved)
      label(uicore::translate_fill("● 1 MB sample saved to: {p0}", {{"p0", m.sample_result->saved->string()}}),
            11.5f, p.success);
    else
      label(uicore::translate_fill("⚠ Could not save 1 MB sample: {e}", {{"e", m.sample_result->error.value_or("")}}),
            11.5f, p.danger);
  }
  ImGui::EndChild();
  return in;
}

// Follows the same order as the unsupported-file dialog, with a copy button in place of the save
// button and an optional raw body. Many texts are recorded straight after their label, because
// recording refers to the last item drawn.
ModalIntents diagnostics_modal_content(const ui::ThemePalette& p, DiagnosticsModal& m,
                                       const uicore::SharedSettings& settings) {
  ModalIntents in;
  ImGui::BeginChild("##diagnostics_scroll", ImVec2(0, 0), false);
  // Each text is recorded under itself for window tests (nothing is
  // recorded while no test listens).
  auto shown = [](const std::string& text) { ui::record_last_item(text); };
  // No font carries a gear; the drawn magnifier stands in front of the title.
  const std::string title = ui::icon_utf8(ui::icon::kMagnifier) + "  " + tr("MESSAGE DIAGNOSTICS");
  title_row(p, title, p.accent, in);
  space(6);
  const std::string intro =
      tr("This message shows no body. The report below describes ONLY the message's structure - which body "
         "property is present and how our decoder handled it. It contains NO subject, body text, names, or "
         "addresses. Review every line, then send it to support if you like.");
  label(intro, 11.5f, p.text);
  shown(intro);
  space(8);
  label(tr("WHAT WILL BE SENT"), 11, p.accent, true);
  shown(tr("WHAT WILL BE SENT"));
  space(4);
  const Box box = begin_box("##diagnostic_text", 240, p);
  // The report is shown as the state holds it, without translation, in a fixed-width font.
  label(m.diagnostic, 10.5f, p.text, false, true, ui::FontFamily::Monospace);
  end_box(box);
  space(10);
  label(tr("Your email (optional, so support can reply)"), 11, p.text_secondary);
  shown(tr("Your email (optional, so support can reply)"));
  text_field("##diagnostic_email", tr("name@example.org"), m.email, p);
  // The choice is offered only when a raw body is at hand. The check box writes straight into the
  // state, so the confirmation further down already sees a change made in this frame.
  if (m.raw_body_base64) {
    space(10);
    ImGui::PushFont(ui::font_for(ui::FontFamily::Proportional, 11.5f));
    ImGui::PushStyleColor(ImGuiCol_Text, ui::col(p.text));
    ImGui::Checkbox(tr("Include the raw message body so we can fix this").c_str(), &m.include_raw_body);
    ImGui::PopStyleColor();
    ImGui::PopFont();
    note_spot("include_raw_body");
    shown(tr("Include the raw message body so we can fix this"));
    // This figure is an estimate in KB made from the length of the base64 text. The confirmation
    // instead names that length itself in characters, so the two numbers are not meant to match.
    const std::string note =
        uicore::translate_fill("Attaches THIS message's body in its stored (compressed) form, ~{approx_kb} KB. It "
                               "contains only this one message's body - no other messages, no attachments. This is "
                               "what lets us reproduce and fix the blank display.",
                               {{"approx_kb", std::to_string(raw_body_approx_kb(m.raw_body_base64->size()))}});
    label(note, 10.5f, p.text_secondary);
    shown(note);
  }
  space(10);
  if (m.confirm) {
    // Both conditions are needed: include_raw_body alone may be set while there is no body, and
    // then the text must say that none is included.
    const std::string extra =
        m.include_raw_body && m.raw_body_base64
            ? uicore::translate_fill("The raw body is included: {n} characters.",
                                     {{"n", std::to_string(m.raw_body_base64->size())}})
            : tr("The raw body is not included.");
    const int a = confirmation_panel(p, "diagnostic", *m.confirm, extra);
    in.confirm_send = a == 1;
    in.confirm_back = a == 2;
  } else {
    const ButtonLook send_look{ui::Rgba{0, 0, 0, 255}, 12.5f, p.accent, p.accent, 4, ImVec2(190, 30), true};
    const ButtonLook copy_look{p.accent, 11.5f, p.surface, p.border, 3, ImVec2(140, 28)};
    if (button("submit_diagnostic", m.sending ? tr("SENDING…") : tr("SEND TO SUPPORT"), send_look,
               can_send_diagnostic(m, settings), settings.support_url.empty() ? no_address_hover() : std::string()))
      in.send = true;
    ImGui::SameLine(0, 8);
    if (button("copy_diagnostic", tr("Copy to clipboard"), copy_look, true,
               tr("Copy the diagnostic so you can email it manually.")))
      in.copy = true;
    close_at_right(p, in);
  }
  if (m.send_result != SendResult::None) {
    space(6);
    // Held in one string so that the recorded text is the same as the displayed one. Any result
    // other than Sent that gets this far reads as a failure.
    const std::string line = m.send_result == SendResult::Sent
                                 ? tr("● Sent. Thanks - support has the diagnostic.")
                                 : tr("⚠ Could not send. Check your connection, or use Copy to clipboard and email it.");
    label(line, 11.5f, m.send_result == SendResult::Sent ? p.success : p.danger);
    shown(line);
  }
  ImGui::EndChild();
  return in;
}

// Email and note are written into `w`, while `c` is read-only and tells how far sending and saving
// have come. Unlike the other two dialogs this one opens no scrolling child around its content;
// only the log scrolls.
ModalIntents crash_modal_content(const ui::ThemePalette& p, shell::CrashWindowState& w, const CrashSubmit& c,
                                 const uicore::SharedSettings& settings) {
  ModalIntents in;
  title_row(p, tr("⚠  CRASH DETECTED"), p.danger, in);
  space(6);
  label(tr("Halvoren captured a crash from a previous run. The log contains the panic message, source location and "
           "stack backtrace. It may include local paths or values from the error. Review it before submitting. "
           "Your archive is not uploaded."),
        11.5f, p.text);
  space(8);
  label(uicore::translate_fill("Local log: {p0}", {{"p0", w.log_path.string()}}), 11, p.text_secondary);
  space(8);
  label(tr("LOG CONTENT"), 11, p.accent, true);
  // The text inside does not wrap, so long lines of a backtrace stay whole and are reached with
  // the horizontal scroll bar.
  ImGui::BeginChild("##crash_log_text", ImVec2(0, 220), true, ImGuiWindowFlags_HorizontalScrollbar);
  // Drawn without format handling, so percent signs in a log do no harm.
  ImGui::TextUnformatted(w.log_text.c_str());
  ImGui::EndChild();
  space(10);
  label(tr("Your email (optional, for follow-up)"), 11, p.text_secondary);
  text_field("##crash_email", tr("name@example.org"), w.email, p);
  space(4);
  label(tr("Context (optional - what were you doing when it crashed?)"), 11, p.text_secondary);
  text_field("##crash_note", "", w.note, p, 3);
  space(10);
  if (c.confirm) {
    const int a = confirmation_panel(p, "crash", *c.confirm);
    in.confirm_send = a == 1;
    in.confirm_back = a == 2;
  } else {
    if (button("submit_crash", c.sending ? std::string("SENDING…") : tr("Send report"), submit_look(p),
               can_send_crash(c, settings), settings.support_url.empty() ? no_address_hover() : std::string()))
      in.send = true;
    ImGui::SameLine(0, 8);
    if (button("copy_crash", tr("Copy to clipboard"), outline_look(p), true,
               tr("Copy the full crash log to your clipboard so you can email it manually if the API submit fails.")))
      in.copy = true;
    ImGui::SameLine(0, 8);
    if (button("save_crash", tr("Save as…"), outline_look(p), !c.save_rx)) in.save = true;
    // Placed by the same rule as close_at_right, but written out because this button has its own
    // id, label and hover text. It sets the same flag as the cross, so the caller cannot tell the
    // two apart.
    ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - 100));
    if (button("dismiss_crash", tr("Dismiss"), close_look(p), true,
               tr("Won't ask again for this crash. The log stays on disk renamed .log.dismissed.")))
      in.close = true;
  }
  // The line is worded by whoever fills the state. Here only its colour is chosen: the success
  // colour once `delivered` is set, the plain text colour for everything else, failures included.
  if (w.status_line) {
    space(6);
    label(*w.status_line, 11.5f, c.delivered ? p.success : p.text);
  }
  return in;
}

}  // namespace halvoren::about::view
