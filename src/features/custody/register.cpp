#include "src/features/custody/register.hpp"

#include "lib/uicore/translate.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/features/custody/view/activity_window.hpp"

namespace halvoren::custody {

std::string chain_alert_text() {
  return "\u26a0  " + uicore::translate_fill("This evidence file's custody log FAILED its check when it was opened. "
                                             "Open {button} to read why.",
                                             {{"button", std::string(uicore::translate("ACTIVITY"))}});
}

void register_custody_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, shell::AppState& state,
                              evidence::EvidenceContext& context) {
  CustodyFeature& feature = registry.keep<CustodyFeature>();
  // The run's log and its seal at exit; the open evidence's lines go to its
  // sink under their generation.
  install_run_custody(state);
  context.set_custody(&run_custody().sink());
  registry.add_escape_row({kActivityEscapeRow, "custody",
                           [](const shell::AppState& s) { return s.windows.activity_log; },
                           [](shell::AppState& s) { s.windows.activity_log = false; }});
  // A log that failed its check when the evidence was opened is said at
  // once in the main window: the status line carries the warning and the
  // ACTIVITY button turns to a warning until the Activity window is opened.
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 0, "custody", [&feature](shell::FrameContext& ctx) {
    const evidence::CustodySink& sink = run_custody().sink();
    const auto key = sink.log_key();
    auto found = key && sink.bound_generation() ? sink.found_chain(*key) : nullptr;
    std::optional<std::string> report = found ? opening_report_text(*found) : std::nullopt;
    if (!report) {
      ctx.state.custody_alert.reset();
      return;
    }
    if (found != feature.announced) {
      feature.announced = found;
      feature.announced_seen = false;
    }
    if (ctx.state.windows.activity_log) feature.announced_seen = true;
    if (feature.announced_seen) {
      ctx.state.custody_alert.reset();
      return;
    }
    ctx.state.custody_alert = *report;
    const std::string warning = chain_alert_text();
    if (ctx.state.status_text.text().find(warning) == std::string::npos)
      ctx.state.status_text = ctx.state.status_text.empty()
                                  ? uicore::LocalText(warning)
                                  : ctx.state.status_text.then("  \u00b7  ", uicore::LocalText(warning));
  });
  registry.add_hook(shell::FrameStep::Windows, 0, "custody", [&host, &feature](shell::FrameContext& ctx) {
    activity_window_frame(host, ctx.state, feature.activity, &run_custody().sink(), ctx.jobs);
  });
  // Custody lines whose evidence hash never bound the log (the file closed
  // first, or its hash failed or was cancelled): how many, and where they
  // are kept.
  registry.add_status_note([](const shell::AppState&) -> std::optional<shell::StatusNote> {
    const evidence::CustodySink& sink = run_custody().sink();
    if (sink.unwritten_text().empty()) return std::nullopt;
    return shell::StatusNote{"⚠  " + sink.unwritten_text(),
                             std::string(uicore::translate(
                                 "Actions on an evidence file closed before its SHA-256 was known could not be "
                                 "written to that file's custody log. They are kept in the program log.")),
                             true};
  });
  registry.add_forensic_note(
      {30, std::string(uicore::translatable("Chain-of-custody log")),
       std::string(uicore::translatable(
           "Every operator action against an evidence file (open, view-folder, view-message, mark, export, report) "
           "is appended to a per-PST log at {path}. Survives across sessions, never edited in place.")),
       "custody"});
}

}  // namespace halvoren::custody
