#include "lib/ui/fonts.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/ui/icons.hpp"
#include "lib/ui/language_picker.hpp"
#include "lib/ui/widgets.hpp"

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

constexpr const char* kNotoDir = "/usr/share/fonts/truetype/noto";
constexpr const char* kDejaVuDir = "/usr/share/fonts/truetype/dejavu";

// Latin (with the extensions Polish and Turkish need), Greek, Cyrillic,
// punctuation, currency, arrows and the geometric shapes the widgets use.
constexpr ImWchar kTextRanges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x052F, 0x1E00, 0x1EFF,
                                   0x2000, 0x206F, 0x20A0, 0x20CF, 0x2100, 0x215F, 0x2190, 0x21FF,
                                   0x25A0, 0x25FF, 0x27E6, 0x27E7, 0xFFFD, 0xFFFD, 0};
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

// What the last install_fonts was asked for, so a rebuild repeats it.
uicore::UiLanguage g_cjk_first = 0;
// The zoom the glyphs are rasterised for: wanted, and that of the atlas.
float g_raster_wanted = 1.f, g_raster_built = 1.f;
std::chrono::steady_clock::time_point g_last_build{};
// Code points of evidence text: waiting for a rebuild, already looked up,
// and the packaged faces merged for them (path and face number).
std::set<char32_t> g_pending;
std::unordered_set<char32_t> g_tried;
std::map<std::pair<std::string, int>, std::set<char32_t>> g_extra;
ImU32 g_marker_colour = IM_COL32(154, 167, 184, 255);

