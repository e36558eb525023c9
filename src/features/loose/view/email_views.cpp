/*
 * Draws the loose-message panes with ImGui and turns input into changes of the LooseSession.
 * draw_loose_layout places folders, list and preview from left to right, since each width limits
 * the next; show_detached_loose_preview puts the same preview into its own window. The folder pane
 * and the filter box edit s.filter, refresh_list_state brings the visible rows up to date, and the
 * list then draws them. Row marks, row clicks and message actions are collected while drawing and
 * applied afterwards, because they can change the data being drawn. The session carries selection,
 * filter and view choice from frame to frame.
 */
#include "src/features/loose/view/email_views.hpp"

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/custody_log.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lib/ui/detached_preview.hpp"
#include "lib/ui/hover_text.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/keyboard_readers.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"
#include "lib/ui/clipboard.hpp"
#include "src/features/loose/core/loose_preview.hpp"
#include "src/features/loose/core/transport_analysis.hpp"
#include "src/message_view/view/body_views.hpp"
#include "lib/ui/icons.hpp"
#include "lib/ui/pane_widgets.hpp"
#include "src/message_view/view/message_pane.hpp"
#include "src/loose/evidence_io.hpp"
#include "src/loose/loose_notes.hpp"
#include "src/loose/scan_status.hpp"

namespace halvoren::browser_views {

using loose::LooseSession;
using uicore::translate;
using uicore::translate_fill;
using uicore::translatable;

namespace {

// The text offsets in draw_row are fixed numbers laid out for this height, and the clipper's step
// is built from it. A new height needs new offsets there, or the three text lines leave the row.
constexpr float kRowHeight = 46.0f;

std::string str(std::string_view v) { return std::string(v); }

// `wrap` follows ImGui's convention: negative means no wrapping, 0 wraps at the right edge of the
// window, and a positive value is an x position within the window. Each push has its pop under the
// same condition, as an unmatched one would spill into later widgets. The text is drawn
// unformatted, so a "%" in a subject is just a character.
void text_sized(float size, ui::Rgba colour, std::string_view text, float wrap = -1.0f) {
  ui::FontScope f(ui::FontFamily::Proportional, size);
  ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(colour));
  if (wrap >= 0) ImGui::PushTextWrapPos(wrap);
  // Evidence text: controls never reach the font, characters the atlas
  // lacks are noted for it, those above U+FFFF show as markers.
  const std::string shown = ui::display_text_multiline(text);
  ImGui::TextUnformatted(shown.c_str());
  if (wrap >= 0) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// Marks belong to the marks store, which this build does not have yet: the
// controls are drawn but do nothing, and say why.
void marks_unavailable_tooltip() {
  // ImGui reports a disabled item as not hovered unless this flag is given, and the tooltip exists
  // for disabled items.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ui::hover_text(str(translate("Marking is not available yet: this build has no marks store.")));
  }
}

// Marks or unmarks one message by its key and records it (MARK_EMAIL /
// UNMARK_EMAIL, also when nothing changed). Returns whether it changed.
bool mark_email(LooseSession& s, marks::LooseMarkStore& m, const std::string& key, bool mark) {
  // The store says whether the mark really changed, so marking an already marked message is
  // harmless and gives false.
  const bool changed = mark ? marks::mark_loose_file(m, key) : marks::unmark_loose_file(m, key);
  // `custody` is an optional callback. Without one the mark is still set, but no record is made.
  if (s.custody)
    s.custody({integrity::custody_timestamp(),
               std::string(mark ? integrity::kActionMarkEmail : integrity::kActionUnmarkEmail), key, ""});
  return changed;
}

// Translates the key reader's commands into the list's own, keeping their order and repeats, so
// two Down presses in one frame move two rows. ToggleMark becomes Space. A command without a case
// here would be dropped silently.
std::vector<loose::ListNav> nav_commands(const ui::ListNavReading& r) {
  std::vector<loose::ListNav> v;
  for (auto c : r.commands) {
    switch (c) {
      case ui::ListNavCommand::Up: v.push_back(loose::ListNav::Up); break;
      case ui::ListNavCommand::Down: v.push_back(loose::ListNav::Down); break;
      case ui::ListNavCommand::Home: v.push_back(loose::ListNav::Home); break;
      case ui::ListNavCommand::End: v.push_back(loose::ListNav::End); break;
      case ui::ListNavCommand::PageUp: v.push_back(loose::ListNav::PageUp); break;
      case ui::ListNavCommand::PageDown: v.push_back(loose::ListNav::PageDown); break;
      case ui::ListNavCommand::ToggleMark: v.push_back(loose::ListNav::Space); break;
      case ui::ListNavCommand::SelectAll: v.push_back(loose::ListNav::SelectAll); break;
    }
  }
  return v;
}

// Reports the click and leaves the state alone; the caller flips filter_body. When on, the label
// is black on the accent colour, independent of the theme's text colour.
bool body_toggle(const ui::ThemePalette& p, bool on) {
  const ui::Rgba black{0, 0, 0, 255};
  ui::Response r = ui::framed_button(
      "##email_body_toggle",
      {{str(translate("BODY")), ui::FontFamily::Proportional, 10, on ? black : p.text_faint}},
      on ? p.accent : p.surface_raised, on ? p.accent : p.border, 1, ImVec2(46, 20), 10);
  if (r.hovered) {
    ui::hover_text(str(translate("Search inside the message text as well as the subject and sender.\n\n"
                                          "On: a row matches if the words appear anywhere in the message body, and "
                                          "the row shows the passage that matched.\nOff: only subject, sender, date, "
                                          "format and path are searched, which is faster on very large folders.")));
  }
  return r.clicked;
}

void filter_box(const ui::ThemePalette& p, LooseSession& s, bool& focus_request) {
  (void)p;
  // The hint names the fields that are searched in the current mode, so it changes with BODY.
  const std::string hint = s.filter.filter_body ? str(translate("find in body, subject, sender"))
                                                : str(translate("filter: subject / sender / year"));
  // 200 points, less in a narrow list, so BODY beside it keeps inside the pane.
  const float toggle_w = std::max(46.0f, ui::text_size(ui::FontFamily::Proportional, 10, str(translate("BODY"))).x + 24);
  // What remains for the box after the 8-point gap and the BODY button. With 300 points available
  // and a 46-point button, 246 are left and the box takes 200; with 150 it takes 96. Below 134 it
  // stays at 80.
  const float room = ImGui::GetContentRegionAvail().x - 8 - toggle_w;
  ui::quick_filter_box("##email_filter", hint, s.filter.filter_text, std::clamp(room, 80.0f, 200.0f), focus_request);
  if (ImGui::IsItemHovered()) {
    ui::hover_text(str(translate("Matches subject, sender, date, format and path - and with BODY on, the message text too.\n"
                                 "Type a phrase to find it verbatim: there is no quoting to get right, what you type is "
                                 "what is looked for.\nType a year (2024) to narrow a mixed export to that year,\nor msg / "
                                 "eml to separate the two formats.")));
  }
}

// `i` is the position in the visible list and `k` the index into s.rows. Snippets are looked up by
// `i`, while selection, widget ids and marks follow `k` or the row's path; mixing them up shows
// another message's data once a filter is active. The row changes neither selection nor marks: it
// reports both through `clicked` and `requests`.
void draw_row(const ui::ThemePalette& p, LooseSession& s, std::size_t i, std::size_t k, bool& clicked,
              marks::LooseMarkStore* marks, std::vector<std::pair<std::string, bool>>& requests,
              std::vector<MarkSpot>* spots) {
  const loose::EmailRow& row = s.rows[k];
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // The mark checkbox, 12 points in.
  ImGui::SetCursorScreenPos(ImVec2(top.x + 6, top.y + (kRowHeight - ImGui::GetFrameHeight()) / 2));
  // A local copy for the checkbox to flip. The store is changed later, from `requests`, and read
  // again in the next frame, so the box shows what the store holds. Without a store it is
  // unchecked and disabled.
  bool marked = marks && marks::is_loose_file_marked(*marks, row.rel_path);
  ImGui::BeginDisabled(marks == nullptr);
  if (ImGui::Checkbox(fmt::format("##email_mark{}", k).c_str(), &marked)) requests.emplace_back(row.rel_path, marked);
  if (spots) {
    // Read straight after the checkbox, because these calls describe the last item drawn. The
    // centre is stored, so a scripted click lands inside the box.
    const ImVec2 b0 = ImGui::GetItemRectMin(), b1 = ImGui::GetItemRectMax();
    spots->push_back({k, (b0.x + b1.x) / 2, (b0.y + b1.y) / 2});
  }
  ImGui::EndDisabled();
  // Still refers to the checkbox, as EndDisabled draws no item.
  if (!marks) marks_unavailable_tooltip();
  // The row's own area.
  const ImVec2 a(top.x + 28, top.y);
  // The lower limit keeps the button's width positive in a very narrow pane; ImGui does not accept
  // an invisible button of zero size.
  const float w = std::max(40.0f, width - 28);
  ImGui::SetCursorScreenPos(a);
  // The rows share the label "email_row", so the pushed id tells them apart. It is `k`, which
  // stays with the message when the filter moves it to another position.
  ImGui::PushID(static_cast<int>(k));
  clicked = ImGui::InvisibleButton("email_row", ImVec2(w, kRowHeight));
  ui::record_last_item("email_row:" + row.rel_path);
  // Taken before anything else is drawn, while the row's button is still the last item.
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  const ImVec2 b(a.x + w, a.y + kRowHeight);
  const bool selected = loose::selected_email(s) == k;
  // Selection is tested before hover, so the selected row keeps its look under the mouse. The
  // backgrounds go in first, because the draw list paints in call order and the text must end up
  // on top.
  if (selected) {
    dl->AddRectFilled(a, b, ui::col(p.accent_soft), 4);
    dl->AddRectFilled(a, ImVec2(a.x + 2.5f, b.y), ui::col(p.accent), 0);
  } else if (hovered) {
    dl->AddRectFilled(a, b, ui::col(p.surface_raised), 4);
  }
  float line1_x = a.x + 8;
  if (row.attachment_count > 0) {
    ui::draw_text(dl, ui::icon_font_family(), 12, ImVec2(a.x + 8, a.y + 3), ui::col(p.text_secondary),
                  "\xEE\x8E\x9A");
    // The subject moves 16 points to the right to make room for the attachment icon. The icon is
    // painted through the draw list and is no item, hence the hover test by rectangle below.
    line1_x = a.x + 24;
    ImVec2 gmin(a.x + 8, a.y + 3), gmax(a.x + 22, a.y + 17);
    if (ImGui::IsMouseHoveringRect(gmin, gmax)) ui::hover_text(attachment_tooltip(row.attachment_count));
  }
  const float right = b.x - 16;
  const std::string subject = ui::display_text(row.subject);
  // Example: with a row area of 400 points, `right` lies 384 from its left edge. Without an icon
  // the subject gets 384 - 8 - 16 = 360 points, with one 344. The maximum stops a negative width
  // in a narrow pane.
  const float subject_w = std::max(0.0f, right - line1_x - 16);
  ui::elide_text_to_width(dl, line1_x, a.y + 3 + 8, subject, ui::FontFamily::Semibold, 12.5f, p.text, subject_w, false);
  // A cut subject reads whole on hover.
  if (ImGui::IsMouseHoveringRect(ImVec2(line1_x, a.y + 3), ImVec2(line1_x + subject_w, a.y + 17)) &&
      ui::text_size(ui::FontFamily::Semibold, 12.5f, subject).x > subject_w)
    ui::hover_text(subject);
  ui::elide_text_to_width(dl, a.x + 8, a.y + 17.4f + 7, row.sender, ui::FontFamily::Proportional, 11,
                          p.text_secondary, std::max(0.0f, right - a.x - 8), false);
  // The snippet list can be shorter than the visible list, so the index is checked. The
  // conditional yields a temporary optional, whose life the reference extends to the end of the
  // function.
  const auto& snip = i < s.filter.snippets.size() ? s.filter.snippets[i] : std::nullopt;
  // A passage found in the body takes the place of the row's third line, so the row height stays
  // the same.
  if (snip) {
    ui::elide_text_to_width(dl, a.x + 8, a.y + 30 + 7, str(translate("BODY")) + "  " + *snip, ui::FontFamily::Proportional, 10.5f,
                            p.accent_bright, std::max(0.0f, right - a.x - 8), false);
  } else {
    ui::elide_text_to_width(dl, a.x + 8, a.y + 30 + 7, row.meta, ui::FontFamily::Proportional, 10.5f, p.text_faint,
                            std::max(0.0f, right - a.x - 8), false);
  }
  // The texts were painted without moving the cursor, so it is set by hand to the row's lower
  // edge. The empty Dummy then adds ImGui's normal item spacing. One row thus takes 46 points plus
  // the spacing, the step given to the clipper; a different advance here would shift the clipped
  // rows.
  ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + kRowHeight));
  ImGui::Dummy(ImVec2(0, 0));
}

