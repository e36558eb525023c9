/*
 * Checks SHA-256 over memory, files and open descriptors, along with hex output and the shortened
 * form of a hash. Known digests anchor the in-memory and file results, and larger files are
 * compared with hashes of the same bytes computed in memory. The descriptor form also takes a
 * cancel callback and reports how many bytes it read.
 */
#include "lib/integrity/hashing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "lib/testing/testing.hpp"

namespace halvoren::integrity {
namespace {

constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kTwoBlock = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
constexpr const char* kMillionA = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(HexLower, WritesLowercaseHighNibbleFirst) {
  // 0x0F shows that a leading zero is kept, and 0xA0 that the high half comes first: swapped
  // halves would give "f0" and "0a".
  std::vector<std::uint8_t> b{0x00, 0x0F, 0xA0, 0xFF};
  EXPECT_EQ(hex_lower(b), "000fa0ff");
  EXPECT_EQ(hex_lower(std::span<const std::uint8_t>()), "");
}

TEST(Sha256Hex, FipsVectors) {
  EXPECT_EQ(sha256_hex(std::string_view("")), kEmpty);
  EXPECT_EQ(sha256_hex(std::string_view("abc")), kAbc);
  // This text has 56 bytes. SHA-256 padding needs at least 9 more, which makes 65 and spills into
  // a second 64-byte block.
  EXPECT_EQ(sha256_hex(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            kTwoBlock);
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')), kMillionA);
}

TEST(Sha256FileHex, FipsVectorsFromFiles) {
  testing::TempDir dir;
  struct Case {
    std::string content;
    const char* hash;
  };
  // An empty file is valid input and gives the digest of no bytes, not an error.
  std::vector<Case> cases{{"", kEmpty}, {"abc", kAbc}, {std::string(1000000, 'a'), kMillionA}};
  int i = 0;
  for (const auto& c : cases) {
    auto p = dir / ("f" + std::to_string(i++));
    testing::write_file_bytes(p, std::vector<std::uint8_t>(c.content.begin(), c.content.end()));
    auto h = sha256_file_hex(p);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, c.hash);
  }
}

TEST(Sha256FileHex, BufferBoundarySizesMatchInMemoryHash) {
  testing::TempDir dir;
  // The sizes end one byte before, exactly at and one byte after a full buffer, and then 63 bytes
  // into a third one.
  for (std::size_t size : {kHashReadBuffer - 1, kHashReadBuffer, kHashReadBuffer + 1,
                           2 * kHashReadBuffer + 63}) {
    std::vector<std::uint8_t> bytes(size);
    // i * 31 repeats every 256 bytes once cut to a byte. Adding i >> 9 makes neighbouring 512-byte
    // blocks differ, so a block read twice or out of place changes the hash.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
    auto p = dir / "boundary.bin";
    testing::write_file_bytes(p, bytes);
    auto h = sha256_file_hex(p);
    ASSERT_TRUE(h.has_value()) << size;
    EXPECT_EQ(*h, sha256_hex(bytes)) << size;
    EXPECT_EQ(*h, testing::sha256_hex_of(bytes.data(), bytes.size())) << size;
  }
}

TEST(Sha256FileHex, LargeFilesReadAheadHashTheSameAndStopWhenCancelled) {
  testing::TempDir dir;
  for (std::size_t size : {(std::size_t{4} << 20) + 1, (std::size_t{9} << 20) + 123}) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 13));
    auto p = dir / "large.bin";
    testing::write_file_bytes(p, bytes);
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::uint64_t read = 0;
    auto h = sha256_fd_hex(fd, {}, &read);
    ASSERT_TRUE(h.has_value()) << size;
    EXPECT_EQ(*h, testing::sha256_hex_of(bytes.data(), bytes.size())) << size;
    EXPECT_EQ(read, size);
    // Cancelled once the first piece is hashed: nothing more is taken.
    std::uint64_t asked = 0;
    // The first call makes asked 1 and lets the work go on; the second makes it 2 and cancels. The
    // byte count is still filled in, and it stays below the file size.
    auto stopped = sha256_fd_hex(fd, [&] { return ++asked > 1; }, &read);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), std::errc::operation_canceled);
    EXPECT_LT(read, size);
    ::close(fd);
  }
}

TEST(Sha256FileHex, MissingFileGivesOpenError) {
  testing::TempDir dir;
  auto h = sha256_file_hex(dir / "absent");
  // A missing file must come back as an error, because the digest of empty input would look like a
  // real result.
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error(), std::errc::no_such_file_or_directory);
  auto d = sha256_file_hex(dir.path());  // a folder opens but cannot be read
  EXPECT_FALSE(d.has_value());
}

TEST(ShortHash, KeepsShortTextsAndShortensLongOnes) {
  EXPECT_EQ(short_hash("0123456789abcdef"), "0123456789abcdef");
  // 16 characters pass unchanged, and 17 is the first length to be cut: eight from the front, an
  // ellipsis and four from the end. The literal is split because d, e and f would otherwise be
  // read as part of the hex escape.
  EXPECT_EQ(short_hash("0123456789abcdef0"), "01234567\xE2\x80\xA6" "def0");
  auto s = short_hash(kAbc);
  EXPECT_EQ(s, "ba7816bf\xE2\x80\xA6" "15ad");
  EXPECT_EQ(s.size(), 15u);  // 13 characters, the ellipsis taking three bytes
  EXPECT_EQ(short_hash(""), "");
}

TEST(Sha256, IncrementalEqualsOneShot) {
  // Both pieces are shorter than a 64-byte block, so the hasher has to carry the bytes over from
  // one update to the next.
  Sha256 h;
  h.update(std::string_view("ab"));
  h.update(std::string_view("c"));
  EXPECT_EQ(h.finish_hex(), kAbc);
}

}  // namespace
}  // namespace halvoren::integrity
