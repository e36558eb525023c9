// The locate run on a writer-built archive: each job says which archive it
// reads before its folders, finds the marked messages, and a run stopped
// while it reads reports the job's marks missing with the stop text; the
// marks themselves are never touched. A located message is read for its
// row's fields only, never for its body or its attachments' bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/context/tests/logged_store.hpp"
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

TEST(MarksLocate, AMarkedMessageIsReadForItsRowAlone) {
  // The store read from memory, its reads logged. The marked message has a
  // 200,000-byte body and a 200,000-byte attachment, each a run of one
  // byte value (the store's byte substitution keeps a run a run): the
  // locate reads none of either, and its row holds what was written.
  constexpr std::uint64_t kDelivered = 133500000000000000ull;
  writer::FixtureStore store;
  const auto inbox = store.folder("Inbox");
  for (int i = 0; i < 40; ++i) store.message(inbox, {.subject = "other " + std::to_string(i)});
  writer::MessageSpec m;
  m.subject = "RE: Quarterly figures";
  m.sender_name = "Alice Example";
  m.sender_email = "alice@example.com";
  m.display_to = "Bob Sample; Carol Sample";
  for (int i = 0; i < 100000; ++i) m.body_text += "\u5151";  // stored as UTF-16: 200,000 bytes of 0x51
  m.recipients = {{"Bob Sample", "bob@example.com", 1}, {"Carol Sample", "carol@example.com", 1}};
  m.delivery_time = kDelivered;
  m.attachments = {{"figures for the board.xlsx", writer::Bytes(200000, 0x5A), {}, {}}};
  const auto wanted = store.message(inbox, m);
  const auto image = store.image();

  auto logged = evidence::testing_support::logged_store(image);
  ASSERT_TRUE(logged);
  LocateJob job;
  job.name = "memory.pst";
  job.node_ids = {static_cast<std::uint32_t>(wanted)};
  job.open = [l = *logged] { return l.source(); };
  ndb::MemoryStream* log = logged->log;
  log->reset_read_log();
  const LocateRun found = run({job}, {});
  ASSERT_EQ(found.rows.size(), 1u);
  const MarkedRow& r = found.rows[0];
  EXPECT_EQ(r.subject, "RE: Quarterly figures");
  EXPECT_EQ(r.subject_key, "quarterly figures");
  EXPECT_EQ(r.from_name, "Alice Example");
  EXPECT_EQ(r.from_address, "alice@example.com");
  EXPECT_EQ(r.to, "Bob Sample; Carol Sample");
  EXPECT_EQ(r.date, static_cast<std::int64_t>(kDelivered));
  EXPECT_EQ(r.attachment_names, std::vector<std::string>{"figures for the board.xlsx"});
  EXPECT_TRUE(r.has_attachments);
  ASSERT_TRUE(r.size);
  EXPECT_GT(*r.size, 0u);

  const auto runs = evidence::testing_support::one_byte_runs(image);
  ASSERT_GE(runs.size(), 40u);
  const std::size_t in_runs = evidence::testing_support::reads_inside(log->read_offsets(), runs);
  EXPECT_EQ(in_runs, 0u) << "the locate read the body or the attachment's bytes";
}
