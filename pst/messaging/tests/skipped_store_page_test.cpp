// A 4 KB-layout store whose first node B-tree leaf (the store's own node and
// the root folder) does not read: a lookup of what that page held fails with
// the page's error, not "not found"; the store opens without its properties
// and says why; the folders on the other leaves still open. A store node that
// is merely absent still fails the open.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pst/messaging/folder.hpp"
#include "pst/messaging/store.hpp"
#include "src/modern_ost/tests/ost_builder.hpp"

namespace halvoren::messaging {
namespace {

namespace ost = halvoren::modern_ost::testing;

constexpr std::uint32_t kInbox = 0x8022;

struct Image {
  ost::Bytes bytes;
  std::uint64_t first_leaf = 0;
};

// The store node (when asked for) and the root folder on the first leaf, the
// inbox on the second: 200 internal nodes between them fill the first leaf.
Image build(bool store_node) {
  ost::OstBuilder b;
  if (store_node)
    b.add_node(0x21, b.add_block(ost::pc_heap({ost::Prop{0x0FF9, 0x0102, 0, ost::Bytes(16, 0xAB)},
                                               ost::p_text(0x3001, "Mailbox")})));
  b.add_folder(0x122, 0x122, "Root");
  for (std::uint32_t i = 0; i < 200; ++i) b.add_node(((0x20 + i) << 5) | 0x01, 0);
  b.add_folder(kInbox, 0x122, "Inbox");
  Image img;
  img.bytes = b.build();
  const std::uint64_t root = ost::le64_at(img.bytes, 224);
  img.first_leaf = ost::le64_at(img.bytes, root + 16);
  return img;
}

std::shared_ptr<ndb::PstFile> open_file(ost::Bytes bytes) {
  auto file = ndb::open_pst_file_from_bytes(std::move(bytes));
  EXPECT_TRUE(file) << file.error().message();
  return file ? *file : nullptr;
}

TEST(SkippedStorePage, TheStoreOpensWithoutItsNodeAndSaysWhy) {
  Image img = build(true);
  {
    auto store = open_store(open_file(img.bytes));
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_FALSE((*store)->store_not_read());
    EXPECT_EQ(*store_entry_key(**store), (std::array<std::uint8_t, 16>{0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB,
                                                                        0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB}));
  }

  img.bytes[img.first_leaf + 40] ^= 0x01;
  auto file = open_file(img.bytes);
  ASSERT_TRUE(file);
  const std::string skipped = fmt::format("NBT page at 0x{:X} skipped: Invalid PAGETRAILER dwCRC", img.first_leaf);
  // What the page held is not read; what no page holds is not found.
  auto lost = file->find_node(ndb::NodeId{0x21});
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().message().starts_with("Invalid PAGETRAILER dwCRC")) << lost.error().message();
  ASSERT_TRUE(file->skipped_node_page(ndb::NodeId{0x122}));
  EXPECT_TRUE(file->skipped_node_page(ndb::NodeId{0x122})->warning.starts_with(skipped));
  EXPECT_FALSE(file->skipped_node_page(ndb::NodeId{kInbox}));
  EXPECT_TRUE(file->find_node(ndb::NodeId{kInbox}));
  auto absent = file->find_node(ndb::NodeId{0x8042});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "BTENTRY not found: 0x8042");

  auto store = open_store(file);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE((*store)->store_not_read());
  EXPECT_TRUE((*store)->store_not_read()->starts_with("the message store node (0x21) was not read: " + skipped))
      << *(*store)->store_not_read();
  EXPECT_TRUE((*store)->store_properties().empty());
  EXPECT_EQ(*store_entry_key(**store), (std::array<std::uint8_t, 16>{}));

  auto inbox = (*store)->store_open_folder(*make_store_entry_id(**store, NodeId{kInbox}));
  ASSERT_TRUE(inbox) << inbox.error().message();
  EXPECT_EQ(*folder_display_name((*inbox)->folder_properties()), "Inbox");
  // No entry id is made up from a record key that was not read.
  EXPECT_EQ(ltp::find_property((*inbox)->folder_properties(), kPidTagEntryId), nullptr);
  auto root = (*store)->store_open_folder(*make_store_entry_id(**store, NodeId{0x122}));
  ASSERT_FALSE(root);
  EXPECT_NE(root.error().message().find("Invalid PAGETRAILER dwCRC"), std::string::npos) << root.error().message();
}

TEST(SkippedStorePage, AnAbsentStoreNodeStillFailsTheOpen) {
  auto store = open_store(open_file(build(false).bytes));
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find("BTENTRY not found: 0x21"), std::string::npos) << store.error().message();
}

}  // namespace
}  // namespace halvoren::messaging
