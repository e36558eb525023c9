// The activity timeline through the program's own input under Xvfb, on
// real samples: a PST opened with the file dialog, Ctrl+T scans the whole
// archive, the chart grouped by week, weekday and month (the month counts
// are readpst's, quiet months drawn empty), a quiet month and a flagged bar
// hovered, the window in every language, the scan in the custody log;
// Escape closes it. A loose folder of messages and an OST are charted the
// same way.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/timeline/core/timeline_state.hpp"
#include "src/features/timeline/view/timeline_window.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/sample_steps.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/run_custody/custody_session.hpp"

using namespace halvoren;
using main::testing::click_first_child;
using main::testing::ctrl_key;
using main::testing::first_child;
namespace fs = std::filesystem;

namespace {

// readpst's messages of a PST per UTC month, from the first month to the
// last, quiet months as 0 ("YYYY-MM" to count; tests/readpst_months.py);
// none when python3 or readpst is missing.
std::optional<std::vector<std::pair<std::string, std::uint64_t>>> readpst_months(const fs::path& pst) {
  auto python = platform::system_tool_path("python3");
  if (!python || !platform::system_tool_path("readpst")) return std::nullopt;
  const fs::path script = halvoren::testing::source_dir() / "src/features/timeline/tests/readpst_months.py";
  auto r = platform::run_process({*python, {script.string(), pst.string()}, std::nullopt, true, true,
                                  std::chrono::milliseconds(300000), {}, {}});
  if (!r || !r->success()) return std::nullopt;
  std::vector<std::pair<std::string, std::uint64_t>> out;
  std::istringstream in(r->stdout_text);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos || line.starts_with("undated")) continue;
    out.emplace_back(line.substr(0, tab), std::stoull(line.substr(tab + 1)));
  }
  return out;
}

// "Oct 2000" as "2000-10".
std::string month_key(const std::string& label) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 0; m < 12; ++m)
    if (label.starts_with(kMonths[m]) && label.size() == 8) return label.substr(4) + "-" + (m < 9 ? "0" : "") + std::to_string(m + 1);
  return label;
}

}  // namespace

