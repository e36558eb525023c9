/*
 * Takes an export from the page or the confirm window through to its closing status line. Dialogs
 * and jobs run on the job board; their handles sit in ExportFeature, and the poll and drain
 * functions look at them with try_recv, so a frame does not wait for them. The page route goes
 * from open_export_page to start_page_export, which picks extraction, a plain file copy or the
 * export job. The confirmed route goes from proceed_confirmed through poll_export_dialogs to the
 * same job or an extraction. Row keys index both f.rows and f.row_source, so those two must stay
 * parallel.
 */
#include "src/features/export/core/export_flow.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/output_guard.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/local_text.hpp"
#include "lib/uicore/settings.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/context/examined.hpp"
#include "src/feature_links/extraction_links.hpp"
#include "src/feature_links/store_list_links.hpp"
#include "src/loose/email_list.hpp"
#include "src/marks/loose_mark_store.hpp"
#include "src/marks/marks_hub.hpp"
#include "src/marks/parked_marks.hpp"
#include "src/shell/frame_logic.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::export_feature {

namespace {

namespace fs = std::filesystem;
using attachments::ExtractionRequest;
using shell::EvidenceKind;
using uicore::LocalText;
using uicore::translatable;

constexpr std::string_view kFeature = "export";

// For text on screen and in custody records; file operations keep the original path, since the
// sanitized form may differ from the name on disk.
std::string shown_path(const fs::path& p) { return platform::sanitize_utf8(p.string()); }

using evidence::under_examination;

}  // namespace

// Callers read context.loose().folder once this is true, so the evidence kind alone is not enough:
// the folder must be open as well.
bool loose_folder_on_show(const shell::AppState& s, const evidence::EvidenceContext& context) {
  return s.evidence_kind == EvidenceKind::LooseFolder && context.loose_folder_open();
}

namespace {


// The marked messages as the export job's source numbers its rows: a
// store's node ids, a loose folder's listing positions.
std::set<std::uint64_t> marked_rows(const evidence::EvidenceContext& context) {
  std::set<std::uint64_t> out;
  // An open store without a mark store gives an empty set; it does not fall through to the loose
  // marks.
  if (context.store_open()) {
    if (const marks::MarkStore* m = context.store_marks()) out.insert(m->marked.begin(), m->marked.end());
  } else if (const marks::LooseMarkStore* l = context.loose_marks()) {
    // Loose marks are held by id, but the job wants listing positions. If index_by_id maps id 7 to
    // position 3, 3 goes out; an id that is not in the index is dropped.
    for (const std::uint32_t id : l->store.marked)
      if (auto it = l->index_by_id.find(id); it != l->index_by_id.end()) out.insert(it->second);
  }
  return out;
}

}  // namespace

std::uint64_t export_marked_count(const evidence::EvidenceContext& context) {
  // Follows the same order as marked_rows, store first, so the count and the rows come from the
  // same kind of evidence.
  if (context.store_open()) {
    const marks::MarkStore* m = context.store_marks();
    return m ? m->marked.size() : 0;
  }
  const marks::LooseMarkStore* l = context.loose_marks();
  return l ? marks::loose_marked_listed(*l) : 0;
}


// The chooser's rows of the evidence on show.
void build_export_rows(ExportFeature& f, const shell::AppState& s, const evidence::EvidenceContext& context) {
  // Both lists are emptied together, and stay empty when neither a store nor a loose folder is on
  // show, so no row of earlier evidence can be ticked.
  f.rows.clear();
  f.row_source.clear();
  if (context.store_open()) {
    const auto& folders = context.store().folders;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      f.rows.push_back(ExportFolderRow{folders[i].message_count,
                                       folders[i].name.empty() ? std::string(uicore::translate("(unnamed)")) : folders[i].name,
                                       i, static_cast<unsigned>(folders[i].depth)});
      // In a store, row i is folder i, so the mapping is the identity; the loose branch below
      // takes its mapping from loose_folder_rows.
      f.row_source.push_back(i);
    }
    return;
  }
  if (!loose_folder_on_show(s, context)) return;
  const auto& entries = context.loose().folder->entries;
  std::vector<std::string> rel;
  std::vector<bool> readable;
  std::vector<loose::EmailRow> email_rows;
  rel.reserve(entries.size());
  for (const auto& e : entries) {
    rel.push_back(e.rel_path);
    // Pushed in step with rel: readable[i] speaks for rel[i], and an entry that failed to parse
    // stays in the list, flagged as unreadable.
    readable.push_back(!e.error);
    email_rows.push_back(loose::EmailRow{.rel_path = e.rel_path});
  }
  std::vector<std::string> dirs;
  for (const auto& r : loose::build_email_folder_rows(email_rows)) dirs.push_back(r.path);
  LooseFolderRows lr = loose_folder_rows(rel, readable, dirs);
  f.rows = std::move(lr.rows);
  f.row_source = std::move(lr.source_folder);
}

