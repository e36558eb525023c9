/*
 * Ties mark stores, background jobs and the review window to the shell's evidence callbacks and
 * frame hooks. MarksHub holds the stores (open archive, loose source, parked archives) and
 * MarksFeature the window and job state; the registered callbacks hold references to both. Jobs
 * answer through channels that a frame hook drains, so stores and window state change in callbacks
 * and hooks rather than inside a job. Closing evidence parks the open store, and opening evidence
 * takes a parked one back. Drawing the window only gathers requests, which are carried out
 * afterwards and may start an export or ask for another archive.
 */
#include "src/features/marks/register.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/utf.hpp"
#include "lib/ui/frame_queries.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/ui/palette.hpp"
#include "lib/uicore/pst_output.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/evidence/evidence_error.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "lib/platform/output_guard.hpp"
#include "lib/platform/tool_paths.hpp"
#include "src/archive_search/hit_export.hpp"
#include "src/evidence/context/sources.hpp"
#include "src/features/marks/core/locate.hpp"
#include "src/features/marks/core/marked_export.hpp"
#include "src/features/marks/core/update.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/marks/marks_hub.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::marks_feature {

namespace fs = std::filesystem;
using uicore::translatable;

MarkedReviewWindow& review_of(MarksFeature& f) { return f.review; }
const MarkedSpots& spots_of(const MarksFeature& f) { return f.spots; }

