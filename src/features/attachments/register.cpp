/*
 * Wires the attachments feature into the shell at start-up. One AttachmentsState, kept by the
 * registry, is shared by the callbacks: the reading pane queues requests in it, the
 * RequestsAndJobs hook passes it on to the flow code, and the Windows hooks draw whatever safe
 * view, PDF check or extraction it holds. Escape rows and the evidence-closed handler change that
 * same state, and the windows follow from it.
 */
#include "src/features/attachments/register.hpp"

#include <utility>

#include "lib/ui/palette.hpp"
#include "lib/uicore/translate.hpp"
#include "src/feature_links/extraction_links.hpp"
#include "src/features/attachments/core/attachments_flow.hpp"
#include "src/features/attachments/core/threat_line.hpp"
#include "src/features/attachments/view/extraction_window.hpp"
#include "src/features/attachments/view/pdf_check_window.hpp"
#include "src/features/attachments/view/safe_view.hpp"
#include "src/shell/frame_logic.hpp"
#include "src/threat_findings/results_view.hpp"

namespace halvoren::attachments_feature {

namespace {

namespace fs = std::filesystem;
using reading_pane::AttachmentRequest;
using uicore::translatable;

// The shell and the ui library each have their own ThemeChoice, so the value is mapped by hand;
// whatever is not Dark becomes Light.
ui::ThemePalette palette_of(const shell::AppState& s) {
  return ui::theme_palette(s.theme == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light);
}

}  // namespace

// The callbacks registered here keep references to registry, host and context, so all three must
// outlive the last frame. dialogs and custody are copied into the callbacks and called later, not
// during registration.
void register_attachments_feature(shell::FeatureRegistry& registry, ui::GuiHost& host,
                                  evidence::EvidenceContext& context,
                                  std::function<std::shared_ptr<platform::FileDialogs>()> dialogs,
                                  std::function<evidence::CustodySink*()> custody) {
  // Captured by reference in most lambdas below, so the kept object must stay at one address while
  // they can run.
  AttachmentsState& f = registry.keep<AttachmentsState>();
  f.wake = [] { ui::GuiHost::wake(); };
  // The bulk extraction, for the export.
  auto& links = registry.keep<feature_links::ExtractionLinks>();
  // Jobs, context and sink come from the caller here; the custody parameter is a sink pointer and
  // hides the outer function of the same name.
  links.start = [&f](shell::JobBoard& jobs, evidence::EvidenceContext& ctx, const fs::path& dir,
                     evidence::CustodySink* custody, std::string* error, ExtractionRequest request) {
    return start_attachment_extraction(f, jobs, ctx, dir, custody, error, std::move(request));
  };
  links.shown = [&f] { return extraction_shown(f); };
  reading_pane::AttachmentActions& actions = registry.keep<reading_pane::AttachmentActions>();
  // Only queues the request. The work waits for the RequestsAndJobs hook, so a click handled while
  // the pane is drawn does not start it there.
  actions.request = [&f](AttachmentRequest r) { f.requests.push_back(std::move(r)); };
  // Pictures for the preview column, decoded on the viewer's job through a
  // source of that job's own.
  actions.picture_decoder = [&context](std::uint64_t message, std::size_t index, std::string name,
                                       std::uint64_t size) { return picture_job(context, message, index, std::move(name), size); };
  // The threat scan's results, when that feature is in the program (looked
  // up when asked: it may register after this one).
  actions.threat_summary = [&registry](std::uint64_t message, std::optional<std::uint32_t> attachment_id,
                                       std::string_view name) -> std::optional<reading_pane::ThreatLine> {
    const auto* view = registry.find<threat_findings::ThreatResultsView>();
    // The view may exist with no function set; both cases mean no line, and null results end the
    // same way inside attachment_threat_summary.
    if (!view || !view->current) return std::nullopt;
    // This local shared pointer keeps the results alive while the raw pointer is in use below.
    const auto results = view->current();
    // Findings are matched by 32-bit node ids, so the 64-bit message number is narrowed for the
    // call.
    return attachment_threat_summary(results.get(), static_cast<std::uint32_t>(message), attachment_id, name);
  };
  actions.outcome = [&f](std::uint64_t generation, std::uint64_t message) -> std::string {
    // Both numbers must match. An outcome kept for generation 3, message 7 gives an empty string
    // when asked for generation 4, message 7.
    if (f.outcome_generation != generation || f.outcome_message != message) return {};
    return f.outcome.text();
  };
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 40, "attachments",
                    [&f, &actions, &context, dialogs, custody](shell::FrameContext& ctx) {
                      // The PDF check is given the same threat_summary function the pane uses, so
                      // both describe a file in the same words.
                      take_requests_and_jobs(f, ctx, context, dialogs, custody, actions.threat_summary);
                    });
  // The safe view in a window of its own; a closed one is discarded with
  // its payload.
  registry.add_hook(shell::FrameStep::Windows, 20, "attachments", [&f, &host](shell::FrameContext& ctx) {
    if (!f.safe_view) return;
    if (f.safe_view->open) {
      const ui::ThemePalette p = palette_of(ctx.state);
      // The draw callback borrows the palette and the safe view by reference, so neither may go
      // away before show_child returns; that is why closing is only noted here and acted on at the
      // end of the hook.
      const bool closed = host.show_child("safe_view", std::string(uicore::translate(kSafeViewTitle)),
                                          {900, 700, ui::ChildMinimum{620, 400}}, {18, 18, 14, 14},
                                          [&](const ui::ChildFrame&) { show_safe_view(p, *f.safe_view); });
      // Asked for after show_child, so the host already knows the window, and cleared at once:
      // left set, it would pull the focus back on every frame.
      if (f.focus_safe_view) {
        host.focus_child("safe_view");
        f.focus_safe_view = false;
      }
      if (closed) f.safe_view->open = false;
    }
    // Stands outside the branch above so that it serves both ways of closing: the window closed in
    // this frame, and open cleared earlier by Escape.
    if (!f.safe_view->open) f.safe_view.reset();
  });
  // The PDF handler check over the main window while one is pending.
  registry.add_hook(shell::FrameStep::Windows, 22, "attachments", [&f, custody](shell::FrameContext& ctx) {
    if (!f.pdf_check) return;
    const PdfCheckChoice choice = pdf_handler_check_window(palette_of(ctx.state), f.pdf_check->check);
    // Called on every frame while a check is pending, whatever the choice was. With no custody
    // function set, the sink passed is null.
    answer_pdf_check(f, ctx, choice, custody ? custody() : nullptr);
  });
  // The Extract Attachments window while a job exists (and was not closed).
  registry.add_hook(shell::FrameStep::Windows, 21, "attachments", [&f, &host](shell::FrameContext& ctx) {
    // A hidden extraction keeps its state; only the window is left out.
    if (!f.extraction || f.extraction->hidden) return;
    const ui::ThemePalette p = palette_of(ctx.state);
    const bool closed = host.show_child("extract_attachments_modal", std::string(uicore::translate(kExtractTitle)),
                                        {560, 420}, {18, 18, 14, 14},
                                        [&](const ui::ChildFrame&) { show_extraction_progress(p, f.extraction->progress); });
    if (f.focus_extraction) {
      host.focus_child("extract_attachments_modal");
      f.focus_extraction = false;
    }
    // Unlike the safe view, the extraction is not dropped here. The request is left in its
    // progress, and the window is drawn until the state is hidden or gone.
    if (closed) f.extraction->progress.close_requested = true;
  });
  // EXTRACT ATTACHMENTS: a folder, then every attachment of the evidence.
  shell::RailEntrySpec e;
  e.id = "extract_attachments";
  // Registration happens once but the language can change later, so the text goes through
  // translatable, not through translate as the window titles do on each draw.
  e.label = std::string(translatable("EXTRACT ATTACHMENTS"));
  e.icon = 0xE39A;
  e.order = e.command_order = 60;
  e.enabled = [](const shell::RailStatus& s) { return s.any_evidence(); };
  e.hover = [](const shell::RailStatus&) {
    return std::string(translatable("Every attachment of the evidence into a folder you choose: numbered files, each "
                                    "hashed, with a manifest and its SHA-256. Logged to chain of custody."));
  };
  e.activate = [&f, dialogs](shell::FrameContext& ctx) { open_extract_dialog(f, ctx, dialogs); };
  registry.add_rail_entry(std::move(e));
  // Escape discards a pending PDF check before anything else closes.
  registry.add_escape_row({kPdfCheckEscapeRow, "attachments", [&f](const shell::AppState&) { return f.pdf_check.has_value(); },
                           [&f](shell::AppState&) { f.pdf_check.reset(); }});
  // Applies only while the view is open, so a view already closing does not use up a second
  // Escape.
  registry.add_escape_row({kSafeViewEscapeRow, "attachments",
                           [&f](const shell::AppState&) { return f.safe_view && f.safe_view->open; },
                           [&f](shell::AppState&) {
                             // Clears the flag instead of resetting the view; the Windows hook
                             // then discards it on its next run.
                             if (f.safe_view) f.safe_view->open = false;
                           }});
  // Evidence that closes takes its windows and waits with it (the board
  // cancels its jobs).
  registry.on_evidence_closed([&f](const shell::EvidenceEvent&) { forget_evidence(f); });
  registry.add_forensic_note(
      {40, std::string(translatable("Attachments never run")),
       std::string(translatable("Attachments are saved byte for byte with their SHA-256 in the custody log, and "
                                "previewed in a safe view that never hands them to another program.")),
       "attachments"});
}

}  // namespace halvoren::attachments_feature
