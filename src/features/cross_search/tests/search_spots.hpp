#pragma once
// What the window tests of the two search windows share, as steps on the
// window driver: R-IRI Search's feature, what Find in Archive offers,
// their windows, and clicks at the spots their last frames drew.
#include <SDL2/SDL.h>
#include <imgui.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/testing/window_driver.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/feature_links/find_links.hpp"
#include "src/features/cross_search/register.hpp"
#include "src/main/app.hpp"

namespace halvoren::cross_search::testing {

inline CrossFeature& cross(main::HalvorenApp& app) { return *app.registry().find<CrossFeature>(); }
inline feature_links::FindLinks& find_links(main::HalvorenApp& app) {
  return *app.registry().find<feature_links::FindLinks>();
}

// A feature's spot as a place to click; none while it is not drawn.
template <class Spot>
std::optional<ImVec2> drawn_at(const Spot& s) {
  if (s.x == 0 && s.y == 0) return std::nullopt;
  return ImVec2(s.x, s.y);
}

struct SearchSteps {
  halvoren::testing::WindowDriver& d;
  // The windows' titles in the language the test starts in.
  const std::string find_title{uicore::translate("Halvoren · Find in Archive")};
  const std::string cross_title{uicore::translate("Halvoren · R-IRI Search")};
  // How long archives may take to be added and a search over them to end.
  std::chrono::seconds long_job{300};

  CrossFeature& feature() const { return cross(d.app()); }
  feature_links::FindLinks& find() const { return find_links(d.app()); }
  SDL_Window* find_win() const { return d.window_titled(find_title); }
  SDL_Window* cross_win() const { return d.window_titled(cross_title); }

  // A click in Find in Archive on the control `f` picks, once drawn.
  void click_find(const std::function<feature_links::FindLinks::Spot(const feature_links::FindLinks::Spots&)>& f,
                  std::string_view what) {
    d.click_when_drawn([&] { return find_win(); }, [&] { return drawn_at(f(find().spots())); }, what);
  }
  // A click in R-IRI Search on the control `f` picks, once drawn.
  void click_cross(const std::function<CrossSpots::Spot(const CrossSpots&)>& f, std::string_view what) {
    click_cross_at([&] { return drawn_at(f(feature().spots)); }, what);
  }
  // A click in R-IRI Search where `where` says, once it says.
  void click_cross_at(const std::function<std::optional<ImVec2>()>& where, std::string_view what) {
    d.click_when_drawn([&] { return cross_win(); }, where, what);
  }

  // `pst` opened with Ctrl+O (the dialog answers it) until its store is
  // open, indexed and hashed.
  void open_store(const std::filesystem::path& pst) {
    d.open_file(pst);
    d.wait_until("the store " + pst.filename().string() + " did not open", [&] {
      const auto& ev = d.app().context().store();
      return ev.path == pst && ev.state == browser::PstOpenState::StoreOpen && !ev.index_rx &&
             d.app().context().sha256();
    });
  }
  // The store opened, then Find in Archive with Ctrl+Shift+F until its
  // query box is drawn.
  void open_store_then_find(const std::filesystem::path& pst) {
    open_store(pst);
    d.chord(KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_F);
    d.wait_until("Find in Archive did not open", [&] { return find_win() && drawn_at(find().spots().query); });
  }
  // R-IRI SEARCH on the rail until its window is open with "+  Add
  // archives" drawn.
  void open_cross() {
    d.click_until(d.main_window(), uicore::translate("R-IRI SEARCH"), "R-IRI SEARCH did not open its window",
                  [&] { return feature().ws.open; });
    d.wait_until("R-IRI Search drew no \"+  Add archives\"",
                 [&] { return cross_win() && drawn_at(feature().spots.add_archives); });
  }
  // Once nothing is asked, prepared or hashed any more and `done` holds of
  // the feature (each frame's `each` sees it first).
  void wait_added(const std::function<bool(const CrossFeature&)>& done,
                  const std::function<void(const CrossFeature&)>& each = {}) {
    d.wait_until("the archives were not added", [&] {
      const auto& f = feature();
      if (each) each(f);
      return !f.add_dialog && f.ws.preparing.empty() && f.ws.hashing.empty() && done(f);
    }, long_job);
  }
};

}  // namespace halvoren::cross_search::testing
