#pragma once
// Input for window tests: SDL events posted to a window as the examiner's
// keys, typing and clicks would arrive.
#include <SDL2/SDL.h>

#include <cstdio>

#include "lib/ui/os_windows.hpp"

namespace halvoren::ui::testing {

// A key press (`down`) or release in the main window.
inline void press_key(GuiHost& host, SDL_Scancode sc, bool down) {
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.windowID = SDL_GetWindowID(host.main_window());
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.scancode = sc;
  e.key.keysym.sym = SDL_GetKeyFromScancode(sc);
  SDL_PushEvent(&e);
}

// Text typed into the main window's focused field.
// Ctrl+O (OPEN FILE) or, with `shift`, Ctrl+Shift+O (OPEN FOLDER) in the
// main window: the key goes down with the modifiers, or comes up.
inline void press_ctrl_o(GuiHost& host, bool down, bool shift = false) {
  const auto mods = static_cast<SDL_Keymod>(down ? (KMOD_LCTRL | (shift ? KMOD_LSHIFT : 0)) : KMOD_NONE);
  SDL_SetModState(mods);
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.windowID = SDL_GetWindowID(host.main_window());
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.scancode = SDL_SCANCODE_O;
  e.key.keysym.sym = SDLK_o;
  e.key.keysym.mod = mods;
  SDL_PushEvent(&e);
}

inline void type_text(GuiHost& host, const char* text) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  e.text.windowID = SDL_GetWindowID(host.main_window());
  std::snprintf(e.text.text, sizeof e.text.text, "%s", text);
  SDL_PushEvent(&e);
}

// The left button pressed (`down`, the pointer moved there first) or
// released at (x, y) of a window.
inline void mouse_button(SDL_Window* w, int x, int y, bool down) {
  if (down) SDL_WarpMouseInWindow(w, x, y);
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.windowID = SDL_GetWindowID(w);
  e.button.button = SDL_BUTTON_LEFT;
  e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.button.clicks = 1;
  e.button.x = x;
  e.button.y = y;
  SDL_PushEvent(&e);
}

}  // namespace halvoren::ui::testing