namespace {

// Gathers what the job needs while still on the frame. The sink may be null, and then the session
// id stays unset.
exports::ExportContext export_context(evidence::EvidenceContext& context, evidence::CustodySink* sink) {
  exports::ExportContext c;
  c.opener = context.source_opener();
  c.custody = sink;
  c.generation = context.generation();
  if (context.path()) c.evidence_path = *context.path();
  c.source_sha256 = context.sha256();
  if (sink) c.session_id = sink->session_id();
  c.under_examination = under_examination(context);
  // Settings are loaded again at each job start, so a changed authority counts from the next
  // export on; no setting becomes an empty string.
  c.tsa_url = uicore::load_shared_settings().tsa_url.value_or("");
  return c;
}

// Starts a job's dialog on the board (the dialog waits there, not in the frame).
template <class F>
platform::Job<DialogAnswer> dialog_job(shell::JobBoard& jobs, const std::function<void()>& wake, F ask) {
  // Dialogs pass 0 where the copy job passes the evidence's generation. The evidence can therefore
  // change while a dialog is open, which is why poll_export_dialogs asks store_open() again before
  // a quick export.
  return jobs.start<DialogAnswer>(std::string(kFeature), std::string(translatable("Save dialog")), 0,
                                  [ask = std::move(ask), wake](auto& tx, const platform::CancelFlag&) {
                                    // The answer is sent before the wake, so the frame that is
                                    // woken finds it waiting. The wake function may be empty.
                                    tx.send(ask());
                                    if (wake) wake();
                                  });
}

// A dialog's answer, once it is there: the chosen path, or none (cancelled
// or failed: `error` says which).
std::optional<std::optional<fs::path>> poll_dialog(std::optional<platform::Job<DialogAnswer>>& job, std::string* error) {
  // The two optionals mean different things: an empty outer one is "no job, or no answer yet, ask
  // again next frame", while an empty inner one is "the dialog is over without a path".
  if (!job) return std::nullopt;
  auto r = job->events.try_recv();
  if (!r.has_value()) {
    // The channel closed without an answer, which counts as a cancelled dialog.
    if (r.closed()) {
      job.reset();
      return std::optional<fs::path>();
    }
    return std::nullopt;
  }
  // The event is already in r, so the job can be released before its answer is read.
  job.reset();
  if (auto* a = std::get_if<DialogAnswer>(&*r.value)) {
    if (!*a) {
      if (error) *error = a->error();
      return std::optional<fs::path>();
    }
    return a->value();
  }
  return std::optional<fs::path>();
}

const feature_links::ExtractionLinks* attachments_of(const shell::FeatureRegistry& registry) {
  return registry.find<feature_links::ExtractionLinks>();
}

// Starts the bulk extraction into `dir` (created when missing).
bool start_extraction(const shell::FeatureRegistry& registry, shell::FrameContext& ctx,
                      evidence::EvidenceContext& context, evidence::CustodySink* sink, const fs::path& dir,
                      ExtractionRequest request) {
  auto* a = attachments_of(registry);
  // Without a registered extraction feature, its start function or a job board, this returns false
  // and leaves the status untouched.
  if (!a || !a->start || !ctx.jobs) return false;
  std::error_code ec;
  // A directory that already exists is no error here; ec is set when the path cannot be made.
  fs::create_directories(dir, ec);
  if (ec) {
    ctx.state.status_text = LocalText::key(translatable("Could not create attachment directory: {e}"), {{"e", ec.message()}});
    return false;
  }
  std::string error;
  // The request is moved into the call, so a caller cannot retry with it after a false return. A
  // failure that comes with a text goes to error_text, translated here.
  if (!a->start(*ctx.jobs, context, dir, sink, &error, std::move(request))) {
    if (!error.empty()) ctx.state.error_text = std::string(uicore::translate(error));
    return false;
  }
  return true;
}

// The extraction of an export's ticked folders.
ExtractionRequest folders_request(const ExportFeature& f, const std::vector<std::uint64_t>& keys,
                                  const AttachmentTypeFilter& filter) {
  ExtractionRequest r;
  r.scope = ExtractionRequest::Scope::SelectedFolders;
  // Keys are row numbers, not folder numbers. With row_source {5, SIZE_MAX, 9} and keys {0, 1, 2}
  // the request gets folders 5 and 9: SIZE_MAX marks a row without a source folder, and a key past
  // the end is skipped.
  for (const std::uint64_t k : keys)
    if (k < f.row_source.size() && f.row_source[k] != SIZE_MAX) r.folders.insert(f.row_source[k]);
  r.filter = filter;
  return r;
}

void start_export_job(ExportFeature& f, shell::FrameContext& ctx, evidence::EvidenceContext& context,
                      evidence::CustodySink* sink, exports::ExportJob job, bool quick,
                      std::optional<ExtractionRequest> then_extract = std::nullopt, fs::path attachments_dir = {}) {
  if (!ctx.jobs) return;
  ExportFeature::Running r;
  r.generation = context.generation();
  // Format and destination are copied out of the job before it is moved away below;
  // drain_export_job needs them for its notices when the job is done.
  r.format = job.format;
  r.quick = quick;
  r.destination = job.destination;
  r.then_extract = std::move(then_extract);
  r.attachments_dir = std::move(attachments_dir);
  exports::ExportContext c = export_context(context, sink);
  c.after_message = f.after_message;
  // The job carries the generation it was started under, and so does f.running, so later custody
  // lines name that evidence and not whatever is open by then.
  r.job = exports::start_folder_export(shell::JobPlace{ctx.jobs, context.generation(), kFeature}, std::move(c),
                                       std::move(job));
  f.running = std::move(r);
  ctx.state.status_text = LocalText::key(translatable("Exporting messages..."));
}

}  // namespace

