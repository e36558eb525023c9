// The gallery's count of attachments in its header, through MEDIA in the
// rail on a PST made here with one picture: "1 attachment" (never "1
// attachments"), in English and with its plural forms in Polish.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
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
#include "src/media/audio/media_player.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

// OPEN FILE by Ctrl+O (the test's dialog answers), until the store is open.
bool store_opened(ui::GuiHost& host, main::HalvorenApp& app, int wait) {
  if (wait == 2) ui::testing::press_ctrl_o(host, true);
  if (wait == 4) ui::testing::press_ctrl_o(host, false);
  const auto& ev = app.context().store();
  return ev.state == browser::PstOpenState::StoreOpen && !ev.folders.empty() && wait > 10;
}

// MEDIA in the rail, until the gallery lists `n` items.
bool media_lists(ui::GuiHost& host, main::HalvorenApp& app, int wait, const std::vector<ui::RecordedItem>& items,
                 std::size_t n) {
  auto& f = *app.registry().find<media_gallery::MediaFeature>();
  if (!f.open)
    store_views::testing::click_recorded(host.main_window(), store_views::testing::recorded_spot(items, "MEDIA"), wait,
                                         40);
  return f.gallery && !f.index.indexing() && f.gallery->items.size() == n &&
         ui::testing::child_titled(host, "Halvoren · Media") && wait > 20;
}

// Runs the steps and a last one that lets the screenshot be written; true
// when every step was done and the program ended normally.
bool run_steps(store_views::testing::WindowSteps steps, std::unique_ptr<platform::FakeFileDialogs>& owned,
               std::vector<ui::RecordedItem>& items, const std::string& stuck) {
  steps.push_back({"shot written", [](ui::GuiHost&, main::HalvorenApp&, int wait) { return wait > 4; }});
  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
        items.clear();
      },
      halvoren::testing::artifacts_dir() / stuck, 3000);
  ui::set_item_record(nullptr);
  return code == 0 && done.size() == steps.size();
}

}  // namespace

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
      {"store opened", store_opened},
      {"MEDIA lists the picture",
       [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         if (!media_lists(host, app, wait, items, 1)) return false;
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
  };
  ASSERT_TRUE(run_steps(steps, owned, items, "gallery-count-stuck.png"));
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

// A WAV whose header claims 500 MB of audio, made here from a one-second
// tone (ffmpeg wrote it whole): the player says the header claims more
// than is stored, plays what is stored, and shows its true length.
TEST(GalleryCount, AWavWithALyingHeaderIsSaidAndPlaysWhatIsStored) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is needed to make the recording";
  store_views::testing::WindowTestEnv env;
  const fs::path wav = env.dir() / "tone.wav";
  ASSERT_EQ(std::system(fmt::format("/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:r=16000 -t 1 "
                                    "-c:a pcm_s16le '{}'", wav.string()).c_str()), 0);
  auto bytes = halvoren::testing::read_file_bytes(wav);
  std::size_t data = 0;
  for (std::size_t i = 12; i + 8 <= bytes.size(); ++i)
    if (std::memcmp(bytes.data() + i, "data", 4) == 0) {
      data = i;
      break;
    }
  ASSERT_GT(data, 0u);
  const std::uint32_t claimed = 500u * 1024 * 1024;
  for (int k = 0; k < 4; ++k) bytes[data + 4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(claimed >> (8 * k));
  const std::uint64_t stored = bytes.size() - data - 8;
  writer::FixtureStore store;
  const auto inbox = store.folder("Inbox");
  store.message(inbox, {.subject = "Voice", .sender_email = "a@example.org",
                        .attachments = {{"lying.wav", bytes, {}, nullptr}}});
  const fs::path pst = env.dir() / "lying.pst";
  store.save(pst);
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  owned->push_answer(pst);
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  auto spot = [&](const std::string& id) -> const ui::RecordedItem* {
    for (const auto& it : items)
      if (it.id == id && it.window.starts_with("##child_root")) return &it;
    return nullptr;
  };
  auto media_window = [](ui::GuiHost& host) { return ui::testing::child_titled(host, "Halvoren · Media"); };
  std::optional<std::string> damage;
  std::optional<std::chrono::nanoseconds> duration;
  bool line_drawn = false;
  const store_views::testing::WindowSteps steps = {
      {"store opened", store_opened},
      {"MEDIA lists the recording",
       [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) { return media_lists(host, app, wait, items, 1); }},
      {"played",
       [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         auto& f = *app.registry().find<media_gallery::MediaFeature>();
         SDL_Window* w = media_window(host);
         if (f.gallery->selected != 0u) {
           store_views::testing::click_recorded(w, spot("gallery_card_0"), wait, 40);
           return false;
         }
         const auto s = f.audio->state();
         if (s.current != f.gallery->items[0].thumb_key) {
           store_views::testing::click_recorded(w, spot("gallery_transport_play"), wait, 40);
           return false;
         }
         if (s.status == media::PlayerStatus::Loading || !s.damage) return false;
         damage = s.damage;
         duration = s.duration;
         line_drawn = spot("gallery_play_damage") != nullptr;
         if (line_drawn)
           host.save_screenshot(halvoren::testing::artifacts_dir() / "gallery-lying-wav.png", media_gallery::kMediaWindowKey);
         return line_drawn;
       }},
  };
  ASSERT_TRUE(run_steps(steps, owned, items, "gallery-lying-wav-stuck.png"));
  ASSERT_TRUE(damage);
  EXPECT_EQ(*damage, fmt::format("The WAV header claims {} bytes of audio but only {} are stored: the recording is cut "
                                 "short or its header is wrong. What plays, and the length shown, is what is stored.",
                                 claimed, stored));
  EXPECT_TRUE(line_drawn);
  // What is stored is one second at 16 kHz: the length shown is that, not 0:00 nor hours.
  if (duration) {
    EXPECT_GT(*duration, std::chrono::milliseconds(900));
    EXPECT_LT(*duration, std::chrono::milliseconds(1100));
  }
  snap.expect_unchanged();
}
