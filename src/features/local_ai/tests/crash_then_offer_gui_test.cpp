// Start-up after a crash, through the program's own input: the crash report
// is the one window open at first, and the local AI models offer follows
// once it is dismissed; with no model host set there is no offer at all.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/settings.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/local_ai/register.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/shell/crash_folder.hpp"
#include "src/shell/tests/tools/probe_runner.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {
local_ai_feature::ModelWindowState& models(main::HalvorenApp& app) {
  return app.registry().find<local_ai_feature::LocalAiFeature>()->models;
}
void forget_offer_answer(const fs::path& appdata) { fs::remove(appdata / "Halvoren" / "vision" / "provision.json"); }
}  // namespace

TEST(StartupAndZoneGui, TheCrashReportComesFirstAndTheModelOfferNeedsAHost) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  forget_offer_answer(env.dir() / "appdata");

  // No model host: nothing could be downloaded, so nothing is offered.
  {
    bool checked = false, offered = false;
    halvoren::testing::WindowDriver d;
    d.frame_sleep_ms = 0;
    d.each_frame = [&] {
      if (models(d.app()).offer_checked && !checked) checked = true;
      offered = offered || models(d.app()).open;
    };
    EXPECT_EQ(d.run([&] { d.frames(19); }), 0);
    EXPECT_TRUE(checked);
    EXPECT_FALSE(offered);
  }

  // With a host, after a crash: the crash report alone, then the offer.
  uicore::SharedSettings settings = uicore::load_shared_settings();
  settings.model_host = "https://models.invalid/engine";
  ASSERT_TRUE(uicore::save_shared_settings(settings));
  const pid_t pid = shell::testing::run_probe_and_kill(HALVOREN_PANIC_PROBE);
  ASSERT_GT(pid, 0);
  bool crash_first = false, both_at_once = false, offered_after = false;
  int dismissed_at = -1;
  halvoren::testing::WindowDriver d;
  // What each frame shows: the crash report, the offer, both.
  d.each_frame = [&] {
    main::HalvorenApp& app = d.app();
    const int frame = d.frames_drawn() - 1;
    const bool crash = app.state().crash_window.phase == shell::CrashWindowState::Phase::Open;
    if (frame == 0) crash_first = crash && !models(app).open;
    if (crash && models(app).open) both_at_once = true;
    if (!crash && dismissed_at < 0 && frame > 5) dismissed_at = frame;
    if (dismissed_at >= 0 && models(app).open) offered_after = true;
  };
  const int code = d.run([&] {
    // The crash report alone, then Escape dismisses it and the offer comes.
    d.frames(4);
    d.screenshot("startup-crash-report-alone", "crash_submit_modal");
    d.key(SDL_SCANCODE_ESCAPE);
    d.wait_for([&] { return offered_after && d.frames_drawn() - 1 > dismissed_at + 5; }, 190);
  }, 200);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(crash_first);
  EXPECT_FALSE(both_at_once);
  EXPECT_GE(dismissed_at, 0);
  EXPECT_TRUE(offered_after);
}
