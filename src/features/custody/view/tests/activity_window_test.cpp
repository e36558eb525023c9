// The activity window under Xvfb: it opens in its own OS window over a
// small custody log made here (one sealed segment and an open one), shows
// the chain and the rows (screenshots kept as test artefacts), follows the
// list keys typed into its window and closes on Escape.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "lib/integrity/custody_key.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/testing/testing.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/ui/palette.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "src/shell/job_board.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/custody/view/activity_window.hpp"
#include "src/run_custody/custody_session.hpp"

namespace halvoren::custody {
namespace {
namespace fs = std::filesystem;

bool has_display() { return std::getenv("DISPLAY") != nullptr; }

// A main window, the shell state with the window's open flag set, the
// model, and the session whose log the window shows.
class ActivityWindow : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv env_{"APPDATA", dir_.path().string()};
  testing::ScopedEnv local_{"LOCALAPPDATA", (dir_.path() / "local").string()};
  CustodySession session_{"0000018d2f3a4b5c", "examiner"};
  std::unique_ptr<ui::GuiHost> host_;
  shell::AppState state_;
  ActivityModel model_;

  void SetUp() override {
    if (!has_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
    ui::MainWindowOptions o;
    o.title = "Halvoren test";
    auto host = ui::GuiHost::create(o, ui::Renderer::OpenGL3);
    ASSERT_TRUE(host.has_value()) << host.error();
    host_ = std::move(*host);
    state_.evidence_kind = shell::EvidenceKind::PstStore;
    state_.windows.activity_log = true;
  }
  ActivityFrameResult frame() {
    host_->wait_and_pump(std::chrono::milliseconds(0));
    host_->begin_frame();
    auto r = activity_window_frame(*host_, state_, model_, &session_.sink());
    host_->end_frame();
    return r;
  }
  // One key typed into the activity window: pressed in one frame, released
  // in the next.
  ActivityFrameResult type_key(SDL_Scancode sc, SDL_Keycode sym) {
    ActivityFrameResult pressed;
    for (bool down : {true, false}) {
      SDL_Event e{};
      e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
      e.key.windowID = SDL_GetWindowID(host_->child_windows().at(0));
      e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
      e.key.keysym.scancode = sc;
      e.key.keysym.sym = sym;
      SDL_PushEvent(&e);
      auto r = frame();
      if (down) pressed = r;
      if (host_->child_windows().empty()) break;
    }
    return pressed;
  }
};

TEST_F(ActivityWindow, OpensInItsOwnWindowOverASmallSealedLog) {
  const std::string key(64, 'c');
  session_.append_entry("2026-03-02T09:14:05.120Z", "VIEW_FOLDER", "Inbox", "messages=41");
  session_.bind_evidence(key, "/cases/2026-017/mailbox.pst");
  session_.log_event("VIEW_EMAIL", "Quarterly figures", "nid=0x200024");
  session_.log_event("MARK_EMAIL", "Quarterly figures", "nid=0x200024 total_marked=1");
  ASSERT_TRUE(session_.seal().has_value());
  session_.log_event("SAVE_ATTACHMENT", "budget.xlsx", "sha256=9f2c... size=48213");
  session_.log_event("VIEW_EMAIL", "Re: travel", "nid=0x200044");

  const fs::path shot = testing::artifacts_dir() / "activity-window.png";
  const fs::path verified_shot = testing::artifacts_dir() / "activity-window-verified.png";
  fs::remove(shot);
  fs::remove(verified_shot);
  std::vector<ui::RecordedItem> items;
  for (int n = 0; n < 6; ++n) {
    if (n == 2) ui::set_item_record(&items);
    EXPECT_FALSE(frame().closed);
    ui::set_item_record(nullptr);
    if (n == 2) {
      ASSERT_TRUE(host_->save_screenshot(shot, kActivityWindowKey));
    }
    if (n == 3) {
      // A verification and two marked rows, drawn in the next frame.
      verify_activity(model_, state_);
      integrity::click_row(model_.selection, 1, model_.row_keys, true, false);
      integrity::click_row(model_.selection, 2, model_.row_keys, true, false);
    }
    if (n == 4) {
      ASSERT_TRUE(host_->save_screenshot(verified_shot, kActivityWindowKey));
    }
  }
  auto kids = host_->child_windows();
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_STREQ(SDL_GetWindowTitle(kids[0]), "Halvoren · Activity / Chain of Custody");
  int w = 0, h = 0;
  SDL_GetWindowSize(kids[0], &w, &h);
  EXPECT_EQ(w, 980);
  EXPECT_EQ(h, 600);
  EXPECT_EQ(model_.segments.size(), 2u);
  EXPECT_EQ(model_.reads, 1u) << "the rows are read once while the log does not change";
  EXPECT_TRUE(fs::exists(shot));
  EXPECT_TRUE(fs::exists(verified_shot));
  EXPECT_EQ(state_.status_text, "Chain log verified.");
  EXPECT_EQ(model_.selection.marked.size(), 2u);
  // The table's text is drawn at the body size, the times and actions whole.
  const float body = ui::theme_palette(ui::ThemeChoice::Dark).size_body;
  std::size_t cells = 0;
  for (const auto& it : items) {
    if (!it.id.starts_with("activity_cell:")) continue;
    ++cells;
    EXPECT_NEAR(it.max.y - it.min.y, body, 0.01f) << it.id;
    if (it.id.find("VIEW_EMAIL") != std::string::npos || it.id.find("2026-") != std::string::npos)
      EXPECT_EQ(it.id.find("…"), std::string::npos) << it.id << " is cut";
  }
  EXPECT_GE(cells, 5u * 5u) << "the five rows' cells are not drawn";

  // A frame without the open flag closes the OS window.
  state_.windows.activity_log = false;
  frame();
  EXPECT_TRUE(host_->child_windows().empty());
}

TEST_F(ActivityWindow, KeysInItsWindowMoveTheCursorAndEscapeClosesIt) {
  session_.bind_evidence(std::string(64, 'e'), "/cases/b.pst");
  session_.log_event("VIEW_FOLDER", "Inbox", "");
  session_.log_event("VIEW_EMAIL", "one", "");
  for (int i = 0; i < 3; ++i) frame();
  ASSERT_EQ(host_->child_windows().size(), 1u);
  EXPECT_FALSE(model_.selection.has_cursor);
  // Down without a cursor puts it on the first row; a second Down moves on.
  type_key(SDL_SCANCODE_DOWN, SDLK_DOWN);
  type_key(SDL_SCANCODE_DOWN, SDLK_DOWN);
  EXPECT_TRUE(model_.selection.has_cursor);
  EXPECT_EQ(model_.selection.cursor, 1u);
  type_key(SDL_SCANCODE_SPACE, SDLK_SPACE);
  EXPECT_EQ(model_.selection.marked.count(model_.row_keys[1]), 1u);
  // Escape closes the window and clears the open flag.
  EXPECT_TRUE(type_key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE).closed);
  EXPECT_FALSE(state_.windows.activity_log);
  frame();
  EXPECT_TRUE(host_->child_windows().empty());
  // Marks and rows stay for the next opening.
  EXPECT_EQ(model_.selection.marked.size(), 1u);
}

// A log whose middle segment an earlier run left without a seal, with a
// time-stamp authority named in settings.ini: the banner names each
// segment's state, the key and the head; the verify options are drawn and
// the box's choice reaches the sink.
TEST_F(ActivityWindow, ShowsSegmentStatesTheKeyTheHeadAndTheVerifyOptions) {
  const std::string key(64, 'd');
  fs::create_directories(dir_.path() / "Halvoren");
  std::ofstream(dir_.path() / "Halvoren" / "settings.ini") << "tsa_url=https://tsa.example.test/rfc3161\n";
  {
    CustodySession first{"0000018d2f3a4b00", "examiner"};
    first.bind_evidence(key, "/cases/c.pst");
    first.log_event("VIEW_FOLDER", "Inbox", "messages=3");
    ASSERT_TRUE(first.seal().has_value());
  }
  {
    CustodySession crashed{"0000018d2f3a4b01", "examiner"};  // ends without its exit seal
    crashed.bind_evidence(key, "/cases/c.pst");
    crashed.log_event("VIEW_EMAIL", "Quarterly figures", "nid=0x200024");
  }
  session_.bind_evidence(key, "/cases/c.pst");
  session_.log_event("VIEW_EMAIL", "Re: travel", "nid=0x200044");

  frame();
  ASSERT_EQ(model_.listing.size(), 3u);
  EXPECT_EQ(model_.listing[0].label, ActivityModel::SegmentLabel::Sealed);
  EXPECT_EQ(model_.listing[1].label, ActivityModel::SegmentLabel::NotSealed);
  EXPECT_EQ(model_.listing[2].label, ActivityModel::SegmentLabel::Open);
  ASSERT_EQ(unsealed_notices(model_).size(), 1u);
  EXPECT_EQ(unsealed_notices(model_)[0].rfind("Segment 2 was found without a seal: its ", 0), 0u);
  EXPECT_EQ(model_.tsa_url.value_or(""), "https://tsa.example.test/rfc3161");
  EXPECT_FALSE(session_.sink().seal_timestamp_url().has_value()) << "nothing is sent until the box is ticked";

  // The box ticked: the sink time-stamps the exit seal at that authority.
  model_.timestamp_seal = true;
  frame();
  EXPECT_EQ(session_.sink().seal_timestamp_url().value_or(""), "https://tsa.example.test/rfc3161");

  // Verify against a text that is neither a fingerprint nor a head: nothing
  // is verified and the window says why.
  model_.verify_against = "not-a-key";
  verify_activity(model_, state_);
  EXPECT_FALSE(model_.verify_report.has_value());
  ASSERT_TRUE(model_.verify_against_error.has_value());
  // Against the installation's fingerprint and the chain head shown.
  ASSERT_TRUE(model_.key_fingerprint && model_.chain_head);
  model_.verify_against = *model_.key_fingerprint + " " + integrity::chain_head_text(*model_.chain_head);
  verify_activity(model_, state_);
  ASSERT_TRUE(model_.verify_report.has_value());
  EXPECT_FALSE(model_.verify_against_error.has_value());
  EXPECT_NE(model_.verify_report->find("Segment 2 was found without a seal"), std::string::npos) << *model_.verify_report;
  EXPECT_NE(model_.verify_report->find("Segment 3 is this run's open segment"), std::string::npos);
  EXPECT_EQ(state_.status_text, "Chain log: 1 segment(s) not protected by a signature of the expected key.");

  const fs::path shot = testing::artifacts_dir() / "activity-window-states.png";
  fs::remove(shot);
  frame();
  frame();
  ASSERT_TRUE(host_->save_screenshot(shot, kActivityWindowKey));
  frame();  // the picture is taken when the window is drawn next
  EXPECT_TRUE(fs::exists(shot));

  // The same window in German, the language with the longest texts: the
  // banner and the report wrap inside the window.
  const auto english = uicore::current_ui_language();
  uicore::set_current_ui_language(7);
  verify_activity(model_, state_);
  const fs::path german = testing::artifacts_dir() / "activity-window-states-de.png";
  fs::remove(german);
  frame();
  ASSERT_TRUE(host_->save_screenshot(german, kActivityWindowKey));
  frame();
  uicore::set_current_ui_language(english);
  EXPECT_TRUE(fs::exists(german));
  EXPECT_NE(model_.verify_report->find("Segment 2 wurde ohne Siegel vorgefunden"), std::string::npos)
      << *model_.verify_report;

  // Unticked again: no request at the seal.
  model_.timestamp_seal = false;
  frame();
  EXPECT_FALSE(session_.sink().seal_timestamp_url().has_value());
}

// Every segment file of the log deleted: the window says no log was found
// (not an empty banner), and verify reports the segment this installation
// sealed as missing, a failure; without that record it reports no log,
// never "Chain log verified.".
TEST_F(ActivityWindow, ALogWhoseFilesWereDeletedIsNoLogAndNeverVerified) {
  const std::string key(64, 'f');
  {
    CustodySession first{"0000018d2f3a4b10", "examiner"};
    first.bind_evidence(key, "/cases/f.pst");
    first.log_event("VIEW_FOLDER", "Inbox", "messages=3");
    ASSERT_TRUE(first.seal().has_value());
  }
  session_.bind_evidence(key, "/cases/f.pst");
  frame();
  ASSERT_EQ(model_.listing.size(), 2u);
  for (const auto& p : integrity::custody_segment_paths(key)) fs::remove(p);
  frame();
  EXPECT_TRUE(no_log_found(model_));

  verify_activity(model_, state_);
  ASSERT_TRUE(model_.verify_report.has_value());
  EXPECT_TRUE(model_.verify_failed);
  EXPECT_EQ(state_.status_text, "Chain log: 1 segment(s) failed verification.");
  EXPECT_NE(model_.verify_report->find("No chain-of-custody log was found for this evidence file."), std::string::npos)
      << *model_.verify_report;
  // The segment the recorded head names is gone from the end of the log.
  EXPECT_NE(model_.verify_report->find("segment 1: DELETED - the chain head "), std::string::npos)
      << *model_.verify_report;
  const fs::path shot = testing::artifacts_dir() / "activity-window-no-log.png";
  fs::remove(shot);
  frame();
  frame();
  ASSERT_TRUE(host_->save_screenshot(shot, kActivityWindowKey));
  frame();
  EXPECT_TRUE(fs::exists(shot));

  // Without this installation's record there is nothing that names a
  // segment: the report says there is no log.
  fs::remove_all(integrity::custody_key_path()->parent_path() / "chain-heads");
  verify_activity(model_, state_);
  EXPECT_TRUE(model_.verify_failed);
  EXPECT_EQ(state_.status_text, "No chain-of-custody log was found for this evidence file.");
  EXPECT_EQ(*model_.verify_report, "No chain-of-custody log was found for this evidence file.");

  // In Polish, the sentence is the translated one.
  const auto english = uicore::current_ui_language();
  uicore::set_current_ui_language(1);
  verify_activity(model_, state_);
  const fs::path polish = testing::artifacts_dir() / "activity-window-no-log-pl.png";
  fs::remove(polish);
  frame();
  ASSERT_TRUE(host_->save_screenshot(polish, kActivityWindowKey));
  frame();
  uicore::set_current_ui_language(english);
  EXPECT_EQ(state_.status_text.text().find("No chain-of-custody"), std::string::npos) << state_.status_text;
  EXPECT_TRUE(fs::exists(polish));
}

}  // namespace
}  // namespace halvoren::custody