// The page's Export: the job, the extraction, or the loose folder's own
// routes.
void start_page_export(ExportFeature& f, const shell::FeatureRegistry& registry, shell::FrameContext& ctx,
                       evidence::EvidenceContext& context, evidence::CustodySink* sink) {
  const ExportOptions& o = f.options;
  if (!o.destination) return;
  const std::vector<std::uint64_t> keys = selected_keys(f.rows, o.selected_folders);
  const SelectionTotals t = selection_totals(f.rows, o.selected_folders);
  const fs::path dest = *o.destination;
  const bool loose = loose_folder_on_show(ctx.state, context);
  // Handled before the format checks, so a loose folder with Mbox still chosen can have its
  // attachments extracted.
  if (o.content == ExportContent::AttachmentsOnly) {
    start_extraction(registry, ctx, context, sink, dest, folders_request(f, keys, o.attachment_types));
    return;
  }
  if (loose && o.format == ExportFormat::Mbox) {
    ctx.state.status_text =
        LocalText::key(translatable("Mbox is not offered for a folder of loose messages. Choose PST, EML or MSG."));
    return;
  }
  exports::ExportJob job;
  // Turns ticked rows into source folder keys by the same rule as folders_request.
  for (const std::uint64_t k : keys)
    if (k < f.row_source.size() && f.row_source[k] != SIZE_MAX) job.folder_keys.push_back(f.row_source[k]);
  job.destination = dest;
  job.cutoff = received_cutoff(o);
  // Only-marked expects the number of marks; the other scopes expect the known total of the ticked
  // rows, with the rows of unknown count passed separately.
  job.expected_count = o.scope == ExportScope::OnlyMarked ? o.marked_count : t.known;
  job.uncounted_count = t.uncounted;
  job.scope = o.scope;
  job.format = o.format;
  // Filled for any scope, because the loose copy below tests marks for only-marked and for
  // all-except-marked.
  job.marked = marked_rows(context);
  job.verifiable_container = o.format == ExportFormat::Mbox;
  std::optional<ExtractionRequest> then;
  fs::path att_dir;
  if (o.content == ExportContent::Both) {
    // Prepared now but not started: the export job holds it until it has finished, while the loose
    // copy starts it at once.
    then = folders_request(f, keys, o.attachment_types);
    att_dir = export_attachments_dir(dest, o.content, o.format);
  }
  if (loose && o.format == ExportFormat::Msg) {
    // The message files themselves, copied.
    const auto& entries = context.loose().folder->entries;
    // Files are matched to ticked rows by folder text, so folder_path_text must produce the same
    // spelling as the row labels. A mismatch would silently leave out the folder's messages.
    std::set<std::string> chosen;
    for (const std::uint64_t k : keys)
      if (k < f.rows.size()) chosen.insert(f.rows[k].label);
    std::vector<LooseCopyItem> items;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      if (e.error || !chosen.contains(folder_path_text(e.rel_path))) continue;
      // The entry's position i is the number marked_rows gives for a loose folder, so i must count
      // skipped entries too.
      const bool marked = job.marked.contains(i);
      if (o.scope == ExportScope::OnlyMarked && !marked) continue;
      if (o.scope == ExportScope::AllExceptMarked && marked) continue;
      if (job.cutoff) {
        // The received time is used when known, otherwise the message's date. With a cutoff start
        // of 1000, a message at 999 is left out and one at 1000 goes; one with neither time is
        // kept, since nothing shows it to be older.
        const std::int64_t at = e.parsed.received_time > 0 ? e.parsed.received_time : e.parsed.date;
        if (at > 0 && at < job.cutoff->start) continue;
      }
      items.push_back(LooseCopyItem{e.path, e.rel_path, e.sha256});
    }
    // Nothing matched, so neither the copy nor the prepared extraction is started.
    if (items.empty()) {
      ctx.state.status_text = LocalText::key(translatable("Nothing to export: no messages in the selected folder(s)."));
      return;
    }
    if (!ctx.jobs) return;
    // Destination and scope are kept beside the job because drain_loose_copy writes them to the
    // custody record, when the page's options may have changed.
    ExportFeature::Copy c;
    c.generation = context.generation();
    c.destination = dest;
    c.scope = std::string(exports::scope_name(o.scope));
    c.job = ctx.jobs->start<LooseCopyOutcome>(
        std::string(kFeature), std::string(translatable("Copying message files")), context.generation(),
        [items = std::move(items), dest, wake = f.wake](auto& tx, const platform::CancelFlag& cancel,
                                                        const shell::JobProgress& progress) {
          // Runs outside the frame and uses what was captured by value, not f or context. The
          // count is read here because the callback needs it for each progress text.
          const std::uint64_t total = items.size();
          tx.send(copy_loose_messages(items, dest, cancel, [&](std::uint64_t done) {
            progress.set(uicore::translate_fill("Exporting {done} of {total} messages...",
                                                {{"done", std::to_string(done)}, {"total", std::to_string(total)}}),
                         static_cast<double>(done) / static_cast<double>(std::max<std::uint64_t>(total, 1)));
          }));
          if (wake) wake();
        });
    f.copy = std::move(c);
    ctx.state.status_text = LocalText::key(translatable("Exporting messages..."));
    // Runs alongside the copy instead of after it, unlike the export job's route.
    if (then) start_extraction(registry, ctx, context, sink, att_dir, std::move(*then));
    return;
  }
  start_export_job(f, ctx, context, sink, std::move(job), false, std::move(then), std::move(att_dir));
}

