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

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/media_gallery/register.hpp"
#include "src/features/media_gallery/tests/media_steps.hpp"
#include "src/features/media_gallery/view/media_page.hpp"
#include "src/media/audio/media_player.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using media_gallery::testing::media_of;
using media_gallery::testing::media_window;
using media_gallery::testing::open_media;

// The header's text is read inside the driver's run and compared after it, so the window steps are
// over before the checks are made.
TEST(GalleryCount, OnePictureIsOneAttachmentInEveryLanguageForm) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is needed to make the picture";
  store_views::testing::WindowTestEnv env;
  const fs::path jpg = env.dir() / "photo.jpg";
  // testsrc draws a test pattern, of which one 160x120 frame is kept. The quotes hold the path
  // together if it has spaces, and a failed command ends the test before a store is built.
  ASSERT_EQ(std::system(fmt::format("/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=s=160x120 "
                                    "-frames:v 1 '{}'", jpg.string()).c_str()), 0);
  writer::FixtureStore store;
  const auto inbox = store.folder("Inbox");
  store.message(inbox, {.subject = "One photo", .sender_email = "a@example.org",
                        .attachments = {{"photo.jpg", halvoren::testing::read_file_bytes(jpg), {}, nullptr}}});
  const fs::path pst = env.dir() / "one-photo.pst";
  store.save(pst);
  // Taken after the save and before the program opens the file. The check at the end compares
  // against it, so opening the gallery must not change the evidence.
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "gallery-count-stuck";
  std::string english, polish;
  const int code = d.run([&] {
    d.open_file(pst);
    d.wait_store_open();
    open_media(d, [](const media_gallery::MediaFeature& f) { return f.gallery->items.size() == 1; });
    // The gallery can hold its item before the header is drawn, so the label is waited for
    // separately.
    d.wait_until("the gallery's header has no count", [&] { return d.label("gallery_count").has_value(); });
    english = *d.label("gallery_count");
    // The language changes while the window is open. The same label is read again after a few
    // frames, which shows that the header is translated as it is drawn and not once on opening.
    uicore::set_current_ui_language(uicore::language_row_from_code("pl"));
    d.frames(5);
    // A missing label becomes an empty string, which fails the comparison below instead of reading
    // an empty optional.
    polish = d.label("gallery_count").value_or("");
    d.screenshot("gallery-count-pl", media_gallery::kMediaWindowKey);
    // Back to row 0, so the rest of the run is not left in Polish.
    uicore::set_current_ui_language(0);
    d.frames(4);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(english, "1 attachment");
  EXPECT_EQ(polish, "1 załącznik");
  // The forms themselves, as the gallery asks for them.
  uicore::set_current_ui_language(uicore::language_row_from_code("pl"));
  // Polish has one plural form for counts such as 2, 3 and 4 and another for 5, so 3 and 5 test
  // different forms.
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
  // Zero can stand for not found because the search starts at byte 12, past the RIFF header. The
  // bound leaves room for the four-letter chunk name and its four-byte size.
  std::size_t data = 0;
  for (std::size_t i = 12; i + 8 <= bytes.size(); ++i)
    if (std::memcmp(bytes.data() + i, "data", 4) == 0) {
      data = i;
      break;
    }
  ASSERT_GT(data, 0u);
  // 500 times 1024 times 1024 is 524288000, which still fits in 32 bits.
  const std::uint32_t claimed = 500u * 1024 * 1024;
  // WAV sizes are little-endian, so the lowest byte goes first: 524288000 is written as 00 00 40
  // 1F. Only this field changes; the samples stay as they were.
  for (int k = 0; k < 4; ++k) bytes[data + 4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(claimed >> (8 * k));
  // What follows the chunk's name and size. One second of 16-bit mono at 16000 samples is about
  // 32000 bytes.
  const std::uint64_t stored = bytes.size() - data - 8;
  writer::FixtureStore store;
  const auto inbox = store.folder("Inbox");
  store.message(inbox, {.subject = "Voice", .sender_email = "a@example.org",
                        .attachments = {{"lying.wav", bytes, {}, nullptr}}});
  const fs::path pst = env.dir() / "lying.pst";
  store.save(pst);
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "gallery-lying-wav-stuck";
  std::optional<std::string> damage;
  std::optional<std::chrono::nanoseconds> duration;
  bool line_drawn = false;
  const int code = d.run([&] {
    d.open_file(pst);
    d.wait_store_open();
    open_media(d, [](const media_gallery::MediaFeature& f) { return f.gallery->items.size() == 1; });
    auto& f = media_of(d);
    SDL_Window* w = media_window(d);
    d.click_until(w, "gallery_card_0", "the recording's card was not selected", [&] { return f.gallery->selected == 0u; });
    // The transport acts on the selected card, so the card is selected first. Matching thumb_key
    // shows that this recording is the one loaded.
    d.click_until(w, "gallery_transport_play", "Play did not load the recording",
                  [&] { return f.audio->state().current == f.gallery->items[0].thumb_key; }, 600, 40);
    // Waits for loading to end as well as for the message, so the duration copied next is not read
    // in the middle of a load.
    d.wait_until("the player said nothing of the header", [&] {
      const auto s = f.audio->state();
      return s.status != media::PlayerStatus::Loading && s.damage;
    }, std::chrono::seconds(120));
    damage = f.audio->state().damage;
    duration = f.audio->state().duration;
    // The player's state alone does not show that the user sees the message, so the drawn line is
    // waited for too.
    d.wait_until("the damage line was not drawn", [&] { return d.item_in("gallery_play_damage", "##child_root"); });
    line_drawn = true;
    d.screenshot("gallery-lying-wav", media_gallery::kMediaWindowKey);
  });
  EXPECT_EQ(code, 0);
  // Ends the test here if there is no message, since the next check dereferences it.
  ASSERT_TRUE(damage);
  // Both numbers come from the variables above, so the message must name the changed size and the
  // bytes really present.
  EXPECT_EQ(*damage, fmt::format("The WAV header claims {} bytes of audio but only {} are stored: the recording is cut "
                                 "short or its header is wrong. What plays, and the length shown, is what is stored.",
                                 claimed, stored));
  EXPECT_TRUE(line_drawn);
  // What is stored is one second at 16 kHz: the length shown is that, not 0:00 nor hours.
  if (duration) {
    // A tenth of a second is allowed either way. Going by the header's claim the length would be
    // 524288000 / 32000, or 16384 seconds.
    EXPECT_GT(*duration, std::chrono::milliseconds(900));
    EXPECT_LT(*duration, std::chrono::milliseconds(1100));
  }
  snap.expect_unchanged();
}
