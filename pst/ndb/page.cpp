/*
 * Turns page bytes into checked B-tree and density list pages, finds entries by key and walks
 * whole trees. read_btree_page seeks and reads, parse_btree_page checks counts and CRC before it
 * decodes an entry, and the per-format functions just pass their layout in. A lookup goes down
 * from a page the caller holds, through find_in_tree, and shares a PageCache across calls; the two
 * walks bypass that cache. Levels must fall at every step down, which is what ends a lookup or a
 * walk on a damaged tree. The write functions cover the Unicode 512-byte pages.
 */
#include "pst/ndb/page.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "lib/platform/log.hpp"
#include "pst/ndb/crc.hpp"

namespace halvoren::ndb {

// --- trailers ------------------------------------------------------------------

IoResult<PageTrailer> parse_page_trailer(const Layout& l, const std::uint8_t* p) {
  // The type byte is stored twice, and the pair is compared before its range: 80 81 reports
  // MismatchPageTypeRepeat, 87 87 reports InvalidPageType. Zeroed bytes pass the first check and
  // fail the second.
  const std::uint8_t ptype = p[0];
  const std::uint8_t repeat = p[1];
  if (ptype != repeat) return ndb_fail(NdbErrorKind::MismatchPageTypeRepeat, ptype, repeat);
  if (ptype < 0x80 || ptype > 0x86) return ndb_fail(NdbErrorKind::InvalidPageType, ptype);
  PageTrailer t;
  t.ptype = ptype;
  t.w_sig = le16(p + 2);
  // The formats order the same fields differently: Unicode has the CRC at 4 and an 8-byte bid at
  // 8, ANSI a 4-byte bid at 4 and the CRC at 8.
  if (l.format == PstFormat::Unicode) {
    t.dw_crc = le32(p + 4);
    t.bid = le64(p + 8);
  } else {
    t.bid = le32(p + 4);
    t.dw_crc = le32(p + 8);
  }
  return t;
}

namespace {
IoResult<PageTrailer> read_trailer(const Layout& l, ByteStream& reader) {
  std::array<std::uint8_t, 16> b{};
  if (auto r = reader.read_exact(std::span(b.data(), l.page_trailer_size)); !r) return std::unexpected(r.error());
  return parse_page_trailer(l, b.data());
}
}  // namespace

IoResult<PageTrailer> read_unicode_page_trailer(ByteStream& reader) { return read_trailer(kUnicodeLayout, reader); }
IoResult<PageTrailer> read_ansi_page_trailer(ByteStream& reader) { return read_trailer(kAnsiLayout, reader); }

namespace {
// Puts ptype in both leading bytes, since parse_page_trailer refuses a pair that differs. The CRC
// is the caller's to supply.
void put_unicode_page_trailer(const PageTrailer& t, std::uint8_t* b) {
  b[0] = t.ptype;
  b[1] = t.ptype;
  put16(&b[2], t.w_sig);
  put32(&b[4], t.dw_crc);
  put64(&b[8], t.bid);
}
}  // namespace

IoResult<void> write_unicode_page_trailer(const PageTrailer& t, ByteStream& writer) {
  std::array<std::uint8_t, 16> b{};
  put_unicode_page_trailer(t, b.data());
  return writer.write_all(b);
}

IoResult<void> write_unicode_page(std::span<const std::uint8_t> data, std::uint8_t ptype, std::uint16_t w_sig,
                                  std::uint64_t bid, ByteStream& writer) {
  // A shorter area would leave bytes of the page unset and a longer one would overrun the buffer,
  // so the size is settled before the copy.
  if (data.size() != kUnicodeLayout.page_data_size)
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "a page data area is 496 bytes"));
  // The page in one write: the write pass puts thousands of map pages.
  std::array<std::uint8_t, 512> page;  // 496 data bytes and the 16-byte trailer
  std::memcpy(page.data(), data.data(), data.size());
  // The CRC starts from 0 and covers the data area alone, the same range the readers check, so a
  // page written here reads back.
  put_unicode_page_trailer(PageTrailer{ptype, w_sig, compute_pst_crc(0, data), bid}, page.data() + data.size());
  return writer.write_all(page);
}

// --- B-tree pages ------------------------------------------------------------

