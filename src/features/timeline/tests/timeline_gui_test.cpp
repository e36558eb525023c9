// The activity timeline through the program's own input under Xvfb, on
// real samples: a PST opened with the file dialog, Ctrl+T scans the whole
// archive, the chart grouped by day, week, month, hour and weekday (each
// grouping's bins, axis labels with their years, quiet gaps and peak rule
// against readpst's Date headers read by Python's email), a quiet gap and
// a flagged bar hovered, the window in every language, the scan in the
// custody log; Escape closes it. A loose folder of messages and an OST are
// charted the same way.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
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

// readpst's messages of a PST per grouping (tests/readpst_bins.py): for
// "day", "week", "month", "hour" and "weekday" the (key, count) pairs in
// order; none when python3 or readpst is missing.
using PeerBins = std::map<std::string, std::vector<std::pair<std::string, std::uint64_t>>>;
std::optional<PeerBins> readpst_bins(const fs::path& pst) {
  auto python = platform::system_tool_path("python3");
  if (!python || !platform::system_tool_path("readpst")) return std::nullopt;
  const fs::path script = halvoren::testing::source_dir() / "src/features/timeline/tests/readpst_bins.py";
  auto r = platform::run_process({*python, {script.string(), pst.string()}, std::nullopt, true, true,
                                  std::chrono::milliseconds(300000), {}, {}});
  if (!r || !r->success()) return std::nullopt;
  PeerBins out;
  std::istringstream in(r->stdout_text);
  for (std::string line; std::getline(in, line);) {
    const auto a = line.find('\t'), b = line.rfind('\t');
    if (a == std::string::npos || a == b) continue;
    out[line.substr(0, a)].emplace_back(line.substr(a + 1, b - a - 1), std::stoull(line.substr(b + 1)));
  }
  return out;
}

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "2000-10" as "Oct 2000".
std::string month_label(const std::string& key) {
  return std::string(kMonths[std::stoi(key.substr(5)) - 1]) + " " + key.substr(0, 4);
}

// A peer key as the chart labels its bin.
std::string chart_label(const std::string& grouping, const std::string& key) {
  return grouping == "month" ? month_label(key) : key;
}

// Days since 1970-01-01 of "YYYY-MM-DD".
std::int64_t day_number(const std::string& key) {
  std::tm t{};
  t.tm_year = std::stoi(key.substr(0, 4)) - 1900, t.tm_mon = std::stoi(key.substr(5, 2)) - 1,
  t.tm_mday = std::stoi(key.substr(8, 2)), t.tm_hour = 12;
  return static_cast<std::int64_t>(timegm(&t)) / 86400;
}

// The Monday of ISO week "YYYY-Www" as a day number: the week holding 4 January, stepped.
std::int64_t week_monday(const std::string& key) {
  const std::int64_t jan4 = day_number(key.substr(0, 4) + "-01-04");
  const std::int64_t weekday = ((jan4 % 7) + 7 + 3) % 7;  // 0 Monday
  return jan4 - weekday + 7 * (std::stoi(key.substr(6)) - 1);
}

// How many days, weeks or months lie strictly between two peer keys.
std::int64_t missing_between(const std::string& grouping, const std::string& a, const std::string& b) {
  if (grouping == "day") return day_number(b) - day_number(a) - 1;
  if (grouping == "week") return (week_monday(b) - week_monday(a)) / 7 - 1;
  const auto months = [](const std::string& k) { return std::stoi(k.substr(0, 4)) * 12 + std::stoi(k.substr(5)) - 1; };
  return months(b) - months(a) - 1;
}

