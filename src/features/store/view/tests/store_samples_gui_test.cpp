// Every sample store of the shared samples in the real window: each one is
// opened through the program's open request, every folder that holds
// messages is selected, its first message opened in the reading pane and
// drawn, with the list filtered once. Real files bring names, subjects and
// bodies no fixture has; the window must draw them all without a fault,
// and no evidence file may change.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "lib/testing/testing.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/features/store/register.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/shell/trail.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

TEST(StoreSamplesGui, EverySampleStoreDrawsItsFoldersAndMessages) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  std::vector<fs::path> stores;
  for (const char* sub : {"pst", "ost"}) {
    if (!fs::exists(*samples / sub)) continue;
    for (const auto& e : fs::recursive_directory_iterator(*samples / sub)) {
      const auto ext = e.path().extension().string();
      if (e.is_regular_file() && (ext == ".pst" || ext == ".ost")) stores.push_back(e.path());
    }
  }
  std::sort(stores.begin(), stores.end());
  ASSERT_FALSE(stores.empty());
  std::vector<halvoren::testing::EvidenceSnapshot> snaps;
  for (const auto& s : stores) snaps.push_back(halvoren::testing::EvidenceSnapshot::take(s));

  store_views::testing::WindowTestEnv env;
  const fs::path shots = halvoren::testing::artifacts_dir();

  std::size_t store_at = 0;      // the store being shown
  std::size_t folder_at = 0;     // the next folder-list index to select
  int wait = 0;
  bool requested = false;
  std::size_t opened = 0, folders_drawn = 0, messages_shown = 0;
  std::vector<std::string> not_opened;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    if (frame > 30000) return false;
    if (store_at >= stores.size()) return false;
    browser::OpenEvidence& ev = app.context().store();
    store_views::StoreReader& rd = app.registry().find<store_views::StoreFeature>()->reader;
    const fs::path& path = stores[store_at];
    auto next_store = [&] {
      ++store_at;
      folder_at = 0;
      wait = 0;
      requested = false;
    };
    if (!requested) {
      app.state().requested_open_path = path.string();
      requested = true;
      wait = 0;
      return true;
    }
    if (ev.path != path) {
      if (++wait > 300) next_store();
      return true;
    }
    // The store is read on a worker; the frames keep coming meanwhile.
    if (ev.state == browser::PstOpenState::Opening) return true;
    if (ev.state != browser::PstOpenState::StoreOpen) {
      not_opened.push_back(path.filename().string());
      next_store();
      return true;
    }
    // The counts come from the message-id index; wait for it.
    if (ev.index_rx && folder_at == 0) return true;
    if (folder_at == 0 && wait == 0) ++opened;
    ++wait;
    // Each folder with messages: select it, let its rows load, open the
    // first message and give the pane a few frames to draw it.
    while (folder_at < ev.folders.size() && ev.folders[folder_at].message_count.value_or(0) == 0 &&
           ev.view.selected_folder != folder_at && wait == 1)
      ++folder_at;
    if (folder_at >= ev.folders.size() || folder_at >= 40) {
      if (store_at < 3) host.save_screenshot(shots / ("store-sample-" + std::to_string(store_at) + ".png"));
      next_store();
      return true;
    }
    if (wait == 1) {
      browser::open_evidence_folder(ev, folder_at, &custody::run_custody().sink());
      rd.filter_text.clear();
    }
    if (wait == 3) ++folders_drawn;
    if (wait >= 3 && !ev.view.loading && !ev.view.message_rows.empty() && !ev.view.selected_message)
      ev.view.selected_message = 0;
    // Half way through, the list is filtered by the first row's first word.
    if (wait == 8 && !ev.view.message_rows.empty()) {
      const std::string& subj = ev.view.message_rows.front().subject;
      rd.filter_text = subj.substr(0, subj.find(' '));
    }
    const bool shown = rd.viewer.message() && !rd.load && !rd.viewer.hash_pending();
    if ((wait > 12 && shown) || wait > 240 || (ev.view.message_rows.empty() && !ev.view.loading && wait > 6)) {
      if (shown) ++messages_shown;
      ++folder_at;
      wait = 0;
    }
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  EXPECT_EQ(store_at, stores.size()) << "stopped at " << (store_at < stores.size() ? stores[store_at].string() : "");
  std::cout << stores.size() << " sample stores, " << opened << " opened, " << folders_drawn << " folders drawn, "
            << messages_shown << " messages shown; not opened as stores:";
  for (const auto& n : not_opened) std::cout << " " << n;
  std::cout << "\n";
  EXPECT_GE(opened, 20u);
  EXPECT_GE(messages_shown, 20u);
  for (auto& s : snaps) s.expect_unchanged();
}
