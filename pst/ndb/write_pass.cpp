/*
 * Rebuilds the allocation maps of a Unicode PST file and brackets changes to it with a start and a
 * finish step. The rebuild walks both B-trees, marks the 64-byte slots their pages and blocks
 * occupy, derives the coarser maps and free totals, and writes the map pages before the header.
 * Starting leaves the maps flagged invalid on disk, and finishing flags them valid and stores the
 * density list. An interrupted write is therefore noticed by the next start, which rebuilds. The
 * B-tree page writers stand apart from this path and write to whatever sink they are given.
 */
#include "pst/ndb/write_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <set>

#include "lib/platform/log.hpp"
#include "pst/ndb/block.hpp"
#include "pst/ndb/crc.hpp"
#include "pst/ndb/header.hpp"

namespace halvoren::ndb {

namespace {
// These intervals count AMaps, not bytes: PMaps go with AMaps 0, 8, 16 and so on, FMaps with 128,
// 624, 1120, and FPMaps with 8192 and 39936.
constexpr std::uint64_t kPmapEvery = 8;
constexpr std::uint64_t kFmapFirst = 128;
constexpr std::uint64_t kFmapEvery = 496;
constexpr std::uint64_t kFpmapFirst = 8192;
constexpr std::uint64_t kFpmapEvery = 31744;
// The maps of a file larger than this are not rebuilt (about 140 MB of
// AMap pages in memory); no file the system writes comes near it.
constexpr std::uint64_t kMaxRebuildFileSize = std::uint64_t{64} << 30;

// The lower bound is tested first because the unsigned subtraction would wrap for smaller indexes.
bool has_fmap(std::uint64_t a) { return a >= kFmapFirst && (a - kFmapFirst) % kFmapEvery == 0; }
bool has_fpmap(std::uint64_t a) { return a >= kFpmapFirst && (a - kFpmapFirst) % kFpmapEvery == 0; }
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Wraps the error so that it travels as an IoError, from which callers can still get the PstError
// through pst_error().
std::unexpected<IoError> pst_fail(PstError e) { return std::unexpected(pst_error_into_io_error(std::move(e))); }
std::unexpected<IoError> corrupt(std::string text) {
  return pst_fail(PstError::with_text(PstErrorKind::BorrowedIo, std::move(text)));
}

bool is_bit_set(std::span<const std::uint8_t> bitmap, std::size_t slot) {
  return (bitmap[slot / 8] & (0x80 >> (slot % 8))) != 0;
}
}  // namespace

// Folds the upper half of the low 32 bits onto the lower half. For bid 0x300 at 0x4200 the XOR is
// 0x4100 and the fold changes nothing; for bid 0 at 0x12345678 it gives 0x5678 ^ 0x1234 = 0x444C.
std::uint16_t page_signature(std::uint64_t bid, std::uint64_t offset) {
  const std::uint64_t x = offset ^ bid;
  return static_cast<std::uint16_t>((x ^ (x >> 16)) & 0xFFFF);
}

// A partly covered range at the end still needs its own AMap: one byte past the first AMap's
// offset gives 1. An end at or before that offset gives 0, which also keeps the subtraction from
// wrapping.
std::uint64_t amap_count(std::uint64_t ib_file_eof) {
  if (ib_file_eof <= kAmapFirstOffset) return 0;
  return ceil_div(ib_file_eof - kAmapFirstOffset, kAmapCoverage);
}

// Returns how many slots were free before, so callers can lower a free count without charging a
// slot twice. Slots past the end of the bitmap are dropped silently; callers that must not lose
// any check the range first.
std::size_t set_amap_slots(std::span<std::uint8_t> bitmap, std::size_t first, std::size_t count) {
  std::size_t newly = 0;
  const std::size_t end = std::min(first + count, bitmap.size() * 8);
  const auto set_one = [&](std::size_t s) {
    const std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (s % 8));
    if ((bitmap[s / 8] & bit) == 0) {
      bitmap[s / 8] |= bit;
      ++newly;
    }
  };
  // Slot by slot up to a byte boundary and after the last whole byte; the
  // whole bytes between at once (a block of 8 KB covers 16 of them).
  std::size_t s = first;
  for (; s < end && s % 8 != 0; ++s) set_one(s);
  for (; s + 8 <= end; s += 8) {
    std::uint8_t& b = bitmap[s / 8];
    // The bits already set are subtracted before the byte is filled; the other way round the count
    // would be 0.
    newly += 8 - static_cast<std::size_t>(std::popcount(b));
    b = 0xFF;
  }
  for (; s < end; ++s) set_one(s);
  return newly;
}

