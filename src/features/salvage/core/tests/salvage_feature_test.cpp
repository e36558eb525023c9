// The salvage job as the program runs it: started, then drained by the
// registered hook in the frames' requests-and-jobs step until it is over.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/integrity/custody_log.hpp"
#include "lib/testing/testing.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/features/salvage/register.hpp"
#include "src/features/salvage/view/salvage_status.hpp"
#include "src/features/salvage/core/tests/salvage_fixtures.hpp"
#include "src/salvage/tests/synthetic_pst.hpp"

namespace halvoren::salvage_feature {
namespace {

using namespace halvoren::salvage::testing;
using halvoren::salvage_feature::fixtures::one_folder_store;
using halvoren::salvage_feature::fixtures::read_log;


// Stands in for the running program: a job board, a feature registry and the shared application
// state, with the salvage feature registered the usual way. A test starts a job or hands the
// feature a channel, then runs frames; the registered hook drains the events into the feature and
// the state, where the test reads the outcome.
struct Program {
  shell::JobBoard jobs;  // where the salvage jobs run
  shell::FeatureRegistry registry;
  shell::AppState state;
  evidence::CustodySink* sink = nullptr;
  // The registry keeps the feature's state.
  SalvageFeature& feature = [this]() -> SalvageFeature& {
    // Members are initialised in the order they are declared, so registry and sink have to stay
    // above this one. The callback reads sink when it is called, which lets a test set it after
    // construction. It captures this, so a Program must stay where it was built.
    register_salvage_feature(registry, [this] { return sink; });
    return *registry.find<SalvageFeature>();
  }();
  // Frames until the job is over; the status line while it ran.
  std::vector<std::string> run_frames() {
    std::vector<std::string> shown;
    // The loop ends when the hook drops the channel, or after 4000 frames of at least 2 ms each,
    // about 8 seconds, so a stuck job fails the check below instead of hanging the run.
    for (int i = 0; i < 4000 && feature.rx; ++i) {
      shell::FrameContext ctx{state, &jobs};
      registry.run(shell::FrameStep::RequestsAndJobs, ctx);
      // Checked again because the frame just run may have ended the job. Only a job still running
      // has to ask for another repaint; the final status is left for the test to read from state.
      if (feature.rx) {
        EXPECT_TRUE(ctx.repaint_after.has_value());
        shown.push_back(state.status_text);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(feature.rx);
    return shown;
  }
};


TEST(SalvageFeature, AFinishedJobReplacesTheArchiveResetsTheViewAndIsRecorded) {
  testing::TempDir dir;
  // Set before the sink exists, so that anything resolved through APPDATA falls inside the
  // temporary directory.
  testing::ScopedEnv env("APPDATA", (dir.path() / "roaming").string());
  const auto path = one_folder_store().save(dir.path() / "damaged.pst");
  const auto snap = testing::EvidenceSnapshot::take(path);
  evidence::CustodySink sink;
  // The same number goes to begin, bind and start_salvage, which ties the job's custody record to
  // this evidence.
  const std::uint64_t generation = 41;
  const std::string key(64, 'a');
  sink.begin(generation);
  ASSERT_TRUE(sink.bind(generation, key, path.string()));
  Program app;
  app.sink = &sink;
  // An older archive, and a viewer moved away from its start.
  app.feature.archive = salvage::ReconstructedStore{};
  // All four fields are moved off their defaults, so the later comparison with a fresh
  // ReconstructedView fails if the reset misses one of them.
  app.feature.view.filter = SurvivalFilter::Partial;
  app.feature.view.search_text = "invoice";
  app.feature.view.folder = 3;
  app.feature.view.row = 7;
  start_salvage(app.feature, &app.jobs, salvage::evidence_salvage_source(*evidence::EvidenceFile::open(path)), generation,
                nullptr);
  const auto shown = app.run_frames();
  // How many frames run depends on timing, so only the form of each text is checked. It may be
  // empty, as a frame can pass before the first progress event arrives.
  for (const auto& s : shown) EXPECT_TRUE(s.empty() || s.starts_with("Salvage: ")) << s;
  EXPECT_EQ(app.state.status_text,
            "Reconstructed 1 folder(s), 1 item(s) (1 full, 0 partial, 0 stub, 0 orphaned, 0 found by block scan).");
  EXPECT_TRUE(app.state.error_text.empty());
  ASSERT_TRUE(app.feature.archive);
  EXPECT_EQ(app.feature.archive->folders.size(), 1u);
  EXPECT_EQ(app.feature.archive->full, 1u);
  ASSERT_TRUE(app.feature.scan);
  EXPECT_EQ(app.feature.archive_source, path);
  EXPECT_EQ(app.feature.view, ReconstructedView{});
  EXPECT_EQ(app.feature.progress.step, salvage::kSalvageStageDone);
  EXPECT_FALSE(app.feature.cancel);
  EXPECT_EQ(salvage_progress_text(app.feature), "");
  // Flushed before the log is read, so the entry is not missed while it is still waiting to be
  // written.
  sink.flush();
  const std::string log = read_log(key);
  // The line's fields: time, session, action, operator, evidence key and
  // path, then the target and the detail.
  const auto done = log.find("\tSALVAGE_DONE\t");
  ASSERT_NE(done, std::string::npos) << log;
  // Cuts out the line around the match. With line breaks at 99 and 180 it starts at 100 and takes
  // 80 characters. If no break comes before it, npos + 1 wraps to 0 and the length still works
  // out.
  const std::string line = log.substr(log.rfind('\n', done) + 1, log.find('\n', done) - log.rfind('\n', done) - 1);
  std::vector<std::string> fields;
  // The <= keeps an empty last field: "a" followed by a tab gives "a" and "". After the final
  // field, tab equals the line's size, so at moves past it and the loop ends.
  for (std::size_t at = 0, tab; at <= line.size(); at = tab + 1) {
    tab = line.find('\t', at);
    if (tab == std::string::npos) tab = line.size();
    fields.push_back(line.substr(at, tab - at));
  }
  ASSERT_GE(fields.size(), 8u) << line;
  EXPECT_EQ(fields[6], path.string());
  EXPECT_EQ(fields[7], "folders=1 messages=1 full=1 partial=0 stub=0 orphaned=0 block_scan=0 block_scan_stale_copies=0");
  // Other evidence opens: the archive and the viewer's place go.
  app.feature.view.row = 0;
  app.registry.evidence_opened({generation + 1, "other.pst", std::nullopt});
  EXPECT_FALSE(app.feature.archive);
  EXPECT_FALSE(app.feature.scan);
  EXPECT_EQ(app.feature.view, ReconstructedView{});
  snap.expect_unchanged();
}

TEST(SalvageFeature, AnEmptyRebuildStillInstallsWithEveryCounterZero) {
  testing::TempDir dir;
  // A store with nothing added to it. An archive without folders still counts as a result, so the
  // optional is set. The sink stays null, so the job also has to finish without a custody log.
  const auto path = SyntheticPst{}.save(dir.path() / "empty.pst");
  Program app;
  start_salvage(app.feature, &app.jobs, salvage::evidence_salvage_source(*evidence::EvidenceFile::open(path)), 0, nullptr);
  app.run_frames();
  ASSERT_TRUE(app.feature.archive);
  EXPECT_EQ(app.state.status_text,
            "Reconstructed 0 folder(s), 0 item(s) (0 full, 0 partial, 0 stub, 0 orphaned, 0 found by block scan).");
}

TEST(SalvageFeature, FailedOrSilentJobsKeepTheArchiveAndSayWhy) {
  testing::TempDir dir;
  Program app;
  salvage::ReconstructedStore kept;
  // The count 5 and the search text "kept" are markers: a replaced archive or a reset view would
  // lose them.
  kept.full = 5;
  app.feature.archive = kept;
  app.feature.view.search_text = "kept";
  app.state.status_text = "before";
  // A file that is gone by the time the job reads it.
  start_salvage(app.feature, &app.jobs, path_source(dir.path() / "gone.pst"), 0, nullptr);
  app.run_frames();
  EXPECT_EQ(app.state.error_text, "Salvage read error: No such file or directory");
  ASSERT_TRUE(app.feature.archive);
  EXPECT_EQ(app.feature.archive->full, 5u);
  EXPECT_EQ(app.feature.view.search_text, "kept");
  EXPECT_EQ(app.feature.progress.step, salvage::kSalvageStageDone);
  // A worker that stops without a result is not silent.
  app.state.error_text.clear();
  {
    // The sender is destroyed at the end of this block, which closes the channel with one progress
    // event queued and no result. The receiver has been moved into the feature by then, so the
    // hook sees the event first and the closed channel after it.
    auto [tx, rx] = platform::make_channel<salvage::SalvageEvent>();
    tx.send(salvage::SalvageProgress{1, 3, 9});
    app.feature.rx = std::move(rx);
    app.feature.progress = {0, 0, 0};
  }
  app.run_frames();
  EXPECT_EQ(app.state.error_text, "Salvage stopped before producing a result.");
  // Only the step is forced to done; 3 and 9 remain from the last event received.
  EXPECT_EQ(app.feature.progress, (salvage::SalvageProgress{salvage::kSalvageStageDone, 3, 9}));
  ASSERT_TRUE(app.feature.archive);
  EXPECT_EQ(app.feature.archive->full, 5u);
  EXPECT_EQ(app.state.status_text, "before");
}

TEST(SalvageFeature, ProgressQueuedInOneFrameLeavesTheLastValues) {
  Program app;
  // The sender lives until the test ends, so the channel is empty but still open after the frame.
  // That is why the job still counts as running at the end.
  auto [tx, rx] = platform::make_channel<salvage::SalvageEvent>();
  tx.send(salvage::SalvageProgress{0, 8192, 20000});
  tx.send(salvage::SalvageProgress{0, 16384, 20000});
  tx.send(salvage::SalvageProgress{1, 131072, 900000});
  app.feature.rx = std::move(rx);
  // No job board is passed: draining events needs only the channel and the state.
  shell::FrameContext ctx{app.state, nullptr};
  // One frame takes all three events, so a fast worker cannot build up a backlog, and the last one
  // decides both the progress and the status text.
  app.registry.run(shell::FrameStep::RequestsAndJobs, ctx);
  EXPECT_EQ(app.feature.progress, (salvage::SalvageProgress{1, 131072, 900000}));
  EXPECT_EQ(app.state.status_text, "Salvage: data blocks 131072 of 900000");
  EXPECT_TRUE(app.feature.rx);
}

}  // namespace
}  // namespace halvoren::salvage_feature
