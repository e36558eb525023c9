#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/ui/frame_pacing.hpp"
#include "lib/ui/os_windows.hpp"

using namespace halvoren::ui;
using namespace std::chrono_literals;

namespace {
struct FakeClock {
  FramePacer::TimePoint t{};
  FramePacer::TimePoint now() const { return t; }
};
}  // namespace

TEST(FramePacer, EarliestRequestWinsAndClearsWhenDue) {
  FakeClock clock;
  FramePacer p([&] { return clock.now(); });
  EXPECT_FALSE(p.wait_budget().has_value());  // sleep until an event
  p.request_repaint_after(300ms);
  p.request_repaint_after(120ms);
  p.request_repaint_after(250ms);
  EXPECT_EQ(p.wait_budget(), 120ms);
  clock.t += 100ms;
  EXPECT_EQ(p.wait_budget(), 20ms);
  EXPECT_FALSE(p.take_due());
  clock.t += 20ms;
  EXPECT_EQ(p.wait_budget(), 0ms);
  EXPECT_TRUE(p.take_due());
  EXPECT_FALSE(p.next_deadline().has_value());
}

TEST(FramePacer, RequestsFromAnyThreadWakeTheLoop) {
  FramePacer p;
  std::atomic<int> wakes{0};
  p.set_wake([&] { ++wakes; });
  std::thread a([&] { p.request_repaint(); });
  std::thread b([&] { p.request_repaint_after(200ms); });
  a.join();
  b.join();
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_EQ(p.wait_budget(), 0ms);
}

TEST(ChildWindowSize, MinimumFollowsTheRequestedSize) {
  auto m = child_min_size({500, 400});
  EXPECT_EQ(m.width, 360);
  EXPECT_EQ(m.height, 220);
  m = child_min_size({520, 200});
  EXPECT_EQ(m.height, 220);  // higher than the requested height
  m = child_min_size({1200, 800});
  EXPECT_FLOAT_EQ(m.width, 720);
  EXPECT_FLOAT_EQ(m.height, 400);
  // A window's own minimum replaces the rule, below or above it.
  m = child_min_size({1200, 800, ChildMinimum{300, 180}});
  EXPECT_EQ(m, (ChildMinimum{300, 180}));
  m = child_min_size({500, 400, ChildMinimum{900, 600}});
  EXPECT_EQ(m, (ChildMinimum{900, 600}));
}

#include "lib/ui/child_palette.hpp"

TEST(ChildPalette, DarkAndLightVariants) {
  EXPECT_EQ(child_palette(false).surface_raised, (Rgba{0x16, 0x1E, 0x26, 0xFF}));
  EXPECT_EQ(child_palette(false).accent, (Rgba{0x66, 0xE0, 0xBB, 0xFF}));
  EXPECT_EQ(child_palette(true).text, (Rgba{0x18, 0x31, 0x3B, 0xFF}));
  EXPECT_EQ(child_palette(true).accent_soft, (Rgba{0xEA, 0xF6, 0xF1, 0xFF}));
}

// A tool window's own drawing gets the theme's palette with the seven
// colours of its theme's child variant; the others stay the theme's.
TEST(ChildPalette, ThePaletteOfAToolWindowTakesTheSevenColoursOfItsThemesVariant) {
  for (ThemeChoice t : {ThemeChoice::Dark, ThemeChoice::Light}) {
    const ThemePalette base = theme_palette(t);
    const ChildPalette c = child_palette(t == ThemeChoice::Light);
    const ThemePalette p = child_window_palette(base);
    EXPECT_EQ(p.surface, c.surface);
    EXPECT_EQ(p.surface_raised, c.surface_raised);
    EXPECT_EQ(p.border, c.border);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.text_secondary, c.text_secondary);
    EXPECT_EQ(p.accent, c.accent);
    EXPECT_EQ(p.accent_soft, c.accent_soft);
    EXPECT_EQ(p.danger, base.danger);
    EXPECT_EQ(p.text_faint, base.text_faint);
  }
}
