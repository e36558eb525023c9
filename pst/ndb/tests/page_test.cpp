#include <gtest/gtest.h>

#include "pst/ndb/tests/image_builder.hpp"

namespace halvoren::ndb {
namespace {

using testing::btree_page;
using testing::Bytes;
using testing::PageSpec;
const Layout& U = kUnicodeLayout;
const Layout& A = kAnsiLayout;

void expect_ndb(const IoError& e, NdbErrorKind kind, std::uint64_t value) {
  ASSERT_NE(e.ndb_error(), nullptr) << e.debug();
  EXPECT_EQ(e.ndb_error()->kind, kind) << e.message();
  EXPECT_EQ(e.ndb_error()->value, value) << e.message();
}

Bytes nbt_leaf(const Layout& l, std::vector<std::uint32_t> nids, std::uint64_t bid = 0x100) {
  PageSpec s{.ptype = 0x81, .bid = bid};
  for (auto n : nids) s.entries.push_back(testing::nbt_entry(l, n, n * 4 + 0x1000));
  return btree_page(l, s);
}

TEST(BTreePageParse, EmptyLeafParsesAndFindsNothing) {
  PageSpec s{.ptype = 0x81, .c_ent_max = 15, .cb_ent = 0};
  Bytes page = btree_page(U, s);
  page[490] = 0;  // cbEnt 0
  put32(&page[496 + 4], compute_pst_crc(0, std::span(page.data(), 496)));
  auto p = parse_btree_page(U, page, BTreeKind::Node);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->is_leaf());
  EXPECT_EQ(p->entry_count(), 0u);
  MemoryStream s2(Bytes{});
  PageCache cache;
  auto found = find_nbt_entry(U, *p, s2, NodeId{0x21}, cache);
  ASSERT_FALSE(found);
  expect_ndb(found.error(), NdbErrorKind::BTreePageNotFound, 0x21);
}

struct PageCase {
  const char* name;
  PageSpec spec;
  BTreeKind tree;
  bool ok;
  NdbErrorKind kind;
  std::uint64_t value;
};

TEST(BTreePageParse, ChecksInOrder) {
  const Bytes e32 = testing::nbt_entry(U, 0x21, 0x40);
  const Bytes e24 = testing::bbt_entry(U, 0x40, 0x10000, 100);
  auto nbt = [&](PageSpec s) {
    s.entries = {e32};
    return s;
  };
  std::vector<PageCase> cases = {
      {"cbEnt 40 cEntMax 12", [&] { auto s = nbt({.ptype = 0x81}); s.cb_ent = 40; s.c_ent_max = 12; return s; }(),
       BTreeKind::Node, true, {}, 0},
      {"cbEnt 40 cEntMax 13", [&] { auto s = nbt({.ptype = 0x81}); s.cb_ent = 40; s.c_ent_max = 13; return s; }(),
       BTreeKind::Node, false, NdbErrorKind::InvalidBTreeEntryMaxCount, 13},
      {"cEnt above cEntMax", [&] { auto s = nbt({.ptype = 0x81}); s.c_ent = 3; s.c_ent_max = 2; return s; }(),
       BTreeKind::Node, false, NdbErrorKind::InvalidBTreeEntryCount, 3},
      {"cbEnt below the entry", [&] { auto s = nbt({.ptype = 0x81}); s.cb_ent = 24; return s; }(), BTreeKind::Node,
       false, NdbErrorKind::InvalidBTreeEntrySize, 24},
      {"level 9", PageSpec{.ptype = 0x81, .level = 9, .entries = {testing::bt_entry(U, 1, 2, 3)}}, BTreeKind::Node,
       false, NdbErrorKind::InvalidBTreePageLevel, 9},
      {"padding", [&] { auto s = nbt({.ptype = 0x81}); s.padding = 7; return s; }(), BTreeKind::Node, false,
       NdbErrorKind::InvalidBTreePagePadding, 7},
      {"ptype repeat", [&] { auto s = nbt({.ptype = 0x81}); s.ptype_repeat = 0x80; return s; }(), BTreeKind::Node,
       false, NdbErrorKind::MismatchPageTypeRepeat, 0x81},
      {"ptype 0x87", nbt({.ptype = 0x87}), BTreeKind::Node, false, NdbErrorKind::InvalidPageType, 0x87},
      {"ptype 0x84", nbt({.ptype = 0x84}), BTreeKind::Node, false, NdbErrorKind::UnexpectedPageType, 0x84},
      {"BBT leaf marked as NBT", PageSpec{.ptype = 0x81, .entries = {e24}}, BTreeKind::Block, false,
       NdbErrorKind::UnexpectedPageType, 0x81},
      {"NBT intermediate marked as BBT", PageSpec{.ptype = 0x80, .level = 1, .entries = {testing::bt_entry(U, 1, 2, 3)}},
       BTreeKind::Node, true, {}, 0},
      {"nid above 32 bits", PageSpec{.ptype = 0x81, .entries = {testing::nbt_entry(U, 0x100000021, 0x40)}},
       BTreeKind::Node, false, NdbErrorKind::InvalidNodeBTreeEntryNodeId, 0x100000021},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse_btree_page(U, btree_page(U, c.spec), c.tree);
    if (c.ok) {
      EXPECT_TRUE(p) << p.error().message();
    } else {
      ASSERT_FALSE(p);
      expect_ndb(p.error(), c.kind, c.value);
    }
  }
  // The CRC is checked after the trailer; the error carries the computed value.
  PageSpec bad = nbt({.ptype = 0x81});
  bad.bad_crc = true;
  const Bytes page = btree_page(U, bad);
  auto p = parse_btree_page(U, page, BTreeKind::Node);
  ASSERT_FALSE(p);
  expect_ndb(p.error(), NdbErrorKind::InvalidPageCrc, compute_pst_crc(0, std::span(page.data(), 496)));
  // ptypeRepeat travels in the second field.
  PageSpec rep = nbt({.ptype = 0x81});
  rep.ptype_repeat = 0x80;
  auto r = parse_btree_page(U, btree_page(U, rep), BTreeKind::Node);
  EXPECT_EQ(r.error().ndb_error()->value2, 0x80u);
}

TEST(BTreePageParse, AnsiLeaves) {
  PageSpec n{.ptype = 0x81, .entries = {testing::nbt_entry(A, 0x21, 0x40, 0x43, 0x122)}, .bid = 0x10};
  auto np = parse_btree_page(A, btree_page(A, n), BTreeKind::Node);
  ASSERT_TRUE(np) << np.error().message();
  ASSERT_EQ(np->nodes.size(), 1u);
  EXPECT_EQ(np->nodes[0].nid, NodeId{0x21});
  EXPECT_EQ(np->nodes[0].bid_data, 0x40u);
  EXPECT_EQ(np->nodes[0].bid_sub, std::optional<std::uint64_t>(0x43));
  EXPECT_EQ(np->nodes[0].parent, std::optional<NodeId>(NodeId{0x122}));
  EXPECT_EQ(np->trailer.bid, 0x10u);
  PageSpec b{.ptype = 0x80, .entries = {testing::bbt_entry(A, 0x41, 0x9000, 100, 2)}};
  auto bp = parse_btree_page(A, btree_page(A, b), BTreeKind::Block);
  ASSERT_TRUE(bp) << bp.error().message();
  EXPECT_EQ(bp->blocks[0].bref, (BlockRef{0x41, 0x9000}));
  EXPECT_EQ(bp->blocks[0].cb, 100);
  EXPECT_EQ(bp->blocks[0].c_ref, 2);
  // An NBT entry whose bidSub is 1 has no sub-node tree.
  PageSpec one{.ptype = 0x81, .entries = {testing::nbt_entry(A, 0x21, 0x40, 0x1)}};
  EXPECT_FALSE(parse_btree_page(A, btree_page(A, one), BTreeKind::Node)->nodes[0].bid_sub);
}

TEST(BTreeLookup, BlockIdBitZeroIsIgnored) {
  PageSpec s{.ptype = 0x80, .entries = {testing::bbt_entry(U, 0x105, 0x9000, 10)}};
  auto page = parse_btree_page(U, btree_page(U, s), BTreeKind::Block);
  ASSERT_TRUE(page);
  MemoryStream none(Bytes{});
  PageCache cache;
  auto e = find_bbt_entry(U, *page, none, 0x104, cache);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->bref.bid, 0x105u);
}

