/*
 * Builds single blocks and small whole images in memory, damages some of them, and checks that the
 * readers return the right bytes or the exact error kind with the value it carries. The block
 * tests place one allocation at offset 0 and pair it with a hand-made tree entry, so entry and
 * trailer can be made to disagree. The tree and sub-node tests mostly let ImageBuilder lay out a
 * full file, open it from a MemoryStream and read by block id. Where a test changes bytes that the
 * CRC covers but aims at a later check, it recomputes the CRC first, or the CRC error would come
 * up instead.
 */
#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "pst/ndb/tests/image_builder.hpp"

namespace halvoren::ndb {
namespace {

using testing::Bytes;
using testing::ImageBuilder;
const Layout& U = kUnicodeLayout;
const Layout& A = kAnsiLayout;

// The ASSERT guards the two dereferences below it. It leaves just this helper, so after a failure
// here the calling test still runs on.
void expect_ndb(const IoError& e, NdbErrorKind kind, std::uint64_t value) {
  ASSERT_NE(e.ndb_error(), nullptr) << e.debug();
  EXPECT_EQ(e.ndb_error()->kind, kind) << e.message();
  EXPECT_EQ(e.ndb_error()->value, value) << e.message();
}

// The counter is one byte wide and wraps after 255, so pattern(700, 1) repeats every 256 bytes.
// Neighbouring blocks get different start values so that swapped or shifted blocks show up in a
// comparison.
Bytes pattern(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}

// Reads a block placed at offset 0 of a small image.
IoResult<Block> read_at_zero(const Layout& l, const Bytes& allocation, std::uint64_t bid, std::uint16_t cb,
                             NdbCryptMethod crypt = NdbCryptMethod::None) {
  // The stream holds its own copy of the bytes, so a caller can go on changing its allocation
  // between reads.
  MemoryStream s(allocation);
  // The bid and cb come from the caller and not from the allocation; that is how the tests make
  // the entry contradict the trailer.
  BlockBTreeEntry e{BlockRef{bid, 0}, cb, 1, 0};
  return read_block(l, s, crypt, e);
}

// Gives null when opening fails, so callers must ASSERT the result before using it. EXPECT is used
// because ASSERT cannot return from a function that has a value to return.
std::shared_ptr<PstFile> open(ImageBuilder& b) {
  auto f = open_unicode_pst_file(std::make_unique<MemoryStream>(b.finish()));
  EXPECT_TRUE(f) << f.error().message();
  return f ? *f : nullptr;
}

// Data plus trailer is rounded up to a multiple of 64, with the trailer at the very end. For 100
// bytes, Unicode gives 100 + 16 = 116, so 128 with the trailer at 112; ANSI gives 100 + 12 = 112,
// also 128, with the trailer at 116.
TEST(Blocks, AllocationSizeAndTrailerPosition) {
  EXPECT_EQ(block_allocation_size(100), 128);
  EXPECT_EQ(block_allocation_size(8192), 8192);
  const Bytes u = testing::data_block(U, 0x40, pattern(100));
  ASSERT_EQ(u.size(), 128u);
  EXPECT_EQ(le16(&u[112]), 100);  // Unicode trailer at 112
  const Bytes a = testing::data_block(A, 0x40, pattern(100));
  ASSERT_EQ(a.size(), 128u);
  EXPECT_EQ(le16(&a[116]), 100);  // ANSI trailer at 116
  for (const auto* l : {&U, &A}) {
    auto b = read_at_zero(*l, l == &U ? u : a, 0x40, 100);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(std::get<DataBlock>(*b).data, pattern(100));
  }
}

// The size is checked against the layout's limit, against the file's end and against the trailer.
// The limit is what an 8192-byte allocation leaves beside the trailer: 8176 for Unicode and 8180
// for ANSI, so 8177 and 8181 are the first sizes refused.
TEST(Blocks, SizeChecks) {
  Bytes u = testing::data_block(U, 0x40, pattern(100));
  // The trailer says 99 while the entry says 100.
  put16(&u[112], 99);
  // No new CRC is needed, as the CRC covers the 100 data bytes and not the trailer. The error
  // carries the trailer's 99, not the entry's 100.
  auto b = read_at_zero(U, u, 0x40, 100);
  ASSERT_FALSE(b);
  expect_ndb(b.error(), NdbErrorKind::InvalidBlockSize, 99);
  // Entry sizes above the limit are refused before anything is read.
  auto big = read_at_zero(U, Bytes(9000, 0), 0x40, 8177);
  // The 9000-byte buffer would hold the 8256 bytes that such a block would take, so a short read
  // cannot be what makes this fail.
  ASSERT_FALSE(big);
  expect_ndb(big.error(), NdbErrorKind::InvalidBlockSize, 8177);
  const Bytes max = testing::data_block(U, 0x40, pattern(8176));
  EXPECT_EQ(max.size(), 8192u);
  EXPECT_TRUE(read_at_zero(U, max, 0x40, 8176));
  auto ansi_big = read_at_zero(A, Bytes(9000, 0), 0x40, 8181);
  ASSERT_FALSE(ansi_big);
  expect_ndb(ansi_big.error(), NdbErrorKind::InvalidBlockSize, 8181);
  // An allocation past the end of the file is the end-of-data error.
  auto eof = read_at_zero(U, Bytes(64, 0), 0x40, 100);
  // A cb of 100 needs 128 bytes and the image has 64.
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind(), IoErrorKind::UnexpectedEof);
}

// The CRC error reports the value computed from the damaged bytes, and the id error reports the
// trailer's bid, not the entry's.
TEST(Blocks, CrcAndTrailerId) {
  Bytes u = testing::data_block(U, 0x40, pattern(100));
  u[5] ^= 0xFF;
  auto b = read_at_zero(U, u, 0x40, 100);
  ASSERT_FALSE(b);
  // The sum runs over the 100 data bytes alone; the padding up to the trailer is left out.
  expect_ndb(b.error(), NdbErrorKind::InvalidBlockCrc, compute_pst_crc(0, std::span(u.data(), 100)));
  // A data block whose trailer bid has bit 1 set.
  const Bytes marked = testing::data_block(U, 0x42, pattern(100));
  auto m = read_at_zero(U, marked, 0x40, 100, NdbCryptMethod::Permute);
  ASSERT_FALSE(m);
  expect_ndb(m.error(), NdbErrorKind::InvalidUnicodeBlockTrailerId, 0x42);
  // ANSI reports the same mismatch under an error kind of its own.
  auto ma = read_at_zero(A, testing::data_block(A, 0x42, pattern(10)), 0x40, 10);
  ASSERT_FALSE(ma);
  expect_ndb(ma.error(), NdbErrorKind::InvalidAnsiBlockTrailerId, 0x42);
}

TEST(Blocks, DecodingByTheFileEncoding) {
  // Permute: the CRC covers the stored (encoded) bytes.
  const Bytes p = testing::data_block(U, 0x40, pattern(100), NdbCryptMethod::Permute);
  // Makes sure that the builder really encoded the data; otherwise the decode below would prove
  // nothing.
  EXPECT_NE(Bytes(p.begin(), p.begin() + 100), pattern(100));
  auto pb = read_at_zero(U, p, 0x40, 100, NdbCryptMethod::Permute);
  ASSERT_TRUE(pb) << pb.error().message();
  EXPECT_EQ(std::get<DataBlock>(*pb).data, pattern(100));
  // Cyclic: the key is the trailer bid's low 32 bits with bits 0 and 1 cleared.
  Bytes stored = pattern(64);
  // The low 32 bits of 0x100000005 are 5, and clearing bits 0 and 1 leaves 4.
  cyclic_encode(stored, 0x00000004);
  Bytes c = testing::data_block(U, 0x100000005, stored);  // stored as given
  // The entry's bid differs from the trailer's in bit 0, and the block is still accepted.
  auto cb = read_at_zero(U, c, 0x100000004, 64, NdbCryptMethod::Cyclic);
  ASSERT_TRUE(cb) << cb.error().message();
  EXPECT_EQ(std::get<DataBlock>(*cb).data, pattern(64));
}

// An internal block must have room for the entries it claims: cb less the 8-byte header, at 8
// bytes for each Unicode id. With cb 32 that is 24 bytes, enough for three ids, while four would
// need 32.
TEST(Blocks, InternalBlockEntryCount) {
  // cEnt 3 and cb 32: 24 <= 24 passes.
  const Bytes x3 = testing::internal_block(U, 0x42, 1, {0x40, 0x44, 0x48});
  auto ok = read_at_zero(U, x3, 0x42, 32);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(std::get<InternalBlock>(*ok).children, (std::vector<std::uint64_t>{0x40, 0x44, 0x48}));
  // cEnt 4 with the same cb fails.
  Bytes x4 = x3;
  put16(&x4[2], 4);
  // The count lies in the bytes the CRC covers, so the CRC is redone to let the read get as far as
  // the count check.
  testing::fix_block_crc(U, x4);
  auto bad = read_at_zero(U, x4, 0x42, 32);
  ASSERT_FALSE(bad);
  expect_ndb(bad.error(), NdbErrorKind::InvalidInternalBlockEntryCount, 4);
  // btype, too-small cb, level above 8.
  Bytes t = x3;
  t[0] = 0x03;
  // The CRC is left stale here and the type error still comes first, so the type is checked ahead
  // of the CRC.
  expect_ndb(read_at_zero(U, t, 0x42, 32).error(), NdbErrorKind::InvalidInternalBlockType, 3);
  // The value is the entry's 4 and not the trailer's 32: a cb below the header size is refused
  // before the trailer is compared.
  expect_ndb(read_at_zero(U, x3, 0x42, 4).error(), NdbErrorKind::InvalidBlockSize, 4);
  Bytes deep = x3;
  deep[1] = 9;
  testing::fix_block_crc(U, deep);
  expect_ndb(read_at_zero(U, deep, 0x42, 32).error(), NdbErrorKind::InvalidInternalBlockLevel, 9);
}

// The entry's cb decides where the trailer is looked for, and the entry count may be smaller than
// cb allows.
TEST(Blocks, InternalTrailerIsWhereTheSizeSaysAndMustAgree) {
  // A block whose cb is larger than its entries need: the trailer is still
  // at the end of the allocation.
  Bytes b = testing::internal_block(U, 0x42, 1, {0x40, 0x44, 0x48, 0x4C});  // cb 40
  put16(&b[2], 3);  // only three entries used
  testing::fix_block_crc(U, b);
  auto ok = read_at_zero(U, b, 0x42, 40);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(std::get<InternalBlock>(*ok).children.size(), 3u);
  // The trailer's cb must equal the entry's cb.
  auto bad = read_at_zero(U, b, 0x42, 32);
  ASSERT_FALSE(bad);
  expect_ndb(bad.error(), NdbErrorKind::InvalidBlockSize, 40);
  // And its bid must carry bit 1.
  Bytes nb = testing::internal_block(U, 0x40, 1, {0x44});
  // The entry's bid 0x42 makes this an internal read, while the trailer holds 0x40 with bit 1
  // clear.
  auto id = read_at_zero(U, nb, 0x42, 16);
  ASSERT_FALSE(id);
  expect_ndb(id.error(), NdbErrorKind::InvalidUnicodeBlockTrailerId, 0x40);
}

// Reads a two-block tree first through the separate page, entry and tree functions on the locked
// stream, then through the file's own methods, and expects the same 1300 bytes from both.
TEST(DataTrees, StreamsAcrossBlocks) {
  ImageBuilder b(PstFormat::Unicode, NdbCryptMethod::Permute);
  b.add_data_block(0x40, pattern(700, 1));
  b.add_data_block(0x44, pattern(600, 2));
  // The tree's total is 700 + 600 = 1300 bytes, and the block's cb is the 8-byte header plus two
  // 8-byte ids.
  b.add_block(0x46, testing::internal_block(U, 0x46, 1, {0x40, 0x44}, 1300), 24);
  b.add_node(0x21, 0x46);
  auto f = open(b);
  ASSERT_TRUE(f);
  auto node = f->find_node(NodeId{0x21});
  ASSERT_TRUE(node);

  // The guard gives direct use of the file's stream. It is dropped further down, before the file's
  // own read calls.
  auto guard = f->lock_stream();
  ASSERT_TRUE(guard);
  ByteStream& s = guard->stream();
  auto root = read_unicode_bbt_page(s, f->block_btree_root());
  ASSERT_TRUE(root);
  // The same page cache serves the entry lookup and the tree reader.
  PageCache pages;
  BlockCache blocks;
  auto entry = find_unicode_bbt_entry(*root, s, 0x46, pages);
  ASSERT_TRUE(entry);
  auto top = read_unicode_block(s, f->crypt_method(), *entry);
  ASSERT_TRUE(top);
  auto reader = read_unicode_data_tree(*top, s, f->crypt_method(), *root, pages, blocks);
  ASSERT_TRUE(reader) << reader.error().message();
  // With 1000 bytes the first read takes the 700 of one block and 300 of the next, so it has to
  // cross the boundary within one call. The second read gets the 300 left, and a third gives 0 for
  // the end of data, not an error.
  std::vector<std::uint8_t> buf(1000);
  auto n = reader->read(buf);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1000u);
  Bytes expected = pattern(700, 1);
  const Bytes second = pattern(600, 2);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), expected.begin()));
  auto rest = reader->read(buf);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 300u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 300, expected.begin() + 1000));
  EXPECT_EQ(*reader->read(buf), 0u);
  guard = std::unexpected(IoError());  // release the stream

  auto joined = f->read_data(0x46);
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(*joined, expected);
  auto list = f->read_data_blocks(0x46);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].data, second);
  EXPECT_FALSE(f->read_data(0x46, 1000));  // above the caller's limit
}

