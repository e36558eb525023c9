// A 4 KB-layout image with one flipped byte in the header, a B-tree page, a
// message block and a contents-table block: each gives a named error or a
// "not read" count, never a silently shorter tree.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pst/ndb/pst_file.hpp"
#include "src/modern_ost/modern_ost.hpp"
#include "src/modern_ost/not_read.hpp"
#include "src/modern_ost/tests/ost_builder.hpp"

namespace halvoren::modern_ost {
namespace {

using namespace halvoren::modern_ost::testing;

struct Image {
  Bytes bytes;
  std::uint64_t message_block = 0;   // offset of the first message's property block
  std::uint64_t contents_block = 0;  // offset of the folder's contents table block
};

// A folder with a contents table of two messages and enough other nodes
// for a node B-tree of several leaves.
Image build() {
  OstBuilder b;
  std::vector<Row> rows;
  for (std::uint32_t i = 0; i < 2; ++i) {
    Row r;
    r[0x67F2] = c_val(0x200024 + 32 * i);
    r[0x0037] = c_text("Message " + std::to_string(i));
    rows.push_back(r);
  }
  b.add_folder(0x122, 0x122, "Inbox", rows);
  const auto m0 = b.add_block(pc_heap({p_text(0x0037, "Message 0")}));
  b.add_node(0x200024, m0, 0, 0x122);
  b.add_node(0x200044, b.add_block(pc_heap({p_text(0x0037, "Message 1")})), 0, 0x122);
  for (std::uint32_t i = 0; i < 300; ++i) b.add_node(0x400021 + (i << 5), 0);  // internal nodes
  Image img;
  img.bytes = b.build();
  auto o = open_modern_ost_bytes(img.bytes);
  if (o) {
    img.message_block = o->find_block(m0)->offset;
    img.contents_block = o->find_block(o->find_node(0x12E)->data_bid)->offset;
  }
  return img;
}

TEST(ModernOstDamage, FlippedHeaderByteIsANamedError) {
  Image img = build();
  img.bytes[300] ^= 0x01;  // inside both header CRCs
  auto o = open_modern_ost_bytes(img.bytes);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().kind, ModernOstErrorKind::BadHeader);
  EXPECT_TRUE(o.error().message.starts_with("Invalid HEADER dwCRCPartial")) << o.error().message;
}

TEST(ModernOstDamage, FlippedPageByteSkipsThatPageWithAWarning) {
  Image img = build();
  auto intact = open_modern_ost_bytes(img.bytes);
  ASSERT_TRUE(intact);
  ASSERT_TRUE(intact->warnings.empty());
  // The first NBT leaf page: the root is an intermediate page whose first
  // entry names it.
  const std::uint64_t root = intact->nbt_root.ib;
  const std::uint64_t leaf = le64_at(img.bytes, root + 16);
  img.bytes[leaf + 40] ^= 0x01;
  auto o = open_modern_ost_bytes(img.bytes);
  ASSERT_TRUE(o) << modern_ost_error_text(o.error());
  ASSERT_EQ(o->warnings.size(), 1u);
  EXPECT_TRUE(o->warnings[0].starts_with(fmt::format("NBT page at 0x{:X} skipped: Invalid PAGETRAILER dwCRC", leaf)))
      << o->warnings[0];
  EXPECT_LT(o->node_entries.size(), intact->node_entries.size());
  EXPECT_EQ(modern_ost_counts(*o).pages_skipped, 1u);
}

TEST(ModernOstDamage, FlippedBlockBytesAreCountedNotRead) {
  Image img = build();
  img.bytes[img.message_block + 3] ^= 0x01;
  auto o = open_modern_ost_bytes(img.bytes);
  ASSERT_TRUE(o);
  auto read = modern_ost_read_data_segments(*o, o->find_node(0x200024)->data_bid);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message.starts_with("Invalid BLOCKTRAILER dwCRC")) << read.error().message;
  EXPECT_EQ(read.error().offset, img.message_block);
  EXPECT_FALSE(modern_ost_read_message(*o, 0x200024));
  const auto counts = modern_ost_counts(*o);
  EXPECT_EQ(counts.messages_not_read, 1u);
  EXPECT_EQ(counts.folders_not_read, 0u);
  // The folder still lists both messages.
  auto rows = modern_ost_folder_rows(*o, 0x122);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);

  img.bytes[img.contents_block + 3] ^= 0x01;
  auto o2 = open_modern_ost_bytes(img.bytes);
  ASSERT_TRUE(o2);
  EXPECT_FALSE(modern_ost_folder_rows(*o2, 0x122));
  EXPECT_EQ(modern_ost_counts(*o2).folders_not_read, 1u);
  const auto tree = modern_ost_folder_tree(*o2);
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_TRUE(tree[0].contents_not_read);
  EXPECT_FALSE(modern_ost_folder_tree(*o)[0].contents_not_read);
}

