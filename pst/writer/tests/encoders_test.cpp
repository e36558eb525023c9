#include <gtest/gtest.h>

#include "pst/writer/encoders.hpp"

using namespace halvoren::writer;

namespace {
std::uint16_t u16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }
std::uint32_t u32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
// (start, end) of each allocation on an HN page.
std::vector<std::pair<std::size_t, std::size_t>> allocations(const Bytes& page) {
  std::size_t hnpm = u16(page, 0);
  std::size_t n = u16(page, hnpm);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(u16(page, hnpm + 4 + 2 * i), u16(page, hnpm + 6 + 2 * i));
  return out;
}
Bytes alloc_bytes(const Bytes& page, std::size_t index) {
  auto a = allocations(page)[index];
  return Bytes(page.begin() + a.first, page.begin() + a.second);
}
}  // namespace

TEST(HeapOnNode, PageFillingLimitsAndHids) {
  auto fits = build_heap_on_node({Bytes(8155, 1)}, 0xBC, 0x20);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->pages.size(), 1u);
  EXPECT_EQ(fits->pages[0].size(), 8176u) << "12 + 8155 + pad + page map";
  auto too_big = build_heap_on_node({Bytes(8156, 1)}, 0xBC, 0x20);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "single HN allocation exceeds one page; large values must use a subnode data tree");
  EXPECT_EQ(too_big.error().kind(), IoErrorKind::InvalidData);

  auto split = build_heap_on_node({Bytes(4000, 1), Bytes(4200, 2)}, 0xBC, 0x20);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->pages.size(), 2u);
  EXPECT_EQ(split->hids[0], 0x20u);
  EXPECT_EQ(split->hids[1], 0x10020u);
  const Bytes& p0 = split->pages[0];
  EXPECT_EQ(p0[2], 0xEC);
  EXPECT_EQ(p0[3], 0xBC);
  EXPECT_EQ(u32(p0, 4), 0x20u);

  // Later ordinary pages take 8,165 bytes; the bitmap page (index 8) 8,101.
  std::vector<Bytes> many(8, Bytes(8155, 3));
  many.push_back(Bytes(8101, 4));
  many.push_back(Bytes(8165, 5));
  auto pages = build_heap_on_node(many, 0xBC, 0x20);
  ASSERT_TRUE(pages) << pages.error().message();
  ASSERT_EQ(pages->pages.size(), 10u);
  EXPECT_EQ(u16(pages->pages[8], 0), 66 + 8101 + 1) << "bitmap header, allocation, one pad byte";
  EXPECT_EQ(Bytes(pages->pages[8].begin() + 2, pages->pages[8].begin() + 66), Bytes(64, 0));
  many.back() = Bytes(8166, 5);
  EXPECT_FALSE(build_heap_on_node(many, 0xBC, 0x20));
}

TEST(HeapOnNode, AlignmentAndZeroLengthAllocations) {
  auto odd = build_heap_on_node({Bytes(3, 1)}, 0x7C, 0x40);
  ASSERT_TRUE(odd);
  EXPECT_EQ(u16(odd->pages[0], 0), 16) << "12 + 3, rounded to even";
  auto even = build_heap_on_node({Bytes(4, 1), Bytes()}, 0x7C, 0x40);
  ASSERT_TRUE(even);
  std::size_t hnpm = u16(even->pages[0], 0);
  EXPECT_EQ(hnpm, 16u);
  EXPECT_EQ(u16(even->pages[0], hnpm), 2) << "cAlloc";
  EXPECT_EQ(u16(even->pages[0], hnpm + 2), 1) << "cFree counts the empty allocation";
  auto single = build_single_page_heap({Bytes(5000, 1), Bytes(5000, 2)});
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(), "HN payload overflowed a single page in a single-page-only caller");
}

