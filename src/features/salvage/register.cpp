/*
 * Connects the salvage job and its two central-area views to the shell. The views only return
 * intents: the registered callbacks turn them into calls that start a rebuild, stop its sweep or
 * save an attachment. A frame hook then drains what those jobs produce into the status line, the
 * error text and the evidence kind. One SalvageFeature, kept by the registry and captured by
 * reference, carries the state between them, and its `rx` is set while a rebuild is being drained.
 * Opening or closing evidence clears that state.
 */
#include "src/features/salvage/register.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lib/ui/frame_queries.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/ui/palette.hpp"
#include "lib/uicore/translate.hpp"
#include "lib/uicore/timezone.hpp"
#include "src/features/salvage/view/damaged_view.hpp"
#include "src/features/salvage/view/reconstructed_viewer.hpp"
#include "src/features/salvage/view/salvage_status.hpp"

namespace halvoren::salvage_feature {

namespace {

// The open evidence is a damaged Unicode PST that salvage can rebuild and
// no rebuilt archive of it is shown yet.
bool shows_damaged_view(const shell::AppState& s, const evidence::EvidenceContext& context, const SalvageFeature& f) {
  // The `salvage_candidate` test matters beyond the choice of view: the draw callback dereferences
  // it without looking again. `!f.archive` makes this view give way once a rebuild is installed.
  const browser::OpenEvidence& ev = context.store();
  return s.evidence_kind == shell::EvidenceKind::None && ev.state == browser::PstOpenState::SalvageCandidate &&
         ev.salvage_candidate && ev.file && !f.archive;
}

// The values are passed by position, so their order must follow DamagedHeader. Neighbouring values
// of the same type could be swapped without the compiler noticing.
DamagedHeader header_of(const browser::SalvageCandidateData& d) {
  return {d.header_file_eof, d.disk_size, d.crypt_method, d.truncated, d.nbt_in_file, d.bbt_in_file, d.checksum_matches};
}

}  // namespace

void register_salvage_feature(shell::FeatureRegistry& registry, std::function<evidence::CustodySink*()> custody,
                              evidence::EvidenceContext* context,
                              std::function<std::shared_ptr<platform::FileDialogs>()> dialogs) {
  // The callbacks below hold this reference after the function has returned, so they depend on the
  // registry keeping the object in place.
  SalvageFeature& feature = registry.keep<SalvageFeature>();
  // The status line before the job's progress took it: a job that ends
  // without a result gives it back.
  auto before = std::make_shared<std::optional<uicore::LocalText>>();
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 0, "salvage",
                    [&feature, before, custody](shell::FrameContext& ctx) {
                      // Drained ahead of the `rx` test because an attachment is saved from a
                      // finished archive, when no rebuild is running. `custody` is asked for the
                      // sink at each drain, and an empty function yields a null sink.
                      if (auto r = drain_attachment_save(feature, custody ? custody() : nullptr)) {
                        if (r->status) ctx.state.status_text = *r->status;
                        if (r->error) ctx.state.error_text = *r->error;
                      }
                      if (!feature.rx) return;
                      const SalvageFrame out = drain_salvage_frame(feature, custody ? custody() : nullptr);
                      if (out.running) {
                        if (const std::string text = salvage_progress_text(feature); !text.empty()) {
                          // Saved on the first frame with progress text only. Without the test the
                          // next frame would store the progress text itself: "Ready" is kept, then
                          // "Step 1" is shown and must not replace it.
                          if (!*before) *before = ctx.state.status_text;
                          ctx.state.status_text = text;
                        }
                        // Asks for another frame even without input, so that the job keeps being
                        // drained.
                        ctx.request_repaint(std::chrono::milliseconds(100));
                        return;
                      }
                      // A finished job's own status wins, then the line saved before its progress.
                      // With neither, the status line stays as it is.
                      if (out.status_text) {
                        ctx.state.status_text = *out.status_text;
                      } else if (*before) {
                        ctx.state.status_text = **before;
                      }
                      // Emptied so that the next job saves the line it finds instead of giving
                      // back this one.
                      before->reset();
                      if (out.error_text) ctx.state.error_text = *out.error_text;
                      // The rebuilt archive takes the main window.
                      if (out.installed) ctx.state.evidence_kind = shell::EvidenceKind::Reconstructed;
                    });
  // Other evidence: the rebuilt archive goes, and a job still running for
  // the old file is cancelled and no longer drained.
  auto reset = [&feature](const shell::EvidenceEvent&) {
    // The job is told to cancel while its handle still exists. Once `rx` is empty the frame hook
    // returns early, so a late result cannot reach the status line or the new evidence.
    if (feature.cancel) feature.cancel->cancel();
    feature.rx.reset();
    feature.cancel.reset();
    feature.stop_sweep.reset();
    feature.save_job.reset();
    feature.progress.step = salvage::kSalvageStageDone;
    drop_reconstructed_archive(feature);
  };
  registry.on_evidence_opened(reset);
  registry.on_evidence_closed(reset);
  // The rebuilt archive's viewer.
  registry.add_central_area(
      {30, "salvage",
       [&feature](const shell::AppState& s) {
         // Needs an archive, while shows_damaged_view needs there to be none, so the two central
         // areas never both apply.
         return feature.archive &&
                (s.salvage_viewer_active || s.evidence_kind == shell::EvidenceKind::Reconstructed);
       },
       [&feature, dialogs](shell::FrameContext& ctx, float, float) {
         const ui::ThemePalette p =
             ui::theme_palette(ctx.state.theme == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light);
         const bool keys = ui::window_focused();
         const ViewerIntents in = draw_reconstructed_archive(p, feature, keys, uicore::display_timezone_setting());
         if (in.save)
           start_attachment_save(feature, ctx.jobs, dialogs ? dialogs() : nullptr, *in.save, [] { ui::GuiHost::wake(); });
         // Keeps frames coming during a save, since the frame hook collects its result.
         if (feature.save_job) ctx.request_repaint(std::chrono::milliseconds(50));
       }});
  registry.add_key_row({70, std::string(uicore::translatable("RECONSTRUCTED ARCHIVE")), 0,
                        std::string(uicore::translatable("Ctrl + F")),
                        std::string(uicore::translatable("Search all recovered items")), "salvage"});
  registry.add_key_row({70, std::string(uicore::translatable("RECONSTRUCTED ARCHIVE")), 1,
                        std::string(uicore::translatable("Escape")),
                        std::string(uicore::translatable("Empty the search")), "salvage"});
  registry.add_key_row({70, std::string(uicore::translatable("RECONSTRUCTED ARCHIVE")), 2,
                        std::string(uicore::translatable("Up / Down")),
                        std::string(uicore::translatable("Previous / next recovered item")), "salvage"});
  registry.add_key_row({70, std::string(uicore::translatable("RECONSTRUCTED ARCHIVE")), 3,
                        std::string(uicore::translatable("Home / End")),
                        std::string(uicore::translatable("First / last recovered item")), "salvage"});
  // The hook, the reset, the viewer and the key rows are registered by now; only the damaged view
  // needs the context.
  if (!context) return;
  // The open path's texts point at the damaged-archive view now that it
  // is in the program.
  context->store().follow_ups.salvage = true;
  registry.add_central_area(
      {31, "salvage",
       [context, &feature](const shell::AppState& s) { return shows_damaged_view(s, *context, feature); },
       [context, &feature, custody](shell::FrameContext& ctx, float, float) {
         browser::OpenEvidence& ev = context->store();
         const ui::ThemePalette p =
             ui::theme_palette(ctx.state.theme == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light);
         // Dereferencing the candidate relies on shows_damaged_view having held for this frame.
         const DamagedIntents in =
             draw_damaged_archive(p, header_of(*ev.salvage_candidate), damaged_archive_name(ev.path), feature);
         if (in.reconstruct) {
           ReconstructionStart start;
           start.jobs = ctx.jobs;
           start.file = ev.file;
           start.generation = ev.generation;
           start.custody = custody ? custody() : nullptr;
           start.repaint = [] { ui::GuiHost::wake(); };
           // A returned text means the start was refused and becomes the status line. Otherwise a
           // frame is requested soon, to show the running job.
           if (auto refused = start_reconstruction(feature, start)) ctx.state.status_text = *refused;
           else ctx.request_repaint(std::chrono::milliseconds(30));
         }
         // Ends the sweep only: the job still rebuilds from what was swept so far. The evidence
         // reset differs, as it cancels the whole job and drops its result.
         if (in.cancel) stop_sweep(feature);
         if (feature.rx) ctx.request_repaint(std::chrono::milliseconds(50));  // the spinner turns
       }});
}

}  // namespace halvoren::salvage_feature