// An image with pages at fixed offsets for lookups through intermediate pages.
struct PageImage {
  Bytes bytes = Bytes(0x8000, 0);
  void put(std::uint64_t off, const Bytes& page) { std::copy(page.begin(), page.end(), bytes.begin() + off); }
};

TEST(BTreeLookup, IntermediatePagesAndTheirLimits) {
  PageImage img;
  img.put(0x5000, nbt_leaf(U, {0x100, 0x122}, 0x500));
  img.put(0x5200, nbt_leaf(U, {0x200, 0x222}, 0x520));
  PageSpec root{.ptype = 0x81,
                .level = 1,
                .entries = {testing::bt_entry(U, 0x100, 0x500, 0x5000), testing::bt_entry(U, 0x200, 0x520, 0x5200)}};
  auto page = parse_btree_page(U, btree_page(U, root), BTreeKind::Node);
  ASSERT_TRUE(page);
  MemoryStream s(img.bytes);
  PageCache cache;
  auto below = find_nbt_entry(U, *page, s, NodeId{0xFF}, cache);
  ASSERT_FALSE(below);
  expect_ndb(below.error(), NdbErrorKind::BTreePageNotFound, 0xFF);
  auto first = find_nbt_entry(U, *page, s, NodeId{0x100}, cache);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->bid_data, 0x100u * 4 + 0x1000);
  EXPECT_TRUE(cache.contains(0x500));
  auto second = find_nbt_entry(U, *page, s, NodeId{0x222}, cache);
  ASSERT_TRUE(second);
  EXPECT_TRUE(cache.contains(0x520));
  auto missing = find_nbt_entry(U, *page, s, NodeId{0x150}, cache);
  ASSERT_FALSE(missing);
  expect_ndb(missing.error(), NdbErrorKind::BTreePageNotFound, 0x150);
}