TEST(PropertyContext, RecordsSortedValuesPlacedAndVariableLimit) {
  PcDraft d;
  d.push_heap(0x3001, 0x001F, encode_utf16le("Name"));
  d.push_inline(0x0E07, 0x0003, 7);
  d.push_heap(0x0037, 0x001F, {});
  auto page = build_single_page_property_context(d, 0xBC);
  ASSERT_TRUE(page);
  Bytes header = alloc_bytes(*page, 0);
  EXPECT_EQ(header, (Bytes{0xB5, 2, 6, 0, 0x40, 0, 0, 0})) << "hidRoot is the record allocation";
  Bytes records = alloc_bytes(*page, 1);
  ASSERT_EQ(records.size(), 24u);
  EXPECT_EQ(u16(records, 0), 0x0037);
  EXPECT_EQ(u32(records, 4), 0u) << "empty heap value has HNID 0";
  EXPECT_EQ(u16(records, 8), 0x0E07);
  EXPECT_EQ(u32(records, 12), 7u);
  EXPECT_EQ(u16(records, 16), 0x3001);
  EXPECT_EQ(u32(records, 20), 0x60u);
  EXPECT_EQ(alloc_bytes(*page, 2), encode_utf16le("Name"));

  auto empty = build_single_page_property_context(PcDraft{}, 0xBC);
  ASSERT_TRUE(empty);
  EXPECT_EQ(alloc_bytes(*empty, 0), (Bytes{0xB5, 2, 6, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(alloc_bytes(*empty, 1).empty());

  std::uint32_t counter = 1808;
  PcDraft v;
  ASSERT_TRUE(push_variable_property(v, 0x1000, 0x001F, encode_utf16le(std::string(3500, 'a')), counter));
  ASSERT_TRUE(push_variable_property(v, 0x0037, 0x001F, encode_utf16le(std::string(3501, 'a')), counter));
  EXPECT_EQ(v.properties[0].kind, PcProperty::Kind::Heap);
  EXPECT_EQ(v.properties[1].kind, PcProperty::Kind::SubNode);
  EXPECT_EQ(v.properties[1].value, 0xE21Fu);
  EXPECT_EQ(counter, 1809u);
  auto promoted = build_single_page_property_context(v, 0xBC);
  ASSERT_FALSE(promoted);
  EXPECT_EQ(promoted.error().message(), "PC promoted a value to a subnode in a single-page-only caller");

  PcDraft two;
  two.push_heap(0x1000, 0x0102, Bytes(7000, 1));
  two.push_heap(0x1001, 0x0102, Bytes(7000, 2));
  auto built = build_property_context(two, 0xBC);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->pages.size(), 2u);

  std::uint32_t full = 1u << 27;
  auto no_id = next_sub_node_id(full);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(full, 1u << 27) << "the counter is left as it was";
}

TEST(TableContext, LayoutOfRowsLeavesMatrixAndCells) {
  TableTemplate t{{{0x67F20003, 0, 4, 0}, {0x3001001F, 8, 4, 2}, {0x67F30003, 4, 4, 1}}, {12, 12, 12, 13}, 0x692};
  auto none = build_table_context(t, std::nullopt);
  ASSERT_TRUE(none);
  ASSERT_EQ(none->pages.size(), 1u);
  EXPECT_EQ(u32(alloc_bytes(none->pages[0], 0), 4), 0u) << "hidRoot";
  EXPECT_EQ(u32(alloc_bytes(none->pages[0], 1), 14), 0u) << "hnidRows";
  EXPECT_EQ(none->row_size, 0u);

  auto rows_of = [&](std::size_t n, std::size_t row_size, std::size_t cell_len, bool promote) {
    TableRows r;
    r.row_size = row_size;
    r.row_matrix_id = 0xE21F;
    r.promote_large_cells = promote;
    r.next_sub_node_index = 0x711;
    r.row_matrix.assign(n * row_size, 0);
    r.cells.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      Bytes id;
      put_u32(id, static_cast<std::uint32_t>(i + 1));
      put_u32(id, static_cast<std::uint32_t>(i));
      r.row_index.insert(r.row_index.end(), id.begin(), id.end());
      if (cell_len) r.cells[i].push_back({Bytes(cell_len, 'c'), 8});
    }
    return r;
  };
  auto one = build_table_context(t, rows_of(1, 52, 2, false));
  ASSERT_TRUE(one);
  const Bytes& p = one->pages[0];
  Bytes bth = alloc_bytes(p, 0);
  EXPECT_EQ(bth[3], 0);
  EXPECT_EQ(u32(bth, 4), 0x60u);
  EXPECT_EQ(u32(alloc_bytes(p, 1), 14), 0x80u);
  EXPECT_EQ(u32(alloc_bytes(p, 3), 8), 0xA0u) << "the cell's HID in the row";

  auto thousand = build_table_context(t, rows_of(1000, 4, 0, false));
  ASSERT_TRUE(thousand);
  EXPECT_EQ(alloc_bytes(thousand->pages[0], 0)[3], 0);
  EXPECT_EQ(alloc_bytes(thousand->pages[0], 2).size(), 8000u);
  auto more = build_table_context(t, rows_of(1001, 4, 0, false));
  ASSERT_TRUE(more);
  Bytes more_bth = alloc_bytes(more->pages[0], 0);
  EXPECT_EQ(more_bth[3], 1);
  Bytes intermediate = alloc_bytes(more->pages[0], 4);
  ASSERT_EQ(intermediate.size(), 16u);
  EXPECT_EQ(u32(intermediate, 8), 1001u) << "second leaf starts at row 1,001";

  auto in_heap = build_table_context(t, rows_of(1000, 8, 0, false));
  ASSERT_TRUE(in_heap);
  EXPECT_FALSE(in_heap->row_matrix);
  auto spilled = build_table_context(t, rows_of(1, 8001, 0, false));
  ASSERT_TRUE(spilled);
  ASSERT_TRUE(spilled->row_matrix);
  EXPECT_EQ(spilled->row_matrix->nid, 0xE21Fu);
  EXPECT_EQ(u32(alloc_bytes(spilled->pages[0], 1), 14), 0xE21Fu);

  auto kept = build_table_context(t, rows_of(1, 52, 3580, true));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->promoted.empty());
  auto promoted = build_table_context(t, rows_of(1, 52, 3581, true));
  ASSERT_TRUE(promoted);
  ASSERT_EQ(promoted->promoted.size(), 1u);
  EXPECT_EQ(promoted->promoted[0].nid, 0x711u * 32 + 31);
  auto off = build_table_context(t, rows_of(1, 52, 3581, false));
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->promoted.empty());

  TableTemplate wide = t;
  wide.columns.assign(256, {0x67F20003, 0, 4, 0});
  auto refused = build_table_context(wide, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "HN allocation offset overflow");
}

