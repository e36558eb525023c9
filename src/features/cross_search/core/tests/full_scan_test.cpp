// The full-message search of several archives with a coordinator of the
// test's own: what the worker relays, and how the workspace takes it in
// (coverage lists, the overall limit, the closing summary).
#include <gtest/gtest.h>

#include <atomic>

#include "src/features/cross_search/core/cross_workspace.hpp"
#include "src/features/cross_search/core/full_scan.hpp"

using namespace halvoren;
namespace as = archive_search;
namespace cs = cross_search;

namespace {

// What the coordinator of the n-th archive searched does.
enum class Does { Hits, Fails, RefusesQuery, Vanishes, Limited, StopsTheScan };

// The folder reference 3 and the Body badge are the same for each hit, and the coverage test
// expects them back as folder_index 3 and a Body match. Only the id, subject and received time
// vary.
as::SearchHit hit(std::uint32_t node, std::int64_t received) {
  as::SearchHit h;
  h.folder = "Inbox";
  h.subject = "s" + std::to_string(node);
  h.node_id = node;
  h.received = received;
  h.folder_ref = 3;
  h.badge = as::HitBadge::Body;
  return h;
}

// The workspace as the scan left it, with the number of times the coordinator was called, which
// shows whether later archives were still started.
struct ScanRun {
  cs::CrossSearchWorkspace ws;
  std::size_t coordinators = 0;
};

// Calls the scan directly, not through a job, and only then polls the workspace, so the channel
// has to hold the events of the scan until they are taken in.
ScanRun run_scan(const std::vector<Does>& archives) {
  ScanRun run;
  std::atomic<std::size_t> calls{0};
  cs::ScanInput in;
  for (std::size_t i = 0; i < archives.size(); ++i)
    in.archives.push_back({"/c/" + std::to_string(i) + ".pst", std::to_string(i) + ".pst", nullptr});
  in.terms = {"word"};
  auto [tx, rx] = platform::make_channel<cs::CrossScanEvent>();
  in.events = tx;
  // The input keeps its copy of the sender. The test lets go of its own, so it does not itself
  // hold the channel open after the scan.
  tx.reset();
  run.ws.scan_events = std::move(rx);
  run.ws.scan_cancel = in.cancel;
  run.ws.searching = true;
  in.coordinator = [&archives, &calls](as::SearchRequest r) {
    // Counts calls, not paths: the n-th archive started takes the n-th entry of the list.
    const std::size_t n = calls++;
    auto send = [&r](as::SearchEvent e) {
      r.events.send(std::move(e));
      if (r.window) r.window();
    };
    send(as::SearchProgress{0, 10, 10, "Inbox"});
    switch (archives[n]) {
      case Does::Hits:
      case Does::Limited:
        // The older hit comes first, and two archives interleave: 10, 50, then 11, 51. Newest
        // first is 51, 50, 11, 10, so simply appending the batches would fail the order check.
        send(as::SearchBatch{{hit(100 + n, 10 + n), hit(200 + n, 50 + n)}});
        send(as::SearchFinished{archives[n] == Does::Limited, 2, 10, {}});
        break;
      case Does::Fails: send(as::SearchFailed{"open failed: x"}); break;
      case Does::RefusesQuery:
        send(as::SearchFailed{"invalid search query - NOTHING was searched: x", as::SearchFailed::Kind::QueryRejected});
        break;
      // Returns with no closing event, after progress has already reported 10 messages.
      case Does::Vanishes: break;
      case Does::StopsTheScan:
        r.cancel.cancel();  // the examiner's Stop while this archive is searched
        // Progress had reached 10 before this finish reports 4. The expected 20 messages are 10
        // from the first archive plus that 10, not 14.
        send(as::SearchFinished{false, 0, 4, {"Calendar"}});
        break;
    }
  };
  cs::scan_archives_full(std::move(in));
  // Polling ends once the workspace drops its receiver. The bound turns a scan that never ends
  // into a failed expectation instead of a hang.
  for (int i = 0; i < 1000 && run.ws.scan_events; ++i) cs::poll_full_scan(run.ws);
  run.coordinators = calls;
  return run;
}

}  // namespace

