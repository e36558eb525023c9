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
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/chart_samples.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/timeline/core/timeline_state.hpp"
#include "src/features/timeline/view/timeline_window.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/run_custody/custody_session.hpp"

using namespace halvoren;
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
  const halvoren::testing::ChartSamples samples;
  if (!samples.skip.empty()) GTEST_SKIP() << samples.skip;
  const fs::path &pst = samples.pst, &eml = samples.eml, &ost = samples.ost;
  store_views::testing::WindowTestEnv env;
  const auto peer = readpst_bins(pst);
  std::vector<std::string> clipped;
  std::map<std::string, Shown> shown;
  std::string gap_hover;
  bool hovered_flagged = false;

  halvoren::testing::WindowDriver d;
  d.stuck_shot = "timeline-stuck";
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    timeline::TimelineFeature* tl = app.registry().find<timeline::TimelineFeature>();
    // The timeline's own window: the first child window.
    const auto tool = [&]() -> SDL_Window* {
      const auto c = d.host().child_windows();
      return c.empty() ? nullptr : c.front();
    };
    const auto shot = [&](const std::string& name) { d.screenshot(name, timeline::kTimelineWindowKey); };
    d.frames(5);
    d.open_file(pst);
    d.wait_store_open();

    // Ctrl+T scans the whole archive.
    d.chord(KMOD_LCTRL, SDL_SCANCODE_T);
    d.wait_until("Ctrl+T did not chart the archive", [&] {
      return !timeline::scan_running(*tl) && tl->window.archive_timestamps && tool() && !tl->window.drawn_bars.empty();
    }, std::chrono::seconds(300));
    d.frames(6);
    const std::size_t archived = tl->window.archive_timestamps->size();
    EXPECT_EQ(timeline::frame_scope(tl->window, {}, std::nullopt).line,
              "WHOLE ARCHIVE  -  " + std::to_string(archived) + " messages across all folders");
    EXPECT_EQ(app.state().status_text.text(),
              "Timeline: " + std::to_string(archived) + " message timestamps across the archive.");
    shot("timeline-enron-day");

    // Each grouping clicked: its bins, flagged bars, gaps, labels and peak line.
    const auto group_by = [&](const char* name, timeline::TimelineGrouping g, const std::string& key) {
      d.click_until(tool(), std::string("timeline_group_") + name, std::string("the grouping ") + name + " was not shown",
                    [&] {
                      return tl->window.buckets && tl->window.buckets->grouping == g && !tl->window.drawn_bars.empty();
                    });
      d.frames(3);
      Shown& out = shown[key];
      const auto& w = tl->window;
      out = {};
      for (std::size_t i = 0; i < w.buckets->bins.size(); ++i) {
        out.bins.emplace_back(w.buckets->bins[i].label, w.buckets->bins[i].count);
        if (i < w.drawn_bars.size() && w.drawn_bars[i].anomaly) out.flagged.push_back(i);
      }
      for (const auto& gap : w.drawn_gaps) out.gaps.emplace_back(gap.gap.after, gap.gap.missing);
      for (std::size_t k = 0; k < w.drawn_labels.size() && k < w.drawn_label_bins.size(); ++k)
        out.labels.emplace_back(w.drawn_label_bins[k], w.drawn_labels[k]);
      out.peak_line = w.peak_line;
      shot("timeline-enron-" + key);
    };
    group_by("Day", timeline::TimelineGrouping::Day, "day");
    group_by("Week", timeline::TimelineGrouping::Week, "week");
    group_by("Hour of day", timeline::TimelineGrouping::HourOfDay, "hour");
    group_by("Weekday", timeline::TimelineGrouping::Weekday, "weekday");
    group_by("Month", timeline::TimelineGrouping::Month, "month");

    // A quiet gap of the month axis hovered: its months and length.
    if (tl->window.drawn_gaps.empty()) {
      d.frames(30);
    } else {
      int waited = 0;
      if (d.wait_for([&] {
            const auto& gaps = tl->window.drawn_gaps;
            const float y = tl->window.drawn_bars.empty() ? 0 : tl->window.drawn_bars[0].bottom - 20;
            if (++waited % 20 == 2 && tool() && !gaps.empty())
              d.move_to(tool(), static_cast<int>((gaps[0].x0 + gaps[0].x1) / 2), static_cast<int>(y));
            return tl->window.hover_text.find(": no messages (") != std::string::npos;
          }, 200)) {
        gap_hover = tl->window.hover_text;
        shot("timeline-enron-quiet-gap");
      }
    }

    // A flagged bar hovered, in the first grouping that flags one.
    const auto flagged_bar = [&] {
      const auto& bars = tl->window.drawn_bars;
      return std::find_if(bars.begin(), bars.end(), [](const auto& b) { return b.anomaly; });
    };
    int waited = 0;
    if (d.wait_for([&] {
          if (flagged_bar() != tl->window.drawn_bars.end()) return true;
          if (++waited % 20 == 1) {
            const int next = (static_cast<int>(tl->window.grouping) + 1) % 5;
            tl->window.grouping = static_cast<timeline::TimelineGrouping>(next);
          }
          return false;
        }, 200)) {
      const auto bar = *flagged_bar();
      d.move_to(tool(), static_cast<int>((bar.x0 + bar.x1) / 2), static_cast<int>(bar.bottom - 4));
      d.frames(10);
      shot("timeline-enron-flagged");
      hovered_flagged = true;
    }

    // The timeline's controls inside its window in every language.
    d.each_language([&](const std::string& code) {
      for (const auto& it : d.items())
        if (it.id.starts_with("timeline") && !it.inside()) clipped.push_back("timeline " + code + ": " + it.id);
      if (code == "de" || code == "ja") shot("timeline-" + code);
    });

    // The scan is in the custody log; Escape closes the window.
    d.wait_until("the evidence's custody log was not bound",
                 [&] { return app.context().custody_bound() && app.context().sha256(); });
    custody::run_custody().sink().flush();
    std::string all;
    for (const auto& seg : integrity::custody_segment_paths(*app.context().sha256())) {
      std::ifstream in(seg, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    // Line layout: time, session, ACTION, user, key, path, target, detail.
    const std::string target = "\tfolders=" + std::to_string(app.context().store().folders.size()) +
                               "\tmessages=" + std::to_string(archived) + " skipped_folders=0";
    bool found = false;
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);)
      if (line.find("\tRUN_TIMELINE_ARCHIVE_SCAN\t") != std::string::npos && line.find(target) != std::string::npos)
        found = true;
    EXPECT_TRUE(found) << target;
    d.key(SDL_SCANCODE_ESCAPE);
    d.wait_until("Escape did not close the timeline", [&] { return !tl->window.open; }, 60);

    // Ctrl+T on other evidence: the old file's times go, the new one is
    // walked through its own source on the job, and the whole of it charted.
    const auto timeline_of = [&](const std::string& name, bool loose) {
      EXPECT_FALSE(tl->window.archive_timestamps && !timeline::scan_running(*tl)) << name << ": old times kept";
      d.chord(KMOD_LCTRL, SDL_SCANCODE_T);
      d.wait_until("Ctrl+T did not chart " + name, [&] {
        return !timeline::scan_running(*tl) && tl->window.archive_timestamps && !tl->window.drawn_bars.empty();
      }, std::chrono::seconds(300));
      d.frames(8);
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
      shot("timeline-" + name);
    };
    if (fs::exists(eml)) {
      d.open_folder(eml);
      d.wait_loose_read(20000);
      timeline_of("loose", true);
      d.key_until(SDL_SCANCODE_ESCAPE, "Escape did not close the timeline", [&] { return !tl->window.open; });
    }
    if (fs::exists(ost)) {
      d.open_file(ost);
      d.wait_store_open();
      timeline_of("ost", false);
    }
  });
  EXPECT_EQ(code, 0);
  samples.snap->expect_unchanged();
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
