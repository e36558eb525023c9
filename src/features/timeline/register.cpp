/*
 * Connects the timeline to the shell through one TimelineFeature that the registry keeps and every
 * callback below shares. Opening the window only sets flags; the requests-and-jobs hook turns them
 * into a scan and drains its results, and the window hook turns the stored times, or those of the
 * folder on show, into bins and draws them. Evidence events clear that state, so nothing of the
 * old evidence is charted under the new.
 */
#include "src/features/timeline/register.hpp"

#include <chrono>

#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/features/timeline/view/timeline_window.hpp"

namespace halvoren::timeline {

namespace {

// Any shell theme other than Dark becomes Light, so a theme added to the shell later would be
// drawn light until it is mapped here.
ui::ThemeChoice ui_theme(shell::ThemeChoice t) {
  return t == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light;
}

// Gathers on the calling thread all that the scan needs, so the job gets its inputs in one struct.
// The generation taken here is what the drain later compares with the current one.
ScanInputs scan_inputs(const evidence::EvidenceContext& context) {
  ScanInputs in;
  in.opener = context.source_opener();
  in.generation = context.generation();
  // worker_fd stays unset for a loose folder, when no evidence is open, and when the context has
  // no handle to give.
  if (context.kind() && *context.kind() != evidence::SourceKind::LooseFolder) {
    if (auto fd = context.worker_handle()) in.worker_fd = *fd;
  }
  in.sha256 = context.sha256();
  if (context.path()) in.source_path = checkpoints::path_display_text(*context.path());
  return in;
}

// The folder on show in the main window: a store's selected folder with
// the received times of its rows, or the entries a loose folder's or OLM
// archive's list shows.
FolderOnShow folder_on_show(const evidence::EvidenceContext& context) {
  FolderOnShow out;
  const auto kind = context.kind();
  if (kind == evidence::SourceKind::PstStore) {
    const auto& ev = context.store();
    out.times.reserve(ev.view.message_rows.size());
    for (const auto& r : ev.view.message_rows) out.times.push_back(r.received);
    // The selection may be absent or past the end of the folder list: with 5 folders, index 4
    // gives a name and index 5 gives none. The times are returned either way.
    if (ev.view.selected_folder && *ev.view.selected_folder < ev.folders.size())
      out.name = ev.folders[*ev.view.selected_folder].name;
    return out;
  }
  const auto& loose = context.loose();
  if ((kind == evidence::SourceKind::LooseFolder || kind == evidence::SourceKind::OlmArchive) && loose.folder)
    return loose_folder_on_show(loose.folder->entries, loose.filter,
                                platform::sanitize_utf8(loose.folder->root.filename().string()));
  return out;
}

}  // namespace

void register_timeline_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                               std::function<evidence::CustodySink*()> custody) {
  // The callbacks hold this reference, and those to host and context, beyond this call, so all
  // three must outlive the registry's use of them.
  TimelineFeature& f = registry.keep<TimelineFeature>();
  shell::RailEntrySpec e;
  e.id = "timeline";
  e.label = std::string(uicore::translatable("TIMELINE"));
  e.icon = 0xE126;
  e.order = e.command_order = 51;
  e.shortcut = shell::Shortcut{'t', false};
  e.shortcut_help = std::string(uicore::translatable("Timeline"));
  e.enabled = [](const shell::RailStatus& s) { return s.any_evidence(); };
  e.disabled_hover = [](const shell::RailStatus&) {
    return std::string(uicore::translatable("Open a readable PST, OST, OLM or folder of messages first."));
  };
  e.hover = [](const shell::RailStatus&) {
    return std::string(uicore::translatable("Activity histogram with anomaly detection."));
  };
  e.activate = [&f, &context](shell::FrameContext&) {
    // The rail entry is enabled by a different test, any_evidence, so the source is checked again
    // before the window opens.
    if (!context.source_opener()) return;  // nothing readable is open
    f.window.open = true;
    f.window.focus_request = true;
  };
  registry.add_rail_entry(std::move(e));

  // Closing only clears the flag. The times stay, so reopening on the same evidence needs no new
  // scan, and a running scan is still drained while the window is closed.
  registry.add_escape_row({kTimelineEscapeRow, "timeline", [&f](const shell::AppState&) { return f.window.open; },
                           [&f](shell::AppState&) { f.window.open = false; }});

  registry.add_hook(shell::FrameStep::RequestsAndJobs, 41, "timeline",
                    [&f, &context, custody](shell::FrameContext& ctx) {
                      // Drained before the request checks, so they see the times that arrived in
                      // this frame. The custody sink is fetched anew each frame and is null when
                      // no getter was given.
                      if (auto status = drain_timeline_scan(f, context.generation(), custody ? custody() : nullptr))
                        ctx.state.status_text = *status;
                      TimelineWindow& w = f.window;
                      const bool have_source = static_cast<bool>(context.source_opener());
                      // Opening the window on evidence scans it once; after a
                      // failure only the button asks again.
                      if (w.open && !w.archive_timestamps && !scan_running(f) && have_source && !w.scan_failed)
                        w.scan_requested = true;
                      // A request made during a scan stays set until that scan ends; clearing it
                      // before the attempt gives each request one try.
                      if (w.scan_requested && !scan_running(f)) {
                        w.scan_requested = false;
                        const bool no_folders =
                            context.kind() == evidence::SourceKind::PstStore && context.store().folders.empty();
                        if (!have_source || no_folders) {
                          ctx.state.status_text = uicore::LocalText::key(
                              uicore::translatable("Open a PST first to scan its timeline."));
                        } else {
                          std::string failure;
                          if (start_timeline_scan(f, ctx.jobs, scan_inputs(context), &failure)) {
                            ctx.state.status_text =
                                uicore::LocalText::key(uicore::translatable("Timeline: scanning archive…"));
                          } else if (!failure.empty()) {
                            // Without this flag the automatic request above would start the
                            // failing scan again on the next frame while the window is open.
                            w.scan_failed = true;
                            ctx.state.status_text = uicore::LocalText::key(
                                uicore::translatable("Timeline scan failed: {err}"), {{"err", failure}});
                          }
                        }
                      }
                      // Keeps frames coming about ten times a second without user input, since
                      // progress and the result are only taken in by this hook.
                      if (scan_running(f)) ctx.request_repaint(std::chrono::milliseconds(100));
                    });
  registry.on_evidence_opened([&f](const shell::EvidenceEvent&) { forget_evidence(f); });
  registry.on_evidence_closed([&f](const shell::EvidenceEvent&) { forget_evidence(f); });
  registry.add_hook(shell::FrameStep::Windows, 41, "timeline", [&f, &host, &context](shell::FrameContext& ctx) {
    TimelineWindow& w = f.window;
    // Leaves before the folder's times are copied, work that is otherwise repeated every frame.
    if (!w.open) return;
    const FolderOnShow shown = folder_on_show(context);
    TimelineFrameInput in;
    // The scope comes first because the rebuild of the bins is decided by comparing it with the
    // scope and count they were built from.
    in.scope = frame_scope(w, shown.times, shown.name);
    refresh_buckets(w, in.scope, shown.times);
    in.scan_running = scan_running(f);
    in.can_scan = static_cast<bool>(context.source_opener());
    timeline_window_frame(host, ui::theme_palette(ui_theme(ctx.state.theme)), w, in);
  });
}

}  // namespace halvoren::timeline
