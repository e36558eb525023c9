// Zoom keys through the program's input: Ctrl with "=" (the key the
// Keyboard window calls "Ctrl + plus"), with or without Shift, makes the
// interface larger; Ctrl + minus smaller; Ctrl + 0 back to normal.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cmath>
#include <thread>
#include <vector>

#include "lib/testing/testing.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;

namespace {

// A key with modifiers pressed (`down`) or released in the main window.
void chord(ui::GuiHost& host, SDL_Scancode sc, SDL_Keymod mods, bool down) {
  SDL_SetModState(down ? mods : KMOD_NONE);
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.windowID = SDL_GetWindowID(host.main_window());
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.scancode = sc;
  e.key.keysym.sym = SDL_GetKeyFromScancode(sc);
  e.key.keysym.mod = down ? mods : KMOD_NONE;
  SDL_PushEvent(&e);
}

}  // namespace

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
  std::size_t at = 0;
  int wait = 0;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (frame > 2000 || at >= presses.size()) return false;
    ++wait;
    if (wait == 3) chord(host, presses[at].key, presses[at].mods, true);
    if (wait == 5) chord(host, presses[at].key, presses[at].mods, false);
    if (wait == 8) {
      seen.push_back(app.state().zoom_factor);
      ++at;
      wait = 0;
    }
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  ASSERT_EQ(seen.size(), presses.size());
  for (std::size_t i = 0; i < presses.size(); ++i) EXPECT_NEAR(seen[i], presses[i].want, 1e-4) << i;
}
