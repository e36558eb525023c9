#pragma once
// Heap-on-node (HN) and B-tree-on-heap (BTH): the small-item heap that every
// property context and table context is stored in, and the sorted index
// whose header and pages are heap items.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "pst/ltp/byte_source.hpp"
#include "pst/ltp/errors.hpp"
#include "pst/ltp/ids.hpp"
#include "pst/ltp/node_source.hpp"

namespace halvoren::ltp {

// HNHDR, at offset 0 of block 0.
struct HeapNodeHeader {
  std::array<std::uint8_t, 8> fill_levels{};  // block 0 first
  std::uint32_t user_root = 0;                // hidUserRoot
  std::uint16_t page_map_offset = 0;          // ibHnpm
  HeapNodeType client_signature = HeapNodeType::Properties;
};

struct HeapAllocation {
  std::uint16_t offset = 0;
  std::uint16_t size = 0;
};

// HNPAGEMAP of one block.
struct HeapPageMap {
  std::uint16_t alloc_count = 0;  // cAlloc as read
  std::uint16_t free_count = 0;   // cFree as read
  std::vector<HeapAllocation> allocations;
};

// A heap id (HID) whose hidType has been checked to be HeapNode.
struct HeapId {
  std::uint32_t value = 0;
  std::uint16_t index() const { return static_cast<std::uint16_t>((value >> 5) & 0x7FF); }
  std::uint16_t block_index() const { return static_cast<std::uint16_t>(value >> 16); }
};

// BTHHEADER (bType checked, not kept).
struct HeapTreeHeader {
  std::uint8_t key_size = 0;
  std::uint8_t entry_size = 0;
  std::uint8_t index_levels = 0;
  HeapId root;
};

// The heap of one node: its data blocks in order (block i of the heap is
// data block i of the node's data tree).
struct HeapNode {
  FileFormat format = FileFormat::Unicode;
  std::vector<Bytes> blocks;
};

// Reads the node's data blocks; a node without blocks is refused with the
// end-of-data error.
Result<HeapNode> read_node_heap(NodeSource& node);

Result<HeapNodeHeader> read_heap_node_header(SpanReader& source);
// The header of block 0 (end-of-data error without blocks).
Result<HeapNodeHeader> heap_node_header(const HeapNode& heap);
Result<HeapPageMap> read_heap_page_map(SpanReader& source);
// The bytes of the allocation `hid` names, borrowed from the heap.
Result<std::span<const std::uint8_t>> resolve_heap_id(const HeapNode& heap, std::uint32_t hid);
// The same within one block: `block` is heap block hid.block_index().
Result<std::span<const std::uint8_t>> resolve_heap_id_in_block(std::span<const std::uint8_t> block,
                                                               std::uint32_t hid);
// The same, told whether this block's page map was checked whole before
// (`map_checked` true: its bytes are not checked again); sets it once the
// map passed.
Result<std::span<const std::uint8_t>> resolve_heap_id_in_block(std::span<const std::uint8_t> block,
                                                               std::uint32_t hid, bool& map_checked);
// The blocks of one heap whose page map was checked whole already: a reader
// that resolves every property of a node checks each block's map once, not
// once per property. Only for one HeapNode, whose blocks do not change.
struct HeapMapsChecked {
  std::vector<bool> ok;
};
// resolve_heap_id with `checked` kept across the calls for one heap: the
// same bytes and the same errors.
Result<std::span<const std::uint8_t>> resolve_heap_id(const HeapNode& heap, std::uint32_t hid,
                                                      HeapMapsChecked& checked);
// Resolves a HID for a heap read block by block; the bytes stay valid until
// the next call.
using HeapResolver = std::function<Result<std::span<const std::uint8_t>>(std::uint32_t hid)>;
// A u32 accepted only as a HID.
Result<HeapId> read_heap_id(SpanReader& source);
Result<HeapTreeHeader> read_heap_tree_header(SpanReader& source);

// Called for each leaf record (key bytes, data bytes) in walk order; returns
// false when the record cannot be decoded, which ends that page (the record
// and the rest of the page are dropped).
using HeapTreeVisitor =
    std::function<bool(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data)>;

// Walks the BTH whose header is the item `header_hid`: checks the client's
// key and entry sizes, then visits the leaf records page by page.
Result<void> walk_heap_tree(const HeapNode& heap, std::uint32_t header_hid, std::uint8_t key_size,
                            std::uint8_t entry_size, const HeapTreeVisitor& visit);
// The same walk over a heap read block by block.
Result<void> walk_heap_tree(const HeapResolver& resolve, std::uint32_t header_hid, std::uint8_t key_size,
                            std::uint8_t entry_size, const HeapTreeVisitor& visit);

}  // namespace halvoren::ltp