// A single file has no scan and no filter, so this view shows one fixed row and leaves the list
// machinery alone.
void show_single_list(const ui::ThemePalette& p, LooseSession& s, marks::LooseMarkStore* marks) {
  const auto& one = *s.single;
  text_sized(12, p.text, translate_fill("MESSAGE · {p0} (1)", {{"p0", str(loose::kind_label(one.kind))}}));
  ImGui::Dummy(ImVec2(0, 4));
  // The single message's key is ".".
  bool marked = marks && marks::is_loose_file_marked(*marks, ".");
  ImGui::BeginDisabled(marks == nullptr);
  // The mark can be applied at once here, as no loop over rows is running that it could disturb.
  if (ImGui::Checkbox("##single_mark", &marked) && marks) mark_email(s, *marks, ".", marked);
  ui::record_last_item("single_mark");
  ImGui::EndDisabled();
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    if (marks)
      ui::hover_text(str(translate("Include this message in a forensic PDF report.")));
    else
      ui::hover_text(str(translate("Include this message in a forensic PDF report.")) + "\n" +
                     str(translate("Marking is not available yet: this build has no marks store.")));
  }
  ImGui::SameLine();
  {
    ui::FontScope f(ui::FontFamily::Proportional, 13);
    const std::string subject =
        one.message.subject.empty() ? str(translate("(no subject)")) : one.message.subject;
    // Drawn as selected without reading the click: there is no other message to choose.
    ImGui::Selectable((subject + "##single_row").c_str(), true);
  }
  text_sized(10.5f, p.text_faint, one.file_name);
}

std::string size_text(std::uint64_t n) { return uicore::format_byte_size(n); }

// Returns the value whose copy button was clicked.
std::optional<std::string> show_sender_transport_analysis(const ui::ThemePalette& p, const loose::ParsedEmail& m,
                                                          const loose::DateTextFn& time_text);

