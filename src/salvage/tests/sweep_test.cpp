// Header diagnosis and the sweep of index pages and data blocks, on files
// made byte by byte.
#include <atomic>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/salvage/header_diagnosis.hpp"
#include "src/salvage/job.hpp"
#include "src/salvage/sweep.hpp"
#include "src/salvage/tests/synthetic_pst.hpp"

namespace halvoren::salvage {
namespace {

using namespace halvoren::salvage::testing;
using halvoren::testing::TempDir;
using halvoren::testing::write_file_bytes;

// The least that passes for a header: the two magics and the version, with zeros elsewhere. A test
// sets further fields itself. The size must be at least 12 so that the version fits.
Bytes header(std::uint16_t wver, std::size_t size) {
  Bytes b(size, 0);
  put32(b, 0, 0x4E444221);
  put16(b, 8, 0x4D53);
  put16(b, 10, wver);
  return b;
}

TEST(HeaderDiagnosis, EveryVersionButAnsiIsUnicode) {
  TempDir dir;
  for (const std::uint16_t wver : {23, 36, 0, 0x1234, 0xFFFF}) {
    SCOPED_TRACE(wver);
    write_file_bytes(dir / "h.pst", header(wver, 600));
    const auto d = diagnose_pst_header(dir / "h.pst");
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->is_unicode);
    EXPECT_TRUE(is_salvage_candidate(d));
  }
  // For versions 14 and 15 the bytes at 184 and 513 are set on purpose. The result must still
  // equal a default diagnosis with the disk size filled in, since these offsets belong to the
  // Unicode layout.
  for (const std::uint16_t wver : {14, 15}) {
    Bytes b = header(wver, 600);
    put64(b, 184, 99);
    b[513] = 1;
    write_file_bytes(dir / "a.pst", b);
    const auto d = diagnose_pst_header(dir / "a.pst");
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (HeaderDiagnosis{.disk_size = 600}));
    EXPECT_FALSE(is_salvage_candidate(d));
  }
}

TEST(HeaderDiagnosis, ShortFilesWrongMagicsAndMissingFiles) {
  TempDir dir;
  // Twenty bytes reach past the version but not to the later fields, which keep their defaults. At
  // 15 bytes there is no diagnosis at all.
  write_file_bytes(dir / "20.pst", header(23, 20));
  const auto d = diagnose_pst_header(dir / "20.pst");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (HeaderDiagnosis{.disk_size = 20, .is_unicode = true}));

  write_file_bytes(dir / "15.pst", header(23, 15));
  EXPECT_FALSE(diagnose_pst_header(dir / "15.pst"));
  Bytes ost = header(23, 600);
  // The magic of an OST file, which must be turned down although the rest of the header is right.
  put16(ost, 8, 0x4F53);
  write_file_bytes(dir / "ost.pst", ost);
  EXPECT_FALSE(diagnose_pst_header(dir / "ost.pst"));
  Bytes bad = header(23, 600);
  bad[0] = 'X';
  write_file_bytes(dir / "bad.pst", bad);
  EXPECT_FALSE(diagnose_pst_header(dir / "bad.pst"));
  EXPECT_FALSE(diagnose_pst_header(dir / "missing.pst"));
  EXPECT_FALSE(diagnose_pst_header(dir.path()));
}

TEST(HeaderDiagnosis, RootsInAndOutOfTheFileAndTruncation) {
  TempDir dir;
  const std::uint64_t size = 4096;
  // A root page of 512 bytes has to lie wholly after the first 512 bytes and before the end. With
  // 4096 bytes the last good offset is 3584, and 3585 is one too far. UINT64_MAX - 100 would wrap
  // to 411 if 512 were added to it, so a careless sum would let it through.
  struct Case {
    std::uint64_t offset;
    bool in_file;
  } cases[] = {{0, false}, {511, false}, {512, true}, {size - 512, true}, {size - 511, false},
               {UINT64_MAX - 100, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    Bytes b = header(23, size);
    put64(b, 224, c.offset);
    put64(b, 240, c.offset);
    // The header claims 1 MiB while the file has 4096 bytes, which is what makes `truncated` true
    // in every case.
    put64(b, 184, 1 << 20);
    put64(b, 516, 0x4242);
    b[513] = 2;
    put32(b, 4, 0xDEADBEEF);  // a header CRC that is wrong changes nothing
    write_file_bytes(dir / "r.pst", b);
    const auto d = diagnose_pst_header(dir / "r.pst");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->nbt_in_file, c.in_file);
    EXPECT_EQ(d->bbt_in_file, c.in_file);
    EXPECT_TRUE(d->truncated);
    EXPECT_EQ(d->ib_file_eof, 1u << 20);
    EXPECT_EQ(d->next_block_id, 0x4242u);
    EXPECT_EQ(d->crypt_method, 2);
    EXPECT_EQ(d->disk_size, size);
    EXPECT_EQ(salvage_candidate_detail(*d), fmt::format("ib_file_eof=1048576 disk=4096 truncated=true nbt_in_file={0} "
                                                        "bbt_in_file={0}",
                                                        c.in_file));
  }
}

