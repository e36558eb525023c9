// The PST side in the real window under Xvfb: a small store written by the
// PST writer is chosen through OPEN FILE (a fake file dialog), its folder
// tree is shown, a folder is clicked, its message list read and a message
// with an HTML body, then one with recipients and an attachment, opened in
// the reading pane. Then a real sample store is opened the same way when
// the samples are there. Screenshots go to the test artefacts; the
// evidence files stay untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <SDL2/SDL.h>
#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <iterator>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/features/store/register.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/shell/trail.hpp"
#include "src/main/tests/window_env.hpp"
#include "lib/ui/tests/sdl_input.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using halvoren::testing::ScopedEnv;
using halvoren::testing::TempDir;
using halvoren::ui::testing::mouse_button;
using halvoren::ui::testing::press_key;
using halvoren::ui::testing::type_text;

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

void press_open_file(ui::GuiHost& host, bool down) { ui::testing::press_ctrl_o(host, down); }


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
  auto owned_dialogs = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned_dialogs.get();
  dialogs->push_answer(pst);
  if (sample) dialogs->push_answer(*sample);
  if (damaged) dialogs->push_answer(*damaged);

  enum class Step { Open, Opened, ClickFolder, Rows, FoldKeys, ClickHtml, HtmlShown, ClickAttach, AttachShown, KeyDown,
                    PageDown, Filter, FilterShown, Detach, Recovered, BackToInbox, Light, OpenSample, SampleOpened, SampleFolder, SampleRows, SampleShown, OpenDamaged, DamagedShown, End };
  Step step = Step::Open;
  Step last_step = step;
  int wait = 0;
  int retry = 0;  // frames spent waiting for a click to take effect
  std::size_t row_count = 0, inbox = 0;
  std::vector<std::string> folder_names;
  bool key_moved = false;
  // The quick filter: rows shown for the typed text, and the text kept
  // when Escape leaves the box.
  std::size_t filtered_rows = 0, filtered_spots = 0;
  std::string filter_after_escape;
  std::string detached_title, want_title = "(no window)";
  bool recovered_drawn = false, folded_hides = false, unfolded_shows = false, paged = false, recovered_view = false, back_to_tree = false;
  std::size_t children_after_attach = 99;
  int damaged_state = -1;
  std::string damaged_error;
  std::optional<std::string> fixture_key;  // the fixture's SHA-256, the name of its custody log
  bool html_seen = false, attach_seen = false, recipients_seen = false, sample_seen = false;
  std::string status;
  // Clicks (index) among the spots of the last frame; false while not drawn.
  using store_views::testing::click_spot;
  using store_views::testing::row_of;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (frame > 8000) return false;
    browser::OpenEvidence& ev = app.context().store();
    store_views::StoreReader& rd = app.registry().find<store_views::StoreFeature>()->reader;
    if (step != last_step) {
      retry = 0;
      last_step = step;
    }
    switch (step) {
      case Step::Open:
        if (owned_dialogs) app.set_file_dialogs(std::move(owned_dialogs));
        if (frame % 60 == 2 && dialogs->asked().empty()) press_open_file(host, true);
        if (frame % 60 == 4) press_open_file(host, false);
        if (ev.state == browser::PstOpenState::StoreOpen) step = Step::Opened;
        if (frame > 1200) return false;
        break;
      case Step::Opened:
        for (std::size_t i = 0; i < ev.folders.size(); ++i) {
          folder_names.push_back(ev.folders[i].name);
          if (ev.folders[i].name == "Inbox") inbox = i;
        }
        step = Step::ClickFolder;
        wait = 0;
        break;
      case Step::ClickFolder:
        if (click_spot(host, rd.folder_spots, inbox, wait)) ++wait;
        if (wait > 3) {
          wait = 0;
          step = Step::Rows;
        }
        break;
      case Step::Rows:
        // A click a busy machine dropped is made again.
        if (ev.view.selected_folder != inbox && ++retry > 90) {
          wait = retry = 0;
          step = Step::ClickFolder;
          break;
        }
        if (ev.view.selected_folder == inbox && !ev.view.loading && ev.view.message_rows.size() == 30) {
          if (++wait == 3) host.save_screenshot(shots / "store-folder-list.png");
          if (wait == 5) {
            row_count = ev.view.message_rows.size();
            status = app.state().status_text;
            wait = 0;
            step = Step::FoldKeys;
          }
        }
        break;
      case Step::FoldKeys: {
        // The tree holds the keys after the folder click: Left folds the
        // Inbox (Projects leaves the tree), Right unfolds it again.
        auto projects_drawn = [&] {
          for (const auto& sp : rd.folder_spots)
            if (ev.folders[sp.index].name == "Projects") return true;
          return false;
        };
        ++wait;
        if (wait == 2) press_key(host, SDL_SCANCODE_LEFT, true);
        if (wait == 4) press_key(host, SDL_SCANCODE_LEFT, false);
        if (wait == 10) {
          folded_hides = !projects_drawn() && !ev.expanded_folders.count(inbox);
          press_key(host, SDL_SCANCODE_RIGHT, true);
        }
        if (wait == 12) press_key(host, SDL_SCANCODE_RIGHT, false);
        if (wait == 18) {
          unfolded_shows = projects_drawn() && ev.view.selected_folder == inbox;
          wait = 0;
          step = Step::ClickHtml;
        }
        break;
      }
      case Step::ClickHtml:
      case Step::ClickAttach: {
        if (!fixture_key) fixture_key = ev.source_sha256;
        const auto r = row_of(app, step == Step::ClickHtml ? "HTML newsletter" : "Contract with attachment");
        if (!r) return false;
        if (click_spot(host, rd.message_spots, *r, wait)) ++wait;
        else if (wait == 0 && frame % 30 == 0) {
          // Not on screen: scroll the list by the wheel until it is.
          SDL_Event e{};
          e.type = SDL_MOUSEWHEEL;
          e.wheel.windowID = SDL_GetWindowID(host.main_window());
          e.wheel.y = -3;
          if (!rd.message_spots.empty())
            SDL_WarpMouseInWindow(host.main_window(), static_cast<int>(rd.message_spots.front().x),
                                  static_cast<int>(rd.message_spots.front().y));
          SDL_PushEvent(&e);
        }
        if (wait > 3) {
          wait = 0;
          step = step == Step::ClickHtml ? Step::HtmlShown : Step::AttachShown;
        }
        break;
      }
      case Step::HtmlShown:
        if (!(rd.viewer.message() && rd.viewer.message()->subject == "HTML newsletter")) {
          if (++retry > 90) {
            wait = retry = 0;
            step = Step::ClickHtml;
          }
          break;
        }
        if (!rd.viewer.hash_pending()) {
          // The formatted (sanitised HTML) view of the body.
          if (++wait == 1) rd.pane.view = reading_pane::BodyView::Formatted;
          if (wait == 3) host.save_screenshot(shots / "store-reading-html.png");
          if (wait == 5) {
            html_seen = rd.viewer.message()->subject == "HTML newsletter" && !rd.viewer.message()->html_body.empty();
            wait = 0;
            step = Step::ClickAttach;
          }
        }
        break;
      case Step::AttachShown:
        if (!(rd.viewer.message() && rd.viewer.message()->subject == "Contract with attachment")) {
          if (++retry > 90) {
            wait = retry = 0;
            step = Step::ClickAttach;
          }
          break;
        }
        if (!rd.viewer.hash_pending()) {
          if (++wait == 3) host.save_screenshot(shots / "store-reading-attachment.png");
          // The attachment table of the same message.
          if (wait == 5) rd.pane.tab = reading_pane::MessageTab::Attachments;
          if (wait == 8) host.save_screenshot(shots / "store-reading-attachments-tab.png");
          if (wait == 10) {
            const auto* m = rd.viewer.message();
            attach_seen = m->attachments.size() == 1 && m->attachments[0].display_name == "contract.txt" &&
                          m->attachments[0].size == 24;
            recipients_seen = m->to.find("carol@example.net") != std::string::npos &&
                              m->cc.find("Dan Copy") != std::string::npos;
            wait = 0;
            rd.pane.tab = reading_pane::MessageTab::Message;
            step = Step::KeyDown;
          }
        }
        break;
      case Step::KeyDown: {
        // The cursor key moves to the next row, which opens in the pane.
        const auto next = row_of(app, "Contract with attachment");
        if (!next) return false;
        ++wait;
        // Keys reach the list only while the window holds the keyboard;
        // another test's window on the same display may have taken it.
        if (SDL_GetKeyboardFocus() != host.main_window()) {
          if (wait % 20 == 1) {
            SDL_RaiseWindow(host.main_window());
            SDL_SetWindowInputFocus(host.main_window());
            if (!rd.message_spots.empty())
              SDL_WarpMouseInWindow(host.main_window(), static_cast<int>(rd.message_spots.front().x),
                                    static_cast<int>(rd.message_spots.front().y));
          }
        } else {
          if (wait % 40 == 1 && rd.shown_node == ev.view.message_rows[*next].node_id)
            press_key(host, SDL_SCANCODE_DOWN, true);
          if (wait % 40 == 3) press_key(host, SDL_SCANCODE_DOWN, false);
        }
        if (rd.viewer.message() && rd.viewer.message()->subject == "Quarterly report 11") {
          key_moved = ev.view.selected_message == *next + 1;
          wait = 0;
          step = Step::PageDown;
        }
        if (wait > 1500) return false;
        break;
      }
      case Step::PageDown:
        // A page down from "Quarterly report 11" passes the list's end
        // (30 rows, more than a page in view) and stops on the last row.
        ++wait;
        if (wait == 2) press_key(host, SDL_SCANCODE_PAGEDOWN, true);
        if (wait == 4) press_key(host, SDL_SCANCODE_PAGEDOWN, false);
        if (wait > 4 && rd.viewer.message() && ev.view.selected_message == 29u &&
            rd.viewer.message()->subject == ev.view.message_rows[29].subject) {
          if (wait > 8) host.save_screenshot(shots / "store-paged.png");
          if (wait > 10) {
            paged = true;
            wait = 0;
            step = Step::Filter;
          }
        }
        if (wait > 600) return false;
        break;
      case Step::Filter:
        // "/" puts the keyboard into the filter box; the text typed there
        // narrows the list to the subjects holding it, in any letter case.
        ++wait;
        if (wait == 2) press_key(host, SDL_SCANCODE_SLASH, true);
        if (wait == 4) press_key(host, SDL_SCANCODE_SLASH, false);
        if (wait == 10) type_text(host, "QUARTERLY REPORT 1");
        if (wait > 14 && rd.filter_text == "QUARTERLY REPORT 1" && rd.shown.filtered) {
          wait = 0;
          step = Step::FilterShown;
        }
        if (wait > 600) return false;
        break;
      case Step::FilterShown:
        ++wait;
        if (wait == 3) host.save_screenshot(shots / "store-filtered.png");
        if (wait == 4) {
          filtered_rows = rd.shown.positions.size();
          filtered_spots = rd.message_spots.size();
          press_key(host, SDL_SCANCODE_ESCAPE, true);
        }
        if (wait == 6) press_key(host, SDL_SCANCODE_ESCAPE, false);
        if (wait == 10) {
          filter_after_escape = rd.filter_text;
          rd.filter_text.clear();
          wait = 0;
          step = Step::Detach;
        }
        break;
      case Step::Detach:
        // The pane's Detach: a window of its own titled with the subject;
        // the main window keeps a strip; re-attaching closes the window.
        ++wait;
        if (wait == 1) rd.pane.detached = true;
        if (wait == 5) {
          want_title = "Halvoren · Message preview · " + rd.viewer.message()->subject;
          for (SDL_Window* w : host.child_windows())
            if (std::string(SDL_GetWindowTitle(w)) == want_title) detached_title = want_title;
          host.save_screenshot(shots / "store-detached-strip.png");
          host.save_screenshot(shots / "store-detached-window.png", "message_preview");
        }
        if (wait == 6) rd.pane.detached = false;
        if (wait == 10) {
          children_after_attach = host.child_windows().size();
          wait = 0;
          step = Step::Recovered;
        }
        break;
      case Step::Recovered:
        // Deleted-item recovery is in the program: the entry is drawn; a
        // click shows no folder and no message and opens the Data Recovery
        // window (the entry then reads VIEWING RECOVERED ITEMS), and a
        // folder click returns to the tree and closes it.
        if (wait == 0) {
          if (++retry < 4) break;
          retry = 0;
          recovered_drawn = ev.follow_ups.recovery && !(rd.recovered_entry.x == 0 && rd.recovered_entry.y == 0);
        }
        if (click_spot(host, {rd.recovered_entry}, 0, wait)) ++wait;
        if (wait > 3 && ev.recovery_window_open) {
          if (wait == 6) host.save_screenshot(shots / "store-recovered-entry.png");
          if (wait > 7) {
            bool window = false;
            for (SDL_Window* w : host.child_windows())
              window = window || std::string(SDL_GetWindowTitle(w)) == "Halvoren · Data Recovery";
            recovered_view = !ev.view.selected_folder && !ev.view.selected_message && !ev.recovery_requested &&
                             !rd.viewer.message() && window;
            wait = 0;
            step = Step::BackToInbox;
          }
        }
        if (wait > 3 && !ev.recovery_window_open && ++retry > 90) wait = retry = 0;  // a dropped click: again
        break;
      case Step::BackToInbox:
        if (click_spot(host, rd.folder_spots, inbox, wait)) ++wait;
        if (wait > 3 && !ev.recovery_window_open && ev.view.selected_folder == inbox) {
          back_to_tree = true;
          wait = 0;
          step = Step::Light;
        }
        if (wait > 3 && ++retry > 90) wait = retry = 0;  // a dropped click: again
        break;
      case Step::Light:
        // The same view in the light theme, for the artefacts.
        ++wait;
        if (wait == 1) app.state().theme = shell::ThemeChoice::Light;
        if (wait == 6) host.save_screenshot(shots / "store-light.png");
        if (wait == 8) {
          app.state().theme = shell::ThemeChoice::Dark;
          wait = 0;
          step = sample ? Step::OpenSample : Step::End;
        }
        break;
      case Step::OpenSample:
        if (++wait % 60 == 2 && dialogs->asked().size() < 2) press_open_file(host, true);
        if (wait % 60 == 4) press_open_file(host, false);
        if (dialogs->asked().size() == 2 && ev.path == *sample) {
          wait = 0;
          step = Step::SampleOpened;
        }
        if (wait > 1200) return false;
        break;
      case Step::SampleOpened: {
        if (ev.state != browser::PstOpenState::StoreOpen) return false;
        // The Inbox when it holds messages, else the first folder that does.
        std::optional<std::size_t> pick;
        for (const auto& s : rd.folder_spots) {
          if (ev.folders[s.index].message_count.value_or(0) == 0) continue;
          if (!pick || ev.folders[s.index].name == "Inbox") pick = s.index;
        }
        if (!pick && ++wait > 300) return false;
        if (pick) {
          inbox = *pick;
          wait = 0;
          step = Step::SampleFolder;
        }
        break;
      }
      case Step::SampleFolder:
        if (click_spot(host, rd.folder_spots, inbox, wait)) ++wait;
        if (wait > 3) {
          wait = 0;
          step = Step::SampleRows;
        }
        break;
      case Step::SampleRows:
        if (ev.view.selected_folder != inbox && ++retry > 90) {
          wait = retry = 0;
          step = Step::SampleFolder;
          break;
        }
        if (ev.view.selected_folder == inbox && !ev.view.loading && !ev.view.message_rows.empty()) {
          if (click_spot(host, rd.message_spots, 0, wait)) ++wait;
          if (wait > 3) {
            wait = 0;
            step = Step::SampleShown;
          }
        }
        break;
      case Step::SampleShown:
        if (!rd.viewer.message()) {
          if (++retry > 90) {
            wait = retry = 0;
            step = Step::SampleRows;
          }
          break;
        }
        if (!rd.viewer.hash_pending()) {
          if (++wait == 3) host.save_screenshot(shots / "store-sample.png");
          if (wait == 5) {
            sample_seen = true;
            wait = 0;
            step = damaged ? Step::OpenDamaged : Step::End;
          }
        }
        break;
      case Step::OpenDamaged:
        if (++wait % 60 == 2 && dialogs->asked().size() < 3) press_open_file(host, true);
        if (wait % 60 == 4) press_open_file(host, false);
        if (dialogs->asked().size() == 3 && ev.path == *damaged) {
          wait = 0;
          step = Step::DamagedShown;
        }
        if (wait > 1200) return false;
        break;
      case Step::DamagedShown:
        if (++wait == 3) host.save_screenshot(shots / "store-damaged.png");
        if (wait == 5) {
          damaged_state = static_cast<int>(ev.state);
          damaged_error = app.state().error_text + " | " + app.state().status_text.text();
          step = Step::End;
        }
        break;
      case Step::End:
        return false;
    }
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  EXPECT_EQ(step, Step::End);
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
