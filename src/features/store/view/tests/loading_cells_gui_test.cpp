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

#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/store/register.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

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
  const std::string loading(uicore::translate("Loading…"));
  std::size_t cells = 0, loading_cells = 0, frames_checked = 0;
  std::set<std::string> wrong;
  bool checking = false, settled = false;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "loading-cells-stuck";
  // Every FROM cell drawn in the frame just ended, and the pane's sender.
  d.each_frame = [&] {
    if (!checking) return;
    for (const auto& it : d.items()) {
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
    if (const auto* m = d.store_reading().viewer.message()) {
      if (m->body_text.starts_with("[Could not load")) wrong.insert("pane: " + m->body_text.substr(0, 40));
      bool named = m->from == loading;
      for (const auto& s : senders) named = named || (!s.empty() && m->from.starts_with(s));
      if (!named) wrong.insert("pane from: " + m->from);
    }
    ++frames_checked;
  };
  const int code = d.run([&] {
    browser::OpenEvidence& ev = d.app().context().store();
    store_views::StoreReader& rd = d.app().registry().find<store_views::StoreFeature>()->reader;
    d.open_file(ost);
    d.wait_store_open();
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < ev.folders.size(); ++i)
      if (ev.folders[i].name == kFolder) at = i;
    if (!at) d.stop("no folder " + std::string(kFolder));
    // Its parents unfolded, as the examiner's clicks on their arrows would;
    // the folder pane wheeled down until its row is drawn.
    for (std::size_t i = 0; i < *at; ++i)
      if (ev.folders[i].depth < ev.folders[*at].depth) ev.expanded_folders.insert(i);
    int waited = 0;
    d.wait_until("the folder's row was not drawn", [&] {
      for (const auto& s : rd.folder_spots)
        if (s.index == *at) return true;
      if (++waited % 10 == 0 && !rd.folder_spots.empty())
        d.wheel(d.main_window(), static_cast<int>(rd.folder_spots[0].x), static_cast<int>(rd.folder_spots[0].y), -2);
      return false;
    }, 3000);
    d.pick_folder(std::string(kFolder));
    d.wait_until("the folder's 168 rows were not read", [&] { return ev.view.message_rows.size() == 168; });
    // The list's first row clicked: the list holds the keys.
    d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
      if (rd.message_spots.empty()) return std::nullopt;
      return ImVec2(rd.message_spots.front().x, rd.message_spots.front().y);
    }, "the first row was not selected", [&] {
      return ev.view.selected_message.has_value() && d.app().state().focused_pane == 1;
    }, 3000, 30);
    // End, every frame checked from here on.
    checking = true;
    auto at_end = [&] {
      const std::size_t count = browser::shown_count(rd.shown, ev.view);
      return count > 0 && ev.view.selected_message == browser::shown_row(rd.shown, count - 1);
    };
    for (int tries = 0; !at_end(); ++tries) {
      if (tries == 20) d.stop("End did not select the last row");
      d.key(SDL_SCANCODE_END);
      d.wait_for(at_end, 36);
    }
    d.screenshot("loading-cells-end");
    // The rows settle: no cell loading, the senders read, the pane read.
    d.frames(10);
    d.wait_until("the rows did not settle", [&] {
      bool any_loading = false;
      for (const auto& it : d.items()) any_loading = any_loading || it.id == "from:" + loading;
      const auto* m = rd.viewer.message();
      return !any_loading && !rd.senders.job && m && m->body_text != uicore::translate("Loading message...");
    }, 3000);
    d.frames(1);
    d.screenshot("loading-cells-settled");
    d.frames(1);
    settled = true;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(settled);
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