// The one-buffer read gives what the block list gives, joined, and the same
// error, located alike: over runs of blocks that lie back to back (a
// block's largest size, one byte, sizes off the 64-byte steps), a run
// broken by a block stored elsewhere, both tree levels, every encoding.
TEST(DataTrees, JoinedReadEqualsTheBlockListForEveryEncodingAndDamage) {
  // One way to spoil an image. apply works on the finished bytes and uses the builder to find
  // where a block lies; limit is for the case that leaves the bytes intact and asks for too much.
  struct Damage {
    const char* name;
    std::function<void(Bytes& image, const ImageBuilder& b)> apply;
    std::size_t limit = kDefaultDataLimit;
  };
  // Looks up where the builder stored a block. The bids asked for are all added below, so the
  // empty entry is not expected to be used.
  auto block_at = [](const ImageBuilder& b, std::uint64_t bid) {
    for (const auto& e : b.blocks)
      if (e.bref.bid == bid) return e;
    return BlockBTreeEntry{};
  };
  // The last case allows 700 + 8176 + 10 = 8886 bytes. In the Unicode layout the first three
  // blocks come to 8877, and the 63 bytes of 0x4C then go over; ANSI, with its 8180-byte block,
  // crosses at the same place.
  const std::vector<Damage> damages = {
      {"intact", [](Bytes&, const ImageBuilder&) {}},
      {"crc in the middle of a run", [&](Bytes& image, const ImageBuilder& b) { image[block_at(b, 0x48).bref.ib] ^= 1; }},
      {"trailer cb of the run's last block",
       [&](Bytes& image, const ImageBuilder& b) {
         const auto e = block_at(b, 0x4C);
         const std::size_t trailer = b.layout().block_trailer_size;
         // Finds the trailer from the allocation size. For cb 63 in Unicode, 63 + 16 = 79 rounds
         // up to 128, so the trailer is at 112. Its first byte is the low byte of cb, and the
         // flipped bit turns 63 into 47.
         image[e.bref.ib + ((e.cb + trailer + 63) / 64 * 64) - trailer] ^= 0x10;
       }},
      {"file ends inside a run",
       [&](Bytes& image, const ImageBuilder& b) { image.resize(block_at(b, 0x44).bref.ib + 100); }},
      {"limit reached inside a run", [](Bytes&, const ImageBuilder&) {}, 700 + 8176 + 10},
  };
  for (const PstFormat format : {PstFormat::Unicode, PstFormat::Ansi})
    for (const NdbCryptMethod crypt : {NdbCryptMethod::None, NdbCryptMethod::Permute, NdbCryptMethod::Cyclic})
      for (const auto& damage : damages) {
        SCOPED_TRACE(::testing::Message() << (format == PstFormat::Ansi ? "ansi " : "unicode ") << int(crypt) << " "
                                          << damage.name);
        ImageBuilder b(format, crypt);
        const Layout& l = b.layout();
        // The largest block depends on the layout, so the sizes and totals below are worked out
        // from it and not written as fixed numbers.
        const std::size_t largest = l.max_block_cb;
        b.add_data_block(0x40, pattern(700, 1));
        b.add_data_block(0x44, pattern(largest, 2));
        b.add_data_block(0x48, pattern(1, 3));
        b.add_data_block(0x54, pattern(65, 4));  // between, but named later
        b.add_data_block(0x4C, pattern(63, 5));
        b.add_data_block(0x50, pattern(500, 6));
        b.add_data_block(0x58, pattern(129, 7));
        b.add_data_block(0x5C, pattern(8000, 8));
        // The order of the data in the tree. 0x54 comes last here although it was added between
        // 0x48 and 0x4C, so file order and tree order differ.
        const std::vector<std::uint64_t> first = {0x40, 0x44, 0x48, 0x4C, 0x50, 0x54};
        b.add_block(0x62, testing::internal_block(l, 0x62, 1, first, 700 + largest + 1 + 63 + 500 + 65),
                    static_cast<std::uint16_t>(8 + first.size() * l.id_size));
        b.add_block(0x6A, testing::internal_block(l, 0x6A, 1, {0x58, 0x5C}, 8129),
                    static_cast<std::uint16_t>(8 + 2 * l.id_size));
        b.add_block(0x66, testing::internal_block(l, 0x66, 2, {0x62, 0x6A}, 700 + largest + 1 + 63 + 500 + 65 + 8129),
                    static_cast<std::uint16_t>(8 + 2 * l.id_size));
        // The damage goes into the finished image, after the CRCs and the trees have been written,
        // so nothing is recomputed to match it.
        Bytes image = b.finish();
        damage.apply(image, b);
        auto opened = format == PstFormat::Ansi ? open_ansi_pst_file(std::make_unique<MemoryStream>(image))
                                                : open_unicode_pst_file(std::make_unique<MemoryStream>(image));
        ASSERT_TRUE(opened) << opened.error().message();
        PstFile& f = **opened;
        // A one-level tree, a two-level tree over it and a plain data block with no tree at all.
        for (const std::uint64_t bid : {std::uint64_t{0x62}, std::uint64_t{0x66}, std::uint64_t{0x44}}) {
          SCOPED_TRACE(bid);
          auto list = f.read_data_blocks(bid, damage.limit);
          auto joined = f.read_data_joined(bid, damage.limit);
          // 0x44 is left out because most of the damages do not touch it: it fails when the file
          // is cut 100 bytes into it, but reads well in the other cases.
          if (std::string(damage.name) != "intact" && bid != 0x44) {
            EXPECT_FALSE(list);
          }
          // The message takes the error from whichever side failed, as the other side has none to
          // show.
          ASSERT_EQ(list.has_value(), joined.has_value()) << (list ? joined.error() : list.error()).debug();
          if (!list) {
            EXPECT_EQ(joined.error().debug(), list.error().debug());
            EXPECT_EQ(joined.error().message(), list.error().message());
            // Asserted before the location is dereferenced below, so that both sides are known to
            // have one or neither.
            ASSERT_EQ(joined.error().location().has_value(), list.error().location().has_value());
            if (list.error().location()) {
              EXPECT_EQ(joined.error().location()->structure, list.error().location()->structure);
              EXPECT_EQ(joined.error().location()->offset, list.error().location()->offset);
            }
            continue;
          }
          // The block list, joined in order, is the reference for both the one-buffer read and the
          // streamed read.
          Bytes expected;
          for (const auto& block : *list) expected.insert(expected.end(), block.data.begin(), block.data.end());
          EXPECT_EQ(*joined, expected);
          auto streamed = f.read_data(bid, damage.limit);
          ASSERT_TRUE(streamed) << streamed.error().debug();
          EXPECT_EQ(*streamed, expected);
        }
        // The comparisons above would also pass if the readers all returned the same wrong bytes.
        // This one builds the data from the patterns in tree order, with the 65 bytes of 0x54
        // after the 500 of 0x50.
        if (std::string(damage.name) == "intact") {
          Bytes whole = pattern(700, 1);
          for (const auto& [n, start] : std::vector<std::pair<std::size_t, std::uint8_t>>{
                   {largest, 2}, {1, 3}, {63, 5}, {500, 6}, {65, 4}, {129, 7}, {8000, 8}}) {
            const Bytes part = pattern(n, start);
            whole.insert(whole.end(), part.begin(), part.end());
          }
          EXPECT_EQ(*f.read_data_joined(0x66), whole);
        }
      }
}

