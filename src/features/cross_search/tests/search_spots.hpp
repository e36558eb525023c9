#pragma once
// What the window tests of the two search windows share: R-IRI Search's
// feature, what Find in Archive offers, and the spots their windows drew,
// as places a step clicks.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <optional>
#include <utility>

#include "src/features/cross_search/register.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/main/tests/find_window_steps.hpp"
#include "src/main/tests/program_steps.hpp"
#include "src/main/app.hpp"

namespace halvoren::cross_search::testing {

inline CrossFeature& cross(main::HalvorenApp& app) { return *app.registry().find<CrossFeature>(); }
using main::testing::find_links;
using main::testing::find_spot;
// A spot of R-IRI Search or of Find in Archive; none while it is not drawn.
inline store_views::testing::Where cross_spot(std::function<CrossSpots::Spot(const CrossSpots&)> f) {
  return [f](main::HalvorenApp& app) -> std::optional<std::pair<float, float>> {
    const auto s = f(cross(app).spots);
    if (s.x == 0 && s.y == 0) return std::nullopt;
    return std::pair{s.x, s.y};
  };
}

// The windows, by their titles in the current language.
inline SDL_Window* main_win(ui::GuiHost& host) { return host.main_window(); }
inline SDL_Window* find_win(ui::GuiHost& host) { return main::testing::find_window(host); }
inline SDL_Window* cross_win(ui::GuiHost& host) {
  return ui::testing::child_titled(host, std::string(uicore::translate("Halvoren · R-IRI Search")));
}

// The first steps: `pst` opened with Ctrl+O (the dialog answers it) until
// its store is open and hashed, then Find in Archive with Ctrl+Shift+F
// until its query box is drawn.
inline std::vector<store_views::testing::Step> open_store_then_find(const std::filesystem::path& pst) {
  namespace st = store_views::testing;
  return {st::press(main_win, SDL_SCANCODE_O, KMOD_LCTRL), st::until([pst](ui::GuiHost&, main::HalvorenApp& app) {
            const auto& ev = app.context().store();
            return ev.path == pst && ev.state == browser::PstOpenState::StoreOpen && !ev.index_rx &&
                   app.context().sha256();
          }),
          st::press(main_win, SDL_SCANCODE_F, KMOD_LCTRL | KMOD_LSHIFT),
          st::until([](ui::GuiHost& host, main::HalvorenApp& app) {
            return find_win(host) && find_spot([](auto& s) { return s.query; })(app);
          })};
}

}  // namespace halvoren::cross_search::testing
