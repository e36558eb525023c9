#include "lib/ui/fonts.hpp"

#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include "lib/ui/icons.hpp"

namespace halvoren::ui {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInter = "/usr/share/fonts/opentype/inter/Inter-Regular.otf";
constexpr const char* kInterSemibold = "/usr/share/fonts/opentype/inter/Inter-SemiBold.otf";
constexpr const char* kMono = "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf";
constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kDejaVuBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr const char* kDejaVuMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
constexpr const char* kCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
constexpr const char* kCjkBold = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";
constexpr int kCjkFaceJapanese = 0, kCjkFaceSimplifiedChinese = 2;

// Latin (with the extensions Polish and Turkish need), Greek, Cyrillic,
// punctuation, currency, arrows and the geometric shapes the widgets use.
constexpr ImWchar kTextRanges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x052F, 0x1E00, 0x1EFF,
                                   0x2000, 0x206F, 0x20A0, 0x20CF, 0x2100, 0x215F, 0x2190, 0x21FF,
                                   0x25A0, 0x25FF, 0xFFFD, 0xFFFD, 0};
// Extra symbols at the body sizes (mathematical operators, technical and
// miscellaneous symbols, dingbats).
constexpr ImWchar kSymbolRanges[] = {0x2200, 0x23FF, 0x2460, 0x24FF, 0x2500, 0x259F, 0x2600, 0x27BF, 0};

struct Baked {
  float size;
  ImFont* font;
};
std::array<std::vector<Baked>, 4> g_baked;
// The atlas the baked fonts above live in.
const ImFontAtlas* g_baked_atlas = nullptr;

// File bytes and glyph ranges must outlive the atlas build.
std::map<std::string, std::vector<unsigned char>>& file_cache() {
  static std::map<std::string, std::vector<unsigned char>> cache;
  return cache;
}
std::deque<ImVector<ImWchar>>& range_store() {
  static std::deque<ImVector<ImWchar>> store;
  return store;
}

const std::vector<unsigned char>* read_font(const std::string& path, FontInstallReport& report) {
  auto& cache = file_cache();
  if (auto it = cache.find(path); it != cache.end()) return it->second.empty() ? nullptr : &it->second;
  std::vector<unsigned char> bytes;
  std::ifstream in(path, std::ios::binary);
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  auto& slot = cache[path] = std::move(bytes);
  if (slot.empty()) {
    report.faces_missing.push_back(path);
    return nullptr;
  }
  report.faces_loaded.push_back(path);
  return &slot;
}

ImFont* add_face(ImFontAtlas* atlas, const std::vector<unsigned char>* data, float size, const ImWchar* ranges,
                 bool merge, int face_no = 0) {
  if (!data) return nullptr;
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;
  cfg.MergeMode = merge;
  cfg.FontNo = face_no;
  cfg.OversampleH = cfg.OversampleV = 1;
  cfg.PixelSnapH = false;
  return atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(data->data()), static_cast<int>(data->size()),
                                     size, &cfg, ranges);
}

const ImWchar* store_ranges(ImFontGlyphRangesBuilder& b) {
  range_store().emplace_back();
  b.BuildRanges(&range_store().back());
  return range_store().back().Data;
}

void add_translation_text(ImFontGlyphRangesBuilder& b) {
  for (uicore::UiLanguage row : {uicore::UiLanguage{3}, uicore::UiLanguage{8}}) {
    const std::string text(uicore::embedded_translation_text(row));
    b.AddText(text.c_str(), text.c_str() + text.size());
  }
  b.AddText("中文日本語");
}

// The common Chinese and Japanese ranges plus every character the
// interface texts use.
const ImWchar* full_cjk_ranges(ImFontAtlas* atlas) {
  ImFontGlyphRangesBuilder b;
  add_translation_text(b);
  b.AddRanges(atlas->GetGlyphRangesJapanese());
  b.AddRanges(atlas->GetGlyphRangesChineseSimplifiedCommon());
  static const ImWchar punct[] = {0x3000, 0x30FF, 0x31F0, 0x31FF, 0xFF00, 0xFFEF, 0};
  b.AddRanges(punct);
  return store_ranges(b);
}

// Only the CJK characters the Chinese and Japanese interface texts use.
const ImWchar* translation_cjk_ranges() {
  ImFontGlyphRangesBuilder b;
  add_translation_text(b);
  static const ImWchar punct[] = {0x3000, 0x303F, 0xFF01, 0xFF5E, 0};
  b.AddRanges(punct);
  return store_ranges(b);
}

