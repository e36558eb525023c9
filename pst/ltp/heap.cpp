#include "pst/ltp/heap.hpp"

#include <unordered_map>

namespace halvoren::ltp {
namespace {

constexpr std::uint8_t kHeapSignature = 0xEC;
constexpr std::size_t kBitmapHeaderSize = 66;  // HNBITMAPHDR: ibHnpm + 64 fill bytes

// The low 5 bits of a HID must be the node type HeapNode.
Result<void> check_heap_id_type(std::uint32_t value) {
  auto type = node_id_type_of(value);
  if (!type)
    return fail(LtpError::node_database(
        NdbError::make(NdbErrorKind::InvalidNodeIdType, value & 0x1F)));
  if (*type != NodeIdType::HeapNode)
    return fail(LtpError::node_type(LtpErrorKind::InvalidNodeType, *type));
  return {};
}

}  // namespace

Result<HeapNode> read_node_heap(NodeSource& node) {
  auto blocks = node.data_blocks();
  if (!blocks) return std::unexpected(blocks.error());
  if (blocks->empty()) return fail_eof();
  HeapNode heap;
  heap.format = node.format();
  heap.blocks = std::move(*blocks);
  return heap;
}

Result<HeapNodeHeader> read_heap_node_header(SpanReader& r) {
  HeapNodeHeader h;
  auto hnpm = r.u16();
  if (!hnpm) return std::unexpected(hnpm.error());
  h.page_map_offset = *hnpm;
  auto sig = r.u8();
  if (!sig) return std::unexpected(sig.error());
  if (*sig != kHeapSignature) return fail(LtpErrorKind::InvalidHeapNodeSignature, *sig);
  auto client = r.u8();
  if (!client) return std::unexpected(client.error());
  auto client_type = heap_node_type_from_byte(*client);
  if (!client_type) return fail(LtpErrorKind::InvalidHeapNodeTypeSignature, *client);
  h.client_signature = *client_type;
  auto root = r.u32();
  if (!root) return std::unexpected(root.error());
  if (auto ok = check_heap_id_type(*root); !ok) return std::unexpected(ok.error());
  h.user_root = *root;
  auto fill = r.u32();
  if (!fill) return std::unexpected(fill.error());
  for (int i = 0; i < 8; ++i) h.fill_levels[i] = static_cast<std::uint8_t>((*fill >> (4 * i)) & 0xF);
  return h;
}

Result<HeapNodeHeader> heap_node_header(const HeapNode& heap) {
  if (heap.blocks.empty()) return fail_eof();
  SpanReader r(heap.blocks[0]);
  return read_heap_node_header(r);
}

namespace {

// An HNPAGEMAP checked where it lies, not copied: its counts and its
// cAlloc + 1 little-endian offsets. A heap id is resolved for every
// variable-size property, so this is looked at many times a message.
struct PageMapView {
  std::uint16_t alloc_count = 0;
  std::uint16_t free_count = 0;
  const std::uint8_t* offsets = nullptr;
  std::uint16_t offset(std::size_t i) const { return le16(offsets + 2 * i); }
};

// `whole` false: the map's bytes were checked whole before (the same
// block), so only its counts and offsets are taken.
Result<PageMapView> check_heap_page_map(SpanReader& r, bool whole = true) {
  PageMapView map;
  auto c_alloc = r.u16();
  if (!c_alloc) return std::unexpected(c_alloc.error());
  auto c_free = r.u16();
  if (!c_free) return std::unexpected(c_free.error());
  map.alloc_count = *c_alloc;
  map.free_count = *c_free;
  auto offsets = r.take((std::size_t{*c_alloc} + 1) * 2);
  if (!offsets) return std::unexpected(offsets.error());
  map.offsets = offsets->data();
  if (!whole) return map;
  // Every heap id resolved checks its block's whole map: one pass without
  // a branch an entry says whether any allocation ends before it starts,
  // and only then is the first such one looked for. (The count of empty
  // allocations cannot pass 0xFFFF: there are at most that many.)
  bool descending = false;
  for (std::size_t i = 0; i < map.alloc_count; ++i) descending |= map.offset(i + 1) < map.offset(i);
  if (descending) {
    for (std::size_t i = 0; i < map.alloc_count; ++i) {
      const std::uint16_t next = map.offset(i + 1);
      if (next < map.offset(i)) return fail(LtpErrorKind::InvalidHeapPageAllocOffset, next);
    }
  }
  // Outlook leaves empty items as zero-length allocations that cFree does
  // not count, so only a count of freed items that cannot be (more than
  // there are allocations) is refused.
  if (map.free_count > map.alloc_count)
    return fail(LtpErrorKind::InvalidHeapPageFreeCount, map.free_count);
  return map;
}

}  // namespace

Result<HeapPageMap> read_heap_page_map(SpanReader& r) {
  auto view = check_heap_page_map(r);
  if (!view) return std::unexpected(view.error());
  HeapPageMap map;
  map.alloc_count = view->alloc_count;
  map.free_count = view->free_count;
  map.allocations.reserve(view->alloc_count);
  for (std::size_t i = 0; i < view->alloc_count; ++i) {
    const std::uint16_t start = view->offset(i);
    map.allocations.push_back({start, static_cast<std::uint16_t>(view->offset(i + 1) - start)});
  }
  return map;
}

Result<std::span<const std::uint8_t>> resolve_heap_id(const HeapNode& heap, std::uint32_t hid) {
  const HeapId id{hid};
  const std::uint16_t block_index = id.block_index();
  if (block_index >= heap.blocks.size())
    return fail(LtpErrorKind::HeapBlockIndexNotFound, block_index);
  return resolve_heap_id_in_block(heap.blocks[block_index], hid);
}

Result<std::span<const std::uint8_t>> resolve_heap_id_in_block(std::span<const std::uint8_t> block,
                                                               std::uint32_t hid, bool& map_checked) {
  const HeapId id{hid};
  const std::uint16_t block_index = id.block_index();
  std::uint16_t hnpm = 0;
  if (map_checked) {
    // Checked whole before: its header (or page header) leads with ibHnpm.
    hnpm = le16(block.data());
  } else if (block_index == 0) {
    SpanReader r(block);
    auto header = read_heap_node_header(r);
    if (!header) return std::unexpected(header.error());
    hnpm = header->page_map_offset;
  } else {
    const std::size_t need = block_index % 128 == 8 ? kBitmapHeaderSize : 2;
    if (block.size() < need) return fail_eof();
    hnpm = le16(block.data());
  }
  if (hnpm > block.size()) return fail_eof();
  SpanReader map_reader(block.subspan(hnpm));
  auto map = check_heap_page_map(map_reader, !map_checked);
  if (!map) return std::unexpected(map.error());
  map_checked = true;

  const std::uint16_t index = id.index();
  if (index == 0) return fail(LtpErrorKind::InvalidHeapIndex, 0);
  if (static_cast<std::size_t>(index - 1) >= map->alloc_count)
    return fail(LtpErrorKind::HeapAllocIndexNotFound, index - 1);
  const std::uint16_t start = map->offset(index - 1);
  const std::uint16_t size = static_cast<std::uint16_t>(map->offset(index) - start);
  // An allocation must end inside its block; one that runs past it is
  // refused with the page-map entry that points beyond the block.
  const std::size_t end = std::size_t{start} + size;
  if (end > block.size())
    return fail(LtpErrorKind::InvalidHeapPageAllocOffset, static_cast<std::uint16_t>(end));
  return block.subspan(start, size);
}

Result<std::span<const std::uint8_t>> resolve_heap_id_in_block(std::span<const std::uint8_t> block,
                                                               std::uint32_t hid) {
  bool map_checked = false;
  return resolve_heap_id_in_block(block, hid, map_checked);
}

Result<std::span<const std::uint8_t>> resolve_heap_id(const HeapNode& heap, std::uint32_t hid,
                                                      HeapMapsChecked& checked) {
  const HeapId id{hid};
  const std::uint16_t block_index = id.block_index();
  if (block_index >= heap.blocks.size())
    return fail(LtpErrorKind::HeapBlockIndexNotFound, block_index);
  if (checked.ok.size() < heap.blocks.size()) checked.ok.resize(heap.blocks.size(), false);
  bool map_checked = checked.ok[block_index];
  auto item = resolve_heap_id_in_block(heap.blocks[block_index], hid, map_checked);
  checked.ok[block_index] = map_checked;
  return item;
}

Result<HeapId> read_heap_id(SpanReader& r) {
  auto v = r.u32();
  if (!v) return std::unexpected(v.error());
  if (auto ok = check_heap_id_type(*v); !ok) return std::unexpected(ok.error());
  return HeapId{*v};
}

Result<HeapTreeHeader> read_heap_tree_header(SpanReader& r) {
  auto btype = r.u8();
  if (!btype) return std::unexpected(btype.error());
  auto type = heap_node_type_from_byte(*btype);
  if (!type) return fail(LtpErrorKind::InvalidHeapNodeTypeSignature, *btype);
  if (*type != HeapNodeType::Tree)
    return fail(LtpError::heap_node_type(LtpErrorKind::InvalidHeapTreeNodeType, *type));
  HeapTreeHeader h;
  auto key = r.u8();
  if (!key) return std::unexpected(key.error());
  auto ent = r.u8();
  if (!ent) return std::unexpected(ent.error());
  auto levels = r.u8();
  if (!levels) return std::unexpected(levels.error());
  auto root = read_heap_id(r);
  if (!root) return std::unexpected(root.error());
  h.key_size = *key;
  h.entry_size = *ent;
  h.index_levels = *levels;
  h.root = *root;
  if (h.key_size != 2 && h.key_size != 4 && h.key_size != 8 && h.key_size != 16)
    return fail(LtpErrorKind::InvalidHeapTreeKeySize, h.key_size);
  if (h.entry_size < 1 || h.entry_size > 32)
    return fail(LtpErrorKind::InvalidHeapTreeDataSize, h.entry_size);
  return h;
}

Result<void> walk_heap_tree(const HeapNode& heap, std::uint32_t header_hid, std::uint8_t key_size,
                            std::uint8_t entry_size, const HeapTreeVisitor& visit) {
  return walk_heap_tree([&heap](std::uint32_t hid) { return resolve_heap_id(heap, hid); }, header_hid, key_size,
                        entry_size, visit);
}

Result<void> walk_heap_tree(const HeapResolver& resolve, std::uint32_t header_hid, std::uint8_t key_size,
                            std::uint8_t entry_size, const HeapTreeVisitor& visit) {
  auto item = resolve(header_hid);
  if (!item) return std::unexpected(item.error());
  SpanReader hr(*item);
  auto header = read_heap_tree_header(hr);
  if (!header) return std::unexpected(header.error());
  if (header->key_size != key_size)
    return fail(LtpErrorKind::InvalidHeapTreeKeySize, header->key_size);
  if (header->entry_size != entry_size)
    return fail(LtpErrorKind::InvalidHeapTreeDataSize, header->entry_size);
  if (header->root.value == 0) return {};

  // Each page is read at most once. A page listed twice at the same depth
  // (a duplicate entry) is read once; a page met again at another depth is
  // its own ancestor or sits at two depths, which no sound tree has, and is
  // refused rather than silently cut out of the result.
  std::unordered_map<std::uint32_t, int> depth_of;
  auto enter = [&](std::uint32_t hid, int depth) -> Result<bool> {
    auto [it, inserted] = depth_of.try_emplace(hid, depth);
    if (inserted) return true;
    if (it->second == depth) return false;
    return fail(LtpErrorKind::InvalidHeapIndex, HeapId{hid}.index());
  };

  std::vector<std::uint32_t> current{header->root.value};
  for (int depth = 0; depth < header->index_levels; ++depth) {
    std::vector<std::uint32_t> next;
    std::uint32_t last_page = current.back();
    for (std::uint32_t hid : current) {
      auto fresh = enter(hid, depth);
      if (!fresh) return std::unexpected(fresh.error());
      if (!*fresh) continue;
      last_page = hid;
      auto page = resolve(hid);
      if (!page) return std::unexpected(page.error());
      SpanReader pr(*page);
      while (pr.remaining() >= std::size_t{key_size} + 4) {
        (void)pr.take(key_size);
        const std::uint32_t child = *pr.u32();
        if ((child & 0x1F) != 0) break;  // not a HID: the rest of the page is skipped
        next.push_back(child);
      }
    }
    // An index level that leads nowhere means the header claims more levels
    // than the pages hold; reading on would give an empty result for a tree
    // that is not empty.
    if (next.empty()) return fail(LtpErrorKind::InvalidHeapIndex, HeapId{last_page}.index());
    current = std::move(next);
  }

  const std::size_t record = std::size_t{key_size} + entry_size;
  for (std::uint32_t hid : current) {
    auto fresh = enter(hid, header->index_levels);
    if (!fresh) return std::unexpected(fresh.error());
    if (!*fresh) continue;
    auto page = resolve(hid);
    if (!page) return std::unexpected(page.error());
    for (std::size_t off = 0; off + record <= page->size(); off += record) {
      if (!visit(page->subspan(off, key_size), page->subspan(off + key_size, entry_size))) break;
    }
  }
  return {};
}

}  // namespace halvoren::ltp
