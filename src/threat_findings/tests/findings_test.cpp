/*
 * Pins down how scan findings are built, put into words, counted, ordered and matched to
 * attachments. Each test makes its own findings or results in memory, so no test depends on
 * another or on a real scan. The summary tests change one result object step by step and compare
 * the complete text after a change, so both wording and separators are fixed. The matching test
 * first checks the pairwise rule in a table, then the lookup over a result.
 */
#include <gtest/gtest.h>

#include "src/threat_findings/findings.hpp"

namespace halvoren::threat_findings {
namespace {

// Severity, filename and title vary; the other texts are fixed fillers. The node and attachment
// ids are not set here, so tests that match on them assign them afterwards.
ScanFinding finding(std::string filename, ThreatSeverity s, std::string title) {
  ScanFinding f;
  f.filename = std::move(filename);
  f.item = new_finding(title, s, "whole file", "d", {"line"});
  return f;
}

TEST(ThreatFindings, NewFindingCopiesEveryFieldAndLeavesNoAnchor) {
  auto f = new_finding("Polyglot file", ThreatSeverity::Critical, "a.pdf", "detail", {"one", "two"});
  EXPECT_EQ(f.title, "Polyglot file");
  EXPECT_EQ(f.severity, ThreatSeverity::Critical);
  EXPECT_EQ(f.location, "a.pdf");
  EXPECT_EQ(f.detail, "detail");
  EXPECT_EQ(f.explanation, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(f.anchor.has_value());
  EXPECT_EQ(new_warning("t", "l", "d", {}).severity, ThreatSeverity::Warning);
}

TEST(ThreatFindings, SeverityWordsAndStoredNumbers) {
  EXPECT_EQ(severity_word(ThreatSeverity::Info), "info");
  EXPECT_EQ(severity_word(ThreatSeverity::Warning), "warning");
  EXPECT_EQ(severity_word(ThreatSeverity::Critical), "critical");
  EXPECT_EQ(severity_from_number(0), ThreatSeverity::Info);
  EXPECT_EQ(severity_from_number(1), ThreatSeverity::Warning);
  EXPECT_EQ(severity_from_number(2), ThreatSeverity::Critical);
  // One past the last known number falls back to Info instead of failing.
  EXPECT_EQ(severity_from_number(3), ThreatSeverity::Info);
}

TEST(ThreatFindings, SummaryTextWithAndWithoutSkips) {
  ThreatScanResults r;
  // An empty result still prints all three severity counts, while the parts on skipped and partly
  // examined items are left out.
  EXPECT_EQ(threat_scan_summary(r), "0 item(s) examined \u00b7 0 critical, 0 warning, 0 info");
  r.examined = 7;
  // Counts go by finding, not by attachment: "a" adds one critical and one info, and "b" makes the
  // second critical.
  r.findings = {finding("a", ThreatSeverity::Critical, "x"), finding("a", ThreatSeverity::Info, "y"),
                finding("b", ThreatSeverity::Critical, "z"), finding("c", ThreatSeverity::Warning, "w")};
  EXPECT_EQ(threat_scan_summary(r), "7 item(s) examined \u00b7 2 critical, 1 warning, 1 info");
  // Skips leave the examined count at 7; they only add their own part at the end of the text.
  r.skips.push_back({"m", 1, "big.zip", "why", {}});
  r.skips.push_back({"m", 2, "c.7z", "why", 3});
  EXPECT_EQ(threat_scan_summary(r),
            "7 item(s) examined \u00b7 2 critical, 1 warning, 1 info \u00b7 2 NOT EXAMINED "
            "(see below - these are not clean results)");
}

// An attachment read only part-way is never counted as clean: one rule
// says which findings mean "not read to its end" (the partly-examined line,
// or a title that says so), and each attachment counts once.
TEST(ThreatFindings, SummaryCountsPartlyExaminedAttachmentsOnce) {
  for (const auto& [title, partial] : std::vector<std::pair<std::string, bool>>{
           {"Archive contents PARTLY EXAMINED", true},
           {"Nested archive NOT EXAMINED", true},
           {"Container NOT fully examined", true},
           {"Compressed stream ENDED EARLY", true},
           {"Decompression bomb suspected", true},
           {"Encrypted archive member", true},
           {"Archive member count EXCEEDS LIMIT", true},
           {"Body too large to scan in full", true},
           {"Executable in archive", false},
           {"Script read, nothing flagged", false}}) {
    // Only the title is set, so each row is decided by the title alone.
    ThreatFindingItem f;
    f.title = title;
    EXPECT_EQ(is_partial_finding(f), partial) << title;
  }
  ThreatScanResults r;
  auto partly = [](std::string filename, std::uint32_t node, std::string title) {
    ScanFinding f = finding(std::move(filename), ThreatSeverity::Warning, std::move(title));
    f.node_id = node;
    return f;
  };
  r.findings = {partly("bomb.zip", 1, "Archive member PARTLY EXAMINED"), partly("bomb.zip", 1, "Decompression bomb suspected"),
                partly("deep.zip", 2, "Nested archive NOT EXAMINED"), finding("clean.txt", ThreatSeverity::Info, "x")};
  // The first bomb.zip finding now qualifies by its explanation as well as its title, and must
  // still not count twice.
  r.findings[0].item.explanation = {std::string(kPartlyExaminedLine)};
  // Three findings qualify, but two share node 1 and bomb.zip, which leaves 2.
  EXPECT_EQ(partly_examined_from_findings(r), 2u);
  r.examined = 1;
  r.partly_examined = 2;
  EXPECT_EQ(partly_examined_count(r), 2u);
  // The three warnings are counted per finding, the two partly examined per attachment, so the
  // numbers differ for the same data.
  EXPECT_EQ(threat_scan_summary(r), "1 item(s) examined \u00b7 0 critical, 3 warning, 1 info \u00b7 2 PARTLY EXAMINED "
                                    "(only what the limits allowed was read)");
}

TEST(ThreatFindings, DisplayOrderBySeverityThenFilenameBytesKeepsCheckOrder) {
  // The titles number findings against their expected order (c1 before c0, w1 before w0), so a
  // sort that fell back on the title would fail. The accented name starts with byte 0xc3, which
  // sorts after 'z' (0x7a).
  std::vector<ScanFinding> v = {
      finding("zeta.doc", ThreatSeverity::Warning, "w1"), finding("\xc3\xa9t\xc3\xa9.zip", ThreatSeverity::Warning, "w2"),
      finding("alpha.zip", ThreatSeverity::Info, "i1"),   finding("beta.js", ThreatSeverity::Critical, "c1"),
      finding("Zeta.doc", ThreatSeverity::Warning, "w3"),  finding("beta.js", ThreatSeverity::Critical, "c0"),
      finding("zeta.doc", ThreatSeverity::Warning, "w0")};
  sort_for_display(v);
  std::vector<std::string> titles;
  for (const auto& f : v) titles.push_back(f.item.title);
  // Upper case before lower case, bytes from 0x80 after ASCII; one
  // attachment's findings in the order the checks made them.
  EXPECT_EQ(titles, (std::vector<std::string>{"c1", "c0", "w3", "w1", "w0", "w2", "i1"}));
}

TEST(ThreatFindings, AttachmentMatchUsesTheIdWhenBothCarryOneElseTheName) {
  struct Case {
    std::optional<std::uint32_t> id;
    const char* name;
    std::uint32_t other_node;
    std::optional<std::uint32_t> other_id;
    const char* other_name;
    bool same;
  };
  // The left side is always node 10. Equal ids win over different names; with an id missing on
  // either side the names decide; a different node never matches, even when id and name agree.
  const Case cases[] = {
      {4, "a.zip", 10, 4, "a.zip", true},   {4, "a.zip", 10, 5, "a.zip", false},   // two attachments of one name
      {4, "a.zip", 10, 4, "b.zip", true},   {{}, "a.zip", 10, 4, "a.zip", true},  // an older record: by name
      {4, "a.zip", 10, {}, "b.zip", false}, {{}, "a.zip", 11, {}, "a.zip", false},
      {4, "a.zip", 11, 4, "a.zip", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_attachment(10, c.id, c.name, c.other_node, c.other_id, c.other_name), c.same)
        << c.name << " vs " << c.other_name;
  }
  ThreatScanResults r;
  r.findings = {finding("a.zip", ThreatSeverity::Info, "first"), finding("a.zip", ThreatSeverity::Info, "second"),
                finding("(message)", ThreatSeverity::Info, "header")};
  for (auto& f : r.findings) f.node_id = 10;
  r.findings[0].attachment_id = 1;
  r.findings[1].attachment_id = 2;
  // Id 2 rules out "first" although the name is equal. The "(message)" finding has no id, so it is
  // compared by name and drops out.
  auto two = findings_for_attachment(r, 10, 2, "a.zip");
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0]->item.title, "second");
  // Without an id the name decides, so both attachments called a.zip are returned.
  EXPECT_EQ(findings_for_attachment(r, 10, std::nullopt, "a.zip").size(), 2u);
  EXPECT_TRUE(findings_for_attachment(r, 9, 2, "a.zip").empty());
}

}  // namespace
}  // namespace halvoren::threat_findings
