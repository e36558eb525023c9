/*
 * Carries out what the reading pane and the extraction window ask for with attachments: saving one
 * or all, showing one in the safe view, handing a PDF to its handler, and extracting many into a
 * folder. The frame calls take_requests_and_jobs, which turns queued requests into jobs and then
 * polls the running ones without blocking. Jobs work on copied values and answer over their event
 * channels; AttachmentsState is changed on the polling side, where results become outcome text,
 * status lines and custody records. A generation number ties each request to the evidence it was
 * made for, so a request that outlived its evidence is dropped.
 */
#include "src/features/attachments/core/attachments_flow.hpp"

#include <deque>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/platform/output_guard.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/local_text.hpp"
#include "lib/uicore/translate.hpp"
#include "src/attachments/pdf_handler.hpp"
#include "src/attachments/save_names.hpp"
#include "src/evidence/attachment/attachment_content.hpp"
#include "src/evidence/context/examined.hpp"
#include "src/media/media_preview.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::attachments_feature {

namespace {

namespace fs = std::filesystem;
using evidence::under_examination;
using reading_pane::AttachmentRequest;
using reading_pane::AttachmentVerb;
using uicore::LocalText;
using uicore::translatable;

// On failure the path and the reason share the one placeholder, so "C:\out\a.txt" with "disk full"
// reads "Save failed: C:\out\a.txt: disk full".
LocalText saved_line(const SavedFile& f) {
  if (f.error) return LocalText::key(translatable("Save failed: {e}"), {{"e", f.dst.string() + ": " + *f.error}});
  return LocalText::key(translatable("Saved {p0} ({p1} bytes, sha256 {p2})"),
                        {{"p0", f.dst.string()}, {"p1", std::to_string(f.bytes)}, {"p2", f.sha256}});
}

// SAVE_ATTACHMENT with what was written, or SAVE_ATTACHMENT_FAILED with why.
void record_saved(evidence::CustodySink* sink, std::uint64_t generation, const SavedFile& f, const std::string& source) {
  // Without a sink nothing is recorded; the outcome text is set by the caller either way.
  if (!sink) return;
  using attachments::custody_detail;
  const std::string dst = f.dst.string();
  // Three shapes of record: a written file has size, hash, method, resolved name and source; a
  // failed read has just the error and destination; a later failure adds the method.
  if (!f.error) {
    sink->record(generation, integrity::kActionSaveAttachment, f.target,
                 custody_detail({{"bytes", std::to_string(f.bytes)}, {"sha256", f.sha256}, {"dst", dst},
                                 {"method", f.method}, {"resolved", f.resolved}, {"source", source}}));
  } else if (f.read_failed) {
    sink->record(generation, integrity::kActionSaveAttachmentFailed, f.target,
                 custody_detail({{"err", *f.error}, {"dst", dst}}));
  } else {
    sink->record(generation, integrity::kActionSaveAttachmentFailed, f.target,
                 custody_detail({{"err", *f.error}, {"dst", dst}, {"method", f.method}}));
  }
}

// One outcome is held at a time, stored with the generation and message it belongs to, so all
// three change together. Passing an empty LocalText clears the text, as is done once a safe view
// opens.
void set_outcome(AttachmentsState& f, std::uint64_t generation, std::uint64_t message, LocalText text) {
  f.outcome_generation = generation;
  f.outcome_message = message;
  f.outcome = std::move(text);
}

// Where a reading pane's save and safe view read the message: the open
// store or loose source, or the own source of a newer-layout OST that only
// that layout's reader opened (its panes ask for these too).
evidence::SourceOpener request_opener(const evidence::EvidenceContext& context) {
  // The result can still be empty when neither source exists, so callers test it before starting a
  // job.
  if (auto opener = context.source_opener()) return opener;
  return context.newer_ost_opener();
}

// A request of the pane: the dialog of a save, or the read of a preview.
void start_request(AttachmentsState& f, shell::FrameContext& ctx, evidence::EvidenceContext& context,
                   const std::function<std::shared_ptr<platform::FileDialogs>()>& dialogs, AttachmentRequest r) {
  // A request queued before the evidence changed carries an old generation. Its message and index
  // would point into a different store, so it is dropped without a word.
  if (!ctx.jobs || r.generation != context.generation()) return;
  // The index is used on r.names below, so it has to be in range. SaveAll names no single
  // attachment and is exempt.
  if (r.verb != AttachmentVerb::SaveAll && r.index >= r.names.size()) return;
  if (r.verb == AttachmentVerb::Inspect) {
    auto opener = request_opener(context);
    if (!opener) return;
    // The cancel has to come before the assignment below, which replaces the wait and with it the
    // handle to the old job. The old job's result is then no longer polled.
    if (f.inspect) f.inspect->job.cancel.cancel();  // the newest request wins
    const std::string name = r.names[r.index];
    const std::string evidence = context.path() ? context.path()->string() : std::string();
    // The id list may be shorter than the name list: with three names and two ids, index 2 gives a
    // name but no id.
    const std::optional<std::uint32_t> id = r.index < r.attachment_ids.size() ? r.attachment_ids[r.index] : std::nullopt;
    // The wait keeps the name, evidence path and id beside the job, because the result is handled
    // in a later frame. The lambda captures copies and not f, so the state can change while it
    // runs.
    f.inspect = InspectWait{r.generation, r.message, name, evidence, id,
                            ctx.jobs->start<InspectOutcome>(
                                "attachments", std::string(translatable("Reading an attachment for the safe view")),
                                r.generation,
                                [opener, r, name, scratch = f.scratch, wake = f.wake](auto& tx, const platform::CancelFlag& cancel) {
                                  // The source is opened inside the job, not in the frame, so a
                                  // slow open does not hold up drawing.
                                  auto source = opener();
                                  if (!source) {
                                    // A failed open travels as the error side of InspectOutcome,
                                    // the same way as a failed read, and drain shows both as
                                    // "Preview failed".
                                    tx.send(InspectOutcome(std::unexpected(evidence::evidence_error_text(source.error()))));
                                  } else {
                                    InspectOutcome out = inspect_attachment(**source, r.message, r.index, name, cancel);
                                    // Cancellation is tested again here so that a superseded
                                    // request does not go on to prepare the PDF hand-off. The
                                    // outcome then has neither pdf_check nor pdf_error.
                                    if (out && out->is_pdf && !cancel.cancelled()) {
                                      // A PDF goes to the checked hand-off: its copy and the handler.
                                      auto check = prepare_pdf_handoff(*scratch, name, out->payload, out->sha256);
                                      if (check) out->pdf_check = std::move(*check);
                                      else out->pdf_error = check.error();
                                      // The PDF path reads just pdf_check and pdf_error from here
                                      // on, so the bytes are released before the outcome is sent.
                                      out->payload = {};
                                    }
                                    tx.send(std::move(out));
                                  }
                                  // The wake follows the send, so the frame it brings about finds
                                  // the result waiting. The callback may be empty; the timed
                                  // repaint in drain then picks the result up.
                                  if (wake) wake();
                                })};
    set_outcome(f, r.generation, r.message, LocalText::key(translatable("Reading {name} for the safe view…"), {{"name", name}}));
    return;
  }
  // A save asked for while a dialog is open is dropped, not queued. Inspect requests have returned
  // above and are not held back by it.
  if (f.dialog) return;  // one dialog at a time
  auto d = dialogs ? dialogs() : nullptr;
  // Both the provider and what it returns may be empty; the request then ends without a dialog or
  // an outcome.
  if (!d) return;
  const bool all = r.verb == AttachmentVerb::SaveAll;
  const std::string title = all ? std::string(uicore::translate("Choose a folder for the attachments"))
                                : std::string(uicore::translate("Save attachment"));
  // A name the file system takes (the dialog refuses a longer one).
  const std::string suggested = all ? std::string() : uicore::fit_file_name(uicore::sanitize_file_name(r.names[r.index]));
  // The dialog texts are translated here, in the frame, and the job receives finished strings.
  const std::string filter = std::string(uicore::translate("All files"));
  // The request is stored beside the job because the answer holds no more than a path. drain needs
  // the request back to know which message and attachment the path is for.
  f.dialog = DialogWait{r, ctx.jobs->start<DialogAnswer>(
                               "attachments", std::string(translatable("Save dialog")), 0,
                               [d, all, title, suggested, filter, wake = f.wake](auto& tx, const platform::CancelFlag&) {
                                 // Saving all asks for a folder and saving one asks for a file
                                 // name, but both come back as the same DialogAnswer: an error, a
                                 // path, or no path.
                                 tx.send(all ? d->pick_folder(title) : d->save_file(title, suggested, filter, {"*"}));
                                 if (wake) wake();
                               })};
}

// The examiner chose where: the save runs on a job.
void start_save(AttachmentsState& f, shell::FrameContext& ctx, evidence::EvidenceContext& context,
                const AttachmentRequest& r, const fs::path& where) {
  // The dialog may have been open for long, so the generation is compared again; a path chosen for
  // earlier evidence must not receive attachments of the present one.
  if (r.generation != context.generation()) return;
  auto opener = request_opener(context);
  if (!opener) return;
  const bool all = r.verb == AttachmentVerb::SaveAll;
  // The chosen path is checked against the evidence under examination before the job starts, so a
  // refused path leads to an outcome text and no write.
  if (auto ok = platform::check_output_path(where, under_examination(context)); !ok) {
    set_outcome(f, r.generation, r.message,
                LocalText::key(translatable("Save failed: {e}"), {}, {{"e", ok.error()}}));
    return;
  }
  // The path is taken now and kept with the wait, since the context may hold other evidence by the
  // time the record is written.
  const std::string source = context.path() ? context.path()->string() : std::string();
  // Saves are a list, unlike the single dialog and the single inspection: a new save neither
  // cancels nor waits for one already running.
  f.saves.push_back(SaveWait{r.generation, r.message, source,
                             ctx.jobs->start<SaveOutcome>(
                                 "attachments", std::string(all ? translatable("Saving attachments") : translatable("Saving an attachment")),
                                 r.generation,
                                 [opener, r, where, all, wake = f.wake](auto& tx, const platform::CancelFlag& cancel) {
                                   SaveOutcome out;
                                   auto src = opener();
                                   if (!src) {
                                     // A source that will not open is reported as an ordinary
                                     // failed file, so drain records and shows it like the others.
                                     // Saving all has no single target, so its name stays empty;
                                     // read_failed selects the record without a method.
                                     SavedFile failed;
                                     failed.target = all ? std::string() : r.names[r.index];
                                     failed.dst = where;
                                     failed.error = evidence::evidence_error_text(src.error());
                                     failed.read_failed = true;
                                     out.files.push_back(std::move(failed));
                                   } else if (all) {
                                     out.files = save_all_attachments(**src, r.message, r.names, where, cancel);
                                   } else {
                                     // The single save is wrapped in a list of one, which lets
                                     // drain treat both kinds alike.
                                     out.files.push_back(save_attachment(**src, r.message, r.index, r.names[r.index], where, cancel));
                                   }
                                   tx.send(std::move(out));
                                   if (wake) wake();
                                 })});
  set_outcome(f, r.generation, r.message, LocalText::key(translatable("Saving…")));
}

// A PDF's copy is written and its handler known: a trusted handler opens it
// at once; any other waits for the examiner in the check window.
void receive_pdf(AttachmentsState& f, shell::FrameContext& ctx, const InspectWait& w, Inspection& in,
                 evidence::CustodySink* sink, const ThreatSummaryFn& threat_summary) {
  // Clears the "Reading…" line first. Whatever goes wrong from here is told in the status line
  // instead.
  set_outcome(f, w.generation, w.message, LocalText());
  if (in.pdf_error) {
    ctx.state.status_text = LocalText::key(translatable("PDF inspect failed: {e}"), {{"e", *in.pdf_error}});
    return;
  }
  // Neither an error nor a check means the job was cancelled before the hand-off was prepared;
  // there is nothing to open.
  if (!in.pdf_check) return;
  PdfHandlerCheck& check = *in.pdf_check;
  // A handler without is_trusted is not started here. The check is parked in f.pdf_check until
  // answer_pdf_check receives a choice, and a later one takes its place.
  if (!check.handler.is_trusted) {
    // What the threat scan said of this attachment, as the check window shows it.
    if (threat_summary)
      if (auto line = threat_summary(w.message, w.attachment_id, w.name)) {
        check.threat_summary = std::move(line->text);
        check.threat_is_serious = line->flagged;
      }
    f.pdf_check = PendingPdfCheck{w.generation, std::move(check)};
    return;
  }
  // An unknown handler path is recorded as an empty string.
  const std::string exe = check.handler.exe_path ? check.handler.exe_path->string() : std::string();
  // The custody record below is written after the open has succeeded; a failure leaves a status
  // line and no record of an opening.
  if (auto opened = attachments::open_pdf_externally(check.pdf_path); !opened) {
    ctx.state.status_text = LocalText::key(translatable("Could not open the PDF: {e}"), {{"e", opened.error()}});
    return;
  }
  if (sink)
    sink->record(w.generation, integrity::kActionOpenPdfInHalvorenPdfViewer, w.name,
                 attachments::custody_detail({{"exe", exe}, {"sha256", check.sha256}, {"source", w.source}}));
}

}  // namespace

