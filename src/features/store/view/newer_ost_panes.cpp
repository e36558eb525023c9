/*
 * Shows one modern Outlook OST file as a folder list, a message list and a reading pane, with a
 * NewerOstPanes holding the state they share. Choosing a folder or message starts a background job
 * that opens the source and reads from it. update_newer_ost_panes polls for the results, moves
 * them into the panes and opens a message that was waiting for its folder's rows, so nothing read
 * appears until it is called. A new choice cancels and drops the job it replaces, which keeps a
 * late result from landing on the newer selection.
 */
#include "src/features/store/view/newer_ost_panes.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/ui/clipboard.hpp"
#include "lib/ui/detached_preview.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/ui/hover_text.hpp"
#include "lib/ui/keyboard_readers.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/model/evidence_jobs.hpp"
#include "src/evidence/model/folder_tree.hpp"
#include "src/evidence/model/layout_custody.hpp"
#include "src/features/store/view/store_pane_kit.hpp"
#include "src/message_view/view/body_views.hpp"

namespace halvoren::store_views {

using namespace pane_kit;

namespace {

// Returns a pointer into ev.modern_ost_folders, so it holds only while that vector is unchanged.
// Null means either that no folder is selected or that the id is not in the list.
const modern_ost::ModernOstFolder* newer_folder_of(const browser::OpenEvidence& ev, std::optional<std::uint32_t> id) {
  if (!id) return nullptr;
  for (const auto& f : ev.modern_ost_folders)
    if (f.node_id == *id) return &f;
  return nullptr;
}

// The source's rows() is asked by position in the folder list, not by node id, so
// open_newer_ost_folder translates the id here first.
std::optional<std::size_t> newer_folder_index(const browser::OpenEvidence& ev, std::uint32_t id) {
  for (std::size_t i = 0; i < ev.modern_ost_folders.size(); ++i)
    if (ev.modern_ost_folders[i].node_id == id) return i;
  return std::nullopt;
}

// Carries over what the list row already knows, so the reading pane can show a header before the
// message is read, or when the read fails. The row id is narrowed to the 32-bit node id.
reading_pane::ListRowSummary newer_row_summary(const evidence::SourceRow& r) {
  reading_pane::ListRowSummary s;
  s.subject = r.subject;
  s.from = r.sender;
  s.display_to = r.display_to;
  s.delivery_time = r.received;
  s.node_id = static_cast<std::uint32_t>(r.id);
  return s;
}

// The text is passed by begin and end pointers, so the view need not end in a null, and it is
// drawn unformatted, so a percent sign in a folder name is plain text.
void newer_text(ui::FontFamily family, float size, ui::Rgba colour, std::string_view text) {
  ui::FontScope f(family, size);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(colour.u32()));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

// Header, caption with the Diagnostics… button, then the folder list.
void draw_folder_pane(const ui::ThemePalette& pal, NewerOstPanes& p, const browser::OpenEvidence& ev,
                      const evidence::SourceOpener& open, shell::JobBoard& jobs) {
  // "FOLDERS" and, at the row's right end, the system-folder toggle.
  const float left = ImGui::GetCursorPosX();
  // Taken before anything is drawn: both right-aligned buttons below are placed from this full
  // width.
  const float w = ImGui::GetContentRegionAvail().x;
  const float top = ImGui::GetCursorPosY();
  newer_text(ui::FontFamily::Semibold, 11, pal.accent, pane_kit::tr("FOLDERS"));
  // Kept because the toggle is drawn back up on the heading's row; the cursor later continues from
  // the lower of the two.
  const float below_heading = ImGui::GetCursorPosY();
  const std::string toggle = p.show_system_folders ? "\xE2\x96\xBE " + pane_kit::tr("Hide system") : "\xE2\x96\xB8 " + pane_kit::tr("Show system");
  {
    ui::FontScope f(ui::FontFamily::Proportional, 10.5f);
    // Measured inside the font scope that draws the button, since another font would give another
    // width. With w = 260 and bw = 80 the button starts 180 points from the left edge; in a pane
    // narrower than the button it starts at the left edge.
    const float bw = ImGui::CalcTextSize(toggle.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SetCursorPos(ImVec2(left + std::max(0.f, w - bw), top));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(pal.text_secondary.u32()));
    if (ImGui::SmallButton(toggle.c_str())) p.show_system_folders = !p.show_system_folders;
    ImGui::PopStyleColor();
  }
  // This and the hover test below both refer to the last ImGui item, so no other item may come
  // between them and the button.
  ui::record_last_item("system_folder_toggle");
  if (ImGui::IsItemHovered())
    ui::hover_text(pane_kit::tr("Toggle visibility of empty system / housekeeping folders (MS-OLK-*, Sync Issues, Conversation "
                      "Action Settings, etc.). They stay in the file - this only hides them from the tree."));
  ImGui::SetCursorPos(ImVec2(left, std::max(below_heading, ImGui::GetCursorPosY())));
  // "Modern Outlook OST (native parser)" and "Diagnostics…".
  const std::string caption = pane_kit::tr("Modern Outlook OST (native parser)");
  const std::string button = pane_kit::tr("Diagnostics…");
  const float row = ImGui::GetCursorPosY();
  float bw = 90;
  {
    ui::FontScope f(ui::FontFamily::Proportional, 10.5f);
    // Grows with a longer translation but is at least 90 wide: a 60-point label gives 90, a
    // 100-point label gives 116.
    bw = std::max(90.f, ImGui::CalcTextSize(button.c_str()).x + 16);
    ImGui::SetCursorPos(ImVec2(left + std::max(0.f, w - bw), row));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(pal.accent.u32()));
    ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(pal.border.u32()));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 9.0f);
    // Only raises a flag; no counting is done while the pane is being drawn.
    if (ImGui::Button(button.c_str(), ImVec2(bw, 18))) p.diagnostics_requested = true;
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
  }
  ui::record_last_item("modern_diagnostics_button");
  if (ImGui::IsItemHovered()) ui::hover_text(pane_kit::tr("Counts straight from the file's node B-tree and folder contents tables."));
  const float below_button = ImGui::GetCursorPosY();
  // The caption is drawn after the button, although it stands to its left, because its room
  // depends on the button's final width: w less bw less a 6-point gap, and at least 20.
  ImGui::SetCursorPos(ImVec2(left, row + 2));
  ui::elided_line(caption, ui::FontFamily::Proportional, 10.5f, pal.text_secondary, std::max(20.f, w - bw - 6), caption);
  ui::record_last_item("modern_ost_source_caption");
  ImGui::SetCursorPos(ImVec2(left, std::max(below_button, ImGui::GetCursorPosY())));
  // ImGui adds ItemSpacing.y after each item, so it is taken off here to leave 6 points in all:
  // with a spacing of 4 the dummy is 2 high.
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 4));
  ImGui::BeginChild("##modern_ost_folder_list", ImVec2(0, 0), false);
  ImGui::Dummy(ImVec2(0, ImGui::GetStyle().ItemSpacing.y / 2));  // room for the first row's highlight
  std::optional<std::uint32_t> clicked;
  for (const auto& f : ev.modern_ost_folders) {
    // The list is flat and depth is only an indent, so each folder is tested by itself: hiding a
    // folder does not hide the ones beneath it.
    if (!newer_ost_folder_listed(f, p.show_system_folders)) continue;
    // depth x 14 points in (half an item gap more: a selectable's highlight
    // reaches that far to its left).
    ImGui::Dummy(ImVec2(static_cast<float>(f.depth) * 14 + ImGui::GetStyle().ItemSpacing.x / 2, 0));
    ImGui::SameLine(0, 0);
    const bool selected = p.selected_folder == f.node_id;
    // The count is left out for an empty folder: "Inbox  (12)" but plain "Drafts".
    const std::string text = f.message_count > 0 ? fmt::format("{}  ({})", f.name, f.message_count) : f.name;
    ui::FontScope font(ui::FontFamily::Proportional, 11.5f);
    // The label cut with "…" to the pane's width (whole on hover).
    const float room = std::max(20.f, ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x);
    const std::string shown = ui::elided_text(text, ui::FontFamily::Proportional, 11.5f, room);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4((selected ? pal.accent : pal.text).u32()));
    // The node id separates folders that share a name or are cut to the same label; without it
    // ImGui would treat them as one item.
    ImGui::PushID(static_cast<int>(f.node_id));
    // The selectable is only as wide as its label, so the empty space to the right of a name does
    // not react to clicks.
    if (ImGui::Selectable(shown.c_str(), selected, 0, ImVec2(std::min(room, ImGui::CalcTextSize(shown.c_str()).x), 0)))
      clicked = f.node_id;
    if (shown != text && ImGui::IsItemHovered()) ui::hover_text(text);
    ImGui::PopID();
    ImGui::PopStyleColor();
    ui::record_last_item("modern_folder:" + f.name);
  }
  ImGui::EndChild();
  // Done after the loop, so that all rows of this frame are drawn against the same selection. The
  // message list is drawn later in the frame and already sees the cleared rows.
  if (clicked) open_newer_ost_folder(p, ev, open, jobs, *clicked);
}

