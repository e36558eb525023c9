// The window never waits for evidence: a writer-built folder of 100,000
// messages is opened through OPEN FILE (the test's file dialog) and its
// folder clicked; frames keep coming while the store opens and while its
// rows arrive, batch after batch, and the list ends with every row.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/features/store/view/store_views.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/features/store/register.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

using ui::testing::press_ctrl_o;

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
  const fs::path shots = halvoren::testing::artifacts_dir();

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(pst);

  enum class Step { Open, WaitStore, ClickInbox, Loading, End } step = Step::Open;
  int wait = 0;
  std::size_t inbox = 0;
  std::size_t frames_opening = 0, frames_loading = 0, row_counts_seen = 0, last_rows = 0;
  bool shot = false;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    if (frame > 20000) return false;
    browser::OpenEvidence& ev = app.context().store();
    store_views::StoreReader& rd = app.registry().find<store_views::StoreFeature>()->reader;
    switch (step) {
      case Step::Open:
        if (owned) app.set_file_dialogs(std::move(owned));
        if (frame % 60 == 2 && dialogs->asked().empty()) press_ctrl_o(host, true);
        if (frame % 60 == 4) press_ctrl_o(host, false);
        if (ev.path == pst) step = Step::WaitStore;
        break;
      case Step::WaitStore:
        if (ev.state == browser::PstOpenState::Opening) ++frames_opening;
        if (ev.state == browser::PstOpenState::StoreOpen) {
          for (std::size_t i = 0; i < ev.folders.size(); ++i)
            if (ev.folders[i].name == "Inbox") inbox = i;
          step = Step::ClickInbox;
        } else if (ev.state != browser::PstOpenState::Opening) {
          return false;
        }
        break;
      case Step::ClickInbox:
        for (const auto& s : rd.folder_spots) {
          if (s.index != inbox) continue;
          if (wait == 0) ui::testing::mouse_button(host.main_window(), static_cast<int>(s.x), static_cast<int>(s.y), true);
          if (wait == 2) ui::testing::mouse_button(host.main_window(), static_cast<int>(s.x), static_cast<int>(s.y), false);
          ++wait;
        }
        if (ev.view.selected_folder == inbox && (ev.view.loading || !ev.view.message_rows.empty())) {
          step = Step::Loading;
        } else if (wait > 90) {
          wait = 0;  // a dropped click: again
        }
        break;
      case Step::Loading:
        if (ev.view.loading) {
          ++frames_loading;
          if (ev.view.message_rows.size() != last_rows) {
            ++row_counts_seen;
            last_rows = ev.view.message_rows.size();
          }
          if (!shot && !ev.view.message_rows.empty()) {
            host.save_screenshot(shots / "store-large-folder-loading.png");
            shot = true;
          }
        } else {
          last_rows = ev.view.message_rows.size();
          host.save_screenshot(shots / "store-large-folder-loaded.png");
          step = Step::End;
        }
        break;
      case Step::End:
        return false;
    }
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  std::cout << "frames while opening: " << frames_opening << ", frames while rows loaded: " << frames_loading
            << ", row counts seen: " << row_counts_seen << "\n";
  EXPECT_EQ(step, Step::End);
  EXPECT_EQ(last_rows, kMessages);
  // The rows arrived over many frames, in several batches: the frame never
  // waited for the whole folder.
  EXPECT_GE(frames_loading, 3u);
  EXPECT_GE(row_counts_seen, 2u);
  snap.expect_unchanged();
}
