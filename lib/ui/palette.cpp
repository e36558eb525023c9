/*
 * Supplies the colour tables of both themes and the arithmetic for blending, scaling and comparing
 * colours. Blending and contrast meet in disabled_label, which tries blends until one passes.
 * investigation_palette starts from a finished palette and replaces part of it, so the theme has
 * to be chosen first. The functions share no state.
 */
#include "lib/ui/palette.hpp"

#include "lib/uicore/helpers.hpp"

#include <algorithm>
#include <cmath>

namespace halvoren::ui {

// The alpha of `under` is ignored and the result is opaque. With the dark theme's accent_soft {0,
// 194, 70, 31} on its surface {17, 21, 29}, a is about 0.122 and the result is {15, 42, 34}.
Rgba composite(Rgba over, Rgba under, float alpha) {
  const double a = over.a / 255.0 * alpha;
  auto ch = [&](std::uint8_t o, std::uint8_t u) {
    return static_cast<std::uint8_t>(std::clamp(std::floor(o * a + u * (1 - a) + 0.5), 0.0, 255.0));
  };
  return {ch(over.r, under.r), ch(over.g, under.g), ch(over.b, under.b), 255};
}

double contrast_ratio(Rgba a, Rgba b) {
  auto lum = [](Rgba c) {
    auto lin = [](std::uint8_t v) {
      const double s = v / 255.0;
      return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
  };
  const double la = lum(a), lb = lum(b);
  // The 0.05 terms keep the division defined for black: white on black gives 1.05 / 0.05 = 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Rgba disabled_label(Rgba label, Rgba fill) {
  label.a = 255;
  // A label that cannot reach 3:1 on this fill even at full strength is
  // drawn in black or white, whichever stands out more.
  if (contrast_ratio(label, fill) < 3.0) {
    const Rgba black{0, 0, 0, 255}, white{255, 255, 255, 255};
    label = contrast_ratio(black, fill) >= contrast_ratio(white, fill) ? black : white;
  }
  // The strongest fade comes first, so the first pass is the faintest of these steps that stays
  // readable. Black on white passes at once: 0.5 gives {128, 128, 128}, a contrast of about 3.9.
  for (float t : {0.5f, 0.4f, 0.3f, 0.2f, 0.1f}) {
    const Rgba c = composite(fill, label, t);
    if (contrast_ratio(c, fill) >= 3.0) return c;
  }
  // Reached when even a tenth of the fill drops the pair below 3:1; the unfaded label still meets
  // it.
  return label;
}

Rgba scale_channels(Rgba c, double factor) {
  auto ch = [&](std::uint8_t v) {
    const double x = std::floor(v * factor + 0.5);
    return static_cast<std::uint8_t>(std::clamp(x, 0.0, 255.0));
  };
  return {ch(c.r), ch(c.g), ch(c.b), ch(c.a)};
}

ThemePalette theme_palette(ThemeChoice choice) {
  ThemePalette p;
  if (choice == ThemeChoice::Light) {
    p.bg = rgba_hex(0xFAFBFAFF);
    p.surface = rgba_hex(0xFFFFFFFF);
    p.surface_raised = rgba_hex(0xFFFFFFFF);
    p.border = rgba_hex(0xE1E4E2FF);
    p.border_strong = rgba_hex(0xC7CCC9FF);
    p.text = rgba_hex(0x11160FFF);
    p.text_secondary = rgba_hex(0x5A645EFF);
    p.text_faint = rgba_hex(0x8B958FFF);
    p.accent = rgba_hex(0x00A632FF);
    p.accent_bright = rgba_hex(0x00BD3AFF);
    p.accent_soft = Rgba{0, 166, 50, 26};
    p.danger = rgba_hex(0xDC2F36FF);
    p.warning = rgba_hex(0xC77E1AFF);
    p.success = rgba_hex(0x00A632FF);
    p.info = rgba_hex(0x2B5BD7FF);
  } else {
    p.bg = rgba_hex(0x0B0E14FF);
    p.surface = rgba_hex(0x11151DFF);
    p.surface_raised = rgba_hex(0x161B26FF);
    p.border = rgba_hex(0x232A37FF);
    p.border_strong = rgba_hex(0x313A4BFF);
    p.text = rgba_hex(0xE7EDF5FF);
    p.text_secondary = rgba_hex(0x9AA7B8FF);
    p.text_faint = rgba_hex(0x667487FF);
    p.accent = rgba_hex(0x00C246FF);
    p.accent_bright = rgba_hex(0x00D94EFF);
    p.accent_soft = Rgba{0, 194, 70, 31};
    p.danger = rgba_hex(0xFF5C57FF);
    p.warning = rgba_hex(0xE3B341FF);
    p.success = rgba_hex(0x3FB950FF);
    p.info = rgba_hex(0x4C9AFFFF);
  }
  return p;
}

ThemeChoice load_theme_choice(std::optional<std::string_view> stored) {
  return uicore::stored_theme_is_light(stored) ? ThemeChoice::Light : ThemeChoice::Dark;
}

const char* save_theme_choice(ThemeChoice choice) { return uicore::stored_theme_text(choice == ThemeChoice::Light); }

ThemePalette investigation_palette(const ThemePalette& theme) {
  ThemePalette p = theme;
  // The palette carries no ThemeChoice, so the side is read from the surface: its red is 255 in
  // the light theme and 17 in the dark one. The overrides keep those values, so a second pass
  // changes nothing.
  const bool light = theme.surface.r > 99;
  if (light) {
    p.surface = {255, 255, 255, 255};
    p.bg = {244, 247, 247, 255};
    p.border = {220, 229, 231, 255};
    p.text = {24, 49, 59, 255};
    p.text_secondary = {98, 118, 128, 255};
    p.accent = {0, 123, 100, 255};
    // Opaque here, while theme_palette's accent_soft is translucent, so this one hides what lies
    // under it.
    p.accent_soft = {234, 246, 241, 255};
  } else {
    p.surface = {17, 23, 29, 255};
    p.bg = {22, 30, 38, 255};
    p.border = {43, 56, 68, 255};
    p.text = {232, 239, 245, 255};
    p.text_secondary = {151, 168, 183, 255};
    p.accent = {102, 224, 187, 255};
    p.accent_soft = {30, 61, 56, 255};
  }
  return p;
}

}  // namespace halvoren::ui
