// The loose-message side in the real window under Xvfb: a folder of sample
// messages is chosen, scanned on a worker, filtered and one message viewed
// (summary and raw source); then one .eml opened as the evidence.
// Screenshots go to the test artefacts. The evidence files stay untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <SDL2/SDL.h>

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "src/bodies/compressed_rtf.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/loose/tests/msg_builder.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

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

// The program run with `path` opened (OPEN FILE) and `steps` after it.
int run_on_opened(const fs::path& path, const std::function<void(halvoren::testing::WindowDriver&)>& steps) {
  halvoren::testing::WindowDriver d;
  d.frame_sleep_ms = 5;
  return d.run([&] {
    d.open_file(path);
    steps(d);
  }, 2000);
}

}  // namespace

TEST(LooseViewsGui, OpenFolderFilterViewAndSingleMessage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  store_views::testing::WindowTestEnv env;

  const fs::path folder = env.dir() / "evidence";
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
  std::size_t dialogs_asked = 0;
  std::size_t total = 0, visible = 0;
  bool scan_how_seen = false, summary_seen = false, source_seen = false, single_seen = false;
  std::string status_after_scan;
  bool recursive_chosen = false;
  bool single_kind_ok = false, source_dropped = false, down_moved = false;
  bool all_done = false;
  halvoren::testing::WindowDriver d;
  d.frame_sleep_ms = 5;
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    loose::LooseSession& s = app.context().loose();
    // OPEN FOLDER through its shortcut; the dialog answers the folder, and
    // the program asks how to scan it.
    d.open_folder(folder);
    d.wait_until("the program did not ask how to scan the folder", [&] { return s.pending_email_folder.has_value(); });
    d.frames(2);
    d.screenshot("loose-scan-how", "scan_folder_modal");
    d.frame();
    scan_how_seen = s.pending_email_folder.has_value() && d.host().child_windows().size() == 1;
    // "Recursive (all subfolders)" clicked; the scan runs to its end.
    d.wait_loose_read(3000);
    recursive_chosen = s.folder->recursive;
    d.frames(2);
    total = s.rows.size();
    status_after_scan = app.state().status_text;
    d.screenshot("loose-folder-list");
    d.frame();
    s.filter.filter_text = "msg";
    d.frames(2);
    visible = s.filter.visible.size();
    d.screenshot("loose-folder-filtered");
    d.frame();
    if (!s.filter.visible.empty()) loose::select_email(s, s.filter.visible.front());
    d.wait_until("the message was not opened", [&] { return s.opened && s.opened->message; });
    d.frames(2);
    summary_seen = true;
    d.screenshot("loose-message-summary");
    // Down moves to the next shown row (the list holds the keys); pressed
    // again while the selection did not move, at most five times.
    for (int tries = 0; tries < 5 && loose::selected_email(s) == s.filter.visible[0]; ++tries) {
      // Without a window manager focus moves only when asked; wait for it.
      d.wait_until("the main window did not take the keyboard", [&] {
        bool focused = false;
        d.on_program_thread([&] {
          focused = SDL_GetKeyboardFocus() == d.main_window();
          if (!focused) SDL_SetWindowInputFocus(d.main_window());
        });
        return focused;
      });
      d.key(SDL_SCANCODE_DOWN);
      d.frame();
    }
    down_moved = s.filter.visible.size() > 1 && loose::selected_email(s) == s.filter.visible[1];
    s.raw_source_mode = true;
    d.wait_until("the raw source was not shown", [&] { return s.source_view.has_value(); });
    d.frames(2);
    source_seen = !s.source_view->text.empty();
    d.screenshot("loose-raw-source");
    d.frame();
    s.raw_source_mode = false;
    // One .eml opened as the evidence (OPEN FILE).
    dialogs_asked = d.dialogs().asked().size();
    d.open_file(single);
    d.wait_until("the single message was not opened", [&] { return s.single.has_value(); });
    d.frames(2);
    single_seen = true;
    d.screenshot("loose-single-message");
    single_kind_ok = app.state().evidence_kind == shell::EvidenceKind::LooseMessage;
    // Other evidence takes the window: the loose source goes.
    app.state().evidence_kind = shell::EvidenceKind::PstStore;
    d.frames(2);
    source_dropped = !s.single && !s.folder;
    all_done = true;
  }, 3000);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(all_done);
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
}

// A .msg built here whose only body is compressed RTF, opened from the
// window: the summary draws the RTF rendered to text under its kind.
TEST(LooseViewsGui, MsgWithOnlyAnRtfBodyDrawsTheRenderedBody) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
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
  bool saved = false;
  EXPECT_EQ(run_on_opened(path,
                          [&](halvoren::testing::WindowDriver& d) {
                            const loose::LooseSession& s = d.app().context().loose();
                            d.wait_until("the body was not shown", [&] { return loose::shown_body(s) != nullptr; });
                            d.frames(2);
                            text = loose::shown_body(s)->text;
                            kind = loose::shown_body(s)->kind;
                            // The shot is written as the next frame renders.
                            d.on_program_thread([&] { saved = d.host().save_screenshot(shot); });
                            d.frame();
                            d.frames(2);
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
  store_views::testing::WindowTestEnv env;
  const fs::path path = env.dir() / "two-senders.eml";
  std::ofstream(path, std::ios::binary) << "From: Ann Example <ann@example.com>, Bob Example <bob@example.com>\r\n"
                                           "To: carol@example.com\r\nSubject: two senders\r\n"
                                           "Date: Tue, 02 Jan 2024 10:00:00 +0000\r\n\r\nbody\r\n";
  auto snap = halvoren::testing::EvidenceSnapshot::take(path);
  std::string from_row;
  EXPECT_EQ(run_on_opened(path,
                          [&](halvoren::testing::WindowDriver& d) {
                            d.wait_until("the From row was not drawn", [&] {
                              const ui::RecordedItem* row = d.item_starting("loose_summary_value:From=");
                              if (row) from_row = row->id.substr(25);
                              return row != nullptr;
                            });
                            d.frame();
                            d.screenshot("loose-two-senders");
                            d.frames(2);
                          }),
            0);
  EXPECT_EQ(from_row, "Ann Example <ann@example.com>, Bob Example <bob@example.com>");
  snap.expect_unchanged();
}
