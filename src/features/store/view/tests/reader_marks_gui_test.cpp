// What a reader could not read, in the real window under Xvfb: a
// writer-built store damaged in place is opened through OPEN FILE (Ctrl+O
// with the test's file dialog), its Inbox and messages clicked; the reading
// pane shows "Recipients could not be read: ...", an attachment whose data
// did not open as "Not read" with "Attachment data could not be read: ...",
// and a message whose attachment table was not read says so. Then a
// damaged MSG opens with its notes, and a Word document is refused with
// "This compound file is not an Outlook message.". Screenshots go to the
// test artefacts; the evidence files stay untouched.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <thread>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/context/tests/damage_in_place.hpp"
#include "src/features/store/register.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/loose/loose_notes.hpp"
#include "src/loose/tests/msg_builder.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using evidence::testing_support::Damage;
using halvoren::ui::testing::mouse_button;

namespace {

struct Fixture {
  fs::path pst, msg, doc;
};

Fixture write_fixtures(const fs::path& dir) {
  Fixture f;
  writer::FixtureStore store;
  store.display_name("Damaged store");
  const auto inbox = store.folder("Inbox");
  writer::MessageSpec lost{.subject = "Recipients and data lost", .sender_name = "Alice",
                           .sender_email = "alice@example.com", .body_text = "The body is still here."};
  lost.recipients = {{"Bob", "bob@example.com", 1}};
  lost.attachments = {{"evidence.bin", writer::Bytes(20000, 0x42), {}, nullptr},
                      {"note.txt", writer::Bytes{'o', 'k'}, {}, nullptr}};
  const std::uint32_t lost_nid = store.message(inbox, lost);
  writer::MessageSpec table{.subject = "Attachment table lost", .sender_name = "Carol",
                            .sender_email = "carol@example.com", .body_text = "See the attachments."};
  table.attachments = {{"plan.txt", writer::Bytes{'p'}, {}, nullptr}};
  const std::uint32_t table_nid = store.message(inbox, table);
  store.message(inbox, {.subject = "Intact", .sender_name = "Dan", .body_text = "Nothing lost."});
  f.pst = dir / "damaged.pst";
  store.save(f.pst);
  using evidence::testing_support::block_of;
  using evidence::testing_support::damage_block;
  damage_block(f.pst, block_of(f.pst, lost_nid, Damage::RecipientTable));
  damage_block(f.pst, block_of(f.pst, lost_nid, Damage::AttachmentData));
  damage_block(f.pst, block_of(f.pst, table_nid, Damage::AttachmentTable));

  loose::test_support::MsgSpec m;
  m.root.unicode(0x0037, "Damaged MSG").unicode(0x001A, "IPM.Note").unicode(0x1000, "Body of the MSG.");
  loose::test_support::MsgStorageSpec gone, empty;
  gone.unicode(0x3707, "gone.pdf").int32(0x3705, 1).int32(0x0E20, 900);
  empty.unicode(0x3707, "empty.doc").int32(0x3705, 1).int32(0x0E20, 500).binary(0x3701, "");
  m.attachments = {gone, empty};
  f.msg = dir / "damaged.msg";
  halvoren::testing::write_file_bytes(f.msg, loose::test_support::build_msg(m));
  f.doc = dir / "report.msg";  // a Word document saved under a message's name
  halvoren::testing::write_file_bytes(
      f.doc, loose::test_support::build_compound_file({{"WordDocument", std::vector<std::uint8_t>(600, 0xEC)},
                                                       {"1Table", std::vector<std::uint8_t>(200, 1)}}));
  return f;
}

}  // namespace

