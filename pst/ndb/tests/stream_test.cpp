/*
 * Exercises the file and memory streams through temporary files and byte vectors. A stream opened
 * read-only must refuse writes and leave the file untouched, while one opened for update changes
 * bytes in place. The memory stream doubles as the reference for file reads: both get the same
 * seeks and reads, and their bytes, errors and positions are compared.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/testing/testing.hpp"
#include "pst/ndb/stream.hpp"

namespace halvoren::ndb {
namespace {

TEST(Streams, EvidenceIsOpenedReadOnly) {
  halvoren::testing::TempDir dir;
  const auto path = dir / "evidence.pst";
  halvoren::testing::write_file_bytes(path, {1, 2, 3, 4, 5});
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);  // a read-only file still opens
  // Taken after the chmod, so it records the file in the state the stream will meet.
  const auto snapshot = halvoren::testing::EvidenceSnapshot::take(path);
  {
    auto s = FileStream::open_read_only(path);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE((*s)->writable());
    std::uint8_t buf[3];
    ASSERT_TRUE((*s)->seek(2));
    ASSERT_TRUE((*s)->read_exact(buf));
    // Offset 2 holds the third byte. Three bytes from there end at 5, the file's size, so the next
    // read_exact finds nothing left.
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ((*s)->position(), 5u);
    const std::uint8_t data[] = {9};
    EXPECT_FALSE((*s)->write_all(data));
    auto eof = (*s)->read_exact(buf);
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error().kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(eof.error().message(), "failed to fill whole buffer");
  }
  // The scope above has closed the stream by now, so opening, reading, the refused write and
  // closing are all covered.
  snapshot.expect_unchanged();
  auto missing = FileStream::open_read_only(dir / "missing.pst");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

// Reads through the read-ahead window give the bytes, positions and errors
// of reads made one by one: forward runs of small reads, a read across the
// window's end, one past the end of the file, a jump back, a large read.
TEST(Streams, ReadAheadGivesWhatDirectReadsGive) {
  halvoren::testing::TempDir dir;
  const auto path = dir / "evidence.pst";
  std::vector<std::uint8_t> bytes(200'000);
  // i * 131 alone would repeat every 256 bytes. Adding i >> 8 makes bytes 256 apart differ (0 at
  // offset 0, 1 at offset 256), so data taken from a wrong block shows.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
  halvoren::testing::write_file_bytes(path, bytes);
  struct Read {
    std::uint64_t at;
    std::size_t size;
  };
  // The file has 200,000 bytes: 199,600 + 512 runs past the end, 199,900 + 100 ends exactly on it,
  // and 199,950 + 100 fails again. The read at 10 then checks that a failure does not spoil later
  // reads.
  const Read reads[] = {{0, 512},       {512, 128},     {700, 4096},     {4796, 60'000}, {64'000, 3000},
                        {66'000, 200},  {66'200, 8192}, {199'000, 512},  {199'600, 512}, {199'900, 100},
                        {199'950, 100}, {10, 20},       {30, 100'000},   {130'100, 16},  {130'116, 40'000},
                        {170'116, 16}};
  auto file = FileStream::open_read_only(path);
  ASSERT_TRUE(file);
  MemoryStream memory(bytes);
  for (const Read& r : reads) {
    SCOPED_TRACE(r.at);
    std::vector<std::uint8_t> a(r.size), b(r.size);
    ASSERT_TRUE((*file)->seek(r.at));
    ASSERT_TRUE(memory.seek(r.at));
    auto ra = (*file)->read_exact(a);
    auto rb = memory.read_exact(b);
    ASSERT_EQ(ra.has_value(), rb.has_value());
    if (ra) {
      EXPECT_EQ(a, b);
    } else {
      EXPECT_EQ(ra.error().kind(), IoErrorKind::UnexpectedEof);
      EXPECT_EQ(rb.error().kind(), IoErrorKind::UnexpectedEof);
    }
    // Compared after failed reads too, so both streams must stop at the same place.
    EXPECT_EQ((*file)->position(), memory.position());
  }
}

TEST(Streams, FilesForUpdateAreWritten) {
  halvoren::testing::TempDir dir;
  const auto path = dir / "export.pst";
  halvoren::testing::write_file_bytes(path, {0, 0, 0, 0});
  auto s = FileStream::open_for_update(path);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->seek(1));
  const std::uint8_t data[] = {7, 8};
  ASSERT_TRUE((*s)->write_all(data));
  ASSERT_TRUE((*s)->flush());
  EXPECT_EQ(halvoren::testing::read_file_bytes(path), (std::vector<std::uint8_t>{0, 7, 8, 0}));
}

TEST(Streams, MemoryStreamCountsReadsAndStopsAtTheEnd) {
  MemoryStream s(std::vector<std::uint8_t>{1, 2, 3});
  std::uint8_t two[2];
  ASSERT_TRUE(s.read_exact(two));
  // Seeking past the end succeeds; the error comes from the read that follows.
  ASSERT_TRUE(s.seek(100));
  EXPECT_FALSE(s.read_exact(two));
  // The failed read counts as well, and its offset of 100 is recorded.
  EXPECT_EQ(s.read_count(), 2u);
  EXPECT_EQ(s.read_offsets(), (std::vector<std::uint64_t>{0, 100}));
  const std::uint8_t data[] = {1};
  EXPECT_FALSE(s.write_all(data));
}

}  // namespace
}  // namespace halvoren::ndb
