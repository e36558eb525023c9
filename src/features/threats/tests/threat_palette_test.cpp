// The Scan Threats window's palette: seven colours of the theme replaced
// by a light or a dark set, chosen by the red of the theme's panel colour
// (light from 100); every other colour and size stays the theme's.
#include <gtest/gtest.h>

#include <array>

#include "lib/ui/palette.hpp"
#include "src/features/threats/view/threat_window.hpp"

using namespace halvoren;
using ui::Rgba;
using ui::ThemePalette;

namespace {

// surface, surface_raised, border, text, text_secondary, accent, accent_soft.
using Seven = std::array<Rgba, 7>;

Seven seven_of(const ThemePalette& p) {
  return {p.surface, p.surface_raised, p.border, p.text, p.text_secondary, p.accent, p.accent_soft};
}

const Seven kLight = {Rgba{255, 255, 255, 255}, Rgba{244, 247, 247, 255}, Rgba{220, 229, 231, 255},
                      Rgba{24, 49, 59, 255},    Rgba{98, 118, 128, 255},  Rgba{0, 123, 100, 255},
                      Rgba{234, 246, 241, 255}};
const Seven kDark = {Rgba{17, 23, 29, 255},    Rgba{22, 30, 38, 255},   Rgba{43, 56, 68, 255},
                     Rgba{232, 239, 245, 255}, Rgba{151, 168, 183, 255}, Rgba{102, 224, 187, 255},
                     Rgba{30, 61, 56, 255}};

ThemePalette with_surface_red(ThemePalette p, std::uint8_t red) {
  p.surface.r = red;
  return p;
}

}  // namespace

TEST(ThreatWorkspacePalette, TheLightOrDarkSetBySurfaceRedAndTheRestKept) {
  const ThemePalette dark = ui::theme_palette(ui::ThemeChoice::Dark);
  const ThemePalette light = ui::theme_palette(ui::ThemeChoice::Light);
  const struct Case {
    const char* name;
    ThemePalette theme;
    const Seven& want;
  } cases[] = {
      {"the dark theme", dark, kDark},
      {"the light theme", light, kLight},
      {"panel red 99: dark", with_surface_red(light, 99), kDark},
      {"panel red 100: light", with_surface_red(dark, 100), kLight},
      {"panel red 255: light", with_surface_red(dark, 255), kLight},
      {"panel red 0: dark", with_surface_red(light, 0), kDark},
  };
  for (const auto& c : cases) {
    const ThemePalette p = threats::threat_workspace_palette(c.theme);
    EXPECT_EQ(seven_of(p), c.want) << c.name;
    // The slots not replaced are the theme's own.
    const std::array<Rgba, 8> kept = {p.bg, p.border_strong, p.text_faint, p.accent_bright,
                                      p.danger, p.warning, p.success, p.info};
    const std::array<Rgba, 8> theirs = {c.theme.bg, c.theme.border_strong, c.theme.text_faint, c.theme.accent_bright,
                                        c.theme.danger, c.theme.warning, c.theme.success, c.theme.info};
    EXPECT_EQ(kept, theirs) << c.name;
    EXPECT_EQ(p.size_body, c.theme.size_body) << c.name;
    EXPECT_EQ(p.radius_lg, c.theme.radius_lg) << c.name;
  }
}
