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
#include <set>

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "src/features/threats/tests/threats_test_support.hpp"
#include "src/features/threats/tests/threats_window_support.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/evidence/message/message.hpp"
#include "src/main/tests/every_kind.hpp"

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
  main::testing::EveryKindRun run;
  if (run.cases.empty()) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const auto& cases = run.cases;
  auto& items = run.items;
  const fs::path& shots = run.shots;
  const RailClick rail{items};
  const ThreatWindowDriver win{items};
  std::vector<KindResult> results(cases.size());
  std::shared_ptr<const threat_findings::ThreatScanResults> first_scan;

  store_views::testing::WindowSteps steps;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const EvidenceCase& c = cases[k];
    steps.push_back({c.name + ": opened", run.open(c)});
    steps.push_back({c.name + ": scanned", [&, k](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       auto& s = feature(app).workspace;
                       if (!s.threat_scan_running && !s.threat_results) rail(host, wait);
                       if (s.threat_scan_running || !s.threat_results || !win.window(host) || wait < 10) return false;
                       SDL_SetWindowSize(win.window(host), 1400, 900);
                       results[k].scanned = true;
                       results[k].findings = s.threat_results->findings.size();
                       results[k].key = app.context().sha256().value_or("");
                       first_scan = s.threat_results;
                       return true;
                     }});
    // Informational findings are shown too (a sender without
    // authentication results is one), so every kind has rows to mark.
    steps.push_back({c.name + ": informational on", [&, k](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       auto& f = feature(app);
                       if (results[k].findings == 0) return true;
                       if (!f.workspace.show_informational)
                         win.click(host, "threat_show:Informational", wait, 2 + wait / 20 * 20);
                       if (wait < 6 || !f.workspace.show_informational) return false;
                       results[k].rows = f.shown.get(f.workspace).rows.size();
                       return true;
                     }});
    steps.push_back({c.name + ": first finding selected and marked",
                     [&, k](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       auto& s = feature(app).workspace;
                       if (results[k].rows == 0) return true;
                       if (wait < 6) return false;
                       win.click(host, "threat_row:0", wait, 6);
                       win.key(host, SDL_SCANCODE_SPACE, wait, 14);
                       if (wait < 24) return false;
                       results[k].marked = !s.finding_list.marks.empty() && s.selected_finding.has_value();
                       results[k].marks_before = s.finding_list.marks;
                       results[k].selected_before = s.selected_finding;
                       return true;
                     }});
    steps.push_back({c.name + ": escape closes the window", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       if (wait % 30 == 3 || wait % 30 == 5) win.key(host, SDL_SCANCODE_ESCAPE, wait % 30, 3);
                       return !feature(app).workspace.threat_window_open && wait > 8;
                     }});
    steps.push_back({c.name + ": SCAN THREATS again", [&, k](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       auto& s = feature(app).workspace;
                       if (!s.threat_window_open) rail(host, wait);
                       if (!s.threat_window_open || !win.window(host) || wait < 20) return false;
                       KindResult& r = results[k];
                       r.reopened = true;
                       r.same_scan = s.threat_results == first_scan && !s.threat_scan_running;
                       r.marks_after = s.finding_list.marks;
                       r.selected_after = s.selected_finding;
                       for (const auto& f : s.threat_results->findings)
                         if (r.marks_after.contains(threats::mark_key_of(f))) r.marked_labels.push_back(f.message_label);
                       host.save_screenshot(shots / ("threats-every-kind-" + cases[k].name + "-reopened.png"),
                                            threats::kThreatWindowKey);
                       return true;
                     }});
    steps.push_back({c.name + ": window closed", close_threats_window_step()});
  }
  ASSERT_TRUE(run.run(steps, "threats-every-kind-stuck.png"));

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

// "Name <address>" of each mailbox Python's email.utils.getaddresses reads
// from the file's From header (the address alone without a name), joined
// by ", ".
std::string python_from(const fs::path& eml) {
  return main::testing::python_output(
             "import sys, email, email.utils\n"
             "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
             "a = email.utils.getaddresses(m.get_all('From') or [])\n"
             "sys.stdout.write(', '.join(f'{n} <{d}>' if n and d else (n or d) for n, d in a))\n",
             {eml.string()})
      .value_or("(python failed)");
}

}  // namespace

