// What a report is made of, without a window: the gathering of a message
// (sender search, body rules, recipients, hash), the CSV and JSON
// companions byte for byte and read back by Python's csv and json modules,
// the marked threats' order, the preview's dots and tooltip, the removal of
// a row, the window's pending choices and the "All three" file names.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/message/loading.hpp"
#include "src/features/report/core/companions.hpp"
#include "src/features/report/core/gather.hpp"
#include "src/features/report/core/marked_report.hpp"
#include "src/features/report/core/preview.hpp"
#include "src/features/report/core/report_choices.hpp"

namespace halvoren::report_feature {
namespace {

namespace fs = std::filesystem;
namespace prop = ::halvoren::mapi::prop;
using report::ReportMessage;

// Builds a message that has just the properties fill sets, so a case shows everything its result
// depends on. Recipients and other fields stay at their defaults until a test sets them.
reading_pane::MessageSource message_with(const std::function<void(bodies::MessagePropertyTable&)>& fill) {
  reading_pane::MessageSource m;
  fill(m.props);
  return m;
}

// Each case leaves out or spoils an earlier source of the address and expects the search to go on
// to a later one. When nothing holds an SMTP address the result is the fixed kNoSmtpAddress text,
// not an empty string.
TEST(ReportGather, SenderSearchInOrder) {
  const struct {
    const char* name;
    std::function<void(bodies::MessagePropertyTable&)> fill;
    std::string sender;
  } cases[] = {
      {"smtp property", [](auto& p) { p.set_text(prop::kSenderSmtpAddress, "a@x.org"); }, "a@x.org"},
      // An empty 0x5D01 no longer ends the search.
      {"empty 5D01 then 5D02",
       [](auto& p) {
         p.set_text(prop::kSenderSmtpAddress, "");
         p.set_text(prop::kSentRepresentingSmtpAddress, "b@x.org");
       },
       "b@x.org"},
      {"x.500 with a return path",
       [](auto& p) {
         // An Exchange directory name is no SMTP address, so it is passed over. The address in the
         // Return-Path header is taken instead, without its angle brackets.
         p.set_text(prop::kSenderEmailAddress, "/o=Corp/ou=Exchange/cn=Recipients/cn=jdoe");
         p.set_text(prop::kTransportMessageHeaders, "Return-Path: <jdoe@corp.example>\r\nSubject: x\r\n\r\n");
       },
       "jdoe@corp.example"},
      {"x.500 alone", [](auto& p) { p.set_text(prop::kSenderEmailAddress, "/o=Corp/cn=jdoe"); },
       std::string(kNoSmtpAddress)},
      {"empty return path",
       [](auto& p) {
         // "<>" is what a bounce message carries as its return path. It holds no address, so it
         // must not end the search, and the representing address is used.
         p.set_text(prop::kTransportMessageHeaders, "Return-Path: <>\r\n\r\n");
         p.set_text(prop::kSentRepresentingEmailAddress, "rep@x.org");
       },
       "rep@x.org"},
  };
  for (const auto& c : cases) {
    const auto m = message_with(c.fill);
    const ReportMessage r = gather_report_message(nullptr, 7, m);
    EXPECT_EQ(r.sender_email, c.sender) << c.name;
  }
  // The empty return path is kept as read.
  const auto m = message_with([](auto& p) { p.set_text(prop::kTransportMessageHeaders, "Return-Path: <>\r\n\r\n"); });
  EXPECT_EQ(gather_report_message(nullptr, 7, m).return_path, "<>");
  // The original message id of a reply (0x1046) is no return path: it
  // comes from the headers or not at all.
  const auto reply = message_with([](auto& p) {
    p.set_text(prop::kOriginalMessageId, "<d839e7f7@ex2010.ex2010.local>");
    p.set_text(prop::kSenderSmtpAddress, "a@x.org");
  });
  const ReportMessage rr = gather_report_message(nullptr, 7, reply);
  // Absent and empty are kept apart: no Return-Path header gives nullopt, while the empty one
  // above gives "<>".
  EXPECT_EQ(rr.return_path, std::nullopt);
  EXPECT_EQ(rr.sender_email, "a@x.org");
}

TEST(ReportGather, BodyRulesRecipientsDateAndHash) {
  // A two-letter plain body is set aside; with an RTF body as well the RTF
  // rendering wins (the RTF text is "Hello from RTF").
  const std::string rtf = "{\\rtf1\\ansi Hello from RTF\\par}";
  std::vector<std::uint8_t> packed(16, 0);  // an uncompressed ("MELA") stream
  // The size field counts what follows it: the 12 remaining header bytes and the text. The RTF
  // here is 31 characters long, so this is 43 and the raw size below is 31.
  const std::uint32_t size = static_cast<std::uint32_t>(rtf.size() + 12);
  // Writes a 32-bit value with its low byte first, as the header needs it: 43 becomes 2B 00 00 00.
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) packed[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, size);
  put(4, static_cast<std::uint32_t>(rtf.size()));
  // With the low byte first this is 4D 45 4C 41, the letters "MELA". It tells the reader that the
  // text follows as it is, and the checksum after it is 0 for such a stream.
  put(8, 0x414C454D);
  put(12, 0);
  packed.insert(packed.end(), rtf.begin(), rtf.end());
  const auto two = message_with([](auto& p) { p.set_text(prop::kBody, "ok"); });
  // Short as it is, the plain body is used when the message has no other; it gives way only to a
  // better one.
  EXPECT_EQ(report_body(two.props, evidence::SourceKind::PstStore).text, "ok");
  const auto with_rtf = message_with([&](auto& p) {
    p.set_text(prop::kBody, "ok");
    p.set_bytes(prop::kRtfCompressed, packed);
  });
  const ReportBody b = report_body(with_rtf.props, evidence::SourceKind::PstStore);
  EXPECT_NE(b.text.find("Hello from RTF"), std::string::npos) << b.text;
  // Some messages hold HTML in the plain body property. It is recognised by its content, rendered
  // to text and flagged as html.
  const auto html_in_body =
      message_with([](auto& p) { p.set_text(prop::kBody, "<html><body><p>Rendered words</p></body></html>"); });
  const ReportBody h = report_body(html_in_body.props, evidence::SourceKind::PstStore);
  EXPECT_TRUE(h.html);
  EXPECT_NE(h.text.find("Rendered words"), std::string::npos);
  // A loose message without a plain body takes its HTML as text.
  const auto loose_html = message_with([](auto& p) { p.set_text(prop::kHtml, "<p>Only HTML</p>"); });
  const ReportBody l = report_body(loose_html.props, evidence::SourceKind::SingleMessage);
  EXPECT_TRUE(l.html);
  EXPECT_NE(l.text.find("Only HTML"), std::string::npos);

