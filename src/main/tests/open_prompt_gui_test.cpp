// The open prompt of the empty main window through the program's own input:
// in all eleven languages its heading, drop line, OPEN FILE / OPEN FOLDER
// row and privacy line are drawn top to bottom, the row centred in the
// central area and everything inside the 1400 x 900 window; OPEN FILE shows
// the file dialog with its five filters and opens the chosen file, OPEN
// FOLDER shows the folder dialog and opens the chosen folder.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <imgui.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

// The prompt's items of the last frame, by their English key.
struct Prompt {
  std::optional<ui::RecordedItem> heading, drop, open_file, open_folder, privacy;
  bool complete() const { return heading && drop && open_file && open_folder && privacy; }
};

Prompt find_prompt(const std::vector<ui::RecordedItem>& items) {
  Prompt p;
  auto is = [](const ui::RecordedItem& it, std::string_view key) { return it.id == uicore::translate(key); };
  for (const auto& it : items) {
    if (it.window.find("##central_area") == std::string::npos) continue;
    if (is(it, "Open a PST/OST or email folder")) p.heading = it;
    if (is(it, "Drop a .pst, .ost, .msg, or .eml file here, or click below to browse.")) p.drop = it;
    if (is(it, "OPEN FILE")) p.open_file = it;
    if (is(it, "OPEN FOLDER")) p.open_folder = it;
    if (is(it, "Files are read-only and never sent anywhere.")) p.privacy = it;
  }
  return p;
}

}  // namespace

