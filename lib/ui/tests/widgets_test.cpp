#include <gtest/gtest.h>

#include <cmath>

#include "lib/testing/testing.hpp"
#include <imgui_internal.h>

#include "lib/ui/icons.hpp"
#include "lib/ui/keyboard_readers.hpp"
#include "lib/ui/language_picker.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/timezone_picker.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/ui/tests/headless.hpp"
#include "lib/uicore/settings.hpp"
#include "lib/uicore/translate.hpp"

#include <SDL2/SDL_scancode.h>

namespace halvoren::ui {
namespace {

using halvoren::testing::ScopedEnv;
using halvoren::testing::TempDir;
using testing::HeadlessUi;

TEST(Palette, ValuesAndChoice) {
  const ThemePalette d = theme_palette(ThemeChoice::Dark);
  EXPECT_EQ(d.bg, rgba_hex(0x0B0E14FF));
  EXPECT_EQ(d.accent_soft, (Rgba{0, 194, 70, 31}));
  EXPECT_EQ(d.radius_lg, 6.f);
  const ThemePalette l = theme_palette(ThemeChoice::Light);
  EXPECT_EQ(l.info, rgba_hex(0x2B5BD7FF));
  EXPECT_EQ(l.accent_soft, (Rgba{0, 166, 50, 26}));
  EXPECT_EQ(load_theme_choice(std::nullopt), ThemeChoice::Dark);
  EXPECT_EQ(load_theme_choice("light"), ThemeChoice::Light);
  EXPECT_STREQ(save_theme_choice(ThemeChoice::Light), "light");
  EXPECT_STREQ(save_theme_choice(ThemeChoice::Dark), "dark");
  // Older files wrote "Dark" / "Light": both still read as they meant.
  const std::pair<const char*, ThemeChoice> stored[] = {
      {"Dark", ThemeChoice::Dark},  {"dark", ThemeChoice::Dark},   {"LIGHT", ThemeChoice::Dark},
      {"garbage", ThemeChoice::Dark}, {"", ThemeChoice::Dark},     {"light", ThemeChoice::Light},
      {"Light", ThemeChoice::Light}, {" light", ThemeChoice::Dark}};
  for (const auto& [text, want] : stored) EXPECT_EQ(load_theme_choice(text), want) << text;
}

TEST(NoticeBanner, Colours) {
  EXPECT_EQ(notice_fill(rgba_hex(0xFF0000FF)), (Rgba{31, 0, 0, 31}));
  EXPECT_EQ(notice_outline(rgba_hex(0xFF0000FF)), (Rgba{128, 0, 0, 128}));
  EXPECT_EQ(scale_channels(rgba_hex(0x00C246FF), 0.18), (Rgba{0, 35, 13, 46}));
}

TEST(AppIcon, Pixels) {
  const AppIcon icon = make_app_icon();
  ASSERT_EQ(icon.rgba.size(), 262144u);
  auto px = [&](int x, int y) { return &icon.rgba[(static_cast<std::size_t>(y) * 256 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0);
  EXPECT_EQ(px(104, 104)[0], 10);
  EXPECT_EQ(px(104, 104)[1], 15);
  EXPECT_EQ(px(104, 104)[2], 21);
  EXPECT_EQ(px(104, 104)[3], 255);
  EXPECT_EQ(px(104, 35)[0], 72);
  EXPECT_EQ(px(104, 35)[1], 159);
  EXPECT_EQ(px(104, 35)[2], 64);
  EXPECT_EQ(px(104, 35)[3], 255);
}

TEST(ActionCard, CountText) {
  EXPECT_EQ(action_card_count_text(7), "7");
  EXPECT_EQ(action_card_count_text(99), "99");
  EXPECT_EQ(action_card_count_text(100), "99+");
}

TEST(StatRow, TileWidths) {
  EXPECT_FLOAT_EQ(stat_tile_width(300, 1), 300);
  EXPECT_NEAR(stat_tile_width(300, 3), 94.67, 0.01);
  EXPECT_FLOAT_EQ(stat_tile_width(300, 0), 300);
  EXPECT_FLOAT_EQ(stat_tile_width(4, 10), 1);
}

std::string hex_list(const std::vector<char32_t>& cps) {
  std::string out;
  for (char32_t c : cps) {
    char buf[16];
    std::snprintf(buf, sizeof buf, " U+%04X", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

TEST(Fonts, EveryTranslationAndIconHasGlyphs) {
  testing::shared_atlas();
  for (int row = 1; row < uicore::kLanguageCount; ++row) {
    const auto table = uicore::parse_ui_translations(uicore::embedded_translation_text(static_cast<uicore::UiLanguage>(row)));
    for (const auto& [key, value] : table) {
      for (FontFamily fam : {FontFamily::Proportional, FontFamily::Semibold})
        for (float size : {10.f, 12.f, 13.f, 17.f, 22.f, 28.f})
          EXPECT_TRUE(missing_glyphs(fam, size, value).empty())
              << uicore::kLanguageCodes[row] << " " << size << ": " << value << hex_list(missing_glyphs(fam, size, value));
    }
  }
  for (int row = 0; row < uicore::kLanguageCount; ++row)
    EXPECT_TRUE(missing_glyphs(FontFamily::Proportional, 12.5f, language_native_name(static_cast<uicore::UiLanguage>(row))).empty());
  for (char16_t cp : icon_code_points())
    for (float size : {12.f, 16.f, 20.f, 30.f})
      EXPECT_TRUE(missing_glyphs(FontFamily::Icon, size, icon_utf8(cp)).empty()) << int(cp);
  // Evidence text in Chinese and Japanese at the list sizes, and symbols.
  EXPECT_TRUE(missing_glyphs(FontFamily::Proportional, 12, "会议纪要 请查收附件 東京都の会議資料 ▾ × … ∅").empty());
  // Strong text has no icon glyphs.
  EXPECT_FALSE(missing_glyphs(FontFamily::Semibold, 13, icon_utf8(icon::kMagnifier)).empty());
}

TEST(Fonts, HalvorenFontChoice) {
  {
    ScopedEnv env("HALVOREN_FONT", "PLEX");
    EXPECT_EQ(interface_font_path(), "/usr/share/fonts/opentype/inter/Inter-Regular.otf");
  }
  {
    ScopedEnv env("HALVOREN_FONT", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    EXPECT_EQ(interface_font_path(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  }
  {
    ScopedEnv env("HALVOREN_FONT", "relative/font.ttf");
    EXPECT_EQ(interface_font_path(), "/usr/share/fonts/opentype/inter/Inter-Regular.otf");
  }
}

TEST(Keyboard, Readers) {
  KeyFrame k;
  k.ctrl = true;
  k.pressed = {SDL_SCANCODE_EQUALS};
  EXPECT_TRUE(read_zoom_keys(k).zoom_in);
  k.pressed = {SDL_SCANCODE_0, SDL_SCANCODE_KP_PLUS};
  const ZoomKeys both = read_zoom_keys(k);
  EXPECT_TRUE(both.reset && both.zoom_in);
  EXPECT_FLOAT_EQ(next_zoom_factor(1.6f, both), 1.0f);
  EXPECT_FLOAT_EQ(next_zoom_factor(2.45f, ZoomKeys{true, false, false}), 2.5f);
  k.ctrl = false;
  k.pressed = {SDL_SCANCODE_EQUALS, SDL_SCANCODE_MINUS, SDL_SCANCODE_0};
  const ZoomKeys none = read_zoom_keys(k);
  EXPECT_FALSE(none.zoom_in || none.zoom_out || none.reset);

  k.pressed = {SDL_SCANCODE_END, SDL_SCANCODE_UP};
  EXPECT_EQ(read_list_nav_keys(k).commands, (std::vector<ListNavCommand>{ListNavCommand::Up, ListNavCommand::End}));
  k.pressed = {SDL_SCANCODE_A};
  EXPECT_TRUE(read_list_nav_keys(k).commands.empty());
  k.ctrl = true;
  k.pressed = {SDL_SCANCODE_A, SDL_SCANCODE_DOWN};
  EXPECT_EQ(read_list_nav_keys(k).commands, (std::vector<ListNavCommand>{ListNavCommand::Down, ListNavCommand::SelectAll}));

  CommandShortcuts f;
  k.pressed = {SDL_SCANCODE_O};
  k.shift = true;
  read_command_shortcuts(k, f);
  EXPECT_TRUE(f.open_folder);
  EXPECT_FALSE(f.open_file);
  f = {};
  k.shift = false;
  k.pressed = {SDL_SCANCODE_F};
  read_command_shortcuts(k, f);
  EXPECT_FALSE(f.find_in_archive);
  k.shift = true;
  read_command_shortcuts(k, f);
  EXPECT_TRUE(f.find_in_archive);
  k.pressed = {SDL_SCANCODE_E};
  read_command_shortcuts(k, f);
  EXPECT_TRUE(f.export_);
  k.pressed = {SDL_SCANCODE_RETURN, SDL_SCANCODE_DELETE};
  EXPECT_TRUE(read_enter_delete_keys(k).enter && read_enter_delete_keys(k).del);
}

TEST(Toast, ShowsForThreeWholeSeconds) {
  post_toast("Copied");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(fresh_toast(t0), "Copied");
  EXPECT_EQ(fresh_toast(t0 + std::chrono::milliseconds(2999)), "Copied");
  EXPECT_EQ(fresh_toast(t0 + std::chrono::seconds(4)), std::nullopt);
}

TEST(LanguagePicker, SelectionRule) {
  EXPECT_TRUE(language_chip_selected("PL", 1));
  EXPECT_FALSE(language_chip_selected("pl ", 1));
  EXPECT_FALSE(language_chip_selected("zh-hans", 3));
  EXPECT_EQ(language_native_name(8), "日本語");
  EXPECT_EQ(language_english_name(10), "Turkish");
}

TEST(LanguagePicker, ClickSwitchesLanguageAndSelectedClickDoesNothing) {
  HeadlessUi ui;
  const ThemePalette p = theme_palette(ThemeChoice::Dark);
  std::string chosen = "en";
  bool changed = false;
  auto body = [&] { show_language_picker(p, chosen, changed); };
  ui.frame(body);
  // The first chip (English) starts at the window's content origin.
  const ImVec2 english(ImGui::GetStyle().WindowPadding.x + 20, ImGui::GetStyle().WindowPadding.y + 10);
  ui.click(body, english);
  EXPECT_FALSE(changed);  // already selected
  EXPECT_EQ(chosen, "en");
  // The second chip lies to the right of the first.
  const float first_w = text_size(FontFamily::Proportional, 12.5f, "English").x + 47;
  ui.click(body, ImVec2(english.x + first_w + 10, english.y));
  EXPECT_TRUE(changed);
  EXPECT_EQ(chosen, "pl");
}

TEST(TimezonePicker, ButtonLabelMend) {
  EXPECT_EQ(zone_button_text(""), "System local (auto-detect)");
  EXPECT_EQ(zone_button_text("Europe/London"), "UTC - London (GMT/BST)");
  // A zone the table lacks shows its own name, never "UTC".
  EXPECT_EQ(zone_button_text("Europe/Berlin"), "Europe/Berlin");
}

// A headless UI whose settings file lives in a private folder.
class PickerTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv appdata{"APPDATA", dir.path().string()};
  HeadlessUi ui;
  const ThemePalette p = theme_palette(ThemeChoice::Dark);
  uicore::SharedSettings settings;
  bool chosen = false;
};

TEST_F(PickerTest, OpenChooseSaveAndClose) {
  auto body = [&] { chosen = display_timezone_picker(p, settings) || chosen; };
  const ImVec2 pad = ImGui::GetStyle().WindowPadding;
  const ImVec2 button(pad.x + 100, pad.y + 14);
  ui.click(body, button);  // opens
  // Row 11 ("UTC - London") : list starts 2 below the button (28 high),
  // 4 of margin, rows 22 high with the item spacing between them.
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const ImVec2 london(pad.x + 50, pad.y + 28 + 2 + 4 + 10 * (22 + spacing) + 11);
  ui.click(body, london);
  EXPECT_TRUE(chosen);
  ASSERT_TRUE(settings.display_timezone.has_value());
  EXPECT_EQ(*settings.display_timezone, "Europe/London");
  EXPECT_EQ(uicore::load_shared_settings().display_timezone, "Europe/London");

  // Open again and click far away: closes without a change.
  chosen = false;
  ui.click(body, button);
  ui.click(body, ImVec2(1100, 850));
  EXPECT_FALSE(chosen);
  // Clicking where a row was now hits nothing: the list is closed.
  ui.click(body, london);
  EXPECT_FALSE(chosen);
  EXPECT_EQ(*settings.display_timezone, "Europe/London");

  // Choosing the auto-detect row stores a present, empty zone.
  ui.click(body, button);
  ui.click(body, ImVec2(pad.x + 50, pad.y + 28 + 2 + 4 + 1 * (22 + spacing) + 11));
  ASSERT_TRUE(settings.display_timezone.has_value());
  EXPECT_EQ(*settings.display_timezone, "");
  EXPECT_EQ(uicore::serialize_shared_settings(uicore::load_shared_settings()),
            "check_updates_weekly=false\ndisplay_timezone=\n");
}

TEST(PageKit, HeaderCloseAndFilterClear) {
  HeadlessUi ui;
  const ThemePalette p = theme_palette(ThemeChoice::Dark);
  bool closed = false;
  std::string query = "abc";
  bool filter_changed = false;
  ImVec2 close_centre(0, 0);
  auto body = [&] {
    closed = workspace_page_header(p, "EXPLORE", "Test page.", "Subtitle") || closed;
    filter_changed = workspace_filter_box(p, query, "Filter…", 300) || filter_changed;
  };
  ui.frame(body);
  // Close sits at the right edge of the 60-point band, 10 to 46 from its top.
  const float right = 1200 - ImGui::GetStyle().WindowPadding.x;
  close_centre = ImVec2(right - 10, ImGui::GetStyle().WindowPadding.y + 28);
  ui.frame(body);
  EXPECT_FALSE(closed);
  ui.click(body, close_centre);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(filter_changed);
}

// The Find in Archive heading: the eyebrow above the 28-point title, the
// style's item spacing between them, both from the same left edge.
TEST(PageKit, FindInArchiveHeading) {
  HeadlessUi ui;
  const ThemePalette p = theme_palette(ThemeChoice::Dark);
  std::vector<RecordedItem> items;
  set_item_record(&items);
  ui.frame([&] { find_in_archive_heading(p); });
  set_item_record(nullptr);
  ASSERT_EQ(items.size(), 2u);
  const RecordedItem& eyebrow = items[0];
  const RecordedItem& title = items[1];
  EXPECT_EQ(eyebrow.id, "find_in_archive_eyebrow");
  EXPECT_EQ(title.id, "find_in_archive_title");
  EXPECT_FLOAT_EQ(eyebrow.min.x, title.min.x);
  // The layout keeps whole points: a line of fractional height (the
  // eyebrow is drawn at the least text size, 10.5) leaves the spacing
  // within half a point.
  EXPECT_NEAR(title.min.y - eyebrow.max.y, ImGui::GetStyle().ItemSpacing.y, 0.5f);
  EXPECT_NEAR(eyebrow.max.y - eyebrow.min.y, text_size(FontFamily::Semibold, 10, "EXPLORE YOUR EVIDENCE").y, 0.5f);
  EXPECT_NEAR(title.max.y - title.min.y, text_size(FontFamily::Semibold, 28, "Find in archive.").y, 0.5f);
  EXPECT_GT(title.max.y - title.min.y, 2 * (eyebrow.max.y - eyebrow.min.y));
}

TEST_F(PickerTest, EscapeAndMarginClicksKeepTheStoredZone) {
  settings.display_timezone = "Europe/Berlin";  // not a row of the table
  bool open_seen = false;
  auto body = [&] {
    chosen = display_timezone_picker(p, settings) || chosen;
    open_seen = ImGui::FindWindowByName("##tz_picker_v2__popup") &&
                ImGui::FindWindowByName("##tz_picker_v2__popup")->Active;
  };
  const ImVec2 pad = ImGui::GetStyle().WindowPadding;
  const ImVec2 button(pad.x + 100, pad.y + 14);
  ui.click(body, button);
  EXPECT_TRUE(open_seen);
  // The frame margin above the first row (inside the list, outside rows).
  ui.click(body, ImVec2(pad.x + 50, pad.y + 28 + 2 + 2));
  EXPECT_TRUE(open_seen);
  EXPECT_FALSE(chosen);
  // Escape closes it.
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_Escape] = SDL_SCANCODE_ESCAPE;
  io.KeysDown[SDL_SCANCODE_ESCAPE] = true;
  ui.frame(body);
  io.KeysDown[SDL_SCANCODE_ESCAPE] = false;
  ui.frame(body);
  EXPECT_FALSE(open_seen);
  EXPECT_FALSE(chosen);
  EXPECT_EQ(settings.display_timezone, "Europe/Berlin");
  EXPECT_EQ(zone_button_text(*settings.display_timezone), "Europe/Berlin");
}

TEST(PageKit, FilterBoxClearButton) {
  HeadlessUi ui;
  const ThemePalette p = theme_palette(ThemeChoice::Dark);
  std::string query = "abc";
  bool changed = false;
  ImVec2 box_min, box_max;
  auto body = [&] {
    changed = workspace_filter_box(p, query, "Filter", 300) || changed;
    box_min = ImGui::GetItemRectMin();
    box_max = ImGui::GetItemRectMax();
  };
  ui.frame(body);
  const ImVec2 clear(box_max.x - 12 - 11, (box_min.y + box_max.y) * 0.5f);
  ui.click(body, clear);
  EXPECT_TRUE(changed);
  EXPECT_EQ(query, "");
  // Disabled while empty: another click changes nothing.
  changed = false;
  ui.click(body, clear);
  EXPECT_FALSE(changed);
}

TEST(ActionCard, TooltipRules) {
  HeadlessUi ui;
  const ThemePalette p = theme_palette(ThemeChoice::Dark);
  Response wide_short, wide_long, narrow;
  const std::string long_label = "Averyveryverylongwordthatcannotwraporshrink" "Averyveryverylongword";
  auto body = [&] {
    wide_short = ui_action_card(p, icon::kFolder, "Inbox", false, false, 0, true);
    wide_long = ui_action_card(p, icon::kFolder, long_label, false, true, 5, true);
    narrow = ui_action_card(p, icon::kFolder, "Inbox narrow", false, false, 0, false);
  };
  ui.frame(body);
  const ImVec2 pad = ImGui::GetStyle().WindowPadding;
  const float step = 40 + ImGui::GetStyle().ItemSpacing.y;
  ui.frame(body, ImVec2(pad.x + 60, pad.y + 20));
  EXPECT_TRUE(wide_short.hovered);
  EXPECT_FALSE(wide_short.tooltip_shown);
  ui.frame(body, ImVec2(pad.x + 60, pad.y + step + 20));
  EXPECT_TRUE(wide_long.hovered);
  EXPECT_TRUE(wide_long.tooltip_shown);
  ui.frame(body, ImVec2(pad.x + 20, pad.y + 2 * step + 20));
  EXPECT_TRUE(narrow.hovered);
  EXPECT_TRUE(narrow.tooltip_shown);
}

// A card after a disabled one is its own: enabled, it answers a click
// (the disabled one before it does not).
TEST(ActionCard, DisabledCardBeforeDoesNotDisableTheNext) {
  HeadlessUi ui;
  const ThemePalette p = theme_palette(ThemeChoice::Dark);
  Response off, on;
  auto body = [&] {
    ImGui::BeginDisabled(true);
    off = ui_action_card(p, icon::kFolder, "Off", false, false, 0, true);
    ImGui::EndDisabled();
    on = ui_action_card(p, icon::kFolder, "On", false, false, 0, true);
  };
  ui.frame(body);
  const ImVec2 pad = ImGui::GetStyle().WindowPadding;
  const float step = 40 + ImGui::GetStyle().ItemSpacing.y;
  bool on_clicked = false, off_clicked = false;
  auto watch = [&] {
    body();
    on_clicked = on_clicked || on.clicked;
    off_clicked = off_clicked || off.clicked;
  };
  ui.click(watch, ImVec2(pad.x + 60, pad.y + step + 20));
  EXPECT_TRUE(on_clicked);
  ui.click(watch, ImVec2(pad.x + 60, pad.y + 20));
  EXPECT_FALSE(off_clicked);
}

TEST(PageKit, ElidedText) {
  testing::shared_atlas();
  EXPECT_EQ(elided_text("two\nwords", FontFamily::Proportional, 12, 500), "two words");
  const std::string label(80, 'W');
  const std::string cut = elided_text(label, FontFamily::Proportional, 12.5f, 181);
  EXPECT_TRUE(cut.ends_with("\xE2\x80\xA6"));
  EXPECT_LE(text_size(FontFamily::Proportional, 12.5f, cut).x, 181);
  EXPECT_LT(cut.size(), label.size());
}

TEST(Theme, StyleSettings) {
  ImGuiStyle style;
  apply_theme_to(style, ThemeChoice::Light);
  EXPECT_FLOAT_EQ(style.ItemSpacing.x, 8);
  EXPECT_FLOAT_EQ(style.ItemSpacing.y, 4);
  EXPECT_FLOAT_EQ(style.FramePadding.x, 12);
  EXPECT_FLOAT_EQ(style.IndentSpacing, 16);
  EXPECT_FLOAT_EQ(style.WindowRounding, 6);
  EXPECT_FLOAT_EQ(style.FrameRounding, 3);
  const ThemePalette p = theme_palette(ThemeChoice::Light);
  EXPECT_FLOAT_EQ(style.Colors[ImGuiCol_WindowBg].x, p.bg.r / 255.f);
  EXPECT_FLOAT_EQ(style.Colors[ImGuiCol_Text].y, p.text.g / 255.f);
  EXPECT_FLOAT_EQ(style.Colors[ImGuiCol_TextSelectedBg].w, p.accent_soft.a / 255.f);
}

}  // namespace
}  // namespace halvoren::ui
