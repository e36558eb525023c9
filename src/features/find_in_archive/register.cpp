/*
 * Wires keyword search of the open evidence into the application: a window, rail entry, findings
 * cards, status count and escape handling, all around one FindFeature that the registry keeps.
 * Drawing the window only collects requested actions; once it returns, they start board jobs for
 * the search, previews, row texts, ordering and exports. Each job sends its results through a
 * channel and wakes the GUI. A per-frame hook takes search, export, row and order events back into
 * FindState. The evidence generation noted when a search starts ties hits to their evidence, so
 * jumps and exports are refused once another is open.
 */
#include "src/features/find_in_archive/register.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/platform/utf.hpp"
#include "lib/ui/frame_queries.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/ui/palette.hpp"
#include "lib/uicore/pst_output.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "lib/platform/output_guard.hpp"
#include "src/evidence/context/examined.hpp"
#include "src/archive_search/coordinator.hpp"
#include "src/archive_search/hit_export.hpp"
#include "src/archive_search/loaded_search.hpp"
#include "src/archive_search/modern_ost_search.hpp"
#include "src/archive_search/pst_access.hpp"
#include "src/archive_search/source_access.hpp"
#include "src/archive_search/term_list_choice.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/checkpoints/transcript_store.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/feature_links/find_links.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/marks/marks_hub.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::find_in_archive {

