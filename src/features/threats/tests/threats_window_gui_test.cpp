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
#include "lib/platform/output_guard.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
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
  const fs::path csv_path = env.dir() / "out" / "findings.csv";
  fs::create_directories(csv_path.parent_path());

  halvoren::testing::WindowDriver d;
  d.stuck_shot = "threats-window-stuck";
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
  // "Loading…" is drawn for a frame or a few while the context loads.
  bool watch_loading = false;
  d.each_frame = [&] {
    if (watch_loading && shows_text(d, "Loading\xe2\x80\xa6")) loading_seen = true;
  };

  bool steps_done = false;
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& f = feature(app);
    auto& s = f.workspace;
    // A click on a tile closes an open menu.
    const auto click_tile = [&] {
      if (auto tile = drawn_id_with(d, "threat_tile:ITEMS EXAMINED=")) click_in_threat_window(d, *tile);
    };
    // A term typed into the filter after a click on it.
    const auto type_filter = [&](const std::string& term) {
      click_in_threat_window(d, "threat_filter");
      d.frames(3);
      d.type(term, threat_window(d));
      d.wait_until("\"" + term + "\" was not typed into the filter", [&] { return s.finding_filter == term; });
    };
    key = open_store_bound(d, pst);
    // The scan opens the window and its tiles.
    run_threat_scan(d);
    window_opened_by_scan = s.threat_window_open;
    d.wait_until("the tiles were not drawn", [&] {
      return threat_window(d) &&
             d.drawn("threat_tile:CRITICAL=" + std::to_string(severity_count(*s.threat_results, 2)));
    });
    results = s.threat_results;
    const auto& r = *results;
    tiles_ok = d.drawn("threat_tile:WARNINGS=" + std::to_string(severity_count(r, 1))) &&
               d.drawn("threat_tile:INFORMATIONAL=" + std::to_string(severity_count(r, 0))) &&
               d.drawn("threat_tile:ITEMS EXAMINED=" + std::to_string(threat_findings::items_examined(r))) &&
               d.drawn("threat_tile:PARTLY EXAMINED=" + std::to_string(threat_findings::partly_examined_count(r))) &&
               d.drawn("threat_tile:NOT EXAMINED=" + std::to_string(r.skips.size()));
    coverage_ok = !r.skips.empty() &&
                  shows_text(d, std::to_string(r.skips.size()) + " items could not be examined - review coverage");
    size_threat_window(d, 1400, 900);
    d.frames(4);  // the resized window settles

    // A click selects the first row and its context loads.
    watch_loading = true;
    click_in_threat_window(d, "threat_row:0");
    d.wait_until("the first row's context did not load", [&] {
      return s.selected_finding && s.message_context && shows_text(d, "Subject");
    });
    watch_loading = false;
    const auto& shown = f.shown.get(s);
    keys_at_click = shown.keys.all();
    const auto& fi = results->findings[shown.rows[0]];
    EXPECT_EQ(*s.selected_finding, shown.rows[0]);
    want_detail = detail_lines(fi);
    for (const auto& t : want_detail)
      if (!shows_text(d, t)) missing_detail.push_back(t);
    detail_ok = missing_detail.empty();
    context_ok = shows_text(d, "From") && shows_text(d, "To") &&
                 (shows_text(d, "Body (Plain text)") || shows_text(d, "Body (HTML (rendered to text))"));
    d.screenshot("threats-window-detail", threats::kThreatWindowKey);

    // Shift+click marks the range, Ctrl+click unmarks one, Space marks the
    // cursor's row again, Ctrl+A marks every row.
    click_in_threat_window(d, "threat_row:2", KMOD_LSHIFT);
    d.frames(3);
    after_shift = s.finding_list.marks;
    click_in_threat_window(d, "threat_row:1", KMOD_LCTRL);
    d.frames(3);
    after_ctrl = s.finding_list.marks;
    key_in_threat_window(d, SDL_SCANCODE_SPACE);
    d.frames(3);
    after_space = s.finding_list.marks;
    key_in_threat_window(d, SDL_SCANCODE_A, KMOD_LCTRL);
    d.frames(3);
    after_all = s.finding_list.marks;

    // At 1400 x 900 every control fits in all eleven languages (inside the
    // scrolling list and detail only the width counts).
    size_threat_window(d, 1400, 900);
    d.frame();
    int lang = 0;
    d.each_language([&](const std::string&) {
      int seen = 0;
      for (const auto& it : d.items()) {
        if (!it.window.starts_with("##child_root")) continue;
        ++seen;
        const bool scrolled = it.window.find("threat_") != std::string::npos;
        const bool fits = scrolled ? it.min.x >= it.clip_min.x - 0.5f && it.max.x <= it.clip_max.x + 0.5f : it.inside();
        if (!fits) not_fitting.push_back(std::to_string(lang) + ": " + it.id);
      }
      if (seen < 10) not_fitting.push_back(std::to_string(lang) + ": controls not drawn");
      if (lang == 6 || lang == 7 || lang == 8)
        d.screenshot("threats-window-lang" + std::to_string(lang), threats::kThreatWindowKey);
      ++lang;
    }, 10);
    d.frames(6);

    // "pdf" typed into the filter, Informational turned on, Filename
    // picked in the sort box.
    type_filter("pdf");
    show_informational(d);
    click_in_threat_window(d, "threat_sort");
    // The box's list is first laid out at a default place: clicked once
    // it stays put.
    d.click_when_drawn([&] { return threat_window(d); }, [&] { return d.spot("threat_sort:Filename"); },
                       "Filename in the sort box");
    d.wait_until("Filename was not picked in the sort box",
                 [&] { return s.finding_sort == threats::FindingSortColumn::Filename; });
    d.frames(3);
    // The list drawn: the findings holding "pdf", by filename.
    filtered_rows = f.shown.get(s).rows;
    filtered_want = threats::filtered_threat_findings(s);
    std::stable_sort(filtered_want.begin(), filtered_want.end(), [&](std::size_t a, std::size_t b) {
      return threats::finding_sort_is_less(results->findings, threats::FindingSortColumn::Filename, true, a, b);
    });
    filtered_first_drawn = d.drawn("threat_row:0") && !d.drawn("threat_row:" + std::to_string(filtered_rows.size()));
    d.screenshot("threats-window-filtered", threats::kThreatWindowKey);

    // The filter emptied again: Ctrl+A and Backspace in it.
    click_in_threat_window(d, "threat_filter");
    d.frames(3);
    key_in_threat_window(d, SDL_SCANCODE_A, KMOD_LCTRL);
    d.frames(3);
    key_in_threat_window(d, SDL_SCANCODE_BACKSPACE);
    d.wait_until("the filter was not emptied", [&] { return s.finding_filter.empty(); });

    // The marked findings menu.
    click_in_threat_window(d, "threat_marked");
    d.frames(3);
    menu_ok = d.wait_for(
        [&] { return shows_text(d, std::to_string(s.finding_list.marks.size()) + " marked for the report"); }, 60);
    if (menu_ok) d.screenshot("threats-window-marked-menu", threats::kThreatWindowKey);

    // The evidence itself chosen as the CSV: refused, nothing written.
    click_tile();
    d.click_answering(threat_window(d), "threat_export", pst);
    d.wait_until("the export onto the evidence was not refused",
                 [&] { return app.state().status_text.text().starts_with("Threat CSV export failed: "); });
    refused_status = app.state().status_text.text();

    // Export findings.
    click_tile();
    marks_at_export = s.finding_list.marks;
    exported_rows = threats::filtered_threat_findings(s);
    d.click_answering(threat_window(d), "threat_export", csv_path);
    d.wait_until("the findings were not exported",
                 [&] { return app.state().status_text.text().starts_with("Exported "); });
    export_status = app.state().status_text.text();
    d.screenshot("threats-window-exported", threats::kThreatWindowKey);

    // A filter to keep; Escape closes the window.
    type_filter("doc");
    marks_at_close = s.finding_list.marks;
    selected_at_close = s.selected_finding;
    d.key_until(SDL_SCANCODE_ESCAPE, "Escape did not close the window", [&] { return !s.threat_window_open; }, 600, 30);

    // Reopened with the filter, toggles and sort kept.
    reopen_threat_window(d);
    d.wait_until("the reopened window was not drawn",
                 [&] { return s.threat_results && threat_window(d) && d.drawn("threat_filter"); });
    kept_after_reopen = s.finding_filter == "doc" && s.show_informational && s.show_critical && s.show_warnings &&
                        s.finding_sort == threats::FindingSortColumn::Filename;
    // The marks and the selection come back with the saved scan, and the
    // menu counts them.
    marks_after_reopen = s.finding_list.marks;
    selected_after_reopen = s.selected_finding;
    d.screenshot("threats-window-reopened", threats::kThreatWindowKey);
    // Clicked again while the menu is not drawn (a first click may only
    // bring the window forward).
    click_in_threat_window_until(d, "threat_marked", "the menu did not count the kept marks", [&] {
      return shows_text(d, std::to_string(marks_after_reopen.size()) + " marked for the report");
    }, 300, 30);
    reopened_menu_counts = true;
    d.screenshot("threats-window-reopened-marks", threats::kThreatWindowKey);

    // Scan again removes the marks and scans.
    click_tile();
    EXPECT_FALSE(s.finding_list.marks.empty());
    const auto before = s.threat_results;
    click_in_threat_window_until(d, "threat_scan_again", "Scan again did not scan",
                                 [&] { return s.threat_scan_running || s.threat_results != before; });
    d.wait_until("the second scan did not end", [&] { return !s.threat_scan_running && s.threat_results; },
                 std::chrono::seconds(600));
    scan_again_cleared = s.finding_list.marks.empty();

    // Closed and opened again: the first click into the kept filter
    // selects it, so a new term typed replaces it rather than running on
    // from its end.
    d.key_until(SDL_SCANCODE_ESCAPE, "Escape did not close the window again", [&] { return !s.threat_window_open; },
                600, 30);
    filter_before_retype = s.finding_filter;
    reopen_threat_window(d);
    d.wait_until("the reopened window was not drawn", [&] { return threat_window(d) && d.drawn("threat_filter"); });
    click_in_threat_window(d, "threat_filter");
    d.frames(3);
    d.type("the", threat_window(d));
    d.wait_for([&] { return s.finding_filter == "the"; }, 60);
    filter_after_retype = s.finding_filter;
    steps_done = true;
  }, 8000);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(steps_done) << "the steps did not all run";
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