// A child tree block must have a lower level than its parent, and a tree block may be reached just
// once in a read. 0x42 breaks the first rule with level 2 under level 2; 0x4A breaks the second
// while its levels go down properly from 2 to 1.
TEST(DataTrees, LevelsAndRepeatsAreRefused) {
  ImageBuilder b(PstFormat::Unicode);
  b.add_data_block(0x40, pattern(10));
  b.add_block(0x42, testing::internal_block(U, 0x42, 2, {0x46}), 16);
  b.add_block(0x46, testing::internal_block(U, 0x46, 2, {0x40}), 16);  // XXBLOCK under XXBLOCK
  b.add_block(0x4A, testing::internal_block(U, 0x4A, 2, {0x4E, 0x4E}), 24);
  b.add_block(0x4E, testing::internal_block(U, 0x4E, 1, {0x40}), 16);  // reached twice
  b.add_block(0x52, testing::internal_block(U, 0x52, 0, {0x40}), 16);  // level 0 with a data child
  auto f = open(b);
  ASSERT_TRUE(f);
  for (bool eager : {true, false}) {
    SCOPED_TRACE(eager ? "eager" : "stream");
    // Use this with bids that must fail: error() requires a result that holds no value.
    auto read = [&](std::uint64_t bid) -> IoError {
      if (eager) return f->read_data_blocks(bid).error();
      return f->read_data(bid).error();
    };
    const IoError nested = read(0x42);
    expect_ndb(nested, NdbErrorKind::NonDescendingTreeLevel, 2);
    EXPECT_EQ(nested.ndb_error()->value2, 2u);
    expect_ndb(read(0x4A), NdbErrorKind::InvalidInternalBlockData, 0);
  }
  // Level 0 has no lower level for a child, so even a data block under it is refused. This is
  // checked for the block list and, below, for the joined read.
  const IoError flat = f->read_data_blocks(0x52).error();
  expect_ndb(flat, NdbErrorKind::NonDescendingTreeLevel, 0);
  // The one-buffer read refuses each alike.
  for (const std::uint64_t bid : {0x42, 0x4A, 0x52})
    EXPECT_EQ(f->read_data_joined(bid).error().debug(), f->read_data_blocks(bid).error().debug()) << bid;
}