// Header, separator, then the rows (or the placeholder).
void draw_message_list(const ui::ThemePalette& pal, NewerOstPanes& p, browser::OpenEvidence& ev,
                       const evidence::SourceOpener& open, shell::JobBoard& jobs, evidence::CustodySink* custody,
                       bool list_keys, std::string_view zone) {
  const auto* folder = newer_folder_of(ev, p.selected_folder);
  newer_text(ui::FontFamily::Semibold, 11, pal.accent,
          fmt::format("{} · {}", pane_kit::tr("MESSAGES"), folder ? folder->name : pane_kit::tr("(no folder)")));
  ImGui::SameLine();
  newer_text(ui::FontFamily::Semibold, 11, pal.text_secondary, fmt::format("({})", p.rows.size()));
  ui::record_last_item(fmt::format("modern_ost_list_header:{}", p.rows.size()));
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 2));
  // Returning here also guards the key handling below, where rows.size() - 1 would wrap around on
  // an empty list.
  if (p.rows.empty()) {
    ImGui::Dummy(ImVec2(0, 20));
    // The loading test comes first because a folder is already selected while its rows are being
    // read, and would otherwise be called empty.
    const std::string text = p.rows_loading              ? pane_kit::tr("Loading…")
                             : p.selected_folder.has_value() ? pane_kit::tr("(empty folder)")
                                                             : pane_kit::tr("Select a folder to view messages");
    ui::FontScope f(ui::FontFamily::Proportional, 11.5f);
    const float tw = ImGui::CalcTextSize(text.c_str()).x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.f, (ImGui::GetContentRegionAvail().x - tw) / 2));
    newer_text(ui::FontFamily::Proportional, 11.5f, pal.text_secondary, text);
    ui::record_last_item("modern_ost_list_placeholder");
    return;
  }
  // Keyboard navigation, while the list has the keys.
  std::optional<std::size_t> moved;
  // Measured before the child window begins, as the page size for PageUp and PageDown is worked
  // out from it.
  const float avail_h = ImGui::GetContentRegionAvail().y;
  // While a text field has the keyboard, arrows and Home or End belong to it and must not move the
  // list.
  if (list_keys && !ImGui::GetIO().WantTextInput) {
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < p.rows.size(); ++i)
      if (p.selected_message == p.rows[i].id) {
        at = i;
        break;
      }
    const std::size_t last = p.rows.size() - 1;
    // Whole rows that fit in the visible height, and at least one, so that paging still moves in a
    // very low pane.
    const std::size_t page = std::max<std::size_t>(1, static_cast<std::size_t>(avail_h / kNewerOstRowHeight));
    bool any = false;
    for (const ui::ListNavCommand c : ui::read_list_nav_keys(ui::current_key_frame()).commands) {
      using C = ui::ListNavCommand;
      // This list has no marks or multiple selection, so these two commands do nothing and do not
      // count as a move.
      if (c == C::ToggleMark || c == C::SelectAll) continue;
      any = true;
      // With no selected row in the list, the first step key lands on the first row instead of
      // stepping from it. Home and End skip this and go straight to their end of the list.
      if (!at && (c == C::Up || c == C::Down || c == C::PageUp || c == C::PageDown)) {
        at = 0;
        continue;
      }
      const std::size_t cur = at.value_or(0);
      switch (c) {
        case C::Up: at = cur == 0 ? 0 : cur - 1; break;
        case C::Down: at = std::min(last, cur + 1); break;
        case C::Home: at = 0; break;
        case C::End: at = last; break;
        // The index is unsigned, so it is compared before subtracting: with a page of 10, row 4
        // goes to 0 and row 25 to 15.
        case C::PageUp: at = cur > page ? cur - page : 0; break;
        case C::PageDown: at = std::min(last, cur + page); break;
        default: break;
      }
    }
    if (any && at) moved = at;
  }
  std::optional<std::uint32_t> chosen;
  ImGui::BeginChild("##modern_ost_message_rows", ImVec2(0, 0), false);
  // Must follow BeginChild, as it scrolls the current window. The target is kept 88 points below
  // the top so that rows before it stay in view; for the first rows the result is clamped to 0.
  if (moved) ImGui::SetScrollY(std::max(0.f, static_cast<float>(*moved) * kNewerOstRowHeight - 88));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float width = ImGui::GetContentRegionAvail().x;
  for (std::size_t i = 0; i < p.rows.size(); ++i) {
    const evidence::SourceRow& r = p.rows[i];
    ImGui::PushID(static_cast<int>(i));
    const ImVec2 a = ImGui::GetCursorScreenPos();
    // The button is submitted for rows out of view as well, since it gives the list its full
    // scroll height; only the painting below is skipped for them. The width is at least 1 because
    // ImGui does not accept an invisible button of zero size.
    const bool clicked = ImGui::InvisibleButton("modern_ost_msg_row", ImVec2(std::max(1.f, width), kNewerOstRowHeight));
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    const ImVec2 b(a.x + width, a.y + kNewerOstRowHeight);
    const bool selected = p.selected_message == r.id;
    if (ImGui::IsRectVisible(a, b)) {
      if (selected) {
        if (pal.accent_soft.a > 0) dl->AddRectFilled(a, b, c(pal.accent_soft), 3);
        dl->AddRectFilled(a, ImVec2(a.x + 2.5f, b.y), c(pal.accent), 1);
      } else if (hovered && pal.surface_raised.a > 0) {
        dl->AddRectFilled(a, b, c(pal.surface_raised), 3);
      }
      text_at(dl, ImVec2(a.x + 8, a.y + 8), 12, selected ? pal.accent : pal.text,
              ui::elided_text(r.subject, ui::FontFamily::Proportional, 12, width - 16));
      // A time of 0 or less counts as no date. The second line then holds the sender alone,
      // without the dot between them, and it is empty when both are lacking.
      const std::string date = r.received > 0 ? uicore::format_filetime_display(r.received, zone) : std::string();
      const std::string second = !r.sender.empty() && !date.empty() ? fmt::format("{}  ·  {}", r.sender, date)
                                 : !r.sender.empty()              ? r.sender
                                                                  : date;
      text_at(dl, ImVec2(a.x + 8, a.y + 26), 10.5f, pal.text_secondary,
              ui::elided_text(second, ui::FontFamily::Proportional, 10.5f, width - 16));
    }
    ui::record_last_item(fmt::format("modern_ost_msg_row:{}", i));
    if (clicked) chosen = static_cast<std::uint32_t>(r.id);
  }
  ImGui::EndChild();
  // Comes after the click was noted, so a key move wins when both happen in one frame.
  if (moved) chosen = static_cast<std::uint32_t>(p.rows[*moved].id);
  if (chosen) open_newer_ost_message(p, ev, open, jobs, custody, *chosen, zone);
}

}  // namespace