// Builds the AMaps for indexes first up to but not including end, as they look in a file with no
// trees or blocks. The map pages lie inside the ranges they describe, so their slots are taken
// from the start.
AmapList collect_amap_pages(std::uint64_t first, std::uint64_t end) {
  AmapList out;
  for (std::uint64_t a = first; a < end; ++a) {
    AmapPage p;
    p.free = kAmapCoverage;
    // A map page is 512 bytes, eight slots of 64. Only slots newly set lower the free count.
    auto reserve = [&](std::size_t slot) { p.free -= 64 * set_amap_slots(p.bitmap, slot, 8); };
    reserve(0);
    if (a % kPmapEvery == 0) reserve(8);
    if (has_fmap(a)) reserve(16);
    if (has_fpmap(a)) reserve(24);
    // For map pages the trailer's bid is the page's own file offset. rebuild_maps relies on this
    // when it seeks to where the page goes.
    p.trailer = PageTrailer{0x84, 0, 0, amap_offset(a)};
    out.push_back(p);
  }
  return out;
}

// The range counts PMaps, not AMaps: index 1 belongs to AMap 8 and sits 0x200 after that AMap's
// page. All bits are set, which fits the PMap free total of 0 that rebuild_maps stores.
std::vector<MapPage> collect_pmap_pages(std::uint64_t first, std::uint64_t end) {
  std::vector<MapPage> out;
  for (std::uint64_t k = first; k < end; ++k) {
    MapPage p;
    p.data.fill(0xFF);
    p.trailer = PageTrailer{0x83, 0, 0, amap_offset(k * kPmapEvery) + 0x200};
    out.push_back(p);
  }
  return out;
}

// One byte per AMap from 128 on, holding its longest free run; rebuild_maps puts the first 128
// values in the header instead. With 200 AMaps there is one page, and its first 72 entries are
// filled. The AMaps must be fully marked before this runs.
std::vector<MapPage> collect_fmap_pages(const AmapList& amaps, std::uint64_t count) {
  std::vector<MapPage> out;
  const std::uint64_t n = count > kFmapFirst ? ceil_div(count - kFmapFirst, kFmapEvery) : 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    MapPage p;
    for (std::uint64_t j = 0; j < kFmapEvery; ++j) {
      const std::uint64_t a = kFmapFirst + kFmapEvery * k + j;
      if (a >= count || a >= amaps.size()) break;
      // The limit of 255 makes the run length fit in one byte.
      const auto run = find_free_amap_run(amaps[a].bitmap, 255);
      p.data[j] = static_cast<std::uint8_t>(run.second - run.first);
    }
    p.trailer = PageTrailer{0x82, 0, 0, amap_offset(kFmapFirst + kFmapEvery * k) + 0x400};
    out.push_back(p);
  }
  return out;
}

// As with PMaps, the range counts the pages themselves: index 0 goes with AMap 8192, index 1 with
// AMap 39936. The 0x600 places the page after the slots kept for the AMap, PMap and FMap.
std::vector<MapPage> collect_fpmap_pages(std::uint64_t first, std::uint64_t end) {
  std::vector<MapPage> out;
  for (std::uint64_t k = first; k < end; ++k) {
    MapPage p;
    p.data.fill(0xFF);
    p.trailer = PageTrailer{0x85, 0, 0, amap_offset(kFpmapFirst + kFpmapEvery * k) + 0x600};
    out.push_back(p);
  }
  return out;
}