// Unlike tree blocks, a data block may be named again, but each mention counts towards the limit.
// The file stores 8000 bytes once and the tree asks for 8,000,000; with a limit of 1,048,576, 131
// copies fit and the next goes over.
TEST(DataTrees, RepeatedDataBlocksAreHeldWithinTheLimit) {
  // One XBLOCK naming the same 8 KB block 1000 times.
  ImageBuilder b(PstFormat::Unicode);
  b.add_data_block(0x40, Bytes(8000, 0x5A));
  b.add_block(0x42, testing::internal_block(U, 0x42, 1, std::vector<std::uint64_t>(1000, 0x40)), 8 + 8000);
  auto f = open(b);
  ASSERT_TRUE(f);
  auto eager = f->read_data_blocks(0x42, 1 << 20);
  ASSERT_FALSE(eager);
  EXPECT_EQ(eager.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(eager.error().message(), "node data exceeds 1048576 bytes");
  EXPECT_FALSE(f->read_data(0x42, 1 << 20));
  auto joined = f->read_data_joined(0x42, 1 << 20);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(), "node data exceeds 1048576 bytes");
  // The limit is inclusive: a total exactly equal to it is accepted.
  auto fits = f->read_data_blocks(0x42, 8000 * 1000);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->size(), 1000u);
  auto fits_joined = f->read_data_joined(0x42, 8000 * 1000);
  ASSERT_TRUE(fits_joined) << fits_joined.error().message();
  EXPECT_EQ(*fits_joined, Bytes(8000 * 1000, 0x5A));
}