// A font file mapped read-only for one atlas build (FreeType and the
// atlas only read it).
class FontFile {
 public:
  explicit FontFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const unsigned char*>(p);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~FontFile() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  FontFile(const FontFile&) = delete;
  FontFile& operator=(const FontFile&) = delete;
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// File bytes and glyph ranges must outlive the atlas build.
std::map<std::string, std::unique_ptr<FontFile>>& file_cache() {
  static std::map<std::string, std::unique_ptr<FontFile>> cache;
  return cache;
}
std::deque<ImVector<ImWchar>>& range_store() {
  static std::deque<ImVector<ImWchar>> store;
  return store;
}

const FontFile* read_font(const std::string& path, FontInstallReport& report) {
  auto& cache = file_cache();
  if (auto it = cache.find(path); it != cache.end()) return it->second->empty() ? nullptr : it->second.get();
  auto& slot = cache[path] = std::make_unique<FontFile>(path);
  if (slot->empty()) {
    report.faces_missing.push_back(path);
    return nullptr;
  }
  report.faces_loaded.push_back(path);
  return slot.get();
}

ImFont* add_face(ImFontAtlas* atlas, const FontFile* data, float size, const ImWchar* ranges,
                 bool merge, int face_no = 0) {
  if (!data) return nullptr;
  ImFontConfig cfg;
  // Marked as the atlas's own so ImGui does not copy the file for every
  // font (it copies data it does not own); the mark is taken back before
  // the input data is cleared, so the bytes stay ours (file_cache).
  cfg.FontDataOwnedByAtlas = true;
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

// The rows of the interface languages written in Chinese and Japanese
// characters.
constexpr uicore::UiLanguage kChineseRow = 3, kJapaneseRow = 8;

// The family sizes the first window draws CJK interface text at (its
// body, captions, headings and buttons).
constexpr std::pair<FontFamily, float> kFirstCjkSizes[] = {
    {FontFamily::Proportional, 11.f}, {FontFamily::Proportional, 12.f}, {FontFamily::Proportional, 13.f},
    {FontFamily::Proportional, 15.f}, {FontFamily::Semibold, 11.f},     {FontFamily::Semibold, 22.f}};

// What an atlas holds. The whole set: every size with the interface ranges
// and the CJK characters of both CJK translations, the 12-point body size
// with the extra symbols and the full common CJK ranges. The start set is
// the part of it the interface texts of one language use (start_ranges):
// the first window is drawn sooner from a smaller atlas. The first text it
// cannot draw, or another interface language, brings the whole set.
// In a Chinese or Japanese interface the start set's CJK characters at
// every size are most of its glyphs: the first set holds them only at the
// sizes the first window draws them at (kFirstCjkSizes) and the start set
// is built between the first frame and the second, so every later frame
// draws from the start set as before.
enum class Coverage : std::uint8_t { First, Start, Whole };
Coverage g_coverage = Coverage::Whole;
bool first_sizes_only() { return g_coverage == Coverage::First; }
// The frames begun since the first set was built.
int g_first_set_frames = 0;
uicore::UiLanguage g_start_language = 0;
bool g_whole_wanted = false;

void add_translation_text(ImFontGlyphRangesBuilder& b) {
  for (uicore::UiLanguage row : {kChineseRow, kJapaneseRow}) {
    const std::string text(uicore::embedded_translation_text(row));
    b.AddText(text.c_str(), text.c_str() + text.size());
  }
  b.AddText("中文日本語");
}

// The code points of `allowed` (pairs, 0-terminated) that `b` has; null
// when none.
const ImWchar* ranges_within(const ImFontGlyphRangesBuilder& b, const ImWchar* allowed) {
  ImFontGlyphRangesBuilder out;
  bool any = false;
  for (const ImWchar* r = allowed; r[0]; r += 2)
    for (unsigned c = r[0]; c <= r[1]; ++c)
      if (b.GetBit(c)) {
        out.AddChar(static_cast<ImWchar>(c));
        any = true;
      }
  return any ? store_ranges(out) : nullptr;
}

// The start set's characters: Latin-1, punctuation and the symbol blocks
// the widgets draw, every character of the interface texts (the English
// ones, which every translation file holds as its keys, and the interface
// language's) and the languages' own names; each family size takes those
// the whole set has at that size.
struct StartRanges {
  const ImWchar* text = nullptr;     // within the interface ranges
  const ImWchar* symbols = nullptr;  // within the body size's extra symbols
  const ImWchar* han = nullptr;      // within `han` (the CJK faces' part)
};
StartRanges start_ranges(const ImWchar* han) {
  static const ImWchar base[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0x20A0, 0x20CF, 0x2100, 0x215F, 0x2190, 0x21FF,
                                 0x25A0, 0x25FF, 0x27E6, 0x27E7, 0xFFFD, 0xFFFD, 0};
  ImFontGlyphRangesBuilder b;
  b.AddRanges(base);
  // The English texts are the keys of any translation: its lines other
  // than comments ("#") and translations ("= ...").
  {
    const std::string_view text = uicore::embedded_translation_text(1);
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      if (text[at] != '#' && text[at] != '=') b.AddText(text.data() + at, text.data() + end);
      at = end + 1;
    }
  }
  if (g_start_language > 0 && g_start_language < uicore::kLanguageCount) {
    const std::string_view text = uicore::embedded_translation_text(g_start_language);
    b.AddText(text.data(), text.data() + text.size());
  }
  for (int row = 0; row < uicore::kLanguageCount; ++row) {
    const std::string_view name = language_native_name(static_cast<uicore::UiLanguage>(row));
    b.AddText(name.data(), name.data() + name.size());
  }
  // Of what the whole set takes from the CJK faces at every size (the
  // characters of both CJK translations, their punctuation) only those the
  // texts use: in a Latin or Cyrillic interface the languages' own names
  // ("中文", "日本語") and the few symbols the translations share ("⚠").
  return {ranges_within(b, kTextRanges), ranges_within(b, kSymbolRanges), ranges_within(b, han)};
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

// The icons the program draws, merged from the icon font at `size`, square
// and centred on the text's middle so they line up with the words beside
// them.
const ImWchar* icon_ranges() {
  static const std::vector<ImWchar> ranges = [] {
    std::vector<ImWchar> v;
    for (char16_t cp : icon_code_points()) {
      v.push_back(static_cast<ImWchar>(cp));
      v.push_back(static_cast<ImWchar>(cp));
    }
    v.push_back(0);
    return v;
  }();
  return ranges.data();
}

void add_icons(ImFontAtlas* atlas, ImFont* font, float size) {
  const auto file = icon_font_file();
  if (file.empty() || !font) return;
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;  // the program's own read-only data
  cfg.MergeMode = true;
  cfg.OversampleH = cfg.OversampleV = 1;
  cfg.PixelSnapH = true;
  cfg.GlyphMinAdvanceX = size;
  // The icon font's em is the whole line height and stands on the
  // baseline (960 of its 1024 units above it). The interface face puts its
  // baseline at about 0.8 of the line, so the icons are lowered by about
  // 0.14 of the size to sit in the middle of the line, where the
  // widgets centre a line of text.
  cfg.GlyphOffset = ImVec2(0, std::round(size * 0.14f));
  atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(file.data()), static_cast<int>(file.size()), size, &cfg,
                              icon_ranges());
}

float ratio_distance(float a, float b) { return std::abs(std::log(a / b)); }

bool in_ranges(char32_t c, const ImWchar* ranges) {
  for (const ImWchar* r = ranges; r[0]; r += 2)
    if (c >= r[0] && c <= r[1]) return true;
  return false;
}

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

namespace {
// Whether face `second` of `file` maps no code point of `ranges` (pairs,
// 0-terminated) that face `first` does not: merged after the first for
// the same ranges it would add no glyph, only the cost of opening it for
// every size.
bool second_face_adds_nothing(const FontFile* file, int first, int second, const ImWchar* ranges) {
  if (!file) return true;
  if (!ranges) return true;
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return false;
  bool nothing = false;
  FT_Face a = nullptr, b = nullptr;
  if (FT_New_Memory_Face(lib, file->data(), static_cast<FT_Long>(file->size()), first, &a) == 0 &&
      FT_New_Memory_Face(lib, file->data(), static_cast<FT_Long>(file->size()), second, &b) == 0) {
    nothing = true;
    for (const ImWchar* r = ranges; nothing && r[0]; r += 2)
      for (unsigned c = r[0]; nothing && c <= r[1]; ++c)
        nothing = FT_Get_Char_Index(b, c) == 0 || FT_Get_Char_Index(a, c) != 0;
  }
  if (b) FT_Done_Face(b);
  if (a) FT_Done_Face(a);
  FT_Done_FreeType(lib);
  return nothing;
}

FontInstallReport build_fonts(ImFontAtlas* atlas, uicore::UiLanguage cjk_first) {
  FontInstallReport report;
  for (auto& v : g_baked) v.clear();
  g_baked_atlas = atlas;
  g_cjk_first = cjk_first;
  g_last_build = std::chrono::steady_clock::now();
  atlas->Clear();
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  // The start set is packed 2048 wide: its ten thousand glyphs pack in
  // two thirds of the time they take 4096 wide (the packer's skyline has half
  // as many steps to search for every glyph).
  atlas->TexDesiredWidth = g_coverage == Coverage::Whole ? 4096 : 2048;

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

  const ImWchar* full_cjk = g_coverage == Coverage::Whole ? full_cjk_ranges(atlas) : nullptr;
  const ImWchar* text_cjk = translation_cjk_ranges();
  const StartRanges start =
      g_coverage != Coverage::Whole ? start_ranges(text_cjk) : StartRanges{kTextRanges, kSymbolRanges, text_cjk};
  // The CJK collections' faces cover nearly the same characters, each with
  // its own shapes: the second face is merged only where it would add one.
  const bool second_cjk_face =
      !second_face_adds_nothing(cjk, first_face, second_face, start.han) ||
      !second_face_adds_nothing(cjk, first_face, second_face, full_cjk) ||
      !second_face_adds_nothing(cjk_bold ? cjk_bold : cjk, first_face, second_face, start.han);
  std::vector<std::pair<std::pair<std::string, int>, const ImWchar*>> extra_ranges;
  for (const auto& [face, cps] : g_extra) {
    ImFontGlyphRangesBuilder b;
    for (char32_t cp : cps) b.AddChar(static_cast<ImWchar>(cp));
    extra_ranges.emplace_back(face, store_ranges(b));
  }

  // One font per baked size: primary face, then merged fallbacks. Glyphs
  // are rasterised at the size times the zoom (the window draws in points
  // and its frame buffer holds zoom times as many pixels), so zoomed text
  // stays sharp; each font is asked for by its size in points.
  const float raster = g_raster_built = g_raster_wanted;
  auto bake = [&](FontFamily fam, float points, const FontFile* primary, const FontFile* symbols, const FontFile* han,
                  bool full,
                  bool icons) {
    const float size = points * raster;
    ImFont* f = add_face(atlas, primary, size, start.text, false);
    if (!f) f = add_face(atlas, symbols, size, start.text, false);
    if (!f) {
      ImFontConfig cfg;
      cfg.SizePixels = size;
      f = atlas->AddFontDefault(&cfg);
    } else {
      add_face(atlas, symbols, size, start.text, true);
    }
    if (full && start.symbols) {
      add_face(atlas, primary, size, start.symbols, true);
      add_face(atlas, symbols, size, start.symbols, true);
    }
    const ImWchar* han_ranges = full && full_cjk ? full_cjk : start.han;
    if (first_sizes_only() && std::find(std::begin(kFirstCjkSizes), std::end(kFirstCjkSizes),
                                        std::pair{fam, points}) == std::end(kFirstCjkSizes))
      han_ranges = nullptr;
    if (han_ranges) {
      add_face(atlas, han, size, han_ranges, true, first_face);
      if (second_cjk_face) add_face(atlas, han, size, han_ranges, true, second_face);
    }
    // The code points of evidence text no face above has, from the
    // packaged faces that have them.
    for (const auto& [face, ranges] : extra_ranges) add_face(atlas, read_font(face.first, report), size, ranges, true, face.second);
    if (icons) add_icons(atlas, f, size);
    g_baked[static_cast<int>(fam)].push_back({points, f});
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
  // ImGui keeps a copy of a face's file for every font that merges it (the
  // 20 MB CJK collection a dozen times over): once the atlas is built,
  // those copies, our file bytes, the glyph ranges and the 8-bit copy of
  // the pixels are dropped. A rebuild reads the files again; the back ends
  // upload the RGBA pixels that stay.
  for (ImFontConfig& c : atlas->ConfigData) c.FontDataOwnedByAtlas = false;
  atlas->ClearInputData();
  file_cache().clear();
  range_store().clear();
  if (atlas->TexPixelsAlpha8) {
    IM_FREE(atlas->TexPixelsAlpha8);
    atlas->TexPixelsAlpha8 = nullptr;
  }
  // Every baked font, pushed as it is, draws at its size in points.
  for (auto& family : g_baked)
    for (const Baked& b : family)
      if (b.font && b.font->FontSize > 0) b.font->Scale = b.size / b.font->FontSize;
  if (ImFont* body = font_for(FontFamily::Proportional, 12.f)) {
    if (ImGui::GetCurrentContext()) ImGui::GetIO().FontDefault = body;
  }
  return report;
}
}  // namespace

FontInstallReport install_fonts(ImFontAtlas* atlas, uicore::UiLanguage cjk_first) {
  g_coverage = Coverage::Whole;
  g_whole_wanted = false;
  return build_fonts(atlas, cjk_first);
}

FontInstallReport install_start_fonts(ImFontAtlas* atlas, uicore::UiLanguage language) {
  g_coverage = language == kChineseRow || language == kJapaneseRow ? Coverage::First : Coverage::Start;
  g_first_set_frames = 0;
  g_start_language = language;
  g_whole_wanted = false;
  return build_fonts(atlas, language);
}

bool whole_font_set_installed() { return g_coverage == Coverage::Whole; }

bool first_font_set_installed() { return g_coverage == Coverage::First; }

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

namespace {
std::vector<char32_t>* g_glyph_audit = nullptr;

// Plain printable ASCII needs no work: every face has it.
bool plain_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7F) return false;
  return true;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Decodes one UTF-8 sequence at `s` (a broken byte reads as U+FFFD and
// takes one byte).
char32_t next_code_point(const char*& s, const char* end) {
  unsigned int c = 0;
  const int len = ImTextCharFromUtf8(&c, s, end);
  // ImGui's decoder folds code points above its ImWchar range to U+FFFD;
  // read four-byte sequences here so they keep their value.
  const auto b0 = static_cast<unsigned char>(*s);
  if (b0 >= 0xF0 && b0 <= 0xF4 && end - s >= 4) {
    const auto b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]),
               b3 = static_cast<unsigned char>(s[3]);
    if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 && (b3 & 0xC0) == 0x80) {
      const char32_t v = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(b2 & 0x3F) << 6) |
                         char32_t(b3 & 0x3F);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        s += 4;
        return v;
      }
    }
  }
  s += len > 0 ? len : 1;
  return c;
}

