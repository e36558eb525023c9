#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/testing/testing.hpp"
#include "lib/uicore/translate.hpp"
#include "src/shell/app_state.hpp"
#include "src/shell/app_store.hpp"
#include "src/shell/exit_steps.hpp"
#include "src/shell/startup.hpp"

using namespace halvoren::shell;
using namespace std::chrono_literals;

TEST(AppState, StoredZoomIsClampedAndBadValuesReadAsOne) {
  struct Row {
    std::optional<std::string> stored;
    float expected;
  };
  const Row rows[] = {{"3", 2.5f},   {"0.5", 0.7f}, {"abc", 1.0f}, {std::nullopt, 1.0f},
                      {"1.25", 1.25f}, {"nan", 1.0f}, {"inf", 1.0f}, {"", 1.0f},
                      {"2.5", 2.5f}, {"0.7", 0.7f}};
  for (const auto& r : rows) EXPECT_FLOAT_EQ(parse_zoom_factor(r.stored), r.expected) << r.stored.value_or("(none)");
  EXPECT_EQ(format_zoom_factor(1.0f), "1");
  EXPECT_EQ(format_zoom_factor(0.7f), "0.7");
  EXPECT_EQ(format_zoom_factor(1.25f), "1.25");
}

TEST(AppState, LanguageIsReadFromTheStoreAndWrittenBack) {
  struct Row {
    const char* stored;
    halvoren::uicore::UiLanguage row;
  };
  const Row rows[] = {{"ZH-CN ", 3}, {"xx", 0}, {"ja", 8}, {"", 0}, {"tr", 10}};
  for (const auto& r : rows) {
    KeyValueStore store;
    store.set("ui_language", r.stored);
    app_new(&store);
    EXPECT_EQ(halvoren::uicore::current_ui_language(), r.row) << r.stored;
  }
  KeyValueStore store;
  store.set("ui_language", "ja");
  AppState s = app_new(&store);
  KeyValueStore out;
  app_save(s, out);
  EXPECT_EQ(out.get("ui_language").value_or(""), "ja");
  EXPECT_EQ(out.get("ui_zoom_factor").value_or(""), "1");
  EXPECT_EQ(out.get("halvoren_theme").value_or(""), "dark");
  halvoren::uicore::set_current_ui_language(0);
  AppState none = app_new(nullptr);
  EXPECT_FLOAT_EQ(none.zoom_factor, 1.0f);
  EXPECT_EQ(none.theme, ThemeChoice::Dark);
}

// The theme as stored: today's files hold "Dark" / "Light"; the next save
// writes the lower-case form.
TEST(AppState, ThemeReadsOldAndNewFormsAndSavesLowerCase) {
  const std::pair<const char*, ThemeChoice> rows[] = {
      {"Dark", ThemeChoice::Dark},   {"dark", ThemeChoice::Dark},    {"LIGHT", ThemeChoice::Dark},
      {"garbage", ThemeChoice::Dark}, {"light", ThemeChoice::Light}, {"Light", ThemeChoice::Light}};
  for (const auto& [stored, want] : rows) {
    KeyValueStore store;
    store.set("halvoren_theme", stored);
    const AppState s = app_new(&store);
    EXPECT_EQ(s.theme, want) << stored;
    KeyValueStore out;
    app_save(s, out);
    EXPECT_EQ(out.get("halvoren_theme").value_or(""), want == ThemeChoice::Light ? "light" : "dark") << stored;
  }
  halvoren::uicore::set_current_ui_language(0);
}

// The store layout's splitter widths as stored in app.ron
// (folder_pane_width, reading_pane_width): a bad or absurd value keeps the
// default.
TEST(AppState, PaneWidthsReadBackOrFallBack) {
  const std::pair<std::optional<std::string>, float> rows[] = {
      {std::nullopt, 280}, {"", 280}, {"312", 312}, {"312.5", 312.5f}, {"abc", 280},
      {"99", 280},         {"4001", 280}, {"nan", 280}, {"inf", 280}, {"300px", 280}};
  for (const auto& [text, want] : rows) EXPECT_FLOAT_EQ(parse_pane_width(text, 280), want) << text.value_or("(none)");
}

TEST(AppState, SessionIdVectors) {
  EXPECT_EQ(session_id_from_nanos(static_cast<__int128>(1700000000) * 1000000000), "17979cfe362a0000");
  EXPECT_EQ(session_id_from_nanos(-5), "0000000000000000");
  EXPECT_EQ(session_id_from_nanos(0x1F), "000000000000001f");
  EXPECT_EQ(new_session_id().size(), 16u);
}