// The attachments as a table (FILENAME, SIZE, MIME, a save button) with
// "Save all…" above it; each save is handed to the attachments feature.
void attachment_table(const ui::ThemePalette& p, const LooseSession& s, const loose::ParsedEmail& m,
                      const reading_pane::AttachmentActions& actions, std::uint64_t generation) {
  // A request names its message by the index of the selected entry. A single file has no index and
  // uses 0, as does a folder without a selection; the generation ties that number to the source it
  // came from.
  const std::uint64_t message = s.single ? 0 : s.folder && s.folder->selected_email ? *s.folder->selected_email : 0;
  reading_pane::AttachmentRequest r;
  r.generation = generation;
  r.message = message;
  // Stays false when no attachment has data or is an embedded message; "Save all…" is then
  // disabled.
  bool any_bytes = false;
  for (const auto& a : m.attachments) {
    // The size is read before the name is added, so the ids run 0, 1, 2 and match the positions in
    // `names` and in m.attachments.
    r.attachment_ids.push_back(static_cast<std::uint32_t>(r.names.size()));
    r.names.push_back(a.name);
    any_bytes = any_bytes || a.data.has_value() || a.is_message;
  }
  // The heading row: the count at the left, "Save all…" laid out from the
  // right edge.
  const float left = ImGui::GetCursorPosX();
  const float avail = ImGui::GetContentRegionAvail().x;
  const std::string all = str(translate("Save all…"));
  // The button is at least 160 points wide and grows with a longer translation. With 500 points
  // available and the minimum width, the heading may use 332, and the button starts 340 from the
  // left.
  const float all_w = std::max(160.f, ImGui::CalcTextSize(all.c_str()).x + 16);
  ImGui::AlignTextToFramePadding();
  const std::string heading = translate_fill("ATTACHMENTS  ({p0})", {{"p0", std::to_string(m.attachments.size())}});
  ui::elided_line(heading, ui::FontFamily::Semibold, 11, p.accent, std::max(40.f, avail - all_w - 8), heading);
  ui::record_last_item("loose_attachments_heading");
  ImGui::SameLine();
  ImGui::SetCursorPosX(left + std::max(0.f, avail - all_w));
  ImGui::BeginDisabled(!any_bytes);
  // The handler is tested after the button, so the button is drawn even when no handler is set; a
  // click then does nothing.
  if (ImGui::Button((all + "##loose_save_all").c_str(), ImVec2(all_w, 22)) && actions.request) {
    // Works on a copy, because the rows below still build their own requests from `r`.
    reading_pane::AttachmentRequest a = r;
    a.verb = reading_pane::AttachmentVerb::SaveAll;
    actions.request(std::move(a));
  }
  ui::record_last_item(all + "##loose_save_all");
  ImGui::EndDisabled();
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ui::hover_text(str(translate("Pick a folder - every attachment with recoverable bytes will be saved, "
                                          "each entry logged to chain-of-custody.")));
  // BeginTable returns false when the table is clipped away, and EndTable must not be called then.
  // The outcome note is skipped in that case too.
  if (!ImGui::BeginTable("##loose_attachments", 4, ImGuiTableFlags_SizingStretchProp)) return;
  ImGui::TableSetupColumn("f", ImGuiTableColumnFlags_WidthStretch);
  ImGui::TableSetupColumn("s", ImGuiTableColumnFlags_WidthFixed, 80);
  ImGui::TableSetupColumn("m", ImGuiTableColumnFlags_WidthStretch, 0.6f);
  ImGui::TableSetupColumn("b", ImGuiTableColumnFlags_WidthFixed, 96);
  ImGui::TableNextRow();
  for (const std::string_view h : {translatable("FILENAME"), translatable("SIZE"), translatable("MIME")}) {
    ImGui::TableNextColumn();
    text_sized(10.5f, p.text_secondary, str(translate(h)));
  }
  // Leaves the heading above the save buttons empty.
  ImGui::TableNextColumn();
  for (std::size_t i = 0; i < m.attachments.size(); ++i) {
    const loose::LooseAttachment& a = m.attachments[i];
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    // A direction mark cannot hide the name's end: each is drawn as "·",
    // as the store's attachment cards draw it.
    const std::string name =
        ui::display_text(uicore::mark_hidden_format_chars(loose::loose_attachment_display_name(a)));
    ui::elided_line(name, ui::FontFamily::Proportional, 12, p.text, ImGui::GetContentRegionAvail().x, name);
    ui::record_last_item("loose_attachment_name:" + name);
    if (a.recovered_from) text_sized(11, p.warning, loose::loose_recovered_text(a));
    ImGui::TableNextColumn();
    // Three cases in order: data that could not be read, a known size, and a size of 0, which
    // counts as unknown.
    text_sized(11.5f, a.not_read ? p.warning : p.text,
               a.not_read ? str(translate("Not read")) : a.size ? size_text(a.size) : str(translate("(unknown)")));
    ImGui::TableNextColumn();
    text_sized(11, p.text_secondary, a.content_type);
    ImGui::TableNextColumn();
    // An embedded message may have no bytes of its own but a parsed form instead, and that is
    // enough to offer a save. Otherwise the label tells an embedded message from an attachment
    // without bytes.
    const bool bytes = a.data.has_value() || (a.is_message && a.message);
    const std::string label = bytes ? str(translate("Save…")) : a.is_message ? str(translate("(embedded)")) : str(translate("(no bytes)"));
    // Save… in the accent colour with an accent border; without bytes,
    // disabled and saying why.
    const ui::Rgba ink = bytes ? p.accent : p.text_secondary;
    if (ui::framed_button(fmt::format("loose_save:{}", i), {{label, ui::FontFamily::Proportional, 10.5f, ink}},
                          p.surface_raised, bytes ? p.accent : p.border, 1, ImVec2(80, 20), 10, bytes)
            .clicked &&
        actions.request) {
      // Starts from the shared request and adds the row's position; the verb keeps its default, as
      // SaveAll is set for the button above alone.
      reading_pane::AttachmentRequest one = r;
      one.index = i;
      actions.request(std::move(one));
    }
  }
  ImGui::EndTable();
  if (actions.outcome) {
    // The result of an earlier save is looked up by source and message, so a note does not appear
    // under a different message.
    if (const std::string note = actions.outcome(generation, message); !note.empty()) text_sized(11.5f, p.text_faint, note, 0);
  }
}

void show_source_status_row(const ui::ThemePalette& p, const LooseSession& s);
void readonly_text_block(const char* id, const std::string& text, int rows, float max_h);

// The preview of a loose message in the reading pane's look: heading,
// subject, header grid, the body in the view picked (TEXT, FORMATTED, RAW),
// the FORENSIC section and the attachments.
// What the loose side lends to the one action runner: the clipboard, the
// status line, and the save of the shown message (its full read, serialised
// on the save's job; nothing is read from the evidence again).
void run_loose_action(LooseSession& s, const loose::ParsedEmail& m, bool full_read, const LooseLayoutInput& in,
                      const reading_pane::MessageAction& a) {
  // Most callbacks capture by reference and are valid during the run_message_action call below;
  // the host must not be kept longer than that. What a save needs later is owned by its request
  // instead.
  reading_pane::MessageActionHost host;
  host.set_detached = [&](bool d) { s.preview_detached = d; };
  host.copy_to_clipboard = ui::copy_to_clipboard;
  host.notice = ui::post_toast;
  // The flag is what makes the text visible: loose_step copies the status to the window and clears
  // the flag in a later frame.
  host.status = [&](uicore::LocalText t) {
    s.status = std::move(t);
    s.status_changed = true;
  };
  // Without a save handler or a full read both save callbacks stay unset, so a partly read message
  // cannot be written out as if it were whole.
  if (in.message_actions && in.message_actions->save && full_read) {
    host.save_request = [&]() -> std::optional<reading_pane::MessageSaveRequest> {
      reading_pane::MessageSaveRequest r;
      r.generation = in.generation;
      // The message is copied once into shared ownership, because `read` may run after the
      // selection has moved on and `m` is gone. Later copies of the closure share that one
      // message.
      r.read = [shown = std::make_shared<const loose::ParsedEmail>(m)]()
          -> std::expected<reading_pane::MessageSource, std::string> {
        return reading_pane::source_from_parsed_email(*shown);
      };
      r.subject = m.subject;
      return r;
    };
    host.save_message = in.message_actions->save;
  }
  reading_pane::run_message_action(a, host);
}

