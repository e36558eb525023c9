/*
 * Builds small table contexts in memory and checks how they are parsed, read cell by cell and
 * refused. A test describes columns and section ends in a layout, which is either encoded as a
 * lone TCINFO for the header checks or placed by a builder in a heap with a row index and a row
 * matrix. The heap is wrapped in a memory node, opened with read_table_context, and its rows go
 * through read_row_values, which yields inline values or references that read_column then follows.
 * Errors are compared by kind and by the number they carry. Two tests also read the same node
 * through the paged reader and expect the same rows.
 */
#include <gtest/gtest.h>

#include "pst/ltp/table_context.hpp"
#include "pst/ltp/tests/expect_ltp.hpp"
#include "pst/ltp/tests/ltp_builder.hpp"
#include "pst/ltp/tests/paged_table_check.hpp"

namespace halvoren::ltp {
namespace {

using testing::expect_ltp;
using testing::expect_eof;
using testing::bth_header;
using testing::cat;
using testing::HeapBuilder;
using testing::hid;
using testing::le16s;
using testing::le32s;
using testing::MemoryNode;
using testing::put16;
using testing::put32;

// One column descriptor in the order tcinfo writes it, 8 bytes in all: type, property id, offset
// of the cell in the row, declared cell width, and index of its presence bit. Bit 0 is the highest
// bit of the first bitmap byte, so 0x80 marks the column with bit 0.
struct Col {
  std::uint16_t type;
  std::uint16_t id;
  std::uint16_t ib;
  std::uint8_t cb;
  std::uint8_t bit;
};

// Columns plus the ends of the row's sections, as offsets from the row start: 4- and 8-byte cells,
// 2-byte cells, 1-byte cells, bitmap. The last one is also the row width. The bitmap takes one
// byte per started group of 8 columns, so three columns with r1 = 21 need rbm = 22.
struct Layout {
  std::vector<Col> cols;
  std::uint16_t r4, r2, r1, rbm;
};

// Encodes the layout as it stands, valid or not, so that tests can produce refused headers. The
// fixed part is 22 bytes and a column adds 8, which makes 86 bytes for the 8 columns of kWide.
Bytes tcinfo(const Layout& l, std::uint32_t row_index, std::uint32_t rows, std::uint8_t btype = 0x7C) {
  Bytes b{btype, static_cast<std::uint8_t>(l.cols.size())};
  put16(b, l.r4);
  put16(b, l.r2);
  put16(b, l.r1);
  put16(b, l.rbm);
  put32(b, row_index);
  put32(b, rows);
  put32(b, 0);
  for (const auto& c : l.cols) {
    put16(b, c.type);
    put16(b, c.id);
    put16(b, c.ib);
    b.push_back(c.cb);
    b.push_back(c.bit);
  }
  return b;
}

// Parses a TCINFO without any heap around it. The row index id is therefore checked for its form
// only and need not point at anything; the rows id is 0, meaning no rows.
Result<TableContextInfo> info_of(const Layout& l, std::uint32_t row_index = 0x20, std::uint8_t btype = 0x7C) {
  const Bytes b = tcinfo(l, row_index, 0, btype);
  SpanReader r(b);
  return read_table_context_info(r);
}

// The row id and row version sit at the places the parser demands for these property ids: offset 0
// with bit 0, and offset 4 with bit 1. Together they form the 8-byte header of a row.
const Col kRowId{0x0003, 0x67F2, 0, 4, 0};
const Col kRowVer{0x0003, 0x67F3, 4, 4, 1};

// The layout most tests use: 8 columns, a 32-byte row.
//   0 row id, 4 row version, 8 Unicode (HNID), 12 Integer32, 16 Binary
//   (HNID), 20 Time, 28 Integer16, 30 Boolean, 31 bitmap.
const Layout kWide{{kRowId, kRowVer,
                    {0x001F, 0x0037, 8, 4, 2},
                    {0x0003, 0x0E08, 12, 4, 3},
                    {0x0102, 0x0FFF, 16, 4, 4},
                    {0x0040, 0x0039, 20, 8, 5},
                    {0x0002, 0x0017, 28, 2, 6},
                    {0x000B, 0x0E1B, 30, 1, 7}},
                   28, 30, 31, 32};

// Lays out one row for kWide: five 32-bit values fill bytes 0 to 19, the time 20 to 27, the 16-bit
// value 28 and 29, then the flag at 30 and the bitmap at 31. The version is fixed at 7. A change
// to kWide's offsets has to be repeated here.
Bytes wide_row(std::uint32_t id, std::uint32_t subject, std::uint32_t size, std::uint32_t data,
               std::uint64_t time, std::uint16_t i16, std::uint8_t flag, std::uint8_t bitmap) {
  // subject and data are HNIDs, not contents: a heap id, a sub-node id, or 0 for an empty value.
  Bytes b = le32s({id, 7, subject, size, data});
  testing::put64(b, time);
  put16(b, i16);
  b.push_back(flag);
  b.push_back(bitmap);
  return b;
}

// Row index leaf: (row id, row index) with 4-byte (Unicode) or 2-byte
// (ANSI) entries.
Bytes row_index_leaf(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs, bool ansi = false) {
  // Pairs are written in the order given, without sorting or checking, so a test can list ids out
  // of order or point past the rows.
  Bytes b;
  for (auto [id, index] : pairs) {
    put32(b, id);
    if (ansi)
      put16(b, static_cast<std::uint16_t>(index));
    else
      put32(b, index);
  }
  return b;
}

// A TC heap: TCINFO as user root, the row index, and the rows either as a
// heap item or (rows_sub_node set) as the id of a sub-node.
struct TableBuilder {
  // Open to the tests, which add cell contents before build() because a row must already hold the
  // id that add() returned.
  HeapBuilder heap{0x7C};
  Layout layout = kWide;
  // Raw row bytes, joined without padding. An entry may have any length, which lets a test append
  // a tail that is not a whole row.
  std::vector<Bytes> rows;
  // Row id and row number pairs, not derived from rows, so the index and the matrix can disagree
  // on purpose.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> index;
  // Takes precedence over rows. It only sets the id in the TCINFO; the test has to add the
  // sub-node with the row bytes to the node itself.
  std::optional<std::uint32_t> rows_sub_node;
  // Replaces the id of the row index in the TCINFO. Being optional, it can also force the value 0.
  std::optional<std::uint32_t> row_index_override;
  // Changes the row index entries only. The node gets its file format separately, and the two must
  // agree for the table to open.
  bool ansi = false;