namespace {

ui::ThemePalette palette_of(const shell::AppState& s) {
  return ui::theme_palette(s.theme == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light);
}

// An identity job of a parked archive: its whole file hashed, read only.
void start_identity_job(MarksFeature& f, const fs::path& path, std::optional<int> fd = std::nullopt) {
  // Owns `fd` from the moment it is called: with no job board it is closed here, otherwise the job
  // closes it. The board pointer is null until the frame hook has run once.
  if (!f.jobs) {
    if (fd) ::close(*fd);
    return;
  }
  // The 0 stands where the locate and export jobs pass context.generation(), so this job does not
  // carry the open evidence's generation. Path and descriptor are captured by value because the
  // job may outlive the call.
  auto job = f.jobs->start<IdentityResult>(
      "marks", "identify archive for marks", 0, [path, fd](const auto& tx, const platform::CancelFlag& cancel) {
        IdentityResult r;
        // Hashing through the descriptor polls the cancel flag; hashing by path is given no such
        // check. Either way a failure leaves `sha256` empty and puts the reason in `error`, which
        // is how the poll tells the two apart.
        std::expected<std::string, std::error_code> h =
            fd ? integrity::sha256_fd_hex(*fd, [&] { return cancel.cancelled(); }) : integrity::sha256_file_hex(path);
        if (fd) ::close(*fd);
        if (h) r.sha256 = *h;
        else r.error = h.error().message();
        // The result is sent before the wake, so the frame that the wake brings finds it in the
        // channel.
        tx.send(IdentityResult(r));
        ui::GuiHost::wake();
      });
  f.identity_jobs.push_back({path, std::move(job)});
}

// Takes at most one event from each job per call. An empty channel means the job still runs and
// stays in the list; an answer, a failure or a closed channel settles the parked entry, and the
// job is then erased.
void poll_identity_jobs(MarksFeature& f, marks::MarksHub& hub) {
  for (auto it = f.identity_jobs.begin(); it != f.identity_jobs.end();) {
    auto r = it->job.events.try_recv();
    if (r.status == platform::RecvStatus::Empty) {
      ++it;
      continue;
    }
    if (r.has_value()) {
      if (auto* ok = std::get_if<IdentityResult>(&*r.value)) {
        if (ok->sha256) marks::deliver_identity(hub.parked, it->path, *ok->sha256);
        else marks::deliver_identity(hub.parked, it->path, std::unexpected(ok->error));
      } else {
        marks::deliver_identity(hub.parked, it->path,
                                std::unexpected(std::get<platform::JobFailed>(*r.value).text));
      }
    } else if (auto e = hub.parked.entries.find(it->path); e != hub.parked.entries.end()) {
      e->second.identifying = false;  // ended without an answer
    }
    it = f.identity_jobs.erase(it);
  }
}

// The loose source open now: its path, and its listing when it has one.
struct LooseNow {
  fs::path path;
  // Borrowed from the loose session, so it holds only while that folder stays open. It is null for
  // a single message, whose one entry is carried by value in `single`.
  const std::vector<loose::EmailEntry>* entries = nullptr;
  bool done = false;
  std::optional<loose::EmailEntry> single;
};
std::optional<LooseNow> loose_now(const evidence::EvidenceContext& context) {
  const loose::LooseSession& s = context.loose();
  if (s.folder) return LooseNow{s.folder->root, &s.folder->entries, s.folder->done, std::nullopt};
  // A lone message is given a made-up listing entry with "." as its relative path, so that it can
  // be adopted like a folder of one. It counts as done at once since there is nothing left to
  // read.
  if (s.single) {
    loose::EmailEntry e;
    e.path = s.single->path;
    e.rel_path = ".";
    e.parsed = s.single->message;
    e.kind = s.single->kind;
    return LooseNow{s.single->path, nullptr, true, std::move(e)};
  }
  return std::nullopt;
}

// The loose source's store, bound to its path identity, and its listing.
void keep_loose_store(MarksFeature& f, marks::MarksHub& hub, const evidence::EvidenceContext& context) {
  // Runs every frame and so must cost little when nothing changed: the adopted size and done flag
  // remember what the store last took in.
  auto now = loose_now(context);
  if (!now) {
    hub.loose.reset();
    return;
  }
  // Another path means another source: a new store is bound, and SIZE_MAX, a size no real listing
  // has, marks that nothing has been adopted into it yet.
  if (!hub.loose || !marks::same_archive_path(hub.loose->opened_path, now->path)) {
    hub.loose = marks::bind_loose_folder_marks(now->path);
    f.adopted_entries = SIZE_MAX;
    f.adopted_done = false;
  }
  if (now->single) {
    if (f.adopted_entries != 1) {
      marks::adopt_loose_listing(*hub.loose, {*now->single});
      f.adopted_entries = 1;
    }
    return;
  }
  // Adopts on first sight and again when the reading ends, not at every growth. Say the first
  // frame sees 40 entries: they are adopted. At 90 and still reading, nothing happens. At 120 and
  // done, all 120 are adopted, and later frames find size and flag equal.
  if (now->entries && (now->entries->size() != f.adopted_entries || now->done != f.adopted_done) &&
      (now->done || f.adopted_entries == SIZE_MAX)) {
    marks::adopt_loose_listing(*hub.loose, *now->entries);
    f.adopted_entries = now->entries->size();
    f.adopted_done = now->done;
  }
}

// Parks the open archive's store as its evidence closes.
void park_open_store(MarksFeature& f, marks::MarksHub& hub, evidence::EvidenceContext& context) {
  // The path is copied and the store moved out first, then a new empty store and no path take
  // their place, so the hub never keeps a moved-from store.
  if (!hub.open_path) return;
  const fs::path path = *hub.open_path;
  marks::MarkStore store = std::move(hub.open);
  hub.open = marks::new_mark_store();
  hub.open_path.reset();
  // Unfinished means there are marks, set or pending, but no SHA-256 to file them under. A store
  // with its hash, or one with no marks at all, is parked directly and needs no job.
  const bool unfinished = !store.source_sha256 && (!store.marked.empty() || !store.pending.empty());
  if (!unfinished) {
    marks::park_marks(hub.parked, path, std::move(store));
    return;
  }
  // The hash had not finished: it is finished on a job the close does not
  // cancel, over a duplicate of the descriptor taken now (never the path,
  // which may name another file by then).
  auto fd = context.worker_handle();
  // The last argument says whether an identity is on its way, which is so only if the descriptor
  // could be duplicated. The entry is parked before the job starts, so the answer has somewhere to
  // go. Ownership of the descriptor passes to start_identity_job.
  marks::park_marks(hub.parked, path, std::move(store), fd.has_value());
  if (fd) start_identity_job(f, path, *fd);
}

// A marked message of the archive open now.
void open_row_here(MarksFeature& f, marks::MarksHub& hub, evidence::EvidenceContext& context,
                   evidence::CustodySink* custody, const fs::path& path, std::uint64_t folder_nid,
                   std::uint32_t node) {
  (void)f;
  // In a loose folder `node` is the mark id, and index_by_id turns it into a position in the
  // listing. The position is checked against the present size before use. A single message has no
  // folder, so there is nothing to select.
  if (hub.loose && marks::same_archive_path(hub.loose->opened_path, path)) {
    auto it = hub.loose->index_by_id.find(node);
    if (it != hub.loose->index_by_id.end() && context.loose().folder &&
        it->second < context.loose().folder->entries.size())
      loose::select_email(context.loose(), it->second);
    return;
  }
  browser::OpenEvidence& ev = context.store();
  // Folders are matched by node id, and one already selected is not opened again. When no folder
  // has the id, the loop falls through to the jump by message node alone.
  for (std::size_t i = 0; i < ev.folders.size(); ++i) {
    if (ev.folders[i].node_id != folder_nid) continue;
    if (ev.view.selected_folder != i) browser::open_evidence_folder(ev, i, custody);
    browser::show_message_not_in_folder(ev.view, node);
    return;
  }
  browser::jump_to_result_message(ev, node, std::nullopt, custody);
}

// A closed archive read again for an export: its file opened read-only, the
// reader chosen by its content.
evidence::SourceOpener archive_opener(const fs::path& path) { return evidence::store_file_opener(path); }

// The Export drop-down's choice: checked, the destination asked for, the
// job started on the board (one archive, the loose folder, or several).
void start_marked_export(MarksFeature& f, marks::MarksHub& hub, evidence::EvidenceContext& context,
                         shell::FrameContext& ctx, MarkedExportFormat format, MarkedExportScope scope) {
  MarkedReviewWindow& w = f.review;
  const bool loose_open = hub.loose && context.loose_folder_open();
  // Nothing is asked of the examiner unless there is a plan, a job board and a dialog provider;
  // lacking one of them, the call returns silently.
  auto plan = plan_marked_export(w, scope, loose_open);
  if (!plan || !ctx.jobs) return;
  auto d = f.dialogs ? f.dialogs() : nullptr;
  if (!d) return;
  const bool as_pst = format == MarkedExportFormat::Pst;
  // Both dialogs answer in three ways: an error, which is shown in the window; success holding no
  // path, which is a cancel and says nothing; and success holding a path.
  auto picked = as_pst ? uicore::choose_pst_output_file(*d, std::string(uicore::translate("Choose where to save the PST")),
                                                        "marked-emails", std::time(nullptr))
                       : d->pick_folder(std::string(uicore::translate("Choose a folder for the exported messages")));
  if (!picked) {
    w.export_message = uicore::LocalText::key(
        translatable("Export failed: {err}. Marks kept; any partial output remains at the destination."),
        {{"err", picked.error()}});
    return;
  }
  if (!*picked) return;  // cancelled
  const fs::path dest = **picked;
  platform::EvidenceUnderExamination evidence;
  if (context.path()) {
    if (context.kind() == evidence::SourceKind::LooseFolder) evidence.email_folders.push_back(*context.path());
    else evidence.evidence_file = *context.path();
  }
  for (const auto& a : w.archives)
    if (!a.loose_folder && !(context.path() && marks::same_archive_path(a.path, *context.path())))
      evidence.evidence_file = evidence.evidence_file.empty() ? a.path : evidence.evidence_file;
  // The destination is tested against the evidence before a channel or job exists, so a refusal
  // only sets the message and leaves no export state to undo.
  if (auto ok = platform::check_output_path(dest, evidence); !ok) {
    w.export_message = uicore::LocalText::key(
        translatable("Export failed: {err}. Marks kept; any partial output remains at the destination."),
        {{"err", std::string(uicore::translate(ok.error()))}});
    return;
  }
  // How each archive is read: the open one through the context's source,
  // the others read-only from their files.
  auto opener_for = [&](std::uint64_t archive) -> evidence::SourceOpener {
    const fs::path& p = w.archives[archive].path;
    if ((hub.open_path && marks::same_archive_path(p, *hub.open_path)) || w.archives[archive].loose_folder)
      return context.source_opener();
    return archive_opener(p);
  };
  std::vector<archive_search::HitExportGroup> groups;
  for (auto& g : plan->groups) {
    // The items are moved out of the plan here. Code after this loop may use its total and loose
    // flag, but the plan reaches begin_marked_export without them.
    archive_search::HitExportGroup hg{opener_for(g.archive), w.archives[g.archive].name, std::move(g.items)};
    if (plan->loose) {
      // A loose message's node id is its mark id: the source reads its entry.
      const auto& entries = context.loose().folder->entries;
      std::vector<archive_search::HitExportItem> mapped;
      for (auto& item : hg.items) {
        // Marks that the present listing no longer covers are skipped. If a mark's id maps to
        // position 7, its item leaves with source_id 7 and the relative path of entry 7 as its
        // folder.
        auto it = hub.loose->index_by_id.find(item.node_id);
        if (it == hub.loose->index_by_id.end() || it->second >= entries.size()) continue;
        item.folder = entries[it->second].rel_path;
        item.source_id = it->second;
        mapped.push_back(std::move(item));
      }
      hg.items = std::move(mapped);
    }
    groups.push_back(std::move(hg));
  }
  // The sending end goes into the job and the receiving end to the window, where a set export_rx
  // means an export is running.
  auto [tx, rx] = platform::make_channel<archive_search::ExportEvent>();
  archive_search::ExportJob job;
  job.total = plan->total;
  job.destination = dest;
  job.events = tx;
  job.window = [] { ui::GuiHost::wake(); };
  const bool loose = plan->loose;
  // Owns everything it reads, so the window's rows may change while it runs. One archive to PST
  // takes the single-archive call and three archives to PST the group call; a loose export reads
  // groups[0] only. The groups must therefore not be empty.
  job.routine = [groups = std::move(groups), dest, as_pst,
                 loose](const archive_search::ExportContext& c) -> std::expected<std::uint64_t, std::string> {
    std::expected<archive_search::HitFilesResult, std::string> r;
    if (loose) r = archive_search::export_loose_hits(groups[0].open, groups[0].label, groups[0].items, dest, as_pst, c);
    else if (groups.size() == 1 && as_pst)
      r = archive_search::export_hits_as_pst(groups[0].open, groups[0].label, groups[0].items, dest, c);
    else if (groups.size() == 1) r = archive_search::export_hits_as_files(groups[0].open, groups[0].items, dest, c);
    else if (as_pst) r = archive_search::export_groups_as_pst(groups, dest, c);
    else r = archive_search::export_groups_as_files(groups, dest, c);
    if (!r) return std::unexpected(r.error());
    return r->written;
  };
  // Starting a job can throw; the exception becomes the window's failure message instead of
  // leaving the frame.
  try {
    auto started = ctx.jobs->start<std::monostate>(
        "marks", "export marked emails", context.generation(),
        [job = std::move(job)](auto&, const platform::CancelFlag& cancel) mutable {
          job.cancel = cancel;
          archive_search::run_export_job(std::move(job));
        });
    // Kept apart from the context because the stop line and progress lines must be recorded under
    // the generation the export began in.
    f.export_generation = context.generation();
    f.export_destination = dest;
    begin_marked_export(w, dest, scope, *plan, std::move(rx), started.cancel);
  } catch (const std::exception& e) {
    w.export_message = uicore::LocalText::key(
        translatable("Export failed: {err}. Marks kept; any partial output remains at the destination."),
        {{"err", std::string(e.what())}});
  }
}

void run_review(shell::FrameContext& ctx, ui::GuiHost& host, MarksFeature& f, marks::MarksHub& hub,
                evidence::EvidenceContext& context, evidence::CustodySink* custody) {
  MarkedReviewWindow& w = f.review;
  if (!w.open) return;
  const auto start_hash = [&f](const fs::path& p) { start_identity_job(f, p); };
  // The loose source as the workspace sees it.
  std::optional<LooseFolderView> loose;
  if (hub.loose) {
    LooseFolderView v;
    v.path = hub.loose->opened_path;
    v.snapshot = marks::loose_marks_snapshot(*hub.loose);
    // These are borrowed pointers into the hub and the context: the lookup below is good only
    // while this loose store and session stay in place.
    const marks::LooseMarkStore* ls = &*hub.loose;
    const loose::LooseSession* s = &context.loose();
    v.entry_for_id = [ls, s](std::uint32_t id) -> const loose::EmailEntry* {
      auto it = ls->index_by_id.find(id);
      if (it == ls->index_by_id.end()) return nullptr;
      if (s->folder && it->second < s->folder->entries.size()) return &s->folder->entries[it->second];
      return nullptr;
    };
    // A single message has no listing of its own: its one entry.
    if (context.loose().single) {
      // Static storage lets the lookup hand out a pointer that outlives this block, which is also
      // why the lambda need not capture it. The entry is refilled on each call, so it follows the
      // message now open.
      static thread_local loose::EmailEntry single;
      single = *loose_now(context)->single;
      v.entry_for_id = [ls](std::uint32_t id) -> const loose::EmailEntry* {
        return ls->index_by_id.count(id) ? &single : nullptr;
      };
    }
    loose = std::move(v);
  }
  Wanted wanted;
  std::vector<LocateJob> jobs = gather_marks(w, hub, loose, wanted);
  if (!jobs.empty() && ctx.jobs) {
    // The open archive is read through the context's own source when there is an opener; the other
    // archives are opened from their paths. The openers run inside the job, so they capture by
    // value.
    const evidence::SourceOpener opener = context.source_opener();
    for (LocateJob& j : jobs) {
      if (hub.open_path && marks::same_archive_path(j.path, *hub.open_path) && opener) {
        j.open = [opener]() -> std::expected<std::unique_ptr<evidence::EvidenceSource>, std::string> {
          auto s = opener();
          if (!s) return std::unexpected(evidence::evidence_error_text(s.error()));
          return std::move(*s);
        };
      } else {
        const fs::path p = j.path;
        j.open = [p] { return open_archive_source(p); };
      }
    }
    w.locate = ctx.jobs->start<LocateEvent>(
        "marks", "locate marked emails", context.generation(),
        [jobs = std::move(jobs), wanted](const LocateSender& tx, const platform::CancelFlag& cancel) {
          run_locate_jobs(tx, jobs, cancel, wanted, [] { ui::GuiHost::wake(); });
        });
  }
  // The view is rebuilt before drawing, so that marks gathered just above already count in this
  // frame.
  rebuild_view(w);
  // Drawing fills this in and the steps below carry it out once the window is done, so rows are
  // not removed or replaced while they are being drawn.
  MarkedReviewActions actions;
  MarkedWindowInput in;
  const ui::ThemePalette pal = palette_of(ctx.state);
  in.palette = &pal;
  in.dark = ctx.state.theme == shell::ThemeChoice::Dark;
  in.notices = marked_notices(hub);
  in.display_zone = uicore::display_timezone_setting();
  in.review_import = f.links && f.links->open_review_import;
  const bool closed = host.show_child(
      "marked_emails", std::string(uicore::translate("Halvoren · Marked emails")), {1360, 860}, {0, 0, 0, 0},
      [&](const ui::ChildFrame&) {
        in.keys = ui::window_takes_keys();
        draw_marked_window(w, in, actions, f.spots);
      });
  if (closed) w.open = false;
  // What the examiner asked for, after drawing.
  if (actions.preview && w.row_index.count(*actions.preview)) w.previewed = actions.preview;
  if (!actions.remove.empty()) unmark_rows(w, hub, actions.remove, start_hash);
  if (actions.undo) undo_removal(w, hub, start_hash);
  if (actions.refresh) refresh(w);
  if (actions.stop_locating && w.locate) w.locate->cancel.cancel();
  if (actions.cancel_export && w.export_cancel) w.export_cancel->cancel();
  if (actions.open_review_import && f.links && f.links->open_review_import) f.links->open_review_import();
  if (actions.reveal_output) platform::reveal_in_explorer(*actions.reveal_output);
  if (actions.export_choice) start_marked_export(f, hub, context, ctx, actions.export_choice->first,
                                                 actions.export_choice->second);
  if (actions.copy_csv) {
    ui::set_clipboard_text(rows_csv(w, *actions.copy_csv, in.display_zone));
    w.export_message = uicore::LocalText::key("Copied {p0} rows to the clipboard as CSV.",
                                              {{"p0", std::to_string(actions.copy_csv->size())}});
  }
  // Frames are otherwise not asked for here. Ten a second keep job progress and the Undo notice
  // moving, and four a second are enough while a parked archive is being hashed.
  if (w.locate || w.last_removal || w.export_rx) ctx.request_repaint(std::chrono::milliseconds(100));
  if (marks::any_identifying(hub.parked)) ctx.request_repaint(std::chrono::milliseconds(250));
  // Open in viewer.
  if (actions.open) {
    // Looked up again because the removal or refresh handled above may have taken the row away.
    auto it = w.row_index.find(*actions.open);
    if (it != w.row_index.end()) {
      const MarkedRow& r = w.rows[it->second];
      const fs::path path = w.archives[r.archive].path;
      const bool here = (hub.open_path && marks::same_archive_path(*hub.open_path, path)) ||
                        (hub.loose && marks::same_archive_path(hub.loose->opened_path, path));
      if (here) {
        open_row_here(f, hub, context, custody, path, r.folder_ref, r.node_id);
      } else {
        // The message cannot be shown until its archive is open, so the target is stored and the
        // opening only requested. finish_pending_open completes it in a later frame.
        f.pending_open = MarksFeature::PendingOpen{path, r.folder_ref, r.node_id};
        ctx.state.requested_open_path = path;
      }
      ui::raise_main_window(host);
    }
  }
  // The custody lines the workspace queued.
  if (custody)
    for (const auto& e : w.custody_queue) custody->record(context.generation(), e.action, e.target, e.detail);
  w.custody_queue.clear();
}

// A row of another archive: once that archive's store is open, its folder
// (found by node id) opens and the message is chosen; MARKED_OPEN_ARCHIVE.
void finish_pending_open(MarksFeature& f, evidence::EvidenceContext& context, evidence::CustodySink* custody) {
  if (!f.pending_open) return;
  browser::OpenEvidence& ev = context.store();
  // With no path in the context yet, the request keeps waiting; if the context holds a different
  // archive, the request is dropped so that it cannot fire much later.
  if (!ev.path || !marks::same_archive_path(*ev.path, f.pending_open->path)) {
    if (context.path() && !marks::same_archive_path(*context.path(), f.pending_open->path)) f.pending_open.reset();
    return;
  }
  if (ev.state != browser::PstOpenState::StoreOpen || ev.folders.empty()) return;
  // Copied before the reset, since the folder search and the custody line still need it. Resetting
  // first makes sure the request is served once.
  const auto p = *f.pending_open;
  f.pending_open.reset();
  std::size_t folder_idx = 0;
  for (std::size_t i = 0; i < ev.folders.size(); ++i) {
    if (ev.folders[i].node_id != p.folder_nid) continue;
    folder_idx = i;
    browser::open_evidence_folder(ev, i, custody);
    browser::show_message_not_in_folder(ev.view, p.node_id);
    break;
  }
  // The node id is written as eight hexadecimal digits: folder index 3 and node 2116 give
  // "folder_idx=3 node_id=0x00000844".
  browser::record_custody(ev, custody, integrity::kActionMarkedOpenArchive, platform::sanitize_utf8(p.path.string()),
                          fmt::format("folder_idx={} node_id=0x{:08X}", folder_idx, p.node_id));
}

}  // namespace

