// This feature's CSV, read back by Python's csv module: a cell holding NUL,
// TAB, CR, LF, CRLF and DEL leaves no control byte in any cell read back
// (the same rule as every other CSV the program writes).
#include <gtest/gtest.h>

#include <string>

#include "lib/testing/csv_readback.hpp"
#include "src/features/report/core/companions.hpp"

namespace halvoren {
namespace {

std::string report_companion_csv() {
  report::ReportMessage m;
  m.node_id = 33;
  m.subject = testing::kCsvControls;
  m.sender_name = testing::kCsvControls;
  m.body_text = testing::kCsvControls;
  report::ReportContext c;
  c.version = "1";
  c.session_id = "s";
  c.source_path = "/ev/a.pst";
  return report_feature::report_csv_text({m}, c);
}

TEST(ReportCompanionCsv, NoCellReadBackHoldsAControlByte) {
  testing::expect_csv_read_back_clean({{"report companion", report_companion_csv}});
}

}  // namespace
}  // namespace halvoren
