// This feature's CSV, read back by Python's csv module: a cell holding NUL,
// TAB, CR, LF, CRLF and DEL leaves no control byte in any cell read back
// (the same rule as every other CSV the program writes).
#include <gtest/gtest.h>

#include <string>

#include "lib/testing/csv_readback.hpp"
#include "src/features/threats/core/findings_export.hpp"

namespace halvoren {
namespace {

std::string threat_csv() {
  threat_findings::ThreatScanResults r;
  threat_findings::ScanFinding f;
  f.message_label = testing::kCsvControls;
  f.filename = testing::kCsvControls;
  f.item.title = "Macro";
  f.item.detail = testing::kCsvControls;
  f.item.explanation = {testing::kCsvControls};
  r.findings.push_back(f);
  r.skips.push_back({testing::kCsvControls, 1, "x.bin", testing::kCsvControls, std::nullopt});
  return threats::threat_csv_text(r, {0}, {});
}

TEST(ThreatCsv, NoCellReadBackHoldsAControlByte) {
  testing::expect_csv_read_back_clean({{"threat findings", threat_csv}});
}

}  // namespace
}  // namespace halvoren