IoResult<BTreePage> parse_btree_page(const Layout& l, std::span<const std::uint8_t> page, BTreeKind tree) {
  // The counts and sizes are judged before the CRC, so a damaged page may report a broken count
  // rather than InvalidPageCrc. A longer span is accepted; bytes past page_size are not looked at.
  if (page.size() < l.page_size) return std::unexpected(IoError::unexpected_eof());
  const std::uint8_t* p = page.data();
  const std::size_t meta = l.entry_area_size;
  // Counts are one or two bytes wide by layout. Counted from the end of the entry area, c_ent,
  // c_ent_max, cb_ent and the level lie at 0, 1, 2 and 3 with narrow counts, at 0, 2, 4 and 5 with
  // wide ones.
  const bool wide = l.page_count_width == 2;
  const std::uint16_t c_ent = wide ? le16(p + meta) : p[meta];
  const std::uint16_t c_ent_max = wide ? le16(p + meta + 2) : p[meta + 1];
  const std::size_t after_counts = meta + 2 * l.page_count_width;
  const std::uint8_t cb_ent = p[after_counts];
  const std::uint8_t c_level = p[after_counts + 1];

  if (c_ent > c_ent_max) return ndb_fail(NdbErrorKind::InvalidBTreeEntryCount, c_ent);
  // The least stride that holds the fields read below. A larger cb_ent is accepted, as the loop
  // steps by cb_ent and reads just the front of each entry. An empty page is not held to this
  // minimum.
  const std::size_t min_size =
      c_level != 0 ? l.btentry_size : (tree == BTreeKind::Node ? l.nbtentry_size : l.bbtentry_size);
  if (c_ent != 0 && cb_ent < min_size) return ndb_fail(NdbErrorKind::InvalidBTreeEntrySize, cb_ent);
  // A zero cb_ent gets here only with c_ent 0, and is kept out of the division. For an area of 488
  // bytes and 24-byte entries, 488 / 24 = 20, so c_ent_max 20 passes and 21 fails.
  if (cb_ent != 0 && l.entry_area_size / cb_ent < c_ent_max)
    return ndb_fail(NdbErrorKind::InvalidBTreeEntryMaxCount, c_ent_max);
  if (c_level > kMaxTreeLevel) return ndb_fail(NdbErrorKind::InvalidBTreePageLevel, c_level);
  if (l.format == PstFormat::Unicode && !wide) {
    const std::uint32_t padding = le32(p + meta + 4);
    if (padding != 0) return ndb_fail(NdbErrorKind::InvalidBTreePagePadding, padding);
  }
  auto trailer = parse_page_trailer(l, p + l.page_data_size);
  if (!trailer) return std::unexpected(trailer.error());
  // Either tree's type passes at this point. Which of the two it must be is asked of leaves only,
  // after the entries are decoded.
  if (trailer->ptype != 0x80 && trailer->ptype != 0x81) return ndb_fail(NdbErrorKind::UnexpectedPageType, trailer->ptype);
  const std::uint32_t crc = compute_pst_crc(0, page.first(l.page_data_size));
  if (crc != trailer->dw_crc) return ndb_fail(NdbErrorKind::InvalidPageCrc, crc);

  BTreePage out;
  out.level = c_level;
  out.c_ent_max = c_ent_max;
  out.cb_ent = cb_ent;
  out.trailer = *trailer;
  // The checks above keep c_ent * cb_ent within the entry area.
  const std::size_t w = l.id_size;
  if (c_level != 0) out.children.reserve(c_ent);
  else if (tree == BTreeKind::Node) out.nodes.reserve(c_ent);
  else out.blocks.reserve(c_ent);
  for (std::size_t i = 0; i < c_ent; ++i) {
    // Field offsets are multiples of the id width w: with w = 8 a node's parent lies at 24 and its
    // padding at 28, and a block's cb lies at 16.
    const std::uint8_t* e = p + i * cb_ent;
    if (c_level != 0) {
      out.children.push_back(BTreeChildEntry{le_id(l, e), BlockRef{le_id(l, e + w), le_id(l, e + 2 * w)}});
    } else if (tree == BTreeKind::Node) {
      // The key is stored at full id width while a NodeId has 32 bits, so a value with high bits
      // set is refused rather than cut down to another node's id.
      const std::uint64_t nid = le_id(l, e);
      if (nid > 0xFFFFFFFFull) return ndb_fail(NdbErrorKind::InvalidNodeBTreeEntryNodeId, nid);
      NodeBTreeEntry n;
      n.nid = NodeId{static_cast<std::uint32_t>(nid)};
      n.bid_data = le_id(l, e + w);
      const std::uint64_t sub = le_id(l, e + 2 * w);
      // Tested with the low bit dropped but stored as read: 0 and 1 both mean no sub-node tree,
      // while 0x15 is kept as 0x15.
      if (bid_for_lookup(sub) != 0) n.bid_sub = sub;
      const std::uint32_t parent = le32(e + 3 * w);
      if (parent != 0) n.parent = NodeId{parent};
      if (l.format == PstFormat::Unicode) n.padding = le32(e + 28);
      out.nodes.push_back(n);
    } else {
      BlockBTreeEntry b;
      b.bref = BlockRef{le_id(l, e), le_id(l, e + w)};
      b.cb = le16(e + 2 * w);
      // The extra size field moves the rest by two bytes: with w = 8, c_ref lies at 20 here and at
      // 18 in the plain entry.
      if (l.compressed_blocks) {
        // cb is the stored size; the inflated size follows it.
        b.cb_inflated = le16(e + 2 * w + 2);
        b.c_ref = le16(e + 2 * w + 4);
        b.padding = le16(e + 2 * w + 6);
      } else {
        b.c_ref = le16(e + 2 * w + 2);
        if (l.format == PstFormat::Unicode) b.padding = le32(e + 20);
      }
      out.blocks.push_back(b);
    }
  }
  // is_sorted asks the predicate about a later entry against the one before it, so with <= a
  // repeated key counts as out of order too. Keys 4, 8, 12 set the flag; 4, 8, 8 do not, and
  // find_bbt_entry then scans the leaf for its first match.
  out.blocks_sorted = std::is_sorted(out.blocks.begin(), out.blocks.end(),
                                     [](const BlockBTreeEntry& a, const BlockBTreeEntry& b) {
                                       return bid_for_lookup(a.bref.bid) <= bid_for_lookup(b.bref.bid);
                                     }) ||
                      out.blocks.size() < 2;
  if (c_level == 0) {
    const std::uint8_t want = tree == BTreeKind::Node ? 0x81 : 0x80;
    if (trailer->ptype != want) return ndb_fail(NdbErrorKind::UnexpectedPageType, trailer->ptype);
  }
  return out;
}