TEST(Sweep, NotACandidateAndReadErrors) {
  TempDir dir;
  write_file_bytes(dir / "ansi.pst", header(14, 4096));
  EXPECT_TRUE(std::holds_alternative<NotCandidate>(sweep_damaged_pst(dir / "ansi.pst", nullptr, {})));
  // A file that cannot be read is reported as an error with the system's text, so it is not
  // mistaken for one that is no candidate.
  const auto missing = sweep_damaged_pst(dir / "gone.pst", nullptr, {});
  ASSERT_TRUE(std::holds_alternative<SweepIoError>(missing));
  EXPECT_EQ(std::get<SweepIoError>(missing).text, "No such file or directory");
}

// The first number of each page is its own block id, which decides its age. The order in the file
// is old, newest, middle, old, so neither "last wins" nor "first wins" would pass.
TEST(Sweep, NewerLeafPageWinsAndFirstOfEqualPagesStays) {
  SyntheticPst f;
  f.add_nbt_leaf(0x100, {{0x21, 0x10, 0, 0}, {0x42, 0x14, 0, 0x22}});
  f.add_nbt_leaf(0x300, {{0x21, 0x30, 0, 0}});                      // newer page: wins
  f.add_nbt_leaf(0x200, {{0x21, 0x20, 0, 0}});                      // older than the winner
  f.add_nbt_leaf(0x100, {{0x42, 0x18, 0, 0x22}, {0x1'0000'0000ULL, 8, 0, 0}, {0, 4, 0, 0}});  // equal: first stays
  TempDir dir;
  const SalvageScan scan = sweep_file(f.save(dir / "p.pst"));
  // Two nodes and no more: an id of 0x1'0000'0000 does not fit in 32 bits and an id of 0 names
  // nothing, so both entries are dropped.
  ASSERT_EQ(scan.nodes.size(), 2u);
  // The winning page's id, 0x300, is kept with the node.
  EXPECT_EQ(scan.nodes.at(0x21), (SalvagedNode{0x30, 0, 0x300, 0x21, 0}));
  EXPECT_EQ(scan.nodes.at(0x42).bid_data, 0x14u);
}

TEST(Sweep, PagesThatDoNotCheckAreSkipped) {
  SyntheticPst f;
  const auto crc = f.add_nbt_leaf(0x100, {{0x21, 0x10, 0, 0}});
  // Done after the page was built, so its stored CRC is that of the old bytes.
  f.bytes[crc + 3] ^= 1;  // data no longer matches the CRC
  const auto sig = f.add_nbt_leaf(0x104, {{0x41, 0x10, 0, 0}});
  ndb::put16(f.bytes.data() + sig + 498, 0);  // wrong signature
  // An entry that would be accepted on a good page. Each page below therefore has to be refused
  // for its own flaw, not for its contents.
  Bytes entries(32, 0);
  put64(entries, 0, 0x61);
  f.add_page(0x81, 0x108, entries, 1, 32, std::nullopt, 1);  // not a leaf
  f.add_page(0x81, 0x10C, entries, 16, 32);                   // 16 × 32 > 488
  f.add_page(0x81, 0x110, entries, 1, 24);                    // entries too small for an NBT leaf
  f.add_page(0x81, 0, entries, 1, 32);                        // page bid 0
  TempDir dir;
  EXPECT_TRUE(sweep_file(f.save(dir / "p.pst")).nodes.empty());
}

