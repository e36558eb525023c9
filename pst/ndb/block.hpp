#pragma once
// Blocks: data blocks (decoded by the file's encoding), data trees (XBLOCK,
// XXBLOCK) read lazily as a byte stream or eagerly as a list of blocks, and
// sub-node trees (SLBLOCK, SIBLOCK) searched or listed.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "pst/ndb/error.hpp"
#include "pst/ndb/ids.hpp"
#include "pst/ndb/layout.hpp"
#include "pst/ndb/page.hpp"
#include "pst/ndb/stream.hpp"

namespace halvoren::ndb {

struct BlockTrailer {
  std::uint16_t cb = 0;
  std::uint16_t w_sig = 0;
  std::uint32_t dw_crc = 0;
  std::uint64_t bid = 0;
  friend bool operator==(const BlockTrailer&, const BlockTrailer&) = default;
};

// A data block: its cb data bytes, decoded.
struct DataBlock {
  std::vector<std::uint8_t> data;
  BlockTrailer trailer;
  NdbCryptMethod crypt = NdbCryptMethod::None;
};

// An XBLOCK (level 1) or XXBLOCK (level 2): child BIDs in data order.
struct InternalBlock {
  std::uint8_t level = 0;
  std::uint16_t c_ent = 0;
  std::uint32_t lcb_total = 0;
  std::vector<std::uint64_t> children;
  BlockTrailer trailer;
};

using Block = std::variant<DataBlock, InternalBlock>;

// SLENTRY: one sub-node. Only the low 32 bits of nid take part in a search.
struct SubNodeEntry {
  std::uint64_t nid = 0;
  std::uint64_t bid_data = 0;
  std::optional<std::uint64_t> bid_sub;  // absent when 0 (bit 0 ignored)
  NodeId node_id() const { return NodeId{static_cast<std::uint32_t>(nid)}; }
  friend bool operator==(const SubNodeEntry&, const SubNodeEntry&) = default;
};

// SIENTRY: the lowest nid below a child sub-node block.
struct SubNodeChildEntry {
  std::uint64_t nid = 0;
  std::uint64_t bid = 0;
};

// An SLBLOCK (level 0, entries) or an SIBLOCK (children).
struct SubNodeBlock {
  std::uint8_t level = 0;
  std::uint16_t c_ent = 0;
  std::vector<SubNodeEntry> entries;
  std::vector<SubNodeChildEntry> children;
  BlockTrailer trailer;
  bool is_leaf() const { return level == 0; }
};

// Largest node data the whole-data readers hold in memory by default; a
// damaged tree that names the same blocks many times cannot make them
// allocate more. Larger values (big attachments) are read with the
// streaming DataTreeReader.
inline constexpr std::size_t kDefaultDataLimit = std::size_t{256} << 20;

// Blocks read during data-tree walks (the internal ones; the leaves a walk
// collects go to its caller), by their BID as it stands in the
// parent (bit 0 not cleared). Supplied and kept by the caller.
using BlockCache = std::map<std::uint64_t, Block>;

// Size rounded up to a multiple of 64 (size 1..8192).
std::uint16_t block_allocation_size(std::uint16_t size);

// Reads and checks one block at the entry's offset: an internal block when
// the entry's bid has bit 1 set, else a data block decoded by `crypt`.
// The trailer is taken from the end of the allocation and its cb must equal
// the entry's cb.
IoResult<Block> read_block(const Layout& layout, ByteStream& stream, NdbCryptMethod crypt,
                           const BlockBTreeEntry& entry);
// The bytes of one block as stored for its entry, with its trailer and CRC
// checked and (4 KB layout) inflated: a data block decoded by `crypt`, an
// internal or sub-node block as it stands. No structure is parsed.
IoResult<std::vector<std::uint8_t>> read_block_bytes(const Layout& layout, ByteStream& stream, NdbCryptMethod crypt,
                                                     const BlockBTreeEntry& entry);
IoResult<Block> read_unicode_block(ByteStream& stream, NdbCryptMethod crypt, const BlockBTreeEntry& entry);
IoResult<Block> read_ansi_block(ByteStream& stream, NdbCryptMethod crypt, const BlockBTreeEntry& entry);

// A node's data as a byte stream: blocks are read one at a time, when the
// consumer asks for more. Reads through the stream it was given, so the
// caller keeps the stream lock while reading.
class DataTreeReader {
 public:
  DataTreeReader(const Layout& layout, ByteStream& stream, NdbCryptMethod crypt, DataBlock first,
                 std::deque<BlockBTreeEntry> remaining);
  // Copies up to out.size() bytes, continuing across block boundaries.
  // Returns the number of bytes copied; 0 at the end of the data.
  IoResult<std::size_t> read(std::span<std::uint8_t> out);
  // Reads all remaining bytes, refusing more than `limit`.
  IoResult<std::vector<std::uint8_t>> read_all(std::size_t limit);

