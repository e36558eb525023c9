/*
 * Wires report generation into the shell: one call builds the kept feature state and hands the
 * registry closures that share it by reference. A rail entry's activation starts a request, the
 * RequestsAndJobs hook drains gathering, marked runs and the job, and the Windows hook draws the
 * window or progress view and acts on the choices it returns. An unfinished job is ended by
 * flagging and signalling a cancel, not by destroying it, so the drain hook can still see its end.
 * Evidence closing clears the window and gathering and cancels what still runs.
 */
#include "src/features/report/register.hpp"

#include <chrono>
#include <utility>

#include "lib/integrity/custody_actions.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/ui/icons.hpp"
#include "lib/ui/palette.hpp"
#include "lib/uicore/translate.hpp"
#include "src/feature_links/report_links.hpp"
#include "src/features/report/core/preview.hpp"
#include "src/features/report/view/report_window.hpp"
#include "src/marks/marks_hub.hpp"
#include "src/report/report_sections.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::report_feature {

namespace {

using uicore::translatable;

// Maps by testing for Dark alone, so every other shell value comes out as Light.
ui::ThemeChoice ui_theme(shell::ThemeChoice t) {
  return t == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light;
}

}  // namespace

void register_report_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                             std::function<evidence::CustodySink*()> custody,
                             std::function<std::shared_ptr<platform::FileDialogs>()> dialogs) {
  // The closures below hold this reference, as well as those to host, context and registry, after
  // this function returns. All four objects must therefore stay alive and in place for as long as
  // the registry can call a hook.
  ReportFeature& f = registry.keep<ReportFeature>();
  f.dialogs = std::move(dialogs);
  f.wake = [] { ui::GuiHost::wake(); };
  f.sections = report::default_report_sections();
  // Looks the sink up anew at each call instead of caching a pointer. It yields null when no
  // provider was given, so users of the result must cope with null.
  auto sink = [custody] { return custody ? custody() : nullptr; };
  auto& links = registry.keep<feature_links::ReportLinks>();
  // nullopt means that no marked-only window is open, which differs from 0, an open marked-only
  // window whose message list is empty.
  links.marked_messages = [&f]() -> std::optional<std::size_t> {
    if (!f.window || f.window->scope != ReportScope::MarkedOnly) return std::nullopt;
    return f.window->messages.size();
  };
  links.in_hand = [&f] { return f.window.has_value() || f.marked_run.has_value(); };

  shell::RailEntrySpec e;
  e.id = "report";
  e.label = std::string(translatable("REPORT"));
  e.icon = ui::icon::kExport;
  e.order = 150;
  e.command_order = 15;
  e.separator_before = true;
  e.shortcut = shell::Shortcut{'r', false};
  e.shortcut_help = std::string(translatable("Report."));
  e.enabled = [](const shell::RailStatus& st) { return st.any_evidence() || st.marked_count > 0; };
  e.badge = [](const shell::RailStatus& st) -> std::optional<std::uint32_t> {
    if (st.marked_count > 0) return st.marked_count;
    return std::nullopt;
  };
  // The order of the tests picks the text. With 3 marks, a loose folder and no archive, the first
  // text is shown; once an archive is loaded too, the second one is. The last text is reached only
  // with no marks and no evidence, the state in which the entry is disabled.
  e.hover = [](const shell::RailStatus& st) {
    if (st.marked_count > 0 && st.loose_folder_loaded && !st.archive_loaded)
      return std::string(translatable("Generate a forensic report (PDF) of the marked messages of this folder."));
    if (st.marked_count > 0)
      return std::string(translatable("Generate a forensic report (PDF / CSV / JSON). Marked-only by default; scope "
                                      "picker lets you switch to whole archive or per folder."));
    if (st.any_evidence())
      return std::string(translatable("Generate a forensic report (PDF) of every message loaded, or one PDF per "
                                      "folder. Mark messages first to scope it down."));
    return std::string(translatable("Open a PST, an OST, or a folder of messages first to generate a report."));
  };
  e.activate = [&f, &context, &registry](shell::FrameContext& ctx) { report_request(f, context, ctx, registry); };
  registry.add_rail_entry(std::move(e));

  // Escape peels one layer per press: an open window goes first, and the job is touched only by a
  // later press. A hidden job does not make the row active, so Escape is then free for other rows.
  registry.add_escape_row({kReportEscapeRow, std::string(kReportFeature),
                           [&f](const shell::AppState&) { return f.window.has_value() || (f.job && !f.job->hidden); },
                           [&f](shell::AppState&) {
                             if (f.window) {
                               f.window.reset();
                               return;
                             }
                             if (!f.job) return;
                             if (f.job->finished) f.job.reset();
                             else {
                               // An unfinished job is hidden, not reset, because the drain hook
                               // needs it until it reports finished and then drops it.
                               f.job->cancel_requested = true;
                               f.job->cancel.cancel();
                               f.job->hidden = true;
                             }
                           }});

  // The job's events, every frame, whether the window shows them or not.
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 45, std::string(kReportFeature),
                    [&f, &context, &registry, sink](shell::FrameContext& ctx) {
                      // The exchange clears the click even when there is no last report, so one
                      // click is acted on at most once and cannot fire later when a report
                      // appears.
                      if (std::exchange(ctx.state.report_notice_clicked, false) && ctx.state.last_report) {
                        (void)platform::open_with_default_app(*ctx.state.last_report);
                        record_report_custody(sink(), context.generation(), integrity::kActionOpenReportArtifact,
                               ctx.state.last_report->string(), "");
                      }
                      // These two run before the early return because gathering and marked runs
                      // are held apart from f.job and must be polled in frames without a job.
                      drain_gathering(f, context, ctx, registry);
                      drain_marked_run(f, ctx, sink());
                      if (!f.job) return;
                      const JobDrainOutcome out = drain_report_job(*f.job);
                      apply_report_drain(f, out, ctx, sink());
                      // A finished job is dropped here only if hidden; a visible one stays so that
                      // its final status can be read until the user closes it. While a job runs, a
                      // repaint is requested 100 ms ahead, so draining goes on without user input.
                      if (f.job->hidden && f.job->finished) f.job.reset();
                      else if (!f.job->finished) ctx.request_repaint(std::chrono::milliseconds(100));
                    });

  registry.add_hook(shell::FrameStep::Windows, 45, std::string(kReportFeature),
                    [&f, &host, &context, &registry, sink](shell::FrameContext& ctx) {
                      // A hidden job counts as none here, so the window can be drawn while that
                      // job is still winding down.
                      const ReportJobState* job = f.job && !f.job->hidden ? &*f.job : nullptr;
                      if (!f.window && !job) return;
                      ReportViewInputs in;
                      in.archive_open = context.store_open();
                      in.marked_count = open_marked_count(context);
                      in.folder_count = report_folder_count(context);
                      const ReportWindowIntents i = report_window_frame(
                          host, ui::investigation_palette(ui::theme_palette(ui_theme(ctx.state.theme))),
                          f.window ? &*f.window : nullptr, job, in);
                      // A visible job takes over the frame: only progress intents are handled and
                      // the branch returns, so the window's pending choices are not applied.
                      if (job) {
                        if (i.progress.open) {
                          platform::open_in_explorer(*i.progress.open);
                          // Logs under the generation stored in the job, not the context's current
                          // one, which ties the entry to the evidence the job was started for.
                          if (sink())
                            sink()->record_at(f.job->generation, integrity::custody_timestamp(),
                                              integrity::kActionOpenReportArtifact, i.progress.open->string(), "");
                        }
                        // Cancel leaves the view visible, unlike close, so the user can watch the
                        // job reach its end.
                        if (i.progress.cancel && !f.job->finished) {
                          f.job->cancel_requested = true;
                          f.job->cancel.cancel();
                        }
                        if (i.progress.close || i.window_closed) {
                          if (f.job->finished) {
                            f.job.reset();
                          } else {
                            // Closing stops the job; its end is still drained and logged.
                            f.job->cancel_requested = true;
                            f.job->cancel.cancel();
                            f.job->hidden = true;
                          }
                          f.window.reset();
                        }
                        return;
                      }
                      // From here job is null, so the check at the top guarantees that f.window is
                      // set. Each reset below returns at once or ends the hook, since later steps
                      // dereference it.
                      if (i.window_closed) {
                        f.window.reset();
                        return;
                      }
                      // Choices go in before generate is looked at, so an option changed in the
                      // same frame counts for the report.
                      apply_pending_choices(*f.window, i.pending, f.defaults);
                      if (i.pending.remove) {
                        marks::MarksHub* hub = context.marks();
                        const RemoveOutcome r = remove_from_report(*f.window, *i.pending.remove,
                                                                   hub ? &hub->open : nullptr);
                        if (r.removed) {
                          // "unmarked" only when a mark was taken off.
                          record_report_custody(sink(), context.generation(), integrity::kActionRemoveFromReport,
                                 "node_id=" + std::to_string(r.node_id), r.unmarked ? "unmarked" : "not-marked");
                          ctx.state.status_text = r.status;
                          if (r.window_closes) {
                            f.window.reset();
                            return;
                          }
                        }
                      }
                      // Close is tested before generate, so if both arrive in one frame nothing is
                      // started.
                      if (i.pending.close) {
                        f.window.reset();
                        return;
                      }
                      if (i.pending.generate) {
                        // The state is moved out before the reset destroys the window, and the
                        // chosen start function then owns it. The scope has to be read before the
                        // second move.
                        ReportWindowState state = std::move(*f.window);
                        f.window.reset();
                        if (state.scope != ReportScope::MarkedOnly)
                          start_report_job(f, std::move(state), context, ctx, sink());
                        else
                          generate_marked_report(f, std::move(state), context, ctx, registry);
                      }
                    });

  // A job of evidence that closes is cancelled by the board; its window goes.
  registry.on_evidence_closed([&f](const shell::EvidenceEvent&) {
    f.window.reset();
    // The board cancels the evidence's side jobs; their ends are not waited for.
    f.gathering.reset();
    // A marked run is dropped only when this flag is set; otherwise it carries on after the
    // evidence closes and is still drained each frame.
    if (f.marked_run_email) {
      f.marked_run_email = false;
      f.marked_run.reset();
    }
    // The job is neither hidden nor reset here, so its progress view stays up and shows the
    // outcome. A job that has already finished is left as it is.
    if (f.job && !f.job->finished) {
      f.job->cancel_requested = true;
      f.job->cancel.cancel();
    }
  });
}

}  // namespace halvoren::report_feature