// Draws the whole preview from top to bottom and gathers the user's choice in `act`. If two
// controls set it in one frame, the later one wins. The action runs after the last widget, since
// it can change the session while `m`, `e` and `body` still point into it.
void show_summary(const ui::ThemePalette& p, LooseSession& s, const loose::ParsedEmail& m, const LooseLayoutInput& in,
                  float preview_h) {
  const reading_pane::AttachmentActions* actions = in.attachment_actions;
  const std::uint64_t generation = in.generation;
  const loose::EmailEntry* e = loose::selected_entry(s);
  // The message as read in full (a single file, or the selected row's read
  // that has arrived): what a save serialises.
  const bool full_read = s.single || (s.opened && s.opened->message.get() == &m);
  std::optional<reading_pane::MessageAction> act;
  {
    // PREVIEW at the left; Message actions and Detach (Attach in its own
    // window) at the right.
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float avail = ImGui::GetContentRegionAvail().x;
    const std::string label = s.preview_detached ? str(translate("Attach")) : str(translate("Detach"));
    // The width of both buttons and the gap between them, measured beforehand so that the pair can
    // end at the right edge. The label changes with the detached state, and the width with it.
    const float w = ui::two_line_label_width(s.preview_detached ? ui::icon::kArrowBendDownLeft : ui::icon::kArrowBendUpRight, label) +
                    ImGui::GetStyle().ItemSpacing.x + ui::two_line_label_width(ui::icon::kDotsThree, "");
    const ui::ThemePalette pane = reading_pane::reading_pane_palette(p);
    ImGui::SetCursorScreenPos(ImVec2(top.x + std::max(0.f, avail - w), top.y));
    // OpenPopup and BeginPopup must name the popup at the same level of ImGui's id stack, which is
    // why both stand in this block.
    if (ui::two_line_label(pane, "##loose_message_actions", ui::icon::kDotsThree, "").clicked)
      ImGui::OpenPopup("loose_message_actions");
    ui::record_last_item("loose_message_actions");
    if (ImGui::IsItemHovered()) ui::hover_text(str(translate("Message actions")));
    ImGui::SameLine();
    // The action carries the new state and is applied at the end of the frame, so the rest of this
    // frame is still drawn in the old one.
    if (ui::detach_toggle_button(pane, s.preview_detached)) act = reading_pane::action::SetDetached{!s.preview_detached};
    ui::record_last_item("loose_detach");
    if (ImGui::BeginPopup("loose_message_actions")) {
      const reading_pane::BodyChoice* body = loose::shown_body(s);
      // Uses the same shortening as the TEXT view, so the menu and the button there copy the same
      // text. Without a body the copy is empty.
      if (ImGui::MenuItem(str(translate("Copy message text")).c_str()))
        act = reading_pane::action::CopyText{body ? reading_pane::truncate_body_text(body->text) : std::string()};
      // Hashes can arrive later than the message, and the menu entry is disabled until then. The
      // reference holds a temporary made by the conditional, which lives until this block ends.
      const std::optional<std::string>& sha = s.single ? s.single->sha256 : e ? e->sha256 : std::nullopt;
      if (ImGui::MenuItem(str(translate("Copy SHA-256")).c_str(), nullptr, false, sha.has_value()))
        act = reading_pane::action::CopyText{sha.value_or(std::string())};
      if (in.message_actions) {
        ImGui::Separator();
        // A new file of the message as read: its fields, bodies and
        // attachments, serialised (not a copy of the evidence file).
        if (ImGui::MenuItem(str(translate("Save as Outlook message (.msg)")).c_str(), nullptr, false, full_read))
          act = reading_pane::action::SaveMessageAs{0};
        ui::record_last_item("loose_save_as_msg");
        if (ImGui::MenuItem(str(translate("Save as email file (.eml)")).c_str(), nullptr, false, full_read))
          act = reading_pane::action::SaveMessageAs{1};
        ui::record_last_item("loose_save_as_eml");
        if (!full_read && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
          ui::hover_text(str(translate("Reading the message…")));
      }
      ImGui::EndPopup();
    }
    // The buttons were drawn first and the heading now goes beside them at the left. Their lower
    // edge is kept, so the next line starts below whichever of the two reaches further down.
    const float bottom = ImGui::GetCursorScreenPos().y;
    ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + 8));
    ui::ui_pane_heading(p, str(translate("PREVIEW")));
    ImGui::SetCursorScreenPos(ImVec2(top.x, std::max(bottom, ImGui::GetCursorScreenPos().y)));
  }
  {
    ui::FontScope f(ui::FontFamily::Semibold, 14);
    ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(p.text));
    ImGui::PushTextWrapPos(0);
    // Evidence text may hold control characters, so the subject goes through display_text; the
    // fallback is plain text and needs none.
    ImGui::TextUnformatted((m.subject.empty() ? std::string("(no subject)") : ui::display_text(m.subject)).c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
  }
  ui::record_last_item("loose_subject");
  ImGui::Dummy(ImVec2(0, 4));
  const std::optional<std::string>& hash = s.single ? s.single->sha256 : e ? e->sha256 : std::nullopt;
  {
    // The pane widgets' labelled value rows (blank values leave no row);
    // the hash last, with what was hashed under it.
    const ui::ThemePalette pane = reading_pane::reading_pane_palette(p);
    std::vector<ui::KeyValueRow> rows;
    // KeyValueRow takes the value before the label, the reverse of this helper's order. Swapping
    // the two would compile without complaint, as both are strings.
    const auto add = [&](std::string label, std::string value, bool copyable = false) {
      rows.push_back(ui::KeyValueRow{std::move(value), std::move(label), copyable});
    };
    // Every mailbox of the From header (it may list several), as the list row.
    add(str(translate("From")), loose::format_senders(m), true);
    // A date of 0 or less counts as not recorded and gives no row. Without a formatter in the
    // session the time is shown in UTC.
    if (m.date > 0) add(str(translate("Received")), s.date_text ? s.date_text(m.date) : loose::filetime_utc_text(m.date));
    add(str(translate("To")), loose::format_people(m.to), true);
    add(str(translate("Cc")), loose::format_people(m.cc), true);
    add(str(translate("Bcc")), loose::format_people(m.bcc), true);
    add(str(translate("Attachments")), std::to_string(m.attachments.size()));
    // A single file describes itself; in a folder these facts come from the list entry, which is
    // there even while the full message is still being read. The size therefore has two sources as
    // well.
    if (s.single) {
      add(str(translate("Format")), std::string(loose::kind_label(s.single->kind)));
      add(str(translate("File")), loose::path_text(s.single->path), true);
      add(str(translate("Size")), size_text(m.file_size));
    } else if (e) {
      add(str(translate("Format")), std::string(loose::kind_label(e->kind)));
      add(str(translate("Path")), e->rel_path, true);
      add(str(translate("Size")), size_text(e->parsed.file_size));
      if (e->error) add(str(translate("Not read")), loose::loose_error_text(*e->error));
    }
    add(str(translate("Not read")), loose::loose_not_read_text(m));
    // Until the hash is there a placeholder without a copy button stands in its place, so that it
    // cannot be copied as a value.
    rows.push_back(hash ? ui::KeyValueRow{*hash, "SHA-256", true, ui::RowStyle::Mono}
                        : ui::KeyValueRow{str(translate("(hashing…)")), "SHA-256"});
    std::optional<std::string> copied;
    ui::draw_key_value_rows("loose_summary", rows, pane, copied);
    // The rows report a clicked copy button through `copied`; the clipboard is written with the
    // other actions at the end.
    if (copied) act = reading_pane::action::CopyText{std::move(*copied)};
    if (hash) text_sized(10.5f, p.text_faint, str(translate(loose_hash_note(s))), 0);
  }
  // Some 8-bit text declared as UTF-8 was not, and was read as Windows-1252.
  if (m.suspect_text) text_sized(11, p.warning, str(translate("suspect text")), 0);
  // A failed second read is reported, and the preview goes on with the message it has. The waiting
  // line is shown just while a read is under way and no error is known.
  if (s.opened && s.opened->error) {
    text_sized(11, p.danger, translate_fill("Could not read the message again: {e}", {{"e", evidence::evidence_error_text(*s.opened->error)}}), 0);
  } else if (s.opened_job) {
    text_sized(11, p.text_faint, str(translate("Reading the message…")));
  }
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::Separator();
  // The body view row: what is shown at the left, the switch at the right.
  const loose::PreviewBodyView stored = loose::stored_body_view(s);
  // Labels and body follow the effective view, while the switch gets the stored one. An examiner
  // who picked FORMATTED thus sees TEXT for a message without HTML, and gets FORMATTED back at the
  // next one that has it.
  const loose::PreviewBodyView view = loose::effective_body_view(stored, m);
  // May be null; the label then says "(no body)" and the TEXT view is an empty box.
  const reading_pane::BodyChoice* body = loose::shown_body(s);
  {
    const std::string label = view == loose::PreviewBodyView::Formatted ? str(translate("HTML (formatted, offline)"))
                              : view == loose::PreviewBodyView::Raw      ? str(translate("Raw source"))
                              : body                                      ? str(translate(body->kind))
                                                                          : str(translate("(no body)"));
    const float left = ImGui::GetCursorPosX();
    const float avail = ImGui::GetContentRegionAvail().x;
    const ImGuiStyle& st = ImGui::GetStyle();
    // The switch's own widths: each button at least 58 points, 2 between.
    float switch_w = 4;
    // Measured with the translated labels. If all three fit the minimum, the switch takes 4 + 3 ×
    // 58 = 178 points. With 500 available and a spacing of 8, the label gets 314 and the switch
    // starts at 322.
    for (const char* k : {"TEXT", "FORMATTED", "RAW"})
      switch_w += std::max(58.f, ImGui::CalcTextSize(str(translate(k)).c_str()).x + st.FramePadding.x * 2);
    const float room = std::max(40.f, avail - switch_w - st.ItemSpacing.x);
    ImGui::AlignTextToFramePadding();
    ui::elided_line(label, ui::FontFamily::Proportional, 10, p.text_secondary, room, label);
    ImGui::SameLine();
    // The first term wins in a narrow pane. With 200 points available the label keeps its 40, and
    // the switch starts at 48 instead of 22, where it would cover the label.
    ImGui::SetCursorPosX(left + std::max(room + st.ItemSpacing.x, avail - switch_w));
    // The cast carries the number over, so the two enums must give Text, Formatted and Raw the
    // same values. The way back two lines further down depends on this too.
    const auto rp_view = static_cast<reading_pane::BodyView>(static_cast<int>(stored));
    if (const auto picked = reading_pane::show_body_view_switch(rp_view, loose::has_formatted_body(m)))
      loose::set_body_view(s, static_cast<loose::PreviewBodyView>(static_cast<int>(*picked)));
  }
  // The helper sets `act` by reference. The text is copied when the button is clicked, so the
  // caller's string need not outlast the call.
  auto copy_button = [&](const char* id, const std::string& label, const std::string& tip, const std::string& text) {
    if (ui::framed_button(id, {{label, ui::FontFamily::Proportional, 10.5f, p.accent}}, p.surface_raised, p.border, 1,
                          ImVec2(130, 20), 10)
            .clicked)
      act = reading_pane::action::CopyText{text};
    ui::record_last_item(id);
    if (ImGui::IsItemHovered()) ui::hover_text(tip);
  };
  switch (view) {
    case loose::PreviewBodyView::Text: {
      // One string serves both the button and the box, so what is copied is what is shown,
      // including the shortening.
      const std::string text = body ? reading_pane::truncate_body_text(body->text) : std::string();
      copy_button("loose_copy_text", str(translate("Copy message text")),
                  str(translate("Copy the whole body below to the clipboard.\nTo copy part of it, drag over the text "
                                "(or Shift + arrows) and Ctrl + C.")),
                  text);
      ImGui::Dummy(ImVec2(0, 2));
      readonly_text_block("##loose_body_text", text, 12, preview_h);
      break;
    }
    // html_body can be read without a test: effective_body_view gives Formatted when
    // has_formatted_body is true, and that requires a value.
    case loose::PreviewBodyView::Formatted: {
      ImGui::Dummy(ImVec2(0, 2));
      ImGui::BeginChild("##loose_body_html", ImVec2(0, preview_h), true);
      // The view key is made from the message's path and its HTML, so two messages with the same
      // HTML still differ in their key.
      const std::string identity = s.single ? s.single->path.string() : e ? e->rel_path : std::string();
      const auto shown = reading_pane::render_html_preview(reading_pane::html_view_key(identity, *m.html_body),
                                                           *m.html_body, {}, p, 13, 0, nullptr);
      // A body that was not drawn leaves the child window empty, so the reason is put inside it.
      if (shown != reading_pane::HtmlPreview::Drawn)
        text_sized(11, p.text_faint, str(translate("This HTML body is too large to lay out here; TEXT shows it flattened.")), 0);
      ImGui::EndChild();
      ui::record_last_item("loose_body_html");
      break;
    }
    case loose::PreviewBodyView::Raw:
      show_source_status_row(p, s);
      if (s.source_view)
        copy_button("loose_copy_raw", str(translate("Copy raw source")),
                    str(translate("Copy exactly what is shown below to the clipboard.")), s.source_view->text);
      ImGui::Dummy(ImVec2(0, 2));
      // The source may still be on its way; the box is then empty under the waiting line and the
      // copy button is left out. The temporary string lives until the call returns.
      readonly_text_block("##loose_body_raw", s.source_view ? s.source_view->text : std::string(), 14, preview_h);
      break;
  }
  // The sender and transport analysis, folded away until asked for.
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::Separator();
  {
    // Declared outside the inner block so that the heading's font and colour end before the
    // section is drawn.
    bool open = false;
    {
      ui::FontScope f(ui::FontFamily::Semibold, 11);
      ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(p.accent));
      // The part after "###" alone forms the widget's id, so the section stays open or closed when
      // the language changes the visible label.
      open = ImGui::CollapsingHeader((str(translate("FORENSIC")) + "###email_forensic_collapse").c_str());
      ImGui::PopStyleColor();
    }
    ui::record_last_item("loose_forensic");
    // A closed section skips the analysis altogether; when open it is worked out again in each
    // frame.
    if (open)
      if (auto v = show_sender_transport_analysis(p, m, s.date_text)) act = reading_pane::action::CopyText{std::move(*v)};
  }
  if (!m.attachments.empty()) {
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::Separator();
    // Without the attachments feature there is nothing to save with, so the same facts appear as
    // plain lines.
    if (actions) {
      attachment_table(p, s, m, *actions, generation);
    } else {
      text_sized(11, p.accent, translate_fill("ATTACHMENTS  ({p0})", {{"p0", std::to_string(m.attachments.size())}}));
      for (const auto& a : m.attachments) {
        // An attachment whose data is missing shows no size (its note says why).
        text_sized(12, a.not_read ? p.warning : p.text,
                   fmt::format("{}   {}   {}", loose::loose_attachment_display_name(a), a.content_type,
                               a.not_read ? str(translate("Not read")) : size_text(a.size)));
        if (a.recovered_from) text_sized(11, p.warning, loose::loose_recovered_text(a));
      }
    }
  }
  // The pane's one action of the frame, once it is drawn.
  if (act) run_loose_action(s, m, full_read, in, *act);
}