// Returns the first slot of the longest free run and the slot after its last, or {0, 0} if nothing
// is free. The first of equally long runs is kept, and the search ends as soon as a run reaches
// the limit.
std::pair<std::size_t, std::size_t> find_free_amap_run(std::span<const std::uint8_t> bitmap, std::size_t limit) {
  const std::size_t slots = bitmap.size() * 8;
  std::size_t best_first = 0, best_len = 0;
  std::size_t run_first = 0, run_len = 0;
  for (std::size_t s = 0; s < slots; ++s) {
    if (s % 8 == 0 && bitmap[s / 8] == 0xFF) {  // eight used slots: a full file's maps are mostly these
      run_len = 0;
      // Seven here and one from the loop's own step move to the next byte.
      s += 7;
      continue;
    }
    if (is_bit_set(bitmap, s)) {
      run_len = 0;
      continue;
    }
    if (run_len == 0) run_first = s;
    ++run_len;
    if (run_len > best_len) {
      best_first = run_first;
      best_len = run_len;
      if (best_len >= limit) break;
    }
  }
  if (best_len == 0) return {0, 0};
  return {best_first, std::min(best_first + limit, best_first + best_len)};
}

// --- marking --------------------------------------------------------------------

namespace {

IoResult<void> mark_page(std::uint64_t offset, AmapList& amaps) {
  // The index is computed before the range check because the error reports it. Below the first
  // AMap it is a huge wrapped number, which is why the offset is compared as well.
  const std::uint64_t off = offset - kAmapFirstOffset;  // wraps for offsets below the first AMap
  const std::uint64_t a = off / kAmapCoverage;
  if (offset < kAmapFirstOffset || a >= amaps.size())
    return pst_fail(PstError::make(PstErrorKind::AllocationMapPageNotFound, a));
  const std::size_t slot = static_cast<std::size_t>((off % kAmapCoverage) / 64);
  // set_amap_slots would cut the page off at the end of the bitmap without a word, so this case is
  // refused here.
  if (slot + 8 > kAmapSlots)
    return corrupt(fmt::format("page at 0x{:X} runs past the end of its allocation map", offset));
  AmapPage& amap = amaps[a];
  const std::size_t newly = set_amap_slots(amap.bitmap, slot, 8);
  // Slots marked before are not subtracted again, and the minimum keeps the unsigned count from
  // wrapping below zero.
  amap.free -= std::min<std::uint64_t>(amap.free, 64 * newly);
  return {};
}

IoResult<void> mark_block(const BlockBTreeEntry& e, AmapList& amaps) {
  const std::uint64_t ib = e.bref.ib;
  const std::uint64_t off = ib - kAmapFirstOffset;
  const std::uint64_t a = off / kAmapCoverage;
  if (ib < kAmapFirstOffset || a >= amaps.size())
    return pst_fail(PstError::make(PstErrorKind::AllocationMapPageNotFound, a));
  // Checked before the size is rounded up, so an absurd size from the file never reaches the slot
  // arithmetic.
  if (std::size_t{e.cb} + 16 > kMaxBlockSize)
    return pst_fail(PstError::from_ndb(NdbError::make(NdbErrorKind::InvalidBlockSize, e.cb)));
  // The 16 bytes stored after the data count as used space: 100 bytes become 116, then 128, which
  // is two slots.
  const std::size_t size = round_up_64(std::size_t{e.cb} + 16);
  const std::size_t slot = static_cast<std::size_t>((off % kAmapCoverage) / 64);
  if (slot + size / 64 > kAmapSlots)
    return corrupt(fmt::format("block 0x{:X} at 0x{:X} runs past the end of its allocation map", e.bref.bid, ib));
  AmapPage& amap = amaps[a];
  const std::size_t newly = set_amap_slots(amap.bitmap, slot, size / 64);
  amap.free -= std::min<std::uint64_t>(amap.free, 64 * newly);
  return {};
}

// One walk over one tree. The recursion shares the set of visited page offsets, so a page is
// recognised when it turns up again under a different parent.
struct Marker {
  ByteStream& stream;
  AmapList& amaps;
  BTreeKind tree;
  std::set<std::uint64_t> visited;