// Covers a leaf level and an index level above it. A Unicode leaf entry takes 24 bytes and an
// index entry 16, after an 8-byte header, which gives the sizes passed with each block.
TEST(SubNodes, FindAndList) {
  ImageBuilder b(PstFormat::Unicode);
  b.add_block(0x62, testing::sl_block(U, 0x62, {{0x8025, 0x40, 0}, {0x8045, 0x44, 1}}), 8 + 48);
  b.add_block(0x66, testing::sl_block(U, 0x66, {{0x9025, 0x48, 0x62}}), 8 + 24);
  b.add_block(0x6A, testing::si_block(U, 0x6A, 1, {{0x8025, 0x62}, {0x9025, 0x66}}), 8 + 32);
  // An index holding just its header is valid and lists as empty, not as an error.
  b.add_block(0x6E, testing::si_block(U, 0x6E, 1, {}), 8);
  auto f = open(b);
  ASSERT_TRUE(f);
  auto all = f->read_sub_nodes(0x6A);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].nid, 0x8025u);
  EXPECT_FALSE((*all)[1].bid_sub);  // bidSub 1: no sub-node tree
  // The nested tree 0x62 is reported but not followed, which is why the listing stays at three
  // entries.
  EXPECT_EQ((*all)[2].bid_sub, std::optional<std::uint64_t>(0x62));
  auto one = f->find_sub_node(0x6A, NodeId{0x9025});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->bid_data, 0x48u);
  // 0x21 sorts before the first index key, 0x8025, so no leaf can hold it. 0x8030 below falls
  // within the range of leaf 0x62, between its two ids. Both give the same error, carrying the id
  // asked for.
  auto low = f->find_sub_node(0x6A, NodeId{0x21});
  ASSERT_FALSE(low);
  expect_ndb(low.error(), NdbErrorKind::SubNodeNotFound, 0x21);
  auto gap = f->find_sub_node(0x6A, NodeId{0x8030});
  ASSERT_FALSE(gap);
  expect_ndb(gap.error(), NdbErrorKind::SubNodeNotFound, 0x8030);
  auto empty = f->read_sub_nodes(0x6E);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The first child of 0x6A is a good leaf, yet the caller gets the error and no partial list. The