// One entry of the compact hop list: its number, then the from / by /
// with line and, below it, the reverse-DNS name and the date as written.
void compact_hop_row(const ui::ThemePalette& p, std::size_t index, const mail_headers::ReceivedHop& h) {
  {
    ui::FontScope f(ui::FontFamily::Monospace, 11);
    ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(p.text_secondary));
    // Counts from 1 and pads to two places, so index 0 gives " 1. " and index 11 gives "12. ", and
    // the lines after them start at the same x in the monospace face.
    ImGui::TextUnformatted(fmt::format("{:>2}. ", index + 1).c_str());
    ImGui::PopStyleColor();
  }
  ImGui::SameLine(0, 0);
  // The group makes the second line start under the first one instead of under the number. It also
  // makes the whole entry one item for record_last_item in the caller.
  ImGui::BeginGroup();
  std::string from;
  // Four cases: name and address, name alone, address alone, neither. The address is put in
  // brackets, which tells it from a name.
  if (h.from && h.from_ip) from = "from " + *h.from + "  [" + *h.from_ip + "]";
  else if (h.from) from = "from " + *h.from;
  else if (h.from_ip) from = "from [" + *h.from_ip + "]";
  else from = str(translate("from (unknown)"));
  const std::string by = h.by ? translate_fill("→ by {h}", {{"h", *h.by}}) : str(translate("→ by (unknown)"));
  text_sized(12, p.text, from + "   " + by + (h.with ? "  ·  " + *h.with : std::string()), 0);
  std::vector<std::string> items;
  // The reverse-DNS name is left out when it repeats the name in `from`; it is of interest when it
  // differs or when there is no name.
  if (h.from_rdns && !h.from_rdns->empty() && (!h.from || *h.from_rdns != *h.from)) items.push_back("rDNS: " + *h.from_rdns);
  if (h.date) items.push_back(*h.date);
  if (!items.empty()) {
    std::string line;
    // The separator goes before each item but the first, so a single item has none.
    for (const auto& it : items) line += (line.empty() ? "" : "  ·  ") + it;
    ui::FontScope f(ui::FontFamily::Monospace, 10.5f);
    ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(p.text_secondary));
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(ui::display_text(line).c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
  }
  ImGui::EndGroup();
}

