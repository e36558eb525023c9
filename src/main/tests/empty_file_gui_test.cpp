// An empty file chosen in the window is refused with its error in the
// error notice ("empty file (0 bytes)") and the start page stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/testing/testing.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;

TEST(EmptyFileGui, AnEmptyFileShowsItsErrorOnTheStartPage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const std::filesystem::path empty = env.dir() / "empty.pst";
  std::ofstream(empty).flush();
  std::string error, status;
  shell::EvidenceKind kind = shell::EvidenceKind::PstStore;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (frame == 2) app.state().requested_open_path = empty.string();  // as a dropped file arrives
    if (frame == 6) {
      error = app.state().error_text;
      status = app.state().status_text;
      kind = app.state().evidence_kind;
      host.save_screenshot(halvoren::testing::artifacts_dir() / "empty-file.png");
    }
    return frame < 8;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  EXPECT_EQ(error, "empty file (0 bytes)");
  EXPECT_EQ(status, "empty file (0 bytes)");
  EXPECT_EQ(kind, shell::EvidenceKind::None);
}