void draw_newer_ost_reading(const ui::ThemePalette& pal, NewerOstPanes& p, const browser::OpenEvidence& ev,
                            reading_pane::MessageActions* actions, const reading_pane::AttachmentActions* attachments) {
  if (p.open_error) faint_wrapped(pal, *p.open_error);
  p.pane.source_archive = ev.path ? ev.path->string() : std::string();
  // Generation and node together, such as "3:1042", so the same node id in a file opened later is
  // not taken for the same message.
  p.pane.message_identity = p.selected_message ? fmt::format("{}:{}", ev.generation, *p.selected_message) : std::string();
  p.pane.store_message = false;
  p.pane.message_node = p.selected_message;
  // Attachment actions are offered only when there is a callback to receive them.
  p.pane.attachment_actions = attachments && attachments->request;
  p.pane.attachment_note = attachments && attachments->outcome && p.selected_message
                               ? attachments->outcome(ev.generation, *p.selected_message)
                               : std::string();
  p.pane.media_actions = false;
  p.pane.picture_previews = false;
  const ui::ThemePalette rp = reading_pane::reading_pane_palette(pal);
  // The pane returns at most one action per frame, and it is run at once through the host built
  // below.
  if (auto a = reading_pane::show_message_pane(rp, p.viewer.message(), p.pane, reading_pane::MarkState::NotMarkable,
                                               p.viewer.hash_pending(), p.viewer.previews().get(), &p.viewer.formatted())) {
    // The callbacks capture this function's parameters by reference, so the host must not outlive
    // this call.
    reading_pane::MessageActionHost host;
    host.set_detached = [&](bool detached) { p.pane.detached = detached; };
    host.copy_to_clipboard = ui::copy_to_clipboard;
    host.notice = ui::post_toast;
    host.prepare_formatted = [&](const reading_pane::HtmlViewKey& key) { p.viewer.prepare_formatted(key, {}); };
    if (actions) host.status = [actions](uicore::LocalText t) { actions->pending_status = std::move(t); };
    // The report of a message that shows no body, in the diagnostics window.
    host.open_body_diagnostics = [&](std::string report, std::optional<std::string> rtf) {
      if (p.open_body_diagnostics && p.selected_message)
        p.open_body_diagnostics(*p.selected_message, std::move(report), std::move(rtf));
    };
    // Save, Save all and the safe view go to the attachments feature, which
    // reads the message through this file's own source.
    host.attachment = [&](const reading_pane::MessageAction& act) {
      const reading_pane::OpenedMessage* m = p.viewer.message();
      if (!attachments || !attachments->request || !m || !p.selected_message) return;
      // Any other kind of action is dropped here rather than turned into a request.
      if (!std::holds_alternative<reading_pane::action::SaveAttachment>(act) &&
          !std::holds_alternative<reading_pane::action::InspectAttachment>(act) &&
          !std::holds_alternative<reading_pane::action::SaveAllAttachments>(act))
        return;
      reading_pane::AttachmentRequest r = reading_pane::attachment_request_for(*m, ev.generation, *p.selected_message, act);
      attachments->request(std::move(r));
    };
    reading_pane::run_message_action(*a, host);
  }
}


