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
#include "lib/testing/window_driver.hpp"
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

using namespace halvoren;

TEST(WindowFitGui, EscapeClosesTheKeyboardWindowAloneAndItListsThePartsRows) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  bool about_after_first = false, keyboard_after_first = true, about_after_second = true, all_done = false;
  std::set<std::string> keys_shown;
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& about = (*app.registry().find<about::AboutFeature>()).about;
    // ABOUT on the rail, then F1 (again every 20 frames) for the Keyboard
    // window.
    d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
      const auto spot = app.rail_spot("about");
      if (!spot) return std::nullopt;
      return ImVec2(spot->first, spot->second);
    }, "ABOUT did not open the About window", [&] { return about.open; }, 3000, 10);
    for (int tries = 0; !app.state().keyboard_window_open; ++tries) {
      if (tries > 100) d.stop("F1 did not open the Keyboard window");
      d.key(SDL_SCANCODE_F1);
      d.wait_for([&] { return app.state().keyboard_window_open; }, 17);
    }
    // The keys the window lists, over ten frames.
    d.frames(30);
    for (int i = 0; i < 10; ++i) {
      d.frame();
      for (const auto& it : d.items())
        if (it.id.starts_with("keyboard_key:")) keys_shown.insert(it.id.substr(13));
    }
    d.screenshot("window-fit-keyboard-and-about");
    // The first Escape, then the second.
    d.key(SDL_SCANCODE_ESCAPE);
    d.frames(16);
    about_after_first = about.open;
    keyboard_after_first = app.state().keyboard_window_open;
    d.key(SDL_SCANCODE_ESCAPE);
    d.frames(16);
    about_after_second = about.open;
    all_done = true;
  }, 3000);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(all_done);
  EXPECT_FALSE(keyboard_after_first);
  EXPECT_TRUE(about_after_first) << "one Escape closed the About window along with the Keyboard window";
  EXPECT_FALSE(about_after_second);
  for (const char* key : {"Space", "Shift + Up / Down", "Ctrl + A", "Copy message text / Copy raw source", "Esc  or  F6",
                          "Click in the body", "Shift + arrows", "Ctrl + C", "F6 to the body"})
    EXPECT_TRUE(keys_shown.count(key)) << key;
}
