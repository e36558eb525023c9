/*
 * Tests the allocation maps, the B-tree page writers and the write pass on images built in memory.
 * The map tests compare bitmaps and free counts with values worked out by hand or by a plain slot
 * loop. The writer tests parse back what was written. The write pass tests open an image over a
 * shared byte buffer, run the start and finish steps, and then read the buffer again to see which
 * parts changed.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <random>

#include "lib/platform/log.hpp"
#include "pst/ndb/tests/image_builder.hpp"

namespace halvoren::ndb {
namespace {

using testing::btree_page;
using testing::Bytes;
using testing::ImageBuilder;
using testing::PageSpec;
const Layout& U = kUnicodeLayout;

// Slots run from the high bit down: slot 0 is 0x80 of byte 0, and slot 9 is 0x40 of byte 1.
bool slot_set(const AmapPage& a, std::size_t s) { return (a.bitmap[s / 8] & (0x80 >> (s % 8))) != 0; }

TEST(AllocationMaps, FreshAmapsReserveTheirMapPages) {
  auto zero = collect_amap_pages(0, 2);
  // A 512-byte page covers eight 64-byte slots, which is one bitmap byte. AMap 0 holds its own
  // page and a PMap, so two bytes are set and 1024 bytes are gone from the free count.
  EXPECT_EQ(zero[0].bitmap[0], 0xFF);
  EXPECT_EQ(zero[0].bitmap[1], 0xFF);
  EXPECT_EQ(zero[0].bitmap[2], 0x00);
  EXPECT_EQ(zero[0].free, 0x3E000u - 1024);
  EXPECT_EQ(zero[0].trailer.ptype, 0x84);
  EXPECT_EQ(zero[0].trailer.bid, 0x4400u);
  EXPECT_EQ(zero[1].bitmap[0], 0xFF);
  EXPECT_EQ(zero[1].bitmap[1], 0x00);
  EXPECT_EQ(zero[1].free, 0x3E000u - 512);
  EXPECT_EQ(zero[1].trailer.bid, 0x4400u + 0x3E000);
  auto a128 = collect_amap_pages(128, 129)[0];
  EXPECT_EQ(a128.bitmap[0], 0xFF);
  EXPECT_EQ(a128.bitmap[1], 0xFF);
  EXPECT_EQ(a128.bitmap[2], 0xFF);
  EXPECT_EQ(a128.bitmap[3], 0x00);
  auto a8192 = collect_amap_pages(8192, 8193)[0];
  // AMap 8192 carries a PMap and an FPMap but no FMap, because (8192 - 128) % 496 is 128. Slots 16
  // to 23 therefore stay free between the reserved ones.
  for (std::size_t s = 0; s < 40; ++s) EXPECT_EQ(slot_set(a8192, s), s < 16 || (s >= 24 && s < 32)) << s;
  EXPECT_EQ(a8192.free, 0x3E000u - 3 * 512);
}

TEST(AllocationMaps, CountsOfMapPages) {
  // One byte past three full ranges, so a fourth AMap is needed.
  const std::uint64_t eof = 0x4400 + 0x3E000 * 3 + 1;
  EXPECT_EQ(amap_count(eof), 4u);
  EXPECT_EQ(collect_pmap_pages(0, 1).size(), 1u);
  EXPECT_EQ(collect_pmap_pages(0, 1)[0].trailer.bid, 0x4600u);
  auto amaps = collect_amap_pages(0, 4);
  // Four AMaps are below the 128 at which FMap pages begin.
  EXPECT_TRUE(collect_fmap_pages(amaps, 4).empty());
  EXPECT_EQ(amap_count(0x4400), 0u);
  // 0x4400 + 8192 * 0x3E000 + 0x600 = 0x7C004A00. The offset no longer fits in 31 bits' worth of
  // small test files, so only the computed trailer is checked.
  EXPECT_EQ(collect_fpmap_pages(0, 1)[0].trailer.bid, 0x7C004A00u);
}

TEST(AllocationMaps, SlotsAcrossByteBoundaries) {
  std::array<std::uint8_t, 496> bitmap{};
  // Slots 6 to 9 are the last two bits of byte 0 and the first two of byte 1.
  EXPECT_EQ(set_amap_slots(bitmap, 6, 4), 4u);
  EXPECT_EQ(bitmap[0], 0x03);
  EXPECT_EQ(bitmap[1], 0xC0);
  EXPECT_EQ(bitmap[2], 0x00);
  // Already-set slots are not counted again.
  EXPECT_EQ(set_amap_slots(bitmap, 4, 6), 2u);
  EXPECT_EQ(bitmap[0], 0x0F);
}

TEST(AllocationMaps, LongestFreeRun) {
  std::array<std::uint8_t, 496> bitmap{};
  // The whole map is free, yet the run is cut at the limit of 255.
  EXPECT_EQ(find_free_amap_run(bitmap, 255), (std::pair<std::size_t, std::size_t>{0, 255}));
  bitmap.fill(0xFF);
  EXPECT_EQ(find_free_amap_run(bitmap, 255), (std::pair<std::size_t, std::size_t>{0, 0}));
  bitmap[495] = 0xFE;  // only the last slot free
  EXPECT_EQ(find_free_amap_run(bitmap, 255), (std::pair<std::size_t, std::size_t>{3967, 3968}));
  bitmap.fill(0xFF);
  bitmap[10] = 0x00;  // two free runs of 8 slots
  bitmap[20] = 0x00;
  // Both runs have 8 slots. The first one wins, since a later run must be longer to replace it.
  EXPECT_EQ(find_free_amap_run(bitmap, 255), (std::pair<std::size_t, std::size_t>{80, 88}));
  bitmap[20] = 0x00;
  bitmap[21] = 0x00;  // a longer run later wins
  EXPECT_EQ(find_free_amap_run(bitmap, 255), (std::pair<std::size_t, std::size_t>{160, 176}));
}

// The whole-byte steps give what a look at every slot gives, on maps of
// runs of used and free slots.
TEST(AllocationMaps, SlotSettingAndFreeRunsEqualASlotBySlotLook) {
  // A fixed seed repeats the same maps on each run, so the round number printed by a failure is
  // enough to find the case again.
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    std::array<std::uint8_t, 496> bitmap{};
    for (std::size_t s = 0; s < 3968;) {
      const std::size_t run = 1 + rng() % 40;
      const bool used = rng() % 2;
      for (std::size_t k = s; k < std::min<std::size_t>(s + run, 3968); ++k)
        if (used) bitmap[k / 8] |= static_cast<std::uint8_t>(0x80 >> (k % 8));
      s += run;
    }
    // The reference search has no whole-byte shortcut. It stops at 255 slots, like the limit
    // passed to the tested function, and keeps the first of equal runs.
    std::size_t best_first = 0, best_len = 0, run_first = 0, run_len = 0;
    for (std::size_t s = 0; s < 3968 && best_len < 255; ++s) {
      if (bitmap[s / 8] & (0x80 >> (s % 8))) {
        run_len = 0;
        continue;
      }
      if (run_len++ == 0) run_first = s;
      if (run_len > best_len) best_first = run_first, best_len = run_len;
    }
    const auto expected_run = best_len ? std::pair<std::size_t, std::size_t>{best_first, best_first + best_len}
                                       : std::pair<std::size_t, std::size_t>{0, 0};
    ASSERT_EQ(find_free_amap_run(bitmap, 255), expected_run) << round;
    // The start can lie beyond slot 3967 and the count can be 0, so ranges that are cut off,
    // wholly outside or empty are covered too.
    const std::size_t first = rng() % 4000, count = rng() % 300;
    auto expected = bitmap;
    std::size_t newly = 0;
    for (std::size_t s = first; s < std::min<std::size_t>(first + count, 3968); ++s)
      if (!(expected[s / 8] & (0x80 >> (s % 8)))) expected[s / 8] |= static_cast<std::uint8_t>(0x80 >> (s % 8)), ++newly;
    ASSERT_EQ(set_amap_slots(bitmap, first, count), newly) << round;
    ASSERT_EQ(bitmap, expected) << round;
  }
}

TEST(AllocationMaps, BlocksAndPagesMarkTheirSlots) {
  AmapList amaps = collect_amap_pages(0, 1);
  // The block starts 0x1000 bytes into the range, at slot 64. Its 100 bytes plus 16 make 116,
  // rounded up to 128, so it takes slots 64 and 65.
  PageSpec leaf{.ptype = 0x80, .entries = {testing::bbt_entry(U, 0x40, 0x4400 + 0x1000, 100)}};
  auto page = parse_btree_page(U, btree_page(U, leaf), BTreeKind::Block);
  ASSERT_TRUE(page);
  // A leaf has no child pages to load, so an empty stream is enough for the walk.
  MemoryStream none(Bytes{});
  ASSERT_TRUE(mark_block_btree_allocations(none, 0x4400 + 0x2000, *page, amaps));
  EXPECT_TRUE(slot_set(amaps[0], 64));
  EXPECT_TRUE(slot_set(amaps[0], 65));
  EXPECT_FALSE(slot_set(amaps[0], 66));
  EXPECT_TRUE(slot_set(amaps[0], 128));  // the page itself
  EXPECT_EQ(amaps[0].free, 0x3E000u - 1024 - 512 - 128);

  // Marking the same page and block again changes nothing: the free count
  // never drops twice for the same slots.
  ASSERT_TRUE(mark_block_btree_allocations(none, 0x4400 + 0x2000, *page, amaps));
  EXPECT_EQ(amaps[0].free, 0x3E000u - 1024 - 512 - 128);
  // A page over the AMap's own slots leaves the count as it was.
  ASSERT_TRUE(mark_node_btree_allocations(none, 0x4400, *parse_btree_page(U, btree_page(U, PageSpec{.ptype = 0x81}),
                                                                          BTreeKind::Node),
                                          amaps));
  EXPECT_EQ(amaps[0].free, 0x3E000u - 1024 - 512 - 128);

  // Pages outside the list, and blocks larger than any block can be.
  auto out = mark_block_btree_allocations(none, 0x4400 + 0x3E000, *page, amaps);
  ASSERT_FALSE(out);
  ASSERT_NE(out.error().pst_error(), nullptr);
  EXPECT_EQ(out.error().pst_error()->kind, PstErrorKind::AllocationMapPageNotFound);
  EXPECT_EQ(out.error().message(), "AllocationMapPage not found: 1");
  auto low = mark_block_btree_allocations(none, 0x4200, *page, amaps);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().pst_error()->kind, PstErrorKind::AllocationMapPageNotFound);
  // 8180 + 16 is 8196 bytes, over the block limit. The offset 0x8000 lies within AMap 0, so it is
  // the size check that refuses the entry.
  PageSpec huge{.ptype = 0x80, .entries = {testing::bbt_entry(U, 0x44, 0x8000, 8180)}};
  auto bad = mark_block_btree_allocations(none, 0x4400 + 0x2200,
                                          *parse_btree_page(U, btree_page(U, huge), BTreeKind::Block), amaps);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().pst_error()->kind, PstErrorKind::NodeDatabaseError);
  // The last page of an AMap's range would run past its bitmap.
  auto edge = mark_node_btree_allocations(none, 0x4400 + 0x3E000 - 64,
                                          *parse_btree_page(U, btree_page(U, PageSpec{.ptype = 0x81}), BTreeKind::Node),
                                          amaps);
  ASSERT_FALSE(edge);
}

TEST(AllocationMaps, CorruptTreeShapesAreRefusedAfterLogging) {
  // The sink is hung on the shared logger to catch the messages of the three walks and is taken
  // off again before they are searched.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto logger = platform::logger();
  logger->sinks().push_back(sink);
  Bytes image(0x8000, 0);
  auto put = [&](std::uint64_t off, const Bytes& p) { std::copy(p.begin(), p.end(), image.begin() + off); };
  put(0x5000, btree_page(U, PageSpec{.ptype = 0x81, .bid = 0x500}));
  // Stored at level 1 with a valid leaf below it, so when it is used as a child, the level it has
  // relative to its parent is what gets refused.
  put(0x5200, btree_page(U, PageSpec{.ptype = 0x81, .level = 1, .entries = {testing::bt_entry(U, 0, 0x500, 0x5000)},
                                     .bid = 0x520}));
  MemoryStream s(image);
  AmapList amaps = collect_amap_pages(0, 1);
  // Level 2 with a leaf child.
  auto two = parse_btree_page(U, btree_page(U, PageSpec{.ptype = 0x81, .level = 2,
                                                         .entries = {testing::bt_entry(U, 0, 0x500, 0x5000)}}),
                              BTreeKind::Node);
  auto r = mark_node_btree_allocations(s, 0x4800, *two, amaps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().pst_error()->kind, PstErrorKind::InvalidBTreePage);
  EXPECT_EQ(r.error().message(), "Invalid BTree page: offset: 0x5000");
  // Level 1 with a level-1 child.
  auto one = parse_btree_page(U, btree_page(U, PageSpec{.ptype = 0x81, .level = 1,
                                                         .entries = {testing::bt_entry(U, 0, 0x520, 0x5200)}}),
                              BTreeKind::Node);
  auto c = mark_node_btree_allocations(s, 0x4800, *one, amaps);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().pst_error()->value, 0x5200u);
  // A page reached twice.
  auto twice = parse_btree_page(U, btree_page(U, PageSpec{.ptype = 0x81, .level = 1,
                                                           .entries = {testing::bt_entry(U, 0, 0x500, 0x5000),
                                                                       testing::bt_entry(U, 1, 0x500, 0x5000)}}),
                                BTreeKind::Node);
  // The first visit to 0x5000 succeeds and is remembered; the second entry with the same offset is
  // refused. Each call starts with a fresh set of visited pages, so the earlier walks over 0x5000
  // do not interfere.
  auto t = mark_node_btree_allocations(s, 0x4800, *twice, amaps);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().pst_error()->kind, PstErrorKind::InvalidBTreePage);
  logger->sinks().pop_back();
  std::string all;
  for (const auto& l : sink->last_formatted()) all += l;
  EXPECT_NE(all.find("PstUnexpectedBTreeLeafPage"), std::string::npos);
  EXPECT_NE(all.find("Corrupted NBT intermediate page detected, unexpected child leaf page"), std::string::npos);
  EXPECT_NE(all.find("PstUnexpectedBTreeIntermediatePage"), std::string::npos);
  EXPECT_NE(all.find("Possible NBT page cycle detected, expected child == parent - 1"), std::string::npos);
}

TEST(PageWriters, EntrySizesAndEmptyPages) {
  BTreePage page;
  // An NBT leaf entry takes 32 bytes, so a declared size of 24 cannot hold one. The writer must
  // refuse before any byte reaches the sink.
  page.cb_ent = 24;
  page.c_ent_max = 20;
  page.trailer = PageTrailer{0x81, 0, 0, 0x104};
  page.nodes.push_back(NodeBTreeEntry{NodeId{0x21}, 0x40, std::nullopt, std::nullopt, 0});
  MemoryStream sink(Bytes{}, true);
  auto r = write_unicode_nbt_leaf_page(page, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::WriteZero);
  EXPECT_EQ(r.error().message(), "failed to write whole buffer");
  EXPECT_TRUE(sink.bytes()->empty());
  page.nodes.clear();
  // Without entries the size is not checked, so the same 24 is now accepted.
  ASSERT_TRUE(write_unicode_nbt_leaf_page(page, sink));
  auto back = parse_btree_page(U, *sink.bytes(), BTreeKind::Node);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->entry_count(), 0u);
  // Written pages read back the same.
  BTreePage bbt;
  bbt.cb_ent = 24;
  bbt.c_ent_max = 20;
  bbt.trailer = PageTrailer{0x80, 7, 0, 0x108};
  bbt.blocks.push_back(BlockBTreeEntry{BlockRef{0x40, 0x10000}, 100, 2, 0});
  MemoryStream s2(Bytes{}, true);
  ASSERT_TRUE(write_unicode_bbt_leaf_page(bbt, s2));
  auto b2 = parse_btree_page(U, *s2.bytes(), BTreeKind::Block);
  ASSERT_TRUE(b2);
  EXPECT_EQ(b2->blocks, bbt.blocks);
  // The signature is written as given, not recomputed; 7 is no real signature for this page.
  EXPECT_EQ(b2->trailer.w_sig, 7);
  BTreePage mid;
  mid.cb_ent = 24;
  mid.c_ent_max = 20;
  mid.level = 1;
  mid.trailer = PageTrailer{0x81, 0, 0, 0x10C};
  mid.children.push_back(BTreeChildEntry{0x21, BlockRef{0x104, 0x4800}});
  MemoryStream s3(Bytes{}, true);
  ASSERT_TRUE(write_unicode_btree_intermediate_page(mid, s3));
  auto b3 = parse_btree_page(U, *s3.bytes(), BTreeKind::Node);
  ASSERT_TRUE(b3);
  EXPECT_EQ(b3->children, mid.children);
}

// Pairs an open file with the buffer beneath its stream, so a test can look at what was written
// while the file is still open.
struct Writable {
  std::shared_ptr<PstFile> file;
  std::shared_ptr<Bytes> bytes;
};

Writable writable(ImageBuilder& b) {
  auto bytes = std::make_shared<Bytes>(b.finish());
  auto f = open_unicode_pst_file_for_writing(std::make_unique<MemoryStream>(bytes, true));
  EXPECT_TRUE(f) << f.error().message();
  return Writable{f ? *f : nullptr, bytes};
}

// With their 16 extra bytes, the two blocks take 128 and 3072 bytes of map space. The write
// counter starts at 10, so later values tell how many header writes were prepared.
ImageBuilder small_file(AmapStatus status) {
  ImageBuilder b(PstFormat::Unicode, NdbCryptMethod::Permute);
  b.add_data_block(0x40, Bytes(100, 0x11));
  b.add_data_block(0x44, Bytes(3000, 0x22));
  b.add_node(0x21, 0x40);
  b.add_node(0x122, 0x44);
  b.unicode_header.root.f_amap_valid = status;
  b.unicode_header.dw_unique = 10;
  return b;
}

TEST(WritePass, ValidMapsWriteOnlyTheHeader) {
  ImageBuilder b = small_file(AmapStatus::Valid2);
  b.unicode_header.bid_next_p = 0x300;
  Writable w = writable(b);
  const Bytes before = *w.bytes;
  ASSERT_EQ(w.file->density_list()->trailer.bid, 0x300u);
  // Make the density list stale.
  auto stale = std::make_shared<Bytes>(before);
  // The page's trailer begins at byte 496 and its bid lies 8 bytes in. The checksum covers only
  // the first 496 bytes, so the page still parses and is merely out of date.
  put64(stale->data() + 0x4200 + 496 + 8, 0x250);
  auto f = open_unicode_pst_file_for_writing(std::make_unique<MemoryStream>(stale, true));
  ASSERT_TRUE(f);
  w = Writable{*f, stale};
  ASSERT_TRUE(start_write(*w.file));
  const Bytes& after = *w.bytes;
  // The first 564 bytes are the header, which must change. The comparison also leaves out the
  // stale bid and resumes after the density list page, so a write to map, tree or data pages would
  // show.
  EXPECT_TRUE(std::equal(before.begin() + 564, before.begin() + 0x4200 + 496 + 8, after.begin() + 564));
  EXPECT_TRUE(std::equal(before.begin() + 0x4200 + 512, before.end(), after.begin() + 0x4200 + 512));
  MemoryStream s(after);
  auto h = read_unicode_header(s);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->root.f_amap_valid, AmapStatus::Invalid);
  EXPECT_EQ(h->dw_unique, 11u);
  ASSERT_TRUE(w.file->density_list());
  // The list was replaced in memory only. The bytes of its page are left for finish_write.
  EXPECT_EQ(w.file->density_list()->trailer.bid, 0x300u);
  EXPECT_EQ(w.file->density_list()->trailer.w_sig, page_signature(0x300, 0x4200));
}

TEST(WritePass, RebuildThenFinish) {
  Writable w = writable(*std::make_unique<ImageBuilder>(small_file(AmapStatus::Invalid)));
  auto lock = begin_pst_write(w.file);
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_TRUE(lock->finish_write());

  auto reread = open_pst_file_from_bytes(*w.bytes);
  ASSERT_TRUE(reread) << reread.error().message();
  const UnicodeHeader& h = *(*reread)->unicode_header();
  EXPECT_EQ(h.root.f_amap_valid, AmapStatus::Valid2);
  // From 10: the rebuild makes it 11, the start 12 and the finish 13.
  EXPECT_EQ(h.dw_unique, 13u);  // three header writes
  EXPECT_EQ(h.root.cb_pmap_free, 0u);
  // AMap 0: its own page and the PMap, both B-tree roots, the two blocks.
  MemoryStream s(*w.bytes);
  ASSERT_TRUE(s.seek(0x4400));
  auto trailer_bytes = Bytes(512);
  ASSERT_TRUE(s.read_exact(trailer_bytes));
  EXPECT_EQ(trailer_bytes[496], 0x84);
  // The checksum sits 4 bytes into the trailer and covers the 496 bytes before it.
  EXPECT_EQ(le32(&trailer_bytes[500]), compute_pst_crc(0, std::span(trailer_bytes.data(), 496)));
  EXPECT_EQ(trailer_bytes[0], 0xFF);
  EXPECT_EQ(trailer_bytes[1], 0xFF);
  EXPECT_EQ(trailer_bytes[2], 0xFF);  // NBT root at 0x4800
  EXPECT_EQ(trailer_bytes[3], 0xFF);  // BBT root at 0x4A00
  // Four pages (AMap, PMap and the two tree roots), then 100 + 16 rounded up to 128 and 3000 + 16
  // rounded up to 3072. Each further AMap loses another 512 bytes to its own page.
  const std::uint64_t used = 4 * 512 + 128 + 3072;
  EXPECT_EQ(h.root.cb_amap_free, 0x3E000u * amap_count(h.root.ib_file_eof) - used -
                                     512 * (amap_count(h.root.ib_file_eof) - 1));
  EXPECT_GT(h.rgb_fm[0], 0);
  ASSERT_TRUE((*reread)->density_list());
  EXPECT_EQ((*reread)->density_list()->trailer.bid, h.bid_next_p);
  // Still readable.
  EXPECT_TRUE((*reread)->find_node(NodeId{0x122}));
}

TEST(WritePass, DensityListEntriesAcrossStartAndFinish) {
  auto with_entries = [] {
    ImageBuilder b = small_file(AmapStatus::Valid2);
    Bytes image = b.finish();
    std::uint8_t* d = image.data() + 0x4200;
    // Byte 1 is the entry count and the entries start at byte 8. The checksum must be computed
    // after these changes, or the page would not be read as a density list.
    d[1] = 3;
    put32(d + 8, 1);
    put32(d + 12, 2);
    put32(d + 16, 3);
    put32(d + 496 + 4, compute_pst_crc(0, std::span(d, 496)));
    put64(d + 496 + 8, 0x250);  // stale bid
    return image;
  };
  {
    auto bytes = std::make_shared<Bytes>(with_entries());
    auto f = open_unicode_pst_file_for_writing(std::make_unique<MemoryStream>(bytes, true));
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->density_list());
    // Finishing without a start keeps the three entries and only renews the stale trailer.
    ASSERT_TRUE(finish_write(**f));
    EXPECT_EQ((*f)->density_list()->c_ent, 3);
    EXPECT_EQ((*f)->density_list()->entries[2], 3u);
    EXPECT_EQ((*f)->density_list()->trailer.bid, 0x200u);
    MemoryStream s(*bytes);
    auto back = read_unicode_density_list(s);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->entries[0], 1u);
  }
  {
    auto bytes = std::make_shared<Bytes>(with_entries());
    auto f = open_unicode_pst_file_for_writing(std::make_unique<MemoryStream>(bytes, true));
    // Starting replaces the stale list with an empty one. The maps are valid, so there is no
    // rebuild: the counter goes from 10 to 11 here, then to 12 and 13 in the two finishes.
    ASSERT_TRUE(start_write(**f));
    EXPECT_EQ((*f)->density_list()->c_ent, 0);
    EXPECT_EQ((*f)->density_list()->entries[0], 0u);
    ASSERT_TRUE(finish_write(**f));
    ASSERT_TRUE(finish_write(**f));  // may run twice
    MemoryStream s(*bytes);
    EXPECT_EQ(read_unicode_header(s)->dw_unique, 13u);
  }
}

TEST(WritePass, ReadOnlyFilesFailAfterTheWalkAndBeforeAnyWrite) {
  // Invalid maps send start_write into the rebuild, which walks the trees through the reading side
  // before it asks for the writer. The stored read-only error surfaces there.
  ImageBuilder b = small_file(AmapStatus::Invalid);
  const Bytes image = b.finish();
  auto f = open_unicode_pst_file(std::make_unique<MemoryStream>(image));
  ASSERT_TRUE(f);
  auto r = start_write(**f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(r.error().message(), "OpenedReadOnly");
  // ANSI files are never written.
  ImageBuilder a(PstFormat::Ansi);
  // The stream itself can be written, so the refusal comes from the format check.
  auto af = open_ansi_pst_file(std::make_unique<MemoryStream>(a.finish(), true));
  ASSERT_TRUE(af);
  EXPECT_FALSE(start_write(**af));
}

}  // namespace
}  // namespace halvoren::ndb