  auto m = message_with([](auto& p) {
    // A stored subject can start with U+0001 and a character that gives the length of its prefix.
    // Both are bookkeeping and must not reach the report.
    p.set_text(prop::kSubject, std::string("\x01\x02") + "Quarterly");
    p.set_text(prop::kBody, "Plain body text");
    // The value counts steps of 100 ns since 1601, here 13,222,310,400 seconds. Less the
    // 11,644,473,600 seconds between 1601 and 1970 that leaves 1,577,836,800, the start of 2020.
    p.set_time(prop::kMessageDeliveryTime, 132223104000000000);  // 2020-01-01 00:00:00 UTC
  });
  // Types 1, 2 and 3 are To, Cc and Bcc. A recipient without a type goes to To, so that list has
  // two entries, while the unknown type 4 is in none of the three.
  m.recipients = std::vector<reading_pane::SourceRecipient>{
      {"To One", "one@x.org", 1}, {"Cc Two", "two@x.org", 2}, {"Bcc", "b@x.org", 3},
      {"Dropped", "d@x.org", 4},  {"No type", "n@x.org", std::nullopt}};
  const ReportMessage r = gather_report_message(nullptr, 9, m);
  EXPECT_EQ(r.subject, "Quarterly");
  EXPECT_EQ(r.date, "2020-01-01 00:00:00 UTC");
  ASSERT_EQ(r.to.size(), 2u);
  EXPECT_EQ(r.to[1].name, "No type");
  ASSERT_EQ(r.cc.size(), 1u);
  ASSERT_EQ(r.bcc.size(), 1u);
  // A message from a store has no file of its own to hash, so the hash is taken over the canonical
  // EML built from it. Any change to how that EML is built changes the hashes in the reports.
  EXPECT_EQ(r.sha256, integrity::sha256_hex(reading_pane::canonical_eml(m).eml));
  EXPECT_EQ(r.sha256.size(), 64u);
  // A loose message without a known file hash.
  EXPECT_EQ(gather_report_message(nullptr, 9, m, {evidence::SourceKind::LooseFolder, std::nullopt}).sha256,
            kHashUnavailable);
  // No date: empty, never 1601.
  EXPECT_EQ(gather_report_message(nullptr, 9, two).date, "");
}

// Fixed values, so that the expected companions can be spelled out to the byte. The second
// recipient has a name but no address, which the CSV writes as "Name only <>".
ReportMessage sample_message(std::uint32_t node, std::string subject, std::string body) {
  ReportMessage m;
  m.node_id = node;
  m.subject = std::move(subject);
  m.sender_name = "Ann";
  m.sender_email = "ann@x.org";
  m.date = "2020-01-01 00:00:00 UTC";
  m.to = {{"Bob", "bob@x.org"}, {"Name only", ""}};
  m.body_text = std::move(body);
  m.sha256 = std::string(64, 'a');
  return m;
}

report::ReportContext sample_context() {
  report::ReportContext c;
  c.version = "1.6.30";
  c.session_id = "s1";
  c.source_path = "/ev/a.pst";
  c.source_sha256 = std::string(64, 'b');
  return c;
}

TEST(ReportCompanions, GoldenCsvAndJson) {
  const auto ctx = sample_context();
  // The "#" lines come before the column names, and a reader of the CSV has to skip them. Bcc and
  // attachments stand at the end, after the body excerpt.
  const std::string preamble =
      "# Halvoren Zaruderor PST Viewer report\n# product_version=1.6.30\n# session_id=s1\n# source_path=/ev/a.pst\n"
      "# source_sha256=" + std::string(64, 'b') + "\n"
      "node_id,subject,sender_name,sender_email,date,recipients_to,recipients_cc,message_id,sha256,body_excerpt,"
      "recipients_bcc,attachments\n";
  // None.
  EXPECT_EQ(report_csv_text({}, ctx), preamble);
  EXPECT_EQ(report_json_text({}, ctx),
            "{\n  \"schema\": \"halvoren-pst-report/v1\",\n  \"product_version\": \"1.6.30\",\n"
            "  \"session_id\": \"s1\",\n  \"source_path\": \"/ev/a.pst\",\n  \"source_sha256\": \"" +
                std::string(64, 'b') + "\",\n  \"messages\": [\n  ]\n}\n");
  // Two: an "=" subject, U+0001, a 600-character body, a line break.
  std::vector<ReportMessage> two{sample_message(33, "=1+1", std::string(600, 'x')),
                                 sample_message(34, "tab\x01" "ctl", "line one\nline two")};
  two[1].message_id = "<id@x>";
  // The two bytes are "hi", which is why the CSV cell below gives 2 bytes and the hash of that
  // text.
  two[1].attachments.push_back(report::report_attachment_entry("a.txt", report::ReportAttachmentKind::File, {'h', 'i'}));
  const std::string csv = report_csv_text(two, ctx);
  const std::string hash(64, 'a');
  // The expected cells show the rules for a CSV row: "=1+1" gets a leading apostrophe so that a
  // spreadsheet does not run it, the 600-character body is cut to 500, and U+0001 and the line
  // break become visible marks. The attachment cell is quoted because its text contains a comma.
  EXPECT_EQ(csv, preamble + "33,'=1+1,Ann,ann@x.org,2020-01-01 00:00:00 UTC,Bob <bob@x.org>; Name only <>,,," +
                     hash + "," + std::string(500, 'x') + ",,\n" +
                     "34,tab\u2401" "ctl,Ann,ann@x.org,2020-01-01 00:00:00 UTC,Bob <bob@x.org>; Name only <>,,<id@x>," +
                     hash + ",line one\u2424line two,,\"a.txt (2 bytes, sha256 " +
                     integrity::sha256_hex(std::string_view("hi")) + ")\"\n");
  // JSON needs none of the spreadsheet rules: the control character is escaped instead of
  // replaced, and the body is kept at full length.
  const std::string json = report_json_text(two, ctx);
  EXPECT_NE(json.find("      \"subject\": \"tab\\u0001ctl\",\n"), std::string::npos) << json;
  EXPECT_NE(json.find("      \"message_id\": \"<id@x>\",\n"), std::string::npos);
  // The headers are left out by default, key and all. With full_headers set the key is there, and
  // is null for a message that has none.
  EXPECT_EQ(json.find("raw_headers"), std::string::npos);
  auto with_headers = ctx;
  with_headers.full_headers = true;
  EXPECT_NE(report_json_text(two, with_headers).find("      \"raw_headers\": null,\n"), std::string::npos);

  // Python's csv and json read the same values back.
  halvoren::testing::TempDir tmp;
  // Binary mode keeps the bytes as they were built; text mode on Windows would turn each line feed
  // into two characters.
  std::ofstream(tmp.path() / "r.csv", std::ios::binary) << csv;
  std::ofstream(tmp.path() / "r.json", std::ios::binary) << json;
  // The script drops lines that start with "#" before it parses the CSV. That works only because
  // no cell holds a raw line break, since a cell's second line could otherwise start with "#" and
  // be lost.
  const char* script = R"PY(
import csv, json, sys
rows = [r for r in csv.reader(l for l in open(sys.argv[1], newline='', encoding='utf-8') if not l.startswith('#'))]
doc = json.load(open(sys.argv[2], encoding='utf-8'))
print(json.dumps({"rows": rows, "subjects": [m["subject"] for m in doc["messages"]],
                  "bodies": [len(m["body_text"]) for m in doc["messages"]], "schema": doc["schema"],
                  "to": doc["messages"][0]["to"]}))
)PY";
  auto peer = halvoren::testing::python_json(script, {(tmp.path() / "r.csv").string(), (tmp.path() / "r.json").string()});
  if (!peer) GTEST_SKIP() << "python3 missing: the companions are not read back";
  const auto& rows = (*peer)["rows"];
  // The column names and the two messages; rows[1] is therefore the first message.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][1], "'=1+1");
  EXPECT_EQ(rows[1][9].get<std::string>().size(), 500u);
  EXPECT_EQ(rows[2][9], "line one\u2424line two");  // a line break: its mark
  EXPECT_EQ(rows[2][1], "tab\u2401" "ctl");  // a control character's picture
  // The literal is split because a hexadecimal escape takes as many digits as it finds: in one
  // piece, "\x01c" would be read as the single character 0x1C.
  EXPECT_EQ((*peer)["subjects"][1], "tab\x01" "ctl");
  // The JSON gives back all 600 characters of the body that the CSV cut to 500.
  EXPECT_EQ((*peer)["bodies"][0], 600);
  EXPECT_EQ((*peer)["schema"], "halvoren-pst-report/v1");
  EXPECT_EQ((*peer)["to"][1]["email"], "");
}

