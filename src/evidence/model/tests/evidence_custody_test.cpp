// Custody lines of evidence whose hash never binds the log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/integrity/custody_actions.hpp"
#include "lib/testing/testing.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren::browser;
namespace fs = std::filesystem;

// The hash of the opened file is cancelled before it ends: the lines held
// for it can never be written, and the status bar's line says how many.
TEST(EvidenceCustody, ACancelledHashCountsItsHeldLinesAsNotWritten) {
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv env("APPDATA", dir.path().string());
  const fs::path p = dir.path() / "big.pst";
  {
    // A sparse file of 4 GiB: its hash takes long enough to be cancelled.
    std::ofstream out(p, std::ios::binary);
    out << "!BDN";
  }
  fs::resize_file(p, 4ull << 30);
  halvoren::shell::JobBoard board;
  halvoren::evidence::CustodySink sink;
  OpenEvidence ev;
  ev.jobs = &board;
  open_evidence_path(ev, p, &sink);
  record_custody(ev, &sink, halvoren::integrity::kActionViewFolder, "Inbox", "");
  record_custody(ev, &sink, halvoren::integrity::kActionViewFolder, "Sent Items", "");
  board.cancel_generation(ev.generation);
  for (int i = 0; i < 20000 && (ev.hash_rx || ev.open_rx); ++i) {
    update_open_evidence(ev, &sink);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(ev.source_sha256);
  EXPECT_EQ(sink.unwritten(), 2u);
  EXPECT_EQ(sink.unwritten_text(), "2 custody entries could not be written: the evidence hash failed.");
  sink.flush();
  EXPECT_FALSE(sink.log_key());  // no log was bound, so nothing reached any file's log
}
