#pragma once
// Input for window tests: SDL events posted to a window as the examiner's
// keys, typing and clicks would arrive. Every helper names the window the
// input goes to (the main window or a child); the GuiHost forms send it to
// the main window.
//
//   key_in(w, SDL_SCANCODE_DOWN, true);                 // a key goes down
//   chord_in(w, KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_O, true);
//   text_in(w, "invoice");                              // typed text
//   mouse_move(w, x, y);                                // the pointer moves
//   mouse_button(w, x, y, true, SDL_BUTTON_RIGHT);      // right button down
//   mouse_button(w, x, y, true, SDL_BUTTON_LEFT, 2);    // the second press of a double click
//   click_in_one_frame(w, x, y);                        // down and up before one frame
//   mouse_wheel(w, x, y, -3);                           // the wheel, three notches towards the user
//   ctrl_wheel(w, x, y, 1); frame(); ctrl_up(w);        // Ctrl + wheel
//   pinch(0.05f);                                       // two fingers spread
//   Drag d{w, {x0, y0}, {x1, y1}}; while (!d.step()) frame();
//   close_window(child_titled(host, "Halvoren · Data Recovery"));  // its title bar's close button
#include <SDL2/SDL.h>

#include <cstdio>
#include <string_view>

#include "lib/ui/os_windows.hpp"

namespace halvoren::ui::testing {

// ---- keys ----

// A key press (`down`) or release in window `w`, with the modifiers held
// (the modifier state is what the window reads for Ctrl, Shift and Alt).
inline void key_in(SDL_Window* w, SDL_Scancode sc, bool down, Uint16 mods = KMOD_NONE) {
  SDL_SetModState(static_cast<SDL_Keymod>(mods));
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.windowID = SDL_GetWindowID(w);
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.scancode = sc;
  e.key.keysym.sym = SDL_GetKeyFromScancode(sc);
  e.key.keysym.mod = mods;
  SDL_PushEvent(&e);
}

// A chord: going down, the modifier keys (Ctrl, Shift, Alt; left or right
// as named) go down first, then the key; coming up, the key first, then
// the modifiers, as a hand releases them.
inline void chord_in(SDL_Window* w, Uint16 mods, SDL_Scancode sc, bool down) {
  struct Modifier {
    Uint16 mod;
    SDL_Scancode key;
  };
  static constexpr Modifier kModifiers[] = {
      {KMOD_LCTRL, SDL_SCANCODE_LCTRL}, {KMOD_RCTRL, SDL_SCANCODE_RCTRL}, {KMOD_LSHIFT, SDL_SCANCODE_LSHIFT},
      {KMOD_RSHIFT, SDL_SCANCODE_RSHIFT}, {KMOD_LALT, SDL_SCANCODE_LALT}, {KMOD_RALT, SDL_SCANCODE_RALT}};
  if (down) {
    Uint16 held = KMOD_NONE;
    for (const Modifier& m : kModifiers) {
      if (!(mods & m.mod)) continue;
      held |= m.mod;
      key_in(w, m.key, true, held);
    }
    key_in(w, sc, true, mods);
    return;
  }
  key_in(w, sc, false, mods);
  Uint16 held = mods;
  for (const Modifier& m : kModifiers) {
    if (!(mods & m.mod)) continue;
    held &= static_cast<Uint16>(~m.mod);
    key_in(w, m.key, false, held);
  }
}

// Text typed into window `w`'s focused field.
inline void text_in(SDL_Window* w, const char* text) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  e.text.windowID = SDL_GetWindowID(w);
  std::snprintf(e.text.text, sizeof e.text.text, "%s", text);
  SDL_PushEvent(&e);
}

// The main window's forms.
inline void press_key(GuiHost& host, SDL_Scancode sc, bool down) { key_in(host.main_window(), sc, down); }

// Ctrl+O (OPEN FILE) or, with `shift`, Ctrl+Shift+O (OPEN FOLDER) in the
// main window: the key goes down with the modifiers, or comes up.
inline void press_ctrl_o(GuiHost& host, bool down, bool shift = false) {
  const Uint16 mods = KMOD_LCTRL | (shift ? KMOD_LSHIFT : 0);
  key_in(host.main_window(), SDL_SCANCODE_O, down, down ? mods : Uint16{KMOD_NONE});
}

inline void type_text(GuiHost& host, const char* text) { text_in(host.main_window(), text); }

// ---- the pointer ----