IoResult<BTreePage> read_btree_page(const Layout& l, ByteStream& stream, const BlockRef& bref, BTreeKind tree) {
  // Room for the largest page; the span below limits reading and parsing to this layout's size.
  std::array<std::uint8_t, kMaxPageSize> buf;
  const std::span<std::uint8_t> page(buf.data(), l.page_size);
  if (auto r = stream.seek(bref.ib); !r) return std::unexpected(std::move(r.error().at(NdbStructure::Page, bref.ib)));
  if (auto r = stream.read_exact(page); !r)
    return std::unexpected(std::move(r.error().at(NdbStructure::Page, bref.ib)));
  return located(parse_btree_page(l, page, tree), NdbStructure::Page, bref.ib);
}

IoResult<BTreePage> read_unicode_nbt_page(ByteStream& s, const BlockRef& b) {
  return read_btree_page(kUnicodeLayout, s, b, BTreeKind::Node);
}
IoResult<BTreePage> read_unicode_bbt_page(ByteStream& s, const BlockRef& b) {
  return read_btree_page(kUnicodeLayout, s, b, BTreeKind::Block);
}
IoResult<BTreePage> read_ansi_nbt_page(ByteStream& s, const BlockRef& b) {
  return read_btree_page(kAnsiLayout, s, b, BTreeKind::Node);
}
IoResult<BTreePage> read_ansi_bbt_page(ByteStream& s, const BlockRef& b) {
  return read_btree_page(kAnsiLayout, s, b, BTreeKind::Block);
}

// Erasing from this map leaves references to the remaining elements valid, so the intermediate
// page a lookup is coming through survives. All leaves go at once, however recently they were
// read.
void bound_page_cache(PageCache& cache, std::size_t max_pages) {
  if (cache.size() < max_pages) return;
  std::erase_if(cache, [](const auto& kv) { return kv.second.is_leaf(); });
}

