// The display time zone through the program's own input: a named zone
// picked in the About window changes the dates the message list shows, and
// the next start keeps it.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/settings.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/about/register.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

const ui::RecordedItem* find_item(const std::vector<ui::RecordedItem>& items, std::string_view id) {
  for (const auto& it : items)
    if (it.id == id) return &it;
  return nullptr;
}

// The date the message list shows for its one row, or nothing.
std::optional<std::string> received_text(const std::vector<ui::RecordedItem>& items) {
  for (const auto& it : items)
    if (it.id.starts_with("received:") && it.id.size() > 9) return it.id.substr(9);
  return std::nullopt;
}

}  // namespace

TEST(StartupAndZoneGui, ANamedZoneChangesTheListDatesAndIsKeptAtTheNextStart) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  halvoren::testing::ScopedEnv tz("TZ", "UTC");
  const fs::path pst = env.dir() / "zone.pst";
  {
    writer::FixtureStore fx;
    // 2024-01-15 12:00:00 UTC.
    fx.message(fx.folder("Inbox"), {.subject = "Noon in London", .sender_name = "Alice",
                                    .delivery_time = 133497936000000000ull});
    fx.save(pst);
  }
  std::string before, after, next_start;
  std::optional<std::string> saved_zone;

  // One start: opens the file and, on the first start, picks Tokyo.
  auto run = [&](bool pick) {
    bool all_done = false;
    halvoren::testing::WindowDriver d;
    const int code = d.run([&] {
      main::HalvorenApp& app = d.app();
      auto& about = (*app.registry().find<about::AboutFeature>()).about;
      d.open_file(pst);
      d.wait_store_open();
      d.pick_folder("Inbox");
      d.wait_until("the list shows no date", [&] { return received_text(d.items()).has_value(); });
      (pick ? before : next_start) = *received_text(d.items());
      if (!pick) {
        all_done = true;
        return;
      }
      // ABOUT on the rail.
      d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
        const auto spot = app.rail_spot("about");
        if (!spot) return std::nullopt;
        return ImVec2(spot->first, spot->second);
      }, "ABOUT did not open the About window", [&] { return about.open; }, 3000, 10);
      // The picker lies further down the About window: the wheel brings it
      // in, a click opens its list.
      int waited = 0;
      d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
        const ui::RecordedItem* p = find_item(d.items(), "timezone_picker");
        if (p && p->inside()) return d.centre(*p);
        if (++waited % 10 == 5) {
          const int x = p ? static_cast<int>((p->clip_min.x + p->clip_max.x) / 2 * d.zoom()) : 700;
          const int y = p ? static_cast<int>((p->clip_min.y + p->clip_max.y) / 2 * d.zoom()) : 450;
          d.wheel(d.main_window(), x, y, -3);
        }
        return std::nullopt;
      }, "the zone picker did not open", [&] { return find_item(d.items(), "timezone_row:Asia/Tokyo") != nullptr; },
                         3000, 10);
      // Asia/Tokyo, further down the list of zones, clicked.
      waited = 0;
      d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
        const ui::RecordedItem* row = find_item(d.items(), "timezone_row:Asia/Tokyo");
        if (!row) return std::nullopt;
        if (row->inside()) return d.centre(*row);
        if (++waited % 10 == 5)
          d.wheel(d.main_window(), static_cast<int>((row->clip_min.x + row->clip_max.x) / 2 * d.zoom()),
                  static_cast<int>((row->clip_min.y + row->clip_max.y) / 2 * d.zoom()), -2);
        return std::nullopt;
      }, "Asia/Tokyo was not chosen", [&] {
        return uicore::load_shared_settings().display_timezone == std::optional<std::string>("Asia/Tokyo");
      }, 3000, 10);
      d.screenshot("zone-list-open");
      // Back to the list: the About window closes with Escape.
      for (int tries = 0; about.open; ++tries) {
        if (tries > 100) d.stop("Escape did not close the About window");
        d.key(SDL_SCANCODE_ESCAPE);
        d.wait_for([&] { return !about.open; }, 17);
      }
      d.wait_until("the list's date did not change", [&] {
        const auto r = received_text(d.items());
        return r && *r != before;
      }, 3000);
      after = *received_text(d.items());
      d.screenshot("zone-tokyo-list");
      all_done = true;
    }, 4000);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(all_done) << (pick ? "first start" : "second start");
  };
  run(true);
  saved_zone = uicore::load_shared_settings().display_timezone;
  run(false);
  EXPECT_EQ(before, "2024-01-15 12:00:00 UTC");
  EXPECT_EQ(after, "2024-01-15 21:00:00 JST");
  EXPECT_EQ(saved_zone, std::optional<std::string>("Asia/Tokyo"));
  EXPECT_EQ(next_start, after);
}