// The "FORENSIC" section of the preview: what the message's own headers
// record about its sender and its route, and the anomalies found offline.
std::optional<std::string> show_sender_transport_analysis(const ui::ThemePalette& p, const loose::ParsedEmail& m,
                                                          const loose::DateTextFn& time_text) {
  // Set by the rows' copy buttons and returned to show_summary, which does the copying with its
  // other actions.
  std::optional<std::string> copied;
  const auto rows = browser_views::forensic_detail_rows(m, time_text);
  if (!rows.empty()) {
    // The pane widgets' labelled value rows: ids and addresses in the
    // monospace face, ids with a copy button.
    std::vector<ui::KeyValueRow> kv;
    kv.reserve(rows.size());
    for (const auto& r : rows) {
      using Look = browser_views::ForensicRow::Look;
      // Message-IDs get a copy button. Times, ids and addresses share the monospace style, where
      // digits line up.
      kv.push_back(ui::KeyValueRow{r.value, r.label, r.look == Look::Id,
                                   r.look == Look::Text ? ui::RowStyle::Plain : ui::RowStyle::Mono});
    }
    ui::draw_key_value_rows("forensic", kv, reading_pane::reading_pane_palette(p), copied);
  }
  if (!m.auth_verdicts.empty()) {
    ImGui::Dummy(ImVec2(0, 4));
    text_sized(11, p.text_faint, str(translate("Authentication")));
    for (const auto& v : m.auth_verdicts.results) {
      {
        ui::FontScope f(ui::FontFamily::Semibold, 11.5f);
        ImGui::TextUnformatted(("  " + v.mechanism + " ").c_str());
      }
      ImGui::SameLine();
      const std::string_view name = browser_views::auth_result_name(v.result);
      // Capitals are made by hand for ASCII letters, independent of the locale: "TempError"
      // becomes "TEMPERROR".
      std::string upper(name);
      for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      // Red marks the same two results that give an anomaly line, Fail and PermError; SoftFail
      // stays faint in both places. A change to one belongs in the other.
      const ui::Rgba c = v.result == mail_headers::AuthResult::Pass ? p.success
                         : v.result == mail_headers::AuthResult::Fail || v.result == mail_headers::AuthResult::PermError
                             ? p.danger
                             : p.text_faint;
      {
        ui::FontScope f(ui::FontFamily::Semibold, 11);
        ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(c));
        ImGui::TextUnformatted(upper.c_str());
        ImGui::PopStyleColor();
      }
      ui::record_last_item("forensic_auth:" + v.mechanism + "=" + upper);
      ImGui::SameLine();
      text_sized(11, p.text_faint, mail_headers::auth_explanation(v.mechanism, v.result, v.domain, &uicore::translate), 0);
    }
  }
  if (!m.received_chain.empty()) {
    ImGui::Dummy(ImVec2(0, 6));
    ui::FontScope f(ui::FontFamily::Proportional, 11);
    ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(p.text_faint));
    const std::string title =
        translate_fill("Transport chain  (hops: {n})", {{"n", std::to_string(m.received_chain.size())}});
    // Open from the start. The fixed id after "###" matters here because the label contains the
    // hop count, which would otherwise give each count its own open state.
    const bool open =
        ImGui::CollapsingHeader((title + "###received_chain_collapse").c_str(), ImGuiTreeNodeFlags_DefaultOpen);
    ui::record_last_item(title);
    ImGui::PopStyleColor();
    if (open) {
      for (std::size_t i = 0; i < m.received_chain.size(); ++i) {
        compact_hop_row(p, i, m.received_chain[i]);
        // The key joins the position and the date as written, so a test can tell hops apart even
        // if their dates are equal.
        ui::record_last_item(fmt::format("forensic_hop:{}:{}", i + 1, m.received_chain[i].date.value_or("")));
        ImGui::Dummy(ImVec2(0, 2));
      }
      ImGui::Dummy(ImVec2(0, 2));
      // Fonts nest: this scope ends with the block and gives the enclosing one back.
      ui::FontScope s(ui::FontFamily::Semibold, 11.5f);
      ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(p.accent));
      const std::string summary = browser_views::transport_summary(m.received_chain);
      ImGui::TextUnformatted(ui::display_text(summary).c_str());
      ui::record_last_item("forensic_summary:" + summary);
      ImGui::PopStyleColor();
    }
  }
  if (m.raw_headers && !m.raw_headers->empty()) {
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(p.text_faint));
    bool open = false;
    {
      ui::FontScope f(ui::FontFamily::Proportional, 11);
      open = ImGui::CollapsingHeader((str(translate("Raw transport headers")) + "###raw_headers_collapse").c_str());
    }
    ImGui::PopStyleColor();
    if (open) {
      ui::FontScope f(ui::FontFamily::Monospace, 11);
      static std::string shown;  // the read-only box's copy (one preview at a time)
      // The text is copied when it differs from the one shown last, not in each frame. The static
      // string keeps the widget's buffer alive between frames.
      if (shown != *m.raw_headers) shown = *m.raw_headers;
      ImGui::InputTextMultiline("##raw_transport_headers", &shown,
                                ImVec2(-1, std::min(240.f, ImGui::GetTextLineHeightWithSpacing() * 8 + 8)),
                                ImGuiInputTextFlags_ReadOnly);
    }
  }
  // Computed from the message in each frame, so the lines follow a change of message or language
  // at once.
  const auto anomalies = browser_views::sender_transport_anomalies(m);
  if (!anomalies.empty()) {
    ImGui::Dummy(ImVec2(0, 4));
    {
      ui::FontScope f(ui::FontFamily::Semibold, 11);
      ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(p.danger));
      ImGui::TextUnformatted(str(translate("Anomalies")).c_str());
      ImGui::PopStyleColor();
    }
    ui::record_last_item("forensic_anomalies");
    for (const auto& a : anomalies) text_sized(11, p.danger, "  ! " + a, 0);
  }
  return copied;
}

// Where the raw text comes from: "Reading source…" until it is built, then
// SOURCE (the file's own bytes) or ASSEMBLED (built from the parsed parts)
// and the sentence that says so.
void show_source_status_row(const ui::ThemePalette& p, const LooseSession& s) {
  // The early return leaves the caller to draw an empty box; the status name is recorded so that a
  // script can wait for this state.
  if (!s.source_view) {
    text_sized(10, p.text_secondary, str(translate("Reading source…")));
    ui::record_last_item("loose_source_status");
    return;
  }
  const auto& v = *s.source_view;
  std::string caption;
  // An original file has its size in the caption. If it was read in part, a second sentence gives
  // the limit, so the cut does not go unnoticed. Assembled text brings its own caption.
  if (v.origin == loose::LooseSourceView::Origin::OriginalEml) {
    caption = translate_fill(loose::kSourceCaptionOriginal, {{"size", size_text(v.file_size)}});
    if (!v.complete)
      caption += "  " + translate_fill(loose::trim_unicode(loose::kSourceCaptionOriginalCut),
                                       {{"cap", size_text(loose::kRawSourceBytes)}});
  } else {
    caption = str(translate(v.caption));
  }
  {
    ui::FontScope f(ui::FontFamily::Semibold, 10);
    // Colour and word come from the same flag, so green stands for the file's own bytes alone.
    ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(v.is_original ? p.success : p.text_secondary));
    ImGui::TextUnformatted(str(translate(v.is_original ? "SOURCE" : "ASSEMBLED")).c_str());
    ImGui::PopStyleColor();
  }
  ui::record_last_item("loose_source_badge");
  ImGui::SameLine();
  text_sized(10, p.text_secondary, caption, 0);
}

// A read-only, selectable text of `rows` lines (at most `max_h` tall) in the
// monospace style, as wide as the pane; Escape gives its focus up.
void readonly_text_block(const char* id, const std::string& text, int rows, float max_h) {
  ui::FontScope f(ui::FontFamily::Monospace, 12);
  // With a line height of 14 and a padding of 3, 12 rows need 12 × 14 + 6 = 174 points; `max_h`
  // cuts that down in a low pane, and the box scrolls.
  const float h = std::min(max_h, ImGui::GetTextLineHeight() * static_cast<float>(rows) +
                                      ImGui::GetStyle().FramePadding.y * 2);
  // The widget asks for a mutable buffer; with ReadOnly it never writes.
  ImGui::InputTextMultiline(id, const_cast<char*>(text.c_str()), text.size() + 1, ImVec2(-1, h),
                            ImGuiInputTextFlags_ReadOnly);
  // Passing null takes the keyboard focus from every ImGui window, which ends the editing state of
  // the box.
  if (ImGui::IsItemActive() && ImGui::IsKeyPressed(ImGuiKey_Escape)) ImGui::SetWindowFocus(nullptr);
  ui::record_last_item(id);
}

}  // namespace

std::string attachment_tooltip(std::size_t count) {
  // One attachment has a sentence of its own, because singular and plural cannot share one
  // translated text.
  if (count == 1) {
    return str(translate("1 attachment.\nOpen the message to see it - the FORENSIC section lists every attachment "
                         "with its size and hash."));
  }
  return translate_fill("{p0} attachments.\nOpen the message to see them - the FORENSIC section lists every "
                        "attachment with its size and hash.",
                        {{"p0", std::to_string(count)}});
}

