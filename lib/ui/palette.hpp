#pragma once
// Colours, text sizes, spacing steps and radii of the dark and light theme.
// Colours are 8-bit sRGB with straight (unmultiplied) alpha, the form Dear
// ImGui blends with.
#include <cstdint>
#include <optional>
#include <string_view>

namespace halvoren::ui {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  constexpr bool operator==(const Rgba&) const = default;
  // Packed for ImDrawList (IM_COL32 layout: R in the low byte).
  constexpr std::uint32_t u32() const {
    return std::uint32_t(r) | (std::uint32_t(g) << 8) | (std::uint32_t(b) << 16) | (std::uint32_t(a) << 24);
  }
};

constexpr Rgba rgba_hex(std::uint32_t rrggbbaa) {
  return {std::uint8_t(rrggbbaa >> 24), std::uint8_t(rrggbbaa >> 16), std::uint8_t(rrggbbaa >> 8),
          std::uint8_t(rrggbbaa)};
}

// Every channel, alpha included, times `factor`, rounded (add 0.5 and
// truncate) and clamped to 0..255.
Rgba scale_channels(Rgba c, double factor);

// `over` laid on the opaque `under` at `over`'s alpha times `alpha`: the
// opaque colour the screen shows.
Rgba composite(Rgba over, Rgba under, float alpha = 1.0f);
// The contrast of two opaque colours as the WCAG defines it (1 to 21).
double contrast_ratio(Rgba a, Rgba b);
// The label colour of a disabled control: `label` moved towards the
// control's opaque `fill` as far as the pair keeps a contrast of at least
// 3:1 (half way at most), so a greyed control still reads.
Rgba disabled_label(Rgba label, Rgba fill);

enum class ThemeChoice : std::uint8_t { Dark, Light };

struct ThemePalette {
  Rgba bg, surface, surface_raised, border, border_strong, text, text_secondary, text_faint, accent,
      accent_bright, accent_soft, danger, warning, success, info;
  float size_caption = 11, size_body = 12, size_button = 13, size_section = 15, size_heading = 17,
        size_title = 22;
  float space_xxs = 2, space_xs = 4, space_sm = 8, space_md = 12, space_lg = 16, space_xl = 24,
        space_xxl = 32;
  float radius_sm = 3, radius_md = 6, radius_lg = 6;
};

ThemePalette theme_palette(ThemeChoice choice);
// The investigation windows' palette: the theme's with seven colours fixed
// for its dark or light side (light when the panel's red is above 99);
// red, amber and blue stay the theme's.
ThemePalette investigation_palette(const ThemePalette& theme);

// The stored text under the window-state key "halvoren_theme": "light"
// (and "Light", which older files hold) selects Light; no store, no key or
// any other text is Dark.
ThemeChoice load_theme_choice(std::optional<std::string_view> stored);
const char* save_theme_choice(ThemeChoice choice);  // "dark" / "light"
inline constexpr const char* kThemeStoreKey = "halvoren_theme";

}  // namespace halvoren::ui