  // Adds the parts from the inside out, since a later part stores the id of an earlier one: the
  // matrix, the index leaf, the tree header naming the leaf, then the TCINFO naming both tree and
  // matrix. A call adds the items anew, and the user root then names the TCINFO just added.
  std::vector<Bytes> build() {
    std::uint32_t rows_hnid = 0;
    if (rows_sub_node) {
      rows_hnid = *rows_sub_node;
    } else if (!rows.empty()) {
      // The test is on the list, not on its bytes: a list holding one empty row still yields a
      // matrix item, of length zero, with an id other than 0.
      Bytes matrix;
      for (const auto& r : rows) matrix.insert(matrix.end(), r.begin(), r.end());
      rows_hnid = heap.add(matrix);
    }
    // With no index entries the leaf id stays 0, but the tree header is still written, so the
    // table has an empty row index rather than none.
    std::uint32_t leaf = 0;
    if (!index.empty()) leaf = heap.add(row_index_leaf(index, ansi));
    const auto bth = heap.add(bth_header(4, ansi ? 2 : 4, 0, leaf));
    const auto info = heap.add(tcinfo(layout, row_index_override.value_or(bth), rows_hnid));
    heap.set_user_root(info);
    return heap.build();
  }
};

// The smallest regular case: three 4-byte columns end at 12, within the section that ends at 16,
// and 21 + 1 bitmap byte gives 22. A rows id of 0 comes back as no value instead of as an id.
TEST(TableContextInfo, AcceptsAValidLayout) {
  const Layout three{{kRowId, kRowVer, {0x0003, 0x0E08, 8, 4, 2}}, 16, 20, 21, 22};
  auto info = info_of(three);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->columns.size(), 3u);
  EXPECT_EQ(info->end_bitmap, 22);
  EXPECT_EQ(info->row_index_hid, 0x20u);
  EXPECT_FALSE(info->rows_hnid.has_value());
  EXPECT_EQ(info->columns[2].prop_id, 0x0E08);
  EXPECT_EQ(info->columns[2].type, PropertyType::Integer32);
  ASSERT_TRUE(info_of(kWide).has_value()) << info_of(kWide).error().message();
}

// A case breaks one rule and expects the matching error. Where a bad section end would also leave
// a column outside its section, as with 4b = 10 and a column covering 8 to 11, the section error
// is the one reported, so the header is checked before the columns.
TEST(TableContextInfo, Checks) {
  const std::vector<Col> three{kRowId, kRowVer, {0x0003, 0x0E08, 8, 4, 2}};
  // value is the number the error must carry, such as the refused offset, or the property type's
  // stand-alone 0 for the Null column.
  struct Case {
    const char* what;
    Layout layout;
    LtpErrorKind kind;
    std::uint64_t value;
  } cases[] = {
      {"bitmap end", {three, 16, 20, 21, 23}, LtpErrorKind::InvalidTableContextBitmaskOffset, 23},
      {"bitmap below 1b", {three, 16, 20, 21, 20}, LtpErrorKind::InvalidTableContextBitmaskOffset, 20},
      {"4b not a multiple of 4", {three, 10, 20, 21, 22}, LtpErrorKind::InvalidTableContext4ByteOffset, 10},
      {"2b odd", {three, 16, 21, 21, 22}, LtpErrorKind::InvalidTableContext2ByteOffset, 21},
      {"2b below 4b", {three, 16, 12, 21, 22}, LtpErrorKind::InvalidTableContext2ByteOffset, 12},
      {"1b below 2b", {three, 16, 20, 19, 20}, LtpErrorKind::InvalidTableContext1ByteOffset, 19},
      {"Null column", {{kRowId, {0x0001, 0x1234, 4, 4, 1}}, 8, 8, 8, 9},
       LtpErrorKind::InvalidTableColumnPropertyType, 0},
      {"Integer16 odd", {{kRowId, {0x0002, 0x1234, 9, 2, 1}}, 8, 12, 12, 13},
       LtpErrorKind::InvalidTableColumnOffset, 9},
      {"Integer16 in the 4-byte section", {{kRowId, {0x0002, 0x1234, 4, 2, 1}}, 8, 12, 12, 13},
       LtpErrorKind::InvalidTableColumnOffset, 4},
      {"Boolean outside 1b", {{kRowId, {0x000B, 0x1234, 10, 1, 1}}, 8, 8, 10, 11},
       LtpErrorKind::InvalidTableColumnOffset, 10},
      {"Time past 4b", {{kRowId, {0x0040, 0x1234, 8, 8, 1}}, 12, 12, 12, 13},
       LtpErrorKind::InvalidTableColumnOffset, 8},
      {"Unicode misaligned", {{kRowId, {0x001F, 0x1234, 6, 4, 1}}, 12, 12, 12, 13},
       LtpErrorKind::InvalidTableColumnOffset, 6},
      {"iBit past the count", {{kRowId, {0x0003, 0x1234, 4, 4, 3}}, 8, 8, 8, 9},
       LtpErrorKind::InvalidTableColumnBitmaskOffset, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_ltp(info_of(c.layout), c.kind, c.value);
  }
}

// A cbData other than the type's width marks that column; the table is
// read.
TEST(TableContextInfo, ColumnWidthsMarkTheColumnNotTheTable) {
  // A width is Wider when it exceeds what the type needs and the declared cell still ends inside
  // its section: 8 bytes at offset 8 end at 16, which is allowed, while 8 bytes at 12 end at 20
  // and are Unusable. A width below the type's need is Unusable wherever it stands.
  struct Case {
    const char* what;
    Layout layout;
    ColumnWidth width;
  } cases[] = {
      {"exact", {{kRowId, {0x0003, 0x1234, 8, 4, 1}}, 16, 16, 16, 17}, ColumnWidth::Exact},
      {"PT_LONG declared 8, fits", {{kRowId, {0x0003, 0x3000, 8, 8, 1}}, 16, 16, 16, 17}, ColumnWidth::Wider},
      {"PT_LONG declared 8, past 4b", {{kRowId, {0x0003, 0x3000, 12, 8, 1}}, 16, 16, 16, 17},
       ColumnWidth::Unusable},
      {"Boolean declared 2, fits", {{kRowId, {0x000B, 0x1234, 8, 2, 1}}, 8, 8, 10, 11}, ColumnWidth::Wider},
      {"Integer16 declared 1", {{kRowId, {0x0002, 0x1234, 8, 1, 1}}, 8, 10, 10, 11}, ColumnWidth::Unusable},
      {"Time declared 4", {{kRowId, {0x0040, 0x1234, 8, 4, 1}}, 16, 16, 16, 17}, ColumnWidth::Unusable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto info = info_of(c.layout);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->columns[0].width, ColumnWidth::Exact);  // the row id
    EXPECT_EQ(info->columns[1].width, c.width);
  }
}

// Damage to one column's width must not cost the row its other cells. The widened Integer32
// overlaps the Binary cell at 16, yet yields 42 because only its first 4 bytes count.
TEST(TableContext, WiderCellsAreReadFromTheirFirstBytesAndUnusableOnesAloneAreLost) {
  TableBuilder t;
  // The Integer32 at 12 declared 8 wide (it fits before 28); the Time at 20
  // declared 4 wide (narrower than it needs).
  t.layout.cols[3].cb = 8;
  t.layout.cols[5].cb = 4;
  // "Hi" in UTF-16, low byte first, as a heap item whose id goes into the Unicode cell.
  const auto subject = t.heap.add({'H', 0, 'i', 0});
  t.rows.push_back(wide_row(0x100, subject, 42, 0, 0x01D9000000000001ull, 3, 1, 0xFF));
  t.index = {{0x100, 0}};
  auto tc = read_table_context(std::make_shared<MemoryNode>(t.build()));
  ASSERT_TRUE(tc.has_value()) << tc.error().message();
  EXPECT_EQ((*tc)->info().columns[3].width, ColumnWidth::Wider);
  EXPECT_EQ((*tc)->info().columns[5].width, ColumnWidth::Unusable);
  auto cells = read_row_values((*tc)->rows()[0], (*tc)->info());
  ASSERT_TRUE(cells.has_value()) << cells.error().message();
  EXPECT_EQ((*cells)[3]->value, PropertyValue::integer32(42));
  EXPECT_FALSE((*cells)[5].has_value());  // its bit is set; the column is not read
  EXPECT_EQ((*cells)[6]->value, PropertyValue::integer16(3));
  auto text = (*tc)->read_column(*(*cells)[2], PropertyType::Unicode);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, PropertyValue::unicode(u"Hi"));
}

// The first layout has the right bit but the wrong offset, the second the right offset but the
// wrong bit; either is enough for refusal. The index in the message belongs to the role, not to
// the position: the version column is reported as rgTCOLDESC[1] although it is the first column
// here.
TEST(TableContextInfo, RowIdAndVersionColumns) {
  auto id_at_4 = info_of({{{0x0003, 0x67F2, 4, 4, 0}}, 8, 8, 8, 9});
  ASSERT_FALSE(id_at_4.has_value());
  EXPECT_EQ(id_at_4.error().template get<LtpError>()->kind(), LtpErrorKind::InvalidTableContextRowIdColumn);
  EXPECT_EQ(id_at_4.error().message(), "Invalid TCINFO rgTCOLDESC[0]: PropId: 0x67F2, PropType: Integer32");
  auto ver_bit_0 = info_of({{{0x0003, 0x67F3, 4, 4, 0}}, 8, 8, 8, 9});
  ASSERT_FALSE(ver_bit_0.has_value());
  EXPECT_EQ(ver_bit_0.error().template get<LtpError>()->kind(), LtpErrorKind::InvalidTableContextRowVersionColumn);
  EXPECT_EQ(ver_bit_0.error().message(), "Invalid TCINFO rgTCOLDESC[1]: PropId: 0x67F3, PropType: Integer32");
  // Neither column has to exist nor stand first; the id of another type is
  // not checked.
  EXPECT_TRUE(info_of({{{0x0003, 0x0E08, 4, 4, 0}}, 8, 8, 8, 9}).has_value());
  // The same id and offset that failed above pass with a Unicode type, because the rule applies to
  // the Integer32 row id.
  EXPECT_TRUE(info_of({{{0x001F, 0x67F2, 4, 4, 1}}, 8, 8, 8, 9}).has_value());
}

TEST(TableContextInfo, TypeAndHeaderChecks) {
  {
    // 0xBC is a known heap type, just not that of a table, so it gets a different error from 0x7D
    // below, which is no known type at all.
    auto r = info_of(kWide, 0x20, 0xBC);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().template get<LtpError>()->kind(), LtpErrorKind::InvalidTableContextHeapTreeNodeType);
    EXPECT_EQ(r.error().message(), "Invalid TCINFO bType: Properties");
  }
  expect_ltp(info_of(kWide, 0x20, 0x7D), LtpErrorKind::InvalidHeapNodeTypeSignature, 0x7D);
  expect_ltp(info_of({{kRowId, {0x0000, 0x1234, 4, 4, 1}}, 8, 8, 8, 9}), LtpErrorKind::InvalidPropertyType, 0);
  // 0x21 differs from the usual 0x20 in its lowest bit, which belongs to the node type part of the
  // id; a heap id must have that part zero.
  EXPECT_EQ(info_of(kWide, 0x21).error().template get<LtpError>()->kind(), LtpErrorKind::InvalidNodeType);
  // iBit equal to the column count passes.
  EXPECT_TRUE(info_of({{kRowId, {0x0003, 0x1234, 4, 4, 2}}, 8, 8, 8, 9}).has_value());
  // Truncated descriptors.
  Bytes b = tcinfo(kWide, 0x20, 0);
  // Leaves 83 of 86 bytes, so the eighth descriptor ends after 5 of its 8 bytes.
  b.resize(b.size() - 3);
  SpanReader r(b);
  expect_eof(read_table_context_info(r));
}

