// The map's state without a window: a new graph clears the selection and
// the panel's sorted copy, a selection beyond the graph lists nothing, a
// walk result of evidence that has closed is dropped, the status texts of
// every outcome, and the summary line's two forms.
#include <gtest/gtest.h>

#include "src/features/comm_map/core/comm_map_state.hpp"

using namespace halvoren;
using namespace halvoren::comm_map;

namespace {

// Gives the feature a job whose receiving end is in f, while the test holds the sending end.
// Leaving the scope drops the sender, as a worker that ends does; events already sent can still be
// drained.
struct FakeJob {
  platform::Sender<platform::JobEvent<MapEvent>> tx;
  FakeJob(CommMapFeature& f, std::uint64_t generation) : tx(make(f)) { f.job_generation = generation; }
  static platform::Sender<platform::JobEvent<MapEvent>> make(CommMapFeature& f) {
    auto [tx, rx] = platform::make_channel<platform::JobEvent<MapEvent>>();
    f.job = platform::Job<MapEvent>{"Comm Map walk", std::move(rx), platform::CancelFlag()};
    return tx;
  }
};

// Goes through build_comm_map itself, so node and edge counts in these tests are those a walk
// would give.
comm_walk::CommMapGraph graph_of(std::vector<comm_walk::StoredMeta> records) { return comm_walk::build_comm_map(records); }

}  // namespace

TEST(CommMapState, NewGraphClearsSelectionAndSortedCopy) {
  CommMapWindow w;
  adopt_graph(w, graph_of({{"a@x", "b@y", "one", 2}, {"a@x", "c@z", "two", 1}, {"b@y", "a@x", "three", 3}}));
  w.selected = 0;
  // a@x is sender or recipient in all three records, so node 0 lists three messages, both sent and
  // received.
  EXPECT_EQ(contact_panel_rows(w).size(), 3u);
  // Makes sure that a cached key exists; otherwise the check after the second graph would pass
  // without a reset.
  ASSERT_TRUE(w.sorted_for);
  adopt_graph(w, graph_of({{"q@x", "r@y", "", 0}}));
  EXPECT_FALSE(w.selected);
  EXPECT_TRUE(w.sorted_messages.empty());
  EXPECT_FALSE(w.sorted_for);
  // A selection beyond the graph lists nothing and names no one.
  w.selected = 5;
  EXPECT_TRUE(contact_panel_rows(w).empty());
  EXPECT_EQ(details_line(w), "");
}

// A new window sorts by Date, descending. The first click is on that same column and flips it; the
// second changes column and goes back to descending.
TEST(CommMapState, SortCaptionsToggleAndSwitch) {
  CommMapWindow w;
  sort_contact_panel(w, ContactListColumn::Date);
  EXPECT_TRUE(w.sort_ascending);
  sort_contact_panel(w, ContactListColumn::From);
  EXPECT_EQ(w.sort_column, ContactListColumn::From);
  EXPECT_FALSE(w.sort_ascending);
}

TEST(CommMapState, DrainTextsAndClosedEvidence) {
  CommMapFeature f;
  {
    // The job belongs to generation 3 and has a finished result waiting when the drain asks for
    // generation 4.
    FakeJob job(f, 3);
    job.tx.send(MapEvent{MapDone{graph_of({{"a@x", "b@y", "", 0}}), {}, 1, false, false, 0}});
  }
  EXPECT_FALSE(drain_map_walk(f, 4));  // evidence 4 is open: dropped
  EXPECT_FALSE(f.window.graph);
  EXPECT_FALSE(map_walk_running(f));

  struct Case {
    MapEvent event;
    std::string status;
  };
  std::vector<Case> cases;
  cases.push_back({MapEvent{MapFailed{"re-open PST: x"}}, "Comm Map failed: re-open PST: x"});
  cases.push_back({MapEvent{MapDone{graph_of({{"a@x", "b@y", "", 0}}), {"Inbox"}, 12, true, false, 0}},
                   "Comm Map: 12 messages from the saved walk."});
  cases.push_back({MapEvent{MapDone{graph_of({{"a@x", "b@y", "", 0}}), {}, 12, false, false, 0}},
                   "Comm Map: 12 messages scanned."});
  cases.push_back({MapEvent{MapDone{graph_of({{"a@x", "b@y", "", 0}}), {}, 7, false, true, 0}},
                   "Comm Map: 7 messages mapped."});
  cases.push_back({MapEvent{MapDone{graph_of({{"a@x", "b@y", "", 0}}), {}, 7, false, true, 3}},
                   "Comm Map: 7 messages mapped, 3 with no sender or recipient."});
  // All cases share one feature, so each result replaces the state left by the one before.
  for (auto& c : cases) {
    {
      FakeJob job(f, 4);
      // Progress is queued ahead of the outcome, so a single drain has to pass over it and still
      // return the outcome's text. It also sets the folder name, which the end of the job must
      // clear again.
      job.tx.send(MapEvent{MapProgress{"Inbox", 0, 3}});
      job.tx.send(std::move(c.event));
    }
    auto status = drain_map_walk(f, 4);
    ASSERT_TRUE(status) << c.status;
    EXPECT_EQ(status->text(), c.status);
    EXPECT_FALSE(f.window.walk_folder_name);
  }
  // The second case set this to true; the later results, not from a saved walk, must have set it
  // back.
  EXPECT_FALSE(f.window.from_saved_walk);
  { FakeJob job(f, 4); }
  // The sender went away without sending anything, so the drain finds a closed channel.
  auto status = drain_map_walk(f, 4);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "Comm Map: worker aborted before finishing.");
  // The aborted walk left the last case's graph in the window; forgetting the evidence removes it.
  forget_evidence(f);
  EXPECT_FALSE(f.window.graph);
}

TEST(CommMapState, ProgressAndSummaryLines) {
  CommMapWindow w;
  w.walk_folder_name = "Inbox";
  // The total is still 0 here, which the line shows as 1.
  EXPECT_EQ(progress_line(w), "Building communication map… folder 1 of 1  ·  Inbox");
  // The two a@x to b@y records share one edge: three messages, but two edges.
  adopt_graph(w, graph_of({{"a@x", "b@y", "", 0}, {"a@x", "b@y", "", 0}, {"a@x", "c@z", "", 0}}));
  EXPECT_EQ(summary_line(w), "3 nodes / 2 edges. Total messages: 3.");
  // The totals are 3 for a@x, 2 for b@y and 1 for c@z, so a minimum of 2 hides c@z and its edge to
  // a@x.
  w.min_messages = 2;
  EXPECT_EQ(summary_line(w), "2 nodes shown (1 hidden by filter) / 1 edge. Total messages: 3.");
  w.skipped_folders = {"Inbox", "Sent Items"};
  EXPECT_TRUE(skipped_line(w).starts_with("2 folders could NOT be read and are absent from this graph: Inbox, Sent Items."));
}
