// What a reader could not read reaches every feature: writer-built stores
// damaged in place (a recipient table, an attachment table, one
// attachment's data, a message node) and a damaged MSG each carry their
// "not read" mark through the source, and a walk that opens each message
// counts them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/evidence/context/tests/damage_in_place.hpp"
#include "src/evidence/message/message.hpp"
#include "src/loose/content_route.hpp"
#include "src/loose/tests/msg_builder.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren::evidence;
namespace fs = std::filesystem;
namespace writer = halvoren::writer;
namespace rp = halvoren::reading_pane;
using halvoren::loose::test_support::MsgSpec;
using halvoren::loose::test_support::MsgStorageSpec;
using Bytes = std::vector<std::uint8_t>;
using halvoren::evidence::testing_support::Damage;
using halvoren::evidence::testing_support::block_of;
using halvoren::evidence::testing_support::damage_block;

namespace {

std::unique_ptr<EvidenceSource> open_source(EvidenceContext& c, const fs::path& path) {
  c.open(path);
  testing_support::settle(c);
  if (!c.source_opener()) return nullptr;
  auto src = c.source_opener()();
  if (!src) return nullptr;
  return std::move(*src);
}

std::optional<std::uint64_t> row_named(EvidenceSource& s, const std::string& subject) {
  std::optional<std::uint64_t> id;
  walk_messages(s, [&](std::size_t, const SourceRow& r) { if (r.subject == subject) id = r.id; },
                halvoren::platform::CancelFlag());
  return id;
}

bool notes_name(const WalkSummary& w, const std::string& text) {
  for (const auto& n : w.notes)
    if (n.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(ReaderMarks, EachDamagedPartOfAStoreIsMarkedAndCounted) {
  const Bytes big(20000, 0x42);
  for (Damage damage : {Damage::RecipientTable, Damage::AttachmentTable, Damage::AttachmentData, Damage::MessageNode}) {
    SCOPED_TRACE(static_cast<int>(damage));
    halvoren::testing::TempDir dir;
    writer::FixtureStore fx;
    auto inbox = fx.folder("Inbox");
    writer::MessageSpec m{.subject = "Damaged", .body_text = "Body."};
    m.recipients = {{"Bob", "bob@example.com", 1}, {"Carol", "carol@example.com", 2}};
    m.attachments.push_back({"data.bin", big, {}, nullptr});
    m.attachments.push_back({"keep.txt", Bytes{'o', 'k'}, {}, nullptr});
    const std::uint32_t nid = fx.message(inbox, m);
    fx.message(inbox, {.subject = "Intact", .body_text = "Fine."});
    const fs::path path = dir.path() / "case.pst";
    fx.save(path);
    damage_block(path, block_of(path, nid, damage));

    halvoren::shell::JobBoard board;
    EvidenceContext c;
    c.set_job_board(&board);
    auto s = open_source(c, path);
    ASSERT_TRUE(s);
    auto id = row_named(*s, "Damaged");
    ASSERT_TRUE(id);  // the row is still listed from the contents table
    auto opened = s->open_message(*id);
    if (damage == Damage::MessageNode) {
      EXPECT_FALSE(opened);
    } else {
      ASSERT_TRUE(opened) << evidence_error_text(opened.error());
      EXPECT_EQ(rp::not_read_count(*opened), 1u);
      const rp::OpenedMessage shown = rp::build_opened_message(*opened, "");
      switch (damage) {
        case Damage::RecipientTable:
          EXPECT_FALSE(opened->recipients);
          ASSERT_TRUE(opened->recipients_not_read);
          EXPECT_TRUE(shown.recipients_not_read);
          EXPECT_EQ(opened->attachments.size(), 2u);
          break;
        case Damage::AttachmentTable:
          EXPECT_TRUE(opened->attachments.empty());
          ASSERT_TRUE(opened->attachments_not_read);
          EXPECT_TRUE(shown.attachments_not_read);
          ASSERT_TRUE(opened->recipients);
          EXPECT_EQ(opened->recipients->size(), 2u);
          break;
        case Damage::AttachmentData: {
          ASSERT_EQ(opened->attachments.size(), 2u);
          std::size_t marked = 0;
          for (std::size_t i = 0; i < opened->attachments.size(); ++i) {
            const auto& a = opened->attachments[i];
            if (a.name == "data.bin") {
              ++marked;
              EXPECT_TRUE(a.not_read);
              EXPECT_FALSE(a.data);
              EXPECT_EQ(a.size, 0u);  // no size is pretended
              EXPECT_TRUE(shown.attachments[i].not_read);
            } else {
              // Listed without its bytes; they read whole through its stream.
              EXPECT_FALSE(a.not_read);
              EXPECT_EQ(a.size, 2u);
              auto bytes = read_attachment_bytes(*s, *id, i, 1 << 20);
              ASSERT_TRUE(bytes) << evidence_error_text(bytes.error());
              EXPECT_TRUE(*bytes == (Bytes{'o', 'k'}));
            }
          }
          EXPECT_EQ(marked, 1u);
          break;
        }
        case Damage::MessageNode: break;
      }
    }
    // A walk of the rows sees two messages and nothing missing; the walk
    // that opens them counts the one mark, with its reason.
    const WalkSummary rows = walk_messages(*s, {}, halvoren::platform::CancelFlag());
    EXPECT_EQ(rows.messages, 2u);
    EXPECT_EQ(rows.not_read, 0u);
    std::size_t handed = 0;
    const WalkSummary all = walk_opened_messages(
        *s, [&](std::size_t, const SourceRow&, const rp::MessageSource&) { ++handed; },
        halvoren::platform::CancelFlag());
    EXPECT_EQ(all.messages, 2u);
    EXPECT_EQ(all.not_read, 1u);
    EXPECT_EQ(all.messages_not_opened, damage == Damage::MessageNode ? 1u : 0u);
    EXPECT_EQ(handed, damage == Damage::MessageNode ? 1u : 2u);
    EXPECT_TRUE(notes_name(all, "Inbox: Damaged: ")) << (all.notes.empty() ? "" : all.notes.back());
  }
}

namespace {

// An MSG whose one attachment lost its data stream and another whose data
// stream holds 0 bytes under a declared size.
Bytes damaged_msg() {
  MsgSpec s;
  s.root.unicode(0x0037, "Damaged MSG").unicode(0x001A, "IPM.Note").unicode(0x1000, "Body.");
  MsgStorageSpec gone, empty, fine;
  gone.unicode(0x3707, "gone.pdf").int32(0x3705, 1).int32(0x0E20, 900);
  empty.unicode(0x3707, "empty.doc").int32(0x3705, 1).int32(0x0E20, 500).binary(0x3701, "");
  fine.unicode(0x3707, "fine.txt").int32(0x3705, 1).binary(0x3701, "fine");
  s.attachments = {gone, empty, fine};
  return halvoren::loose::test_support::build_msg(s);
}

}  // namespace

// The same marks for a loose MSG, opened as one file and in a folder.
TEST(ReaderMarks, ADamagedMsgIsMarkedAndCountedAsOneFileAndInAFolder) {
  halvoren::testing::TempDir dir;
  const fs::path path = dir.path() / "case" / "damaged.msg";
  fs::create_directories(path.parent_path());
  halvoren::testing::write_file_bytes(path, damaged_msg());
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder);
    halvoren::shell::JobBoard board;
    EvidenceContext c;
    c.set_job_board(&board);
    if (folder) {
      c.open(path.parent_path());
      ASSERT_TRUE(c.loose().pending_email_folder);
      halvoren::loose::start_email_folder_scan(c.loose(), true);
      testing_support::settle(c);
    } else {
      c.open(path);
      testing_support::settle(c);
    }
    ASSERT_TRUE(c.source_opener());
    auto src = c.source_opener()();
    ASSERT_TRUE(src);
    EvidenceSource& s = **src;
    auto id = row_named(s, "Damaged MSG");
    ASSERT_TRUE(id);
    auto m = s.open_message(*id);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->attachments.size(), 3u);
    std::map<std::string, const rp::SourceAttachment*> by_name;
    for (const auto& a : m->attachments) by_name[a.name] = &a;
    ASSERT_TRUE(by_name["gone.pdf"]->not_read);
    EXPECT_EQ(by_name["gone.pdf"]->size, 0u);
    ASSERT_TRUE(by_name["empty.doc"]->not_read);
    EXPECT_NE(by_name["empty.doc"]->not_read->find("500"), std::string::npos);
    EXPECT_FALSE(by_name["fine.txt"]->not_read);
    EXPECT_EQ(rp::not_read_count(*m), 2u);
    const WalkSummary w = walk_opened_messages(s, {}, halvoren::platform::CancelFlag());
    EXPECT_EQ(w.messages, 1u);
    EXPECT_EQ(w.not_read, 2u);
    EXPECT_EQ(w.message_marks, 2u);
  }
}