// Follows two rows from the matrix to their values: inline cells come straight from the row, while
// text and binary cells first come back as references and are loaded by read_column.
TEST(TableContext, ReadsRowsCellsAndValues) {
  TableBuilder t;
  const auto subject = t.heap.add({'H', 0, 'i', 0});
  t.rows.push_back(wide_row(0x100, subject, 42, 0x8021, 0x01D9000000000001ull, 3, 1, 0xFF));
  t.rows.push_back(wide_row(0x200, 0, 43, 0, 0, 0, 0, 0xF0));
  // The index lists the second row first. rows() still keeps the order of the matrix, and find_row
  // goes by the id.
  t.index = {{0x200, 1}, {0x100, 0}};
  auto node = std::make_shared<MemoryNode>(t.build());
  // Two data blocks, which read_column has to join into one value of five bytes.
  node->add_sub(0x8021, {{1, 2, 3}, {4, 5}});

  auto tc = read_table_context(node);
  ASSERT_TRUE(tc.has_value()) << tc.error().message();
  const TableContext& table = **tc;
  ASSERT_EQ(table.rows().size(), 2u);
  EXPECT_EQ(table.rows()[0].id, 0x100u);
  EXPECT_EQ(table.rows()[1].version, 7u);
  EXPECT_EQ(table.info().columns.size(), 8u);

  auto cells = read_row_values(table.rows()[0], table.info());
  ASSERT_TRUE(cells.has_value()) << cells.error().message();
  ASSERT_EQ(cells->size(), 8u);
  EXPECT_EQ((*cells)[0]->value, PropertyValue::integer32(0x100));
  EXPECT_EQ((*cells)[1]->value, PropertyValue::integer32(7));
  EXPECT_EQ((*cells)[2]->kind, TableCellValue::Kind::HeapRef);
  EXPECT_EQ((*cells)[3]->value, PropertyValue::integer32(42));
  // 0x8021 has non-zero low five bits and so names a sub-node; the subject's id has them zero and
  // names a heap item.
  EXPECT_EQ((*cells)[4]->kind, TableCellValue::Kind::NodeRef);
  EXPECT_EQ((*cells)[5]->value, PropertyValue::time(0x01D9000000000001ll));
  EXPECT_EQ((*cells)[6]->value, PropertyValue::integer16(3));
  EXPECT_EQ((*cells)[7]->value, PropertyValue::boolean(true));

  auto text = table.read_column(*(*cells)[2], PropertyType::Unicode);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, PropertyValue::unicode(u"Hi"));
  auto data = table.read_column(*(*cells)[4], PropertyType::Binary);
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(*data, PropertyValue::binary({1, 2, 3, 4, 5}));

  // Second row: bitmap 0xF0, so columns 4..7 are absent; the Unicode cell's
  // HNID 0 is an empty inline value.
  auto second = read_row_values(table.rows()[1], table.info());
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ((*second)[2]->value, PropertyValue::unicode(u""));
  for (int i = 4; i < 8; ++i) EXPECT_FALSE((*second)[i].has_value()) << i;

  auto found = table.find_row(0x200);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)->id, 0x200u);
  EXPECT_EQ(table.row_index().size(), 2u);
}