void add_icons(ImFontAtlas* atlas, ImFont* font, float size, std::vector<std::pair<int, int>>& rects) {
  const int px = std::max(8, static_cast<int>(std::lround(size)));
  for (char16_t cp : icon_code_points()) {
    const float y = std::round((size - px) * 0.5f);
    const int id = atlas->AddCustomRectFontGlyph(font, static_cast<ImWchar>(cp), px, px, px + size * 0.1f,
                                                 ImVec2(std::round(size * 0.05f), y));
    rects.emplace_back(id, cp);
  }
}

float ratio_distance(float a, float b) { return std::abs(std::log(a / b)); }

}  // namespace

std::string interface_font_path() {
  if (const char* v = std::getenv("HALVOREN_FONT"); v && *v) {
    std::string s(v);
    std::string lower = s;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower != "plex" && fs::path(s).is_absolute()) {
      std::error_code ec;
      if (fs::is_regular_file(s, ec)) return s;
    }
  }
  return kInter;
}

FontFamily icon_font_family() { return FontFamily::Icon; }

ImFont* default_ui_font() { return font_for(FontFamily::Proportional, 12.f); }

const ImFontAtlas* installed_font_atlas() { return g_baked_atlas; }

void forget_installed_fonts(const ImFontAtlas* atlas) {
  if (atlas != g_baked_atlas) return;
  for (auto& v : g_baked) v.clear();
  g_baked_atlas = nullptr;
}

FontInstallReport install_fonts(ImFontAtlas* atlas, uicore::UiLanguage cjk_first) {
  FontInstallReport report;
  for (auto& v : g_baked) v.clear();
  g_baked_atlas = atlas;
  atlas->Clear();
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas->TexDesiredWidth = 4096;

  report.interface_face = interface_font_path();
  const auto* inter = read_font(report.interface_face, report);
  if (!inter && report.interface_face != kInter) inter = read_font(report.interface_face = kInter, report);
  const auto* semibold = read_font(kInterSemibold, report);
  const auto* mono = read_font(kMono, report);
  const auto* dejavu = read_font(kDejaVu, report);
  const auto* dejavu_bold = read_font(kDejaVuBold, report);
  const auto* dejavu_mono = read_font(kDejaVuMono, report);
  const auto* cjk = read_font(kCjk, report);
  const auto* cjk_bold = read_font(kCjkBold, report);
  const int first_face = cjk_first == 3 ? kCjkFaceSimplifiedChinese : kCjkFaceJapanese;
  const int second_face = cjk_first == 3 ? kCjkFaceJapanese : kCjkFaceSimplifiedChinese;

  const ImWchar* full_cjk = full_cjk_ranges(atlas);
  const ImWchar* text_cjk = translation_cjk_ranges();
  std::vector<std::pair<int, int>> icon_rects;

  // One font per baked size: primary face, then merged fallbacks.
  auto bake = [&](FontFamily fam, float size, const std::vector<unsigned char>* primary,
                  const std::vector<unsigned char>* symbols, const std::vector<unsigned char>* han, bool full,
                  bool icons) {
    ImFont* f = add_face(atlas, primary, size, kTextRanges, false);
    if (!f) f = add_face(atlas, symbols, size, kTextRanges, false);
    if (!f) {
      ImFontConfig cfg;
      cfg.SizePixels = size;
      f = atlas->AddFontDefault(&cfg);
    } else {
      add_face(atlas, symbols, size, kTextRanges, true);
    }
    if (full) {
      add_face(atlas, primary, size, kSymbolRanges, true);
      add_face(atlas, symbols, size, kSymbolRanges, true);
    }
    add_face(atlas, han, size, full ? full_cjk : text_cjk, true, first_face);
    add_face(atlas, han, size, full ? full_cjk : text_cjk, true, second_face);
    if (icons) add_icons(atlas, f, size, icon_rects);
    g_baked[static_cast<int>(fam)].push_back({size, f});
  };
  // The sizes the page kit and the widgets draw at are baked exactly; other
  // sizes scale the nearest. Evidence text (lists, reading pane) is drawn at
  // the 12-point body size, the only one with the full CJK set.
  for (float s : {10.f, 11.f, 12.f, 13.f, 15.f, 17.f, 20.f, 22.f, 28.f})
    bake(FontFamily::Proportional, s, inter, dejavu, cjk, s == 12.f, true);
  for (float s : {11.f, 13.f, 14.f, 20.f, 22.f})
    bake(FontFamily::Semibold, s, semibold ? semibold : inter, dejavu_bold ? dejavu_bold : dejavu, cjk_bold ? cjk_bold : cjk,
         false, false);
  for (float s : {12.f, 24.f}) bake(FontFamily::Monospace, s, mono, dejavu_mono, cjk, false, false);
  g_baked[static_cast<int>(FontFamily::Icon)] = g_baked[static_cast<int>(FontFamily::Proportional)];

  atlas->Build();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  atlas->GetTexDataAsRGBA32(&pixels, &w, &h);
  report.atlas_width = w;
  report.atlas_height = h;
  for (const auto& [id, cp] : icon_rects) {
    const ImFontAtlasCustomRect* r = atlas->GetCustomRectByIndex(id);
    if (!r || !r->IsPacked()) continue;
    const auto cov = rasterize_icon(static_cast<char16_t>(cp), r->Width);
    for (int y = 0; y < r->Height; ++y) {
      unsigned char* row = pixels + (static_cast<std::size_t>(r->Y + y) * w + r->X) * 4;
      for (int x = 0; x < r->Width; ++x) {
        row[x * 4 + 0] = row[x * 4 + 1] = row[x * 4 + 2] = 255;
        row[x * 4 + 3] = cov[static_cast<std::size_t>(y) * r->Width + x];
      }
    }
  }
  if (ImFont* body = font_for(FontFamily::Proportional, 12.f)) {
    body->Scale = 12.f / body->FontSize;
    if (ImGui::GetCurrentContext()) ImGui::GetIO().FontDefault = body;
  }
  return report;
}