TEST(OpenPromptGui, EveryLanguageCentredInsideTheWindowAndBothButtonsOpenWhatTheySay) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  // OPEN FILE's answer: a file of a kind this program refuses, so the prompt
  // stays (with the refusal under it) for OPEN FOLDER; its answer a folder.
  const fs::path notes = env.dir() / "notes.txt";
  std::ofstream(notes) << "not evidence\n";
  const fs::path folder = env.dir() / "loose mail";
  fs::create_directories(folder);
  halvoren::testing::WindowDriver d;
  d.dialogs().push_answer(notes);
  d.dialogs().push_answer(folder);
  int languages_checked = 0;
  std::string refusal;
  // What the dialogs were asked (they end with the program).
  std::vector<std::string> asked;
  std::vector<std::vector<platform::FileFilter>> filter_lists;
  bool all_done = false;
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto note_dialogs = [&] {
      asked = d.dialogs().asked();
      filter_lists = d.dialogs().filter_lists();
    };
    for (int lang = 0; lang < uicore::kLanguageCount; ++lang) {
      const std::string code = uicore::kLanguageCodes[lang];
      uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
      // The frame after the language took effect with the whole prompt drawn.
      d.frames(3);
      d.wait_until(code + ": the open prompt was not drawn", [&] { return find_prompt(d.items()).complete(); }, 600);
      const Prompt p = find_prompt(d.items());
      const ImVec2 display = ImGui::GetIO().DisplaySize;
      EXPECT_EQ(display.x, 1400) << code;
      EXPECT_EQ(display.y, 900) << code;
      const ui::RecordedItem* all[] = {&*p.heading, &*p.drop, &*p.open_file, &*p.open_folder, &*p.privacy};
      for (const ui::RecordedItem* it : all) {
        EXPECT_TRUE(it->inside()) << code << ": \"" << it->id << "\" is cut off";
        EXPECT_GE(it->min.x, 0) << code << " " << it->id;
        EXPECT_GE(it->min.y, 0) << code << " " << it->id;
        EXPECT_LE(it->max.x, display.x) << code << " " << it->id;
        EXPECT_LE(it->max.y, display.y) << code << " " << it->id;
      }
      // Top to bottom: heading, drop line, the row, the privacy line.
      EXPECT_LT(p.heading->max.y, p.drop->min.y) << code;
      EXPECT_LT(p.drop->max.y, p.open_file->min.y) << code;
      EXPECT_LT(p.open_file->max.y, p.privacy->min.y) << code;
      // The heading 80 points below the top of the central area.
      EXPECT_NEAR(p.heading->min.y - p.heading->clip_min.y, 80, 1) << code;
      // The row: OPEN FILE then OPEN FOLDER, side by side 12 apart, at
      // least 452 wide, as much room left of it as right of it.
      EXPECT_EQ(p.open_file->min.y, p.open_folder->min.y) << code;
      EXPECT_NEAR(p.open_folder->min.x - p.open_file->max.x, 12, 0.5) << code;
      EXPECT_GE(p.open_folder->max.x - p.open_file->min.x, 452 - 0.5) << code;
      const float left = p.open_file->min.x - p.open_file->clip_min.x;
      const float right = p.open_file->clip_max.x - p.open_folder->max.x;
      EXPECT_NEAR(left, right, 1.5) << code;
      // The lines centred on the same middle.
      const float middle = (p.open_file->clip_min.x + p.open_file->clip_max.x) / 2;
      for (const ui::RecordedItem* it : {&*p.heading, &*p.drop, &*p.privacy})
        EXPECT_NEAR((it->min.x + it->max.x) / 2, middle, 1.5) << code << " " << it->id;
      if (code == "en" || code == "de" || code == "ja") d.screenshot("open-prompt-" + code);
      ++languages_checked;
    }
    uicore::set_current_ui_language(0);
    // OPEN FILE, clicked (again every 12 frames) until the dialog is asked;
    // its answer opened.
    d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
      const Prompt p = find_prompt(d.items());
      if (!p.open_file) return std::nullopt;
      return d.centre(*p.open_file);
    }, "OPEN FILE did not ask for a file", [&] { return !d.dialogs().asked().empty(); }, 3000, 12);
    d.wait_until("the chosen file was not opened", [&] { return app.context().path() == notes; }, 3000);
    // The refusal is drawn under the prompt, which stays.
    d.frame();
    d.wait_until("the refusal is not shown with the prompt", [&] {
      refusal = app.state().error_text;
      return find_prompt(d.items()).complete() && !refusal.empty();
    }, 600);
    const Prompt p = find_prompt(d.items());
    bool drawn = false;
    for (const auto& it : d.items())
      if (it.id == refusal && it.window.find("##central_area") != std::string::npos) {
        drawn = true;
        EXPECT_TRUE(it.inside()) << "the refusal is cut off";
        EXPECT_GT(it.min.y, p.privacy->max.y);
      }
    EXPECT_TRUE(drawn) << "the refusal is not drawn under the prompt";
    d.screenshot("open-prompt-refused");
    // OPEN FOLDER, the same way.
    d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
      const Prompt q = find_prompt(d.items());
      if (!q.open_folder) return std::nullopt;
      return d.centre(*q.open_folder);
    }, "OPEN FOLDER did not ask for a folder", [&] { return d.dialogs().asked().size() > 1; }, 3000, 12);
    d.wait_until("the chosen folder was not opened", [&] { return app.context().path() == folder; }, 3000);
    note_dialogs();
    all_done = true;
  }, 20000);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(all_done);
  EXPECT_EQ(languages_checked, 11);
  EXPECT_EQ(asked, (std::vector<std::string>{"file:Open evidence", "folder:Open an e-mail folder"}));
  // The file dialog's five filters, in order, each extension in both cases.
  const std::vector<platform::FileFilter> five = {
      {"Mail file", {"*.pst", "*.ost", "*.olm", "*.msg", "*.eml", "*.PST", "*.OST", "*.OLM", "*.MSG", "*.EML"}},
      {"Outlook data file", {"*.pst", "*.ost", "*.PST", "*.OST"}},
      {"Outlook for Mac archive", {"*.olm", "*.OLM"}},
      {"Outlook message", {"*.msg", "*.MSG"}},
      {"RFC-822 message", {"*.eml", "*.EML"}}};
  ASSERT_EQ(filter_lists.size(), 1u);
  EXPECT_EQ(filter_lists[0], five);
  EXPECT_EQ(refusal, "Unsupported file type: .txt - expected .pst, .ost, .olm, .msg, or .eml");
}
