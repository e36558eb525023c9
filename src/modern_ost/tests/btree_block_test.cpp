// Header, B-tree pages and walks; blocks, data trees and sub-node trees.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/modern_ost/modern_ost.hpp"
#include "src/modern_ost/tests/ost_builder.hpp"

namespace halvoren::modern_ost {
namespace {

using namespace halvoren::modern_ost::testing;

// Gives one string for either outcome, "opened" or the error text, so a test can compare success
// and failure in the same way.
std::string open_error(Bytes file) {
  auto o = open_modern_ost_bytes(std::move(file));
  return o ? std::string("opened") : modern_ost_error_text(o.error());
}

// A file with a header and a root page at 4096 for both trees.
Bytes with_root(const Bytes& nbt_page, const Bytes& bbt_page) {
  // The offsets follow from the layout: padding the header to 4096 puts the NBT page at 4096 and
  // the BBT page at 8192, and two 4096-byte pages end the file at 12288. A page of another size
  // would move the BBT page away from the offset the header gives.
  Bytes f = make_header(4096, 8192, 12288);
  f.resize(4096);
  f.insert(f.end(), nbt_page.begin(), nbt_page.end());
  f.insert(f.end(), bbt_page.begin(), bbt_page.end());
  return f;
}

TEST(ModernOstHeader, ShortAndWrongMagic) {
  Bytes h = make_header(0, 0, 0);
  // 563 bytes is one short of the header, the longest file that must still be refused for its
  // length.
  Bytes short_file(h.begin(), h.begin() + 563);
  EXPECT_EQ(open_error(short_file), "Bad header: file is shorter than the 564-byte header");
  Bytes bad = h;
  bad[0] = 'X';
  EXPECT_EQ(open_error(bad), "Bad header: dwMagic != \"!BDN\"");
}

TEST(ModernOstHeader, OtherFlavoursAreRefused) {
  EXPECT_EQ(open_error(make_header(0, 0, 0, 0x4D53, 23)),
            "Not a modern OST: wMagicClient=0x4D53 wVer=23");
  EXPECT_EQ(open_error(make_header(0, 0, 0, 0x4F53, 23)),
            "Not a modern OST: wMagicClient=0x4F53 wVer=23");
  // A version above 23 is not enough: 37 with the same client magic is refused too, and the error
  // keeps the version as a number beside its text.
  auto o = open_modern_ost_bytes(make_header(0, 0, 0, 0x4F53, 37));
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().kind, ModernOstErrorKind::NotModernOst);
  EXPECT_EQ(o.error().version, 37);
}

TEST(ModernOstHeader, MissingFileIsIo) {
  auto o = open_modern_ost_path("/nonexistent/dir/x.ost");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().kind, ModernOstErrorKind::Io);
  // The cause is pinned by number, so the text below is checked only up to its prefix.
  EXPECT_EQ(o.error().os_error, ENOENT);
  EXPECT_TRUE(modern_ost_error_text(o.error()).starts_with("I/O error: "));
}