// Covers both ways in which index and matrix can disagree. The row list is no fallback: a row that
// rows() shows is still not found when the index lacks its id.
TEST(TableContext, FindRowUsesOnlyTheRowIndex) {
  TableBuilder t;
  t.rows.push_back(wide_row(0x100, 0, 0, 0, 0, 0, 0, 0xC0));
  t.rows.push_back(wide_row(0x200, 0, 0, 0, 0, 0, 0, 0xC0));
  t.index = {{0x100, 0}, {0x300, 5}};  // 0x300 points past the rows
  auto tc = read_table_context(std::make_shared<MemoryNode>(t.build()));
  ASSERT_TRUE(tc.has_value()) << tc.error().message();
  EXPECT_TRUE((*tc)->find_row(0x100).has_value());
  // In the row list but not in the index.
  auto missing = (*tc)->find_row(0x200);
  expect_ltp(missing, LtpErrorKind::TableRowIdNotFound, 0x200);
  EXPECT_EQ(missing.error().message(), "Missing TCROWID: 0x00000200");
  // In the index, but its row index is out of range.
  expect_ltp((*tc)->find_row(0x300), LtpErrorKind::TableRowIdNotFound, 0x300);
}

TEST(TableContext, CellChecks) {
  TableBuilder t;
  // Bitmap 0x81 marks columns 0 and 7 only, the row id and the Boolean. A Boolean byte other than
  // 0 or 1 fails the whole row, not just its cell.
  t.rows.push_back(wide_row(0x100, 0, 0, 0, 0, 0, 2, 0x81));  // Boolean byte 2
  t.index = {{0x100, 0}};
  auto tc = read_table_context(std::make_shared<MemoryNode>(t.build()));
  ASSERT_TRUE(tc.has_value()) << tc.error().message();
  expect_ltp(read_row_values((*tc)->rows()[0], (*tc)->info()),
             LtpErrorKind::InvalidTableColumnBooleanValue, 2);

  // First bitmap byte 0x80: the iBit 0 column is present, iBit 1 absent.
  TableRow row = (*tc)->rows()[0];
  const std::uint8_t first_only[] = {0x80};
  row.bitmap = first_only;
  auto cells = read_row_values(row, (*tc)->info());
  ASSERT_TRUE(cells.has_value());
  EXPECT_TRUE((*cells)[0].has_value());
  EXPECT_FALSE((*cells)[1].has_value());
  // The row id comes from the row, not from the 8/4-byte buffer.
  EXPECT_EQ((*cells)[0]->value, PropertyValue::integer32(0x100));
  // The 28-byte section less the 8 bytes of row id and version, which the row keeps apart. Cell
  // offsets count from the row start, so 8 must be taken off to index this buffer.
  EXPECT_EQ(row.cells_4byte.size(), 20u);
}

