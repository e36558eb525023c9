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
  const fs::path shots = halvoren::testing::artifacts_dir();
  const fs::path pdf_path = env.dir() / "out" / "marked-threats.pdf";
  fs::create_directories(pdf_path.parent_path());
  platform::set_detached_launcher([](const fs::path&, const std::vector<std::string>&)
                                      -> std::expected<void, platform::ProcessError> { return {}; });

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  const RailClick rail{items};
  const ThreatWindowDriver win{items};
  auto report = [](main::HalvorenApp& app) -> feature_links::ReportLinks& {
    return *app.registry().find<feature_links::ReportLinks>();
  };
  auto click_report = [&](ui::GuiHost& host, const std::string& id, int wait, int at) {
    SDL_Window* w = ui::testing::child_titled(host, uicore::translate("Halvoren · Generate Forensic Report"));
    if (!w) return;
    for (const auto& it : items)
      if (it.id == id && it.window.starts_with("##child_root") && (wait == at || wait == at + 2))
        ui::testing::mouse_button(w, static_cast<int>((it.min.x + it.max.x) / 2),
                                  static_cast<int>((it.min.y + it.max.y) / 2), wait == at);
  };
  std::string key;
  std::shared_ptr<const threat_findings::ThreatScanResults> results;
  std::set<threats::FindingMarkKey> marked;
  std::size_t gathered = 0;

  store_views::testing::WindowSteps steps;
  steps.push_back({"store opened with ctrl+o", open_store_step(dialogs, pst, key)});
  steps.push_back({"the scan's findings listed", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& s = feature(app).workspace;
                     if (!s.threat_scan_running && !s.threat_results) rail(host, wait);
                     if (s.threat_scan_running || !s.threat_results || !win.window(host) || !win.drawn("threat_row:2"))
                       return false;
                     results = s.threat_results;
                     return true;
                   }});
  steps.push_back({"ctrl+click marks the first row", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     win.click(host, "threat_row:0", wait, 4, KMOD_LCTRL);
                     return wait > 10 && feature(app).workspace.finding_list.marks.size() == 1;
                   }});
  steps.push_back({"ctrl+click marks the third row", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     win.click(host, "threat_row:2", wait, 4, KMOD_LCTRL);
                     auto& s = feature(app).workspace;
                     if (wait <= 10 || s.finding_list.marks.size() < 2) return false;
                     marked = s.finding_list.marks;
                     host.save_screenshot(shots / "threats-report-marked.png", threats::kThreatWindowKey);
                     return true;
                   }});
  steps.push_back({"the threat window closed", close_threats_window_step()});
  steps.push_back({"ctrl+r gathers the marked findings' message", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_R, true);
                     if (wait == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_R, false);
                     const auto marked_messages = report(app).marked_messages();
                     if (!marked_messages) return false;
                     gathered = *marked_messages;
                     return true;
                   }});
  steps.push_back({"generate writes the pdf", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(pdf_path);
                     if (wait == 3) host.save_screenshot(shots / "threats-report-window.png", shell::kReportWindowKey);
                     click_report(host, "report_generate", wait, 6);
                     return wait > 8 && !report(app).in_hand() &&
                            app.state().status_text.text().starts_with("Report ready");
                   }});
  const auto [done, code] = run_recorded_steps(steps, owned, items, shots / "threats-report-stuck.png", 3000);
  platform::set_detached_launcher({});
  EXPECT_EQ(code, 0);
  ASSERT_EQ(done.size(), steps.size()) << (done.empty() ? "" : done.back());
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
