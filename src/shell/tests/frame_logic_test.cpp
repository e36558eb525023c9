/*
 * Tests the shell's per-frame decisions on a plain AppState, without opening a window. Most calls
 * change that state in place, so a test runs them in sequence and each step starts from what the
 * last one left. Effects outside the state are kept in hand: crash logs live in a temporary folder
 * reached through LOCALAPPDATA, and opening or revealing a path goes through callables the test
 * passes in.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "lib/platform/channel.hpp"
#include "lib/testing/testing.hpp"
#include "src/shell/crash_folder.hpp"
#include "src/shell/frame_logic.hpp"

using namespace halvoren::shell;
using halvoren::testing::ScopedEnv;
using halvoren::testing::TempDir;
using namespace std::chrono_literals;

// The shell's own rows: with the crash window and the Export Complete
// notice open, one Escape drops the notice (row 8), the next dismisses the
// crash window (row 14), the third closes nothing.
TEST(Escape, ShellRowsCloseOneThingAtATimeInTheirOrder) {
  FeatureRegistry r;
  register_shell_escape_rows(r);
  AppState s;
  // Phase and window flag are set by hand, so this test needs no crash log on disk.
  s.crash_window.phase = CrashWindowState::Phase::Open;
  s.windows.crash_report = true;
  show_export_notice(s, {"t", "m", "/out/dir", false});
  // Both rows answer with the same feature name, so only the state checks tell which one closed.
  EXPECT_EQ(r.escape(s), "shell");
  EXPECT_FALSE(s.export_notice.has_value());
  EXPECT_EQ(s.crash_window.phase, CrashWindowState::Phase::Open);
  EXPECT_EQ(r.escape(s), "shell");
  EXPECT_EQ(s.crash_window.phase, CrashWindowState::Phase::Closed);
  EXPECT_EQ(r.escape(s), "");
}

TEST(Escape, NewestCrashLogIsOfferedAndDismissedThenTheNextOne) {
  TempDir tmp;
  // Must be set before crash_logs_dir() is called, since the folder is found through this
  // variable.
  ScopedEnv env("LOCALAPPDATA", tmp.path().string());
  auto dir = crash_logs_dir();
  std::filesystem::create_directories(dir);
  auto now = std::filesystem::file_time_type::clock::now();
  const char* names[] = {"crash-1.log", "crash-2.log", "crash-3.log", "old.log.dismissed", "crash-9.LOG"};
  int age = 10;
  for (const char* n : names) {
    // The unnamed stream closes at the end of the statement, so its write is finished before the
    // next line sets the file's time.
    std::ofstream(dir / n) << "log " << n;
    std::filesystem::last_write_time(dir / n, now - std::chrono::hours(age--));
  }
  // The loop left crash-3.log 8 hours old, the newest of the plain .log files. Making these two
  // newer still shows that a dismissed log and an upper-case extension are skipped, whatever their
  // age.
  std::filesystem::last_write_time(dir / "crash-9.LOG", now);
  std::filesystem::last_write_time(dir / "old.log.dismissed", now);
  AppState s;
  open_crash_window(s);
  EXPECT_EQ(s.crash_window.log_path.filename(), "crash-3.log");
  EXPECT_EQ(s.crash_window.log_text, "log crash-3.log");
  FeatureRegistry rows;
  register_shell_escape_rows(rows);
  EXPECT_EQ(rows.escape(s), "shell");
  EXPECT_TRUE(std::filesystem::exists(dir / "crash-3.log.dismissed"));
  // The dismissal is recorded in the file's name, so even a fresh state passes over crash-3.log
  // and offers the next newest.
  AppState next;
  open_crash_window(next);
  EXPECT_EQ(next.crash_window.log_path.filename(), "crash-2.log");
  // A log that is not UTF-8 is shown as unreadable.
  std::ofstream(dir / "crash-4.log") << "\xff\xfe bad";
  // crash-4.log keeps its time of writing, which makes it newer than the back-dated logs.
  AppState third;
  open_crash_window(third);
  EXPECT_EQ(third.crash_window.log_text, "(could not re-read log)");
  // No folder: nothing opens.
  ScopedEnv nowhere("LOCALAPPDATA", (tmp.path() / "missing").string());
  AppState none;
  open_crash_window(none);
  EXPECT_EQ(none.crash_window.phase, CrashWindowState::Phase::Closed);
}

TEST(ZoomKeys, StepsWithinBoundsAndAlwaysSayTheScale) {
  AppState s;
  FrameKeys k;
  k.zoom_out = true;
  // Already at the lower bound: no new factor is returned, yet the status line still reports the
  // scale.
  s.zoom_factor = 0.7f;
  EXPECT_FALSE(handle_focus_and_zoom_keys(s, k).has_value());
  EXPECT_EQ(s.status_text, "Interface scale 70%  ·  Ctrl+0 resets");
  k = {};
  k.zoom_in = true;
  s.zoom_factor = 2.45f;
  EXPECT_FLOAT_EQ(handle_focus_and_zoom_keys(s, k).value(), 2.5f);
  k.zoom_reset = true;  // reset wins over plus
  EXPECT_FLOAT_EQ(handle_focus_and_zoom_keys(s, k).value(), 1.0f);
  k = {};
  k.zoom_in = true;
  k.text_input_wanted = true;
  EXPECT_FALSE(handle_focus_and_zoom_keys(s, k).has_value());
  float z = 1.0f;
  // Thirty steps are more than the range needs, so both loops run into the bound and stay exactly
  // on it.
  for (int i = 0; i < 30; ++i) z = stepped_zoom(z, false, true, false);
  EXPECT_FLOAT_EQ(z, 2.5f);
  for (int i = 0; i < 30; ++i) z = stepped_zoom(z, false, false, true);
  EXPECT_FLOAT_EQ(z, 0.7f);
}

TEST(PaneKeys, F6CyclesAndF1ToggleRespectsTextFields) {
  AppState s;
  s.evidence_kind = EvidenceKind::LooseFolder;
  FrameKeys k;
  k.f6 = true;
  handle_focus_and_zoom_keys(s, k);
  EXPECT_EQ(s.focused_pane, 2);
  // The keys describe one frame, so passing the same struct again counts as a second press.
  handle_focus_and_zoom_keys(s, k);
  EXPECT_EQ(s.focused_pane, 1);
  EXPECT_EQ(s.status_text, "Keyboard: MESSAGES · arrows move, F6 for the next pane, F1 for every shortcut");
  s.evidence_kind = EvidenceKind::PstStore;
  s.focused_pane = 2;
  // From pane 2 the next pane depends on the evidence: 1 for a loose folder, 0 for a store.
  handle_focus_and_zoom_keys(s, k);
  EXPECT_EQ(s.focused_pane, 0);
  k = {};
  k.f1 = true;
  k.text_input_wanted = true;
  handle_focus_and_zoom_keys(s, k);
  EXPECT_FALSE(s.keyboard_window_open);
  k.text_input_wanted = false;
  handle_focus_and_zoom_keys(s, k);
  EXPECT_TRUE(s.keyboard_window_open);
}

TEST(Channels, FrameDrainsAWorkerWithoutBlockingAndDropsAClosedChannel) {
  auto [tx, rx] = halvoren::platform::make_channel<int>();
  std::atomic<bool> go{false};
  // The worker owns the only sender, so the channel closes when the thread ends. Waiting for go
  // keeps it open while the first 100 values are drained.
  std::thread worker([tx = std::move(tx), &go]() mutable {
    for (int i = 0; i < 100; ++i) tx.send(i);
    while (!go.load()) std::this_thread::yield();
    tx.send(100);
  });
  std::vector<int> seen;
  // The frame takes what is there and goes on while the worker still runs.
  while (seen.size() < 100) {
    EXPECT_TRUE(drain_channel(rx, [&](int v) { seen.push_back(v); }));
  }
  go = true;
  // Joining first means value 100 has been sent and the sender is gone, so a single drain both
  // delivers it and reports the channel closed.
  worker.join();
  EXPECT_FALSE(drain_channel(rx, [&](int v) { seen.push_back(v); }));
  ASSERT_EQ(seen.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(Layout, SubfolderList) {
  auto list = build_subfolder_list({"a/b/c/m.eml", "a/m.eml", "top.eml", "z/q.msg"});
  std::vector<SubfolderEntry> want = {
      {"a", 0, "a", 2}, {"a/b", 1, "b", 1}, {"a/b/c", 2, "c", 1}, {"z", 0, "z", 1}};
  EXPECT_EQ(list, want);
  EXPECT_TRUE(build_subfolder_list({"x.eml", "y.msg"}).empty());
  AppState f;
  f.loose_selected_dir = "a/b";
  rebuild_subfolders_if_needed(f, {"a/b/m.eml"});
  EXPECT_EQ(f.loose_selected_dir, "a/b");
  // The selected a/b no longer exists, so the selection is cleared rather than moved up to a,
  // which is still there.
  rebuild_subfolders_if_needed(f, {"a/m.eml", "c/n.eml"});
  EXPECT_TRUE(f.loose_selected_dir.empty());
}

TEST(ExportNotice, OpenFolderOpensAndClosesInTheSameFrame) {
  AppState s;
  std::vector<std::string> calls;
  auto open = [&](const std::filesystem::path& p) { calls.push_back("open " + p.string()); };
  auto reveal = [&](const std::filesystem::path& p) { calls.push_back("reveal " + p.string()); };
  show_export_notice(s, {"Export finished", "3 messages", "/out/my export", false});
  show_export_notice(s, {"Report finished", "1 file", "/out/report 1.pdf", true});  // newer wins
  EXPECT_EQ(s.export_notice->title, "Report finished");
  export_notice_host_step(s, false, false, false, open, reveal);
  EXPECT_TRUE(s.export_notice.has_value());
  // The first flag is the Open folder button. The notice's own flag picks the action: true reveals
  // a file, false opens a directory.
  export_notice_host_step(s, true, false, false, open, reveal);
  EXPECT_FALSE(s.export_notice.has_value());
  EXPECT_FALSE(s.windows.export_complete);
  EXPECT_EQ(calls, (std::vector<std::string>{"reveal /out/report 1.pdf"}));
  show_export_notice(s, {"t", "m", "/out/dir", false});
  export_notice_host_step(s, true, false, false, open, reveal);
  EXPECT_EQ(calls.back(), "open /out/dir");
  show_export_notice(s, {"t", "m", "/out/dir", false});
  FeatureRegistry rows;
  register_shell_escape_rows(rows);
  EXPECT_EQ(rows.escape(s), "shell");
  EXPECT_FALSE(s.export_notice.has_value());
}


// Each job's result stays until it is dismissed or a newer result of the
// same tool replaces it; no notice outlives its evidence.
TEST(ExportNotice, AnotherToolsResultWaitsAndNoneOutlivesItsEvidence) {
  // The last two fields are the tool and the evidence generation. A notice from the tool already
  // shown replaces it, while one from another tool waits, with at most one waiting per tool.
  AppState s;
  auto noop = [](const std::filesystem::path&) {};
  show_export_notice(s, {"Exported 5 message(s)", "mbox", "/out/a.mbox", true, "export", 7});
  show_export_notice(s, {"Extracted 3 attachment(s)", "dir", "/out/a.mbox.attachments", false, "extraction", 7});
  ASSERT_TRUE(s.export_notice);
  EXPECT_EQ(s.export_notice->title, "Exported 5 message(s)");
  show_export_notice(s, {"Extracted 4 attachment(s)", "dir", "/out/b", false, "extraction", 7});  // replaces the waiting one
  ASSERT_EQ(s.waiting_notices.size(), 1u);
  // Done removes the shown notice and brings up the waiting one in the same call, so the window
  // flag stays set.
  export_notice_host_step(s, false, true, false, noop, noop);  // Done
  ASSERT_TRUE(s.export_notice);
  EXPECT_EQ(s.export_notice->title, "Extracted 4 attachment(s)");
  EXPECT_TRUE(s.windows.export_complete);
  show_export_notice(s, {"Extracted 6 attachment(s)", "dir", "/out/c", false, "extraction", 7});  // the same tool: replaced
  EXPECT_EQ(s.export_notice->title, "Extracted 6 attachment(s)");
  EXPECT_TRUE(s.waiting_notices.empty());
  // The evidence changes: its notices go, shown and waiting.
  show_export_notice(s, {"Exported 1 message(s)", "eml", "/out/e", false, "export", 7});
  // Generation 7 is still the open evidence, so nothing goes; with 8, both the shown notice and
  // the waiting one are dropped.
  drop_notices_of_other_evidence(s, 7);
  EXPECT_TRUE(s.export_notice);
  drop_notices_of_other_evidence(s, 8);
  EXPECT_FALSE(s.export_notice);
  EXPECT_TRUE(s.waiting_notices.empty());
  EXPECT_FALSE(s.windows.export_complete);
}
