// The loose-message side in the real window under Xvfb: a folder of sample
// messages is chosen, scanned on a worker, filtered and one message viewed
// (summary and raw source); then one .eml opened as the evidence.
// Screenshots go to the test artefacts. The evidence files stay untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <chrono>
#include <thread>

#include <SDL2/SDL.h>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/local_ai_offer.hpp"
#include "lib/testing/testing.hpp"
#include "src/bodies/compressed_rtf.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/loose/tests/msg_builder.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/shell/trail.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using halvoren::testing::ScopedEnv;
using halvoren::testing::TempDir;

namespace {

// Copies up to `n` files with `ext` from below `from` into `to` (the view
// scans one folder; the shared samples are never written).
std::vector<fs::path> copy_some(const fs::path& from, const std::string& ext, std::size_t n, const fs::path& to) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ext && it->file_size() < (1u << 20))
      found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  if (found.size() > n) found.resize(n);
  std::vector<fs::path> out;
  for (const auto& p : found) {
    fs::path dst = to / p.parent_path().filename() / p.filename();
    fs::create_directories(dst.parent_path());
    fs::copy_file(p, dst, fs::copy_options::overwrite_existing);
    out.push_back(dst);
  }
  return out;
}

// A folder of the test's own that both per-user folders point into (the
// settings, trail and custody logs of what the test opens never reach the
// real ones), the renderer left to its own choice, the trail empty.
struct WindowEnv {
  TempDir tmp;
  ScopedEnv local{"LOCALAPPDATA", (tmp.path() / "appdata").string()};
  ScopedEnv roaming{"APPDATA", (tmp.path() / "roaming").string()};
  ScopedEnv no_fail{"HALVOREN_RENDERER_FAIL", std::nullopt};
  WindowEnv() { shell::trail_reset_for_tests(); }
  ~WindowEnv() { shell::trail_reset_for_tests(); }
  fs::path dir() const { return tmp.path(); }
};

// Runs the program, opening `path` in its first frame and then calling
// `frame_check` each frame until it says to stop (at most 2,000 frames).
int run_on_opened(const fs::path& path, const std::function<bool(ui::GuiHost&, main::HalvorenApp&)>& frame_check) {
  bool opened = false;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (frame > 2000) return false;
    if (!opened) {
      app.open_evidence(path);
      opened = true;
      return true;
    }
    return frame_check(host, app);
  };
  halvoren::testing::decline_local_ai_offer();
  return main::program_main(hooks);
}

}  // namespace