// The examiner's choice in the check window.
void answer_pdf_check(AttachmentsState& f, shell::FrameContext& ctx, PdfCheckChoice choice, evidence::CustodySink* sink) {
  // Undecided keeps the pending check, so this can be called each frame while the window is still
  // waiting for an answer.
  if (!f.pdf_check || choice == PdfCheckChoice::Undecided) return;
  // The check is moved out and cleared before it is acted on, so one answer opens the PDF at most
  // once, even if the opening fails.
  const PendingPdfCheck pending = std::move(*f.pdf_check);
  f.pdf_check.reset();
  // A choice other than OpenAnyway ends the matter: the check is already gone, and nothing is
  // opened or recorded.
  if (choice != PdfCheckChoice::OpenAnyway) return;
  const PdfHandlerCheck& check = pending.check;
  if (auto opened = attachments::open_pdf_externally(check.pdf_path); !opened) {
    ctx.state.status_text = LocalText::key(translatable("Could not open the PDF: {e}"), {{"e", opened.error()}});
    return;
  }
  const std::string exe = check.handler.exe_path ? check.handler.exe_path->string() : std::string();
  if (sink)
    sink->record(pending.generation, integrity::kActionOpenPdfInNonhalvorenHandler, check.pdf_path.string(),
                 attachments::custody_detail({{"exe", exe}}));
}

