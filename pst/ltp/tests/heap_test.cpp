#include <gtest/gtest.h>

#include "pst/ltp/heap.hpp"
#include "pst/ltp/tests/expect_ltp.hpp"
#include "pst/ltp/tests/ltp_builder.hpp"

namespace halvoren::ltp {
namespace {

using testing::expect_ltp;
using testing::expect_eof;
using testing::bth_header;
using testing::cat;
using testing::HeapBuilder;
using testing::hid;
using testing::le16s;
using testing::le32s;

// One block: HNHDR (ibHnpm, 0xEC, client, hidUserRoot, fill), items from
// offset 12 and a page map at `hnpm` with the given counts and offsets.
Bytes block0(std::uint16_t hnpm, std::uint16_t c_alloc, std::uint16_t c_free,
             std::initializer_list<std::uint16_t> offsets, std::uint8_t sig = 0xEC,
             std::uint8_t client = 0xBC, std::uint32_t user_root = 0x20) {
  Bytes b = cat({le16s({hnpm}), {sig, client}, le32s({user_root, 0x87654321})});
  for (std::uint8_t i = 0; b.size() < hnpm; ++i) b.push_back(i);
  b = cat({b, le16s({c_alloc, c_free}), le16s(offsets)});
  return b;
}

HeapNode heap_of(std::vector<Bytes> blocks) {
  HeapNode h;
  h.blocks = std::move(blocks);
  return h;
}

TEST(HeapId, Resolution) {
  const HeapNode heap = heap_of({block0(28, 2, 0, {12, 20, 28})});
  auto a = resolve_heap_id(heap, 0x20);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->size(), 8u);
  EXPECT_EQ(a->data(), heap.blocks[0].data() + 12);
  auto b = resolve_heap_id(heap, 0x40);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->data(), heap.blocks[0].data() + 20);
  EXPECT_EQ(b->size(), 8u);
  expect_ltp(resolve_heap_id(heap, 0x60), LtpErrorKind::HeapAllocIndexNotFound, 2);
  expect_ltp(resolve_heap_id(heap, 0x10020), LtpErrorKind::HeapBlockIndexNotFound, 1);
  expect_ltp(resolve_heap_id(heap, 0), LtpErrorKind::InvalidHeapIndex, 0);
}

TEST(HeapPageMap, Checks) {
  {
    // A zero-length item that cFree does not count is an empty item, as
    // Outlook writes them; a cFree above cAlloc is refused.
    const HeapNode heap = heap_of({block0(20, 2, 0, {12, 12, 20})});
    auto empty_item = resolve_heap_id(heap, 0x20);
    ASSERT_TRUE(empty_item.has_value()) << empty_item.error().message();
    EXPECT_EQ(empty_item->size(), 0u);
    const HeapNode too_many = heap_of({block0(20, 2, 3, {12, 12, 20})});
    expect_ltp(resolve_heap_id(too_many, 0x20), LtpErrorKind::InvalidHeapPageFreeCount, 3);
  }
  {
    const HeapNode heap = heap_of({block0(20, 2, 1, {12, 12, 20})});
    auto free_item = resolve_heap_id(heap, 0x20);
    ASSERT_TRUE(free_item.has_value());
    EXPECT_EQ(free_item->size(), 0u);
    EXPECT_EQ(resolve_heap_id(heap, 0x40)->size(), 8u);
  }
  {
    const HeapNode heap = heap_of({block0(20, 2, 0, {12, 20, 16})});
    expect_ltp(resolve_heap_id(heap, 0x20), LtpErrorKind::InvalidHeapPageAllocOffset, 16);
  }
  {
    // A page map that runs past the block.
    Bytes b = block0(20, 5, 0, {12, 20});
    expect_eof(resolve_heap_id(heap_of({b}), 0x20));
    // ibHnpm beyond the block.
    Bytes far = block0(20, 1, 0, {12, 20});
    far[0] = 0xFF;
    far[1] = 0x00;
    expect_eof(resolve_heap_id(heap_of({far}), 0x20));
  }
  {
    const Bytes raw = le16s({1, 0, 12, 20});
    SpanReader r(raw);
    auto map = read_heap_page_map(r);
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(map->alloc_count, 1);
    ASSERT_EQ(map->allocations.size(), 1u);
    EXPECT_EQ(map->allocations[0].offset, 12);
    EXPECT_EQ(map->allocations[0].size, 8);
  }
}