namespace {

using uicore::translatable;

// A theme choice other than Dark gets the light palette.
ui::ThemePalette palette_of(const shell::AppState& s) {
  return ui::theme_palette(s.theme == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light);
}

// Does nothing when the callback is empty or returns null, so callers need no check of their own.
// The sink is asked for at each call and not kept between calls.
void record(const std::function<evidence::CustodySink*()>& custody, std::uint64_t generation, std::string_view action,
            std::string_view target, std::string_view detail) {
  if (evidence::CustodySink* sink = custody ? custody() : nullptr) sink->record(generation, action, target, detail);
}

const char* truth(bool b) { return b ? "true" : "false"; }

// Starts the granted search on the board: a store through the coordinator
// and its workers, a loose folder's listed messages on one job.
void start_search(FindFeature& f, const StartRequest& r, shell::FrameContext& ctx, evidence::EvidenceContext& context,
                  marks::MarksHub* hub, const std::function<evidence::CustodySink*()>& custody) {
  FindState& s = f.state;
  // Puts the state back to idle and shows the reason as a warning. The channel and cancel handle
  // go too, because a start that throws may already have stored the receiver.
  auto fail = [&](const std::string& e) {
    s.running = false;
    s.events.reset();
    s.cancel.reset();
    s.outcome = uicore::translate_fill("Search could not start: {e}", {{"e", e}});
    s.outcome_warning = true;
  };
  if (!ctx.jobs) return fail("no job board");
  auto [tx, rx] = platform::make_channel<SearchEvent>();
  const std::uint64_t gen = context.generation();
  // Jumps, exports and the marks shown in the window compare this number with the context's
  // current one to tell whether the hits still belong to the open evidence.
  s.searched_generation = gen;
  s.searched_archive = context.path();
  // The earlier search's sources are dropped before the new ones are chosen. If this start fails,
  // previews and row jobs find no source and stay idle instead of reading the previous archive.
  f.access.reset();
  f.loaded.reset();
  f.over_loose = false;
  try {
    if (context.store_open()) {
      const browser::OpenEvidence& ev = context.store();
      archive_search::SearchRequest q;
      q.options = r.options;
      q.events = tx;
      q.terms = r.terms;
      q.all_words = r.all_words;
      q.archive = archive_search::pst_archive_access(context.file(), ev.store->kind);
      // Labels are pushed in the order of ev.folders, so a label's position equals the folder's
      // index; jump uses a hit's folder_ref as an index into that same list.
      for (const auto& folder : ev.folders) q.folder_labels.push_back(folder.name);
      // The stored transcripts of this evidence, found by its fingerprint
      // read through a handle of the search's own.
      if (auto fd = context.worker_handle()) {
        // The copied descriptor belongs to a shared pointer whose deleter closes it. Each copy of
        // the transcripts callback shares the one handle, which is closed when the last copy goes,
        // whichever thread that happens on.
        std::shared_ptr<int> handle(new int(*fd), [](int* p) {
          ::close(*p);
          delete p;
        });
        // The fingerprint is worked out when the callback is called, not here, so the frame that
        // starts the search does not wait for it. Without a fingerprint there is no transcript
        // store.
        q.transcripts = [handle]() -> std::optional<checkpoints::TranscriptStore> {
          auto fp = checkpoints::evidence_fingerprint(*handle);
          if (!fp) return std::nullopt;
          return checkpoints::load_transcript_store(*fp);
        };
      }
      q.window = [] { ui::GuiHost::wake(); };
      // Previews, row texts and ordering open their readers through this same access. It has to be
      // copied out before q is moved into the coordinator on the last line of the branch.
      f.access = q.archive;
      s.events = std::move(rx);
      s.cancel = archive_search::spawn_search_coordinator(*ctx.jobs, gen, std::move(q));
    } else if (evidence::SourceOpener newer = context.newer_ost_opener()) {
      // A file only the newer layout's own reader opened: its worker, over
      // a source of that reader (the scope is a folder node id).
      archive_search::ModernOstSearchRequest q;
      q.options = r.options;
      q.events = tx;
      q.terms = r.terms;
      q.all_words = r.all_words;
      q.archive = archive_search::source_archive_access(std::move(newer), context.path().value_or("").string());
      q.window = [] { ui::GuiHost::wake(); };
      f.access = q.archive;
      s.events = std::move(rx);
      s.cancel = archive_search::spawn_modern_ost_search(*ctx.jobs, gen, std::move(q));
    } else if (context.loose_folder_open() && hub && hub->loose) {
      const auto& entries = context.loose().folder->entries;
      archive_search::LoadedSearchRequest q;
      q.options = r.options;
      q.events = tx;
      q.terms = r.terms;
      q.all_words = r.all_words;
      // The same items are held twice: as a list for the search job, and as a map by mark id for
      // the later preview, row and order jobs. The map is filled here and then shared through
      // f.loaded.
      auto items = std::make_shared<std::map<std::uint32_t, archive_search::LooseSearchItem>>();
      for (std::size_t i = 0; i < entries.size(); ++i) {
        // A loose message has no node id of its own, so its mark id serves as one. An entry
        // without a mark id is left out of the search: with three entries of which the second has
        // none, two items are searched.
        auto id = hub->loose->id_by_key.find(marks::loose_file_ref(entries[i]).key);
        if (id == hub->loose->id_by_key.end()) continue;
        q.items.push_back(archive_search::loose_search_item(entries[i], id->second));
        items->emplace(id->second, q.items.back());
      }
      q.window = [] { ui::GuiHost::wake(); };
      f.loaded = items;
      f.over_loose = true;
      s.events = std::move(rx);
      s.cancel = archive_search::spawn_loaded_search(*ctx.jobs, gen, std::move(q));
    } else {
      return fail(std::string(uicore::translate("Open a PST or OST first to search inside it.")));
    }
  } catch (const std::exception& e) {
    // Whatever is thrown while preparing or spawning ends as the outcome line. The return also
    // keeps a search that never started out of the custody record below.
    return fail(e.what());
  }
  // Reached only once a worker has been spawned. Three terms matched by any word give a detail
  // beginning "keywords=3 match=ANY", followed by the searched parts as true or false.
  record(custody, gen, integrity::kActionArchiveSearchBegin, platform::sanitize_utf8(r.label),
         fmt::format("keywords={} match={} subject={} body={} from_to={} attach={} backend=pst", r.terms.size(),
                     r.all_words ? "ALL" : "ANY", truth(r.options.subject), truth(r.options.body),
                     truth(r.options.from_to), truth(r.options.attach)));
}

// One preview load at a time, on the board.
void start_preview(FindFeature& f, shell::FrameContext& ctx) {
  FindState& s = f.state;
  auto want = preview_to_load(s);
  // Called in every frame the window is open, so it usually ends here: nothing to load, no board,
  // or no searched source to read from.
  if (!want || !ctx.jobs || (!f.access && !f.loaded)) return;
  clear_hit_preview(s);
  s.preview_request = *want;
  auto [tx, rx] = platform::make_channel<std::optional<HitPreview>>();
  archive_search::PreviewJob job;
  job.node_id = want->node_id;
  job.loaded = f.loaded;
  job.archive = f.access;
  job.events = tx;
  job.window = [] { ui::GuiHost::wake(); };
  // The receiver is stored before the job is started, so an answer has somewhere to arrive however
  // quickly the job runs. If the start throws, the catch below removes it again.
  s.preview_events = std::move(rx);
  try {
    ctx.jobs->start<std::monostate>("find_in_archive", "hit preview", s.searched_generation,
                                    [job = std::move(job)](auto&, const platform::CancelFlag&) mutable {
                                      archive_search::load_hit_preview_job(std::move(job));
                                    });
  } catch (const std::exception&) {
    s.preview_events.reset();  // the failure line shows; selecting again retries
  }
}

// A reader of the searched archive (or loose messages) of a job's own.
using ReaderOpener = std::function<std::expected<std::unique_ptr<archive_search::HitReader>, std::string>()>;
// The returned opener captures the shared source by value, not the feature. A job therefore goes
// on reading the archive it was started for, even after a new search or other evidence has reset
// f.access and f.loaded. The reader itself is opened only when the job calls the opener, and a
// failure comes back as an error text.
ReaderOpener hit_reader_opener(const FindFeature& f) {
  if (f.over_loose) {
    return [items = f.loaded]() -> std::expected<std::unique_ptr<archive_search::HitReader>, std::string> {
      return archive_search::loaded_hit_reader(items);
    };
  }
  return [access = f.access]() -> std::expected<std::unique_ptr<archive_search::HitReader>, std::string> {
    if (!access) return std::unexpected(std::string("no archive searched"));
    auto reader = access->open();
    if (!reader) return std::unexpected(reader.error());
    return archive_search::archive_hit_reader(std::move(*reader));
  };
}

// The texts of rows drawn without them, and a filter or a text order over
// hits whose texts are not all kept: one job each at a time, on the board.
void start_list_jobs(FindFeature& f, shell::FrameContext& ctx) {
  FindState& s = f.state;
  if (!ctx.jobs || (!f.access && !f.loaded)) {
    // With nothing to read from, the requests are dropped, so they do not pile up and get answered
    // from a later search's archive.
    s.rows_wanted.clear();
    return;
  }
  // Row texts and ordering are independent of each other: each has its own channel, and both may
  // be started in the same frame.
  if (auto rows = rows_to_load(s)) {
    auto [tx, rx] = platform::make_channel<archive_search::HitRows>();
    archive_search::HitRowsJob job;
    job.list = rows->list;
    job.end = rows->indices.size();
    job.open_reader = hit_reader_opener(f);
    job.events = tx;
    job.window = [] { ui::GuiHost::wake(); };
    s.rows_events = std::move(rx);
    try {
      ctx.jobs->start<std::monostate>("find_in_archive", "hit rows", s.searched_generation,
                                      [job = std::move(job)](auto&, const platform::CancelFlag&) mutable {
                                        archive_search::load_hit_rows_job(std::move(job));
                                      });
    } catch (const std::exception&) {
      s.rows_events.reset();  // the rows stay without texts; drawing them asks again
      s.rows_asked.clear();
    }
  }
  if (auto order = order_to_run(s)) {
    auto [tx, rx] = platform::make_channel<ShownHits>();
    s.order_events = std::move(rx);
    try {
      auto started = ctx.jobs->start<std::monostate>(
          "find_in_archive", "hit order", s.searched_generation,
          [order = std::move(*order), open = hit_reader_opener(f), tx = std::move(tx)](
              auto&, const platform::CancelFlag& cancel) mutable {
            ShownHits out;
            // The list id and sort key travel with the result, so the receiver can tell which list
            // and which order the positions were computed for.
            out.list_id = order.list_id;
            out.key = order.key;
            auto reader = open();
            if (!reader) return;  // the channel closes: the list stays as it is
            auto visible = order_hits_from_messages(*order.list, order.key, **reader, cancel);
            if (!visible) return;
            out.visible = std::move(*visible);
            tx.send(std::move(out));
            ui::GuiHost::wake();
          });
      // Kept so that an ordering under way can be cancelled; the job passes the flag on to
      // order_hits_from_messages.
      s.order_cancel = started.cancel;
    } catch (const std::exception&) {
      // Clearing order_running along with the channel leaves no order marked as under way when its
      // job never started.
      s.order_events.reset();
      s.order_running.reset();
    }
  }
}

// A hit's message shown in the main window.
void jump(FindFeature& f, const HitRef& hit, ui::GuiHost& host, evidence::EvidenceContext& context,
          marks::MarksHub* hub, const std::function<evidence::CustodySink*()>& custody) {
  if (f.state.searched_generation != context.generation()) return;  // another evidence is open now
  // In a loose folder the hit's node id is a mark id, which the hub turns back into an entry
  // index. The index is checked against the current entry list before use, and a hit that no
  // longer maps to an entry is ignored.
  if (f.over_loose) {
    if (!hub || !hub->loose) return;
    auto it = hub->loose->index_by_id.find(hit.node_id);
    if (it == hub->loose->index_by_id.end() || !context.loose_folder_open() ||
        it->second >= context.loose().folder->entries.size())
      return;
    loose::select_email(context.loose(), it->second);
    ui::raise_main_window(host);
    return;
  }
  browser::OpenEvidence& ev = context.store();
  evidence::CustodySink* sink = custody ? custody() : nullptr;
  if (ev.state == browser::PstOpenState::ModernOstOpen) {
    // The newer layout's own panes open the hit's folder and message.
    ev.newer_ost_show = {static_cast<std::uint32_t>(hit.folder_ref), hit.node_id};
    // The target is the last query and the detail says where the jump led. Node id 2097188, for
    // instance, is written as node_id=0x00200024, padded to eight hex digits.
    browser::record_custody(ev, sink, integrity::kActionArchiveSearchJump, platform::sanitize_utf8(f.state.last_query),
                            fmt::format("folder_idx_or_nid={} node_id=0x{:08X}", hit.folder_ref, hit.node_id));
    ui::raise_main_window(host);
    return;
  }
  ev.recovery_window_open = false;
  // The folder is opened only when the reference is a valid index and that folder is not already
  // selected. With an index out of range the folder stays as it is and the message is still shown.
  if (hit.folder_ref < ev.folders.size() && ev.view.selected_folder != hit.folder_ref)
    browser::open_evidence_folder(ev, static_cast<std::size_t>(hit.folder_ref), sink);
  browser::show_message_not_in_folder(ev.view, hit.node_id);
  browser::record_custody(ev, sink, integrity::kActionArchiveSearchJump, platform::sanitize_utf8(f.state.last_query),
                          fmt::format("folder_idx_or_nid={} node_id=0x{:08X}", hit.folder_ref, hit.node_id));
  ui::raise_main_window(host);
}

using evidence::under_examination;

// The shown (or marked) hits as numbered EML files into a folder the
// examiner picks, or as one new PST saved where the examiner says, on an
// export job reading through a source of its own.
void start_export(FindFeature& f, const ExportRequest& request, shell::FrameContext& ctx,
                  evidence::EvidenceContext& context, marks::MarksHub* hub,
                  const std::function<evidence::CustodySink*()>& custody,
                  const std::function<std::shared_ptr<platform::FileDialogs>()>& dialogs) {
  FindState& s = f.state;
  // One export at a time: the state has room for a single channel, counter and status line.
  if (s.exporting || !ctx.jobs) return;
  const bool loose = f.over_loose;
  // A file only the newer layout's own reader opened is exported through
  // that reader's source.
  const bool newer = !loose && context.newer_ost_opener() != nullptr;
  // The conditional binds loosest, so this reads as: for loose hits, the folder and its marks must
  // be present; otherwise an open store or the newer reader will do. Passing it for a loose search
  // also guarantees that hub and hub->loose are not null in the code below.
  const bool readable = loose ? context.loose_folder_open() && hub && hub->loose : context.store_open() || newer;
  if (!readable || s.searched_generation != context.generation()) {
    s.export_status = std::string(uicore::translate("No archive loaded; cannot export."));
    return;
  }
  // Null only when there is no hub, which the check above allows for a store but not for a loose
  // folder.
  marks::MarkStore* mark_store = hub ? (loose ? &hub->loose->store : &hub->open) : nullptr;
  auto items = export_items(s, mark_store, request.marked);
  if (loose) {
    // A loose hit's node id is its mark id; the source reads its entry.
    const auto& entries = context.loose().folder->entries;
    // Items whose mark id is unknown, or whose index lies past the end of the entries, are dropped
    // here. The totals below are taken afterwards: five hits with one that cannot be mapped are
    // announced and counted as four.
    std::vector<archive_search::HitExportItem> mapped;
    for (auto& item : items) {
      auto it = hub->loose->index_by_id.find(item.node_id);
      if (it == hub->loose->index_by_id.end() || it->second >= entries.size()) continue;
      item.folder = entries[it->second].rel_path;
      // For loose hits the source is addressed by entry index, so the index replaces the id as
      // source_id; the entry's relative path becomes the folder.
      item.source_id = it->second;
      mapped.push_back(std::move(item));
    }
    items = std::move(mapped);
  }
  // Checked before the dialog opens, so nobody is asked for a destination when there is nothing to
  // write.
  if (items.empty()) return;
  auto d = dialogs ? dialogs() : nullptr;
  if (!d) return;
  const std::filesystem::path evidence_path = context.path().value_or(std::filesystem::path());
  // Both dialogs have three outcomes, handled in turn below: an error with its text, no choice
  // because the user cancelled, or a path.
  auto picked = request.as_pst
                    ? uicore::choose_pst_output_file(*d, std::string(uicore::translate("Choose where to save the PST")),
                                                     "findings", std::time(nullptr))
                    : d->pick_folder(std::string(uicore::translate("Choose a folder for the exported messages")));
  if (!picked) {
    s.export_status = uicore::translate_fill("Export failed: {err}", {{"err", picked.error()}});
    return;
  }
  if (!*picked) return;  // cancelled
  const std::filesystem::path dest = **picked;
  // The destination is checked against the evidence under examination before any job is started.
  // The refusal is a translatable key, unlike the picker's error above, which is shown as it
  // comes.
  if (auto ok = platform::check_output_path(dest, under_examination(context)); !ok) {
    s.export_status = uicore::translate_fill("Export failed: {err}", {{"err", std::string(uicore::translate(ok.error()))}});
    return;
  }
  evidence::SourceOpener opener = newer ? context.newer_ost_opener() : context.source_opener();
  if (!opener) {
    s.export_status = std::string(uicore::translate("No archive loaded; cannot export."));
    return;
  }
  auto [tx, rx] = platform::make_channel<archive_search::ExportEvent>();
  s.export_events = std::move(rx);
  s.exporting = true;
  s.export_as_pst = request.as_pst;
  s.exported = 0;
  s.export_total = items.size();
  // Cleared so that the window's open-output action cannot reveal the previous export while this
  // one runs.
  s.last_export.reset();
  // Every export gets a new counter, shared with its job. It is atomic because the worker writes
  // it while the interface thread may read it, and an earlier job still holds its own counter
  // rather than this one.
  s.not_exported = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.export_status = uicore::translate_fill("Exporting {count} message(s)...", {{"count", std::to_string(items.size())}});
  // The frame hook files the record of the export's end under this generation.
  s.export_generation = context.generation();
  s.export_custody.reset();
  // Written before the job is handed to the board, so the begin entry precedes the one for the
  // end. Twelve marked messages of a store saved as files give "scope=marked count=12 format=eml
  // backend=pst".
  record(custody, context.generation(), integrity::kActionArchiveSearchExportBegin,
         platform::sanitize_utf8(dest.string()),
         fmt::format("scope={} count={} format={} backend={}", request.marked ? "marked" : "visible", items.size(),
                     request.as_pst ? "pst" : "eml", loose ? "loose" : "pst"));
  archive_search::ExportJob job;
  job.total = items.size();
  job.destination = dest;
  job.events = tx;
  job.window = [] { ui::GuiHost::wake(); };
  // The PST's top folder: the archive's file name, or the loose folder's name.
  const std::string name = platform::sanitize_utf8(evidence_path.filename().string());
  auto not_exported = s.not_exported;
  const bool as_pst = request.as_pst;
  // Runs on the worker, so it captures copies and shared pointers only, never the feature or its
  // state. Loose hits are decided first and pass as_pst on to their own exporter; for the others
  // as_pst chooses the function. The count of messages not exported is stored only on success, and
  // the return value is the number written.
  job.routine = [opener, items, dest, not_exported, as_pst, loose, name](const archive_search::ExportContext& c)
      -> std::expected<std::uint64_t, std::string> {
    auto r = loose ? archive_search::export_loose_hits(opener, name, items, dest, as_pst, c)
             : as_pst ? archive_search::export_hits_as_pst(opener, name, items, dest, c)
                      : archive_search::export_hits_as_files(opener, items, dest, c);
    if (!r) return std::unexpected(r.error());
    not_exported->store(r->not_exported);
    return r->written;
  };
  try {
    auto started = ctx.jobs->start<std::monostate>(
        "find_in_archive", "hit export", context.generation(),
        [job = std::move(job)](auto&, const platform::CancelFlag& cancel) mutable {
          // The job's cancel flag exists only once the board runs the closure, so it is filled in
          // here and not with the other fields above.
          job.cancel = cancel;
          archive_search::run_export_job(std::move(job));
        });
    s.export_cancel = started.cancel;
  } catch (const std::exception& e) {
    // The state was set to exporting before the start, so a failed start has to undo it; otherwise
    // the guard at the top would refuse each later export.
    s.exporting = false;
    s.export_events.reset();
    s.export_status = uicore::translate_fill("Export failed: {err}", {{"err", std::string(e.what())}});
  }
}

void open_window(FindFeature& f, shell::FrameContext& ctx, ui::GuiHost& host) {
  // Without evidence only the status line changes. Otherwise the open flag is what makes
  // run_window show the window in its next pass, and an already open window is brought to the
  // front.
  if (!shell::rail_status_of(ctx.state).any_evidence()) {
    ctx.state.status_text = uicore::LocalText::key(translatable("Open a PST or OST first to search inside it."));
    return;
  }
  f.state.open = true;
  f.focus_request = true;
  host.focus_child(kWindowKey);
}

void run_window(FindFeature& f, shell::FrameContext& ctx, ui::GuiHost& host, evidence::EvidenceContext& context,
                marks::MarksHub* hub, const std::function<evidence::CustodySink*()>& custody,
                const std::function<std::shared_ptr<platform::FileDialogs>()>& dialogs) {
  FindState& s = f.state;
  if (!s.open) return;
  // While idle the scope choices follow the folder pane.
  if (!s.running) {
    // Rebuilt in each idle frame and left alone during a search, so the choices stay those the
    // search was started with. The first value is the scope: an index for a store, a node id for
    // the newer layout. Names are indented two spaces per level, so a folder at depth 2 gets four.
    s.folders.clear();
    const auto& folders = context.store().folders;
    if (context.store_open())
      for (std::size_t i = 0; i < folders.size(); ++i)
        s.folders.emplace_back(i, std::string(folders[i].depth * 2, ' ') + folders[i].name);
    // The newer layout's worker takes a folder node id as its scope.
    if (context.newer_ost_opener())
      for (const auto& folder : context.store().modern_ost_folders)
        s.folders.emplace_back(folder.node_id, std::string(folder.depth * 2, ' ') + folder.name);
  }
  const ui::ThemePalette pal = palette_of(ctx.state);
  FindWindowInput in;
  // A pointer to a local is enough because the window is drawn inside show_child, before this
  // function returns.
  in.palette = &pal;
  in.display_zone = uicore::display_timezone_setting();
  in.archive_open = context.store_open() || context.loose_folder_open() ||
                    context.store().state == browser::PstOpenState::ModernOstOpen;
  const bool same_evidence = s.searched_generation == context.generation();
  // Marks are offered only while the hits belong to the open evidence; node ids from an earlier
  // archive could otherwise match unrelated messages in this one.
  if (hub && same_evidence) in.marks = f.over_loose ? (hub->loose ? &hub->loose->store : nullptr) : &hub->open;
  FindActions actions;
  const bool closed = host.show_child(
      kWindowKey, std::string(uicore::translate("Halvoren · Find in Archive")), {1440, 900, ui::ChildMinimum{720, 440}},
      {24, 24, 18, 18}, [&](const ui::ChildFrame&) {
        in.keys = ui::window_takes_keys();
        draw_find_window(s, in, actions, f.spots);
      });
  // Actions are carried out after drawing has finished, so the lists being drawn do not change
  // halfway through a frame.
  if (actions.start) start_search(f, *actions.start, ctx, context, hub, custody);
  if (actions.cancel && s.cancel) {
    // This only asks the workers to stop. The running flag stays set, and the frame hook keeps
    // taking events meanwhile.
    s.cancel->cancel();
    s.outcome = std::string(uicore::translate("Cancelling..."));
  }
  if (actions.recent) choose_recent(s, *actions.recent);
  for (const auto& l : actions.marks.custody)
    record(custody, context.generation(), l.action, l.target, l.detail);
  if (actions.jump) jump(f, *actions.jump, host, context, hub, custody);
  if (actions.export_hits) start_export(f, *actions.export_hits, ctx, context, hub, custody, dialogs);
  if (actions.load_term_list) archive_search::choose_term_list(s.input, dialogs ? dialogs() : nullptr);
  if (actions.open_output && s.last_export) platform::reveal_in_explorer(*s.last_export);
  if (actions.stop_export && s.export_cancel) s.export_cancel->cancel();
  // Placed after the actions, so a hit selected or a row drawn in this frame can have its job
  // started at once.
  start_preview(f, ctx);
  start_list_jobs(f, ctx);
  // Closing stops the search but leaves the hits in the state, so reopening shows them again. An
  // export under way is not cancelled here.
  if (closed || actions.close) {
    if (s.cancel) s.cancel->cancel();
    s.running = false;
    s.open = false;
  }
  // Polling intervals while work is under way: 33 ms gives about 30 frames a second for a running
  // search, and the slower jobs are looked at less often.
  if (s.running) ctx.request_repaint(std::chrono::milliseconds(33));
  if (s.preview_events) ctx.request_repaint(std::chrono::milliseconds(80));
  if (s.rows_events || s.order_events) ctx.request_repaint(std::chrono::milliseconds(50));
  if (s.exporting) ctx.request_repaint(std::chrono::milliseconds(100));
}

// What the window shows, for the others.
void offer_links(feature_links::FindLinks& links, const FindFeature& f) {
  // These callbacks hold a reference to the feature and read its state anew at each call, so the
  // feature must outlive the links. Both are kept by the same registry.
  links.spots = [&f] {
    using Spot = feature_links::FindLinks::Spot;
    const FindSpots& s = f.spots;
    auto at = [](FindSpots::Spot p) { return Spot{p.x, p.y}; };
    feature_links::FindLinks::Spots out{at(s.query), at(s.search_button), at(s.close), at(s.load_term_list),
                                        at(s.leave_term_list_out), at(s.export_menu), at(s.export_eml), {}};
    for (const auto& r : s.rows) out.rows.push_back(at(r));
    return out;
  };
  links.input = [&f]() -> const archive_search::KeywordInput& { return f.state.input; };
  links.searched = [&f]() -> std::optional<feature_links::FindLinks::Searched> {
    const FindState& s = f.state;
    // Gives nothing until the search has stopped and its channel is gone, so a caller never takes
    // a partial result for a final one.
    if (s.running || s.events) return std::nullopt;
    feature_links::FindLinks::Searched out{s.searched_archive, s.last_query, s.outcome, {}, {}};
    // Hits lists every hit in found order, with an empty entry where the text is not kept. Shown
    // follows the visible order, after filter and sorting. The two can differ in both length and
    // order.
    for (std::size_t i = 0; i < s.hits->size(); ++i) {
      const auto it = s.texts.find(i);
      out.hits.push_back(it == s.texts.end() ? std::nullopt : std::optional<std::string>(it->second.subject));
    }
    for (std::size_t i : s.visible) out.shown.push_back(shown_hit(s, i).subject);
    return out;
  };
  links.selected_node = [&f]() -> std::optional<std::uint32_t> {
    if (!f.state.selected) return std::nullopt;
    return f.state.selected->node_id;
  };
  links.exported = [&f] {
    const FindState& s = f.state;
    // Still counted as exporting while the channel exists, even if the flag is already off.
    return feature_links::FindLinks::Exported{s.exporting || s.export_events.has_value(), s.last_export,
                                              s.export_status};
  };
}

}  // namespace

