/*
 * Runs a full message scan on a worker thread and gathers its outcome into the workspace. The
 * worker goes through the archives in order, gives each one a coordinator thread with its own
 * channel, and translates what arrives there into scan events. The polling side takes those events
 * in a few at a time, adds up hits, counts and failures, and closes the search once a last event
 * or a closed channel shows that the worker is done. A refused query throws the results away,
 * while a cancelled scan keeps those it has.
 */
#include "src/features/cross_search/core/full_scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/uicore/translate.hpp"
#include "src/features/cross_search/core/cross_workspace.hpp"

namespace halvoren::cross_search {

namespace as = archive_search;
namespace fs = std::filesystem;

// Gives one result per hit in the same order; path and name are copied into each, so hits stay
// attributable once several archives are mixed.
std::vector<as::CrossSearchHit> hits_from_archive_search(const std::vector<as::SearchHit>& hits, const fs::path& path,
                                                         const std::string& name) {
  std::vector<as::CrossSearchHit> out;
  out.reserve(hits.size());
  for (const as::SearchHit& h : hits) {
    as::CrossSearchHit c;
    c.archive_path = path;
    c.archive_name = name;
    c.folder = h.folder;
    c.subject = h.subject;
    c.sender = h.sender;
    c.matched_term = h.term;
    c.context = h.snippet;
    c.folder_index = h.folder_ref;
    c.received = h.received;
    c.node_id = h.node_id;
    switch (h.badge) {
      case as::HitBadge::Subject: c.matched_field = as::CrossMatchField::Subject; break;
      case as::HitBadge::Body: c.matched_field = as::CrossMatchField::Body; break;
      case as::HitBadge::FromTo: c.matched_field = as::CrossMatchField::FromTo; break;
      case as::HitBadge::Attach: c.matched_field = as::CrossMatchField::Attach; break;
      case as::HitBadge::Spoken: c.matched_field = as::CrossMatchField::Spoken; break;
      case as::HitBadge::Query: c.matched_field = as::CrossMatchField::Query; break;
    }
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// Wakes the relaying thread whenever the coordinator sent something.
struct Doorbell {
  std::mutex mu;
  std::condition_variable cv;
  // Stays set until a wait consumes it, so a ring that comes before the wait is not lost. Several
  // rings merge into one, so the relay must empty the channel after waking.
  bool rung = false;
  void ring() {
    {
      // Set under the mutex, or the waiter could test the flag, miss the notification and then
      // sleep.
      std::lock_guard lk(mu);
      rung = true;
    }
    cv.notify_one();
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return rung; });
    rung = false;
  }
};

enum class ArchiveEnd { Finished, Failed, QueryRefused };

}  // namespace

void scan_archives_full(ScanInput in) {
  auto say = [&](CrossScanEvent e) {
    // Sent before the window is woken, so the event is already waiting when the window looks.
    in.events.send(std::move(e));
    if (in.window) in.window();
  };
  std::uint64_t total_checked = 0;
  const std::size_t n = in.archives.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Stops further archives only; the one being read ends through the flag copied into its
    // request. ScanAllDone still follows.
    if (in.cancel.cancelled()) break;
    const ScanArchive& a = in.archives[i];
    say(ScanArchiveStarted{a.name, i + 1, n});
    auto [tx, rx] = platform::make_channel<as::SearchEvent>();
    auto bell = std::make_shared<Doorbell>();
    as::SearchRequest req;
    req.options = in.options;
    req.events = tx;
    req.terms = in.terms;
    req.all_words = in.all_words;
    req.archive = a.access;
    req.cancel = in.cancel;
    req.window = [bell] { bell->ring(); };
    // Drops the worker's own sender. While it lived the channel could not close and the relay loop
    // below would not end.
    tx.reset();
    std::uint64_t last_progress = 0;
    bool final_seen = false;
    ArchiveEnd end = ArchiveEnd::Failed;
    {
      // The jthread joins at the end of this block, so the captured `in` outlives it and no two
      // coordinators overlap.
      std::jthread coordinator([&in, req = std::move(req), bell]() mutable {
        in.coordinator(std::move(req));
        bell->ring();  // it has ended; what it sent is waiting
      });
      // Relays until the coordinator's channel closes (it has ended and
      // every sender is gone).
      for (bool closed = false; !closed;) {
        bool took = false;
        for (auto r = rx.try_recv(); r.status != platform::RecvStatus::Empty; r = rx.try_recv()) {
          if (r.closed()) {
            closed = true;
            break;
          }
          took = true;
          // Events after the final one are taken and dropped, so the channel still drains to its
          // close.
          if (final_seen) continue;
          std::visit(
              [&](auto& ev) {
                using T = std::decay_t<decltype(ev)>;
                if constexpr (std::is_same_v<T, as::SearchProgress>) {
                  // Keeps the highest count seen, which is what a failed or silent archive adds to
                  // the total.
                  last_progress = std::max(last_progress, ev.checked);
                  say(ScanProgress{ev.checked, ev.total});
                } else if constexpr (std::is_same_v<T, as::SearchBatch>) {
                  say(ScanHits{hits_from_archive_search(ev.hits, a.path, a.name)});
                } else if constexpr (std::is_same_v<T, as::SearchFinished>) {
                  final_seen = true;
                  end = ArchiveEnd::Finished;
                  // The count does not fall at the end: progress 120 followed by a finish of 100
                  // reports 120.
                  const std::uint64_t checked = std::max(ev.checked, last_progress);
                  last_progress = checked;
                  say(ScanArchiveFinished{a.name, ev.skipped_folders, checked, ev.limit_reached});
                } else {
                  final_seen = true;
                  if (ev.kind == as::SearchFailed::Kind::QueryRejected) {
                    end = ArchiveEnd::QueryRefused;
                    say(ScanQueryFailed{ev.text});
                  } else {
                    say(ScanArchiveFailed{a.name, ev.text});
                  }
                }
              },
              *r.value);
        }
        if (!closed && !took) bell->wait();
      }
    }
    if (end == ArchiveEnd::QueryRefused) return;  // the input itself was refused: nothing more
    if (!final_seen) say(ScanArchiveFailed{a.name, "scan ended without reporting a result"});
    total_checked += last_progress;
  }
  say(ScanAllDone{total_checked});
}

