// The icons come from the Phosphor icon font placed in the program: every
// code point the program's sources draw as an icon is in that font and in
// the atlas, and the tool icons of the rail are glyphs of their own.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/ui/fonts.hpp"
#include "lib/ui/icons.hpp"
#include "lib/ui/tests/headless.hpp"

namespace halvoren::ui {
namespace {

namespace fs = std::filesystem;

// Code points of the Private Use Area (U+E000..U+F8FF) written in the
// program's sources outside its tests, with where each was found: as
// 0xE24A, as \uE24A or as the UTF-8 bytes \xEE\x89\x8A. A bound of a range
// comparison (">= 0xE000") is not an icon.
std::map<char32_t, std::string> icon_code_points_in_sources(const fs::path& root) {
  std::map<char32_t, std::string> found;
  const std::regex hex(R"((?:0x|\\u)([EeFf][0-9A-Fa-f]{3})\b)");
  const std::regex bytes(R"(\\x([Ee][EeFf])\\x([89ABab][0-9A-Fa-f])\\x([89ABab][0-9A-Fa-f]))");
  for (const char* dir : {"src", "lib/ui"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      const fs::path& p = e.path();
      if (!e.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".hpp")) continue;
      if (p.string().find("/tests/") != std::string::npos) continue;
      std::ifstream in(p);
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        const std::string where = fs::relative(p, root).string() + ":" + std::to_string(n);
        for (auto it = std::sregex_iterator(line.begin(), line.end(), hex); it != std::sregex_iterator(); ++it) {
          std::string before = line.substr(0, static_cast<std::size_t>(it->position()));
          while (!before.empty() && before.back() == ' ') before.pop_back();
          if (before.ends_with('<') || before.ends_with('>') || before.ends_with("<=") || before.ends_with(">=")) continue;
          const auto cp = static_cast<char32_t>(std::stoul((*it)[1].str(), nullptr, 16));
          if (cp >= 0xE000 && cp <= 0xF8FF) found.emplace(cp, where);
        }
        for (auto it = std::sregex_iterator(line.begin(), line.end(), bytes); it != std::sregex_iterator(); ++it) {
          const auto b0 = std::stoul((*it)[1].str(), nullptr, 16), b1 = std::stoul((*it)[2].str(), nullptr, 16),
                     b2 = std::stoul((*it)[3].str(), nullptr, 16);
          const auto cp = static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
          if (cp >= 0xE000 && cp <= 0xF8FF) found.emplace(cp, where);
        }
      }
    }
  }
  return found;
}

TEST(IconFont, EveryIconTheProgramDrawsIsInTheFont) {
  const auto file = icon_font_file();
  ASSERT_GT(file.size(), 100000u);
  FT_Library lib = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&lib), 0);
  FT_Face face = nullptr;
  ASSERT_EQ(FT_New_Memory_Face(lib, file.data(), static_cast<FT_Long>(file.size()), 0, &face), 0);
  EXPECT_STREQ(face->family_name, "Phosphor");
  auto in_font = [&](char32_t cp) { return FT_Get_Char_Index(face, cp) != 0; };

  // The set baked into the atlas: every one is a glyph of the font.
  for (char16_t cp : icon_code_points()) EXPECT_TRUE(in_font(cp)) << std::hex << int(cp);
  // What the sources draw: in the baked set (so in the font).
  const char* src = std::getenv("HALVOREN_SOURCE_DIR");
  ASSERT_TRUE(src) << "HALVOREN_SOURCE_DIR names the source tree";
  const auto used = icon_code_points_in_sources(src);
  EXPECT_GT(used.size(), 30u);
  for (const auto& [cp, where] : used) {
    EXPECT_TRUE(has_icon(static_cast<char16_t>(cp))) << std::hex << int(cp) << " at " << where;
    EXPECT_TRUE(in_font(cp)) << std::hex << int(cp) << " at " << where;
  }
  // The Parts' meanings: a few glyph names of the font at their code points.
  const std::pair<char16_t, const char*> named[] = {
      {icon::kFilePlus, "file-plus"},       {icon::kFolderOpen, "folder-notch-open"}, {icon::kCalendar, "calendar-blank"},
      {icon::kFileSearch, "file-search"},   {icon::kTreeStructure, "tree-structure"}, {icon::kCaretDoubleDown, "caret-double-down"},
      {icon::kShield, "shield"},            {icon::kFingerprint, "fingerprint"},      {icon::kClose, "x"},
      {icon::kWarningOctagon, "warning-octagon"}, {icon::kOpenOut, "arrow-square-out"}};
  if (FT_HAS_GLYPH_NAMES(face)) {
    for (const auto& [cp, name] : named) {
      char buf[64] = {};
      FT_Get_Glyph_Name(face, FT_Get_Char_Index(face, cp), buf, sizeof buf);
      EXPECT_STREQ(buf, name) << std::hex << int(cp);
    }
  }
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
}

// The pixels of one baked glyph of the icon family at `size`.
std::vector<unsigned char> glyph_pixels(ImFontAtlas& atlas, char16_t cp, float size) {
  ImFont* f = font_for(icon_font_family(), size);
  const ImFontGlyph* g = f ? f->FindGlyphNoFallback(cp) : nullptr;
  if (!g) return {};
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  atlas.GetTexDataAsRGBA32(&px, &w, &h);
  const int x0 = static_cast<int>(g->U0 * w + 0.5f), x1 = static_cast<int>(g->U1 * w + 0.5f);
  const int y0 = static_cast<int>(g->V0 * h + 0.5f), y1 = static_cast<int>(g->V1 * h + 0.5f);
  std::vector<unsigned char> out;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) out.push_back(px[(static_cast<std::size_t>(y) * w + x) * 4 + 3]);
  return out;
}

TEST(IconFont, TheAtlasHoldsEveryIconAndTheToolIconsDiffer) {
  ImFontAtlas& atlas = testing::shared_atlas();
  for (float size : {10.f, 12.f, 20.f, 28.f})
    for (char16_t cp : icon_code_points()) {
      const auto px = glyph_pixels(atlas, cp, size);
      EXPECT_FALSE(px.empty()) << std::hex << int(cp) << " at " << size;
      int ink = 0;  // the coverage of the glyph, in whole pixels
      for (unsigned char a : px) ink += a;
      EXPECT_GE(ink / 255, 1) << std::hex << int(cp) << " at " << size;
    }
  // FIND IN ARCHIVE, COMM MAP, TIMELINE, SENS-DATA SCAN and DATA RECOVERY
  // are told apart in the folded rail: no two of their glyphs are alike.
  const char16_t tools[] = {icon::kFileSearch, icon::kTreeStructure, icon::kCaretDoubleDown, icon::kShield,
                            icon::kFingerprint, icon::kMagnifier, icon::kWarningOctagon};
  std::set<std::vector<unsigned char>> shapes;
  for (char16_t cp : tools) shapes.insert(glyph_pixels(atlas, cp, 20));
  EXPECT_EQ(shapes.size(), std::size(tools));
  // Icons sit in the middle of a line of text of the same size.
  ImFont* f = font_for(icon_font_family(), 20);
  ASSERT_TRUE(f);
  const ImFontGlyph* g = f->FindGlyphNoFallback(icon::kFolder);
  ASSERT_TRUE(g);
  const float mid = (g->Y0 + g->Y1) / 2 * (20 / f->FontSize);
  EXPECT_NEAR(mid, 10, 2.5);
}

}  // namespace
}  // namespace halvoren::ui