// Only a folder that has an internal name and no messages can be hidden. An internal one with 3
// messages is listed even with the toggle off, so its mail is not overlooked.
bool newer_ost_folder_listed(const modern_ost::ModernOstFolder& f, bool show_system_folders) {
  return show_system_folders || !browser::is_internal_folder_name(f.name) || f.message_count != 0;
}

// Clears what belongs to the previous file. The system-folder toggle is the user's preference and
// is kept. Jobs are cancelled before their handles are dropped, since afterwards there is nothing
// left to cancel them through.
void reset_newer_ost_panes(NewerOstPanes& p, std::uint64_t generation) {
  const bool show = p.show_system_folders;
  if (p.rows_job) p.rows_job->cancel.cancel();
  if (p.message_job) p.message_job->cancel.cancel();
  p.viewer.close();
  p.rows_job.reset();
  p.message_job.reset();
  p.generation = generation;
  p.selected_folder.reset();
  p.selected_message.reset();
  p.rows.clear();
  p.rows_loading = false;
  p.pending_message.reset();
  p.open_error.reset();
  p.scroll_to.reset();
  p.diagnostics_requested = false;
  p.pane.detached = false;
  p.show_system_folders = show;
}

// Selects the folder at once and reads its rows in a job. The open message goes too, including its
// running read, because it belonged to the folder being left. Choosing the folder that is already
// open reads it again.
void open_newer_ost_folder(NewerOstPanes& p, const browser::OpenEvidence& ev, const evidence::SourceOpener& open,
                           shell::JobBoard& jobs, std::uint32_t node_id) {
  if (p.rows_job) p.rows_job->cancel.cancel();
  if (p.message_job) p.message_job->cancel.cancel();
  p.rows_job.reset();
  p.message_job.reset();
  p.selected_folder = node_id;
  p.selected_message.reset();
  p.open_error.reset();
  p.viewer.close();
  p.rows.clear();
  p.pending_message.reset();
  const auto index = newer_folder_index(ev, node_id);
  // Without an opener, or with an id that is not in the folder list, the folder stays selected but
  // no job is started.
  if (!open || !index) return;
  p.rows_loading = true;
  p.rows_job = jobs.start<NewerOstPanes::RowsRead>(
      std::string(browser::kStoreFeature), std::string(browser::kJobFolderRows), ev.generation,
      [open, folder = *index](auto& tx, const platform::CancelFlag& cancel) {
        auto source = open();
        if (!source) {
          tx.send(NewerOstPanes::RowsRead(std::unexpected(evidence::evidence_error_text(source.error()))));
          return;
        }
        auto rows = (*source)->rows(folder);
        std::vector<evidence::SourceRow> out;
        // Rows come in batches so that the cancel flag can be tested between them. A cancelled
        // read sends the rows it has so far, but the callers here drop the job's handle when they
        // cancel, so that partial list is not shown.
        while (!cancel.cancelled()) {
          auto batch = rows->next(1500);
          for (auto& r : batch.rows) out.push_back(std::move(r));
          if (batch.done) break;
        }
        tx.send(NewerOstPanes::RowsRead(std::move(out)));
        ui::GuiHost::wake();
      });
}

