/*
 * Builds a PST image on disk piece by piece and either hands it back as bytes or commits it under
 * its target name. open_image_stream creates the file and writes the skeleton nodes, holding back
 * a few that may still change. Node payloads pass through BlockBuilder, which cuts them into
 * blocks, takes ids and offsets from one shared allocator and notes each block for the block
 * B-tree. finish_image then adds folder content and the held nodes, and after the last block lays
 * out both B-trees and writes the header. Blocks placed after that point would miss the trees and
 * the recorded end of file.
 */
#include "pst/writer/image.hpp"

#include <algorithm>
#include <cstring>

#include "lib/platform/folders.hpp"
#include "pst/ndb/crc.hpp"
#include "pst/ndb/header.hpp"
#include "pst/ndb/layout.hpp"
#include "pst/ndb/pst_file.hpp"
#include "pst/ndb/stream.hpp"
#include "pst/ndb/write_pass.hpp"
#include "pst/writer/save.hpp"
#include "pst/writer/templates.hpp"

namespace halvoren::writer {

namespace {
constexpr std::uint64_t kMapBase = 0x4400;
constexpr std::uint64_t kInterval = 0x3E000;
// Block ids are the index times 4, so an index of 2^62 or more would overflow 64 bits.
constexpr std::uint64_t kBlockIndexLimit = 1ULL << 62;
// An XBLOCK is an 8-byte header plus 8 bytes per id, so 1021 ids make 8 + 1021 * 8 = 8176 bytes.
constexpr std::size_t kXBlockFanout = 1021;
constexpr std::size_t kSlEntries = 20;
// Used when 510 short SLBLOCKs are not enough. With 510 SLBLOCKs under one SIBLOCK, this sets the
// largest tree at 510 times this value.
constexpr std::size_t kSlEntriesFull = kSubNodeTreeCapacity / 510;
// Each SIBLOCK entry is 16 bytes (first nid and block id), so a full one is 8 + 510 * 16 = 8168
// bytes.
constexpr std::size_t kSiEntries = 510;

// Offsets below the first AMap count as interval 0 so the subtraction cannot wrap. For example
// 0x42400 gives 0x3E000 / 0x3E000 = 1, the first byte of interval 1.
std::uint64_t interval_of(std::uint64_t x) { return x < kMapBase ? 0 : (x - kMapBase) / kInterval; }

// The map pages at the start of interval k sit in fixed 512-byte slots
// after its AMap: PMap at +0x200, FMap at +0x400, FPMap at +0x600, which is
// where the node database's write pass writes them. The reserved run ends
// after the last slot in use; a slot between (the FMap slot of an FPMap
// interval) stays empty. Packing the pages one after the other instead put
// the FPMap at +0x400 and let a block take +0x600, which the write pass then
// overwrote in files of more than about 2 GB.
std::uint64_t reserved_run(std::uint64_t k) {
  // The tests run from the nearest slot to the farthest and the last match wins. Interval 1
  // reserves 0x200, interval 8 0x400, interval 128 0x600 and interval 8192 0x800.
  std::uint64_t end = 0x200;                                      // AMap
  if (k % 8 == 0) end = 0x400;                                    // PMap
  if (k >= 128 && (k - 128) % 496 == 0) end = 0x600;              // FMap
  if (k >= 8192 && k % 31744 == 8192) end = 0x800;                // FPMap
  return end;
}

IoError ndb_error(ndb::NdbErrorKind kind, std::uint64_t value) {
  return ndb::io_error_from_ndb(IoErrorKind::InvalidData, ndb::NdbError::make(kind, value));
}
}  // namespace

// Returns the first offset at or after f where size bytes touch no reserved run. Size must be at
// least 1, because the last byte is found as f + size - 1. For f = 0x42300 and size 0x200 the
// range runs into interval 1, whose AMap covers 0x42400 to 0x42600, so the result is 0x42600.
std::uint64_t skip_map_pages(std::uint64_t f, std::uint64_t size) {
  bool moved = true;
  while (moved) {
    moved = false;
    // The range can start in one interval and end in the next, so both are checked. After a move
    // the scan starts again, since the shifted range may reach a run that the old one did not.
    for (std::uint64_t k = interval_of(f); k <= interval_of(f + size - 1); ++k) {
      std::uint64_t start = kMapBase + k * kInterval;
      std::uint64_t end = start + reserved_run(k);
      if (f < end && f + size > start) {
        f = end;
        moved = true;
        break;
      }
    }
  }
  return f;
}

// Replaces payload and sub-nodes of the record with the same nid, or appends a new one. On a
// replacement the old record keeps its place in the list and its parent; the parent in the new
// record is dropped.
void upsert_node_record(std::vector<NodeRecord>& nodes, NodeRecord record) {
  for (auto& n : nodes) {
    if (n.nid == record.nid) {
      n.payload = std::move(record.payload);
      n.sub_nodes = std::move(record.sub_nodes);
      return;
    }
  }
  nodes.push_back(std::move(record));
}

// Hands out space by moving next_offset forward. Bytes skipped in front of a map page are not
// offered again, so offsets rise in the order of the calls.
std::uint64_t BlockBuilder::place(std::uint64_t size) {
  std::uint64_t f = skip_map_pages(alloc.next_offset, size);
  alloc.next_offset = f + size;
  return f;
}

namespace {
IoResult<void> check_leaf_size(std::size_t size) {
  // The block's length is stored as 16 bits in its trailer and its BBT entry. An empty leaf is
  // refused too, so an empty payload needs its own handling before this point.
  if (size >= 65536) return std::unexpected(invalid_data("HN allocation offset overflow"));
  if (size == 0 || size > kPageCapacity) return std::unexpected(invalid_data("data-tree leaf not a single-block size"));
  return {};
}
}  // namespace

// Takes an id, space and a BBT entry for a data block, without writing its bytes. Nothing is given
// back if the write fails later, so an error here or after it means the image has to be abandoned.
IoResult<ndb::BlockRef> BlockBuilder::new_data_block(std::size_t size) {
  if (auto r = check_leaf_size(size); !r) return std::unexpected(r.error());
  if (alloc.next_block_index >= kBlockIndexLimit) {
    return std::unexpected(ndb_error(ndb::NdbErrorKind::InvalidUnicodeBlockIndex, alloc.next_block_index));
  }
  // Data and internal blocks draw on the same counter. Data ids leave the low two bits clear and
  // internal ids set bit 1: index 5 gives 20 for a data block, 22 for an internal one.
  std::uint64_t bid = alloc.next_block_index++ * 4;
  // The allocation holds the data, padding and a 16-byte trailer, rounded up to 64. 100 bytes of
  // data need 116 and take 128. emit_to_sink computes the same size and must stay in step with
  // this.
  std::uint64_t ib = place(ndb::round_up_64(size + 16));
  bbt.push_back({ndb::BlockRef{bid, ib}, static_cast<std::uint16_t>(size), 2, 0});
  return ndb::BlockRef{bid, ib};
}

// With a sink the bytes can go straight out, so the span overload does the work; without one the
// buffer is moved into blocks. The two overloads hand over to each other on opposite tests of
// sink, which keeps them from calling each other forever.
IoResult<std::uint64_t> BlockBuilder::add_data_block(Bytes data) {
  if (sink) return add_data_block(std::span<const std::uint8_t>(data));
  auto at = new_data_block(data.size());
  if (!at) return std::unexpected(at.error());
  blocks.push_back({std::move(data), at->bid, at->ib, true});
  return at->bid;
}

IoResult<std::uint64_t> BlockBuilder::add_data_block(std::span<const std::uint8_t> data) {
  // Without a sink the block has to outlive the caller's buffer, hence the copy.
  if (!sink) return add_data_block(Bytes(data.begin(), data.end()));
  auto at = new_data_block(data.size());
  if (!at) return std::unexpected(at.error());
  if (auto r = emit_to_sink(data, at->bid, at->ib, true); !r) return std::unexpected(r.error());
  return at->bid;
}

IoResult<std::uint64_t> BlockBuilder::add_internal_block(Bytes data) {
  if (data.size() >= 65536) return std::unexpected(invalid_data("HN allocation offset overflow"));
  if (alloc.next_block_index >= kBlockIndexLimit) {
    return std::unexpected(ndb_error(ndb::NdbErrorKind::InvalidUnicodeBlockIndex, alloc.next_block_index));
  }
  std::uint64_t bid = alloc.next_block_index++ * 4 + 2;
  std::uint64_t ib = place(ndb::round_up_64(data.size() + 16));
  bbt.push_back({ndb::BlockRef{bid, ib}, static_cast<std::uint16_t>(data.size()), 2, 0});
  // The last field marks the block as not to be encoded. Internal blocks hold block ids and are
  // stored as they are, while data blocks go through permute_encode.
  if (auto r = emit({std::move(data), bid, ib, false}); !r) return std::unexpected(r.error());
  return bid;
}

IoResult<void> BlockBuilder::emit(PendingBlock blk) {
  if (!sink) {
    blocks.push_back(std::move(blk));
    return {};
  }
  return emit_to_sink(blk.data, blk.bid, blk.ib, blk.encode);
}

// Fills one allocation of the file. For 100 bytes of data the size is 128: data at 0, 12 zero
// bytes at 100 and the trailer at 112.
IoResult<void> BlockBuilder::emit_to_sink(std::span<const std::uint8_t> data, std::uint64_t bid, std::uint64_t ib,
                                          bool encode) {
  const std::size_t size = ndb::round_up_64(data.size() + 16);
  // Every byte of the allocation is written here (it is not zeroed first):
  // the data encoded as it is copied, the padding, the trailer.
  return sink->fill_at(
      ib, size,
      [&](std::span<std::uint8_t> out) {
        const std::span<std::uint8_t> stored = out.first(data.size());
        if (encode)
          ndb::permute_encode(data, stored.data());
        else if (!data.empty())
          std::memcpy(stored.data(), data.data(), data.size());
        const std::size_t trailer = size - 16;
        std::memset(out.data() + data.size(), 0, trailer - data.size());
        ndb::put16(&out[trailer], static_cast<std::uint16_t>(data.size()));
        const std::uint64_t sig = ib ^ bid;
        // Folds the low 32 bits of offset XOR id into 16. For offset 0x4800 and id 4 the value is
        // 0x4804, with nothing from the upper half. The signature ties the block to its place, so
        // a block cannot be moved without writing a new trailer.
        ndb::put16(&out[trailer + 2], static_cast<std::uint16_t>((sig >> 16) ^ (sig & 0xFFFF)));
        // The checksum covers the stored bytes, after encoding and without the padding, so the
        // data must already have been copied into the output.
        ndb::put32(&out[trailer + 4], ndb::compute_pst_crc(0, stored));
        ndb::put64(&out[trailer + 8], bid);
      },
      false);
}

// Writes head followed by the chunks of source as one data tree, without holding the whole payload
// in memory. The byte count comes back in total, which is also updated when an error ends the call
// early. If capacity is C, a payload of 2C + 10 bytes gives leaves of C, C and 10 bytes, whatever
// the chunk sizes.
IoResult<std::uint64_t> BlockBuilder::add_streamed_data_tree(Bytes head, const ByteSource& source,
                                                            std::uint64_t& total) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> leaves;
  total = 0;
  // One leaf of the stream cut into full blocks; refused as soon as the
  // total passes the ceiling, not after the rest is read.
  auto leaf = [&](std::span<const std::uint8_t> bytes) -> IoResult<void> {
    auto bid = add_data_block(bytes);
    if (!bid) return std::unexpected(bid.error());
    leaves.emplace_back(*bid, bytes.size());
    total += bytes.size();
    if (total >= (1ULL << 32)) {
      return std::unexpected(invalid_data(
          "data-tree total size exceeds the 4 GB lcbTotal ceiling ([MS-PST] u32); cannot write without truncation"));
    }
    return {};
  };
  // Full blocks are taken from where the bytes are; only the part of a
  // block that spans two chunks is gathered in `carry`.
  Bytes carry;
  // Between calls carry holds less than one full block, and those bytes come before anything in
  // the next chunk. It must therefore be topped up and written first, or the payload would end up
  // out of order.
  auto take = [&](std::span<const std::uint8_t> in) -> IoResult<void> {
    if (!carry.empty()) {
      const std::size_t n = std::min(kPageCapacity - carry.size(), in.size());
      carry.insert(carry.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
      in = in.subspan(n);
      // The chunk was used up without filling the block, so the bytes wait for the next one.
      if (carry.size() < kPageCapacity) return {};
      if (auto r = leaf(carry); !r) return r;
      carry.clear();
    }
    for (; in.size() >= kPageCapacity; in = in.subspan(kPageCapacity))
      if (auto r = leaf(in.first(kPageCapacity)); !r) return r;
    carry.assign(in.begin(), in.end());
    return {};
  };
  if (auto r = take(head); !r) return std::unexpected(r.error());
  // What is left of head now sits in carry, so its memory can be released before the stream is
  // read.
  Bytes().swap(head);
  for (;;) {
    auto chunk = source();
    if (!chunk) return std::unexpected(chunk.error());
    // An empty chunk means the end. A source must not return one in the middle of its data, as the
    // rest would be left out.
    if (chunk->empty()) break;
    if (auto r = take(*chunk); !r) return std::unexpected(r.error());
  }
  // The last leaf may be short; it is written at its true length.
  if (!carry.empty())
    if (auto r = leaf(carry); !r) return std::unexpected(r.error());
  if (leaves.empty()) return std::unexpected(invalid_data("data tree for empty payload"));
  return link_data_tree(leaves);
}

IoResult<std::uint64_t> BlockBuilder::add_data_tree(const Bytes& bytes) {
  if (bytes.empty()) return std::unexpected(invalid_data("data tree for empty payload"));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> leaves;
  for (std::size_t off = 0; off < bytes.size(); off += kPageCapacity) {
    std::size_t len = std::min(kPageCapacity, bytes.size() - off);
    auto bid = add_data_block(std::span<const std::uint8_t>(bytes.data() + off, len));
    if (!bid) return bid;
    leaves.emplace_back(*bid, len);
  }
  return link_data_tree(leaves);
}

// Each page becomes one leaf, with its boundaries kept. LeafWriter pads the pages before the last
// to full size.
IoResult<std::uint64_t> BlockBuilder::add_heap_data_tree(const std::vector<Bytes>& pages) {
  if (pages.empty()) return std::unexpected(invalid_data("HN with zero pages"));
  LeafWriter tree(*this);
  for (const Bytes& page : pages) {
    if (auto r = tree.push(page); !r) return std::unexpected(r.error());
  }
  return tree.finish();
}

// Holds back the newest leaf, because whether it is the last is not known until another push or
// finish. A leaf that turns out to have a successor is padded with zeros to kPageCapacity, so leaf
// i starts at i * kPageCapacity in the joined data.
IoResult<void> LeafWriter::push(Bytes leaf) {
  if (pending_) {
    Bytes previous = std::move(*pending_);
    if (previous.size() < kPageCapacity) previous.resize(kPageCapacity, 0);
    std::size_t len = previous.size();
    auto bid = blocks_.add_data_block(std::move(previous));
    if (!bid) return std::unexpected(bid.error());
    // The padded length is recorded, so that the totals in the XBLOCKs match the bytes stored.
    leaves_.emplace_back(*bid, len);
    stored_ += len;
  }
  pending_ = std::move(leaf);
  return {};
}

// Writes the held leaf unpadded and links the tree. If nothing was pushed, link_data_tree reports
// the error.
IoResult<std::uint64_t> LeafWriter::finish() {
  if (pending_) {
    std::size_t len = pending_->size();
    auto bid = blocks_.add_data_block(std::move(*pending_));
    pending_.reset();
    if (!bid) return bid;
    leaves_.emplace_back(*bid, len);
    stored_ += len;
  }
  return blocks_.link_data_tree(leaves_);
}

// Returns the id that stands for the whole payload. One leaf is its own root, up to 1021 leaves
// sit under one XBLOCK, and more need an XXBLOCK above several XBLOCKs. With 2500 leaves the
// XBLOCKs take 1021, 1021 and 458 ids, and the XXBLOCK lists 3.
IoResult<std::uint64_t> BlockBuilder::link_data_tree(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& leaves) {
  if (leaves.empty()) return std::unexpected(invalid_data("data tree with zero leaves"));
  std::uint64_t total = 0;
  for (const auto& l : leaves) total += l.second;
  // The total is stored in 32 bits by add_xblock, which casts it without a check of its own.
  if (total >= (1ULL << 32)) {
    return std::unexpected(invalid_data(
        "data-tree total size exceeds the 4 GB lcbTotal ceiling ([MS-PST] u32); cannot write without truncation"));
  }
  if (leaves.size() == 1) return leaves[0].first;
  auto ids_of = [&](std::size_t from, std::size_t to) {
    std::vector<std::uint64_t> ids;
    for (std::size_t i = from; i < to; ++i) ids.push_back(leaves[i].first);
    return ids;
  };
  if (leaves.size() <= kXBlockFanout) return add_xblock(1, ids_of(0, leaves.size()), total);
  if (leaves.size() > kXBlockFanout * kXBlockFanout) {
    return std::unexpected(invalid_data(
        "payload exceeds level-2 XXBLOCK capacity (~8 GB); level-3 data trees not supported - refusing to truncate"));
  }
  std::vector<std::uint64_t> xblocks;
  for (std::size_t from = 0; from < leaves.size(); from += kXBlockFanout) {
    std::size_t to = std::min(leaves.size(), from + kXBlockFanout);
    // Each XBLOCK records the bytes of its own leaves; the XXBLOCK records the sum for the whole
    // payload.
    std::uint64_t sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += leaves[i].second;
    auto x = add_xblock(1, ids_of(from, to), sum);
    if (!x) return x;
    xblocks.push_back(*x);
  }
  return add_xblock(2, xblocks, total);
}

IoResult<std::uint64_t> BlockBuilder::add_xblock(std::uint8_t level, const std::vector<std::uint64_t>& ids,
                                                 std::uint64_t total) {
  if (ids.size() > 65535) return std::unexpected(invalid_data("HN allocation offset overflow"));
  Bytes b;
  b.push_back(0x01);
  b.push_back(level);
  put_u16(b, static_cast<std::uint16_t>(ids.size()));
  put_u32(b, static_cast<std::uint32_t>(total));
  for (auto id : ids) put_u64(b, id);
  return add_internal_block(std::move(b));
}

// Returns the root id for a sub-node's data, whichever form it comes in. A StoredTree is already
// in the image, so its id is passed on and nothing is written.
IoResult<std::uint64_t> BlockBuilder::add_sub_node_data(const SubNodeData& data) {
  if (auto* t = std::get_if<StoredTree>(&data)) return t->bid;
  if (auto* b = std::get_if<Bytes>(&data)) return add_data_tree(*b);
  if (auto* h = std::get_if<HeapPagesData>(&data)) return add_heap_data_tree(h->pages);
  const auto& m = std::get<RowMatrixData>(data);
  if (m.row_size == 0 || m.bytes.size() % m.row_size != 0) {
    return std::unexpected(invalid_data("row matrix length is not a whole multiple of the row width"));
  }
  // Rows must not cross a block boundary, so each leaf takes whole rows. With a capacity of 8176
  // and rows of 100 bytes that is 81 rows, or 8100 bytes, and LeafWriter pads the rest. A row
  // wider than a block gives a chunk of one row, which check_leaf_size then refuses.
  std::uint64_t rows_per_block = std::max<std::uint64_t>(1, kPageCapacity / m.row_size);
  std::uint64_t chunk = rows_per_block * m.row_size;
  LeafWriter tree(*this);
  for (std::size_t off = 0; off < m.bytes.size(); off += chunk) {
    std::size_t len = std::min<std::size_t>(chunk, m.bytes.size() - off);
    auto first = m.bytes.begin() + static_cast<std::ptrdiff_t>(off);
    if (auto r = tree.push(Bytes(first, first + static_cast<std::ptrdiff_t>(len))); !r) return std::unexpected(r.error());
  }
  return tree.finish();
}

// Writes the sub-nodes and returns the id of the block at the top of their tree. Data and child
// trees go out first, since an SLBLOCK entry needs their ids. Nested children are handled by
// recursion, each level as a tree of its own.
IoResult<std::uint64_t> BlockBuilder::add_sub_node_tree(const std::vector<SubNodeRecord>& sub_nodes) {
  if (sub_nodes.empty()) return std::unexpected(invalid_data("subnode tree with zero entries"));
  std::vector<const SubNodeRecord*> sorted;
  for (const auto& s : sub_nodes) sorted.push_back(&s);
  // Entries must be in nid order, because the SIBLOCK lists just the first nid of each SLBLOCK.
  // Sorting pointers avoids copying the payloads.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->nid < b->nid; });
  // Small trees keep short SLBLOCKs; one that outgrows them fills each
  // SLBLOCK (a folder's contents table with its cells in sub-nodes).
  const std::size_t per_sl = (sorted.size() + kSlEntries - 1) / kSlEntries > kSiEntries ? kSlEntriesFull : kSlEntries;
  // Checked before any data of this level is written.
  if ((sorted.size() + per_sl - 1) / per_sl > kSiEntries) {
    return std::unexpected(invalid_data(
        "subnode tree exceeds level-1 SIBLOCK capacity; level-2 SIBLOCK not supported - refusing to truncate"));
  }
  struct Entry { std::uint32_t nid; std::uint64_t data; std::uint64_t sub; };
  std::vector<Entry> entries;
  for (const SubNodeRecord* s : sorted) {
    auto data = add_sub_node_data(s->data);
    if (!data) return data;
    // Zero stands for a sub-node without children.
    std::uint64_t sub = 0;
    if (!s->children.empty()) {
      auto t = add_sub_node_tree(s->children);
      if (!t) return t;
      sub = *t;
    }
    entries.push_back({s->nid, *data, sub});
  }
  auto slblock = [&](std::size_t from, std::size_t to) {
    Bytes b = {0x02, 0x00};
    put_u16(b, static_cast<std::uint16_t>(to - from));
    put_u32(b, 0);
    for (std::size_t i = from; i < to; ++i) {
      put_u64(b, entries[i].nid);
      put_u64(b, entries[i].data);
      put_u64(b, entries[i].sub);
    }
    return add_internal_block(std::move(b));
  };
  // A tree that fits in one SLBLOCK has no SIBLOCK; the SLBLOCK itself is the root. With 45
  // entries at 20 each there are three SLBLOCKs (20, 20 and 5) under one SIBLOCK.
  if (entries.size() <= per_sl) return slblock(0, entries.size());
  Bytes si = {0x02, 0x01};
  std::size_t groups = (entries.size() + per_sl - 1) / per_sl;
  put_u16(si, static_cast<std::uint16_t>(groups));
  put_u32(si, 0);
  for (std::size_t from = 0; from < entries.size(); from += per_sl) {
    auto sl = slblock(from, std::min(entries.size(), from + per_sl));
    if (!sl) return sl;
    put_u64(si, entries[from].nid);
    put_u64(si, *sl);
  }
  return add_internal_block(std::move(si));
}

// Reserves the offsets for a B-tree's pages, leaves first and root last, without writing them.
// 1000 entries at 15 per leaf need 67 leaves, then 4 pages, then 1. Zero entries still get one
// leaf, so that there is a root to point at.
BTreePlan plan_btree_pages(ImageAllocator& alloc, std::size_t entries, std::size_t leaf_capacity) {
  BTreePlan plan;
  plan.leaf_capacity = leaf_capacity;
  std::vector<std::size_t> counts = {std::max<std::size_t>(1, (entries + leaf_capacity - 1) / leaf_capacity)};
  while (counts.back() >= 2) counts.push_back((counts.back() + 19) / 20);
  for (std::size_t pages : counts) {
    std::vector<std::uint64_t> level;
    for (std::size_t i = 0; i < pages; ++i) {
      // Pages start on 512-byte boundaries while blocks end on 64-byte ones, hence the rounding.
      // Map runs also end on a multiple of 512, so skipping one keeps the alignment.
      std::uint64_t f = (alloc.next_offset + 511) & ~std::uint64_t{511};
      f = skip_map_pages(f, 512);
      level.push_back(f);
      alloc.next_offset = f + 512;
    }
    plan.levels.push_back(std::move(level));
  }
  // The last level has exactly one page. A page's id is its own file offset, so both fields hold
  // the same value.
  plan.root = ndb::BlockRef{plan.levels.back()[0], plan.levels.back()[0]};
  return plan;
}

namespace {

// The output file as a byte stream, for the node database's page writers.
class ImageFileStream final : public ndb::ByteStream {
 public:
  explicit ImageFileStream(ImageFile& file) : file_(file) {}
  IoResult<void> read_exact(std::span<std::uint8_t> out) override {
    if (auto r = file_.read_at(pos_, out); !r) return r;
    pos_ += out.size();
    return {};
  }
  IoResult<void> seek(std::uint64_t offset) override {
    pos_ = offset;
    return {};
  }
  std::uint64_t position() const override { return pos_; }
  IoResult<void> write_all(std::span<const std::uint8_t> bytes) override {
    if (auto r = file_.write_at(pos_, bytes); !r) return r;
    pos_ += bytes.size();
    return {};
  }
  bool writable() const override { return true; }

