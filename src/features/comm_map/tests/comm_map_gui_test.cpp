// The communication map through the program's own input under Xvfb, on
// real samples: a PST opened with the file dialog, Ctrl+M, the walk's
// result in the window (three tiles), the "Minimum messages" slider moved,
// the owner node clicked (the contact panel opens for it), the panel sorted
// by subject, a node hovered; the file opened again takes the saved walk
// (no second walk) and Rebuild reads the archive again; Escape closes the
// window. A loose folder of messages and an OST are mapped the same way,
// and Escape closes the map and the timeline opened beside it.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/comm_map/core/comm_map_state.hpp"
#include "src/features/comm_map/view/comm_map_window.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/sample_steps.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
using main::testing::click_first_child;
using main::testing::ctrl_key;
using main::testing::first_child;
namespace fs = std::filesystem;

TEST(CommMapGui, MapOfRealSamplesThroughTheProgramsOwnInput) {
  main::testing::SampleRun run;
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  const fs::path &pst = run.pst, &eml = run.eml, &ost = run.ost, &shots = run.shots;
  const auto& items = run.items;
  const auto timeline_open = [](main::HalvorenApp& app) { return app.registry().escape_row_open("timeline", app.state()); };

  comm_map::CommMapFeature* map = nullptr;
  std::uint64_t first_mapped = 0, walks_started = 0;
  std::string status;
  bool was_running = false;

  store_views::testing::WindowSteps steps;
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
    return wait > 12 && first_child(host) != nullptr;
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
  steps.push_back({"pst opened", run.open(pst, false)});
  steps.push_back({"ctrl+m maps the pst", map_it});
  steps.push_back({"tiles shown", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (wait < 4) return false;
                     EXPECT_EQ(map->window.graph->nodes.empty(), false);
                     EXPECT_TRUE(run.spot(std::string(uicore::translate("MESSAGES MAPPED"))));
                     EXPECT_TRUE(run.spot(std::string(uicore::translate("CONTACTS SHOWN"))));
                     EXPECT_TRUE(run.spot(std::string(uicore::translate("CONNECTIONS"))));
                     EXPECT_TRUE(status.starts_with("Comm Map: ") && status.ends_with(" messages scanned.")) << status;
                     first_mapped = map->window.graph->messages_mapped;
                     if (wait == 6) host.save_screenshot(shots / "comm-map-enron.png", comm_map::kCommMapWindowKey);
                     return wait > 8;
                   }});
  steps.push_back({"minimum messages slider moved", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     auto s = run.spot("comm_map_min_messages");
                     if (!s) return false;
                     // A click at three quarters of the slider's width.
                     const int x = static_cast<int>(s->min.x + 0.75f * (s->max.x - s->min.x));
                     click_first_child(host, x, s->y, wait, 2);
                     if (wait == 10) host.save_screenshot(shots / "comm-map-filtered.png", comm_map::kCommMapWindowKey);
                     return wait > 12 && map->window.min_messages > 1;
                   }});
  steps.push_back({"minimum messages back to 1", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     auto s = run.spot("comm_map_reset_view");
                     if (!s) return false;
                     click_first_child(host, s->x, s->y, wait, 2);
                     return wait > 8 && map->window.min_messages == 1;
                   }});
  steps.push_back({"owner node clicked", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (map->window.drawn_nodes.empty()) return false;
                     const auto owner = map->window.drawn_nodes[0];
                     click_first_child(host, static_cast<int>(owner.x), static_cast<int>(owner.y), wait, 2);
                     if (wait == 12) host.save_screenshot(shots / "comm-map-contact.png", comm_map::kCommMapWindowKey);
                     return wait > 14 && map->window.selected == std::size_t{0};
                   }});
  steps.push_back({"contact panel sorted by subject", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     auto s = run.spot("comm_map_sort_SUBJECT");
                     if (!s) return false;
                     click_first_child(host, s->x, s->y, wait, 2);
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
                     if (d.size() < 2 || !first_child(host)) return false;
                     if (wait == 2) ui::testing::mouse_move(first_child(host), static_cast<int>(d[1].x), static_cast<int>(d[1].y));
                     if (wait == 12) host.save_screenshot(shots / "comm-map-hover.png", comm_map::kCommMapWindowKey);
                     return wait > 14;
                   }});
  steps.push_back({"pst opened again", run.open(pst, false)});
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
                     auto s = run.spot("comm_map_rebuild");
                     if (wait == 4) host.save_screenshot(shots / "comm-map-saved-walk.png", comm_map::kCommMapWindowKey);
                     if (!s && wait < 6) return false;
                     if (s) click_first_child(host, s->x, s->y, wait, 6);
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
  if (fs::exists(eml)) {
    steps.push_back({"loose folder opened", run.open(eml, true)});
    steps.push_back({"ctrl+m maps the loose folder", map_it});
    steps.push_back({"loose map shown", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                       if (wait == 1) {
                         EXPECT_TRUE(status.starts_with("Comm Map: ")) << status;
                         EXPECT_TRUE(status.find("messages mapped") != std::string::npos) << status;
                       }
                       if (wait == 6) host.save_screenshot(shots / "comm-map-loose.png", comm_map::kCommMapWindowKey);
                       return wait > 8;
                     }});
    // The timeline of the same folder opened beside the map: Escape closes
    // both, one at a time.
    steps.push_back({"ctrl+t charts the loose folder", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       ctrl_key(host, SDL_SCANCODE_T, wait, 2);
                       return wait > 14 && timeline_open(app) &&
                              app.state().status_text.text().starts_with("Timeline: ") &&
                              app.state().status_text.text().find(" plotted") != std::string::npos;
                     }});
    steps.push_back({"escape closes the timeline and the map", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       if (wait % 10 == 2) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, true);
                       if (wait % 10 == 4) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, false);
                       return wait % 10 == 9 && !timeline_open(app) && !map->window.open;
                     }});
  }
  if (fs::exists(ost)) {
    steps.push_back({"ost opened", run.open(ost, false)});
    steps.push_back({"ctrl+m maps the ost", map_it});
    steps.push_back({"ost map shown", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                       if (wait == 6) host.save_screenshot(shots / "comm-map-ost.png", comm_map::kCommMapWindowKey);
                       return wait > 8;
                     }});
  }

  run.run(steps, "comm-map-stuck.png");
  EXPECT_EQ(clipped, std::vector<std::string>{});
  // The first Ctrl+M walked, the second took the saved walk (no walk
  // shows as running for it, or only for a moment), Rebuild walked again.
  EXPECT_GE(walks_started, 2u);
}
