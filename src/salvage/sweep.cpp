/*
 * Finds what survives in a damaged PST by going over the file twice: in page steps for B-tree leaf
 * pages, then in 64-byte steps for block trailers. sweep_damaged_pst starts both passes only when
 * the header diagnosis allows it and gathers nodes and blocks in one SalvageScan. Blocks found by
 * their own trailer take precedence, and index entries fill in the ids that are left.
 * read_salvaged_block later fetches a block by id and makes up for the check that index-only
 * blocks have not had. A cancelled sweep still returns what it found so far.
 */
#include "src/salvage/sweep.hpp"

#include <algorithm>

#include "pst/ndb/crc.hpp"
#include "pst/ndb/ids.hpp"
#include "pst/ndb/layout.hpp"

namespace halvoren::salvage {

namespace {

using ndb::le16;
using ndb::le32;
using ndb::le64;

constexpr std::uint64_t kWindow = std::uint64_t{4} << 20;
constexpr std::uint64_t kPage = ndb::kPageSize;
constexpr std::uint64_t kUnit = 64;
constexpr std::uint16_t kMaxCb = ndb::kUnicodeLayout.max_block_cb;
constexpr std::uint64_t kMaxBlock = ndb::kMaxBlockSize;
constexpr std::uint8_t kPtypeBbt = static_cast<std::uint8_t>(ndb::PageType::BlockBTree);
constexpr std::uint8_t kPtypeNbt = static_cast<std::uint8_t>(ndb::PageType::NodeBTree);

// Payload plus 16-byte trailer, rounded up to 64: adding 79 is 16 + 63. A cb of 48 gives 64, a cb
// of 49 gives 128.
std::uint64_t aligned_block_size(std::uint16_t cb) { return (std::uint64_t{cb} + 79) & ~std::uint64_t{63}; }

struct BbtEntry {
  std::uint64_t ib = 0;
  std::uint16_t cb = 0;
  // Id of the page the entry came from, used to choose between copies of the same entry.
  std::uint64_t page_bid = 0;
};

// One leaf page, already checked by its trailer and CRC.
void take_leaf(const std::uint8_t* page, std::uint8_t ptype, std::uint64_t page_bid, SalvageScan& scan,
               std::map<std::uint64_t, BbtEntry>& bbt) {
  if (page[491] != 0) return;  // cLevel: only leaves
  const std::size_t c_ent = page[488];
  const std::size_t cb_ent = page[490];
  // The entry area ends at byte 488, so this keeps the loops below inside the page: 15 entries of
  // 32 bytes (480) pass, 16 do not.
  if (c_ent * cb_ent > 488) return;
  if (ptype == kPtypeNbt) {
    if (cb_ent < 32) return;
    for (std::size_t i = 0; i < c_ent; ++i) {
      const std::uint8_t* e = page + i * cb_ent;
      const std::uint64_t nid = le64(e);
      if (nid == 0 || nid > 0xFFFFFFFFULL) continue;
      SalvagedNode n{le64(e + 8), le64(e + 16), page_bid, static_cast<std::uint32_t>(nid), le32(e + 24)};
      // Old copies of a page can survive next to newer ones. Block ids are handed out in rising
      // order, so the entry from the page with the higher id wins.
      auto it = scan.nodes.find(n.nid);
      if (it == scan.nodes.end())
        scan.nodes.emplace(n.nid, n);
      else if (it->second.page_bid < page_bid)
        it->second = n;
    }
  } else {
    if (cb_ent < 24) return;
    for (std::size_t i = 0; i < c_ent; ++i) {
      const std::uint8_t* e = page + i * cb_ent;
      const std::uint64_t bid = le64(e);
      const std::uint64_t ib = le64(e + 8);
      const std::uint16_t cb = le16(e + 16);
      // Only plausibility is tested here; whether the block is really there is settled when it is
      // read.
      if (bid == 0 || ib < 512 || ib % 64 != 0 || cb == 0 || cb > kMaxCb) continue;
      auto it = bbt.find(bid);
      if (it == bbt.end())
        bbt.emplace(bid, BbtEntry{ib, cb, page_bid});
      else if (it->second.page_bid < page_bid)
        it->second = BbtEntry{ib, cb, page_bid};
    }
  }
}

void sweep_pages(SalvageScan& scan, const SweepProgress& progress, const platform::CancelFlag& cancel,
                 std::map<std::uint64_t, BbtEntry>& bbt) {
  const std::uint64_t n = scan.len() / kPage;
  std::vector<std::uint8_t> window;
  std::uint64_t window_first = 0, window_pages = 0;  // pages held in `window`
  // Page 0 holds the file header, so the sweep starts at 1; a partial page at the end is not
  // counted in n.
  for (std::uint64_t j = 1; j < n; ++j) {
    if (j % kPageCheckpoint == 0) {
      if (progress) progress(0, j, n);
      if (cancel.cancelled()) break;
    }
    if (j >= window_first + window_pages) {
      window_first = j;
      const std::uint64_t want = std::min<std::uint64_t>(kWindow / kPage, n - j);
      window.resize(static_cast<std::size_t>(want * kPage));
      const std::int64_t got = scan.file().read_at(j * kPage, window);
      if (got < static_cast<std::int64_t>(kPage)) break;  // cut short or unreadable: nothing more to sweep
      // A short read keeps its whole pages, and the next page beyond them triggers a new read.
      window_pages = static_cast<std::uint64_t>(got) / kPage;
    }
    const std::uint8_t* page = window.data() + (j - window_first) * kPage;
    const std::uint8_t ptype = page[496];
    // Cheap tests come first, as most offsets are not index pages; the type must appear twice in
    // the trailer.
    if ((ptype != kPtypeBbt && ptype != kPtypeNbt) || page[497] != ptype) continue;
    const std::uint64_t bid = le64(page + 504);
    if (bid == 0) continue;
    // The signature mixes in the file offset, so a page copied to another place normally fails
    // here.
    if (le16(page + 498) != compute_sig(j * kPage, bid)) continue;
    if (le32(page + 500) != ndb::compute_pst_crc(0, {page, 496})) continue;
    take_leaf(page, ptype, bid, scan, bbt);
  }
  if (progress) progress(0, n, n);
}

// Takes the last 16 bytes of each 64-byte unit as a possible block trailer and works back from it
// to the block's start, so no index is needed.
void sweep_blocks(SalvageScan& scan, const SweepProgress& progress, const platform::CancelFlag& cancel) {
  const std::uint64_t len = scan.len();
  const std::uint64_t u = len / kUnit;
  // Ids at or above the header's next id cannot have been handed out. If the header gives none, a
  // 48-bit bound is used.
  const std::uint64_t upper = scan.diagnosis.next_block_id != 0 ? scan.diagnosis.next_block_id : 0xFFFFFFFFFFFFULL;
  std::vector<std::uint8_t> window;
  std::uint64_t window_base = 0, window_end = 0;  // file range held in `window`
  for (std::uint64_t l = 1; (l + 1) * kUnit <= len; ++l) {
    if (l % kUnitCheckpoint == 0) {
      if (progress) progress(1, l, u);
      if (cancel.cancelled()) break;
    }
    const std::uint64_t end = (l + 1) * kUnit;
    if (end > window_end) {
      // Each window keeps the 8 KiB before its units, so a block that ends
      // in it is held whole.
      const std::uint64_t chunk_start = l * kUnit;
      // With a window starting at 65536 the buffer begins at 57344, 8 KiB earlier.
      window_base = chunk_start > kMaxBlock ? chunk_start - kMaxBlock : 0;
      const std::uint64_t chunk_end = std::min(len, chunk_start + kWindow);
      window.resize(static_cast<std::size_t>(chunk_end - window_base));
      const std::int64_t got = scan.file().read_at(window_base, window);
      if (got < 0) break;
      window_end = window_base + static_cast<std::uint64_t>(got);
      if (end > window_end) break;  // cut short meanwhile
    }
    const std::uint8_t* t = window.data() + (end - 16 - window_base);
    const std::uint16_t cb = le16(t);
    const std::uint64_t bid = le64(t + 8);
    if (cb == 0 || cb > kMaxCb || bid == 0 || bid >= upper || (bid & 1) != 0) continue;
    const std::uint64_t size = aligned_block_size(cb);
    // Guards the unsigned subtraction below, which would wrap for a block larger than everything
    // before its end.
    if (size > end) continue;
    const std::uint64_t start = end - size;
    // A start before window_base would make the CRC read outside the buffer.
    if (start < 512 || start < window_base) continue;
    if (le16(t + 2) != compute_sig(start, bid)) continue;
    // Covers the cb payload bytes only, not the padding. It comes last because it costs the most.
    if (le32(t + 4) != ndb::compute_pst_crc(0, {window.data() + (start - window_base), cb})) continue;
    // The first find of an id is kept, which is the copy at the lowest offset.
    scan.blocks.try_emplace(bid, SalvagedBlock{start, cb, true});
  }
  if (progress) progress(1, u, u);
}

}  // namespace

// Folds the low 32 bits of offset XOR id into 16. For ib 0x4400 and bid 0x12344 the XOR is
// 0x16744, and 0x1 ^ 0x6744 gives 0x6745.
std::uint16_t compute_sig(std::uint64_t ib, std::uint64_t bid) {
  const std::uint32_t x = static_cast<std::uint32_t>(ib) ^ static_cast<std::uint32_t>(bid);
  return static_cast<std::uint16_t>((x >> 16) ^ x);
}

std::optional<std::uint64_t> block_extent_end(const SalvagedBlock& block) {
  const std::uint64_t size = aligned_block_size(block.size);
  // Offsets can come from index entries and be arbitrary, so the sum is tested for overflow first.
  if (block.offset > UINT64_MAX - size) return std::nullopt;
  return block.offset + size;
}

SweepResult sweep_damaged_pst(RawFile file, const SweepProgress& progress, const platform::CancelFlag& cancel) {
  const auto diagnosis = diagnose_pst_header(file);
  if (!is_salvage_candidate(diagnosis)) return NotCandidate{};
  SalvageScan scan(std::move(file), *diagnosis);

  std::map<std::uint64_t, BbtEntry> bbt;
  sweep_pages(scan, progress, cancel, bbt);
  sweep_blocks(scan, progress, cancel);
  // Must follow sweep_blocks: try_emplace leaves ids already found alone, so a verified block is
  // never replaced by a mere index entry.
  for (const auto& [bid, e] : bbt) scan.blocks.try_emplace(bid, SalvagedBlock{e.ib, e.cb, false});
  return scan;
}

// Returns the payload as stored, still encoded if the file uses encoding. A verified block needs
// only its payload read; one known from the index alone is read with its trailer and checked on
// each call.
std::variant<std::vector<std::uint8_t>, BlockReadError> read_salvaged_block(const SalvageScan& scan, std::uint64_t bid) {
  const auto it = scan.blocks.find(bid);
  if (it == scan.blocks.end()) return BlockReadError::Missing;
  const SalvagedBlock& b = it->second;
  const auto end = block_extent_end(b);
  if (!end || *end > scan.len()) return BlockReadError::PastEnd;
  const std::uint64_t extent = *end - b.offset;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(b.verified ? b.size : extent));
  const std::int64_t got = scan.file().read_at(b.offset, bytes);
  if (got < 0 || static_cast<std::uint64_t>(got) < bytes.size()) return BlockReadError::PastEnd;
  if (!b.verified) {
    // The trailer fills the last 16 bytes of the extent: with a size of 100 the extent is 128 and
    // the trailer starts at 112.
    const std::uint8_t* t = bytes.data() + (extent - 16);
    const bool ok = le16(t) == b.size && le64(t + 8) == bid && le16(t + 2) == compute_sig(b.offset, bid) &&
                    le32(t + 4) == ndb::compute_pst_crc(0, {bytes.data(), b.size});
    if (!ok) return BlockReadError::Damaged;
    // Cuts off padding and trailer, so both kinds of block return just their payload.
    bytes.resize(b.size);
  }
  return bytes;
}

}  // namespace halvoren::salvage
