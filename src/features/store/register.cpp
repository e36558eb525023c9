/*
 * Connects the PST/OST side to the main window: register_store_feature gives the registry
 * callbacks that all work on one StoreFeature, which the registry keeps. When evidence opens, the
 * remains of the last store are cleared; then a per-frame hook moves the open, the reads and the
 * status line forward, and the drawing callbacks show what is there. Slow work runs on jobs, and
 * later frames poll for the results. The evidence_kind in the app state chooses between the store
 * panes and those of the newer-layout reader. Generation numbers tie kept state to one opened
 * file, so it is reset when another takes its place.
 */
#include "src/features/store/register.hpp"

#include <utility>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "lib/ui/frame_queries.hpp"
#include "lib/ui/palette.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/feature_links/store_list_links.hpp"
#include "src/evidence/model/evidence_jobs.hpp"
#include "src/evidence/model/layout_custody.hpp"
#include "src/features/store/view/layout_diagnostics.hpp"
#include "src/features/store/view/loading_note.hpp"
#include "lib/ui/detached_preview.hpp"
#include "src/message_view/view/body_views.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::store_views {

namespace {

using shell::EvidenceKind;
using uicore::translatable;

// Any theme choice other than Dark gives the light palette.
ui::ThemePalette palette_of(const shell::AppState& s) {
  return ui::theme_palette(s.theme == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light);
}

// Built afresh for each draw, so the actions of other features and the time zone are looked up at
// that moment and not held from registration. Height, widths and keyboard pane are left to the
// caller; the detached preview does not set them.
StoreLayoutInput layout_input(evidence::CustodySink* custody, const shell::FeatureRegistry& registry,
                              marks::MarkStore* marks = nullptr) {
  StoreLayoutInput in;
  in.custody = custody;
  in.attachment_actions = registry.find<reading_pane::AttachmentActions>();
  in.media_actions = registry.find<feature_links::MediaActions>();
  in.message_actions = registry.find<reading_pane::MessageActions>();
  in.marks = marks;
  in.display_zone = uicore::display_timezone_setting();
  in.redraw = [] { ui::GuiHost::wake(); };
  return in;
}

// The open evidence is a store (or is being opened as one).
bool shows_store(const shell::AppState& s, const browser::OpenEvidence& ev) {
  return s.evidence_kind == EvidenceKind::PstStore &&
         (ev.state == browser::PstOpenState::StoreOpen || ev.state == browser::PstOpenState::Opening);
}

// The per-frame step: the open's result, the hash, the index, the rows and
// the read of the selected message; the status line and the error follow.
void store_step(shell::FrameContext& ctx, evidence::EvidenceContext& context, StoreFeature& f,
                evidence::CustodySink* log) {
  shell::AppState& state = ctx.state;
  browser::OpenEvidence& ev = context.store();
  // Without a path there is no store to step, and the status and error texts are left to other
  // features.
  if (!ev.path) return;
  // Other evidence taking the window's place closed the store already
  // (EvidenceContext::open).
  const std::optional<browser::EvidenceError> error_before = ev.error;
  // Copied before update_store and compared after it, so a new error or hash is acted on in the
  // frame where it appears. Acting on the present value each frame would keep overwriting what
  // others have written since.
  const std::optional<std::string> custody_error_before = ev.custody_error;
  const bool hashed_before = ev.source_sha256.has_value();
  bool busy = context.update_store();
  // The hash bound the log to this file: a new log, sealed again at exit.
  if (!hashed_before && ev.source_sha256) state.custody_sealed = false;
  // An open that ended without a store leaves the start page (with its
  // error); a file only the newer-layout reader opened shows its status line.
  if (state.evidence_kind == EvidenceKind::PstStore && ev.state != browser::PstOpenState::StoreOpen &&
      ev.state != browser::PstOpenState::Opening) {
    // This runs once for an open that failed or went to the newer reader, because the kind is then
    // no longer PstStore.
    state.evidence_kind = ev.state == browser::PstOpenState::ModernOstOpen ? EvidenceKind::ModernOst : EvidenceKind::None;
    // The status line says how the open ended, not "Loading…".
    state.status_text = ev.view.folder_status;
  }
  // The call stands left of the || so that it runs in every frame. With busy first, a true busy
  // would skip it and the reader would stand still while the store is working.
  busy = update_store_reader(ev, f.reader, log, uicore::display_timezone_setting()) || busy;
  // A file only the newer layout's own reader opened: its panes' reads.
  if (f.newer.generation != ev.generation) reset_newer_ost_panes(f.newer, ev.generation);
  // The request is taken out even if the kind or a missing job board prevents it from being shown,
  // so it cannot come up later by surprise. It comes after the reset for a new generation, which
  // would otherwise act on the panes after the hit was shown.
  if (auto show = std::exchange(ev.newer_ost_show, std::nullopt);
      show && state.evidence_kind == EvidenceKind::ModernOst && ctx.jobs)
    show_newer_ost_hit(f.newer, ev, context.newer_ost_opener(), *ctx.jobs, log, show->first, show->second,
                       uicore::display_timezone_setting());
  // As with the reader above, the update is on the left of the || so that it is never skipped.
  if (state.evidence_kind == EvidenceKind::ModernOst && ctx.jobs)
    busy = update_newer_ost_panes(f.newer, ev, context.newer_ost_opener(), *ctx.jobs, log,
                                  uicore::display_timezone_setting()) ||
           busy;
  // Only a new or changed error is passed on. An error that has been cleared leaves error_text as
  // it is.
  if (ev.error != error_before && ev.error) state.error_text = browser::evidence_error_text(*ev.error);
  if (state.evidence_kind == EvidenceKind::PstStore) {
    // A status from the viewer goes before the folder's own status.
    uicore::LocalText line = browser::evidence_status_line(
        ev, f.reader.viewer.status() ? uicore::LocalText(*f.reader.viewer.status()) : ev.view.folder_status);
    // The comparison is with the text this feature wrote last, not with the line on show, which
    // another feature may have replaced.
    if (std::string text = line.text(); text != f.status_written) {
      state.status_text = std::move(line);
      f.status_written = std::move(text);
    }
  } else if (ev.custody_error != custody_error_before && ev.custody_error) {
    state.status_text = *ev.custody_error;
  }
  // Results are fetched by polling, so another frame is asked for within 30 ms while an open, hash
  // or index channel remains. Without it they would wait for the next input.
  if (busy || ev.open_rx || ev.hash_rx || ev.index_rx) ctx.request_repaint(std::chrono::milliseconds(30));
}

// "Diagnostics…": the window opens; the counts of this file are computed
// once, on a job.
void diagnostics_step(shell::FrameContext& ctx, evidence::EvidenceContext& context, StoreFeature& f) {
  LayoutDiagnostics& d = f.diagnostics;
  const browser::OpenEvidence& ev = context.store();
  // Another file replaces the whole struct, so counts, error, job and the open window of the
  // previous one all go together.
  if (d.generation != ev.generation) d = LayoutDiagnostics{.generation = ev.generation};
  if (std::exchange(f.reader.diagnostics_requested, false)) d.open = true;
  // Two separate statements, so both requests are cleared. Joined with ||, the second would stay
  // set when the first was true and open the window again later.
  if (std::exchange(f.newer.diagnostics_requested, false)) d.open = true;
  const bool newer = ev.state == browser::PstOpenState::ModernOstOpen;
  // Counts exist only for the 4 KB layout and for files of the newer reader; with anything else
  // the window closes even if it was just asked for.
  if (!browser::shows_4k_layout(ev) && !newer) d.open = false;
  // Polled without blocking, and also while the window is closed, so a run started earlier still
  // delivers its counts.
  if (d.job) {
    auto r = d.job->events.try_recv();
    if (r.has_value()) {
      if (auto* out = std::get_if<LayoutCountsOutcome>(&*r.value)) {
        // The first star follows the pointer into the event and the second takes the counts out of
        // the expected.
        if (*out) d.counts = std::move(**out);
        else d.error = out->error();
      } else if (auto* failed = std::get_if<platform::JobFailed>(&*r.value)) {
        // The job itself failed and sent no outcome of its own; its text is shown like a counting
        // error.
        d.error = failed->text;
      }
      d.job.reset();
    } else if (r.closed()) {
      d.job.reset();
    }
  }
  // Counts or an error already held stop a new run, so closing and reopening the window shows the
  // kept result. A failed count is not tried again until the generation changes.
  if (!d.open || d.counts || d.error || d.job || !ctx.jobs) return;
  evidence::SourceOpener open = newer ? context.newer_ost_opener() : context.source_opener();
  // Without an opener no run is started or counted in walks, and the next frame tries again.
  if (!open) return;
  ++d.walks;
  // Read through a source of the evidence of its own (a duplicate of the
  // opened file's descriptor, never the path), which counts every node.
  d.job = ctx.jobs->start<LayoutCountsOutcome>(
      "store", std::string(translatable("Counting the file's nodes")), ev.generation,
      [open = std::move(open)](auto& tx, const platform::CancelFlag&) {
        // Runs in the job, with the opener moved into it, so it does not touch ev, which the
        // window thread goes on changing. Each of the three branches sends one outcome, with
        // errors already turned into text.
        auto source = open();
        if (!source) {
          tx.send(LayoutCountsOutcome(std::unexpected(evidence::evidence_error_text(source.error()))));
        } else if (auto counts = (*source)->node_counts(); !counts) {
          tx.send(LayoutCountsOutcome(std::unexpected(evidence::evidence_error_text(counts.error()))));
        } else {
          tx.send(LayoutCountsOutcome(std::move(*counts)));
        }
        // Comes after the send, so the frame it wakes can find the outcome in the channel.
        ui::GuiHost::wake();
      });
}

// The central area: "Loading…" while the store is read on a worker, then
// the three panes.
void draw_store_area(ui::GuiHost& host, shell::FrameContext& ctx, evidence::EvidenceContext& context, StoreFeature& f,
                     evidence::CustodySink* log, const shell::FeatureRegistry& registry, float height) {
  browser::OpenEvidence& ev = context.store();
  shell::AppState& state = ctx.state;
  if (state.evidence_kind == EvidenceKind::ModernOst && ev.state == browser::PstOpenState::ModernOstOpen &&
      ctx.jobs) {
    // Taken over from the reader at each draw, so both kinds of panes use what was last set there.
    f.newer.open_body_diagnostics = f.reader.open_body_diagnostics;
    // The list reacts to keys only when the main window has them and pane 1, the message list, is
    // focused.
    const bool list_keys = ui::main_window_takes_keys(host) && state.focused_pane == 1;
    const int pane = draw_newer_ost_panes(palette_of(state), f.newer, ev, context.newer_ost_opener(), *ctx.jobs, log,
                                          height, list_keys, uicore::display_timezone_setting(),
                                          registry.find<reading_pane::MessageActions>(),
                                          registry.find<reading_pane::AttachmentActions>());
    // A negative result means the focus does not change; it must not reach the cast, which would
    // turn -1 into 255.
    if (pane >= 0) state.focused_pane = static_cast<std::uint8_t>(pane);
    return;
  }
  if (state.evidence_kind != EvidenceKind::PstStore) return;
  // While the store is opening only the note is drawn, and the layout code is not reached.
  if (ev.state == browser::PstOpenState::Opening) {
    draw_loading_note(height);
    return;
  }
  StoreLayoutInput in = layout_input(log, registry, context.store_marks());
  in.height = height;
  in.widths = &f.widths;
  in.focus_filter_request = &state.filter_focus_request;
  const bool keys = ui::main_window_takes_keys(host);
  // Only panes 0 and 1 get their keys through keys_pane. Pane 2 is the reading pane and gets them
  // through owns_keys, which is set anew each frame and so goes false when the window loses the
  // keyboard.
  if (keys && state.focused_pane <= 1) in.keys_pane = state.focused_pane;
  // After F6 (or a click into it) the body scrolls with the list keys.
  f.reader.pane.owns_keys = keys && state.focused_pane == 2;
  // Labels are translated at each draw, so the menu follows a change of language.
  for (const shell::FolderMenuItem& item : registry.folder_menu_items())
    in.folder_menu.emplace_back(item.id, std::string(uicore::translate(item.label)));
  const int pane = draw_store_layout(palette_of(state), ev, f.reader, in);
  if (pane >= 0) state.focused_pane = static_cast<std::uint8_t>(pane);
  // A folder menu item chosen: its feature acts on that folder.
  if (auto choice = std::exchange(f.reader.folder_menu_choice, std::nullopt)) {
    // Handled after drawing and taken out first, so one choice acts once. The item is found by its
    // id, and one without an activate function does nothing.
    for (const shell::FolderMenuItem& item : registry.folder_menu_items())
      if (item.id == choice->first && item.activate) item.activate(ctx, choice->second);
  }
}

void register_help(shell::FeatureRegistry& registry) {
  // Adds the owner name "store" to each row and copies the texts into strings of the row's own.
  const auto row = [&](int section_rank, std::string_view section, int rank, std::string_view key,
                       std::string_view text) {
    registry.add_key_row({section_rank, std::string(section), rank, std::string(key), std::string(text), "store"});
  };
  row(10, translatable("MOVING"), 0, translatable("Up / Down"),
      translatable("Previous / next row. The preview follows the selection."));
  row(10, translatable("MOVING"), 10, translatable("Page Up / Page Down"), translatable("A screenful at a time."));
  row(10, translatable("MOVING"), 20, translatable("Home / End"), translatable("First / last row."));
  row(10, translatable("MOVING"), 40,
      translatable("Left / Right"),
      translatable("In the folder tree: collapse / expand. Left on an already-collapsed folder goes to its parent."));
  row(40, translatable("SEARCHING"), 0, translatable("/  or  Ctrl + F"),
      translatable("Put the caret in the filter box without reaching for the mouse."));
  row(40, translatable("SEARCHING"), 10, translatable("Esc"),
      translatable("Leave the filter box and hand the keyboard back to the list, so you can walk the results "
                   "straight away."));
  // These notes tell the user how sources are opened and hashed, so a change to either has to be
  // matched in the wording here.
  registry.add_forensic_note({0, std::string(translatable("Read-only")),
                              std::string(translatable("Source PST/OST is opened for reading only. Never modified, "
                                                       "never written back. Confirmed at the OS file-open layer.")),
                              "store"});
  registry.add_forensic_note(
      {10, std::string(translatable("Evidence hash on open")),
       std::string(translatable("SHA-256 of the source file is computed when you open it and pinned in the footer. "
                                "Anchors the chain of custody to a known-good artifact.")),
       "store"});
}

}  // namespace

