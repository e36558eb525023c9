// The generated 4 KB-layout seeds that the PST fuzz target also reads are
// stores the store reader opens: the message store, the root folder's
// tables, each folder and each message of their contents tables.
#include <gtest/gtest.h>

#include <map>

#include "fuzz/modern_ost_seeds.hpp"
#include "pst/messaging/folder.hpp"
#include "pst/messaging/message.hpp"
#include "pst/messaging/store.hpp"
#include "pst/ndb/ndb.hpp"

namespace halvoren::messaging {
namespace {

TEST(FuzzSeedStores, EachStoreSeedOpensWithItsFoldersAndMessages) {
  struct Expect {
    std::size_t subfolders_of_root, messages;
  };
  const std::map<std::string, Expect> expected{
      {"builder_folder_message.ost", {1, 1}},
      {"builder_many_nodes.ost", {0, 0}},
  };
  std::size_t stores = 0;
  for (const auto& seed : fuzz_seeds::modern_ost_seed_images()) {
    if (!seed.also_pst) continue;
    SCOPED_TRACE(seed.name);
    ++stores;
    ASSERT_TRUE(expected.count(seed.name));
    auto file = ndb::open_pst_file_from_bytes(seed.image);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    std::shared_ptr<ndb::PstFile> shared = std::move(*file);
    auto store = open_store(shared);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    const auto& props = (*store)->store_properties();
    EXPECT_EQ(store_display_name(props).value_or(""), "Seed store");
    auto key = store_record_key(props);
    ASSERT_TRUE(key.has_value());
    auto top = ipm_sub_tree_entry_id(props);
    ASSERT_TRUE(top.has_value()) << top.error().message();
    auto root_table = (*store)->store_root_hierarchy_table();
    ASSERT_TRUE(root_table.has_value()) << root_table.error().message();
    EXPECT_EQ((*root_table)->rows().size(), expected.at(seed.name).subfolders_of_root);
    // Every folder from the IPM subtree down, and every message listed.
    std::size_t messages = 0;
    std::vector<ndb::NodeId> todo{top->node_id};
    while (!todo.empty()) {
      const auto id = todo.back();
      todo.pop_back();
      auto folder = (*store)->store_open_folder(EntryId{*key, id});
      ASSERT_TRUE(folder.has_value()) << folder.error().message();
      for (auto which : {FolderTable::Hierarchy, FolderTable::Contents, FolderTable::AssociatedContents}) {
        const auto* e = (*folder)->folder_table_error(which);
        EXPECT_EQ(e, nullptr) << id.value << ": " << e->message();
      }
      if (auto sub = (*folder)->folder_hierarchy_table())
        for (const auto& row : sub->rows()) todo.push_back(ndb::NodeId{row.id});
      if (auto contents = (*folder)->folder_contents_table()) {
        for (const auto& row : contents->rows()) {
          auto m = (*store)->store_open_message(EntryId{*key, ndb::NodeId{row.id}});
          ASSERT_TRUE(m.has_value()) << row.id << ": " << m.error().message();
          EXPECT_EQ((*m)->message_recipient_table_error(), nullptr);
          EXPECT_EQ((*m)->message_attachment_table_error(), nullptr);
          ASSERT_TRUE((*m)->message_recipient_table());
          EXPECT_EQ((*m)->message_recipient_table()->rows().size(), 1u);
          ASSERT_TRUE((*m)->message_attachment_table());
          EXPECT_EQ((*m)->message_attachment_table()->rows().size(), 1u);
          ++messages;
        }
      }
    }
    EXPECT_EQ(messages, expected.at(seed.name).messages);
  }
  EXPECT_EQ(stores, expected.size());
}

}  // namespace
}  // namespace halvoren::messaging