// A reader that keeps which blocks' maps passed gets, call after call, the
// same bytes and the same errors as one that checks the map every time:
// good maps, damaged ones (every call still refused), and ids the map
// does not hold.
TEST(HeapPageMap, KeptChecksGiveTheSameAnswersAsCheckingEachTime) {
  const std::vector<HeapNode> heaps = {
      heap_of({block0(28, 2, 0, {12, 20, 28})}),  // good
      heap_of({block0(20, 2, 3, {12, 12, 20})}),  // cFree above cAlloc
      heap_of({block0(20, 2, 0, {12, 20, 16})}),  // descending offsets
      heap_of({block0(20, 1, 0, {12, 200})}),     // allocation past its block
      heap_of({block0(20, 5, 0, {12, 20})}),      // map runs past the block
  };
  const std::uint32_t hids[] = {0x20, 0x40, 0x60, 0x20, 0, 0x10020, 0x40};
  for (std::size_t h = 0; h < heaps.size(); ++h) {
    HeapMapsChecked checked;
    for (const std::uint32_t id : hids) {
      const auto each = resolve_heap_id(heaps[h], id);
      const auto kept = resolve_heap_id(heaps[h], id, checked);
      ASSERT_EQ(each.has_value(), kept.has_value()) << "heap " << h << " hid " << id;
      if (each) {
        EXPECT_EQ(each->data(), kept->data()) << "heap " << h << " hid " << id;
        EXPECT_EQ(each->size(), kept->size()) << "heap " << h << " hid " << id;
      } else {
        EXPECT_EQ(each.error().message(), kept.error().message()) << "heap " << h << " hid " << id;
      }
    }
  }
}

TEST(HeapPageMap, AllocationPastItsBlockIsRefused) {
  // The allocation claims bytes 12..200 of a 26-byte block.
  const HeapNode heap = heap_of({block0(20, 1, 0, {12, 200})});
  ASSERT_LT(heap.blocks[0].size(), 200u);
  expect_ltp(resolve_heap_id(heap, 0x20), LtpErrorKind::InvalidHeapPageAllocOffset, 200);
}

TEST(HeapNodeHeader, Checks) {
  struct Case {
    Bytes block;
    LtpErrorKind kind;
    std::uint64_t value;
  } cases[] = {
      {block0(20, 1, 0, {12, 20}, 0xEB), LtpErrorKind::InvalidHeapNodeSignature, 0xEB},
      {block0(20, 1, 0, {12, 20}, 0xEC, 0x7D), LtpErrorKind::InvalidHeapNodeTypeSignature, 0x7D},
  };
  for (const auto& c : cases) {
    SpanReader r(c.block);
    expect_ltp(read_heap_node_header(r), c.kind, c.value);
  }
  {
    Bytes b = block0(20, 1, 0, {12, 20}, 0xEC, 0xBC, 0x21);
    SpanReader r(b);
    auto h = read_heap_node_header(r);
    ASSERT_FALSE(h.has_value());
    ASSERT_NE(h.error().template get<LtpError>(), nullptr);
    EXPECT_EQ(h.error().template get<LtpError>()->kind(), LtpErrorKind::InvalidNodeType);
    EXPECT_EQ(h.error().template get<LtpError>()->node_id_type(), NodeIdType::Internal);
    EXPECT_EQ(h.error().message(), "Invalid HID hidType: Internal");
  }
  {
    Bytes b = block0(20, 1, 0, {12, 20}, 0xEC, 0xBC, 0x29);  // NID_TYPE 0x09 does not exist
    SpanReader r(b);
    auto h = read_heap_node_header(r);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().template get<LtpError>()->kind(), LtpErrorKind::NodeDatabaseError);
    EXPECT_EQ(h.error().message(), "Node Database error: Invalid nidType: 0x09");
  }
  {
    // A Table heap read as anything: the client signature is not compared.
    Bytes b = block0(20, 1, 0, {12, 20}, 0xEC, 0x7C, 0);
    SpanReader r(b);
    auto h = read_heap_node_header(r);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->client_signature, HeapNodeType::Table);
    EXPECT_EQ(h->user_root, 0u);
    EXPECT_EQ(h->page_map_offset, 20);
    EXPECT_EQ(h->fill_levels, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  }
  {
    const Bytes raw{0x0C, 0x00, 0xEC};
    SpanReader r(raw);
    expect_eof(read_heap_node_header(r));
    expect_eof(heap_node_header(HeapNode{}));
  }
}