 private:
  ImageFile& file_;
  std::uint64_t pos_ = 0;
};

IoResult<void> write_page_at(ndb::ByteStream& image, std::uint64_t offset,
                             IoResult<void> (*writer)(const ndb::BTreePage&, ndb::ByteStream&),
                             const ndb::BTreePage& page) {
  if (auto r = image.seek(offset); !r) return r;
  return writer(page, image);
}

ndb::BTreePage page_header(std::uint8_t ptype, std::uint64_t offset, std::uint8_t level, std::uint8_t c_ent_max,
                           std::uint8_t cb_ent) {
  ndb::BTreePage p;
  p.level = level;
  p.c_ent_max = c_ent_max;
  p.cb_ent = cb_ent;
  p.trailer.ptype = ptype;
  p.trailer.w_sig = 0;
  p.trailer.bid = offset;
  return p;
}

// Intermediate levels over `keys` (the first key of each page one level down).
IoResult<void> write_upper_levels(ndb::ByteStream& image, const BTreePlan& plan, std::uint8_t ptype,
                                  std::vector<std::uint64_t> keys) {
  for (std::size_t d = 1; d < plan.levels.size(); ++d) {
    if (d > 8) return std::unexpected(ndb_error(ndb::NdbErrorKind::InvalidBTreePageLevel, d));
    const auto& below = plan.levels[d - 1];
    std::vector<std::uint64_t> next_keys;
    for (std::size_t j = 0; j < plan.levels[d].size(); ++j) {
      auto page = page_header(ptype, plan.levels[d][j], static_cast<std::uint8_t>(d), 20, 24);
      for (std::size_t c = j * 20; c < std::min(below.size(), j * 20 + 20); ++c) {
        page.children.push_back({keys[c], ndb::BlockRef{below[c], below[c]}});
      }
      if (page.children.size() > 20) {
        return std::unexpected(ndb_error(ndb::NdbErrorKind::InvalidBTreeEntryCount, page.children.size()));
      }
      next_keys.push_back(page.children.front().btkey);
      if (auto r = write_page_at(image, plan.levels[d][j], &ndb::write_unicode_btree_intermediate_page, page); !r)
        return r;
    }
    keys = std::move(next_keys);
  }
  return {};
}

// The skeleton nodes that the folder content or the store display name may
// still change: written at the end instead of first.
bool deferred_skeleton_node(std::uint32_t nid) {
  switch (nid) {
    case 0x21: case 0x802D: case 0x8062: case 0x806D: case 0x806E: case 0x806F: return true;
    default: return false;
  }
}

// Sub-node ids count towards the highest index of their type as well, at any depth, so that the
// counters in the header lie above them.
void raise_sub_nodes(ImageStream& s, const std::vector<SubNodeRecord>& subs) {
  for (const auto& sub : subs) {
    s.raise(sub.nid);
    raise_sub_nodes(s, sub.children);
  }
}

void put_text(Bytes& b, const std::string& t) {
  put_u32(b, static_cast<std::uint32_t>(t.size()));
  b.insert(b.end(), t.begin(), t.end());
}

// Everything after the messages: folder content, the deferred skeleton
// nodes, both B-trees, the density list and the header.
IoResult<ImageStream*> finish_image(WriterParts& parts) {
  auto opened = open_image_stream(parts.stream, parts.target);
  if (!opened) return opened;
  ImageStream& s = **opened;
  if (auto r = add_folder_content(parts, s); !r) return std::unexpected(r.error());
  // Folder content may replace the payload of a held node through emit_node, so these are written
  // after it.
  std::vector<NodeRecord> deferred = std::move(s.deferred);
  s.deferred.clear();
  for (auto& n : deferred) {
    if (n.nid == 0x21 && parts.display_name) {
      auto rewritten = templates::rewrite_store_display_name(std::get<Bytes>(n.payload), *parts.display_name);
      if (!rewritten) return std::unexpected(rewritten.error());
      n.payload = std::move(*rewritten);
    }
    if (auto r = s.write_node(std::move(n)); !r) return std::unexpected(r.error());
  }
  BlockBuilder& bb = s.blocks;
  auto nbt_entry = [](const WrittenNode& n) {
    ndb::NodeBTreeEntry e;
    e.nid = ndb::NodeId(n.nid);
    e.bid_data = n.bid_data;
    if (n.bid_sub) e.bid_sub = n.bid_sub;
    if (n.parent) e.parent = ndb::NodeId(n.parent);
    return e;
  };
  // Both plans are made before any page is written. They take offsets but no block indexes, and
  // the B-tree pages do not appear in the BBT themselves.
  BTreePlan nbt_plan = plan_btree_pages(bb.alloc, s.nodes.size(), 15);
  BTreePlan bbt_plan = plan_btree_pages(bb.alloc, bb.bbt.size(), 20);
  if (bb.alloc.next_block_index >= kBlockIndexLimit) {
    return std::unexpected(ndb_error(ndb::NdbErrorKind::InvalidUnicodeBlockIndex, bb.alloc.next_block_index));
  }
  std::uint64_t bid_next_b = bb.alloc.next_block_index * 4;
  // The BBT pages were the last thing placed, so the next free offset is the length of the file.
  std::uint64_t eof = bb.alloc.next_offset;

  ImageFileStream stream(s.file);
  // NBT leaves, NBT upper levels, BBT leaves, BBT upper levels; the leaves
  // take the entries in key order, 15 or 20 to a page.
  std::vector<std::uint64_t> keys;
  auto nbt_page = page_header(0x81, nbt_plan.levels[0][0], 0, 15, 32);
  auto flush_nbt = [&]() -> IoResult<void> {
    // The number of keys so far is also the index of the next leaf page, so the offset must be
    // read before the new key is added.
    std::uint64_t at = nbt_plan.levels[0][keys.size()];
    nbt_page.trailer.bid = at;
    keys.push_back(nbt_page.nodes.empty() ? 0 : nbt_page.nodes.front().nid.value);
    auto r = write_page_at(stream, at, &ndb::write_unicode_nbt_leaf_page, nbt_page);
    nbt_page.nodes.clear();
    return r;
  };
  auto sorted_nodes = s.nodes.for_each_sorted([&](const WrittenNode& n) -> IoResult<void> {
    nbt_page.nodes.push_back(nbt_entry(n));
    return nbt_page.nodes.size() == 15 ? flush_nbt() : IoResult<void>{};
  });
  if (!sorted_nodes) return std::unexpected(sorted_nodes.error());
  // Writes the last, partly filled leaf, or the single empty leaf of a tree without entries. With
  // 30 nodes both pages have already gone out and this is skipped; with 31 the third holds one
  // entry.
  if (keys.size() < nbt_plan.levels[0].size()) {
    if (auto r = flush_nbt(); !r) return std::unexpected(r.error());
  }
  if (auto r = write_upper_levels(stream, nbt_plan, 0x81, keys); !r) return std::unexpected(r.error());
  keys.clear();
  auto bbt_page = page_header(0x80, bbt_plan.levels[0][0], 0, 20, 24);
  auto flush_bbt = [&]() -> IoResult<void> {
    std::uint64_t at = bbt_plan.levels[0][keys.size()];
    bbt_page.trailer.bid = at;
    keys.push_back(bbt_page.blocks.empty() ? 0 : ndb::bid_for_lookup(bbt_page.blocks.front().bref.bid));
    auto r = write_page_at(stream, at, &ndb::write_unicode_bbt_leaf_page, bbt_page);
    bbt_page.blocks.clear();
    return r;
  };
  auto sorted_blocks = bb.bbt.for_each_sorted([&](const ndb::BlockBTreeEntry& e) -> IoResult<void> {
    bbt_page.blocks.push_back(e);
    return bbt_page.blocks.size() == 20 ? flush_bbt() : IoResult<void>{};
  });
  if (!sorted_blocks) return std::unexpected(sorted_blocks.error());
  if (keys.size() < bbt_plan.levels[0].size()) {
    if (auto r = flush_bbt(); !r) return std::unexpected(r.error());
  }
  if (auto r = write_upper_levels(stream, bbt_plan, 0x80, keys); !r) return std::unexpected(r.error());

  // An empty, valid density list, so a reader that checks it accepts the
  // image before the write pass has run.
  ndb::DensityListPage dlist;
  dlist.entries.assign(119, 0);
  dlist.trailer = ndb::PageTrailer{0x86, ndb::page_signature(eof, ndb::kDensityListOffset), 0, eof};
  if (auto r = stream.seek(ndb::kDensityListOffset); !r) return std::unexpected(r.error());
  if (auto r = ndb::write_unicode_density_list(dlist, stream); !r) return std::unexpected(r.error());

  ndb::UnicodeHeader h;
  // Page ids are file offsets below eof, so eof is the next one not in use.
  h.bid_next_p = eof;
  h.dw_unique = parts.next_row_version;
  for (std::size_t t = 0; t < 32; ++t) {
    std::uint64_t def = t == 3 ? 0x4000 : t == 4 ? 0x10000 : t == 8 ? 0x8000 : 0x400;
    // The next free index per node type is one above the highest seen, but not below the type's
    // starting value. For type 4 a highest index of 0x10005 gives 0x10006; a type with no nodes
    // gets its starting value.
    std::uint64_t seen = s.highest[t] ? std::min<std::uint64_t>(s.highest[t] + 1, 0xFFFFFFFF) : 0;
    h.rgnid[t] = static_cast<std::uint32_t>(std::max(def, seen));
  }
  h.root.ib_file_eof = eof;
  // Rounds up to whole intervals, so eof must lie above kMapBase. A file ending exactly at 0x42400
  // has one interval and its last AMap at 0x4400; one that goes further has a second AMap at
  // 0x42400.
  std::uint64_t intervals = (eof - kMapBase + kInterval - 1) / kInterval;
  h.root.ib_amap_last = kMapBase + kInterval * (intervals - 1);
  h.root.bref_nbt = nbt_plan.root;
  h.root.bref_bbt = bbt_plan.root;
  // The map pages have space reserved but have not been filled in at this point. commit_pst_file
  // runs the write pass afterwards; build_pst_image returns the image with this mark still set.
  h.root.f_amap_valid = ndb::AmapStatus::Invalid;
  h.rgb_fm.fill(0xFF);
  h.rgb_fp.fill(0xFF);
  h.crypt_method = ndb::NdbCryptMethod::Permute;
  h.bid_next_b = bid_next_b;
  auto header = ndb::serialize_unicode_header(h);
  if (auto r = s.file.write_at(0, header); !r) return std::unexpected(r.error());
  if (auto r = s.file.flush(); !r) return std::unexpected(r.error());
  if (s.file.end() < eof) {
    // The last page always ends the file; this only guards the length.
    Bytes zero(1, 0);
    if (auto r = s.file.read_at(eof - 1, zero); !r) return std::unexpected(r.error());
    if (auto r = s.file.write_at(eof - 1, zero); !r) return std::unexpected(r.error());
    if (auto r = s.file.flush(); !r) return std::unexpected(r.error());
  }
  return &s;
}

}  // namespace

ScratchFolder::~ScratchFolder() {
  if (!path) return;
  std::error_code ec;
  // The error_code form does not throw on a failed removal, which matters in a destructor. The
  // error is dropped.
  std::filesystem::remove_all(*path, ec);
}

void ImageStream::raise(std::uint32_t nid) {
  // The low five bits of a nid are its type and the rest its index: 0x802D is type 0x0D, index
  // 0x401. finish_image turns these maxima into the counters in the header.
  highest[nid & 0x1F] = std::max<std::uint64_t>(highest[nid & 0x1F], nid >> 5);
}

// Writes a node's data tree, then its sub-node tree, and records both ids for the node B-tree. It
// does not look for an earlier node with the same nid, so a second call would add a second entry.
IoResult<void> ImageStream::write_node(const NodeRecord& n) {
  raise(n.nid);
  WrittenNode e{n.nid, n.parent.value_or(0), 0, 0};
  // Such a node keeps 0 for both ids, and any sub-nodes in the record are not written.
  if (std::holds_alternative<NoData>(n.payload)) {
    nodes.push_back(e);
    return {};
  }
  IoResult<std::uint64_t> data = std::holds_alternative<Bytes>(n.payload)
                                     ? blocks.add_data_tree(std::get<Bytes>(n.payload))
                                     : blocks.add_heap_data_tree(std::get<HeapPagesData>(n.payload).pages);
  if (!data) return std::unexpected(data.error());
  e.bid_data = *data;
  if (n.sub_nodes && !n.sub_nodes->empty()) {
    raise_sub_nodes(*this, *n.sub_nodes);
    auto sub = blocks.add_sub_node_tree(*n.sub_nodes);
    if (!sub) return std::unexpected(sub.error());
    e.bid_sub = *sub;
  }
  nodes.push_back(e);
  return {};
}

// If the nid is still held back, its content is replaced in memory and the held record's parent
// stays. Otherwise the node is written at once and can no longer be changed.
IoResult<void> ImageStream::emit_node(NodeRecord record) {
  for (auto& d : deferred) {
    if (d.nid == record.nid) {
      d.payload = std::move(record.payload);
      d.sub_nodes = std::move(record.sub_nodes);
      return {};
    }
  }
  return write_node(std::move(record));
}

IoResult<void> ImageStream::spill_entries() {
  if (auto r = nodes.spill(file.target()); !r) return r;
  return blocks.bbt.spill(file.target());
}

// Records a node whose blocks are already in the image. A held-back copy is dropped first, or
// finish_image would write it too and the nid would appear twice. Only the node's own nid is
// raised here, not those of its sub-nodes.
void ImageStream::emit_written(const WrittenNode& node) {
  std::erase_if(deferred, [&](const NodeRecord& d) { return d.nid == node.nid; });
  raise(node.nid);
  nodes.push_back(node);
}

// decode_contents_row reads the fields back in this same order, so the two must change together.
// Six strings with 4-byte lengths are followed by 29 bytes of fixed fields, so a row with empty
// strings takes 24 + 29 = 53 bytes.
Bytes encode_contents_row(const QueuedMessage& m) {
  Bytes b;
  for (const std::string* t : {&m.subject, &m.message_class, &m.sender_name, &m.display_to, &m.display_cc,
                               &m.body_preview}) {
    put_text(b, *t);
  }
  put_u64(b, m.delivery_time);
  put_u64(b, m.modification_time);
  put_u32(b, m.nid);
  put_u32(b, m.folder);
  put_u32(b, m.message_size);
  b.push_back(m.has_attachments ? 1 : 0);
  return b;
}

IoResult<QueuedMessage> decode_contents_row(std::span<const std::uint8_t> b) {
  QueuedMessage m;
  std::size_t at = 0;
  auto bad = [] { return std::unexpected(invalid_data("contents row file damaged")); };
  auto u32 = [&](std::uint32_t& v) {
    if (at + 4 > b.size()) return false;
    v = ndb::le32(&b[at]);
    at += 4;
    return true;
  };
  auto u64 = [&](std::uint64_t& v) {
    if (at + 8 > b.size()) return false;
    v = ndb::le64(&b[at]);
    at += 8;
    return true;
  };
  for (std::string* t : {&m.subject, &m.message_class, &m.sender_name, &m.display_to, &m.display_cc,
                         &m.body_preview}) {
    std::uint32_t len = 0;
    if (!u32(len) || at + len > b.size()) return bad();
    t->assign(reinterpret_cast<const char*>(b.data() + at), len);
    at += len;
  }
  if (!u64(m.delivery_time) || !u64(m.modification_time) || !u32(m.nid) || !u32(m.folder) ||
      !u32(m.message_size) || at + 1 != b.size()) {
    return bad();
  }
  m.has_attachments = b[at] != 0;
  return m;
}

// Appends the row to the rows file behind a 4-byte length that does not count itself; a 53-byte
// body adds 57 bytes. In memory only nid, folder and offset are kept, and only once the write has
// succeeded.
IoResult<void> ImageStream::add_row(const QueuedMessage& m) {
  Bytes row;
  put_u32(row, 0);
  Bytes body = encode_contents_row(m);
  set_u32(row, 0, static_cast<std::uint32_t>(body.size()));
  row.insert(row.end(), body.begin(), body.end());
  WrittenMessage w{m.nid, m.folder, rows.end()};
  if (auto r = rows.write_at(w.row_at, row); !r) return r;
  messages.push_back(w);
  return {};
}

// Reads back a row written by add_row. Rows read in file order are mostly served from the window
// without touching the file. Use one window per rows file, since it does not record which file
// filled it.
IoResult<QueuedMessage> read_contents_row(ImageFile& rows, const WrittenMessage& m, RowWindow& window) {
  constexpr std::uint64_t kWindow = 1u << 20;
  // `size` bytes at `at`, from the window, refilled from `at` when they lie
  // outside it.
  auto span_at = [&](std::uint64_t at, std::uint64_t size) -> IoResult<std::span<const std::uint8_t>> {
    if (at < window.start || at + size > window.start + window.bytes.size()) {
      const std::uint64_t end = rows.end();
      // Comparing size with what remains, instead of adding it to the offset, avoids overflow when
      // a damaged length is very large.
      if (at > end || size > end - at) return std::unexpected(invalid_data("contents row file damaged"));
      window.start = at;
      // Takes at least 1 MiB where the file has that much left, and more if a single row is
      // longer.
      window.bytes.resize(static_cast<std::size_t>(std::min(end - at, std::max(kWindow, size))));
      if (auto r = rows.read_at(at, window.bytes); !r) return std::unexpected(r.error());
    }
    return std::span<const std::uint8_t>(window.bytes).subspan(static_cast<std::size_t>(at - window.start),
                                                               static_cast<std::size_t>(size));
  };
  auto length = span_at(m.row_at, 4);
  if (!length) return std::unexpected(length.error());
  // The length is decoded before this call runs, which it must be: a refill overwrites the buffer
  // that the first span points into.
  auto row = span_at(m.row_at + 4, ndb::le32(length->data()));
  if (!row) return std::unexpected(row.error());
  return decode_contents_row(*row);
}

// Creates the stream on first use and returns the existing one after that. An empty target is
// replaced by a path in a new private folder, and the caller sees that change through the
// reference.
IoResult<ImageStream*> open_image_stream(ImageStreamPtr& stream, std::filesystem::path& target) {
  if (stream) return stream.get();
  ImageStreamPtr s(new ImageStream);
  if (target.empty()) {
    auto dir = platform::make_private_temp_dir("halvoren-pst");
    if (!dir) return std::unexpected(ndb::io_error_from_text(IoErrorKind::Other, dir.error()));
    s->scratch.path = *dir;
    target = *dir / "image.pst";
  }
  auto file = ImageFile::create(target);
  if (!file) return std::unexpected(file.error());
  s->file = std::move(*file);
  auto rows = ImageFile::create(target);
  if (!rows) return std::unexpected(rows.error());
  s->rows = std::move(*rows);
  // The sink points into the heap object, so it stays valid when the owning pointer is moved. It
  // must be set before the skeleton is written, or those blocks would collect in memory instead of
  // going to the file.
  s->blocks.sink = &s->file;
  auto skeleton = build_store_skeleton(std::nullopt);
  if (!skeleton) return std::unexpected(skeleton.error());
  for (auto& n : *skeleton) {
    if (deferred_skeleton_node(n.nid)) {
      s->deferred.push_back(std::move(n));
    } else if (auto r = s->write_node(std::move(n)); !r) {
      return std::unexpected(r.error());
    }
  }
  // The stream is handed over only once the skeleton is in place; an earlier failure frees it and
  // leaves the caller's pointer empty.
  stream = std::move(s);
  return stream.get();
}

void ImageStreamDeleter::operator()(ImageStream* s) const { delete s; }

// Gives 0 while no stream has been opened.
std::uint64_t PstWriter::placed_end() const { return stream_ ? stream_->blocks.alloc.next_offset : 0; }

IoResult<Bytes> build_pst_image(WriterParts parts) {
  auto s = finish_image(parts);
  if (!s) return std::unexpected(s.error());
  // finish_image places nothing after taking its end of file, so the allocator still holds the
  // exact length.
  std::uint64_t eof = (*s)->blocks.alloc.next_offset;
  Bytes image(eof, 0);
  if (auto r = (*s)->file.read_at(0, image); !r) return std::unexpected(r.error());
  return image;
}

// Runs the node database's write pass over the finished image through a second handle, then
// commits the file. The inner block ends before the commit, so the lock, the PST object and its
// stream are destroyed by then.
IoResult<void> commit_pst_file(WriterParts parts, const std::function<void(const std::filesystem::path&)>& beside_sync) {
  auto s = finish_image(parts);
  if (!s) return std::unexpected(s.error());
  ImageFile& file = (*s)->file;
  {
    // The write pass's own flushes wait for nothing: the file has no name
    // until the commit below, which makes it durable once before naming it
    // (a crash before that leaves no file at all).
    auto stream = ndb::FileStream::open_for_update(file.reopen_path(), false);
    if (!stream) return std::unexpected(file.failure(stream.error().message()));
    auto pst = ndb::open_unicode_pst_file_for_writing(std::move(*stream));
    if (!pst) return std::unexpected(file.failure(pst.error().message()));
    auto lock = ndb::begin_pst_write(*pst);
    if (!lock) return std::unexpected(file.failure(lock.error().message()));
    if (auto r = finish_pst_write(*lock); !r) return std::unexpected(file.failure(r.error().message()));
  }
  return file.commit(parts.replace, beside_sync);
}

}  // namespace halvoren::writer