namespace {

// Polls the dialog, then the saves, then the inspection. The order lets a save started from a
// dialog answer be polled in the same frame.
void drain(AttachmentsState& f, shell::FrameContext& ctx, evidence::EvidenceContext& context,
           const std::function<evidence::CustodySink*()>& custody, const ThreatSummaryFn& threat_summary) {
  if (f.dialog) {
    // try_recv has three results: a value, a closed channel, or neither, which means the job is
    // still at work and the wait stays.
    auto r = f.dialog->job.events.try_recv();
    if (r.has_value()) {
      // Copied out because the reset on the next line destroys the wait that owns it.
      const AttachmentRequest req = f.dialog->request;
      f.dialog.reset();
      if (auto* answer = std::get_if<DialogAnswer>(&*r.value)) {
        // An error is shown as a failed save. An answer that holds no path means no place was
        // chosen, and then nothing is started or said.
        if (!*answer)
          set_outcome(f, req.generation, req.message, LocalText::key(translatable("Save failed: {e}"), {{"e", answer->error()}}));
        else if (answer->value())
          start_save(f, ctx, context, req, *answer->value());
      }
    } else if (r.closed()) {
      f.dialog.reset();
    }
  }
  // The index moves on just for a save still running, because erasing shifts the rest down. With
  // A, B and C where B is done, erasing index 1 puts C there, and the next pass looks at it.
  for (std::size_t i = 0; i < f.saves.size();) {
    SaveWait& w = f.saves[i];
    auto r = w.job.events.try_recv();
    if (!r.has_value() && !r.closed()) {
      ++i;
      continue;
    }
    if (r.has_value()) {
      if (auto* out = std::get_if<SaveOutcome>(&*r.value)) {
        LocalText lines;
        // Files are recorded one by one while their lines are joined into a single outcome. The
        // first line starts the text, so no newline stands in front of it.
        for (std::size_t k = 0; k < out->files.size(); ++k) {
          record_saved(custody ? custody() : nullptr, w.generation, out->files[k], w.source);
          lines = k == 0 ? saved_line(out->files[k]) : lines.then("\n", saved_line(out->files[k]));
        }
        // A save of all attachments can return an empty list; without this the outcome would be
        // blank.
        if (out->files.empty()) lines = LocalText::key(translatable("Nothing was saved."));
        set_outcome(f, w.generation, w.message, lines);
      } else if (auto* failed = std::get_if<platform::JobFailed>(&*r.value)) {
        set_outcome(f, w.generation, w.message, LocalText::key(translatable("Save failed: {e}"), {{"e", failed->text}}));
      }
    }
    f.saves.erase(f.saves.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (f.inspect) {
    auto r = f.inspect->job.events.try_recv();
    if (r.has_value()) {
      // The wait is moved to a local before the reset, so its name, id and source stay usable
      // while the result is handled.
      const InspectWait w = std::move(*f.inspect);
      f.inspect.reset();
      // The tests go from outside in: the value is an InspectOutcome, it holds an inspection, and
      // that is a PDF. The branches below reuse out, so the last of them to test it knows that it
      // holds an error.
      if (auto* out = std::get_if<InspectOutcome>(&*r.value); out && *out && (*out)->is_pdf) {
        receive_pdf(f, ctx, w, **out, custody ? custody() : nullptr, threat_summary);
      } else if (out && *out) {
        Inspection& in = **out;
        // The record has to be made before the moves below, since it reads the payload size and
        // the hash that SafeViewState takes over.
        if (evidence::CustodySink* sink = custody ? custody() : nullptr)
          sink->record(w.generation, integrity::kActionOpenSafeView, w.name,
                       attachments::custody_detail({{"bytes", std::to_string(in.payload.size())}, {"sha256", in.sha256},
                                                    {"resolved", in.file_name}}));
        SafeViewState s;
        s.file_name = w.name;
        s.sha256_hex = std::move(in.sha256);
        s.facts = std::move(in.facts);
        s.payload = std::move(in.payload);
        f.safe_view = std::move(s);
        f.focus_safe_view = true;
        // An empty text removes the "Reading…" line now that the view itself shows the result.
        set_outcome(f, w.generation, w.message, LocalText());
      } else if (out) {
        set_outcome(f, w.generation, w.message,
                    LocalText::key(translatable("Preview failed: {e}"), {{"e", out->error()}}));
      } else if (auto* failed = std::get_if<platform::JobFailed>(&*r.value)) {
        set_outcome(f, w.generation, w.message, LocalText::key(translatable("Preview failed: {e}"), {{"e", failed->text}}));
      }
    } else if (r.closed()) {
      f.inspect.reset();
    }
  }
  // While a job is pending, a repaint is asked for every 100 ms, so results are found even without
  // a wake callback.
  if (f.dialog || !f.saves.empty() || f.inspect) ctx.request_repaint(std::chrono::milliseconds(100));
}

// Every file on disk gets its SAVE_ATTACHMENT line, then the summary
// FOLDER_ATTACHMENTS, whether the job completed, was cancelled or its
// manifest failed.
void log_extraction(evidence::CustodySink* sink, const ExtractionJob& j, const std::vector<ExtractionRow>& rows,
                    const std::vector<ExtractionFailure>& failures, const std::optional<std::string>& manifest_sha256) {
  if (!sink) return;
  using attachments::custody_detail;
  // Totalled from the rows written, not the failures: rows of 1000 and 500 bytes with one failure
  // give count 2, failed 1, bytes 1500.
  std::uint64_t bytes = 0;
  for (const ExtractionRow& r : rows) {
    bytes += r.bytes;
    sink->record(j.generation, integrity::kActionSaveAttachment, r.original_filename,
                 custody_detail({{"bytes", std::to_string(r.bytes)}, {"sha256", r.sha256},
                                 {"dst", (j.output_dir / r.relpath).string()}, {"method", r.method},
                                 {"resolved", r.relpath}, {"source", j.source}}));
  }
  // Each attachment that was not written, with why.
  for (const ExtractionFailure& x : failures)
    sink->record(j.generation, integrity::kActionSaveAttachmentFailed, x.name,
                 custody_detail({{"err", x.error}, {"dst", x.dst}, {"source", j.source}}));
  // Comes after the single records so that it closes the list. A job that failed has no manifest
  // hash to pass and is recorded with "(none)".
  sink->record(j.generation, integrity::kActionFolderAttachments, j.output_dir.string(),
               custody_detail({{"count", std::to_string(rows.size())}, {"failed", std::to_string(failures.size())},
                               {"bytes", std::to_string(bytes)},
                               {"manifest_sha256", manifest_sha256.value_or("(none)")}}));
}

// The status line when a job ends (the window shows the rest).
void announce_extraction_end(shell::AppState& state, const ExtractionJob& j, const ExtractionEvent& e) {
  // The line of the job this one continues stays in front of its own.
  const auto set_status = [&](LocalText own) {
    // With an earlier line "A" and an own line "B" the status reads "A  ·  B"; with no earlier
    // line it is just "B".
    state.status_text = j.follows.empty() ? std::move(own) : j.follows.then("  ·  ", std::move(own));
  };
  // If nothing was written or refused yet, only the reason is told. Otherwise n is the attachments
  // dealt with so far: 7 rows and 3 failures give "7 of 10", not a count of the whole archive.
  if (const auto* x = std::get_if<extraction_event::Failed>(&e)) {
    if (x->rows.empty() && x->failures.empty()) {
      set_status(LocalText::key(translatable("Extract failed: {err}"), {{"err", x->message}}));
    } else {
      set_status(LocalText::key(translatable("Extract failed: {err} · {k} of {n} attachment(s) written"),
                                {{"err", x->message},
                                 {"k", std::to_string(x->rows.size())},
                                 {"n", std::to_string(x->rows.size() + x->failures.size())}}));
    }
    return;
  }
  const auto* d = std::get_if<extraction_event::Done>(&e);
  // Events other than Failed and Done, a cancellation among them, leave the status line as it is.
  if (!d) return;
  const ExtractionSummary& s = d->summary;
  const std::string manifest = s.manifest_path.filename().string();
  const std::string count = std::to_string(s.attachments), bytes = std::to_string(s.bytes);
  // Attachments that were not written are counted: "{k} of {n}".
  const std::string of = std::to_string(s.attachments + s.failures.size());
  // The shorter text is for a run without failures. With 8 written and 2 failed the longer one
  // reads "Extracted 8 of 10 attachment(s), 2 not written".
  set_status(s.failures.empty()
                 ? LocalText::key(translatable("Extracted {p0} attachment(s) · {p1} bytes  ·  manifest: {p2}"),
                                  {{"p0", count}, {"p1", bytes}, {"p2", manifest}})
                 : LocalText::key(translatable("Extracted {p0} of {p3} attachment(s), {p4} not written · {p1} bytes  ·  manifest: {p2}"),
                                  {{"p0", count}, {"p1", bytes}, {"p2", manifest}, {"p3", of},
                                   {"p4", std::to_string(s.failures.size())}}));
  // The result itself is the extraction window's (its outcome, the output
  // folder and Open output folder): no second notice says it over it.
}

// Applies the extraction's events, then the cancel and close wishes the window left in j.progress.
// Events go first, so a close in the frame where the job ends is treated as closing a finished
// job.
void drain_extraction(AttachmentsState& f, shell::FrameContext& ctx, const std::function<evidence::CustodySink*()>& custody) {
  if (!f.extraction) return;
  // A reference into f.extraction, so each reset below is followed by a return before j is touched
  // again.
  ExtractionJob& j = *f.extraction;
  // Once finished, the channel is left alone, but the job stays in the state so that its outcome
  // can be shown until it is closed.
  if (!j.progress.finished) {
    // Takes every waiting event in one frame, as an extraction can send many; one per frame would
    // let the display fall behind.
    for (;;) {
      auto r = j.job.events.try_recv();
      if (!r.has_value()) {
        // A channel that closes before an end event will bring no more, so the job is marked
        // finished with a failure; otherwise it would count as running for good.
        if (r.closed() && !j.progress.finished) {
          j.progress.failure = std::string(uicore::translate("worker disconnected"));
          j.progress.finished = true;
        }
        break;
      }
      if (const auto* e = std::get_if<ExtractionEvent>(&*r.value)) {
        // Has to run first: the progress line below reads the updated file and byte counts, and
        // the loop's end depends on the finished flag.
        apply_extraction_event(j.progress, *e);
        announce_extraction_end(ctx.state, j, *e);
        // What the job has done so far, for its stop line should it be cut.
        if (std::holds_alternative<extraction_event::Saved>(*e) || std::holds_alternative<extraction_event::Skipped>(*e))
          if (evidence::CustodySink* sink = custody ? custody() : nullptr)
            sink->job_progress(j.generation, integrity::kActionExtractAttachmentsBegin,
                               fmt::format("files={} bytes={}", j.progress.files, j.progress.bytes));
        // The logged flag keeps the per-file records and the summary from being written twice for
        // one job.
        if (!j.logged) {
          evidence::CustodySink* sink = custody ? custody() : nullptr;
          if (const auto* d = std::get_if<extraction_event::Done>(e)) {
            log_extraction(sink, j, d->summary.rows, d->summary.failures, d->summary.manifest_sha256);
            j.logged = true;
          } else if (const auto* c = std::get_if<extraction_event::Cancelled>(e)) {
            log_extraction(sink, j, c->rows, c->failures, c->manifest_sha256);
            j.logged = true;
          } else if (const auto* x = std::get_if<extraction_event::Failed>(e)) {
            // Files written before the failure are still on disk, so they are recorded too;
            // std::nullopt stands for the hash this event does not carry.
            log_extraction(sink, j, x->rows, x->failures, std::nullopt);
            j.logged = true;
          }
        }
      } else if (const auto* failed = std::get_if<platform::JobFailed>(&*r.value)) {
        j.progress.failure = failed->text;
        j.progress.finished = true;
      }
      if (j.progress.finished) {
        // The outcome comes to the front, over whatever was used meanwhile.
        f.focus_extraction = true;
        break;
      }
    }
  }
  // The wish is passed on once and cleared. The job is not dropped: it is polled until its end
  // event, which brings the rows to be recorded.
  if (j.progress.cancel_requested) {
    j.job.cancel.cancel();
    j.progress.cancel_requested = false;
  }
  if (j.progress.close_requested) {
    // Closing a running job cancels it; it drains to its end unseen.
    if (!j.progress.finished) {
      j.job.cancel.cancel();
      // The hidden job remains in f.extraction so that its end is still recorded. Until then
      // start_attachment_extraction refuses another.
      j.hidden = true;
      j.progress.close_requested = false;
    } else {
      f.extraction.reset();
      return;
    }
  }
  // Nobody will close a hidden job a second time, so it is removed here as soon as it has
  // finished.
  if (j.hidden && j.progress.finished) {
    f.extraction.reset();
    return;
  }
  ctx.request_repaint(std::chrono::milliseconds(100));
}
}  // namespace

// The label is left untranslated; it goes into the manifest context when the request has no label
// of its own. Three selected folders give "(3 selected folder(s))".
std::string extraction_scope_label(const ExtractionRequest& r) {
  using S = ExtractionRequest::Scope;
  switch (r.scope) {
    case S::WholeArchive: return "(whole archive)";
    case S::CurrentFolder: return r.folder_label;
    case S::SelectedFolders: return fmt::format("({} selected folder(s))", r.folders.size());
    case S::Messages: return fmt::format("({} exported message(s))", r.messages.size());
  }
  // Reached just for a value outside the enum. Leaving out a default case lets a compiler warn
  // when a scope is added.
  return {};
}

// True from the opening of the folder dialog on, and also for a hidden job that is still running
// to its end.
bool extraction_shown(const AttachmentsState& f) { return f.extraction.has_value() || f.extract_dialog.has_value(); }

// Returns true once the job is running. A false with *error left alone means there is no source or
// an extraction already exists; a refused folder fills *error, if error is not null.
bool start_attachment_extraction(AttachmentsState& f, shell::JobBoard& jobs, evidence::EvidenceContext& context,
                                 const fs::path& output_dir, evidence::CustodySink* custody, std::string* error,
                                 ExtractionRequest request) {
  // Just the context's source_opener counts here; the newer-layout fallback that request_opener
  // gives to saves is not tried.
  auto opener = context.source_opener();
  if (!opener || f.extraction) return false;
  if (auto ok = platform::check_output_path(output_dir, under_examination(context)); !ok) {
    if (error) *error = ok.error();
    return false;
  }
  ManifestContext mc;
  mc.evidence_path = context.path() ? context.path()->string() : std::string();
  // The request's own label wins, and the scope label fills in when it is empty.
  mc.folder_label = request.folder_label.empty() ? extraction_scope_label(request) : request.folder_label;
  if (custody) mc.session_id = custody->session_id();
  mc.evidence_sha256 = context.sha256();
  const std::string scope_words =
      request.scope == ExtractionRequest::Scope::WholeArchive ? std::string("whole archive") : mc.folder_label;
  // Recorded before the job starts, so the begin line stands ahead of the file records that
  // drain_extraction writes later.
  if (custody)
    custody->record(context.generation(), integrity::kActionExtractAttachmentsBegin, output_dir.string(),
                    attachments::custody_detail({{"scope", scope_words}, {"source", mc.evidence_path}}));
  // Taken out first, because the whole request is moved into the job's lambda in the next
  // statement.
  uicore::LocalText follows = std::move(request.follows);
  ExtractionJob j{context.generation(), output_dir, mc.evidence_path,
                  jobs.start<ExtractionEvent>("attachments", std::string(translatable("Extracting attachments")),
                                              context.generation(),
                                              [opener, output_dir, mc, wake = f.wake, request = std::move(request)](
                                                  auto& tx, const platform::CancelFlag& cancel) {
                                                auto src = opener();
                                                if (!src) {
                                                  // Sent as a Failed event without rows or failures,
                                                  // so the status line takes its short form and the
                                                  // summary record shows a count of 0.
                                                  tx.send(ExtractionEvent(extraction_event::Failed{
                                                      "re-open PST: " + evidence::evidence_error_text(src.error()), {}}));
                                                  if (wake) wake();
                                                  return;
                                                }
                                                // Adapts the job's channel to the sender type of the
                                                // extract functions. It holds tx by reference, which
                                                // is enough while those calls run inside this
                                                // lambda.
                                                const ExtractionSender send = [&tx](ExtractionEvent e) {
                                                  tx.send(std::move(e));
                                                };
                                                using S = ExtractionRequest::Scope;
                                                switch (request.scope) {
                                                  case S::WholeArchive:
                                                    extract_archive_attachments(**src, output_dir, mc, request.filter,
                                                                                cancel, send);
                                                    break;
                                                  // The same walk as for the whole archive, with a
                                                  // pointer to the chosen folders added. The list
                                                  // lives in the captured request, so it outlasts the
                                                  // call.
                                                  case S::SelectedFolders:
                                                    extract_archive_attachments(**src, output_dir, mc, request.filter,
                                                                                cancel, send, &request.folders);
                                                    break;
                                                  case S::CurrentFolder:
                                                    extract_one_folder_attachments(**src, request.folder, output_dir, mc,
                                                                                   request.filter, cancel, send);
                                                    break;
                                                  case S::Messages:
                                                    extract_folder_attachments(**src, request.messages, output_dir, mc,
                                                                               request.filter, cancel, send);
                                                    break;
                                                }
                                                // This wake comes after the extract call has
                                                // returned; the repaints asked for by
                                                // drain_extraction show the progress before that.
                                                if (wake) wake();
                                              }),
                  {}, false, false, std::move(follows)};
  f.extraction = std::move(j);
  f.focus_extraction = true;
  return true;
}

void take_requests_and_jobs(AttachmentsState& f, shell::FrameContext& ctx, evidence::EvidenceContext& context,
                            const std::function<std::shared_ptr<platform::FileDialogs>()>& dialogs,
                            const std::function<evidence::CustodySink*()>& custody, const ThreatSummaryFn& threat_summary) {
  // The queue is emptied in one go and in order. Of two saves queued together, the first opens its
  // dialog and the second finds it open and is dropped.
  while (!f.requests.empty()) {
    AttachmentRequest r = std::move(f.requests.front());
    f.requests.pop_front();
    start_request(f, ctx, context, dialogs, std::move(r));
  }
  drain(f, ctx, context, custody, threat_summary);
  if (f.extract_dialog) {
    auto r = f.extract_dialog->events.try_recv();
    if (r.has_value()) {
      // The answer is moved out before the reset, which destroys the job and lets a new dialog be
      // opened.
      auto answer = std::move(*r.value);
      f.extract_dialog.reset();
      // A new choice of folder: the refusal of an earlier one no longer stands.
      if (ctx.state.error_text == uicore::translate(platform::kEvidenceOutputRefused)) ctx.state.error_text.clear();
      // Tested in turn: the job did not fail, the dialog gave no error, and a folder was chosen.
      // Otherwise no extraction starts.
      if (auto* a = std::get_if<DialogAnswer>(&answer); a && *a && a->value() && ctx.jobs) {
        std::string error;
        if (!start_attachment_extraction(f, *ctx.jobs, context, *a->value(), custody ? custody() : nullptr,
                                         &error) &&
            !error.empty())
          ctx.state.error_text = std::string(uicore::translate(error));
      }
    } else if (r.closed()) {
      f.extract_dialog.reset();
    }
  }
  // Runs last, so an extraction started just above is polled in this same frame.
  drain_extraction(f, ctx, custody);
}

void open_extract_dialog(AttachmentsState& f, shell::FrameContext& ctx,
                         const std::function<std::shared_ptr<platform::FileDialogs>()>& dialogs) {
  // One folder dialog or one extraction at a time; a further call does nothing, even while a
  // finished extraction has yet to be closed.
  if (f.extract_dialog || f.extraction || !ctx.jobs) return;
  auto d = dialogs ? dialogs() : nullptr;
  if (!d) return;
  const std::string title = std::string(uicore::translate("Choose a folder for the extracted attachments"));
  // The answer is collected by take_requests_and_jobs, which also starts the extraction.
  f.extract_dialog = ctx.jobs->start<DialogAnswer>("attachments", std::string(translatable("Save dialog")), 0,
                                                   [d, title, wake = f.wake](auto& tx, const platform::CancelFlag&) {
                                                     tx.send(d->pick_folder(title));
                                                     if (wake) wake();
                                                   });
}

// Drops the views, the open waits and the outcome. Running saves and the extraction are kept: they
// hold their own opener and source path, and their files still need custody records. Requests
// still queued are turned away by the generation test in start_request once the generation has
// changed.
void forget_evidence(AttachmentsState& f) {
  f.safe_view.reset();
  f.pdf_check.reset();
  f.dialog.reset();
  f.inspect.reset();
  f.outcome = LocalText();
}

// Builds the work without running it. An empty function comes back when there is no source, so the
// caller has to test it before calling.
std::function<reading_pane::PreviewResult()> picture_job(const evidence::EvidenceContext& context, std::uint64_t message,
                                                         std::size_t index, std::string name, std::uint64_t size) {
  auto opener = context.source_opener();
  if (!opener) return {};
  media::MediaItem item;
  item.node_id = message;
  item.attach = static_cast<std::uint32_t>(index);
  item.filename = std::move(name);
  item.bytes = size;
  // The opener and the item are captured by value, so the function does not depend on the context
  // after this returns.
  return [opener, item] {
    // A fresh cache is made for each run, so separate runs share no open source through it.
    media::SourceCache cache{opener, nullptr};
    auto picture = media::decode_media_preview(item, cache, reading_pane::kPreviewMaxEdge);
    reading_pane::PreviewResult r;
    // Either the pixels are filled in, with any note of damage, or the message says why there is
    // no picture; the other fields keep their defaults.
    if (picture) {
      r.pixels = std::pair<int, int>(picture->width, picture->height);
      r.rgba = std::move(picture->rgba);
      r.damage = std::move(picture->damage);
    } else {
      r.message = picture.error();
    }
    return r;
  };
}

}  // namespace halvoren::attachments_feature
