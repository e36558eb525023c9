// The preview column of the Attachments tab on a PST made here, through the
// program's own input under Xvfb: a recording gets the line that sends it
// to MEDIA, a JPEG cut in half (ffmpeg made it whole) is drawn with the
// words that it is cut short, a whole one with none, and another file type
// keeps the sandboxed-inspector line.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "pst/writer/fixture.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

// The fixtures are written and saved before any window exists. The lambda handed to the driver
// then opens the store, the folder, the message and the tab, and selects each attachment in turn.
// It fills a map keyed by attachment index, and the expected words are compared only after the run
// has returned.
TEST(AttachmentPreviewLines, RecordingsCutPicturesAndOtherFilesEachSayWhatTheyAre) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is needed to make the fixtures";
  store_views::testing::WindowTestEnv env;
  const fs::path wav = env.dir() / "memo.wav", m4a = env.dir() / "call.m4a", jpg = env.dir() / "photo.jpg";
  // A non-zero exit from ffmpeg ends the test here, so a fixture that was not made cannot show up
  // later as a wrong preview. The single quotes keep a path with spaces as one shell argument.
  ASSERT_EQ(std::system(fmt::format("/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:r=8000 -t 1 "
                                    "-c:a pcm_s16le '{}'", wav.string()).c_str()), 0);
  ASSERT_EQ(std::system(fmt::format("/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:r=8000 -t 1 '{}'",
                                    m4a.string()).c_str()), 0);
  ASSERT_EQ(std::system(fmt::format("/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=s=320x240 "
                                    "-frames:v 1 '{}'", jpg.string()).c_str()), 0);
  const auto whole = halvoren::testing::read_file_bytes(jpg);
  // The first half keeps the JPEG's header and loses its end, so a decoder can start on it but
  // never finish. The division drops the remainder: 9001 bytes would give a cut of 4500.
  const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  writer::FixtureStore store;
  store.display_name("Preview lines");
  const auto inbox = store.folder("Inbox");
  writer::MessageSpec m{.subject = "Files", .sender_name = "Alice", .sender_email = "alice@example.com",
                        .body_text = "A memo, a call, two photos and notes."};
  // The order of these five calls fixes the indices used below: 0 memo.wav, 1 call.m4a, 2 cut.jpg,
  // 3 whole.jpg, 4 notes.pdf. Reordering them means reordering the expectations at the end.
  m.attachments.push_back({"memo.wav", halvoren::testing::read_file_bytes(wav), {}, nullptr});
  m.attachments.push_back({"call.m4a", halvoren::testing::read_file_bytes(m4a), {}, nullptr});
  m.attachments.push_back({"cut.jpg", cut, {}, nullptr});
  m.attachments.push_back({"whole.jpg", whole, {}, nullptr});
  m.attachments.push_back({"notes.pdf", {'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n'}, {}, nullptr});
  store.message(inbox, m);
  const fs::path pst = env.dir() / "files.pst";
  store.save(pst);
  // Taken after the save and before the program opens the store, so the comparison at the end
  // covers everything the program did with it.
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);

  // What the preview column said of each attachment: its line, or
  // "picture" / "picture, cut: <line>" for a drawn picture.
  std::map<std::size_t, std::string> said;
  // Set by the last statement of the lambda, so it tells a full walk from one that stopped part of
  // the way.
  bool all_done = false;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "preview-lines-stuck";
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    const auto& rd = d.store_reading();
    d.open_file(pst);
    d.wait_until("the store did not open", [&] {
      const auto& ev = app.context().store();
      return ev.state == browser::PstOpenState::StoreOpen && !ev.folders.empty();
    });
    d.frames(10);
    d.pick_folder("Inbox");
    d.wait_until("the Inbox does not list its message", [&] { return app.context().store().view.message_rows.size() == 1; });
    d.open_message("Files");
    d.wait_until("the message does not list its five attachments",
                 [&] { return rd.viewer.message() && rd.viewer.message()->attachments.size() == 5; });
    d.click_until(d.main_window(), "COLLAPSE", "the rail did not collapse", [&] { return !app.state().rail_expanded; },
                  600, 40);
    // The reading pane dragged wide enough for its preview column.
    store_views::testing::store_widths(app) = {180, 1000};
    // Row 4 is the last of the five, so the tab counts as open only once its final card has been
    // drawn.
    d.click_until(d.main_window(), "##tab1", "the Attachments tab did not open", [&] {
      return rd.pane.tab == reading_pane::MessageTab::Attachments && d.item_starting("attachment_row:4") != nullptr;
    }, 600, 40);
    for (std::size_t i = 0; i < 5; ++i) {
      // The card's free corner: its middle holds the card's buttons.
      d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
        if (const auto* card = d.item(fmt::format("attachment_row:{}", i))) return ImVec2(card->min.x + 6, card->min.y + 6);
        return std::nullopt;
      }, fmt::format("attachment {} was not selected", i), [&] { return rd.pane.selected_attachment == i; }, 600, 40);
      // The preview line's id carries no attachment index, unlike the picture's. A line still
      // drawn for the previous attachment would match the lookup below, so some frames pass before
      // the first look.
      d.frames(27);
      d.wait_until(fmt::format("the preview of attachment {} did not load", i), [&] {
        if (const auto* line = d.item_starting("attachment_preview_line:")) {
          // 24 is the length of "attachment_preview_line:", so what remains is the line itself.
          said[i] = line->id.substr(24);
        } else if (d.item_starting(fmt::format("attachment_picture:{}", i))) {
          // The colon keeps the two ids apart: "attachment_picture:2" does not begin
          // "attachment_picture_damaged:2". Only the presence of the second item is recorded, not
          // its words.
          const auto* cut_line = d.item_starting(fmt::format("attachment_picture_damaged:{}", i));
          said[i] = cut_line ? "picture, cut" : "picture";
        } else {
          return false;  // still loading
        }
        return true;
      });
      d.screenshot(fmt::format("preview-line-{}", i));
    }
    all_done = true;
  });
  EXPECT_EQ(code, 0);
  // This has to stop the test before the map is read, because said[i] on a missing index would
  // insert an empty string and report a misleading mismatch.
  ASSERT_TRUE(all_done);
  const std::string media = "Recordings play in MEDIA, where every recording in the archive is listed.";
  EXPECT_EQ(said[0], media);
  EXPECT_EQ(said[1], media);
  EXPECT_EQ(said[2], "picture, cut");
  EXPECT_EQ(said[3], "picture");
  EXPECT_EQ(said[4],
            "This type is not rendered in the viewer. Preview, on the attachment, opens it in the sandboxed inspector, "
            "which never runs the file.");
  snap.expect_unchanged();
}