TEST(ReportCompanions, PreambleAndCellsCannotStartALine) {
  auto ctx = sample_context();
  // Written as it is, this id would add a preamble line that looks like one of the report's own.
  // The line break has to come out as the visible characters \r\n, so that the rest stays on the
  // session_id line.
  ctx.session_id = "s\r\n# forged=1";
  std::vector<ReportMessage> one{sample_message(1, "\tlead", "-dash")};
  const std::string csv = report_csv_text(one, ctx);
  EXPECT_NE(csv.find("# session_id=s\\r\\n# forged=1\n"), std::string::npos) << csv;
  // A leading TAB is no formula, and no cell holds one: one space.
  EXPECT_NE(csv.find(", lead,"), std::string::npos) << csv;
  // A minus sign can start a formula as well as "=" can, so the cell gets the same leading
  // apostrophe.
  EXPECT_NE(csv.find(",'-dash,"), std::string::npos) << csv;
}

threat_findings::ScanFinding finding(std::string title, threat_findings::ThreatSeverity s, std::uint32_t node) {
  threat_findings::ScanFinding f;
  f.item.title = std::move(title);
  f.item.severity = s;
  f.node_id = node;
  f.filename = "a.doc";
  return f;
}

TEST(ReportThreats, MarkedOnlyBySeverityStable) {
  using S = threat_findings::ThreatSeverity;
  // Without scan results there is nothing to report, even if the predicate would accept every
  // finding.
  EXPECT_TRUE(marked_report_set(nullptr, [](const auto&) { return true; }).empty());
  threat_findings::ThreatScanResults r;
  r.findings = {finding("info one", S::Info, 1), finding("crit one", S::Critical, 2), finding("warn", S::Warning, 3),
                finding("crit two", S::Critical, 4), finding("unmarked", S::Critical, 5)};
  // Node 5 is critical but not marked, so it is left out. The others are sorted from critical to
  // info, and the two critical ones keep the order of the scan, node 2 before node 4.
  const auto set = marked_report_set(&r, [](const auto& f) { return f.node_id != 5; });
  std::vector<std::string> titles;
  for (const auto& t : set) titles.push_back(t.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"crit one", "crit two", "warn", "info one"}));
  EXPECT_EQ(set.front().file, "a.doc");
}

