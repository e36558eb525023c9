#pragma once
// Window tests of a shown message: named steps run one after another,
// a step that shows the program in every interface language, OPEN FILE
// with its folder and message clicked, and the controls of a child window
// that do not fit across it.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/platform/file_dialogs.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/pane_checks.hpp"
#include "src/main/tests/window_env.hpp"

namespace halvoren::main::testing {

using Step = std::pair<std::string, std::function<bool(ui::GuiHost&, main::HalvorenApp&, int)>>;

// Runs the steps one after another (a step returns true when it is done);
// returns the name of the step it stopped at, empty when all ran.
inline std::string run_steps(std::vector<Step>& steps, std::vector<ui::RecordedItem>& items,
                      std::unique_ptr<platform::FakeFileDialogs>& owned) {
  std::size_t step = 0;
  int wait = 0;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    if (owned) app.set_file_dialogs(std::move(owned));
    if (frame == 0) ui::set_item_record(&items);
    if (frame > 30000 || step >= steps.size()) return false;
    ++wait;
    if (steps[step].second(host, app, wait)) {
      ++step;
      wait = 0;
    }
    items.clear();
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  ui::set_item_record(nullptr);
  uicore::set_current_ui_language(0);
  return step < steps.size() ? steps[step].first : std::string();
}

// A step that shows the program in each interface language for a few
// frames (once `ready` holds) and then runs `check` with its code; done
// after the last language.
inline Step each_language(std::string name, std::function<bool(ui::GuiHost&)> ready,
                   std::function<void(ui::GuiHost&, const std::string& code)> check) {
  auto lang = std::make_shared<std::size_t>(0);
  auto shown = std::make_shared<int>(0);
  return {std::move(name), [=](ui::GuiHost& host, main::HalvorenApp&, int) {
            if (ready && !ready(host)) return false;
            if (*shown == 0) uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(*lang));
            if (++*shown < 6) return false;
            check(host, uicore::kLanguageCodes[*lang]);
            *shown = 0;
            return ++*lang >= static_cast<std::size_t>(uicore::kLanguageCount);
          }};
}

// OPEN FILE (Ctrl+O answered by the fake dialog), the folder clicked, then
// the message with this subject clicked.
inline void open_message_steps(std::vector<Step>& steps, platform::FakeFileDialogs* dialogs, const std::string& folder,
                        const std::string& subject) {
  steps.push_back({"open", [=](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait % 60 == 2 && dialogs->asked().empty()) ui::testing::press_ctrl_o(host, true);
                     if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
                     const auto& ev = app.context().store();
                     return ev.state == browser::PstOpenState::StoreOpen && !ev.index_rx;
                   }});
  steps.push_back({"folder", [=](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     browser::OpenEvidence& ev = app.context().store();
                     feature_links::StoreReading& rd = store_views::testing::store_reading(app);
                     for (const auto& s : rd.folder_spots)
                       if (s.index < ev.folders.size() && ev.folders[s.index].name == folder)
                         click_every_40(host.main_window(), s.x, s.y, wait);
                     return ev.view.selected_folder && ev.folders[*ev.view.selected_folder].name == folder &&
                            !ev.view.loading && store_views::testing::row_of(app, subject);
                   }});
  steps.push_back({"message", [=](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     feature_links::StoreReading& rd = store_views::testing::store_reading(app);
                     const auto row = store_views::testing::row_of(app, subject);
                     for (const auto& s : rd.message_spots)
                       if (row && s.index == *row) click_every_40(host.main_window(), s.x, s.y, wait);
                     return rd.viewer.message() && rd.viewer.message()->subject == subject && !rd.load;
                   }});
}

// The items of the open child window that do not fit across it (its
// content scrolls up and down).
inline void check_child_fits(const std::vector<ui::RecordedItem>& items, const std::string& at, int at_least,
                      std::vector<std::string>& not_fitting) {
  int seen = 0;
  for (const auto& it : items) {
    if (!it.window.starts_with("##child_root")) continue;
    ++seen;
    if (it.min.x < it.clip_min.x - 0.5f || it.max.x > it.clip_max.x + 0.5f) not_fitting.push_back(at + ": " + it.id);
  }
  if (seen < at_least) not_fitting.push_back(at + ": only " + std::to_string(seen) + " controls drawn");
}

}  // namespace halvoren::main::testing