  const char* name() const { return tree == BTreeKind::Node ? "NBT" : "BBT"; }

  void log_event(const char* event, const std::string& message, const BlockRef& child, unsigned parent,
                 unsigned child_level) {
    platform::logger()->error("{} message=\"{}\" block=0x{:X} index=0x{:X} parent={} child={}", event, message,
                              child.bid, child.ib, parent, child_level);
  }

  // Marks the page, then what hangs below it. Only block leaves carry file offsets of blocks; node
  // leaves name blocks by id, so for the node tree just the pages are marked. Since an accepted
  // child is one level below its parent, the depth of the recursion is bounded by the first page's
  // level. An error leaves the maps partly marked.
  IoResult<void> mark(std::uint64_t offset, const BTreePage& page) {
    if (auto r = mark_page(offset, amaps); !r) return r;
    if (page.is_leaf()) {
      if (tree == BTreeKind::Block)
        for (const auto& e : page.blocks)
          if (auto r = mark_block(e, amaps); !r) return r;
      return {};
    }
    for (const auto& c : page.children) {
      auto child = read_btree_page(kUnicodeLayout, stream, c.bref, tree);
      if (!child) return std::unexpected(child.error());
      // A leaf may hang only under a level-1 page. A level-2 page pointing straight to one is
      // damaged.
      if (child->is_leaf() && page.level != 1) {
        log_event("PstUnexpectedBTreeLeafPage",
                  fmt::format("Corrupted {} intermediate page detected, unexpected child leaf page", name()), c.bref,
                  page.level, page.level);
        return pst_fail(PstError::make(PstErrorKind::InvalidBTreePage, c.bref.ib));
      }
      if (!child->is_leaf() && child->level + 1u != page.level) {
        log_event("PstUnexpectedBTreeIntermediatePage",
                  fmt::format("Possible {} page cycle detected, expected child == parent - 1", name()), c.bref,
                  page.level, child->level);
        return pst_fail(PstError::make(PstErrorKind::InvalidBTreePage, c.bref.ib));
      }
      // A page reached twice would be marked twice and walked again.
      if (!visited.insert(c.bref.ib).second) {
        log_event("PstUnexpectedBTreeIntermediatePage",
                  fmt::format("Possible {} page cycle detected, page reached twice", name()), c.bref, page.level,
                  child->level);
        return pst_fail(PstError::make(PstErrorKind::InvalidBTreePage, c.bref.ib));
      }
      if (auto r = mark(c.bref.ib, *child); !r) return r;
    }
    return {};
  }
};

}  // namespace

IoResult<void> mark_node_btree_allocations(ByteStream& stream, std::uint64_t page_offset, const BTreePage& page,
                                           AmapList& amaps) {
  platform::logger()->info("mark_node_btree_allocations");
  // The first page's offset is entered at once, so a child entry that points back to it counts as
  // reached twice.
  Marker m{stream, amaps, BTreeKind::Node, {page_offset}};
  return m.mark(page_offset, page);
}

IoResult<void> mark_block_btree_allocations(ByteStream& stream, std::uint64_t page_offset, const BTreePage& page,
                                            AmapList& amaps) {
  platform::logger()->info("mark_block_btree_allocations");
  // Uses a set of its own, so the two walks do not see each other's pages. The AMaps are the same,
  // and what the node walk marked stays marked.
  Marker m{stream, amaps, BTreeKind::Block, {page_offset}};
  return m.mark(page_offset, page);
}

// --- page writers ----------------------------------------------------------------

