/*
 * Draws the export page, the confirm window and the progress text in immediate mode: each frame
 * lays out the controls from the current state and notes what was clicked. On the page, choices go
 * straight into the shared ExportOptions, while work such as opening a dialog or starting the
 * export is only requested through the returned action. The confirm window leaves its input
 * untouched and reports through ConfirmInteraction. Order matters on the page: the folder and step
 * cards are drawn first, so the summary, the blocking message and the Export button below them
 * already reflect a click made in the same frame.
 */
#include "src/features/export/view/export_page.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lib/platform/utf.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/hover_text.hpp"
#include "lib/ui/icons.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::export_feature {

namespace {

using ui::FontFamily;
using ui::Rgba;
using uicore::translatable;

constexpr Rgba kBlack{0, 0, 0, 255};

// Returns an owned string, which gives callers a terminated c_str() for ImGui and text that can be
// kept in the label structs below.
std::string tr(std::string_view key) { return std::string(uicore::translate(key)); }
ImU32 col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Text at the cursor, wrapped to the space left (or `wrap` points).
void text_line(std::string_view text, FontFamily family, float size, Rgba colour, bool wrap = true) {
  // The 40 point floor keeps a nearly full row from giving a zero or negative wrap width: with 25
  // points left the text still wraps at 40. Unwrapped text is measured with -1 but drawn with 0.
  const float w = wrap ? std::max(40.0f, ImGui::GetContentRegionAvail().x) : -1.0f;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 s = ui::text_size(family, size, text, w);
  // Drawing through the draw list does not move the layout cursor, so the Dummy reserves the
  // space. The position has to be read before it, because the Dummy moves the cursor on.
  ImGui::Dummy(s);
  ui::draw_text(ImGui::GetWindowDrawList(), family, size, pos, col(colour), text, wrap ? w : 0.0f);
}

// ImGui adds its item spacing around the Dummy as well, so the visible distance is larger than h.
void gap(float h) { ImGui::Dummy(ImVec2(0, h)); }

void heading(const ui::ThemePalette& p, std::string_view key) { text_line(tr(key), FontFamily::Semibold, 10.5f, p.accent); }

// Puts the next chip of a row beside the previous one when it fits in the
// width left, else on the next line.
void next_chip(const std::string& label, float min_width) {
  // Estimates the coming chip's width as its text plus 24, or min_width if that is larger. A 60
  // point label with a minimum of 120 counts as 120; if the last item ends at 300 and the spacing
  // is 8, the chip stays on the row only when the right edge is at 428 or beyond. This reads the
  // last submitted item, so call it directly between two chips.
  const float w = std::max(min_width, ui::text_size(FontFamily::Proportional, 11.5f, label).x + 24.f);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  if (ImGui::GetItemRectMax().x + spacing + w <= right) ImGui::SameLine();
}

// A selected chip swaps its colours: accent fill with surface-coloured text. The caller owns the
// selection and must store the new value when the response says clicked.
ui::Response option_chip(const ui::ThemePalette& p, std::string_view id, const std::string& label, bool selected,
                         bool enabled, float min_width, std::string_view hover = {}) {
  const Rgba fill = selected ? p.accent : p.surface;
  const Rgba outline = selected ? p.accent : p.border;
  const Rgba text = selected ? p.surface : p.text;
  ui::Response r = ui::framed_button(id, {{label, FontFamily::Proportional, 11.5f, text}}, fill, outline, 1,
                                     ImVec2(min_width, 34), 7, enabled);
  // ImGui reports no hover for disabled items by default; the flag lets a greyed-out chip still
  // explain itself.
  if (!hover.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ui::hover_text(tr(hover));
  return r;
}

// Filters count as equal when their class matches; nothing else in them is compared.
bool same_filter(const AttachmentTypeFilter& a, const AttachmentTypeFilter& b) { return a.kind == b.kind; }

struct Named {
  std::string_view label, description;
};
// The texts are translation keys, so callers pass them through tr when drawing. A value outside
// the three enumerators falls past the switch and gives empty texts.
Named content_texts(ExportContent c) {
  switch (c) {
    case ExportContent::Messages:
      return {translatable("Messages"), translatable("The emails themselves. Attachments stay embedded inside each message.")};
    case ExportContent::AttachmentsOnly:
      return {translatable("Attachments only"),
              translatable("Just the attachment files (PDFs, documents, images) plus attachments.manifest.txt with a "
                           "SHA-256 per file. No emails.")};
    case ExportContent::Both:
      return {translatable("Both"), translatable("The emails, plus a loose copy of every attachment in a separate folder "
                                                 "alongside them.")};
  }
  return {};
}
// Unlike the content labels, the format labels are drawn as they stand; only the descriptions go
// through tr.
Named format_texts(ExportFormat f) {
  switch (f) {
    case ExportFormat::Pst:
      return {"PST", translatable("One .pst file. Opens directly in Outlook. Ships with a .report.txt "
                                                "sidecar (source hash, per-message hash table, session ID).")};
    case ExportFormat::Mbox:
      return {"MBOX", translatable("One .mbox file, RFC-822. Imports into Thunderbird and most Unix mail "
                                                 "tooling. Ships with a .report.txt sidecar.")};
    case ExportFormat::Eml:
      return {"EML", translatable("One .eml file per message, in a directory you pick. RFC-5322 with "
                                                "attachments embedded as MIME parts. Opens in any mail client.")};
    case ExportFormat::Msg:
      return {"MSG", translatable("One .msg file per message, in a directory you pick, in Outlook's own "
                                                "format.")};
  }
  return {};
}

// Step 1: the folder chooser.
void show_folder_chooser(const ui::ThemePalette& p, ExportOptions& o, const std::vector<ExportFolderRow>& rows,
                         float block_height) {
  heading(p, translatable("1   Choose folders"));
  gap(4);
  struct Sel {
    std::string_view label, hover, id;
  };
  // The click handling below picks the action by position in this array, so reordering the entries
  // means changing the tests on k too.
  const Sel buttons[] = {{translatable("All"), translatable("Select every folder"), "export:all"},
                         {translatable("None"), translatable("Clear the selection"), "export:none"},
                         {translatable("Invert"), translatable("Swap selected and unselected, across the whole list"),
                          "export:invert"}};
  for (std::size_t k = 0; k < std::size(buttons); ++k) {
    if (k) ImGui::SameLine();
    const ui::Response r = ui::framed_button(buttons[k].id, {{tr(buttons[k].label), FontFamily::Proportional, 10.5f, p.text}},
                                             p.surface, p.border, 1, ImVec2(52, 20), 7);
    if (ImGui::IsItemHovered()) ui::hover_text(tr(buttons[k].hover));
    if (!r.clicked) continue;
    if (k == 0) select_all(o, rows);
    // Clears the whole set, so ticked folders that the filter currently hides are unticked as
    // well.
    if (k == 1) o.selected_folders.clear();
    if (k == 2) invert_selection(o, rows);
  }
  gap(4);
  ImGui::SetNextItemWidth(-1);
  ImGui::InputTextWithHint("##export_folder_filter", tr(translatable("Find a folder...")).c_str(), &o.folder_filter);
  ui::record_last_item("export:filter");
  gap(4);
  // Runs after the text field so that what was typed this frame applies at once, and before the
  // list, because visible_rows holds indices into rows and the loop below uses them directly.
  refresh_visible_rows(o, rows);
  // Shown only when the filter hides everything; a store with no folders at all gets no such
  // message.
  if (!rows.empty() && o.visible_rows.empty()) {
    text_line(tr(translatable("No folder name matches that filter. The selection is unchanged.")), FontFamily::Proportional,
              10.5f, p.text_faint);
  }
  // Takes the controls above the list off the card height, with a floor of 80: a block of 500
  // gives 374, a block of 150 gives 80. The child is then limited to the height that is really
  // left in the card.
  const float list_h = std::max(std::max(block_height - 34, 0.0f) - 92, 80.0f);
  ImGui::BeginChild("##export_folder_rows", ImVec2(0, std::min(list_h, ImGui::GetContentRegionAvail().y)), false);
  ImGuiListClipper clipper;
  // The clipper submits only the rows in view and works out scrolling from this fixed height, so
  // it must equal the 20 point row button plus the item spacing. Changing the row height means
  // changing both places.
  clipper.Begin(static_cast<int>(o.visible_rows.size()), 20 + ImGui::GetStyle().ItemSpacing.y);
  // The click is only remembered here and applied after the list is drawn. Changing the selection
  // inside the loop would show rows above the click in the old state and rows below it in the new
  // one.
  std::optional<std::size_t> toggled;
  while (clipper.Step()) {
    for (int v = clipper.DisplayStart; v < clipper.DisplayEnd; ++v) {
      const std::size_t i = o.visible_rows[static_cast<std::size_t>(v)];
      const ExportFolderRow& row = rows[i];
      // The ID comes from the index in rows, not the position on screen, so a folder keeps its
      // identity while the filter changes. It also tells apart the buttons, which share one label.
      ImGui::PushID(static_cast<int>(i));
      const float w = ImGui::GetContentRegionAvail().x;
      const ImVec2 a = ImGui::GetCursorScreenPos();
      // ImGui asserts on a zero-sized invisible button, hence the minimum width of 1.
      if (ImGui::InvisibleButton("##row", ImVec2(std::max(w, 1.0f), 20))) toggled = i;
      ui::record_last_item("export:folder:" + row.label);
      const bool hovered = ImGui::IsItemHovered();
      const ImVec2 b(a.x + w, a.y + 20);
      ImDrawList* dl = ImGui::GetWindowDrawList();
      if (hovered) dl->AddRectFilled(a, b, col(p.surface), 3);
      // Gives three looks: an empty box, a small dash when partly ticked, and an inner square when
      // ticked. The state is worked out from the rows and the selection on each draw instead of
      // being stored in the row.
      const FolderCheckState s = folder_check_state(rows, i, o.selected_folders);
      const float indent = static_cast<float>(row.depth) * 14;
      // Each level indents by 14. At depth 2 the indent is 28, so the box is centred 39 from the
      // left edge, spans 33 to 45, and the label starts at 54.
      const float cx = a.x + 11 + indent, cy = a.y + 10;
      const ImVec2 b0(cx - 6, cy - 6), b1(cx + 6, cy + 6);
      dl->AddRect(b0, b1, col(s != FolderCheckState::Unticked ? p.accent : p.border), 2, 0, 1);
      if (s == FolderCheckState::PartlyTicked) dl->AddRectFilled(ImVec2(cx - 3, cy - 1), ImVec2(cx + 3, cy + 1), col(p.accent), 1);
      if (s == FolderCheckState::Ticked)
        dl->AddRectFilled(ImVec2(b0.x + 2.5f, b0.y + 2.5f), ImVec2(b1.x - 2.5f, b1.y - 2.5f), col(p.accent), 1);
      // The label starts 26 plus the indent from the left, so taking off 106 keeps the last 80
      // points for the message count. A row 300 wide at depth 2 leaves 166; deep nesting never
      // goes below 40.
      const std::string label = elide_to_chars(row.label, std::max(w - indent - 106, 40.0f), 11.5f);
      const ImVec2 ls = ui::text_size(FontFamily::Proportional, 11.5f, label);
      ui::draw_text(dl, FontFamily::Proportional, 11.5f, ImVec2(a.x + 26 + indent, cy - ls.y / 2),
                    col(s != FolderCheckState::Unticked ? p.accent : p.text), label);
      // A missing count is different from zero: zero is printed as a number, while a missing one
      // reads "not counted" in the warning colour.
      const std::string count = row.message_count ? group_digits(*row.message_count) : tr(translatable("not counted"));
      const ImVec2 cs = ui::text_size(FontFamily::Proportional, 10.5f, count);
      ui::draw_text(dl, FontFamily::Proportional, 10.5f, ImVec2(b.x - 4 - cs.x, cy - cs.y / 2),
                    col(row.message_count ? p.text_faint : p.warning), count);
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
  if (toggled) toggle_folder_subtree(rows, *toggled, o.selected_folders);
}

// Steps 2 to 4. Returns a destination request.
ExportPageAction show_export_steps(const ui::ThemePalette& p, ExportOptions& o) {
  ExportPageAction action;
  heading(p, translatable("2   What to export"));
  gap(4);
  // Paired by index with the IDs on the next line; keep both in the same order.
  const ExportContent contents[] = {ExportContent::Messages, ExportContent::AttachmentsOnly, ExportContent::Both};
  const char* content_ids[] = {"export:content:messages", "export:content:attachments", "export:content:both"};
  for (std::size_t k = 0; k < 3; ++k) {
    const Named n = content_texts(contents[k]);
    if (k) next_chip(tr(n.label), 120);
    if (option_chip(p, content_ids[k], tr(n.label), o.content == contents[k], true, 120, n.description).clicked) {
      // A new content choice can turn the output from a file into a folder or back, so a path
      // picked earlier is dropped and has to be chosen again. Clicking the chip that is already
      // selected drops it too.
      o.content = contents[k];
      o.destination.reset();
    }
  }
  gap(3);
  text_line(tr(content_texts(o.content).description), FontFamily::Proportional, 10.5f, p.text_faint);
  gap(10);
  // The format step is hidden for attachments only, and the type step further down for messages
  // only; "Both" shows the two. A hidden choice keeps its value and is there again when the step
  // returns.
  if (o.content != ExportContent::AttachmentsOnly) {
    heading(p, translatable("3   Choose a format"));
    gap(4);
    // Draws one labelled pair. Only the second chip asks next_chip for a place beside the first,
    // since the first must start on its own line under the group label.
    const auto chips = [&](std::string_view group, ExportFormat a, ExportFormat b) {
      text_line(tr(group), FontFamily::Proportional, 10, p.text_faint);
      gap(2);
      for (const ExportFormat f : {a, b}) {
        const Named n = format_texts(f);
        if (f == b) next_chip(std::string(n.label), 84);
        if (option_chip(p, fmt::format("export:format:{}", format_extension(f)), std::string(n.label), o.format == f, true, 84,
                        n.description)
                .clicked) {
          o.format = f;
          o.destination.reset();
        }
      }
    };
    chips(translatable("One file for everything"), ExportFormat::Pst, ExportFormat::Mbox);
    gap(6);
    chips(translatable("One file per message, into a directory"), ExportFormat::Eml, ExportFormat::Msg);
    gap(3);
    text_line(tr(format_texts(o.format).description), FontFamily::Proportional, 10.5f, p.text_faint);
    gap(10);
  }
  if (o.content != ExportContent::Messages) {
    heading(p, translatable("ATTACHMENT TYPES"));
    gap(4);
    using C = AttachmentTypeFilter::Class;
    struct T {
      std::string label;
      C kind;
      const char* id;
    };
    const T types[] = {{tr(translatable("All types")), C::All, "export:types:all"},
                       {tr(translatable("Documents")), C::Documents, "export:types:documents"},
                       {"PDFs", C::PdfsOnly, "export:types:pdfs"},
                       {tr(translatable("Images")), C::ImagesOnly, "export:types:images"}};
    for (std::size_t k = 0; k < std::size(types); ++k) {
      if (k) next_chip(types[k].label, 92);
      // A click replaces the whole filter with a fresh one of this class. The destination is kept,
      // as the type filter does not change whether a file or a folder is written.
      AttachmentTypeFilter f;
      f.kind = types[k].kind;
      if (option_chip(p, types[k].id, types[k].label, same_filter(o.attachment_types, f), true, 92).clicked)
        o.attachment_types = f;
    }
    gap(10);
  }
  heading(p, translatable("NARROW IT DOWN"));
  gap(4);
  const std::string marked = group_digits(o.marked_count);
  struct S {
    ExportScope scope;
    std::string label;
    std::string_view hover;
    const char* id;
  };
  const S scopes[] = {
      {ExportScope::AllMessages, tr(translatable("All messages")), translatable("Marks are ignored."), "export:scope:all"},
      {ExportScope::OnlyMarked, uicore::translate_fill(translatable("Only marked ({p0})"), {{"p0", marked}}),
       translatable("Export only the messages you have marked."), "export:scope:marked"},
      {ExportScope::AllExceptMarked, uicore::translate_fill(translatable("All except marked ({p0})"), {{"p0", marked}}),
       translatable("Withhold the marked messages, for example privileged items marked from a review spreadsheet, and "
                    "export everything else. The withheld messages are listed in a CSV beside the export."),
       "export:scope:except"}};
  for (std::size_t k = 0; k < std::size(scopes); ++k) {
    if (k) next_chip(scopes[k].label, 150);
    // Index 0 is "All messages", the one scope that makes sense with no marks. With marked_count
    // at 0 the other two are disabled but still show their hover text.
    const bool enabled = k == 0 || o.marked_count > 0;
    if (option_chip(p, scopes[k].id, scopes[k].label, o.scope == scopes[k].scope, enabled, 150, scopes[k].hover).clicked)
      o.scope = scopes[k].scope;
  }
  if (o.marked_count == 0) {
    ImGui::PushStyleColor(ImGuiCol_Text, col(p.text_faint));
    text_line(tr(translatable("Nothing is marked. Tick messages in the list to use this.")), FontFamily::Proportional, 10,
              p.text_faint);
    ImGui::PopStyleColor();
  }
  gap(6);
  text_line(tr(translatable("Leave out messages received before")), FontFamily::Proportional, 11, p.text, false);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(96);
  ImGui::InputTextWithHint("##export_cutoff", "YYYY-MM-DD", &o.cutoff_text);
  ui::record_last_item("export:cutoff");
  // Comes after the input, so the hint describes the text as it stands this frame. The field
  // itself keeps the raw text, even when it is half typed.
  text_line(cutoff_hint(o), FontFamily::Proportional, 10, p.text_faint);
  gap(10);
  heading(p, translatable("4   Save to"));
  gap(4);
  // Asked after the content and format chips, so the button's label and the request below match a
  // choice made in this same frame.
  const bool folder = destination_is_folder(o);
  const std::string label = tr(folder ? translatable("Choose a folder...") : translatable("Choose a file name..."));
  if (ui::framed_button("export:destination", {{label, FontFamily::Proportional, 11, p.text}}, p.surface, p.border, 1,
                        ImVec2(170, 24), 7)
          .clicked) {
    action.kind = ExportPageAction::Kind::ChooseDestination;
    // Only a single-file export suggests a name: the stem "case" with the extension "mbox" gives
    // "case.mbox". For a folder both fields are left as they were constructed.
    if (!folder) {
      action.extension = std::string(format_extension(o.format));
      action.suggested_name = o.file_stem + "." + action.extension;
    }
  }
  gap(3);
  // A path may hold bytes that are not valid UTF-8, so it is sanitized for display; the stored
  // destination is not altered.
  if (!o.destination)
    text_line(tr(translatable("Not chosen yet.")), FontFamily::Proportional, 10.5f, p.text_faint);
  else
    text_line(platform::sanitize_utf8(o.destination->string()), FontFamily::Proportional, 10.5f, p.text);
  return action;
}

}  // namespace

// Returns at most one request per frame. Later checks overwrite earlier ones, in the order header
// close, destination, Cancel, Export. The text in refused is a translation key from the caller
// that blocks the export for as long as it is set.
ExportPageAction show_export_page(const ui::ThemePalette& p, ExportOptions& o, const std::vector<ExportFolderRow>& rows,
                                  const std::optional<std::string>& refused) {
  ExportPageAction action;
  if (ui::workspace_page_header(p, tr(translatable("PREPARE YOUR PRODUCTION")), tr(translatable("Export evidence.")),
                                tr(translatable("Choose your scope, format, and destination. Review exactly what will "
                                                "be written."))))
    action.kind = ExportPageAction::Kind::Close;
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // Keeps 152 points below the two upper cards for the gap and the summary. With 1200 by 800
  // available, the cards are 648 high and the left one is 552 wide; at a width of 450 the left
  // card stays at its minimum of 240.
  const float block_h = std::max(avail.y - 152, 0.0f);
  const float left_w = std::min(std::max(avail.x - 260, 240.0f), std::max(0.46f * avail.x, 240.0f));
  // Pushes two colours and two style variables that stay active while the card is filled. Each
  // call needs its end_card, which pops exactly two of each; adding a push here means raising the
  // count there.
  const auto card = [&](const char* id, ImVec2 size) {
    ImGui::PushStyleColor(ImGuiCol_ChildBg, col(p.surface_raised));
    ImGui::PushStyleColor(ImGuiCol_Border, col(p.border));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 12));
    ImGui::BeginChild(id, size, true, ImGuiWindowFlags_AlwaysUseWindowPadding);
  };
  const auto end_card = [] {
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
  };
  card("##export_step1", ImVec2(left_w, block_h));
  show_folder_chooser(p, o, rows, block_h);
  end_card();
  ImGui::SameLine(0, 16);
  card("##export_steps", ImVec2(0, block_h));
  // Overwrites the action only when the steps ask for something; otherwise a close request from
  // the header would be lost.
  if (ExportPageAction a = show_export_steps(p, o); a.kind != ExportPageAction::Kind::None) action = a;
  end_card();
  gap(10);
  card("##export_summary", ImVec2(0, 0));
  std::optional<std::string> blocking;
  // The page's own reason comes first, and the caller's refusal is shown only when there is none.
  // Both are evaluated after the cards above have applied their clicks.
  if (auto b = export_blocking_message(o, rows))
    blocking = tr(*b);
  else if (refused)
    blocking = tr(*refused);
  heading(p, translatable("YOUR EXPORT"));
  gap(3);
  text_line(export_summary_text(o, rows), FontFamily::Proportional, 12, p.text);
  // A heads-up only warns: unlike the blocking message, it leaves the Export button enabled.
  if (auto h = export_heads_up(o, rows)) {
    gap(3);
    text_line(*h, FontFamily::Proportional, 10.5f, p.warning);
  }
  gap(8);
  const ui::Response go = ui::framed_button("export:start", {{tr(translatable("Export")), FontFamily::Semibold, 12.5f, kBlack}},
                                            p.accent, p.accent, 0, ImVec2(140, 30), 4, !blocking);
  ImGui::SameLine();
  if (ui::framed_button("export:cancel", {{tr(translatable("Cancel")), FontFamily::Proportional, 12, p.text}}, p.surface,
                        p.border, 1, ImVec2(90, 30), 4)
          .clicked)
    action.kind = ExportPageAction::Kind::Close;
  if (blocking) {
    ImGui::SameLine(0, 8);
    // The reason wraps in the space right of the buttons, at least 80 wide. The Dummy must come
    // before record_last_item, because text put on the draw list is not an item that could be
    // recorded.
    const float w = std::max(80.0f, ImGui::GetContentRegionAvail().x);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 s = ui::text_size(FontFamily::Proportional, 11, *blocking, w);
    ImGui::Dummy(s);
    ui::record_last_item("export:blocking");
    ui::draw_text(ImGui::GetWindowDrawList(), FontFamily::Proportional, 11, pos, col(p.warning), *blocking, w);
  }
  end_card();
  // Checks the conditions again at the moment of the click, including the destination itself, so a
  // caller that receives StartExport can rely on o.destination holding a value.
  if (go.clicked && !export_blocking_message(o, rows) && !refused && o.destination)
    action.kind = ExportPageAction::Kind::StartExport;
  return action;
}

// Clicks only set fields in out and never clear them, so a value already in it survives the call.
// A new scope or filter shows as selected once the caller has put it into the confirmation passed
// in here.
void show_export_confirm(const ui::ThemePalette& p, const PendingConfirmation& c, ConfirmInteraction& out) {
  const bool extract = c.kind == PendingConfirmation::Kind::ExtractAttachments;
  text_line(tr(translatable("⚠  CONFIRM")), FontFamily::Proportional, 13, p.warning, false);
  // Right-aligns the 28 point button: a content edge at 400 puts it at 372. In a very narrow
  // window the offset becomes 0, which for SameLine means directly after the previous item.
  ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - 28));
  const ui::Response x = ui::framed_button("confirm:close", {ui::icon_rich_text(0xE4F6, p.text, 15)}, Rgba{}, Rgba{}, 0,
                                           ImVec2(28, 22), 4);
  if (ImGui::IsItemHovered()) ui::hover_text(tr(translatable("Cancel")));
  if (x.clicked) out.closed = true;
  gap(6);
  text_line(extract ? "EXTRACT ATTACHMENTS" : "EXPORT FOLDER  →  MBOX or PST", FontFamily::Proportional, 13, p.accent);
  gap(6);
  text_line(extract ? "Walks every message in this scope and saves every attachment as a separate file in a directory "
                      "you pick, with attachments.manifest.txt listing each file and its SHA-256. Use it when the "
                      "attachment binaries (PDFs, documents, images) are needed for separate forensic review."
                    : "Writes EVERY message in this folder to ONE file plus a sidecar .report.txt with source hash + "
                      "per-message hash table and the session ID. Pick the format in the save dialog: a name ending "
                      "in .pst gives an Outlook PST (opens in Outlook), .mbox an RFC-822 mailbox, which also gets a "
                      "verifiable .container.zip alongside.",
            FontFamily::Proportional, 11.5f, p.text);
  gap(8);
  text_line(confirm_first_line(c), FontFamily::Proportional, 11.5f, p.text_faint);
  if (extract)
    text_line(uicore::translate_fill(translatable("Output: a flat folder you pick. Filenames are sanitized + numbered. "
                                                  "Filter: {filter_word}."),
                                     {{"filter_word", tr(attachment_type_word(c.filter))}}),
              FontFamily::Proportional, 11.5f, p.text_faint);
  else
    text_line("Output: ONE file - type a .pst or .mbox extension in the save dialog (no extension gives .mbox).",
              FontFamily::Proportional, 11.5f, p.text_faint);
  if (extract) {
    gap(10);
    heading(p, translatable("SCOPE"));
    // Draws one choice and returns whether it was clicked. The highlight comes from the
    // confirmation as passed in, so it does not change within the frame of the click.
    const auto card_button = [&](const char* id, const std::string& title, bool on, std::string_view hover,
                                 float min_w) {
      const ui::Response r = ui::framed_button(id, {{title, FontFamily::Proportional, 11.5f, on ? kBlack : p.text}},
                                               on ? p.accent : p.surface, on ? p.accent : p.border, 1,
                                               ImVec2(min_w, 24), 3);
      if (ImGui::IsItemHovered()) ui::hover_text(tr(hover));
      return r.clicked;
    };
    if (card_button("confirm:scope:current", tr(translatable("Current folder")), c.scope == ExtractScope::CurrentFolder,
                    translatable("Only attachments from messages in the currently-selected folder."), 140))
      out.new_scope = ExtractScope::CurrentFolder;
    ImGui::SameLine();
    if (card_button("confirm:scope:whole", tr(translatable("Whole archive")), c.scope == ExtractScope::WholeArchive,
                    translatable("Walk every folder in the PST/OST. Catches attachments across Inbox, Sent, Deleted, "
                                 "sub-folders, everything."),
                    140))
      out.new_scope = ExtractScope::WholeArchive;
    gap(8);
    heading(p, translatable("FILE TYPE FILTER"));
    using C = AttachmentTypeFilter::Class;
    struct Card {
      std::string_view title, hover;
      C kind;
      const char* id;
    };
    const Card cards[] = {
        {translatable("All"), translatable("Every attachment regardless of type."), C::All, "confirm:filter:all"},
        {translatable("PDFs only"), translatable("Only .pdf files (extension or application/pdf MIME)."), C::PdfsOnly,
         "confirm:filter:pdfs"},
        {translatable("Documents"),
         translatable("Office docs: PDF / Word / Excel / PowerPoint / OpenDocument / RTF / TXT / CSV. Skips images + "
                      "archives."),
         C::Documents, "confirm:filter:documents"},
        {translatable("Images only"), translatable("Only image files: png/jpg/jpeg/gif/bmp/webp/tiff/heic."), C::ImagesOnly,
         "confirm:filter:images"}};
    for (std::size_t k = 0; k < std::size(cards); ++k) {
      if (k) ImGui::SameLine();
      if (card_button(cards[k].id, tr(cards[k].title), c.filter.kind == cards[k].kind, cards[k].hover, 110)) {
        AttachmentTypeFilter f;
        f.kind = cards[k].kind;
        out.new_filter = f;
      }
    }
  }
  if (auto h = confirm_heads_up(c)) {
    gap(6);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0x3A, 0x2B, 0x10, 0xFF));
    ImGui::PushStyleColor(ImGuiCol_Border, col(p.warning));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 4);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 6));
    // The width is read before BeginChild, while it still refers to the outer window. Taking off
    // 16 allows for the 8 points of padding on each side, so the measured line breaks match the
    // drawn ones; the 14 added to the height covers 6 above, 6 below and 2 spare. Text 30 high
    // gives a box of 44.
    const float w = ImGui::GetContentRegionAvail().x;
    const ImVec2 s = ui::text_size(FontFamily::Proportional, 11.5f, *h, w - 16);
    ImGui::BeginChild("##confirm_heads_up", ImVec2(0, s.y + 14), true, ImGuiWindowFlags_AlwaysUseWindowPadding);
    text_line(*h, FontFamily::Proportional, 11.5f, p.warning);
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
  }
  gap(12);
  ImGui::Separator();
  gap(8);
  if (ui::framed_button("confirm:proceed", {{tr(translatable("PROCEED")), FontFamily::Proportional, 13, kBlack}}, p.accent,
                        p.accent, 1, ImVec2(140, 30), 4)
          .clicked)
    out.proceed = true;
  // The same right alignment as the close button, using this button's width of 100.
  ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - 100));
  if (ui::framed_button("confirm:cancel", {{tr(translatable("Cancel")), FontFamily::Proportional, 12, p.accent}}, p.surface,
                        p.border, 1, ImVec2(100, 28), 3)
          .clicked)
    out.closed = true;
}

// Returns true only in the frame where Cancel is clicked, and stops nothing itself; the caller has
// to act on it. The line is shown exactly as given, without translation.
bool show_export_progress(const ui::ThemePalette& p, const std::string& line) {
  // Position 0 wraps at the window's right edge. TextUnformatted takes the line literally, so a
  // percent sign in it is not read as a format code.
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(line.c_str());
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 10));
  return ui::framed_button("export:stop", {{std::string(uicore::translate("Cancel")), ui::FontFamily::Proportional, 12, p.text}},
                           p.surface, p.border, 1, ImVec2(100, 28), 4)
      .clicked;
}

}  // namespace halvoren::export_feature
