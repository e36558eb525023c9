#pragma once
// The workspace page kit: the large page header with eyebrow, title and
// subtitle, workspace buttons, the filter box, rows of number tiles, the
// busy card, and the list widgets of the review workspaces (tick box, count
// filter chip, heading chip, notice banner, one-line elided text).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "lib/ui/fonts.hpp"
#include "lib/ui/palette.hpp"
#include "lib/ui/widgets.hpp"

namespace halvoren::ui {

struct StatTile {
  std::string value;
  std::string caption;
  Rgba colour;
};

// A frame drawn behind content: the draw list is split into two channels,
// the content drawn on top, then the frame under it once its size is known
// (fill, 1-point outline, corner radius, inner margins; `full_width` takes
// the available width). Lives for the scope of the content; frames nest
// (each has its own splitter), but no child window goes inside one.
class FrameScope {
 public:
  FrameScope(Rgba fill, Rgba outline, float radius, ImVec2 margin_lt, ImVec2 margin_rb, bool full_width);
  ~FrameScope();
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  ImDrawList* dl_;
  ImDrawListSplitter splitter_;
  Rgba fill_, outline_;
  float radius_;
  ImVec2 mrb_;
  bool full_;
  ImVec2 start_;
  float width_ = 0;
};

// Applies the workspace page style to the current window's style for the
// rest of its frame (the next apply_theme resets it).
void apply_workspace_page_style(const ThemePalette& p);

bool workspace_page_header(const ThemePalette& p, std::string_view eyebrow, std::string_view title,
                           std::string_view subtitle);
bool workspace_header_with_extra(const ThemePalette& p, std::string_view eyebrow, std::string_view title,
                                 std::string_view subtitle, const std::function<void()>& extra);
// The heading of the Find in Archive page: "EXPLORE YOUR EVIDENCE" (bold,
// 10 points, accent) above "Find in archive." (bold, 28 points, text), the
// item spacing between them.
void find_in_archive_heading(const ThemePalette& p);
Response workspace_button(const ThemePalette& p, std::string_view label, bool primary, bool enabled);
bool workspace_filter_box(const ThemePalette& p, std::string& query, std::string_view hint, float width);
void workspace_stat_row(const ThemePalette& p, const std::vector<StatTile>& tiles);
// Width of each of n tiles in `available` points.
float stat_tile_width(float available, std::size_t n);
void workspace_busy_card(const ThemePalette& p, std::string_view title, std::string_view detail,
                         std::optional<float> progress);

// A turning ring `size` points square at the cursor (the busy cards'); it
// asks for the next redraw itself.
void busy_spinner(const ThemePalette& p, float size);

// The window layer registers how a page asks for a redraw after some
// milliseconds (the busy card's spinner uses it).
using RepaintRequest = void (*)(int milliseconds);
void set_repaint_request_hook(RepaintRequest hook);

void tick_box(ImDrawList* dl, const ThemePalette& p, ImVec2 min, ImVec2 max, bool checked, bool partial, bool hovered);
Response count_filter_chip(const ThemePalette& p, std::optional<Rgba> dot, std::string_view label, std::uint64_t count,
                           bool selected);
void heading_chip(std::string_view text, Rgba text_colour, Rgba fill);
void notice_banner(const ThemePalette& p, Rgba colour, std::string_view message);
// The fill and outline colours of a notice banner in `colour`.
Rgba notice_fill(Rgba colour);
Rgba notice_outline(Rgba colour);
void elide_text_to_width(ImDrawList* dl, float left_x, float centre_y, std::string_view text, FontFamily family,
                         float size, Rgba colour, float max_width, bool right_aligned);
// The text elide_text_to_width paints (line breaks as spaces, cut with "…").
std::string elided_text(std::string_view text, FontFamily family, float size, float max_width);
// One line at the cursor, cut with "…" to `max_width`; on hover the whole
// text (or `hover` when given). Returns whether it was cut.
bool elided_line(std::string_view text, FontFamily family, float size, Rgba colour, float max_width,
                 std::string_view hover = {});

}  // namespace halvoren::ui
