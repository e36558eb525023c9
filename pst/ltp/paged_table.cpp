#include "pst/ltp/paged_table.hpp"

#include <algorithm>

#include "pst/ltp/heap.hpp"
#include "pst/ltp/prop_context.hpp"

namespace halvoren::ltp {
namespace {

// Heap blocks held at once (8 KB each): a table's items are met in about
// the order of its rows, so a window this size reads each block about once.
constexpr std::size_t kHeapBlocksHeld = 2048;
constexpr std::size_t kMatrixBlocksHeld = 16;
constexpr std::uint8_t kRowIndexKeySize = 4;

}  // namespace

BlockWindow::BlockWindow(std::unique_ptr<DataBlockList> list, std::size_t capacity)
    : list_(std::move(list)), capacity_(std::max<std::size_t>(capacity, 1)) {
  slots_.resize(list_->block_count());
  used_.resize(list_->block_count());
}

Result<std::shared_ptr<const Bytes>> BlockWindow::block(std::size_t index) {
  if (index >= slots_.size()) return fail_eof();
  used_[index] = ++tick_;
  if (slots_[index]) return slots_[index];
  auto bytes = list_->read_block(index);
  if (!bytes) return std::unexpected(bytes.error());
  if (held_.size() >= capacity_) {
    auto oldest = std::min_element(held_.begin(), held_.end(),
                                   [&](std::size_t a, std::size_t b) { return used_[a] < used_[b]; });
    slots_[*oldest].reset();
    *oldest = index;
  } else {
    held_.push_back(index);
  }
  slots_[index] = std::make_shared<const Bytes>(std::move(*bytes));
  return slots_[index];
}

Result<std::shared_ptr<PagedTable>> PagedTable::read(std::shared_ptr<NodeSource> node) {
  std::shared_ptr<PagedTable> t(new PagedTable());
  auto heap = node->data_block_list();
  if (!heap) return std::unexpected(heap.error());
  if ((*heap)->block_count() == 0) return fail_eof();
  t->heap_ = std::make_unique<BlockWindow>(std::move(*heap), kHeapBlocksHeld);
  // Every heap block reads, as when the heap is read whole.
  for (std::size_t i = 1; i < t->heap_->block_count(); ++i)
    if (auto b = t->heap_->block(i); !b) return std::unexpected(b.error());
  auto first = t->heap_->block(0);
  if (!first) return std::unexpected(first.error());
  SpanReader hr(**first);
  auto header = read_heap_node_header(hr);
  if (!header) return std::unexpected(header.error());
  auto item = t->heap_item(header->user_root);
  if (!item) return std::unexpected(item.error());
  SpanReader ir(*item);
  auto info = read_table_context_info(ir);
  if (!info) return std::unexpected(info.error());
  t->info_ = std::move(*info);

  // Row matrix: one heap item, or the data blocks of a sub-node, each read
  // once here for its size.
  std::vector<std::size_t> sizes;
  if (t->info_.rows_hnid) {
    const std::uint32_t hnid = *t->info_.rows_hnid;
    if ((hnid & 0x1F) == 0) {
      auto rows = t->heap_item(hnid);
      if (!rows) return std::unexpected(rows.error());
      t->matrix_item_ = std::make_shared<const Bytes>(rows->begin(), rows->end());
      sizes.push_back(rows->size());
    } else {
      if (!node->has_sub_nodes()) return fail(LtpErrorKind::PropertySubNodeValueNotFound, hnid);
      auto sub = node->sub_node(hnid);
      if (!sub) return std::unexpected(sub.error());
      auto blocks = (*sub)->data_block_list();
      if (!blocks) return std::unexpected(blocks.error());
      t->matrix_ = std::make_unique<BlockWindow>(std::move(*blocks), kMatrixBlocksHeld);
      for (std::size_t i = 0; i < t->matrix_->block_count(); ++i) {
        auto b = t->matrix_->block(i);
        if (!b) return std::unexpected(b.error());
        sizes.push_back((*b)->size());
      }
    }
  }
  const bool has_row_bytes = std::any_of(sizes.begin(), sizes.end(), [](std::size_t n) { return n != 0; });
  if (has_row_bytes && t->info_.end_4byte < 8)
    return fail(LtpErrorKind::InvalidTableContext4ByteOffset, t->info_.end_4byte);
  const std::size_t width = t->info_.end_bitmap;  // at least 8 when there are rows
  t->row_starts_.reserve(sizes.size() + 1);
  std::uint64_t count = 0;
  for (const std::size_t n : sizes) {
    t->row_starts_.push_back(count);
    if (has_row_bytes) count += n / width;
  }
  t->row_starts_.push_back(count);

  // The row index is read through, as the whole table reads it, and not kept.
  const std::uint8_t entry = node->format() == FileFormat::Unicode ? 4 : 2;
  auto walked = walk_heap_tree([&](std::uint32_t hid) { return t->heap_item(hid); }, t->info_.row_index_hid,
                               kRowIndexKeySize, entry,
                               [](std::span<const std::uint8_t>, std::span<const std::uint8_t>) { return true; });
  if (!walked) return std::unexpected(walked.error());
  t->node_ = std::move(node);
  return t;
}

Result<std::span<const std::uint8_t>> PagedTable::heap_item(std::uint32_t hid) {
  const std::uint16_t block_index = HeapId{hid}.block_index();
  if (block_index >= heap_->block_count()) return fail(LtpErrorKind::HeapBlockIndexNotFound, block_index);
  auto block = heap_->block(block_index);
  if (!block) return std::unexpected(block.error());
  // A block held from the last call whose map passed is not checked again
  // (held, so the same bytes).
  bool map_checked = *block == checked_heap_block_;
  last_heap_block_ = std::move(*block);
  auto item = resolve_heap_id_in_block(*last_heap_block_, hid, map_checked);
  if (map_checked) checked_heap_block_ = last_heap_block_;
  return item;
}

Result<PagedTable::HeldRow> PagedTable::row(std::uint64_t index) {
  std::lock_guard lock(mutex_);
  if (index >= row_count()) return fail(LtpErrorKind::TableRowIdNotFound, static_cast<std::uint32_t>(index));
  // The block whose rows start at or before `index`, the last such when
  // empty blocks start at the same row.
  const auto at = std::upper_bound(row_starts_.begin(), row_starts_.end() - 1, index) - row_starts_.begin() - 1;
  HeldRow out;
  if (matrix_item_) {
    out.block = matrix_item_;
  } else {
    auto block = matrix_->block(static_cast<std::size_t>(at));
    if (!block) return std::unexpected(block.error());
    out.block = std::move(*block);
  }
  const std::size_t width = info_.end_bitmap;
  const std::size_t offset = static_cast<std::size_t>(index - row_starts_[static_cast<std::size_t>(at)]) * width;
  SpanReader r(std::span<const std::uint8_t>(*out.block).subspan(offset, width));
  auto row = read_table_row(r, info_);
  if (!row) return std::unexpected(row.error());
  out.row = *row;
  return out;
}

Result<PropertyValue> PagedTable::read_column(const TableCellValue& cell, PropertyType type) {
  std::lock_guard lock(mutex_);
  switch (cell.kind) {
    case TableCellValue::Kind::Inline:
      return cell.value;
    case TableCellValue::Kind::HeapRef: {
      auto item = heap_item(cell.ref);
      if (!item) return std::unexpected(item.error());
      return read_property_value(*item, type);
    }
    case TableCellValue::Kind::NodeRef:
      return read_sub_node_value(*node_, cell.ref, type);
  }
  return cell.value;
}

}  // namespace halvoren::ltp