TEST(Sweep, BlocksLowerOffsetWinsAndBadOnesAreNotInserted) {
  SyntheticPst f;
  // Block ids at or above this value have not been handed out yet according to the header, so the
  // block numbered 0x1000 is turned down.
  f.next_bid = 0x1000;
  const auto first = f.add_block(0x40, text_bytes("first copy"));
  f.add_block(0x40, text_bytes("second copy"));
  f.add_block(0x45, text_bytes("odd id"));
  f.add_block(0x1000, text_bytes("not below bidNextB"));
  const auto bad = f.add_block(0x48, text_bytes("crc will fail"));
  f.bytes[bad] ^= 0xFF;
  // Lists the damaged block at its true place and 0x40 at a false one. The first must come in
  // through this page, the second must not be moved by it.
  f.add_bbt_leaf(0x10, {{0x48, bad, 13}, {0x40, 0x7000, 10}});
  TempDir dir;
  const SalvageScan scan = sweep_file(f.save(dir / "b.pst"));
  ASSERT_EQ(scan.blocks.size(), 2u);
  EXPECT_EQ(scan.blocks.at(0x40), (SalvagedBlock{first, 10, true}));  // its own copy, whatever the BBT says
  // The block sweep refused this one because its CRC fails, so it is known from the BBT alone and
  // marked unverified. Reading it then reports damage, while an id known to neither source is
  // missing.
  EXPECT_EQ(scan.blocks.at(0x48), (SalvagedBlock{bad, 13, false}));
  EXPECT_EQ(std::get<Bytes>(read_salvaged_block(scan, 0x40)), text_bytes("first copy"));
  EXPECT_EQ(std::get<BlockReadError>(read_salvaged_block(scan, 0x48)), BlockReadError::Damaged);
  EXPECT_EQ(std::get<BlockReadError>(read_salvaged_block(scan, 0x44)), BlockReadError::Missing);
}

TEST(Sweep, BbtEntriesPastACutReadAsPastEndAndIntactOnesRead) {
  SyntheticPst f;
  // 22 bytes of text and a 16-byte trailer are padded to 64 bytes, so the trailer starts at offset
  // 48 of the block.
  const auto only_bbt = f.add_block(0x50, text_bytes("listed in the BBT only"));
  f.add_bbt_leaf(0x10, {{0x50, only_bbt, 22}, {0x54, 1 << 20, 100}});
  // The block's own trailer is wiped so that the block sweep cannot find it.
  Bytes b = f.finish();
  const std::uint64_t trailer = only_bbt + 64 - 16;
  Bytes saved(b.begin() + trailer, b.begin() + trailer + 16);
  b[trailer + 8] ^= 0x10;  // wrong bid: the block sweep ignores it, the BBT read checks it
  TempDir dir;
  write_file_bytes(dir / "c.pst", b);
  // 0x50 is found through the BBT and fails when its trailer is checked. 0x54 is listed at 1 MiB,
  // beyond the end, which is a different answer from damage.
  SalvageScan scan = sweep_file(dir / "c.pst");
  EXPECT_FALSE(scan.blocks.at(0x50).verified);
  EXPECT_EQ(std::get<BlockReadError>(read_salvaged_block(scan, 0x50)), BlockReadError::Damaged);
  EXPECT_EQ(std::get<BlockReadError>(read_salvaged_block(scan, 0x54)), BlockReadError::PastEnd);
  // With the trailer put back the same bytes read correctly, which shows that the trailer was the
  // sole cause of the failure.
  std::copy(saved.begin(), saved.end(), b.begin() + trailer);
  write_file_bytes(dir / "d.pst", b);
  scan = sweep_file(dir / "d.pst");
  EXPECT_EQ(std::get<Bytes>(read_salvaged_block(scan, 0x50)), text_bytes("listed in the BBT only"));
}

