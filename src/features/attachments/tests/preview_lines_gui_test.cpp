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
#include <memory>

#include <fmt/format.h>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "pst/writer/fixture.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

TEST(AttachmentPreviewLines, RecordingsCutPicturesAndOtherFilesEachSayWhatTheyAre) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is needed to make the fixtures";
  store_views::testing::WindowTestEnv env;
  const fs::path wav = env.dir() / "memo.wav", m4a = env.dir() / "call.m4a", jpg = env.dir() / "photo.jpg";
  ASSERT_EQ(std::system(fmt::format("/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:r=8000 -t 1 "
                                    "-c:a pcm_s16le '{}'", wav.string()).c_str()), 0);
  ASSERT_EQ(std::system(fmt::format("/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:r=8000 -t 1 '{}'",
                                    m4a.string()).c_str()), 0);
  ASSERT_EQ(std::system(fmt::format("/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=s=320x240 "
                                    "-frames:v 1 '{}'", jpg.string()).c_str()), 0);
  const auto whole = halvoren::testing::read_file_bytes(jpg);
  const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  writer::FixtureStore store;
  store.display_name("Preview lines");
  const auto inbox = store.folder("Inbox");
  writer::MessageSpec m{.subject = "Files", .sender_name = "Alice", .sender_email = "alice@example.com",
                        .body_text = "A memo, a call, two photos and notes."};
  m.attachments.push_back({"memo.wav", halvoren::testing::read_file_bytes(wav), {}, nullptr});
  m.attachments.push_back({"call.m4a", halvoren::testing::read_file_bytes(m4a), {}, nullptr});
  m.attachments.push_back({"cut.jpg", cut, {}, nullptr});
  m.attachments.push_back({"whole.jpg", whole, {}, nullptr});
  m.attachments.push_back({"notes.pdf", {'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n'}, {}, nullptr});
  store.message(inbox, m);
  const fs::path pst = env.dir() / "files.pst";
  store.save(pst);
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(pst);
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto find = [&](std::string_view prefix) -> const ui::RecordedItem* {
    for (const auto& it : items)
      if (it.id.starts_with(prefix)) return &it;
    return nullptr;
  };
  // What the preview column said of each attachment: its line, or
  // "picture" / "picture, cut: <line>" for a drawn picture.
  std::map<std::size_t, std::string> said;
  auto preview_of = [&](std::size_t i) -> store_views::testing::WindowStep {
    return [&, i](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      auto& rd = store_views::testing::store_reading(app);
      // The card's free corner: its middle holds the card's buttons.
      if (const auto* card = store_views::testing::recorded_spot(items, fmt::format("attachment_row:{}", i))) {
        const int x = static_cast<int>(card->min.x + 6), y = static_cast<int>(card->min.y + 6);
        if (wait % 40 == 3) ui::testing::mouse_button(host.main_window(), x, y, true);
        if (wait % 40 == 6) ui::testing::mouse_button(host.main_window(), x, y, false);
      }
      if (rd.pane.selected_attachment != i || wait < 30) return false;
      if (const auto* line = find("attachment_preview_line:")) {
        said[i] = line->id.substr(24);
      } else if (find(fmt::format("attachment_picture:{}", i))) {
        const auto* cut_line = find(fmt::format("attachment_picture_damaged:{}", i));
        said[i] = cut_line ? "picture, cut" : "picture";
      } else {
        return false;  // still loading
      }
      host.save_screenshot(shots / fmt::format("preview-line-{}.png", i));
      return true;
    };
  };
  const store_views::testing::WindowSteps steps = {
      {"store opened",
       [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         if (wait == 2) ui::testing::press_ctrl_o(host, true);
         if (wait == 4) ui::testing::press_ctrl_o(host, false);
         const auto& ev = app.context().store();
         return ev.state == browser::PstOpenState::StoreOpen && !ev.folders.empty() && wait > 10;
       }},
      {"inbox",
       [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         auto& ev = app.context().store();
         std::size_t at = 0;
         for (std::size_t i = 0; i < ev.folders.size(); ++i)
           if (ev.folders[i].name == "Inbox") at = i;
         store_views::testing::click_spot(host, store_views::testing::store_reading(app).folder_spots, at,
                                          (wait - 1) % 60);
         return ev.view.selected_folder == at && !ev.view.loading && ev.view.message_rows.size() == 1;
       }},
      {"message",
       [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         auto& rd = store_views::testing::store_reading(app);
         store_views::testing::click_spot(host, rd.message_spots, 0, (wait - 1) % 60);
         const auto* shown = rd.viewer.message();
         return shown && shown->subject == "Files" && shown->attachments.size() == 5;
       }},
      {"rail collapsed",
       [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         store_views::testing::click_recorded(host.main_window(), store_views::testing::recorded_spot(items, "COLLAPSE"),
                                              wait, 40);
         return !app.state().rail_expanded;
       }},
      {"attachments tab",
       [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         // The reading pane dragged wide enough for its preview column.
         if (wait == 1) store_views::testing::store_widths(app) = {180, 1000};
         for (const auto& it : items)
           if (it.id.ends_with("##tab1")) store_views::testing::click_recorded(host.main_window(), &it, wait, 40);
         return store_views::testing::store_reading(app).pane.tab == reading_pane::MessageTab::Attachments &&
                find("attachment_row:4") != nullptr;
       }},
      {"memo.wav", preview_of(0)},
      {"call.m4a", preview_of(1)},
      {"cut.jpg", preview_of(2)},
      {"whole.jpg", preview_of(3)},
      {"notes.pdf", preview_of(4)},
  };
  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
        items.clear();
      },
      shots / "preview-lines-stuck.png", 3000);
  ui::set_item_record(nullptr);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(done.size(), steps.size());
  (void)dialogs;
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
