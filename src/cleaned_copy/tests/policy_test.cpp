// The removal decision, the verdict routing and the typed extension lists.
#include <gtest/gtest.h>

#include <algorithm>

#include "src/cleaned_copy/policy.hpp"
#include "src/cleaned_copy/tests/fixture.hpp"
#include "src/office_threat/tests/hostile_fixtures.hpp"
#include "src/office_threat/analysis.hpp"
#include "src/office_threat/triage.hpp"
#include "src/pdf_threat/pdf_threat.hpp"

namespace halvoren::cleaned_copy {
namespace {

// Sets the permitted list even when it is given empty. An empty list permits nothing, whereas a
// policy with no list at all does not filter by permitted type.
SanitizePolicy allow(std::vector<std::string> types) {
  SanitizePolicy p;
  p.permitted_types = std::move(types);
  return p;
}

// The second field marks the attachment as examined, so findings({}) means looked at with nothing
// found, unlike a default verdict.
AttachmentVerdict findings(std::vector<VerdictFinding> f) { return {std::move(f), true}; }

TEST(CleanedCopyPolicy, DecideRemovalTable) {
  SanitizePolicy deny;
  deny.always_removed = {"exe"};
  SanitizePolicy both = allow({"exe", "pdf"});
  both.always_removed = {"exe"};
  SanitizePolicy warn;
  warn.scanner_threshold = ThreatSeverity::Warning;
  SanitizePolicy info;
  info.scanner_threshold = ThreatSeverity::Info;
  SanitizePolicy unexaminable;
  unexaminable.remove_unexaminable = true;
  // Not examined, in contrast to the next one. Only remove_unexaminable tells the two apart:
  // README-like files with this verdict go, while "a.doc" with an empty examined verdict stays.
  const AttachmentVerdict none{};
  const AttachmentVerdict clean = findings({});
  const AttachmentVerdict only_info = findings({{ThreatSeverity::Info, "note"}});
  // Two findings share the highest severity. The expected detail names "second", so among equals
  // the later one is reported.
  const AttachmentVerdict two_critical =
      findings({{ThreatSeverity::Critical, "first"}, {ThreatSeverity::Warning, "w"}, {ThreatSeverity::Critical, "second"}});
  struct Case {
    const char* name;
    SanitizePolicy policy;
    AttachmentVerdict verdict;
    bool remove;
    RemovalRule rule;
    const char* detail;
  };
  // The names cover how an extension is found: case and a trailing space are ignored, only the
  // part after the last slash or backslash counts, and "archive." and ".bashrc" have none. Where
  // several rules could apply, the order shows: "run.exe" is both permitted and denied, and the
  // denial wins.
  const Case cases[] = {
      {"REPORT.PDF ", allow({"pdf"}), none, false, {}, ""},
      {"archive.", allow({"pdf"}), none, true, RemovalRule::NotAnAllowedType,
       "the file has no extension, so its type could not be established"},
      {"README", allow({"pdf"}), none, true, RemovalRule::NotAnAllowedType,
       "the file has no extension, so its type could not be established"},
      {"README", deny, none, false, {}, ""},
      {"archive.", unexaminable, none, true, RemovalRule::CouldNotBeExamined,
       "the attachment could not be examined, and policy does not permit unexaminable files"},
      {"C:\\Users\\x.pdf\\run.EXE", allow({"pdf"}), none, true, RemovalRule::NotAnAllowedType,
       ".exe is not among the permitted file types"},
      {"dir/Tool.Exe", deny, none, true, RemovalRule::DeniedType, ".exe is on the list of types that are always removed"},
      {".bashrc", deny, none, false, {}, ""},
      {"a.b.exe", deny, none, true, RemovalRule::DeniedType, ".exe is on the list of types that are always removed"},
      {"run.exe", both, none, true, RemovalRule::DeniedType, ".exe is on the list of types that are always removed"},
      {"a.pdf", allow({}), clean, true, RemovalRule::NotAnAllowedType, ".pdf is not among the permitted file types"},
      {"a.doc", warn, only_info, false, {}, ""},
      {"a.doc", info, only_info, true, RemovalRule::ScannerVerdict, "informational finding: note"},
      {"a.doc", warn, two_critical, true, RemovalRule::ScannerVerdict, "critical finding: second"},
      {"a.doc", SanitizePolicy{}, two_critical, false, {}, ""},
      {"a.doc", unexaminable, clean, false, {}, ""},
  };
  for (const auto& c : cases) {
    const RemovalDecision d = decide_removal(c.name, c.verdict, c.policy);
    EXPECT_EQ(d.remove, c.remove) << c.name;
    // A kept attachment has no meaningful rule or detail, so those fields are compared for
    // removals only.
    if (!c.remove) continue;
    EXPECT_EQ(rule_text(d.rule), rule_text(c.rule)) << c.name;
    EXPECT_EQ(d.detail, c.detail) << c.name;
  }
}

TEST(CleanedCopyPolicy, NamesOfRulesAndSeverities) {
  EXPECT_EQ(rule_text(RemovalRule::NotAnAllowedType), "not-an-allowed-type");
  EXPECT_EQ(rule_text(RemovalRule::CouldNotBeExamined), "could-not-be-examined");
  EXPECT_EQ(severity_name(ThreatSeverity::Info), "informational finding");
  EXPECT_EQ(severity_name(ThreatSeverity::Critical), "critical finding");
  // A removal by file type may happen without any scan, so the missing severity has a text of its
  // own.
  EXPECT_EQ(severity_name(std::nullopt), "not scanned");
  EXPECT_EQ(threshold_severity(RemovalThreshold::WarningAndCritical), ThreatSeverity::Warning);
  // With the threshold not in use there is no severity to compare with, and so no removal by
  // scanner finding.
  EXPECT_EQ(threshold_severity(RemovalThreshold::NotUsed), std::nullopt);
}

TEST(CleanedCopyPolicy, PdfMarkerWindowAndShortFiles) {
  // A marker starting at 1019 ends inside the first KB; at 1020 it does not.
  const std::string tail = "%PDF-1.4 not really";
  // The marker "%PDF-" is 5 bytes long: 1019 + 5 is 1024, the last position that fits, and 1020 +
  // 5 is 1025.
  std::string at1019(1019, ' ');
  at1019 += tail;
  std::string at1020(1020, ' ');
  at1020 += tail;
  const auto bytes = [](const std::string& s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  // Both are broken PDFs or plain text: neither is examined, and neither crashes.
  EXPECT_FALSE(scan_attachment_verdict("x.txt", bytes(at1019)).examined);
  EXPECT_FALSE(scan_attachment_verdict("x.txt", bytes(at1020)).examined);
  EXPECT_FALSE(scan_attachment_verdict("x.txt", bytes("%PDF")).examined);
  EXPECT_TRUE(scan_attachment_verdict("x.txt", bytes("")).findings.empty());
}

// A PDF that is also a ZIP carrying an executable: both scans look at it
// and the verdict holds the findings of both, the PDF scan's first.
TEST(CleanedCopyPolicy, PolyglotGetsBothScansWithFindingsMerged) {
  using namespace office_threat::fixtures;
  // ZIP readers find the archive from its directory at the end, so the PDF can stand in front and
  // one set of bytes is valid as both.
  const Blob polyglot = zip_of({{"run.exe", blob("MZ\x90")}}, {.prefix = blob(test::pdf_with_javascript())});
  ASSERT_EQ(office_threat::route_attachment("form.pdf", polyglot), office_threat::AttachmentRoute::Both);
  const auto pdf = pdf_threat::scan_pdf_threats(polyglot);
  ASSERT_TRUE(pdf);
  const auto content = office_threat::analyse_attachment_bytes("form.pdf", polyglot);
  ASSERT_TRUE(content.examined);
  std::vector<std::pair<ThreatSeverity, std::string>> expected, got;
  // The expected list is built by running the two scans separately, PDF first. Comparing it in
  // order with the combined verdict shows that nothing is dropped, repeated or rearranged.
  for (const auto& f : *pdf) expected.emplace_back(f.severity, f.title);
  const std::size_t from_pdf = expected.size();
  for (const auto& f : content.findings) expected.emplace_back(f.severity, f.title);
  // Both scans must have found something, or the merge would be tested with one side empty.
  ASSERT_GT(from_pdf, 0u);
  ASSERT_GT(expected.size(), from_pdf);
  const AttachmentVerdict v = scan_attachment_verdict("form.pdf", polyglot);
  EXPECT_TRUE(v.examined);
  for (const auto& f : v.findings) got.emplace_back(f.severity, f.kind);
  EXPECT_EQ(got, expected);
  // Among them the PDF's JavaScript and the archive's executable.
  const auto has = [&](const char* kind) {
    return std::any_of(got.begin(), got.end(), [&](const auto& f) { return f.second == kind; });
  };
  EXPECT_TRUE(has("JavaScript") && has("Executable in archive"));
  SanitizePolicy critical;
  critical.scanner_threshold = ThreatSeverity::Critical;
  // At "critical only" the PDF alone (a warning) is kept; the archive's executable takes the polyglot out.
  const std::string pdf_alone = test::pdf_with_javascript();
  // The same name and policy with only the PDF part show that the removal below comes from the
  // archive's finding and not from the JavaScript.
  EXPECT_FALSE(decide_removal("form.pdf", scan_attachment_verdict("form.pdf", blob(pdf_alone)), critical).remove);
  const RemovalDecision d = decide_removal("form.pdf", v, critical);
  EXPECT_TRUE(d.remove);
  EXPECT_EQ(rule_text(d.rule), "scanner-verdict");
  EXPECT_EQ(highest_severity(v.findings), ThreatSeverity::Critical);
}

TEST(CleanedCopyPolicy, ParseExtensionListTable) {
  struct Case {
    const char* text;
    std::vector<std::string> list;
    const char* error;
  };
  // Semicolons, commas, blanks and the no-break space separate entries; leading dots are dropped,
  // letters lowered and duplicates merged, so "pdf, PDF ..pdf" gives one entry. A single bad entry
  // rejects the whole text, as "pdf ..." shows, and the error quotes it with quotes and
  // backslashes escaped.
  const Case cases[] = {
      {".PDF;;docx  exe", {"pdf", "docx", "exe"}, nullptr},
      {"pdf; .DOCX  txt", {"pdf", "docx", "txt"}, nullptr},
      {"pdf, PDF ..pdf", {"pdf"}, nullptr},
      {"", {}, nullptr},
      {" ,; \u00a0", {}, nullptr},
      {"x_y-1", {"x_y-1"}, nullptr},
      {"pdf ...", {}, "Invalid extension \"...\". Use extensions such as pdf, docx, exe."},
      {"tar.gz", {}, "Invalid extension \"tar.gz\". Use extensions such as pdf, docx, exe."},
      {"a\"b\\c", {}, "Invalid extension \"a\\\"b\\\\c\". Use extensions such as pdf, docx, exe."},
  };
  for (const auto& c : cases) {
    auto r = parse_extension_list(c.text);
    // A null error marks a case that must parse; the list is compared only then.
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.list) << c.text;
    }
  }
}

TEST(CleanedCopyPolicy, BuildPolicyFromCard) {
  PolicyFields f;
  // Keeping only listed types with an empty list would remove everything, so it is refused with a
  // request for an extension.
  f.only_keep_listed = true;
  EXPECT_EQ(build_sanitize_policy(f).error(), kEnterPermittedExtension);
  f.only_keep_listed = false;
  // The text is checked even while the switch that uses it is off, so a typing error is reported
  // either way.
  f.allow_extensions_text = "tar.gz";
  EXPECT_EQ(build_sanitize_policy(f).error(), "Invalid extension \"tar.gz\". Use extensions such as pdf, docx, exe.");
  f.allow_extensions_text = "pdf";
  f.deny_extensions_text = "EXE js";
  f.removal_threshold = RemovalThreshold::CriticalOnly;
  f.remove_unexaminable = true;
  auto p = build_sanitize_policy(f);
  ASSERT_TRUE(p);
  // The permitted text is valid but its switch is off, so the policy holds no list. An empty list
  // here would mean that nothing is permitted.
  EXPECT_FALSE(p->permitted_types);
  EXPECT_EQ(p->always_removed, (std::vector<std::string>{"exe", "js"}));
  EXPECT_EQ(p->scanner_threshold, ThreatSeverity::Critical);
  EXPECT_TRUE(p->remove_unexaminable);
  // Only the switch changes, and the text that was ignored before now becomes the permitted list.
  f.only_keep_listed = true;
  EXPECT_EQ(build_sanitize_policy(f)->permitted_types, (std::vector<std::string>{"pdf"}));
}

}  // namespace
}  // namespace halvoren::cleaned_copy
