// The locate run on a writer-built archive: each job says which archive it
// reads before its folders, finds the marked messages, and a run stopped
// while it reads reports the job's marks missing with the stop text; the
// marks themselves are never touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/marks/core/locate.hpp"

using namespace halvoren;
using namespace halvoren::marks_feature;
namespace fs = std::filesystem;

namespace {

struct LocateRun {
  std::vector<std::string> progress;
  std::vector<MarkedRow> rows;
  std::vector<locate_event::Missing> missing;
  bool done = false;
};

LocateRun run(const std::vector<LocateJob>& jobs, const platform::CancelFlag& cancel) {
  auto [tx, rx] = platform::make_channel<platform::JobEvent<LocateEvent>>();
  run_locate_jobs(tx, jobs, cancel, {}, {});
  LocateRun out;
  for (;;) {
    auto r = rx.try_recv();
    if (r.status != platform::RecvStatus::Value) break;
    auto* e = std::get_if<LocateEvent>(&*r.value);
    if (!e) continue;
    if (auto* p = std::get_if<locate_event::Progress>(e)) out.progress.push_back(p->text);
    if (auto* rows = std::get_if<locate_event::Rows>(e)) out.rows.insert(out.rows.end(), rows->rows.begin(), rows->rows.end());
    if (auto* m = std::get_if<locate_event::Missing>(e)) out.missing.push_back(*m);
    if (std::get_if<locate_event::Done>(e)) out.done = true;
  }
  return out;
}

}  // namespace

TEST(MarksLocate, ReadingFirstThenFoundAndAStopLeavesTheMarks) {
  halvoren::testing::TempDir dir;
  const fs::path pst = dir.path() / "cases.pst";
  writer::FixtureStore store;
  const auto inbox = store.folder("Inbox");
  store.message(inbox, {.subject = "first"});
  const auto wanted = store.message(inbox, {.subject = "second"});
  store.save(pst);

  LocateJob job;
  job.path = pst;
  job.name = "cases.pst";
  job.node_ids = {static_cast<std::uint32_t>(wanted)};
  job.archive = 3;
  job.open = [pst] { return open_archive_source(pst); };

  const LocateRun found = run({job}, {});
  ASSERT_FALSE(found.progress.empty());
  EXPECT_EQ(found.progress.front(), "Reading cases.pst...");
  ASSERT_EQ(found.rows.size(), 1u);
  EXPECT_EQ(found.rows[0].subject, "second");
  EXPECT_TRUE(found.done);

  // Stopped as soon as the job has said what it reads.
  platform::CancelFlag cancel;
  LocateJob stopping = job;
  stopping.open = [pst, cancel]() mutable {
    auto s = open_archive_source(pst);
    cancel.cancel();
    return s;
  };
  const LocateRun stopped = run({stopping}, cancel);
  EXPECT_TRUE(stopped.rows.empty());
  ASSERT_EQ(stopped.missing.size(), 1u);
  EXPECT_EQ(stopped.missing[0].text, "cases.pst: Loading stopped. Marks are unchanged.");
  ASSERT_EQ(stopped.missing[0].keys.size(), 1u);
  EXPECT_EQ(stopped.missing[0].keys[0].node_id, static_cast<std::uint32_t>(wanted));
  EXPECT_TRUE(stopped.done);
}