// second child, 0x66, has level 1 like its parent, and both levels are in the error.
TEST(SubNodes, LevelRuleReturnsTheErrorAlone) {
  ImageBuilder b(PstFormat::Unicode);
  b.add_block(0x62, testing::sl_block(U, 0x62, {{0x8025, 0x40, 0}}), 8 + 24);
  b.add_block(0x66, testing::si_block(U, 0x66, 1, {{0x9000, 0x62}}), 8 + 16);
  b.add_block(0x6A, testing::si_block(U, 0x6A, 1, {{0x8025, 0x62}, {0x9025, 0x66}}), 8 + 32);
  // The levels go down properly from 2 to 1 here, so the repeat of 0x72 is the one thing to
  // refuse.
  b.add_block(0x6E, testing::si_block(U, 0x6E, 2, {{0x1, 0x72}, {0x2, 0x72}}), 8 + 32);
  b.add_block(0x72, testing::si_block(U, 0x72, 1, {{0x1, 0x62}}), 8 + 16);
  auto f = open(b);
  ASSERT_TRUE(f);
  auto r = f->read_sub_nodes(0x6A);
  ASSERT_FALSE(r);
  expect_ndb(r.error(), NdbErrorKind::NonDescendingTreeLevel, 1);
  EXPECT_EQ(r.error().ndb_error()->value2, 1u);
  // A block reached twice within one listing.
  auto twice = f->read_sub_nodes(0x6E);
  ASSERT_FALSE(twice);
  expect_ndb(twice.error(), NdbErrorKind::InvalidInternalBlockData, 0);
}

