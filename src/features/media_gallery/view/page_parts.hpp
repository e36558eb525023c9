#pragma once
// The media page's own drawing kit and its parts, shared by the files of
// the page: the colours by role, text and glyph drawing, buttons and
// tooltips, a card's picture and play button; and the panels the page lays
// out (index status, filters and stacks, timeline, grid and mark row,
// preview pane and viewer). Drawing only, like the page.
#include <imgui.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ui/fonts.hpp"
#include "lib/ui/palette.hpp"
#include "lib/ui/theme.hpp"
#include "src/features/media_gallery/view/media_page.hpp"

namespace halvoren::media_gallery::page_parts {

using media::MediaKind;
using media::PlayerStatus;
using ui::col;
using ui::FontFamily;
using ui::Rgba;
using uicore::translate;
using uicore::translatable;

inline constexpr char16_t kGlyphWaveform = 0xE802, kGlyphImage = 0xE2CA, kGlyphFilm = 0xE792, kGlyphPlay = 0xE3D0,
                          kGlyphPause = 0xE39E, kGlyphStop = 0xE46C, kGlyphCalendar = 0xE10A;

std::string tr(std::string_view key);
std::string utf8_of(char32_t cp);

// The page's colours by role.
struct Roles {
  Rgba background, button, card, border, text, muted, accent, attention, heading;
};
Roles roles_of(const ui::ThemePalette& p);

float text_width(FontFamily f, float size, std::string_view t);
// `t` cut to width `w` (with an ellipsis).
std::string fit(std::string_view t, FontFamily f, float size, float w);
void text_at(ImDrawList* dl, FontFamily f, float size, ImVec2 at, Rgba c, std::string_view t);
// A text item at the cursor, wrapped at `wrap` when positive.
void label(FontFamily f, float size, Rgba c, std::string_view t, float wrap = -1.f);
void glyph_centred(ImDrawList* dl, char16_t g, float size, ImVec2 centre, Rgba c);
bool plain_button(std::string_view id, std::string_view text, const Roles& r, ImVec2 size, Rgba fill,
                  Rgba outline, bool enabled = true);
// The last item's hover text.
void tooltip(std::string_view t);
void help_marker(std::string_view id, std::string_view help);

// A card's picture, or the kind's placeholder.
void paint_item_picture(PageModel& m, const Roles& r, const GalleryItem& item, ImVec2 a, ImVec2 b);
void toggle_playback(PageModel& m, PageIntents& out, const GalleryItem& item);
// The round play button over an area; true when clicked.
bool round_play_button(PageModel& m, const Roles& r, const GalleryItem& item, ImVec2 a, ImVec2 b,
                       const std::string& id);

// The media index's progress, status and unreadable lines.
void index_status(const ui::ThemePalette& p, const media::MediaIndexJob& job);
// The filter panel, and the stack toolbar with the selected stack's button.
void filter_panel(GalleryState& s, GalleryViewState& v, const Roles& r);
void stack_row(GalleryState& s, GalleryViewState& v);
// The timeline of the items of `input`.
void timeline(GalleryState& s, GalleryViewState& v, const Roles& r, const std::vector<std::size_t>& input);
// The preview pane's date details, the pane itself, and the full-size viewer.
void date_details(GalleryState& s, GalleryViewState& v, const Roles& r);
void preview_pane(PageModel& m, PageIntents& out, const Roles& r);
void viewer(PageModel& m, PageIntents& out, const Roles& r);
// The grid of cards of `displayed`, and the mark row above it.
void grid(PageModel& m, PageIntents& out, const Roles& r, const std::vector<std::size_t>& displayed,
          bool filters_changed);
void mark_row(GalleryState& s, GalleryViewState& v, GalleryHost& host, const Roles& r, std::size_t marked);

}  // namespace halvoren::media_gallery::page_parts
