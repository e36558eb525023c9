/*
 * Connects the export feature's state to the shell. One ExportFeature, held by the registry, is
 * shared by every callback registered here: the rail entry and folder menu items only set state in
 * it, a job hook polls dialogs and drains results into it, and a window hook draws from it and
 * acts on the answers. Work therefore passes from a click to a later frame through fields such as
 * page_open and confirmation, not by direct calls. Closing the evidence clears those two fields.
 */
#include "src/features/export/register.hpp"

#include <chrono>
#include <utility>

#include "lib/platform/output_guard.hpp"
#include "lib/ui/palette.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/context/examined.hpp"
#include "src/features/export/view/export_page.hpp"

namespace halvoren::export_feature {

namespace {

using evidence::under_examination;
using uicore::translatable;

constexpr std::string_view kFeature = "export";

// Any theme choice other than Dark gives the light palette.
ui::ThemePalette palette_of(const shell::AppState& s) {
  return ui::theme_palette(s.theme == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light);
}

}  // namespace

// The callbacks keep references to registry, host and context, so all three must outlive the last
// call to them. The custody and dialogs functions are copied into the callbacks instead.
void register_export_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                             std::function<evidence::CustodySink*()> custody,
                             std::function<std::shared_ptr<platform::FileDialogs>()> dialogs) {
  ExportFeature& f = registry.keep<ExportFeature>();
  f.wake = [] { ui::GuiHost::wake(); };
  // Calling an empty std::function would throw, so a missing custody provider becomes a null sink.
  // The provider is asked again at each use, so a sink that changes between frames is picked up.
  const auto sink = [custody] { return custody ? custody() : nullptr; };

  shell::RailEntrySpec e;
  e.id = "export";
  e.label = std::string(translatable("EXPORT"));
  e.icon = 0xEAF0;
  e.order = 59;
  e.command_order = 11;
  e.shortcut = shell::Shortcut{'e', false};
  e.shortcut_help = std::string(translatable("Export."));
  e.enabled = [](const shell::RailStatus& s) { return s.any_evidence(); };
  e.hover = [](const shell::RailStatus&) {
    return std::string(translatable("Export the ticked folders as one PST or MBOX, or as EML or MSG files, with their "
                                    "hash report; or extract their attachments with a manifest."));
  };
  e.activate = [&f, &registry, &context](shell::FrameContext& ctx) { open_export_page(f, registry, ctx, context); };
  registry.add_rail_entry(std::move(e));

  // The folder pane's menu: each item posts its confirmation.
  const auto post = [&f, &context](PendingConfirmation::Kind kind) {
    // The folder arrives as an index and is checked against the store at the moment of the click.
    // With 5 folders, index 7 gives an empty name and a count of 0 instead of an out-of-range
    // read; a folder whose count is unknown also shows 0.
    return [&f, &context, kind](shell::FrameContext&, std::size_t folder) {
      const auto& folders = context.store().folders;
      PendingConfirmation c;
      c.kind = kind;
      c.folder = folder;
      c.folder_name = folder < folders.size() ? folders[folder].name : std::string();
      c.message_count = folder < folders.size() ? folders[folder].message_count.value_or(0) : 0;
      // Replaces a confirmation that is still waiting, so one at most is pending. Nothing is
      // exported until the window hook gets the answer.
      f.confirmation = c;
      f.focus_confirm = true;
    };
  };
  registry.add_folder_menu_item({"export_folder", std::string(translatable("Export this folder…")), 10,
                                 std::string(kFeature), post(PendingConfirmation::Kind::ExportFolder)});
  registry.add_folder_menu_item({"extract_attachments", std::string(translatable("Extract attachments…")), 20,
                                 std::string(kFeature), post(PendingConfirmation::Kind::ExtractAttachments)});

  registry.add_hook(shell::FrameStep::RequestsAndJobs, 45, std::string(kFeature),
                    [&f, &registry, &context, sink](shell::FrameContext& ctx) {
                      // These three calls run whether or not the page is open, because the page
                      // closes when an export starts and the job's results still have to be
                      // collected.
                      poll_export_dialogs(f, registry, ctx, context, sink());
                      drain_export_job(f, registry, ctx, context, sink());
                      drain_loose_copy(f, ctx, sink());
                      if (f.page_open) {
                        build_export_rows(f, ctx.state, context);
                        // Empty rows alone do not close the page: an open store without folders,
                        // or a loose folder on show, keeps it up.
                        if (f.rows.empty() && !context.store_open() && !loose_folder_on_show(ctx.state, context))
                          f.page_open = false;  // the evidence went
                        f.options.marked_count = export_marked_count(context);
                        f.options.export_running = export_running(f, registry);
                      }
                    });

  registry.add_hook(shell::FrameStep::Windows, 30, std::string(kFeature),
                    [&f, &registry, &host, &context, sink, dialogs](shell::FrameContext& ctx) {
                      const ui::ThemePalette p = palette_of(ctx.state);
                      if (f.page_open) {
                        std::optional<std::string> refused;
                        // Checked again on each frame the page is open, so the refusal follows a
                        // change of destination or evidence. With no destination chosen, refused
                        // stays empty.
                        if (f.options.destination) {
                          if (auto ok = platform::check_output_path(*f.options.destination, under_examination(context)); !ok)
                            refused = ok.error();
                        }
                        ExportPageAction action;
                        // The title is translated on each call, so it follows a change of
                        // language, while the id "export_modal" stays fixed for focus_child.
                        const bool closed = host.show_child(
                            "export_modal", std::string(uicore::translate(kExportTitle)), {900, 620}, {20, 20, 16, 16},
                            [&](const ui::ChildFrame&) { action = show_export_page(p, f.options, f.rows, refused); });
                        // A one-time request: left set, it would pull the focus back to this
                        // window on every frame.
                        if (f.focus_page) {
                          host.focus_child("export_modal");
                          f.focus_page = false;
                        }
                        // Closing the window wins over a button pressed in the same frame, so no
                        // export starts then.
                        if (closed) {
                          f.page_open = false;
                        } else if (action.kind == ExportPageAction::Kind::Close) {
                          f.page_open = false;
                        } else if (action.kind == ExportPageAction::Kind::ChooseDestination) {
                          ask_export_destination(f, ctx, action.suggested_name, action.extension, dialogs);
                        } else if (action.kind == ExportPageAction::Kind::StartExport) {
                          // Cleared before the call, so the page also goes away when the export is
                          // refused, as MBOX is for loose messages.
                          f.page_open = false;
                          start_page_export(f, registry, ctx, context, sink());
                        }
                        // Asks for another frame in 250 ms, about four a second, so the page is
                        // refreshed without input.
                        ctx.request_repaint(std::chrono::milliseconds(250));
                      }
                      if (f.confirmation) {
                        // The window draws from a copy, because apply_confirm_interaction works on
                        // f.confirmation itself and can empty it.
                        const PendingConfirmation copy = *f.confirmation;
                        ConfirmInteraction in;
                        const bool closed =
                            host.show_child("confirm_operation_modal", std::string(uicore::translate(kConfirmTitle)),
                                            {560, 360}, {20, 20, 16, 16},
                                            [&](const ui::ChildFrame&) { show_export_confirm(p, copy, in); });
                        if (f.focus_confirm) {
                          host.focus_child("confirm_operation_modal");
                          f.focus_confirm = false;
                        }
                        // Closing the window is passed on as part of the interaction, so one
                        // function decides the outcome for it and for the buttons.
                        if (closed) in.closed = true;
                        if (auto go = apply_confirm_interaction(f.confirmation, in)) proceed_confirmed(f, ctx, *go, context, dialogs);
                      }
                      // The running export: its progress and Cancel.
                      if (f.running && f.running->generation == context.generation()) {
                        const bool closed = host.show_child(
                            "export_progress_modal", std::string(uicore::translate("Halvoren · Exporting")), {480, 170},
                            {20, 20, 16, 16}, [&](const ui::ChildFrame&) {
                              // This only signals the job to stop; f.running stays set until the
                              // job has ended and been drained.
                              if (show_export_progress(p, ctx.state.status_text.text())) f.running->job.cancel.cancel();
                            });
                        // Closing the progress window cancels the export; it does not hide it.
                        if (closed && f.running) f.running->job.cancel.cancel();
                      }
                    });

  registry.add_escape_row({kExportPageEscapeRow, std::string(kFeature), [&f](const shell::AppState&) { return f.page_open; },
                           [&f](shell::AppState&) { f.page_open = false; }});
  // Escape drops the pending question without proceeding. No row is added here for the progress
  // window, so these rows never cancel a running export.
  registry.add_escape_row({kConfirmEscapeRow, std::string(kFeature),
                           [&f](const shell::AppState&) { return f.confirmation.has_value(); },
                           [&f](shell::AppState&) { f.confirmation.reset(); }});
  // The confirmation holds a folder index into the store being closed, so it must not survive into
  // the next one. A running job is not cancelled here.
  registry.on_evidence_closed([&f](const shell::EvidenceEvent&) {
    f.page_open = false;
    f.confirmation.reset();
  });
  registry.add_forensic_note(
      {45, std::string(translatable("Exports are new files")),
       std::string(translatable("An export only reads the evidence: every output is a new file with its SHA-256 in a "
                                "side report and in the custody log, and a destination inside the evidence is refused.")),
       std::string(kFeature)});
}

}  // namespace halvoren::export_feature