TEST(SubNodes, BlockChecks) {
  Bytes sl = testing::sl_block(U, 0x62, {{0x8025, 0x40, 0}});
  MemoryStream s(sl);
  // This entry serves the damaged copies too: they keep the same offset, bid and cb of 32, which
  // is the 8-byte header and one 24-byte entry.
  BlockBTreeEntry e{BlockRef{0x62, 0}, 32, 1, 0};
  EXPECT_TRUE(read_unicode_sub_node_block(s, e));
  Bytes pad = sl;
  // The header's bytes after the count are padding in the Unicode layout and must be zero.
  pad[4] = 1;
  testing::fix_block_crc(U, pad);
  MemoryStream ps(pad);
  expect_ndb(read_unicode_sub_node_block(ps, e).error(), NdbErrorKind::InvalidSubNodeBlockPadding, 1);
  Bytes cnt = sl;
  // Two entries would need 48 bytes where cb leaves 24.
  put16(&cnt[2], 2);
  testing::fix_block_crc(U, cnt);
  MemoryStream cs(cnt);
  expect_ndb(read_unicode_sub_node_block(cs, e).error(), NdbErrorKind::InvalidInternalBlockEntryCount, 2);
  Bytes type = sl;
  type[0] = 1;
  // As with internal data blocks, the type is refused before the CRC is looked at, so the CRC is
  // not redone.
  MemoryStream ts(type);
  expect_ndb(read_unicode_sub_node_block(ts, e).error(), NdbErrorKind::InvalidInternalBlockType, 1);
  // ANSI layout.
  Bytes asl = testing::sl_block(A, 0x62, {{0x8025, 0x40, 0x43}});
  MemoryStream as(asl);
  // One ANSI entry with its header takes 16 bytes, against 32 in Unicode. The sub-node bid 0x43 is
  // odd and is returned as stored.
  auto ab = read_ansi_sub_node_block(as, BlockBTreeEntry{BlockRef{0x62, 0}, 16, 1, 0});
  ASSERT_TRUE(ab) << ab.error().message();
  EXPECT_EQ(ab->entries[0].bid_sub, std::optional<std::uint64_t>(0x43));
}

}  // namespace
}  // namespace halvoren::ndb
