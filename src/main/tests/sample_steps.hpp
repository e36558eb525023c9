#pragma once
// Steps of the window tests that open real samples one after another with
// Ctrl+O (Ctrl+Shift+O for a folder of messages) and drive a tool window
// of their own: the keys, the clicks in the tool's window and the spots of
// what the last frame recorded.
#include <SDL2/SDL.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/main/tests/window_env.hpp"

namespace halvoren::main::testing {

// Ctrl (and Shift) with `sc`, pressed on frame `at` of a step and let go
// two frames later.
inline void ctrl_key(ui::GuiHost& host, SDL_Scancode sc, int wait, int at, bool shift = false) {
  const Uint16 mods = KMOD_LCTRL | (shift ? KMOD_LSHIFT : 0);
  if (wait == at) ui::testing::chord_in(host.main_window(), mods, sc, true);
  if (wait == at + 2) ui::testing::chord_in(host.main_window(), mods, sc, false);
}

// The first child window (the tool's), or none.
inline SDL_Window* first_child(ui::GuiHost& host) {
  auto c = host.child_windows();
  return c.empty() ? nullptr : c.front();
}

// A click at (x, y) of the first child window: pressed on frame `at`, let
// go three frames later.
inline void click_first_child(ui::GuiHost& host, int x, int y, int wait, int at) {
  if (!first_child(host)) return;
  if (wait == at) ui::testing::mouse_button(first_child(host), x, y, true);
  if (wait == at + 3) ui::testing::mouse_button(first_child(host), x, y, false);
}

// A recorded item: its centre and its rectangle.
struct Spot {
  int x = 0, y = 0;
  ImVec2 min, max;
};
inline std::optional<Spot> spot_of(const std::vector<ui::RecordedItem>& items, const std::string& id) {
  for (const auto& it : items)
    if (it.id == id)
      return Spot{static_cast<int>((it.min.x + it.max.x) / 2), static_cast<int>((it.min.y + it.max.y) / 2), it.min,
                  it.max};
  return std::nullopt;
}

// `p` opened through the dialog (the answer pushed on the step's first
// frame): a store until it is open and indexed, a folder of messages (read
// with "Recursive (all subfolders)" in its "Scan how?" window) until its
// scan is done.
inline store_views::testing::WindowStep open_sample(platform::FakeFileDialogs* dialogs, std::filesystem::path p,
                                                    bool folder) {
  return [dialogs, p, folder](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    if (wait == 1) dialogs->push_answer(p);
    ctrl_key(host, SDL_SCANCODE_O, wait, 2, folder);
    if (folder && app.context().loose().pending_email_folder && wait % 40 == 10 && first_child(host)) {
      // "Scan how?": Recursive (all subfolders).
      ui::testing::mouse_button(first_child(host), 218, 129, true);
    }
    if (folder && wait % 40 == 13 && first_child(host)) ui::testing::mouse_button(first_child(host), 218, 129, false);
    const auto kind = app.context().kind();
    if (!kind || app.context().path() != p) return false;
    if (folder) return app.context().loose().folder && app.context().loose().folder->done;
    return !app.context().store().open_rx && !app.context().store().index_rx && wait > 10;
  };
}

// A run of named steps over the real samples the tool windows are charted
// on (enron's PST, the folder of loose messages, an OST): the test's
// per-user folders, the dialog that answers each open, the items every
// frame records, and enron's bytes checked unchanged at the end. `skip`
// says why the test cannot run.
struct SampleRun {
  std::string skip;
  std::filesystem::path pst, eml, ost;
  std::optional<halvoren::testing::EvidenceSnapshot> snap;
  store_views::testing::WindowTestEnv env;
  std::filesystem::path shots = halvoren::testing::artifacts_dir();
  std::unique_ptr<platform::FakeFileDialogs> owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  std::vector<ui::RecordedItem> items;

  SampleRun() {
    const auto samples = halvoren::testing::samples_dir();
    if (!std::getenv("DISPLAY")) skip = "no display (run under xvfb-run)";
    else if (!samples) skip = halvoren::testing::kSamplesMissing;
    else if (!std::filesystem::exists(*samples / "pst/npm-pst-extractor/enron.pst"))
      skip = "enron.pst is not among the samples";
    if (!skip.empty()) return;
    pst = *samples / "pst/npm-pst-extractor/enron.pst";
    eml = *samples / "eml";
    ost = *samples / "ost/aspose/SampleOstFile.ost";
    snap = halvoren::testing::EvidenceSnapshot::take(pst);
    ui::set_item_record(&items);
  }
  ~SampleRun() { ui::set_item_record(nullptr); }
  std::optional<Spot> spot(const std::string& id) const { return spot_of(items, id); }
  store_views::testing::WindowStep open(const std::filesystem::path& p, bool folder) {
    return open_sample(dialogs, p, folder);
  }
  // The program run through every step (the frame's records emptied after
  // each): each done, the program ended well, enron unchanged.
  void run(const store_views::testing::WindowSteps& steps, const std::string& stuck_shot) {
    const auto [done, code] = store_views::testing::run_window_steps(
        steps,
        [&](ui::GuiHost&, main::HalvorenApp& app) {
          if (owned) app.set_file_dialogs(std::move(owned));
          items.clear();
        },
        shots / stuck_shot, 8000);
    EXPECT_EQ(code, 0);
    std::vector<std::string> expected;
    for (const auto& s : steps) expected.push_back(s.first);
    EXPECT_EQ(done, expected);
    snap->expect_unchanged();
  }
};

}  // namespace halvoren::main::testing