// Shown while a folder waits for an answer. It returns Pending until a button is pressed or the
// window is closed, so it has to be called again in each frame; the choice is also carried out
// here, and the caller may ignore the result.
ScanHowChoice show_scan_how_window(ui::GuiHost& host, const ui::ThemePalette& p, LooseSession& s) {
  if (!s.pending_email_folder) return ScanHowChoice::Pending;
  ScanHowChoice choice = ScanHowChoice::Pending;
  const std::string folder = loose::path_text(*s.pending_email_folder);
  const bool closed = host.show_child(
      "scan_folder_modal", str(translate("Halvoren · Scan Folder")), {560, 420}, {20, 20, 18, 18},
      [&](const ui::ChildFrame&) {
        text_sized(13, p.text, str(translate("Scan how?")));
        ImGui::Dummy(ImVec2(0, 6));
        // The wrap position counts from the window's edge, so the cursor's x is added to the
        // width, which is 460 points at most.
        const float wrap = ImGui::GetCursorPosX() + std::min(460.0f, ImGui::GetContentRegionAvail().x);
        text_sized(11, p.text_secondary, folder, wrap);
        ImGui::Dummy(ImVec2(0, 8));
        text_sized(11.5f, p.text,
                   str(translate("Looking for .msg and .eml files. Choose whether to recurse into subfolders. The "
                                 "scan runs in the background and the list fills in as files finish parsing.")),
                   wrap);
        ImGui::Dummy(ImVec2(0, 12));
        if (ui::ui_secondary_button(p, str(translate("Top level only"))).clicked) choice = ScanHowChoice::TopLevel;
        ImGui::SameLine();
        if (ui::ui_secondary_button(p, str(translate("Recursive (all subfolders)"))).clicked)
          choice = ScanHowChoice::Recursive;
        ImGui::SameLine();
        if (ui::ui_plain_button(p, str(translate("Cancel"))).clicked) choice = ScanHowChoice::Cancel;
      });
  // Closing the window without a button counts as Cancel. A button pressed in the same frame keeps
  // its meaning, as the choice is then no longer Pending.
  if (closed && choice == ScanHowChoice::Pending) choice = ScanHowChoice::Cancel;
  // Carried out after the window is drawn, since the scan functions work on the session whose
  // folder the window shows.
  switch (choice) {
    case ScanHowChoice::TopLevel: loose::start_email_folder_scan(s, false); break;
    case ScanHowChoice::Recursive: loose::start_email_folder_scan(s, true); break;
    case ScanHowChoice::Cancel: loose::cancel_email_folder_scan(s); break;
    case ScanHowChoice::Pending: break;
  }
  return choice;
}

// Draws the folder tree as a flat, indented list. A click just sets folder_filter; the visible
// rows follow when the message list calls refresh_list_state, later in the same frame.
void show_email_folders_pane(const ui::ThemePalette& p, LooseSession& s) {
  text_sized(10.5f, p.text_faint, str(translate("FOLDERS")));
  ImGui::Dummy(ImVec2(0, 6));
  const std::string all = translate_fill("All messages  ({total})", {{"total", std::to_string(s.rows.size())}});
  // An empty filter means all folders, so this row is selected exactly when no folder is.
  if (ImGui::Selectable((all + "##folder_all").c_str(), s.filter.folder_filter.empty())) s.filter.folder_filter.clear();
  ImGui::Dummy(ImVec2(0, 2));
  ImGui::BeginChild("##folder_rows", ImVec2(0, 0), false);
  for (const auto& f : s.folder_rows) {
    // Twelve points for each level: a folder at depth 2 starts 24 points in.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + static_cast<float>(f.depth) * 12.0f);
    std::string label = f.count > 0 ? fmt::format("{}  ({})", f.name, f.count) : f.name;
    // The path is added as a hidden id, since folders in different places may share a name and a
    // count.
    label += "##folder_" + f.path;
    if (ImGui::Selectable(label.c_str(), s.filter.folder_filter == f.path)) s.filter.folder_filter = f.path;
  }
  ImGui::EndChild();
}

// The steps depend on their order. The filter controls come before the refresh, so a change takes
// effect in this frame; bulk marks and keys need the refreshed list; the rows come last, so they
// show the new selection.
void show_email_folder_list(const ui::ThemePalette& p, LooseSession& s, bool keys_active, bool& focus_request,
                            marks::LooseMarkStore* marks, std::vector<MarkSpot>* spots) {
  // Cleared before the early returns, so that spots from an earlier list do not remain when a
  // single message is shown.
  if (spots) spots->clear();
  if (s.single) {
    show_single_list(p, s, marks);
    return;
  }
  if (!s.folder) return;
  auto& f = *s.folder;
  // 1. Header row.
  text_sized(12, p.text, str(translate("MESSAGES")));
  ImGui::SameLine();
  text_sized(11, p.text_faint, fmt::format("({})", f.entries.size()));
  const float right = ImGui::GetWindowContentRegionMax().x;
  // Reserves 46 for BODY, 8 for the gap and 200 for the box. In a window 500 wide they start at
  // 246, but not left of where the count ends.
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), right - 46 - 8 - 200));
  filter_box(p, s, focus_request);
  ImGui::SameLine(0, 8);
  if (body_toggle(p, s.filter.filter_body)) s.filter.filter_body = !s.filter.filter_body;
  // 2. Progress.
  if (!f.done) {
    text_sized(11, p.text_secondary, loose::email_scan_progress(f));
    ImGui::Dummy(ImVec2(0, 2));
  }
  if (std::string note = loose::not_examined_note(f); !note.empty()) text_sized(11, p.warning, note);
  if (!f.note.empty()) {
    text_sized(11, p.warning, f.note, 0);
    ui::record_last_item("email_note:" + f.note);
  }
  // 3. Visible list.
  loose::refresh_list_state(s);
  // A reference into the session, used until the end of the function. It must be taken after the
  // refresh, and the list must not be rebuilt while the rows below are being drawn from it.
  const auto& visible = s.filter.visible;
  // 4. Marking bar: every shown row marked (or, when all are, unmarked).
  if (!visible.empty() && !marks) {
    ImGui::BeginDisabled(true);
    ui::framed_button("##email_mark_all",
                      {{translate_fill("Mark all {visible_now} shown", {{"visible_now", std::to_string(visible.size())}}),
                        ui::FontFamily::Proportional, 10.5f, p.text_faint}},
                      p.surface_raised, p.border, 1, ImVec2(0, 20), 10, false);
    ImGui::EndDisabled();
    marks_unavailable_tooltip();
    ImGui::Dummy(ImVec2(0, 2));
  } else if (!visible.empty()) {
    // Counted over the visible rows in each frame, so marks on rows hidden by the filter do not
    // affect the label.
    std::size_t marked_in_view = 0;
    for (std::size_t k : visible)
      if (marks::is_loose_file_marked(*marks, s.rows[k].rel_path)) ++marked_in_view;
    // With 5 rows shown and 3 marked the button marks; with 5 of 5 it unmarks. The visible list is
    // not empty here, so 0 of 0 cannot turn into an offer to unmark.
    const bool unmark = marked_in_view == visible.size();
    const std::string label =
        unmark ? translate_fill("Unmark all {visible_now} shown", {{"visible_now", std::to_string(marked_in_view)}})
               : translate_fill("Mark all {visible_now} shown", {{"visible_now", std::to_string(visible.size())}});
    const ui::Response r = ui::framed_button("##email_mark_all", {{label, ui::FontFamily::Proportional, 10.5f, p.text}},
                                             p.surface_raised, p.border, 1, ImVec2(0, 20), 10, false);
    if (r.hovered)
      ui::hover_text(str(translate("Marks exactly the messages the current filter shows.\nMarked messages "
                                            "collect in MARKED on the left.")));
    if (marked_in_view > 0) {
      ImGui::SameLine(0, 8);
      text_sized(10.5f, p.text_secondary, translate_fill("{marked_in_view} marked", {{"marked_in_view", std::to_string(marked_in_view)}}));
    }
    if (r.clicked) {
      // One summary line, then one line per message whose mark changed.
      std::vector<std::string> changed;
      // Works on the whole visible list, not just the rows scrolled into view, and remembers the
      // keys whose mark changed.
      for (std::size_t k : visible) {
        const std::string& key = s.rows[k].rel_path;
        if (unmark ? marks::unmark_loose_file(*marks, key) : marks::mark_loose_file(*marks, key)) changed.push_back(key);
      }
      if (s.custody) {
        // The summary records the query and the number of rows shown. With 5 rows shown and 3
        // already marked it says count=5, and two lines for single messages follow.
        const std::string query = s.filter.cached_query;
        s.custody({integrity::custody_timestamp(),
                   std::string(unmark ? integrity::kActionUnmarkEmailBulk : integrity::kActionMarkEmailBulk),
                   "filter=" + (query.empty() ? std::string("(none)") : query), "count=" + std::to_string(visible.size())});
        for (const auto& key : changed)
          s.custody({integrity::custody_timestamp(),
                     std::string(unmark ? integrity::kActionUnmarkEmail : integrity::kActionMarkEmail), key, "from=bulk"});
      }
    }
    ImGui::Dummy(ImVec2(0, 2));
  }
  // Collects requests from the keyboard and from the checkboxes; both are applied after the rows
  // are drawn.
  std::vector<std::pair<std::string, bool>> mark_requests;
  // 5. Keyboard.
  std::optional<float> scroll_to;
  if (keys_active && !visible.empty()) {
    const ui::ListNavReading r = ui::read_list_nav_keys(ui::current_key_frame());
    if (!r.commands.empty()) {
      // A page is at least one row, so the page keys still move in a very low pane.
      const std::size_t page = std::max<std::size_t>(1, static_cast<std::size_t>(ImGui::GetContentRegionAvail().y / kRowHeight));
      // Works out the new selection and the mark requests without changing either. The callback
      // tells it which rows are marked, and without a store it answers no.
      auto res = loose::apply_list_nav(visible, s.rows, f.selected_email, nav_commands(r), r.shift, page,
                                       [marks](const std::string& key) {
                                         return marks && marks::is_loose_file_marked(*marks, key);
                                       });
      // Without a store the requests are dropped, because nothing could carry them out.
      if (marks) mark_requests = std::move(res.mark_requests);
      if (res.select) {
        loose::select_email(s, *res.select);
        auto it = std::find(visible.begin(), visible.end(), *res.select);
        // The scroll position follows the place in the visible list, not the row's index in
        // s.rows. The maximum holds it at the top for the first rows.
        const float pos = static_cast<float>(it - visible.begin());
        scroll_to = std::max(0.0f, pos * kRowHeight - 92.0f);
      }
    }
  }
  // 6. Rows.
  ImGui::BeginChild("##email_rows", ImVec2(0, 0), false);
  // Applied inside the child window it belongs to, before the clipper decides which rows are in
  // view.
  if (scroll_to) ImGui::SetScrollY(*scroll_to);
  // Concerns the files found, not the filter: a filter without matches leaves the area blank.
  // While the scan runs, the text says so instead of claiming that nothing was found.
  if (f.entries.empty()) {
    text_sized(12, p.text_faint, f.done ? str(translate("(no .msg or .eml files found)")) : str(translate("Scanning…")));
  } else {
    // A click is kept as an index into s.rows, like the selection itself, and is applied after the
    // loop because selecting may change what draw_row reads.
    std::optional<std::size_t> click;
    ImGuiListClipper clipper;
    // The clipper computes positions from a fixed row step, so a list of many thousand messages
    // costs just the rows in view. The step includes the item spacing that ImGui adds after a row.
    clipper.Begin(static_cast<int>(visible.size()), kRowHeight + ImGui::GetStyle().ItemSpacing.y);
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        bool clicked = false;
        draw_row(p, s, static_cast<std::size_t>(i), visible[static_cast<std::size_t>(i)], clicked, marks,
                 mark_requests, spots);
        if (clicked) click = visible[static_cast<std::size_t>(i)];
      }
    }
    // 7. Mark requests in the order made (keys first, then the boxes).
    if (marks)
      for (const auto& [key, mark] : mark_requests) mark_email(s, *marks, key, mark);
    // 8. A click selects after the rows are drawn.
    if (click) loose::select_email(s, *click);
  }
  ImGui::EndChild();
}

