// The Scan Threats window on real samples, driven by the program's own
// input: each archive (enron.pst, an OST, a folder of loose messages) is
// opened and scanned, Informational turned on, and every shown row walked
// with Down: each finding's WHY THIS WAS FLAGGED lines are drawn as the
// scan recorded them. The first finding's MESSAGE CONTEXT is compared with
// the message as an independent reader gives it (pffexport for a store,
// Python's email package for loose messages).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "src/bodies/html_text.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/features/threats/core/finding_list.hpp"
#include "src/features/threats/tests/threats_test_support.hpp"
#include "src/features/threats/tests/threats_window_support.hpp"
#include "src/features/threats/view/threat_window.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
using namespace halvoren::threats::testing;

namespace {

// One message as the peer reads it.
struct PeerMessage {
  std::string where;  // a store's folder name, a loose message's file name
  std::string subject;
  std::optional<std::string> body;
  std::optional<std::string> html;  // a store's HTML body
};

// A JSON string value after `"name": ` on one line of peer_context.py's
// output (null: none).
std::optional<std::string> json_field(const std::string& line, const std::string& name) {
  const std::string tag = "\"" + name + "\": ";
  auto at = line.find(tag);
  if (at == std::string::npos) return std::nullopt;
  at += tag.size();
  if (line.compare(at, 4, "null") == 0) return std::nullopt;
  if (line[at] != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = at + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    const char e = line[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = std::stoul(line.substr(i + 1, 4), nullptr, 16);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && line.compare(i + 1, 2, "\\u") == 0) {
          const std::uint32_t lo = std::stoul(line.substr(i + 3, 4), nullptr, 16);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        }
        auto put = [&](std::uint32_t v) { out += static_cast<char>(v); };
        if (cp < 0x80) put(cp);
        else if (cp < 0x800) put(0xC0 | (cp >> 6)), put(0x80 | (cp & 0x3F));
        else if (cp < 0x10000) put(0xE0 | (cp >> 12)), put(0x80 | ((cp >> 6) & 0x3F)), put(0x80 | (cp & 0x3F));
        else
          put(0xF0 | (cp >> 18)), put(0x80 | ((cp >> 12) & 0x3F)), put(0x80 | ((cp >> 6) & 0x3F)),
              put(0x80 | (cp & 0x3F));
        break;
      }
      default: out += e;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<PeerMessage>> peer_messages(const fs::path& sample) {
  auto python = platform::system_tool_path("python3");
  if (!python || (!fs::is_directory(sample) && !platform::system_tool_path("pffexport"))) return std::nullopt;
  const fs::path script = halvoren::testing::source_dir() / "src/features/threats/tests/peer_context.py";
  auto r = platform::run_process({*python, {script.string(), sample.string()}, std::nullopt, true, true,
                                  std::chrono::milliseconds(300000), {}, {}});
  if (!r || !r->success()) return std::nullopt;
  std::vector<PeerMessage> out;
  std::istringstream in(r->stdout_text);
  for (std::string line; std::getline(in, line);) {
    PeerMessage m;
    m.where = json_field(line, fs::is_directory(sample) ? "rel" : "folder").value_or("");
    m.subject = json_field(line, "subject").value_or("");
    m.body = json_field(line, "body");
    m.html = json_field(line, "html");
    out.push_back(std::move(m));
  }
  return out;
}

// What one sample's run saw.
struct SampleRun {
  std::string name;
  std::shared_ptr<const threat_findings::ThreatScanResults> results;
  std::set<std::string> titles_walked;  // titles whose detail lines were all drawn
  std::vector<std::string> missing;     // detail lines not drawn
  std::size_t rows_walked = 0, rows_shown = 0;
  threats::ContextRows context;         // the first finding's rows
  std::string first_label;
};

// The rows of `label` ("{folder} / {subject}" or "{file} - {subject}")
// the peer gives for that message: (subject, body) candidates.
std::vector<const PeerMessage*> peer_candidates(const std::vector<PeerMessage>& peer, const std::string& label,
                                                bool loose) {
  std::vector<const PeerMessage*> out;
  for (const auto& m : peer) {
    const std::string want = loose ? m.where + " - " + m.subject : m.where + " / " + m.subject;
    if (label == want || (!loose && label.ends_with("/ " + m.subject) &&
                          label.substr(0, label.size() - m.subject.size() - 3).ends_with(m.where)))
      out.push_back(&m);
  }
  return out;
}

std::string value_of(const threats::ContextRows& rows, std::string_view label) {
  for (const auto& [l, v] : rows)
    if (l == label) return v;
  return "(missing)";
}

}  // namespace

TEST(ThreatsWindow, RealSamplesDrawEveryFindingAndTheMessageBehindItAsThePeersReadIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const fs::path samples = halvoren::testing::source_dir().parent_path() / "shared" / "samples";
  const fs::path enron = samples / "pst/npm-pst-extractor/enron.pst";
  const fs::path ost = samples / "ost/npm-pst-extractor/pstextractortest@outlook.com.ost";
  const fs::path folder = samples / "eml/mikel-mail/attachment_emails";
  if (!fs::exists(enron) || !fs::exists(ost) || !fs::is_directory(folder))
    GTEST_SKIP() << "the samples are not in " << samples;
  const auto enron_peer = peer_messages(enron), ost_peer = peer_messages(ost), folder_peer = peer_messages(folder);
  if (!enron_peer || !ost_peer || !folder_peer) GTEST_SKIP() << "python3 or pffexport is not installed";
  store_views::testing::WindowTestEnv env;
  const fs::path shots = halvoren::testing::artifacts_dir();
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "threats-window-samples-stuck";
  std::vector<SampleRun> runs(3);
  runs[0].name = "enron";
  runs[1].name = "ost";
  runs[2].name = "mikel-attachments";

  bool steps_done = false;
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& f = feature(app);
    auto& s = f.workspace;
    // The open evidence scanned from the rail; the window drawn.
    const auto scan = [&](SampleRun& run) {
      run_threat_scan(d);
      d.wait_until(run.name + ": the Scan Threats window was not drawn",
                   [&] { return threat_window(d) && d.drawn("threat_filter"); });
      run.results = s.threat_results;
    };
    // The first row clicked; its context arrives.
    const auto first_context = [&](SampleRun& run) {
      click_in_threat_window(d, "threat_row:0");
      d.wait_until(run.name + ": the first finding's context did not arrive", [&] {
        return s.selected_finding && s.message_context && shows_text(d, "MESSAGE CONTEXT") &&
               !shows_text(d, "Loading\xe2\x80\xa6");
      });
      run.context = *s.message_context;
      run.first_label = run.results->findings[*s.selected_finding].message_label;
      d.screenshot("threats-window-" + run.name + "-first", threats::kThreatWindowKey);
    };
    // Down through every shown row; each row's detail lines must be drawn.
    const auto walk = [&](SampleRun& run) {
      const auto lines_drawn = [&] {
        if (!s.selected_finding) return false;
        for (const auto& t : detail_lines(run.results->findings[*s.selected_finding]))
          if (!shows_text(d, t)) return false;
        return true;
      };
      for (;;) {
        // The row's lines drawn (a frame or a few after it is selected).
        d.wait_for(lines_drawn, 30);
        run.rows_shown = f.shown.get(s).rows.size();
        const std::size_t cursor = s.finding_list.cursor.value_or(0);
        if (s.selected_finding) {
          const auto& fi = run.results->findings[*s.selected_finding];
          bool all = true;
          for (const auto& t : detail_lines(fi))
            if (!shows_text(d, t)) {
              all = false;
              if (run.missing.size() < 20) run.missing.push_back(fi.item.title + ": " + t);
            }
          if (all) run.titles_walked.insert(fi.item.title);
          ++run.rows_walked;
          if (cursor + 1 >= run.rows_shown) {
            d.screenshot("threats-window-" + run.name + "-last", threats::kThreatWindowKey);
            return;
          }
        }
        key_in_threat_window(d, SDL_SCANCODE_DOWN);
        d.wait_for([&] { return s.finding_list.cursor.value_or(0) != cursor; }, 30);
      }
    };

    open_store_bound(d, enron);
    scan(runs[0]);
    show_informational(d);
    d.frames(2);
    first_context(runs[0]);
    walk(runs[0]);
    open_store_bound(d, ost);
    scan(runs[1]);
    first_context(runs[1]);
    walk(runs[1]);
    // The examiner closes the window from its title bar before opening the
    // folder, so the folder's own question gets the pointer.
    close_threats_window(d);
    open_loose_folder_top_level(d, folder);
    scan(runs[2]);
    first_context(runs[2]);
    walk(runs[2]);
    steps_done = true;
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(steps_done) << "the steps did not all run";

  const std::vector<const std::vector<PeerMessage>*> peers{&*enron_peer, &*ost_peer, &*folder_peer};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const SampleRun& run = runs[i];
    SCOPED_TRACE(run.name);
    ASSERT_TRUE(run.results);
    EXPECT_FALSE(run.results->findings.empty());
    // Every row was walked and drew its lines; every title was shown.
    EXPECT_EQ(run.rows_walked, run.rows_shown);
    EXPECT_TRUE(run.missing.empty()) << ::testing::PrintToString(run.missing);
    std::set<std::string> titles;
    for (const auto& f : run.results->findings) titles.insert(f.item.title);
    EXPECT_EQ(run.titles_walked, titles);
    // The first finding's message as the peer reads it.
    const bool loose = i == 2;
    const auto candidates = peer_candidates(*peers[i], run.first_label, loose);
    ASSERT_FALSE(candidates.empty()) << run.first_label;
    const std::string subject = value_of(run.context, "Subject");
    bool subject_ok = false, body_ok = false;
    for (const PeerMessage* m : candidates) {
      subject_ok = subject_ok || subject == (m->subject.empty() && !loose ? "(no subject)" : m->subject);
      const std::string body = loose ? value_of(run.context, "Body excerpt") : value_of(run.context, "Body (Plain text)");
      if (loose) {
        const std::string want = m->body ? m->body->substr(0, threats::kLooseExcerptLimit) : "Plain-text body unavailable";
        body_ok = body_ok || body == want;
      } else if (m->body && body != "(missing)") {
        body_ok = body_ok || body == threats::context_body_value(*m->body);
      } else if (m->html) {
        // An HTML body: the peer's bytes through the same rendering.
        const std::string html = value_of(run.context, "Body (HTML (rendered to text))");
        body_ok = body_ok || html == threats::context_body_value(bodies::html_to_text(*m->html, 96));
      }
    }
    EXPECT_TRUE(subject_ok) << subject;
    EXPECT_TRUE(body_ok) << ::testing::PrintToString(run.context);
    // Every kind the window showed, for the record.
    std::ostringstream kinds;
    for (const auto& t : run.titles_walked) kinds << t << "\n";
    std::ofstream(shots / ("threats-window-" + run.name + "-kinds.txt")) << kinds.str();
  }
}

