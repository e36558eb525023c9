#include "src/features/store/view/store_views.hpp"

#include <imgui.h>

#include <algorithm>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/ui/detached_preview.hpp"
#include "lib/ui/hover_text.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/icons.hpp"
#include "lib/ui/clipboard.hpp"
#include "lib/ui/keyboard_readers.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/message/pst_source.hpp"
#include "src/evidence/model/layout_custody.hpp"
#include "src/evidence/model/list_marks.hpp"
#include "src/loose/model.hpp"
#include "src/features/store/view/store_pane_kit.hpp"
#include "src/message_view/view/body_views.hpp"

namespace halvoren::store_views {

using namespace pane_kit;

namespace {

// Save, Save all and Preview go to the attachments feature with the
// shown message's id and its attachments' names.
void attachment_request(const browser::OpenEvidence& ev, StoreReader& reader, const reading_pane::MessageAction& a,
                        const StoreLayoutInput& in) {
  const reading_pane::OpenedMessage* m = reader.viewer.message();
  // Transcribe and Describe go to local analysis.
  const auto* transcribe = std::get_if<reading_pane::action::TranscribeAttachment>(&a);
  const auto* describe = std::get_if<reading_pane::action::DescribeAttachment>(&a);
  if (transcribe || describe) {
    const std::size_t index = transcribe ? transcribe->index : describe->index;
    if (!in.media_actions || !in.media_actions->request || !m || !reader.shown_node || index >= m->attachments.size())
      return;
    const reading_pane::AttachmentEntry& e = m->attachments[index];
    in.media_actions->request({describe != nullptr, ev.generation, *reader.shown_node, index, e.display_name,
                               e.attachment_id ? std::optional<std::uint32_t>(e.attachment_id) : std::nullopt});
    return;
  }
  if (!in.attachment_actions || !in.attachment_actions->request || !m || !reader.shown_node) return;
  reading_pane::AttachmentRequest r = reading_pane::attachment_request_for(*m, ev.generation, *reader.shown_node, a);
  // Without the preview column, a picture's size beside the safe view.
  if (r.verb == reading_pane::AttachmentVerb::Inspect && !in.attachment_actions->picture_decoder)
    reader.viewer.request_preview(r.index, in.redraw);
  in.attachment_actions->request(std::move(r));
}

// What the store's pane lends to the one action runner: its marks, the
// attachments feature, the viewer's previews and the save of the shown
// message.
void run_pane_action(browser::OpenEvidence& ev, StoreReader& reader, const reading_pane::MessageAction& a,
                     const StoreLayoutInput& in) {
  reading_pane::MessageActionHost host;
  host.set_detached = [&](bool detached) { reader.pane.detached = detached; };
  host.toggle_mark = [&] {
    // The pane's mark toggle: the shown message's mark flips.
    if (in.marks && reader.shown_node)
      record_marks(ev, in.custody,
                   browser::toggle_message_mark(*in.marks, *reader.shown_node,
                                                !marks::is_marked(*in.marks, *reader.shown_node)));
  };
  host.copy_to_clipboard = ui::copy_to_clipboard;
  host.notice = ui::post_toast;
  if (in.message_actions)
    host.status = [m = in.message_actions](uicore::LocalText t) { m->pending_status = std::move(t); };
  host.attachment = [&](const reading_pane::MessageAction& act) {
    if (const auto* pv = std::get_if<reading_pane::action::PreviewAttachment>(&act)) {
      const reading_pane::OpenedMessage* m = reader.viewer.message();
      if (in.attachment_actions && in.attachment_actions->picture_decoder && m && reader.shown_node &&
          pv->index < m->attachments.size()) {
        const reading_pane::AttachmentEntry& e = m->attachments[pv->index];
        reader.viewer.request_preview(pv->index,
                                      in.attachment_actions->picture_decoder(*reader.shown_node, pv->index,
                                                                             e.display_name, e.size),
                                      in.redraw);
      } else {
        reader.viewer.request_preview(pv->index, in.redraw);
      }
      return;
    }
    attachment_request(ev, reader, act, in);
  };
  host.open_raw_properties = [&](std::string label) {
    if (reader.open_raw_properties && reader.shown_node) reader.open_raw_properties(*reader.shown_node, std::move(label));
  };
  host.open_body_diagnostics = [&](std::string report, std::optional<std::string> rtf) {
    if (reader.open_body_diagnostics && reader.shown_node)
      reader.open_body_diagnostics(*reader.shown_node, std::move(report), std::move(rtf));
  };
  host.prepare_formatted = [&](const reading_pane::HtmlViewKey& key) { reader.viewer.prepare_formatted(key, in.redraw); };
  host.save_request = [&]() -> std::optional<reading_pane::MessageSaveRequest> {
    const reading_pane::OpenedMessage* m = reader.viewer.message();
    if (!m || !reader.shown_node) return std::nullopt;
    reading_pane::MessageSaveRequest r;
    r.generation = ev.generation;
    // The stored message is read again on the save's job, through a store
    // of the job's own: its canonical EML is the hash the pane shows.
    // A header-only preview (the message did not read) has no hash and no
    // hash job: only its shown fields can be saved.
    if ((reader.viewer.hash_pending() || !m->eml_sha256.empty()) && ev.file && ev.store) {
      messaging::EntryId id;
      if (auto at = browser::find_row(ev.view, *reader.shown_node)) id = browser::row_entry_id(ev.view.message_rows[*at]);
      id.node_id = messaging::NodeId{*reader.shown_node};
      r.read = [opener = browser::worker_store_opener(ev.file, ev.store->kind),
                id]() -> std::expected<reading_pane::MessageSource, std::string> {
        auto store = opener();
        if (!store) return std::unexpected(store.error().text);
        auto opened = store->store->store_open_message(id);
        if (!opened) return std::unexpected(opened.error().message());
        // The attachments' bytes read in, for the whole canonical EML.
        reading_pane::MessageSource source = reading_pane::source_from_pst_message(*opened);
        reading_pane::read_pst_attachment_bytes(*opened, source);
        return source;
      };
    }
    reading_pane::put_shown_fields(*m, r);
    return r;
  };
  if (in.message_actions && in.message_actions->save) host.save_message = in.message_actions->save;
  reading_pane::run_message_action(a, host);
}

// The reading pane of the selected message (in the main window or in its
// own window).
void draw_reading_pane(const ui::ThemePalette& palette, browser::OpenEvidence& ev, StoreReader& reader,
                       const StoreLayoutInput& in) {
  if (reader.open_error) faint_wrapped(palette, *reader.open_error);
  reader.pane.source_archive = ev.path ? ev.path->string() : std::string();
  reader.pane.message_identity =
      reader.shown_node ? fmt::format("{}:{}", ev.generation, *reader.shown_node) : std::string();
  reader.pane.store_message = reader.shown_node.has_value();
  reader.pane.message_node = browser::shows_4k_layout(ev) ? reader.shown_node : std::nullopt;
  reader.pane.attachment_actions = in.attachment_actions != nullptr;
  reader.pane.media_actions = in.attachment_actions && in.media_actions && in.media_actions->request;
  reader.pane.media_busy = in.media_actions && in.media_actions->busy && in.media_actions->busy();
  reader.pane.picture_previews = in.attachment_actions && in.attachment_actions->picture_decoder;
  reader.pane.attachment_threat = nullptr;
  if (in.attachment_actions && in.attachment_actions->threat_summary && reader.shown_node)
    reader.pane.attachment_threat = [f = in.attachment_actions->threat_summary,
                                     node = *reader.shown_node](const reading_pane::AttachmentEntry& e) {
      return f(node, e.attachment_id ? std::optional<std::uint32_t>(e.attachment_id) : std::nullopt, e.display_name);
    };
  reader.pane.attachment_note = in.attachment_actions && in.attachment_actions->outcome && reader.shown_node
                                    ? in.attachment_actions->outcome(ev.generation, *reader.shown_node)
                                    : std::string();
  const ui::ThemePalette rp = reading_pane::reading_pane_palette(palette);
  const reading_pane::MarkState mark =
      !in.marks || !reader.shown_node ? reading_pane::MarkState::NotMarkable
      : marks::is_marked(*in.marks, *reader.shown_node) ? reading_pane::MarkState::Marked
                                                        : reading_pane::MarkState::NotMarked;
  if (auto a = reading_pane::show_message_pane(rp, reader.viewer.message(), reader.pane, mark,
                                               reader.viewer.hash_pending(), reader.viewer.previews().get(),
                                               &reader.viewer.formatted()))
    run_pane_action(ev, reader, *a, in);
}

}  // namespace

bool at_default_split(const StorePaneWidths& w) {
  const StorePaneWidths d;
  return w.folders == d.folders && w.reading == d.reading;
}

StorePaneWidths fitted_pane_widths(const StorePaneWidths& w, float avail, float gap, bool detached, float list_wanted,
                                   float reading_least) {
  StorePaneWidths out;
  const float reading_min = detached ? 40.0f : kMinReadingWidth;
  out.folders = ui::dragged_width(w.folders, 0, kMinStoreFoldersWidth, avail - 2 * gap - kMinMessageListWidth - reading_min);
  out.reading = detached ? 40.0f
                         : ui::dragged_width(w.reading, 0, kMinReadingWidth,
                                             avail - 2 * gap - kMinMessageListWidth - out.folders);
  if (!at_default_split(w)) return out;
  // At the default split the reading pane is at least as wide as its tabs
  // and find field ask, while the list keeps its least width.
  const float floor_r = detached ? 40.0f : std::max(kMinReadingWidth, reading_least);
  if (!detached && out.reading < floor_r)
    out.reading = std::max(out.reading, std::min(floor_r, avail - 2 * gap - kMinMessageListWidth - out.folders));
  const float short_by = list_wanted - (avail - 2 * gap - out.folders - out.reading);
  const float spare_f = std::max(0.0f, out.folders - kMinStoreFoldersWidth);
  const float spare_r = detached ? 0.0f : std::max(0.0f, out.reading - floor_r);
  if (short_by <= 0 || spare_f + spare_r <= 0) return out;
  const float take = std::min(short_by, spare_f + spare_r) / (spare_f + spare_r);
  out.folders -= spare_f * take;
  out.reading -= spare_r * take;
  return out;
}

StoreArrangement store_arrangement(float avail, float height, float gap, bool detached, float list_least,
                                   float reading_wanted) {
  if (detached || avail - 2 * gap - kMinStoreFoldersWidth >= list_least + reading_wanted) return StoreArrangement::Side;
  if (height >= kLeastHeightForBelow) return StoreArrangement::Below;
  return StoreArrangement::OnePane;
}

void show_detached_store_preview(ui::GuiHost& host, const ui::ThemePalette& palette, browser::OpenEvidence& ev,
                                 StoreReader& reader, const StoreLayoutInput& in) {
  if (!reader.pane.detached) return;
  const auto* m = reader.viewer.message();
  const ui::Rgba fill = reading_pane::reading_pane_palette(palette).surface_raised;
  if (ui::show_detached_preview(host, fill, "message_preview", m ? std::optional<std::string>(m->subject) : std::nullopt,
                                [&] { draw_reading_pane(palette, ev, reader, in); }))
    reader.pane.detached = false;
}

int draw_store_layout(const ui::ThemePalette& palette, browser::OpenEvidence& ev, StoreReader& reader,
                      const StoreLayoutInput& in) {
  StorePaneWidths fallback;
  StorePaneWidths& w = in.widths ? *in.widths : fallback;
  int focused = -1;
  const float h = in.height;
  constexpr float gap = 8;
  const float avail = ImGui::GetContentRegionAvail().x;
  const bool with_marks = in.marks != nullptr;
  // The reading pane's content and its 12-point margins.
  const float reading_wanted = reading_pane::message_pane_wanted_width() + 24;
  // Side by side only while the list keeps a FROM beside its subject.
  const StoreArrangement arrangement =
      store_arrangement(avail, h, gap, reader.pane.detached,
                        message_list_least_width(with_marks, 8) + kMinNameWidth + kColumnGap, reading_wanted);
  reader.arrangement = arrangement;
  reader.folder_spots.clear();
  reader.folders_drawn.clear();
  reader.message_spots.clear();
  auto folders_pane = [&](float width) {
    pane(palette, "##pst_folders", ImVec2(width, h), 8, in.keys_pane == 0, [&] {
      if (draw_folder_pane(palette, ev, reader, in)) focused = 0;
      if (ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) && ImGui::IsMouseClicked(0)) focused = 0;
    });
    ui::record_last_item("store_pane:folders");
  };
  // Returns whether a row was clicked.
  auto list_pane = [&](ImVec2 size) {
    bool row_clicked = false;
    pane(palette, "##pst_messages", size, 8, false, [&] {
      if (draw_message_list(palette, ev, reader, in)) focused = 1, row_clicked = true;
      if (ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) && ImGui::IsMouseClicked(0)) focused = 1;
    });
    ui::record_last_item("store_pane:list");
    return row_clicked;
  };
  auto reading_box = [&](ImVec2 size) {
    pane(palette, "##pst_reading", size, 12, false, [&] {
      draw_reading_pane(palette, ev, reader, in);
      // A click anywhere in the pane, on its body's text too (which takes the
      // click as its own), gives the pane the keys.
      if (ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
          ImGui::IsMouseClicked(0))
        focused = 2;
    });
    ui::record_last_item("store_pane:reading");
  };
  reader.pane.offer_back = false;
  if (arrangement == StoreArrangement::Below) {
    // The folder pane at its least width; the reading pane under the list,
    // with the larger share of the height.
    reader.one_pane_reading = false;
    folders_pane(kMinStoreFoldersWidth);
    ImGui::SameLine(0, gap);
    const float right_w = std::max(40.0f, avail - kMinStoreFoldersWidth - gap);
    const float list_h = std::floor(std::max(kLeastListHeight, (h - gap) * kBelowListShare));
    ImGui::BeginGroup();
    const ImVec2 top = ImGui::GetCursorScreenPos();
    list_pane(ImVec2(right_w, list_h));
    ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + list_h + gap));
    reading_box(ImVec2(right_w, std::max(40.0f, h - list_h - gap)));
    ImGui::EndGroup();
    return focused;
  }
  if (arrangement == StoreArrangement::OnePane) {
    // One pane at a time: the folders and the list, or the message read
    // from it (a click on a row), with "Back" to the list.
    if (!reader.shown_node) reader.one_pane_reading = false;
    if (reader.one_pane_reading) {
      reader.pane.offer_back = true;
      reading_box(ImVec2(avail, h));
      if (reader.pane.back_clicked) reader.one_pane_reading = false;
      return focused;
    }
    folders_pane(kOnePaneFoldersWidth);
    ImGui::SameLine(0, gap);
    if (list_pane(ImVec2(std::max(40.0f, avail - kOnePaneFoldersWidth - gap), h)) && ev.view.selected_message)
      reader.one_pane_reading = true;
    return focused;
  }
  reader.one_pane_reading = false;
  const StorePaneWidths drawn = fitted_pane_widths(w, avail, gap, reader.pane.detached,
                                                   message_list_wanted_width(with_marks, 8), reading_wanted);
  float folders_w = drawn.folders, reading_w = drawn.reading;
  const float list_w = std::max(40.0f, avail - folders_w - reading_w - 2 * gap);
  folders_pane(drawn.folders);
  // A drag makes the drawn widths the examiner's own (a detached reading
  // pane keeps the width it comes back at).
  if (ui::pane_splitter("##split_store_folders", gap, h, folders_w, kMinStoreFoldersWidth,
                        avail - 2 * gap - kMinMessageListWidth - reading_w))
    w = {folders_w, reader.pane.detached ? w.reading : drawn.reading};
  reader.folders_gap = spot_of_last_item(0);
  list_pane(ImVec2(list_w, h));
  if (reader.pane.detached) {
    ImGui::SameLine(0, gap);
  } else {
    if (ui::pane_splitter("##split_store_reading", gap, h, reading_w, kMinReadingWidth,
                          avail - 2 * gap - kMinMessageListWidth - folders_w, true))
      w = {drawn.folders, reading_w};
    ui::record_last_item("split_store_reading");
  }
  if (reader.pane.detached) {
    // The pane is in its own window: a narrow strip says so and brings it
    // back.
    pane(palette, "##pst_reading_detached", ImVec2(0, h), 4, false, [&] {
      if (ui::detached_strip(palette)) reader.pane.detached = false;
    });
    return focused;
  }
  reading_box(ImVec2(0, h));
  return focused;
}

