// A scan request that starts nothing says why in the Scan Threats window,
// not only in the status line behind it: with nothing open, Ctrl+D opens
// the Findings hub, its "Threat scan" card opens the window on its intro,
// and "Scan this archive" is refused in the window's own words.
#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "src/features/threats/tests/threats_test_support.hpp"
#include "src/features/threats/tests/threats_window_support.hpp"
#include "src/features/threats/view/threat_window.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
using namespace halvoren::threats::testing;

TEST(ThreatsWindow, ARefusedScanIsSaidInTheWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "threats-refusal-stuck";
  const std::string refusal(uicore::translate("Open a PST/OST archive before scanning for threats."));
  const std::string hub_title(uicore::translate("Halvoren · Findings"));
  bool intro = false, refused_in_window = false;
  std::string status;

  bool steps_done = false;
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    // Ctrl+D opens the Findings hub.
    d.chord_until(KMOD_LCTRL, SDL_SCANCODE_D, "Ctrl+D did not open the findings hub",
                  [&] { return d.window_titled(hub_title) != nullptr; }, 600, 30);
    d.frames(3);
    // Its Threat scan card opens the window on its intro.
    const auto& cards = app.registry().findings_cards();
    std::size_t k = 0;
    while (k < cards.size() && cards[k].feature != "threats") ++k;
    if (k == cards.size()) d.stop("the findings hub has no threat scan card");
    d.click_until(d.window_titled(hub_title), "findings_card:" + std::to_string(k) + ":0",
                  "the Threat scan card did not open the window",
                  [&] { return threat_window(d) && d.drawn("threat_scan_this_archive"); }, 1200, 20);
    intro = true;
    // Scan this archive is refused in the window.
    click_in_threat_window_until(d, "threat_scan_this_archive", "the refusal was not said in the window",
                                 [&] { return d.drawn("threat_refusal") && shows_text(d, refusal); }, 1200, 30);
    refused_in_window = true;
    status = app.state().status_text.text();
    d.screenshot("threats-refused-in-window", threats::kThreatWindowKey);
    steps_done = true;
  }, 1500);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(steps_done) << "the steps did not all run";
  EXPECT_TRUE(intro);
  EXPECT_TRUE(refused_in_window);
  EXPECT_EQ(status, refusal);  // and the status line says the same
}