// A contents table of more than a million rows: the row index gets a second
// level above its leaves, and walking it from the header's root reaches
// every leaf in row order.
TEST(TableContext, RowIndexOfMoreThanAMillionRowsHasTwoLevels) {
  TableTemplate t{{{0x67F20003, 0, 4, 0}}, {4, 4, 4, 4}, 0x60E};
  constexpr std::size_t kRows = 1'000'001;
  TableRows r;
  r.row_size = 4;
  r.row_matrix_id = 0xE21F;
  r.promote_large_cells = true;
  r.next_sub_node_index = 0x711;
  r.row_matrix.assign(kRows * 4, 0);
  r.cells.resize(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    put_u32(r.row_index, static_cast<std::uint32_t>(i + 1));
    put_u32(r.row_index, static_cast<std::uint32_t>(i));
  }
  auto built = build_table_context(t, r);
  ASSERT_TRUE(built) << built.error().message();
  auto at = [&](std::uint32_t hid) {
    EXPECT_LT(hid >> 16, built->pages.size());
    return alloc_bytes(built->pages[hid >> 16], ((hid >> 5) & 0x7FF) - 1);
  };
  Bytes bth = alloc_bytes(built->pages[0], 0);
  EXPECT_EQ(bth[3], 2) << "two levels above the leaves";
  Bytes root = at(u32(bth, 4));
  ASSERT_EQ(root.size(), 16u);
  EXPECT_EQ(u32(root, 0), 1u);
  EXPECT_EQ(u32(root, 8), 1'000'001u) << "the second node starts at the 1,001st leaf";
  std::size_t leaves = 0, rows = 0;
  for (std::size_t k = 0; k < root.size(); k += 8) {
    Bytes node = at(u32(root, k + 4));
    EXPECT_EQ(u32(node, 0), u32(root, k));
    for (std::size_t j = 0; j < node.size(); j += 8) {
      Bytes leaf = at(u32(node, j + 4));
      EXPECT_EQ(u32(node, j), u32(leaf, 0));
      if (u32(leaf, 0) != rows + 1) ADD_FAILURE() << "leaf " << leaves << " starts at row " << u32(leaf, 0);
      rows += leaf.size() / 8;
      ++leaves;
    }
  }
  EXPECT_EQ(leaves, 1001u);
  EXPECT_EQ(rows, kRows);
}