// One run of drawable text or one marker.
struct Segment {
  std::string text;
  bool marker = false;
};

std::vector<Segment> segments_of(std::string_view text, bool keep_breaks) {
  std::vector<Segment> out(1);
  const char* s = text.data();
  const char* end = s + text.size();
  while (s < end) {
    const char* at = s;
    const char32_t c = next_code_point(s, end);
    if (c == '\r' && keep_breaks) {
      if (s < end && *s == '\n') ++s;
      out.back().text += '\n';
    } else if (c == '\n' && keep_breaks) {
      out.back().text += '\n';
    } else if (c == '\t' || c == '\n' || c == '\r') {
      out.back().text += ' ';
    } else if (is_control(c)) {
      continue;
    } else if (c > 0xFFFF) {
      out.push_back({undrawable_marker(c), true});
      out.emplace_back();
    } else {
      out.back().text.append(at, static_cast<std::size_t>(s - at));
    }
  }
  return out;
}

// Whether every baked font has the code point.
bool atlas_has(char32_t c) {
  for (const auto& family : g_baked)
    for (const Baked& b : family)
      if (b.font && !b.font->FindGlyphNoFallback(static_cast<ImWchar>(c))) return false;
  return true;
}

// The packaged faces searched for a code point no baked face has, in
// order: DejaVu Sans, Noto Sans, the symbol and mathematics faces, every
// other Noto Sans face, the other Noto faces, the CJK collection's faces,
// the other DejaVu faces. FreeType only reads their character maps.
struct FallbackFaces {
  FT_Library lib = nullptr;
  std::vector<std::pair<std::pair<std::string, int>, FT_Face>> faces;
  FallbackFaces() {
    if (FT_Init_FreeType(&lib) != 0) {
      lib = nullptr;
      return;
    }
    std::vector<std::string> paths = {kDejaVu, std::string(kNotoDir) + "/NotoSans-Regular.ttf",
                                      std::string(kNotoDir) + "/NotoSansSymbols-Regular.ttf",
                                      std::string(kNotoDir) + "/NotoSansSymbols2-Regular.ttf",
                                      std::string(kNotoDir) + "/NotoSansMath-Regular.ttf"};
    std::vector<std::string> sans, other;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kNotoDir, ec)) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with("-Regular.ttf") || name.find("Emoji") != std::string::npos) continue;
      (name.starts_with("NotoSans") ? sans : other).push_back(e.path().string());
    }
    std::sort(sans.begin(), sans.end());
    std::sort(other.begin(), other.end());
    for (const auto* list : {&sans, &other})
      for (const auto& p : *list)
        if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
    for (const auto& p : paths) open(p, 0);
    // The CJK collection: every face it holds (Japanese, Korean, Chinese).
    if (FT_Face f = open(kCjk, 0)) {
      const long n = f->num_faces;
      for (long i = 1; i < n; ++i) open(kCjk, static_cast<int>(i));
    }
    std::vector<std::string> dejavu;
    for (const auto& e : fs::directory_iterator(kDejaVuDir, ec))
      if (e.path().extension() == ".ttf" && e.path().string() != kDejaVu) dejavu.push_back(e.path().string());
    std::sort(dejavu.begin(), dejavu.end());
    for (const auto& p : dejavu) open(p, 0);
  }
  FT_Face open(const std::string& path, int index) {
    FT_Face f = nullptr;
    if (!lib || FT_New_Face(lib, path.c_str(), index, &f) != 0) return nullptr;
    faces.push_back({{path, index}, f});
    return f;
  }
  ~FallbackFaces() {
    for (auto& [k, f] : faces) FT_Done_Face(f);
    if (lib) FT_Done_FreeType(lib);
  }
};


}  // namespace

