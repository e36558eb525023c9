// Salvaged nodes, heaps and property contexts on hand-made blocks.
#include <gtest/gtest.h>

#include "src/salvage/salvage_ltp.hpp"
#include "src/salvage/tests/synthetic_pst.hpp"

namespace halvoren::salvage {
namespace {

using namespace halvoren::salvage::testing;
using halvoren::testing::TempDir;

// Holds a scan together with the directory its file lives in, because reading a salvaged block
// goes back to that file. Members are destroyed in reverse order, so the scan is gone before the
// directory is.
struct Made {
  TempDir dir;
  // Optional because the file must be written into `dir` before there is anything to sweep.
  std::optional<SalvageScan> scan;
  // Lets a test write `**m`: the first star goes through the unique_ptr, the second through this
  // operator.
  const SalvageScan& operator*() const { return *scan; }
};

// Writes the made file into the directory that the result owns. Callers must hold the pointer for
// as long as they read blocks through the scan.
std::unique_ptr<Made> sweep(const SyntheticPst& f) {
  auto m = std::make_unique<Made>();
  m->scan.emplace(sweep_file(f.save(m->dir / "s.pst")));
  return m;
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The XBLOCK names 0x40, 0x44 and 0x48, but 0x44 is not added, so the hole falls between two good
// pieces. The outcome must be the same for all three crypt values.
TEST(SalvagedNode, XblockWithItsMiddleBlockMissing) {
  for (const std::uint8_t crypt : {0, 1, 2}) {
    SCOPED_TRACE(int(crypt));
    SyntheticPst f;
    f.crypt = crypt;
    f.add_block(0x40, text_bytes("one "));
    f.add_block(0x48, text_bytes("three"));
    f.add_block(0x4A, xblock(1, {0x40, 0x44, 0x48}, 13));
    f.add_block(0x82, slblock({{0x1F, 0x4A, 0}}));
    const auto m = sweep(f);
    const SalvagedNodeData node = read_salvaged_node(**m, 0x4A, 0);
    // A lost block keeps its slot as an empty optional. Heap pages are found by their position
    // among the pieces, so dropping the slot would shift every later page.
    ASSERT_EQ(node.pieces.size(), 3u);
    EXPECT_EQ(as_text(*node.pieces[0]), "one ");
    EXPECT_FALSE(node.pieces[1]);
    EXPECT_EQ(as_text(*node.pieces[2]), "three");
    EXPECT_EQ(node.survival, ItemSurvival::Partial);

    std::map<std::uint32_t, SubnodeRef> subs;
    EXPECT_TRUE(collect_subnode_refs(**m, 0x82, subs));
    const auto joined = read_subnode_bytes(**m, subs, 0x1F);
    ASSERT_TRUE(joined);
    // Joining closes the gap: "one " and "three" become adjacent, and the second member turns
    // false to say that bytes are missing.
    EXPECT_EQ(as_text(joined->first), "one three");
    EXPECT_FALSE(joined->second);
    // The counts read as 2 pieces present out of 3 named. Sub-node 0x3F is not in the map at all,
    // which counts as lost, not as an error.
    EXPECT_EQ(subnode_survival(**m, subs, 0x1F), (SubnodeSurvival{SubnodeSurvival::Kind::Partial, 2, 3}));
    EXPECT_EQ(subnode_survival(**m, subs, 0x3F).kind, SubnodeSurvival::Kind::Lost);
  }
}

TEST(SalvagedNode, SurvivalOfRootsAndSubnodeTrees) {
  SyntheticPst f;
  f.add_block(0x40, text_bytes("data"));
  f.add_block(0x86, siblock({{0x1F, 0x8A}, {0x3F, 0x8E}}));  // 0x8E is missing
  f.add_block(0x8A, slblock({{0x1F, 0x40, 0}}));
  f.add_block(0x92, slblock({{0x5F, 0x40, 0}}));
  const auto m = sweep(f);
  // An id that no block answers to still gives one piece, a lost one, so the result differs from a
  // node with no pieces to lose.
  EXPECT_EQ(read_salvaged_node(**m, 0x44, 0).pieces.size(), 1u);
  EXPECT_EQ(read_salvaged_node(**m, 0x44, 0).survival, ItemSurvival::ContentLost);
  EXPECT_EQ(read_salvaged_node(**m, 0x4E, 0).survival, ItemSurvival::ContentLost);  // missing XBLOCK: one lost piece
  EXPECT_EQ(read_salvaged_node(**m, 0, 0).survival, ItemSurvival::ContentLost);
  // The tree at 0x92 is whole, so a node with its data block present stays Complete.
  EXPECT_EQ(read_salvaged_node(**m, 0x40, 0x92).survival, ItemSurvival::Complete);
  // Here the data block is intact, but the tree's second branch is missing. That alone lowers the
  // node to Partial, while the one entry reachable through 0x8A is still delivered.
  const SalvagedNodeData n = read_salvaged_node(**m, 0x40, 0x86);
  EXPECT_EQ(n.survival, ItemSurvival::Partial);
  EXPECT_TRUE(n.subnode_tree_incomplete);
  EXPECT_EQ(n.subnodes.size(), 1u);
}

TEST(SalvagedNode, LoopingTreesEndAndReportThemselvesIncomplete) {
  SyntheticPst f;
  f.add_block(0x40, text_bytes("x"));
  f.add_block(0x82, siblock({{0x1F, 0x82}}));      // a sub-node tree naming itself
  f.add_block(0x86, xblock(2, {0x86, 0x86}));      // an XXBLOCK naming itself
  f.add_block(0x8A, xblock(2, {0x8E}));            // XXBLOCK -> XBLOCK -> data
  f.add_block(0x8E, xblock(1, {0x40, 0x40}));
  const auto m = sweep(f);
  std::map<std::uint32_t, SubnodeRef> subs;
  EXPECT_FALSE(collect_subnode_refs(**m, 0x82, subs));
  std::vector<TreePiece> pieces;
  // Block 0x86 names itself twice, so a walk that kept following it would double at each level: 2,
  // 4, 8 and so on. The test asks for at most four pieces, and whatever comes out must be marked
  // lost.
  collect_tree_pieces(**m, 0x86, pieces);
  for (const TreePiece& p : pieces) EXPECT_TRUE(p.lost);
  EXPECT_LE(pieces.size(), 4u);
  pieces.clear();
  collect_tree_pieces(**m, 0x8A, pieces);
  // The same leaf named twice is legitimate content, not a loop, so both mentions are kept in
  // order.
  EXPECT_EQ(pieces, (std::vector<TreePiece>{{0x40, false}, {0x40, false}}));
  // Both calls add to one set. Sub-node block 0x82 comes from the first call, the chain 0x8A,
  // 0x8E, 0x40 from the second; 0x86 is in neither tree and must stay out.
  std::unordered_set<std::uint64_t> used;
  mark_reachable_blocks(**m, 0x82, used, 12);
  mark_reachable_blocks(**m, 0x8A, used, 12);
  EXPECT_EQ(used, (std::unordered_set<std::uint64_t>{0x82, 0x8A, 0x8E, 0x40}));
}

TEST(SalvagedNode, TreesAreCappedAtTheirPieceLimit) {
  // One XXBLOCK over XBLOCKs of 1021 ids each names more than 32768 leaves.
  SyntheticPst f;
  std::vector<std::uint64_t> leaves(1021);
  // Steps of 4 keep the low two bits clear, as data block ids need. The leaves run from 0x1000 to
  // 0x1000 + 4 * 1020 = 0x1FF0, and no block is made for them.
  for (std::size_t i = 0; i < leaves.size(); ++i) leaves[i] = 0x1000 + 4 * i;
  std::vector<std::uint64_t> xblocks;
  // 32 XBLOCKs would name 32 * 1021 = 32672 leaves, just under the limit; 34 name 34714. Their ids
  // end in binary 10, which marks them as internal blocks.
  for (std::uint64_t i = 0; i < 34; ++i) {
    xblocks.push_back(0x10002 + 4 * i);
    f.add_block(xblocks.back(), xblock(1, leaves));
  }
  f.add_block(0x20002, xblock(2, xblocks));
  const auto m = sweep(f);
  std::vector<TreePiece> pieces;
  collect_tree_pieces(**m, 0x20002, pieces);
  // The extra last piece is the mark that the tree was cut short. The piece before it is not lost
  // although its block does not exist: `lost` speaks of the tree walk, not of whether the leaf can
  // be read.
  ASSERT_EQ(pieces.size(), kMaxTreePieces + 1);
  EXPECT_TRUE(pieces.back().lost);
  EXPECT_FALSE(pieces[kMaxTreePieces - 1].lost);
}

TEST(SalvagedProperties, ValuesByTypeAndTheHeapChecks) {
  Bytes bin{1, 2, 3};
  // Four bytes of UTF-16 and one stray byte make an odd length of 5. The text must come out as
  // "Hi", with the half character dropped.
  Bytes odd = utf16("Hi");
  odd.push_back('!');
  Bytes i64(8);
  put64(i64, 0, 0x1122334455667788ULL);
  const auto pages = property_context({int_prop(0x0001, 0xFFFF, 0x0002), int_prop(0x0E07, 0x12), int_prop(0x0E1B, 1, 0x000B),
                                       time_prop(0x0E06, 1234567), heap_prop(0x0037, 0x001F, odd),
                                       heap_prop(0x3701, 0x0102, bin), heap_prop(0x0020, 0x0014, i64),
                                       heap_prop(0x0E20, 0x0040, Bytes(4)),  // a time shorter than 8 bytes
                                       heap_prop(0x1010, 0x0005, Bytes(8)),  // a floating value: left out
                                       subnode_prop(0x1000, 0x001F, 0x1F), subnode_prop(0x3702, 0x000D, 0x3F),
                                       {0x0070, 0x001F, 0x00400020, {}, 0, {}}});  // HID into a page that is not there
  SyntheticPst f;
  f.add_block(0x40, pages[0]);
  const auto m = sweep(f);
  const auto props = read_salvaged_properties(read_salvaged_node(**m, 0x40, 0));
  ASSERT_TRUE(props);
  // A 16-bit value is sign-extended, so 0xFFFF reads as -1 and not as 65535.
  EXPECT_EQ(props->values.at(0x0001).number, -1);
  EXPECT_EQ(props->values.at(0x0E07).number, 0x12);
  EXPECT_EQ(props->values.at(0x0E1B).kind, SalvageValue::Kind::Bool);
  EXPECT_EQ(props->values.at(0x0E06).kind, SalvageValue::Kind::Time);
  EXPECT_EQ(props->values.at(0x0E06).number, 1234567);
  EXPECT_EQ(props->values.at(0x0037).text, "Hi");
  EXPECT_EQ(props->values.at(0x3701).binary, bin);
  EXPECT_EQ(props->values.at(0x0020).kind, SalvageValue::Kind::Int64);
  EXPECT_EQ(props->values.at(0x0020).number, 0x1122334455667788LL);
  // A value that cannot be used is absent from the map instead of being stored as zero or empty.
  // For 0x0070 the upper half of the HID 0x00400020 asks for page 0x40, while this heap has page 0
  // alone.
  EXPECT_FALSE(props->values.contains(0x0E20));
  EXPECT_FALSE(props->values.contains(0x1010));
  EXPECT_FALSE(props->values.contains(0x0070));
  // Values kept in sub-nodes are not fetched here. The reader records the sub-node id and the
  // type, and a later call such as salvaged_text_value loads the bytes.
  EXPECT_EQ(props->deferred.at(0x1000).nid, 0x1Fu);
  EXPECT_EQ(props->deferred.at(0x3702).prop_type, 0x000D);
  EXPECT_FALSE(props->codepage);
}

TEST(SalvagedProperties, OnlyPropertyContextsAreRead) {
  SyntheticPst f;
  // The contents are a well-formed property; the 0x7C in the last argument is what must make the
  // reader refuse the heap.
  f.add_block(0x40, property_context({int_prop(0x0E07, 1)}, 1, 0x7C)[0]);
  // One byte short of the 12-byte heap header, so there is no header to read. The third node,
  // 0x48, has no block at all.
  f.add_block(0x44, Bytes(11, 0));
  const auto m = sweep(f);
  EXPECT_FALSE(read_salvaged_properties(read_salvaged_node(**m, 0x40, 0)));
  EXPECT_FALSE(read_salvaged_properties(read_salvaged_node(**m, 0x44, 0)));
  EXPECT_FALSE(read_salvaged_properties(read_salvaged_node(**m, 0x48, 0)));
}

TEST(SalvagedProperties, AHeapWhoseSecondPageIsLost) {
  const auto pages = property_context(
      {text_prop(0x0037, "on page zero"), heap_prop(0x0E04, 0x001F, utf16("on page one"), 1)}, 2);
  for (const bool lost : {false, true}) {
    SyntheticPst f;
    f.add_block(0x40, pages[0]);
    if (!lost) f.add_block(0x44, pages[1]);
    // The XBLOCK names both pages in either round. When 0x44 is lost, page 0 must still be read
    // and only the value placed on page 1 disappears.
    f.add_block(0x4A, xblock(1, {0x40, 0x44}));
    const auto m = sweep(f);
    const auto props = read_salvaged_properties(read_salvaged_node(**m, 0x4A, 0));
    ASSERT_TRUE(props);
    EXPECT_EQ(props->values.at(0x0037).text, "on page zero");
    EXPECT_EQ(props->values.contains(0x0E04), !lost);
  }
}

TEST(SalvagedProperties, String8ByTheDeclaredCodePage) {
  const Bytes cyrillic{0xCF, 0xF0, 0xE8};  // "При" in windows-1251, "Ïðè" in windows-1252
  // When both properties are present 0x3FFD wins over 0x3FDE, and with neither the text is taken
  // as windows-1252.
  struct Case {
    std::vector<Prop> extra;
    const char* expected;
  } cases[] = {
      {{int_prop(0x3FFD, 1251)}, "При"},
      {{int_prop(0x3FDE, 1251)}, "При"},
      {{int_prop(0x3FFD, 1251), int_prop(0x3FDE, 1252)}, "При"},
      {{}, "Ïðè"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::vector<Prop> props = c.extra;
    // The same three bytes are stored twice, in the heap as 0x0037 and in sub-node 0x1F as 0x1000,
    // because the two are decoded on different paths that must agree on the code page.
    props.push_back(heap_prop(0x0037, 0x001E, cyrillic));
    props.push_back(subnode_prop(0x1000, 0x001E, 0x1F));
    SyntheticPst f;
    f.add_block(0x40, property_context(props)[0]);
    f.add_block(0x44, cyrillic);
    f.add_block(0x82, slblock({{0x1F, 0x44, 0}}));
    const auto m = sweep(f);
    const SalvagedNodeData node = read_salvaged_node(**m, 0x40, 0x82);
    const auto read = read_salvaged_properties(node);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->values.at(0x0037).text, c.expected);
    const auto body = salvaged_text_value(**m, node.subnodes, *read, 0x1000);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->first, c.expected);
    // True because every piece of the sub-node was present.
    EXPECT_TRUE(body->second);
  }
}

TEST(SalvagedProperties, BthWalksAreBoundedAndSkipLoops) {
  // An index level whose record points at itself, and a B-tree claiming
  // more levels than it has.
  HeapBuilder h;
  // One leaf record: a 2-byte key, then 6 bytes holding the type 0x0003 and the value 7.
  Bytes leaf(8, 0);
  put16(leaf, 0, 0x0E07);
  put16(leaf, 2, 0x0003);
  put32(leaf, 4, 7);
  const std::uint32_t leaf_hid = h.add(leaf);       // 0x20
  // Two index records of 6 bytes, each a 2-byte key and a 4-byte HID. The first leads back to this
  // allocation, the second to the real leaf.
  Bytes index(12, 0);
  put16(index, 0, 0);
  put32(index, 2, 0x60);                             // itself
  put16(index, 6, 0);
  put32(index, 8, leaf_hid);
  // HIDs are handed out in steps of 0x20, so this filler is what puts the index at 0x60, the
  // address already written into it. Adding or removing an allocation above breaks the loop.
  h.add(Bytes{});                                    // 0x40, empty
  h.add(index);                                      // 0x60
  // The B-tree header: its type byte, key size 2, value size 6, 7 index levels, and the root's
  // HID.
  Bytes header(8, 0);
  header[0] = 0xB5;
  header[1] = 2;
  header[2] = 6;
  header[3] = 7;
  put32(header, 4, 0x60);
  h.set_user_root(h.add(header));
  SyntheticPst f;
  f.add_block(0x40, h.pages()[0]);
  const auto m = sweep(f);
  const SalvagedNodeData node = read_salvaged_node(**m, 0x40, 0);
  std::vector<std::pair<Bytes, Bytes>> out;
  // Were the index followed as a leaf, its 12 bytes would yield one false 8-byte record and the
  // count would be 2.
  collect_bth_records(build_salvage_heap(node), 0x60, 1, 2, 6, out);
  ASSERT_EQ(out.size(), 1u);  // the self-reference is not followed again
  EXPECT_TRUE(read_salvaged_properties(node)->values.empty());  // levels 7: never reaches a leaf as such
}

TEST(SalvagedProperties, BthWalksStopAtTheirRecordBudget) {
  // 70 leaves of 1000 records each under one index: 70,000 records named,
  // 65,536 taken.
  SalvageHeap heap;
  Bytes index;
  for (std::size_t page = 0; page < 70; ++page) {
    // A single allocation spans the page, and 8000 bytes at 2 + 6 per record make 1000 records.
    // All carry the same key, so repeated keys count against the budget too.
    heap.push_back(HeapPage{Bytes(8000, 0x11), {0, 8000}});
    Bytes rec(6, 0);
    // The upper 16 bits choose the page and 0x20 its first allocation: page 3 gives 0x00030020.
    put32(rec, 2, static_cast<std::uint32_t>((page << 16) | 0x20));
    index.insert(index.end(), rec.begin(), rec.end());
  }
  heap.push_back(HeapPage{index, {0, static_cast<std::uint16_t>(index.size())}});
  std::vector<std::pair<Bytes, Bytes>> out;
  // The index sits on page 70, right after leaf pages 0 to 69. The budget ends inside a leaf: 65
  // leaves make 65,000 records, which leaves room for 536 more.
  collect_bth_records(heap, (70u << 16) | 0x20, 1, 2, 6, out);
  EXPECT_EQ(out.size(), kMaxBthRecords);
}

// Text is trimmed at both ends, and text that is blank after trimming counts as no text. A value
// of another kind and an absent id, here 4, give the same empty answer.
TEST(SalvagedProperties, TextGetters) {
  SalvagedProperties p;
  p.values[1] = SalvageValue{SalvageValue::Kind::Text, 0, "  padded \n", {}};
  p.values[2] = SalvageValue{SalvageValue::Kind::Text, 0, " \t ", {}};
  p.values[3] = SalvageValue{SalvageValue::Kind::Int, 5, "", {}};
  EXPECT_EQ(salvaged_text(p, 1), "padded");
  EXPECT_FALSE(salvaged_text(p, 2));
  EXPECT_FALSE(salvaged_text(p, 3));
  EXPECT_FALSE(salvaged_text(p, 4));
}

}  // namespace
}  // namespace halvoren::salvage
