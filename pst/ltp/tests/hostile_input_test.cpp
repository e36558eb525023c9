// Damaged heaps: every byte flipped, lengths cut, random bytes. Each read
// must end with a value or an error, never a crash or an out-of-bounds read
// (run under the sanitizer build to see the latter).
#include <random>

#include <gtest/gtest.h>

#include "pst/ltp/prop_context.hpp"
#include "pst/ltp/table_context.hpp"
#include "pst/ltp/tests/ltp_builder.hpp"
#include "pst/ltp/tests/paged_table_check.hpp"

namespace halvoren::ltp {
namespace {

using testing::cat;
using testing::le32s;
using testing::MemoryNode;

std::vector<Bytes> sample_pc() {
  testing::PcBuilder pc;
  const auto s = pc.heap().add({'S', 0, 'u', 0, 'b', 0});
  const auto m = pc.heap().add(cat({le32s({2, 12, 14}), {'a', 0, 'b', 0}}));
  const auto g = pc.heap().add(Bytes(16, 7));
  pc.record(0x0037, 0x001F, s);
  pc.record(0x0E07, 0x0003, 0x11);
  pc.record(0x8001, 0x101F, m);
  pc.record(0x8002, 0x0048, g);
  pc.record(0x8003, 0x0102, 0x8021);
  return pc.build();
}

std::vector<Bytes> sample_tc() {
  testing::HeapBuilder heap(0x7C);
  const auto text = heap.add({'x', 0});
  Bytes rows = cat({le32s({1, 0, text, 0x8021}), {0xF0}, le32s({2, 0, 0, 0}), {0xF0}});
  const auto matrix = heap.add(rows);
  const auto leaf = heap.add(le32s({1, 0, 2, 1}));
  const auto bth = heap.add(testing::bth_header(4, 4, 0, leaf));
  Bytes info{0x7C, 4};
  for (std::uint16_t v : {16, 16, 16, 17}) testing::put16(info, v);
  info = cat({info, le32s({bth, matrix, 0})});
  const std::uint16_t cols[][4] = {{0x0003, 0x67F2, 0, 0x0004},
                                   {0x0003, 0x67F3, 4, 0x0104},
                                   {0x001F, 0x0037, 8, 0x0204},
                                   {0x0102, 0x0FFF, 12, 0x0304}};
  for (const auto& c : cols) {
    testing::put16(info, c[0]);
    testing::put16(info, c[1]);
    testing::put16(info, c[2]);
    testing::put16(info, c[3]);
  }
  heap.set_user_root(heap.add(info));
  return heap.build();
}

// Reads everything a caller would read; the outcome does not matter.
void read_all_pc(std::vector<Bytes> blocks) {
  MemoryNode node(std::move(blocks));
  node.add_sub(0x8021, {{1, 2, 3}});
  (void)read_node_properties(node);
}

void read_all_tc(std::vector<Bytes> blocks) {
  auto node = std::make_shared<MemoryNode>(std::move(blocks));
  node->add_sub(0x8021, {{1, 2, 3}});
  // The block-at-a-time reader refuses or reads the damaged table alike.
  testing::expect_paged_reads_as_whole(node);
  auto tc = read_table_context(node);
  if (!tc) return;
  for (const auto& row : (*tc)->rows()) {
    auto cells = read_row_values(row, (*tc)->info());
    if (!cells) continue;
    for (std::size_t i = 0; i < cells->size(); ++i)
      if ((*cells)[i]) (void)(*tc)->read_column(*(*cells)[i], (*tc)->info().columns[i].type);
    (void)(*tc)->find_row(row.id);
  }
}

TEST(HostileInput, SamplesReadCleanly) {
  MemoryNode pc(sample_pc());
  pc.add_sub(0x8021, {{1, 2, 3}});
  auto map = read_node_properties(pc);
  ASSERT_TRUE(map.has_value()) << map.error().message();
  EXPECT_EQ(map->size(), 5u);
  auto node = std::make_shared<MemoryNode>(sample_tc());
  node->add_sub(0x8021, {{1, 2, 3}});
  // The block-at-a-time reader refuses or reads the damaged table alike.
  testing::expect_paged_reads_as_whole(node);
  auto tc = read_table_context(node);
  ASSERT_TRUE(tc.has_value()) << tc.error().message();
  EXPECT_EQ((*tc)->rows().size(), 2u);
}

TEST(HostileInput, EveryByteFlipped) {
  for (auto make : {&sample_pc, &sample_tc}) {
    const auto good = make();
    for (std::size_t i = 0; i < good[0].size(); ++i) {
      for (std::uint8_t x : {0x01, 0x20, 0x80, 0xFF}) {
        auto bad = good;
        bad[0][i] ^= x;
        if (make == &sample_pc)
          read_all_pc(bad);
        else
          read_all_tc(bad);
      }
    }
  }
}

TEST(HostileInput, CutShort) {
  for (auto make : {&sample_pc, &sample_tc}) {
    const auto good = make();
    for (std::size_t n = 0; n < good[0].size(); ++n) {
      auto bad = good;
      bad[0].resize(n);
      if (make == &sample_pc)
        read_all_pc(bad);
      else
        read_all_tc(bad);
    }
  }
}

TEST(HostileInput, RandomBytesOverTheHeap) {
  std::mt19937 rng(20261216);
  for (auto make : {&sample_pc, &sample_tc}) {
    const auto good = make();
    for (int round = 0; round < 3000; ++round) {
      auto bad = good;
      const int changes = 1 + static_cast<int>(rng() % 6);
      for (int c = 0; c < changes; ++c)
        bad[0][rng() % bad[0].size()] = static_cast<std::uint8_t>(rng());
      if (rng() % 4 == 0) bad.push_back(Bytes(rng() % 80, static_cast<std::uint8_t>(rng())));
      if (make == &sample_pc)
        read_all_pc(bad);
      else
        read_all_tc(bad);
    }
  }
}

}  // namespace
}  // namespace halvoren::ltp
