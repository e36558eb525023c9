/*
 * Connects the Archive Tools state to the shell: requests from other features, file dialogs,
 * background jobs and the window itself. In each frame one hook takes a pending request, the
 * answer of a finished dialog and the job's events, in that order, and then starts a census if one
 * is due. A second hook draws the page, which only fills in a set of actions, and carries those
 * out once drawing is over. Dialogs run as jobs too, so a choice made in the window takes effect
 * in a later frame, when the first hook picks up the answer. Both hooks share one feature object
 * that the registry keeps.
 */
#include "src/features/archive_tools/register.hpp"

#include "lib/platform/tool_paths.hpp"
#include "lib/ui/palette.hpp"
#include "lib/uicore/translate.hpp"
#include "src/cleaned_copy/builder.hpp"
#include "src/feature_links/threat_links.hpp"

namespace halvoren::archive_tools {

namespace fs = std::filesystem;

namespace {

std::string tr(std::string_view key) { return std::string(uicore::translate(key)); }

// Every theme other than Dark is drawn as Light.
ui::ThemeChoice ui_theme(shell::ThemeChoice t) {
  return t == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light;
}

// Compares the paths as text, without touching the disk: "/x/./a.pst" equals "/x/a.pst", but two
// links to one file do not match.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// The open evidence is read through its own opener; any other archive is
// opened once, read-only, when the job is made.
OpenerFor opener_for(evidence::EvidenceContext& context) {
  // Holds the context by reference, so it must outlive the returned function. Which evidence is
  // open is looked up at the time of the call, not when the function is made.
  return [&context](const fs::path& p) -> evidence::SourceOpener {
    if (context.path() && same_path(*context.path(), p) && context.kind() == evidence::SourceKind::PstStore)
      if (auto open = context.source_opener()) return open;
    return cleaned_copy::open_cleaned_source(p).open;
  };
}

// Loose mail is guarded as a folder and any other evidence as a single file. With no evidence open
// the guard stays empty.
platform::EvidenceUnderExamination guard_of(const evidence::EvidenceContext& context) {
  platform::EvidenceUnderExamination g;
  if (!context.path()) return g;
  if (context.kind() == evidence::SourceKind::LooseFolder) g.email_folders.push_back(*context.path());
  else g.evidence_file = *context.path();
  return g;
}

void start_dialog(ArchiveToolsFeature& f, shell::JobBoard* jobs, DialogKind kind) {
  auto d = f.dialogs ? f.dialogs() : nullptr;
  // Does nothing without a dialog provider or a job board, or while an earlier dialog is
  // unanswered, so there is at most one dialog at a time.
  if (!d || !jobs || f.state.dialog) return;
  // The texts are translated here and copied into the job, so the worker makes no translation
  // calls of its own. It also holds a shared pointer to the dialogs, which keeps them alive until
  // it ends.
  const std::string archives = tr("PST archives");
  std::string title;
  switch (kind) {
    case DialogKind::CensusSource: title = tr("Choose a PST archive…"); break;
    case DialogKind::AddSources: title = tr("Add PST files…"); break;
    case DialogKind::OutputFolder: title = tr("Choose output folder…"); break;
    case DialogKind::SaveSummary: title = tr("Save summary…"); break;
  }
  f.state.dialog = jobs->start<DialogAnswer>(kArchiveToolsFeature, "archive tools dialog", 0,
                                             [d, kind, title, archives](auto& tx, const platform::CancelFlag&) {
                                               DialogAnswer a{kind};
                                               // Sorts out three results: an error fills `error`, a
                                               // choice adds one path, and a cancelled dialog
                                               // leaves both empty.
                                               const auto take = [&](auto r) {
                                                 if (!r) a.error = r.error();
                                                 else if (*r) a.paths.push_back(**r);
                                               };
                                               if (kind == DialogKind::CensusSource) {
                                                 take(d->pick_file(title, archives, {"*.pst"}));
                                               } else if (kind == DialogKind::AddSources) {
                                                 auto r = d->pick_files(title, archives, {"*.pst"});
                                                 if (r) a.paths = std::move(*r);
                                                 else a.error = r.error();
                                               } else if (kind == DialogKind::OutputFolder) {
                                                 take(d->pick_folder(title));
                                               } else {
                                                 take(d->save_file(title, "attachment-summary.txt", "", {}));
                                               }
                                               // Sent before the wake, so that the frame it brings
                                               // about finds the answer waiting.
                                               tx.send(std::move(a));
                                               ui::GuiHost::wake();
                                             });
}

void drain_dialog(ArchiveToolsFeature& f, const evidence::EvidenceContext& context) {
  ArchiveToolsState& s = f.state;
  if (!s.dialog) return;
  auto r = s.dialog->events.try_recv();
  // Nothing has arrived yet, so the dialog is still open and its job is kept.
  if (r.status == platform::RecvStatus::Empty) return;
  // Let go on every other result, including a channel that ended without an answer; otherwise
  // `start_dialog` would refuse all later dialogs.
  s.dialog.reset();
  if (!r.has_value() || !std::holds_alternative<DialogAnswer>(*r.value)) return;
  DialogAnswer a = std::move(std::get<DialogAnswer>(*r.value));
  if (!a.error.empty()) s.attention = a.error;
  // Covers a cancelled dialog and a failed one, and makes `front()` valid in the cases below.
  if (a.paths.empty()) return;
  switch (a.kind) {
    case DialogKind::CensusSource: set_archive_tools_source(s, a.paths.front()); break;
    case DialogKind::AddSources: add_sources(s, a.paths); break;
    case DialogKind::OutputFolder: s.output_folder = a.paths.front(); break;
    // The guard is built when the answer arrives, so it covers the evidence open at that moment
    // and not what was open when the dialog was asked for.
    case DialogKind::SaveSummary: save_archive_summary(s, a.paths.front(), guard_of(context)); break;
  }
}

}  // namespace

void register_archive_tools_feature(shell::FeatureRegistry& registry, ui::GuiHost& host,
                                    evidence::EvidenceContext& context,
                                    std::function<std::shared_ptr<platform::FileDialogs>()> dialogs) {
  // The callbacks below capture this object by reference, which relies on the registry keeping it
  // for as long as they can run.
  ArchiveToolsFeature& f = registry.keep<ArchiveToolsFeature>();
  f.dialogs = std::move(dialogs);
  set_archive_tools_wake(&ui::GuiHost::wake);
  // The "Archive summary" card above the folder pane, and the threat
  // workspace's buttons.
  context.store().follow_ups.archive_tools = true;
  // The links are optional: if the registry has no `ThreatLinks`, they are just not set.
  if (auto* threats = registry.find<feature_links::ThreatLinks>()) {
    threats->archive_tools.set_archive_tools_source = [&f](const fs::path& p) { set_archive_tools_source(f.state, p); };
    threats->archive_tools.add_archive_to_cleaning_batch = [&f](const std::optional<fs::path>& p) {
      add_archive_to_cleaning_batch(f.state, p);
    };
  }
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 45, kArchiveToolsFeature,
                    [&f, &context](shell::FrameContext& ctx) {
                      browser::OpenEvidence& ev = context.store();
                      if (ev.archive_tools_requested) {
                        // Cleared even when no evidence path is set, so a request is handled once
                        // and not tried again in each frame.
                        ev.archive_tools_requested = false;
                        if (ev.path) set_archive_tools_source(f.state, *ev.path);
                      }
                      // Comes before the census check, so an archive just chosen in a dialog can
                      // start its count in this same frame.
                      drain_dialog(f, context);
                      const bool running = drain_archive_tools(f.state);
                      // With a job still running the flag is left alone, and the check is made
                      // again in the next frame.
                      if (f.state.census_autostart && !running && ctx.jobs)
                        start_archive_census(f.state, *ctx.jobs, opener_for(context), false);
                      // Keeps frames coming while a job or a dialog is pending, even without user
                      // input, so their events are picked up. This hook does not look at `open`,
                      // so it also works with the window closed.
                      if (f.state.job || f.state.dialog) ctx.request_repaint(std::chrono::milliseconds(100));
                    });
  // The first function says whether Escape applies here, the second closes the window. Closing
  // only hides it; a running job goes on.
  registry.add_escape_row({kArchiveToolsEscapeRow, kArchiveToolsFeature,
                           [&f](const shell::AppState&) { return f.state.open; },
                           [&f](shell::AppState&) { f.state.open = false; }});
  registry.add_forensic_note(
      {46, std::string(uicore::translatable("Archive Tools")),
       std::string(uicore::translatable(
           "Archive summary counts an archive's attachments; cleaned PST copies are new files with the removed "
           "attachments replaced by notices, a removal ledger and a report. The sources are only read.")),
       kArchiveToolsFeature});
  registry.add_hook(shell::FrameStep::Windows, 45, kArchiveToolsFeature, [&f, &host, &context](shell::FrameContext& ctx) {
    ArchiveToolsState& s = f.state;
    if (!s.open) return;
    const ui::ThemePalette p = ui::theme_palette(ui_theme(ctx.state.theme));
    // All actions start as false, so nothing happens below if the page is not drawn in this frame.
    ArchiveToolsActions a;
    const bool closed =
        host.show_child(kArchiveToolsWindowKey, tr("Halvoren · Archive Tools"), {1120, 860, std::nullopt},
                        {24, 24, 24, 24}, [&](const ui::ChildFrame&) { a = show_archive_tools_page(s, p, f.spots); });
    if (closed) s.open = false;
    // Passes the job board as a pointer because `start_dialog` checks it for null itself; the
    // direct starts further down need the check around them.
    if (a.choose_census_source) start_dialog(f, ctx.jobs, DialogKind::CensusSource);
    if (a.open_output_folder && s.output_folder) platform::open_in_explorer(*s.output_folder);
    if (a.add_sources) start_dialog(f, ctx.jobs, DialogKind::AddSources);
    if (a.choose_output_folder) start_dialog(f, ctx.jobs, DialogKind::OutputFolder);
    if (ctx.jobs) {
      if (a.restart_census) start_archive_census(s, *ctx.jobs, opener_for(context), false);
      if (a.continue_census) start_archive_census(s, *ctx.jobs, opener_for(context), true);
      if (a.create_copies) start_cleaning_batch(s, *ctx.jobs, opener_for(context), guard_of(context));
    }
    // Needs both the totals and the archive they belong to. The file is not written here but in
    // `drain_dialog`, once a name has been chosen.
    if (a.save_summary && s.inventory && s.census_source) start_dialog(f, ctx.jobs, DialogKind::SaveSummary);
  });
}

}  // namespace halvoren::archive_tools
