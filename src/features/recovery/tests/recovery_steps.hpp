#pragma once
// What the Data Recovery window tests share on the window driver: the
// window by its title, the recovery feature, a control's spot in a child
// window or the main window, and a click on DATA RECOVERY on the rail.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/testing/window_driver.hpp"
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

}  // namespace halvoren::recovery_feature::testing
