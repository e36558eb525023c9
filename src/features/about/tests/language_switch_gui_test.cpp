// The interface language and the font atlas. A language chosen after the
// start, through the program's own input: the first window is drawn from
// the start set of the font atlas (the English texts' characters and the
// languages' own names), and Chinese, chosen in the About window's
// language section, brings the whole set: the frames after it draw every
// text with its glyphs (none missing), and every Chinese text has its
// glyphs at each size the interface draws. The screenshot
// language-switch-zh.png shows the About window in Chinese. A language
// saved at an earlier start has a start set of its own. The title bar is
// in the saved language and follows one chosen later.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/about/register.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/shell/app_store.hpp"

using namespace halvoren;

namespace {

// Code points of the Chinese texts the atlas has no glyph for, at every
// size a family is baked at.
std::vector<char32_t> chinese_texts_lacking(uicore::UiLanguage zh) {
  const auto texts = uicore::parse_ui_translations(uicore::embedded_translation_text(zh));
  std::vector<char32_t> lacking;
  const std::pair<ui::FontFamily, std::vector<float>> sizes[] = {
      {ui::FontFamily::Proportional, {10, 11, 12, 13, 15, 17, 20, 22, 28}},
      {ui::FontFamily::Semibold, {11, 13, 14, 20, 22}},
  };
  for (const auto& [family, list] : sizes)
    for (float size : list)
      for (const auto& [key, value] : texts)
        for (char32_t c : ui::missing_glyphs(family, size, value)) lacking.push_back(c);
  return lacking;
}

}  // namespace

TEST(LanguageSwitchGui, ChineseChosenAfterTheStartIsDrawnWithItsGlyphs) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const uicore::UiLanguage zh = uicore::language_row_from_code("zh");
  std::vector<char32_t> undrawn, lacking;
  bool start_set_first = false, whole_set_after = false, all_done = false;
  std::string title_before, title_after;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "language-switch-stuck";
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    // The first frame.
    start_set_first = !ui::whole_font_set_installed();
    title_before = SDL_GetWindowTitle(d.main_window());
    // ABOUT is the rail's last entry: below the fold the rail is turned first.
    d.click_rail_until("about", "ABOUT did not open the About window",
                       [&] { return app.registry().find<about::AboutFeature>()->about.open; });
    // 中文 in the language section, which lies further down the About
    // window: the wheel until its chip is in sight.
    int waited = 0;
    d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
      const ui::RecordedItem* chip = d.item("language_chip:zh");
      if (chip && chip->inside()) return d.centre(*chip);
      if (++waited % 10 == 5) {
        const float z = d.zoom();
        const int x = chip ? static_cast<int>((chip->clip_min.x + chip->clip_max.x) / 2 * z) : 700;
        const int y = chip ? static_cast<int>((chip->clip_min.y + chip->clip_max.y) / 2 * z) : 450;
        d.wheel(d.main_window(), x, y, -3);
      }
      return std::nullopt;
    }, "Chinese was not chosen", [&] { return uicore::current_ui_language() == zh; }, 1500, 10);
    // The frame after the click rebuilds the atlas; the ones after it draw
    // from it.
    d.frames(3);
    whole_set_after = ui::whole_font_set_installed();
    ui::set_glyph_audit(&undrawn);
    d.frames(7);
    ui::set_glyph_audit(nullptr);
    lacking = chinese_texts_lacking(zh);
    title_after = SDL_GetWindowTitle(d.main_window());
    d.screenshot("language-switch-zh");
    all_done = true;
  });
  ui::set_glyph_audit(nullptr);
  uicore::set_current_ui_language(0);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(all_done);
  EXPECT_TRUE(start_set_first) << "the first frame was drawn from the whole set";
  EXPECT_TRUE(whole_set_after);
  // The title bar follows the language chosen.
  EXPECT_EQ(title_before, main::kMainWindowTitle);
  EXPECT_EQ(title_after, uicore::translate_for_row(zh, main::kMainWindowTitle));
  auto hex = [](const std::vector<char32_t>& cps) {
    std::string out;
    for (std::size_t i = 0; i < cps.size() && i < 20; ++i) {
      char buf[16];
      std::snprintf(buf, sizeof buf, " U+%04X", static_cast<unsigned>(cps[i]));
      out += buf;
    }
    return out;
  };
  EXPECT_TRUE(undrawn.empty()) << undrawn.size() << " code points drawn without a glyph:" << hex(undrawn);
  EXPECT_TRUE(lacking.empty()) << lacking.size() << " code points of the Chinese texts lack a glyph:" << hex(lacking);
}

