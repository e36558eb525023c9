#pragma once
// B-tree pages (512 bytes, or 4096 on the 4 KB layout): page trailers, node and block B-tree pages, the density
// list page, and the two B-tree lookups with their page caches.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pst/ndb/error.hpp"
#include "pst/ndb/ids.hpp"
#include "pst/ndb/layout.hpp"
#include "pst/ndb/stream.hpp"

namespace halvoren::ndb {

struct PageTrailer {
  std::uint8_t ptype = 0;  // a PageType byte
  std::uint16_t w_sig = 0;
  std::uint32_t dw_crc = 0;
  std::uint64_t bid = 0;
  friend bool operator==(const PageTrailer&, const PageTrailer&) = default;
};

// NBTENTRY: where a node's data and sub-node tree are.
struct NodeBTreeEntry {
  NodeId nid;
  std::uint64_t bid_data = 0;
  std::optional<std::uint64_t> bid_sub;  // absent when 0 (bit 0 ignored)
  std::optional<NodeId> parent;          // absent when 0
  std::uint32_t padding = 0;             // Unicode dwPadding as read
  friend bool operator==(const NodeBTreeEntry&, const NodeBTreeEntry&) = default;
};

// BBTENTRY: where a block lies, its data size and reference count.
struct BlockBTreeEntry {
  BlockRef bref;
  std::uint16_t cb = 0;  // the stored size (compressed, on the 4 KB layout)
  std::uint16_t c_ref = 0;
  std::uint32_t padding = 0;
  // 4 KB layout: the size the block inflates to (equal to cb when stored plain).
  std::uint16_t cb_inflated = 0;
  friend bool operator==(const BlockBTreeEntry&, const BlockBTreeEntry&) = default;
};

// BTENTRY of an intermediate page: the lowest key below the child.
struct BTreeChildEntry {
  std::uint64_t btkey = 0;
  BlockRef bref;
  friend bool operator==(const BTreeChildEntry&, const BTreeChildEntry&) = default;
};

enum class BTreeKind : std::uint8_t { Node, Block };

// A parsed BTPAGE: an intermediate page (children) or a leaf of the node
// tree (nodes) or of the block tree (blocks).
struct BTreePage {
  std::uint8_t level = 0;  // cLevel; 0 for a leaf
  std::uint16_t c_ent_max = 0;
  std::uint8_t cb_ent = 0;
  PageTrailer trailer;
  std::vector<BTreeChildEntry> children;
  std::vector<NodeBTreeEntry> nodes;
  std::vector<BlockBTreeEntry> blocks;
  // The block entries stand in strictly ascending key order (as in every
  // sound file), so a lookup may search them by halves.
  bool blocks_sorted = false;
  bool is_leaf() const { return level == 0; }
  std::size_t entry_count() const { return is_leaf() ? nodes.size() + blocks.size() : children.size(); }
};

// Parsed non-root pages of one B-tree by the BID of the BREF that led to
// them; lives as long as its file. Bounded: a lookup that would cache one
// page more than kMaxCachedPages first drops every cached leaf page (the
// intermediate pages, a few per hundred leaves, stay), so a walk that opens
// every message of a large store does not keep the whole tree in memory.
// Hashed: a walk looks a block up for every leaf it reads, and a search by
// halves through thousands of cached pages costs a cache miss a level.
// Elements never move while others are added (a lookup holds a reference
// to its page while it goes deeper).
using PageCache = std::unordered_map<std::uint64_t, BTreePage>;
inline constexpr std::size_t kMaxCachedPages = 16384;
// Drops the leaf pages of `cache` when it holds `max_pages` or more.
void bound_page_cache(PageCache& cache, std::size_t max_pages = kMaxCachedPages);

// --- trailers and raw pages -------------------------------------------------

IoResult<PageTrailer> read_unicode_page_trailer(ByteStream& reader);
IoResult<PageTrailer> read_ansi_page_trailer(ByteStream& reader);
// Parses a trailer from its bytes (16 Unicode, 12 ANSI).
IoResult<PageTrailer> parse_page_trailer(const Layout& layout, const std::uint8_t* bytes);
IoResult<void> write_unicode_page_trailer(const PageTrailer& trailer, ByteStream& writer);
// Writes a 496-byte data area and its trailer, with dwCRC recomputed.
IoResult<void> write_unicode_page(std::span<const std::uint8_t> data, std::uint8_t ptype, std::uint16_t w_sig,
                                  std::uint64_t bid, ByteStream& writer);

// --- B-tree pages -------------------------------------------------------------

// Parses 512 page bytes as a page of the named tree.
IoResult<BTreePage> parse_btree_page(const Layout& layout, std::span<const std::uint8_t> page, BTreeKind tree);
// Seek to the BREF's ib, read 512 bytes and parse.
IoResult<BTreePage> read_btree_page(const Layout& layout, ByteStream& stream, const BlockRef& bref, BTreeKind tree);
IoResult<BTreePage> read_unicode_nbt_page(ByteStream& stream, const BlockRef& bref);
IoResult<BTreePage> read_unicode_bbt_page(ByteStream& stream, const BlockRef& bref);
IoResult<BTreePage> read_ansi_nbt_page(ByteStream& stream, const BlockRef& bref);
IoResult<BTreePage> read_ansi_bbt_page(ByteStream& stream, const BlockRef& bref);

// Lookups from a (root) page. Child pages come from `cache` or are read
// and then kept in it; levels must strictly descend, so at most nine pages
// are read. The bid must already have bit 0 cleared.
IoResult<NodeBTreeEntry> find_nbt_entry(const Layout& layout, const BTreePage& page, ByteStream& stream, NodeId nid,
                                        PageCache& cache);
IoResult<BlockBTreeEntry> find_bbt_entry(const Layout& layout, const BTreePage& page, ByteStream& stream,
                                         std::uint64_t bid, PageCache& cache);
IoResult<NodeBTreeEntry> find_unicode_nbt_entry(const BTreePage& page, ByteStream& stream, NodeId nid,
                                                PageCache& cache);
IoResult<NodeBTreeEntry> find_ansi_nbt_entry(const BTreePage& page, ByteStream& stream, NodeId nid,
                                             PageCache& cache);
IoResult<BlockBTreeEntry> find_unicode_bbt_entry(const BTreePage& page, ByteStream& stream, std::uint64_t bid,
                                                 PageCache& cache);
IoResult<BlockBTreeEntry> find_ansi_bbt_entry(const BTreePage& page, ByteStream& stream, std::uint64_t bid,
                                              PageCache& cache);

// Walks a whole B-tree from its root in key order, without the caches,
// calling `visit` for each leaf page. Levels must strictly descend; a page
// reached a second time is not walked again (counted in `pages_repeated`).
struct BTreeWalkStats {
  std::size_t pages = 0;
  std::size_t leaf_entries = 0;
  std::size_t pages_repeated = 0;
};
IoResult<BTreeWalkStats> walk_btree(const Layout& layout, ByteStream& stream, const BlockRef& root, BTreeKind tree,
                                    const std::function<IoResult<void>(const BTreePage& leaf)>& visit);

// Walks every leaf of a B-tree from its root depth first, last child first,
// as the store's own listing does. The root must read; any other page that
// does not (or does not descend) is skipped with one warning,
// "NBT page at 0x{:X} skipped: {}" (or "BBT ..."), and the walk goes on.
// A page reached twice is walked once.
struct LeafWalkStats {
  std::size_t pages = 0;
  std::size_t leaf_entries = 0;
  std::size_t pages_skipped = 0;
};
// A page the leaf walk stepped over and the keys it would have held: from
// its entry's key in the parent page up to, not including, the next entry's
// key (the last entry: up to the end of the parent's own keys). A lookup of
// a key it covers is answered with the page's own error, not "not found".
struct SkippedBTreePage {
  std::uint64_t first_key = 0;
  std::optional<std::uint64_t> end_key;  // none: to the end of the keys
  std::uint64_t ib = 0;
  IoError error;
  std::string warning;  // the walk's warning of this page
  bool covers(std::uint64_t key) const { return key >= first_key && (!end_key || key < *end_key); }
};
IoResult<LeafWalkStats> walk_btree_leaves(const Layout& layout, ByteStream& stream, const BlockRef& root,
                                          BTreeKind tree, std::vector<std::string>& warnings,
                                          const std::function<void(const BTreePage& leaf)>& visit,
                                          std::vector<SkippedBTreePage>* skipped = nullptr);

// --- density list --------------------------------------------------------------

struct DensityListPage {
  bool backfill_complete = false;
  std::uint8_t c_ent = 0;
  std::uint32_t current_page = 0;
  // The entry area as raw DLISTPAGEENT values: the first c_ent from the
  // file, the rest zero (119 Unicode, 120 ANSI).
  std::vector<std::uint32_t> entries;
  PageTrailer trailer;
  friend bool operator==(const DensityListPage&, const DensityListPage&) = default;
};

IoResult<DensityListPage> read_density_list(const Layout& layout, ByteStream& stream);
IoResult<DensityListPage> read_unicode_density_list(ByteStream& stream);
IoResult<DensityListPage> read_ansi_density_list(ByteStream& stream);
IoResult<void> write_unicode_density_list(const DensityListPage& page, ByteStream& stream);
// Reads one little-endian u32 (a DLISTPAGEENT value).
IoResult<std::uint32_t> read_u32_le(ByteStream& reader);

}  // namespace halvoren::ndb
