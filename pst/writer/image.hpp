#pragma once
// Assembly of a Unicode PST file from the writer's parts, streamed to disk
// in this order: the store skeleton's fixed nodes when the first message
// comes, each message's blocks as it is added, then the folder nodes and
// tables, the skeleton nodes that depend on them (store, IPM hierarchy,
// Deleted Items), the two B-trees, the density list and the header. Only
// B-tree entries and the position of each message's contents-table row are
// kept in memory. The allocation maps are left for the node database's
// write pass, which runs on the file before it is renamed into place.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "pst/ndb/ids.hpp"
#include "pst/ndb/page.hpp"
#include "pst/writer/image_file.hpp"
#include "pst/writer/pst_writer.hpp"
#include "pst/writer/spill.hpp"

namespace halvoren::writer {

struct NoData {};
using NodePayload = std::variant<NoData, Bytes, HeapPagesData>;

struct NodeRecord {
  std::uint32_t nid = 0;
  NodePayload payload;
  std::optional<std::vector<SubNodeRecord>> sub_nodes;
  std::optional<std::uint32_t> parent;
};

// Replaces the payload and sub-nodes of the record with the same nid (its
// place and parent stay), or appends.
void upsert_node_record(std::vector<NodeRecord>& nodes, NodeRecord record);

struct ImageAllocator {
  std::uint64_t next_block_index = 4;
  std::uint64_t next_offset = 0x4800;
};

struct PendingBlock {
  Bytes data;
  std::uint64_t bid = 0;
  std::uint64_t ib = 0;
  bool encode = false;
};

struct BbtOrder {
  bool operator()(const ndb::BlockBTreeEntry& a, const ndb::BlockBTreeEntry& b) const {
    return ndb::bid_for_lookup(a.bref.bid) < ndb::bid_for_lookup(b.bref.bid);
  }
};

// Blocks made while the node list is walked. With a sink every block is
// written to it at once; without one (tests) the blocks are kept here.
struct BlockBuilder {
  ImageAllocator alloc;
  std::vector<PendingBlock> blocks;
  SpillList<ndb::BlockBTreeEntry, BbtOrder> bbt;
  ImageFile* sink = nullptr;

  IoResult<std::uint64_t> add_data_block(Bytes data);
  // The same from bytes held elsewhere: with a sink they are encoded
  // straight into its buffer, with no block of their own.
  IoResult<std::uint64_t> add_data_block(std::span<const std::uint8_t> data);
  IoResult<std::uint64_t> add_data_tree(const Bytes& bytes);
  IoResult<std::uint64_t> add_heap_data_tree(const std::vector<Bytes>& pages);
  IoResult<std::uint64_t> link_data_tree(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& leaves);
  IoResult<std::uint64_t> add_xblock(std::uint8_t level, const std::vector<std::uint64_t>& ids, std::uint64_t total);
  IoResult<std::uint64_t> add_sub_node_tree(const std::vector<SubNodeRecord>& sub_nodes);
  IoResult<std::uint64_t> add_sub_node_data(const SubNodeData& data);
  IoResult<std::uint64_t> add_internal_block(Bytes data);
  // A data tree over `head` followed by the chunks of `source`, written as
  // they come; `total` receives the byte count.
  IoResult<std::uint64_t> add_streamed_data_tree(Bytes head, const ByteSource& source, std::uint64_t& total);
  IoResult<void> emit(PendingBlock block);
  // Writes a block into the sink: its data (permutation-encoded for a data
  // block), zero padding, and the trailer in the last 16 bytes.
  IoResult<void> emit_to_sink(std::span<const std::uint8_t> data, std::uint64_t bid, std::uint64_t ib, bool encode);
  // The id and place of a new data block of `size` bytes, entered in the BBT.
  IoResult<ndb::BlockRef> new_data_block(std::size_t size);
  // The next free offset for `size` bytes, skipping map pages.
  std::uint64_t place(std::uint64_t size);
};

// A data tree written leaf by leaf as its leaves are made: every leaf but
// the last is padded to a full block (heap pages, row-matrix chunks).
class LeafWriter {
 public:
  explicit LeafWriter(BlockBuilder& blocks) : blocks_(blocks) {}
  IoResult<void> push(Bytes leaf);
  IoResult<std::uint64_t> finish();
  std::uint64_t stored_size() const { return stored_; }