namespace {

// A summary without a report path still gets a readable name in the status line.
std::string report_name(const exports::ExportSummary& s) {
  const std::string n = shown_path(s.report_path.filename());
  return n.empty() ? std::string("report.txt") : n;
}

}  // namespace

void drain_export_job(ExportFeature& f, const shell::FeatureRegistry& registry, shell::FrameContext& ctx,
                  evidence::EvidenceContext& context, evidence::CustodySink* sink) {
  if (!f.running) return;
  // A reference into f.running: it dangles after reset(), so whatever is needed later is moved or
  // copied out first.
  ExportFeature::Running& r = *f.running;
  // Takes the queued events in one frame, so the status shows the newest progress. It stops on an
  // empty or closed channel, a failure or the final event.
  for (;;) {
    auto ev = r.job.events.try_recv();
    if (!ev.has_value()) {
      // Closed before a final event arrived: the job died without a result, so the running state
      // is cleared, or export_running would stay true.
      if (ev.closed()) {
        ctx.state.status_text = LocalText::key(translatable("Export ended unexpectedly. Check the destination."));
        f.running.reset();
      }
      break;
    }
    if (const auto* failed = std::get_if<platform::JobFailed>(&*ev.value)) {
      ctx.state.status_text = LocalText::key(translatable("Export failed: {e}"), {{"e", failed->text}});
      f.running.reset();
      break;
    }
    const auto* e = std::get_if<exports::ExportEvent>(&*ev.value);
    // Events of other kinds are passed over and the loop reads on.
    if (!e) continue;
    if (const auto* p = std::get_if<exports::ExportProgress>(e)) {
      ctx.state.status_text = LocalText::key(translatable("Exporting {done} of {total} messages..."),
                                             {{"done", std::to_string(p->done)}, {"total", std::to_string(p->total)}});
      // For its JOB_STOPPED line, should its evidence close or the program quit first.
      if (sink) sink->job_progress(r.generation, integrity::kActionExportBegin, fmt::format("messages={}/{}", p->done, p->total));
      continue;
    }
    const exports::ExportDone& d = std::get<exports::ExportDone>(*e);
    // Recorded with the job's own time stamp and generation, so the line tells when the job was
    // cancelled and not when this frame noticed.
    if (d.cancel_line && sink)
      sink->record_at(r.generation, d.cancel_line->timestamp, integrity::kActionExportFailed, d.cancel_line->target,
                      d.cancel_line->detail);
    // The job's own line stands for page exports; a quick export with a summary replaces it below.
    ctx.state.status_text = d.status_line;
    if (d.export_error) ctx.state.error_text = d.export_error->text();
    if (d.summary) {
      const exports::ExportSummary& s = *d.summary;
      const std::string label = r.format == ExportFormat::Pst ? "pst" : "mbox";
      const std::string upper = r.format == ExportFormat::Pst ? "PST" : "MBOX";
      // The short hash is for the screen; the custody record below takes the full one.
      const std::string shorted = integrity::short_hash(s.output_sha256);
      // A quick export gets its status line and its custody record here. For a page export this
      // function adds no export record, just the notice.
      if (r.quick) {
        // The separator is part of the note, so with no stubs the line ends cleanly after the
        // report name.
        const std::string stub_note =
            s.stubs > 0 ? "  ·  " + uicore::translate_fill(translatable("{p0} unreadable preserved as stubs + .unexported.csv"),
                                                           {{"p0", std::to_string(s.stubs)}})
                        : std::string();
        LocalText line = LocalText::key(
            translatable("Exported {p0} message(s) → {p1}  ·  {fmt_label} sha256={p2}  ·  report: {p3}{stub_note}"),
            {{"p0", std::to_string(s.messages)}, {"p1", shown_path(s.output_path)}, {"fmt_label", label},
             {"p2", shorted}, {"p3", report_name(s)}, {"stub_note", stub_note}});
        // The container's line follows the export's own, with why its time
        // stamp is missing; a container not written says why.
        if (d.container) {
          line = line.then("  ·  ", LocalText::key(translatable("container: {p0}"),
                                                   {{"p0", shown_path(d.container->filename())}}));
          if (d.timestamp_hint) line = line.then("  ·  ", *d.timestamp_hint);
        } else if (d.container_line) {
          line = line.then("  ·  ", *d.container_line);
        }
        ctx.state.status_text = line;
        if (sink)
          sink->record(r.generation, r.format == ExportFormat::Pst ? integrity::kActionExportPst : integrity::kActionExportMbox,
                       shown_path(s.output_path), fmt::format("messages={} {}_sha256={}{}", s.messages, label, s.output_sha256,
                                                               exports::side_file_hashes(s)));
      }
      const std::string stub_line =
          s.stubs > 0 ? "\n" + uicore::translate_fill(translatable("{p0} unreadable message(s) preserved as stubs + .unexported.csv"),
                                                      {{"p0", std::to_string(s.stubs)}})
                      : std::string();
      shell::show_export_notice(
          ctx.state,
          {uicore::translate_fill(translatable("Exported {p0} message(s)"), {{"p0", std::to_string(s.messages)}}),
           uicore::translate_fill(translatable("{p0}\n\nFormat: {p1}\nSHA-256: {p2}\nReport: {p3}{stub_line}"),
                                  {{"p0", shown_path(s.output_path)}, {"p1", upper}, {"p2", shorted},
                                   {"p3", report_name(s)}, {"stub_line", stub_line}}),
           s.output_path, true, "export", r.generation});
    } else if (d.files_written > 0 && !d.cancelled) {
      // A cancelled file export is no Export Complete: its line names what stays.
      shell::show_export_notice(
          ctx.state,
          {uicore::translate_fill(translatable("Exported {p0} message(s)"), {{"p0", std::to_string(d.files_written)}}),
           uicore::translate_fill(translatable("{p0}\n\nFormat: {p1}\nFiles written: {p2}\nNot written: {p3}"),
                                  {{"p0", shown_path(r.destination)},
                                   {"p1", r.format == ExportFormat::Eml ? "EML" : "MSG"},
                                   {"p2", std::to_string(d.files_written)}, {"p3", std::to_string(d.failures_count)}}) +
               (d.manifest_line ? "\n" + d.manifest_line->text() : std::string()),
           r.destination, false, "export", r.generation});
    }
    // Moved out of r now, because f.running is reset before the extraction starts.
    std::optional<ExtractionRequest> then = std::move(r.then_extract);
    // A withheld list was written: the extraction takes exactly the
    // exported messages, not every message of the ticked folders.
    if (then && d.withheld_list) {
      ExtractionRequest exact;
      exact.scope = ExtractionRequest::Scope::Messages;
      exact.filter = then->filter;
      // Messages are numbered from 1 in the order of the exported list: the first gets 1, the
      // second 2.
      std::uint64_t n = 0;
      for (const auto& [id, subject] : d.exported_with_attachments)
        exact.messages.push_back(attachments::ExtractionMessage{++n, id, subject});
      then = std::move(exact);
    }
    // The export's own line (its withheld note included) stays in front of
    // the extraction's when that ends.
    if (then) then->follows = ctx.state.status_text;
    const fs::path att = r.attachments_dir;
    // A cancelled export, or one that wrote nothing, does not lead on to its attachments.
    const bool go_on = !d.cancelled && (d.summary || d.files_written > 0);
    // Cleared before the extraction starts; r must not be touched from here on.
    f.running.reset();
    if (then && go_on) start_extraction(registry, ctx, context, sink, att, std::move(*then));
    break;
  }
  // Asks for another frame so that progress is read even when the user does nothing.
  if (f.running) ctx.request_repaint(std::chrono::milliseconds(100));
}


