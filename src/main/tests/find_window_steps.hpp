#pragma once
// Where a window test clicks in the Find in Archive window, through what
// that feature offers (feature_links::FindLinks): the spots its last frame
// drew, and its window by its title.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "lib/ui/tests/sdl_input.hpp"
#include "lib/uicore/translate.hpp"
#include "src/feature_links/find_links.hpp"
#include "src/main/app.hpp"
#include "src/main/tests/program_steps.hpp"

namespace halvoren::main::testing {

inline feature_links::FindLinks& find_links(main::HalvorenApp& app) {
  return *app.registry().find<feature_links::FindLinks>();
}

// The centre of the spot `f` picks, once drawn.
inline store_views::testing::Where find_spot(
    std::function<feature_links::FindLinks::Spot(const feature_links::FindLinks::Spots&)> f) {
  return [f](main::HalvorenApp& app) -> std::optional<std::pair<float, float>> {
    const auto s = f(find_links(app).spots());
    if (s.x == 0 && s.y == 0) return std::nullopt;
    return std::pair{s.x, s.y};
  };
}

// The first result row shown.
inline std::optional<std::pair<float, float>> first_find_row(main::HalvorenApp& app) {
  const auto rows = find_links(app).spots().rows;
  if (rows.empty()) return std::nullopt;
  return std::pair{rows[0].x, rows[0].y};
}

// The Find in Archive window, by its title in the current language.
inline SDL_Window* find_window(ui::GuiHost& host) {
  return ui::testing::child_titled(host, std::string(uicore::translate("Halvoren · Find in Archive")));
}

}  // namespace halvoren::main::testing