TEST(ModernOstDamage, NotReadTexts) {
  Image img = build();
  img.bytes[img.message_block + 3] ^= 0x01;
  auto file = ndb::open_pst_file_from_bytes(img.bytes);
  ASSERT_TRUE(file);
  auto node = (*file)->find_node(ndb::NodeId{0x200024});
  ASSERT_TRUE(node);
  auto data = (*file)->read_data_blocks(node->bid_data);
  ASSERT_FALSE(data);
  ASSERT_TRUE(data.error().location());
  EXPECT_EQ(data.error().location()->structure, ndb::NdbStructure::Block);
  EXPECT_EQ(data.error().location()->offset, img.message_block);
  EXPECT_EQ(not_read_label(data.error()), "not read: block CRC does not match");
  EXPECT_EQ(suspect_text_label(), "suspect text");
  ModernOstCounts c;
  c.messages_not_read = 2;
  EXPECT_EQ(not_read_summary(c), std::vector<std::string>{"Messages not read: 2"});
}

}  // namespace
}  // namespace halvoren::modern_ost

namespace halvoren::modern_ost {
namespace {

// A heap String8 subject in its declared code page reads as the shared
// reader reads it on both page sizes (pst/messaging's layouts test).
TEST(ModernOstCodepage, DeclaredCodePagesOfHeapSubjects) {
  const struct {
    std::uint32_t codepage;
    Bytes bytes;
    const char* text;
  } cases[] = {
      {874, {0xCA, 0xC7, 0xD1, 0xCA, 0xB4, 0xD5}, "สวัสดี"},
      {1251, {0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2}, "Привет"},
      {20866, {0xF0, 0xD2, 0xC9, 0xD7, 0xC5, 0xD4}, "Привет"},
      {28591, {0x63, 0x61, 0x66, 0xE9}, "café"},
      {932, {0x93, 0xFA, 0x96, 0x7B}, "日本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codepage);
    OstBuilder b;
    b.add_node(0x200024, b.add_block(pc_heap({Prop{0x0037, 0x001E, 0, c.bytes}, p_u32(0x3FFD, c.codepage)})));
    auto o = open_modern_ost_bytes(b.build());
    ASSERT_TRUE(o);
    auto m = modern_ost_read_message(*o, 0x200024);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->subject, c.text);
  }
}

}  // namespace
}  // namespace halvoren::modern_ost

namespace halvoren::modern_ost {
namespace {

// On the 4 KB layout every lookup by id of the shared reader, a data tree's
// children included, takes the first entry in walk order.
TEST(ModernOstLookups, SharedReaderTakesTheFirstEntryInWalkOrder) {
  OstBuilder b;
  b.add_raw(0x100, ascii("first"), 5);
  b.add_raw(0x101, ascii("second"), 6);
  const auto x = b.add_block(xblock(1, {0x100, 0x100}), true);
  auto file = ndb::open_pst_file_from_bytes(b.build());
  ASSERT_TRUE(file) << file.error().message();
  for (std::uint64_t id : {0x100, 0x101}) {
    auto d = (*file)->read_data(id);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(std::string(d->begin(), d->end()), "first");
  }
  auto tree = (*file)->read_data(x);
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(std::string(tree->begin(), tree->end()), "firstfirst");
}

}  // namespace
}  // namespace halvoren::modern_ost