// What the window showed of one grouping.
struct Shown {
  std::vector<std::pair<std::string, std::uint64_t>> bins;
  std::vector<std::size_t> flagged;
  std::vector<std::pair<std::size_t, std::int64_t>> gaps;  // after bin, missing
  std::vector<std::pair<std::size_t, std::string>> labels;  // bin, drawn text
  std::string peak_line;
};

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
  std::map<std::string, Shown> shown;
  auto group_by = [&](const char* name, timeline::TimelineGrouping g, std::string key) {
    return [&, name, g, key](ui::GuiHost& host, main::HalvorenApp&, int wait) {
      auto s = run.spot(std::string("timeline_group_") + name);
      if (!s) return false;
      click_first_child(host, s->x, s->y, wait, 2);
      if (wait < 10 || !tl->window.buckets || tl->window.buckets->grouping != g || tl->window.drawn_bars.empty())
        return false;
      Shown& out = shown[key];
      const auto& w = tl->window;
      out = {};
      for (std::size_t i = 0; i < w.buckets->bins.size(); ++i) {
        out.bins.emplace_back(w.buckets->bins[i].label, w.buckets->bins[i].count);
        if (i < w.drawn_bars.size() && w.drawn_bars[i].anomaly) out.flagged.push_back(i);
      }
      for (const auto& d : w.drawn_gaps) out.gaps.emplace_back(d.gap.after, d.gap.missing);
      for (std::size_t k = 0; k < w.drawn_labels.size() && k < w.drawn_label_bins.size(); ++k)
        out.labels.emplace_back(w.drawn_label_bins[k], w.drawn_labels[k]);
      out.peak_line = w.peak_line;
      host.save_screenshot(shots / ("timeline-enron-" + key + ".png"), timeline::kTimelineWindowKey);
      return wait > 12;
    };
  };
  steps.push_back({"grouped by day", group_by("Day", timeline::TimelineGrouping::Day, "day")});
  steps.push_back({"grouped by week", group_by("Week", timeline::TimelineGrouping::Week, "week")});
  steps.push_back({"grouped by hour", group_by("Hour of day", timeline::TimelineGrouping::HourOfDay, "hour")});
  steps.push_back({"grouped by weekday", group_by("Weekday", timeline::TimelineGrouping::Weekday, "weekday")});
  const auto peer = readpst_bins(pst);
  steps.push_back({"grouped by month", group_by("Month", timeline::TimelineGrouping::Month, "month")});
  // A quiet gap of the month axis hovered: its months and length.
  std::string gap_hover;
  steps.push_back({"a quiet gap hovered", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     const auto& gaps = tl->window.drawn_gaps;
                     if (gaps.empty()) return wait > 30;
                     const float y = tl->window.drawn_bars.empty() ? 0 : tl->window.drawn_bars[0].bottom - 20;
                     if (wait % 20 == 2 && first_child(host))
                       ui::testing::mouse_move(first_child(host), static_cast<int>((gaps[0].x0 + gaps[0].x1) / 2),
                                               static_cast<int>(y));
                     if (tl->window.hover_text.find(": no messages (") != std::string::npos) {
                       gap_hover = tl->window.hover_text;
                       host.save_screenshot(shots / "timeline-enron-quiet-gap.png", timeline::kTimelineWindowKey);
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
  ASSERT_TRUE(peer) << "readpst or python3 is missing: the bins are not compared";
  for (const std::string g : {"day", "week", "month", "hour", "weekday"}) {
    SCOPED_TRACE(g);
    const auto& want = peer->at(g);
    const Shown& got = shown[g];
    // Bins: the peer's keys and counts, no bin of a day, week or month
    // without a message.
    std::vector<std::pair<std::string, std::uint64_t>> expected;
    for (const auto& [k, n] : want) expected.emplace_back(chart_label(g, k), n);
    EXPECT_EQ(got.bins, expected);
    // The peak rule over exactly these bins: mean + 2 population stddev.
    double mean = 0, var = 0, total = 0;
    for (const auto& [k, n] : want) total += static_cast<double>(n);
    mean = total / static_cast<double>(want.size());
    for (const auto& [k, n] : want) var += (static_cast<double>(n) - mean) * (static_cast<double>(n) - mean);
    const double sd = std::sqrt(var / static_cast<double>(want.size()));
    const double threshold = mean + 2 * sd;
    EXPECT_EQ(got.peak_line, fmt::format("Unusual peak: a count above {:.2f} (mean {:.2f} + 2 stddev {:.2f}, over {} "
                                         "bins shown).",
                                         threshold, mean, sd, want.size()));
    std::vector<std::size_t> flagged;
    for (std::size_t i = 0; i < want.size(); ++i)
      if (static_cast<double>(want[i].second) > threshold) flagged.push_back(i);
    EXPECT_EQ(got.flagged, flagged);
    if (g == "hour" || g == "weekday") {
      EXPECT_TRUE(got.gaps.empty());
      continue;
    }
    // Gaps: wherever two neighbouring keys are not neighbours in time.
    std::vector<std::pair<std::size_t, std::int64_t>> gaps;
    for (std::size_t i = 1; i < want.size(); ++i)
      if (const auto m = missing_between(g, want[i - 1].first, want[i].first); m > 0) gaps.emplace_back(i - 1, m);
    EXPECT_EQ(got.gaps, gaps);
    // Labels: whole at the first and wherever the year changes, else short.
    ASSERT_FALSE(got.labels.empty());
    std::string year_before;
    for (const auto& [i, text] : got.labels) {
      ASSERT_LT(i, want.size());
      const std::string& key = want[i].first;
      const std::string year = key.substr(0, 4);
      const std::string whole = chart_label(g, key);
      const std::string short_text = g == "month" ? whole.substr(0, 3) : key.substr(5);
      EXPECT_EQ(text, year == year_before ? short_text : whole) << key;
      year_before = year;
    }
  }
  // Enron's October 2001 (18 messages) stands below the monthly threshold
  // over the ten months that hold messages.
  EXPECT_EQ(shown["month"].bins.back(), (std::pair<std::string, std::uint64_t>{"Oct 2001", 18}));
  EXPECT_TRUE(shown["month"].flagged.empty());
  // The first month gap's hover: from the month after Oct 2000 to the one
  // before the next bin.
  const auto& months = peer->at("month");
  ASSERT_GE(months.size(), 2u);
  const auto m = missing_between("month", months[0].first, months[1].first);
  ASSERT_GT(m, 0);
  const int first = std::stoi(months[0].first.substr(0, 4)) * 12 + std::stoi(months[0].first.substr(5)) + 1 - 1;
  const auto label_of = [](int slot) { return std::string(kMonths[slot % 12]) + " " + std::to_string(slot / 12); };
  const std::string span = m == 1 ? label_of(first) : label_of(first) + " – " + label_of(first + static_cast<int>(m) - 1);
  EXPECT_EQ(gap_hover, span + ": no messages (" + std::to_string(m) + (m == 1 ? " month)" : " months)"));
}
