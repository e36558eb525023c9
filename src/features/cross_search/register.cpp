/*
 * Runs the search across several archives from the frame loop. In each frame the hook first takes
 * in what background jobs have sent, then draws the window if it is open, and last acts on what
 * the user asked for while it was drawn. Indexing, hashing, full scans, exports and previews run
 * on jobs that answer through channels and wake the loop. The workspace ties these steps together:
 * its lists of archives, files, sources and kinds share one index, so they must grow together.
 * Custody lines are written from the frame, when an action starts or its result arrives.
 */
#include "src/features/cross_search/register.hpp"

#include <chrono>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/platform/utf.hpp"
#include "lib/ui/frame_queries.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/ui/palette.hpp"
#include "lib/uicore/local_text.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/context/sources.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/evidence/model/pst_store.hpp"
#include "lib/platform/output_guard.hpp"
#include "src/archive_search/hit_export.hpp"
#include "src/archive_search/jobs.hpp"
#include "src/archive_search/pst_access.hpp"
#include "src/archive_search/term_list_choice.hpp"
#include "src/evidence/context/examined.hpp"
#include "src/marks/marks_hub.hpp"
#include "src/feature_links/marks_links.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::cross_search {

namespace fs = std::filesystem;
namespace as = archive_search;
using uicore::translatable;

