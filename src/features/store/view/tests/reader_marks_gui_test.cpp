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

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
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
  std::string recipients_mark, data_mark, table_mark, msg_notes, doc_error;
  bool size_not_read = false, ended = false;
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    const browser::OpenEvidence& ev = d.app().context().store();
    store_views::StoreReader& rd = d.app().registry().find<store_views::StoreFeature>()->reader;
    d.open_file(fx.pst);
    d.wait_store_open();
    d.pick_folder("Inbox");
    d.wait_until("the Inbox's three rows were not read", [&] { return ev.view.message_rows.size() == 3; });

    // The message whose recipients and attachment data were lost, then its
    // attachment that did not read.
    d.open_message("Recipients and data lost");
    d.frames(2);
    d.screenshot("reader-marks-recipients");
    const reading_pane::OpenedMessage* shown = rd.viewer.message();
    rd.pane.tab = reading_pane::MessageTab::Attachments;
    for (std::size_t i = 0; i < shown->attachments.size(); ++i)
      if (shown->attachments[i].not_read) rd.pane.selected_attachment = i;
    d.frames(2);
    d.screenshot("reader-marks-attachment-data");
    shown = rd.viewer.message();
    if (shown->recipients_not_read) recipients_mark = *shown->recipients_not_read;
    for (const auto& a : shown->attachments)
      if (a.not_read) {
        data_mark = *a.not_read;
        size_not_read = a.display_name == "evidence.bin" && a.size == 0;
      }

    // The message whose attachment table was lost.
    d.open_message("Attachment table lost");
    d.frames(2);
    d.screenshot("reader-marks-attachment-table");
    if (rd.viewer.message()->attachments_not_read) table_mark = *rd.viewer.message()->attachments_not_read;
    rd.pane.tab = reading_pane::MessageTab::Message;

    // The damaged MSG, with its notes.
    const loose::LooseSession& loose = d.app().context().loose();
    d.open_file(fx.msg);
    d.wait_until("the MSG did not open", [&] { return loose.single && loose.single->path == fx.msg; });
    d.frames(5);
    d.screenshot("reader-marks-msg");
    msg_notes = loose::loose_not_read_text(loose.single->message);

    // The Word document under a message's name, refused.
    d.open_file(fx.doc);
    d.wait_until("the document was not refused", [&] { return !loose.error.empty(); });
    d.frames(5);
    d.screenshot("reader-marks-not-a-message");
    doc_error = loose.error;
    ended = true;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(recipients_mark.empty());
  EXPECT_FALSE(data_mark.empty());
  EXPECT_TRUE(size_not_read);
  EXPECT_FALSE(table_mark.empty());
  EXPECT_NE(msg_notes.find("gone.pdf: its data stream is missing."), std::string::npos) << msg_notes;
  EXPECT_NE(msg_notes.find("empty.doc: its data stream holds 0 bytes"), std::string::npos) << msg_notes;
  EXPECT_EQ(doc_error, "Parse failed: This compound file is not an Outlook message.");
  for (auto& s : snaps) s.expect_unchanged();
}
