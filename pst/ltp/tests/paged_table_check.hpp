#pragma once
// The block-at-a-time table reader against the whole-table reader on one
// node: the same refusal, or the same rows and, cell by cell, the same
// value or the same error.
#include <memory>

#include <gtest/gtest.h>

#include "pst/ltp/paged_table.hpp"
#include "pst/ltp/table_context.hpp"

namespace halvoren::ltp::testing {

inline void expect_paged_reads_as_whole(const std::shared_ptr<NodeSource>& node) {
  auto whole = read_table_context(node);
  auto paged = PagedTable::read(node);
  ASSERT_EQ(paged.has_value(), whole.has_value())
      << (whole ? paged.error().message() : whole.error().message());
  if (!whole) {
    EXPECT_EQ(paged.error().message(), whole.error().message());
    return;
  }
  const auto& info = (*whole)->info();
  ASSERT_EQ((*paged)->row_count(), (*whole)->rows().size());
  for (std::size_t i = 0; i < (*whole)->rows().size(); ++i) {
    const TableRow& w = (*whole)->rows()[i];
    auto p = (*paged)->row(i);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    ASSERT_EQ(p->row.id, w.id);
    ASSERT_EQ(p->row.version, w.version);
    auto wc = read_row_values(w, info);
    auto pc = read_row_values(p->row, (*paged)->info());
    ASSERT_EQ(pc.has_value(), wc.has_value());
    if (!wc) continue;
    ASSERT_EQ(pc->size(), wc->size());
    for (std::size_t c = 0; c < wc->size(); ++c) {
      ASSERT_EQ((*pc)[c].has_value(), (*wc)[c].has_value());
      if (!(*wc)[c]) continue;
      auto wv = (*whole)->read_column(*(*wc)[c], info.columns[c].type);
      auto pv = (*paged)->read_column(*(*pc)[c], info.columns[c].type);
      ASSERT_EQ(pv.has_value(), wv.has_value()) << "row " << i << " column " << c;
      if (wv)
        EXPECT_EQ(*pv, *wv) << "row " << i << " column " << c;
      else
        EXPECT_EQ(pv.error().message(), wv.error().message());
    }
  }
}

}  // namespace halvoren::ltp::testing