void open_store_message(browser::OpenEvidence& ev, StoreReader& reader, std::uint32_t node_id,
                        evidence::CustodySink* custody, std::string_view display_zone) {
  reader.shown_node = node_id;
  reader.open_error.reset();
  const auto row_at = browser::find_row(ev.view, node_id);
  const browser::MessageRow* row = row_at ? &ev.view.message_rows[*row_at] : nullptr;
  const std::string target = row ? row->subject : std::string();
  const std::string detail = fmt::format("node_id={}", node_id);
  // Recorded before anything is read (a view that fails is logged too), and
  // through the open evidence's recorder: until the hash binds the log to
  // this file the event is held, so it never lands in the log of the file
  // opened before.
  // A message of the 4 KB layout is named by its node, as the newer
  // layout's reader names it.
  if (browser::shows_4k_layout(ev))
    browser::record_custody(ev, custody, integrity::kActionViewMessageModernOst, browser::modern_node_target(node_id), "");
  else
    browser::record_custody(ev, custody, integrity::kActionViewMessage, target, detail);
  reading_pane::ListRowSummary summary;
  if (row) {
    summary.subject = row->subject;
    summary.from = from_cell(ev, reader, *row);
    summary.display_to = row->display_to;
    summary.delivery_time = row->received;
  }
  summary.node_id = node_id;
  auto header_only = [&](const std::string& why) { reader.viewer.open_header_only(summary, why, display_zone); };
  if (!ev.store || !ev.store->store || !ev.path) {
    header_only(tr("the store is not open"));
    return;
  }
  // The list row stands in while the message and its attachments are read
  // on a worker, so the frame never waits on the evidence file.
  reader.viewer.open_loading(summary, display_zone);
  messaging::EntryId id;
  if (row) id = browser::row_entry_id(*row);
  id.node_id = messaging::NodeId{node_id};
  reader.load_target = target;
  reader.load_detail = detail;
  reader.load = browser::start_message_load(ev, id);
  reader.pane.tab = reading_pane::MessageTab::Message;
}

