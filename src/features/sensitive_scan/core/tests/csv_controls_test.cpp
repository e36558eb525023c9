// This feature's CSV, read back by Python's csv module: a cell holding NUL,
// TAB, CR, LF, CRLF and DEL leaves no control byte in any cell read back
// (the same rule as every other CSV the program writes).
#include <gtest/gtest.h>

#include <string>

#include "lib/testing/csv_readback.hpp"
#include "src/features/sensitive_scan/core/scan_state.hpp"

namespace halvoren {
namespace {

std::string sensitive_csv() {
  sensitive_feature::ScanWindowState s;
  s.results.emplace();
  s.results->matches.push_back(sensitive_scan::YaraMatch{"SSN_US", testing::kCsvControls, {testing::kCsvControls}, testing::kCsvControls, 7});
  sensitive_feature::rebuild_view(s);
  return sensitive_feature::csv_text(s);
}

TEST(SensitiveScanCsv, NoCellReadBackHoldsAControlByte) {
  testing::expect_csv_read_back_clean({{"sensitive scan", sensitive_csv}});
}

}  // namespace
}  // namespace halvoren
