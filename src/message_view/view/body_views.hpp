#pragma once
// Body views: the plain text with find highlighting and the offline HTML
// view, both drawn through the rich-text layer; keyboard scrolling.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ui/palette.hpp"
#include "lib/ui/rich_text.hpp"
#include "src/message_view/core/formatted_bodies.hpp"
#include "src/evidence/message/html_view.hpp"

namespace halvoren::reading_pane {

// The pane's own colours over the theme (light set when the surface's red
// channel is above 99).
ui::ThemePalette reading_pane_palette(const ui::ThemePalette& theme);

struct HighlightStyle {
  ui::Rgba text, accent;
  float size = 12.f;
  ui::FontFamily family = ui::FontFamily::Monospace;
};
// The text with every match of the query on the accent colour (opaque black
// text); the whole text in the normal format when there is no match.
ui::RichText highlight_layout(std::string_view text, std::string_view query, const HighlightStyle& style);

struct RenderContext {
  std::vector<std::string> search_terms;  // lower-cased, non-empty
  const ui::ThemePalette& palette;
  float base_size = 14.f;
  float width_limit = 0;  // points; 0: the available width
};
// Runs of one paragraph as rich-text sections, search terms highlighted.
ui::RichText layout_runs(const std::vector<TextRun>& runs, const RenderContext& context);

// Draws the HTML body offline (no fetch, links not followable).
// `width_limit` (points, 0 for none) keeps lines from running wider. The
// body is sanitised and laid out once per key and only the blocks in view
// are drawn. A small body is laid out here; a large one is taken from
// `formatted` (the pane's prepared bodies), "Preparing the formatted
// view…" meanwhile: WantsPreparing when nobody asked for it yet.
enum class HtmlPreview : std::uint8_t { Drawn, Preparing, WantsPreparing };
HtmlPreview render_html_preview(const HtmlViewKey& key, std::string_view html,
                                const std::vector<std::string>& search_terms, const ui::ThemePalette& palette,
                                float base_size, float width_limit, const FormattedBodies* formatted);
// Whether the body under `key` was drawn prepared (tests and benchmarks).
bool html_view_ready(const HtmlViewKey& key);
// Bodies from this size on are prepared on a job.
inline constexpr std::size_t kHtmlJobThreshold = 128 * 1024;

// Scrolls the current window by the navigation keys while `owns_keys`.
void scroll_with_keys(bool owns_keys, float visible_height);

}  // namespace halvoren::reading_pane