TEST(AppState, AutoSaveEveryThirtySeconds) {
  std::chrono::steady_clock::time_point t0{};
  AutoSaveClock clock(t0);
  EXPECT_FALSE(clock.due(t0 + 29s));
  EXPECT_TRUE(clock.due(t0 + 30s));
  EXPECT_FALSE(clock.due(t0 + 59s));
  EXPECT_TRUE(clock.due(t0 + 61s));
}

TEST(AppState, ExitSealsTheCustodyLogOnceAndReportsAFailure) {
  AppState s;
  app_on_exit(s);  // no evidence opened: nothing sealed, nothing shown
  EXPECT_TRUE(s.status_text.empty());
  int calls = 0;
  bool fail = true;
  s.seal_custody_log = [&]() -> std::expected<void, std::string> {
    ++calls;
    if (fail) return std::unexpected(std::string("io error: disk full"));
    return {};
  };
  app_on_exit(s);
  EXPECT_EQ(s.status_text, "chain finalize failed: io error: disk full");
  EXPECT_FALSE(s.custody_sealed);
  fail = false;
  app_on_exit(s);
  app_on_exit(s);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(s.custody_sealed);
}

TEST(ExitSteps, EarlyExitRunsEveryStepOnce) {
  clear_exit_steps_for_tests();
  std::vector<int> order;
  register_exit_step([&] { order.push_back(1); });
  register_exit_step([&] { throw std::runtime_error("x"); });
  register_exit_step([&] { order.push_back(3); });
  run_exit_steps();
  run_exit_steps();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(WindowStore, RoundTripAndSizeRepair) {
  KeyValueStore s;
  s.set("ui_language", "pl");
  s.set("note", "two\nlines\\");
  s.set_inner_size(1400, 900);
  auto back = KeyValueStore::parse(s.serialize());
  EXPECT_EQ(back.get("note").value_or(""), "two\nlines\\");
  ASSERT_TRUE(back.inner_size().has_value());
  EXPECT_FLOAT_EQ(back.inner_size()->first, 1400);

  struct Row {
    const char* text;
    const char* repaired;  // nullptr: unchanged
  };
  const Row rows[] = {
      {"inner_size_points:Some((x:900,y:560))\n", nullptr},
      {"inner_size_points:Some((x:899.5,y:900))\n", "inner_size_points:None\n"},
      {"inner_size_points:Some((x:1400,y:559))\n", "inner_size_points:None\n"},
      {"a:Some((x:1,y:1))\ninner_size_points:Some((x:1,y:1))\ninner_size_points:Some((x:1,y:1))\n",
       "a:Some((x:1,y:1))\ninner_size_points:None\ninner_size_points:Some((x:1,y:1))\n"},
      {"inner_size_points:Some((x:nan,y:900))\n", "inner_size_points:None\n"},
      {"inner_size_points:Some((x:abc,y:900))\n", nullptr},
      {"ui_language:en\n", nullptr},
  };
  for (const auto& r : rows) {
    auto got = repaired_window_state(r.text);
    if (r.repaired) {
      ASSERT_TRUE(got.has_value()) << r.text;
      EXPECT_EQ(*got, r.repaired);
    } else {
      EXPECT_FALSE(got.has_value()) << r.text;
    }
  }
  EXPECT_EQ(replace_first_n("aXbXcX", "X", "--", 2), "a--b--cX");
}

TEST(WindowStore, UnmatchedFileIsNotRewritten) {
  halvoren::testing::TempDir tmp;
  auto f = tmp / "app.ron";
  halvoren::testing::write_file_bytes(f, {'u', 'i', ':', '1', '\n'});
  auto before = std::filesystem::last_write_time(f);
  EXPECT_FALSE(repair_saved_window_size(f));
  EXPECT_EQ(std::filesystem::last_write_time(f), before);
  halvoren::testing::write_file_bytes(f, std::vector<std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>("inner_size_points:Some((x:10,y:10))\n"),
      reinterpret_cast<const std::uint8_t*>("inner_size_points:Some((x:10,y:10))\n") + 36));
  EXPECT_TRUE(repair_saved_window_size(f));
  auto bytes = halvoren::testing::read_file_bytes(f);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "inner_size_points:None\n");
}
