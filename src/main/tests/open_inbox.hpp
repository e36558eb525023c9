#pragma once
// Window tests: opens the file the test's dialog answers with Ctrl + O,
// then clicks its Inbox folder, as an examiner would. Call every frame
// with the frame's count of the step; true once the Inbox is selected and
// its rows loaded.
#include <cmath>

#include "lib/platform/file_dialogs.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"

namespace halvoren::main::testing {

// The item recorded under `id` among `items`, if one was.
inline const ui::RecordedItem* recorded(const std::vector<ui::RecordedItem>& items, std::string_view id) {
  for (const auto& it : items)
    if (it.id == id) return &it;
  return nullptr;
}

inline bool open_and_select_inbox(ui::GuiHost& host, HalvorenApp& app, const platform::FakeFileDialogs& dialogs,
                                  int wait) {
  if (wait % 60 == 2 && dialogs.asked().empty()) ui::testing::press_ctrl_o(host, true);
  if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
  browser::OpenEvidence& ev = app.context().store();
  const feature_links::StoreReading& rd = store_views::testing::store_reading(app);
  for (std::size_t i = 0; i < ev.folders.size(); ++i) {
    if (ev.folders[i].name != "Inbox") continue;
    if (ev.view.selected_folder == i && !ev.view.loading && !ev.view.message_rows.empty()) return true;
    const float z = app.state().zoom_factor;
    for (const auto& s : rd.folder_spots)
      if (s.index == i) {
        const int x = static_cast<int>(std::lround(s.x * z)), y = static_cast<int>(std::lround(s.y * z));
        if (wait % 20 == 10) ui::testing::mouse_button(host.main_window(), x, y, true);
        if (wait % 20 == 12) ui::testing::mouse_button(host.main_window(), x, y, false);
      }
  }
  return false;
}

}  // namespace halvoren::main::testing