// A From header with two mailboxes, and one with a bare address: the record
// an opened message gives (what the reading pane's From rows and a save
// read) and the Scan Threats window's MESSAGE CONTEXT both name every
// mailbox as Python's email package reads it, with no leading space where
// there is no display name; in a folder of loose messages and as a single
// EML.
TEST(ThreatsEveryKind, EveryFromAddressReachesTheRecordAndTheMessageContext) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  halvoren::testing::TempDir dir;
  const fs::path folder = dir.path() / "mail";
  fs::create_directories(folder);
  const std::map<std::string, std::string> froms = {
      {"two.eml", "From: Ann Example <ann@a.example>, bob@b.example\r\nSubject: Two senders\r\n"},
      {"bare.eml", "From: carol@c.example\r\nSubject: Bare sender\r\n"},
  };
  for (const auto& [name, head] : froms) {
    std::ofstream(folder / name, std::ios::binary)
        << head << "To: dave@d.example\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" << name
        << "@x.example>\r\n\r\nHello.\r\n";
  }
  std::map<std::string, std::string> want;  // subject -> Python's From
  want["Two senders"] = python_from(folder / "two.eml");
  want["Bare sender"] = python_from(folder / "bare.eml");
  ASSERT_EQ(want["Two senders"], "Ann Example <ann@a.example>, bob@b.example");
  ASSERT_EQ(want["Bare sender"], "carol@c.example");

  main::testing::EveryKindRun run({"none"});
  run.cases = {{"fixture-folder", folder, evidence::SourceKind::LooseFolder},
               {"fixture-eml", folder / "two.eml", evidence::SourceKind::SingleMessage},
               {"fixture-bare-eml", folder / "bare.eml", evidence::SourceKind::SingleMessage}};
  for (const auto& c : run.cases)
    if (fs::is_regular_file(c.path)) run.snaps.push_back(halvoren::testing::EvidenceSnapshot::take(c.path));
  auto& items = run.items;
  const RailClick rail{items};
  const ThreatWindowDriver win{items};
  std::map<std::string, std::string> record, context;  // "<case>/<subject>" -> From

  store_views::testing::WindowSteps steps;
  for (const auto& c : run.cases) {
    steps.push_back({c.name + ": opened", run.open(c)});
    steps.push_back({c.name + ": the opened records", [&, c](ui::GuiHost&, main::HalvorenApp& app, int) {
                       auto opener = app.context().source_opener();
                       auto source = opener();
                       if (!source) return false;
                       evidence::walk_opened_messages(
                           **source,
                           [&](std::size_t, const evidence::SourceRow& row, const reading_pane::MessageSource& m) {
                             record[c.name + "/" + row.subject] = reading_pane::build_opened_message(m, "").from;
                           },
                           platform::CancelFlag());
                       return true;
                     }});
    steps.push_back({c.name + ": scanned", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       auto& s = feature(app).workspace;
                       if (!s.threat_scan_running && !s.threat_results) rail(host, wait);
                       if (s.threat_scan_running || !s.threat_results || !win.window(host) || wait < 10) return false;
                       SDL_SetWindowSize(win.window(host), 1400, 900);
                       return true;
                     }});
    steps.push_back({c.name + ": informational on", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       auto& f = feature(app);
                       if (!f.workspace.show_informational)
                         win.click(host, "threat_show:Informational", wait, 2 + wait / 20 * 20);
                       return wait > 6 && f.workspace.show_informational;
                     }});
    // Each row clicked in turn; its MESSAGE CONTEXT's From as drawn.
    auto row = std::make_shared<std::size_t>(0);
    steps.push_back({c.name + ": each finding's context", [&, c, row](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       auto& f = feature(app);
                       const auto& shown = f.shown.get(f.workspace);
                       if (*row >= shown.rows.size()) return true;
                       const int at = wait % 40;
                       win.click(host, "threat_row:" + std::to_string(*row), at, 4);
                       if (at != 39 || !f.workspace.message_context) return false;
                       const auto& fi = f.workspace.threat_results->findings[shown.rows[*row]];
                       for (const auto& [subject, from] : want)
                         if (fi.message_label.find(subject) != std::string::npos && win.text(from))
                           context[c.name + "/" + subject] = from;
                       ++*row;
                       return false;
                     }});
    steps.push_back({c.name + ": window closed", close_threats_window_step()});
  }
  ASSERT_TRUE(run.run(steps, "threats-from-stuck.png"));
  for (const auto& c : run.cases)
    for (const auto& [subject, from] : want) {
      if (c.name == "fixture-eml" && subject != "Two senders") continue;
      if (c.name == "fixture-bare-eml" && subject != "Bare sender") continue;
      const std::string at = c.name + "/" + subject;
      EXPECT_EQ(record[at], from) << at;
      EXPECT_EQ(context[at], from) << at << " (the MESSAGE CONTEXT's From as drawn)";
    }
}
