// Exhibit file names, the attachments folder beside the report, and exhibit
// files that never replace one already there.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/testing/testing.hpp"
#include "src/report/exhibits.hpp"

namespace halvoren::report {
namespace {
namespace fs = std::filesystem;

// `n` counts repetitions, not bytes: a two-byte character repeated 116 times is 232 bytes. Zero or
// less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ExhibitNames, Table) {
  // The prefix "0001-01 " takes 8 bytes, so 116 characters of two bytes fill the limit exactly: 8
  // + 232 = 240. One more would make 242.
  const std::string cyrillic = repeat("\xd0\x96", 150);  // 150 characters, 300 bytes
  // The rows also pin the order of trimming: trailing spaces go first, then trailing dots, with no
  // second pass. "memo.. " ends as "memo", while "memo .." keeps the space that stood before the
  // dots. A name trimmed to nothing becomes "attachment". The cut at 150 characters takes the end
  // of the name, extension included.
  struct Case {
    const char* what;
    std::uint64_t message, position;
    std::string name, want;
  } cases[] = {
      {"reserved characters", 1, 1, "a:b?.txt", "0001-01 a_b_.txt"},
      {"dots only", 1, 1, "...", "0001-01 attachment"},
      {"spaces only", 1, 1, "   ", "0001-01 attachment"},
      {"trailing dots and a space", 1, 1, "memo.. ", "0001-01 memo"},
      {"a space before dots stays", 3, 2, "memo ..", "0003-02 memo "},
      {"control characters", 2, 10, "a\tb\x7f", "0002-10 a_b_"},
      {"200 characters keep 150", 1, 1, std::string(200, 'x') + ".pdf", "0001-01 " + std::string(150, 'x')},
      // 150 Cyrillic characters are 300 bytes: cut at a whole character so
      // the name is at most 240 bytes.
      {"300-byte Cyrillic name", 1, 1, cyrillic, "0001-01 " + repeat("\xd0\x96", 116)},
      {"wide numbers are written whole", 12345, 7, "x.doc", "12345-07 x.doc"},
      {"position above 99", 1, 123, "x", "0001-123 x"},
  };
  for (const auto& c : cases) {
    const std::string got = exhibit_file_name(c.message, c.position, c.name);
    EXPECT_EQ(got, c.want) << c.what;
    // The limit covers the whole name with its number prefix and is counted in bytes, so it is
    // checked for each row and not just the long ones.
    EXPECT_LE(got.size(), kExhibitNameMaxBytes) << c.what;
  }
}

TEST(ExhibitNames, AttachmentsFolderBesideTheReport) {
  halvoren::testing::TempDir dir;
  const fs::path report = dir / "r1.pdf";
  // Each call looks at the disk afresh, so the steps below build on one another and must keep
  // their order.
  EXPECT_EQ(attachments_folder_for(report), dir / "r1 attachments");
  fs::create_directories(dir / "r1 attachments");  // empty: reused
  EXPECT_EQ(attachments_folder_for(report), dir / "r1 attachments");
  // The stream is a temporary and closes at the end of the statement, so the file is there before
  // the next call looks.
  std::ofstream(dir / "r1 attachments" / "x") << "x";  // in use
  EXPECT_EQ(attachments_folder_for(report), dir / "r1 attachments (2)");
  // A subfolder alone is enough to make a folder count as in use, so the number goes up to 3.
  fs::create_directories(dir / "r1 attachments (2)" / "sub");
  EXPECT_EQ(attachments_folder_for(report), dir / "r1 attachments (3)");
  // Only a folder with something in it counts as in use. A plain file of that name does not, so
  // the same name comes back.
  std::ofstream(dir / "r1 attachments (3)") << "a file, not a folder";
  EXPECT_EQ(attachments_folder_for(report), dir / "r1 attachments (3)");
  // A name that is only a leading dot and letters has no extension for the filesystem library, so
  // the whole of it is kept.
  EXPECT_EQ(attachments_folder_for(dir / ".pdf").filename(), ".pdf attachments");
  // These bytes are not valid UTF-8, so the folder gets a fixed name instead of one built from the
  // report's. An empty path falls back the same way.
  EXPECT_EQ(attachments_folder_for(fs::path("\xff\xfe.pdf")), fs::path("report attachments"));
  EXPECT_EQ(attachments_folder_for(fs::path()), fs::path("report attachments"));
  EXPECT_FALSE(folder_in_use(dir / "missing"));
}

TEST(ExhibitFiles, NeverReplaceAFileAndLeaveNothingWhenAbandoned) {
  halvoren::testing::TempDir dir;
  const fs::path taken = dir / "0001-01 a.txt";
  halvoren::testing::write_file_bytes(taken, {'o', 'l', 'd'});
  // Creation itself must refuse a taken name, before any write, and the older file's bytes are
  // compared to show it was not emptied on the way.
  auto refused = ExhibitFile::create(taken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "file exists");
  EXPECT_EQ(halvoren::testing::read_file_bytes(taken), (std::vector<std::uint8_t>{'o', 'l', 'd'}));

  {
    // The scope ends without a commit, which stands for a copy that failed half-way: the
    // destructor must take the partial file away.
    auto f = ExhibitFile::create(dir / "0001-02 b.txt");
    ASSERT_TRUE(f);
    const std::vector<std::uint8_t> half = {1, 2, 3};
    ASSERT_TRUE(f->write(half));
  }  // dropped before commit: removed
  EXPECT_FALSE(fs::exists(dir / "0001-02 b.txt"));

  auto kept = ExhibitFile::create(dir / "0001-03 c.txt");
  ASSERT_TRUE(kept);
  const std::vector<std::uint8_t> bytes = {4, 5};
  ASSERT_TRUE(kept->write(bytes));
  // Only a commit makes the file stay. It is read back while `kept` is still alive, so its bytes
  // must be on disk by the time commit returns.
  ASSERT_TRUE(kept->commit());
  EXPECT_EQ(halvoren::testing::read_file_bytes(dir / "0001-03 c.txt"), bytes);

  // Creating an exhibit does not create its folder; the caller must have done that, or gets the
  // system's error text.
  auto missing = ExhibitFile::create(dir / "no such folder" / "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace halvoren::report
