#pragma once
// What the Export window tests share: "Export this folder…" chosen from the
// folder pane's menu of one folder, by the program's own input.
#include <SDL2/SDL.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "src/features/export/register.hpp"
#include "src/main/tests/window_env.hpp"

namespace halvoren::export_feature::testing {

// Frame `wait` of a right-click on the folder named `folder` and a click on
// the menu's "Export this folder…" (again every 40 frames); true once the
// confirm window is asked for.
inline bool export_folder_from_menu(ui::GuiHost& host, main::HalvorenApp& app,
                                    const std::vector<ui::RecordedItem>& items, const std::string& folder, int wait) {
  if (app.registry().find<ExportFeature>()->confirmation) return true;
  const auto& f = app.context().store().folders;
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < f.size(); ++i)
    if (f[i].name == folder) at = i;
  if (!at) return false;
  if (wait % 40 < 20) {
    for (const auto& s : store_views::testing::store_reading(app).folder_spots)
      if (s.index == *at) {
        if (wait % 40 == 3) ui::testing::mouse_button(host.main_window(), int(s.x), int(s.y), true, SDL_BUTTON_RIGHT);
        if (wait % 40 == 6) ui::testing::mouse_button(host.main_window(), int(s.x), int(s.y), false, SDL_BUTTON_RIGHT);
      }
  } else {
    store_views::testing::click_recorded(host.main_window(), store_views::testing::recorded_spot(items, "export_folder"),
                                         wait - 20, 40, SDL_BUTTON_LEFT);
  }
  return false;
}

}  // namespace halvoren::export_feature::testing
