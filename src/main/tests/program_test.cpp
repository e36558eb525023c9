// The program under Xvfb: window size and minimum, the renderer fall-back,
// the start-up failure report, the crash-detected window after a killed
// run, and screenshots of the main window's layouts (test artefacts).
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <fmt/format.h>

#include <cstring>

#include "lib/testing/local_ai_offer.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/shell/frame_logic.hpp"
#include "src/shell/crash_folder.hpp"
#include "src/shell/exit_steps.hpp"
#include "src/shell/tests/tools/probe_runner.hpp"
#include "src/shell/trail.hpp"

using namespace halvoren;
using halvoren::testing::ScopedEnv;
using halvoren::testing::TempDir;

namespace {
bool window_display_set() { return std::getenv("DISPLAY") != nullptr; }

// Lists one directory, not its subfolders, in whatever order the file system gives. The error_code
// overloads keep a missing directory from throwing: the loop does not start and the list is empty.
// A test that expects no crash logs therefore also passes when their folder was never created.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> v;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    v.push_back(it->path());
  }
  return v;
}
std::string slurp(const std::filesystem::path& p) {
  auto bytes = halvoren::testing::read_file_bytes(p);
  return std::string(bytes.begin(), bytes.end());
}

// Each test runs the whole program inside this process, with its per-user folders pointed into a
// fresh temporary directory. The member order matters: tmp comes first because the environment
// overrides below take its path while they are constructed, and it is destroyed after them.
class ProgramTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv local{"LOCALAPPDATA", tmp.path().string()};
  ScopedEnv roaming{"APPDATA", (tmp.path() / "roaming").string()};
  ScopedEnv no_fail{"HALVOREN_RENDERER_FAIL", std::nullopt};
  void SetUp() override {
    // Skipping here also skips the test body, but TearDown still runs, so the resets there must
    // work without the ones below having run.
    if (!window_display_set()) GTEST_SKIP() << "no display (run under xvfb-run)";
    shell::trail_reset_for_tests();
    shell::clear_exit_steps_for_tests();
  }
  void TearDown() override {
    shell::trail_reset_for_tests();
    shell::clear_exit_steps_for_tests();
  }
};
}  // namespace

TEST_F(ProgramTest, OpensAt1400x900AndCannotShrinkBelow900x560) {
  int w = 0, h = 0, shrunk_w = 0, shrunk_h = 0;
  // Starts as the renderer that is not expected, so the check after the run fails if the step
  // never reached the assignment.
  ui::Renderer used = ui::Renderer::OpenGL2;
  halvoren::testing::WindowDriver d;
  halvoren::testing::decline_local_ai_offer();
  EXPECT_EQ(d.run([&] {
    // The examiner drags the window smaller than it may go.
    d.on_program_thread([&] {
      used = d.host().renderer();
      SDL_GetWindowSize(d.main_window(), &w, &h);
      // 300 x 200 is below the minimum in both directions. The size read back next must have been
      // held at 900 x 560 or more.
      SDL_SetWindowSize(d.main_window(), 300, 200);
      SDL_GetWindowSize(d.main_window(), &shrunk_w, &shrunk_h);
      // Back to full size before the program ends: the saved state is checked below for 1400 x
      // 900, and the screenshot should show the normal window.
      SDL_SetWindowSize(d.main_window(), 1400, 900);
    });
    d.frames(3);
    d.screenshot("main-window");
  }), 0);
  EXPECT_EQ(used, ui::Renderer::OpenGL3);
  EXPECT_EQ(w, 1400);
  EXPECT_EQ(h, 900);
  EXPECT_GE(shrunk_w, 900);
  EXPECT_GE(shrunk_h, 560);
  // State saved at exit, trail closed cleanly.
  std::string ron = slurp(tmp.path() / "halvoren-rov-urirav" / "app.ron");
  // The line break in the searched text pins the whole value: "ui_zoom_factor:1" alone would also
  // match a saved 1.25.
  EXPECT_NE(ron.find("ui_zoom_factor:1\n"), std::string::npos) << ron;
  EXPECT_NE(ron.find("ui_language:en\n"), std::string::npos);
  EXPECT_NE(ron.find("halvoren_theme:dark\n"), std::string::npos);
  EXPECT_NE(ron.find("inner_size_points:Some((x:1400,y:900))"), std::string::npos);
  auto trails = files_in(shell::sessions_dir());
  // Fatal on purpose, since trails[0] is read next. The temporary folder is new, so this one run
  // accounts for the single trail.
  ASSERT_EQ(trails.size(), 1u);
  EXPECT_EQ(halvoren::testing::read_file_bytes(trails[0])[shell::trail_layout::kCleanExit], 1);
  EXPECT_TRUE(std::filesystem::exists(halvoren::testing::artifacts_dir() / "main-window.png"));
}