namespace halvoren::custody {
namespace {

// "open folder" clicked in the window: the hover text names the file
// manager; when no file manager takes the folder (here the desktop opener
// refuses), the window says so and shows where the folder is; a later press
// that is taken clears it. The click goes through the window's own input.
TEST_F(ActivityWindow, OpenFolderSaysWhenNoFileManagerTakesIt) {
  session_.bind_evidence(std::string(64, 'f'), "/cases/f.pst");
  session_.log_event("VIEW_FOLDER", "Inbox", "");
  shell::JobBoard jobs;
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  bool refuse = true;
  std::vector<std::string> handed;
  platform::set_detached_launcher([&](const fs::path& program, const std::vector<std::string>& args)
                                      -> std::expected<void, platform::ProcessError> {
    handed.push_back(program.string() + " " + args.at(0));
    if (refuse) return std::unexpected(platform::ProcessError{platform::ProcessErrorKind::SpawnFailed, "no method available"});
    return {};
  });
  auto run = [&] {
    items.clear();
    host_->wait_and_pump(std::chrono::milliseconds(0));
    host_->begin_frame();
    auto r = activity_window_frame(*host_, state_, model_, &session_.sink(), &jobs);
    host_->end_frame();
    return r;
  };
  auto press_open_folder = [&] {
    std::optional<ImVec2> at;
    for (int i = 0; i < 200 && !at; ++i) {
      run();
      for (const auto& it : items)
        if (it.id == "##activity_open_folder") at = ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
    }
    ASSERT_TRUE(at);
    SDL_Window* w = host_->child_windows().at(0);
    ui::testing::mouse_button(w, static_cast<int>(at->x), static_cast<int>(at->y), true);
    bool opened = false;
    for (int i = 0; i < 3; ++i) opened = run().folder_opened || opened;
    ui::testing::mouse_button(w, static_cast<int>(at->x), static_cast<int>(at->y), false);
    for (int i = 0; i < 3; ++i) opened = run().folder_opened || opened;
    ASSERT_TRUE(opened);
    jobs.wait_all(std::chrono::seconds(10));
    for (int i = 0; i < 4; ++i) run();
  };
  press_open_folder();
  ASSERT_TRUE(model_.log_folder.problem);
  const auto dir = integrity::custody_log_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*model_.log_folder.problem,
            "No file manager opened the log folder: no method available\nThe log folder is " + dir->string());
  ASSERT_TRUE(host_->save_screenshot(testing::artifacts_dir() / "activity-open-folder-refused.png", kActivityWindowKey));
  run();
  refuse = false;
  press_open_folder();
  EXPECT_FALSE(model_.log_folder.problem);
  platform::set_detached_launcher({});
  ui::set_item_record(nullptr);
  EXPECT_EQ(handed, (std::vector<std::string>(2, platform::desktop_opener_path().string() + " " + dir->string())));
}

// Why no file manager took the folder, as the desktop opener's end says it.
TEST(LogFolderText, TheOpenersEndInTheExaminersWords) {
  struct Case {
    platform::HandOffFailure failure;
    std::string first_line;
  } cases[] = {
      {{3, ""}, "No file manager opened the log folder: this system has no program set up to open folders."},
      {{4, ""}, "No file manager opened the log folder: the desktop opener ended with code 4."},
      {{std::nullopt, "program not found: /usr/bin/xdg-open"},
       "No file manager opened the log folder: program not found: /usr/bin/xdg-open"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(log_folder_problem_text({"/home/e/.local/share/Halvoren/custody", c.failure}),
              c.first_line + "\nThe log folder is /home/e/.local/share/Halvoren/custody");
}

}  // namespace
}  // namespace halvoren::custody
