#pragma once
// The small drawing pieces the reading pane's panes share: labelled value
// rows (details lists, sender rows, key headers), one line of text fitted
// with "…", and the fading of a palette colour.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ui/fonts.hpp"
#include "lib/ui/palette.hpp"
#include "lib/ui/widgets.hpp"

namespace halvoren::ui {

enum class RowStyle : std::uint8_t { Plain, Mono, MonoAccent, Badge, Coloured };

// One row of a labelled value list, built by the caller each frame.
struct KeyValueRow {
  std::string value;
  std::string label;  // already translated
  bool copyable = false;
  RowStyle style = RowStyle::Plain;
  Rgba colour{};  // Badge and Coloured only
};

// A palette colour faded by `f` (every channel, alpha included).
Rgba faded(Rgba c, double f);

// The rows a list draws: those whose value is not blank (Unicode white
// space only), by their index in `rows`.
std::vector<std::size_t> drawn_rows(const std::vector<KeyValueRow>& rows);
// Whether the drawn row at `position` (0 first) is filled: the 2nd, 4th, ...
inline bool row_filled(std::size_t position) { return position % 2 == 1; }
// The label column: 30 % of the width, 96..160 points.
float label_column_width(float available);

// The text on one line: every run of white space one space, none at either
// end; when it is wider than `max_width`, the longest leading part that
// fits followed by "…" (just "…" when nothing fits). `width` measures.
std::string fit_line_text(std::string_view text, const std::function<float(std::string_view)>& width,
                          float max_width);
// The same measured in `family` at `size`, drawn at the cursor in
// `colour`; returns the text drawn.
std::string fit_line_ellipsis(std::string_view text, FontFamily family, float size, Rgba colour, float max_width);

// The rows, 34 points each, label at the left, value in its style, every
// second row filled, a line under each but the last; a copyable row's
// button writes its value, unchanged, into `copy_slot`. Hovering a row shows
// its whole value. `id` keys the list's controls. Values are drawn through
// display_text (the stored text is what is copied). Each row is recorded
// for the window tests as "{id}_row:{label}" and "{id}_value:{label}={value}".
void draw_key_value_rows(std::string_view id, const std::vector<KeyValueRow>& rows, const ThemePalette& palette,
                         std::optional<std::string>& copy_slot);

// The icon-and-title button of the panes: the glyph at 14 points, then the
// title at 12.5, in the text colour, on the surface colour with a border;
// at least 30 points tall. An empty title gives an icon-only button.
Response two_line_label(const ThemePalette& p, std::string_view id, char16_t glyph, std::string_view title);
float two_line_label_width(char16_t glyph, std::string_view title);

}  // namespace halvoren::ui
