// This feature's CSV, read back by Python's csv module: a cell holding NUL,
// TAB, CR, LF, CRLF and DEL leaves no control byte in any cell read back
// (the same rule as every other CSV the program writes).
#include <gtest/gtest.h>

#include <string>

#include "lib/testing/csv_readback.hpp"
#include "src/features/marks/core/review.hpp"
#include "src/features/marks/core/update.hpp"

namespace halvoren {
namespace {

std::string marked_rows_csv() {
  marks_feature::MarkedReviewWindow w;
  w.archives.push_back({"/cases/A.pst", "A.pst", false});
  marks_feature::MarkedRow r;
  r.node_id = 0x200024;
  r.subject = testing::kCsvControls;
  r.folder = testing::kCsvControls;
  r.from_name = testing::kCsvControls;
  r.attachment_names = {testing::kCsvControls};
  marks_feature::finish_marked_row(r, w.archives[0].name);
  w.row_index[r.key()] = w.rows.size();
  w.rows.push_back(r);
  ++w.rows_generation;
  return marks_feature::rows_csv(w, {{0, 0x200024}}, "UTC");
}

TEST(MarkedRowsCsv, NoCellReadBackHoldsAControlByte) {
  testing::expect_csv_read_back_clean({{"marked messages", marked_rows_csv}});
}

}  // namespace
}  // namespace halvoren