// An id of 0 stands for an empty value. That is fine for text, but type 0x0048 is a GUID and needs
// 16 bytes, so decoding runs out of input and the row fails.
TEST(TableContext, EmptyHnidOfATypeThatNeedsBytesFailsTheRow) {
  TableBuilder t;
  t.layout = {{kRowId, kRowVer, {0x0048, 0x1234, 8, 4, 2}}, 12, 12, 12, 13};
  t.rows.push_back(cat({le32s({1, 0, 0}), {0xE0}}));
  t.index = {{1, 0}};
  auto tc = read_table_context(std::make_shared<MemoryNode>(t.build()));
  ASSERT_TRUE(tc.has_value()) << tc.error().message();
  expect_eof(read_row_values((*tc)->rows()[0], (*tc)->info()));
}

// The header check lets a bit index equal the column count, here 8. Eight columns have a single
// bitmap byte with bits 0 to 7, so the lookup of bit 8 has to fail when a row is read, or it would
// run past the bitmap.
TEST(TableContext, BitBeyondTheBitmapFailsEveryRow) {
  // 8 columns, one of them with iBit 8: the TCINFO passes, rows do not.
  Layout l{{kRowId, kRowVer}, 32, 32, 32, 33};
  // Six more columns at offsets 8 to 28 fill the section up to 32. The last takes bit 8 instead of
  // 7.
  for (std::uint16_t i = 0; i < 6; ++i)
    l.cols.push_back({0x0003, static_cast<std::uint16_t>(0x1000 + i), static_cast<std::uint16_t>(8 + 4 * i), 4,
                      static_cast<std::uint8_t>(i == 5 ? 8 : i + 2)});
  TableBuilder t;
  t.layout = l;
  t.rows.push_back(cat({Bytes(32, 0), {0xFF}}));
  t.index = {{0, 0}};
  auto tc = read_table_context(std::make_shared<MemoryNode>(t.build()));
  ASSERT_TRUE(tc.has_value()) << tc.error().message();
  expect_ltp(read_row_values((*tc)->rows()[0], (*tc)->info()),
             LtpErrorKind::InvalidTableContextColumnCount, 8);
}

