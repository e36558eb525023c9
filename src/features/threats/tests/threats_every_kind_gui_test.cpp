// The Scan Threats window keeps its scan on every kind of evidence: for a
// PST, an OST of the 4 KB layout, a folder of loose messages, an OLM
// archive, a single MSG and a single EML, SCAN THREATS scans, a click and
// Space mark the first finding, Escape closes the window, and SCAN THREATS
// again brings back the same scan with its marks and selection and starts
// no second scan (one THREAT_SCAN_BEGIN line in the custody log). The marked
// findings name messages the evidence holds: a store's node id is one of
// pypff's message identifiers, a loose finding's file is one of the
// evidence's own files (an OLM's member).
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>
#include <set>

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/window_driver.hpp"
#include "src/features/threats/tests/threats_test_support.hpp"
#include "src/features/threats/tests/threats_window_support.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/evidence/message/message.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/main/tests/every_kind.hpp"
#include "pst/writer/fixture.hpp"
#include "src/loose/tests/msg_builder.hpp"
#include "src/loose/tests/test_files.hpp"

using namespace halvoren;
using namespace halvoren::threats::testing;
using halvoren::main::testing::EvidenceCase;

namespace {

// pypff's identifiers of every message in the store (empty when pypff is
// not there).
std::set<std::uint32_t> pypff_message_ids(const fs::path& pst) {
  std::set<std::uint32_t> out;
  const auto text = main::testing::python_output(
      "import sys, pypff\n"
      "f = pypff.file(); f.open(sys.argv[1])\n"
      "def walk(d):\n"
      "    for i in range(d.number_of_sub_messages): print(d.get_sub_message(i).identifier)\n"
      "    for i in range(d.number_of_sub_folders): walk(d.get_sub_folder(i))\n"
      "walk(f.get_root_folder())\n",
      {pst.string()});
  std::istringstream in(text.value_or(""));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(static_cast<std::uint32_t>(std::stoul(line)));
  return out;
}

// The member names of an OLM (a ZIP), as Python's zipfile reads them.
std::set<std::string> zip_members(const fs::path& zip) {
  std::set<std::string> out;
  const auto text = main::testing::python_output(
      "import sys, zipfile\nfor n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)", {zip.string()});
  std::istringstream in(text.value_or(""));
  // Shown without the store's own folder of messages.
  const std::string store_folder = "com.microsoft.__Messages/";
  for (std::string line; std::getline(in, line);) {
    if (auto at = line.find(store_folder); at != std::string::npos) line.erase(at, store_folder.size());
    out.insert(line);
  }
  return out;
}

struct KindResult {
  bool scanned = false, reopened = false, same_scan = false, marked = false;
  std::size_t findings = 0, rows = 0;
  std::set<threats::FindingMarkKey> marks_before, marks_after;
  std::optional<std::size_t> selected_before, selected_after;
  std::string key;
  std::vector<std::string> marked_labels;  // the marked findings' messages
};

}  // namespace