namespace {

// Goes down one level per call until a leaf answers through leaf_find. The starting page is the
// caller's and is not added to the cache. A page that fails to read is not added either, so a
// later lookup tries it again.
template <class Result, class LeafFind>
IoResult<Result> find_in_tree(const Layout& l, const BTreePage& page, ByteStream& stream, std::uint64_t key,
                              PageCache& cache, BTreeKind tree, const LeafFind& leaf_find) {
  if (page.is_leaf()) {
    if (auto found = leaf_find(page)) return *found;
    return ndb_fail(NdbErrorKind::BTreePageNotFound, key);
  }
  // Last entry whose btkey is not greater than the key; of equal keys the last.
  auto it = std::upper_bound(page.children.begin(), page.children.end(), key,
                             [](std::uint64_t k, const BTreeChildEntry& e) { return k < e.btkey; });
  // For child keys 0x20, 0x60 and 0xA0, a key of 0x80 stops at 0xA0 and goes down one step back,
  // at 0x60. A key of 0x10 stops at the first child and lies below the lowest key, so there is no
  // child to enter.
  if (it == page.children.begin()) return ndb_fail(NdbErrorKind::BTreePageNotFound, key);
  // Taken before the cache changes: `page` may itself live in the cache.
  const BlockRef child_ref = std::prev(it)->bref;
  const std::uint8_t parent_level = page.level;

  // A page in the cache stays where it is while the lookup goes deeper
  // (the cache's nodes never move). Only before a page is added may leaf
  // pages go, and nothing of `page` is read after that.
  auto cached = cache.find(child_ref.bid);
  if (cached == cache.end()) {
    auto read = read_btree_page(l, stream, child_ref, tree);
    if (!read) return std::unexpected(read.error());
    // Room is made before the new page goes in; made afterwards, it could drop the very leaf that
    // `cached` points to.
    bound_page_cache(cache);
    cached = cache.emplace(child_ref.bid, std::move(*read)).first;
  }
  const BTreePage& child = cached->second;
  // Asked after the cache step, so a page kept from an earlier lookup is also held to the parent
  // that leads to it now. Equal levels fail too; the strict fall bounds the recursion.
  if (child.level >= parent_level) return ndb_fail(NdbError::non_descending(parent_level, child.level));
  return find_in_tree<Result>(l, child, stream, key, cache, tree, leaf_find);
}

}  // namespace

IoResult<NodeBTreeEntry> find_nbt_entry(const Layout& l, const BTreePage& page, ByteStream& stream, NodeId nid,
                                        PageCache& cache) {
  // The leaf is scanned from the front without relying on its order; of entries with the same nid
  // the first is returned.
  return find_in_tree<NodeBTreeEntry>(l, page, stream, nid.value, cache, BTreeKind::Node,
                                      [nid](const BTreePage& leaf) -> std::optional<NodeBTreeEntry> {
                                        for (const auto& e : leaf.nodes)
                                          if (e.nid == nid) return e;
                                        return std::nullopt;
                                      });
}

IoResult<BlockBTreeEntry> find_bbt_entry(const Layout& l, const BTreePage& page, ByteStream& stream,
                                         std::uint64_t bid, PageCache& cache) {
  // Entries are compared with their low bit cleared, so `bid` must come in that way: 0x14 finds an
  // entry stored as 0x14 or 0x15, while 0x15 would match neither.
  return find_in_tree<BlockBTreeEntry>(l, page, stream, bid, cache, BTreeKind::Block,
                                       [bid](const BTreePage& leaf) -> std::optional<BlockBTreeEntry> {
                                         // A sound leaf is searched by halves; a damaged one
                                         // (keys out of order or repeated) is scanned, first match.
                                         if (leaf.blocks_sorted) {
                                           auto it = std::lower_bound(
                                               leaf.blocks.begin(), leaf.blocks.end(), bid,
                                               [](const BlockBTreeEntry& e, std::uint64_t k) {
                                                 return bid_for_lookup(e.bref.bid) < k;
                                               });
                                           if (it != leaf.blocks.end() && bid_for_lookup(it->bref.bid) == bid)
                                             return *it;
                                           return std::nullopt;
                                         }
                                         for (const auto& e : leaf.blocks)
                                           if (bid_for_lookup(e.bref.bid) == bid) return e;
                                         return std::nullopt;
                                       });
}

IoResult<NodeBTreeEntry> find_unicode_nbt_entry(const BTreePage& p, ByteStream& s, NodeId nid, PageCache& c) {
  return find_nbt_entry(kUnicodeLayout, p, s, nid, c);
}
IoResult<NodeBTreeEntry> find_ansi_nbt_entry(const BTreePage& p, ByteStream& s, NodeId nid, PageCache& c) {
  return find_nbt_entry(kAnsiLayout, p, s, nid, c);
}
IoResult<BlockBTreeEntry> find_unicode_bbt_entry(const BTreePage& p, ByteStream& s, std::uint64_t bid,
                                                 PageCache& c) {
  return find_bbt_entry(kUnicodeLayout, p, s, bid, c);
}
IoResult<BlockBTreeEntry> find_ansi_bbt_entry(const BTreePage& p, ByteStream& s, std::uint64_t bid, PageCache& c) {
  return find_bbt_entry(kAnsiLayout, p, s, bid, c);
}