 private:
  const Layout* layout_;
  ByteStream* stream_;
  NdbCryptMethod crypt_;
  std::vector<std::uint8_t> current_;
  std::size_t pos_ = 0;
  std::deque<BlockBTreeEntry> remaining_;
};

// `block` is the node's bidData block, already read. `bbt_root` is the
// block B-tree's root page, `page_cache` the block page cache.
IoResult<DataTreeReader> read_data_tree(const Layout& layout, const Block& block, ByteStream& stream,
                                        NdbCryptMethod crypt, const BTreePage& bbt_root, PageCache& page_cache,
                                        BlockCache& block_cache);
IoResult<DataTreeReader> read_unicode_data_tree(const Block& block, ByteStream& stream, NdbCryptMethod crypt,
                                                const BTreePage& bbt_root, PageCache& page_cache,
                                                BlockCache& block_cache);
IoResult<DataTreeReader> read_ansi_data_tree(const Block& block, ByteStream& stream, NdbCryptMethod crypt,
                                             const BTreePage& bbt_root, PageCache& page_cache,
                                             BlockCache& block_cache);

// The block B-tree entries of a node's data blocks in data order, found
// through its internal blocks without reading a data block: `entry` is the
// entry `block` was read from, the whole list when that is a data block.
// A reader that holds one block at a time reads them with read_block.
IoResult<std::vector<BlockBTreeEntry>> collect_data_leaf_entries(const Layout& layout, const Block& block,
                                                                 const BlockBTreeEntry& entry, ByteStream& stream,
                                                                 NdbCryptMethod crypt, const BTreePage& bbt_root,
                                                                 PageCache& page_cache, BlockCache& block_cache);

// The node's data blocks in data order; more than `limit` bytes of data in
// all is refused.
IoResult<std::vector<DataBlock>> collect_data_blocks(const Layout& layout, const Block& block, ByteStream& stream,
                                                     NdbCryptMethod crypt, const BTreePage& bbt_root,
                                                     PageCache& page_cache, BlockCache& block_cache,
                                                     std::size_t limit = kDefaultDataLimit);
// The same data, checks and errors as collect_data_blocks, in one buffer.
IoResult<std::vector<std::uint8_t>> collect_data_bytes(const Layout& layout, const Block& block, ByteStream& stream,
                                                       NdbCryptMethod crypt, const BTreePage& bbt_root,
                                                       PageCache& page_cache, BlockCache& block_cache,
                                                       std::size_t limit = kDefaultDataLimit);
IoResult<std::vector<DataBlock>> collect_unicode_data_blocks(const Block& block, ByteStream& stream,
                                                             NdbCryptMethod crypt, const BTreePage& bbt_root,
                                                             PageCache& page_cache, BlockCache& block_cache,
                                                             std::size_t limit = kDefaultDataLimit);
IoResult<std::vector<DataBlock>> collect_ansi_data_blocks(const Block& block, ByteStream& stream,
                                                          NdbCryptMethod crypt, const BTreePage& bbt_root,
                                                          PageCache& page_cache, BlockCache& block_cache,
                                                          std::size_t limit = kDefaultDataLimit);

// Sub-node tree blocks.
IoResult<SubNodeBlock> read_sub_node_block(const Layout& layout, ByteStream& stream, const BlockBTreeEntry& entry);
IoResult<SubNodeBlock> read_unicode_sub_node_block(ByteStream& stream, const BlockBTreeEntry& entry);
IoResult<SubNodeBlock> read_ansi_sub_node_block(ByteStream& stream, const BlockBTreeEntry& entry);

// The entry of one sub-node (searched by the low 32 bits of its nid).
IoResult<SubNodeEntry> find_sub_node_entry(const Layout& layout, const SubNodeBlock& block, ByteStream& stream,
                                           const BTreePage& bbt_root, NodeId nid, PageCache& page_cache);
// The sub-node's bidData.
IoResult<std::uint64_t> find_unicode_sub_node(const SubNodeBlock& block, ByteStream& stream,
                                              const BTreePage& bbt_root, NodeId nid, PageCache& page_cache);
IoResult<std::uint64_t> find_ansi_sub_node(const SubNodeBlock& block, ByteStream& stream, const BTreePage& bbt_root,
                                           NodeId nid, PageCache& page_cache);

// Every entry of the tree in order; the first error ends the listing and is
// returned alone.
IoResult<std::vector<SubNodeEntry>> collect_sub_nodes(const Layout& layout, const SubNodeBlock& block,
                                                      ByteStream& stream, const BTreePage& bbt_root,
                                                      PageCache& page_cache);
IoResult<std::vector<SubNodeEntry>> collect_unicode_sub_nodes(const SubNodeBlock& block, ByteStream& stream,
                                                              const BTreePage& bbt_root, PageCache& page_cache);
IoResult<std::vector<SubNodeEntry>> collect_ansi_sub_nodes(const SubNodeBlock& block, ByteStream& stream,
                                                           const BTreePage& bbt_root, PageCache& page_cache);

}  // namespace halvoren::ndb
