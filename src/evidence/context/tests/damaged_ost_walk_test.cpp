// A 4 KB-page OST whose message blocks are damaged in place: the rows of
// every folder still list, but a walk that opens each message counts every
// message that does not open as not read, with its folder and reason, and
// hands only the others on.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "lib/testing/testing.hpp"
#include "pst/ndb/ndb.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/evidence/context/tests/damage_in_place.hpp"
#include "src/evidence/message/message.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren::evidence;
namespace fs = std::filesystem;
namespace rp = halvoren::reading_pane;

namespace {

struct Walked {
  WalkSummary rows;
  WalkSummary opened;
  std::set<std::uint64_t> row_ids;
  std::set<std::uint64_t> handed;
};

Walked walk_both(const fs::path& path) {
  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  c.open(path);
  testing_support::settle(c);
  Walked w;
  if (!c.source_opener()) return w;
  auto src = c.source_opener()();
  if (!src) return w;
  EvidenceSource& s = **src;
  w.rows = walk_messages(s, [&](std::size_t, const SourceRow& r) { w.row_ids.insert(r.id); },
                         halvoren::platform::CancelFlag());
  w.opened = walk_opened_messages(
      s, [&](std::size_t, const SourceRow& r, const rp::MessageSource&) { w.handed.insert(r.id); },
      halvoren::platform::CancelFlag());
  return w;
}

}  // namespace

TEST(DamagedOstWalk, MessagesThatDoNotOpenAreCountedNotRead) {
  auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path sample = *samples / "ost" / "npm-pst-extractor" / "mtnman1965@outlook.com.ost";
  if (!fs::exists(sample)) GTEST_SKIP() << "sample missing: " << sample;
  halvoren::testing::TempDir dir;
  const fs::path copy = dir.path() / "damaged.ost";
  fs::copy_file(sample, copy);

  const Walked intact = walk_both(copy);
  ASSERT_GT(intact.rows.messages, 20u);
  EXPECT_EQ(intact.opened.messages, intact.rows.messages);
  EXPECT_EQ(intact.opened.messages_not_opened, 0u);
  ASSERT_EQ(intact.handed, intact.row_ids);

  // Every third message loses its node's data block.
  std::set<std::uint64_t> damaged;
  {
    std::size_t i = 0;
    for (std::uint64_t id : intact.row_ids)
      if (i++ % 3 == 0) damaged.insert(id);
  }
  std::vector<std::uint64_t> blocks;
  {
    auto file = halvoren::ndb::open_pst_file(copy);
    ASSERT_TRUE(file) << file.error().message();
    for (std::uint64_t id : damaged) {
      auto node = (*file)->find_node(halvoren::ndb::NodeId{static_cast<std::uint32_t>(id)});
      ASSERT_TRUE(node) << id;
      blocks.push_back(node->bid_data);
    }
  }
  for (std::uint64_t bid : blocks) testing_support::damage_block(copy, bid);

  const Walked hurt = walk_both(copy);
  // The listing does not touch the message blocks: every row is still there.
  EXPECT_EQ(hurt.row_ids, intact.row_ids);
  EXPECT_EQ(hurt.rows.not_read, intact.rows.not_read);
  // The walk that opens them counts each one that fails, once, with a note
  // naming its folder, and never hands it on.
  EXPECT_EQ(hurt.opened.messages, intact.rows.messages);
  EXPECT_EQ(hurt.opened.messages_not_opened, damaged.size());
  EXPECT_GE(hurt.opened.not_read, damaged.size());
  EXPECT_GE(hurt.opened.notes.size(), damaged.size());
  std::set<std::uint64_t> expected_handed;
  for (std::uint64_t id : intact.row_ids)
    if (!damaged.contains(id)) expected_handed.insert(id);
  EXPECT_EQ(hurt.handed, expected_handed);
}
