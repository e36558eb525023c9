#pragma once
// The media gallery's own steps for its window tests on the shared window
// driver: the feature and its window as a step reads them, and MEDIA in
// the rail until the gallery lists the evidence's media.
#include <SDL2/SDL.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "lib/testing/window_driver.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/media_gallery/register.hpp"

namespace halvoren::media_gallery::testing {

inline constexpr const char* kMediaTitle = "Halvoren · Media";

inline MediaFeature& media_of(const halvoren::testing::WindowDriver& d) {
  return *d.app().registry().find<MediaFeature>();
}
inline SDL_Window* media_window(const halvoren::testing::WindowDriver& d) { return d.window_titled(kMediaTitle); }

// MEDIA clicked in the rail until the window opens, then frames until its
// index is read and `ready` holds (the index is a job: the wait is bounded
// by time).
inline void open_media(halvoren::testing::WindowDriver& d, const std::function<bool(MediaFeature&)>& ready = {}) {
  MediaFeature& f = media_of(d);
  d.click_until(d.main_window(), uicore::translate("MEDIA"), "MEDIA did not open the gallery", [&] { return f.open; });
  d.wait_until("the gallery did not list the evidence's media", [&] {
    return f.open && media_window(d) && f.gallery && !f.index.indexing() && f.index.index() && (!ready || ready(f));
  }, std::chrono::seconds(300));
}

// The gallery item with this file name.
inline std::optional<std::size_t> item_named(const MediaFeature& f, const std::string& name) {
  for (std::size_t i = 0; f.gallery && i < f.gallery->items.size(); ++i)
    if (f.gallery->items[i].filename == name) return i;
  return std::nullopt;
}

}  // namespace halvoren::media_gallery::testing