bool update_store_reader(browser::OpenEvidence& ev, StoreReader& reader, evidence::CustodySink* custody,
                         std::string_view display_zone) {
  browser::FolderView& v = ev.view;
  // Another store (or none): the list state of the old one goes.
  if (reader.store_path != ev.path) {
    browser::reset_sender_lookup(reader.senders);
    reader.shown = {};
    reader.filter_text.clear();
    reader.internal_group_expanded = false;
    reader.store_path = ev.path;
  }
  std::optional<std::uint32_t> wanted;
  if (v.open_request && *v.open_request < v.message_rows.size()) {
    v.selected_message = *v.open_request;
  }
  v.open_request.reset();
  if (v.selected_message && *v.selected_message < v.message_rows.size())
    wanted = v.message_rows[*v.selected_message].node_id;
  if (wanted != reader.shown_node) {
    if (reader.load) reader.load->cancel.cancel();
    reader.load.reset();
    if (wanted) {
      open_store_message(ev, reader, *wanted, custody, display_zone);
    } else {
      reader.viewer.close();
      reader.shown_node.reset();
      reader.open_error.reset();
    }
  }
  // A folder of a 4 KB-layout store is logged once its rows are all read.
  if (v.selected_folder != reader.layout_folder_seen) {
    reader.layout_folder_seen = v.selected_folder;
    reader.layout_folder_logged = false;
  }
  if (browser::shows_4k_layout(ev) && v.selected_folder && *v.selected_folder < ev.folders.size() && !v.loading &&
      !reader.layout_folder_logged) {
    reader.layout_folder_logged = true;
    browser::record_custody(ev, custody, integrity::kActionOpenFolderModernOst,
                            browser::modern_node_target(ev.folders[*v.selected_folder].node_id),
                            fmt::format("messages={}", v.message_rows.size()));
  }
  bool loading = false;
  if (reader.load) {
    auto r = reader.load->events.try_recv();
    if (r.has_value()) {
      auto& event = *r.value;
      if (auto* failed = std::get_if<platform::JobFailed>(&event)) {
        reader.open_error = failed->text;
      } else {
        MessageLoad& done = std::get<MessageLoad>(event);
        if (reader.shown_node && done.node_id == *reader.shown_node) {
          if (done.source) {
            // Custody was recorded when the row was chosen; the viewer gets
            // no log so it does not write the event a second time.
            reader.viewer.open(std::move(*done.source), display_zone, {}, reader.load_target,
                               reader.load_detail, ev.job_place(), std::move(done.hasher));
          } else {
            reader.open_error = done.error;
            reading_pane::ListRowSummary s;
            s.node_id = done.node_id;
            if (auto at = browser::find_row(v, done.node_id)) {
              const auto& row = v.message_rows[*at];
              s.subject = row.subject;
              s.from = from_cell(ev, reader, row);
              s.display_to = row.display_to;
              s.delivery_time = row.received;
            }
            reader.viewer.open_header_only(s, done.error, display_zone, done.partial ? &*done.partial : nullptr);
          }
        }
      }
      reader.load.reset();
    } else if (r.closed()) {
      reader.load.reset();
    } else {
      loading = true;
    }
  }
  reader.viewer.poll();
  // Another display zone: the shown message's dates are redrawn in it.
  if (reader.zone_shown != display_zone) {
    reader.zone_shown = std::string(display_zone);
    reader.viewer.set_display_zone(display_zone);
  }
  browser::take_sender_results(reader.senders);
  return loading || reader.viewer.hash_pending() || reader.viewer.formatted().preparing() ||
         reader.senders.job.has_value();
}

}  // namespace halvoren::store_views