TEST(ModernOstPages, RootPageChecks) {
  const Bytes bbt = make_page(0x80, 0, 24, {});
  Bytes bad_crc = make_page(0x81, 0, 32, {});
  // The flip comes after make_page has stored the CRC. The page has no entries, so nothing but the
  // checksum can show the change.
  bad_crc[0] ^= 0x01;
  // Each page breaks a different rule: two type bytes that disagree, a type that is no B-tree, 5
  // entries where the maximum is 4, an entry size of 0, 24-byte entries on an NBT leaf that needs
  // 32, and room for 200 entries of 24 bytes, which is 4800 bytes in a 4096-byte page.
  struct Case {
    Bytes page;
    std::string text;
  } cases[] = {
      {make_page(0x81, 0, 32, {}, {}, 0, 0x80),
       "Bad page at file offset 0x1000: Mismatch between PAGETRAILER ptype and ptypeRepeat: (0x81, 0x80)"},
      {make_page(0x82, 0, 32, {}), "Bad page at file offset 0x1000: Invalid PAGETRAILER ptype: FreeMap"},
      {make_page(0x81, 0, 32, {}, 5, 4), "Bad page at file offset 0x1000: Invalid BTPAGE cEnt: 5"},
      {make_page(0x81, 0, 0, {}, 1, 1), "Bad page at file offset 0x1000: Invalid BTPAGE cbEnt: 0"},
      {make_page(0x81, 0, 24, {}, 1, 1), "Bad page at file offset 0x1000: Invalid BTPAGE cbEnt: 24"},
      {make_page(0x81, 1, 24, {}, 170, 200), "Bad page at file offset 0x1000: Invalid BTPAGE cEntMax: 200"},
      // The page CRC (of the first 4072 bytes, at 4076) is checked.
      {bad_crc, "Bad page at file offset 0x1000: Invalid PAGETRAILER dwCRC: 0x"},
  };
  // A bad root page fails the whole open, unlike a bad child page, which is skipped with a
  // warning. Only the start is compared because the CRC text goes on with the mismatching values.
  for (const auto& c : cases) EXPECT_TRUE(open_error(with_root(c.page, bbt)).starts_with(c.text)) << c.text;
  // An empty page may name any entry size.
  EXPECT_EQ(open_error(with_root(make_page(0x81, 0, 24, {}, 0, 1), bbt)), "opened");
  // 24-byte entries are fine on BBT leaves and intermediate pages; 169 x 24 fits.
  EXPECT_EQ(open_error(with_root(make_page(0x81, 0, 32, {}), make_page(0x80, 0, 24, {}, 0, 1))), "opened");
  auto f = with_root(make_page(0x81, 1, 24, {}, 169, 169, {}, false), bbt);
  // 169 intermediate entries that all point at the BBT page (a leaf of the
  // other kind): read once, skipped with one warning.
  for (int i = 0; i < 169; ++i) put64(f, 4096 + i * 24 + 16, 8192);
  // The child offsets, at byte 16 of each 24-byte entry, were written after the page was made, so
  // its CRC has to be computed now. The page is copied out, sealed and copied back; otherwise the
  // root would fail its own check and no child would be reached.
  Bytes root(f.begin() + 4096, f.begin() + 8192);
  seal_page(root);
  std::copy(root.begin(), root.end(), f.begin() + 4096);
  auto o = open_modern_ost_bytes(f);
  ASSERT_TRUE(o) << modern_ost_error_text(o.error());
  EXPECT_TRUE(o->node_entries.empty());
  ASSERT_EQ(o->warnings.size(), 1u);
  EXPECT_EQ(o->warnings[0], "NBT page at 0x2000 skipped: Invalid PAGETRAILER ptype: BlockBTree");
}

TEST(ModernOstPages, DamagedChildIsSkippedAndCyclesEnd) {
  // NBT root (4096) -> children: good leaf (8192), bad page (12288), itself,
  // and the good leaf again. BBT root at 16384.
  Bytes f = make_header(4096, 16384, 20480);
  f.resize(4096);
  auto root = make_page(0x81, 1, 24,
                        {intermediate_entry(0, 8192), intermediate_entry(0, 12288),
                         intermediate_entry(0, 4096), intermediate_entry(0, 8192)});
  auto leaf = make_page(0x81, 0, 32, {nbt_entry(0x22, 4, 0, 0x22), nbt_entry(0x42, 8, 0, 0x22)});
  // All zeros, so the page type reads as 0x00, the value the warning names.
  Bytes bad(4096, 0);
  auto bbt = make_page(0x80, 0, 24, {bbt_entry(4, 0, 0, 0)});
  // The order of insertion fixes the offsets that the root entries and the header name: root 4096,
  // leaf 8192, bad page 12288, BBT 16384.
  for (auto* p : {&root, &leaf, &bad, &bbt}) f.insert(f.end(), p->begin(), p->end());
  auto o = open_modern_ost_bytes(f);
  ASSERT_TRUE(o) << modern_ost_error_text(o.error());
  ASSERT_EQ(o->node_entries.size(), 2u);  // the leaf read once
  EXPECT_EQ(o->node_entries[0].nid, 0x22u);
  // The root's entry for itself and the second entry for the leaf are passed over silently; the
  // bad page alone gives a warning.
  ASSERT_EQ(o->warnings.size(), 1u);
  EXPECT_EQ(o->warnings[0],
            "NBT page at 0x3000 skipped: Invalid PAGETRAILER ptype: 0x00");
}