namespace {
// Lays out the common page form and leaves the fields of each entry to put_entry. Both checks come
// before the first write, so a refused page leaves the sink untouched.
IoResult<void> write_btree_page(const BTreePage& page, std::size_t count, std::size_t entry_size, std::uint8_t level,
                                ByteStream& sink, const std::function<void(std::size_t, std::uint8_t*)>& put_entry) {
  // An entry wider than the declared size would run into the next one. An empty page has no
  // entries, so its declared size does not matter.
  if (count > 0 && page.cb_ent < entry_size) return std::unexpected(IoError::write_zero());
  // The count is stored in a single byte and the entries must end before the fields at 488, hence
  // the two limits.
  if (count > 255 || count * page.cb_ent > kUnicodeLayout.entry_area_size)
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "B-tree page entries do not fit the page"));
  std::array<std::uint8_t, 496> data{};
  // The step is the page's declared size, which may exceed what put_entry fills; the rest stays
  // zero.
  for (std::size_t i = 0; i < count; ++i) put_entry(i, data.data() + i * page.cb_ent);
  data[488] = static_cast<std::uint8_t>(count);
  data[489] = static_cast<std::uint8_t>(page.c_ent_max);
  data[490] = page.cb_ent;
  data[491] = level;
  // The checksum held in page.trailer is not passed on, so callers need not keep it up to date.
  return write_unicode_page(data, page.trailer.ptype, page.trailer.w_sig, page.trailer.bid, sink);
}
}  // namespace

IoResult<void> write_unicode_nbt_leaf_page(const BTreePage& page, ByteStream& sink) {
  return write_btree_page(page, page.nodes.size(), 32, 0, sink, [&](std::size_t i, std::uint8_t* p) {
    const auto& e = page.nodes[i];
    put64(p, e.nid.value);
    put64(p + 8, e.bid_data);
    put64(p + 16, e.bid_sub.value_or(0));
    put32(p + 24, e.parent ? e.parent->value : 0);
    put32(p + 28, e.padding);
  });
}

// The only one of the three writers that takes the level from the page. A caller must set it to at
// least 1, or the page would read back as a leaf.
IoResult<void> write_unicode_btree_intermediate_page(const BTreePage& page, ByteStream& sink) {
  return write_btree_page(page, page.children.size(), 24, page.level, sink, [&](std::size_t i, std::uint8_t* p) {
    const auto& e = page.children[i];
    put64(p, e.btkey);
    put64(p + 8, e.bref.bid);
    put64(p + 16, e.bref.ib);
  });
}

// The fields fill 8 + 8 + 2 + 2 + 4 = 24 bytes, the size given as the minimum for an entry.
IoResult<void> write_unicode_bbt_leaf_page(const BTreePage& page, ByteStream& sink) {
  return write_btree_page(page, page.blocks.size(), 24, 0, sink, [&](std::size_t i, std::uint8_t* p) {
    const auto& e = page.blocks[i];
    put64(p, e.bref.bid);
    put64(p + 8, e.bref.ib);
    put16(p + 16, e.cb);
    put16(p + 18, e.c_ref);
    put32(p + 20, e.padding);
  });
}

// --- the write pass ----------------------------------------------------------------

class WritePass {
 public:
  // Null when the file does not hold a Unicode header. start and finish check the format first and
  // then use the pointer without a test.
  static UnicodeHeader* header(PstFile& f) { return std::get_if<UnicodeHeader>(&f.header_); }
  // Handed out by reference because start replaces the stored result, which may be an error if the
  // list could not be read.
  static IoResult<DensityListPage>& density(PstFile& f) { return f.density_; }

