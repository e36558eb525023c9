// The notice, the ledger and the report as written, against whole texts.
#include <gtest/gtest.h>

#include "src/cleaned_copy/report.hpp"

namespace halvoren::cleaned_copy {
namespace {

// The fixed values here are spelled out again in the expected texts below, so a change to one of
// them must be made in both places. Only the name, the rule and the severity vary between tests.
RemovalRow row(std::string name, RemovalRule rule, std::optional<ThreatSeverity> severity) {
  RemovalRow r;
  r.source_pst = "/case/a.pst";
  r.message_label = "Inbox / Hello";
  r.source_node_id = 2052;
  r.filename = std::move(name);
  r.size_bytes = 600;
  r.sha256 = std::string(64, 'a');
  r.rule = rule;
  r.severity = severity;
  r.detail = ".exe is on the list of types that are always removed";
  r.removed_utc = "2025-01-02T03:04:05.006Z";
  return r;
}

// Comparing the whole text pins the CRLF line ends, the column padding and the product version
// along with the wording. The file name is expected with its full path, not cut to the last part.
TEST(CleanedCopyReport, NoticeText) {
  EXPECT_EQ(removal_notice_text(row("C:\\x\\tool.exe", RemovalRule::DeniedType, ThreatSeverity::Critical)),
            "ATTACHMENT REMOVED\r\n==================\r\n\r\nAn attachment that was part of this message has been removed "
            "from this copy of the mailbox. This file is standing in its place.\r\n\r\nOriginal filename : "
            "C:\\x\\tool.exe\r\nSize              : 600 bytes\r\nSHA-256           : " +
                std::string(64, 'a') +
                "\r\nRemoved (UTC)     : 2025-01-02T03:04:05.006Z\r\nRule              : denied-type\r\nScanner verdict   "
                ": critical finding\r\n\r\nWhy it was removed\r\n------------------\r\n.exe is on the list of types "
                "that are always removed\r\n\r\nWhat this means\r\n---------------\r\nThe message itself is unchanged. "
                "Only the attachment named above was taken out. The original archive was not modified and still "
                "contains the file; this copy was produced from it.\r\n\r\nIf you need the original attachment, quote "
                "the SHA-256 above to whoever holds the source archive - it identifies the exact file that was "
                "removed.\r\n\r\nProduced by Halvoren PST Viewer 1.6.30.\r\n");
  // No finding: no verdict line.
  EXPECT_EQ(removal_notice_text(row("a.exe", RemovalRule::DeniedType, std::nullopt)).find("Scanner verdict"),
            std::string::npos);
}

TEST(CleanedCopyReport, LedgerCellsStayOnOneLineAndAreGuarded) {
  // Each name tests another rule. In the first, the comma stays inside the quoted cell, the quotes
  // are doubled and the newline becomes the visible U+2424. The second gets a leading apostrophe,
  // which keeps a spreadsheet from reading it as a formula. In the third the tab becomes a space
  // and no apostrophe is added.
  std::vector<RemovalRow> rows = {row("a,\"b\"\nc.exe", RemovalRule::DeniedType, std::nullopt),
                                  row("=cmd.exe", RemovalRule::DeniedType, ThreatSeverity::Info),
                                  row("\tx.exe", RemovalRule::DeniedType, std::nullopt)};
  const std::string aa(64, 'a');
  EXPECT_EQ(ledger_text(rows),
            "source_pst,message_label,source_node_id,filename,size_bytes,sha256,rule,severity,detail,removed_utc\n"
            "\"/case/a.pst\",\"Inbox / Hello\",2052,\"a,\"\"b\"\"\u2424c.exe\",600," + aa +
                ",denied-type,not scanned,\".exe is on the list of types that are always removed\","
                "2025-01-02T03:04:05.006Z\n"
                "\"/case/a.pst\",\"Inbox / Hello\",2052,\"'=cmd.exe\",600," + aa +
                ",denied-type,informational finding,\".exe is on the list of types that are always removed\","
                "2025-01-02T03:04:05.006Z\n"
                "\"/case/a.pst\",\"Inbox / Hello\",2052,\" x.exe\",600," + aa +
                ",denied-type,not scanned,\".exe is on the list of types that are always removed\","
                "2025-01-02T03:04:05.006Z\n");
  // With no removals the header line is still written.
  EXPECT_EQ(ledger_text({}),
            "source_pst,message_label,source_node_id,filename,size_bytes,sha256,rule,severity,detail,removed_utc\n");
}

TEST(CleanedCopyReport, RulesInByteOrderAndTheKeptNote) {
  CleanedSourceSummary s;
  s.source_path = "/case/a.pst";
  s.messages_written = 2;
  s.attachments_seen = 5;
  // The rows are given with denied-type first, so the expected order below can only come from
  // sorting by rule name, not from the order of arrival.
  s.removals = {row("a.exe", RemovalRule::DeniedType, std::nullopt),
                row("b.bin", RemovalRule::CouldNotBeExamined, std::nullopt)};
  s.removed = 2;
  s.not_examined = 3;
  // The counters are set by hand and not derived from the removals. The test steps the kept count
  // through 3, 1 and 0 out of 3 unexamined, which gives the three forms of the note.
  s.not_examined_kept = 3;
  SanitizePolicy p;
  // Captures by reference, so each call renders the summary and policy as they stand at that
  // moment.
  const auto text = [&] { return report_text({s}, p, "/out/a.cleaned.pst", std::string(64, 'b'), "T"); };
  std::string t = text();
  EXPECT_NE(t.find("Removals by rule:\r\n  could-not-be-examined    1\r\n  denied-type              1\r\n"),
            std::string::npos);
  EXPECT_NE(t.find("  ^ these were KEPT. Nothing we ran"), std::string::npos);
  EXPECT_NE(t.find("Source archive: /case/a.pst\r\n"), std::string::npos);
  EXPECT_NE(t.find("  Output folder: Original folder hierarchy\r\n"), std::string::npos);
  EXPECT_NE(t.find("Permitted types : all (no allow-list in force)\r\nAlways removed  : (none)\r\nScanner verdict : "
                   "not used\r\nUnexaminable    : kept\r\n"),
            std::string::npos);
  // Some of the unexamined were removed by another rule: the note says how many were kept.
  s.not_examined_kept = 1;
  t = text();
  EXPECT_NE(t.find("  ^ 1 of these were KEPT. Nothing we ran could look inside them"), std::string::npos);
  // The wording for "all kept" must be gone as well; it is no substring of the line with the
  // count, so this check is independent of the one before.
  EXPECT_EQ(t.find("  ^ these were KEPT"), std::string::npos);
  // All removed: no note.
  s.not_examined_kept = 0;
  p.remove_unexaminable = true;
  // Both wordings are searched for, since neither search text would find the other form.
  EXPECT_EQ(text().find("of these were KEPT"), std::string::npos);
  EXPECT_EQ(text().find("^ these were KEPT"), std::string::npos);
  // The rule heading stays when the list is empty, with a placeholder line beneath it.
  s.removals.clear();
  s.removed = 0;
  EXPECT_NE(text().find("Removals by rule:\r\n  (nothing was removed)\r\n"), std::string::npos);
}

}  // namespace
}  // namespace halvoren::cleaned_copy
