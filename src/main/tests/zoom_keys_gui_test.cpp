// Zoom keys through the program's input: Ctrl with "=" (the key the
// Keyboard window calls "Ctrl + plus"), with or without Shift, makes the
// interface larger; Ctrl + minus smaller; Ctrl + 0 back to normal.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cmath>
#include <vector>

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;

TEST(ZoomKeysGui, CtrlEqualsWithOrWithoutShiftZoomsIn) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  struct Press {
    SDL_Scancode key;
    SDL_Keymod mods;
    float want;
  };
  const auto ctrl = static_cast<SDL_Keymod>(KMOD_LCTRL);
  const auto ctrl_shift = static_cast<SDL_Keymod>(KMOD_LCTRL | KMOD_LSHIFT);
  const std::vector<Press> presses = {
      {SDL_SCANCODE_EQUALS, ctrl, 1.1f},        {SDL_SCANCODE_EQUALS, ctrl_shift, 1.2f},
      {SDL_SCANCODE_KP_PLUS, ctrl, 1.3f},       {SDL_SCANCODE_MINUS, ctrl, 1.2f},
      {SDL_SCANCODE_0, ctrl, 1.0f},             {SDL_SCANCODE_EQUALS, static_cast<SDL_Keymod>(KMOD_NONE), 1.0f},
  };
  std::vector<float> seen;
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    for (const Press& p : presses) {
      d.frames(2);
      d.chord(p.mods, p.key);
      d.frames(3);
      seen.push_back(d.zoom());
    }
  }, 2000);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(seen.size(), presses.size());
  for (std::size_t i = 0; i < presses.size(); ++i) EXPECT_NEAR(seen[i], presses[i].want, 1e-4) << i;
}