namespace {
// Goes depth first through the children in page order. Unlike in walk_btree_leaves, a page that
// does not read, or an error from visit, ends the whole walk.
IoResult<void> walk_page(const Layout& l, ByteStream& stream, const BTreePage& page, BTreeKind tree,
                         std::set<std::uint64_t>& visited, BTreeWalkStats& stats,
                         const std::function<IoResult<void>(const BTreePage&)>& visit) {
  ++stats.pages;
  if (page.is_leaf()) {
    stats.leaf_entries += page.entry_count();
    return visit(page);
  }
  for (const auto& c : page.children) {
    // Marked by file offset, not by block id: two references to one offset under different ids
    // count as one page.
    if (!visited.insert(c.bref.ib).second) {
      platform::logger()->warn("B-tree page at 0x{:X} is reached twice; its entries are listed once", c.bref.ib);
      ++stats.pages_repeated;
      continue;
    }
    auto child = read_btree_page(l, stream, c.bref, tree);
    if (!child) return std::unexpected(child.error());
    if (child->level >= page.level) return ndb_fail(NdbError::non_descending(page.level, child->level));
    if (auto r = walk_page(l, stream, *child, tree, visited, stats, visit); !r) return r;
  }
  return {};
}
}  // namespace

IoResult<BTreeWalkStats> walk_btree(const Layout& l, ByteStream& stream, const BlockRef& root, BTreeKind tree,
                                    const std::function<IoResult<void>(const BTreePage& leaf)>& visit) {
  auto page = read_btree_page(l, stream, root, tree);
  if (!page) return std::unexpected(page.error());
  BTreeWalkStats stats;
  // The root counts as visited from the start, so a child entry that points back at it is a
  // repeat.
  std::set<std::uint64_t> visited{root.ib};
  if (auto r = walk_page(l, stream, *page, tree, visited, stats, visit); !r) return std::unexpected(r.error());
  return stats;
}

IoResult<LeafWalkStats> walk_btree_leaves(const Layout& l, ByteStream& stream, const BlockRef& root, BTreeKind tree,
                                          std::vector<std::string>& warnings,
                                          const std::function<void(const BTreePage& leaf)>& visit,
                                          std::vector<SkippedBTreePage>* skipped) {
  const char* name = tree == BTreeKind::Node ? "NBT" : "BBT";
  LeafWalkStats stats;
  // A page to read, the level of its parent (the root has none, -1) and
  // the keys its entry in the parent covers.
  struct Pending {
    BlockRef bref;
    int parent_level;
    std::uint64_t first_key;
    std::optional<std::uint64_t> end_key;
  };
  std::vector<Pending> stack{{root, -1, 0, std::nullopt}};
  std::set<std::uint64_t> visited;
  while (!stack.empty()) {
    const Pending next = stack.back();
    stack.pop_back();
    // Marked before the read, so a bad page with two references gives one warning. A repeat passes
    // silently, where walk_btree logs and counts it.
    if (!visited.insert(next.bref.ib).second) continue;
    auto page = read_btree_page(l, stream, next.bref, tree);
    // A page that reads but does not lie below its parent is turned into a failed one, and shares
    // the skipping below. The root's -1 leaves it out of the comparison.
    if (page && next.parent_level >= 0 && page->level >= next.parent_level)
      page = ndb_fail(NdbError::non_descending(static_cast<std::uint8_t>(next.parent_level), page->level));
    if (!page) {
      // The root comes off the stack first, so this error is returned before any visit has run.
      if (next.parent_level < 0) return std::unexpected(page.error());
      warnings.push_back(fmt::format("{} page at 0x{:X} skipped: {}", name, next.bref.ib, page.error().message()));
      if (skipped)
        skipped->push_back({next.first_key, next.end_key, next.bref.ib, page.error(), warnings.back()});
      ++stats.pages_skipped;
      continue;
    }
    ++stats.pages;
    if (page->is_leaf()) {
      stats.leaf_entries += page->entry_count();
      visit(*page);
      continue;
    }
    // Pushed in order, so the last child is walked first.
    for (std::size_t i = 0; i < page->children.size(); ++i) {
      const auto& c = page->children[i];
      // A child's keys end where the next child's begin, and the last child's where the parent's
      // do. Under a parent ending at 0x400, keys 0x100, 0x200 and 0x300 give the ranges 0x100 to
      // 0x1FF, 0x200 to 0x2FF and 0x300 to 0x3FF. If the middle page is skipped, its record covers
      // a lookup of 0x250.
      const std::optional<std::uint64_t> end =
          i + 1 < page->children.size() ? std::optional<std::uint64_t>(page->children[i + 1].btkey) : next.end_key;
      stack.push_back({c.bref, page->level, c.btkey, end});
    }
  }
  return stats;
}