TEST(BTreeLookup, EqualKeysTakeTheLastEntry) {
  PageImage img;
  img.put(0x5000, nbt_leaf(U, {0x21}, 0x500));
  img.put(0x5200, nbt_leaf(U, {0x100}, 0x520));
  PageSpec root{.ptype = 0x81,
                .level = 1,
                .entries = {testing::bt_entry(U, 0x100, 0x500, 0x5000), testing::bt_entry(U, 0x100, 0x520, 0x5200)}};
  auto page = parse_btree_page(U, btree_page(U, root), BTreeKind::Node);
  MemoryStream s(img.bytes);
  PageCache cache;
  EXPECT_TRUE(find_nbt_entry(U, *page, s, NodeId{0x100}, cache));
}

TEST(BTreeLookup, LevelsMustDescend) {
  PageImage img;
  // A child of level 2 under a parent of level 1.
  img.put(0x5000, btree_page(U, PageSpec{.ptype = 0x81, .level = 2, .entries = {testing::bt_entry(U, 0, 0x500, 0x5000)},
                                         .bid = 0x500}));
  PageSpec root{.ptype = 0x81, .level = 1, .entries = {testing::bt_entry(U, 0, 0x500, 0x5000)}};
  auto page = parse_btree_page(U, btree_page(U, root), BTreeKind::Node);
  MemoryStream s(img.bytes);
  PageCache cache;
  auto r = find_nbt_entry(U, *page, s, NodeId{0x21}, cache);
  ASSERT_FALSE(r);
  expect_ndb(r.error(), NdbErrorKind::NonDescendingTreeLevel, 1);
  EXPECT_EQ(r.error().ndb_error()->value2, 2u);
  EXPECT_TRUE(cache.contains(0x500));
  // A page that points back at itself ends the same way instead of looping.
  auto again = find_nbt_entry(U, cache.at(0x500), s, NodeId{0x21}, cache);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().ndb_error()->kind, NdbErrorKind::NonDescendingTreeLevel);
}

TEST(BTreeLookup, PageBeyondTheEndIsEndOfData) {
  PageSpec root{.ptype = 0x81, .level = 1, .entries = {testing::bt_entry(U, 0, 0x500, 0x90000)}};
  auto page = parse_btree_page(U, btree_page(U, root), BTreeKind::Node);
  MemoryStream s(Bytes(0x1000, 0));
  PageCache cache;
  auto r = find_nbt_entry(U, *page, s, NodeId{0x21}, cache);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_TRUE(cache.empty());
}

TEST(BTreeWalk, WalksEveryLeafAndSkipsRepeatedPages) {
  PageImage img;
  img.put(0x5000, nbt_leaf(U, {0x21, 0x22}, 0x500));
  img.put(0x5200, nbt_leaf(U, {0x100}, 0x520));
  PageSpec root{.ptype = 0x81,
                .level = 1,
                .entries = {testing::bt_entry(U, 0x21, 0x500, 0x5000), testing::bt_entry(U, 0x100, 0x520, 0x5200),
                            testing::bt_entry(U, 0x200, 0x500, 0x5000)},
                .bid = 0x480};
  img.put(0x4800, btree_page(U, root));
  MemoryStream s(img.bytes);
  std::vector<std::uint32_t> seen;
  auto stats = walk_btree(U, s, BlockRef{0x480, 0x4800}, BTreeKind::Node, [&](const BTreePage& leaf) -> IoResult<void> {
    for (auto& n : leaf.nodes) seen.push_back(n.nid.value);
    return {};
  });
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0x21, 0x22, 0x100}));
  EXPECT_EQ(stats->pages, 3u);
  EXPECT_EQ(stats->pages_repeated, 1u);
}