// Selects the message, logs the view and starts the read, showing the header from the list row
// meanwhile. It leaves the rows and the folder selection alone, so it also serves a search hit
// that is not in the list.
void open_newer_ost_message(NewerOstPanes& p, browser::OpenEvidence& ev, const evidence::SourceOpener& open,
                            shell::JobBoard& jobs, evidence::CustodySink* custody, std::uint32_t node_id,
                            std::string_view display_zone) {
  if (p.message_job) p.message_job->cancel.cancel();
  p.message_job.reset();
  p.selected_message = node_id;
  p.open_error.reset();
  // Counts choices, not finished reads: choosing the same message again counts again.
  ++p.views_chosen;
  // Written when the message is chosen: a view that does not read is logged too.
  browser::record_custody(ev, custody, integrity::kActionViewMessageModernOst, browser::modern_node_target(node_id), "");
  const auto row = std::find_if(p.rows.begin(), p.rows.end(), [&](const auto& r) { return r.id == node_id; });
  reading_pane::ListRowSummary summary;
  // A message that is not among the loaded rows gets a header with only its node id.
  if (row != p.rows.end()) summary = newer_row_summary(*row);
  summary.node_id = node_id;
  if (!open) {
    p.viewer.open_header_only(summary, pane_kit::tr("the store is not open"), display_zone);
    return;
  }
  p.viewer.open_loading(summary, display_zone);
  p.pane.tab = reading_pane::MessageTab::Message;
  // Remembers which message the job reads; update_newer_ost_panes compares it with the selection
  // and takes it as the id for error and detail texts.
  p.reading_node = node_id;
  p.message_job = jobs.start<NewerOstPanes::MessageRead>(
      std::string(browser::kStoreFeature), std::string(browser::kJobMessageRead), ev.generation,
      [open, node_id](auto& tx, const platform::CancelFlag&) {
        auto source = open();
        if (!source) {
          tx.send(NewerOstPanes::MessageRead(std::unexpected(evidence::evidence_error_text(source.error()))));
        } else if (auto m = (*source)->open_message(node_id); !m) {
          tx.send(NewerOstPanes::MessageRead(std::unexpected(evidence::evidence_error_text(m.error()))));
        } else {
          tx.send(NewerOstPanes::MessageRead(std::move(*m)));
        }
        ui::GuiHost::wake();
      });
}