std::string undrawable_marker(char32_t cp) { return fmt::format("\u27E6U+{:04X}\u27E7", static_cast<std::uint32_t>(cp)); }

void set_marker_colour(ImU32 colour) { g_marker_colour = colour; }

void note_code_points(std::string_view text) {
  // The first set lacks what the start set built after the first frame
  // has: the next frames note what that one lacks.
  if (!g_baked_atlas || plain_ascii(text) || first_sizes_only()) return;
  const char* s = text.data();
  const char* end = s + text.size();
  while (s < end) {
    const char32_t c = next_code_point(s, end);
    // The Private Use Area holds the icons, not evidence text.
    if (c < 0x80 || is_control(c) || c > 0xFFFF || c == 0xFFFD || (c >= 0xE000 && c <= 0xF8FF)) continue;
    // The start set lacks it: the whole set may have it.
    const bool start = g_coverage == Coverage::Start && !g_whole_wanted;
    if (g_tried.count(c)) {
      if (start && !atlas_has(c)) g_whole_wanted = true;
      continue;
    }
    if (atlas_has(c)) continue;
    if (start) g_whole_wanted = true;
    g_tried.insert(c);
    g_pending.insert(c);
  }
}

std::size_t pending_glyph_count() { return g_pending.size(); }

namespace {
// The faces are opened for one lookup and closed again, so the idle
// window keeps none of them.
std::optional<std::pair<std::string, int>> face_for(const FallbackFaces& faces, char32_t cp) {
  for (const auto& [key, face] : faces.faces)
    if (FT_Get_Char_Index(face, static_cast<FT_ULong>(cp)) != 0) return key;
  return std::nullopt;
}
}  // namespace

