/*
 * Checks the CRC and the two block encodings against slow, plain forms that are easy to verify by
 * reading. The CRC is compared with a bit-by-bit loop and a one-table loop defined here, the
 * permute functions with direct lookups in their tables, and the cyclic form with its own input
 * after two passes. The random data comes from fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <random>

#include "pst/ndb/crc.hpp"

namespace halvoren::ndb {
namespace {

// Shifts the CRC out one bit at a time, low bit first. It starts at 0 and does not invert the
// result, unlike the common CRC-32, so values from ordinary CRC-32 tools will not match.
std::uint32_t crc_bytewise(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

TEST(PstCrc, KnownVectors) {
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(compute_pst_crc(0, abc), 0xCA6598D0u);
  // With no bytes the start value comes back unchanged.
  EXPECT_EQ(compute_pst_crc(0, {}), 0u);
}

TEST(PstCrc, EightBytesPerStepMatchesByteAtATime) {
  std::vector<std::uint8_t> buf(600);
  std::mt19937 rng(7);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  // The lengths sit on both sides of the 8-byte step: 7 is all remainder, 8 has none and 9 leaves
  // one byte over.
  for (std::size_t start : {0u, 1u, 2u, 3u, 5u})
    for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 63u, 471u, 516u}) {
      auto span = std::span<const std::uint8_t>(buf.data() + start, len);
      EXPECT_EQ(compute_pst_crc(0, span), crc_bytewise(span)) << start << "/" << len;
    }
}

// The byte-at-a-time table form, from any start value.
std::uint32_t crc_table_form(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  // Built once, on the first call. Entry i is what eight single-bit steps make of i, so one lookup
  // below replaces the inner loop of the bitwise form.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  for (std::uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

// Lengths around the 8-, 16-, 64- and 256-byte steps of the fast forms, a block's
// largest data size and beyond; starts that are not aligned.
constexpr std::size_t kEdgeLengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255,
                                        256, 257, 271, 272, 319, 320, 321, 471, 496, 511, 512, 513, 516, 575,
                                        576, 1000, 4095, 8176, 8192, 65537};
// The largest start plus the largest length is 63 + 65537 = 65600, which just fits the buffers of
// 65537 + 64 bytes. A larger value in either list needs larger buffers.
constexpr std::size_t kStarts[] = {0, 1, 2, 3, 5, 7, 8, 13, 63};

TEST(PstCrc, FastFormEqualsTheTableFormOnEdgeSizesAndStarts) {
  std::vector<std::uint8_t> buf(65537 + 64);
  std::mt19937 rng(11);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  // Start values other than 0 matter because a CRC continued from an earlier piece begins with
  // whatever that piece left.
  for (std::uint32_t seed : {0u, 1u, 0xFFFFFFFFu, 0x12345678u})
    for (std::size_t start : kStarts)
      for (std::size_t len : kEdgeLengths) {
        auto span = std::span<const std::uint8_t>(buf.data() + start, len);
        ASSERT_EQ(compute_pst_crc(seed, span), crc_table_form(seed, span)) << seed << "/" << start << "/" << len;
      }
  // Many random pieces, continued across calls.
  for (int i = 0; i < 2000; ++i) {
    // cut stays below len, and the test for zero avoids a division by zero when len is 0. The
    // largest piece, 63 + 8999 bytes, is well inside the buffer.
    const std::size_t start = rng() % 64, len = rng() % 9000, cut = len ? rng() % len : 0;
    auto span = std::span<const std::uint8_t>(buf.data() + start, len);
    const std::uint32_t whole = crc_table_form(0, span);
    ASSERT_EQ(compute_pst_crc(0, span), whole) << start << "/" << len;
    // The result of the first piece is the start value for the second, and the two together must
    // equal one pass over the whole.
    ASSERT_EQ(compute_pst_crc(compute_pst_crc(0, span.first(cut)), span.subspan(cut)), whole) << len << "/" << cut;
  }
}

TEST(BlockEncodings, FastPermuteEqualsTheTablesOnEdgeSizesAndStarts) {
  std::vector<std::uint8_t> src(65537 + 64);
  std::mt19937 rng(5);
  for (auto& b : src) b = static_cast<std::uint8_t>(rng());
  for (std::size_t start : kStarts)
    for (std::size_t len : kEdgeLengths) {
      // This view is of src, which stays unchanged, so the expected bytes and the surroundings can
      // be compared after each in-place call on a copy.
      const std::span<const std::uint8_t> in(src.data() + start, len);
      std::vector<std::uint8_t> decoded(len), encoded(len);
      for (std::size_t i = 0; i < len; ++i) {
        decoded[i] = permute_inverse_table()[in[i]];
        encoded[i] = permute_forward_table()[in[i]];
      }
      // In place, from an unaligned start, with the bytes around left alone.
      auto work = src;
      permute_decode(std::span(work.data() + start, len));
      ASSERT_TRUE(std::equal(decoded.begin(), decoded.end(), work.begin() + start)) << start << "/" << len;
      ASSERT_TRUE(std::equal(work.begin(), work.begin() + start, src.begin()));
      ASSERT_TRUE(std::equal(work.begin() + start + len, work.end(), src.begin() + start + len));
      // The decode changed the working copy, so the encode starts again from the source bytes.
      work = src;
      permute_encode(std::span(work.data() + start, len));
      ASSERT_TRUE(std::equal(encoded.begin(), encoded.end(), work.begin() + start)) << start << "/" << len;
      ASSERT_TRUE(std::equal(work.begin() + start + len, work.end(), src.begin() + start + len));
      // Encoded as copied into another buffer, its bytes after left alone.
      std::vector<std::uint8_t> copy(len + 64, 0xA5);
      // Writing from index 1 makes the destination unaligned and leaves one guard byte before the
      // output and 63 after it.
      permute_encode(in, copy.data() + 1);
      ASSERT_TRUE(std::equal(encoded.begin(), encoded.end(), copy.begin() + 1)) << start << "/" << len;
      ASSERT_EQ(copy[0], 0xA5);
      ASSERT_TRUE(std::all_of(copy.begin() + 1 + len, copy.end(), [](std::uint8_t b) { return b == 0xA5; }));
    }
}

TEST(BlockEncodings, TablesStartAsTheFormatSays) {
  EXPECT_EQ(permute_forward_table()[0], 0x41);
  EXPECT_EQ(cyclic_mix_table()[0], 0x14);
  EXPECT_EQ(permute_inverse_table()[0], 0x47);
  // The forward and inverse tables undo each other; the mixing table is its own inverse.
  for (int b = 0; b < 256; ++b) {
    // One direction is enough: if the inverse gives back all 256 values, the forward table maps no
    // two bytes to the same one.
    EXPECT_EQ(permute_inverse_table()[permute_forward_table()[b]], b);
    EXPECT_EQ(cyclic_mix_table()[cyclic_mix_table()[b]], b);
  }
}

TEST(BlockEncodings, PermuteRoundTripsForEveryLength) {
  for (std::size_t len : {0u, 1u, 3u, 8u, 13u, 64u, 100u}) {
    std::vector<std::uint8_t> in(len);
    std::iota(in.begin(), in.end(), std::uint8_t{17});
    auto buf = in;
    permute_encode(buf);
    // An empty buffer equals itself after encoding, so the check that the bytes changed applies
    // from length 1 on.
    if (len > 0) {
      EXPECT_NE(buf, in);
    }
    permute_decode(buf);
    EXPECT_EQ(buf, in) << len;
  }
}

TEST(BlockEncodings, CyclicTwiceGivesBackTheInput) {
  std::vector<std::uint8_t> in(300);
  std::iota(in.begin(), in.end(), std::uint8_t{0});
  for (std::uint32_t key : {0u, 4u, 0x12345678u}) {
    auto buf = in;
    // The same call with the same key undoes itself. The check between the two calls shows that
    // the first one really changed the data, for key 0 as well.
    cyclic_decode(buf, key);
    EXPECT_NE(buf, in);
    cyclic_decode(buf, key);
    EXPECT_EQ(buf, in);
  }
}

}  // namespace
}  // namespace halvoren::ndb