// A language chosen at an earlier start is the one the start set is baked
// for: the first frame draws from it, every text of that language has there
// the glyphs the whole set has, and the whole set waits for a text the
// start set lacks (it was built before the first frame when the saved
// language was read only after the window was made).
TEST(LanguageSwitchGui, ASavedLanguageStartsFromItsOwnStartSet) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  // The (size, code point) pairs of the language's texts the installed
  // atlas has no glyph for.
  auto lacking = [](uicore::UiLanguage row) {
    std::set<std::pair<float, char32_t>> out;
    for (const auto& [key, value] : uicore::parse_ui_translations(uicore::embedded_translation_text(row)))
      for (const auto family : {ui::FontFamily::Proportional, ui::FontFamily::Semibold})
        for (float size : {10.f, 11.f, 12.f, 13.f, 14.f, 15.f, 17.f, 20.f, 22.f, 28.f, 40.f})
          for (char32_t c : ui::missing_glyphs(family, size, value)) out.insert({size, c});
    return out;
  };
  for (const char* code : {"de", "ja", "zh"}) {
    const uicore::UiLanguage row = uicore::language_row_from_code(code);
    std::set<std::pair<float, char32_t>> whole_lacks, start_lacks;
    {
      ImFontAtlas whole;
      ui::install_fonts(&whole, row);
      whole_lacks = lacking(row);
      ui::forget_installed_fonts(&whole);
    }
    store_views::testing::WindowTestEnv env;
    const auto ron = shell::app_ron_path();
    ASSERT_TRUE(ron);
    std::filesystem::create_directories(ron->parent_path());
    std::ofstream(*ron) << "ui_language:" << code << "\n";
    bool start_set = false, first_set = false, first_set_after = true;
    uicore::UiLanguage drawn_in = 0;
    std::string title;
    // What the first frame drew without its glyph.
    std::vector<char32_t> undrawn;
    ui::set_glyph_audit(&undrawn);
    halvoren::testing::WindowDriver d;
    // The first two frames' pixels: the start set built between them
    // changes nothing the window shows.
    const auto shot = [&](int frame) { return env.dir() / ("frame" + std::to_string(frame) + ".png"); };
    d.hooks().test_registrations = [&](shell::FeatureRegistry&, ui::GuiHost& h) { h.save_screenshot(shot(0)); };
    const int exit_code = d.run([&] {
      // After the first frame.
      d.on_program_thread([&] { d.host().save_screenshot(shot(1)); });
      ui::set_glyph_audit(nullptr);
      start_set = !ui::whole_font_set_installed();
      first_set = ui::first_font_set_installed();
      drawn_in = uicore::current_ui_language();
      title = SDL_GetWindowTitle(d.main_window());
      // The second frame and every later one draw from the start set, at
      // every size (a later window's, a zoomed one's).
      d.frame();
      start_set = start_set && !ui::whole_font_set_installed();
      first_set_after = ui::first_font_set_installed();
      start_lacks = lacking(row);
    });
    EXPECT_EQ(exit_code, 0) << code;
    ui::set_glyph_audit(nullptr);
    uicore::set_current_ui_language(0);
    EXPECT_EQ(drawn_in, row) << code;
    // The title bar is in that language too.
    EXPECT_EQ(title, uicore::translate_for_row(row, main::kMainWindowTitle)) << code;
    EXPECT_NE(title, main::kMainWindowTitle) << code;
    EXPECT_TRUE(start_set) << code << ": the first frames waited for the whole set";
    // Only a Chinese or Japanese interface starts from the smaller first set.
    EXPECT_EQ(first_set, std::string_view(code) != "de") << code;
    EXPECT_FALSE(first_set_after) << code << ": the start set was not built after the first frame";
    EXPECT_TRUE(undrawn.empty()) << code << ": the first frame drew " << undrawn.size()
                                 << " code points without a glyph";
    auto bytes = [](const std::filesystem::path& p) {
      std::ifstream in(p, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string first = bytes(shot(0)), second = bytes(shot(1));
    EXPECT_FALSE(first.empty()) << code;
    EXPECT_TRUE(first == second) << code << ": the second frame looks other than the first";
    std::string listed;
    for (const auto& [size, c] : start_lacks)
      if (!whole_lacks.count({size, c})) listed += " U+" + std::to_string(static_cast<unsigned>(c));
    EXPECT_TRUE(listed.empty()) << code << ": the start set lacks glyphs the whole set has (decimal):" << listed;
  }
}
