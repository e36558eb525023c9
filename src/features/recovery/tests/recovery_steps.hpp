#pragma once
// What the Data Recovery window tests share: the window by its title, an
// archive opened with Ctrl+O through the test's dialog (done when its store
// is open and no result is held), and a click on DATA RECOVERY on the rail.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/recovery/core/recovery_feature.hpp"
#include "src/main/app.hpp"

namespace halvoren::recovery_feature::testing {

// The child window of the English `key`, its title in the current language.
inline SDL_Window* window_titled(ui::GuiHost& host, const std::string& key) {
  const std::string title(uicore::translate(key));
  for (SDL_Window* w : host.child_windows())
    if (std::string(SDL_GetWindowTitle(w)) == title) return w;
  return nullptr;
}

// The frames since a step's condition began to hold (0 while it does not),
// so what a step does on set frames comes after what it waits for, however
// many frames that takes under load.
class FramesReady {
 public:
  int operator()(bool ready) { return n_ = ready ? n_ + 1 : 0; }

 private:
  int n_ = 0;
};

inline RecoveryFeature& feature(main::HalvorenApp& app) { return *app.registry().find<RecoveryFeature>(); }

// The centre of the control `id` the driver's last frame drew in a child
// window's root (`child`) or in the main window.
inline std::optional<ImVec2> spot_in(const halvoren::testing::WindowDriver& d, std::string_view id, bool child) {
  for (const auto& it : d.items())
    if (it.id == id && it.window.starts_with("##child_root") == child) return d.centre(it);
  return std::nullopt;
}

// DATA RECOVERY on the rail clicked (again every 40 frames) until `done`.
inline void click_data_recovery(halvoren::testing::WindowDriver& d, std::string_view what,
                                const std::function<bool()>& done) {
  const std::string rail(uicore::translate("DATA RECOVERY"));
  d.click_spot_until(d.main_window(), [&] { return spot_in(d, rail, false); }, what, done, 3000, 40);
}

// Frame `wait` of opening `path`: true once its store is open, indexed,
// with the recovery window closed and no result.
inline bool open_with_ctrl_o(ui::GuiHost& host, main::HalvorenApp& app, platform::FakeFileDialogs& dialogs,
                             const std::filesystem::path& path, int wait) {
  if (wait == 1) dialogs.push_answer(path);
  if (wait == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, true);
  if (wait == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, false);
  const auto& ev = app.context().store();
  return wait > 4 && ev.path == path && !ev.index_rx &&
         (ev.state == browser::PstOpenState::StoreOpen || ev.state == browser::PstOpenState::ModernOstOpen) &&
         !ev.recovery_window_open && !feature(app).last_result;
}

// Frame `wait` of a click on the rail's DATA RECOVERY (pressed and
// released every 40 frames until the caller is done), at its spot among
// the main window's recorded items.
inline void click_data_recovery(ui::GuiHost& host, const std::vector<ui::RecordedItem>& items, int wait) {
  if (wait % 40 != 2 && wait % 40 != 5) return;
  const std::string id(uicore::translate("DATA RECOVERY"));
  for (const auto& it : items)
    if (it.id == id && !it.window.starts_with("##child_root")) {
      ui::testing::mouse_button(host.main_window(), static_cast<int>((it.min.x + it.max.x) / 2),
                                static_cast<int>((it.min.y + it.max.y) / 2), wait % 40 == 2);
      return;
    }
}

}  // namespace halvoren::recovery_feature::testing