TEST(ReportPreview, DotsTooltipAndRemoval) {
  uicore::set_current_ui_language(0);
  ReportMessage m = sample_message(5, "", "b");
  m.sender_name = "";
  m.auth.results = {{"SPF", mail_headers::AuthResult::Pass, ""}, {"DMARC", mail_headers::AuthResult::Fail, ""}};
  // The method is looked up without regard to case, so "dmarc" finds DMARC's failure. One without
  // a result, here DKIM, is neutral and not a failure.
  EXPECT_EQ(verdict_dot(m.auth, "SPF"), DotRole::Success);
  EXPECT_EQ(verdict_dot(m.auth, "DKIM"), DotRole::Neutral);
  EXPECT_EQ(verdict_dot(m.auth, "dmarc"), DotRole::Danger);
  // The name is empty, so the address takes its place, here and in the tooltip. The empty subject
  // gets a text of its own there.
  EXPECT_EQ(preview_sender(m), "ann@x.org");
  EXPECT_EQ(preview_tooltip(m), "(no subject)\nFrom: ann@x.org\nSHA-256: " + std::string(64, 'a') +
                                    "\nSPF Pass  \u00B7  DMARC Fail");

  ReportWindowState s;
  s.messages = {sample_message(5, "a", "b"), sample_message(6, "c", "d")};
  marks::MarkStore store = marks::new_mark_store();
  // Only node 6 is marked. Node 5 is in the window without a mark, so the two removals below take
  // different paths.
  marks::set_mark(store, 6, true);
  // The second argument is a position in the list, not a node id. Position 9 is past the end, and
  // the call must leave the list as it is.
  EXPECT_FALSE(remove_from_report(s, 9, &store).removed);
  RemoveOutcome first = remove_from_report(s, 0, &store);  // not marked any more
  EXPECT_TRUE(first.removed);
  EXPECT_FALSE(first.unmarked);
  EXPECT_EQ(first.status.text(), "Removed from report · 1 message remains.");
  // After the first removal node 6 has moved up to position 0. Removing it also clears its mark in
  // the store, and since the list is now empty the window is to close.
  RemoveOutcome last = remove_from_report(s, 0, &store);
  EXPECT_TRUE(last.unmarked);
  EXPECT_FALSE(marks::is_marked(store, 6));
  EXPECT_TRUE(last.window_closes);
  EXPECT_EQ(last.status.text(), "Removed from report · 0 messages remain.");
}

