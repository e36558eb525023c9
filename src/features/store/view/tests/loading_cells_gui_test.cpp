// No wrong value while loading: on the newer-layout OST sample the
// calendar folder "United States holidays" is opened through OPEN FILE and
// its folder row, the list's first row clicked and End pressed; in every
// frame until the rows settle each drawn FROM cell says it is loading or
// names the message's sender as pypff reads it, and the reading pane never
// shows a failure or a FROM cell from another column while the message
// loads.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <filesystem>
#include <iostream>
#include <set>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/store/register.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using store_views::testing::WindowStep;
using store_views::testing::WindowSteps;

namespace {
constexpr std::string_view kFolder = "United States holidays";
}

TEST(LoadingCellsGui, EndKeyOnTheNewerOstLayoutShowsLoadingOrTheSenderNeverAnotherValue) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path ost = *samples / "ost/npm-pst-extractor/mtnman1965@outlook.com.ost";
  if (!fs::exists(ost)) GTEST_SKIP() << "sample missing: " << ost;
  // pypff's sender names of the folder's messages.
  const auto peer = halvoren::testing::python_json(R"(
import sys, json, pypff
f = pypff.file(); f.open(sys.argv[1])
names = []
def walk(d):
    for i in range(d.number_of_sub_folders):
        s = d.get_sub_folder(i)
        if s.name == sys.argv[2]:
            for j in range(s.number_of_sub_messages):
                names.append(s.get_sub_message(j).sender_name or '')
        walk(s)
walk(f.root_folder)
print(json.dumps(names))
)",
                                                   {ost.string(), std::string(kFolder)});
  if (!peer) GTEST_SKIP() << "pypff is not available";
  std::set<std::string> senders;
  for (const auto& n : *peer) senders.insert(n.get<std::string>());
  ASSERT_EQ(peer->size(), 168u);

  store_views::testing::WindowTestEnv env;
  auto snap = halvoren::testing::EvidenceSnapshot::take(ost);
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(ost);

  const std::string loading(uicore::translate("Loading…"));
  std::vector<ui::RecordedItem> recording;
  std::size_t cells = 0, loading_cells = 0, frames_checked = 0;
  std::set<std::string> wrong;
  bool checking = false;
  auto rd_of = [](main::HalvorenApp& app) -> store_views::StoreReader& {
    return app.registry().find<store_views::StoreFeature>()->reader;
  };
  auto folder_index = [](main::HalvorenApp& app) -> std::optional<std::size_t> {
    const auto& f = app.context().store().folders;
    for (std::size_t i = 0; i < f.size(); ++i)
      if (f[i].name == kFolder) return i;
    return std::nullopt;
  };
  // Every FROM cell drawn in the frame just ended, and the pane's sender.
  auto check_frame = [&](main::HalvorenApp& app) {
    for (const auto& it : recording) {
      if (!it.id.starts_with("from:")) continue;
      const std::string text = it.id.substr(5);
      ++cells;
      if (text == loading) {
        ++loading_cells;
        continue;
      }
      bool named = false;
      for (const auto& s : senders) named = named || (!s.empty() && text.starts_with(s));
      if (!named) wrong.insert(text);
    }
    if (const auto* m = rd_of(app).viewer.message()) {
      if (m->body_text.starts_with("[Could not load")) wrong.insert("pane: " + m->body_text.substr(0, 40));
      bool named = m->from == loading;
      for (const auto& s : senders) named = named || (!s.empty() && m->from.starts_with(s));
      if (!named) wrong.insert("pane from: " + m->from);
    }
    ++frames_checked;
  };

  const WindowSteps steps = {
      {"open the OST", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         if (owned) app.set_file_dialogs(std::move(owned));
         if (wait % 60 == 2 && dialogs->asked().empty()) ui::testing::press_ctrl_o(host, true);
         if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
         return app.context().store().state == browser::PstOpenState::StoreOpen && folder_index(app);
       }},
      {"click the folder", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         auto& ev = app.context().store();
         const std::size_t at = *folder_index(app);
         // Its parents unfolded, as the examiner's clicks on their arrows would.
         if (wait == 1)
           for (std::size_t i = 0; i < at; ++i)
             if (ev.folders[i].depth < ev.folders[at].depth) ev.expanded_folders.insert(i);
         if (!store_views::testing::click_spot(host, rd_of(app).folder_spots, at, wait % 30)) {
           // Scrolled out of view: the folder pane is scrolled down.
           if (wait % 10 == 0 && !rd_of(app).folder_spots.empty())
             ui::testing::mouse_wheel(host.main_window(), static_cast<int>(rd_of(app).folder_spots[0].x),
                                      static_cast<int>(rd_of(app).folder_spots[0].y), -2);
         }
         return ev.view.selected_folder == at && !ev.view.loading && ev.view.message_rows.size() == 168;
       }},
      {"click the first row", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         auto& rd = rd_of(app);
         if (!rd.message_spots.empty()) store_views::testing::click_spot(host, rd.message_spots, rd.message_spots.front().index, wait % 30);
         return app.context().store().view.selected_message.has_value() && app.state().focused_pane == 1;
       }},
      {"press End", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         ui::set_item_record(&recording);
         checking = true;
         if (SDL_GetKeyboardFocus() != host.main_window() && wait % 20 == 1) {
           SDL_RaiseWindow(host.main_window());
           SDL_SetWindowInputFocus(host.main_window());
         }
         if (wait % 40 == 2) ui::testing::press_key(host, SDL_SCANCODE_END, true);
         if (wait % 40 == 4) ui::testing::press_key(host, SDL_SCANCODE_END, false);
         const auto& v = app.context().store().view;
         const std::size_t count = browser::shown_count(rd_of(app).shown, v);
         return count > 0 && v.selected_message == browser::shown_row(rd_of(app).shown, count - 1);
       }},
      {"the rows settle", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         auto& rd = rd_of(app);
         if (wait == 1) host.save_screenshot(shots / "loading-cells-end.png");
         bool any_loading = false;
         for (const auto& it : recording) any_loading = any_loading || it.id == "from:" + loading;
         const auto* m = rd.viewer.message();
         const bool pane_read = m && m->body_text != uicore::translate("Loading message...");
         return wait > 10 && !any_loading && !rd.senders.job && pane_read;
       }},
      {"shot", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
         if (wait == 2) host.save_screenshot(shots / "loading-cells-settled.png");
         return wait > 3;
       }},
  };
  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (checking) check_frame(app);
        recording.clear();
      },
      shots / "loading-cells-stuck.png", 3000);
  ui::set_item_record(nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(done.size(), steps.size());
  std::cout << "FROM cells checked: " << cells << " in " << frames_checked << " frames, " << loading_cells
            << " said loading\n";
  EXPECT_GT(cells, 20u);
  EXPECT_TRUE(wrong.empty()) << [&] {
    std::string s;
    for (const auto& w : wrong) s += "\n  " + w;
    return s;
  }();
  snap.expect_unchanged();
}
