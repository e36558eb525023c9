#pragma once
// The font set. Dear ImGui 1.86 bakes one atlas, shared by every window:
// each family is baked at a few sizes and every other size is drawn from
// the nearest baked one, scaled. Faces come from Debian's font packages by
// path: Inter (interface; HALVOREN_FONT may name another font file), Inter
// SemiBold (strong text), JetBrains Mono (monospace), DejaVu Sans (symbols
// Inter lacks) and Noto Sans CJK (Chinese and Japanese). The full common
// CJK ranges are baked only at the small sizes that show evidence text;
// larger sizes carry the CJK characters the translation texts use. The
// icons come from the Phosphor icon font placed in the program (icons.hpp).
// Characters above U+FFFF cannot be shown by this ImGui build.
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "lib/uicore/translate.hpp"

namespace halvoren::ui {

enum class FontFamily : std::uint8_t { Proportional, Monospace, Semibold, Icon };

struct FontInstallReport {
  std::string interface_face;               // the file used for "inter"
  std::vector<std::string> faces_loaded;    // every file read
  std::vector<std::string> faces_missing;   // skipped without a message
  int atlas_width = 0, atlas_height = 0;
};

// Builds the atlas (FreeType rasteriser), the icon font's glyphs included,
// and makes the 12-point proportional font the default. `cjk_first` decides
// whether Chinese (row 3) or Japanese glyph shapes win for shared Han
// characters. Call once, before the renderer uploads the atlas texture.
FontInstallReport install_fonts(ImFontAtlas* atlas, uicore::UiLanguage cjk_first);
// The part of that atlas the interface texts of `language` use (Latin-1,
// punctuation, the widgets' symbols, the English and `language` texts, the
// languages' own names, the icons): the program's first window is drawn
// from it. The first text it lacks that draw_text, display_text or typed
// text meets, or another interface language, makes the next
// rebuild_fonts_if_due build the whole set of install_fonts, at once.
FontInstallReport install_start_fonts(ImFontAtlas* atlas, uicore::UiLanguage language);
// The atlas holds the whole set (false after install_start_fonts, until
// the whole set was built).
bool whole_font_set_installed();
// The atlas holds the first set of a Chinese or Japanese interface (its
// CJK characters only at the sizes the first window draws them at); the
// next rebuild_fonts_if_due, before the second frame, builds the start set.
bool first_font_set_installed();

// The 12-point interface font; every ImGui context that shares the atlas
// sets it as its io.FontDefault.
ImFont* default_ui_font();

// The atlas the fonts of font_for live in (the last one install_fonts
// built), or null.
const ImFontAtlas* installed_font_atlas();
// Called before `atlas` is destroyed: when the fonts of font_for live in it,
// font_for answers null from then on instead of fonts of a freed atlas.
void forget_installed_fonts(const ImFontAtlas* atlas);

// The named family holding the icons (the icon font's glyphs at their
// Private Use Area code points).
FontFamily icon_font_family();

// The baked font nearest to `size` points of a family (null before
// install_fonts).
ImFont* font_for(FontFamily family, float size);
// No text is measured or drawn below this size (in points; icons may be
// smaller): asked for less, text_size and draw_text use this.
inline constexpr float kLeastTextSize = 10.5f;
float readable_size(FontFamily family, float size);
// Text measured at an exact size.
ImVec2 text_size(FontFamily family, float size, std::string_view text, float wrap_width = -1.f);
// `text` with a line break ("\n") wherever a line of CJK text wrapped at
// `wrap_width` ends: between two CJK characters (never before a closing
// mark or after an opening one) or at a space, never inside or beside a
// run of Latin letters and digits ("PDF", "SHA-256"). Text without CJK
// characters comes back unchanged (the toolkit wraps it at its spaces).
// text_size and draw_text wrap through it.
std::string cjk_line_breaks(FontFamily family, float size, std::string_view text, float wrap_width);
// Draws text at an exact size through a draw list.
void draw_text(ImDrawList* dl, FontFamily family, float size, ImVec2 pos, ImU32 col, std::string_view text,
               float wrap_width = 0.f);

// The interface zoom the glyphs are rasterised for (the next
// rebuild_fonts_if_due rebuilds the atlas when it changed). Sizes are
// still asked for in points: a zoomed window draws in points on a frame
// buffer of zoom times as many pixels. Above kMaxRasterScale glyphs are
// magnified (the atlas would outgrow the textures).
inline constexpr float kMaxRasterScale = 2.0f;
void set_font_raster_scale(float zoom);
float font_raster_scale();

// Code points of `text` the family's font at `size` has no glyph for
// (they would show as boxes). Control characters are ignored.
std::vector<char32_t> missing_glyphs(FontFamily family, float size, std::string_view text);

// While set, every draw_text call appends the code points it could not
// draw to `sink` (tests use it to prove a page shows no missing-glyph
// boxes). Pass null to stop.
void set_glyph_audit(std::vector<char32_t>* sink);

// Makes ImGui's own widgets use `family` at exactly `size` until the scope
// ends.
class FontScope {
 public:
  FontScope(FontFamily family, float size);
  ~FontScope();
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;

 private:
  ImFont* font_ = nullptr;
  float old_scale_ = 1.f;
};

// ---- Evidence text the atlas lacks ----
// The atlas holds the interface's ranges plus every code point of evidence
// text met so far. A code point of the Basic Multilingual Plane that no
// baked face has is put in a pending set; `rebuild_fonts_if_due`, called
// between frames, looks each up in the packaged Noto and DejaVu faces,
// merges the faces that have them and rebuilds the atlas (at most once a
// second). ImGui does not shape or reorder: Arabic, Hebrew, Thai and
// Devanagari show as separate glyphs in stored order.
//
// Code points above U+FFFF cannot be drawn by this ImGui build (16-bit
// ImWchar) and show as "⟦U+1F389⟧"; control characters never reach the
// font. Copying, exports and hashes take the stored text, not this one.

// The text to hand to ImGui for one line of evidence text: controls
// dropped (TAB, CR and LF become a space), code points above U+FFFF as
// "⟦U+{hex}⟧"; the code points the atlas lacks are noted as pending.
std::string display_text(std::string_view text);
// The same, keeping line breaks (LF; CR LF and CR become LF).
std::string display_text_multiline(std::string_view text);
// The marker of a code point the atlas cannot draw: "⟦U+1F389⟧".
std::string undrawable_marker(char32_t cp);
// Notes the code points of `text` the atlas lacks (draw_text does this
// itself).
void note_code_points(std::string_view text);
// Code points waiting for the next rebuild.
std::size_t pending_glyph_count();
// Rebuilds the installed atlas for a changed raster scale at once, or with
// the pending code points when at least a second passed since the last
// build (or `force`). Returns true when it
// rebuilt: the caller uploads the atlas texture again in every context.
bool rebuild_fonts_if_due(bool force = false);
// The packaged face that has `cp`, when one has it (path and face number).
std::optional<std::pair<std::string, int>> fallback_face_for(char32_t cp);
// The colour markers are drawn in by draw_text (the palette's
// text_secondary; set by the theme).
void set_marker_colour(ImU32 colour);

// Which interface face HALVOREN_FONT selects: a readable font file it
// names, else Inter ("plex" asks for IBM Plex, which is not packaged here,
// so Inter stands in for it).
std::string interface_font_path();

}  // namespace halvoren::ui