void register_store_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                            const shell::KeyValueStore* saved, std::function<evidence::CustodySink*()> custody) {
  // The callbacks below hold f by reference, which works because the registry keeps both the
  // object and the callbacks.
  StoreFeature& f = registry.keep<StoreFeature>();
  // What the panes offer the other features.
  auto& links = registry.keep<feature_links::StoreListLinks>();
  links.marked_only = [&f] { return f.reader.marked_only; };
  // A later call replaces the function set before, as the reader holds just one.
  links.offer_raw_properties = [&f](feature_links::RawPropertiesCall call) { f.reader.open_raw_properties = std::move(call); };
  auto& panes = registry.keep<feature_links::StorePanes>();
  // Plain pointers into f, with no ownership; both objects are kept by the registry.
  panes.reading = &f.reader;
  panes.widths = &f.widths;
  // The splitters keep their widths between runs.
  if (saved) {
    // The default width goes in as the second argument. The key names must match those written in
    // on_save below, or the saved widths are not found.
    f.widths.folders = shell::parse_pane_width(saved->get("folder_pane_width"), f.widths.folders);
    f.widths.reading = shell::parse_pane_width(saved->get("reading_pane_width"), f.widths.reading);
  }
  registry.on_save([&f](shell::KeyValueStore& store) {
    // Widths are saved as whole numbers: 260.4 is stored as 260.
    store.set("folder_pane_width", fmt::format("{}", std::round(f.widths.folders)));
    store.set("reading_pane_width", fmt::format("{}", std::round(f.widths.reading)));
  });
  // The sink is asked for at each use and not once here, so the callbacks get the run's present
  // one. An empty function gives a null sink.
  auto log = [custody] { return custody ? custody() : nullptr; };

  // What opened: a PST or OST is read on a worker (its area shows
  // "Loading…" meanwhile); a file that did not route to a reader shows its
  // error. The loose routes leave the store side without a path.
  registry.on_evidence_opened([&context, &f](const shell::EvidenceEvent& e) {
    // These resets come before the path check, so they also happen when the new evidence is not a
    // store. Clearing status_written makes the next store's first line get written even if it
    // reads the same as the last one.
    f.status_written.clear();
    f.reader.viewer.close();
    f.reader.shown_node.reset();
    f.reader.open_error.reset();
    const browser::OpenEvidence& ev = context.store();
    if (!e.state || !ev.path) return;
    shell::AppState& state = *e.state;
    // A store that is still opening already counts as PstStore, which brings up the loading area;
    // store_step corrects the kind if the open ends without a store.
    state.evidence_kind = ev.state == browser::PstOpenState::StoreOpen || ev.state == browser::PstOpenState::Opening
                              ? EvidenceKind::PstStore
                              : EvidenceKind::None;
    if (ev.error) state.error_text = browser::evidence_error_text(*ev.error);
    state.status_text = ev.view.folder_status;
  });
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 30, "store", [&context, &f, log](shell::FrameContext& ctx) {
    // The store goes first, so diagnostics_step sees this frame's generation and state and does
    // not start counting for a file that has just been replaced.
    store_step(ctx, context, f, log());
    diagnostics_step(ctx, context, f);
    // Keeps frames coming while the count runs, less often than for an open or a hash.
    if (f.diagnostics.job) ctx.request_repaint(std::chrono::milliseconds(100));
  });
  // The Diagnostics window of a 4 KB-layout store, while it is open.
  registry.add_hook(shell::FrameStep::Windows, -5, "store", [&host, &f](shell::FrameContext& ctx) {
    LayoutDiagnostics& d = f.diagnostics;
    if (!d.open) return;
    // While the count runs both the counts pointer and the error are empty. A true result asks for
    // the window to close; the counts stay in d for the next time.
    if (show_layout_diagnostics_window(host, palette_of(ctx.state), d.counts ? &*d.counts : nullptr, d.error))
      d.open = false;
  });
  // The reading pane in a window of its own while it is detached.
  registry.add_hook(shell::FrameStep::Windows, -10, "store",
                    [&host, &context, &f, log, &registry](shell::FrameContext& ctx) {
                      browser::OpenEvidence& ev = context.store();
                      if (ctx.state.evidence_kind == EvidenceKind::ModernOst && f.newer.pane.detached) {
                        // No message may have been read yet; the window then gets no subject for
                        // its title.
                        const auto* m = f.newer.viewer.message();
                        const ui::ThemePalette pal = palette_of(ctx.state);
                        if (ui::show_detached_preview(host, reading_pane::reading_pane_palette(pal).surface_raised,
                                                      "message_preview",
                                                      m ? std::optional<std::string>(m->subject) : std::nullopt,
                                                      [&] {
                                                        // The same reading pane as in the main window, drawn
                                                        // into the detached one. The references it captures
                                                        // are used during this call.
                                                        draw_newer_ost_reading(
                                                            pal, f.newer, ev,
                                                            registry.find<reading_pane::MessageActions>(),
                                                            registry.find<reading_pane::AttachmentActions>());
                                                      }))
                          f.newer.pane.detached = false;
                        return;
                      }
                      // A store that is still opening has no message to preview, so nothing is
                      // drawn until it is open.
                      if (ctx.state.evidence_kind != EvidenceKind::PstStore || ev.state != browser::PstOpenState::StoreOpen)
                        return;
                      show_detached_store_preview(host, palette_of(ctx.state), ev, f.reader,
                                                  layout_input(log(), registry, context.store_marks()));
                    });
  registry.add_central_area(
      {20, "store",
       [&context](const shell::AppState& s) {
         // Claims the area in the same cases in which draw_store_area draws something. The two
         // conditions must be changed together, or the claimed area would stay blank.
         return shows_store(s, context.store()) ||
                (s.evidence_kind == EvidenceKind::ModernOst &&
                 context.store().state == browser::PstOpenState::ModernOstOpen);
       },
       [&host, &context, &f, log, &registry](shell::FrameContext& ctx, float, float height) {
         draw_store_area(host, ctx, context, f, log(), registry, height);
       }});
  // The header strip names the open store's file, its size and hash (the
  // hash run's progress until it is known).
  registry.add_header_source([&context](const shell::FrameContext& ctx) -> std::optional<shell::HeaderEvidence> {
    const browser::OpenEvidence& ev = context.store();
    const EvidenceKind k = ctx.state.evidence_kind;
    if ((k != EvidenceKind::PstStore && k != EvidenceKind::ModernOst) || !ev.path) return std::nullopt;
    shell::HeaderEvidence e;
    e.file_name = ev.path->filename().string();
    e.size = ev.size;
    e.sha256 = ev.source_sha256;
    // Counts the rows loaded in the current view, not the messages of the whole store. With no
    // rows the count is left unset and not given as 0.
    if (!ev.view.message_rows.empty()) e.message_count = ev.view.message_rows.size();
    e.source_name = ev.store_label;
    if (!e.sha256 && ctx.jobs) {
      // A job must match in both name and generation, so a hash still running for an earlier file
      // does not show as this one's progress.
      for (const auto& j : ctx.jobs->running())
        if (j.generation == ev.generation && j.name == browser::kJobEvidenceHash) e.hashed_fraction = j.progress_fraction;
    }
    return e;
  });
  register_help(registry);
}

}  // namespace halvoren::store_views
