// The folder tree of a 4 KB-layout store whose first node B-tree leaf (the
// store's own node and the root folder) does not read: the folders on the
// other leaves are listed below a root marked not read, each with the parent
// that was not read; with no folder left that opens, the tree keeps the
// error of the root folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "lib/testing/testing.hpp"
#include "src/evidence/model/pst_store.hpp"
#include "src/modern_ost/tests/ost_builder.hpp"

namespace halvoren::browser {
namespace {

namespace ost = halvoren::modern_ost::testing;

TEST(CutOffTree, FoldersBelowAnUnreadRootAreListedAndSaid) {
  struct Case {
    const char* what;
    bool inbox;  // a folder on the second leaf, its parent the root
  };
  for (const Case c : {Case{"a folder left", true}, Case{"nothing left", false}}) {
    SCOPED_TRACE(c.what);
    ost::OstBuilder b;
    b.add_node(0x21, b.add_block(ost::pc_heap({ost::Prop{0x0FF9, 0x0102, 0, ost::Bytes(16, 0xAB)},
                                               ost::p_text(0x3001, "Mailbox")})));
    b.add_folder(0x122, 0x122, "Root");
    for (std::uint32_t i = 0; i < 200; ++i) b.add_node(((0x20 + i) << 5) | 0x01, 0);  // fill the first leaf
    if (c.inbox) b.add_folder(0x8022, 0x122, "Inbox");
    ost::Bytes bytes = b.build();
    const std::uint64_t leaf = ost::le64_at(bytes, ost::le64_at(bytes, 224) + 16);
    bytes[leaf + 40] ^= 0x01;
    halvoren::testing::TempDir dir;
    const auto path = dir.path() / "store.ost";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));

    auto opened = open_pst_store(path);
    ASSERT_TRUE(opened) << opened.error().text;
    const StoreTree t = read_store_tree(*opened);
    EXPECT_EQ(t.label, "");
    const std::string skipped = fmt::format("NBT page at 0x{:X} skipped: Invalid PAGETRAILER dwCRC", leaf);
    if (!c.inbox) {
      ASSERT_TRUE(t.top_error);
      EXPECT_TRUE(t.top_error->starts_with("Invalid PAGETRAILER dwCRC")) << *t.top_error;
      EXPECT_TRUE(t.folders.empty());
      continue;
    }
    ASSERT_FALSE(t.top_error) << *t.top_error;
    EXPECT_TRUE(t.from_root);
    ASSERT_TRUE(t.top_not_read);
    EXPECT_NE(t.top_not_read->find("the root folder (0x122) was not read: " + skipped), std::string::npos)
        << *t.top_not_read;
    ASSERT_EQ(t.folders.size(), 1u);
    EXPECT_EQ(t.folders[0].name, "Inbox");
    EXPECT_EQ(t.folders[0].depth, 0u);
    ASSERT_TRUE(t.folders[0].not_read);
    EXPECT_TRUE(t.folders[0].not_read->starts_with("its parent folder (0x122) was not read: " + skipped))
        << *t.folders[0].not_read;
  }
}

}  // namespace
}  // namespace halvoren::browser