namespace {

// Returns an owned string, so a job can capture the text by value.
std::string tr(std::string_view k) { return std::string(uicore::translate(k)); }

// The picker runs on a job, so the frame does not wait for it. The texts are translated beforehand
// and captured by value. While f.add_dialog is set a second request is ignored, which keeps one
// picker open at a time.
void start_add_dialog(CrossFeature& f, shell::JobBoard* jobs) {
  auto d = f.dialogs ? f.dialogs() : nullptr;
  if (!d || !jobs || f.add_dialog) return;
  const std::string title = tr("Add archives to R-IRI Search"), filter = tr("Outlook data files");
  f.add_dialog = jobs->start<ChosenArchives>(
      "cross_search", "choose archives", 0, [d, title, filter](auto& tx, const platform::CancelFlag&) {
        ChosenArchives a;
        // Both letter cases are listed, so a name such as MAIL.PST also passes a filter that is
        // case-sensitive.
        auto picked = d->pick_files(title, filter, {"*.pst", "*.ost", "*.PST", "*.OST"});
        if (picked) a.paths = std::move(*picked);
        else a.error = picked.error();
        tx.send(std::move(a));
        ui::GuiHost::wake();
      });
}

// One archive's quick index, on its own job: the file is opened once,
// read-only, and the store and its rows are read through it. The archive
// open in the main window comes with the context's file and its kind and
// is read through that file, never opened again.
void start_index_job(CrossFeature& f, shell::JobBoard& jobs, const fs::path& path,
                     std::shared_ptr<const evidence::EvidenceFile> open_file = nullptr,
                     std::optional<browser::StoreKind> open_kind = std::nullopt) {
  auto job = jobs.start<IndexReport>("cross_search", "quick index", 0, [path, open_file, open_kind](
                                                                           auto& tx, const platform::CancelFlag& cancel) {
    // The reporting lambda holds this by reference, so a report carries the kind known when it is
    // sent: the default until the probe below has set it, unless the caller gave one.
    browser::StoreKind kind = open_kind.value_or(browser::StoreKind{});
    // File and source are empty unless passed, so progress and error reports do not carry them.
    auto say = [&tx, &kind](as::QuickIndexEvent e, std::shared_ptr<const evidence::EvidenceFile> file = nullptr,
                            evidence::SourceOpener source = {}) {
      tx.send(IndexReport{std::move(e), std::move(file), std::move(source), kind});
      ui::GuiHost::wake();
    };
    std::shared_ptr<const evidence::EvidenceFile> shared = open_file;
    if (!shared) {
      auto file = evidence::EvidenceFile::open(path);
      if (!file)
        return say(as::QuickIndexError{as::QuickIndexError::Kind::OpenFailed, evidence::evidence_error_text(file.error())});
      shared = *file;
    }
    // The probe's store is used only to learn the kind. The archive open in the main window brings
    // its kind along and skips this step.
    if (!open_kind) {
      auto probe = browser::open_pst_store(*shared);
      // Refused in the words the main window's open gives the same file.
      if (!probe)
        return say(as::QuickIndexError{
            as::QuickIndexError::Kind::OpenFailed,
            evidence::evidence_error_text(browser::pst_open_error(path, probe.error(), shared->identity().size))});
      kind = probe->kind;
    }
    const browser::StoreOpener opener = browser::worker_store_opener(shared, kind);
    // Opens nothing yet: the store source is made when this is called. It goes out with the
    // finished index, so the archive can be read later through the same file.
    const evidence::SourceOpener source = [opener] { return evidence::open_store_source(opener); };
    as::build_quick_index(
        path, source,
        [&](as::QuickIndexEvent e) {
          // Tested before the event is moved from. Only the finished archive takes the file and
          // source along; the other events go out without them.
          const bool done = std::holds_alternative<as::CrossArchive>(e);
          if (done) say(std::move(e), shared, source);
          else say(std::move(e));
        },
        cancel);
  });
  // The entry keeps the job's handle, through which its events are read and the Stop button
  // cancels it.
  f.ws.preparing.push_back({path, std::move(job), {}, 0});
}

// Polled once a frame without blocking. An empty channel means the picker is still open. Any other
// outcome clears f.add_dialog, even a channel closed without a value, so archives can be added
// again.
void take_add_dialog(CrossFeature& f, shell::JobBoard* jobs, const evidence::EvidenceContext& context) {
  if (!f.add_dialog) return;
  auto r = f.add_dialog->events.try_recv();
  if (r.status == platform::RecvStatus::Empty) return;
  f.add_dialog.reset();
  if (!r.has_value() || !jobs) return;
  // The job itself broke down, which is separate from an error that the picker returned; both end
  // up in the same list of failures.
  if (auto* failed = std::get_if<platform::JobFailed>(&*r.value)) {
    f.ws.add_failures.push_back(failed->text);
    return;
  }
  const ChosenArchives& a = std::get<ChosenArchives>(*r.value);
  if (!a.error.empty()) f.ws.add_failures.push_back(a.error);
  for (const fs::path& p : paths_to_prepare(f.ws, a.paths)) {
    // A chosen file that is already open in the main window is indexed through the context's file
    // and kind, so it is neither opened nor probed a second time.
    if (context.store_open() && as::same_archive_path(*context.path(), p))
      start_index_job(f, *jobs, p, context.file(), context.store().store->kind);
    else
      start_index_job(f, *jobs, p);
  }
}

// The archive's hash from the descriptor its index was read through, and
// its line in its own custody log, on a job of its own.
void start_hash_job(CrossFeature& f, shell::JobBoard* jobs, const FinishedIndex& done,
                    const evidence::EvidenceContext& context, const evidence::CustodySink& custody,
                    const std::vector<std::string>& scope) {
  // Hashing needs the file the index was read through, so without it no job is started.
  if (!jobs || !done.file) return;
  // Everything the job needs is copied here, on the frame. The job holds neither the context nor
  // the custody sink, which may have moved on to other evidence by the time the hash is done.
  IndexedWithLine line;
  line.session_id = custody.session_id();
  line.operator_name = custody.operator_name();
  line.archive_text = platform::sanitize_utf8(done.archive.path.string());
  if (auto open = context.path()) line.open_archive_text = platform::sanitize_utf8(open->string());
  line.scope = scope;
  auto job = jobs->start<IndexedWithOutcome>(
      "cross_search", "hash archive", 0,
      [file = done.file, line = std::move(line)](auto& tx, const platform::CancelFlag& cancel) {
        tx.send(hash_archive_for_custody(*file, line, cancel));
        ui::GuiHost::wake();
      });
  f.ws.hashing.push_back({done.archive.path, std::move(job)});
}

// Turns each finished index into an archive of the search. The scope, the hash job and the custody
// line all read the archive, so they must come before it is moved into the workspace.
void take_indexes(CrossFeature& f, shell::JobBoard* jobs, evidence::EvidenceContext& context,
                  evidence::CustodySink* custody) {
  for (FinishedIndex& done : take_index_events(f.ws)) {
    const std::vector<std::string> scope = scope_names(f.ws, done.archive);
    if (custody) start_hash_job(f, jobs, done, context, *custody, scope);
    if (custody)
      custody->record(context.generation(), integrity::kActionCrossPstIndexAdded,
                      platform::sanitize_utf8(done.archive.path.string()),
                      index_added_detail(done.archive.entries.size(), scope));
    // One entry goes into each of the four lists for each archive, even when its file is null.
    // Skipping a push would pair later archives with the wrong file, source or kind.
    f.ws.archives.push_back(std::move(done.archive));
    f.ws.files.push_back(std::move(done.file));
    f.ws.sources.push_back(std::move(done.source));
    f.ws.kinds.push_back(done.kind);
  }
}

// The result's folder and message in the main window, once its archive
// is the open one and its folders are listed.
void show_in_main_window(const as::CrossSearchHit& hit, ui::GuiHost& host, evidence::EvidenceContext& context,
                         evidence::CustodySink* custody) {
  browser::OpenEvidence& ev = context.store();
  std::optional<std::size_t> hint;
  // An index outside the listed folders gives no hint, so the jump goes ahead without one. With 5
  // folders, index 4 is passed on and index 5 is not.
  if (hit.folder_index < ev.folders.size()) hint = static_cast<std::size_t>(hit.folder_index);
  ev.recovery_window_open = false;
  browser::jump_to_result_message(ev, static_cast<std::uint32_t>(hit.node_id), std::nullopt, custody, hint);
  ui::raise_main_window(host);
}

// Called each frame until the requested archive is ready. The request stays while another path is
// open, while the right one is still opening and while its folders are not listed yet. It is
// dropped when the open ends in any other state.
void take_pending_open(CrossFeature& f, ui::GuiHost& host, evidence::EvidenceContext& context,
                       evidence::CustodySink* custody) {
  if (!f.pending_open) return;
  const browser::OpenEvidence& ev = context.store();
  if (!ev.path || !as::same_archive_path(*ev.path, f.pending_open->archive_path)) return;
  if (ev.state != browser::PstOpenState::Opening && ev.state != browser::PstOpenState::StoreOpen) {
    f.pending_open.reset();  // it did not open as a store: the main window says why
    return;
  }
  if (!context.store_open() || ev.folders.empty()) return;
  // The hit is taken out and the request cleared before the jump, so the next frame does not
  // repeat it.
  const as::CrossSearchHit hit = std::move(*f.pending_open);
  f.pending_open.reset();
  if (custody)
    custody->record(context.generation(), integrity::kActionCrossPstOpenArchive,
                    platform::sanitize_utf8(hit.archive_path.string()), open_archive_detail(hit));
  show_in_main_window(hit, host, context, custody);
}

// Another archive is opened the way every open goes: the program closes
// what is open (its features park its marks) and opens the new file (its
// parked marks come back to the main window).
void open_result(CrossFeature& f, const as::CrossSearchHit& hit, shell::FrameContext& ctx, ui::GuiHost& host,
                 evidence::EvidenceContext& context, evidence::CustodySink* custody) {
  // run_window sets open_archive_path earlier in the same frame, so this compares with the archive
  // open now. A hit in that archive is shown at once and writes no open-archive line, since
  // nothing is opened.
  if (context.store_open() && f.ws.open_archive_path && as::same_archive_path(*f.ws.open_archive_path, hit.archive_path)) {
    show_in_main_window(hit, host, context, custody);
    return;
  }
  // The open is only requested here. The hit is copied into pending_open, since the results may
  // change before the archive is ready, and take_pending_open finishes the work in a later frame.
  ctx.state.requested_open_path = hit.archive_path.string();
  f.pending_open = hit;
}

// The shown or marked results, grouped by archive, as EML files into a
// folder or as one PST, on an export job reading each archive through its
// own source.
void start_export(CrossFeature& f, const CrossExportRequest& request, shell::FrameContext& ctx,
                  evidence::EvidenceContext& context, evidence::CustodySink* custody) {
  CrossSearchWorkspace& ws = f.ws;
  // One export at a time: a second would replace the event channel and counters that the first
  // still reports through.
  if (ws.export_running || !ctx.jobs) return;
  auto groups = export_groups(ws, request.marked);
  // Counts messages, not archives: groups of 3 and 2 items give 5. The same number goes into the
  // status line and the job.
  std::uint64_t total = 0;
  for (const auto& g : groups) total += g.items.size();
  if (groups.empty()) return;
  auto d = f.dialogs ? f.dialogs() : nullptr;
  if (!d) return;
  auto picked = request.as_pst ? d->save_file(tr("Choose where to save the PST"), "r-iri-search-results.pst",
                                              tr("PST files"), {"*.pst"})
                               : d->pick_folder(tr("Choose a folder for the exported messages"));
  // Two layers are checked: a missing outer value is a picker error and is shown, while an empty
  // inner one means nothing was chosen and ends quietly.
  if (!picked) {
    ws.export_status = uicore::translate_fill("Export failed: {err}", {{"err", picked.error()}});
    return;
  }
  if (!*picked) return;
  const fs::path dest = **picked;
  // Never into or over any archive of the search, nor the open evidence.
  platform::EvidenceUnderExamination guard = evidence::under_examination(context);
  for (const auto& a : ws.archives) guard.other_evidence_files.push_back(a.path);
  // Checked before the workspace is touched, so a refused destination leaves no export marked as
  // running and writes no begin line.
  if (auto ok = platform::check_output_path(dest, guard); !ok) {
    ws.export_status = uicore::translate_fill("Export failed: {err}", {{"err", tr(ok.error())}});
    return;
  }
  auto [tx, rx] = platform::make_channel<as::ExportEvent>();
  ws.export_events = std::move(rx);
  ws.export_running = true;
  ws.export_as_pst = request.as_pst;
  ws.export_total = total;
  ws.last_export.reset();
  // A new counter for each export, shared with the job, which writes it while the frame may read
  // it. The job's own copy of the pointer keeps it alive if the workspace moves on.
  ws.not_exported = std::make_shared<std::atomic<std::uint64_t>>(0);
  ws.export_status = uicore::translate_fill("Exporting {count} message(s)...", {{"count", std::to_string(total)}});
  // Remembered so that the closing custody line goes to the evidence that was open at the start,
  // even if another archive is opened meanwhile.
  ws.export_generation = context.generation();
  ws.export_custody.reset();
  // Written before the job starts, and while groups is still whole: the routine below moves it
  // away.
  if (custody)
    custody->record(context.generation(), integrity::kActionCrossPstExportBegin, platform::sanitize_utf8(dest.string()),
                    export_begin_detail(groups, request.marked, request.as_pst));
  as::ExportJob job;
  job.total = total;
  job.destination = dest;
  job.events = tx;
  job.window = [] { ui::GuiHost::wake(); };
  auto not_exported = ws.not_exported;
  const bool as_pst = request.as_pst;
  job.routine = [groups = std::move(groups), dest, not_exported, as_pst](const as::ExportContext& c)
      -> std::expected<std::uint64_t, std::string> {
    auto r = as_pst ? as::export_groups_as_pst(groups, dest, c) : as::export_groups_as_files(groups, dest, c);
    if (!r) return std::unexpected(r.error());
    // Stored before the written count is returned, so the number left out is in place by the time
    // the export is reported finished.
    not_exported->store(r->not_exported);
    return r->written;
  };
  // The job's own result type is empty, because the export reports through export_events.
  auto started = ctx.jobs->start<std::monostate>("cross_search", "export results", 0,
                                                 [job = std::move(job)](auto&, const platform::CancelFlag& cancel) mutable {
                                                   job.cancel = cancel;
                                                   as::run_export_job(std::move(job));
                                                 });
  // The Stop button cancels the export through this flag.
  ws.export_cancel = started.cancel;
}

// The full search over the selected archives, archive after archive, on
// one job: the open archive read through the context's file, the others
// through the file their index job opened.
// An archive of the search read through the context's file when it is the
// open one, else through the file its index job opened.
as::SharedAccess archive_access(const CrossSearchWorkspace& ws, std::size_t i, const evidence::EvidenceContext& context) {
  const as::CrossArchive& a = ws.archives[i];
  // The open archive is tried first, so it is read through the context's file even when the search
  // holds another handle to it.
  if (context.store_open() && context.path() && as::same_archive_path(*context.path(), a.path))
    return as::pst_archive_access(context.file(), context.store().store->kind);
  // The bounds and the null check cover an archive with no file of its own. The caller then gets
  // null and has to treat the archive as unreadable.
  if (i < ws.files.size() && ws.files[i] && i < ws.kinds.size()) return as::pst_archive_access(ws.files[i], ws.kinds[i]);
  return nullptr;
}

// The preview's message read on a job through its archive's file.
void start_preview_job(CrossFeature& f, shell::FrameContext& ctx, const evidence::EvidenceContext& context) {
  CrossSearchWorkspace& ws = f.ws;
  const auto want = preview_to_load(ws);
  if (!want || !ctx.jobs) return;
  // Set before the archive is looked for, so a message whose archive is gone is not tried again in
  // each frame.
  ws.preview_tried = true;
  as::SharedAccess access;
  for (std::size_t i = 0; i < ws.archives.size() && !access; ++i)
    if (as::same_archive_path(ws.archives[i].path, want->archive_path)) access = archive_access(ws, i, context);
  if (!access) return;  // its archive left the search: the pane says it could not be read
  // The preview has its own channel, whose receiver stays in the workspace. run_window keeps
  // repainting while that receiver is set.
  auto [tx, rx] = platform::make_channel<std::optional<as::HitPreview>>();
  as::PreviewJob job;
  job.node_id = static_cast<std::uint32_t>(want->node_id);
  job.archive = std::move(access);
  job.events = tx;
  job.window = [] { ui::GuiHost::wake(); };
  ws.preview_events = std::move(rx);
  ctx.jobs->start<std::monostate>("cross_search", "result preview", 0,
                                  [job = std::move(job)](auto&, const platform::CancelFlag&) mutable {
                                    as::load_hit_preview_job(std::move(job));
                                  });
}

// begin_full_scan prepares the workspace and the input. When it returns nothing, no custody line
// is written, the status is left alone and no job starts.
void start_full_scan(CrossFeature& f, shell::FrameContext& ctx, evidence::EvidenceContext& context,
                     evidence::CustodySink* custody) {
  CrossSearchWorkspace& ws = f.ws;
  if (!ctx.jobs) return;
  auto access_of = [&](std::size_t i) { return archive_access(ws, i, context); };
  auto input = begin_full_scan(ws, access_of);
  if (!input) return;
  // Written before the job starts, and before the input that it describes is moved into the job.
  if (custody)
    custody->record(context.generation(), integrity::kActionCrossPstBodyScan,
                    platform::sanitize_utf8(body_scan_target(*input)), platform::sanitize_utf8(body_scan_detail(*input)));
  ctx.state.status_text = uicore::LocalText::key("Scanning message bodies across {p0} archive(s)...",
                                                 {{"p0", std::to_string(input->archives.size())}});
  // Kept to recognise the line later, when the scan has ended and it has to be replaced.
  f.scan_status_line = ctx.state.status_text.text();
  input->window = [] { ui::GuiHost::wake(); };
  auto started = ctx.jobs->start<std::monostate>(
      "cross_search", "full search", 0, [in = std::move(*input)](auto&, const platform::CancelFlag& cancel) mutable {
        // The job's own flag replaces the one in the input, and the workspace takes the flag of
        // the started job below, so Stop reaches the running scan.
        in.cancel = cancel;
        scan_archives_full(std::move(in));
      });
  ws.scan_cancel = started.cancel;
}

// The order within a frame matters: job results are taken in before drawing, so the window shows
// them, and the user's actions are carried out only after drawing has ended.
void run_window(CrossFeature& f, shell::FrameContext& ctx, ui::GuiHost& host, evidence::EvidenceContext& context,
                marks::MarksHub* hub, const std::function<void(const fs::path&)>& start_identity,
                evidence::CustodySink* custody) {
  CrossSearchWorkspace& ws = f.ws;
  take_add_dialog(f, ctx.jobs, context);
  take_indexes(f, ctx.jobs, context, custody);
  take_hash_results(ws);
  poll_full_scan(ws);
  // The scan ended: the status line no longer says it is scanning.
  if (f.scan_status_line && !ws.scan_events) {
    // Replaced only while it is still the scan's own text, so a message that something else has
    // put there since is kept.
    if (ctx.state.status_text.text() == *f.scan_status_line) ctx.state.status_text = ws.status_text;
    f.scan_status_line.reset();
  }
  take_pending_open(f, host, context, custody);
  take_export_events(ws);
  // The exchange empties the field, so the end of an export is recorded once and not again in the
  // next frame.
  if (auto done = std::exchange(ws.export_custody, std::nullopt); done && custody)
    custody->record(ws.export_generation, integrity::kActionCrossPstExportDone, done->first, done->second);
  take_preview_event(ws);
  // Keeps frames coming while something is awaited. A pending open depends on the main window and
  // not on a job started here, so it cannot count on a job's wake call.
  if (!ws.preparing.empty() || !ws.hashing.empty() || f.add_dialog || f.pending_open || ws.export_running ||
      ws.searching || ws.preview_events)
    ctx.request_repaint(std::chrono::milliseconds(100));
  // All steps above also run with the window closed, so jobs in progress are still taken in and
  // logged. What follows is needed only for drawing and for what the user does in the window.
  if (!ws.open) return;
  ws.open_archive_path = context.path();
  // The marks as the stores hold them, taken again only when the results
  // or a store changed.
  const StoreOf lookup = [&](const fs::path& p) -> const marks::MarkStore* {
    return hub ? cross_mark_store(*hub, ws.open_archive_path, p, false, start_identity) : nullptr;
  };
  if (const std::string key = marks_key(ws, lookup); key != ws.marks_key) {
    pull_marks(ws, lookup);
    ws.marks_key = key;
  }
  // Taken after the stores' marks are pulled and before drawing. The difference afterwards is what
  // changed in the window during this frame, so marks that came from a store are not pushed back
  // to it.
  const std::set<CrossMarkKey> before = ws.marks;
  const ui::ThemePalette pal = ui::investigation_palette(
      ui::theme_palette(ctx.state.theme == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light));
  CrossWindowInput in;
  in.palette = &pal;
  in.display_zone = uicore::display_timezone_setting();
  // Drawing only fills this in. The requests are acted on below, once the window code no longer
  // reads the workspace.
  CrossActions actions;
  const bool closed =
      host.show_child(kWindowKey, tr("Halvoren · R-IRI Search"), {1440, 900, ui::ChildMinimum{720, 420}},
                      {24, 24, 18, 18}, [&](const ui::ChildFrame&) {
                        in.keys = ui::window_takes_keys();
                        draw_cross_window(ws, in, actions, f.spots);
                      });
  // skip_push holds back the marks for one frame: it is cleared right after this, whether or not
  // anything changed.
  if (hub && !ws.skip_push && ws.marks != before) {
    const MarkLine line = [&](std::string_view action, std::string target, std::string detail) {
      if (custody) custody->record(context.generation(), action, std::move(target), std::move(detail));
    };
    push_marks(ws, before, *hub, line, start_identity);
  }
  ws.skip_push = false;
  if (actions.export_results) start_export(f, *actions.export_results, ctx, context, custody);
  if (actions.stop_export && ws.export_cancel) ws.export_cancel->cancel();
  if (actions.add_archives) start_add_dialog(f, ctx.jobs);
  if (actions.load_term_list) archive_search::choose_term_list(ws.keyword_input, f.dialogs ? f.dialogs() : nullptr);
  if (actions.open_output && ws.last_export) platform::reveal_in_explorer(*ws.last_export);
  if (actions.stop_preparing)
    for (auto& j : ws.preparing) j.job.cancel.cancel();
  // A search asked for while one is running is ignored. The quick scope is answered within this
  // frame, and the other scope goes to a job.
  if (actions.search && !ws.searching) {
    if (ws.quick_scope) run_quick(ws);
    else start_full_scan(f, ctx, context, custody);
  }
  if (actions.stop_scan && ws.scan_cancel) ws.scan_cancel->cancel();
  // Comes before the preview job is started, so the job is chosen from the state this frame
  // leaves, not the last one.
  follow_preview(ws);
  start_preview_job(f, ctx, context);
  // The index was taken while drawing, and a search started just above may have changed the
  // results since, so it is checked against the current size.
  if (actions.open_result && *actions.open_result < ws.results.size())
    open_result(f, ws.results[*actions.open_result], ctx, host, context, custody);
  // Only hides the window: running jobs, results and marks stay in the workspace for the next time
  // it opens.
  if (closed || actions.close) ws.open = false;
}

}  // namespace