// The pointer moves to (x, y) of window `w`: the display server reports the
// motion to the window as a real pointer's would. The report arrives a
// moment after the warp; on a loaded machine that can be after the next
// frame has read the pointer, so a press sent with the move would land where
// the pointer was. The move therefore waits (three seconds at most: with
// two tests a core, half a second was sometimes too little) until the
// window has seen the pointer arrive; the events read meanwhile stay queued
// for the next frame, in their order.
inline void mouse_move(SDL_Window* w, int x, int y) {
  SDL_WarpMouseInWindow(w, x, y);
  int width = 0, height = 0;
  SDL_GetWindowSize(w, &width, &height);
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  const Uint32 start = SDL_GetTicks();
  while (SDL_GetTicks() - start < 3000) {
    SDL_PumpEvents();
    int mx = -1, my = -1;
    SDL_GetMouseState(&mx, &my);
    if (SDL_GetMouseFocus() == w && mx == x && my == y) return;
    SDL_Delay(1);
  }
}

// A button (the left unless named) pressed (`down`, the pointer moved there
// first) or released at (x, y) of window `w`; `clicks` 2 is the second
// press of a double click as the system counts it.
inline void mouse_button(SDL_Window* w, int x, int y, bool down, Uint8 button = SDL_BUTTON_LEFT, Uint8 clicks = 1) {
  if (down) mouse_move(w, x, y);
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.windowID = SDL_GetWindowID(w);
  e.button.button = button;
  e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.button.clicks = clicks;
  e.button.x = x;
  e.button.y = y;
  SDL_PushEvent(&e);
}

// A click whose press and release both arrive before the next frame (a
// quick tap on a touchpad, or a slow frame).
inline void click_in_one_frame(SDL_Window* w, int x, int y, Uint8 button = SDL_BUTTON_LEFT) {
  mouse_button(w, x, y, true, button);
  mouse_button(w, x, y, false, button);
}

// ---- windows ----

// The child window showing `title` (as drawn, in the current language), or
// none.
inline SDL_Window* child_titled(const GuiHost& host, std::string_view title) {
  for (SDL_Window* w : host.child_windows())
    if (std::string_view(SDL_GetWindowTitle(w)) == title) return w;
  return nullptr;
}

// The close button of window `w`'s title bar clicked: the display server's
// close request. Nothing happens for no window.
inline void close_window(SDL_Window* w) {
  if (!w) return;
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_CLOSE;
  e.window.windowID = SDL_GetWindowID(w);
  SDL_PushEvent(&e);
}

// The wheel turned by `dy` notches (positive: away from the user, the
// content moves down) with the pointer at (x, y) of window `w`.
inline void mouse_wheel(SDL_Window* w, int x, int y, int dy) {
  mouse_move(w, x, y);
  SDL_Event e{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.windowID = SDL_GetWindowID(w);
  e.wheel.y = dy;
  e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  SDL_PushEvent(&e);
}

// The wheel turned with Ctrl held: Ctrl goes down and the wheel turns in
// one frame; Ctrl is released with ctrl_up() after that frame has run.
inline void ctrl_wheel(SDL_Window* w, int x, int y, int dy) {
  key_in(w, SDL_SCANCODE_LCTRL, true, KMOD_LCTRL);
  mouse_wheel(w, x, y, dy);
}
inline void ctrl_up(SDL_Window* w) { key_in(w, SDL_SCANCODE_LCTRL, false, KMOD_NONE); }

// A two-finger pinch as the touch device reports it: the fingers' distance
// changed by `d_dist` (a fraction of the device's size; positive spreads,
// zooming in). The event names no window.
inline void pinch(float d_dist) {
  SDL_Event e{};
  e.type = SDL_MULTIGESTURE;
  e.mgesture.numFingers = 2;
  e.mgesture.dDist = d_dist;
  SDL_PushEvent(&e);
}

// A drag with the left button from `from` to `to` in window `w`, one step a
// frame: the press, `moves` pointer motions along the line, the release.
// step() posts the next part and is true once the release is posted.
struct Drag {
  SDL_Window* window;
  SDL_Point from, to;
  int moves = 4;
  int done = 0;
  bool step() {
    if (done == 0) {
      mouse_button(window, from.x, from.y, true);
    } else if (done <= moves) {
      mouse_move(window, from.x + (to.x - from.x) * done / moves, from.y + (to.y - from.y) * done / moves);
    } else {
      mouse_button(window, to.x, to.y, false);
      return true;
    }
    ++done;
    return false;
  }
};

}  // namespace halvoren::ui::testing