std::optional<std::pair<std::string, int>> fallback_face_for(char32_t cp) {
  const FallbackFaces faces;
  return face_for(faces, cp);
}

void set_font_raster_scale(float zoom) { g_raster_wanted = std::clamp(zoom, 0.5f, kMaxRasterScale); }

float font_raster_scale() { return g_raster_built; }

bool rebuild_fonts_if_due(bool force) {
  if (!g_baked_atlas) return false;
  if (g_coverage != Coverage::Whole && (g_whole_wanted || uicore::current_ui_language() != g_start_language)) {
    // At once: the text waiting for it is drawn in the next frame. The
    // waiting characters outside the interface ranges are looked up in the
    // packaged faces now, so this one build brings them too; what the
    // whole set then has is no longer waiting, the rest is looked up a
    // second later, as after any build.
    {
      std::optional<FallbackFaces> faces;
      for (auto it = g_pending.begin(); it != g_pending.end();) {
        if (in_ranges(*it, kTextRanges)) {
          ++it;
          continue;
        }
        if (!faces) faces.emplace();
        if (auto face = face_for(*faces, *it)) g_extra[*face].insert(*it);
        it = g_pending.erase(it);
      }
    }
    install_fonts(const_cast<ImFontAtlas*>(g_baked_atlas), g_cjk_first);
    for (auto it = g_pending.begin(); it != g_pending.end();) {
      if (atlas_has(*it)) {
        g_tried.erase(*it);
        it = g_pending.erase(it);
      } else {
        ++it;
      }
    }
    return true;
  }
  if (g_coverage == Coverage::First) {
    // Called before every frame: the first call is the first frame's, the
    // second, after the first frame was drawn, builds the start set for
    // the second.
    if (++g_first_set_frames < 2) return false;
    g_coverage = Coverage::Start;
    build_fonts(const_cast<ImFontAtlas*>(g_baked_atlas), g_cjk_first);
    return true;
  }
  if (std::abs(g_raster_wanted - g_raster_built) > 1e-4f) {
    build_fonts(const_cast<ImFontAtlas*>(g_baked_atlas), g_cjk_first);
    return true;
  }
  if (g_pending.empty()) return false;
  if (!force && std::chrono::steady_clock::now() - g_last_build < std::chrono::seconds(1)) return false;
  bool added = false;
  {
    const FallbackFaces faces;
    for (char32_t cp : g_pending)
      if (auto face = face_for(faces, cp)) added = g_extra[*face].insert(cp).second || added;
  }
  g_pending.clear();
  if (!added) return false;
  build_fonts(const_cast<ImFontAtlas*>(g_baked_atlas), g_cjk_first);
  return true;
}