TEST(CrossFullScan, CoverageAndSummaryOfEachEnding) {
  struct Case {
    std::vector<Does> archives;
    std::size_t coordinators, results;
    std::string status;
    std::size_t unsearched = 0;
  };
  // A failed archive counts as unsearched, yet its 10 messages of progress stay in the total. A
  // refused query ends the scan after one coordinator, leaving the status empty. A limited archive
  // makes coverage incomplete without counting as unsearched.
  const std::vector<Case> cases = {
      {{Does::Fails, Does::Hits}, 2, 2,
       "Search finished with incomplete coverage. 20 messages checked; review the details below.", 1},
      {{Does::RefusesQuery, Does::Hits}, 1, 0, "", 0},
      {{Does::Hits, Does::StopsTheScan, Does::Hits}, 2, 2, "Search stopped after 20 messages. These results are partial.",
       0},
      {{}, 0, 0, "Search complete: 0 messages checked across 0 archives.", 0},
      {{Does::Hits, Does::Limited}, 2, 4,
       "Search finished with incomplete coverage. 20 messages checked; review the details below.", 0},
      {{Does::Vanishes}, 1, 0, "Search finished with incomplete coverage. 10 messages checked; review the details below.",
       1},
      {{Does::Hits, Does::Hits}, 2, 4, "Search complete: 20 messages checked across 2 archives.", 0},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    ScanRun run = run_scan(cases[c].archives);
    EXPECT_EQ(run.coordinators, cases[c].coordinators);
    EXPECT_FALSE(run.ws.searching);
    EXPECT_FALSE(run.ws.scan_events);
    EXPECT_EQ(run.ws.results.size(), cases[c].results);
    EXPECT_EQ(run.ws.status_text, cases[c].status);
    EXPECT_EQ(run.ws.unsearched_archives.size(), cases[c].unsearched);
    // Newest first, each linked to its archive.
    for (std::size_t i = 1; i < run.ws.results.size(); ++i)
      EXPECT_GE(run.ws.results[i - 1].received, run.ws.results[i].received);
    for (const auto& h : run.ws.results) {
      EXPECT_EQ(h.archive_path.filename().string(), h.archive_name);
      EXPECT_EQ(h.matched_field, as::CrossMatchField::Body);
      EXPECT_EQ(h.folder_index, 3u);
    }
  }
  ScanRun refused = run_scan({Does::RefusesQuery, Does::Hits});
  EXPECT_EQ(refused.ws.query_error, "invalid search query - NOTHING was searched: x");
  ScanRun vanished = run_scan({Does::Vanishes});
  ASSERT_EQ(vanished.ws.unsearched_archives.size(), 1u);
  EXPECT_EQ(vanished.ws.unsearched_archives[0].second, "scan ended without reporting a result");
  ScanRun limited = run_scan({Does::Hits, Does::Limited});
  EXPECT_EQ(limited.ws.limited_archives, (std::vector<std::string>{"1.pst"}));
  ScanRun stopped = run_scan({Does::Hits, Does::StopsTheScan, Does::Hits});
  EXPECT_EQ(stopped.ws.skipped_folders, (std::vector<std::string>{"1.pst: Calendar"}));
}

// Feeds the workspace by hand, without a worker: 199,990 results plus a batch of 50 must give
// 200,040, with nothing trimmed.
TEST(CrossFullScan, TheBatchThatPassesTheOverallLimitIsKeptWholeAndStopsTheScan) {
  cs::CrossSearchWorkspace ws;
  ws.results.resize(199'990);
  auto [tx, rx] = platform::make_channel<cs::CrossScanEvent>();
  ws.scan_events = std::move(rx);
  // Passing the limit has to cancel the scan, so the workspace needs a flag to cancel.
  ws.scan_cancel = platform::CancelFlag();
  ws.searching = true;
  cs::ScanHits batch;
  batch.hits.resize(50);
  tx.send(batch);
  cs::poll_full_scan(ws);
  EXPECT_EQ(ws.results.size(), 200'040u);
  EXPECT_TRUE(ws.scan_result_limit);
  ASSERT_TRUE(ws.scan_cancel);
  EXPECT_TRUE(ws.scan_cancel->cancelled());
  EXPECT_TRUE(cs::result_limit_reached(ws));
  // The cancelled scan still sends its closing event, and the summary then reads as stopped, not
  // complete.
  tx.send(cs::ScanAllDone{7});
  cs::poll_full_scan(ws);
  EXPECT_FALSE(ws.searching);
  EXPECT_EQ(ws.status_text, "Search stopped after 7 messages. These results are partial.");
}

// The values run from 0 to 199. The first poll takes 128 events and ends on 127, the second takes
// the other 72 and ends on 199. With no closing event sent and the sender still held, the search
// stays on.
TEST(CrossFullScan, AtMost128EventsAFrame) {
  cs::CrossSearchWorkspace ws;
  auto [tx, rx] = platform::make_channel<cs::CrossScanEvent>();
  ws.scan_events = std::move(rx);
  ws.searching = true;
  for (int i = 0; i < 200; ++i) tx.send(cs::ScanProgress{static_cast<std::uint64_t>(i), 500});
  cs::poll_full_scan(ws);
  EXPECT_EQ(ws.current_checked, 127u);
  cs::poll_full_scan(ws);
  EXPECT_EQ(ws.current_checked, 199u);
  EXPECT_TRUE(ws.searching);
}
