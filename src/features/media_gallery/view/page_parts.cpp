/*
 * Provides the small drawing helpers of the media page, plus the picture and play button of an
 * item. Text helpers measure with the same font and size they draw with, so cutting and centring
 * match the result. Pictures go from the thumbnail cache through thumb_texture, which uploads each
 * once and keeps the texture by key. Playback is only requested here: toggle_playback queues
 * commands in the intents, and the button's look follows the player state in the model.
 */
#include "src/features/media_gallery/view/page_parts.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "lib/ui/fonts.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/english_count.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::media_gallery::page_parts {

namespace {

// Returns the stored texture for the key, or uploads the decoded picture on first use. A failed
// upload is not stored, so it is tried again at the next draw. The lookup goes by key alone and
// does not compare pixels, so a replaced picture needs its old texture removed from the map.
ImTextureID thumb_texture(PageModel& m, const std::string& key, media::ThumbnailEntry& e) {
  auto& map = m.textures->by_key;
  if (auto it = map.find(key); it != map.end() && it->second) return it->second->id();
  if (!e.picture) return nullptr;
  auto t = ui::Texture::upload_rgba(e.picture->width, e.picture->height, e.picture->rgba);
  if (!t) return nullptr;
  map[key] = t;
  return t->id();
}

}  // namespace

std::string tr(std::string_view key) { return std::string(translate(key)); }

// Encodes one code point in one to three bytes, which covers values up to 0xFFFF and thus every
// char16_t glyph constant. For 0xE2CA the last branch gives 0xE0 | 0xE, 0x80 | 0x0B and 0x80 |
// 0x0A, that is EE 8B 8A.
std::string utf8_of(char32_t cp) {
  std::string s;
  if (cp < 0x80) s += static_cast<char>(cp);
  else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// Filled by position, so the order must follow the fields of Roles: surface becomes button,
// surface_raised card, warning attention and info heading. Reordering either side would swap
// colours without a compile error.
Roles roles_of(const ui::ThemePalette& p) {
  return {p.bg, p.surface, p.surface_raised, p.border, p.text, p.text_secondary, p.accent, p.warning, p.info};
}

float text_width(FontFamily f, float size, std::string_view t) { return ui::text_size(f, size, t).x; }

// The measuring function is handed to fit_text with the font and size bound, so the cut is made
// for exactly the text that will be drawn.
std::string fit(std::string_view t, FontFamily f, float size, float w) {
  return fit_text(t, w, [&](std::string_view s) { return text_width(f, size, s); });
}

void text_at(ImDrawList* dl, FontFamily f, float size, ImVec2 at, Rgba c, std::string_view t) {
  ui::draw_text(dl, f, size, at, col(c), t);
}

void label(FontFamily f, float size, Rgba c, std::string_view t, float wrap) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 ts = ui::text_size(f, size, t, wrap);
  // The text is painted straight to the draw list, which creates no item. The Dummy of the
  // measured size stands in for it, so that layout, hover tests and record_last_item work on the
  // label.
  ImGui::Dummy(ts);
  ui::draw_text(ImGui::GetWindowDrawList(), f, size, at, col(c), t, wrap > 0 ? wrap : 0.f);
}

void glyph_centred(ImDrawList* dl, char16_t g, float size, ImVec2 centre, Rgba c) {
  const std::string t = utf8_of(g);
  const ImVec2 ts = ui::text_size(ui::icon_font_family(), size, t);
  ui::draw_text(dl, ui::icon_font_family(), size, ImVec2(centre.x - ts.x / 2, centre.y - ts.y / 2), col(c), t);
}

bool plain_button(std::string_view id, std::string_view text, const Roles& r, ImVec2 size, Rgba fill,
                  Rgba outline, bool enabled) {
  return ui::framed_button(id, {{std::string(text), FontFamily::Proportional, 12, r.text}}, fill, outline, 1, size, 5,
                           enabled)
      .clicked;
}

