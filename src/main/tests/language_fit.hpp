#pragma once
// A window test step: the window at 1400 x 900 in every language in turn,
// twelve frames each. In each language the controls the window records
// (`counted`) must fit as ui::testing::layout_faults checks them (those in
// a window that scrolls down only across), at least four must show, and
// `extra` may name more faults of that frame; what does not fit is added
// to the faults ("{stage} {language}: {what}"). German, Russian and
// Japanese are saved as "{shot_stem}-{stage}-{code}.png". English is set
// again at the end, and the window given `size_after` when it has one.
#include <SDL2/SDL.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/ui/tests/layout_faults.hpp"
#include "lib/uicore/translate.hpp"
#include "src/main/tests/program_steps.hpp"

namespace halvoren::store_views::testing {

struct LanguageFit {
  WindowOf window;
  std::string child_key;  // the window's key, for its screenshots
  std::filesystem::path shots;
  std::string shot_stem;
  std::function<bool(const ui::RecordedItem&)> counted, scrolls_down;
  std::function<void(main::HalvorenApp&, const std::string& where, std::vector<std::string>& faults)> extra;
  std::optional<std::pair<int, int>> size_after;
};

inline Step fits_in_every_language(LanguageFit fit, std::string stage, std::vector<std::string>& faults) {
  auto items = std::make_shared<std::vector<ui::RecordedItem>>();
  return [=, &faults](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    SDL_Window* w = fit.window(host);
    if (!w) return false;
    if (wait == 1) {
      SDL_SetWindowSize(w, 1400, 900);
      ui::set_item_record(items.get());
    }
    const int lang = (wait - 2) / 12;
    if (lang >= uicore::kLanguageCount) {
      uicore::set_current_ui_language(0);
      ui::set_item_record(nullptr);
      if (fit.size_after) SDL_SetWindowSize(w, fit.size_after->first, fit.size_after->second);
      return wait > 12 * uicore::kLanguageCount + 6;
    }
    if (wait >= 2 && (wait - 2) % 12 == 0) uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
    if (wait >= 2 && (wait - 2) % 12 == 10) {
      const std::string code = uicore::kLanguageCodes[lang];
      const std::string where = stage + " " + code + ": ";
      if (code == "de" || code == "ru" || code == "ja")
        host.save_screenshot(fit.shots / (fit.shot_stem + "-" + stage + "-" + code + ".png"), fit.child_key);
      int w_ = 0, h_ = 0;
      SDL_GetWindowSize(w, &w_, &h_);
      if (w_ != 1400 || h_ != 900) faults.push_back(where + "window not at 1400 x 900");
      if (fit.extra) fit.extra(app, where, faults);
      const auto found = ui::testing::layout_faults(*items, where, fit.counted, fit.scrolls_down);
      faults.insert(faults.end(), found.faults.begin(), found.faults.end());
      if (found.shown < 4) faults.push_back(where + "controls not drawn");
    }
    items->clear();
    return false;
  };
}

}  // namespace halvoren::store_views::testing