TEST_F(ProgramTest, FirstRendererForcedToFailOpensWithTheSecond) {
  ui::Renderer used = ui::Renderer::OpenGL3;
  halvoren::testing::WindowDriver d;
  d.hooks().renderer_failure = main::RendererFailure::First;
  // Falling back to the second renderer has to be silent: a message box fails the test, as does
  // any file in the crash log folder.
  d.hooks().message_box = [](const std::string&, const std::string&) { ADD_FAILURE() << "no message box expected"; };
  halvoren::testing::decline_local_ai_offer();
  EXPECT_EQ(d.run([&] {
    d.frames(2);
    used = d.host().renderer();
    d.screenshot("main-window-opengl2");
  }), 0);
  EXPECT_EQ(used, ui::Renderer::OpenGL2);
  EXPECT_TRUE(files_in(shell::crash_logs_dir()).empty());
}

TEST_F(ProgramTest, BothRenderersFailingWriteOneReportAndOneMessageBox) {
  int boxes = 0;
  std::string caption, text;
  halvoren::testing::WindowDriver d;
  d.hooks().renderer_failure = main::RendererFailure::Both;
  // Counts the calls as well as keeping the text, because a second box would overwrite the first
  // one's caption and message unnoticed.
  d.hooks().message_box = [&](const std::string& c, const std::string& t) {
    ++boxes;
    caption = c;
    text = t;
  };
  halvoren::testing::decline_local_ai_offer();
  // No window opens, so no step runs.
  EXPECT_EQ(d.run([] { ADD_FAILURE() << "the program drew a frame"; }), 1);
  EXPECT_EQ(boxes, 1);
  auto logs = files_in(shell::crash_logs_dir());
  ASSERT_EQ(logs.size(), 1u);
  auto name = logs[0].filename().string();
  // rfind with position 0 can match only at the start, so this is a prefix test that does not
  // search the rest of the name.
  EXPECT_EQ(name.rfind("startup-failure-", 0), 0u);
  // Only the length is checked: 16 for the prefix, 15 and 4 make 35 characters.
  EXPECT_EQ(name.size(), std::strlen("startup-failure-") + 15 + 4);
  EXPECT_EQ(caption, "Halvoren PST Viewer - startup failed");
  EXPECT_NE(text.find(logs[0].string()), std::string::npos);
  std::string report = slurp(logs[0]);
  EXPECT_EQ(report.rfind("HALVOREN PST VIEWER - STARTUP FAILURE\n=====================================\n", 0), 0u);
  EXPECT_NE(report.find("ATTEMPT 1 - OpenGL (SDL2 + OpenGL 3 back end)\n"), std::string::npos);
  EXPECT_NE(report.find("ATTEMPT 2 - OpenGL 2 (SDL2 + OpenGL 2 back end)\n"), std::string::npos);
  // What is true here: both renderers are OpenGL through one driver.
  EXPECT_EQ(report.find("different graphics APIs"), std::string::npos);
  EXPECT_EQ(report.find("do not share a driver"), std::string::npos);
  EXPECT_NE(report.find("both draw through OpenGL and the same libGL / Mesa driver"), std::string::npos);
}

