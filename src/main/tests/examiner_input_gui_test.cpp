// What the examiner gives the window is never lost, through the program's
// own input under Xvfb:
// - the first Ctrl+O after start, with no click before it, opens the file
//   dialog (the window has the keyboard from the start);
// - a click whose press and release arrive before one frame, on the rail's
//   OPEN FILE and on the status bar's KEYBOARD button, does what a slow
//   click does, and what it opens is drawn while the window then idles
//   (no further input, no repaint asked by the test);
// - the REPORT UNSUPPORTED FILE window of a file that did not open closes
//   when the next file is opened (OPEN FILE on the rail), even when that one
//   fails too;
// - a Unicode PST whose header checksum does not match opens the
//   damaged-archive view with its Reconstruct action, the error text
//   cleared and the status line saying salvage is available.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<std::streamsize>(bytes.size()));
}

// Whether the ImGui window of `id` (its "###" name) was drawn in the frame
// just ended (its first frame only measures it and is not drawn).
bool window_drawn(const char* id) {
  const ImGuiWindow* w = ImGui::FindWindowByName(id);
  return w && w->Active && !w->Hidden;
}

}  // namespace

TEST(ExaminerInputGui, NoInputIsLostAndFailedOpensSayWhatHappened) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  // Three files that do not open: one that is no PST, an empty one, and a
  // PST whose header checksum does not match.
  const fs::path not_pst = env.dir() / "notes.pst";
  write_bytes(not_pst, std::vector<std::uint8_t>(4096, 'x'));
  const fs::path empty = env.dir() / "empty.pst";
  write_bytes(empty, {});
  const fs::path damaged = env.dir() / "damaged.pst";
  {
    writer::FixtureStore fx;
    fx.message(fx.folder("Inbox"), {.subject = "One", .body_text = "b"});
    auto image = fx.image();
    image[100] ^= 0x5A;  // inside the part dwCRCPartial covers
    write_bytes(damaged, image);
  }

  halvoren::testing::WindowDriver d;
  d.stuck_shot = "examiner-input-stuck";
  platform::FakeFileDialogs& dialogs = d.dialogs();
  const auto tr = [](std::string_view key) { return std::string(uicore::translate(key)); };
  bool focused_at_start = false, keyboard_drawn = false;
  std::string damaged_text, damaged_status = "(not reached)";

  const int code = d.run([&] {
    d.frames(5);
    // The first Ctrl+O, with no click before it, opens the dialog.
    d.on_program_thread([&] { focused_at_start = SDL_GetKeyboardFocus() == d.main_window(); });
    std::size_t asked_before = dialogs.asked().size();
    dialogs.push_answer(std::nullopt);  // cancelled
    d.chord(KMOD_LCTRL, SDL_SCANCODE_O);
    d.wait_until("the first Ctrl+O did not ask for a file", [&] { return dialogs.asked().size() > asked_before; });

    // ---- one-frame clicks, then the window idles (no repaint asked) ----
    const std::string open_file = tr("OPEN FILE");
    d.wait_until("OPEN FILE was not drawn", [&] { return d.drawn(open_file); });
    asked_before = dialogs.asked().size();
    dialogs.push_answer(std::nullopt);
    d.click_in_one_frame(d.main_window(), *d.spot(open_file));
    if (!d.idle({}, 20000)) d.stop("the window did not idle after OPEN FILE's one-frame click: " + d.idle_busy);
    d.wait_for([&] { return dialogs.asked().size() > asked_before; }, 300);
    EXPECT_EQ(dialogs.asked().size(), asked_before + 1) << "OPEN FILE's one-frame click was lost";

    const std::string keyboard = tr("KEYBOARD  F1");
    d.wait_until("KEYBOARD was not drawn", [&] { return d.drawn(keyboard); });
    d.click_in_one_frame(d.main_window(), *d.spot(keyboard));
    if (!d.idle([&] { d.on_program_thread([&] { keyboard_drawn = keyboard_drawn || window_drawn("###keyboard_window"); }); }, 20000))
      d.stop("the window did not idle after KEYBOARD's one-frame click: " + d.idle_busy);
    if (keyboard_drawn) d.screenshot("examiner-input-keyboard-window");
    d.wait_until("the Keyboard window did not open", [&] { return d.app().state().keyboard_window_open; });
    d.key(SDL_SCANCODE_ESCAPE);
    d.wait_until("Escape did not close the Keyboard window", [&] { return !d.app().state().keyboard_window_open; });

    // A file whose structure cannot be read starts recovering its messages
    // in the Data Recovery window, which takes the focus and covers the main
    // window: the examiner closes it before the next click there.
    int waited = 0;
    const auto recovery_closed = [&] {
      SDL_Window* w = d.window_titled(tr("Halvoren · Data Recovery"));
      if (w && waited % 10 == 0) d.on_program_thread([&] { ui::testing::close_window(w); });
      return w == nullptr;
    };
    // ---- the unsupported-file window of one file, closed by the next open ----
    const auto unsupported_shown = [&] { return d.window_titled(tr("Halvoren · Unsupported Format")) != nullptr; };
    // OPEN FILE clicked on the rail in one frame (the main window takes the
    // keyboard back from a child window that has it), until the dialog was
    // asked.
    const auto open_file_clicked = [&] {
      asked_before = dialogs.asked().size();
      d.click_in_one_frame(d.main_window(), *d.spot(open_file));
      d.wait_until("OPEN FILE did not ask for a file", [&] { return dialogs.asked().size() > asked_before; });
    };

    dialogs.push_answer(not_pst);
    asked_before = dialogs.asked().size();
    d.chord(KMOD_LCTRL, SDL_SCANCODE_O);
    waited = 0;
    d.wait_until("not a pst was not reported", [&] { return unsupported_shown() && ++waited > 20 && recovery_closed(); });

    dialogs.push_answer(empty);
    d.wait_until("OPEN FILE was not drawn", [&] { return d.drawn(open_file); });
    open_file_clicked();
    waited = 0;
    d.wait_until("the empty file did not fail to open", [&] {
      return ++waited > 20 && d.app().state().evidence_path == empty.string() && !d.app().state().error_text.empty() &&
             recovery_closed();
    });

    EXPECT_FALSE(unsupported_shown()) << "the previous file's report stayed up after the next open";
    dialogs.push_answer(damaged);
    d.wait_until("OPEN FILE was not drawn", [&] { return d.drawn(open_file); });
    open_file_clicked();
    // Its header still reads as a Unicode store's, so the damaged-archive
    // view says what is wrong and offers the reconstruction; the error text
    // is cleared.
    d.wait_until("the damaged header was not shown", [&] {
      EXPECT_FALSE(unsupported_shown()) << "the previous file's report stayed up after the next open";
      return d.app().state().evidence_path == damaged.string() && d.drawn(tr("Reconstruct"));
    });
    damaged_text = d.app().state().error_text;
    damaged_status = d.app().state().status_text.text();
    d.frames(5);
    d.screenshot("examiner-input-damaged-header");
    d.frames(3);
  }, 60000);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(focused_at_start) << "the main window did not have the keyboard at start";
  EXPECT_TRUE(keyboard_drawn) << "the Keyboard window was not drawn before the window idled";
  // The checksum's own sentence is the error of a build without salvage
  // (StoreOpen's header cases); with it the file becomes a salvage candidate.
  EXPECT_EQ(damaged_text, "");
  EXPECT_EQ(damaged_status, "Damaged PST - salvage available. See the recovery panel.");
}