// Outlook.pst's findings are all of its messages' headers: the window's
// ITEMS EXAMINED counts the headers, HTML bodies and attachments the checks
// looked at (never "0" beside findings), the line under the tiles says
// which, and the custody line carries the same figures. The messages with
// transport headers and those with an HTML body are as pffexport exports
// them. "Scan again" shows its own run: a second THREAT_SCAN_COMPLETE and
// "Scan finished · {when}" to the second, the same figures again.
TEST(ThreatsWindow, ItemsExaminedCountEveryHeaderBodyAndAttachmentAndScanAgainShowsItsRun) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const fs::path pst = halvoren::testing::source_dir().parent_path() / "shared/samples/pst/aspose/Outlook.pst";
  if (!fs::exists(pst)) GTEST_SKIP() << "the sample is not at " << pst;
  auto pffexport = platform::system_tool_path("pffexport");
  if (!pffexport) GTEST_SKIP() << "pffexport is not installed";
  store_views::testing::WindowTestEnv env;
  // The peer's messages (attached ones aside): with transport headers
  // (InternetHeaders.txt), with an HTML body (Message.html).
  const fs::path peer_out = env.dir() / "peer";
  auto exported = platform::run_process({*pffexport, {"-q", "-f", "all", "-t", peer_out.string(), pst.string()}, std::nullopt,
                                         true, true, std::chrono::milliseconds(300000), {}, {}});
  ASSERT_TRUE(exported && exported->success());
  std::size_t peer_messages = 0, peer_headers = 0, peer_html = 0, peer_attachments = 0;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(peer_out.string() + ".export"))) {
    // The archive's own messages, not those attached to them; their
    // attachments are the entries of their Attachments folders.
    const std::string path = e.path().string();
    if (const auto at = path.find("/Attachments/"); at != std::string::npos) {
      peer_attachments += e.path().parent_path().filename() == "Attachments" &&
                          path.find("/Attachments/", at + 1) == std::string::npos;
      continue;
    }
    const std::string n = e.path().filename().string();
    if (n == "OutlookHeaders.txt") ++peer_messages;
    if (n == "InternetHeaders.txt" && fs::file_size(e.path()) > 0) ++peer_headers;
    if (n == "Message.html") ++peer_html;
  }
  ASSERT_GT(peer_headers, 0u);
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "threats-outlook-stuck";
  std::string key;
  std::shared_ptr<const threat_findings::ThreatScanResults> first, second;
  std::uint64_t first_at = 0;
  bool first_drawn = false, second_drawn = false;
  auto figures_drawn = [&](const threat_findings::ThreatScanResults& r, std::uint64_t at) {
    return d.drawn("threat_tile:ITEMS EXAMINED=" + std::to_string(threat_findings::items_examined(r))) &&
           shows_text(d, "Message headers: " + std::to_string(r.headers_examined) + " \xc2\xb7 HTML bodies: " +
                             std::to_string(r.bodies_examined) + " \xc2\xb7 Attachments: " + std::to_string(r.examined) +
                             " examined, " + std::to_string(r.partly_examined) + " partly examined, " +
                             std::to_string(threat_findings::attachments_not_examined(r)) + " not examined") &&
           shows_text(d, "Scan finished \xc2\xb7 " + threats::scan_finished_when(at));
  };

  bool steps_done = false;
  const int code = d.run([&] {
    auto& s = feature(d.app()).workspace;
    key = open_store_bound(d, pst);
    // The scan's figures drawn.
    run_threat_scan(d);
    d.wait_until("the scan's figures were not drawn",
                 [&] { return threat_window(d) && figures_drawn(*s.threat_results, s.saved_scan_ms); });
    first = s.threat_results;
    first_at = s.saved_scan_ms;
    first_drawn = true;
    d.screenshot("threats-outlook-items-examined", threats::kThreatWindowKey);
    // Scan again runs and shows its run.
    click_in_threat_window_until(d, "threat_scan_again", "Scan again did not scan",
                                 [&] { return s.threat_scan_running || s.threat_results != first; }, 1200, 40);
    d.wait_until("Scan again did not show its run", [&] {
      return !s.threat_scan_running && s.threat_results && s.threat_results != first &&
             figures_drawn(*s.threat_results, s.saved_scan_ms) && !s.saved_scan_restored;
    }, std::chrono::seconds(600));
    second = s.threat_results;
    second_drawn = s.saved_scan_ms >= first_at;
    d.screenshot("threats-outlook-scan-again", threats::kThreatWindowKey);
    steps_done = true;
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(steps_done) << "the steps did not all run";
  EXPECT_TRUE(first_drawn);
  EXPECT_TRUE(second_drawn);
  ASSERT_TRUE(first && second);
  // Every finding is a message's own: its headers were examined.
  EXPECT_FALSE(first->findings.empty());
  EXPECT_GE(first->headers_examined, peer_headers);
  EXPECT_LE(first->headers_examined, peer_messages);
  EXPECT_EQ(first->bodies_examined, peer_html);
  EXPECT_GT(threat_findings::items_examined(*first), 0u);
  EXPECT_EQ(second->headers_examined, first->headers_examined);
  EXPECT_EQ(second->bodies_examined, first->bodies_examined);
  EXPECT_EQ(second->examined, first->examined);
  EXPECT_EQ(second->findings.size(), first->findings.size());
  // Every attachment in one of the three states: their sum is pffexport's
  // count of the archive's attachments (34), none passed over.
  EXPECT_EQ(peer_attachments, 34u);
  EXPECT_EQ(first->examined + first->partly_examined + threat_findings::attachments_not_examined(*first),
            peer_attachments);
  EXPECT_NE(threat_findings::threat_scan_summary(*first).find(std::to_string(first->headers_examined) +
                                                               " message header(s)"),
            std::string::npos);

  std::string log;
  for (const auto& p : integrity::custody_segment_paths(key)) log += read_all(p);
  const std::string detail =
      "examined=" + std::to_string(threat_findings::items_examined(*first)) +
      " partly=" + std::to_string(threat_findings::partly_examined_count(*first)) +
      " unexamined=" + std::to_string(threat_findings::items_not_examined(*first)) +
      " findings=" + std::to_string(first->findings.size()) + " headers=" + std::to_string(first->headers_examined) +
      " bodies=" + std::to_string(first->bodies_examined) + " attachments=" + std::to_string(first->examined) +
      " attachments_partly=" + std::to_string(first->partly_examined) +
      " attachments_unexamined=" + std::to_string(threat_findings::attachments_not_examined(*first));
  EXPECT_EQ(entries(log, "THREAT_SCAN_COMPLETE", pst.string(), detail), 2u) << log;
  snap.expect_unchanged();
}