TEST(HeapTreeHeader, Checks) {
  struct Case {
    Bytes item;
    LtpErrorKind kind;
    std::uint64_t value;
  } cases[] = {
      {bth_header(2, 6, 0, 0x20, 0x7D), LtpErrorKind::InvalidHeapNodeTypeSignature, 0x7D},
      {bth_header(3, 6, 0, 0x20), LtpErrorKind::InvalidHeapTreeKeySize, 3},
      {bth_header(2, 0, 0, 0x20), LtpErrorKind::InvalidHeapTreeDataSize, 0},
      {bth_header(2, 33, 0, 0x20), LtpErrorKind::InvalidHeapTreeDataSize, 33},
  };
  for (const auto& c : cases) {
    SpanReader r(c.item);
    expect_ltp(read_heap_tree_header(r), c.kind, c.value);
  }
  {
    Bytes item = bth_header(2, 6, 0, 0x20, 0xBC);
    SpanReader r(item);
    auto h = read_heap_tree_header(r);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().template get<LtpError>()->kind(), LtpErrorKind::InvalidHeapTreeNodeType);
    EXPECT_EQ(h.error().template get<LtpError>()->heap_type(), HeapNodeType::Properties);
    EXPECT_EQ(h.error().message(), "Invalid BTHHEADER bType: Properties");
  }
  {
    // hidRoot is checked before the sizes.
    Bytes item = bth_header(3, 0, 0, 0x21);
    SpanReader r(item);
    EXPECT_EQ(read_heap_tree_header(r).error().template get<LtpError>()->kind(), LtpErrorKind::InvalidNodeType);
  }
  for (std::uint8_t key : {2, 4, 8, 16}) {
    Bytes item = bth_header(key, 32, 7, 0x40);
    SpanReader r(item);
    auto h = read_heap_tree_header(r);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->key_size, key);
    EXPECT_EQ(h->entry_size, 32);
    EXPECT_EQ(h->index_levels, 7);
    EXPECT_EQ(h->root.value, 0x40u);
  }
}

TEST(HeapId, ReadHeapIdAcceptsOnlyHeapIds) {
  const Bytes good = le32s({0x10040}), wrong = le32s({0x22});
  SpanReader ok(good);
  auto h = read_heap_id(ok);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->block_index(), 1);
  EXPECT_EQ(h->index(), 2);
  SpanReader bad(wrong);
  EXPECT_EQ(read_heap_id(bad).error().template get<LtpError>()->node_id_type(), NodeIdType::NormalFolder);
}

TEST(HeapBlocks, BitmapBlocksNeedTheirFullHeader) {
  // Blocks 1..8: block 7 is a plain page (2-byte header), block 8 carries
  // HNBITMAPHDR (66 bytes).
  std::vector<Bytes> blocks{block0(20, 1, 0, {12, 20})};
  auto small_block = [] { return cat({le16s({6}), {'d', 'a', 't', 'a'}, le16s({1, 0, 2, 6})}); };
  for (int i = 1; i <= 8; ++i) blocks.push_back(small_block());
  const HeapNode short_heap = heap_of(blocks);
  auto seven = resolve_heap_id(short_heap, hid(7, 1));
  ASSERT_TRUE(seven.has_value()) << seven.error().message();
  EXPECT_EQ(Bytes(seven->begin(), seven->end()), (Bytes{'d', 'a', 't', 'a'}));
  expect_eof(resolve_heap_id(short_heap, hid(8, 1)));

  // The builder lays block 8 out with its 66-byte header.
  HeapBuilder b;
  b.ensure_blocks(9);
  const auto item = b.add({'x', 'y'}, 8);
  const HeapNode built = heap_of(b.build());
  auto got = resolve_heap_id(built, item);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(Bytes(got->begin(), got->end()), (Bytes{'x', 'y'}));
  EXPECT_EQ(got->data(), built.blocks[8].data() + 66);
}

// A leaf page of 2-byte keys and 2-byte data.
Bytes leaf(std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> recs) {
  Bytes b;
  for (auto [k, v] : recs) b = cat({b, le16s({k, v})});
  return b;
}

using Records = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

