#pragma once
// The few drawing pieces the About, help and support windows share: a
// wrapped label at a size and colour, a framed button with its hover
// text, the spacing words and the confirmation panel of a send.
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "lib/ui/fonts.hpp"
#include "lib/ui/palette.hpp"
#include "lib/ui/theme.hpp"
#include "lib/uicore/support_delivery.hpp"

namespace halvoren::about::view {

std::string tr(std::string_view english);

// `points` of empty space in the vertical flow (on top of item spacing).
void space(float points);
// A horizontal rule with 6 points of spacing around it.
void separator();
// A label wrapped at the region's width (or not wrapped).
void label(std::string_view text, float size, ui::Rgba colour, bool strong = false, bool wrap = true,
           ui::FontFamily family = ui::FontFamily::Proportional);

struct ButtonLook {
  ui::Rgba text;
  float size = 12;
  ui::Rgba fill;
  ui::Rgba stroke;
  float radius = 3;
  ImVec2 min_size{120, 28};
  bool strong = false;
};
// A framed button; `hover` is shown on hover (also while disabled).
bool button(std::string_view id, std::string_view text, const ButtonLook& look, bool enabled = true,
            std::string_view hover = {});
ButtonLook accent_look(const ui::ThemePalette& p);  // black on accent, radius_sm, 120 x 28

// Where the last drawn item with this id sat (the centre of its rectangle
// in its OS window's coordinates), for window tests that click it.
void note_spot(const std::string& id);
void note_point(const std::string& id, ImVec2 at);
std::optional<ImVec2> spot(const std::string& id);
void clear_spots();

// The hover of a button disabled for want of an address.
std::string no_address_hover();

// What the examiner must see before a post leaves: the address and the
// exact body. Returns 1 for "SEND", 2 for "Back", 0 otherwise. `extra`
// lines (raw-body size, header bytes) are shown above the body.
int confirmation_panel(const ui::ThemePalette& p, std::string_view id, const uicore::PreparedPost& post,
                       std::string_view extra = {});

}  // namespace halvoren::about::view