void drain_loose_copy(ExportFeature& f, shell::FrameContext& ctx, evidence::CustodySink* sink) {
  if (!f.copy) return;
  // One read per frame is enough: the copy job sends a single outcome, and its progress goes
  // through JobProgress.
  auto ev = f.copy->job.events.try_recv();
  if (!ev.has_value()) {
    if (ev.closed()) {
      ctx.state.status_text = LocalText::key(translatable("Export ended unexpectedly. Check the destination."));
      f.copy.reset();
    } else {
      ctx.request_repaint(std::chrono::milliseconds(100));
    }
    return;
  }
  // Taken out and cleared first, so each return below leaves no copy marked as running.
  const ExportFeature::Copy c = std::move(*f.copy);
  f.copy.reset();
  const auto* o = std::get_if<LooseCopyOutcome>(&*ev.value);
  if (!o) {
    if (const auto* failed = std::get_if<platform::JobFailed>(&*ev.value))
      ctx.state.status_text = LocalText::key(translatable("Export failed: {e}"), {{"e", failed->text}});
    return;
  }
  const std::string dest = shown_path(c.destination);
  // What was not copied counts as failed, attempted or not: a copy of 10 files cancelled after 4
  // reports 6. If there is no failure text, the word for cancelled stands in its place.
  LocalText line;
  if (o->failures.empty() && !o->cancelled)
    line = LocalText::key(translatable("Copied {copied} original message files to {p0}."),
                          {{"copied", std::to_string(o->copied)}, {"p0", dest}});
  else
    line = LocalText::key(translatable("Incomplete: copied {copied} of {p0} message files to {p1}. {p2} failed, first: {p3}"),
                          {{"copied", std::to_string(o->copied)}, {"p0", std::to_string(o->total)}, {"p1", dest},
                           {"p2", std::to_string(o->total - o->copied)},
                           {"p3", o->failures.empty() ? std::string(uicore::translate("Cancelled")) : o->failures.front()}});
  // The copies, each with its SHA-256, in a manifest beside them.
  std::string manifest_sha256;
  if (o->copied > 0) {
    const auto manifest = exports::write_hash_manifest(c.destination, o->sums);
    // A manifest that could not be written leaves the hash empty, so the custody record omits the
    // field, while the status line still gets the result from hash_manifest_line.
    if (manifest) manifest_sha256 = manifest->sha256;
    line = line.then(" ", exports::hash_manifest_line(manifest));
  }
  ctx.state.status_text = line;
  // Filed under the generation the copy began with, which need not be the evidence now on show.
  if (sink)
    sink->record(c.generation, integrity::kActionExport, dest,
                 fmt::format("source=loose_folder format=msg_copy copied={} failed={} marks={}{}", o->copied,
                             o->total - o->copied, c.scope,
                             manifest_sha256.empty() ? std::string() : " manifest_sha256=" + manifest_sha256));
  if (o->copied > 0)
    shell::show_export_notice(ctx.state, {uicore::translate_fill(translatable("Copied {p0} message file(s)"),
                                                                 {{"p0", std::to_string(o->copied)}}),
                                          line.text(), c.destination, false, "export", c.generation});
}


