// The damaged-archive view's texts from a header diagnosis, and the start
// and stop of a reconstruction from it: one job at a time on the board,
// SALVAGE_START once it runs, a clear text when it cannot start, and the
// job of a file that closes is cancelled.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/integrity/custody_log.hpp"
#include "lib/testing/testing.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/features/salvage/core/damaged_view.hpp"
#include "src/features/salvage/register.hpp"
#include "src/features/salvage/core/tests/salvage_fixtures.hpp"
#include "src/salvage/tests/synthetic_pst.hpp"

namespace halvoren::salvage_feature {
namespace {

using namespace halvoren::salvage::testing;
using halvoren::salvage_feature::fixtures::one_folder_store;
using halvoren::salvage_feature::fixtures::read_log;

TEST(DamagedView, HeaderRowsAndTheShareOnDisk) {
  auto values = [](const DamagedHeader& h) {
    std::vector<std::string> out;
    for (const auto& r : header_rows(h)) out.push_back(r.label + "=" + r.value + (r.danger ? "!" : ""));
    return out;
  };
  const struct {
    DamagedHeader h;
    std::vector<std::string> rows;
    std::string legend;
  } cases[] = {
      // Cut at 62.5 %: the missing row, both roots in the file.
      {{4ull << 30, (4ull << 30) / 8 * 5, 1, true, true, true},
       {"Header says=4.00 GB", "On disk=2.50 GB", "Missing=1.50 GB  (37.5%)!", "Master index=present, unreadable!",
        "Encoding=permute"},
       "On disk 63%"},
      // A stated end of 0 divides by 1; nothing is missing.
      {{0, 4096, 0, false, true, true},
       {"Header says=0 B", "On disk=4.0 KB", "Master index=present, unreadable!", "Encoding=none"},
       "On disk 100%"},
      // Longer than stated: the share is capped; one root outside.
      {{1000, 5000, 2, false, true, false},
       {"Header says=1000 B", "On disk=4.9 KB", "Master index=in the missing part!", "Encoding=cyclic"},
       "On disk 100%"},
      // The header fails its own checksum: that is the fault named, and the
      // index it points at was not read.
      {{4096, 8192, 1, false, true, true, false},
       {"Header says=4.0 KB", "On disk=8.0 KB", "Header checksum=does not match!",
        "Master index=present, not read (the header's checksum does not match)!", "Encoding=permute"},
       "On disk 100%"},
      {{1000, 0, 3, true, false, false},
       {"Header says=1000 B", "On disk=0 B", "Missing=1000 B  (100.0%)!", "Master index=in the missing part!",
        "Encoding=unknown"},
       "On disk 0%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values(c.h), c.rows);
    EXPECT_EQ(on_disk_legend(c.h), c.legend);
  }
  EXPECT_EQ(encoding_text(255), "unknown");
  // The subtitle and the note say what the header says of the damage.
  DamagedHeader crc{4096, 8192, 1, false, true, true, false};
  EXPECT_EQ(damaged_subtitle(crc, "a.pst"),
            "a.pst will not open normally: its Outlook header fails its own checksum. Halvoren can rebuild what "
            "survives.");
  EXPECT_EQ(damage_note(crc),
            "The header's checksum does not match, so the index it points at was not followed. Reconstruction "
            "rebuilds the index from index fragments across the whole file.");
  crc.checksum_matches = true;
  EXPECT_EQ(damaged_subtitle(crc, "a.pst"),
            "a.pst will not open normally, but its Outlook header is intact. Halvoren can rebuild what survives.");
  EXPECT_EQ(damage_note(crc), "The master index is damaged. Reconstruction rebuilds it from index fragments across "
                              "the whole file.");
  EXPECT_EQ(missing_text({0, 0, 0, true, false, false}), "0 B  (0.0%)");
}

TEST(DamagedView, NamesStepsAndPercent) {
  EXPECT_EQ(damaged_archive_name(std::filesystem::path("/cases/Mail box.pst")), "Mail box.pst");
  EXPECT_EQ(damaged_archive_name(std::filesystem::path(std::string("/cases/bad\xff.pst"))), "This file");
  EXPECT_EQ(damaged_archive_name(std::nullopt), "This file");
  EXPECT_EQ(salvage_step_text(0), "Step 1 of 2 · Sweeping index pages");
  EXPECT_EQ(salvage_step_text(1), "Step 2 of 2 · Sweeping data blocks");
  EXPECT_EQ(salvage_step_text(2), "Step 1 of 2 · Sweeping index pages");
  EXPECT_EQ(salvage_percent_text({0, 0, 0}), "0%");
  EXPECT_EQ(salvage_percent_text({0, 0, 1}), "0%");
  EXPECT_EQ(salvage_percent_text({1, 2, 3}), "67%");
  EXPECT_EQ(salvage_percent_text({1, 9, 3}), "100%");
}



TEST(DamagedView, AStartRecordsTheFileOnceItRunsAndACloseCancelsIt) {
  testing::TempDir dir;
  testing::ScopedEnv env("APPDATA", (dir.path() / "roaming").string());
  // A name that is not UTF-8: the custody target is empty.
  const auto path = one_folder_store().save(dir.path() / std::string("bad\xff.pst"));
  const auto snap = testing::EvidenceSnapshot::take(path);
  auto file = evidence::EvidenceFile::open(path);
  ASSERT_TRUE(file);
  evidence::CustodySink sink;
  const std::uint64_t generation = 7;
  const std::string key(64, 'b');
  sink.begin(generation);
  ASSERT_TRUE(sink.bind(generation, key, "bad.pst"));
  shell::FeatureRegistry registry;
  register_salvage_feature(registry, [&sink] { return &sink; });
  SalvageFeature& f = *registry.find<SalvageFeature>();

  // No board: nothing starts, nothing is recorded.
  ReconstructionStart in;
  in.file = *file;
  in.generation = generation;
  in.custody = &sink;
  auto refused = start_reconstruction(f, in);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text(), "Reconstruction could not start: no job board");
  EXPECT_FALSE(f.rx);

  shell::JobBoard jobs;
  in.jobs = &jobs;
  EXPECT_FALSE(start_reconstruction(f, in));
  ASSERT_TRUE(f.rx);
  EXPECT_EQ(f.progress, (salvage::SalvageProgress{0, 0, 1}));
  const auto* first = &*f.rx;
  EXPECT_FALSE(start_reconstruction(f, in));  // one job at a time
  EXPECT_EQ(first, &*f.rx);
  // The file closes: the job is cancelled and no longer drained.
  const platform::CancelFlag board = *f.cancel;
  registry.evidence_closed({generation, path.string(), std::nullopt});
  EXPECT_TRUE(board.cancelled());
  EXPECT_FALSE(f.rx);
  EXPECT_FALSE(f.archive);
  EXPECT_TRUE(jobs.wait_all(std::chrono::seconds(60)));
  sink.flush();
  const std::string log = read_log(key);
  const auto at = log.find("\tSALVAGE_START\t");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("\tSALVAGE_START\t", at + 1), std::string::npos) << log;  // recorded once
  EXPECT_NE(log.find("\tbad.pst\t\t\n", at), std::string::npos) << log;        // empty target and detail
  snap.expect_unchanged();
}

TEST(DamagedView, CancelEndsTheSweepAndTheRebuildStillFinishes) {
  testing::TempDir dir;
  const auto path = one_folder_store().save(dir.path() / "d.pst");
  auto file = evidence::EvidenceFile::open(path);
  ASSERT_TRUE(file);
  shell::JobBoard jobs;
  shell::FeatureRegistry registry;
  shell::AppState state;
  register_salvage_feature(registry, [] { return nullptr; });
  SalvageFeature& f = *registry.find<SalvageFeature>();
  ReconstructionStart in;
  in.jobs = &jobs;
  in.file = *file;
  ASSERT_FALSE(start_reconstruction(f, in));
  stop_sweep(f);
  for (int i = 0; i < 4000 && f.rx; ++i) {
    shell::FrameContext ctx{state, &jobs};
    registry.run(shell::FrameStep::RequestsAndJobs, ctx);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(f.archive);
  EXPECT_EQ(state.evidence_kind, shell::EvidenceKind::Reconstructed);
  EXPECT_TRUE(state.error_text.empty()) << state.error_text;
}

}  // namespace
}  // namespace halvoren::salvage_feature
