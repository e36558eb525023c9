/*
 * Wires the media gallery into the shell around one MediaFeature, which the registry keeps and the
 * callbacks share by reference. Activating the rail entry or the Findings card sets the open flag
 * and starts the index. One per-frame hook drains the index and the analysis run, brings the item
 * list up to date and then feeds the picture and details workers. A second hook draws the window
 * and acts on what the page asked for once drawing is done. The evidence's generation number ties
 * the index and the stored results to what is open now, and the opened and closed events clear
 * what was held.
 */
#include "src/features/media_gallery/register.hpp"

#include <algorithm>

#include "lib/integrity/custody_actions.hpp"
#include "lib/ui/frame_queries.hpp"
#include "lib/ui/palette.hpp"
#include "lib/uicore/translate.hpp"
#include "lib/platform/utf.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/evidence/model/folder_rows.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/local_ai/models/model_table.hpp"
#include "src/local_ai/transcripts/transcripts.hpp"
#include "src/marks/marks_hub.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::media_gallery {

namespace {

using uicore::LocalText;
using uicore::translatable;

// The shell and the UI library each have their own ThemeChoice. Whatever is not Dark becomes
// Light.
ui::ThemeChoice ui_theme(shell::ThemeChoice t) {
  return t == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light;
}

// Also false when kind() holds nothing, so false alone does not mean that a PST store is open.
bool loose_source(const evidence::EvidenceContext& context) {
  const auto k = context.kind();
  return k && *k != evidence::SourceKind::PstStore;
}

// The relative paths of the loose listing, by row id.
std::vector<std::string> loose_paths(evidence::EvidenceContext& context) {
  // One path per entry, in listing order, because the position in this vector is the row id.
  // Leaving out an entry would give every later row its neighbour's path. Without a folder the
  // list is empty.
  std::vector<std::string> out;
  const auto& ls = context.loose();
  if (ls.folder)
    for (const auto& e : ls.folder->entries) out.push_back(marks::loose_file_ref(e).key);
  return out;
}

// The store of results of the open evidence (none until it is loaded).
local_ai::AnalysisResults* results_of(shell::FeatureRegistry& registry, const evidence::EvidenceContext& context) {
  // Results left from an earlier evidence fail the generation test and count as none. A non-null
  // return promises a store, so callers dereference r->store without testing it again.
  auto* r = registry.find<local_ai::AnalysisResults>();
  return r && r->generation == context.generation() && r->store ? r : nullptr;
}

// Why results of this evidence could not be kept (none: they can).
std::optional<std::string> store_missing(shell::FeatureRegistry& registry, const evidence::EvidenceContext& context) {
  // The first reason that applies is the one reported. The generation is compared before the store
  // is looked at, since a store of another evidence would otherwise pass as usable. When this
  // gives no reason, results_of finds a store as well, because its three conditions are among
  // those tested here.
  const auto* r = registry.find<local_ai::AnalysisResults>();
  if (!r) return std::string("local analysis is not part of this program");
  if (!checkpoints::transcripts_dir()) return std::string("LOCALAPPDATA not set");
  if (r->generation != context.generation()) return std::string("the evidence's fingerprint is not known yet");
  if (!r->store) return std::string("the evidence's fingerprint could not be read");
  return std::nullopt;
}

// An empty set means either that nothing is stored or that no results are loaded. The start of a
// run needs to tell these apart and asks store_missing first.
std::set<std::string> stored_keys(shell::FeatureRegistry& registry, const evidence::EvidenceContext& context) {
  const auto* r = results_of(registry, context);
  return r ? r->keys() : std::set<std::string>{};
}

// Does nothing while an index is being made, or when a finished one of this generation is held.
// With use_saved false the second test is skipped: an index finished for generation 7 stays as it
// is when the window is opened again, but is made anew on a re-scan. A re-scan asked for during
// indexing is ignored.
void start_index(MediaFeature& f, evidence::EvidenceContext& context, shell::FrameContext& ctx,
                 evidence::CustodySink* sink, std::set<std::string> analysed, bool use_saved = true) {
  if (f.index.indexing() || (use_saved && f.index.index() && f.generation == context.generation())) return;
  f.generation = context.generation();
  f.index.start(context, ctx.jobs, sink, {std::move(analysed), use_saved});
}

// The evidence path as a custody target: empty when it is not valid UTF-8.
std::string custody_target(const evidence::EvidenceContext& context) {
  // A missing path gives the empty string too, so the caller cannot tell the two cases apart.
  if (!context.path()) return {};
  const std::string p = context.path()->string();
  return platform::is_valid_utf8(p) ? p : std::string();
}

// "Set up local AI" is offered once the offer was answered and a model file
// of the tier is missing.
bool setup_offer() {
  // Only the presence of saved preferences counts here, not what they say. The answer is kept in
  // setup_offered and taken again on opening and when a run ends, not on each frame.
  return local_ai::load_provision_prefs().has_value() &&
         !local_ai::installed_model_status(local_ai::model_files_for_tier(local_ai::ModelTier::Standard)).empty();
}

// The items the gallery shows: the finished index, else what the walk sent so far.
const std::vector<media::MediaItem>& source_items(const MediaFeature& f) {
  // The reference points into f.index, so fetch it again each frame and do not hold it across a
  // start or reset of the index.
  return f.index.index() ? f.index.index()->items : f.index.live_items();
}

// Called once per gallery, when it is first built. The three workers share one opener and one job
// place, which carries the generation. They also get the wake callback, so that a reply can be
// picked up without waiting for user input.
void start_workers(MediaFeature& f, evidence::EvidenceContext& context, shell::JobBoard* board) {
  const shell::JobPlace place{board, context.generation(), kFeature};
  auto opener = context.source_opener();
  auto wake = [] { ui::GuiHost::wake(); };
  f.decoder = std::make_unique<media::GalleryDecoder>();
  f.decoder->start(place, opener, wake);
  f.metadata = std::make_unique<media::GalleryMetadata>();
  f.metadata->start(place, opener, wake);
  f.audio = std::make_unique<media::GalleryAudio>();
  f.audio->start(place, opener, wake);
}

// Keeps the gallery's item list in step with the index.
void refresh_gallery(MediaFeature& f, evidence::EvidenceContext& context, shell::JobBoard* board) {
  const auto& items = source_items(f);
  // Until the first item arrives there is no gallery, so no workers start and the page gets a null
  // pointer. Once a gallery exists an empty list goes through, which lets it shrink to nothing.
  if (items.empty() && !f.gallery) return;
  // The item count decides whether to build again: with built_from at 12, a walk that has now sent
  // 15 items rebuilds the rows, and an unchanged 12 costs nothing.
  if (f.gallery && items.size() == f.built_from) return;
  auto rows = gallery_rows(items, loose_source(context), loose_source(context) ? loose_paths(context)
                                                                               : std::vector<std::string>{});
  f.built_from = items.size();
  if (!f.gallery) {
    // The first build has no earlier rows to merge with and no pictures to drop, so the rows are
    // moved in directly and the workers are started.
    f.gallery.emplace();
    f.gallery->items = std::move(rows);
    start_workers(f, context, board);
    return;
  }
  // When take_items returns true, what was derived from the old rows goes. Details and key_index
  // are addressed by item position and would describe the wrong items. Clearing full_pending also
  // makes drive_workers drop a full picture that is still being decoded.
  if (take_items(*f.gallery, std::move(rows))) {
    f.thumbs.clear();
    f.textures.by_key.clear();
    f.full_preview.reset();
    f.full_pending.reset();
    if (f.metadata) f.metadata->details.clear();
    f.key_index.clear();
  }
}

// One frame of the picture and details workers.
void drive_workers(MediaFeature& f) {
  // Takes at most one decoded picture and offers at most one new request per frame, then merges
  // the details and passes them to the view. It runs after refresh_gallery, so positions refer to
  // this frame's list.
  if (!f.gallery) return;
  GalleryState& s = *f.gallery;
  if (f.decoder) {
    if (auto reply = f.decoder->take()) {
      // Thumbnails and full previews come back through the same decoder, and the requested size is
      // what tells them apart.
      if (reply->max_side == media::kFullPreviewBox) {
        // A full picture is kept only if it is still the one waited for; otherwise the reply is
        // dropped. A failed decode ends the wait too, but leaves the earlier full_preview in
        // place.
        if (f.full_pending == reply->thumb_key) {
          f.full_pending.reset();
          if (reply->picture)
            f.full_preview = FullPicture{reply->thumb_key, std::move(*reply->picture), reply->source_width,
                                         reply->source_height, reply->bytes, nullptr};
        }
      } else {
        media::take_thumbnail(f.thumbs, std::move(*reply), s.frame_counter);
        // Counted even when the reply holds no picture. The change makes the fingerprint pass
        // below run, and that pass skips entries without a picture.
        ++f.thumbs_taken;
      }
    }
    // keys and items run parallel to s.items, so one index means the same item in all three, and
    // also in drawn and full.
    std::vector<std::string> keys;
    keys.reserve(s.items.size());
    for (const auto& it : s.items) keys.push_back(it.thumb_key);
    std::vector<media::MediaItem> items;
    items.reserve(s.items.size());
    for (const auto& it : s.items) items.push_back(it.source);
    // The target is an index chosen earlier, and the list may have become shorter since, so it is
    // checked against the size. Items other than images get no full decode.
    std::optional<std::size_t> full;
    if (s.full_preview_target && *s.full_preview_target < s.items.size() &&
        s.items[*s.full_preview_target].kind == media::MediaKind::Image)
      full = s.full_preview_target;
    if (!f.decoder->pending()) {
      if (auto req = media::next_decode_request(items, keys, f.drawn, f.thumbs, full)) {
        // Both values are read before the request is moved into offer, because req must not be
        // read after that.
        const bool is_full = req->max_side == media::kFullPreviewBox;
        const std::string key = req->thumb_key;
        // The target is cleared only once the decoder has accepted the request. A refused one
        // stays and is tried again on a later frame, while an accepted one is not asked for twice.
        if (f.decoder->offer(std::move(*req)) && is_full) {
          f.full_pending = key;
          s.full_preview_target.reset();
        }
      }
    }
    // Textures follow the cache's entries.
    for (auto it = f.textures.by_key.begin(); it != f.textures.by_key.end();)
      it = f.thumbs.contains(it->first) ? std::next(it) : f.textures.by_key.erase(it);
  }
  if (f.metadata) {
    // The view's switches are copied before merge and request, so a pause takes effect in this
    // same frame.
    if (s.view) {
      f.metadata->paused = s.view->analysis_paused;
      f.metadata->similarity_requested = s.view->similarity_requested;
    }
    // Merging comes before the fingerprint pass, which can only write to details that have already
    // arrived.
    const bool merged = f.metadata->merge();
    // Thumbnails already decoded for the grid give their fingerprints.
    if (merged || f.thumbs_seen != f.thumbs_taken) {
      f.thumbs_seen = f.thumbs_taken;
      // The map is filled again when its size no longer matches the list. If two items share a
      // thumb key, emplace keeps the first one's position.
      if (f.key_index.size() != s.items.size()) {
        f.key_index.clear();
        for (std::size_t i = 0; i < s.items.size(); ++i) f.key_index.emplace(s.items[i].thumb_key, i);
      }
      for (const auto& [key, i] : f.key_index) {
        // Details may be fewer than items while they are still being read. similarity_checked
        // makes sure that a fingerprint is taken over only once per item.
        if (i >= f.metadata->details.size() || !f.metadata->details[i] || f.metadata->details[i]->similarity_checked)
          continue;
        const media::ThumbnailEntry* e = f.thumbs.find(key);
        // An item without a decoded thumbnail stays unchecked, so a later pass can still serve it.
        if (!e || !e->picture) continue;
        f.metadata->details[i]->fingerprint = e->fingerprint;
        f.metadata->details[i]->similarity_checked = true;
        // Raising the generation is what makes the block further down copy the details to the
        // filters.
        ++f.metadata->generation;
      }
    }
    if (!f.metadata->pending() && !f.metadata->paused) {
      std::vector<media::MediaItem> items;
      items.reserve(s.items.size());
      for (const auto& it : s.items) items.push_back(it.source);
      // The second request is made only if the first left nothing pending, so work of the first
      // kind goes ahead of the other.
      f.metadata->request(items, false);
      if (!f.metadata->pending()) f.metadata->request(items, true);
    }
    // The details reach the filters when they changed.
    if (s.view && (f.details_seen != f.metadata->generation || s.view->photo_details.size() != s.items.size())) {
      f.details_seen = f.metadata->generation;
      // All slots are emptied first, then filled as far as details exist: with 10 items and 4
      // details, the last 6 stay empty. The vector thus has one slot per item.
      s.view->photo_details.assign(s.items.size(), std::nullopt);
      for (std::size_t i = 0; i < s.items.size() && i < f.metadata->details.size(); ++i)
        s.view->photo_details[i] = f.metadata->details[i];
      // The epoch makes the shown list be built again, since filters may now give another answer.
      ++s.facts_epoch;
      ++s.view->details_generation;
    }
  }
}

// The marks the page asked for: archive messages as one mark list and one
// unmark list (one custody line each, one save each); loose files one by one.
bool apply_marks(const PendingMarks& pending, marks::MarksHub* hub, evidence::EvidenceContext& context,
                 evidence::CustodySink* sink) {
  // True means that there were requests to go through, not that a mark changed. The caller uses it
  // to raise facts_epoch.
  if (!hub || pending.pending().empty()) return false;
  std::vector<std::uint32_t> mark, unmark;
  // wanted is the final state and not a toggle. A message or file already in that state is
  // skipped, so it leaves no custody line.
  for (const auto& [ref, wanted] : pending.pending()) {
    if (ref.loose_path) {
      if (!hub->loose || ref.loose_path->empty()) continue;
      const bool now = marks::is_loose_file_marked(*hub->loose, *ref.loose_path);
      if (now == wanted) continue;
      const bool done = wanted ? marks::mark_loose_file(*hub->loose, *ref.loose_path)
                               : marks::unmark_loose_file(*hub->loose, *ref.loose_path);
      // For a loose file the line is written only after the change has succeeded.
      if (done && sink)
        sink->record(context.generation(), wanted ? integrity::kActionMarkEmail : integrity::kActionUnmarkEmail,
                     *ref.loose_path, "from=media-gallery");
      continue;
    }
    const auto node = static_cast<std::uint32_t>(ref.node);
    if (marks::is_marked(hub->open, node) == wanted) continue;
    (wanted ? mark : unmark).push_back(node);
  }
  // Messages are recorded one line per node, before the two lists are set.
  if (sink) {
    for (auto n : mark)
      sink->record(context.generation(), integrity::kActionMarkMessage, "node_id=" + std::to_string(n),
                   "from=media-gallery");
    for (auto n : unmark)
      sink->record(context.generation(), integrity::kActionUnmarkMessage, "node_id=" + std::to_string(n),
                   "from=media-gallery");
  }
  // Each list goes in as a whole so that many marks cost one save, and an empty list causes none.
  if (!mark.empty()) marks::set_marks_many(hub->open, mark, true);
  if (!unmark.empty()) marks::set_marks_many(hub->open, unmark, false);
  return true;
}

// Marks may have changed (here or in another window): the shown list is
// built again when the marks filter reads them.
void note_marks(MediaFeature& f, marks::MarksHub* hub) {
  if (!f.gallery || !hub) return;
  // marks_seen starts at UINT64_MAX, so the first call raises the epoch whatever the count is.
  const std::uint64_t count = marks::marked_count(*hub);
  if (count != f.marks_seen) {
    f.marks_seen = count;
    ++f.gallery->facts_epoch;
  }
}

// The page's view of the current state, which PendingMarks asks through a callback. Without a hub,
// without loose marks or with an empty path the answer is unmarked.
bool is_marked_in(marks::MarksHub* hub, const MessageRef& ref) {
  if (!hub) return false;
  if (ref.loose_path) return hub->loose && !ref.loose_path->empty() && marks::is_loose_file_marked(*hub->loose, *ref.loose_path);
  return marks::is_marked(hub->open, static_cast<std::uint32_t>(ref.node));
}

// "Open source message": the main window selects the message that carried it.
void open_source(MediaFeature& f, std::size_t index, ui::GuiHost& host, evidence::EvidenceContext& context,
                 shell::AppState& state, evidence::CustodySink* sink) {
  // The index was queued by the page, so it is checked against the present list before use.
  if (!f.gallery || index >= f.gallery->items.size()) return;
  const GalleryItem& item = f.gallery->items[index];
  if (item.message.loose_path) {
    auto& ls = context.loose();
    // For a loose message, node is the row in the folder listing. If it is out of range nothing is
    // selected, yet the main window is still raised below.
    if (ls.folder && item.message.node < ls.folder->entries.size()) {
      loose::select_email(ls, static_cast<std::size_t>(item.message.node));
      if (sink)
        sink->record(context.generation(), integrity::kActionNavToMessageEmailFolder, "",
                     "message_idx=" + std::to_string(item.message.node));
      state.status_text =
          LocalText::key(translatable("{p0}: opened the message that carried it."), {{"p0", item.filename}});
      ls.status = state.status_text;
    }
  } else if (context.kind() == evidence::SourceKind::PstStore) {
    auto& ev = context.store();
    const auto node = static_cast<std::uint32_t>(item.message.node);
    // The store is asked for the folder first, since the message is shown inside it. The same
    // status text goes to the view, so the main window's folder pane can tell it too.
    if (auto folder = ev.folder_of_message(node)) {
      browser::open_evidence_folder(ev, folder, sink);
      browser::show_message_not_in_folder(ev.view, node);
      state.status_text =
          LocalText::key(translatable("{p0}: opened the message that carried it."), {{"p0", item.filename}});
      ev.view.folder_status = state.status_text;
    } else {
      state.status_text = LocalText::key(translatable("{p0}: its message was not found in any folder of the open archive."),
                                         {{"p0", item.filename}});
      // Without a folder there is nothing to open, so the message is reached as a search result
      // would be.
      browser::jump_to_result_message(ev, node, std::nullopt, sink);
    }
  }
  ui::raise_main_window(host);
}

}  // namespace