TEST(LooseViewsGui, OpenFolderFilterViewAndSingleMessage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  TempDir tmp;
  // Both per-user folders point into the test's folder: settings, trail and
  // the custody logs of the evidence opened here never reach the real ones.
  ScopedEnv local{"LOCALAPPDATA", (tmp.path() / "appdata").string()};
  ScopedEnv roaming{"APPDATA", (tmp.path() / "roaming").string()};
  ScopedEnv no_fail{"HALVOREN_RENDERER_FAIL", std::nullopt};
  shell::trail_reset_for_tests();

  const fs::path folder = tmp.path() / "evidence";
  auto emls = copy_some(*samples / "eml" / "hunnysoft", ".eml", 12, folder / "eml");
  auto msgs = copy_some(*samples / "msg", ".msg", 8, folder / "msg");
  ASSERT_FALSE(emls.empty());
  ASSERT_FALSE(msgs.empty());
  std::vector<halvoren::testing::EvidenceSnapshot> snaps;
  for (const auto& p : emls) snaps.push_back(halvoren::testing::EvidenceSnapshot::take(p));
  for (const auto& p : msgs) snaps.push_back(halvoren::testing::EvidenceSnapshot::take(p));
  // The single message is opened straight from the samples (read-only).
  const fs::path single = *samples / "eml" / "hunnysoft" / "m0001.eml";
  auto single_snap = halvoren::testing::EvidenceSnapshot::take(single);

  const fs::path shots = halvoren::testing::artifacts_dir();
  // Presses Ctrl+Shift+O (OPEN FOLDER) in the main window.
  auto press_open_folder = [](ui::GuiHost& host, bool down) { ui::testing::press_ctrl_o(host, down, true); };
  using ui::testing::mouse_button;  // the press and, two frames later, the release
  using ui::testing::press_key;
  auto owned_dialogs = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned_dialogs.get();  // owned by the app once handed over
  dialogs->push_answer(folder);
  std::size_t dialogs_asked = 0;
  enum class Step { Choose, ScanHowShown, Scanning, Filter, Select, Source, Single, SingleShown, End };
  Step step = Step::Choose;
  int wait = 0;
  std::size_t total = 0, visible = 0;
  bool scan_how_seen = false, summary_seen = false, source_seen = false, single_seen = false;
  std::string status_after_scan;
  bool recursive_chosen = false;
  bool single_kind_ok = false, source_dropped = false, down_moved = false;
  int down_tries = 0;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    loose::LooseSession& s = app.context().loose();
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (frame > 3000) return false;  // a stuck step fails below
    switch (step) {
      case Step::Choose:
        // OPEN FOLDER through its shortcut; the (fake) dialog answers the folder.
        if (owned_dialogs) app.set_file_dialogs(std::move(owned_dialogs));
        // Pressed again every 60 frames until the dialog was asked (a busy
        // machine may drop a press that comes before the window has focus).
        if (frame % 60 == 2 && dialogs->asked().empty()) press_open_folder(host, true);
        if (frame % 60 == 4) press_open_folder(host, false);
        if (s.pending_email_folder) step = Step::ScanHowShown;
        if (frame > 1200) return false;
        break;
      case Step::ScanHowShown:
        if (++wait == 3) host.save_screenshot(shots / "loose-scan-how.png", "scan_folder_modal");
        if (wait == 5) scan_how_seen = s.pending_email_folder.has_value() && host.child_windows().size() == 1;
        // A click on "Recursive (all subfolders)" (second button of the row).
        // Clicked again every 40 frames while the choice is still pending.
        if (wait % 40 == 6 && host.child_windows().size() == 1) mouse_button(host.child_windows()[0], 218, 129, true);
        if (wait % 40 == 9 && host.child_windows().size() == 1) mouse_button(host.child_windows()[0], 218, 129, false);
        if (!s.pending_email_folder && s.folder) {
          recursive_chosen = s.folder->recursive;
          step = Step::Scanning;
          wait = 0;
        }
        if (wait > 1200) return false;
        break;
      case Step::Scanning:
        if (!s.folder || !s.folder->done) break;
        if (++wait == 3) {
          total = s.rows.size();
          status_after_scan = app.state().status_text;
          host.save_screenshot(shots / "loose-folder-list.png");
        }
        if (wait == 5) {
          s.filter.filter_text = "msg";
          step = Step::Filter;
          wait = 0;
        }
        break;
      case Step::Filter:
        if (++wait == 3) {
          visible = s.filter.visible.size();
          host.save_screenshot(shots / "loose-folder-filtered.png");
        }
        if (wait == 5) {
          if (!s.filter.visible.empty()) loose::select_email(s, s.filter.visible.front());
          step = Step::Select;
          wait = 0;
        }
        break;
      case Step::Select:
        if (!s.opened || !s.opened->message) break;
        if (++wait == 3) {
          summary_seen = true;
          host.save_screenshot(shots / "loose-message-summary.png");
        }
        // Down moves to the next shown row (the list holds the keys).
        if (wait == 4) {
          // Without a window manager focus moves only when asked; wait for it.
          if (SDL_GetKeyboardFocus() != host.main_window()) {
            SDL_SetWindowInputFocus(host.main_window());
            --wait;
            break;
          }
          press_key(host, SDL_SCANCODE_DOWN, true);
        }
        if (wait == 6) press_key(host, SDL_SCANCODE_DOWN, false);
        if (wait == 8 && loose::selected_email(s) == s.filter.visible[0] && ++down_tries < 5) {
          wait = 3;  // the press was not seen: press again
          break;
        }
        if (wait == 8) {
          down_moved = s.filter.visible.size() > 1 && loose::selected_email(s) == s.filter.visible[1];
          s.raw_source_mode = true;
          step = Step::Source;
          wait = 0;
        }
        break;
      case Step::Source:
        if (!s.source_view) break;
        if (++wait == 3) {
          source_seen = !s.source_view->text.empty();
          host.save_screenshot(shots / "loose-raw-source.png");
        }
        if (wait == 5) {
          s.raw_source_mode = false;
          app.open_evidence(single);
          step = Step::Single;
          wait = 0;
        }
        break;
      case Step::Single:
        if (s.single && ++wait == 3) {
          single_seen = true;
          host.save_screenshot(shots / "loose-single-message.png");
          step = Step::SingleShown;
          wait = 0;
        }
        break;
      case Step::SingleShown:
        if (++wait == 1) {
          single_kind_ok = app.state().evidence_kind == shell::EvidenceKind::LooseMessage;
          // Other evidence takes the window: the loose source goes.
          app.state().evidence_kind = shell::EvidenceKind::PstStore;
        }
        if (wait == 3) {
          source_dropped = !s.single && !s.folder;
          step = Step::End;
        }
        break;
      case Step::End:
        dialogs_asked = dialogs->asked().size();
        return false;
    }
    return true;
  };
  halvoren::testing::decline_local_ai_offer();
  EXPECT_EQ(main::program_main(hooks), 0);
  EXPECT_EQ(step, Step::End);
  EXPECT_EQ(dialogs_asked, 1u);
  EXPECT_TRUE(scan_how_seen);
  EXPECT_TRUE(recursive_chosen);
  EXPECT_EQ(total, emls.size() + msgs.size());
  EXPECT_GE(visible, msgs.size());
  EXPECT_LT(visible, total);
  EXPECT_NE(status_after_scan.find("manifest SHA-256"), std::string::npos) << status_after_scan;
  EXPECT_TRUE(summary_seen);
  EXPECT_TRUE(down_moved);
  EXPECT_TRUE(source_seen);
  EXPECT_TRUE(single_seen);
  EXPECT_TRUE(single_kind_ok);
  EXPECT_TRUE(source_dropped);
  for (const auto& sn : snaps) sn.expect_unchanged();
  single_snap.expect_unchanged();
  for (const char* f : {"loose-scan-how.png", "loose-folder-list.png", "loose-folder-filtered.png",
                        "loose-message-summary.png", "loose-raw-source.png", "loose-single-message.png"})
    EXPECT_TRUE(fs::exists(shots / f)) << f;
  shell::trail_reset_for_tests();
}

