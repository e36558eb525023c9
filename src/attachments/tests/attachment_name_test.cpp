/*
 * Saves a small store with two messages, one with an attachment and one without, then reopens it
 * from disk and asks for the attachment's file name. The row id is taken from the message's
 * attachment table, and both overloads of the lookup, by open message and by store with entry id,
 * must agree on it.
 */
#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/attachments/attachment_name.hpp"

namespace halvoren::attachments {
namespace {

TEST(AttachmentFileName, LongNameOfTheAttachmentObject) {
  testing::TempDir dir;
  writer::FixtureStore store;
  const auto inbox = store.folder("Inbox");
  writer::MessageSpec m{.subject = "with attachment"};
  writer::AttachmentSpec a;
  a.file_name = "report final.pdf";
  a.data = {'%', 'P', 'D', 'F'};
  m.attachments.push_back(a);
  const std::uint32_t nid = store.message(inbox, m);
  const std::uint32_t plain = store.message(inbox, {.subject = "none"});
  store.save(dir / "a.pst");
  auto opened = messaging::open_store_at(dir / "a.pst");
  ASSERT_TRUE(opened);
  auto id = messaging::make_store_entry_id((*opened)->store_properties(), messaging::NodeId{nid});
  ASSERT_TRUE(id);
  auto message = (*opened)->store_open_message(*id);
  ASSERT_TRUE(message);
  auto table = (*message)->message_attachment_table();
  ASSERT_TRUE(table);
  ASSERT_EQ(table->rows().size(), 1u);
  const std::uint32_t row_id = table->rows()[0].id;
  EXPECT_EQ(attachment_file_name(*message, row_id), "report final.pdf");
  EXPECT_EQ(attachment_file_name(**opened, *id, row_id), "report final.pdf");
  // Adding 0x20 gives an id that the one-row table does not hold, so no name comes back.
  EXPECT_FALSE(attachment_file_name(*message, row_id + 0x20));
  auto plain_id = messaging::make_store_entry_id((*opened)->store_properties(), messaging::NodeId{plain});
  // The same row id finds nothing here, because it is looked up within the given message and this
  // one has no attachments.
  EXPECT_FALSE(attachment_file_name(**opened, *plain_id, row_id));
}

}  // namespace
}  // namespace halvoren::attachments