 private:
  BlockBuilder& blocks_;
  std::optional<Bytes> pending_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> leaves_;
  std::uint64_t stored_ = 0;
};

// The placement rule: first offset >= f where [f, f + size) overlaps no
// allocation-map page run.
std::uint64_t skip_map_pages(std::uint64_t f, std::uint64_t size);

struct BTreePlan {
  std::vector<std::vector<std::uint64_t>> levels;  // page offsets, leaves first
  ndb::BlockRef root;
  std::size_t leaf_capacity = 0;
};
BTreePlan plan_btree_pages(ImageAllocator& alloc, std::size_t entries, std::size_t leaf_capacity);

// One written node: its NBTENTRY fields.
struct WrittenNode {
  std::uint32_t nid = 0;
  std::uint32_t parent = 0;
  std::uint64_t bid_data = 0;
  std::uint64_t bid_sub = 0;
};

struct NidOrder {
  bool operator()(const WrittenNode& a, const WrittenNode& b) const { return a.nid < b.nid; }
};

// A written message: where its contents-table row lies in the row file.
struct WrittenMessage {
  std::uint32_t nid = 0;
  std::uint32_t folder = 0;
  std::uint64_t row_at = 0;  // a u32 length, then the row
};

// The contents-table row of a message, as kept in the row file.
Bytes encode_contents_row(const QueuedMessage& m);
IoResult<QueuedMessage> decode_contents_row(std::span<const std::uint8_t> bytes);
// A stretch of the row file read at once: the rows of a folder lie in
// order, so reading them one after the other takes one read a megabyte
// instead of two a row.
struct RowWindow {
  Bytes bytes;
  std::uint64_t start = 0;
};
// The row of a written message, read back from the row file.
IoResult<QueuedMessage> read_contents_row(ImageFile& rows, const WrittenMessage& m, RowWindow& window);

struct ScratchFolder {
  std::optional<std::filesystem::path> path;
  ~ScratchFolder();
};

struct ImageStream {
  ScratchFolder scratch;  // first member: removed after both files are closed
  ImageFile file;
  ImageFile rows;
  BlockBuilder blocks;
  SpillList<WrittenNode, NidOrder> nodes;
  std::array<std::uint64_t, 32> highest{};
  std::vector<NodeRecord> deferred;  // skeleton nodes written at the end
  std::deque<WrittenMessage> messages;

  void raise(std::uint32_t nid);
  // Writes a node's data and sub-node tree and lists it.
  IoResult<void> write_node(const NodeRecord& record);
  // A node of the folder content: replaces a deferred skeleton node, or is written.
  IoResult<void> emit_node(NodeRecord record);
  // A node whose blocks are written already; a deferred skeleton node of
  // the same id is dropped.
  void emit_written(const WrittenNode& node);
  IoResult<void> add_row(const QueuedMessage& m);
  // Writes the B-tree entries held in memory out as sorted runs.
  IoResult<void> spill_entries();
};

// Opens the output file (in a private scratch folder when `target` is
// empty, for which `target` is then set) and writes the skeleton's fixed nodes.
IoResult<ImageStream*> open_image_stream(ImageStreamPtr& stream, std::filesystem::path& target);

// A contents-table row of `m`: its row-matrix bytes and its variable cells.
void contents_table_row(const QueuedMessage& m, std::uint32_t version, Bytes& row, std::vector<TableCell>& cells);
inline constexpr std::uint64_t kContentsRowSize = 256;

// Folder, folder-table and IPM-hierarchy nodes, handed to `stream`.
IoResult<void> add_folder_content(WriterParts& parts, ImageStream& stream);

// The skeleton's 47 nodes (with the store display name applied).
IoResult<std::vector<NodeRecord>> build_store_skeleton(const std::optional<std::string>& display_name);

// Finishes the file and returns its bytes (the maps left zero). For tests
// and fixture images; the scratch file is removed afterwards.
IoResult<Bytes> build_pst_image(WriterParts parts);
// Finishes the file, runs the node database's write pass on it and renames
// it over the target (or, in never-replace mode, only where none exists).
// On any error nothing is left behind and an old target is untouched.
// `beside_sync`: see ImageFile::commit (the file's bytes are final when it runs).
IoResult<void> commit_pst_file(WriterParts parts,
                               const std::function<void(const std::filesystem::path&)>& beside_sync = {});

}  // namespace halvoren::writer
