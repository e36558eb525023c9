// The PST side in the real window under Xvfb: a small store written by the
// PST writer is chosen through OPEN FILE (a fake file dialog), its folder
// tree is shown, a folder is clicked, its message list read and a message
// with an HTML body, then one with recipients and an attachment, opened in
// the reading pane. Then a real sample store is opened the same way when
// the samples are there. Screenshots go to the test artefacts; the
// evidence files stay untouched.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <iterator>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "pst/writer/fixture.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/features/store/register.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/shell/trail.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using halvoren::testing::ScopedEnv;
using halvoren::testing::TempDir;

namespace {

// Inbox (30 messages, Projects below it with 3), Sent Items (2).
fs::path write_fixture(const fs::path& dir) {
  writer::FixtureStore store;
  store.display_name("Examiner test store");
  const auto inbox = store.folder("Inbox");
  const auto projects = store.folder("Projects", inbox);
  const auto sent = store.folder("Sent Items");
  const std::uint64_t base = 133000000000000000ull;  // a FILETIME in 2022
  for (int i = 0; i < 30; ++i) {
    writer::MessageSpec m;
    m.subject = fmt::format("Quarterly report {:02}", i);
    m.sender_name = i % 2 ? "Alice Example" : "Bob Sample";
    m.sender_email = i % 2 ? "alice@example.com" : "bob@example.org";
    m.display_to = "Carol Target";
    m.body_text = fmt::format("Plain body of message {}.\nSecond line.", i);
    m.recipients = {{"Carol Target", "carol@example.net", 1}, {"Dan Copy", "dan@example.net", 2}};
    m.delivery_time = base + static_cast<std::uint64_t>(i) * 36000000000ull;
    if (i == 7) {
      m.subject = "HTML newsletter";
      const std::string html =
          "<html><body><h1>Newsletter</h1><p>This body is <b>HTML</b> with a "
          "<a href=\"https://example.com/\">link</a>.</p><ul><li>one</li><li>two</li></ul></body></html>";
      m.body_html = writer::Bytes(html.begin(), html.end());
    }
    if (i == 12) {
      m.subject = "Contract with attachment";
      const std::string data = "Attachment text content\n";
      m.attachments = {{"contract.txt", writer::Bytes(data.begin(), data.end())}};
    }
    store.message(inbox, m);
  }
  for (int i = 0; i < 3; ++i)
    store.message(projects, {.subject = fmt::format("Project note {}", i), .sender_name = "Eve",
                             .sender_email = "eve@example.com", .body_text = "Note."});
  for (int i = 0; i < 2; ++i)
    store.message(sent, {.subject = fmt::format("Sent {}", i), .sender_name = "Examiner",
                         .sender_email = "me@example.com", .body_text = "Sent body."});
  const fs::path p = dir / "evidence.pst";
  store.save(p);
  return p;
}

}  // namespace

