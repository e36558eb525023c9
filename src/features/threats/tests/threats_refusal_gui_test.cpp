// A scan request that starts nothing says why in the Scan Threats window,
// not only in the status line behind it: with nothing open, Ctrl+D opens
// the Findings hub, its "Threat scan" card opens the window on its intro,
// and "Scan this archive" is refused in the window's own words.
#include <gtest/gtest.h>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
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
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  const ThreatWindowDriver win{items};
  const std::string refusal(uicore::translate("Open a PST/OST archive before scanning for threats."));
  bool intro = false, refused_in_window = false;
  std::string status;

  store_views::testing::WindowSteps steps;
  steps.push_back({"ctrl+d opens the findings hub", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (ui::testing::child_titled(host, uicore::translate("Halvoren · Findings"))) return wait > 3;
                     if (wait % 30 == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_D, true);
                     if (wait % 30 == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_D, false);
                     return false;
                   }});
  steps.push_back({"its Threat scan card opens the window", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (win.window(host) && win.drawn("threat_scan_this_archive")) {
                       intro = true;
                       return true;
                     }
                     const auto& cards = app.registry().findings_cards();
                     std::size_t k = 0;
                     while (k < cards.size() && cards[k].feature != "threats") ++k;
                     if (k == cards.size()) return false;
                     SDL_Window* hub = ui::testing::child_titled(host, uicore::translate("Halvoren · Findings"));
                     const std::string id = "findings_card:" + std::to_string(k) + ":0";
                     for (const auto& it : items)
                       if (hub && it.id == id && (wait % 20 == 5 || wait % 20 == 7))
                         ui::testing::mouse_button(hub, static_cast<int>((it.min.x + it.max.x) / 2),
                                                   static_cast<int>((it.min.y + it.max.y) / 2), wait % 20 == 5);
                     return false;
                   }});
  steps.push_back({"scan this archive is refused in the window", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     win.click(host, "threat_scan_this_archive", wait % 30, 4);
                     if (!win.drawn("threat_refusal") || !win.text(refusal)) return false;
                     refused_in_window = true;
                     status = app.state().status_text.text();
                     host.save_screenshot(shots / "threats-refused-in-window.png", threats::kThreatWindowKey);
                     return true;
                   }});
  const auto [done, code] = run_recorded_steps(steps, owned, items, shots / "threats-refusal-stuck.png", 1500);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(done.size(), steps.size()) << (done.empty() ? "" : done.back());
  EXPECT_TRUE(intro);
  EXPECT_TRUE(refused_in_window);
  EXPECT_EQ(status, refusal);  // and the status line says the same
}
