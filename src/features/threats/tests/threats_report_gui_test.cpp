// Marked threat findings reach the written report, driven by the program's
// own input under Xvfb on the writer-built sampler: SCAN THREATS, two
// findings marked with Ctrl+click, the window closed, Ctrl+R gathers the
// message that carries them and opens the report window with the marked
// scope, Generate writes the PDF. pdftotext reads the MARKED ATTACHMENT
// THREATS section back: each marked finding's severity, title, attachment
// and message, and no finding that was not marked.
#include <gtest/gtest.h>

#include <set>

#include "lib/pdf/tests/pdf_check.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "src/feature_links/report_links.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/features/threats/core/finding_list.hpp"
#include "src/features/threats/tests/threats_test_support.hpp"
#include "src/features/threats/tests/threats_window_support.hpp"
#include "src/features/threats/view/threat_window.hpp"
#include "src/main/program.hpp"
#include "src/shell/window_keys.hpp"

using namespace halvoren;
using namespace halvoren::threats::testing;

namespace {

// Text without white space (pdftotext breaks lines where the report wrapped).
std::string squeezed(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

}  // namespace

TEST(ThreatsReport, MarkedFindingsReachTheReportsThreatSection) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  if (!pdf::testing::run_tool("pdftotext", {"-v"}).ok) GTEST_SKIP() << "pdftotext is not installed";
  store_views::testing::WindowTestEnv env;
  const fs::path pst = env.dir() / "sampler.pst";
  write_window_sampler(pst, "=cmd|' /C calc'!A0.xls");
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  const fs::path pdf_path = env.dir() / "out" / "marked-threats.pdf";
  fs::create_directories(pdf_path.parent_path());
  platform::set_detached_launcher([](const fs::path&, const std::vector<std::string>&)
                                      -> std::expected<void, platform::ProcessError> { return {}; });

  std::string key;
  std::shared_ptr<const threat_findings::ThreatScanResults> results;
  std::set<threats::FindingMarkKey> marked;
  std::size_t gathered = 0;
  bool all_done = false;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "threats-report-stuck";
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& report = *app.registry().find<feature_links::ReportLinks>();
    auto& s = feature(app).workspace;
    auto threats_window = [&] { return ui::testing::child_titled(d.host(), uicore::translate("Halvoren · Scan Threats")); };
    // The store opened with Ctrl+O: its hash, index and custody log.
    d.open_file(pst);
    d.wait_until("the store did not open", [&] {
      const auto& ev = app.context().store();
      return ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx &&
             app.context().custody_bound() && app.context().path() == pst;
    });
    key = *app.context().store().source_sha256;
    // SCAN THREATS on the rail: the scan's findings listed.
    const std::string label(uicore::translate("SCAN THREATS"));
    d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
      if (s.threat_scan_running || s.threat_results) return std::nullopt;
      for (const auto& it : d.items())
        if (it.id == label && !it.window.starts_with("##child_root")) return d.centre(it);
      return std::nullopt;
    }, "SCAN THREATS did not list the scan's findings", [&] {
      return !s.threat_scan_running && s.threat_results && threats_window() && d.drawn("threat_row:2");
    }, 3000, 40);
    results = s.threat_results;
    // Ctrl+click marks the first row, then the third.
    for (const auto& [row, marks] : {std::pair<const char*, std::size_t>{"threat_row:0", 1}, {"threat_row:2", 2}}) {
      const auto at = d.spot(row);
      if (!at) d.stop(std::string(row) + " is not drawn");
      d.click_spot(threats_window(), *at, true);
      d.frames(5);
      d.wait_until(std::string("Ctrl+click did not mark ") + row,
                   [&, marks = marks] {
                     return marks == 1 ? s.finding_list.marks.size() == 1 : s.finding_list.marks.size() >= marks;
                   }, 600);
    }
    marked = s.finding_list.marks;
    d.screenshot("threats-report-marked", threats::kThreatWindowKey);
    // The threat window closed from its title bar.
    for (int tries = 0; threats_window() || s.threat_window_open; ++tries) {
      if (tries > 100) d.stop("the threat window did not close");
      if (SDL_Window* w = threats_window()) d.on_program_thread([&] { ui::testing::close_window(w); });
      d.frames(20);
    }
    // Ctrl+R gathers the marked findings' message.
    d.chord(KMOD_LCTRL, SDL_SCANCODE_R);
    d.wait_until("Ctrl+R gathered no message", [&] { return report.marked_messages().has_value(); }, 3000);
    gathered = *report.marked_messages();
    // Generate writes the PDF.
    d.dialogs().push_answer(pdf_path);
    d.frames(2);
    d.screenshot("threats-report-window", shell::kReportWindowKey);
    d.wait_until("Generate is not drawn", [&] {
      return ui::testing::child_titled(d.host(), uicore::translate("Halvoren · Generate Forensic Report")) &&
             d.item_starting("report_generate", "##child_root");
    }, 3000);
    const ImVec2 generate = d.centre(*d.item_starting("report_generate", "##child_root"));
    d.click_spot(ui::testing::child_titled(d.host(), uicore::translate("Halvoren · Generate Forensic Report")), generate);
    d.frames(3);
    d.wait_until("the report was not written", [&] {
      return !report.in_hand() && app.state().status_text.text().starts_with("Report ready");
    }, std::chrono::seconds(600));
    all_done = true;
  }, 1000000);
  platform::set_detached_launcher({});
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(all_done);
  ASSERT_TRUE(results);
  ASSERT_EQ(marked.size(), 2u);
  std::set<std::uint32_t> nodes;
  for (const auto& k : marked) nodes.insert(k.node_id);
  EXPECT_EQ(gathered, nodes.size());  // the messages that carry the marked findings

  const auto text = pdf::testing::run_tool("pdftotext", {pdf_path.string(), "-"});
  ASSERT_TRUE(text.ok) << text.out;
  const auto at = text.out.find("MARKED ATTACHMENT THREATS");
  ASSERT_NE(at, std::string::npos) << text.out;
  // The section runs from its heading to the first message's section.
  const std::string section = squeezed(text.out.substr(at));
  std::set<std::string> unmarked_titles;
  for (const auto& f : results->findings) {
    const bool is_marked = marked.contains(threats::mark_key_of(f));
    const std::string row = squeezed(std::string(threat_findings::severity_word(f.item.severity)) + " - " + f.item.title);
    if (is_marked) {
      EXPECT_NE(section.find(row), std::string::npos) << row << "\n" << text.out;
      EXPECT_NE(section.find(squeezed(f.filename + " (in: " + f.message_label + ")")), std::string::npos)
          << f.filename << "\n" << text.out;
      if (!f.item.detail.empty()) EXPECT_NE(section.find(squeezed(f.item.detail)), std::string::npos) << f.item.detail;
    } else {
      unmarked_titles.insert(row);
    }
  }
  for (const auto& f : results->findings)
    if (marked.contains(threats::mark_key_of(f)))
      unmarked_titles.erase(squeezed(std::string(threat_findings::severity_word(f.item.severity)) + " - " + f.item.title));
  for (const auto& t : unmarked_titles) EXPECT_EQ(section.find(t), std::string::npos) << t;
  snap.expect_unchanged();
}