void show_newer_ost_hit(NewerOstPanes& p, browser::OpenEvidence& ev, const evidence::SourceOpener& open,
                        shell::JobBoard& jobs, evidence::CustodySink* custody, std::uint32_t folder_id,
                        std::uint32_t node_id, std::string_view display_zone) {
  // A folder id of 0 opens the message directly. Otherwise the rows come first: with folder 3
  // open, a hit in folder 5 opens 5 and waits, while a hit in 3 during its loading only waits for
  // the read already running.
  if (folder_id != 0 && (p.selected_folder != folder_id || p.rows_loading)) {
    if (p.selected_folder != folder_id) open_newer_ost_folder(p, ev, open, jobs, folder_id);
    // Must be set after open_newer_ost_folder, which clears any pending message. A second hit
    // during the wait replaces the first.
    p.pending_message = node_id;
    return;
  }
  open_newer_ost_message(p, ev, open, jobs, custody, node_id, display_zone);
}

// Takes at most one result from each job per call and does not wait for one. The return value is
// true while a read or the viewer's hash is still outstanding.
bool update_newer_ost_panes(NewerOstPanes& p, browser::OpenEvidence& ev, const evidence::SourceOpener& open,
                            shell::JobBoard& jobs, evidence::CustodySink* custody, std::string_view display_zone) {
  if (p.rows_job) {
    auto r = p.rows_job->events.try_recv();
    if (r.has_value()) {
      p.rows.clear();
      // A result that is an error, or a job that failed, leaves the list empty.
      if (auto* done = std::get_if<NewerOstPanes::RowsRead>(&*r.value); done && *done) p.rows = std::move(**done);
      p.rows_job.reset();
      p.rows_loading = false;
      // Written once the folder's rows are read; a table that does not
      // read gives 0.
      if (p.selected_folder)
        browser::record_custody(ev, custody, integrity::kActionOpenFolderModernOst,
                                browser::modern_node_target(*p.selected_folder), fmt::format("messages={}", p.rows.size()));
      // Runs after the rows are in place, so the message's header can be filled from its row. The
      // exchange clears the pending id first, so it is opened once.
      if (auto pending = std::exchange(p.pending_message, std::nullopt))
        open_newer_ost_message(p, ev, open, jobs, custody, *pending, display_zone);
    } else if (r.closed()) {
      // The job ended without sending anything; clearing the flag keeps the list from showing the
      // loading text for ever.
      p.rows_job.reset();
      p.rows_loading = false;
    }
  }
  if (p.message_job) {
    auto r = p.message_job->events.try_recv();
    if (r.has_value()) {
      // A message that is no longer the selected one is discarded without touching the viewer.
      if (p.selected_message == p.reading_node) {
        if (auto* done = std::get_if<NewerOstPanes::MessageRead>(&*r.value); done && *done) {
          const std::string detail = fmt::format("node_id={}", p.reading_node);
          p.viewer.open(std::move(**done), display_zone, {}, "", detail, ev.job_place());
        } else {
          // There are two ways to fail: the read reported an error, held in done, or the job
          // itself broke off, in which case done is null and the text comes from JobFailed.
          std::string why = done ? done->error() : std::get<platform::JobFailed>(*r.value).text;
          p.open_error = why;
          reading_pane::ListRowSummary s;
          s.node_id = p.reading_node;
          // The list row, if there is one, replaces the bare node id, so a message that cannot be
          // read still shows its subject and sender.
          for (const auto& row : p.rows)
            if (row.id == p.reading_node) s = newer_row_summary(row);
          p.viewer.open_header_only(s, why, display_zone);
        }
      }
      p.message_job.reset();
    } else if (r.closed()) {
      p.message_job.reset();
    }
  }
  p.viewer.poll();
  return p.rows_job.has_value() || p.message_job.has_value() || p.viewer.hash_pending();
}