TEST(ReaderMarksGui, WhatWasNotReadIsShownWhereItWouldBe) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const Fixture fx = write_fixtures(env.dir());
  std::vector<halvoren::testing::EvidenceSnapshot> snaps = {halvoren::testing::EvidenceSnapshot::take(fx.pst),
                                                            halvoren::testing::EvidenceSnapshot::take(fx.msg),
                                                            halvoren::testing::EvidenceSnapshot::take(fx.doc)};
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  for (const fs::path& p : {fx.pst, fx.msg, fx.doc}) dialogs->push_answer(p);

  enum class Step { Open, ClickFolder, ClickLost, LostShown, ClickTable, TableShown, OpenMsg, MsgShown, OpenDoc, DocShown, End };
  Step step = Step::Open;
  int wait = 0, retry = 0;
  std::string recipients_mark, data_mark, table_mark, msg_notes, doc_error;
  bool size_not_read = false;
  using store_views::testing::click_spot;
  using store_views::testing::row_of;
  // Ctrl+O until the dialog was asked `n` times.
  auto open_next = [&](ui::GuiHost& host, std::size_t n, int frame) {
    if (frame % 60 == 2 && dialogs->asked().size() < n) ui::testing::press_ctrl_o(host, true);
    if (frame % 60 == 4) ui::testing::press_ctrl_o(host, false);
    return dialogs->asked().size() >= n;
  };
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (frame > 9000) return false;
    if (owned) app.set_file_dialogs(std::move(owned));
    browser::OpenEvidence& ev = app.context().store();
    store_views::StoreReader& rd = app.registry().find<store_views::StoreFeature>()->reader;
    const reading_pane::OpenedMessage* shown = rd.viewer.message();
    switch (step) {
      case Step::Open:
        open_next(host, 1, frame);
        if (ev.state == browser::PstOpenState::StoreOpen && !ev.folders.empty()) step = Step::ClickFolder;
        break;
      case Step::ClickFolder: {
        std::size_t inbox = 0;
        for (std::size_t i = 0; i < ev.folders.size(); ++i)
          if (ev.folders[i].name == "Inbox") inbox = i;
        if (click_spot(host, rd.folder_spots, inbox, wait)) ++wait;
        if (wait > 3 && ev.view.selected_folder == inbox && !ev.view.loading && ev.view.message_rows.size() == 3) {
          wait = 0;
          step = Step::ClickLost;
        } else if (wait > 3 && ++retry > 90) {
          wait = retry = 0;
        }
        break;
      }
      case Step::ClickLost:
      case Step::ClickTable: {
        const auto r = row_of(app, step == Step::ClickLost ? "Recipients and data lost" : "Attachment table lost");
        if (!r) return false;
        if (click_spot(host, rd.message_spots, *r, wait)) ++wait;
        if (wait > 3) {
          wait = retry = 0;
          step = step == Step::ClickLost ? Step::LostShown : Step::TableShown;
        }
        break;
      }
      case Step::LostShown:
        if (!shown || shown->subject != "Recipients and data lost") {
          if (++retry > 90) {
            wait = retry = 0;
            step = Step::ClickLost;
          }
          break;
        }
        ++wait;
        if (wait == 3) host.save_screenshot(shots / "reader-marks-recipients.png");
        if (wait == 5) {
          rd.pane.tab = reading_pane::MessageTab::Attachments;
          for (std::size_t i = 0; i < shown->attachments.size(); ++i)
            if (shown->attachments[i].not_read) rd.pane.selected_attachment = i;
        }
        if (wait == 8) host.save_screenshot(shots / "reader-marks-attachment-data.png");
        if (wait == 10) {
          if (shown->recipients_not_read) recipients_mark = *shown->recipients_not_read;
          for (const auto& a : shown->attachments)
            if (a.not_read) {
              data_mark = *a.not_read;
              size_not_read = a.display_name == "evidence.bin" && a.size == 0;
            }
          wait = 0;
          step = Step::ClickTable;
        }
        break;
      case Step::TableShown:
        if (!shown || shown->subject != "Attachment table lost") {
          if (++retry > 90) {
            wait = retry = 0;
            step = Step::ClickTable;
          }
          break;
        }
        if (++wait == 3) host.save_screenshot(shots / "reader-marks-attachment-table.png");
        if (wait == 5) {
          if (shown->attachments_not_read) table_mark = *shown->attachments_not_read;
          rd.pane.tab = reading_pane::MessageTab::Message;
          wait = 0;
          step = Step::OpenMsg;
        }
        break;
      case Step::OpenMsg:
        if (open_next(host, 2, frame) && app.context().loose().single && app.context().loose().single->path == fx.msg) step = Step::MsgShown;
        break;
      case Step::MsgShown:
        if (++wait == 6) host.save_screenshot(shots / "reader-marks-msg.png");
        if (wait == 8) {
          msg_notes = loose::loose_not_read_text(app.context().loose().single->message);
          wait = 0;
          step = Step::OpenDoc;
        }
        break;
      case Step::OpenDoc:
        if (open_next(host, 3, frame) && !app.context().loose().error.empty()) step = Step::DocShown;
        break;
      case Step::DocShown:
        if (++wait == 6) host.save_screenshot(shots / "reader-marks-not-a-message.png");
        if (wait == 8) {
          doc_error = app.context().loose().error;
          step = Step::End;
        }
        break;
      case Step::End: return false;
    }
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  EXPECT_EQ(step, Step::End);
  EXPECT_FALSE(recipients_mark.empty());
  EXPECT_FALSE(data_mark.empty());
  EXPECT_TRUE(size_not_read);
  EXPECT_FALSE(table_mark.empty());
  EXPECT_NE(msg_notes.find("gone.pdf: its data stream is missing."), std::string::npos) << msg_notes;
  EXPECT_NE(msg_notes.find("empty.doc: its data stream holds 0 bytes"), std::string::npos) << msg_notes;
  EXPECT_EQ(doc_error, "Parse failed: This compound file is not an Outlook message.");
  for (auto& s : snaps) s.expect_unchanged();
}