TEST(ReportChoices, PendingChoicesAndFileNames) {
  ReportWindowState s;
  s.scope = ReportScope::MarkedOnly;
  s.format = ReportFormat::Csv;
  ReportOptions defaults;
  PendingChoices p;
  p.scope = ReportScope::WholeArchive;
  p.include_attachments = true;
  // A report on the whole archive is a PDF, so the CSV choice is replaced along with the scope.
  // The attachment choice goes into the defaults as well, where it outlasts this window.
  apply_pending_choices(s, p, defaults);
  EXPECT_EQ(s.format, ReportFormat::Pdf);
  EXPECT_TRUE(defaults.include_attachments);
  apply_pending_choices(s, PendingChoices{.scope = ReportScope::MarkedOnly}, defaults);
  EXPECT_EQ(s.format, ReportFormat::Pdf);  // kept until another is chosen
  // The stem is the evidence file's name without its extension, plus "-report". A path with no
  // file name, such as "/", falls back to "evidence".
  EXPECT_EQ(default_report_stem("/ev/enron.pst"), "enron-report");
  EXPECT_EQ(default_report_stem("/ev/noext"), "noext-report");
  EXPECT_EQ(default_report_stem("/"), "evidence-report");
  // The extension typed is replaced for each format, so all three files share one stem. The order
  // is PDF, CSV, JSON, and the run below lists its files in the same order.
  const auto targets = marked_run_targets(ReportFormat::AllFormats, "/out/typed-name.pdf");
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[1].second, fs::path("/out/typed-name.csv"));
  EXPECT_EQ(targets[2].second, fs::path("/out/typed-name.json"));
}