void poll_full_scan(CrossSearchWorkspace& ws) {
  if (!ws.scan_events) return;
  // `over` means the last event was seen; `finish` means the closing steps below may run in this
  // call.
  bool over = false, finish = false;
  for (std::size_t taken = 0; taken < kScanEventsPerFrame; ++taken) {
    auto r = ws.scan_events->try_recv();
    if (r.status == platform::RecvStatus::Empty) {
      finish = over;
      break;
    }
    if (r.closed()) {
      finish = true;
      break;
    }
    std::visit(
        [&](auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<T, ScanArchiveStarted>) {
            ws.current_archive_name = ev.name;
            ws.scan_archive_index = ev.position;
            ws.scan_archive_total = ev.total;
            ws.current_checked = 0;
            ws.current_to_check = 0;
          } else if constexpr (std::is_same_v<T, ScanProgress>) {
            ws.current_checked = std::max(ws.current_checked, ev.checked);
            ws.current_to_check = ev.to_check;
          } else if constexpr (std::is_same_v<T, ScanHits>) {
            for (auto& h : ev.hits) ws.results.push_back(std::move(h));
            ws.view_dirty = true;
            // Tested after the whole batch is in: 199,990 results plus 30 hits keeps 200,020. The
            // flag makes the cancel happen once.
            if (ws.results.size() >= kFullScanResultLimit && !ws.scan_result_limit) {
              ws.scan_result_limit = true;
              if (ws.scan_cancel) ws.scan_cancel->cancel();
            }
          } else if constexpr (std::is_same_v<T, ScanArchiveFinished>) {
            if (ev.limit_reached) ws.limited_archives.push_back(ev.name);
            ws.finished_checked += ev.checked;
            ws.current_checked = 0;
            for (const auto& f : ev.skipped_folders) ws.skipped_folders.push_back(ev.name + ": " + f);
          } else if constexpr (std::is_same_v<T, ScanArchiveFailed>) {
            ws.unsearched_archives.push_back({ev.name, ev.error});
          } else if constexpr (std::is_same_v<T, ScanQueryFailed>) {
            ws.query_error = ev.error;
            ws.results.clear();
            ws.view_dirty = true;
            over = true;
          } else {
            ws.current_checked = 0;
            // Failed archives added nothing above, but the worker's total includes their progress.
            // With 500 finished and 40 read before a failure, 500 becomes 540.
            ws.finished_checked = std::max(ws.finished_checked, ev.checked);
            over = true;
          }
        },
        *r.value);
    // When the frame's allowance runs out the loop never sees Empty, so a last event taken as
    // number 128 must finish here.
    if (taken + 1 == kScanEventsPerFrame) finish = over;
  }
  if (!finish) return;
  // Stable, so messages with the same time keep their arrival order.
  std::stable_sort(ws.results.begin(), ws.results.end(),
                   [](const as::CrossSearchHit& a, const as::CrossSearchHit& b) { return a.received > b.received; });
  ws.view_dirty = true;
  // Both are row positions, which the sort has just made meaningless.
  ws.selected_row.reset();
  ws.anchor_row.reset();
  // Read before the flag is reset below. Reaching the result limit cancels this flag too, so it
  // also reads as stopped.
  const bool stopped = ws.scan_cancel && ws.scan_cancel->cancelled();
  ws.searching = false;
  ws.scan_events.reset();
  ws.scan_cancel.reset();
  ws.current_archive_name.clear();
  const std::string checked = std::to_string(ws.finished_checked);
  // The first match wins: a refused query, then a stop, then gaps in coverage, and only then a
  // complete search.
  if (ws.query_error) {
    ws.status_text = {};
  } else if (stopped) {
    ws.status_text = uicore::LocalText::key("Search stopped after {p0} messages. These results are partial.",
                                            {{"p0", checked}});
  } else if (!ws.unsearched_archives.empty() || !ws.skipped_folders.empty() || !ws.limited_archives.empty()) {
    ws.status_text = uicore::LocalText::key(
        "Search finished with incomplete coverage. {p0} messages checked; review the details below.", {{"p0", checked}});
  } else {
    ws.status_text = uicore::LocalText::key("Search complete: {p0} messages checked across {p1} archives.",
                                            {{"p0", checked}, {"p1", std::to_string(ws.scan_archive_total)}});
  }
}

}  // namespace halvoren::cross_search