TEST(StoreViewsGui, OpenStoreFolderAndMessage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const fs::path pst = write_fixture(env.dir());
  auto snap = halvoren::testing::EvidenceSnapshot::take(pst);

  std::optional<fs::path> sample;
  if (auto samples = halvoren::testing::samples_dir()) {
    const fs::path s = *samples / "pst" / "aspose" / "Outlook-1.2MB.pst";
    if (fs::exists(s)) sample = s;
  }
  std::optional<halvoren::testing::EvidenceSnapshot> sample_snap;
  if (sample) sample_snap = halvoren::testing::EvidenceSnapshot::take(*sample);
  // A file named .pst that is not one: opened after the sample, it must
  // give an error on the start page, not a crash or an empty store.
  std::optional<fs::path> damaged;
  if (sample && fs::exists(sample->parent_path() / "not-a-pst" / "Outlook1.pst"))
    damaged = sample->parent_path() / "not-a-pst" / "Outlook1.pst";
  std::optional<halvoren::testing::EvidenceSnapshot> damaged_snap;
  if (damaged) damaged_snap = halvoren::testing::EvidenceSnapshot::take(*damaged);

  const fs::path shots = halvoren::testing::artifacts_dir();
  std::size_t row_count = 0;
  std::vector<std::string> folder_names;
  bool key_moved = false;
  // The quick filter: rows shown for the typed text, and the text kept
  // when Escape leaves the box.
  std::size_t filtered_rows = 0, filtered_spots = 0;
  std::string filter_after_escape;
  std::string detached_title, want_title = "(no window)";
  bool recovered_drawn = false, folded_hides = false, unfolded_shows = false, paged = false, recovered_view = false,
       back_to_tree = false, ended = false;
  std::size_t children_after_attach = 99;
  int damaged_state = -1;
  std::string damaged_error;
  std::optional<std::string> fixture_key;  // the fixture's SHA-256, the name of its custody log
  bool html_seen = false, attach_seen = false, recipients_seen = false, sample_seen = false;
  std::string status;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "store-views-stuck";
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    browser::OpenEvidence& ev = app.context().store();
    store_views::StoreReader& rd = app.registry().find<store_views::StoreFeature>()->reader;
    d.open_file(pst);
    d.wait_store_open();
    std::size_t inbox = 0;
    for (std::size_t i = 0; i < ev.folders.size(); ++i) {
      folder_names.push_back(ev.folders[i].name);
      if (ev.folders[i].name == "Inbox") inbox = i;
    }
    d.pick_folder("Inbox");
    d.wait_until("the Inbox's 30 rows were not read", [&] { return ev.view.message_rows.size() == 30; });
    d.frames(2);
    d.screenshot("store-folder-list");
    row_count = ev.view.message_rows.size();
    status = app.state().status_text;

    // The tree holds the keys after the folder click: Left folds the Inbox
    // (Projects leaves the tree), Right unfolds it again.
    auto projects_drawn = [&] {
      for (const auto& sp : rd.folder_spots)
        if (ev.folders[sp.index].name == "Projects") return true;
      return false;
    };
    d.key(SDL_SCANCODE_LEFT);
    d.frames(5);
    folded_hides = !projects_drawn() && !ev.expanded_folders.count(inbox);
    d.key(SDL_SCANCODE_RIGHT);
    d.frames(5);
    unfolded_shows = projects_drawn() && ev.view.selected_folder == inbox;

    // The HTML message in the formatted (sanitised HTML) view of its body.
    fixture_key = ev.source_sha256;
    d.open_message("HTML newsletter");
    d.wait_until("the HTML message's hash was not known", [&] { return !rd.viewer.hash_pending(); });
    rd.pane.view = reading_pane::BodyView::Formatted;
    d.frames(2);
    d.screenshot("store-reading-html");
    html_seen = rd.viewer.message()->subject == "HTML newsletter" && !rd.viewer.message()->html_body.empty();

    // The message with recipients and an attachment, and its attachment table.
    d.open_message("Contract with attachment");
    d.wait_until("the attachment message's hash was not known", [&] { return !rd.viewer.hash_pending(); });
    d.frames(2);
    d.screenshot("store-reading-attachment");
    rd.pane.tab = reading_pane::MessageTab::Attachments;
    d.frames(2);
    d.screenshot("store-reading-attachments-tab");
    {
      const auto* m = rd.viewer.message();
      attach_seen = m->attachments.size() == 1 && m->attachments[0].display_name == "contract.txt" &&
                    m->attachments[0].size == 24;
      recipients_seen =
          m->to.find("carol@example.net") != std::string::npos && m->cc.find("Dan Copy") != std::string::npos;
    }
    rd.pane.tab = reading_pane::MessageTab::Message;

    // The cursor key moves to the next row, which opens in the pane.
    const std::size_t next = *store_views::testing::row_of(app, "Contract with attachment");
    auto next_shown = [&] { return rd.viewer.message() && rd.viewer.message()->subject == "Quarterly report 11"; };
    for (int tries = 0; !next_shown(); ++tries) {
      if (tries == 40) d.stop("Down did not open the next row");
      if (rd.shown_node == ev.view.message_rows[next].node_id) d.key(SDL_SCANCODE_DOWN);
      d.wait_for(next_shown, 36);
    }
    key_moved = ev.view.selected_message == next + 1;

    // A page down from "Quarterly report 11" passes the list's end (30
    // rows, more than a page in view) and stops on the last row.
    d.key(SDL_SCANCODE_PAGEDOWN);
    d.wait_until("Page Down did not open the last row", [&] {
      return rd.viewer.message() && ev.view.selected_message == 29u &&
             rd.viewer.message()->subject == ev.view.message_rows[29].subject;
    }, 600);
    d.frames(4);
    d.screenshot("store-paged");
    paged = true;

    // "/" puts the keyboard into the filter box; the text typed there
    // narrows the list to the subjects holding it, in any letter case.
    d.key(SDL_SCANCODE_SLASH);
    d.frames(5);
    d.type("QUARTERLY REPORT 1");
    d.frames(4);
    d.wait_until("the list was not filtered",
                 [&] { return rd.filter_text == "QUARTERLY REPORT 1" && rd.shown.filtered; }, 600);
    d.frames(2);
    d.screenshot("store-filtered");
    filtered_rows = rd.shown.positions.size();
    filtered_spots = rd.message_spots.size();
    d.key(SDL_SCANCODE_ESCAPE);
    d.frames(3);
    filter_after_escape = rd.filter_text;
    rd.filter_text.clear();

    // The pane's Detach: a window of its own titled with the subject; the
    // main window keeps a strip; re-attaching closes the window.
    rd.pane.detached = true;
    d.frames(4);
    want_title = "Halvoren · Message preview · " + rd.viewer.message()->subject;
    for (SDL_Window* w : d.host().child_windows())
      if (std::string(SDL_GetWindowTitle(w)) == want_title) detached_title = want_title;
    d.screenshot("store-detached-strip");
    d.screenshot("store-detached-window", "message_preview");
    rd.pane.detached = false;
    d.frames(4);
    children_after_attach = d.host().child_windows().size();

    // Deleted-item recovery is in the program: the entry is drawn; a click
    // shows no folder and no message and opens the Data Recovery window
    // (the entry then reads VIEWING RECOVERED ITEMS), and a folder click
    // returns to the tree and closes it.
    d.frames(3);
    recovered_drawn = ev.follow_ups.recovery && !(rd.recovered_entry.x == 0 && rd.recovered_entry.y == 0);
    d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
      if (rd.recovered_entry.x == 0 && rd.recovered_entry.y == 0) return std::nullopt;
      return ImVec2(rd.recovered_entry.x, rd.recovered_entry.y);
    }, "the recovered-items entry did not open Data Recovery", [&] { return ev.recovery_window_open; }, 600, 90);
    d.frames(2);
    d.screenshot("store-recovered-entry");
    recovered_view = !ev.view.selected_folder && !ev.view.selected_message && !ev.recovery_requested &&
                     !rd.viewer.message() && d.window_titled("Halvoren · Data Recovery");
    d.pick_folder("Inbox");
    d.wait_until("Data Recovery stayed open", [&] { return !ev.recovery_window_open; });
    back_to_tree = ev.view.selected_folder == inbox;

    // The same view in the light theme, for the artefacts.
    app.state().theme = shell::ThemeChoice::Light;
    d.frames(5);
    d.screenshot("store-light");
    app.state().theme = shell::ThemeChoice::Dark;
    d.frame();

    if (sample) {
      d.open_file(*sample);
      d.wait_until("the sample did not open", [&] { return ev.path == *sample; }, 1200);
      d.wait_store_open();
      // The Inbox when it holds messages, else the first folder that does.
      std::optional<std::size_t> pick;
      d.wait_until("no folder of the sample holds messages", [&] {
        for (const auto& s : rd.folder_spots) {
          if (ev.folders[s.index].message_count.value_or(0) == 0) continue;
          if (!pick || ev.folders[s.index].name == "Inbox") pick = s.index;
        }
        return pick.has_value();
      }, 300);
      d.pick_folder(ev.folders[*pick].name);
      d.wait_until("the sample's folder listed no rows", [&] { return !ev.view.message_rows.empty(); });
      d.open_message(ev.view.message_rows[0].subject);
      d.wait_until("the sample message's hash was not known", [&] { return !rd.viewer.hash_pending(); });
      d.frames(2);
      d.screenshot("store-sample");
      sample_seen = true;
    }
    if (damaged) {
      d.open_file(*damaged);
      d.wait_until("the damaged file was not taken", [&] { return ev.path == *damaged; }, 1200);
      d.frames(2);
      d.screenshot("store-damaged");
      d.frame();
      damaged_state = static_cast<int>(ev.state);
      damaged_error = app.state().error_text + " | " + app.state().status_text.text();
    }
    ended = true;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(ended);
  // The writer adds Deleted Items to every store.
  EXPECT_EQ(folder_names, (std::vector<std::string>{"Deleted Items", "Inbox", "Projects", "Sent Items"}));
  EXPECT_EQ(row_count, 30u);
  EXPECT_NE(status.find("30"), std::string::npos) << status;
  EXPECT_TRUE(html_seen);
  EXPECT_TRUE(attach_seen);
  EXPECT_TRUE(recipients_seen);
  EXPECT_TRUE(key_moved);
  EXPECT_TRUE(folded_hides);
  EXPECT_TRUE(unfolded_shows);
  EXPECT_TRUE(paged);
  EXPECT_TRUE(recovered_drawn);
  EXPECT_TRUE(recovered_view);
  EXPECT_TRUE(back_to_tree);
  // "Quarterly report 1" matches 10..19 but 12, which was renamed.
  EXPECT_EQ(filtered_rows, 9u);
  EXPECT_EQ(filtered_spots, 9u);
  EXPECT_EQ(filter_after_escape, "QUARTERLY REPORT 1");
  EXPECT_EQ(detached_title, want_title);
  EXPECT_EQ(children_after_attach, 0u);
  if (sample) {
    EXPECT_TRUE(sample_seen);
  }
  if (damaged) {
    EXPECT_NE(damaged_state, static_cast<int>(browser::PstOpenState::StoreOpen)) << damaged_error;
    std::cout << "damaged store: state " << damaged_state << ": " << damaged_error << "\n";
    damaged_snap->expect_unchanged();
  }
  snap.expect_unchanged();
  if (sample_snap) sample_snap->expect_unchanged();
  // The folder and message views are in the fixture's own custody log,
  // which was sealed when the sample took its place or at exit.
  ASSERT_TRUE(fixture_key);
  std::string log_text;
  for (const auto& seg : integrity::custody_segment_paths(*fixture_key)) {
    std::ifstream in(seg, std::ios::binary);
    log_text += std::string(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(integrity::verify_custody_segment(seg).kind, integrity::SegmentVerdict::Kind::Verified) << seg;
  }
  EXPECT_NE(log_text.find("\tVIEW_FOLDER\t"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("\tHTML newsletter\tnode_id="), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("\tContract with attachment\tnode_id="), std::string::npos) << log_text;
  for (const char* f : {"store-folder-list.png", "store-reading-html.png", "store-reading-attachment.png"})
    EXPECT_TRUE(fs::exists(shots / f)) << f;
}
