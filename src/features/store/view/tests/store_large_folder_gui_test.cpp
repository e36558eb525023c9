// The window never waits for evidence: a writer-built folder of 100,000
// messages is opened through OPEN FILE (the test's file dialog) and its
// folder clicked; frames keep coming while the store opens and while its
// rows arrive, batch after batch, and the list ends with every row.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/features/store/view/store_views.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/features/store/register.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

TEST(StoreLargeFolderGui, FramesKeepComingWhileAHundredThousandRowsLoad) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  constexpr std::size_t kMessages = 100000;
  const fs::path pst = env.dir() / "large.pst";
  {
    writer::FixtureStore fx;
    auto inbox = fx.folder("Inbox");
    for (std::size_t i = 0; i < kMessages; ++i)
      fx.message(inbox, {.subject = fmt::format("Message {}", i), .sender_name = "Alice",
                         .delivery_time = 130000000000000000ull + i * 10000000ull});
    fx.save(pst);
  }
  auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  std::size_t frames_opening = 0, frames_loading = 0, row_counts_seen = 0, last_rows = 0;
  bool loaded = false;
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    browser::OpenEvidence& ev = d.app().context().store();
    d.open_file(pst);
    // The store is read on a worker; the frames keep coming meanwhile.
    d.wait_until("the store did not open", [&] {
      if (ev.path == pst && ev.state == browser::PstOpenState::Opening) ++frames_opening;
      return ev.path == pst && ev.state != browser::PstOpenState::Opening;
    });
    if (ev.state != browser::PstOpenState::StoreOpen) d.stop("not opened as a store");
    std::size_t inbox = 0;
    for (std::size_t i = 0; i < ev.folders.size(); ++i)
      if (ev.folders[i].name == "Inbox") inbox = i;
    // The Inbox clicked until its rows start to arrive.
    d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
      for (const auto& s : d.store_reading().folder_spots)
        if (s.index == inbox) return ImVec2(s.x, s.y);
      return std::nullopt;
    }, "the Inbox was not opened", [&] {
      return ev.view.selected_folder == inbox && (ev.view.loading || !ev.view.message_rows.empty());
    }, 600, 90);
    // Batch after batch, a frame between them.
    bool shot = false;
    while (ev.view.loading) {
      ++frames_loading;
      if (ev.view.message_rows.size() != last_rows) {
        ++row_counts_seen;
        last_rows = ev.view.message_rows.size();
      }
      if (!shot && !ev.view.message_rows.empty()) {
        d.screenshot("store-large-folder-loading");
        shot = true;
      } else {
        d.frame();
      }
    }
    last_rows = ev.view.message_rows.size();
    d.screenshot("store-large-folder-loaded");
    loaded = true;
  });
  EXPECT_EQ(code, 0);
  std::cout << "frames while opening: " << frames_opening << ", frames while rows loaded: " << frames_loading
            << ", row counts seen: " << row_counts_seen << "\n";
  EXPECT_TRUE(loaded);
  EXPECT_EQ(last_rows, kMessages);
  // The rows arrived over many frames, in several batches: the frame never
  // waited for the whole folder.
  EXPECT_GE(frames_loading, 3u);
  EXPECT_GE(row_counts_seen, 2u);
  snap.expect_unchanged();
}