namespace {
std::string shown_text(std::string_view text, bool keep_breaks) {
  if (plain_ascii(text)) return std::string(text);
  note_code_points(text);
  std::string out;
  for (const Segment& seg : segments_of(text, keep_breaks)) out += seg.text;
  return out;
}
}  // namespace

std::string display_text(std::string_view text) { return shown_text(text, false); }
std::string display_text_multiline(std::string_view text) { return shown_text(text, true); }

namespace {
bool is_cjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
         (c >= 0xAC00 && c <= 0xD7AF);
}
// Marks a line may not start with, and marks it may not end with.
bool no_break_before(char32_t c) {
  static constexpr std::u32string_view kClosing = U"、。，．・：；？！）」』】〕〉》］｝ー々ぁぃぅぇぉっゃゅょゎァィゥェォッャュョヮヵヶ";
  return kClosing.find(c) != std::u32string_view::npos;
}
bool no_break_after(char32_t c) {
  static constexpr std::u32string_view kOpening = U"（「『【〔〈《［｛";
  return kOpening.find(c) != std::u32string_view::npos;
}
}  // namespace

std::string cjk_line_breaks(FontFamily family, float size, std::string_view text, float wrap_width) {
  ImFont* f = font_for(family, size);
  if (!f || wrap_width <= 0) return std::string(text);
  struct Cp {
    char32_t c;
    std::size_t at;
  };
  std::vector<Cp> cps;
  bool any_cjk = false;
  for (const char *s = text.data(), *end = text.data() + text.size(); s < end;) {
    const std::size_t at = static_cast<std::size_t>(s - text.data());
    const char32_t c = next_code_point(s, end);
    any_cjk = any_cjk || is_cjk(c);
    cps.push_back({c, at});
  }
  if (!any_cjk) return std::string(text);
  // A line may break between two CJK characters (not before a closing
  // mark nor after an opening one) and after a space between two Latin
  // words; a run of Latin letters, digits and signs stays whole and with
  // the CJK characters beside it, spaced from them or not.
  auto may_break_before = [&](std::size_t i) {
    const char32_t a = cps[i - 1].c, b = cps[i].c;
    if (a == ' ') {
      if (b == ' ') return false;
      std::size_t k = i - 1;
      while (k > 0 && cps[k].c == ' ') --k;
      return cps[k].c != ' ' && !is_cjk(cps[k].c) && !is_cjk(b);
    }
    return is_cjk(a) && is_cjk(b) && !no_break_before(b) && !no_break_after(a);
  };
  std::string out;
  std::size_t line = 0, last = 0;  // the line's first code point, its last break opportunity
  auto width = [&](std::size_t from, std::size_t to) {
    const std::size_t b = cps[from].at, e = to < cps.size() ? cps[to].at : text.size();
    return f->CalcTextSizeA(size, FLT_MAX, 0, text.data() + b, text.data() + e).x;
  };
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (cps[i].c == '\n') {
      line = last = i + 1;
      continue;
    }
    if (i > line && may_break_before(i)) last = i;
    if (last > line && width(line, i + 1) > wrap_width) {
      out.append(text.substr(cps[line].at, cps[last].at - cps[line].at));
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += '\n';
      line = last;
    }
  }
  if (line < cps.size()) out.append(text.substr(cps[line].at));
  // The newlines of the text itself were kept in the pieces copied.
  return out;
}

