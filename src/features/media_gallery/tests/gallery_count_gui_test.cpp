// The gallery's count of attachments in its header, through MEDIA in the
// rail on a PST made here with one picture: "1 attachment" (never "1
// attachments"), in English and with its plural forms in Polish.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/media_gallery/register.hpp"
#include "src/features/media_gallery/view/media_page.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

TEST(GalleryCount, OnePictureIsOneAttachmentInEveryLanguageForm) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is needed to make the picture";
  store_views::testing::WindowTestEnv env;
  const fs::path jpg = env.dir() / "photo.jpg";
  ASSERT_EQ(std::system(fmt::format("/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=s=160x120 "
                                    "-frames:v 1 '{}'", jpg.string()).c_str()), 0);
  writer::FixtureStore store;
  const auto inbox = store.folder("Inbox");
  store.message(inbox, {.subject = "One photo", .sender_email = "a@example.org",
                        .attachments = {{"photo.jpg", halvoren::testing::read_file_bytes(jpg), {}, nullptr}}});
  const fs::path pst = env.dir() / "one-photo.pst";
  store.save(pst);
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  owned->push_answer(pst);
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  auto count_shown = [&]() -> std::string {
    for (const auto& it : items)
      if (it.id.starts_with("gallery_count:")) return it.id.substr(14);
    return {};
  };
  std::string english, polish;
  const store_views::testing::WindowSteps steps = {
      {"store opened",
       [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         if (wait == 2) ui::testing::press_ctrl_o(host, true);
         if (wait == 4) ui::testing::press_ctrl_o(host, false);
         const auto& ev = app.context().store();
         return ev.state == browser::PstOpenState::StoreOpen && !ev.folders.empty() && wait > 10;
       }},
      {"MEDIA lists the picture",
       [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         auto& f = *app.registry().find<media_gallery::MediaFeature>();
         if (!f.open)
           store_views::testing::click_recorded(host.main_window(),
                                                store_views::testing::recorded_spot(items, "MEDIA"), wait, 40);
         if (!f.gallery || f.index.indexing() || f.gallery->items.size() != 1 || wait < 20) return false;
         english = count_shown();
         return !english.empty();
       }},
      {"in Polish",
       [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
         if (wait == 1) uicore::set_current_ui_language(uicore::language_row_from_code("pl"));
         if (wait < 6) return false;
         polish = count_shown();
         host.save_screenshot(halvoren::testing::artifacts_dir() / "gallery-count-pl.png",
                              media_gallery::kMediaWindowKey);
         uicore::set_current_ui_language(0);
         return true;
       }},
      {"shot written", [&](ui::GuiHost&, main::HalvorenApp&, int wait) { return wait > 4; }},
  };
  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
        items.clear();
      },
      halvoren::testing::artifacts_dir() / "gallery-count-stuck.png", 3000);
  ui::set_item_record(nullptr);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(done.size(), steps.size());
  EXPECT_EQ(english, "1 attachment");
  EXPECT_EQ(polish, "1 załącznik");
  // The forms themselves, as the gallery asks for them.
  uicore::set_current_ui_language(uicore::language_row_from_code("pl"));
  EXPECT_EQ(uicore::translate_count(3, "{n} attachment", "{n} attachments"), "3 załączniki");
  EXPECT_EQ(uicore::translate_count(5, "{n} visible attachment", "{n} visible attachments"), "5 widocznych załączników");
  EXPECT_EQ(uicore::translate_count(2, "{n} stack", "{n} stacks"), "2 stosy");
  uicore::set_current_ui_language(0);
  EXPECT_EQ(uicore::translate_count(1, "{n} stack", "{n} stacks"), "1 stack");
  snap.expect_unchanged();
}
