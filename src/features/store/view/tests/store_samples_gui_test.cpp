// Every sample store of the shared samples in the real window: each one is
// opened through OPEN FILE (Ctrl+O, the test's file dialog), every folder that holds
// messages is selected, its first message opened in the reading pane and
// drawn, with the list filtered once. Real files bring names, subjects and
// bodies no fixture has; the window must draw them all without a fault,
// and no evidence file may change.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/uicore/translate.hpp"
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
  std::size_t stores_done = 0, opened = 0, folders_drawn = 0, messages_shown = 0;
  std::vector<std::string> not_opened;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "store-samples-stuck";
  const int code = d.run([&] {
    browser::OpenEvidence& ev = d.app().context().store();
    store_views::StoreReader& rd = d.app().registry().find<store_views::StoreFeature>()->reader;
    const std::string unsupported(uicore::translate("Halvoren · Unsupported Format"));
    for (std::size_t at = 0; at < stores.size(); stores_done = ++at) {
      const fs::path& path = stores[at];
      d.open_file(path);
      if (!d.wait_for([&] { return ev.path == path; }, 300)) continue;
      // The store is read on a worker; the frames keep coming meanwhile.
      d.wait_until("the store did not finish opening", [&] { return ev.state != browser::PstOpenState::Opening; });
      if (ev.state != browser::PstOpenState::StoreOpen) {
        not_opened.push_back(path.filename().string());
        // A file of no kind this program reads offers its report window:
        // closed before the next open.
        if (d.wait_for([&] { return d.window_titled(unsupported); }, 30)) d.close_window(d.window_titled(unsupported));
        continue;
      }
      // The counts come from the message-id index.
      d.wait_until("the message-id index was not read", [&] { return !ev.index_rx; });
      ++opened;
      // Each folder with messages: selected, its rows read, its first
      // message opened and drawn, the list filtered once.
      for (std::size_t f = 0; f < ev.folders.size() && f < 40; ++f) {
        if (ev.folders[f].message_count.value_or(0) == 0 && ev.view.selected_folder != f) continue;
        browser::open_evidence_folder(ev, f, &custody::run_custody().sink());
        rd.filter_text.clear();
        d.frames(2);
        ++folders_drawn;
        d.wait_for([&] { return !ev.view.loading; }, 240);
        if (ev.view.message_rows.empty()) {
          d.frames(4);
          continue;
        }
        if (!ev.view.selected_message) ev.view.selected_message = 0;
        d.frames(5);
        // The list filtered by the first row's first word.
        const std::string& subj = ev.view.message_rows.front().subject;
        rd.filter_text = subj.substr(0, subj.find(' '));
        d.frames(4);
        if (d.wait_for([&] { return rd.viewer.message() && !rd.load && !rd.viewer.hash_pending(); }, 230))
          ++messages_shown;
      }
      if (at < 3) d.screenshot("store-sample-" + std::to_string(at));
    }
  }, 60000);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(stores_done, stores.size())
      << "stopped at " << (stores_done < stores.size() ? stores[stores_done].string() : "");
  std::cout << stores.size() << " sample stores, " << opened << " opened, " << folders_drawn << " folders drawn, "
            << messages_shown << " messages shown; not opened as stores:";
  for (const auto& n : not_opened) std::cout << " " << n;
  std::cout << "\n";
  EXPECT_GE(opened, 20u);
  EXPECT_GE(messages_shown, 20u);
  for (auto& s : snaps) s.expect_unchanged();
}