TEST(DensityList, EntryCountsPaddingTypeAndCrc) {
  auto page_with = [](const Layout& l, std::uint8_t c_ent, std::uint8_t ptype, std::size_t dirty_at = 0) {
    Bytes img(0x4400, 0);
    std::uint8_t* d = img.data() + 0x4200;
    d[0] = 0x01;
    d[1] = c_ent;
    put32(d + 4, 7);
    for (std::size_t i = 0; i < c_ent && i < l.dlist_max_entries; ++i) put32(d + 8 + 4 * i, 0x1000 + i);
    if (dirty_at) d[dirty_at] = 1;
    d[l.page_data_size] = d[l.page_data_size + 1] = ptype;
    const std::uint32_t crc = compute_pst_crc(0, std::span(d, l.page_data_size));
    put32(d + l.page_data_size + (l.format == PstFormat::Unicode ? 4 : 8), crc);
    return img;
  };
  {
    MemoryStream s(page_with(U, 119, 0x86));
    auto d = read_unicode_density_list(s);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_TRUE(d->backfill_complete);
    EXPECT_EQ(d->c_ent, 119);
    EXPECT_EQ(d->current_page, 7u);
    EXPECT_EQ(d->entries.size(), 119u);
    EXPECT_EQ(d->entries[118], 0x1000u + 118);
  }
  {
    MemoryStream s(page_with(U, 120, 0x86));
    auto d = read_unicode_density_list(s);
    ASSERT_FALSE(d);
    expect_ndb(d.error(), NdbErrorKind::InvalidDensityListEntryCount, 120);
  }
  {
    MemoryStream s(page_with(A, 120, 0x86));
    auto d = read_ansi_density_list(s);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->entries[119], 0x1000u + 119);
  }
  for (std::size_t at : {2u, 484u, 495u}) {
    MemoryStream s(page_with(U, 3, 0x86, at));
    auto d = read_unicode_density_list(s);
    ASSERT_FALSE(d) << at;
    EXPECT_EQ(d.error().ndb_error()->kind, NdbErrorKind::InvalidDensityListPadding);
  }
  {
    MemoryStream s(page_with(U, 3, 0x81));
    auto d = read_unicode_density_list(s);
    ASSERT_FALSE(d);
    expect_ndb(d.error(), NdbErrorKind::UnexpectedPageType, 0x81);
  }
  {
    Bytes img = page_with(U, 3, 0x86);
    img[0x4200 + 200] = 0x55;  // an unused entry slot, under the CRC
    MemoryStream s(img);
    auto d = read_unicode_density_list(s);
    ASSERT_FALSE(d);
    expect_ndb(d.error(), NdbErrorKind::InvalidPageCrc, compute_pst_crc(0, std::span(img.data() + 0x4200, 496)));
  }
}

TEST(DensityList, WriteThenReadBack) {
  DensityListPage d;
  d.backfill_complete = true;
  d.c_ent = 2;
  d.current_page = 3;
  d.entries.assign(119, 0);
  d.entries[0] = 0xAAA;
  d.entries[1] = 0xBBB;
  d.trailer = PageTrailer{0x86, 0x1234, 0, 0x200};
  MemoryStream s(Bytes(0x4400, 0), true);
  ASSERT_TRUE(write_unicode_density_list(d, s));
  auto back = read_unicode_density_list(s);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->entries, d.entries);
  EXPECT_EQ(back->trailer.bid, 0x200u);
  EXPECT_EQ(back->trailer.w_sig, 0x1234);
  EXPECT_TRUE(back->backfill_complete);
}

}  // namespace
}  // namespace halvoren::ndb

namespace halvoren::ndb {

TEST(BTreePageCache, ABoundedCacheDropsItsLeafPagesAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::size_t leaves, inner, max;
    std::size_t left;  // pages kept
  };
  const Case cases[] = {
      {"below the bound: nothing goes", 3, 2, 6, 5},
      {"at the bound: the leaves go", 4, 2, 6, 2},
      {"only leaves: all go", 6, 0, 6, 0},
      {"only intermediate pages: all stay", 0, 7, 6, 7},
  };
  for (const Case& c : cases) {
    PageCache cache;
    std::uint64_t bid = 4;
    for (std::size_t i = 0; i < c.leaves; ++i, bid += 4) cache[bid].level = 0;
    for (std::size_t i = 0; i < c.inner; ++i, bid += 4) cache[bid].level = 1;
    bound_page_cache(cache, c.max);
    EXPECT_EQ(cache.size(), c.left) << c.name;
    for (const auto& [id, page] : cache)
      if (c.leaves + c.inner >= c.max) EXPECT_FALSE(page.is_leaf()) << c.name << " " << id;
  }
}

}  // namespace halvoren::ndb