// The page's destination dialog.
void ask_export_destination(ExportFeature& f, shell::FrameContext& ctx, const std::optional<std::string>& suggested_name,
                     const std::string& extension, const std::function<std::shared_ptr<platform::FileDialogs>()>& dialogs) {
  // One destination dialog at a time; a second request while it is open does nothing.
  if (f.destination_dialog || !ctx.jobs) return;
  auto d = dialogs ? dialogs() : nullptr;
  if (!d) return;
  // A suggested name means one output file and a save dialog; without a name the export goes to a
  // folder.
  if (suggested_name) {
    const std::string title(uicore::translate("Choose where to save the export"));
    // Title, name and extension are copied into the job, which outlives this call; the captured d
    // keeps the dialogs object alive until the answer.
    const std::string name = *suggested_name, ext = extension;
    f.destination_dialog = dialog_job(*ctx.jobs, f.wake, [d, title, name, ext] { return d->save_file(title, name, ext, {"*." + ext}); });
  } else {
    const std::string title(uicore::translate("Choose a folder for the export"));
    f.destination_dialog = dialog_job(*ctx.jobs, f.wake, [d, title] { return d->pick_folder(title); });
  }
}


// PROCEED of the confirm window.
void proceed_confirmed(ExportFeature& f, shell::FrameContext& ctx, const PendingConfirmation& c, evidence::EvidenceContext& context,
             const std::function<std::shared_ptr<platform::FileDialogs>()>& dialogs) {
  // The store may have been closed between the question and PROCEED, and then nothing is asked.
  if (!ctx.jobs || !context.store_open()) return;
  auto d = dialogs ? dialogs() : nullptr;
  if (!d) return;
  if (c.kind == PendingConfirmation::Kind::ExportFolder) {
    const std::string title(uicore::translate("Export this folder"));
    const std::string name = proposed_folder_file_name(c.folder_name);
    const std::string filter(uicore::translate("Outlook PST or Mbox"));
    // The confirmation travels with the dialog, because its folder and count are needed once a
    // path comes back.
    f.quick_dialog = ExportFeature::QuickDialog{
        c, dialog_job(*ctx.jobs, f.wake, [d, title, name, filter] { return d->save_file(title, name, filter, {"*.pst", "*.mbox"}); })};
    return;
  }
  ExtractionRequest r;
  if (c.scope == ExtractScope::WholeArchive) {
    r.scope = ExtractionRequest::Scope::WholeArchive;
  } else {
    // The folder and its label are set for this scope alone; a whole-archive request leaves them
    // at their defaults.
    r.scope = ExtractionRequest::Scope::CurrentFolder;
    r.folder = c.folder;
    r.folder_label = c.folder_name;
  }
  r.filter = c.filter;
  const std::string title(uicore::translate("Choose a folder for the extracted attachments"));
  f.extract_dialog = ExportFeature::ExtractDialog{std::move(r), dialog_job(*ctx.jobs, f.wake, [d, title] { return d->pick_folder(title); })};
}