TEST(ModernOstPages, TruncatedChildPage) {
  Bytes f = make_header(4096, 8192, 16000);
  f.resize(4096);
  // The child offset 12288 is just past the BBT page, so of the 4096 bytes the child needs the
  // file holds the 100 added below.
  auto root = make_page(0x81, 1, 24, {intermediate_entry(0, 12288)});
  auto bbt = make_page(0x80, 0, 24, {});
  f.insert(f.end(), root.begin(), root.end());
  f.insert(f.end(), bbt.begin(), bbt.end());
  f.resize(f.size() + 100);  // the child page is cut short
  auto o = open_modern_ost_bytes(f);
  ASSERT_TRUE(o);
  ASSERT_EQ(o->warnings.size(), 1u);
  EXPECT_EQ(o->warnings[0], "NBT page at 0x3000 skipped: failed to fill whole buffer")
      << o->warnings[0];
}

// 300 nodes at 126 per leaf fill leaves of 126, 126 and 48. The last leaf therefore starts at
// index 252, and its first node heads the list. Code that takes the first match for an id depends
// on this order.
TEST(ModernOstPages, LeafOrderIsLastChildFirst) {
  OstBuilder b;
  for (std::uint32_t i = 0; i < 300; ++i) b.add_node(0x24 + (i << 5), 0);
  auto o = open_modern_ost_bytes(b.build());
  ASSERT_TRUE(o);
  ASSERT_EQ(o->node_entries.size(), 300u);
  // Three leaves (126 entries per page); the last is read first.
  EXPECT_EQ(o->node_entries[0].nid, 0x24u + (252u << 5));
}

// 0x100 to 0x103 differ in their low two bits only, so all four find the entry that comes first in
// the walk, even 0x101, which has an entry of its own. 0x104 differs above those bits and finds
// nothing; with no entry there is no offset to report, hence 0x0.
TEST(ModernOstBlocks, LookupIgnoresLowBitsFirstWins) {
  OstBuilder b;
  b.add_raw(0x100, ascii("first"), 5);
  b.add_raw(0x101, ascii("second"), 6);
  auto o = open_modern_ost_bytes(b.build());
  ASSERT_TRUE(o);
  for (std::uint64_t id : {0x100, 0x101, 0x102, 0x103}) {
    auto r = modern_ost_read_block(*o, id);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(r->begin(), r->end()), "first");
  }
  auto miss = modern_ost_read_block(*o, 0x104);
  ASSERT_FALSE(miss);
  EXPECT_EQ(modern_ost_error_text(miss.error()),
            "Bad page at file offset 0x0: BBT entry for bid=0x104 not found");
}

// A block is inflated when its stored and declared sizes differ, and returned as stored when they
// are equal, whatever its bytes look like. So the zlib stream declared at its own length comes
// back unchanged, while 15 bytes of plain text declared as 100 go to the inflater and fail.
TEST(ModernOstBlocks, Compression) {
  OstBuilder b;
  Bytes data(3000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 7);
  const auto good = b.add_compressed(data);
  const Bytes z = zlib_compress(ascii("zlib-looking but stored raw"));
  const auto raw = b.add_raw(0x800, z, static_cast<std::uint16_t>(z.size()));
  const auto junk = b.add_raw(0x804, ascii("not zlib at all"), 100);
  const auto shorter = b.add_compressed(data, 4000);  // declares more than it holds
  const auto bomb = b.add_compressed(data, 1000);      // inflates past its size
  auto o = open_modern_ost_bytes(b.build());
  ASSERT_TRUE(o);
  EXPECT_EQ(*modern_ost_read_block(*o, good), data);
  EXPECT_EQ(*modern_ost_read_block(*o, raw), z);
  auto j = modern_ost_read_block(*o, junk);
  ASSERT_FALSE(j);
  EXPECT_TRUE(modern_ost_error_text(j.error()).find(": Invalid compressed block: ") != std::string::npos)
      << modern_ost_error_text(j.error());
  EXPECT_EQ(j.error().offset, o->find_block(junk)->offset);
  // The declared size is an upper limit here: 3000 bytes under a declared 4000 are accepted and
  // returned at their real length.
  EXPECT_EQ(*modern_ost_read_block(*o, shorter), data);
  auto big = modern_ost_read_block(*o, bomb);
  ASSERT_FALSE(big);
  // 0x3E8 is the declared 1000; the 3000 bytes are refused as an error, not cut to fit.
  EXPECT_EQ(big.error().message, "Invalid compressed block: inflates beyond its declared 0x3E8 bytes");
  EXPECT_EQ(big.error().offset, o->find_block(bomb)->offset);
}

