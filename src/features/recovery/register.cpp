/*
 * Connects deleted-item recovery to the shell: a rail entry, two frame hooks, a Findings card, the
 * links the report reads and the evidence events. The handlers share one RecoveryFeature kept by
 * the registry, and the window's open flag lives in the evidence store. The rail entry and the
 * folder pane's request open the window and start a run if there is neither a run nor a result.
 * One hook takes finished runs, saves and exports, whether or not the window is open; the other
 * draws the page and then acts on the intents it returned.
 */
#include "src/features/recovery/register.hpp"

#include <chrono>

#include "lib/ui/frame_queries.hpp"
#include "lib/ui/palette.hpp"
#include "lib/uicore/translate.hpp"
#include "src/feature_links/recovery_links.hpp"
#include "src/features/recovery/core/recovery_feature.hpp"
#include "src/features/recovery/view/recovery_window.hpp"
#include "src/recovery/texts.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::recovery_feature {

namespace {

ui::ThemeChoice ui_theme(shell::ThemeChoice t) {
  return t == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light;
}

// A PST or OST file is open (opened, or unreadable but open for reading).
bool archive_file_open(const evidence::EvidenceContext& context) {
  const browser::OpenEvidence& ev = context.store();
  // The unreadable and salvage states count too, because the carvers work on raw bytes and need
  // only the file, not a store that opened.
  return ev.file && ev.path &&
         (ev.state == browser::PstOpenState::StoreOpen || ev.state == browser::PstOpenState::ModernOstOpen ||
          ev.state == browser::PstOpenState::Unreadable || ev.state == browser::PstOpenState::SalvageCandidate);
}

// Built anew for each start, so the run carries the generation, file and hash of the evidence open
// at that moment. The opener stays empty when the archive's structure did not open.
StartInput start_input(evidence::EvidenceContext& context, shell::JobBoard* jobs, evidence::CustodySink* sink) {
  browser::OpenEvidence& ev = context.store();
  StartInput in;
  in.jobs = jobs;
  in.generation = ev.generation;
  in.file = ev.file;
  // Intact items are read only from an archive whose structure opened.
  if (context.archive_open())
    in.opener = context.source_opener();
  in.newer_ost_layout = ev.state == browser::PstOpenState::ModernOstOpen;
  in.sha256 = ev.source_sha256;
  in.custody = sink;
  // Captures nothing, so the job may keep it and call it after this frame has ended.
  in.repaint = [] { ui::GuiHost::wake(); };
  return in;
}

// The status line. While a store is shown its status line is the store
// side's, so the text goes there too (it stays until the store says more).
void set_status(shell::AppState& state, evidence::EvidenceContext& context, const uicore::LocalText& text) {
  state.status_text = text;
  if (state.evidence_kind == shell::EvidenceKind::PstStore) context.store().view.folder_status = text;
}

}  // namespace

