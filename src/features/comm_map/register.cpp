/*
 * Connects the communication map to the shell: a rail entry with a shortcut, an Escape row, two
 * frame hooks and the evidence events. Activating the entry starts a walk and opens the window.
 * One hook acts on rebuild requests, drains the job and keeps frames coming while it runs; the
 * other draws the window. All callbacks share the one CommMapFeature kept by the registry, and the
 * window asks for a rebuild by setting a flag there.
 */
#include "src/features/comm_map/register.hpp"

#include <unistd.h>

#include <chrono>

#include "lib/uicore/translate.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/comm_walk/saved_walk.hpp"
#include "src/features/comm_map/view/comm_map_window.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::comm_map {

namespace {

// Gathers what the job needs from the context beforehand, so the job's thread does not have to
// touch the context.
MapWalkInputs walk_inputs(const evidence::EvidenceContext& context, bool discard_saved) {
  MapWalkInputs in;
  in.opener = context.source_opener();
  in.generation = context.generation();
  // A file of its own (PST/OST, OLM, one message) keys the saved walk; a
  // loose folder has none.
  if (context.kind() && *context.kind() != evidence::SourceKind::LooseFolder) {
    // If no handle can be had, worker_fd stays empty and the walk is started without one.
    if (auto fd = context.worker_handle()) in.worker_fd = *fd;
  }
  in.sha256 = context.sha256();
  if (context.path()) in.source_path = checkpoints::path_display_text(*context.path());
  in.discard_saved = discard_saved;
  return in;
}

// The status line changes only when there is an error text to show; otherwise it keeps what it
// had.
bool start_walk(CommMapFeature& f, evidence::EvidenceContext& context, shell::FrameContext& ctx, bool discard) {
  std::string failure;
  if (start_map_walk(f, ctx.jobs, walk_inputs(context, discard), &failure)) return true;
  if (!failure.empty()) ctx.state.status_text = uicore::LocalText::key(uicore::translatable("Comm Map failed: {err}"), {{"err", failure}});
  return false;
}

// The shell and the UI library each have their own theme type; anything but Dark becomes Light.
ui::ThemeChoice ui_theme(shell::ThemeChoice t) {
  return t == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light;
}

}  // namespace

// Starts a walk even when a graph is already loaded; run_map_walk then answers from the saved walk
// if there is one. The window opens only once the job has started, and the status text is set last
// so that a start error is not overwritten.
void open_comm_map(CommMapFeature& f, evidence::EvidenceContext& context, shell::FrameContext& ctx) {
  if (map_walk_running(f)) return;  // no second walk; the window is not raised either
  if (!context.source_opener()) return;  // nothing readable is open
  if (!start_walk(f, context, ctx, false)) return;
  f.window.open = true;
  f.window.focus_request = true;
  ctx.state.status_text = uicore::LocalText::key(uicore::translatable("Comm Map: building…"));
}

void register_comm_map_feature(shell::FeatureRegistry& registry, ui::GuiHost& host,
                               evidence::EvidenceContext& context) {
  // The callbacks below hold references to f, context and host, so all three have to outlive the
  // registered callbacks.
  CommMapFeature& f = registry.keep<CommMapFeature>();
  shell::RailEntrySpec e;
  e.id = "comm_map";
  e.label = std::string(uicore::translatable("COMM MAP"));
  e.icon = 0xE67C;
  e.order = e.command_order = 50;
  e.shortcut = shell::Shortcut{'m', false};
  e.shortcut_help = std::string(uicore::translatable("Communication map"));
  e.enabled = [](const shell::RailStatus& s) { return s.any_evidence(); };
  e.disabled_hover = [](const shell::RailStatus&) {
    return std::string(uicore::translatable("Open a readable PST, OST, OLM or folder of messages first."));
  };
  e.hover = [](const shell::RailStatus&) { return std::string(uicore::translatable("Visualize communication patterns.")); };
  e.activate = [&f, &context](shell::FrameContext& ctx) { open_comm_map(f, context, ctx); };
  registry.add_rail_entry(std::move(e));

  // Escape only hides the window. A running walk goes on, and its graph is there when the window
  // is next shown.
  registry.add_escape_row({kCommMapEscapeRow, "comm_map",
                           [&f](const shell::AppState&) { return f.window.open; },
                           [&f](shell::AppState&) { f.window.open = false; }});

  // Requests are handled before the drain, so a rebuild asked for while a finished walk still
  // waits to be drained takes the branch for a running walk.
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 40, "comm_map", [&f, &context](shell::FrameContext& ctx) {
    if (f.window.rebuild_requested) {
      // Cleared before acting, so one press is handled once, whether or not a walk can start.
      f.window.rebuild_requested = false;
      if (!map_walk_running(f)) {
        // The saved walk goes first, on the job; then the archive is read.
        f.window.from_saved_walk = false;
        // The old graph stays in the window until the new result is drained.
        start_walk(f, context, ctx, true);
      } else if (ctx.jobs) {
        // A walk runs: only the saved walk is discarded.
        MapWalkInputs in = walk_inputs(context, true);
        // Without a handle there is no fingerprint to find the saved walk by, so no job is
        // started.
        if (in.worker_fd) {
          // The job takes over this handle and closes it at its end, whether or not a fingerprint
          // could be made.
          const int fd = *in.worker_fd;
          auto sha = in.sha256;
          ctx.jobs->start<int>("comm_map", "Comm Map discard", in.generation,
                               [fd, sha](const auto&, const platform::CancelFlag&) {
                                 if (auto fp = checkpoints::evidence_fingerprint(fd)) {
                                   // The fingerprint is made from the handle alone; the hash
                                   // already known to the context is added before the saved walk
                                   // is looked up.
                                   fp->sha256 = sha;
                                   comm_walk::discard_comm_map_cache(*fp);
                                 }
                                 ::close(fd);
                               });
        }
      }
    }
    // Progress events return no text, so the status line stays as it is until the walk ends.
    if (auto status = drain_map_walk(f, context.generation())) ctx.state.status_text = *status;
    // Asked after the drain, so a walk that has just ended requests no more frames. While one
    // runs, a frame every 100 ms keeps the progress moving without any input.
    if (map_walk_running(f)) ctx.request_repaint(std::chrono::milliseconds(100));
  });
  // Opening and closing both drop the job and the graph at once. The generation check in
  // drain_map_walk guards the same rule from the job's side.
  registry.on_evidence_opened([&f](const shell::EvidenceEvent&) { forget_evidence(f); });
  registry.on_evidence_closed([&f](const shell::EvidenceEvent&) { forget_evidence(f); });
  registry.add_hook(shell::FrameStep::Windows, shell::kCommMapWindowRank, "comm_map", [&f, &host](shell::FrameContext& ctx) {
    comm_map_window_frame(host, ui::theme_palette(ui_theme(ctx.state.theme)), f.window);
  });
}

}  // namespace halvoren::comm_map