// The contents table counted as rows come: cells go to the heap until the
// page the row index needs, then every later cell to a sub-node; a row the
// table cannot hold is refused and counts nothing.
TEST(TableContext, HeapBudgetMatchesTheLayoutAndRefusesWhatCannotBeHeld) {
  TableTemplate t{{{0x67F20003, 0, 4, 0}, {0x0037001F, 8, 4, 2}, {0x0E1D001F, 12, 4, 3}}, {16, 16, 16, 17}, 0x60E};
  struct Case {
    std::size_t rows, cell, page_limit;
  };
  for (const Case c : {Case{300, 500, 6}, Case{40, 3000, 4}, Case{2000, 30, 8}, Case{120, 3581, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, cells of " << c.cell << ", " << c.page_limit << " pages");
    TableHeapBudget budget(t, 20, c.page_limit);
    TableRows r;
    r.row_size = 20;
    r.row_matrix_id = 0xE21F;
    r.promote_large_cells = true;
    r.heap_page_limit = c.page_limit;
    r.next_sub_node_index = 0x711;
    r.row_matrix.assign(c.rows * 20, 0);
    r.cells.resize(c.rows);
    for (std::size_t i = 0; i < c.rows; ++i) {
      put_u32(r.row_index, static_cast<std::uint32_t>(i + 1));
      put_u32(r.row_index, static_cast<std::uint32_t>(i));
      r.cells[i] = {{Bytes(c.cell, static_cast<std::uint8_t>(i)), 8}, {Bytes(c.cell / 2 + 2, 7), 12}};
      ASSERT_TRUE(budget.admit(r.cells[i]));
    }
    // A refused row leaves the count as it was.
    const std::size_t counted = budget.sub_nodes();
    TableHeapBudget tiny(t, 20, 1);
    EXPECT_FALSE(tiny.admit(r.cells[0]));
    EXPECT_EQ(tiny.rows(), 0u);
    auto built = build_table_context(t, r);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_LE(built->pages.size(), c.page_limit);
    EXPECT_EQ(built->promoted.size() + (built->row_matrix ? 1 : 0), counted);
    EXPECT_GT(built->promoted.size(), 0u) << "some cells are past the last page";
  }
  // 3 pages hold the row index of 1,000 rows but not of 1,001 (two leaves
  // and the node above them).
  TableHeapBudget three(t, 20, 3);
  std::vector<TableCell> cells = {{Bytes(16, 1), 8}};
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(three.admit(cells));
  three.undo();
  EXPECT_EQ(three.rows(), 999u) << "undo takes back the row admitted last";
  ASSERT_TRUE(three.admit(cells));
  EXPECT_FALSE(three.admit(cells));
  three.undo();
  EXPECT_EQ(three.rows(), 1000u) << "a refused row has nothing to take back";
  EXPECT_EQ(table_row_limit(t, 20, cells, 3), 1000u);
}