void poll_export_dialogs(ExportFeature& f, const shell::FeatureRegistry& registry, shell::FrameContext& ctx,
                  evidence::EvidenceContext& context, evidence::CustodySink* sink) {
  std::string error;
  if (auto a = poll_dialog(f.destination_dialog, &error)) {
    // A cancelled dialog leaves the destination chosen earlier in place.
    if (*a) f.options.destination = **a;
    if (!error.empty()) ctx.state.error_text = error;
  }
  if (f.quick_dialog) {
    // poll_dialog works on an optional it can reset, so the job is moved out for the call and must
    // be put back while there is no answer, or the dialog's result would be lost.
    std::optional<platform::Job<DialogAnswer>> job = std::move(f.quick_dialog->job);
    const PendingConfirmation from = f.quick_dialog->from;
    auto a = poll_dialog(job, &error);
    if (!a) {
      f.quick_dialog->job = std::move(*job);
    } else {
      f.quick_dialog.reset();
      // Asked again here because the store can have been closed while the dialog was open.
      if (*a && context.store_open()) {
        // The path is settled first, since the output check, the destination and the format are
        // all taken from it.
        const auto path = quick_export_path(**a);
        // Checked against the evidence under examination before a job exists; a refused path ends
        // as a status line and nothing is started.
        if (auto ok = platform::check_output_path(path, under_examination(context)); !ok) {
          ctx.state.status_text = LocalText::key(translatable("Export failed: {e}"), {}, {{"e", ok.error()}});
        } else {
          exports::ExportJob job;
          job.folder_keys = {from.folder};
          job.destination = path;
          job.format = quick_export_format(path);
          job.expected_count = from.message_count;
          job.verifiable_container = job.format == ExportFormat::Mbox;
          // The list shows only the marked: only they go.
          const auto* store = registry.find<feature_links::StoreListLinks>();
          // marked_only is a link that may be unset, so it is tested before it is called; without
          // it the job keeps its default scope.
          if (store && store->marked_only && store->marked_only()) {
            job.scope = ExportScope::OnlyMarked;
            job.marked = marked_rows(context);
          }
          job.uncounted_count = 1;  // the folder's count as shown is not checked against the gathered
          start_export_job(f, ctx, context, sink, std::move(job), true);
        }
      }
    }
  }
  if (f.extract_dialog) {
    std::optional<platform::Job<DialogAnswer>> job = std::move(f.extract_dialog->job);
    auto a = poll_dialog(job, &error);
    if (!a) {
      // Put back for the next frame, as with the quick dialog.
      f.extract_dialog->job = std::move(*job);
    } else {
      ExtractionRequest r = std::move(f.extract_dialog->request);
      f.extract_dialog.reset();
      if (*a) start_extraction(registry, ctx, context, sink, **a, std::move(r));
    }
  }
  // Keeps frames coming while a dialog is open, so its answer is picked up without user input.
  if (f.destination_dialog || f.quick_dialog || f.extract_dialog) ctx.request_repaint(std::chrono::milliseconds(50));
}