TEST(TimelineGui, TimelineOfRealSamplesThroughTheProgramsOwnInput) {
  main::testing::SampleRun run;
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  const fs::path &pst = run.pst, &eml = run.eml, &ost = run.ost, &shots = run.shots;
  const auto& items = run.items;
  std::vector<std::string> clipped;

  store_views::testing::WindowSteps steps;
  steps.push_back({"started", [&](ui::GuiHost&, main::HalvorenApp&, int wait) { return wait > 5; }});
  steps.push_back({"pst opened", run.open(pst, false)});
  timeline::TimelineFeature* tl = nullptr;
  std::string scope_line;
  steps.push_back({"ctrl+t scans the whole archive", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     tl = app.registry().find<timeline::TimelineFeature>();
                     if (!tl) return false;
                     ctrl_key(host, SDL_SCANCODE_T, wait, 2);
                     if (wait < 6 || timeline::scan_running(*tl) || !tl->window.archive_timestamps) return false;
                     scope_line = timeline::frame_scope(tl->window, {}, std::nullopt).line;
                     return wait > 12 && first_child(host) != nullptr && !tl->window.drawn_bars.empty();
                   }});
  steps.push_back({"whole archive shown", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) {
                       EXPECT_EQ(scope_line, "WHOLE ARCHIVE  -  " + std::to_string(tl->window.archive_timestamps->size()) +
                                                 " messages across all folders");
                       EXPECT_EQ(app.state().status_text.text(),
                                 "Timeline: " + std::to_string(tl->window.archive_timestamps->size()) +
                                     " message timestamps across the archive.");
                     }
                     if (wait == 4) host.save_screenshot(shots / "timeline-enron-day.png", timeline::kTimelineWindowKey);
                     return wait > 6;
                   }});
  auto group_by = [&](const char* name, timeline::TimelineGrouping g, const char* shot) {
    return [&, name, g, shot](ui::GuiHost& host, main::HalvorenApp&, int wait) {
      auto s = run.spot(std::string("timeline_group_") + name);
      if (!s) return false;
      click_first_child(host, s->x, s->y, wait, 2);
      if (wait < 10 || !tl->window.buckets || tl->window.buckets->grouping != g) return false;
      host.save_screenshot(shots / shot, timeline::kTimelineWindowKey);
      return wait > 12;
    };
  };
  steps.push_back({"grouped by week", group_by("Week", timeline::TimelineGrouping::Week, "timeline-enron-week.png")});
  steps.push_back({"grouped by weekday", group_by("Weekday", timeline::TimelineGrouping::Weekday, "timeline-enron-weekday.png")});
  // Month: every month from October 2000 to October 2001 is a slot, the
  // quiet ones empty, each label with its year; the counts are readpst's
  // Date headers month by month.
  const auto peer_months = readpst_months(pst);
  std::vector<std::pair<std::string, std::uint64_t>> month_bins;
  std::vector<std::string> month_labels;
  std::string quiet_hover;
  steps.push_back({"grouped by month", group_by("Month", timeline::TimelineGrouping::Month, "timeline-enron-month.png")});
  steps.push_back({"a quiet month hovered", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     const auto& bins = tl->window.buckets->bins;
                     if (wait == 1) {
                       month_bins.clear();
                       for (const auto& b : bins) month_bins.emplace_back(month_key(b.label), b.count);
                       month_labels = tl->window.drawn_labels;
                       EXPECT_EQ(tl->window.drawn_bars.size(), bins.size());
                     }
                     const auto quiet = std::find_if(bins.begin(), bins.end(), [](const auto& b) { return b.count == 0; });
                     if (quiet == bins.end() || tl->window.drawn_bars.size() != bins.size()) return true;
                     const auto& bar = tl->window.drawn_bars[static_cast<std::size_t>(quiet - bins.begin())];
                     if (wait % 20 == 2 && first_child(host))
                       ui::testing::mouse_move(first_child(host), static_cast<int>((bar.x0 + bar.x1) / 2),
                                               static_cast<int>(bar.bottom - 20));
                     if (tl->window.hover_text == quiet->label + "\n0") {
                       quiet_hover = tl->window.hover_text;
                       host.save_screenshot(shots / "timeline-enron-quiet-month.png", timeline::kTimelineWindowKey);
                       return true;
                     }
                     return wait > 200;
                   }});
  bool hovered_flagged = false;
  steps.push_back({"a flagged bar hovered", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     // The first grouping with a flagged bar.
                     const auto& bars = tl->window.drawn_bars;
                     auto flagged = std::find_if(bars.begin(), bars.end(), [](const auto& b) { return b.anomaly; });
                     if (flagged == bars.end()) {
                       if (wait % 20 == 1) {
                         const int next = (static_cast<int>(tl->window.grouping) + 1) % 5;
                         tl->window.grouping = static_cast<timeline::TimelineGrouping>(next);
                       }
                       return wait > 200;  // no grouping flags anything: nothing to hover
                     }
                     if (wait % 20 == 2 && first_child(host))
                       ui::testing::mouse_move(first_child(host), static_cast<int>((flagged->x0 + flagged->x1) / 2),
                                               static_cast<int>(flagged->bottom - 4));
                     if (wait % 20 == 12) {
                       host.save_screenshot(shots / "timeline-enron-flagged.png", timeline::kTimelineWindowKey);
                       hovered_flagged = true;
                       return true;
                     }
                     return false;
                   }});
  steps.push_back({"timeline in every language", [&, lang = 0](ui::GuiHost& host, main::HalvorenApp&, int wait) mutable {
                     if (wait == 1) lang = 0;
                     if (wait % 8 == 1) uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
                     if (wait % 8 == 7) {
                       for (const auto& it : items)
                         if (it.id.starts_with("timeline") && !it.inside())
                           clipped.push_back(std::string("timeline ") + uicore::kLanguageCodes[lang] + ": " + it.id);
                       const std::string code = uicore::kLanguageCodes[lang];
                       if (code == "de" || code == "ja")
                         host.save_screenshot(shots / ("timeline-" + code + ".png"), timeline::kTimelineWindowKey);
                       if (++lang > 10) {
                         uicore::set_current_ui_language(0);
                         return true;
                       }
                     }
                     return false;
                   }});
  steps.push_back({"the scan is in the custody log", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (!app.context().custody_bound() || !app.context().sha256()) return false;
                     custody::run_custody().sink().flush();
                     std::string all;
                     for (const auto& seg : integrity::custody_segment_paths(*app.context().sha256())) {
                       std::ifstream in(seg, std::ios::binary);
                       std::stringstream ss;
                       ss << in.rdbuf();
                       all += ss.str();
                     }
                     if (wait == 1) {
                       // Line layout: time, session, ACTION, user, key, path, target, detail.
                       const std::string target = "\tfolders=" + std::to_string(app.context().store().folders.size()) +
                                                  "\tmessages=" +
                                                  std::to_string(tl->window.archive_timestamps->size()) +
                                                  " skipped_folders=0";
                       bool found = false;
                       std::istringstream lines(all);
                       for (std::string line; std::getline(lines, line);)
                         if (line.find("\tRUN_TIMELINE_ARCHIVE_SCAN\t") != std::string::npos &&
                             line.find(target) != std::string::npos)
                           found = true;
                       EXPECT_TRUE(found) << target;
                     }
                     if (wait == 2) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, true);
                     if (wait == 4) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, false);
                     return wait > 6 && !tl->window.open;
                   }});
  // Ctrl+T on other evidence: the old file's times go, the new one is
  // walked through its own source on the job, and the whole of it charted.
  auto timeline_of = [&](std::string name, bool loose) {
    return [&, name, loose](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      if (wait == 1) {
        EXPECT_FALSE(tl->window.archive_timestamps && !timeline::scan_running(*tl)) << name << ": old times kept";
      }
      ctrl_key(host, SDL_SCANCODE_T, wait, 2);
      if (wait < 6 || timeline::scan_running(*tl) || !tl->window.archive_timestamps) return false;
      if (wait < 14 || tl->window.drawn_bars.empty()) return false;
      const std::size_t n = tl->window.archive_timestamps->size();
      EXPECT_GT(n, 0u) << name;
      EXPECT_EQ(timeline::frame_scope(tl->window, {}, std::nullopt).line,
                "WHOLE ARCHIVE  -  " + std::to_string(n) + " messages across all folders")
          << name;
      const std::string st = app.state().status_text.text();
      if (loose) {
        // Every dated message of the folder, as its list holds them.
        std::size_t dated = 0;
        for (const auto& e : app.context().loose().folder->entries) dated += e.parsed.date > 0;
        EXPECT_EQ(n, dated) << name;
        EXPECT_TRUE(st.starts_with("Timeline: " + std::to_string(n) + " messages plotted")) << st;
      } else {
        EXPECT_EQ(st, "Timeline: " + std::to_string(n) + " message timestamps across the archive.") << name;
      }
      host.save_screenshot(shots / ("timeline-" + name + ".png"), timeline::kTimelineWindowKey);
      return true;
    };
  };
  if (fs::exists(eml)) {
    steps.push_back({"loose folder opened", run.open(eml, true)});
    steps.push_back({"ctrl+t charts the loose folder", timeline_of("loose", true)});
    steps.push_back({"escape closes the timeline", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                       if (wait % 10 == 2) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, true);
                       if (wait % 10 == 4) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, false);
                       return wait % 10 == 9 && !tl->window.open;
                     }});
  }
  if (fs::exists(ost)) {
    steps.push_back({"ost opened", run.open(ost, false)});
    steps.push_back({"ctrl+t charts the ost", timeline_of("ost", false)});
  }

  run.run(steps, "timeline-stuck.png");
  EXPECT_EQ(clipped, std::vector<std::string>{});
  EXPECT_TRUE(hovered_flagged) << "no grouping of the archive's times flagged a bar";
  if (peer_months) {
    EXPECT_EQ(month_bins, *peer_months);
  } else {
    std::cerr << "readpst or python3 is missing: the month bins are not compared\n";
  }
  EXPECT_EQ(month_bins.size(), 13u);
  EXPECT_EQ(quiet_hover, "Nov 2000\n0");
  ASSERT_FALSE(month_labels.empty());
  for (const auto& l : month_labels) EXPECT_TRUE(l.size() == 8 && l[3] == ' ') << l;
  EXPECT_EQ(std::set<std::string>(month_labels.begin(), month_labels.end()).size(), month_labels.size());
}