float readable_size(FontFamily family, float size) {
  return family == FontFamily::Icon ? size : std::max(size, kLeastTextSize);
}

ImVec2 text_size(FontFamily family, float size, std::string_view text, float wrap_width) {
  size = readable_size(family, size);
  ImFont* f = font_for(family, size);
  if (!f) return ImVec2(0, 0);
  if (plain_ascii(text)) return f->CalcTextSizeA(size, FLT_MAX, wrap_width, text.data(), text.data() + text.size());
  std::string shown;
  for (const Segment& seg : segments_of(text, true)) shown += seg.text;
  if (wrap_width > 0) shown = cjk_line_breaks(family, size, shown, wrap_width);
  return f->CalcTextSizeA(size, FLT_MAX, wrap_width, shown.data(), shown.data() + shown.size());
}

void set_glyph_audit(std::vector<char32_t>* sink) { g_glyph_audit = sink; }

void draw_text(ImDrawList* dl, FontFamily family, float size, ImVec2 pos, ImU32 col, std::string_view text,
               float wrap_width) {
  size = readable_size(family, size);
  if (g_glyph_audit) {
    for (char32_t c : missing_glyphs(family, size, text)) g_glyph_audit->push_back(c);
  }
  ImFont* f = font_for(family, size);
  if (!f || text.empty()) return;
  if (plain_ascii(text)) {
    dl->AddText(f, size, pos, col, text.data(), text.data() + text.size(), wrap_width);
    return;
  }
  note_code_points(text);
  const std::vector<Segment> segs = segments_of(text, true);
  if (wrap_width > 0 || segs.size() == 1) {
    // Wrapped text is laid out by ImGui in one piece: markers keep the
    // text's colour there.
    std::string shown;
    for (const Segment& seg : segs) shown += seg.text;
    if (wrap_width > 0) {
      shown = cjk_line_breaks(family, size, shown, wrap_width);
      // The lines as broken, for window tests that read where text wraps.
      if (item_record_active() && shown.find('\n') != std::string::npos) {
        const ImVec2 extent = f->CalcTextSizeA(size, FLT_MAX, wrap_width, shown.data(), shown.data() + shown.size());
        record_item_rect("wrapped_text:" + shown, pos, ImVec2(pos.x + extent.x, pos.y + extent.y));
      }
    }
    dl->AddText(f, size, pos, col, shown.data(), shown.data() + shown.size(), wrap_width);
    return;
  }
  const ImU32 marker = (g_marker_colour & ~IM_COL32_A_MASK) | (col & IM_COL32_A_MASK);
  for (const Segment& seg : segs) {
    if (seg.text.empty()) continue;
    dl->AddText(f, size, pos, seg.marker ? marker : col, seg.text.data(), seg.text.data() + seg.text.size());
    pos.x += f->CalcTextSizeA(size, FLT_MAX, -1.f, seg.text.data(), seg.text.data() + seg.text.size()).x;
  }
}

std::vector<char32_t> missing_glyphs(FontFamily family, float size, std::string_view text) {
  std::vector<char32_t> out;
  ImFont* f = font_for(family, size);
  const char* s = text.data();
  const char* end = text.data() + text.size();
  while (s < end) {
    const char32_t c = next_code_point(s, end);
    if (is_control(c)) continue;
    // Above U+FFFF the marker is drawn instead (its brackets are checked).
    if (c > 0xFFFF) {
      for (char32_t b : {char32_t(0x27E6), char32_t(0x27E7)})
        if (!f || !f->FindGlyphNoFallback(static_cast<ImWchar>(b))) out.push_back(b);
      continue;
    }
    if (!f || !f->FindGlyphNoFallback(static_cast<ImWchar>(c))) out.push_back(c);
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
