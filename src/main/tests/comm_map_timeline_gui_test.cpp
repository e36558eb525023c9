// The communication map through the program's own input under Xvfb, on
// real samples: a PST opened with the file dialog, Ctrl+M, the walk's
// result in the window (three tiles), the "Minimum messages" slider moved,
// the owner node clicked (the contact panel opens for it), the panel sorted
// by subject, a node hovered; the file opened again takes the saved walk
// (no second walk) and Rebuild reads the archive again; Escape closes the
// window. A loose folder of messages and an OST are mapped and charted the
// same way.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <iostream>
#include <sstream>
#include <thread>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/comm_map/core/comm_map_state.hpp"
#include "src/features/comm_map/view/comm_map_window.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/features/timeline/core/timeline_state.hpp"
#include "src/features/timeline/view/timeline_window.hpp"
#include "lib/integrity/custody_log.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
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

struct Spot {
  int x = 0, y = 0;
  ImVec2 min, max;
};

}  // namespace

TEST(CommMapGui, MapOfRealSamplesThroughTheProgramsOwnInput) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path pst = *samples / "pst/npm-pst-extractor/enron.pst";
  const fs::path eml = *samples / "eml";
  const fs::path ost = *samples / "ost/aspose/SampleOstFile.ost";
  if (!fs::exists(pst)) GTEST_SKIP() << "enron.pst is not among the samples";
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);

  store_views::testing::WindowTestEnv env;
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  auto spot = [&](const std::string& id) -> std::optional<Spot> {
    for (const auto& it : items)
      if (it.id == id)
        return Spot{static_cast<int>((it.min.x + it.max.x) / 2), static_cast<int>((it.min.y + it.max.y) / 2), it.min,
                    it.max};
    return std::nullopt;
  };

  comm_map::CommMapFeature* map = nullptr;
  std::uint64_t first_mapped = 0, walks_started = 0;
  std::string status;
  bool was_running = false;

  using Step = std::function<bool(ui::GuiHost&, main::HalvorenApp&, int wait)>;
  std::vector<std::pair<std::string, Step>> steps;
  auto child = [](ui::GuiHost& host) -> SDL_Window* {
    auto c = host.child_windows();
    return c.empty() ? nullptr : c.front();
  };
  auto ctrl_key = [](ui::GuiHost& host, SDL_Scancode sc, int wait, int at, bool shift = false) {
    const Uint16 mods = KMOD_LCTRL | (shift ? KMOD_LSHIFT : 0);
    if (wait == at) ui::testing::chord_in(host.main_window(), mods, sc, true);
    if (wait == at + 2) ui::testing::chord_in(host.main_window(), mods, sc, false);
  };
  auto open_file = [&](const fs::path& p, bool folder) {
    return [&, p, folder](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      if (wait == 1) dialogs->push_answer(p);
      ctrl_key(host, SDL_SCANCODE_O, wait, 2, folder);
      if (folder && app.context().loose().pending_email_folder && wait % 40 == 10 && child(host)) {
        // "Scan how?": Recursive (all subfolders).
        ui::testing::mouse_button(child(host), 218, 129, true);
      }
      if (folder && wait % 40 == 13 && child(host)) ui::testing::mouse_button(child(host), 218, 129, false);
      const auto kind = app.context().kind();
      if (!kind || app.context().path() != p) return false;
      if (folder) return app.context().loose().folder && app.context().loose().folder->done;
      return !app.context().store().open_rx && !app.context().store().index_rx && wait > 10;
    };
  };
  // Ctrl+M; done when the walk ended with a graph.
  auto map_it = [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    map = app.registry().find<comm_map::CommMapFeature>();
    if (!map) return false;
    if (wait == 1) was_running = false;
    ctrl_key(host, SDL_SCANCODE_M, wait, 2);
    if (comm_map::map_walk_running(*map) && !was_running) {
      was_running = true;
      ++walks_started;
    }
    if (wait < 6 || comm_map::map_walk_running(*map) || !map->window.graph) return false;
    status = app.state().status_text.text();
    return wait > 12 && child(host) != nullptr;
  };
  auto click = [&](ui::GuiHost& host, int x, int y, int wait, int at) {
    if (!child(host)) return;
    if (wait == at) ui::testing::mouse_button(child(host), x, y, true);
    if (wait == at + 3) ui::testing::mouse_button(child(host), x, y, false);
  };

  // Every language in turn: the map window's controls inside the window.
  std::vector<std::string> clipped;
  auto languages = [&](std::string state) {
    return [&, state, lang = 0](ui::GuiHost& host, main::HalvorenApp&, int wait) mutable {
      if (wait == 1) lang = 0;
      if (wait % 8 == 1) uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
      if (wait % 8 == 7) {
        int mine = 0;
        for (const auto& it : items) {
          if (!it.id.starts_with("comm_map") && it.id != std::string(uicore::translate("MESSAGES MAPPED"))) continue;
          ++mine;
          if (!it.inside())
            clipped.push_back(state + " " + uicore::kLanguageCodes[lang] + ": " + it.id + " in " + it.window);
        }
        EXPECT_GT(mine, 0) << state << " " << uicore::kLanguageCodes[lang];
        const std::string code = uicore::kLanguageCodes[lang];
        if (code == "de" || code == "ja" || code == "ru")
          host.save_screenshot(shots / ("comm-map-" + state + "-" + code + ".png"), comm_map::kCommMapWindowKey);
        if (++lang > 10) {
          uicore::set_current_ui_language(0);
          return true;
        }
      }
      return false;
    };
  };

  steps.push_back({"started", [&](ui::GuiHost&, main::HalvorenApp&, int wait) { return wait > 5; }});
  steps.push_back({"pst opened", open_file(pst, false)});
  steps.push_back({"ctrl+m maps the pst", map_it});
  steps.push_back({"tiles shown", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (wait < 4) return false;
                     EXPECT_EQ(map->window.graph->nodes.empty(), false);
                     EXPECT_TRUE(spot(std::string(uicore::translate("MESSAGES MAPPED"))));
                     EXPECT_TRUE(spot(std::string(uicore::translate("CONTACTS SHOWN"))));
                     EXPECT_TRUE(spot(std::string(uicore::translate("CONNECTIONS"))));
                     EXPECT_TRUE(status.starts_with("Comm Map: ") && status.ends_with(" messages scanned.")) << status;
                     first_mapped = map->window.graph->messages_mapped;
                     if (wait == 6) host.save_screenshot(shots / "comm-map-enron.png", comm_map::kCommMapWindowKey);
                     return wait > 8;
                   }});
  steps.push_back({"minimum messages slider moved", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     auto s = spot("comm_map_min_messages");
                     if (!s) return false;
                     // A click at three quarters of the slider's width.
                     const int x = static_cast<int>(s->min.x + 0.75f * (s->max.x - s->min.x));
                     click(host, x, s->y, wait, 2);
                     if (wait == 10) host.save_screenshot(shots / "comm-map-filtered.png", comm_map::kCommMapWindowKey);
                     return wait > 12 && map->window.min_messages > 1;
                   }});
  steps.push_back({"minimum messages back to 1", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     auto s = spot("comm_map_reset_view");
                     if (!s) return false;
                     click(host, s->x, s->y, wait, 2);
                     return wait > 8 && map->window.min_messages == 1;
                   }});
  steps.push_back({"owner node clicked", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (map->window.drawn_nodes.empty()) return false;
                     const auto owner = map->window.drawn_nodes[0];
                     click(host, static_cast<int>(owner.x), static_cast<int>(owner.y), wait, 2);
                     if (wait == 12) host.save_screenshot(shots / "comm-map-contact.png", comm_map::kCommMapWindowKey);
                     return wait > 14 && map->window.selected == std::size_t{0};
                   }});
  steps.push_back({"contact panel sorted by subject", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     auto s = spot("comm_map_sort_SUBJECT");
                     if (!s) return false;
                     click(host, s->x, s->y, wait, 2);
                     if (wait < 10 || map->window.sort_column != comm_map::ContactListColumn::Subject) return false;
                     const auto& rows = map->window.sorted_messages;
                     for (std::size_t i = 1; i < rows.size(); ++i) {
                       EXPECT_GE(comm_walk::lower_unicode(rows[i - 1].subject), comm_walk::lower_unicode(rows[i].subject));
                     }
                     host.save_screenshot(shots / "comm-map-sorted.png", comm_map::kCommMapWindowKey);
                     return true;
                   }});
  steps.push_back({"contact panel in every language", languages("contact")});
  steps.push_back({"a node hovered", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     const auto& d = map->window.drawn_nodes;
                     if (d.size() < 2 || !child(host)) return false;
                     if (wait == 2) ui::testing::mouse_move(child(host), static_cast<int>(d[1].x), static_cast<int>(d[1].y));
                     if (wait == 12) host.save_screenshot(shots / "comm-map-hover.png", comm_map::kCommMapWindowKey);
                     return wait > 14;
                   }});
  steps.push_back({"pst opened again", open_file(pst, false)});
  steps.push_back({"the saved walk is taken", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) {
                       EXPECT_FALSE(map->window.graph) << "the old file's graph stayed";
                     }
                     if (!map_it(host, app, wait)) return false;
                     EXPECT_TRUE(map->window.from_saved_walk);
                     EXPECT_TRUE(status.starts_with("Comm Map: ") && status.ends_with(" messages from the saved walk."))
                         << status;
                     EXPECT_EQ(map->window.graph->messages_mapped, first_mapped);
                     return true;
                   }});
  steps.push_back({"saved walk in every language", languages("saved")});
  steps.push_back({"rebuild reads the archive again", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto s = spot("comm_map_rebuild");
                     if (wait == 4) host.save_screenshot(shots / "comm-map-saved-walk.png", comm_map::kCommMapWindowKey);
                     if (!s && wait < 6) return false;
                     if (s) click(host, s->x, s->y, wait, 6);
                     if (comm_map::map_walk_running(*map) && !was_running) {
                       was_running = true;
                       ++walks_started;
                     }
                     if (wait < 12 || comm_map::map_walk_running(*map) || !map->window.graph) return false;
                     EXPECT_FALSE(map->window.from_saved_walk);
                     EXPECT_EQ(map->window.graph->messages_mapped, first_mapped);
                     EXPECT_TRUE(app.state().status_text.text().ends_with(" messages scanned.")) << app.state().status_text;
                     return true;
                   }});
  steps.push_back({"escape closes the map", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (wait == 2) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, true);
                     if (wait == 4) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, false);
                     return wait > 6 && !map->window.open;
                   }});
  // ---- the activity timeline of the same file ----
  timeline::TimelineFeature* tl = nullptr;
  std::string scope_line;
  steps.push_back({"ctrl+t scans the whole archive", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     tl = app.registry().find<timeline::TimelineFeature>();
                     if (!tl) return false;
                     ctrl_key(host, SDL_SCANCODE_T, wait, 2);
                     if (wait < 6 || timeline::scan_running(*tl) || !tl->window.archive_timestamps) return false;
                     scope_line = timeline::frame_scope(tl->window, {}, std::nullopt).line;
                     return wait > 12 && child(host) != nullptr && !tl->window.drawn_bars.empty();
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
      auto s = spot(std::string("timeline_group_") + name);
      if (!s) return false;
      click(host, s->x, s->y, wait, 2);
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
                     if (wait % 20 == 2 && child(host))
                       ui::testing::mouse_move(child(host), static_cast<int>((bar.x0 + bar.x1) / 2),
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
                     if (wait % 20 == 2 && child(host))
                       ui::testing::mouse_move(child(host), static_cast<int>((flagged->x0 + flagged->x1) / 2),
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
    steps.push_back({"loose folder opened", open_file(eml, true)});
    steps.push_back({"ctrl+m maps the loose folder", map_it});
    steps.push_back({"loose map shown", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                       if (wait == 1) {
                         EXPECT_TRUE(status.starts_with("Comm Map: ")) << status;
                         EXPECT_TRUE(status.find("messages mapped") != std::string::npos) << status;
                       }
                       if (wait == 6) host.save_screenshot(shots / "comm-map-loose.png", comm_map::kCommMapWindowKey);
                       return wait > 8;
                     }});
    steps.push_back({"ctrl+t charts the loose folder", timeline_of("loose", true)});
    steps.push_back({"escape closes the timeline and the map", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                       if (wait % 10 == 2) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, true);
                       if (wait % 10 == 4) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, false);
                       return wait % 10 == 9 && !tl->window.open && !map->window.open;
                     }});
  }
  if (fs::exists(ost)) {
    steps.push_back({"ost opened", open_file(ost, false)});
    steps.push_back({"ctrl+m maps the ost", map_it});
    steps.push_back({"ost map shown", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                       if (wait == 6) host.save_screenshot(shots / "comm-map-ost.png", comm_map::kCommMapWindowKey);
                       return wait > 8;
                     }});
    steps.push_back({"ctrl+t charts the ost", timeline_of("ost", false)});
  }

  std::size_t at = 0;
  int wait = 0;
  std::vector<std::string> done;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (frame > 60000 || at >= steps.size()) return false;
    if (owned) app.set_file_dialogs(std::move(owned));
    ++wait;
    if (steps[at].second(host, app, wait)) {
      done.push_back(steps[at].first);
      ++at;
      wait = 0;
    } else if (wait > 8000) {
      ADD_FAILURE() << "stuck at \"" << steps[at].first << "\": status \"" << app.state().status_text << "\", error \""
                    << app.state().error_text << "\"";
      host.save_screenshot(shots / "comm-map-stuck.png");
      return false;
    }
    items.clear();
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  ui::set_item_record(nullptr);
  std::vector<std::string> expected;
  for (auto& s : steps) expected.push_back(s.first);
  EXPECT_EQ(done, expected);
  EXPECT_EQ(clipped, std::vector<std::string>{});
  // The first Ctrl+M walked, the second took the saved walk (no walk
  // shows as running for it, or only for a moment), Rebuild walked again.
  EXPECT_GE(walks_started, 2u);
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
  snap.expect_unchanged();
}
