// The opened evidence file: what workers read it through, and a re-open
// that is refused once the file at the path is another one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/testing/testing.hpp"
#include "src/evidence/evidence_file.hpp"

using namespace halvoren::evidence;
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
