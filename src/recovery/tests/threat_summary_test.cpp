// The one-line summary of a finished threat scan: the examined count as the
// result states it, the findings counted by severity, and the not-examined
// tail only when something was skipped.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "src/threat_findings/findings.hpp"

namespace halvoren::threat_findings {
namespace {

ThreatScanResults result(std::uint64_t examined, int critical, int warning, int info, int skipped) {
  ThreatScanResults r;
  r.examined = examined;
  auto add = [&](ThreatSeverity s, int n) {
    for (int i = 0; i < n; ++i) {
      ScanFinding f;
      f.message_label = "m";
      f.node_id = static_cast<std::uint32_t>(r.findings.size());
      f.filename = "(message)";
      f.item.title = "t";
      f.item.severity = s;
      r.findings.push_back(f);
    }
  };
  // Not in severity order: the counts do not depend on the order.
  add(ThreatSeverity::Info, info);
  add(ThreatSeverity::Critical, critical);
  add(ThreatSeverity::Warning, warning);
  for (int i = 0; i < skipped; ++i) r.skips.push_back({"m", 1, "big.zip", "too large", std::nullopt});
  return r;
}

TEST(ThreatScanSummary, CountsBySeverityAndTheNotExaminedTail) {
  const std::string tail = " NOT EXAMINED (see below - these are not clean results)";
  struct Case {
    std::uint64_t examined;
    int critical, warning, info, skipped;
    std::string line;
  } cases[] = {
      {0, 0, 0, 0, 0, "0 item(s) examined \u00b7 0 critical, 0 warning, 0 info"},
      {0, 0, 0, 0, 3, "0 item(s) examined \u00b7 0 critical, 0 warning, 0 info \u00b7 3" + tail},
      {40, 2, 5, 0, 1, "40 item(s) examined \u00b7 2 critical, 5 warning, 0 info \u00b7 1" + tail},
      {1, 1, 1, 1, 0, "1 item(s) examined \u00b7 1 critical, 1 warning, 1 info"},
      {12, 1, 0, 3, 0, "12 item(s) examined \u00b7 1 critical, 0 warning, 3 info"},
      // More findings than examined items: the count is the result's.
      {1, 0, 4, 2, 0, "1 item(s) examined \u00b7 0 critical, 4 warning, 2 info"},
      {1048576, 0, 0, 0, 0, "1048576 item(s) examined \u00b7 0 critical, 0 warning, 0 info"},
      {UINT64_MAX, 0, 0, 0, 0, "18446744073709551615 item(s) examined \u00b7 0 critical, 0 warning, 0 info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string s = threat_scan_summary(result(c.examined, c.critical, c.warning, c.info, c.skipped));
    EXPECT_EQ(s, c.line);
    EXPECT_EQ(s.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace halvoren::threat_findings
