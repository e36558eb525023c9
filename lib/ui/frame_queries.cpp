#include "lib/ui/frame_queries.hpp"

#include <SDL2/SDL.h>
#include <imgui.h>

#include "lib/ui/os_windows.hpp"

namespace halvoren::ui {

bool window_focused() { return ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows); }

bool typing_text() { return ImGui::GetIO().WantTextInput; }

bool window_takes_keys() { return window_focused() && !typing_text(); }

bool main_window_takes_keys(const GuiHost& host) {
  return SDL_GetKeyboardFocus() == host.main_window() && !typing_text();
}

float display_width() { return ImGui::GetIO().DisplaySize.x; }

void set_clipboard_text(const std::string& text) { ImGui::SetClipboardText(text.c_str()); }

void enable_keyboard_navigation() { ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard; }

bool set_system_clipboard(const std::string& text) { return SDL_SetClipboardText(text.c_str()) == 0; }

std::string window_error() {
  const char* e = SDL_GetError();
  return e ? std::string(e) : std::string();
}

void raise_main_window(const GuiHost& host) { SDL_RaiseWindow(host.main_window()); }

}  // namespace halvoren::ui
