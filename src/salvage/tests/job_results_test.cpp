// The salvage job on the job board, and what the shell makes of its events.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "lib/uicore/translate.hpp"
#include "src/salvage/job.hpp"
#include "src/salvage/results.hpp"
#include "src/salvage/tests/synthetic_pst.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::salvage {
namespace {

using namespace halvoren::salvage::testing;
using halvoren::testing::TempDir;

// Drains like the shell's frames do until the job is over.
struct Drained {
  // One entry for each frame that had progress, not for each message, since a drain keeps only the
  // latest.
  std::vector<SalvageProgress> progress;
  // The frame that ended the job, with its result or error text.
  SalvageDrain last;
  int frames = 0;
};
// Polls until a frame says the job is over. There is no time limit, so it relies on the job
// sending a result or closing its channel.
Drained run_frames(platform::Receiver<SalvageEvent>& rx) {
  Drained d;
  for (;;) {
    SalvageDrain frame = drain_salvage_channel(rx);
    ++d.frames;
    // Taken before the frame is moved away below, so progress that arrives together with the
    // result is kept too.
    if (frame.progress) d.progress.push_back(*frame.progress);
    if (frame.over) {
      d.last = std::move(frame);
      return d;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// One folder, "Inbox", with one message, both reachable through a single leaf page. Node 0x24 has
// its record in block 0x44 and names folder 0x8022 as its parent. The folder's own parent 0x122
// has no entry.
SyntheticPst small_store() {
  SyntheticPst f;
  const auto pc = property_context({text_prop(0x3001, "Inbox")});
  f.add_block(0x40, pc[0]);
  f.add_block(0x44, property_context({text_prop(0x0037, "Hello"), text_prop(0x001A, "IPM.Note")})[0]);
  f.add_nbt_leaf(0x100, {{0x8022, 0x40, 0, 0x122}, {0x24, 0x44, 0, 0x8022}});
  return f;
}

TEST(SalvageJob, FinishesWithTheStoreAndTheSharedScan) {
  TempDir dir;
  const auto path = small_store().save(dir / "s.pst");
  // Taken before the job starts, so the check at the end shows that the job did not change the
  // evidence file.
  const auto snap = halvoren::testing::EvidenceSnapshot::take(path);
  // Atomic because the callback may run on the job's thread while the test reads the count.
  std::atomic<int> repaints{0};
  shell::JobBoard board;
  SalvageJobHandle job = start_salvage_job({&board, 1, "salvage"}, path_source(path), [&] { ++repaints; });
  Drained d = run_frames(job.events);
  // Must stop the test if there is no result, since the lines below read through it.
  ASSERT_TRUE(d.last.finished);
  EXPECT_FALSE(d.last.error_text);
  EXPECT_EQ(d.last.finished->store.folders.size(), 1u);
  EXPECT_EQ(d.last.finished->store.full, 1u);
  EXPECT_EQ(d.last.finished->scan->nodes.size(), 2u);
  EXPECT_EQ(*d.last.status_text,
            "Reconstructed 1 folder(s), 1 item(s) (1 full, 0 partial, 0 stub, 0 orphaned, 0 found by block scan).");
  EXPECT_EQ(*d.last.done_detail,
            "folders=1 messages=1 full=1 partial=0 stub=0 orphaned=0 block_scan=0 block_scan_stale_copies=0");
  ASSERT_FALSE(d.progress.empty());
  // The sweep ends each step with done equal to total, so the last progress seen is the end of
  // step 1.
  EXPECT_EQ(d.progress.back().step, 1);
  EXPECT_EQ(d.progress.back().done, d.progress.back().total);
  // Nothing more arrives: the channel closes after the one result.
  for (int i = 0; i < 200 && job.events.try_recv().status != platform::RecvStatus::Closed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The result can be drained before the job has let go of its sender, so the loop above waits up
  // to a second (200 times 5 ms) for the close.
  EXPECT_EQ(job.events.try_recv().status, platform::RecvStatus::Closed);
  EXPECT_GE(repaints.load(), 3);  // one per progress call and one at the end
  snap.expect_unchanged();
}

TEST(SalvageJob, FailuresAreWordedAndSentOnce) {
  TempDir dir;
  Bytes ansi(4096, 0);
  // Writes just enough of a header to be recognised as a PST of version 14, the ANSI format, so
  // the diagnosis before the sweep refuses it.
  put32(ansi, 0, 0x4E444221);
  put16(ansi, 8, 0x4D53);
  put16(ansi, 10, 14);
  halvoren::testing::write_file_bytes(dir / "ansi.pst", ansi);
  struct Case {
    std::filesystem::path path;
    uicore::UiLanguage language;
    std::string expected;
  } cases[] = {
      {dir / "ansi.pst", 0, "This file is no longer a Unicode PST salvage candidate."},
      {dir / "ansi.pst", 7, "Diese Datei kommt für die Rettung einer Unicode-PST nicht mehr in Frage."},
      {dir / "deleted.pst", 7, "Salvage read error: No such file or directory"},
  };
  shell::JobBoard board;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Set before the job starts, because the error text is worded while the job runs. It is put
    // back once the job is over, so that a failing check below cannot leave it set for other
    // tests.
    uicore::set_current_ui_language(c.language);
    SalvageJobHandle job = start_salvage_job({&board, 1, "salvage"}, path_source(c.path), nullptr);
    Drained d = run_frames(job.events);
    uicore::set_current_ui_language(0);
    EXPECT_FALSE(d.last.finished);
    // The refusal follows the chosen language; the read error keeps its English wording and the
    // system's message even in language 7.
    EXPECT_EQ(d.last.error_text, c.expected);
    // Both kinds of failure come before the sweep's first step.
    EXPECT_TRUE(d.progress.empty());
    EXPECT_TRUE(drain_salvage_channel(job.events).over);  // closed from here on
  }
}

TEST(SalvageJob, ACancelledJobStillFinishes) {
  SyntheticPst f = small_store();
  // Grows the file to 9 MiB so that both steps reach a checkpoint: 8192 pages of 512 bytes are 4
  // MiB, and 131072 units of 64 bytes are 8 MiB. The late block is placed 4096 bytes after the
  // second of these.
  f.bytes.resize(std::size_t{9} << 20, 0);
  f.add_block(0x48, property_context({text_prop(0x0037, "Late"), text_prop(0x001A, "IPM.Note")})[0],
              (std::uint64_t{8} << 20) + 4096);
  TempDir dir;
  const auto path = f.save(dir / "c.pst");
  auto [tx, rx] = platform::make_channel<SalvageEvent>();
  platform::CancelFlag cancel;
  // Cancelled before the start, yet the flag is read only at checkpoints, so the first stretch of
  // each step is still swept and the small store at the front is found.
  cancel.cancel();
  // Runs on this thread, so every message is in the channel before the loop below reads it.
  run_salvage_job(SalvageJob{std::move(tx), path_source(path), nullptr, cancel});
  std::vector<SalvageProgress> progress;
  std::optional<SalvageFinished> finished;
  int results = 0;
  for (auto r = rx.try_recv(); r.has_value(); r = rx.try_recv()) {
    if (auto* p = std::get_if<SalvageProgress>(&*r.value)) progress.push_back(*p);
    if (auto* fin = std::get_if<SalvageFinished>(&*r.value)) finished = std::move(*fin);
    // Counts whatever is not progress, so a failure sent next to the result would show up as well.
    results += std::holds_alternative<SalvageProgress>(*r.value) ? 0 : 1;
  }
  EXPECT_EQ(rx.try_recv().status, platform::RecvStatus::Closed);
  const std::uint64_t n = (std::uint64_t{9} << 20) / 512, u = (std::uint64_t{9} << 20) / 64;
  // n is 18432 and u is 147456. Each step reports its first checkpoint and then jumps to its
  // total, because a step that was cut short still reports its end.
  EXPECT_EQ(progress, (std::vector<SalvageProgress>{{0, 8192, n}, {0, n, n}, {1, 131072, u}, {1, u, u}}));
  EXPECT_EQ(results, 1);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->store.full, 1u);
  EXPECT_EQ(finished->store.block_scan, 0u);  // the late block lies past the first checkpoint
}

TEST(SalvageJob, TheBoardsFlagEndsTheJobWithoutAResult) {
  // The evidence closed or the program exits: neither the sweep's partial
  // scan nor a rebuild from it is handed on.
  TempDir dir;
  const auto path = small_store().save(dir / "b.pst");
  auto [tx, rx] = platform::make_channel<SalvageEvent>();
  // stop_sweep stays unset, so the board's flag alone must end the job. Unlike the user's cancel
  // in the test above, it must leave no result.
  platform::CancelFlag stop_sweep, board;
  board.cancel();
  run_salvage_job(SalvageJob{std::move(tx), path_source(path), nullptr, stop_sweep, board});
  int results = 0;
  for (auto r = rx.try_recv(); r.has_value(); r = rx.try_recv())
    results += std::holds_alternative<SalvageProgress>(*r.value) ? 0 : 1;
  EXPECT_EQ(results, 0);
  EXPECT_EQ(rx.try_recv().status, platform::RecvStatus::Closed);
  // Even without a result the shell must learn that the job is over; the closed channel tells it.
  EXPECT_TRUE(drain_salvage_channel(rx).over);
}

TEST(SalvageJob, AClosedWindowDiscardsTheMessages) {
  TempDir dir;
  const auto path = small_store().save(dir / "w.pst");
  std::atomic<bool> ended{false};
  {
    auto [tx, rx] = platform::make_channel<SalvageEvent>();
    // The lambda is mutable because the sender is moved on into the job. ended is held by
    // reference, which is sound because the thread is joined before ended goes away.
    std::thread worker([tx = std::move(tx), path, &ended]() mutable {
      run_salvage_job(SalvageJob{std::move(tx), path_source(path), nullptr, {}});
      ended = true;
    });
    { auto gone = std::move(rx); }  // the window goes before the job ends
    // If a send waited for a reader, the job would never end and this join would hang.
    worker.join();
  }
  EXPECT_TRUE(ended.load());
}

TEST(SalvageResults, DrainingFrames) {
  // Progress queued behind each other leaves the last one; Empty changes nothing.
  {
    auto [tx, rx] = platform::make_channel<SalvageEvent>();
    // An empty channel whose sender is still alive means that the job is running, not that it is
    // over.
    EXPECT_FALSE(drain_salvage_channel(rx).over);
    tx.send(SalvageProgress{0, 1, 9});
    tx.send(SalvageProgress{1, 5, 7});
    SalvageDrain d = drain_salvage_channel(rx);
    EXPECT_EQ(d.progress, (SalvageProgress{1, 5, 7}));
    EXPECT_FALSE(d.over);
    // The first drain took the progress, so a second one does not report it again.
    EXPECT_FALSE(drain_salvage_channel(rx).progress);
  }
  // A finished job with every counter 0 still installs an (empty) store.
  {
    auto [tx, rx] = platform::make_channel<SalvageEvent>();
    // The scan pointer is null, so the drain must word its texts from the store alone.
    tx.send(SalvageFinished{ReconstructedStore{}, nullptr});
    // Queued behind the result to show that draining stops at the first one; the error text below
    // stays empty.
    tx.send(SalvageFailed{"never read"});
    SalvageDrain d = drain_salvage_channel(rx);
    EXPECT_TRUE(d.over);
    ASSERT_TRUE(d.finished);
    EXPECT_EQ(d.status_text,
              "Reconstructed 0 folder(s), 0 item(s) (0 full, 0 partial, 0 stub, 0 orphaned, 0 found by block scan).");
    EXPECT_EQ(d.done_detail,
              "folders=0 messages=0 full=0 partial=0 stub=0 orphaned=0 block_scan=0 block_scan_stale_copies=0");
    EXPECT_FALSE(d.error_text);
  }
  // A failure carries its text unchanged.
  {
    auto [tx, rx] = platform::make_channel<SalvageEvent>();
    tx.send(SalvageProgress{0, 1, 2});
    tx.send(SalvageFailed{"Salvage read error: x"});
    SalvageDrain d = drain_salvage_channel(rx);
    EXPECT_TRUE(d.over);
    // Progress queued ahead of the failure is handed over in the same frame.
    EXPECT_EQ(d.progress, (SalvageProgress{0, 1, 2}));
    EXPECT_EQ(d.error_text, "Salvage read error: x");
  }
  // A worker gone without a result is not silent.
  {
    auto [tx, rx] = platform::make_channel<SalvageEvent>();
    tx.send(SalvageProgress{1, 3, 4});
    // Drops the sender as a worker that dies would. The drain must then supply an error text of
    // its own, or the shell would show a job that ended for no reason.
    tx.reset();
    SalvageDrain d = drain_salvage_channel(rx);
    EXPECT_TRUE(d.over);
    EXPECT_FALSE(d.finished);
    EXPECT_EQ(d.progress, (SalvageProgress{1, 3, 4}));
    EXPECT_EQ(d.error_text, "Salvage stopped before producing a result.");
  }
}

TEST(SalvageResults, SummaryCountsAndTranslation) {
  ReconstructedStore s;
  // Three empty folders are enough, since the summary counts folders whatever they hold.
  s.folders.resize(3);
  s.full = 10;
  s.partial = 4;  // two of them found by the block scan
  s.stub = 1;
  s.orphaned = 5;
  s.block_scan = 2;
  s.block_scan_stale_copies = 6;
  const SalvageCounts c = salvage_counts(s);
  // 10 full, 4 partial and 1 stub. The 5 orphaned and 2 block-scan items are already among these
  // 15 and must not be added again.
  EXPECT_EQ(c.items(), 15u);
  EXPECT_EQ(salvage_summary_text(c),
            "Reconstructed 3 folder(s), 15 item(s) (10 full, 4 partial, 1 stub, 5 orphaned, 2 found by block scan).");
  EXPECT_EQ(salvage_done_detail(c),
            "folders=3 messages=15 full=10 partial=4 stub=1 orphaned=5 block_scan=2 block_scan_stale_copies=6");
  uicore::set_current_ui_language(6);
  EXPECT_EQ(salvage_summary_text(c),
            "Восстановлено папок: 3, элементов: 15 (полностью: 10, частично: 4, только запись: 1, без папки: 5, "
            "найдено сканированием блоков: 2).");
  EXPECT_EQ(salvage_no_result_text(), "Восстановление остановилось, не дав результата.");
  // The done detail reads the same in every language, unlike the summary above it.
  EXPECT_EQ(salvage_done_detail(c),
            "folders=3 messages=15 full=10 partial=4 stub=1 orphaned=5 block_scan=2 block_scan_stale_copies=6");
  // The language is shared by the whole program, so it is put back for the tests that follow.
  uicore::set_current_ui_language(0);
}

}  // namespace
}  // namespace halvoren::salvage
