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
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/settings.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/about/register.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/open_inbox.hpp"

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

// Presses at phase 0 and releases at phase 2 in the middle of `it`.
void click_item(ui::GuiHost& host, const ui::RecordedItem& it, int phase, float zoom) {
  const int x = static_cast<int>((it.min.x + it.max.x) / 2 * zoom), y = static_cast<int>((it.min.y + it.max.y) / 2 * zoom);
  if (phase == 0) ui::testing::mouse_button(host.main_window(), x, y, true);
  if (phase == 2) ui::testing::mouse_button(host.main_window(), x, y, false);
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
  std::vector<ui::RecordedItem> items;
  std::string before, after, next_start;
  std::optional<std::string> saved_zone;

  // One start: opens the file and, on the first start, picks Tokyo.
  auto run = [&](bool pick) {
    auto owned = std::make_unique<platform::FakeFileDialogs>();
    platform::FakeFileDialogs* dialogs = owned.get();
    dialogs->push_answer(pst);
    enum class Step { Open, About, Picker, Row, Changed, Done } step = Step::Open;
    int wait = 0;
    main::ProgramHooks hooks;
    hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
      if (owned) app.set_file_dialogs(std::move(owned));
      host.pacer().request_repaint();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (frame > 4000 || step == Step::Done) return false;
      ++wait;
      const std::vector<ui::RecordedItem> seen = items;
      items.clear();
      ui::set_item_record(&items);
      const float z = app.state().zoom_factor;
      switch (step) {
        case Step::Open:
          if (!main::testing::open_and_select_inbox(host, app, *dialogs, wait)) break;
          if (auto r = received_text(seen)) {
            (pick ? before : next_start) = *r;
            step = pick ? Step::About : Step::Done;
            wait = 0;
          }
          break;
        case Step::About:
          if ((*app.registry().find<about::AboutFeature>()).about.open) {
            step = Step::Picker;
            wait = 0;
          } else if (auto spot = app.rail_spot("about")) {
            const int x = static_cast<int>(spot->first * z), y = static_cast<int>(spot->second * z);
            if (wait % 10 == 2) ui::testing::mouse_button(host.main_window(), x, y, true);
            if (wait % 10 == 4) ui::testing::mouse_button(host.main_window(), x, y, false);
          }
          break;
        case Step::Picker: {
          const ui::RecordedItem* p = find_item(seen, "timezone_picker");
          if (find_item(seen, "timezone_row:Asia/Tokyo")) {
            step = Step::Row;
            wait = 0;
          } else if (p && p->inside()) {
            click_item(host, *p, wait % 10 - 2, z);
          } else if (wait % 10 == 5) {
            // The picker lies further down the About window.
            const ui::RecordedItem* any = p ? p : nullptr;
            const int x = any ? static_cast<int>((any->clip_min.x + any->clip_max.x) / 2 * z) : 700;
            const int y = any ? static_cast<int>((any->clip_min.y + any->clip_max.y) / 2 * z) : 450;
            ui::testing::mouse_wheel(host.main_window(), x, y, -3);
          }
          break;
        }
        case Step::Row:
          if (const ui::RecordedItem* row = find_item(seen, "timezone_row:Asia/Tokyo")) {
            if (row->inside()) {
              click_item(host, *row, wait % 10 - 2, z);
            } else if (wait % 10 == 5) {
              // Further down the list of zones.
              ui::testing::mouse_wheel(host.main_window(), static_cast<int>((row->clip_min.x + row->clip_max.x) / 2 * z),
                                       static_cast<int>((row->clip_min.y + row->clip_max.y) / 2 * z), -2);
            }
          }
          if (wait == 30) host.save_screenshot(halvoren::testing::artifacts_dir() / "zone-list-open.png");
          if (uicore::load_shared_settings().display_timezone == std::optional<std::string>("Asia/Tokyo")) {
            // Back to the list: the About window closes with Escape.
            if (wait % 20 == 10) ui::testing::press_key(host, SDL_SCANCODE_ESCAPE, true);
            if (wait % 20 == 12) ui::testing::press_key(host, SDL_SCANCODE_ESCAPE, false);
            if (!(*app.registry().find<about::AboutFeature>()).about.open) {
              step = Step::Changed;
              wait = 0;
            }
          }
          break;
        case Step::Changed:
          if (auto r = received_text(seen); r && *r != before) {
            after = *r;
            host.save_screenshot(halvoren::testing::artifacts_dir() / "zone-tokyo-list.png");
            step = Step::Done;
          }
          break;
        case Step::Done:
          break;
      }
      return true;
    };
    EXPECT_EQ(main::program_main(hooks), 0);
    ui::set_item_record(nullptr);
    EXPECT_EQ(step, Step::Done) << (pick ? "first start" : "second start");
  };
  run(true);
  saved_zone = uicore::load_shared_settings().display_timezone;
  run(false);
  EXPECT_EQ(before, "2024-01-15 12:00:00 UTC");
  EXPECT_EQ(after, "2024-01-15 21:00:00 JST");
  EXPECT_EQ(saved_zone, std::optional<std::string>("Asia/Tokyo"));
  EXPECT_EQ(next_start, after);
}