TEST(TableContext, CellPositionsAreBoundsChecked) {
  // An info that skipped validation: the reader still refuses cells that
  // lie outside their section or have the wrong width.
  TableContextInfo info;
  // The 4-byte section ends at 12 and the row header takes 8, which leaves the 4 cell bytes given
  // below. The 2- and 1-byte sections are empty, so offset 12 is outside both.
  info.end_4byte = 12;
  info.end_2byte = 12;
  info.end_1byte = 12;
  info.end_bitmap = 13;
  TableRow row;
  const std::uint8_t cells[] = {1, 2, 3, 4};
  // Marks the column as present; an absent one would be skipped before its position is checked.
  const std::uint8_t all[] = {0xFF};
  row.cells_4byte = cells;
  row.bitmap = all;
  struct Case {
    TableColumnDescriptor col;
    LtpErrorKind kind;
    std::uint64_t value;
  } cases[] = {
      {{PropertyType::Integer64, 1, 8, 8, 0}, LtpErrorKind::InvalidTableColumnOffset, 8},
      {{PropertyType::Integer32, 1, 10, 4, 0}, LtpErrorKind::InvalidTableColumnOffset, 10},
      {{PropertyType::Integer64, 1, 2, 8, 0}, LtpErrorKind::InvalidTableColumnOffset, 2},
      {{PropertyType::Integer16, 1, 12, 2, 0}, LtpErrorKind::InvalidTableColumnOffset, 12},
      {{PropertyType::Boolean, 1, 12, 1, 0}, LtpErrorKind::InvalidTableColumnOffset, 12},
      {{PropertyType::Integer32, 1, 8, 2, 0}, LtpErrorKind::InvalidTableColumnSize, 2},
      {{PropertyType::Binary, 1, 8, 8, 0}, LtpErrorKind::InvalidTableColumnSize, 8},
      {{PropertyType::Null, 1, 8, 4, 0}, LtpErrorKind::InvalidTableColumnPropertyType, 0},
  };
  for (const auto& c : cases) {
    info.columns = {c.col};
    SCOPED_TRACE(property_type_name(c.col.type));
    expect_ltp(read_row_values(row, info), c.kind, c.value);
  }
}

