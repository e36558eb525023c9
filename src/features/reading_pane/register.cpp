/*
 * Puts the pane's help rows, forensic notes and message saves into the shell. Registration sets
 * the file writer and a save callback that only parks a request. The frame hook then takes that
 * request, starts its dialog, polls for finished writes, records the successful ones in the
 * custody log and sets the status line. MessageActions and PendingSave are kept by the registry
 * because the callback and the hook refer to them long after registration has returned.
 */
#include "src/features/reading_pane/register.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "lib/integrity/custody_actions.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/message_view/core/message_actions.hpp"
#include "src/features/reading_pane/message_files.hpp"

namespace halvoren::reading_pane {

namespace {

// Where no output may go: the open evidence file, or the folder of loose
// messages under examination.
platform::EvidenceUnderExamination guarded_paths(const evidence::EvidenceContext& context) {
  // Without a path the guard stays empty. Otherwise just one field is set: the folder for loose
  // messages, the file for any other kind.
  platform::EvidenceUnderExamination e;
  if (!context.path()) return e;
  if (context.kind() == evidence::SourceKind::LooseFolder) e.email_folders.push_back(*context.path());
  else e.evidence_file = *context.path();
  return e;
}

// One slot between the save callback and the frame hook; a second request before the next hook run
// replaces the first.
struct PendingSave {
  std::optional<MessageSaveRequest> request;
};

void register_help(shell::FeatureRegistry& registry) {
  using uicore::translatable;
  // Copies the views into owned strings and adds the feature's tag. Rows of one section repeat its
  // rank and title.
  const auto row = [&](int section_rank, std::string_view section, int rank, std::string_view key,
                       std::string_view text) {
    registry.add_key_row(
        {section_rank, std::string(section), rank, std::string(key), std::string(text), "reading_pane"});
  };
  // The body scrolls with the list keys once F6 gave it the keyboard.
  row(20, translatable("READING"), 0, translatable("F6 to the body"),
      translatable("Then Up / Down and Page Up / Page Down scroll the message itself, with two lines of overlap so "
                   "you keep your place."));
  row(20, translatable("READING"), 10, translatable("Home / End"), translatable("Top / bottom of the message."));
  // The body's text view: a caret and a selection, copied with Ctrl + C.
  row(30, translatable("QUOTING IT INTO A REPORT"), 0, translatable("Click in the body"),
      translatable("Puts a caret in the message. TEXT view and RAW view both. The text cannot be edited - only "
                   "selected."));
  row(30, translatable("QUOTING IT INTO A REPORT"), 10, translatable("Shift + arrows"),
      translatable("Select a passage without the mouse. Shift + Home / End takes the line, Ctrl + A the whole body."));
  row(30, translatable("QUOTING IT INTO A REPORT"), 20, translatable("Ctrl + C"),
      translatable("Copy the selection. Or drag over it with the mouse, which works the same."));
  registry.add_forensic_note(
      {20, std::string(translatable("Per-message SHA-256")),
       std::string(translatable("Every selected message shows a SHA-256 of its canonical EML serialization. The same "
                                "hash appears as the per-message entry in any export report.")),
       "reading_pane"});
  registry.add_forensic_note(
      {25, std::string(translatable("Save as email file")),
       std::string(translatable("Message actions > Save as email file (.eml) writes the canonical EML: its SHA-256 is "
                                "the per-message hash shown in Evidence Details. An existing file is never replaced; "
                                "the save is logged as EXTRACT_MESSAGE.")),
       "reading_pane"});
}

}  // namespace

// The hook keeps a reference to context, which must therefore outlive it. dialogs and custody are
// called at the moment of use, and either function may be empty.
void register_reading_pane_feature(shell::FeatureRegistry& registry, evidence::EvidenceContext& context,
                                   std::function<std::shared_ptr<platform::FileDialogs>()> dialogs,
                                   std::function<evidence::CustodySink*()> custody) {
  register_help(registry);
  MessageActions& actions = registry.keep<MessageActions>();
  actions.saves.set_writer(message_file_writer());
  PendingSave& pending = registry.keep<PendingSave>();
  // Touches no job board: the hook gets that from its frame context, so the work waits for the
  // next hook run.
  actions.save = [&pending](MessageSaveRequest r) { pending.request = std::move(r); };
  // The saves asked for, their dialogs' answers, the writes that ended and
  // the status line an action left.
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 40, "reading_pane",
                    [&actions, &pending, &context, dialogs, custody](shell::FrameContext& ctx) {
                      // The exchange empties the slot before the generation is compared, so a
                      // stale request is dropped for good. One made at generation 3 is discarded
                      // once the context reports 4.
                      if (auto r = std::exchange(pending.request, std::nullopt);
                          r && r->generation == context.generation())
                        actions.saves.request(ctx.jobs, dialogs ? dialogs() : nullptr, std::move(*r),
                                              [] { ui::GuiHost::wake(); });
                      // The guard is built again on each run from the evidence open now, not from
                      // what was open when the save was asked for.
                      for (auto& done : actions.saves.poll(guarded_paths(context), context.generation(),
                                                           [] { ui::GuiHost::wake(); })) {
                        // A failed save leaves no custody entry, but its text still reaches the
                        // status line below.
                        if (!done.saved.error)
                          if (evidence::CustodySink* sink = custody ? custody() : nullptr)
                            sink->record(done.generation, integrity::kActionExtractMessage, done.saved.dst.string(),
                                         saved_message_custody_detail(done.saved));
                        ctx.state.status_text = saved_message_line(done.saved);
                      }
                      // Comes after the save results, so a status left by an action replaces a
                      // save line set in the same frame.
                      if (auto s = std::exchange(actions.pending_status, std::nullopt)) ctx.state.status_text = std::move(*s);
                      // Finished writes are noticed only by polling, so a busy save asks for
                      // another frame in 100 ms.
                      if (actions.saves.busy()) ctx.request_repaint(std::chrono::milliseconds(100));
                    });
}

}  // namespace halvoren::reading_pane
