/*
 * Feeds attachment_threat_summary hand-built scan results and compares the flag and the exact
 * sentence that come back. One group of results holds nothing, one mixes findings and a skip
 * across two messages, and one has more titles than the sentence names. No scan runs and no file
 * is read, so the file names serve only as matching keys.
 */
#include "src/features/attachments/core/threat_line.hpp"

#include <gtest/gtest.h>

#include "lib/uicore/translate.hpp"

namespace halvoren::attachments_feature {
namespace {

using threat_findings::ScanFinding;
using threat_findings::ScanSkip;
using threat_findings::ThreatScanResults;
using threat_findings::ThreatSeverity;

ScanFinding finding(std::uint32_t node, std::optional<std::uint32_t> id, std::string name, std::string title,
                    ThreatSeverity sev) {
  ScanFinding f;
  f.node_id = node;
  f.attachment_id = id;
  f.filename = std::move(name);
  f.item.title = std::move(title);
  f.item.severity = sev;
  return f;
}

TEST(AttachmentThreatSummary, WhatTheScanSaidOfOneAttachment) {
  // The expectations are whole English sentences, so the language is set before the first call.
  uicore::set_current_ui_language(0);
  EXPECT_FALSE(attachment_threat_summary(nullptr, 1, 5, "a.pdf"));

  ThreatScanResults none;
  EXPECT_FALSE(attachment_threat_summary(&none, 1, 5, "a.pdf")) << "a scan that examined nothing says nothing";
  // A non-zero count alone turns "no line" into the unflagged line; still no finding or skip is
  // listed.
  none.examined = 3;
  auto clean = attachment_threat_summary(&none, 1, 5, "a.pdf");
  ASSERT_TRUE(clean);
  EXPECT_FALSE(clean->flagged);
  // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
  // rest of the sentence open.
  EXPECT_EQ(clean->text.rfind("Scanned by this tool with no findings. That is a STATIC result", 0), 0u);

  ThreatScanResults r;
  r.examined = 4;
  // Two same-named attachments of one message: the ids tell them apart.
  r.findings.push_back(finding(7, 0x8025, "invoice.pdf", "PDF launch action", ThreatSeverity::Critical));
  // The same title at two severities: it counts twice among the 3 issues and once among the 2
  // critical ones, yet is named once. It also sorts before "PDF launch action", which was pushed
  // first.
  r.findings.push_back(finding(7, 0x8025, "invoice.pdf", "JavaScript in PDF", ThreatSeverity::Critical));
  r.findings.push_back(finding(7, 0x8025, "invoice.pdf", "JavaScript in PDF", ThreatSeverity::Warning));
  r.findings.push_back(finding(7, 0x8045, "invoice.pdf", "Embedded file", ThreatSeverity::Warning));
  // A record saved before ids were kept matches by name within its message only.
  r.findings.push_back(finding(9, std::nullopt, "old.doc", "Office macro", ThreatSeverity::Warning));
  // Shares message 7 with the invoices but has its own id, so their cases must pass it by.
  ScanSkip skip;
  skip.node_id = 7;
  skip.attachment_id = 0x8065;
  skip.filename = "big.zip";
  skip.reason = "above the 64 MiB limit";
  r.skips.push_back(skip);

  struct Case {
    std::uint32_t node;
    std::optional<std::uint32_t> id;
    const char* name;
    bool flagged;
    const char* text;
  };
  const Case cases[] = {
      {7, 0x8025, "invoice.pdf", true,
       "The threat scan found 3 issue(s) in THIS file, 2 of them critical: JavaScript in PDF, PDF launch action. "
       "Opening it in a reader is what would ACT on them."},
      {7, 0x8045, "invoice.pdf", true,
       "The threat scan found 1 issue(s) in THIS file: Embedded file. Opening it in a reader is what would ACT on "
       "them."},
      {9, 0x1234, "old.doc", true,
       "The threat scan found 1 issue(s) in THIS file: Office macro. Opening it in a reader is what would ACT on "
       "them."},
      {8, std::nullopt, "old.doc", false, nullptr},  // another message: the name alone does not match
      {7, 0x8065, "big.zip", true,
       "This file could NOT be examined by the threat scan (above the 64 MiB limit), so nothing is known about its "
       "contents."},
  };
  for (const auto& c : cases) {
    auto line = attachment_threat_summary(&r, c.node, c.id, c.name);
    // Holds for message 8 too: nothing matches there, but examined is 4, so the unflagged line
    // comes back.
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(line->flagged, c.flagged) << c.name;
    if (c.text) EXPECT_EQ(line->text, c.text);
  }

  // At most four distinct titles, in byte order.
  ThreatScanResults many;
  // Six findings with five distinct titles, pushed out of order: the count stays 6, A is named
  // once and E falls off the end. None is critical, so the shorter sentence is used.
  for (const char* t : {"E", "D", "C", "B", "A", "A"})
    many.findings.push_back(finding(1, 2, "x", t, ThreatSeverity::Info));
  EXPECT_EQ(attachment_threat_summary(&many, 1, 2, "x")->text,
            "The threat scan found 6 issue(s) in THIS file: A, B, C, D. Opening it in a reader is what would ACT on "
            "them.");
}

}  // namespace
}  // namespace halvoren::attachments_feature