TEST(ThreatsEveryKind, ReopenedScanKeepsItsMarksAndSelectionOnEveryKind) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  main::testing::EveryKindDrive run;
  if (run.cases.empty()) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const auto& cases = run.cases;
  halvoren::testing::WindowDriver& d = run.d;
  d.stuck_shot = "threats-every-kind-stuck";
  std::vector<KindResult> results(cases.size());
  std::shared_ptr<const threat_findings::ThreatScanResults> first_scan;

  bool steps_done = false;
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& f = feature(app);
    auto& s = f.workspace;
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const EvidenceCase& c = cases[k];
      KindResult& r = results[k];
      main::testing::open_case(d, c);
      d.frames(3);
      // Scanned.
      run_threat_scan(d);
      d.wait_until(c.name + ": the Scan Threats window was not there", [&] { return threat_window(d) != nullptr; });
      d.frames(3);
      size_threat_window(d, 1400, 900);
      r.scanned = true;
      r.findings = s.threat_results->findings.size();
      r.key = app.context().sha256().value_or("");
      first_scan = s.threat_results;
      // Informational findings are shown too (a sender without
      // authentication results is one), so every kind has rows to mark.
      if (r.findings) {
        show_informational(d);
        d.frames(3);
        r.rows = f.shown.get(s).rows.size();
      }
      // The first finding selected and marked.
      if (r.rows) {
        d.frames(3);
        click_in_threat_window(d, "threat_row:0");
        d.frames(5);
        key_in_threat_window(d, SDL_SCANCODE_SPACE);
        d.wait_for([&] { return !s.finding_list.marks.empty() && s.selected_finding.has_value(); }, 30);
        r.marked = !s.finding_list.marks.empty() && s.selected_finding.has_value();
        r.marks_before = s.finding_list.marks;
        r.selected_before = s.selected_finding;
      }
      // Escape closes the window.
      escape_threat_window(d);
      d.frames(3);
      // SCAN THREATS again: the same scan, no new one.
      reopen_threat_window(d);
      d.frames(20);
      r.reopened = true;
      r.same_scan = s.threat_results == first_scan && !s.threat_scan_running;
      r.marks_after = s.finding_list.marks;
      r.selected_after = s.selected_finding;
      for (const auto& fi : s.threat_results->findings)
        if (r.marks_after.contains(threats::mark_key_of(fi))) r.marked_labels.push_back(fi.message_label);
      d.screenshot("threats-every-kind-" + c.name + "-reopened", threats::kThreatWindowKey);
      close_threats_window(d);
    }
    steps_done = true;
  });
  EXPECT_EQ(code, 0);
  for (const auto& snap : run.snaps) snap.expect_unchanged();
  ASSERT_TRUE(steps_done) << "the steps did not all run";

  std::size_t with_marks = 0;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const EvidenceCase& c = cases[k];
    const KindResult& r = results[k];
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(r.scanned);
    EXPECT_TRUE(r.reopened);
    EXPECT_TRUE(r.same_scan) << "a new scan started on reopen";
    EXPECT_EQ(r.marks_after, r.marks_before);
    EXPECT_EQ(r.selected_after, r.selected_before);
    if (r.rows) {
      EXPECT_TRUE(r.marked);
      ++with_marks;
    }
    // One scan per evidence in its own custody log.
    std::string log;
    for (const auto& p : integrity::custody_segment_paths(r.key)) log += read_all(p);
    EXPECT_EQ(count_of(log, "\tTHREAT_SCAN_BEGIN\t"), 1u) << log;
    // The marks name what the evidence holds.
    if (c.store()) {
      const auto ids = pypff_message_ids(c.path);
      if (ids.empty()) continue;  // pypff is not installed
      for (const auto& m : r.marks_before) EXPECT_TRUE(ids.contains(m.node_id)) << m.node_id;
    } else {
      // A loose finding names its message by the evidence's own file (a
      // folder's file, an OLM's member, the single file itself).
      std::set<std::string> names;
      if (c.kind == evidence::SourceKind::OlmArchive) names = zip_members(c.path);
      else if (c.kind == evidence::SourceKind::LooseFolder)
        for (const auto& e : fs::directory_iterator(c.path)) names.insert(e.path().filename().string());
      else names.insert(c.path.filename().string());
      for (const auto& label : r.marked_labels) {
        bool found = false;
        // "<file> - <subject>": the file is the folder's or the OLM's own
        // (an OLM names the member by its path under the account).
        const std::string file = label.substr(0, label.find(" - "));
        for (const auto& n : names) found = found || (!n.empty() && (n == file || n.ends_with("/" + file)));
        EXPECT_TRUE(found) << label;
      }
    }
  }
  // At least some kinds had findings to mark: the table is not empty.
  EXPECT_GT(with_marks, 0u);
}