// A .msg built here whose only body is compressed RTF, opened from the
// window: the summary draws the RTF rendered to text under its kind.
TEST(LooseViewsGui, MsgWithOnlyAnRtfBodyDrawsTheRenderedBody) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  WindowEnv env;
  namespace ts = halvoren::loose::test_support;
  const std::string rtf = "{\\rtf1\\ansi Hello from the RTF body\\par second line}";
  const auto blob =
      bodies::wrap_uncompressed_rtf(std::span(reinterpret_cast<const std::uint8_t*>(rtf.data()), rtf.size()));
  ts::MsgSpec spec;
  spec.root.unicode(0x0037, "RTF only");
  spec.root.binary(0x1009, std::string(blob.begin(), blob.end()));
  const fs::path path = env.dir() / "rtf-only.msg";
  {
    const auto bytes = ts::build_msg(spec);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }
  auto snap = halvoren::testing::EvidenceSnapshot::take(path);
  const fs::path shot = halvoren::testing::artifacts_dir() / "loose-msg-rtf-body.png";
  std::string text, kind;
  int wait = 0;
  bool saved = false;
  EXPECT_EQ(run_on_opened(path,
                          [&](ui::GuiHost& host, main::HalvorenApp& app) {
                            if (const auto* body = loose::shown_body(app.context().loose())) {
                              text = body->text;
                              kind = body->kind;
                              ++wait;
                              if (wait == 3) saved = host.save_screenshot(shot);
                              if (wait == 6) return false;  // the shot is written as the frame renders
                            }
                            return true;
                          }),
            0);
  EXPECT_EQ(text, "Hello from the RTF body\nsecond line");
  EXPECT_EQ(kind, "RTF (rendered to text)");
  EXPECT_TRUE(saved);
  EXPECT_TRUE(fs::exists(shot));
  snap.expect_unchanged();
}

// An EML whose From header lists two mailboxes, opened in the window: the
// summary's From row shows both (Python's email reads the same two:
// email.utils.getaddresses of the header gives Ann and Bob).
TEST(LooseViewsGui, EveryFromMailboxIsShown) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  WindowEnv env;
  const fs::path path = env.dir() / "two-senders.eml";
  std::ofstream(path, std::ios::binary) << "From: Ann Example <ann@example.com>, Bob Example <bob@example.com>\r\n"
                                           "To: carol@example.com\r\nSubject: two senders\r\n"
                                           "Date: Tue, 02 Jan 2024 10:00:00 +0000\r\n\r\nbody\r\n";
  auto snap = halvoren::testing::EvidenceSnapshot::take(path);
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  std::string from_row;
  int shown = 0;
  EXPECT_EQ(run_on_opened(path,
                          [&](ui::GuiHost& host, main::HalvorenApp&) {
                            for (const auto& it : items)
                              if (it.id.starts_with("loose_summary_value:From=")) from_row = it.id.substr(25);
                            items.clear();
                            // The shot is written as a frame renders: a few more frames after it.
                            if (!from_row.empty() && ++shown == 2)
                              host.save_screenshot(halvoren::testing::artifacts_dir() / "loose-two-senders.png");
                            return shown < 5;
                          }),
            0);
  ui::set_item_record(nullptr);
  EXPECT_EQ(from_row, "Ann Example <ann@example.com>, Bob Example <bob@example.com>");
  snap.expect_unchanged();
}
