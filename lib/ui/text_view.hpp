#pragma once
// A read-only view of a long stored text (a message body): our own line
// layout, because ImGui's read-only text box does not wrap. Lines wrap at
// the view's width (at a space where there is one, else by character, so a
// very long unbroken line wraps too); only the lines in view are drawn each
// frame; the mouse selects (a click puts the caret, drawn while the view is
// the one clicked last), Shift with the arrows, Home or End extends the
// selection from the caret, and Copy or Ctrl+C give the stored text of the
// selection, never the wrapped lines or the markers drawn for characters
// the font cannot show.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/ui/fonts.hpp"
#include "lib/ui/palette.hpp"

namespace halvoren::ui {

// One laid-out line: bytes [begin, end) of the text (without its line
// break).
struct LineSpan {
  std::size_t begin = 0, end = 0;
  bool operator==(const LineSpan&) const = default;
};

// Splits `text` into lines no wider than `width` by `advance` (the width of
// one code point). A line break (LF, CR LF, a lone CR; CR CR LF counts as
// one) ends a line; a line too wide breaks after
// its last space, or before the code point that does not fit when it has
// none. Pure: no toolkit calls.
std::vector<LineSpan> wrap_lines(std::string_view text, float width, const std::function<float(char32_t)>& advance);

struct TextViewState {
  // The selection, as byte offsets of the stored text (anchor where the
  // drag began, caret where it is now); equal when nothing is selected.
  std::size_t anchor = 0, caret = 0;
  bool dragging = false;
  bool active = false;  // clicked last: Ctrl+C and Ctrl+A act on it
  // The layout of the last frame, kept while text, width and font stay.
  const void* laid_text = nullptr;
  std::size_t laid_size = 0;
  float laid_width = 0, laid_size_pt = 0;
  FontFamily laid_family = FontFamily::Proportional;
  std::vector<LineSpan> lines;
  std::pair<std::size_t, std::size_t> selection() const {
    return anchor < caret ? std::pair{anchor, caret} : std::pair{caret, anchor};
  }
};

struct TextViewStyle {
  FontFamily family = FontFamily::Proportional;
  float size = 14;
  Rgba text{}, selection{}, highlight{}, highlight_text{};
  Rgba marker{};  // the "⟦U+…⟧" markers (text_secondary)
};

// Draws `text` at the cursor, `width` points wide, in the current window
// (which scrolls it); `highlights` are byte ranges drawn on the highlight
// colour (find matches). Returns the stored text of the selection when
// the examiner copied it this frame (Ctrl+C or the context menu).
std::optional<std::string> text_view(const char* id, std::string_view text, TextViewState& state,
                                     const TextViewStyle& style, float width,
                                     const std::vector<std::pair<std::size_t, std::size_t>>& highlights = {});

}  // namespace halvoren::ui