Result<Records> walk(const HeapNode& heap, std::uint32_t header, std::uint8_t key = 2,
                     std::uint8_t ent = 2) {
  Records out;
  auto r = walk_heap_tree(heap, header, key, ent, [&](auto k, auto d) {
    if (le16(d.data()) == 0xDEAD) return false;  // "cannot be decoded"
    out.emplace_back(le16(k.data()), le16(d.data()));
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

TEST(HeapTreeWalk, SingleLeafAndPartialRecords) {
  HeapBuilder b;
  Bytes page = cat({leaf({{1, 10}, {2, 20}}), {0x03}});  // partial record dropped
  const auto l = b.add(page);
  const auto h = b.add(bth_header(2, 2, 0, l));
  const HeapNode heap = heap_of(b.build());
  auto recs = walk(heap, h);
  ASSERT_TRUE(recs.has_value()) << recs.error().message();
  EXPECT_EQ(*recs, (Records{{1, 10}, {2, 20}}));
  // The client's sizes must match the header's: key first.
  expect_ltp(walk(heap, h, 4, 2), LtpErrorKind::InvalidHeapTreeKeySize, 2);
  expect_ltp(walk(heap, h, 2, 6), LtpErrorKind::InvalidHeapTreeDataSize, 2);
}

TEST(HeapTreeWalk, EmptyRootYieldsNothingWhateverTheLevels) {
  HeapBuilder b;
  const auto h = b.add(bth_header(2, 2, 3, 0));
  auto recs = walk(heap_of(b.build()), h);
  ASSERT_TRUE(recs.has_value());
  EXPECT_TRUE(recs->empty());
}

TEST(HeapTreeWalk, TwoLevelsPagesInOrderAndDuplicatesReadOnce) {
  HeapBuilder b;
  const auto l1 = b.add(leaf({{1, 10}, {2, 0xDEAD}, {3, 30}}));  // stops at the bad record
  const auto l2 = b.add(leaf({{5, 50}}));
  Bytes index = cat({le16s({1}), le32s({l1}), le16s({5}), le32s({l2}), le16s({6}), le32s({l2}),
                     le16s({7}), le32s({0x21}), le16s({8}), le32s({l1})});
  const auto root = b.add(index);
  const auto h = b.add(bth_header(2, 2, 1, root));
  auto recs = walk(heap_of(b.build()), h);
  ASSERT_TRUE(recs.has_value()) << recs.error().message();
  // l2 is listed twice but read once; the entry 0x21 is not a HID and ends
  // the index page, so the entry after it is never reached.
  EXPECT_EQ(*recs, (Records{{1, 10}, {5, 50}}));
}

TEST(HeapTreeWalk, PageResolutionFailureEndsTheWalk) {
  HeapBuilder b;
  Bytes index = cat({le16s({1}), le32s({hid(0, 30)})});
  const auto root = b.add(index);
  const auto h = b.add(bth_header(2, 2, 1, root));
  expect_ltp(walk(heap_of(b.build()), h), LtpErrorKind::HeapAllocIndexNotFound, 29);
}

TEST(HeapTreeWalk, ACycleIsAnErrorNotAHang) {
  // The index page lists itself: at the next level it would be read again.
  HeapBuilder b;
  const auto self = hid(0, 1);
  const auto root = b.add(cat({le16s({1}), le32s({self})}));
  ASSERT_EQ(root, self);
  const auto h = b.add(bth_header(2, 2, 200, root));
  auto r = walk(heap_of(b.build()), h);
  expect_ltp(r, LtpErrorKind::InvalidHeapIndex, 1);
}

TEST(HeapTreeWalk, TwoPagesPointingAtEachOtherAreAnError) {
  HeapBuilder b;
  const auto a = hid(0, 1), c = hid(0, 2);
  b.add(cat({le16s({1}), le32s({c})}));
  b.add(cat({le16s({1}), le32s({a})}));
  const auto h = b.add(bth_header(2, 2, 255, a));
  expect_ltp(walk(heap_of(b.build()), h), LtpErrorKind::InvalidHeapIndex, 1);
}

TEST(HeapTreeWalk, MoreLevelsThanPagesIsAnError) {
  // bIdxLevels 5 over a single leaf whose records are no HIDs: the first
  // index level leads nowhere.
  HeapBuilder b;
  const auto l = b.add(leaf({{1, 0x0101}, {2, 0x0202}}));
  const auto h = b.add(bth_header(2, 2, 5, l));
  expect_ltp(walk(heap_of(b.build()), h), LtpErrorKind::InvalidHeapIndex, 1);
}

TEST(ReadNodeHeap, RefusesANodeWithoutBlocks) {
  testing::MemoryNode empty({});
  expect_eof(read_node_heap(empty));
  testing::MemoryNode one({block0(20, 1, 0, {12, 20})}, FileFormat::Ansi);
  auto heap = read_node_heap(one);
  ASSERT_TRUE(heap.has_value());
  EXPECT_EQ(heap->format, FileFormat::Ansi);
  EXPECT_EQ(heap->blocks.size(), 1u);
}

}  // namespace
}  // namespace halvoren::ltp
