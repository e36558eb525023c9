// The opened evidence file and what workers read it through, and custody
// lines of evidence whose hash never binds the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/integrity/custody_actions.hpp"
#include "lib/testing/testing.hpp"
#include "src/features/store/core/evidence_file.hpp"
#include "src/features/store/core/open_evidence.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren::browser;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_all(int fd) {
  std::string out(64, '\0');
  const ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

}  // namespace

// The file is replaced at its path (a new inode) while it is open: a
// worker's duplicate still reads the file that was opened, and a re-open by
// path is refused.
TEST(EvidenceFile, AReplacedFileIsNeverReadInItsPlace) {
  halvoren::testing::TempDir dir;
  const fs::path p = dir.path() / "evidence.pst";
  write_file(p, "the opened bytes");
  auto file = EvidenceFile::open(p);
  ASSERT_TRUE(file);
  auto before = (*file)->reopen_checked();
  ASSERT_TRUE(before);
  ::close(*before);

  const fs::path other = dir.path() / "replacement";
  write_file(other, "other bytes!!!!!");
  fs::rename(other, p);

  auto dup = (*file)->duplicate();
  ASSERT_TRUE(dup);
  EXPECT_EQ(read_all(*dup), "the opened bytes");
  ::close(*dup);
  auto again = (*file)->reopen_checked();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, EvidenceErrorKind::EvidenceChanged);
  EXPECT_EQ(evidence_error_text(again.error()), "The evidence file changed while it was open.");
}

TEST(EvidenceFile, AMissingFileIsAClearError) {
  halvoren::testing::TempDir dir;
  auto file = EvidenceFile::open(dir.path() / "missing.pst");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, EvidenceErrorKind::CannotOpen);
  EXPECT_NE(evidence_error_text(file.error()).find("missing.pst"), std::string::npos);
}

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
