#pragma once
// What every window test of the store views sets up: per-user folders in a
// temporary folder (so settings and custody logs stay out of the real
// ones), no forced renderer failure, and a fresh session trail and custody
// session, reset again at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/testing/local_ai_offer.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "src/feature_links/store_reading.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/shell/trail.hpp"

namespace halvoren::store_views::testing {

struct WindowTestEnv {
  halvoren::testing::TempDir tmp;
  halvoren::testing::ScopedEnv local{"LOCALAPPDATA", (tmp.path() / "appdata").string()};
  halvoren::testing::ScopedEnv roaming{"APPDATA", (tmp.path() / "roaming").string()};
  halvoren::testing::ScopedEnv no_fail{"HALVOREN_RENDERER_FAIL", std::nullopt};
  WindowTestEnv() {
    halvoren::testing::decline_local_ai_offer();
    shell::trail_reset_for_tests();
    custody::reset_run_custody_for_tests();
  }
  ~WindowTestEnv() {
    shell::trail_reset_for_tests();
    custody::reset_run_custody_for_tests();
  }
  const std::filesystem::path& dir() const { return tmp.path(); }
};

// The store's panes of the program (what they show, their spots of the last
// frame, the list's state) and their widths, as the store feature offers them.
inline feature_links::StoreReading& store_reading(main::HalvorenApp& app) {
  return *app.registry().find<feature_links::StorePanes>()->reading;
}
inline feature_links::StorePaneWidths& store_widths(main::HalvorenApp& app) {
  return *app.registry().find<feature_links::StorePanes>()->widths;
}

// Clicks the spot of row or folder `index` among those of the last frame:
// the press at phase 0, the release at phase 2. False while it is not drawn.
inline bool click_spot(ui::GuiHost& host, const std::vector<feature_links::StoreReading::RowSpot>& spots, std::size_t index,
                       int phase) {
  for (const auto& s : spots) {
    if (s.index != index) continue;
    if (phase == 0) ui::testing::mouse_button(host.main_window(), static_cast<int>(s.x), static_cast<int>(s.y), true);
    if (phase == 2) ui::testing::mouse_button(host.main_window(), static_cast<int>(s.x), static_cast<int>(s.y), false);
    return true;
  }
  return false;
}

// The control recorded last frame under `id` (none: not drawn).
inline const ui::RecordedItem* recorded_spot(const std::vector<ui::RecordedItem>& items, std::string_view id) {
  for (const auto& i : items)
    if (i.id == id) return &i;
  return nullptr;
}
// A click on a recorded control, repeated every `period` frames: the press
// at `wait % period == 3`, the release at 6.
inline void click_recorded(SDL_Window* w, const ui::RecordedItem* i, int wait, int period = 20,
                           Uint8 button = SDL_BUTTON_LEFT) {
  if (!i || !w) return;
  const int x = static_cast<int>((i->min.x + i->max.x) / 2), y = static_cast<int>((i->min.y + i->max.y) / 2);
  if (wait % period == 3) ui::testing::mouse_button(w, x, y, true, button);
  if (wait % period == 6) ui::testing::mouse_button(w, x, y, false, button);
}

// The list row of the message with this subject.
inline std::optional<std::size_t> row_of(main::HalvorenApp& app, std::string_view subject) {
  const auto& rows = app.context().store().view.message_rows;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].subject == subject) return i;
  return std::nullopt;
}

}  // namespace halvoren::store_views::testing