  // Takes the writer: a stored error (a file opened for reading) fails here.
  static IoResult<std::unique_lock<std::mutex>> take_writer(PstFile& f) {
    if (f.writer_error_) return std::unexpected(pst_error_to_io_error(*f.writer_error_));
    // Does not wait: if the writer is already taken, the caller gets a LockError. The returned
    // lock must live as long as the stream from writer() is used.
    std::unique_lock<std::mutex> lock(f.writer_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return pst_fail(PstError::make(PstErrorKind::LockError));
    return lock;
  }
  static ByteStream& writer(PstFile& f) { return *f.stream_; }

  // Takes the writer itself, so the caller must have let go of it. What was written earlier is
  // flushed before the header goes out.
  static IoResult<void> write_header(PstFile& f) {
    const UnicodeHeader copy = *header(f);
    auto lock = take_writer(f);
    if (!lock) return std::unexpected(lock.error());
    ByteStream& w = writer(f);
    if (auto r = w.flush(); !r) return r;
    if (auto r = w.seek(0); !r) return r;
    if (auto r = write_unicode_header(copy, w); !r) return r;
    return w.flush();
  }

  // Reads everything it needs before the first write, so a damaged tree or a read-only file fails
  // with the file and the header in memory unchanged.
  static IoResult<void> rebuild_maps(PstFile& f) {
    UnicodeHeader& h = *header(f);
    const std::uint64_t eof = h.root.ib_file_eof;
    // The size comes from the file and decides how many AMaps are allocated, so it is bounded
    // first.
    if (eof < kAmapFirstOffset || eof > kMaxRebuildFileSize)
      return corrupt(fmt::format("ROOT ibFileEof 0x{:X} is out of range for the allocation maps", eof));
    const std::uint64_t count = amap_count(eof);
    AmapList amaps = collect_amap_pages(0, count);
    {
      auto guard = f.lock_stream();
      if (!guard) return std::unexpected(guard.error());
      ByteStream& s = guard->stream();
      auto nbt = read_btree_page(kUnicodeLayout, s, h.root.bref_nbt, BTreeKind::Node);
      if (!nbt) return std::unexpected(nbt.error());
      if (auto r = mark_node_btree_allocations(s, h.root.bref_nbt.ib, *nbt, amaps); !r) return r;
      auto bbt = read_btree_page(kUnicodeLayout, s, h.root.bref_bbt, BTreeKind::Block);
      if (!bbt) return std::unexpected(bbt.error());
      if (auto r = mark_block_btree_allocations(s, h.root.bref_bbt.ib, *bbt, amaps); !r) return r;
    }
    std::uint64_t free = 0;
    std::array<std::uint8_t, 128> fm{};
    for (std::uint64_t a = 0; a < count; ++a) {
      free += amaps[a].free;
      // The header has room for the first 128 AMaps' longest free runs; later ones go to FMap
      // pages.
      if (a < 128) {
        const auto run = find_free_amap_run(amaps[a].bitmap, 255);
        fm[a] = static_cast<std::uint8_t>(run.second - run.first);
      }
    }
    const auto pmaps = collect_pmap_pages(0, ceil_div(count, kPmapEvery));
    const auto fmaps = collect_fmap_pages(amaps, count);
    // The comparison avoids a wrapped subtraction. Up to 8192 AMaps there are no FPMap pages.
    const auto fpmaps = collect_fpmap_pages(0, count > kFpmapFirst ? ceil_div(count - kFpmapFirst, kFpmapEvery) : 0);
    {
      auto lock = take_writer(f);
      if (!lock) return std::unexpected(lock.error());
      ByteStream& w = writer(f);
      auto put = [&w](std::span<const std::uint8_t> data, const PageTrailer& t) -> IoResult<void> {
        if (auto r = w.seek(t.bid); !r) return r;
        return write_unicode_page(data, t.ptype, t.w_sig, t.bid, w);
      };
      for (const auto& p : amaps)
        if (auto r = put(p.bitmap, p.trailer); !r) return r;
      for (const auto* list : {&pmaps, &fmaps, &fpmaps})
        for (const auto& p : *list)
          if (auto r = put(p.data, p.trailer); !r) return r;
      // The maps must be out before the header below calls them valid. The scope then ends and
      // frees the writer, which write_header has to take again.
      if (auto r = w.flush(); !r) return r;
    }
    h.rgb_fm = fm;
    h.dw_unique += 1;
    h.root.cb_amap_free = free;
    h.root.cb_pmap_free = 0;
    h.root.f_amap_valid = AmapStatus::Valid2;
    return write_header(f);
  }

  // The flag set at the end stays invalid on disk until finish runs, even right after a rebuild
  // has stored it as valid. If the program stops in between, the next start rebuilds the maps.
  static IoResult<void> start(PstFile& f) {
    if (f.format() != PstFormat::Unicode)
      return std::unexpected(IoError(IoErrorKind::Unsupported, "the write pass works on Unicode files only"));
    UnicodeHeader& h = *header(f);
    if (h.root.f_amap_valid == AmapStatus::Invalid)
      if (auto r = rebuild_maps(f); !r) return r;
    auto& dl = density(f);
    if (!dl || dl->trailer.bid != h.bid_next_p) {
      // The last AMap's offset becomes an index that must fit in 32 bits: 0x4400 + 0x3E000 gives
      // 1. An offset below the first AMap would wrap, so it is refused.
      const std::uint64_t last = h.root.ib_amap_last;
      if (last < kAmapFirstOffset || (last - kAmapFirstOffset) / kAmapCoverage > 0xFFFFFFFFull)
        return pst_fail(PstError::make(PstErrorKind::IntegerConversion));
      DensityListPage fresh;
      fresh.current_page = static_cast<std::uint32_t>((last - kAmapFirstOffset) / kAmapCoverage);
      fresh.entries.assign(119, 0);
      fresh.trailer = PageTrailer{0x86, page_signature(h.bid_next_p, kDensityListOffset), 0, h.bid_next_p};
      // Changed in memory only; finish writes it out.
      dl = fresh;
    }
    h.dw_unique += 1;
    h.root.f_amap_valid = AmapStatus::Invalid;
    return write_header(f);
  }

  // Does not touch the map pages; it only flags them valid. It may run again, which raises the
  // counter once more and writes the same state.
  static IoResult<void> finish(PstFile& f) {
    if (f.format() != PstFormat::Unicode)
      return std::unexpected(IoError(IoErrorKind::Unsupported, "the write pass works on Unicode files only"));
    platform::logger()->info("finish_write: begin");
    UnicodeHeader& h = *header(f);
    h.dw_unique += 1;
    h.root.f_amap_valid = AmapStatus::Valid2;
    auto& dl = density(f);
    // A list with an outdated bid keeps its first c_ent entries. With c_ent 3, entries 3 to 118
    // are cleared, so nothing left over is written.
    if (dl && dl->trailer.bid != h.bid_next_p) {
      dl->trailer = PageTrailer{0x86, page_signature(h.bid_next_p, kDensityListOffset), 0, h.bid_next_p};
      dl->entries.resize(119, 0);
      for (std::size_t i = dl->c_ent; i < dl->entries.size(); ++i) dl->entries[i] = 0;
    }
    auto lock = take_writer(f);
    if (!lock) return std::unexpected(lock.error());
    ByteStream& w = writer(f);
    if (auto r = w.flush(); !r) return r;
    if (auto r = w.seek(0); !r) return r;
    if (auto r = write_unicode_header(h, w); !r) return r;
    if (auto r = w.flush(); !r) return r;
    // If the list could not be read and start has not replaced it, there is nothing to store and
    // the page on disk stays as it is.
    if (dl) {
      if (auto r = write_unicode_density_list(*dl, w); !r) return r;
      if (auto r = w.flush(); !r) return r;
    }
    platform::logger()->info("finish_write: end");
    return {};
  }

  // Runs from a destructor, so the flush result has nowhere to go. It does not flag the maps
  // valid: without finish_write they stay invalid on disk.
  static void release(PstFile& f) {
    if (f.writer_error_) return;
    (void)f.stream_->flush();
  }
};

IoResult<void> start_write(PstFile& file) { return WritePass::start(file); }
IoResult<void> finish_write(PstFile& file) { return WritePass::finish(file); }

// The returned lock shares ownership, so the file outlives the caller's own pointer. If the start
// step fails, no lock is made and nothing is released.
IoResult<PstFileLock> begin_pst_write(std::shared_ptr<PstFile> file) {
  if (!file) return std::unexpected(IoError(IoErrorKind::InvalidInput, "no file"));
  if (auto r = start_write(*file); !r) return std::unexpected(r.error());
  return PstFileLock(std::move(file));
}

PstFileLock::~PstFileLock() {
  // A lock whose file pointer has been moved away has nothing to release.
  if (file_) WritePass::release(*file_);
}

// Needs a lock that still holds its file. Must be called explicitly, since the destructor only
// flushes.
IoResult<void> PstFileLock::finish_write() { return WritePass::finish(*file_); }

}  // namespace halvoren::ndb
