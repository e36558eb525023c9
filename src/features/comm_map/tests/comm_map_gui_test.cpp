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
#include <optional>
#include <string>
#include <vector>

#include "lib/testing/chart_samples.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/comm_map/core/comm_map_state.hpp"
#include "src/features/comm_map/view/comm_map_window.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

TEST(CommMapGui, MapOfRealSamplesThroughTheProgramsOwnInput) {
  const halvoren::testing::ChartSamples samples;
  if (!samples.skip.empty()) GTEST_SKIP() << samples.skip;
  const fs::path &pst = samples.pst, &eml = samples.eml, &ost = samples.ost;
  store_views::testing::WindowTestEnv env;
  const auto timeline_open = [](main::HalvorenApp& app) { return app.registry().escape_row_open("timeline", app.state()); };

  comm_map::CommMapFeature* map = nullptr;
  std::uint64_t first_mapped = 0, walks_started = 0;
  std::string status;
  bool was_running = false;
  std::vector<std::string> clipped;

  halvoren::testing::WindowDriver d;
  d.stuck_shot = "comm-map-stuck";
  // Every walk the map runs, seen as it starts.
  d.each_frame = [&] {
    const bool running = map && comm_map::map_walk_running(*map);
    if (running && !was_running) ++walks_started;
    was_running = running;
  };
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    map = app.registry().find<comm_map::CommMapFeature>();
    // The map's own window: the first child window.
    const auto tool = [&]() -> SDL_Window* {
      const auto c = d.host().child_windows();
      return c.empty() ? nullptr : c.front();
    };
    const auto shot = [&](const std::string& name) { d.screenshot(name, comm_map::kCommMapWindowKey); };
    // Ctrl+M, until the walk ended with a graph in the map's window.
    const auto map_it = [&](const std::string& what) {
      d.chord(KMOD_LCTRL, SDL_SCANCODE_M);
      d.wait_until("Ctrl+M did not map " + what,
                   [&] { return !comm_map::map_walk_running(*map) && map->window.graph && tool(); },
                   std::chrono::seconds(300));
      d.frames(6);
      status = app.state().status_text.text();
    };
    // Every language in turn: the map window's controls inside the window.
    const auto languages = [&](const std::string& state) {
      d.each_language([&](const std::string& code) {
        int mine = 0;
        for (const auto& it : d.items()) {
          if (!it.id.starts_with("comm_map") && it.id != std::string(uicore::translate("MESSAGES MAPPED"))) continue;
          ++mine;
          if (!it.inside()) clipped.push_back(state + " " + code + ": " + it.id + " in " + it.window);
        }
        EXPECT_GT(mine, 0) << state << " " << code;
        if (code == "de" || code == "ja" || code == "ru") shot("comm-map-" + state + "-" + code);
      });
    };

    d.frames(5);
    d.open_file(pst);
    d.wait_store_open();
    map_it("the pst");
    // The tiles.
    EXPECT_EQ(map->window.graph->nodes.empty(), false);
    EXPECT_TRUE(d.drawn(uicore::translate("MESSAGES MAPPED")));
    EXPECT_TRUE(d.drawn(uicore::translate("CONTACTS SHOWN")));
    EXPECT_TRUE(d.drawn(uicore::translate("CONNECTIONS")));
    EXPECT_TRUE(status.starts_with("Comm Map: ") && status.ends_with(" messages scanned.")) << status;
    first_mapped = map->window.graph->messages_mapped;
    shot("comm-map-enron");

    // "Minimum messages": a click at three quarters of the slider's width,
    // then back to 1.
    d.wait_until("the minimum messages slider was not drawn", [&] { return d.drawn("comm_map_min_messages"); });
    const auto* slider = d.item("comm_map_min_messages");
    d.click_spot(tool(), ImVec2(slider->min.x + 0.75f * (slider->max.x - slider->min.x), (slider->min.y + slider->max.y) / 2));
    d.wait_until("the slider did not raise the minimum", [&] { return map->window.min_messages > 1; }, 60);
    shot("comm-map-filtered");
    d.click_until(tool(), "comm_map_reset_view", "Reset view did not bring the minimum back to 1",
                  [&] { return map->window.min_messages == 1; });

    // The owner node clicked: its contact panel, sorted by subject.
    d.click_spot_until(tool(), [&]() -> std::optional<ImVec2> {
      if (map->window.drawn_nodes.empty()) return std::nullopt;
      return ImVec2(map->window.drawn_nodes[0].x, map->window.drawn_nodes[0].y);
    }, "the owner node was not selected", [&] { return map->window.selected == std::size_t{0}; });
    d.frames(8);
    shot("comm-map-contact");
    d.click_until(tool(), "comm_map_sort_SUBJECT", "the contact panel was not sorted by subject",
                  [&] { return map->window.sort_column == comm_map::ContactListColumn::Subject; });
    d.frames(6);
    const auto& rows = map->window.sorted_messages;
    for (std::size_t i = 1; i < rows.size(); ++i)
      EXPECT_GE(comm_walk::lower_unicode(rows[i - 1].subject), comm_walk::lower_unicode(rows[i].subject));
    shot("comm-map-sorted");
    languages("contact");

    // A node hovered.
    d.wait_until("fewer than two nodes drawn", [&] { return map->window.drawn_nodes.size() >= 2 && tool(); });
    d.move_to(tool(), static_cast<int>(map->window.drawn_nodes[1].x), static_cast<int>(map->window.drawn_nodes[1].y));
    d.frames(10);
    shot("comm-map-hover");

    // The file opened again takes the saved walk.
    d.open_file(pst);
    d.wait_store_open();
    EXPECT_FALSE(map->window.graph) << "the old file's graph stayed";
    map_it("the pst again");
    EXPECT_TRUE(map->window.from_saved_walk);
    EXPECT_TRUE(status.starts_with("Comm Map: ") && status.ends_with(" messages from the saved walk.")) << status;
    EXPECT_EQ(map->window.graph->messages_mapped, first_mapped);
    languages("saved");

    // Rebuild reads the archive again.
    d.frames(3);
    shot("comm-map-saved-walk");
    d.click(tool(), "comm_map_rebuild");
    d.wait_until("Rebuild did not walk the archive again", [&] {
      return !comm_map::map_walk_running(*map) && map->window.graph && !map->window.from_saved_walk;
    }, std::chrono::seconds(300));
    EXPECT_EQ(map->window.graph->messages_mapped, first_mapped);
    EXPECT_TRUE(app.state().status_text.text().ends_with(" messages scanned.")) << app.state().status_text;
    d.key(SDL_SCANCODE_ESCAPE);
    d.wait_until("Escape did not close the map", [&] { return !map->window.open; }, 60);

    if (fs::exists(eml)) {
      d.open_folder(eml);
      d.wait_loose_read(20000);
      map_it("the loose folder");
      EXPECT_TRUE(status.starts_with("Comm Map: ")) << status;
      EXPECT_TRUE(status.find("messages mapped") != std::string::npos) << status;
      shot("comm-map-loose");
      // The timeline of the same folder opened beside the map: Escape closes
      // both, one at a time.
      d.chord(KMOD_LCTRL, SDL_SCANCODE_T);
      d.wait_until("Ctrl+T did not chart the loose folder", [&] {
        return timeline_open(app) && app.state().status_text.text().starts_with("Timeline: ") &&
               app.state().status_text.text().find(" plotted") != std::string::npos;
      }, std::chrono::seconds(300));
      d.frames(8);
      d.key_until(SDL_SCANCODE_ESCAPE, "Escape did not close the timeline and the map",
                  [&] { return !timeline_open(app) && !map->window.open; });
    }
    if (fs::exists(ost)) {
      d.open_file(ost);
      d.wait_store_open();
      map_it("the ost");
      shot("comm-map-ost");
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(clipped, std::vector<std::string>{});
  // The first Ctrl+M walked, the second took the saved walk (no walk
  // shows as running for it, or only for a moment), Rebuild walked again.
  EXPECT_GE(walks_started, 2u);
  samples.snap->expect_unchanged();
}