void register_find_in_archive_feature(shell::FeatureRegistry& registry, ui::GuiHost& host,
                                      evidence::EvidenceContext& context,
                                      std::function<evidence::CustodySink*()> custody,
                                      std::function<std::shared_ptr<platform::FileDialogs>()> dialogs) {
  // The hooks below capture f, host and context by reference, so these have to live as long as the
  // registry's callbacks. The custody and dialog callbacks are copied into the hooks that use
  // them.
  FindFeature& f = registry.keep<FindFeature>();
  offer_links(registry.keep<feature_links::FindLinks>(), f);
  // The marks hub is asked for again in each frame instead of being stored, since it belongs to
  // the context and may be null.
  auto hub_of = [&context]() { return context.marks(); };

  // Other evidence: the results of the last one no longer lead anywhere.
  registry.on_evidence_opened([&f](const shell::EvidenceEvent&) {
    FindState& s = f.state;
    if (s.cancel) s.cancel->cancel();
    // Starting from an empty state clears hits, selection and channels without naming them. Only
    // the input and the display settings are carried over, so a new field of FindState is reset
    // here unless it is added to the copies below.
    FindState fresh;
    fresh.open = s.open;
    fresh.input = s.input;
    fresh.options = s.options;
    // The scope is a folder index or node id of the previous evidence and could point at an
    // unrelated folder in the new one.
    fresh.options.scope.reset();
    fresh.order = s.order;
    fresh.oldest_first = s.oldest_first;
    fresh.compact_rows = s.compact_rows;
    fresh.preview_view = s.preview_view;
    fresh.texts_kept = s.texts_kept;
    s = std::move(fresh);
    f.access.reset();
    f.loaded.reset();
    f.over_loose = false;
  });
  // The search's events are taken in every frame, open window or not.
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 45, "find_in_archive", [&f, custody](shell::FrameContext& ctx) {
    take_export_events(f.state);
    // The exchange empties the slot as it reads it, so the end of an export is recorded once and
    // not again in the next frame.
    if (auto done = std::exchange(f.state.export_custody, std::nullopt))
      record(custody, f.state.export_generation, integrity::kActionArchiveSearchExportDone, done->first, done->second);
    take_rows_event(f.state);
    take_order_event(f.state);
    if (!f.state.events) return;
    // A full batch means more events may be waiting, so the next frame is asked for immediately.
    // The batch limit keeps a burst of hits from holding up a single frame.
    if (take_search_events(f.state) == kEventsPerFrame) ctx.request_repaint(std::chrono::milliseconds(0));
    if (f.state.running) ctx.request_repaint(std::chrono::milliseconds(100));
  });
  registry.add_hook(shell::FrameStep::Windows, shell::kFindInArchiveWindowRank, "find_in_archive",
                    [&f, &host, &context, hub_of, custody, dialogs](shell::FrameContext& ctx) {
                      run_window(f, ctx, host, context, hub_of(), custody, dialogs);
                    });
  registry.add_status_source([&f](const shell::AppState&, shell::RailStatus& r) {
    // Clamped before narrowing: 4294967300 hits would otherwise wrap round to 4, and are reported
    // as 4294967295 instead.
    r.archive_search_results = static_cast<std::uint32_t>(std::min<std::size_t>(f.state.hits->size(), UINT32_MAX));
  });
  registry.add_escape_row({kFindEscapeRow, "find_in_archive", [&f](const shell::AppState&) { return f.state.open; },
                           [&f](shell::AppState&) {
                             // Takes the same steps as closing the window: cancel the search, mark
                             // it as stopped, hide the window. The hits remain.
                             if (f.state.cancel) f.state.cancel->cancel();
                             f.state.running = false;
                             f.state.open = false;
                           }});
  shell::RailEntrySpec e;
  e.id = "find_in_archive";
  e.label = std::string(translatable("FIND IN ARCHIVE"));
  e.icon = 0xE238;
  e.order = 40;
  e.command_order = 10;
  e.separator_before = true;
  e.shortcut = shell::Shortcut{'f', true};
  e.shortcut_help = std::string(translatable("Find in Archive"));
  e.enabled = [](const shell::RailStatus& s) { return s.any_evidence(); };
  e.reads_newer_ost = true;  // through its own worker over that reader's source
  e.hover = [](const shell::RailStatus&) {
    return std::string(translatable(
        "Search every folder of the loaded archive for keywords (subject + body + from/to + attachment names)."));
  };
  e.activate = [&f, &host](shell::FrameContext& ctx) { open_window(f, ctx, host); };
  registry.add_rail_entry(std::move(e));
  // The Findings hub: the current search and each recent one.
  shell::FindingsCardSpec card;
  card.feature = "find_in_archive";
  card.section = std::string(translatable("FIND IN ARCHIVE"));
  card.window_key = kWindowKey;
  card.cards = [&f](const shell::AppState&) {
    std::vector<shell::FindingsCard> out;
    // The cards must keep the order of hub_cards, because the open callback below receives only a
    // position and passes it to choose_hub_card.
    for (const HubCard& h : hub_cards(f.state)) {
      shell::FindingsCard c;
      c.title = h.title;
      c.title_is_key = h.title_is_key;
      // The subtitle stays empty when no scanned count is known. A capped search uses a text of
      // its own, so a count cut short is not read as complete.
      if (h.scanned)
        c.subtitle = uicore::LocalText::key(h.capped ? translatable("scanned {scanned} message(s); CAPPED at safety ceiling")
                                                     : translatable("scanned {scanned} message(s)"),
                                            {{"scanned", std::to_string(*h.scanned)}});
      c.value = h.hits;
      out.push_back(std::move(c));
    }
    return out;
  };
  card.open = [&f, &host](shell::FrameContext& ctx, std::size_t index) {
    // The choice is made first, so the window already shows the chosen search when it opens.
    choose_hub_card(f.state, index);
    open_window(f, ctx, host);
  };
  registry.add_findings_card(std::move(card));
  registry.add_key_row({30, std::string(translatable("FIND IN ARCHIVE")), 0, std::string(translatable("Escape")),
                        std::string(translatable("Stop the running search and close Find in Archive.")),
                        "find_in_archive"});
}

}  // namespace halvoren::find_in_archive