// Serves both the pane in the main window and the detached window, which is why it takes its
// height from the space available and not from the layout.
void show_loose_preview(const ui::ThemePalette& p, LooseSession& s, const LooseLayoutInput& in, bool keys_active) {
  // Each body view is at most about half the pane tall, so what is below
  // it stays reachable by scrolling the pane.
  const float visible_h = ImGui::GetContentRegionAvail().y;
  // A pane 600 points tall gives a body of up to 330. At 200 the share would be 110, so the
  // minimum of 180 applies.
  const float preview_h = std::max(0.55f * visible_h, 180.f);
  // The arrows, Page Up / Page Down and Home / End scroll the whole pane
  // while it holds the keyboard.
  reading_pane::scroll_with_keys(keys_active, visible_h);
  // Null while no message is selected; the hint is then the whole content.
  const loose::ParsedEmail* m = loose::shown_message(s);
  if (!m) {
    ImGui::Dummy(ImVec2(0, 12));
    text_sized(12, p.text_faint, str(translate("Select a message on the left")));
    return;
  }
  show_summary(p, s, *m, in, preview_h);
}

// Returns the pane clicked in this frame, 0 for folders, 1 for the list, 2 for the preview, or -1
// for none. The caller uses it to move the keyboard focus.
int draw_loose_layout(const ui::ThemePalette& p, LooseSession& s, const LooseLayoutInput& in) {
  int clicked_pane = -1;
  LoosePaneWidths fallback;
  // Without stored widths the defaults are used, and a drag of a splitter is lost when the
  // function returns.
  LoosePaneWidths& widths = in.widths ? *in.widths : fallback;
  // The preview keeps at least 240 points.
  const float room = ImGui::GetContentRegionAvail().x - 240;
  bool dummy = false;
  // A caller that passes no request gets a local flag, so the list can take a plain reference.
  bool& focus = in.focus_filter_request ? *in.focus_filter_request : dummy;
  const float h = in.height;
  auto begin = [&](const char* id, float w, float margin) {
    // ImGui reads the padding when the child window begins. Popping it straight afterwards keeps
    // it from child windows opened inside the pane.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
    ImGui::BeginChild(id, ImVec2(w, h), true, ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PopStyleVar();
  };
  // The test runs before EndChild, because IsWindowHovered asks about the current window. With the
  // child-window flag a click in an inner scrolling area counts for its pane.
  auto end = [&](int pane) {
    // A click on a control of the pane counts too (the control is active
    // in that frame, which would hide the hover).
    if (ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
        ImGui::IsMouseClicked(0))
      clicked_pane = pane;
    ImGui::EndChild();
  };
  // A folder list with fewer than two rows offers no choice, so the space goes to the messages.
  const bool folders = s.folder && s.folder_rows.size() >= 2;
  if (folders) {
    // The width is settled before the pane is drawn, and the splitter with the same limits is
    // drawn after it. The upper limit leaves the list its minimum width.
    widths.folders = ui::dragged_width(widths.folders, 0, kMinFoldersWidth, room - kMinListWidth);
    begin("##loose_subfolders", widths.folders, 8);
    show_email_folders_pane(p, s);
    end(0);
    ui::pane_splitter("##split_folders", 8, h, widths.folders, kMinFoldersWidth, room - kMinListWidth);
  }
  // With 1240 points available, `room` is 1000. A folder pane of 200 and its 8-point splitter
  // leave the list at most 792, and the preview its 240.
  const float list_max = room - (folders ? widths.folders + 8 : 0);
  widths.list = ui::dragged_width(widths.list, 0, kMinListWidth, list_max);
  begin("##email_folder_list", widths.list, 8);
  show_email_folder_list(p, s, in.keys_active, focus, in.marks, in.mark_spots);
  end(1);
  ui::pane_splitter("##split_list", 8, h, widths.list, kMinListWidth, list_max);
  if (s.preview_detached) {
    // The preview is in its own window: a narrow strip says so and brings it
    // back.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(4, 4));
    ImGui::BeginChild("##loose_preview_detached", ImVec2(40, h), true, ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PopStyleVar();
    // The strip's click takes effect in the next frame, when the full pane is laid out again.
    if (ui::detached_strip(p)) s.preview_detached = false;
    end(2);
    return clicked_pane;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 10));
  ImGui::BeginChild("##loose_preview", ImVec2(0, h), true, ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleVar();
  // A width of 0 gives this pane what the others leave, so it has no stored width.
  show_loose_preview(p, s, in, in.body_keys_active);
  end(2);
  return clicked_pane;
}

// Does nothing while the preview is attached. Both places draw the same session, so a selection
// made in the main window shows up here.
bool show_detached_loose_preview(ui::GuiHost& host, const ui::ThemePalette& p, loose::LooseSession& s,
                                 const LooseLayoutInput& in) {
  if (!s.preview_detached) return false;
  const loose::ParsedEmail* m = loose::shown_message(s);
  // No value means that no message is selected; a message with an empty subject gets the
  // placeholder text, so the two cases stay apart.
  const std::optional<std::string> subject =
      m ? std::optional<std::string>(m->subject.empty() ? std::string("(no subject)") : m->subject) : std::nullopt;
  const ui::Rgba fill = reading_pane::reading_pane_palette(p).surface_raised;
  // The main window's pane focus does not apply here, so the pane's scroll keys are off. The
  // session and `in` are captured by reference for the length of this call.
  const bool closed = ui::show_detached_preview(host, fill, "loose_message_preview", subject,
                                                [&] { show_loose_preview(p, s, in, false); });
  // Closing the window attaches the preview again; without this the message would be visible
  // nowhere.
  if (closed) s.preview_detached = false;
  return closed;
}

}  // namespace halvoren::browser_views
