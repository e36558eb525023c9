#pragma once
// The steps of Find in Archive's window tests on the window driver: the
// feature, its window, clicks at the spots its last frame drew, a store
// opened and a search run as an examiner does them.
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
#include "src/features/find_in_archive/register.hpp"
#include "src/main/app.hpp"

namespace halvoren::find_in_archive::testing {

inline FindFeature& find_feature(main::HalvorenApp& app) { return *app.registry().find<FindFeature>(); }

// A spot as a place to click; none while it is not drawn.
inline std::optional<ImVec2> find_drawn_at(const FindSpots::Spot& s) {
  if (s.x == 0 && s.y == 0) return std::nullopt;
  return ImVec2(s.x, s.y);
}

struct FindSteps {
  using Pick = std::function<FindSpots::Spot(const FindSpots&)>;
  halvoren::testing::WindowDriver& d;
  // The window's title in the language the test starts in.
  const std::string title{uicore::translate("Halvoren · Find in Archive")};
  // How long a store may take to open and a search over it to end.
  std::chrono::seconds long_job{300};

  FindFeature& feature() const { return find_feature(d.app()); }
  FindState& state() const { return feature().state; }
  SDL_Window* find_win() const { return d.window_titled(title); }

  // A click on the control `pick` names, once drawn.
  void click(const Pick& pick, std::string_view what) {
    d.click_when_drawn([&] { return find_win(); }, [&] { return find_drawn_at(pick(feature().spots)); }, what);
  }
  // A click where `where` says (in points of the window), once it says.
  void click_at(const std::function<std::optional<ImVec2>()>& where, std::string_view what) {
    d.click_when_drawn([&] { return find_win(); }, where, what);
  }
  // A double click there, the same way.
  void double_click_at(const std::function<std::optional<ImVec2>()>& where, std::string_view what) {
    std::optional<ImVec2> at, before;
    d.wait_until(std::string(what) + " was not drawn", [&] {
      before = at;
      at = find_win() ? where() : std::nullopt;
      return at && before && at->x == before->x && at->y == before->y;
    });
    d.double_click_spot(find_win(), *at);
  }
  // The result row at shown position `pos` (its text, away from the mark
  // box), while it is drawn.
  std::optional<ImVec2> row(std::size_t pos) const {
    const auto& s = feature().spots;
    for (std::size_t i = 0; i < s.row_positions.size() && i < s.rows.size(); ++i)
      if (s.row_positions[i] == pos) return find_drawn_at(s.rows[i]);
    return std::nullopt;
  }
  // The first result row drawn.
  std::optional<ImVec2> first_row() const {
    const auto& rows = feature().spots.rows;
    if (rows.empty()) return std::nullopt;
    return find_drawn_at(rows[0]);
  }
  // The same, clicked again every 40 frames until `done` holds.
  void click_until(const Pick& pick, std::string_view what, const std::function<bool()>& done) {
    d.click_spot_until(find_win(), [&] { return find_drawn_at(pick(feature().spots)); }, what, done, 1200, 40);
  }

  // The menu `menu` clicked (again every 40 frames) until its entry `entry`
  // is drawn at the same place two frames running (a popup first appears
  // at a default place before it is sized), then the entry clicked until
  // `done` holds.
  void choose(const Pick& menu, const Pick& entry, std::string_view what, const std::function<bool()>& done) {
    std::optional<ImVec2> before;
    int seen_at = -1;
    bool settled = false;
    click_until(menu, what, [&] {
      if (d.frames_drawn() != seen_at) {
        const auto now = find_drawn_at(entry(feature().spots));
        settled = now && before && now->x == before->x && now->y == before->y;
        before = now;
        seen_at = d.frames_drawn();
      }
      return settled;
    });
    click_until(entry, what, done);
  }

  // The shown hits exported as EML files into `dir` (the folder dialog
  // answers it): the export menu clicked until its popup shows, its first
  // entry until the export starts; the steps go on once it has ended.
  void export_shown_as_eml(const std::filesystem::path& dir) {
    d.dialogs().push_answer(dir);
    choose([](const FindSpots& s) { return s.export_menu; }, [](const FindSpots& s) { return s.export_eml; },
           "the export did not start", [&] { return state().exporting || state().last_export; });
    d.wait_until("the export did not end", [&] {
      const auto& s = state();
      return !s.exporting && !s.export_events && s.last_export == dir;
    }, long_job);
  }

  // `p` opened with Ctrl+O (the dialog answers it) until its store is open
  // and indexed, and hashed when `hashed`.
  void open_store(const std::filesystem::path& p, bool hashed = true) {
    d.open_file(p);
    d.wait_until("the store " + p.filename().string() + " did not open", [&] {
      const auto& ev = d.app().context().store();
      return ev.path == p && ev.state == browser::PstOpenState::StoreOpen && !ev.index_rx &&
             (!hashed || d.app().context().sha256().has_value());
    }, long_job);
  }
  // Ctrl+Shift+F, pressed again every 40 frames while the window is not
  // there, until the window draws its query box.
  void open_find() {
    for (int tries = 0; !(find_win() && find_drawn_at(feature().spots.query)); ++tries) {
      if (tries == 15) d.stop("Ctrl+Shift+F did not open Find in Archive");
      if (!find_win()) d.chord(KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_F);
      d.wait_for([&] { return find_win() && find_drawn_at(feature().spots.query); }, 40);
    }
    d.frames(3);
  }
  // A click in the query box, Ctrl+A, `word` typed and Enter; the steps go
  // on once the search has ended and nothing of it is left to take in.
  void search(const std::string& word) {
    click([](const FindSpots& s) { return s.query; }, "the query box");
    d.chord(KMOD_LCTRL, SDL_SCANCODE_A, find_win());
    d.type(word, find_win());
    d.frames(2);
    d.key(SDL_SCANCODE_RETURN, find_win());
    d.wait_until("the search for \"" + word + "\" did not end", [&] {
      const auto& s = state();
      return !s.running && !s.events && s.last_query == word && !s.outcome.empty();
    }, long_job);
  }
};

}  // namespace halvoren::find_in_archive::testing
