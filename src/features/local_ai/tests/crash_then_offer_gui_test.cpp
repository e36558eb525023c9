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
    main::ProgramHooks hooks;
    hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
      host.pacer().request_repaint();
      if (models(app).offer_checked && !checked) checked = true;
      offered = offered || models(app).open;
      return frame < 20;
    };
    EXPECT_EQ(main::program_main(hooks), 0);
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
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool crash = app.state().crash_window.phase == shell::CrashWindowState::Phase::Open;
    if (frame == 0) crash_first = crash && !models(app).open;
    if (crash && models(app).open) both_at_once = true;
    if (frame == 5) {
      host.save_screenshot(halvoren::testing::artifacts_dir() / "startup-crash-report-alone.png", "crash_submit_modal");
      ui::testing::press_key(host, SDL_SCANCODE_ESCAPE, true);
    }
    if (frame == 7) ui::testing::press_key(host, SDL_SCANCODE_ESCAPE, false);
    if (!crash && dismissed_at < 0 && frame > 5) dismissed_at = frame;
    if (dismissed_at >= 0 && models(app).open) offered_after = true;
    return frame < 200 && !(offered_after && frame > dismissed_at + 5);
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  EXPECT_TRUE(crash_first);
  EXPECT_FALSE(both_at_once);
  EXPECT_GE(dismissed_at, 0);
  EXPECT_TRUE(offered_after);
}
