#pragma once
// Table context (TC): one table of rows (a folder's hierarchy, contents and
// associated contents tables, a message's recipient and attachment tables,
// the store's root hierarchy table). Every row is read when the table is
// built, in place: the row matrix is held once, as its blocks were read, and
// each row is a view of its bytes. Cells are decoded by read_row_values and
// resolved one at a time by read_column.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pst/ltp/heap.hpp"
#include "pst/ltp/node_source.hpp"
#include "pst/ltp/property_value.hpp"

namespace halvoren::ltp {

inline constexpr std::uint16_t kPidTagLtpRowId = 0x67F2;
inline constexpr std::uint16_t kPidTagLtpRowVer = 0x67F3;

// How a column's declared cell width (cbData) stands to the width its type
// needs.
enum class ColumnWidth : std::uint8_t {
  Exact,     // the width the type needs
  Wider,     // wider, and the declared cell fits its section: the value is read from its first bytes
  Unusable,  // narrower, or wider than its section holds: this column's cells are not read
};

// TCOLDESC.
struct TableColumnDescriptor {
  PropertyType type = PropertyType::Null;
  std::uint16_t prop_id = 0;
  std::uint16_t offset = 0;  // ibData
  std::uint8_t size = 0;     // cbData
  std::uint8_t bit = 0;      // iBit
  ColumnWidth width = ColumnWidth::Exact;  // set when the TCINFO is read
};

// TCINFO.
struct TableContextInfo {
  std::vector<TableColumnDescriptor> columns;  // stored order
  std::uint16_t end_4byte = 0;                 // rgib[TCI_4b]
  std::uint16_t end_2byte = 0;                 // rgib[TCI_2b]
  std::uint16_t end_1byte = 0;                 // rgib[TCI_1b]
  std::uint16_t end_bitmap = 0;                // rgib[TCI_bm], the row width
  std::uint32_t row_index_hid = 0;             // hidRowIndex
  std::optional<std::uint32_t> rows_hnid;      // hnidRows, absent when 0
  std::uint32_t index_hid = 0;                 // hidIndex (kept, not used)
};

// One row: id, version, and the cell sections as stored (the 8/4-byte
// section without its first 8 bytes). The sections are views of bytes held
// elsewhere: a table's rows point into its row matrix, which the table keeps.
struct TableRow {
  std::uint32_t id = 0;
  std::uint32_t version = 0;
  std::span<const std::uint8_t> cells_4byte;
  std::span<const std::uint8_t> cells_2byte;
  std::span<const std::uint8_t> cells_1byte;
  std::span<const std::uint8_t> bitmap;
};

// A present cell before resolution.
struct TableCellValue {
  enum class Kind : std::uint8_t { Inline, HeapRef, NodeRef };
  Kind kind = Kind::Inline;
  PropertyValue value;    // Inline
  std::uint32_t ref = 0;  // HeapRef: a HID; NodeRef: a sub-node id

  static TableCellValue inline_value(PropertyValue v) { return {Kind::Inline, std::move(v), 0}; }
  static TableCellValue heap_ref(std::uint32_t hid) { return {Kind::HeapRef, {}, hid}; }
  static TableCellValue node_ref(std::uint32_t nid) { return {Kind::NodeRef, {}, nid}; }
};

// Reads and checks a TCINFO. A column whose cbData is not the width its
// type needs does not refuse the table: it is marked (`width`) and named in
// a warning; a wider cell that fits is read from its first bytes, any other
// is that column's error alone.
Result<TableContextInfo> read_table_context_info(SpanReader& source);
Result<void> validate_table_context_info(const TableContextInfo& info);
// The width class of `col` in `info` (offsets already checked).
ColumnWidth column_width(const TableContextInfo& info, const TableColumnDescriptor& col);
// The bytes a cell of `type` takes in a row: 1, 2, 4 or 8.
std::uint8_t cell_width_of(PropertyType type);
// One row from `source`; its sections are views of the reader's bytes.
Result<TableRow> read_table_row(SpanReader& source, const TableContextInfo& info);
// (row id -> row index); a repeated id keeps the last pair.
Result<std::map<std::uint32_t, std::uint32_t>> read_row_index(const HeapNode& heap,
                                                             std::uint32_t row_index_hid);
// The cells of one row for every column of `info`, in column order; the
// first failing cell fails the whole call. The cells of an Unusable column
// are absent (its warning names it); nothing else of the row is lost.
Result<std::vector<std::optional<TableCellValue>>> read_row_values(const TableRow& row,
                                                                  const TableContextInfo& info);
// Index of the first column with `prop_id`, if any.
std::optional<std::size_t> find_column(const TableContextInfo& info, std::uint16_t prop_id);

class TableContext {
 public:
  // Reads the TC of `node`. The table keeps the node source (and through it
  // whatever the source holds alive) for resolving sub-node cells.
  static Result<std::shared_ptr<const TableContext>> read(std::shared_ptr<NodeSource> node);

  const TableContextInfo& info() const { return info_; }
  std::span<const TableRow> rows() const { return rows_; }
  // The row the row index maps `row_id` to; TableRowIdNotFound when the
  // index lacks the id or maps it past the rows read.
  Result<const TableRow*> find_row(std::uint32_t row_id) const;
  // The value of a present cell; `type` is the column's type.
  Result<PropertyValue> read_column(const TableCellValue& cell, PropertyType type) const;

  const std::map<std::uint32_t, std::uint32_t>& row_index() const { return row_index_; }

 private:
  TableContext() = default;
  std::shared_ptr<NodeSource> node_;
  HeapNode heap_;
  TableContextInfo info_;
  // The row matrix of a sub-node, block by block (a matrix that is a heap
  // item stays in the heap); rows_ are views into it.
  std::vector<Bytes> matrix_;
  std::vector<TableRow> rows_;
  std::map<std::uint32_t, std::uint32_t> row_index_;
};

inline Result<std::shared_ptr<const TableContext>> read_table_context(
    std::shared_ptr<NodeSource> node) {
  return TableContext::read(std::move(node));
}

}  // namespace halvoren::ltp