// EXPORT (Ctrl+E): the page, prepared for the evidence on show.
void open_export_page(ExportFeature& f, const shell::FeatureRegistry& registry, shell::FrameContext& ctx,
               evidence::EvidenceContext& context) {
  const bool store = context.store_open(), loose = loose_folder_on_show(ctx.state, context);
  if (!store && !loose) {
    ctx.state.status_text = LocalText::key(translatable("Open a PST or OST (or scan a folder of MSG/EML) first."));
    return;
  }
  // Evidence without a path still gets a file name to propose.
  const std::string stem = context.path() ? export_file_stem(*context.path()) : std::string("archive");
  std::optional<std::uint64_t> folder;
  if (store && context.store().view.selected_folder) folder = *context.store().view.selected_folder;
  // The order matters: the options are reset first, then the rows are built, and select_all needs
  // both, since it ticks the new rows in the fresh options.
  reset_export_options(f.options, folder, stem, export_marked_count(context),
                       uicore::display_timezone_setting());
  build_export_rows(f, ctx.state, context);
  // A loose folder has no selected folder to start from, so its rows begin ticked.
  if (loose) select_all(f.options, f.rows);
  f.page_open = true;
  f.focus_page = true;
}


bool export_running(const ExportFeature& f, const shell::FeatureRegistry& registry) {
  const auto* a = attachments_of(registry);
  // Counts the export job, the loose copy and an extraction on show; an open dialog alone does not
  // count as running.
  return f.running.has_value() || f.copy.has_value() || (a && a->shown && a->shown());
}

}  // namespace halvoren::export_feature
