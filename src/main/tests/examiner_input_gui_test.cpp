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

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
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
  const fs::path shots = halvoren::testing::artifacts_dir();

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);

  // While a step checks what an idle window shows, the test asks for no
  // repaint; this watcher notices when frames have stopped and wakes the
  // window once, so the step can look at what was drawn before.
  std::atomic<int> frames{0};
  std::atomic<bool> idle_check{false}, idle_seen{false}, stop{false};
  std::thread watcher([&] {
    int last = -1;
    auto since = std::chrono::steady_clock::now();
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const int now = frames;
      if (now != last || !idle_check) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (!idle_seen && std::chrono::steady_clock::now() - since > std::chrono::milliseconds(1500)) {
        idle_seen = true;
        ui::GuiHost::wake();
      }
    }
  });

  auto spot = [&](const std::string& id) -> std::optional<ImVec2> {
    for (const auto& it : items)
      if (it.id == id) return ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
    return std::nullopt;
  };
  bool focused_at_start = false, keyboard_drawn = false;
  std::size_t asked_before = 0;
  std::string damaged_text, damaged_status = "(not reached)";

  using Step = std::function<bool(ui::GuiHost&, main::HalvorenApp&, int wait)>;
  std::vector<std::pair<std::string, Step>> steps;
  // Ctrl+O pressed once (down, then up two frames later); done when the
  // dialog was asked.
  auto ctrl_o_once = [&](ui::GuiHost& host, int wait) {
    if (wait == 1) asked_before = dialogs->asked().size();
    if (wait == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, true);
    if (wait == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, false);
    return wait > 4 && dialogs->asked().size() > asked_before;
  };
  // OPEN FILE clicked on the rail (the main window takes the keyboard back
  // from a child window that has it); done when the dialog was asked.
  auto open_file_clicked = [&](ui::GuiHost& host, int wait) {
    if (wait == 1) asked_before = dialogs->asked().size();
    if (wait == 2) {
      if (auto at = spot(std::string(uicore::translate("OPEN FILE"))))
        ui::testing::click_in_one_frame(host.main_window(), static_cast<int>(at->x), static_cast<int>(at->y));
    }
    return wait > 2 && dialogs->asked().size() > asked_before;
  };
  steps.push_back({"started", [&](ui::GuiHost&, main::HalvorenApp&, int wait) { return wait > 5; }});
  steps.push_back({"first ctrl+o opens the dialog", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (wait == 1) {
                       focused_at_start = SDL_GetKeyboardFocus() == host.main_window();
                       dialogs->push_answer(std::nullopt);  // cancelled
                     }
                     return ctrl_o_once(host, wait);
                   }});
  // ---- one-frame clicks, then the window idles ----
  steps.push_back({"open file clicked in one frame", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (wait == 1) {
                       asked_before = dialogs->asked().size();
                       dialogs->push_answer(std::nullopt);
                       auto at = spot(std::string(uicore::translate("OPEN FILE")));
                       if (!at) return false;
                       idle_seen = false;
                       idle_check = true;
                       ui::testing::click_in_one_frame(host.main_window(), static_cast<int>(at->x), static_cast<int>(at->y));
                     }
                     if (!idle_seen) return false;
                     idle_check = false;
                     return true;
                   }});
  steps.push_back({"the dialog was asked", [&](ui::GuiHost&, main::HalvorenApp&, int wait) {
                     return dialogs->asked().size() > asked_before || wait > 300;
                   }});
  steps.push_back({"keyboard clicked in one frame", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) {
                       EXPECT_EQ(dialogs->asked().size(), asked_before + 1) << "OPEN FILE's one-frame click was lost";
                       auto at = spot(std::string(uicore::translate("KEYBOARD  F1")));
                       if (!at) return false;
                       idle_seen = false;
                       idle_check = true;
                       ui::testing::click_in_one_frame(host.main_window(), static_cast<int>(at->x), static_cast<int>(at->y));
                     }
                     if (!idle_seen) {
                       keyboard_drawn = keyboard_drawn || window_drawn("###keyboard_window");
                       return false;
                     }
                     idle_check = false;
                     if (keyboard_drawn) host.save_screenshot(shots / "examiner-input-keyboard-window.png");
                     return app.state().keyboard_window_open;
                   }});
  steps.push_back({"keyboard closed", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 2) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, true);
                     if (wait == 4) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, false);
                     return wait > 4 && !app.state().keyboard_window_open;
                   }});
  // A file whose structure cannot be read starts recovering its messages in
  // the Data Recovery window, which takes the focus and covers the main
  // window: the examiner closes it before the next click there.
  auto recovery_closed = [](ui::GuiHost& host, int wait) {
    SDL_Window* w = ui::testing::child_titled(host, uicore::translate("Halvoren · Data Recovery"));
    if (w && wait % 10 == 0) ui::testing::close_window(w);
    return w == nullptr;
  };
  // ---- the unsupported-file window of one file, closed by the next open ----
  auto unsupported_shown = [](ui::GuiHost& host) {
    return ui::testing::child_titled(host, uicore::translate("Halvoren · Unsupported Format")) != nullptr;
  };
  steps.push_back({"not a pst opened", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (wait == 1) dialogs->push_answer(not_pst);
                     if (wait <= 5) ctrl_o_once(host, wait);
                     return unsupported_shown(host) && wait > 20 && recovery_closed(host, wait);
                   }});
  steps.push_back({"empty file opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(empty);
                     if (wait <= 3) open_file_clicked(host, wait);
                     return wait > 20 && app.state().evidence_path == empty.string() && !app.state().error_text.empty() &&
                            recovery_closed(host, wait);
                   }});
  steps.push_back({"damaged header opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     EXPECT_FALSE(unsupported_shown(host))
                         << "the previous file's report stayed up after the next open";
                     if (wait == 1) dialogs->push_answer(damaged);
                     if (wait <= 3) open_file_clicked(host, wait);
                     // Its header still reads as a Unicode store's, so the
                     // damaged-archive view says what is wrong and offers the
                     // reconstruction; the error text is cleared.
                     if (wait > 5 && app.state().evidence_path == damaged.string() &&
                         spot(std::string(uicore::translate("Reconstruct")))) {
                       damaged_text = app.state().error_text;
                       damaged_status = app.state().status_text.text();
                       return true;
                     }
                     return false;
                   }});
  steps.push_back({"damaged header shown", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (wait == 6) host.save_screenshot(shots / "examiner-input-damaged-header.png");
                     return wait > 8;
                   }});

  std::size_t at = 0;
  int wait = 0;
  std::vector<std::string> done;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    ++frames;
    if (!idle_check) {
      host.pacer().request_repaint();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (frame > 20000 || at >= steps.size()) return false;
    if (owned) app.set_file_dialogs(std::move(owned));
    ++wait;
    if (steps[at].second(host, app, wait)) {
      done.push_back(steps[at].first);
      ++at;
      wait = 0;
    } else if (wait > 2000) {
      ADD_FAILURE() << "stuck at \"" << steps[at].first << "\": dialogs asked " << dialogs->asked().size()
                    << ", evidence \"" << app.state().evidence_path << "\", error \"" << app.state().error_text << "\"";
      host.save_screenshot(shots / "examiner-input-stuck.png");
      return false;  // stuck: the missing steps are reported below
    }
    items.clear();
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  stop = true;
  watcher.join();
  ui::set_item_record(nullptr);

  std::vector<std::string> expected;
  for (auto& s : steps) expected.push_back(s.first);
  EXPECT_EQ(done, expected);
  EXPECT_TRUE(focused_at_start) << "the main window did not have the keyboard at start";
  EXPECT_TRUE(keyboard_drawn) << "the Keyboard window was not drawn before the window idled";
  // The checksum's own sentence is the error of a build without salvage
  // (StoreOpen's header cases); with it the file becomes a salvage candidate.
  EXPECT_EQ(damaged_text, "");
  EXPECT_EQ(damaged_status, "Damaged PST - salvage available. See the recovery panel.");
}