TEST(ModernOstBlocks, BlockBeyondFileEnd) {
  // A BBT entry pointing past the end of the file.
  OstBuilder c;
  c.add_raw(0x40, ascii("x"), 1);
  auto img = c.build();
  auto o = open_modern_ost_bytes(img);
  ASSERT_TRUE(o);
  // The image opens intact and the damage is made in a copy of the opened object, so the failure
  // comes from the read and not from the open. The indexes are rebuilt after the edit so that they
  // agree with the changed entry.
  ModernOst broken = *o;
  broken.block_entries[0].offset = 1u << 30;
  broken.build_indexes();
  auto r = modern_ost_read_block(broken, 0x40);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "block read 1 bytes failed: failed to fill whole buffer");
}

// Builds one block per rule of the data tree. Each level must be lower than its parent's, with 2
// over 1 over plain data. The short block claims 2 children, 16 bytes of ids, but holds 12, and
// the stub's 4 bytes are less than the 8 that come before the ids.
TEST(ModernOstDataTree, Levels) {
  OstBuilder b;
  const auto d1 = b.add_block(ascii("hello "));
  const auto d2 = b.add_block(ascii("world"));
  const auto x = b.add_block(xblock(1, {d1, d2}), true);
  const auto x2 = b.add_block(xblock(1, {d1, d2}), true);
  const auto xx = b.add_block(xblock(2, {x, x2}), true);
  const auto xx_repeat = b.add_block(xblock(2, {x, x}), true);
  const auto one = b.add_block(Bytes{0x01});
  const auto starts01 = b.add_block(Bytes{0x01, 0x00, 0x09, 0x00, 'd', 'a', 't', 'a'});
  const auto lvl3 = b.add_block(xblock(3, {d1}), true);
  const auto xx_of_xx = b.add_block(xblock(2, {xx}), true);
  const auto short_x = b.add_block(Bytes{0x01, 0x01, 0x02, 0x00, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, true);
  const auto x_internal = b.add_block(xblock(1, {x}), true);
  const auto xx_child_plain = b.add_block(xblock(2, {one}), true);
  const auto stub = b.add_block(Bytes{0x01, 0x01, 0x00, 0x00}, true);
  auto o = open_modern_ost_bytes(b.build());
  ASSERT_TRUE(o);
  // Folds result and failure into one string; the "ERR " prefix keeps an error message from
  // passing for block data.
  auto text = [&](std::uint64_t id) {
    auto r = modern_ost_read_data_tree(*o, id);
    return r ? std::string(r->begin(), r->end()) : "ERR " + r.error().message;
  };
  EXPECT_EQ(text(x), "hello world");
  // Both XBLOCKs name the same two data blocks, which is allowed: the ban on repeats below is for
  // internal blocks.
  EXPECT_EQ(text(xx), "hello worldhello world");
  EXPECT_EQ(text(one), std::string(1, '\x01'));
  // A data block whose bytes happen to begin with 0x01 is data, not a tree.
  EXPECT_EQ(text(starts01).size(), 8u);
  EXPECT_EQ(text(lvl3), "ERR Invalid internal block cLevel: 0x03");
  EXPECT_EQ(text(xx_of_xx), "ERR Tree level does not descend: cLevel 0x02 under a parent at cLevel 0x02");
  EXPECT_EQ(text(short_x), "ERR Invalid internal block cEnt: 0x2");
  EXPECT_EQ(text(x_internal), "ERR Tree level does not descend: cLevel 0x01 under a parent at cLevel 0x01");
  EXPECT_EQ(text(xx_child_plain), "ERR Invalid internal block cLevel: 0x00");
  EXPECT_EQ(text(stub), "ERR Invalid BLOCKTRAILER cb: 0x4");
  // The same XBLOCK named twice in one tree is refused, not read twice.
  EXPECT_TRUE(text(xx_repeat).find("is reached twice in one tree") != std::string::npos);
  auto segs = modern_ost_read_data_segments(*o, x);
  ASSERT_TRUE(segs);
  // One segment per data block, "hello " and "world", where the data tree call joins them.
  EXPECT_EQ(segs->size(), 2u);
}

// One stored block of 60000 bytes named 2000 times gives 120,000,000 bytes per XBLOCK, so a small
// file can ask for a huge result. The cap has to count the bytes produced, not the blocks stored.
// The three XBLOCKs are separate blocks, so the rule against reaching one twice does not end the
// read first.
TEST(ModernOstDataTree, RepeatedHugeBlocksAreCapped) {
  OstBuilder b;
  Bytes big(60000, 'a');
  const auto d = b.add_compressed(big);
  std::vector<std::uint64_t> ids(2000, d);
  std::vector<std::uint64_t> xs;
  for (int i = 0; i < 3; ++i) xs.push_back(b.add_block(xblock(1, ids), true));
  const auto xx = b.add_block(xblock(2, xs), true);
  auto o = open_modern_ost_bytes(b.build());
  ASSERT_TRUE(o);
  EXPECT_TRUE(modern_ost_read_data_tree(*o, xs[0]));  // 120 MB: within the cap
  auto r = modern_ost_read_data_tree(*o, xx);         // 360 MB: refused
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, fmt::format("node data exceeds {} bytes", kMaxDataTreeBytes));
}