namespace {

// Each message's subject and its From as an independent reader takes it
// from the file's bytes: "Name <address>" of each mailbox, the address
// alone without a name, joined by ", ". For a message with a header block
// (an EML's own, an MSG's transport headers as olefile reads their stream,
// a PST message's as pypff reads them) that is Python's
// email.utils.getaddresses on the From field; an OLM stores no header, so
// its member's From address list as zipfile and the XML parser read it.
std::map<std::string, std::string> python_froms(const std::string& kind, const fs::path& file) {
  const auto text = main::testing::python_evidence_reading(
      "import json, email.utils\n"
      "out = {}\n"
      "person = lambda n, d: f'{n} <{d}>' if n and d else (n or d)\n"
      "def senders(m):\n"
      "    return ', '.join(person(n, d) for n, d in email.utils.getaddresses(m.get_all('From') or []))\n"
      "if kind == 'eml':\n"
      "    m = email.message_from_binary_file(open(path, 'rb'))\n"
      "    out[m['Subject']] = senders(m)\n"
      "elif kind == 'msg':\n"
      "    import olefile\n"
      "    o = olefile.OleFileIO(path)\n"
      "    text = lambda s: o.openstream(s).read().decode('utf-16-le')\n"
      "    out[text('__substg1.0_0037001F')] = senders(email.message_from_string(text('__substg1.0_007D001F')))\n"
      "elif kind == 'olm':\n"
      "    for r in olm_members(path):\n"
      "        e = r.find('email')\n"
      "        people = [person(a.get('OPFContactEmailAddressName'), a.get('OPFContactEmailAddressAddress'))\n"
      "                  for a in e.find('OPFMessageCopyFromAddresses')]\n"
      "        out[e.find('OPFMessageCopySubject').text] = ', '.join(people)\n"
      "elif kind == 'pst':\n"
      "    for m in pst_messages(path):\n"
      "        if m.transport_headers: out[m.subject] = senders(email.message_from_string(m.transport_headers))\n"
      "print(json.dumps(out))\n",
      kind, file);
  std::map<std::string, std::string> out;
  if (!text) return out;
  const nlohmann::json read = nlohmann::json::parse(*text);
  for (const auto& [subject, from] : read.items()) out[subject] = from.get<std::string>();
  return out;
}

// The reading pane's From row as drawn for each message of `c` (the store
// pane's header grid, a loose message's summary), by subject: a store's
// messages opened in its Inbox by their subjects, a listing's rows
// clicked one after another, a single message as shown.
std::map<std::string, std::string> pane_froms(halvoren::testing::WindowDriver& d, const EvidenceCase& c,
                                              const std::map<std::string, std::string>& messages) {
  std::map<std::string, std::string> out;
  const std::string row = std::string(c.store() ? "header_grid" : "loose_summary") + "_value:" +
                          std::string(uicore::translate("From")) + "=";
  const auto read = [&](const std::string subject) {
    d.wait_until(c.name + "/" + subject + ": the From row was not drawn", [&] { return !d.ids_starting(row).empty(); });
    d.frames(3);  // drawn with the message just shown
    if (const auto ids = d.ids_starting(row); !ids.empty()) out[subject] = ids.front().substr(row.size());
  };
  if (c.store()) {
    d.pick_folder("Inbox");
    for (const auto& [subject, from] : messages) {
      d.open_message(subject);
      read(subject);
    }
  } else if (c.listing()) {
    const loose::LooseSession& s = d.app().context().loose();
    for (const std::size_t at : std::vector<std::size_t>(s.filter.visible)) {
      const std::string rel = s.folder->entries[at].rel_path;
      d.click_until(d.main_window(), "email_row:" + rel, c.name + ": " + rel + " was not shown",
                    [&] { return s.opened && s.opened->row == at && s.opened->message && !s.opened_job; }, 6000, 30);
      read(std::string(s.opened->message->subject));  // a copy: the program may read the row again
    }
  } else {
    read(messages.begin()->first);
  }
  return out;
}

}  // namespace