ImFont* font_for(FontFamily family, float size) {
  const auto& list = g_baked[static_cast<int>(family)];
  ImFont* best = nullptr;
  float best_d = 1e9f;
  for (const Baked& b : list) {
    // Prefer a larger baked size on near ties: downscaling keeps strokes sharp.
    const float d = ratio_distance(b.size, std::max(size, 1.f)) - (b.size >= size ? 0.01f : 0.f);
    if (d < best_d) best_d = d, best = b.font;
  }
  return best;
}

ImVec2 text_size(FontFamily family, float size, std::string_view text, float wrap_width) {
  ImFont* f = font_for(family, size);
  if (!f) return ImVec2(0, 0);
  return f->CalcTextSizeA(size, FLT_MAX, wrap_width, text.data(), text.data() + text.size());
}

namespace {
std::vector<char32_t>* g_glyph_audit = nullptr;
}

void set_glyph_audit(std::vector<char32_t>* sink) { g_glyph_audit = sink; }

void draw_text(ImDrawList* dl, FontFamily family, float size, ImVec2 pos, ImU32 col, std::string_view text,
               float wrap_width) {
  if (g_glyph_audit) {
    for (char32_t c : missing_glyphs(family, size, text)) g_glyph_audit->push_back(c);
  }
  ImFont* f = font_for(family, size);
  if (!f || text.empty()) return;
  dl->AddText(f, size, pos, col, text.data(), text.data() + text.size(), wrap_width);
}

std::vector<char32_t> missing_glyphs(FontFamily family, float size, std::string_view text) {
  std::vector<char32_t> out;
  ImFont* f = font_for(family, size);
  const char* s = text.data();
  const char* end = text.data() + text.size();
  while (s < end) {
    unsigned int c = 0;
    const int len = ImTextCharFromUtf8(&c, s, end);
    s += len > 0 ? len : 1;
    if (c < 0x20 || c == 0x7F) continue;
    if (!f || c > 0xFFFF || !f->FindGlyphNoFallback(static_cast<ImWchar>(c))) out.push_back(c);
  }
  return out;
}

FontScope::FontScope(FontFamily family, float size) : font_(font_for(family, size)) {
  if (!font_) return;
  old_scale_ = font_->Scale;
  font_->Scale = size / font_->FontSize;
  ImGui::PushFont(font_);
}

FontScope::~FontScope() {
  if (!font_) return;
  font_->Scale = old_scale_;
  ImGui::PopFont();
}

}  // namespace halvoren::ui