// The SIBLOCK leads to a leaf whose node 0x21 has data "A" and a nested tree holding 0x3F with
// data "C". Finding 0x3F from the top shows that the search goes down into nested trees, and the
// listing gives a node before those nested under it.
TEST(ModernOstSubnodes, NestedAndLooping) {
  OstBuilder b;
  const auto a = b.add_block(ascii("A"));
  const auto c = b.add_block(ascii("C"));
  const auto nested = b.add_block(slblock({{0x3F, c}}), true);
  const auto leaf = b.add_block(slblock({{0x21, a, nested}}), true);
  const auto si = b.add_block(siblock({leaf}), true);
  // SIBLOCK that lists the leaf and itself.
  const std::uint64_t loop_id = b.next_bid | 2;
  // The block must contain its own id, so the id is worked out beforehand, with bit 2 marking it
  // internal, and added raw. Moving next_bid on by 4 keeps a later block from getting an id that
  // differs only in the ignored low bits.
  b.add_raw(loop_id, siblock({leaf, loop_id}), static_cast<std::uint16_t>(siblock({leaf, loop_id}).size()));
  b.next_bid += 4;
  auto o = open_modern_ost_bytes(b.build());
  ASSERT_TRUE(o);
  auto found = modern_ost_find_subnode(*o, si, 0x3F);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(std::string((*found)->begin(), (*found)->end()), "C");
  // An absent node is a success holding no value, which callers must tell apart from a failed
  // read. A tree id of 0 means no sub-nodes and answers the same way.
  auto none = modern_ost_find_subnode(*o, si, 0x99);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(*modern_ost_find_subnode(*o, 0, 0x21));
  auto list = modern_ost_list_subnodes(*o, si);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first, 0x21u);
  EXPECT_EQ(list[1].first, 0x3Fu);
  // A looping tree is refused with a named error, never read shorter.
  auto looped = modern_ost_find_subnode(*o, loop_id, 0x3F);
  // The leaf listed before the loop does hold 0x3F, yet the answer is an error and not that node.
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message, "Tree level does not descend: cLevel 0x01 under a parent at cLevel 0x01");
  EXPECT_TRUE(modern_ost_list_subnodes(*o, loop_id).empty());
  // An unreadable sub-node block: find reports it, list swallows it.
  EXPECT_FALSE(modern_ost_find_subnode(*o, 0x7777, 0x21));
  EXPECT_TRUE(modern_ost_list_subnodes(*o, 0x7777).empty());
}

// The file is made read-only before the open, so asking for write access would normally fail, and
// the snapshot is compared after a folder name has been read, which covers reads as well as the
// open.
TEST(ModernOstSource, FileIsOpenedReadOnlyAndUnchanged) {
  OstBuilder b;
  b.add_folder(0x22, 0x22, "Top");
  halvoren::testing::TempDir dir;
  auto path = dir / "x.ost";
  halvoren::testing::write_file_bytes(path, b.build());
  std::filesystem::permissions(path, std::filesystem::perms::owner_read);
  auto snap = halvoren::testing::EvidenceSnapshot::take(path);
  auto o = open_modern_ost(**evidence::EvidenceFile::open(path));
  ASSERT_TRUE(o) << modern_ost_error_text(o.error());
  EXPECT_EQ(modern_ost_folder_name(*o, o->node_entries[0]), "Top");
  snap.expect_unchanged();
}

}  // namespace
}  // namespace halvoren::modern_ost
