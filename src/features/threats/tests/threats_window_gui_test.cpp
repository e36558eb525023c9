// The Scan Threats window in the running program under Xvfb, driven by the
// program's own input. On a writer-built sampler PST: the scan opens the
// window; the five tiles and the coverage heading; a click, Shift+click,
// Ctrl+click, Space and Ctrl+A on the rows; "pdf" typed into the filter,
// Informational turned on, Filename picked in the sort box; the detail
// pane from "Loading…" to its MESSAGE CONTEXT rows; the "Marked findings"
// menu; Export findings refused onto the evidence itself, then read back
// with Python's csv module and its hash against sha256sum and the custody
// line; Escape, reopening with the marks, selection, filter, toggles and
// sort kept; "Scan again" removing the marks; closed and opened again, a
// term typed after one click into the kept filter replaces it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/output_guard.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/features/threats/core/finding_list.hpp"
#include "src/features/threats/tests/threats_test_support.hpp"
#include "src/features/threats/tests/threats_window_support.hpp"
#include "src/features/threats/view/threat_window.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
using namespace halvoren::threats::testing;
using threats::ThreatsFeature;

TEST(ThreatsWindow, SamplerListMarksFilterSortContextExportAndReopen) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  auto python = platform::system_tool_path("python3");
  if (!python) GTEST_SKIP() << "python3 is not installed";
  store_views::testing::WindowTestEnv env;
  const fs::path pst = env.dir() / "sampler.pst";
  const std::string formula_name = "=cmd|' /C calc'!A0.xls";
  write_window_sampler(pst, formula_name);
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  const fs::path shots = halvoren::testing::artifacts_dir();
  const fs::path csv_path = env.dir() / "out" / "findings.csv";
  fs::create_directories(csv_path.parent_path());

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  const RailClick rail{items};
  const ThreatWindowDriver win{items};
  std::string key, export_status, refused_status;
  bool tiles_ok = false, coverage_ok = false, loading_seen = false, context_ok = false, detail_ok = false;
  bool menu_ok = false, kept_after_reopen = false, scan_again_cleared = false, window_opened_by_scan = false;
  std::set<threats::FindingMarkKey> after_shift, after_ctrl, after_space, after_all;
  std::vector<threats::FindingMarkKey> keys_at_click;
  std::vector<std::string> want_detail, missing_detail;
  std::set<threats::FindingMarkKey> marks_at_export;
  std::vector<std::size_t> exported_rows, filtered_rows, filtered_want;
  bool filtered_first_drawn = false;
  std::shared_ptr<const threat_findings::ThreatScanResults> results;
  std::vector<std::string> not_fitting;
  std::set<threats::FindingMarkKey> marks_at_close, marks_after_reopen;
  std::optional<std::size_t> selected_at_close, selected_after_reopen;
  bool reopened_menu_counts = false;
  std::string filter_before_retype, filter_after_retype;
  int retype_from = 0;

  store_views::testing::WindowSteps steps;
  steps.push_back({"store opened with ctrl+o", open_store_step(dialogs, pst, key)});
  steps.push_back({"the scan opens the window and its tiles", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& s = feature(app).workspace;
                     if (!s.threat_scan_running && !s.threat_results) rail(host, wait);
                     if (s.threat_window_open && (s.threat_scan_running || s.threat_results)) window_opened_by_scan = true;
                     if (s.threat_scan_running || !s.threat_results || !win.window(host)) return false;
                     if (!win.drawn("threat_tile:CRITICAL=" + std::to_string(severity_count(*s.threat_results, 2))))
                       return false;
                     results = s.threat_results;
                     SDL_SetWindowSize(win.window(host), 1400, 900);
                     const auto& r = *results;
                     tiles_ok = win.drawn("threat_tile:WARNINGS=" + std::to_string(severity_count(r, 1))) &&
                                win.drawn("threat_tile:INFORMATIONAL=" + std::to_string(severity_count(r, 0))) &&
                                win.drawn("threat_tile:ITEMS EXAMINED=" + std::to_string(threat_findings::items_examined(r))) &&
                                win.drawn("threat_tile:PARTLY EXAMINED=" +
                                          std::to_string(threat_findings::partly_examined_count(r))) &&
                                win.drawn("threat_tile:NOT EXAMINED=" + std::to_string(r.skips.size()));
                     coverage_ok = !r.skips.empty() && win.text(std::to_string(r.skips.size()) +
                                                                " items could not be examined - review coverage");
                     return true;
                   }});
  steps.push_back({"a click selects the first row and its context loads",
                   [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = feature(app);
                     if (wait < 4) return false;  // the resized window settles
                     win.click(host, "threat_row:0", wait, 4);
                     if (win.text("Loading\xe2\x80\xa6")) loading_seen = true;
                     if (wait < 8 || !f.workspace.selected_finding || !f.workspace.message_context) return false;
                     if (!win.text("Subject")) return false;
                     const auto& shown = f.shown.get(f.workspace);
                     keys_at_click = shown.keys.all();
                     const auto& fi = results->findings[shown.rows[0]];
                     EXPECT_EQ(*f.workspace.selected_finding, shown.rows[0]);
                     want_detail = detail_lines(fi);
                     for (const auto& t : want_detail)
                       if (!win.text(t)) missing_detail.push_back(t);
                     detail_ok = missing_detail.empty();
                     context_ok = win.text("From") && win.text("To") &&
                                  (win.text("Body (Plain text)") || win.text("Body (HTML (rendered to text))"));
                     host.save_screenshot(shots / "threats-window-detail.png", threats::kThreatWindowKey);
                     return true;
                   }});
  steps.push_back({"shift+click marks the range", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     win.click(host, "threat_row:2", wait, 2, KMOD_LSHIFT);
                     if (wait < 8) return false;
                     after_shift = feature(app).workspace.finding_list.marks;
                     return true;
                   }});
  steps.push_back({"ctrl+click unmarks one", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     win.click(host, "threat_row:1", wait, 2, KMOD_LCTRL);
                     if (wait < 8) return false;
                     after_ctrl = feature(app).workspace.finding_list.marks;
                     return true;
                   }});
  steps.push_back({"space marks the cursor's row again", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     win.key(host, SDL_SCANCODE_SPACE, wait, 2);
                     if (wait < 8) return false;
                     after_space = feature(app).workspace.finding_list.marks;
                     return true;
                   }});
  steps.push_back({"ctrl+a marks every row", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     win.key(host, SDL_SCANCODE_A, wait, 2, KMOD_LCTRL);
                     if (wait < 8) return false;
                     after_all = feature(app).workspace.finding_list.marks;
                     return true;
                   }});
  // At 1400 x 900 every control fits in all eleven languages (inside the
  // scrolling list and detail only the width counts).
  steps.push_back({"the window fits in every language", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     SDL_Window* w = win.window(host);
                     if (!w) return false;
                     if (wait == 1) SDL_SetWindowSize(w, 1400, 900);
                     const int lang = (wait - 2) / 12;
                     if (lang >= static_cast<int>(uicore::kLanguageCount)) {
                       uicore::set_current_ui_language(0);
                       return wait > 12 * static_cast<int>(uicore::kLanguageCount) + 6;
                     }
                     if (wait >= 2 && (wait - 2) % 12 == 0)
                       uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
                     if (wait >= 2 && (wait - 2) % 12 == 10) {
                       if (lang == 6 || lang == 7 || lang == 8)
                         host.save_screenshot(shots / ("threats-window-lang" + std::to_string(lang) + ".png"),
                                              threats::kThreatWindowKey);
                       int seen = 0;
                       for (const auto& it : items) {
                         if (!it.window.starts_with("##child_root")) continue;
                         ++seen;
                         const bool scrolled = it.window.find("threat_") != std::string::npos;
                         const bool fits = scrolled ? it.min.x >= it.clip_min.x - 0.5f && it.max.x <= it.clip_max.x + 0.5f
                                                    : it.inside();
                         if (!fits) not_fitting.push_back(std::to_string(lang) + ": " + it.id);
                       }
                       if (seen < 10) not_fitting.push_back(std::to_string(lang) + ": controls not drawn");
                     }
                     return false;
                   }});
  steps.push_back({"pdf typed into the filter", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     win.click(host, "threat_filter", wait, 2);
                     if (wait == 8) ui::testing::text_in(win.window(host), "pdf");
                     return wait > 12 && feature(app).workspace.finding_filter == "pdf";
                   }});
  steps.push_back({"informational turned on", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     win.click(host, "threat_show:Informational", wait, 2);
                     return wait > 8 && feature(app).workspace.show_informational;
                   }});
  steps.push_back({"filename picked in the sort box", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     win.click(host, "threat_sort", wait, 2);
                     if (wait > 8) win.click(host, "threat_sort:Filename", wait, 10);
                     auto& f = feature(app);
                     if (wait <= 20 || f.workspace.finding_sort != threats::FindingSortColumn::Filename) return false;
                     // The list drawn: the findings holding "pdf", by filename.
                     filtered_rows = f.shown.get(f.workspace).rows;
                     filtered_want = threats::filtered_threat_findings(f.workspace);
                     std::stable_sort(filtered_want.begin(), filtered_want.end(), [&](std::size_t a, std::size_t b) {
                       return threats::finding_sort_is_less(results->findings, threats::FindingSortColumn::Filename,
                                                            true, a, b);
                     });
                     filtered_first_drawn = win.drawn("threat_row:0") && !win.drawn("threat_row:" + std::to_string(filtered_rows.size()));
                     host.save_screenshot(shots / "threats-window-filtered.png", threats::kThreatWindowKey);
                     return true;
                   }});
  steps.push_back({"the filter emptied again", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     win.click(host, "threat_filter", wait, 2);
                     win.key(host, SDL_SCANCODE_A, wait, 8, KMOD_LCTRL);
                     win.key(host, SDL_SCANCODE_BACKSPACE, wait, 14);
                     return wait > 18 && feature(app).workspace.finding_filter.empty();
                   }});
  steps.push_back({"the marked findings menu", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     win.click(host, "threat_marked", wait, 2);
                     if (wait < 8) return false;
                     const auto n = feature(app).workspace.finding_list.marks.size();
                     if (!win.text(std::to_string(n) + " marked for the report")) return wait > 60;
                     menu_ok = true;
                     host.save_screenshot(shots / "threats-window-marked-menu.png", threats::kThreatWindowKey);
                     return true;
                   }});
  // The evidence itself chosen as the CSV: refused, nothing written.
  steps.push_back({"export onto the evidence refused", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (auto tile = win.id_with("threat_tile:ITEMS EXAMINED=")) win.click(host, *tile, wait, 1);
                     if (wait == 4) dialogs->push_answer(pst);
                     win.click(host, "threat_export", wait, 6);
                     const std::string st = app.state().status_text.text();
                     if (!st.starts_with("Threat CSV export failed: ")) return false;
                     refused_status = st;
                     return true;
                   }});
  steps.push_back({"export findings", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = feature(app);
                     // A click beside the menu (on a tile) closes it.
                     if (auto tile = win.id_with("threat_tile:ITEMS EXAMINED=")) win.click(host, *tile, wait, 1);
                     if (wait == 4) dialogs->push_answer(csv_path);
                     if (wait == 5) {
                       marks_at_export = f.workspace.finding_list.marks;
                       exported_rows = threats::filtered_threat_findings(f.workspace);
                     }
                     win.click(host, "threat_export", wait, 6);
                     const std::string st = app.state().status_text.text();
                     if (!st.starts_with("Exported ")) return false;
                     export_status = st;
                     host.save_screenshot(shots / "threats-window-exported.png", threats::kThreatWindowKey);
                     return true;
                   }});
  steps.push_back({"a filter to keep", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     win.click(host, "threat_filter", wait, 2);
                     if (wait == 8) ui::testing::text_in(win.window(host), "doc");
                     return wait > 12 && feature(app).workspace.finding_filter == "doc";
                   }});
  steps.push_back({"escape closes the window", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) {
                       marks_at_close = feature(app).workspace.finding_list.marks;
                       selected_at_close = feature(app).workspace.selected_finding;
                     }
                     if (wait == 2) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, true);
                     if (wait == 4) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, false);
                     return wait > 6 && !feature(app).workspace.threat_window_open;
                   }});
  steps.push_back({"reopened with the filter, toggles and sort kept",
                   [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& s = feature(app).workspace;
                     if (!s.threat_window_open) rail(host, wait);
                     if (!s.threat_window_open || !s.threat_results || !win.window(host) ||
                         !win.drawn("threat_filter"))
                       return false;
                     kept_after_reopen = s.finding_filter == "doc" && s.show_informational && s.show_critical &&
                                         s.show_warnings && s.finding_sort == threats::FindingSortColumn::Filename;
                     // The marks and the selection come back with the saved scan,
                     // and the menu counts them.
                     marks_after_reopen = s.finding_list.marks;
                     selected_after_reopen = s.selected_finding;
                     host.save_screenshot(shots / "threats-window-reopened.png", threats::kThreatWindowKey);
                     return true;
                   }});
  steps.push_back({"the marked findings menu counts the kept marks", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     const bool shown = win.text(std::to_string(marks_after_reopen.size()) + " marked for the report");
                     // Clicked again while the menu is not drawn (a first click
                     // may only bring the window forward).
                     if (!shown) win.click(host, "threat_marked", wait, wait - wait % 30 + 4);
                     if (wait < 10) return false;
                     if (!shown) return wait > 200;
                     reopened_menu_counts = true;
                     host.save_screenshot(shots / "threats-window-reopened-marks.png", threats::kThreatWindowKey);
                     return true;
                   }});
  steps.push_back({"scan again removes the marks and scans", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& s = feature(app).workspace;
                     // A click on a tile closes the menu first.
                     if (auto tile = win.id_with("threat_tile:ITEMS EXAMINED=")) win.click(host, *tile, wait, 1);
                     if (wait < 4) return false;
                     if (wait == 4) EXPECT_FALSE(s.finding_list.marks.empty());
                     win.click(host, "threat_scan_again", wait, 6);
                     if (wait < 12) return false;
                     if (s.threat_scan_running || !s.threat_results) return false;
                     scan_again_cleared = s.finding_list.marks.empty();
                     return true;
                   }});
  // Closed and opened again: the first click into the kept filter selects
  // it, so a new term typed replaces it rather than running on from its end.
  steps.push_back({"escape closes the window again", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 2) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, true);
                     if (wait == 4) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, false);
                     filter_before_retype = feature(app).workspace.finding_filter;
                     return wait > 6 && !feature(app).workspace.threat_window_open;
                   }});
  steps.push_back({"reopened, a term typed into the kept filter", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& s = feature(app).workspace;
                     if (!s.threat_window_open) rail(host, wait);
                     if (!s.threat_window_open || !win.window(host) || !win.drawn("threat_filter")) return false;
                     if (!retype_from) retype_from = wait;
                     win.click(host, "threat_filter", wait, retype_from + 4);
                     if (wait == retype_from + 10) ui::testing::text_in(win.window(host), "the");
                     if (wait < retype_from + 16) return false;
                     filter_after_retype = s.finding_filter;
                     return true;
                   }});

  const auto [done, code] = run_recorded_steps(steps, owned, items, shots / "threats-window-stuck.png", 3000);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(done.size(), steps.size()) << (done.empty() ? "" : done.back());
  EXPECT_TRUE(window_opened_by_scan);
  EXPECT_EQ(filter_before_retype, "doc");
  EXPECT_EQ(filter_after_retype, "the");
  EXPECT_TRUE(tiles_ok);
  EXPECT_TRUE(coverage_ok);
  EXPECT_TRUE(loading_seen);
  EXPECT_TRUE(detail_ok) << ::testing::PrintToString(missing_detail);
  EXPECT_TRUE(context_ok);
  ASSERT_GE(keys_at_click.size(), 3u);
  // Shift+click from the clicked row 0 to row 2: rows 0 to 2.
  EXPECT_EQ(after_shift, (std::set<threats::FindingMarkKey>{keys_at_click[0], keys_at_click[1], keys_at_click[2]}));
  std::set<threats::FindingMarkKey> without_1{keys_at_click[0], keys_at_click[2]};
  if (keys_at_click[1] == keys_at_click[0] || keys_at_click[1] == keys_at_click[2]) without_1.erase(keys_at_click[1]);
  EXPECT_EQ(after_ctrl, without_1);
  EXPECT_EQ(after_space, after_shift);
  EXPECT_EQ(after_all, std::set<threats::FindingMarkKey>(keys_at_click.begin(), keys_at_click.end()));
  // "pdf" with Informational on, by filename: what the filter reads from
  // scratch, each row holding the text; the rows past the list not drawn.
  EXPECT_FALSE(filtered_rows.empty());
  EXPECT_EQ(filtered_rows, filtered_want);
  EXPECT_LT(filtered_rows.size(), results->findings.size());
  for (std::size_t i : filtered_rows) {
    const auto& fi = results->findings[i];
    std::string all = fi.filename + "\n" + fi.message_label + "\n" + fi.item.title + "\n" + fi.item.detail;
    for (char& c : all) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(all.find("pdf"), std::string::npos) << fi.item.title;
  }
  EXPECT_TRUE(filtered_first_drawn);
  EXPECT_TRUE(menu_ok);
  EXPECT_TRUE(not_fitting.empty()) << ::testing::PrintToString(not_fitting);
  EXPECT_TRUE(kept_after_reopen);
  EXPECT_FALSE(marks_at_close.empty());
  EXPECT_EQ(marks_after_reopen, marks_at_close);
  ASSERT_TRUE(selected_at_close.has_value());
  EXPECT_EQ(selected_after_reopen, selected_at_close);
  EXPECT_TRUE(reopened_menu_counts);
  EXPECT_TRUE(scan_again_cleared);

  // The CSV as Python's csv module reads it, against the results.
  const auto rows = python_csv_rows(*python, csv_path);
  ASSERT_TRUE(rows) << rows.error();
  const auto want = expected_csv_rows(*results, exported_rows, marks_at_export);
  EXPECT_EQ(*rows, want);
  ASSERT_FALSE(rows->empty());
  EXPECT_EQ(rows->front(), (std::vector<std::string>{"marked", "severity", "kind", "filename", "message", "location",
                                                      "detail", "flags"}));
  bool guarded = false, yes = false, not_examined = false;
  for (const auto& r : *rows) {
    guarded = guarded || (r.size() > 3 && r[3] == "'" + formula_name);
    yes = yes || r[0] == "YES";
    not_examined = not_examined || (r.size() > 1 && r[1] == "NOT EXAMINED");
  }
  EXPECT_TRUE(guarded);
  EXPECT_TRUE(yes);
  EXPECT_TRUE(not_examined);
  const std::string sha = sha256sum_of(csv_path);
  ASSERT_EQ(sha.size(), 64u);
  std::string log;
  for (const auto& p : integrity::custody_segment_paths(key)) log += read_all(p);
  std::size_t skipped = results->skips.size();
  EXPECT_EQ(entries(log, "EXPORT_THREAT_CSV", csv_path.string(),
                    "rows=" + std::to_string(exported_rows.size()) + " skipped=" + std::to_string(skipped) +
                        " sha256=" + sha),
            1u)
      << log;
  EXPECT_EQ(refused_status, std::string("Threat CSV export failed: ") + platform::kEvidenceOutputRefused);
  EXPECT_EQ(count_of(log, "\tEXPORT_THREAT_CSV\t"), 1u);  // the refused one records nothing
  EXPECT_EQ(export_status, "Exported " + std::to_string(exported_rows.size()) + " finding(s) to " + csv_path.string() +
                               " (SHA-256 " + sha + ")");
  EXPECT_EQ(count_of(log, "\tTHREAT_SCAN_BEGIN\t"), 2u);  // the first scan and Scan again
  snap.expect_unchanged();
}