// --- density list --------------------------------------------------------------

IoResult<DensityListPage> read_density_list(const Layout& l, ByteStream& stream) {
  // The data area and the trailer are read in two steps, so a bad count or padding is reported
  // before the page type and CRC are looked at.
  if (auto r = stream.seek(kDensityListOffset); !r) return std::unexpected(r.error());
  std::array<std::uint8_t, kPageSize> buf{};
  if (auto r = stream.read_exact(std::span(buf.data(), l.page_data_size)); !r) return std::unexpected(r.error());
  const std::uint8_t* p = buf.data();
  DensityListPage d;
  d.backfill_complete = (p[0] & 1) != 0;
  d.c_ent = p[1];
  if (d.c_ent > l.dlist_max_entries) return ndb_fail(NdbErrorKind::InvalidDensityListEntryCount, d.c_ent);
  if (le16(p + 2) != 0) return ndb_fail(NdbErrorKind::InvalidDensityListPadding);
  d.current_page = le32(p + 4);
  // Sized for the full area, not for c_ent: slots past the count stay 0 whatever the file holds
  // there.
  d.entries.assign(l.dlist_max_entries, 0);
  for (std::size_t i = 0; i < d.c_ent; ++i) d.entries[i] = le32(p + 8 + 4 * i);
  for (std::size_t i = 0; i < 12; ++i)
    if (p[l.dlist_padding_at + i] != 0) return ndb_fail(NdbErrorKind::InvalidDensityListPadding);
  if (auto r = stream.read_exact(std::span(buf.data() + l.page_data_size, l.page_trailer_size)); !r)
    return std::unexpected(r.error());
  auto trailer = parse_page_trailer(l, buf.data() + l.page_data_size);
  if (!trailer) return std::unexpected(trailer.error());
  if (trailer->ptype != 0x86) return ndb_fail(NdbErrorKind::UnexpectedPageType, trailer->ptype);
  const std::uint32_t crc = compute_pst_crc(0, std::span(buf.data(), l.page_data_size));
  if (crc != trailer->dw_crc) return ndb_fail(NdbErrorKind::InvalidPageCrc, crc);
  d.trailer = *trailer;
  return d;
}

IoResult<DensityListPage> read_unicode_density_list(ByteStream& s) { return read_density_list(kUnicodeLayout, s); }
IoResult<DensityListPage> read_ansi_density_list(ByteStream& s) { return read_density_list(kAnsiLayout, s); }

// The 119 entries end at 8 + 4 * 119 = 484, which leaves 12 zero bytes up to 496; these and bytes
// 2 and 3 are never set. Further entries are left out. Type, signature and bid come from
// d.trailer, while its CRC is ignored and computed anew.
IoResult<void> write_unicode_density_list(const DensityListPage& d, ByteStream& stream) {
  std::array<std::uint8_t, 496> data{};
  data[0] = d.backfill_complete ? 1 : 0;
  data[1] = d.c_ent;
  put32(&data[4], d.current_page);
  for (std::size_t i = 0; i < 119 && i < d.entries.size(); ++i) put32(&data[8 + 4 * i], d.entries[i]);
  // Earlier writes are flushed first; if that fails, the density list is not written.
  if (auto r = stream.flush(); !r) return r;
  if (auto r = stream.seek(kDensityListOffset); !r) return r;
  return write_unicode_page(data, d.trailer.ptype, d.trailer.w_sig, d.trailer.bid, stream);
}

IoResult<std::uint32_t> read_u32_le(ByteStream& reader) {
  std::uint8_t b[4];
  if (auto r = reader.read_exact(b); !r) return std::unexpected(r.error());
  return le32(b);
}

}  // namespace halvoren::ndb