void register_marks_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                            std::function<evidence::CustodySink*()> custody,
                            std::function<std::shared_ptr<platform::FileDialogs>()> dialogs) {
  // The registry owns the hub and the feature, and the callbacks below capture them by reference,
  // so both must live as long as those callbacks can run.
  marks::MarksHub& hub = registry.keep<marks::MarksHub>();
  context.set_marks(&hub);
  MarksFeature& f = registry.keep<MarksFeature>();
  f.dialogs = std::move(dialogs);
  f.links = &registry.keep<feature_links::MarksLinks>();
  f.links->start_identity = [&f](const fs::path& p) { start_identity_job(f, p); };
  f.links->import_review_spot = [&f] { return feature_links::MarksLinks::Spot{f.spots.import_review.x, f.spots.import_review.y}; };
  f.links->import_review_empty_spot = [&f] {
    return feature_links::MarksLinks::Spot{f.spots.import_review_empty.x, f.spots.import_review_empty.y};
  };
  f.links->hover_text = [&f] { return f.spots.tooltip; };
  f.links->row_subjects = [&f]() -> std::optional<std::vector<std::string>> {
    // No value means rows are still being located, which a caller can tell from an empty list,
    // meaning no marked rows.
    if (f.review.locate) return std::nullopt;
    std::vector<std::string> subjects;
    for (const auto& r : f.review.rows) subjects.push_back(r.subject);
    return subjects;
  };
  // The sink is asked for at each use instead of being stored, and is null when no provider was
  // given; users of `log` must check it.
  auto log = [custody] { return custody ? custody() : nullptr; };

  registry.on_evidence_closed([&f, &hub, &context, log](const shell::EvidenceEvent&) {
    // A marked export still running stops with the evidence: the custody
    // sink gives it its stop line, with what it had exported.
    if (f.review.export_rx) {
      // Drained first because the export may have finished with its last events still waiting.
      // Only one that is still running after that gets a stop line and a cancel.
      drain_marked_export(f.review);
      if (f.review.export_rx) {
        if (evidence::CustodySink* sink = log())
          sink->job_progress(f.export_generation, integrity::kActionExportMarked,
                             fmt::format("exported={} expected={}", f.review.export_done, f.review.export_total));
        f.review.export_cancel->cancel();
        f.review.export_rx.reset();
        f.review.export_cancel.reset();
      }
    }
    // Parking needs the evidence's descriptor from the context, so it has to happen in this
    // callback and not when the next evidence opens.
    park_open_store(f, hub, context);
    hub.loose.reset();
  });
  registry.on_evidence_opened([&f, &hub, &context](const shell::EvidenceEvent& e) {
    // The workspace starts again for the new evidence (its jobs stop).
    if (f.review.locate) f.review.locate->cancel.cancel();
    // The window stays where it was (open, its split and order) and reads
    // its rows again.
    MarkedReviewWindow fresh;
    fresh.open = f.review.open;
    fresh.split_fraction = f.review.split_fraction;
    fresh.sort_column = f.review.sort_column;
    fresh.sort_descending = f.review.sort_descending;
    fresh.removal_notice_for = f.review.removal_notice_for;
    f.review = std::move(fresh);
    // Starts from an empty store with no path; both are filled in only if the context holds an
    // archive in one of the states listed. Marks parked earlier for the same path are then merged
    // into the new store.
    hub.open = marks::new_mark_store();
    hub.open_path.reset();
    const browser::OpenEvidence& ev = context.store();
    if (ev.path && (ev.state == browser::PstOpenState::Opening || ev.state == browser::PstOpenState::StoreOpen ||
                    ev.state == browser::PstOpenState::ModernOstOpen)) {
      hub.open_path = *ev.path;
      if (auto parked = marks::take_parked_marks(hub.parked, *ev.path)) marks::adopt_parked_store(hub.open, *parked);
    }
    (void)e;
  });
  // The identity of the open archive is the evidence hash (never a second
  // hash of the file).
  registry.on_evidence_hashed([&hub](const shell::EvidenceEvent& e) {
    // A hash that arrives for an archive no longer open is ignored, so that one archive's marks
    // are not bound to another's identity.
    if (!e.sha256 || !hub.open_path || !marks::same_archive_path(*hub.open_path, e.path)) return;
    marks::bind_marks_to_archive(hub.open, *e.sha256, platform::sanitize_utf8(hub.open_path->string()));
  });
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 40, "marks", [&f, &hub, &context, log](shell::FrameContext& ctx) {
    // Set before anything else in the hook, as start_identity_job depends on it. The whole hook
    // runs whether or not the window is open, so locating and exporting go on behind a closed
    // window.
    f.jobs = ctx.jobs;
    poll_identity_jobs(f, hub);
    keep_loose_store(f, hub, context);
    drain_locate(f.review);
    drain_marked_export(f.review);
    if (evidence::CustodySink* sink = log(); sink && !f.review.custody_queue.empty()) {
      for (const auto& q : f.review.custody_queue) sink->record(context.generation(), q.action, q.target, q.detail);
      f.review.custody_queue.clear();
    }
    // What a running marked export has written, for its stop line should
    // the program quit while it runs.
    if (evidence::CustodySink* sink = log(); sink && f.review.export_rx)
      sink->job_progress(f.export_generation, integrity::kActionExportMarked,
                         fmt::format("exported={} expected={}", f.review.export_done, f.review.export_total));
    if (f.review.export_rx) ctx.request_repaint(std::chrono::milliseconds(100));
    finish_pending_open(f, context, log());
    if (f.review.locate) ctx.request_repaint(std::chrono::milliseconds(100));
    if (marks::any_identifying(hub.parked)) ctx.request_repaint(std::chrono::milliseconds(250));
  });
  registry.add_hook(shell::FrameStep::Windows, 20, "marks", [&host, &f, &hub, &context, log](shell::FrameContext& ctx) {
    run_review(ctx, host, f, hub, context, log());
  });
  registry.add_status_source([&hub](const shell::AppState&, shell::RailStatus& r) {
    // The total is clamped, not cut down to its low 32 bits: 5,000,000,000 marks would show as
    // 4,294,967,295 and not as 705,032,704.
    r.marked_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(marks::marked_count(hub), UINT32_MAX));
  });
  shell::RailEntrySpec e;
  e.id = "marked";
  e.label = std::string(translatable("MARKED"));
  e.icon = 0xEAF0;
  e.order = 110;
  e.command_order = 3;
  e.separator_before = true;
  e.enabled = [](const shell::RailStatus& s) { return s.any_evidence(); };
  e.badge = [](const shell::RailStatus& s) { return std::optional<std::uint32_t>(s.marked_count); };
  e.hover = [](const shell::RailStatus&) {
    return std::string(translatable("Review and export all marked emails across this archive. Marks are saved with the "
                                    "source file identity."));
  };
  e.activate = [&host, &f](shell::FrameContext& ctx) {
    // Repeats the entry's enabled rule, so activating it without evidence leaves the window shut.
    // The id given to focus_child must match the one run_review passes to show_child.
    if (!shell::rail_status_of(ctx.state).any_evidence()) return;
    f.review.open = true;
    host.focus_child("marked_emails");
  };
  registry.add_rail_entry(std::move(e));
  const auto row = [&](int rank, std::string_view key, std::string_view text) {
    registry.add_key_row({20, std::string(translatable("MARKING")), rank, std::string(key), std::string(text), "marks"});
  };
  row(0, translatable("Space"), translatable("Mark or unmark the row under the caret, without moving it."));
  row(5, translatable("Shift + Up / Down"), translatable("Extend the marked range as you move."));
  row(10, translatable("Ctrl + A"),
      translatable("Mark everything the current filter is SHOWING - never rows a filter is hiding."));
}

}  // namespace halvoren::marks_feature