TEST(Sweep, AFileCutWhileTheScanLivesGivesPastEnd) {
  SyntheticPst f;
  f.add_block(0x40, text_bytes("early"));
  // Pushes the second block past 64 KiB, so that a cut at 32 KiB removes it and leaves the first
  // one whole.
  f.bytes.resize(64 * 1024, 0);
  f.add_block(0x44, Bytes(5000, 7));
  TempDir dir;
  const auto path = f.save(dir / "cut.pst");
  const SalvageScan scan = sweep_file(path);
  ASSERT_EQ(scan.blocks.size(), 2u);
  // The cut comes after the sweep, when both blocks are already listed. Block contents are read
  // from the file on request, so a listed block can still turn out to be past the end.
  std::filesystem::resize_file(path, 32 * 1024);
  EXPECT_EQ(std::get<BlockReadError>(read_salvaged_block(scan, 0x44)), BlockReadError::PastEnd);
  EXPECT_EQ(std::get<Bytes>(read_salvaged_block(scan, 0x40)), text_bytes("early"));
}

TEST(Sweep, ProgressAndCancelAtTheCheckpoints) {
  SyntheticPst f;
  // Large enough for both passes to cross a checkpoint: every 8192 pages of 512 bytes in the
  // first, every 131072 units of 64 bytes in the second.
  f.bytes.resize(std::size_t{9} << 20, 0);  // 18432 pages, 147456 units
  // The second pass has its first checkpoint at 131072 * 64 = 8 MiB. This block starts just beyond
  // it and the next one well before it, so a cancel there separates them.
  f.add_block(0x40, text_bytes("after the first unit checkpoint"), (std::uint64_t{8} << 20) + 4096);
  f.add_block(0x44, text_bytes("before it"), 4096);
  TempDir dir;
  const auto path = f.save(dir / "big.pst");
  std::vector<SalvageProgress> seen;
  const auto record = [&](std::uint8_t s, std::uint64_t d, std::uint64_t t) { seen.push_back({s, d, t}); };

  auto whole = sweep_damaged_pst(path, record, {});
  // Taken from the saved file, since adding blocks and finishing it makes it longer than 9 MiB.
  const std::uint64_t n = std::filesystem::file_size(path) / 512, u = std::filesystem::file_size(path) / 64;
  EXPECT_EQ(seen, (std::vector<SalvageProgress>{{0, 8192, n}, {0, 16384, n}, {0, n, n}, {1, 131072, u}, {1, u, u}}));
  EXPECT_EQ(std::get<SalvageScan>(whole).blocks.size(), 2u);

  seen.clear();
  platform::CancelFlag cancel;
  cancel.cancel();
  auto cut = sweep_damaged_pst(path, record, cancel);
  // The flag is set before the start, yet each pass runs to its first checkpoint before it stops,
  // and still sends its closing report with the full total.
  EXPECT_EQ(seen, (std::vector<SalvageProgress>{{0, 8192, n}, {0, n, n}, {1, 131072, u}, {1, u, u}}));
  // A cancelled sweep returns an ordinary scan holding what was found so far, not an error.
  const SalvageScan& scan = std::get<SalvageScan>(cut);
  EXPECT_TRUE(scan.blocks.contains(0x44));
  EXPECT_FALSE(scan.blocks.contains(0x40));
}

TEST(Sweep, TinyFilesExamineNothing) {
  TempDir dir;
  SyntheticPst f;
  f.bytes.resize(700);
  std::vector<SalvageProgress> seen;
  auto r = sweep_damaged_pst(f.save(dir / "t.pst"), [&](std::uint8_t s, std::uint64_t d, std::uint64_t t) {
    seen.push_back({s, d, t});
  }, {});
  const SalvageScan& scan = std::get<SalvageScan>(r);
  EXPECT_TRUE(scan.nodes.empty());
  EXPECT_TRUE(scan.blocks.empty());
  // Totals are rounded down: 700 / 512 gives 1 page and 700 / 64 gives 10 units. Each pass reports
  // its end even when there was nothing to find.
  EXPECT_EQ(seen, (std::vector<SalvageProgress>{{0, 1, 1}, {1, 10, 10}}));
}

TEST(Sweep, TheEvidenceIsNotChanged) {
  SyntheticPst f;
  f.add_block(0x40, text_bytes("x"));
  TempDir dir;
  const auto path = f.save(dir / "e.pst");
  // Taken after the file is saved, so the writing of the test file itself does not count as a
  // change.
  const auto snap = halvoren::testing::EvidenceSnapshot::take(path);
  (void)sweep_file(path);
  snap.expect_unchanged();
}

}  // namespace
}  // namespace halvoren::salvage