TEST(ReportMarkedRun, AllThreeNeverReplacesAFileNotPicked) {
  halvoren::testing::TempDir tmp;
  const fs::path chosen = tmp.path() / "case.pdf";
  // The user picks only the PDF's name, and the CSV and JSON names are derived from it. Nobody has
  // agreed to replace a file that happens to have a derived name.
  std::ofstream(tmp.path() / "case.csv") << "examiner's own file";
  MarkedRun run;
  run.messages = {sample_message(1, "one", "body one"), sample_message(2, "two", "body two")};
  run.context = sample_context();
  run.context.source_path = tmp.path() / "evidence.pst";
  run.format = ReportFormat::AllFormats;
  run.chosen = chosen;
  report::ReportSections sections;  // no drawing needed for this check
  const MarkedOutcome out = run_marked_report(run, nullptr, sections);
  EXPECT_EQ(out.message_count, 2u);
  // One blocked companion does not stop the others: the PDF and JSON are written, and the CSV is
  // reported as a failure that starts with its format and names the path.
  EXPECT_EQ(out.files, (std::vector<fs::path>{chosen, tmp.path() / "case.json"}));
  ASSERT_EQ(out.failures.size(), 1u);
  EXPECT_EQ(out.failures[0], "csv: " + (tmp.path() / "case.csv").string() + " exists; not replaced");
  std::ifstream kept(tmp.path() / "case.csv");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "examiner's own file");
  // The evidence itself is never an output.
  run.format = ReportFormat::Json;
  // Here the chosen path itself is the evidence, so having been picked does not help it. The run
  // must give one failure and no files.
  run.chosen = run.context.source_path;
  // The evidence file is created first, so that the run is refused for a path that really exists.
  std::ofstream(run.context.source_path) << "evidence";
  const MarkedOutcome refused = run_marked_report(run, nullptr, sections);
  EXPECT_TRUE(refused.files.empty());
  ASSERT_EQ(refused.failures.size(), 1u);
}

}  // namespace
}  // namespace halvoren::report_feature