// Row numbers run on across blocks, but the bytes do not. Block 1 holds 100 / 24 = 4 whole rows,
// so row number 4 is the first of block 2. Were the blocks joined, the fifth row would begin with
// the stray bytes 0xAA to 0xDD and get a wrong id.
TEST(TableContext, RowsInASubNodeNeverSpanBlocks) {
  // Row width 24: 7 columns.
  Layout l{{kRowId, kRowVer, {0x0003, 0x1000, 8, 4, 2}, {0x0003, 0x1001, 12, 4, 3},
            {0x0003, 0x1002, 16, 4, 4}, {0x0002, 0x1003, 20, 2, 5}, {0x000B, 0x1004, 22, 1, 6}},
           20, 22, 23, 24};
  TableBuilder t;
  t.layout = l;
  t.rows_sub_node = 0x8A1;
  t.index = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}};
  auto node = std::make_shared<MemoryNode>(t.build());
  Bytes block1, block2;
  for (std::uint32_t i = 1; i <= 4; ++i) block1 = cat({block1, le32s({i, 0, 0, 0, 0}), {0, 0, 0, 0xC0}});
  block1 = cat({block1, {0xAA, 0xBB, 0xCC, 0xDD}});  // 100 bytes: the last 4 are no row
  ASSERT_EQ(block1.size(), 100u);
  block2 = cat({le32s({5, 0, 0, 0, 0}), {0, 0, 0, 0xC0}});
  node->add_sub(0x8A1, {block1, block2});
  auto tc = read_table_context(node);
  ASSERT_TRUE(tc.has_value()) << tc.error().message();
  ASSERT_EQ((*tc)->rows().size(), 5u);
  EXPECT_EQ((*tc)->rows()[3].id, 4u);
  EXPECT_EQ((*tc)->rows()[4].id, 5u);
  EXPECT_EQ((*(*tc)->find_row(5))->id, 5u);
  testing::expect_paged_reads_as_whole(node);
}

// Rows are 13 bytes wide, so the first block of 29 bytes holds two and the five blocks hold 2, 0,
// 1, 0 and 1. Empty blocks must neither end the table nor shift the row numbers: number 3 is found
// in the last block, and number 4 is past the end.
TEST(PagedTable, RowsAcrossEmptyShortAndPartialBlocksReadAsTheWholeTable) {
  Layout l{{kRowId, kRowVer, {0x0003, 0x1000, 8, 4, 2}}, 12, 12, 12, 13};
  TableBuilder t;
  t.layout = l;
  t.rows_sub_node = 0x8A1;
  t.index = {{1, 0}, {2, 1}, {3, 2}, {4, 3}};
  auto node = std::make_shared<MemoryNode>(t.build());
  // The third cell is ten times the id, so a row read from the wrong place differs in its cells as
  // well.
  auto row = [](std::uint32_t id) { return cat({le32s({id, 7, id * 10}), {0xE0}}); };
  // A block of two rows and three stray bytes, an empty block, a block of
  // one row, another empty one, a block of one row.
  node->add_sub(0x8A1, {cat({row(1), row(2), {9, 9, 9}}), {}, row(3), {}, row(4)});
  testing::expect_paged_reads_as_whole(node);
  auto paged = PagedTable::read(node);
  ASSERT_TRUE(paged.has_value());
  ASSERT_EQ((*paged)->row_count(), 4u);
  EXPECT_EQ((*paged)->row(3)->row.id, 4u);
  EXPECT_FALSE((*paged)->row(4).has_value());
}

// The rows are located while the table is being opened, so a missing matrix sub-node fails the
// open itself. A missing sub-node behind a single cell, as in the next test, fails only when that
// cell is read.
TEST(TableContext, RowMatrixSubNodeNeedsASubNodeTree) {
  TableBuilder t;
  t.rows_sub_node = 0x8A1;
  auto tc = read_table_context(std::make_shared<MemoryNode>(t.build()));
  expect_ltp(tc, LtpErrorKind::PropertySubNodeValueNotFound, 0x8A1);
}