TEST_F(ProgramTest, KilledRunIsReportedAndOfferedInTheCrashWindow) {
  // A run that holds worker slots is killed with SIGKILL and leaves its trail.
  const pid_t pid = shell::testing::run_probe_and_kill(HALVOREN_PANIC_PROBE);
  ASSERT_GT(pid, 0);
  // The killed run's trail has to be there before the program starts, as it is what the new run
  // builds its report from.
  ASSERT_EQ(files_in(shell::sessions_dir()).size(), 1u);

  bool window_open = false;
  std::filesystem::path offered;
  halvoren::testing::WindowDriver d;
  halvoren::testing::decline_local_ai_offer();
  EXPECT_EQ(d.run([&] {
    window_open = d.host().child_windows().size() == 1;
    // Copied out during the run so that the path can still be checked after the program has ended.
    offered = d.app().state().crash_window.log_path;
    d.screenshot("crash-detected-window", "crash_submit_modal");
    // Escape in the main window dismisses the crash window.
    d.frame();
    d.key(SDL_SCANCODE_ESCAPE);
    // Gives the program frames to handle the key and mark the report as dismissed before the run
    // ends.
    d.frames(2);
  }), 0);
  EXPECT_TRUE(window_open);
  ASSERT_FALSE(offered.empty());
  EXPECT_NE(offered.filename().string().find("-unexpected-exit.log"), std::string::npos);
  auto dismissed = offered;
  // Appends to the file name itself, where /= would add a path component: "x-unexpected-exit.log"
  // becomes "x-unexpected-exit.log.dismissed".
  dismissed += ".dismissed";
  ASSERT_TRUE(std::filesystem::exists(dismissed));
  std::string report = slurp(dismissed);
  EXPECT_NE(report.find("HALVOREN PST VIEWER - UNEXPECTED EXIT"), std::string::npos);
  // Ties the report to the killed process, in decimal and hex: process 4242 would read "4242
  // (0x1092)".
  EXPECT_NE(report.find(fmt::format("process_id:      {} (0x{:x})", pid, pid)), std::string::npos);
  // SIGKILL cannot be caught, so the probe had no chance to write anything on its way out. These
  // lines must come from what its trail already held.
  EXPECT_NE(report.find(": search coordinator: waiting on 3 workers\n"), std::string::npos) << report;
  EXPECT_NE(report.find(": probe: holding a slot\n"), std::string::npos);
}

TEST_F(ProgramTest, ScreenshotsOfEachMainLayout) {
  const std::pair<shell::EvidenceKind, const char*> kinds[] = {
      {shell::EvidenceKind::None, "layout-start-page.png"},
      {shell::EvidenceKind::PstStore, "layout-pst-store.png"},
      {shell::EvidenceKind::Reconstructed, "layout-reconstructed.png"},
      {shell::EvidenceKind::LooseFolder, "layout-loose-folder.png"},
  };
  halvoren::testing::WindowDriver d;
  halvoren::testing::decline_local_ai_offer();
  EXPECT_EQ(d.run([&] {
    for (auto& [kind, name] : kinds) {
      // The layout of each kind of evidence, held while it is drawn.
      d.each_frame = [&, kind] {
        d.app().state().evidence_kind = kind;
        d.app().state().loose_subfolders = shell::build_subfolder_list({"inbox/a.eml", "sent/b.msg"});
      };
      // Also called once directly, so the state is in place before the frame that is waited for
      // next.
      d.each_frame();
      d.frame();
      // The driver is given the name without its extension, "layout-pst-store" for
      // "layout-pst-store.png"; the check after the run looks for the full file name.
      d.screenshot(std::filesystem::path(name).stem().string());
      d.frame();
    }
    // The folded rail and the Export Complete notice in their own pictures.
    d.each_frame = [&] { d.app().state().rail_expanded = false; };
    d.each_frame();
    // Set once and not held every frame like the rail, which is the only state the hook still
    // writes from here on.
    shell::show_export_notice(d.app().state(), {"Export finished", "12 messages written.", "/tmp", false});
    d.frame();
    d.on_program_thread([&] {
      d.host().save_screenshot(d.shots_dir / "layout-collapsed-rail.png");
      // The key selects the notice's own child window; the call above has none and takes the main
      // window.
      d.host().save_screenshot(d.shots_dir / "export-complete-notice.png", "export_complete_modal");
    });
    d.frames(2);
    d.each_frame = nullptr;
  }), 0);
  for (auto& [k, name] : kinds) EXPECT_TRUE(std::filesystem::exists(halvoren::testing::artifacts_dir() / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(halvoren::testing::artifacts_dir() / "export-complete-notice.png"));
}