// A From header with two mailboxes, and one with a bare address: the record
// an opened message gives (what a save reads), the reading pane's From row
// as drawn and the Scan Threats window's MESSAGE CONTEXT both name every
// mailbox as an independent reader takes it from the file, with no leading
// space where there is no display name; in a PST (the transport headers
// hold the From), a folder of loose messages, an OLM archive (its From
// address list), and as a single MSG (its transport headers) and a single
// EML.
TEST(ThreatsEveryKind, EveryFromAddressReachesTheRecordAndTheMessageContext) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  halvoren::testing::TempDir dir;
  const fs::path folder = dir.path() / "mail";
  fs::create_directories(folder);
  const std::string two_from = "From: Ann Example <ann@a.example>, bob@b.example\r\n",
                    bare_from = "From: carol@c.example\r\n";
  const auto rest = [](const std::string& subject, const std::string& id) {
    return "Subject: " + subject + "\r\nTo: dave@d.example\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + id +
           "@x.example>\r\n";
  };
  std::ofstream(folder / "two.eml", std::ios::binary) << two_from << rest("Two senders", "two.eml") << "\r\nHello.\r\n";
  std::ofstream(folder / "bare.eml", std::ios::binary) << bare_from << rest("Bare sender", "bare.eml") << "\r\nHello.\r\n";
  // The same two senders as an MSG's transport headers (the sender
  // properties name the first mailbox, as Outlook stores it), as an OLM
  // member's From address list and as a PST message's transport headers.
  const auto write_msg = [&](const fs::path& path, const std::string& subject, const std::string& name,
                             const std::string& address, const std::string& headers) {
    loose::test_support::MsgSpec m;
    m.root.unicode(0x0037, subject).unicode(0x001A, "IPM.Note").unicode(0x0C1F, address).unicode(0x0C1E, "SMTP")
        .unicode(0x007D, headers).unicode(0x1000, "Hello.");
    if (!name.empty()) m.root.unicode(0x0C1A, name);
    halvoren::testing::write_file_bytes(path, loose::test_support::build_msg(m));
  };
  const fs::path two_msg = dir.path() / "two.msg", bare_msg = dir.path() / "bare.msg";
  write_msg(two_msg, "Two senders", "Ann Example", "ann@a.example", two_from + rest("Two senders", "two.msg"));
  write_msg(bare_msg, "Bare sender", "", "carol@c.example", bare_from + rest("Bare sender", "bare.msg"));
  const fs::path olm = dir.path() / "senders.olm";
  const auto member = [](const std::string& subject, const std::string& from) {
    return "<?xml version=\"1.0\"?><emails><email><OPFMessageCopySubject>" + subject +
           "</OPFMessageCopySubject><OPFMessageCopyFromAddresses>" + from +
           "</OPFMessageCopyFromAddresses><OPFMessageCopyToAddresses><emailAddress "
           "OPFContactEmailAddressAddress=\"dave@d.example\"/></OPFMessageCopyToAddresses>"
           "<OPFMessageCopyBody>Hello.</OPFMessageCopyBody></email></emails>";
  };
  loose::test::write_zip(
      olm, {{"com.microsoft.__Messages/Inbox/message_1.xml",
             member("Two senders", "<emailAddress OPFContactEmailAddressName=\"Ann Example\" "
                                   "OPFContactEmailAddressAddress=\"ann@a.example\"/>"
                                   "<emailAddress OPFContactEmailAddressAddress=\"bob@b.example\"/>")},
            {"com.microsoft.__Messages/Inbox/message_2.xml",
             member("Bare sender", "<emailAddress OPFContactEmailAddressAddress=\"carol@c.example\"/>")}});
  const fs::path pst = dir.path() / "senders.pst";
  {
    writer::FixtureStore store;
    const auto inbox = store.folder("Inbox");
    writer::MessageSpec two{.subject = "Two senders", .sender_name = "Ann Example", .sender_email = "ann@a.example",
                            .display_to = "dave@d.example", .body_text = "Hello."};
    two.transport_headers = two_from + rest("Two senders", "two.pst");
    writer::MessageSpec bare{.subject = "Bare sender", .sender_email = "carol@c.example",
                             .display_to = "dave@d.example", .body_text = "Hello."};
    bare.transport_headers = bare_from + rest("Bare sender", "bare.pst");
    store.message(inbox, two);
    store.message(inbox, bare);
    store.save(pst);
  }

  main::testing::EveryKindDrive run({"none"});
  run.cases = {{"fixture-pst", pst, evidence::SourceKind::PstStore},
               {"fixture-folder", folder, evidence::SourceKind::LooseFolder},
               {"fixture-olm", olm, evidence::SourceKind::OlmArchive},
               {"fixture-msg", two_msg, evidence::SourceKind::SingleMessage},
               {"fixture-bare-msg", bare_msg, evidence::SourceKind::SingleMessage},
               {"fixture-eml", folder / "two.eml", evidence::SourceKind::SingleMessage},
               {"fixture-bare-eml", folder / "bare.eml", evidence::SourceKind::SingleMessage}};
  // Each case's messages (subject -> From) as the independent reader of its
  // kind takes them from its bytes.
  std::map<std::string, std::map<std::string, std::string>> want;
  want["fixture-pst"] = python_froms("pst", pst);
  want["fixture-folder"] = python_froms("eml", folder / "two.eml");
  want["fixture-folder"].merge(python_froms("eml", folder / "bare.eml"));
  want["fixture-olm"] = python_froms("olm", olm);
  want["fixture-msg"] = python_froms("msg", two_msg);
  want["fixture-bare-msg"] = python_froms("msg", bare_msg);
  want["fixture-eml"] = python_froms("eml", folder / "two.eml");
  want["fixture-bare-eml"] = python_froms("eml", folder / "bare.eml");
  // The independent readings read the header as written.
  const std::map<std::string, std::string> written = {{"Two senders", "Ann Example <ann@a.example>, bob@b.example"},
                                                      {"Bare sender", "carol@c.example"}};
  for (const auto& c : run.cases) {
    std::map<std::string, std::string> expected = written;
    if (c.name == "fixture-msg" || c.name == "fixture-eml") expected.erase("Bare sender");
    if (c.name.starts_with("fixture-bare")) expected.erase("Two senders");
    ASSERT_EQ(want[c.name], expected) << c.name;
  }
  for (const auto& c : run.cases)
    if (fs::is_regular_file(c.path)) run.snaps.push_back(halvoren::testing::EvidenceSnapshot::take(c.path));
  halvoren::testing::WindowDriver& d = run.d;
  d.stuck_shot = "threats-from-stuck";
  std::map<std::string, std::string> record, context, pane;  // "<case>/<subject>" -> From

  bool steps_done = false;
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& f = feature(app);
    auto& s = f.workspace;
    for (const auto& c : run.cases) {
      main::testing::open_case(d, c);
      d.frames(3);
      // The opened records.
      d.wait_until(c.name + ": the evidence's messages were not read", [&] {
        auto source = app.context().source_opener()();
        if (!source) return false;
        evidence::walk_opened_messages(
            **source,
            [&](std::size_t, const evidence::SourceRow& row, const reading_pane::MessageSource& m) {
              record[c.name + "/" + row.subject] = reading_pane::build_opened_message(m, "").from;
            },
            platform::CancelFlag());
        return true;
      });
      // The reading pane's From row of each.
      for (const auto& [subject, from] : pane_froms(d, c, want[c.name])) pane[c.name + "/" + subject] = from;
      // Scanned, Informational on.
      run_threat_scan(d);
      d.wait_until(c.name + ": the Scan Threats window was not there", [&] { return threat_window(d) != nullptr; });
      d.frames(3);
      size_threat_window(d, 1400, 900);
      show_informational(d);
      d.frames(3);
      // Each row clicked in turn; its MESSAGE CONTEXT's From as drawn.
      for (std::size_t row = 0; row < f.shown.get(s).rows.size(); ++row) {
        const std::size_t at = f.shown.get(s).rows[row];
        click_in_threat_window_until(d, "threat_row:" + std::to_string(row),
                                     c.name + ": the context of row " + std::to_string(row) + " did not load",
                                     [&] { return s.selected_finding == at && s.message_context; }, 1200, 40);
        const auto& fi = s.threat_results->findings[at];
        const auto wanted_drawn = [&] {
          for (const auto& [subject, from] : want[c.name])
            if (fi.message_label.find(subject) != std::string::npos && shows_text(d, from)) return true;
          return false;
        };
        d.wait_for(wanted_drawn, 40);
        for (const auto& [subject, from] : want[c.name])
          if (fi.message_label.find(subject) != std::string::npos && shows_text(d, from))
            context[c.name + "/" + subject] = from;
      }
      close_threats_window(d);
    }
    steps_done = true;
  });
  EXPECT_EQ(code, 0);
  for (const auto& snap : run.snaps) snap.expect_unchanged();
  ASSERT_TRUE(steps_done) << "the steps did not all run";
  for (const auto& c : run.cases)
    for (const auto& [subject, from] : want[c.name]) {
      const std::string at = c.name + "/" + subject;
      EXPECT_EQ(record[at], from) << at;
      EXPECT_EQ(pane[at], from) << at << " (the reading pane's From row as drawn)";
      EXPECT_EQ(context[at], from) << at << " (the MESSAGE CONTEXT's From as drawn)";
    }
}