void forget_evidence(MediaFeature& f) {
  // The job must be cancelled before the next line replaces the run, because that drops this
  // feature's handle on it.
  if (f.enrich.job) f.enrich.job->cancel.cancel();
  f.enrich = EnrichmentRun{};
  // Without a stamp the control row counts afresh for the next evidence.
  f.counts_of.reset();
  f.index.reset();
  f.gallery.reset();
  // Goes back to zero together with the gallery, as it describes the list that was just dropped.
  // The open flag is left alone, so an open window stays up.
  f.built_from = 0;
  f.decoder.reset();
  f.metadata.reset();
  f.audio.reset();
  f.thumbs.clear();
  f.textures.by_key.clear();
  f.full_preview.reset();
  f.full_pending.reset();
  f.drawn.clear();
  f.key_index.clear();
}

void register_media_gallery_feature(shell::FeatureRegistry& registry, ui::GuiHost& host,
                                    evidence::EvidenceContext& context,
                                    std::function<evidence::CustodySink*()> custody, AnalysisLookup analysis,
                                    std::function<void()> open_model_setup) {
  // The lambdas below hold this reference for as long as the registry runs them, so the object
  // must stay at its place in the registry.
  MediaFeature& f = registry.keep<MediaFeature>();
  // The sink is asked for at each use and not once here, so a sink that changes later is picked
  // up. A null result is allowed and means that nothing is recorded.
  auto sink = [custody] { return custody ? custody() : nullptr; };
  auto hub_of = [&context] { return context.marks(); };

  shell::RailEntrySpec e;
  e.id = "media";
  e.label = std::string(translatable("MEDIA"));
  e.icon = 0xE2CA;
  e.order = e.command_order = 53;
  e.enabled = [](const shell::RailStatus& st) { return st.any_evidence(); };
  e.disabled_hover = [](const shell::RailStatus&) {
    return std::string(translatable("Open a readable PST, OST, OLM or folder of messages first."));
  };
  e.badge = [](const shell::RailStatus& st) { return st.media_enrichment; };
  e.hover = [](const shell::RailStatus& st) {
    if (st.media_enrichment)
      return std::string(translatable(
          "Enrichment is RUNNING in the background. Click to watch it, stop it, or see what has been analysed so far."));
    return std::string(translatable("Find every audio, image and video attachment in the archive. Transcribe "
                                    "recordings and describe pictures locally, so what was SPOKEN or SHOWN becomes "
                                    "searchable text."));
  };
  // The flag is set as well as focus_child called: on a first opening the window has not been
  // shown yet, so the Windows hook asks for focus again after show_child.
  e.activate = [&f, &host, &context, &registry, sink](shell::FrameContext& ctx) {
    if (!context.kind()) return;
    f.open = true;
    f.focus_request = true;
    f.setup_offered = setup_offer();
    start_index(f, context, ctx, sink(), stored_keys(registry, context));
    host.focus_child(kMediaWindowKey);
  };
  registry.add_rail_entry(std::move(e));

  registry.add_escape_row({kMediaEscapeRow, std::string(kFeature), [&f](const shell::AppState&) { return f.open; },
                           [&f](shell::AppState&) { f.open = false; }});

  // Items still to analyse, while a run goes on (the rail's badge).
  registry.add_status_source([&f](const shell::AppState&, shell::RailStatus& r) {
    // The inner min keeps the unsigned subtraction from wrapping: 4 done of 10 gives 6, and a done
    // count above the total gives 0.
    if (f.enrich.running()) r.media_enrichment = static_cast<std::uint32_t>(f.enrich.total - std::min(f.enrich.done, f.enrich.total));
  });

  // The drains: the media index first, then the analysis run (the local
  // analysis feature's download channel comes after, at rank 45).
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 44, std::string(kFeature),
                    [&f, &context, &registry, sink](shell::FrameContext& ctx) {
                      if (f.index.update()) ctx.request_repaint(std::chrono::milliseconds(120));
                      // A held job is drained whether or not the window is open, so a run goes on
                      // after the window is closed.
                      if (f.enrich.job) {
                        ResultSink results;
                        // The store is handed over only if the run belongs to the open evidence.
                        // Otherwise it stays unset, and one evidence's results cannot land in
                        // another's store.
                        if (auto* r = results_of(registry, context); r && f.enrich.generation == context.generation())
                          results.store = &*r->store;
                        results.mark_analysed = [&f](const std::string& sha) { f.index.mark_analysed(sha); };
                        results.custody = sink();
                        // True only on the frame in which the run ends, so the final status is put
                        // in the status bar once. Model files may have changed meanwhile, so the
                        // set-up offer is looked at again.
                        if (drain_enrichment(f.enrich, results) && !f.enrich.running()) {
                          ctx.state.status_text = f.enrich.status;
                          f.setup_offered = setup_offer();
                        }
                      }
                      if (f.enrich.running()) ctx.request_repaint(std::chrono::milliseconds(200));
                      // The list is refreshed after the index update and before the workers run,
                      // so items that came in this frame can be requested at once.
                      refresh_gallery(f, context, ctx.jobs);
                      drive_workers(f);
                      if (f.index.indexing()) ctx.request_repaint(std::chrono::milliseconds(120));
                      if (f.decoder && f.decoder->pending()) ctx.request_repaint(std::chrono::milliseconds(120));
                      if (f.metadata && f.metadata->pending()) ctx.request_repaint(std::chrono::milliseconds(200));
                    });

  registry.add_hook(
      shell::FrameStep::Windows, 44, std::string(kFeature),
      [&f, &host, &context, &registry, sink, hub_of, analysis, open_model_setup](shell::FrameContext& ctx) {
        if (!f.open) return;
        marks::MarksHub* hub = hub_of();
        // Collects the page's mark changes while it draws. They are applied after show_child
        // returns.
        PendingMarks pending([hub](const MessageRef& m) { return is_marked_in(hub, m); }, analysis);
        // Holds pointers into f and into locals of this call, so it is good for this frame only.
        PageModel m;
        m.index = &f.index;
        m.gallery = f.gallery ? &*f.gallery : nullptr;
        m.host = &pending;
        m.thumbs = &f.thumbs;
        m.textures = &f.textures;
        m.full_preview = &f.full_preview;
        if (f.audio) m.player = f.audio->state();
        m.pinch_factor = host.pinch_zoom_factor();
        // Declared outside the block below because m.analysis points to it until the page has been
        // drawn.
        AnalysisRow row;
        const auto& items = source_items(f);
        if (f.index.index() || !items.empty()) {
          // Counted again only when the items or the stored results change.
          const auto* results = results_of(registry, context);
          // The entry count shows a new result, and updated_at_ms shows a change that leaves the
          // count as it was. The generation keeps equal numbers of two evidences apart.
          const auto stamp = std::make_tuple(context.generation(), items.size(),
                                             results ? results->store->entries.size() : 0,
                                             results ? results->store->updated_at_ms : 0);
          if (f.counts_of != stamp) {
            f.counts_of = stamp;
            f.counts = analysis_counts(items, results ? results->keys() : std::set<std::string>{});
          }
          row.running = f.enrich.running();
          row.counts = f.counts;
          row.index_running = f.index.indexing();
          row.offer_setup = f.setup_offered;
          if (row.running) {
            row.progress = enrichment_progress_text(f.enrich).text();
            // A run with a total of 0 shows an empty bar instead of dividing by zero; 3 of 12
            // gives 0.25.
            row.fraction = f.enrich.total ? static_cast<float>(f.enrich.done) / static_cast<float>(f.enrich.total) : 0.f;
          }
          row.status = f.enrich.status.text();
          row.notice = f.enrich.notice.text();
          row.failures = &f.enrich.failures;
          m.analysis = &row;
        }
        // The page only writes its wishes here. Acting on them after show_child keeps the lists
        // steady while they are being drawn.
        PageIntents out;
        const bool closed = host.show_child(
            kMediaWindowKey, std::string(uicore::translate("Halvoren · Media")), {1440, 900, ui::ChildMinimum{720, 520}},
            {18, 18, 14, 14}, [&](const ui::ChildFrame& frame) {
              media_page(ui::theme_palette(ui_theme(ctx.state.theme)), m, out);
              if (out.escape_claimed) frame.escape_claimed = true;
            });
        if (f.focus_request) {
          host.focus_child(kMediaWindowKey);
          f.focus_request = false;
        }
        // The cards drawn now tell drive_workers which thumbnails to ask for next.
        f.drawn = std::move(out.drawn);
        if (out.copy_text) ui::set_system_clipboard(*out.copy_text);
        if (apply_marks(pending, hub, context, sink()) && f.gallery) ++f.gallery->facts_epoch;
        // Called on every frame with the window open, which also catches marks set in another
        // window.
        note_marks(f, hub);
        if (f.gallery) {
          // The queue is moved out before the loop, and clear then puts the moved-from vector in a
          // known empty state.
          auto requests = std::move(f.gallery->open_source_requests);
          f.gallery->open_source_requests.clear();
          for (std::size_t i : requests) open_source(f, i, host, context, ctx.state, sink());
        }
        if (f.audio)
          for (auto& c : out.audio) f.audio->send(std::move(c));
        // The control row's asks: re-scan, set-up, start, stop.
        if (out.analysis.rescan) start_index(f, context, ctx, sink(), stored_keys(registry, context), false);
        if (out.analysis.setup) {
          (void)local_ai::save_provision_prefs(false);
          if (open_model_setup) open_model_setup();
        }
        // A start needs a source to read and a job board to run on, and is ignored while another
        // run goes on.
        if (out.analysis.start && !f.enrich.running() && context.source_opener() && ctx.jobs) {
          // The reason is passed to the plan together with an empty set of stored keys. The plan
          // gets null instead of items until the index is finished.
          const auto no_store = store_missing(registry, context);
          const EnrichmentEngines engines = locate_enrichment_engines();
          EnrichmentPlan plan =
              plan_enrichment(f.index.index() ? &f.index.index()->items : nullptr,
                              no_store ? std::set<std::string>{} : stored_keys(registry, context), no_store, engines);
          if (plan.offer_setup && open_model_setup) open_model_setup();
          RunPlace where{shell::JobPlace{ctx.jobs, context.generation(), kEnrichJobFeature}, context.source_opener(),
                         custody_target(context), sink(),
                         [] { ui::GuiHost::wake(); }};
          begin_enrichment(f.enrich, std::move(plan), engines, std::move(where));
          ctx.state.status_text = f.enrich.status;
        }
        if (out.analysis.stop) request_stop(f.enrich);
        if (f.audio && m.player.status != media::PlayerStatus::Idle) ctx.request_repaint(std::chrono::milliseconds(100));
        // Closing from the window's frame and from the page end the same way. The player is
        // stopped so that no sound goes on without a window.
        if (closed || out.close) {
          f.open = false;
          if (f.audio) f.audio->send(media::StopCommand{});
        }
      });

  shell::FindingsCardSpec card;
  card.feature = std::string(kFeature);
  card.section = std::string(translatable("THREATS & MEDIA"));
  card.order = 20;
  card.window_key = kMediaWindowKey;
  card.cards = [&f](const shell::AppState&) {
    shell::FindingsCard c;
    c.title = std::string(translatable("Media library"));
    // Shows 0 until the index is finished; items found so far are not counted.
    c.value = f.index.index() ? f.index.index()->items.size() : 0;
    return std::vector<shell::FindingsCard>{c};
  };
  // Opening again is cheap: start_index returns at once when the index is running or already held.
  card.open = [&f, &context, &registry, sink](shell::FrameContext& ctx, std::size_t) {
    f.open = true;
    f.setup_offered = setup_offer();
    start_index(f, context, ctx, sink(), stored_keys(registry, context));
  };
  registry.add_findings_card(std::move(card));

  // The gallery of one evidence never outlives it.
  registry.on_evidence_opened([&f](const shell::EvidenceEvent&) { forget_evidence(f); });
  // Both events clear the state, so an evidence replaced by another is covered as well as one that
  // is closed.
  registry.on_evidence_closed([&f](const shell::EvidenceEvent&) { forget_evidence(f); });
}

}  // namespace halvoren::media_gallery
