/*
 * Decodes a table stored in a node's heap: a header describing columns and row layout, a matrix of
 * fixed-width rows, and an index from row id to row position. TableContext::read loads the heap,
 * parses and validates the header, cuts the matrix into row views, then reads the index. Callers
 * pass a row to read_row_values to get its cells, and a cell to read_column to get its final
 * value. The header must be validated before rows are cut, because the section ends it declares
 * drive the offset arithmetic. Row views stay valid only while the table's heap and matrix bytes
 * live.
 */
#include "pst/ltp/table_context.hpp"

#include <algorithm>
#include <bit>

#include "lib/platform/log.hpp"
#include "pst/ltp/prop_context.hpp"

namespace halvoren::ltp {
namespace {

// Row ids are 4-byte keys in both file formats; only the width of the index's data part changes,
// as read_row_index shows.
constexpr std::uint8_t kRowIndexKeySize = 4;

// One bit per column, rounded up to whole bytes: 8 columns take 1 byte, 9 take 2.
std::size_t bitmap_size(std::size_t columns) { return (columns + 7) / 8; }

// Both the validator and the cell reader rely on this list. A type missing from it, and without a
// case of its own, is treated as a 4-byte cell.
bool is_eight_byte(PropertyType t) {
  switch (t) {
    case PropertyType::Floating64:
    case PropertyType::Currency:
    case PropertyType::FloatingTime:
    case PropertyType::Integer64:
    case PropertyType::Time:
      return true;
    default:
      return false;
  }
}

// The bytes at `pos` of the 8/4-byte section (positions counted from the
// start of the row), or InvalidTableColumnOffset.
Result<const std::uint8_t*> cell_at(std::span<const std::uint8_t> section, std::size_t section_start,
                                    std::uint16_t ib, std::size_t width) {
  // Checked before the subtraction, which would wrap for an offset in front of the section. With a
  // section that starts at 8 and holds 8 bytes, offset 12 gives position 4: a 4-byte cell ends at
  // 8 and fits, an 8-byte cell would end at 12 and is refused.
  if (ib < section_start) return fail(LtpErrorKind::InvalidTableColumnOffset, ib);
  const std::size_t pos = ib - section_start;
  if (pos + width > section.size()) return fail(LtpErrorKind::InvalidTableColumnOffset, ib);
  return section.data() + pos;
}

// The two layers of the result differ: an error means the cell is malformed, an empty optional
// means the row has no value for this column.
Result<std::optional<TableCellValue>> read_cell(const TableRow& row, const TableContextInfo& info,
                                                const TableColumnDescriptor& col) {
  // The bit is checked against this row's own bitmap before a byte of it is indexed.
  if (std::size_t{col.bit} >= 8 * row.bitmap.size())
    return fail(LtpErrorKind::InvalidTableContextColumnCount, col.bit);
  // Bits count from the most significant end of each byte: bit 10 is in byte 1, shifted right by 7
  // - 2 = 5.
  const bool present = (row.bitmap[col.bit / 8] >> (7 - col.bit % 8)) & 1;
  if (!present) return std::optional<TableCellValue>{};

  // A cbData below the type's width is refused; a wider one only when the
  // declared cell runs past its section, and then the value is read from
  // the cell's first bytes.
  auto need_size = [&](std::uint8_t cb) -> Result<void> {
    if (col.size < cb) return fail(LtpErrorKind::InvalidTableColumnSize, col.size);
    // The width is worked out again rather than taken from col.width, so the check also holds for
    // a descriptor whose width field was not set.
    if (col.size > cb && column_width(info, col) != ColumnWidth::Wider)
      return fail(LtpErrorKind::InvalidTableColumnSize, col.size);
    return {};
  };
  using T = PropertyType;
  switch (col.type) {
    case T::Null:
      return fail(LtpError::property_type(LtpErrorKind::InvalidTableColumnPropertyType, T::Null));
    case T::Integer16: {
      if (auto ok = need_size(2); !ok) return std::unexpected(ok.error());
      auto p = cell_at(row.cells_2byte, info.end_4byte, col.offset, 2);
      if (!p) return std::unexpected(p.error());
      return TableCellValue::inline_value(PropertyValue::integer16(static_cast<std::int16_t>(le16(*p))));
    }
    case T::Boolean: {
      if (auto ok = need_size(1); !ok) return std::unexpected(ok.error());
      auto p = cell_at(row.cells_1byte, info.end_2byte, col.offset, 1);
      if (!p) return std::unexpected(p.error());
      const std::uint8_t b = **p;
      // Only 0 and 1 are accepted; a byte of 2 is an error, not true.
      if (b > 1) return fail(LtpErrorKind::InvalidTableColumnBooleanValue, b);
      return TableCellValue::inline_value(PropertyValue::boolean(b == 1));
    }
    case T::Integer32: {
      if (auto ok = need_size(4); !ok) return std::unexpected(ok.error());
      // The row's first 8 bytes were taken out as id and version and are not part of cells_4byte,
      // so offsets 0 and 4 are answered from those fields. Passing them to cell_at would fail,
      // since its section starts at 8.
      if (col.offset == 0)
        return TableCellValue::inline_value(PropertyValue::integer32(static_cast<std::int32_t>(row.id)));
      if (col.offset == 4)
        return TableCellValue::inline_value(
            PropertyValue::integer32(static_cast<std::int32_t>(row.version)));
      auto p = cell_at(row.cells_4byte, 8, col.offset, 4);
      if (!p) return std::unexpected(p.error());
      return TableCellValue::inline_value(PropertyValue::integer32(static_cast<std::int32_t>(le32(*p))));
    }
    case T::Floating32:
    case T::ErrorCode: {
      if (auto ok = need_size(4); !ok) return std::unexpected(ok.error());
      auto p = cell_at(row.cells_4byte, 8, col.offset, 4);
      if (!p) return std::unexpected(p.error());
      const std::uint32_t raw = le32(*p);
      if (col.type == T::Floating32)
        return TableCellValue::inline_value(PropertyValue::floating32(std::bit_cast<float>(raw)));
      return TableCellValue::inline_value(PropertyValue::error_code(raw));
    }
    default:
      break;
  }
  if (is_eight_byte(col.type)) {
    if (auto ok = need_size(8); !ok) return std::unexpected(ok.error());
    auto p = cell_at(row.cells_4byte, 8, col.offset, 8);
    if (!p) return std::unexpected(p.error());
    // The span is fixed at 8 bytes, so a wider declared cell gives only its first 8 to the
    // decoder.
    auto v = read_property_value(std::span<const std::uint8_t>(*p, 8), col.type);
    if (!v) return std::unexpected(v.error());
    return TableCellValue::inline_value(std::move(*v));
  }
  // Every other type: a 4-byte HNID.
  if (auto ok = need_size(4); !ok) return std::unexpected(ok.error());
  auto p = cell_at(row.cells_4byte, 8, col.offset, 4);
  if (!p) return std::unexpected(p.error());
  const std::uint32_t hnid = le32(*p);
  // Zero has its low five bits clear and would pass for a heap id below, so it is caught first. It
  // refers to nothing, and the value is decoded from empty bytes, which may succeed or fail
  // depending on the type.
  if (hnid == 0) {
    auto v = read_property_value(std::span<const std::uint8_t>(), col.type);
    if (!v) return std::unexpected(v.error());
    return TableCellValue::inline_value(std::move(*v));
  }
  // The low five bits tell the two references apart: 0x40 has them clear and is a heap id, 0x45
  // leaves 5 and is a sub-node id. Nothing is loaded here; read_column follows the reference.
  if ((hnid & 0x1F) == 0) return TableCellValue::heap_ref(hnid);
  return TableCellValue::node_ref(hnid);
}

}  // namespace

// Fields are taken from the reader strictly in stored order, so the reads cannot be rearranged. A
// short read at any point fails the whole header.
Result<TableContextInfo> read_table_context_info(SpanReader& r) {
  auto btype = r.u8();
  if (!btype) return std::unexpected(btype.error());
  auto type = heap_node_type_from_byte(*btype);
  if (!type) return fail(LtpErrorKind::InvalidHeapNodeTypeSignature, *btype);
  if (*type != HeapNodeType::Table)
    return fail(LtpError::heap_node_type(LtpErrorKind::InvalidTableContextHeapTreeNodeType, *type));
  TableContextInfo info;
  auto cols = r.u8();
  if (!cols) return std::unexpected(cols.error());
  // The order of these pointers is the stored order of the four section ends.
  std::uint16_t* ends[] = {&info.end_4byte, &info.end_2byte, &info.end_1byte, &info.end_bitmap};
  for (auto* e : ends) {
    auto v = r.u16();
    if (!v) return std::unexpected(v.error());
    *e = *v;
  }
  auto row_index = read_heap_id(r);
  if (!row_index) return std::unexpected(row_index.error());
  info.row_index_hid = row_index->value;
  auto rows = r.u32();
  if (!rows) return std::unexpected(rows.error());
  if (*rows != 0) info.rows_hnid = *rows;
  auto index = r.u32();
  if (!index) return std::unexpected(index.error());
  info.index_hid = *index;
  info.columns.reserve(*cols);
  for (unsigned i = 0; i < *cols; ++i) {
    auto code = r.u16();
    if (!code) return std::unexpected(code.error());
    auto ptype = property_type_from_code(*code);
    if (!ptype) return fail(ptype.error());
    TableColumnDescriptor d;
    d.type = *ptype;
    auto id = r.u16();
    if (!id) return std::unexpected(id.error());
    auto ib = r.u16();
    if (!ib) return std::unexpected(ib.error());
    auto cb = r.u8();
    if (!cb) return std::unexpected(cb.error());
    auto bit = r.u8();
    if (!bit) return std::unexpected(bit.error());
    d.prop_id = *id;
    d.offset = *ib;
    d.size = *cb;
    d.bit = *bit;
    info.columns.push_back(d);
  }
  // Validation comes before the widths are set, because column_width compares cells with section
  // ends and assumes that ends and offsets have been checked.
  if (auto ok = validate_table_context_info(info); !ok) return std::unexpected(ok.error());
  // Taken by reference because the loop stores the width class that read_row_values later tests.
  for (auto& c : info.columns) {
    c.width = column_width(info, c);
    if (c.width == ColumnWidth::Exact) continue;
    const std::uint8_t need = cell_width_of(c.type);
    if (c.width == ColumnWidth::Wider)
      platform::logger()->warn(
          "table column 0x{:04X} ({}) declares cbData {} where its type needs {}; its value is read from the "
          "first {} bytes",
          c.prop_id, property_type_name(c.type), c.size, need, need);
    else
      platform::logger()->warn(
          "table column 0x{:04X} ({}) declares cbData {} where its type needs {}; its cells are not read ({})",
          c.prop_id, property_type_name(c.type), c.size, need,
          LtpError::number(LtpErrorKind::InvalidTableColumnSize, c.size).text());
  }
  return info;
}

// These widths must match the ones read_cell asks for. The 4-byte default covers plain 4-byte
// values as well as types stored as a reference.
std::uint8_t cell_width_of(PropertyType type) {
  if (type == PropertyType::Integer16) return 2;
  if (type == PropertyType::Boolean) return 1;
  return is_eight_byte(type) ? 8 : 4;
}

// Integer16 cells are measured against end_2byte, Boolean against end_1byte and the rest against
// end_4byte. An Integer16 at offset 16 with cbData 4 is Wider when end_2byte is 20, since 16 + 4
// fits, and Unusable when it is 18.
ColumnWidth column_width(const TableContextInfo& info, const TableColumnDescriptor& c) {
  const std::uint8_t need = cell_width_of(c.type);
  if (c.size == need) return ColumnWidth::Exact;
  if (c.size < need) return ColumnWidth::Unusable;
  const std::uint32_t section_end = c.type == PropertyType::Integer16 ? info.end_2byte
                                    : c.type == PropertyType::Boolean ? info.end_1byte
                                                                      : info.end_4byte;
  return std::uint32_t{c.offset} + c.size <= section_end ? ColumnWidth::Wider : ColumnWidth::Unusable;
}

Result<void> validate_table_context_info(const TableContextInfo& info) {
  const std::size_t n = info.columns.size();
  // A parsed header cannot exceed this, as its count is a single byte; the test matters for an
  // info filled in another way.
  if (n > 255) return fail(LtpErrorKind::InvalidTableContextColumnCount, n);
  // The ends must not decrease, and the bitmap must take exactly the bytes its columns need. Ends
  // of 16, 20 and 21 with 10 columns require end_bitmap 23. read_table_row relies on this to
  // consume one full row width.
  if (info.end_4byte % 4 != 0) return fail(LtpErrorKind::InvalidTableContext4ByteOffset, info.end_4byte);
  if (info.end_2byte < info.end_4byte || info.end_2byte % 2 != 0)
    return fail(LtpErrorKind::InvalidTableContext2ByteOffset, info.end_2byte);
  if (info.end_1byte < info.end_2byte)
    return fail(LtpErrorKind::InvalidTableContext1ByteOffset, info.end_1byte);
  if (info.end_bitmap < info.end_1byte ||
      std::size_t{info.end_bitmap} - info.end_1byte != bitmap_size(n))
    return fail(LtpErrorKind::InvalidTableContextBitmaskOffset, info.end_bitmap);

  for (const auto& c : info.columns) {
    // The two reserved columns are checked only if present with type Integer32; a table without
    // them is accepted. Their fixed offsets match the id and version that read_table_row takes
    // from the row's start.
    if (c.type == PropertyType::Integer32) {
      if (c.prop_id == kPidTagLtpRowId && (c.offset != 0 || c.bit != 0))
        return fail(LtpError::column(LtpErrorKind::InvalidTableContextRowIdColumn, kPidTagLtpRowId,
                                     PropertyType::Integer32));
      if (c.prop_id == kPidTagLtpRowVer && (c.offset != 4 || c.bit != 1))
        return fail(LtpError::column(LtpErrorKind::InvalidTableContextRowVersionColumn,
                                     kPidTagLtpRowVer, PropertyType::Integer32));
    }
    const std::uint32_t ib = c.offset;
    bool offset_ok = false;
    std::uint8_t cb = 4;
    switch (c.type) {
      case PropertyType::Null:
        return fail(LtpError::property_type(LtpErrorKind::InvalidTableColumnPropertyType,
                                            PropertyType::Null));
      case PropertyType::Integer16:
        // With ends 16 and 20, a 2-byte cell may start at 16 or 18.
        offset_ok = info.end_4byte <= ib && ib + 2 <= info.end_2byte && ib % 2 == 0;
        cb = 2;
        break;
      case PropertyType::Boolean:
        offset_ok = info.end_2byte <= ib && ib < info.end_1byte;
        cb = 1;
        break;
      default:
        if (is_eight_byte(c.type)) {
          // An 8-byte cell needs only 4-byte alignment, so offset 12 is fine when end_4byte is at
          // least 20.
          offset_ok = ib % 4 == 0 && ib + 8 <= info.end_4byte;
          cb = 8;
        } else {
          offset_ok = ib % 4 == 0 && ib + 4 <= info.end_4byte;
          cb = 4;
        }
        break;
    }
    if (!offset_ok) return fail(LtpErrorKind::InvalidTableColumnOffset, c.offset);
    (void)cb;  // a cbData other than cb marks the column (column_width), not the table
    if (c.bit > n) return fail(LtpErrorKind::InvalidTableColumnBitmaskOffset, c.bit);
  }
  return {};
}

Result<TableRow> read_table_row(SpanReader& r, const TableContextInfo& info) {
  // Every row begins with its id and version; a smaller 8/4-byte section
  // cannot hold a row.
  if (info.end_4byte < 8 || info.end_2byte < info.end_4byte || info.end_1byte < info.end_2byte)
    return fail(LtpErrorKind::InvalidTableContext4ByteOffset, info.end_4byte);
  TableRow row;
  auto id = r.u32();
  if (!id) return std::unexpected(id.error());
  auto version = r.u32();
  if (!version) return std::unexpected(version.error());
  row.id = *id;
  row.version = *version;
  // Sizes and target spans pair up by position and follow the order of the sections in the row.
  // The check above keeps the subtractions from wrapping. For ends 16, 20, 21 and 10 columns they
  // are 8, 4, 1 and 2 bytes, which with the 8 already read make 23, so the reader then stands at
  // the next row.
  const std::size_t sizes[] = {std::size_t{info.end_4byte} - 8,
                               std::size_t{info.end_2byte} - info.end_4byte,
                               std::size_t{info.end_1byte} - info.end_2byte,
                               bitmap_size(info.columns.size())};
  std::span<const std::uint8_t>* parts[] = {&row.cells_4byte, &row.cells_2byte, &row.cells_1byte, &row.bitmap};
  for (int i = 0; i < 4; ++i) {
    auto bytes = r.take(sizes[i]);
    if (!bytes) return std::unexpected(bytes.error());
    *parts[i] = *bytes;
  }
  return row;
}

Result<std::map<std::uint32_t, std::uint32_t>> read_row_index(const HeapNode& heap,
                                                             std::uint32_t row_index_hid) {
  // Unicode files store the row position in 4 bytes, ANSI files in 2. The width given to the walk
  // and the decoding in the callback both depend on this value and must change together.
  const std::uint8_t entry = heap.format == FileFormat::Unicode ? 4 : 2;
  std::map<std::uint32_t, std::uint32_t> index;
  auto walked = walk_heap_tree(heap, row_index_hid, kRowIndexKeySize, entry,
                               [&](std::span<const std::uint8_t> key,
                                   std::span<const std::uint8_t> data) {
                                 const std::uint32_t value =
                                     entry == 4 ? le32(data.data()) : le16(data.data());
                                 index.insert_or_assign(le32(key.data()), value);
                                 return true;
                               });
  if (!walked) return std::unexpected(walked.error());
  return index;
}

Result<std::vector<std::optional<TableCellValue>>> read_row_values(const TableRow& row,
                                                                  const TableContextInfo& info) {
  std::vector<std::optional<TableCellValue>> cells;
  cells.reserve(info.columns.size());
  for (const auto& col : info.columns) {
    if (col.width == ColumnWidth::Unusable) {
      // An empty entry keeps the result parallel to info.columns. Passing the column to read_cell
      // instead would fail the entire row wherever the cell is present.
      cells.emplace_back();
      continue;
    }
    auto cell = read_cell(row, info, col);
    if (!cell) return std::unexpected(cell.error());
    cells.push_back(std::move(*cell));
  }
  return cells;
}

std::optional<std::size_t> find_column(const TableContextInfo& info, std::uint16_t prop_id) {
  for (std::size_t i = 0; i < info.columns.size(); ++i)
    if (info.columns[i].prop_id == prop_id) return i;
  return std::nullopt;
}

Result<std::shared_ptr<const TableContext>> TableContext::read(std::shared_ptr<NodeSource> node) {
  // The constructor is private, so make_shared cannot reach it. The object is filled through this
  // non-const pointer and handed out as const.
  std::shared_ptr<TableContext> tc(new TableContext());
  auto heap = read_node_heap(*node);
  if (!heap) return std::unexpected(heap.error());
  // The heap is moved to its final place before any item is resolved, so that row views refer to
  // bytes the table owns.
  tc->heap_ = std::move(*heap);
  auto header = heap_node_header(tc->heap_);
  if (!header) return std::unexpected(header.error());
  auto item = resolve_heap_id(tc->heap_, header->user_root);
  if (!item) return std::unexpected(item.error());
  SpanReader ir(*item);
  auto info = read_table_context_info(ir);
  if (!info) return std::unexpected(info.error());
  tc->info_ = std::move(*info);

  // Row matrix: one heap item, or the data blocks of a sub-node. The rows
  // are views of these bytes, which the table keeps: nothing is copied.
  std::vector<std::span<const std::uint8_t>> matrix;
  // No rows_hnid means a table without rows; the matrix stays empty and the index is still read.
  if (tc->info_.rows_hnid) {
    const std::uint32_t hnid = *tc->info_.rows_hnid;
    if ((hnid & 0x1F) == 0) {
      auto rows = resolve_heap_id(tc->heap_, hnid);
      if (!rows) return std::unexpected(rows.error());
      matrix.push_back(*rows);
    } else {
      if (!node->has_sub_nodes()) return fail(LtpErrorKind::PropertySubNodeValueNotFound, hnid);
      auto sub = node->sub_node(hnid);
      if (!sub) return std::unexpected(sub.error());
      auto blocks = (*sub)->data_blocks();
      if (!blocks) return std::unexpected(blocks.error());
      // The blocks are stored in the table first and the spans taken afterwards, so the views
      // point at the copy that lives on.
      tc->matrix_ = std::move(*blocks);
      matrix.assign(tc->matrix_.begin(), tc->matrix_.end());
    }
  }
  // A table without row bytes may declare a 4-byte section under 8, so that limit is enforced only
  // when there are rows to cut.
  const bool has_row_bytes = std::any_of(matrix.begin(), matrix.end(), [](auto b) { return !b.empty(); });
  if (has_row_bytes && tc->info_.end_4byte < 8)
    return fail(LtpErrorKind::InvalidTableContext4ByteOffset, tc->info_.end_4byte);
  const std::size_t width = tc->info_.end_bitmap;  // at least 8 when there are rows
  std::size_t count = 0;
  if (has_row_bytes)
    for (const auto block : matrix) count += block.size() / width;
  tc->rows_.reserve(count);
  // Each block gets its own reader and yields whole rows only. With a width of 100, a block of
  // 8176 bytes gives 81 rows, and its last 76 bytes are skipped rather than joined to the next
  // block. Empty blocks are passed over before the division, which also keeps a zero width from
  // being used as divisor.
  for (const auto block : matrix) {
    if (block.empty()) continue;
    const std::size_t n = block.size() / width;
    SpanReader br(block);
    for (std::size_t i = 0; i < n; ++i) {
      auto row = read_table_row(br, tc->info_);
      if (!row) return std::unexpected(row.error());
      tc->rows_.push_back(*row);
    }
  }

  auto index = read_row_index(tc->heap_, tc->info_.row_index_hid);
  if (!index) return std::unexpected(index.error());
  tc->row_index_ = std::move(*index);
  // Moved last, since node is still needed above to open the matrix sub-node.
  tc->node_ = std::move(node);
  return std::shared_ptr<const TableContext>(std::move(tc));
}

// The index holds a position counted across all blocks in the order the rows were read. The
// returned pointer refers into the table and is valid only as long as the table is.
Result<const TableRow*> TableContext::find_row(std::uint32_t row_id) const {
  auto it = row_index_.find(row_id);
  // An index entry that points past the rows read is not used.
  if (it == row_index_.end() || it->second >= rows_.size())
    return fail(LtpErrorKind::TableRowIdNotFound, row_id);
  return &rows_[it->second];
}

// Inline cells return a copy of the decoded value. A heap reference is resolved in the heap
// already in memory, while a sub-node reference goes back to the node source, so it can fail on
// reading long after the table was built.
Result<PropertyValue> TableContext::read_column(const TableCellValue& cell, PropertyType type) const {
  switch (cell.kind) {
    case TableCellValue::Kind::Inline:
      return cell.value;
    case TableCellValue::Kind::HeapRef: {
      auto item = resolve_heap_id(heap_, cell.ref);
      if (!item) return std::unexpected(item.error());
      return read_property_value(*item, type);
    }
    case TableCellValue::Kind::NodeRef:
      return read_sub_node_value(*node_, cell.ref, type);
  }
  return cell.value;
}

}  // namespace halvoren::ltp