// Draws the panes from left to right and returns the one clicked in this frame: 0 for folders, 1
// for messages, 2 for reading, or -1 for none.
int draw_newer_ost_panes(const ui::ThemePalette& palette, NewerOstPanes& p, browser::OpenEvidence& ev,
                         const evidence::SourceOpener& open, shell::JobBoard& jobs, evidence::CustodySink* custody,
                         float height, bool list_keys, std::string_view display_zone,
                         reading_pane::MessageActions* actions, const reading_pane::AttachmentActions* attachments) {
  int focused = -1;
  constexpr float gap = 8;
  const float avail = ImGui::GetContentRegionAvail().x;
  // Shares of the width within fixed limits: 1000 points give 220 and 320, 700 give the minimums
  // 180 and 240, and 2000 give the maximums 280 and 420. The reading pane takes the rest.
  const float folders_w = std::max(180.f, std::min(280.f, avail * 0.22f));
  const float list_w = std::max(240.f, std::min(420.f, avail * 0.32f));
  pane(palette, "##modern_ost_folders", ImVec2(folders_w, height), 8, false, [&] {
    draw_folder_pane(palette, p, ev, open, jobs);
    // Tested inside the pane, where it is the current window; the flag includes the scrolling
    // list, which is a child window of its own.
    if (ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) && ImGui::IsMouseClicked(0)) focused = 0;
  });
  ui::record_last_item("modern_ost_pane:folders");
  ImGui::SameLine(0, gap);
  pane(palette, "##modern_ost_messages", ImVec2(list_w, height), 8, list_keys, [&] {
    draw_message_list(palette, p, ev, open, jobs, custody, list_keys, display_zone);
    if (ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) && ImGui::IsMouseClicked(0)) focused = 1;
  });
  ui::record_last_item("modern_ost_pane:list");
  ImGui::SameLine(0, gap);
  if (p.pane.detached) {
    // The pane is in its own window: a narrow strip says so and brings it back.
    pane(palette, "##modern_ost_reading_detached", ImVec2(0, height), 4, false, [&] {
      if (ui::detached_strip(palette)) p.pane.detached = false;
    });
    // The message itself is not drawn by this function while detached, and a click on the strip is
    // not reported as focus.
    return focused;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 10));
  ImGui::BeginChild("##modern_ost_reading", ImVec2(0, height), true, ImGuiWindowFlags_AlwaysUseWindowPadding);
  // The padding is read by BeginChild, so it is popped at once and windows opened inside the pane
  // do not inherit it.
  ImGui::PopStyleVar();
  draw_newer_ost_reading(palette, p, ev, actions, attachments);
  if (ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) && ImGui::IsMouseClicked(0)) focused = 2;
  ImGui::EndChild();
  ui::record_last_item("modern_ost_pane:reading");
  return focused;
}

}  // namespace halvoren::store_views
