#pragma once
// The font set. Dear ImGui 1.86 bakes one atlas, shared by every window:
// each family is baked at a few sizes and every other size is drawn from
// the nearest baked one, scaled. Faces come from Debian's font packages by
// path: Inter (interface; HALVOREN_FONT may name another font file), Inter
// SemiBold (strong text), JetBrains Mono (monospace), DejaVu Sans (symbols
// Inter lacks) and Noto Sans CJK (Chinese and Japanese). The full common
// CJK ranges are baked only at the small sizes that show evidence text;
// larger sizes carry the CJK characters the translation texts use.
// Characters above U+FFFF cannot be shown by this ImGui build.
#include <string>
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

// Builds the atlas (FreeType rasteriser), the drawn icon glyphs included,
// and makes the 12-point proportional font the default. `cjk_first` decides
// whether Chinese (row 3) or Japanese glyph shapes win for shared Han
// characters. Call once, before the renderer uploads the atlas texture.
FontInstallReport install_fonts(ImFontAtlas* atlas, uicore::UiLanguage cjk_first);

// The 12-point interface font; every ImGui context that shares the atlas
// sets it as its io.FontDefault.
ImFont* default_ui_font();

// The atlas the fonts of font_for live in (the last one install_fonts
// built), or null.
const ImFontAtlas* installed_font_atlas();
// Called before `atlas` is destroyed: when the fonts of font_for live in it,
// font_for answers null from then on instead of fonts of a freed atlas.
void forget_installed_fonts(const ImFontAtlas* atlas);

// The named family holding the icons (drawn glyphs at U+E000..U+F8FF).
FontFamily icon_font_family();

// The baked font nearest to `size` points of a family (null before
// install_fonts).
ImFont* font_for(FontFamily family, float size);
// Text measured at an exact size.
ImVec2 text_size(FontFamily family, float size, std::string_view text, float wrap_width = -1.f);
// Draws text at an exact size through a draw list.
void draw_text(ImDrawList* dl, FontFamily family, float size, ImVec2 pos, ImU32 col, std::string_view text,
               float wrap_width = 0.f);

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

// Which interface face HALVOREN_FONT selects: a readable font file it
// names, else Inter ("plex" asks for IBM Plex, which is not packaged here,
// so Inter stands in for it).
std::string interface_font_path();

}  // namespace halvoren::ui
