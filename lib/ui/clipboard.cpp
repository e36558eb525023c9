#include "lib/ui/clipboard.hpp"

#include <SDL2/SDL_clipboard.h>
#include <SDL2/SDL_error.h>

namespace halvoren::ui {

std::expected<void, std::string> copy_to_clipboard(const std::string& text) {
  if (SDL_SetClipboardText(text.c_str()) != 0) {
    const char* e = SDL_GetError();
    return std::unexpected(std::string(e && *e ? e : "the clipboard refused the text"));
  }
  return {};
}

}  // namespace halvoren::ui