// Refers to the item submitted last, so call it before adding another one. The text is passed with
// its end pointer and therefore needs no terminating null, and a percent sign in it is printed as
// it is.
void tooltip(std::string_view t) {
  if (!ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(330);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

void help_marker(std::string_view id, std::string_view help) {
  ImGui::SameLine();
  // Text after "##" is part of the ImGui identity but is not shown, so several "i" buttons can
  // share a window as long as their ids differ.
  ImGui::SmallButton((std::string("i##") + std::string(id)).c_str());
  tooltip(help);
}

void paint_item_picture(PageModel& m, const Roles& r, const GalleryItem& item, ImVec2 a, ImVec2 b) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  media::ThumbnailEntry* e = m.thumbs->find(item.thumb_key);
  // Marks the entry as used in this frame, even when it holds no picture to draw.
  if (e) e->last_used = m.gallery->frame_counter;
  if (e && e->picture) {
    if (ImTextureID id = thumb_texture(m, item.thumb_key, *e)) {
      const float tw = static_cast<float>(e->picture->width), th = static_cast<float>(e->picture->height);
      // The smaller ratio fits the whole picture into the area without distortion. A 320 by 160
      // picture in a 160 by 160 area gets min(0.5, 1) = 0.5, so it is drawn 160 by 80 and starts
      // 40 points down. Small pictures are enlarged, as the scale has no upper limit.
      float scale = std::min((b.x - a.x) / tw, (b.y - a.y) / th);
      // A zero-wide area with a zero-wide picture gives 0 / 0. std::min keeps a NaN in its first
      // argument, so the height ratio is put in by hand; a NaN in the second argument would
      // already lose to the first.
      if (std::isnan((b.x - a.x) / tw)) scale = (b.y - a.y) / th;
      const ImVec2 size(tw * scale, th * scale);
      const ImVec2 at(a.x + ((b.x - a.x) - size.x) / 2, a.y + ((b.y - a.y) - size.y) / 2);
      dl->AddImage(id, at, ImVec2(at.x + size.x, at.y + size.y));
      return;
    }
  }
  const char16_t g = item.kind == MediaKind::Image ? kGlyphImage : item.kind == MediaKind::Video ? kGlyphFilm
                                                                                                 : kGlyphWaveform;
  // An entry that could not be drawn reads "Preview unavailable"; with no entry in the cache, the
  // caption just names the kind.
  const std::string caption = e ? "Preview unavailable"
                              : item.kind == MediaKind::Image ? "Image"
                              : item.kind == MediaKind::Video ? "Video"
                                                              : "Audio";
  const ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
  // Below 70 points there is no room for the caption under the glyph, so the glyph stands alone in
  // the middle.
  if (b.y - a.y < 70) {
    glyph_centred(dl, g, 24, c, r.muted);
    return;
  }
  glyph_centred(dl, g, 32, ImVec2(c.x, c.y - 14), r.muted);
  const ImVec2 ts = ui::text_size(FontFamily::Proportional, 12, caption);
  text_at(dl, FontFamily::Proportional, 12, ImVec2(c.x - ts.x / 2, c.y + 20 - ts.y / 2), r.muted, caption);
}

// Pause and resume share one command, used only if this item is the player's current one and is
// playing or paused. In any other state, such as another item, loading or failed, a new play
// command is queued.
void toggle_playback(PageModel& m, PageIntents& out, const GalleryItem& item) {
  const auto& p = m.player;
  if (p.current == item.thumb_key && (p.status == PlayerStatus::Playing || p.status == PlayerStatus::Paused))
    out.audio.push_back(media::TogglePauseCommand{});
  else
    out.audio.push_back(media::PlayCommand{item.source, item.thumb_key});
}

bool round_play_button(PageModel& m, const Roles& r, const GalleryItem& item, ImVec2 a, ImVec2 b,
                       const std::string& id) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The radius follows the area's height within limits: 64 points give 17.92, 40 give 11.2 raised
  // to 14, and 120 give 33.6 cut to 30.
  const float radius = std::clamp(0.28f * (b.y - a.y), 14.f, 30.f);
  const ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
  // The button is placed over an area the caller has laid out already, so the cursor is saved here
  // and put back before returning.
  const ImVec2 keep = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(c.x - radius, c.y - radius));
  const bool clicked = ImGui::InvisibleButton(id.c_str(), ImVec2(2 * radius, 2 * radius));
  const bool hovered = ImGui::IsItemHovered();
  ui::record_last_item(id);
  const bool current = m.player.current == item.thumb_key;
  const bool active = current || hovered;
  dl->AddCircleFilled(c, radius, col(active ? r.accent : r.card));
  dl->AddCircle(c, radius, col(r.accent), 0, 1.5f);
  const char16_t g = current && m.player.status == PlayerStatus::Loading   ? kGlyphWaveform
                     : current && m.player.status == PlayerStatus::Playing ? kGlyphPause
                                                                           : kGlyphPlay;
  glyph_centred(dl, g, 0.95f * radius, c, active ? r.background : r.text);
  // A known duration above zero is required, as it is the divisor. At 30 of 120 seconds f is 0.25,
  // so in an area 112 wide the track is 100 points and 25 are filled. The limit of 1 holds the bar
  // inside when the position runs past the duration.
  if (current && m.player.duration && m.player.duration->count() > 0) {
    const float f = std::min(1.f, static_cast<float>(std::chrono::duration<double>(m.player.position).count() /
                                                     std::chrono::duration<double>(*m.player.duration).count()));
    dl->AddRectFilled(ImVec2(a.x + 6, b.y - 7), ImVec2(b.x - 6, b.y - 4), col(r.border), 1.5f);
    dl->AddRectFilled(ImVec2(a.x + 6, b.y - 7), ImVec2(a.x + 6 + (b.x - a.x - 12) * f, b.y - 4), col(r.accent), 1.5f);
  }
  if (current && m.player.status == PlayerStatus::Failed && b.y - a.y >= 70) {
    const ImVec2 ts = ui::text_size(FontFamily::Proportional, 11, "Cannot play");
    text_at(dl, FontFamily::Proportional, 11, ImVec2(c.x - ts.x / 2, b.y - 12 - ts.y), r.attention, "Cannot play");
  }
  if (hovered) {
    const char* h = !current                                  ? "Play"
                    : m.player.status == PlayerStatus::Loading ? "Loading..."
                    : m.player.status == PlayerStatus::Playing ? "Pause"
                    : m.player.status == PlayerStatus::Paused  ? "Resume"
                                                               : "Play";
    // Above the button, so that it never covers the error line below it.
    ImGui::SetNextWindowPos(ImVec2(c.x, c.y - radius - 4), ImGuiCond_Always, ImVec2(0.5f, 1.0f));
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(h);
    ui::record_last_item(id + "_hover");
    ImGui::EndTooltip();
  }
  ImGui::SetCursorScreenPos(keep);
  return clicked;
}

}  // namespace halvoren::media_gallery::page_parts
