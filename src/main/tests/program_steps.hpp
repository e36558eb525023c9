#pragma once
// Steps of a window test that drives the program through its own input
// (lib/ui/tests/sdl_input.hpp): each step is called once a frame with the
// number of frames it has waited and says when it is done. Clicks start on
// the first frame their target is drawn.
#include "lib/testing/local_ai_offer.hpp"
#include <SDL2/SDL.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/platform/file_dialogs.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include <chrono>
#include <thread>
#include <vector>

namespace halvoren::store_views::testing {

using Step = std::function<bool(ui::GuiHost&, main::HalvorenApp&, int wait)>;
using Where = std::function<std::optional<std::pair<float, float>>(main::HalvorenApp&)>;
using WindowOf = std::function<SDL_Window*(ui::GuiHost&)>;

// A click (held modifiers, `clicks` presses) where `where` says, in `win`.
inline Step click_at(WindowOf win, Where where, Uint16 mods = KMOD_NONE, int clicks = 1) {
  auto start = std::make_shared<int>(-1);
  auto at = std::make_shared<std::pair<int, int>>();
  return [=](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    SDL_Window* w = win(host);
    if (!w) return *start >= 0 && wait - *start >= 10;  // the click closed its window
    if (*start < 0) {
      auto p = where(app);
      if (!p) return false;
      *start = wait - 1;
      *at = {static_cast<int>(p->first), static_cast<int>(p->second)};
    }
    const int k = wait - *start;
    if (k == 1) {
      if (mods & KMOD_LSHIFT) ui::testing::key_in(w, SDL_SCANCODE_LSHIFT, true, KMOD_LSHIFT);
      if (mods & KMOD_LCTRL) ui::testing::key_in(w, SDL_SCANCODE_LCTRL, true, KMOD_LCTRL);
      ui::testing::mouse_move(w, at->first, at->second);
    }
    for (int c = 0; c < clicks; ++c) {
      if (k == 3 + 2 * c) ui::testing::mouse_button(w, at->first, at->second, true);
      if (k == 4 + 2 * c) ui::testing::mouse_button(w, at->first, at->second, false);
    }
    if (k == 5 + 2 * clicks) {
      if (mods & KMOD_LSHIFT) ui::testing::key_in(w, SDL_SCANCODE_LSHIFT, false);
      if (mods & KMOD_LCTRL) ui::testing::key_in(w, SDL_SCANCODE_LCTRL, false);
    }
    return k >= 8 + 2 * clicks;
  };
}
// A key with its modifiers, pressed and let go in `win`.
inline Step press(WindowOf win, SDL_Scancode sc, Uint16 mods = KMOD_NONE) {
  return [=](ui::GuiHost& host, main::HalvorenApp&, int wait) {
    SDL_Window* w = win(host);
    if (!w) return false;
    if (wait == 1) ui::testing::chord_in(w, mods, sc, true);
    if (wait == 3) ui::testing::chord_in(w, mods, sc, false);
    return wait >= 6;
  };
}
inline Step type(WindowOf win, std::string text) {
  return [=](ui::GuiHost& host, main::HalvorenApp&, int wait) {
    SDL_Window* w = win(host);
    if (!w) return false;
    if (wait == 1) ui::testing::text_in(w, text.c_str());
    return wait >= 4;
  };
}
inline Step until(std::function<bool(ui::GuiHost&, main::HalvorenApp&)> pred) {
  return [=](ui::GuiHost& host, main::HalvorenApp& app, int) { return pred(host, app); };
}
inline Step run(std::function<void(ui::GuiHost&, main::HalvorenApp&)> f) {
  return [=](ui::GuiHost& host, main::HalvorenApp& app, int) {
    f(host, app);
    return true;
  };
}
// A screenshot of the main window (empty key) or of a child window.
inline Step shot(std::filesystem::path file, std::string key = {}) {
  return [=](ui::GuiHost& host, main::HalvorenApp&, int wait) {
    if (wait == 4) host.save_screenshot(file, key);
    return wait >= 5;
  };
}

// A control of the main window found by its recorded id (the rail's
// entries and the like), clicked every 20 frames until `done` holds. The
// controls are recorded only while the step runs.
inline Step click_recorded_until(std::string id, std::function<bool(main::HalvorenApp&)> done) {
  struct Record {
    std::vector<ui::RecordedItem> recording, items;
    bool on = false;
  };
  auto r = std::make_shared<Record>();
  return [=](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    if (!r->on) {
      ui::set_item_record(&r->recording);
      r->on = true;
      return false;
    }
    r->items.swap(r->recording);
    r->recording.clear();
    if (done(app)) {
      ui::set_item_record(nullptr);
      return true;
    }
    for (const auto& it : r->items)
      if (it.id == id) {
        const int x = static_cast<int>((it.min.x + it.max.x) / 2), y = static_cast<int>((it.min.y + it.max.y) / 2);
        if (wait % 20 == 3) ui::testing::mouse_move(host.main_window(), x, y);
        if (wait % 20 == 5) ui::testing::mouse_button(host.main_window(), x, y, true);
        if (wait % 20 == 7) ui::testing::mouse_button(host.main_window(), x, y, false);
      }
    return false;
  };
}

// Runs the program, taking `steps` one after another (the dialogs answer
// once the program is up); `stuck` is told the step every 3000 frames spent
// on it. The number of steps done.
inline std::size_t run_program_steps(const std::vector<Step>& steps, std::unique_ptr<platform::FileDialogs> owned,
                                     std::function<void(ui::GuiHost&, main::HalvorenApp&, std::size_t)> stuck,
                                     int* exit_code = nullptr) {
  std::size_t at = 0;
  int wait = 0, frames = 0;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (owned) app.set_file_dialogs(std::move(owned));
    if (at >= steps.size() || ++frames > 60000) return false;
    if (++wait % 3000 == 2999) stuck(host, app, at);
    if (steps[at](host, app, wait)) {
      ++at;
      wait = 0;
    }
    return true;
  };
  halvoren::testing::decline_local_ai_offer();
  const int rc = main::program_main(hooks);
  if (exit_code) *exit_code = rc;
  return at;
}

}  // namespace halvoren::store_views::testing
