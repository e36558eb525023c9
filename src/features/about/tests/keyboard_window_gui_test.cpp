// Escape with the Keyboard and About windows open closes the Keyboard
// window alone, and the Keyboard window lists the marking, quoting and
// hand-back rows; through the program's own input.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/about/register.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/open_inbox.hpp"

using namespace halvoren;

TEST(WindowFitGui, EscapeClosesTheKeyboardWindowAloneAndItListsThePartsRows) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  std::vector<ui::RecordedItem> items;
  enum class Step { OpenAbout, OpenKeyboard, Escape, SecondEscape, Done };
  Step step = Step::OpenAbout;
  int wait = 0;
  bool about_after_first = false, keyboard_after_first = true, about_after_second = true;
  std::set<std::string> keys_shown;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (frame > 3000 || step == Step::Done) return false;
    ++wait;
    auto& about = (*app.registry().find<about::AboutFeature>()).about;
    const float z = app.state().zoom_factor;
    switch (step) {
      case Step::OpenAbout:
        if (about.open) {
          step = Step::OpenKeyboard;
          wait = 0;
        } else if (auto spot = app.rail_spot("about")) {
          const int x = static_cast<int>(spot->first * z), y = static_cast<int>(spot->second * z);
          if (wait % 10 == 2) ui::testing::mouse_button(host.main_window(), x, y, true);
          if (wait % 10 == 4) ui::testing::mouse_button(host.main_window(), x, y, false);
        }
        break;
      case Step::OpenKeyboard:
        if (app.state().keyboard_window_open && wait > 40) {
          ui::set_item_record(nullptr);
          host.save_screenshot(halvoren::testing::artifacts_dir() / "window-fit-keyboard-and-about.png");
          step = Step::Escape;
          wait = 0;
        } else if (!app.state().keyboard_window_open) {
          if (wait % 20 == 2) ui::testing::press_key(host, SDL_SCANCODE_F1, true);
          if (wait % 20 == 4) ui::testing::press_key(host, SDL_SCANCODE_F1, false);
        } else if (wait > 30 && wait < 40) {
          items.clear();
          ui::set_item_record(&items);
        }
        break;
      case Step::Escape:
        if (wait == 2) ui::testing::press_key(host, SDL_SCANCODE_ESCAPE, true);
        if (wait == 4) ui::testing::press_key(host, SDL_SCANCODE_ESCAPE, false);
        if (wait == 20) {
          about_after_first = about.open;
          keyboard_after_first = app.state().keyboard_window_open;
          step = Step::SecondEscape;
          wait = 0;
        }
        break;
      case Step::SecondEscape:
        if (wait == 2) ui::testing::press_key(host, SDL_SCANCODE_ESCAPE, true);
        if (wait == 4) ui::testing::press_key(host, SDL_SCANCODE_ESCAPE, false);
        if (wait == 20) {
          about_after_second = about.open;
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
  ASSERT_EQ(step, Step::Done);
  EXPECT_FALSE(keyboard_after_first);
  EXPECT_TRUE(about_after_first) << "one Escape closed the About window along with the Keyboard window";
  EXPECT_FALSE(about_after_second);
  for (const auto& it : items)
    if (it.id.starts_with("keyboard_key:")) keys_shown.insert(it.id.substr(13));
  for (const char* key : {"Space", "Shift + Up / Down", "Ctrl + A", "Copy message text / Copy raw source", "Esc  or  F6",
                          "Click in the body", "Shift + arrows", "Ctrl + C", "F6 to the body"})
    EXPECT_TRUE(keys_shown.count(key)) << key;
}
