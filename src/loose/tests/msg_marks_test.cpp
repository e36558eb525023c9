// What the MSG reader could not read is said, and a compound file that is
// not a message is refused: an attachment whose data stream is gone and one
// whose data stream holds 0 bytes under a declared size carry notes; a Word
// document (a compound file without message class or message streams) is
// not read as an empty message, while the content route still names it a
// compound file.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "lib/testing/testing.hpp"
#include "lib/uicore/translate.hpp"
#include "src/loose/content_route.hpp"
#include "src/loose/loose_notes.hpp"
#include "src/loose/msg.hpp"
#include "src/loose/tests/msg_builder.hpp"

using namespace halvoren::loose;
using test_support::MsgSpec;
using test_support::MsgStorageSpec;

TEST(MsgReaderMarks, AttachmentsWithoutTheirDataCarryNotes) {
  MsgSpec s;
  s.root.unicode(0x0037, "Damaged").unicode(0x001A, "IPM.Note");
  MsgStorageSpec gone, empty, fine, linked;
  gone.unicode(0x3707, "gone.pdf").int32(0x3705, 1).int32(0x0E20, 900);
  empty.unicode(0x3707, "empty.doc").int32(0x3705, 1).int32(0x0E20, 500).binary(0x3701, "");
  fine.unicode(0x3707, "fine.txt").int32(0x3705, 1).binary(0x3701, "fine");
  linked.unicode(0x3707, "linked.txt").int32(0x3705, 2).int32(0x0E20, 300);  // by reference: no data kept
  s.attachments = {gone, empty, fine, linked};
  const auto bytes = test_support::build_msg(s);
  auto m = parse_msg_bytes(bytes, std::nullopt);
  ASSERT_TRUE(m) << loose_error_english(m.error());
  ASSERT_EQ(m->attachments.size(), 4u);
  std::map<std::string, const LooseAttachment*> by_name;
  for (const auto& a : m->attachments) by_name[a.name] = &a;
  EXPECT_EQ(by_name["gone.pdf"]->not_read, "its data stream is missing");
  EXPECT_EQ(by_name["empty.doc"]->not_read, "its data stream holds 0 bytes while the message declares 500 bytes");
  EXPECT_FALSE(by_name["fine.txt"]->not_read);
  EXPECT_FALSE(by_name["linked.txt"]->not_read);
  ASSERT_EQ(m->not_read.size(), 2u);
  std::vector<std::string> texts;
  for (const auto& n : m->not_read) texts.push_back(loose_note_english(n));
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Attachment data could not be read: empty.doc: its data stream holds 0 bytes while the message "
                       "declares 500 bytes.",
                       "Attachment data could not be read: gone.pdf: its data stream is missing."}));
  // In the interface language, with the names filled in.
  const auto before = halvoren::uicore::current_ui_language();
  halvoren::uicore::set_current_ui_language(halvoren::uicore::language_row_from_code("de"));
  for (const auto& n : m->not_read) {
    const std::string text = loose_note_text(n);
    EXPECT_TRUE(text.starts_with("Die Daten des Anhangs")) << text;
    EXPECT_NE(text.find(loose_note_value(n, "name")), std::string::npos) << text;
  }
  halvoren::uicore::set_current_ui_language(before);
}

TEST(MsgReaderMarks, ACompoundFileThatIsNotAMessageIsRefused) {
  const auto word = test_support::build_compound_file({{"WordDocument", std::vector<std::uint8_t>(600, 0xEC)},
                                                        {"1Table", std::vector<std::uint8_t>(200, 0x01)},
                                                        {"\x05SummaryInformation", std::vector<std::uint8_t>(100, 0)}});
  EXPECT_EQ(content_kind_of_head(word), ContentKind::Msg);
  auto r = parse_msg_bytes(word, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LooseErrorKind::NotOutlookMessage);
  EXPECT_EQ(loose_error_text(r.error()), "This compound file is not an Outlook message.");
  EXPECT_EQ(loose_error_english(r.error()), "This compound file is not an Outlook message.");

  // A message with nothing but a subject is still a message.
  MsgSpec s;
  s.root.unicode(0x0037, "Only a subject");
  const auto msg = test_support::build_msg(s);
  EXPECT_EQ(content_kind_of_head(msg), ContentKind::Msg);
  auto ok = parse_msg_bytes(msg, std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->subject, "Only a subject");
}

// Copies of real messages cut short: one whose remaining bytes hold no
// message is named as a cut file with the size its structures need, never
// as "not an Outlook message"; the size needed is at most the intact file's.
TEST(MsgReaderMarks, ACopyCutShortIsNamedAsOne) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  std::size_t named = 0;
  for (const char* name : {"msg/aspose/Message1.msg", "msg/aspose/Invitation.msg", "msg/aspose/Embedded MSG.msg"}) {
    const auto path = *samples / name;
    if (!std::filesystem::exists(path)) continue;
    const auto whole = halvoren::testing::read_file_bytes(path);
    ASSERT_TRUE(parse_msg_bytes(whole, std::nullopt)) << name;
    for (const std::size_t percent : {10u, 25u, 50u, 90u}) {
      SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(percent) + " %");
      const std::size_t keep = whole.size() * percent / 100;
      const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
      auto m = parse_msg_bytes(cut, std::nullopt);
      if (m) continue;  // what is left still reads as a message, with its notes
      EXPECT_NE(m.error().kind, LooseErrorKind::NotOutlookMessage) << loose_error_english(m.error());
      ASSERT_EQ(m.error().kind, LooseErrorKind::DamagedMsg) << loose_error_english(m.error());
      const std::string needs = loose_error_value(m.error(), "n");
      EXPECT_EQ(loose_error_english(m.error()),
                "damaged MSG: the file ends at " + std::to_string(keep) + " bytes, its structure needs " + needs);
      EXPECT_GT(std::stoull(needs), keep);
      EXPECT_LE(std::stoull(needs), whole.size());
      ++named;
    }
  }
  EXPECT_GT(named, 0u);
}