TEST(TableContext, NodeCellWithoutSubNodeTree) {
  TableBuilder t;
  // Reading the row only classifies 0x8021 as a reference and does not follow it, which is why
  // read_row_values still succeeds.
  t.rows.push_back(wide_row(1, 0, 0, 0x8021, 0, 0, 0, 0xFF));
  t.index = {{1, 0}};
  auto tc = read_table_context(std::make_shared<MemoryNode>(t.build()));
  ASSERT_TRUE(tc.has_value());
  auto cells = read_row_values((*tc)->rows()[0], (*tc)->info());
  ASSERT_TRUE(cells.has_value());
  expect_ltp((*tc)->read_column(*(*cells)[4], PropertyType::Binary),
             LtpErrorKind::PropertySubNodeValueNotFound, 0x8021);
  // The table stays usable after a failed cell.
  EXPECT_TRUE((*tc)->read_column(*(*cells)[3], PropertyType::Integer32).has_value());
}

TEST(TableContext, RowWidthBelowTheRowHeaderIsRefused) {
  // No columns and rgib all 0 (or 4) pass the TCINFO checks but cannot hold
  // a row: refused instead of dividing by a zero row width.
  for (std::uint16_t end : {0, 4}) {
    // A row needs at least the 8 bytes of id and version. Both widths fall short, and the 16
    // matrix bytes force the reader to split them into rows.
    TableBuilder t;
    t.layout = {{}, end, end, end, end};
    t.rows.push_back(Bytes(16, 0));
    auto tc = read_table_context(std::make_shared<MemoryNode>(t.build()));
    expect_ltp(tc, LtpErrorKind::InvalidTableContext4ByteOffset, end);
  }
  // Without row bytes such a table opens, empty: no matrix, an empty
  // matrix item, or a matrix sub-node without data.
  for (int variant = 0; variant < 3; ++variant) {
    TableBuilder empty;
    empty.layout = {{}, 0, 0, 0, 0};
    // One empty row gives the TCINFO the id of a zero-length item, whereas variant 0 leaves that
    // id at 0.
    if (variant == 1) empty.rows.push_back({});
    if (variant == 2) empty.rows_sub_node = 0x8A1;
    auto node = std::make_shared<MemoryNode>(empty.build());
    if (variant == 2) node->add_sub(0x8A1, {Bytes{}});
    auto tc = read_table_context(node);
    ASSERT_TRUE(tc.has_value()) << variant << ": " << tc.error().message();
    EXPECT_TRUE((*tc)->rows().empty());
  }
}

// Unlike the rows id, where 0 means no rows, the row index id is required, even for a table
// without rows.
TEST(TableContext, RowIndexIdZeroIsRefused) {
  TableBuilder t;
  t.row_index_override = 0;
  expect_ltp(read_table_context(std::make_shared<MemoryNode>(t.build())), LtpErrorKind::InvalidHeapIndex, 0);
}

// The width of a row number follows from the node's file format: 2 bytes for ANSI, 4 for Unicode.
// The tree header states 2 here, so the open fails under the Unicode format instead of reading the
// entries at the wrong size.
TEST(TableContext, AnsiRowIndexHasTwoByteEntries) {
  TableBuilder t;
  t.ansi = true;
  t.rows.push_back(wide_row(0x100, 0, 0, 0, 0, 0, 0, 0xC0));
  t.rows.push_back(wide_row(0x200, 0, 0, 0, 0, 0, 0, 0xC0));
  t.index = {{0x100, 0}, {0x200, 1}};
  auto tc = read_table_context(std::make_shared<MemoryNode>(t.build(), FileFormat::Ansi));
  ASSERT_TRUE(tc.has_value()) << tc.error().message();
  EXPECT_EQ((*(*tc)->find_row(0x200))->id, 0x200u);
  // The same heap read as Unicode has the wrong entry size.
  auto as_unicode = read_table_context(std::make_shared<MemoryNode>(t.build(), FileFormat::Unicode));
  expect_ltp(as_unicode, LtpErrorKind::InvalidHeapTreeDataSize, 2);
}

// The builder joins the three pieces to one item of 23 bytes, and 23 / 9 gives two whole rows. The
// tail is dropped without an error.
TEST(TableContext, PartialRowAtTheEndOfTheMatrixIsIgnored) {
  TableBuilder t;
  t.layout = {{kRowId}, 8, 8, 8, 9};
  // Two rows of 9 bytes, then 5 bytes that are no row.
  t.rows.push_back(cat({le32s({1, 0}), {0x80}}));
  t.rows.push_back(cat({le32s({2, 0}), {0x80}}));
  t.rows.push_back({1, 2, 3, 4, 5});
  t.index = {{1, 0}, {2, 1}};
  auto tc = read_table_context(std::make_shared<MemoryNode>(t.build()));
  ASSERT_TRUE(tc.has_value()) << tc.error().message();
  EXPECT_EQ((*tc)->rows().size(), 2u);
}

}  // namespace
}  // namespace halvoren::ltp
