#pragma once
// Shared widgets: four button kinds, an icon-only button, the pane
// heading, the brand mark, badges, the navigation tile of the left rail,
// the step heading with an icon disc and a clipped one-line text painter;
// plus the generated application icon. Texts arrive translated.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "lib/ui/fonts.hpp"
#include "lib/ui/palette.hpp"

namespace halvoren::ui {

// What a widget did this frame.
struct Response {
  bool clicked = false;  // completed primary click
  bool hovered = false;
  bool held = false;
  bool tooltip_shown = false;
  ImVec2 min{0, 0}, max{0, 0};
};

// One styled piece of a label.
struct StyledRun {
  std::string text;
  FontFamily family = FontFamily::Proportional;
  float size = 12;
  Rgba colour{};
  bool strong = false;  // drawn in the semibold face
};
StyledRun icon_rich_text(char16_t glyph, Rgba colour, float size);

// Where the widgets drew their controls, for window tests that check
// nothing is cut off: while a sink is set, ui_action_card, the pane buttons
// and the other recorded controls add their rectangle and the visible
// rectangle of the window they are in. Pass null to stop.
struct RecordedItem {
  std::string id;      // the control's label or id
  std::string window;  // the window's name
  ImVec2 min{0, 0}, max{0, 0};
  ImVec2 clip_min{0, 0}, clip_max{0, 0};  // the window's visible inner rectangle
  bool inside() const {
    return min.x >= clip_min.x - 0.5f && min.y >= clip_min.y - 0.5f && max.x <= clip_max.x + 0.5f &&
           max.y <= clip_max.y + 0.5f;
  }
};
void set_item_record(std::vector<RecordedItem>* sink);
bool item_record_active();
// Records the last item under `id` (nothing while no sink is set).
void record_last_item(std::string_view id);
// Records a rectangle of the current window under `id` (a part of an item,
// such as a row's tick box).
void record_item_rect(std::string_view id, ImVec2 min, ImVec2 max);

enum class BadgeStyle : std::uint8_t { Accent, Neutral, Danger, Warning, Success, Info };

Response ui_icon_button(const ThemePalette& p, char16_t glyph, std::string_view label);
// 28 x 28 unless `size` is given (the 24-point status bar takes 22).
Response ui_icon_only_button(const ThemePalette& p, char16_t glyph, std::string_view hover_text,
                             ImVec2 size = ImVec2(28, 28));
Response ui_secondary_button(const ThemePalette& p, std::string_view label);
Response ui_primary_button(const ThemePalette& p, std::string_view label);
Response ui_plain_button(const ThemePalette& p, std::string_view label);
void ui_pane_heading(const ThemePalette& p, std::string_view heading);
void ui_brand_mark(const ThemePalette& p, float text_size, float icon_size);
Response ui_badge(const ThemePalette& p, BadgeStyle style, std::string_view text);
// `height`: 40 unless a rail short of room asks for less (at least 24).
Response ui_action_card(const ThemePalette& p, char16_t glyph, std::string_view label, bool selected,
                        bool show_count, std::uint32_t count, bool wide, float height = 40.f);
// The lines of `text` broken to `room` points at `size`, at most
// `max_lines` of them, breaking only at a space, after a hyphen or between
// two Chinese or Japanese characters; empty when a word does not fit.
std::vector<std::string> label_lines(std::string_view text, FontFamily family, float size, float room, int max_lines);
// One line of text fitted to `room`: at `size`, else shrunk down to
// `min_size`, else cut with "…" at `min_size`. Sets `cut` when it was cut.
struct FittedLine {
  std::string text;
  float size = 12;
  bool cut = false;
};
FittedLine fit_one_line(std::string_view text, FontFamily family, float size, float min_size, float room);
std::string action_card_count_text(std::uint32_t count);  // "7", "99+"

void icon_disc_heading(const ThemePalette& p, char16_t glyph, std::string_view label);
// A pane width dragged by `delta`, kept between `min` and `max` (max wins
// when the window is too narrow for min).
float dragged_width(float width, float delta, float min, float max);
// The draggable gap beside a resizable pane, `gap` points wide and
// `height` high, drawn at the cursor on the current line. Dragging changes
// `width`: a pane left of the gap grows to the right, a pane right of it
// (`pane_on_right`) grows to the left. Returns whether a drag changed it.
bool pane_splitter(const char* id, float gap, float height, float& width, float min, float max,
                   bool pane_on_right = false);
// A text field whose window keeps its text when it closes and opens again
// with a fresh context: the flags for field `id`, which make its first
// activation since then select the kept text, so what is typed replaces it
// instead of running on from its end ("the" typed twice read "thethe");
// later clicks place the caret. `kept_text_entered(id)` goes right after
// the field.
int kept_text_flags(const char* id, bool has_text);
void kept_text_entered(const char* id);
// A one-line filter box `width` points wide editing `text`. It takes the
// keyboard focus when `focus_request` is set (and clears it); Escape gives
// the focus up and keeps what was typed. Returns whether the text changed.
bool quick_filter_box(const char* id, std::string_view hint, std::string& text, float width, bool& focus_request);
// Text turned a quarter clockwise, reading top to bottom, with its first
// letter at `pos` (a side strip's label). Returns the size it takes
// (width = the text's line height, height = its length).
ImVec2 draw_text_vertical(ImDrawList* dl, FontFamily family, float size, ImVec2 pos, Rgba colour, std::string_view text);
void paint_text_line(ImDrawList* dl, float x, float column_width, std::string_view text, float y, float font_size,
                     Rgba colour);

// A framed button built from styled runs (the common body of the buttons).
Response framed_button(std::string_view id, const std::vector<StyledRun>& runs, Rgba fill, Rgba outline,
                       float outline_width, ImVec2 min_size, float radius, bool enabled = true);
// Measures / draws runs laid side by side on one line.
ImVec2 runs_size(const std::vector<StyledRun>& runs);
void draw_runs(ImDrawList* dl, ImVec2 pos, const std::vector<StyledRun>& runs);

struct AppIcon {
  std::vector<std::uint8_t> rgba;  // 256 x 256, straight alpha, top row first
  int width = 256, height = 256;
};
AppIcon make_app_icon();

}  // namespace halvoren::ui
