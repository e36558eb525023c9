#pragma once
// A table context read a block at a time, for tables too large to hold
// whole (a contents table of a million messages is over 500 MB of rows and
// heap items). Opening reads every block once, as TableContext does, and
// refuses what it refuses; afterwards it keeps only where each block is and
// where each block's rows start, and reads a row or a heap item from its
// block when asked for, holding a few recently used blocks.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pst/ltp/node_source.hpp"
#include "pst/ltp/table_context.hpp"

namespace halvoren::ltp {

// The blocks of one node held a few at a time, the least recently used let
// go first; a block handed out stays valid for as long as its holder keeps it.
class BlockWindow {
 public:
  BlockWindow(std::unique_ptr<DataBlockList> list, std::size_t capacity);
  std::size_t block_count() const { return list_->block_count(); }
  Result<std::shared_ptr<const Bytes>> block(std::size_t index);

 private:
  std::unique_ptr<DataBlockList> list_;
  std::size_t capacity_;
  std::vector<std::shared_ptr<const Bytes>> slots_;
  std::vector<std::uint64_t> used_;  // tick of each slot's last use
  std::vector<std::size_t> held_;    // indices of the slots that hold a block
  std::uint64_t tick_ = 0;
};

class PagedTable {
 public:
  static Result<std::shared_ptr<PagedTable>> read(std::shared_ptr<NodeSource> node);

  const TableContextInfo& info() const { return info_; }
  std::uint64_t row_count() const { return row_starts_.empty() ? 0 : row_starts_.back(); }

  // One row, a view of the block `block` keeps.
  struct HeldRow {
    std::shared_ptr<const Bytes> block;
    TableRow row;
  };
  Result<HeldRow> row(std::uint64_t index);
  // The value of a present cell of a row of this table.
  Result<PropertyValue> read_column(const TableCellValue& cell, PropertyType type);

 private:
  PagedTable() = default;
  Result<std::span<const std::uint8_t>> heap_item(std::uint32_t hid);

  std::mutex mutex_;
  std::shared_ptr<NodeSource> node_;
  std::unique_ptr<BlockWindow> heap_;
  TableContextInfo info_;
  // The row matrix: the blocks of a sub-node, or one heap item (copied).
  std::unique_ptr<BlockWindow> matrix_;
  std::shared_ptr<const Bytes> matrix_item_;
  std::shared_ptr<const Bytes> last_heap_block_;  // keeps heap_item's bytes valid
  std::shared_ptr<const Bytes> checked_heap_block_;  // the last heap block whose page map passed
  // row_starts_[i]: the first row of matrix block i; the last is the count.
  std::vector<std::uint64_t> row_starts_;
};

}  // namespace halvoren::ltp
