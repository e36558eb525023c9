// The threat scan in the running program under Xvfb, driven by the
// program's own input. A writer-built sampler PST (HTML bodies stored as
// bytes, hostile attachments, a PDF with a JavaScript /OpenAction, a
// failing SPF header): Ctrl+O, SCAN THREATS, the status line's exact
// summary, THREAT_SCAN_BEGIN and THREAT_SCAN_COMPLETE in the custody log;
// a second click shows the saved scan again without a new BEGIN. Then real
// samples: enron.pst, whose .doc and .xls attachments (as readpst extracts
// them) count as examined, a folder of loose messages whose attachments
// (as Python's email module reads them) are routed by kind, and a folder
// of Outlook .msg files whose Office packages (as olefile reads them) go
// to the content analysis and are examined.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/features/threats/register.hpp"
#include "src/mail_headers/analysis.hpp"
#include "src/main/app.hpp"
#include "src/office_threat/analysis.hpp"
#include "src/office_threat/tests/hostile_fixtures.hpp"
#include "src/features/threats/tests/threats_test_support.hpp"
#include "src/features/threats/tests/threats_window_support.hpp"
#include "src/office_threat/triage.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using threats::ThreatsFeature;

using namespace halvoren::threats::testing;


TEST(ThreatsGui, SamplerScanSummaryCustodyAndTheSavedScanShownAgain) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const fs::path pst = env.dir() / "sampler.pst";
  const SamplerBlobs blobs;
  const fx::Blob& zip = blobs.zip;
  const fx::Blob& doc = blobs.doc;
  const fx::Blob& gz = blobs.gz;
  write_sampler(pst, blobs);
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);

  // What the checks say on their own about the same bytes and headers.
  std::uint64_t want_examined = 0;
  std::map<threat_findings::ThreatSeverity, std::uint64_t> want_by;
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, fx::Blob>>{
           {"invoice.zip", zip}, {"macro.doc", doc}, {"tools.gz", gz}, {"notes.txt", fx::blob("just words")}}) {
    if (!office_threat::route_has_content(office_threat::route_attachment(name, bytes))) continue;
    const auto r = office_threat::analyse_attachment_bytes(name, bytes);
    ASSERT_TRUE(r.examined) << name;
    ++want_examined;
    for (const auto& f : r.findings) ++want_by[f.severity];
  }
  EXPECT_EQ(want_examined, 3u);
  const auto internal = mail_headers::infer_internal_domains({"boss@evil.example", "", ""}, {"Boss", "", ""});
  for (const auto& f : mail_headers::analyze_message_headers(
           {kSpfFail, "Boss", "boss@evil.example", "", "boss@evil.example"}, internal))
    ++want_by[threat_findings::severity_from_number(f.severity)];
  // The body and PDF checks built into the program, on the same HTML and
  // PDF bytes.
  const threats::ThreatEngines engines = threats::built_in_engines();
  ASSERT_TRUE(engines.body && engines.pdf);
  for (const auto& f : engines.body(kNewsletter)) ++want_by[f.severity];
  const auto pdf = engines.pdf(std::span(reinterpret_cast<const std::uint8_t*>(kPdf.data()), kPdf.size()));
  ASSERT_TRUE(pdf) << pdf.error();
  bool pdf_js = false;
  for (const auto& f : *pdf) {
    ++want_by[f.severity];
    pdf_js = pdf_js || f.title.find("JavaScript") != std::string::npos;
  }
  std::string pdf_titles;
  for (const auto& f : *pdf) pdf_titles += f.title + " [" + std::string(threat_findings::severity_word(f.severity)) + "]; ";
  EXPECT_TRUE(pdf_js) << pdf_titles;
  ++want_examined;

  halvoren::testing::WindowDriver d;
  d.stuck_shot = "threats-sampler-stuck";
  std::string key, first_status, second_status, summary;
  std::uint64_t first_saved = 0, second_saved = 0;
  std::size_t second_findings = 0;
  threat_findings::ThreatScanResults first;
  bool enabled_before = true;

  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& s = feature(app).workspace;
    // Nothing open: the entry is drawn disabled.
    d.frames(3);
    for (const auto& item : app.registry().rail(app.registry().rail_status(app.state())))
      if (item.spec->id == "scan_threats") enabled_before = item.enabled;
    key = open_store_bound(d, pst);
    // SCAN THREATS runs the scan.
    run_threat_scan(d);
    first = *s.threat_results;
    first_saved = s.saved_scan_ms;
    first_status = app.state().status_text.text();
    summary = threat_findings::threat_scan_summary(first);
    d.screenshot("threats-sampler-scanned");
    // The scan opened the Scan Threats window on top; its title bar closes
    // it so the main window has the pointer again.
    close_threats_window(d);
    // A second click shows the saved scan.
    app.state().status_text = uicore::LocalText("");
    d.wait_until("SCAN THREATS was not drawn", [&] { return scan_threats_spot(d).has_value(); });
    d.click_spot(d.main_window(), *scan_threats_spot(d));
    d.frames(56);
    d.wait_until("the saved scan was not shown", [&] {
      return !s.threat_scan_running && s.threat_results && !app.state().status_text.text().empty();
    });
    second_status = app.state().status_text.text();
    second_saved = s.saved_scan_ms;
    second_findings = s.threat_results->findings.size();
    d.screenshot("threats-sampler-restored");
  }, 1500);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(enabled_before);

  // The summary, exactly: the checks' own counts on the same bytes; the
  // text file no check takes is not examined, and said to be.
  EXPECT_EQ(first.examined, want_examined);
  ASSERT_EQ(first.skips.size(), 1u);
  EXPECT_EQ(first.skips[0].filename, "notes.txt");
  EXPECT_EQ(first.skips[0].reason, "no check for this kind");
  // The sampler's message-level items: one message with transport headers
  // (the failing SPF), one HTML body (the newsletter's, stored as bytes).
  EXPECT_EQ(first.headers_examined, 1u);
  EXPECT_EQ(first.bodies_examined, 1u);
  const std::string want = std::to_string(want_examined + 2) + " item(s) examined (1 message header(s), 1 HTML " +
                           "body(ies), " + std::to_string(want_examined) + " attachment(s)) \xc2\xb7 " +
                           std::to_string(want_by[threat_findings::ThreatSeverity::Critical]) + " critical, " +
                           std::to_string(want_by[threat_findings::ThreatSeverity::Warning]) + " warning, " +
                           std::to_string(want_by[threat_findings::ThreatSeverity::Info]) + " info \xc2\xb7 " +
                           "1 NOT EXAMINED (see below - these are not clean results)";
  EXPECT_EQ(summary, want);
  // The status line after the scan, and again after the second click,
  // which shows the saved scan with the time it was saved.
  EXPECT_EQ(first_status, "Threat scan: " + want);
  EXPECT_EQ(second_status, "Threat scan: " + want);
  EXPECT_NE(second_saved, 0u);
  EXPECT_EQ(second_findings, first.findings.size());
  std::set<std::string> files;
  for (const auto& f : first.findings) files.insert(f.filename);
  EXPECT_TRUE(files.contains("(message)"));
  EXPECT_TRUE(files.contains("invoice.zip"));
  EXPECT_TRUE(files.contains("macro.doc"));
  EXPECT_TRUE(files.contains("statement.pdf"));
  EXPECT_GT(first_saved, 0u);

  // BEGIN once (the second click restored the saved scan), COMPLETE once
  // with the same target.
  std::string log;
  for (const auto& p : integrity::custody_segment_paths(key)) log += read_all(p);
  EXPECT_EQ(entries(log, "THREAT_SCAN_BEGIN", pst.string(), "scope=whole-archive"), 1u) << log;
  EXPECT_EQ(count_of(log, "\tTHREAT_SCAN_BEGIN\t"), 1u) << log;
  EXPECT_EQ(entries(log, "THREAT_SCAN_COMPLETE", pst.string(),
                    "examined=" + std::to_string(want_examined + 2) + " partly=0 unexamined=1 findings=" +
                        std::to_string(first.findings.size()) + " headers=1 bodies=1 attachments=" +
                        std::to_string(want_examined) + " attachments_partly=0 attachments_unexamined=1"),
            1u)
      << log;
  EXPECT_EQ(count_of(log, "\tTHREAT_SCAN_COMPLETE\t"), 1u) << log;
  EXPECT_LT(log.find("\tTHREAT_SCAN_BEGIN\t"), log.find("\tTHREAT_SCAN_COMPLETE\t"));
  snap.expect_unchanged();
}

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(ThreatsGui, RealSamplesEnronAndALooseFolderRouteTheirAttachmentsAsThePeerReadsThem) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const fs::path samples = halvoren::testing::source_dir().parent_path() / "shared" / "samples";
  const fs::path pst = samples / "pst/npm-pst-extractor/enron.pst";
  const fs::path folder = samples / "eml/mikel-mail/attachment_emails";
  if (!fs::exists(pst) || !fs::is_directory(folder)) GTEST_SKIP() << "the samples are not in " << samples;
  const auto pst_ref = peer_attachments(pst);
  const fs::path msg_folder = samples / "msg/msgreader-sicos";
  const auto folder_ref = peer_attachments(folder);
  const auto msg_ref = fs::is_directory(msg_folder) ? peer_attachments(msg_folder) : std::nullopt;
  if (!pst_ref || !folder_ref || !msg_ref) GTEST_SKIP() << "python3 (with olefile) or readpst is not installed";
  store_views::testing::WindowTestEnv env;
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "threats-samples-stuck";
  threat_findings::ThreatScanResults pst_res, folder_res, msg_res;
  std::string pst_status, folder_status, folder_key, msg_status, msg_key;
  // The archive's scan line goes with the archive: the status line of the
  // first frame with the folder open in its place.
  std::string status_after_close = "?";
  bool status_seen = false;
  d.each_frame = [&] {
    if (!status_seen && d.app().context().path() && *d.app().context().path() == folder) {
      status_after_close = d.app().state().status_text.text();
      status_seen = true;
    }
  };

  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& s = feature(app).workspace;
    // A scan of what is open (the last one's results dropped first).
    auto scan = [&](const std::string& name, threat_findings::ThreatScanResults& into, std::string& status) {
      s.threat_results.reset();
      run_threat_scan(d);
      into = *s.threat_results;
      status = app.state().status_text.text();
      d.screenshot("threats-" + name);
    };
    d.open_file(pst);
    d.wait_until("enron was not opened", [&] {
      const auto& ev = app.context().store();
      return ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx;
    });
    scan("enron", pst_res, pst_status);
    folder_key = open_loose_folder_top_level(d, folder);
    scan("mikel-attachments", folder_res, folder_status);
    close_threats_window(d);
    msg_key = open_loose_folder_top_level(d, msg_folder);
    scan("msgreader-msg", msg_res, msg_status);
  });
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(HasFailure()) << "the steps did not all run";
  const threats::ThreatEngines engines = threats::built_in_engines();

  // What the checks make of the peer's bytes: the examined count, the
  // skips (filename, reason) the scan must give and the attachments'
  // findings by severity.
  using Skips = std::multiset<std::pair<std::string, std::string>>;
  using BySeverity = std::map<threat_findings::ThreatSeverity, std::uint64_t>;
  // Each of the peer's attachments through the scan's own checks of its
  // bytes: the attachments read to their end, those read part-way, and the
  // skips of those not examined; the peer's count is the sum of the three.
  struct States {
    std::uint64_t examined = 0, partly = 0, unexamined = 0;
  };
  auto expected = [&](const std::vector<PeerAttachment>& ref, Skips& skips, BySeverity& by, States* states = nullptr) {
    States n;
    for (const auto& a : ref) {
      // A part without a file name is listed as "(unnamed)".
      const std::string name = a.name.empty() ? "(unnamed)" : a.name;
      const threats::AttachmentOutcome o = threats::examine_attachment(name, a.bytes, engines);
      for (const auto& f : o.findings) ++by[f.severity];
      for (const auto& why : o.not_examined) skips.insert({name, why});
      switch (o.state) {
        case threats::AttachmentState::Examined: ++n.examined; break;
        case threats::AttachmentState::Partly: ++n.partly; break;
        case threats::AttachmentState::NotExamined: ++n.unexamined; break;
      }
    }
    EXPECT_EQ(n.examined + n.partly + n.unexamined, ref.size());
    if (states) *states = n;
    return n.examined;
  };
  // What one side has and the other lacks, for the failure message.
  auto differ = [](const Skips& a, const Skips& b) {
    std::string out;
    for (const auto& k : a)
      if (a.count(k) != b.count(k)) out += "  " + k.first + " | " + k.second + " x" + std::to_string(a.count(k)) + " vs " + std::to_string(b.count(k)) + "\n";
    return out;
  };
  auto skips_of = [](const threat_findings::ThreatScanResults& r) {
    Skips out;
    for (const auto& k : r.skips) out.insert({k.filename, k.reason});
    return out;
  };
  // The status line, exactly: the examined count, the attachments'
  // findings and the skips as the checks make them of the peer's bytes,
  // plus the messages' own findings (headers and HTML bodies, which the
  // peer does not give).
  auto want_status = [](const threat_findings::ThreatScanResults& r, const States& n, BySeverity by) {
    for (const auto& f : r.findings)
      if (f.filename == "(message)") ++by[f.item.severity];
    // The message-level items are the scan's own count (the peer gives no
    // headers); the attachments are the peer's.
    const std::uint64_t h = r.headers_examined, b = r.bodies_examined;
    std::string s = "Threat scan: " + std::to_string(n.examined + h + b) + " item(s) examined";
    if (h || b)
      s += " (" + std::to_string(h) + " message header(s), " + std::to_string(b) + " HTML body(ies), " +
           std::to_string(n.examined) + " attachment(s))";
    s += " \xc2\xb7 " +
                    std::to_string(by[threat_findings::ThreatSeverity::Critical]) + " critical, " +
                    std::to_string(by[threat_findings::ThreatSeverity::Warning]) + " warning, " +
                    std::to_string(by[threat_findings::ThreatSeverity::Info]) + " info";
    if (const std::uint64_t p = n.partly + r.bodies_partly)
      s += " \xc2\xb7 " + std::to_string(p) + " PARTLY EXAMINED (only what the limits allowed was read)";
    std::uint64_t other = 0;  // skips of messages and bodies, which the peer does not give
    for (const auto& k : r.skips) other += !k.attachment_id;
    if (n.unexamined + other)
      s += " \xc2\xb7 " + std::to_string(n.unexamined + other) + " NOT EXAMINED (see below - these are not clean results)";
    return s;
  };
  // enron.pst: every .doc and .xls the peer extracts is examined; the
  // examined count and the skips are what the checks make of the peer's
  // bytes.
  std::size_t doc_xls = 0;
  for (const auto& a : *pst_ref) {
    const std::string n = lower(a.name);
    if (n.ends_with(".doc") || n.ends_with(".xls")) {
      ++doc_xls;
      EXPECT_TRUE(office_threat::analyse_attachment_bytes(a.name, a.bytes).examined) << a.name;
    }
  }
  EXPECT_EQ(doc_xls, 25u);
  Skips pst_skips;
  BySeverity pst_by;
  States pst_states;
  const std::uint64_t pst_want = expected(*pst_ref, pst_skips, pst_by, &pst_states);
  EXPECT_GE(pst_res.examined, doc_xls);
  EXPECT_EQ(pst_res.examined, pst_want);
  EXPECT_EQ(skips_of(pst_res), pst_skips) << differ(skips_of(pst_res), pst_skips)
                                          << differ(pst_skips, skips_of(pst_res));
  EXPECT_EQ(pst_status, "Threat scan: " + threat_findings::threat_scan_summary(pst_res));
  EXPECT_EQ(pst_status, want_status(pst_res, pst_states, pst_by));
  EXPECT_TRUE(pst_status.starts_with("Threat scan: "));
  EXPECT_FALSE(status_after_close.starts_with("Threat scan: ")) << status_after_close;

  // The loose folder: the gzip attachment goes to the content analysis
  // (its bytes are no gzip stream, so it is the analysis's own skip), the
  // PDFs to the PDF scan.
  Skips folder_skips;
  BySeverity folder_by;
  States folder_states;
  const std::uint64_t folder_want = expected(*folder_ref, folder_skips, folder_by, &folder_states);
  bool gz = false, pdf = false;
  for (const auto& a : *folder_ref) {
    const auto route = office_threat::route_attachment(a.name, a.bytes);
    if (lower(a.name).ends_with(".gz")) gz = office_threat::route_has_content(route);
    pdf = pdf || office_threat::route_has_pdf(route);
  }
  EXPECT_TRUE(gz);
  EXPECT_TRUE(pdf);
  EXPECT_EQ(folder_res.examined, folder_want);
  // Python's email package and the program's reader disagree on what some
  // of these messages attach (an unquoted name cut at its first space, a
  // base64-encoded name left undecoded, an inline picture of an attached
  // message), and every one of those is a kind no check takes. So the
  // skips a check gave are compared exactly, and of the others each the
  // peer has is there; every attachment of the scan ends in one of the
  // three states.
  auto checked = [](const Skips& k) {
    Skips out;
    for (const auto& s : k)
      if (s.second != "no check for this kind") out.insert(s);
    return out;
  };
  EXPECT_EQ(checked(skips_of(folder_res)), checked(folder_skips))
      << differ(skips_of(folder_res), folder_skips) << differ(folder_skips, skips_of(folder_res));
  std::size_t no_check = 0;
  for (const auto& k : folder_res.skips) no_check += k.reason == "no check for this kind";
  EXPECT_GE(no_check, folder_skips.size() - checked(folder_skips).size());
  EXPECT_EQ(folder_res.partly_examined, folder_states.partly);
  folder_states.unexamined = threat_findings::attachments_not_examined(folder_res);
  EXPECT_EQ(folder_status, "Threat scan: " + threat_findings::threat_scan_summary(folder_res));
  EXPECT_EQ(folder_status, want_status(folder_res, folder_states, folder_by)) << [&] {
    std::string all;
    for (const auto& k : folder_res.skips)
      all += k.message_label + " | " + std::to_string(k.node_id) + " | " + k.filename + " | " +
             (k.attachment_id ? std::to_string(*k.attachment_id) : "-") + " | " + k.reason + "\n";
    return all;
  }();
  std::string log;
  for (const auto& p : integrity::custody_segment_paths(folder_key)) log += read_all(p);
  std::size_t listed = 0;
  for (const auto& e : fs::directory_iterator(folder)) listed += e.path().extension() == ".eml";
  EXPECT_EQ(entries(log, "THREAT_SCAN_BEGIN", "attachment_emails", "scope=message-folder messages=" + std::to_string(listed)),
            1u)
      << log;
  EXPECT_EQ(entries(log, "THREAT_SCAN_COMPLETE", "attachment_emails",
                    "examined=" + std::to_string(folder_want + folder_res.headers_examined +
                                                 folder_res.bodies_examined) +
                        " partly=" + std::to_string(folder_states.partly + folder_res.bodies_partly) +
                        " unexamined=" + std::to_string(folder_states.unexamined) +
                        " findings=" + std::to_string(folder_res.findings.size()) +
                        " headers=" + std::to_string(folder_res.headers_examined) +
                        " bodies=" + std::to_string(folder_res.bodies_examined) +
                        " attachments=" + std::to_string(folder_want) +
                        " attachments_partly=" + std::to_string(folder_states.partly) +
                        " attachments_unexamined=" + std::to_string(folder_states.unexamined)),
            1u)
      << log;

  // The .msg folder: its .docx and .xlsx (ZIP packages) and its PDFs are
  // examined, as the checks make of olefile's bytes.
  Skips msg_skips;
  BySeverity msg_by;
  States msg_states;
  const std::uint64_t msg_want = expected(*msg_ref, msg_skips, msg_by, &msg_states);
  std::size_t packages = 0;
  for (const auto& a : *msg_ref) {
    const std::string n = lower(a.name);
    if (!n.ends_with(".docx") && !n.ends_with(".xlsx")) continue;
    ++packages;
    EXPECT_EQ(office_threat::route_attachment(a.name, a.bytes), office_threat::AttachmentRoute::Content) << a.name;
    EXPECT_EQ(office_threat::sniff_content_kind(a.bytes), office_threat::ContentKind::Zip) << a.name;
    EXPECT_TRUE(office_threat::analyse_attachment_bytes(a.name, a.bytes).examined) << a.name;
  }
  EXPECT_EQ(packages, 2u);
  EXPECT_GE(msg_res.examined, packages);
  EXPECT_EQ(msg_res.examined, msg_want);
  EXPECT_EQ(skips_of(msg_res), msg_skips) << differ(skips_of(msg_res), msg_skips)
                                          << differ(msg_skips, skips_of(msg_res));
  EXPECT_EQ(msg_status, "Threat scan: " + threat_findings::threat_scan_summary(msg_res));
  EXPECT_EQ(msg_status, want_status(msg_res, msg_states, msg_by));
  snap.expect_unchanged();
}