// The callbacks hold references to the kept feature, the registry, the host and the context, so
// these must live as long as the callbacks can run. The custody sink is asked for in each frame,
// so it may be null or change between frames.
void register_cross_search_feature(shell::FeatureRegistry& registry, ui::GuiHost& host,
                                   evidence::EvidenceContext& context,
                                   std::function<evidence::CustodySink*()> custody,
                                   std::function<std::shared_ptr<platform::FileDialogs>()> dialogs) {
  CrossFeature& f = registry.keep<CrossFeature>();
  f.dialogs = std::move(dialogs);
  registry.add_hook(shell::FrameStep::Windows, shell::kCrossSearchWindowRank, "cross_search",
                    [&registry, &f, &host, &context, custody](shell::FrameContext& ctx) {
                      // Looked up in each frame and not at registration, so the mark links may be
                      // registered after this feature. Without them, start_identity does nothing.
                      const auto* links = registry.find<feature_links::MarksLinks>();
                      const std::function<void(const fs::path&)> start_identity = [links](const fs::path& p) {
                        if (links && links->start_identity) links->start_identity(p);
                      };
                      run_window(f, ctx, host, context, context.marks(), start_identity,
                                 custody ? custody() : nullptr);
                    });
  // The row applies only while the window is open, and Escape then hides it just as the close
  // button does.
  registry.add_escape_row({kCrossEscapeRow, "cross_search", [&f](const shell::AppState&) { return f.ws.open; },
                           [&f](shell::AppState&) { f.ws.open = false; }});
  shell::RailEntrySpec e;
  e.id = "cross_search";
  e.label = std::string(translatable("R-IRI SEARCH"));
  e.icon = 0xE30C;
  e.order = 41;
  e.command_order = 11;
  e.shortcut_help = std::string(translatable("R-IRI Search"));
  e.enabled = [](const shell::RailStatus& s) { return s.any_evidence(); };
  e.hover = [](const shell::RailStatus&) { return std::string(translatable("Search across multiple PSTs at once.")); };
  // Sets the flag that the frame hook draws by. The focus call serves a window that is already
  // open but behind others.
  e.activate = [&f, &host](shell::FrameContext&) {
    f.ws.open = true;
    host.focus_child(kWindowKey);
  };
  registry.add_rail_entry(std::move(e));
  // The Findings hub: this search's results, one card.
  shell::FindingsCardSpec card;
  card.feature = "cross_search";
  card.section = std::string(translatable("ACROSS ARCHIVES"));
  card.window_key = kWindowKey;
  // Built from the live workspace at each call, so the card shows the current number of results,
  // and 0 before a search.
  card.cards = [&f](const shell::AppState&) {
    shell::FindingsCard c;
    c.title = std::string(translatable("R-IRI Search"));
    c.subtitle = uicore::LocalText::key(translatable("Search and compare results across your selected archives."));
    c.value = f.ws.results.size();
    return std::vector<shell::FindingsCard>{std::move(c)};
  };
  // The card index is ignored, since the list above holds a single card.
  card.open = [&f](shell::FrameContext&, std::size_t) { f.ws.open = true; };
  registry.add_findings_card(std::move(card));
  registry.add_key_row({31, std::string(translatable("R-IRI SEARCH")), 0, std::string(translatable("Escape")),
                        std::string(translatable("Close R-IRI Search.")), "cross_search"});
}

}  // namespace halvoren::cross_search
