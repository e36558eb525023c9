


/*
 * Builds the communication graph on a job thread and keeps the window's state in step with it.
 * start_map_walk puts run_map_walk on the job board; the body sends progress events and then one
 * finished or failed event, or nothing once it sees a cancel. drain_map_walk, called with the
 * generation now open, takes those events, swaps the new graph into the window and returns the
 * status text. The contact panel and the text lines are then worked out from that window state
 * alone. While the job field is set a walk counts as running, so every way a walk ends has to
 * reset it.
 */
#include "lib/uicore/translate.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/comm_walk/map_walk.hpp"
#include "src/comm_walk/saved_walk.hpp"
#include "src/comm_walk/walk_job.hpp"
#include "src/features/comm_map/core/comm_map_state.hpp"
#include "src/shell/job_board.hpp"
#include <cstdio>
#include <unistd.h>

namespace halvoren::comm_map {

using uicore::translate;
using uicore::fill_placeholders;
using uicore::translate_count;
using uicore::translate_fill;

// Runs on the job's thread and reaches the window only through tx. With discard_saved set the load
// is not tried, so the evidence is always read again.
void run_map_walk(MapWalkInputs in, const platform::Sender<platform::JobEvent<MapEvent>>& tx,
                  const platform::CancelFlag& cancel) {
  // fp refers into worker, which therefore has to live until the save at the end. Without a
  // fingerprint no saved walk is loaded, discarded or written.
  const comm_walk::WorkerEvidence worker(in.worker_fd, in.sha256);
  const auto& fp = worker.fingerprint;
  if (fp) {
    if (in.discard_saved) {
      comm_walk::discard_comm_map_cache(*fp);
    } else if (auto saved = comm_walk::load_comm_map_cache(*fp)) {
      // A walk saved in the older layout is saved again in this one.
      if (saved->format_version < comm_walk::kCommMapCacheVersion) {
        saved->format_version = comm_walk::kCommMapCacheVersion;
        // A failed save is only logged, since the loaded graph is still good to show. It has to
        // come before the graph is moved into the result below, or an emptied graph would be
        // written.
        if (auto again = comm_walk::save_comm_map_cache(*saved); !again)
          std::fprintf(stderr, "comm map cache not saved: %s\n", again.error().c_str());
      }
      MapDone done;
      done.records = saved->records;
      done.graph = std::move(saved->graph);
      done.skipped_folders = std::move(saved->skipped_folders);
      done.from_saved = true;
      tx.send(MapEvent{std::move(done)});
      return;
    }
  }
  if (cancel.cancelled()) return;
  auto source = comm_walk::open_worker_source(in.opener);
  if (!source) {
    tx.send(MapEvent{MapFailed{source.error()}});
    return;
  }
  // Read now because the source is released before the result is filled in. Every kind but
  // PstStore sets it, and it picks the wording of the final status text.
  const bool loose = (*source)->kind() != evidence::SourceKind::PstStore;
  comm_walk::MapWalk walk = comm_walk::walk_comm_map(
      **source, cancel, [&](const std::string& name, std::size_t index, std::size_t count) {
        tx.send(MapEvent{MapProgress{name, index, count}});
      });
  // A cancelled walk saves nothing and shows nothing.
  if (walk.cancelled || cancel.cancelled()) return;
  source->reset();  // the store's tables and caches go before the graph is built
  MapDone done;
  // The count has to be taken before metas is emptied two steps on.
  done.records = walk.metas.size();
  done.graph = comm_walk::build_comm_map(walk.metas);
  walk.metas = {};  // the records are done with once the graph is built
  done.skipped_folders = std::move(walk.skipped_folders);
  if (fp) {
    comm_walk::CommMapCache cache;
    cache.fingerprint = *fp;
    cache.source_path = in.source_path;
    cache.updated_at_ms = checkpoints::now_unix_ms();
    // The graph and the folder names are copied, not moved, because done is still to be sent. The
    // left-out count is not put in the cache; a result from a saved walk has its own wording
    // without it.
    cache.records = done.records;
    cache.graph = done.graph;
    cache.skipped_folders = done.skipped_folders;
    if (auto saved = comm_walk::save_comm_map_cache(cache); !saved)
      std::fprintf(stderr, "comm map cache not saved: %s\n", saved.error().c_str());
  }
  done.loose = loose;
  done.left_out = walk.left_out;
  tx.send(MapEvent{std::move(done)});
}

// A walk that has finished but has not been drained still counts as running.
bool map_walk_running(const CommMapFeature& f) { return f.job.has_value(); }

// On failure the window's progress fields stay as they were. On success they are cleared, so the
// folder name of an earlier walk is not shown before the first progress event arrives.
bool start_map_walk(CommMapFeature& f, shell::JobBoard* jobs, MapWalkInputs in, std::string* failure) {
  if (!comm_walk::start_walk_job<MapEvent>(f.job, f.job_generation, jobs, "comm_map", "Comm Map walk", std::move(in),
                                       [](auto in, const auto& tx, const auto& cancel) {
                                         run_map_walk(std::move(in), tx, cancel);
                                       },
                                       failure))
    return false;
  f.window.walk_folder_index = f.window.walk_folder_total = 0;
  f.window.walk_folder_name.reset();
  return true;
}

void adopt_graph(CommMapWindow& w, comm_walk::CommMapGraph graph) {
  w.graph = std::move(graph);
  w.selected.reset();
  w.sorted_messages.clear();
  // The cache key holds only node index, column and direction, not the graph. Without this reset,
  // selecting node 0 in the new graph could match the key of node 0 in the old one and list the
  // old messages.
  w.sorted_for.reset();
}

// The filter, the label threshold, the sort order and the open flag are left alone, so they carry
// over to the next evidence.
void forget_evidence(CommMapFeature& f) {
  f.job.reset();  // its late result is never drawn (the board cancels the job)
  CommMapWindow& w = f.window;
  w.graph.reset();
  w.selected.reset();
  w.sorted_messages.clear();
  w.sorted_for.reset();
  w.skipped_folders.clear();
  w.from_saved_walk = false;
  w.walk_folder_name.reset();
  w.walk_folder_index = w.walk_folder_total = 0;
}

// Empties the queue without waiting and returns at most one text. Several progress events in one
// call leave just the last folder in the window. When a walk fails or aborts, the graph of an
// earlier walk stays in place.
std::optional<uicore::LocalText> drain_map_walk(CommMapFeature& f, std::uint64_t current_generation) {
  if (!f.job) return std::nullopt;
  // Checked before anything is received, so no event of the old evidence reaches the window.
  if (f.job_generation != current_generation) {
    forget_evidence(f);
    return std::nullopt;
  }
  CommMapWindow& w = f.window;
  // Used by each outcome that ends the walk. The event has already been moved out of the channel
  // into ev, so the job can be dropped before the result is read.
  auto end_job = [&] {
    f.job.reset();
    w.walk_folder_name.reset();
  };
  for (;;) {
    auto r = f.job->events.try_recv();
    // Closed with nothing left to take means that the worker ended without sending a finished or
    // failed event.
    if (r.closed()) {
      end_job();
      return uicore::LocalText::key(uicore::translatable("Comm Map: worker aborted before finishing."));
    }
    if (!r.has_value()) return std::nullopt;
    auto ev = std::move(*r.value);
    // JobFailed comes from the job machinery, MapFailed further down from run_map_walk itself.
    // Both give the same status wording.
    if (auto* failed = std::get_if<platform::JobFailed>(&ev)) {
      end_job();
      return uicore::LocalText::key(uicore::translatable("Comm Map failed: {err}"), {{"err", failed->text}});
    }
    MapEvent& m = std::get<MapEvent>(ev);
    if (auto* p = std::get_if<MapProgress>(&m)) {
      w.walk_folder_index = p->folder_index;
      w.walk_folder_total = p->folder_count;
      w.walk_folder_name = std::move(p->folder_name);
      continue;
    }
    if (auto* failed = std::get_if<MapFailed>(&m)) {
      end_job();
      return uicore::LocalText::key(uicore::translatable("Comm Map failed: {err}"), {{"err", failed->reason}});
    }
    MapDone& done = std::get<MapDone>(m);
    end_job();
    adopt_graph(w, std::move(done.graph));
    w.skipped_folders = std::move(done.skipped_folders);
    w.from_saved_walk = done.from_saved;
    // Tested before loose, because run_map_walk leaves loose at false for a saved walk.
    if (done.from_saved)
      return uicore::LocalText::count(done.records, uicore::translatable("Comm Map: {n} message from the saved walk."),
                                      uicore::translatable("Comm Map: {n} messages from the saved walk."));
    if (done.loose) {
      if (done.left_out == 0)
        return uicore::LocalText::count(done.records, uicore::translatable("Comm Map: {n} message mapped."),
                                        uicore::translatable("Comm Map: {n} messages mapped."));
      return uicore::LocalText::count(
          done.records, uicore::translatable("Comm Map: {n} message mapped, {skipped} with no sender or recipient."),
          uicore::translatable("Comm Map: {n} messages mapped, {skipped} with no sender or recipient."),
          {{"skipped", std::to_string(done.left_out)}});
    }
    return uicore::LocalText::count(done.records, uicore::translatable("Comm Map: {n} message scanned."),
                                    uicore::translatable("Comm Map: {n} messages scanned."));
  }
}

// The reference is to the window's own list, which the next call may rebuild and which adopt_graph
// and forget_evidence clear, so use it within the frame.
const std::vector<comm_walk::CommMapMessage>& contact_panel_rows(CommMapWindow& w) {
  if (!w.selected) {
    w.sorted_messages.clear();
    w.sorted_for.reset();
    return w.sorted_messages;
  }
  const auto key = std::make_tuple(*w.selected, w.sort_column, w.sort_ascending);
  // An empty sorted_for equals no key, so a reset always leads to a rebuild.
  if (w.sorted_for == key) return w.sorted_messages;
  w.sorted_messages.clear();
  // The messages are copied so that sorting leaves the graph's own lists in order. An index beyond
  // the graph gives an empty list, which is cached like any other.
  if (w.graph && *w.selected < w.graph->contact_messages.size()) w.sorted_messages = w.graph->contact_messages[*w.selected];
  comm_walk::sort_contact_messages(w.sorted_messages, w.sort_column, w.sort_ascending);
  w.sorted_for = key;
  return w.sorted_messages;
}

// A new column starts descending; the same column flips. Nothing is sorted here: the changed
// column or direction no longer matches the cached key, and contact_panel_rows sorts on its next
// call.
void sort_contact_panel(CommMapWindow& w, ContactListColumn column) {
  if (column == w.sort_column) {
    w.sort_ascending = !w.sort_ascending;
  } else {
    w.sort_column = column;
    w.sort_ascending = false;
  }
}

// The folder index counts from zero, so index 0 of 3 reads "folder 1 of 3". A total of 0 is shown
// as 1, which avoids "1 of 0". With no folder name yet the line is empty.
std::string progress_line(const CommMapWindow& w) {
  if (!w.walk_folder_name) return {};
  return translate_fill("Building communication map… folder {p0} of {p1}  ·  {p2}",
                        {{"p0", std::to_string(w.walk_folder_index + 1)},
                         {"p1", std::to_string(w.walk_folder_total == 0 ? 1 : w.walk_folder_total)},
                         {"p2", *w.walk_folder_name}});
}

std::string skipped_line(const CommMapWindow& w) {
  if (w.skipped_folders.empty()) return {};
  std::string names;
  for (const auto& s : w.skipped_folders) names += (names.empty() ? "" : ", ") + s;
  // Done in two steps: translate_count picks the singular or plural form by the number of folders,
  // then the joined names replace {p1}.
  return fill_placeholders(
      translate_count(w.skipped_folders.size(),
                      "{n} folder could NOT be read and is absent from this graph: {p1}. A missing link here is not "
                      "evidence that two parties never corresponded.",
                      "{n} folders could NOT be read and are absent from this graph: {p1}. A missing link here is not "
                      "evidence that two parties never corresponded."),
      {{"p1", names}});
}

std::string summary_line(const CommMapWindow& w) {
  if (!w.graph) return {};
  const auto& g = *w.graph;
  // v counts the nodes that pass the filter and e the edges with both ends passing. With node
  // totals 3, 2 and 1, edges 3-2 and 3-1 and a minimum of 2, v is 2, e is 1 and one node is
  // hidden.
  std::uint64_t v = 0, e = 0;
  for (const auto& n : g.nodes) v += passes_filter(n, w.min_messages) ? 1 : 0;
  for (const auto& edge : g.edges)
    if (passes_filter(g.nodes[edge.a], w.min_messages) && passes_filter(g.nodes[edge.b], w.min_messages)) ++e;
  const std::uint64_t h = g.nodes.size() - v;
  // The message total is that of the whole graph; the filter does not lower it.
  const std::string m = std::to_string(g.messages_mapped);
  const std::string edges = translate_count(e, "{n} edge", "{n} edges");
  if (h == 0)
    return translate_fill("{p0} / {p1}. Total messages: {p2}.",
                          {{"p0", translate_count(g.nodes.size(), "{n} node", "{n} nodes")}, {"p1", edges}, {"p2", m}});
  return translate_fill("{p0} ({p1} hidden by filter) / {p2}. Total messages: {p3}.",
                        {{"p0", translate_count(v, "{n} node shown", "{n} nodes shown")},
                         {"p1", std::to_string(h)},
                         {"p2", edges},
                         {"p3", m}});
}

std::string details_line(const CommMapWindow& w) {
  // The selection is an index that may lie beyond the present graph, so it is checked before use.
  if (!w.graph || !w.selected || *w.selected >= w.graph->nodes.size()) return {};
  const auto& n = w.graph->nodes[*w.selected];
  return fill_placeholders(translate_count(n.total, "{p0}  -  sent {p1} · received {p2} · total {n} msg",
                                           "{p0}  -  sent {p1} · received {p2} · total {n} msgs"),
                           {{"p0", n.display}, {"p1", std::to_string(n.sent)}, {"p2", std::to_string(n.received)}});
}

}  // namespace halvoren::comm_map
