/*
 * Checks check_output_path against a real temporary tree, so that links and parent steps resolve
 * on disk. One table pairs each output path with whether it must be refused, and each refusal must
 * carry the same message.
 */
#include "lib/platform/output_guard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/testing/testing.hpp"

namespace halvoren::platform {
namespace {
namespace fs = std::filesystem;

TEST(OutputGuard, RefusesTheEvidenceAndPathsInsideExaminedFolders) {
  testing::TempDir dir;
  fs::create_directories(dir / "mail/sub");
  testing::write_file_bytes(dir / "case.pst", {1, 2, 3});
  fs::create_symlink(dir / "case.pst", dir / "link.pst");
  // A hard link is a second name for the same inode, so comparing resolved names alone would not
  // catch it.
  ASSERT_EQ(::link((dir / "case.pst").c_str(), (dir / "hard.pst").c_str()), 0);
  testing::write_file_bytes(dir / "other.pst", {4});
  EvidenceUnderExamination ev{dir / "case.pst", {dir / "mail"}, {dir / "other.pst"}};

  // Folder matches must stop at a path component: "mailbox" shares a prefix with the examined
  // "mail" but is allowed.
  struct Case {
    fs::path out;
    bool refused;
  } cases[] = {
      {dir / "case.pst", true},
      {dir / "mail/../case.pst", true},
      {dir / "link.pst", true},
      {dir / "hard.pst", true},
      {dir / "mail", true},
      {dir / "mail/report.pdf", true},
      {dir / "mail/sub/new/report.pdf", true},
      {dir / "mailbox/report.pdf", false},
      {dir / "report.pdf", false},
      {dir / "case.pst.pdf", false},
      {dir / "mail/../other.pst", true},
      {dir / "other.pst.txt", false},
  };
  for (const auto& c : cases) {
    auto r = check_output_path(c.out, ev);
    EXPECT_EQ(!r.has_value(), c.refused) << c.out;
    if (!r) {
      EXPECT_EQ(r.error(), "This path is evidence under examination. Choose another place.");
    }
  }
  // With no evidence set, the same path that was refused above is accepted.
  EXPECT_TRUE(check_output_path(dir / "case.pst", {}).has_value());
}

}  // namespace
}  // namespace halvoren::platform