void register_recovery_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                               std::function<evidence::CustodySink*()> custody,
                               std::function<std::shared_ptr<platform::FileDialogs>()> dialogs) {
  // The handlers below capture this reference, so they rely on the registry keeping the object in
  // place for as long as they can be called.
  RecoveryFeature& f = registry.keep<RecoveryFeature>();
  // The last run's result, for the report, and the rows and marks of its window.
  auto& links = registry.keep<feature_links::RecoveryLinks>();
  // These two read the window's state when called, so they follow later filtering and marking.
  links.shown_items = [&f] { return f.window.rows.visible; };
  links.marked_count = [&f] { return f.window.marks.size(); };
  links.held = [&f](std::uint64_t generation) -> std::optional<feature_links::HeldRecovery> {
    // A result is given out only when no run is going and it belongs to the generation asked for,
    // so a report cannot pick up another evidence's items.
    if (!f.last_result || f.running || f.generation != generation) return std::nullopt;
    // Holds a pointer into last_result, not a copy: it is valid only until the result is dropped
    // or replaced.
    feature_links::HeldRecovery h{&*f.last_result, std::nullopt};
    // The hash must belong to this very result. With a CSV written from result 1 and a rescan
    // stored as result 2, the serials differ and no hash is given.
    if (f.last_export_sha256 && f.last_export_serial == f.result_serial) h.csv_sha256 = f.last_export_sha256;
    return h;
  };
  // The folder pane draws its recovered-items entry, and the open route's
  // texts name the recovery, now that the program has them.
  context.store().follow_ups.recovery = true;
  // Asks for the custody sink at each use instead of keeping one pointer from registration;
  // without a provider it gives null.
  auto sink = [custody] { return custody ? custody() : nullptr; };
  // Only a refusal sets the status here. A start that does nothing also returns no text, so a
  // caller that needs to know checks `f.running`.
  auto start = [&f, &context, sink](shell::FrameContext& ctx) {
    if (auto refused = start_deleted_recovery(f, start_input(context, ctx.jobs, sink()))) set_status(ctx.state, context, *refused);
  };

  shell::RailEntrySpec e;
  e.id = "data_recovery";
  e.label = std::string(uicore::translatable("DATA RECOVERY"));
  e.icon = 0xE23E;
  e.order = 140;
  e.command_order = 14;
  e.enabled = [](const shell::RailStatus& s) { return s.archive_loaded; };
  e.reads_newer_ost = true;  // it reads the newer layout's file itself
  // The loose-folder explanation is shown only when no archive is loaded; in the other cases the
  // general description stands.
  e.hover = [](const shell::RailStatus& s) {
    if (!s.archive_loaded && s.loose_folder_loaded)
      return std::string(uicore::translatable(
          "Not available for a folder of loose messages - deleted-item carving reads unallocated space inside a PST "
          "or OST container, and individual .msg / .eml files have none."));
    return std::string(uicore::translatable(
        "Recover deleted message fragments from unallocated space + slack inside the loaded file. Runs 4 "
        "format-blind carvers (unallocated-space scrape, heap-on-node carve, compressed-RTF carve, B-tree zombie "
        "hunt). Works on PST, legacy OST, and modern OST."));
  };
  e.activate = [&f, &context, &host, start](shell::FrameContext& ctx) {
    if (!archive_file_open(context)) {
      set_status(ctx.state, context,
                 uicore::LocalText::key(uicore::translatable("Open a PST or OST first to recover deleted items.")));
      return;
    }
    // Set before the start, so the window opens even when the run is refused.
    context.store().recovery_window_open = true;
    host.focus_child(kRecoveryWindowKey);
    // Opening the window again neither repeats a finished scan nor starts a second one. While a
    // first run is going, neither branch applies and the status line stays as it is.
    if (!f.running && !f.last_result) {
      start(ctx);
      // Checked so that this text does not replace the refusal that `start` has just put in the
      // status line.
      if (f.running)
        set_status(ctx.state, context,
                   uicore::LocalText::key(uicore::translatable("Data recovery: 4 carvers running over raw bytes.")));
    } else if (f.last_result) {
      set_status(ctx.state, context, results_from_last_run(f));
    }
  };
  registry.add_rail_entry(std::move(e));

  // The folder pane's entry and the open route ask for recovery; the run's
  // result and a save's answer are taken here.
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 20, "recovery", [&f, &context, &host, start,
                                                                        sink](shell::FrameContext& ctx) {
    browser::OpenEvidence& ev = context.store();
    if (ev.recovery_requested) {
      // Cleared before the check, so a request made without an open archive is dropped and not
      // tried again on each frame.
      ev.recovery_requested = false;
      if (archive_file_open(context)) {
        ev.recovery_window_open = true;
        host.focus_child(kRecoveryWindowKey);
        if (!f.running && !f.last_result) start(ctx);
      }
    }
    // Several answers may arrive in one frame; each sets the same status line, so the last one
    // taken is the one that stays.
    if (auto s = drain_recovery(f, sink())) set_status(ctx.state, context, *s);
    if (auto s = drain_save(f, sink())) set_status(ctx.state, context, *s);
    if (auto s = drain_export(f, sink())) set_status(ctx.state, context, *s);
    // Progress changes without any input, so frames are asked for: about 30 a second with the
    // window open, 4 a second when it is closed.
    if (f.running) ctx.request_repaint(std::chrono::milliseconds(ev.recovery_window_open ? 33 : 250));
  });

  registry.add_hook(shell::FrameStep::Windows, shell::kDataRecoveryWindowRank, "recovery", [&f, &context, &host, dialogs,
                                                                sink](shell::FrameContext& ctx) {
    browser::OpenEvidence& ev = context.store();
    if (!ev.recovery_window_open) return;
    // With a folder of loose messages open there is nothing to recover.
    if (ctx.state.evidence_kind == shell::EvidenceKind::LooseFolder) return;
    const ui::ThemePalette p = ui::theme_palette(ui_theme(ctx.state.theme));
    // Filled in while the page is drawn and acted on after show_child returns, so runs, saves and
    // exports are not started in the middle of drawing.
    PageIntents in;
    const bool closed = host.show_child(kRecoveryWindowKey, std::string(uicore::translate("Halvoren · Data Recovery")),
                                        {1440, 900, ui::ChildMinimum{900, 560}}, {12, 12, 10, 10},
                                        [&](const ui::ChildFrame&) { in = draw_recovery_page(p, f); });
    apply_table_intents(f, in);
    // Closing only hides the window; a run goes on and its result is still taken by the other
    // hook.
    if (closed || in.close) ev.recovery_window_open = false;
    if (in.run || in.rescan || in.full_rescan) {
      if (in.rescan || in.full_rescan) f.last_result.reset();
      // StartInput has no field for this, so the flag has to be on the feature before the start is
      // called.
      if (in.full_rescan) f.full_rescan_requested = true;
      if (auto refused = start_deleted_recovery(f, start_input(context, ctx.jobs, sink())))
        set_status(ctx.state, context, *refused);
    }
    // Only starts the job; its answer arrives through drain_save in a later frame. The page
    // supplies the byte range, and the dialogs may be null.
    if (in.save) start_save_raw_bytes(f, ctx.jobs, dialogs ? dialogs() : nullptr, in.save->offset, in.save->size,
                                      [] { ui::GuiHost::wake(); });
    if (in.export_csv)
      if (auto s = start_export_csv(f, ctx.jobs, dialogs ? dialogs() : nullptr, [] { ui::GuiHost::wake(); }))
        set_status(ctx.state, context, *s);
    if (in.copy) {
      ui::set_clipboard_text(*in.copy);
      set_status(ctx.state, context,
                 uicore::LocalText::key(uicore::translatable("Recovered-item details copied to clipboard.")));
    }
    // Asked here as well, since the run may have been started by this hook's own intents.
    if (f.running) ctx.request_repaint(std::chrono::milliseconds(33));
  });

  // The Findings hub's card: the carved items of the last run.
  shell::FindingsCardSpec card;
  card.feature = "recovery";
  card.section = std::string(uicore::translatable("DATA RECOVERY"));
  card.window_key = kRecoveryWindowKey;
  card.cards = [&f](const shell::AppState&) {
    shell::FindingsCard c;
    c.title = std::string(uicore::translatable("Carved deleted-item fragments"));
    // Diagnostic entries are not recovered fragments, so they are taken off: 12 items with 2
    // diagnostics show 10. Without a result the value is left unset, which differs from a run that
    // found none.
    if (f.last_result) c.value = f.last_result->items.size() - recovery::diagnostic_count(*f.last_result);
    return std::vector<shell::FindingsCard>{c};
  };
  // Unlike the rail entry, this only opens the window and starts no run.
  card.open = [&context](shell::FrameContext& ctx, std::size_t) {
    if (!archive_file_open(context)) {
      set_status(ctx.state, context,
                 uicore::LocalText::key(uicore::translatable("Open a PST or OST first to recover deleted items.")));
      return;
    }
    context.store().recovery_window_open = true;
  };
  registry.add_findings_card(std::move(card));

  // Other evidence: the run of the old one is cancelled and its result goes.
  registry.on_evidence_opened([&f](const shell::EvidenceEvent&) { evidence_closed(f); });
  // Closing needs its own handler, because it may not be followed by another opening, and the run
  // would otherwise go on holding the old file.
  registry.on_evidence_closed([&f](const shell::EvidenceEvent&) { evidence_closed(f); });
}

}  // namespace halvoren::recovery_feature
