#pragma once
// Damaging a writer-built store in place, for the tests of what a reader
// could not read: one block of a message (its node, its recipient or
// attachment table, one attachment's data) gets bytes that no longer match
// its CRC, so every read of it fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pst/ndb/ndb.hpp"

namespace halvoren::evidence::testing_support {

enum class Damage { RecipientTable, AttachmentTable, AttachmentData, MessageNode };

// Flips bytes in the middle of one block of the file, so its CRC no longer
// matches and every read of it fails.
inline void damage_block(const std::filesystem::path& path, std::uint64_t bid) {
  std::uint64_t at = 0;
  {
    auto file = ndb::open_pst_file(path);
    ASSERT_TRUE(file) << file.error().message();
    auto entry = (*file)->find_block(bid);
    ASSERT_TRUE(entry) << entry.error().message();
    at = entry->bref.ib + entry->cb / 2;
  }
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  for (std::uint64_t i = 0; i < 8; ++i) {
    f.seekg(static_cast<std::streamoff>(at + i));
    const int c = f.get();
    f.seekp(static_cast<std::streamoff>(at + i));
    f.put(static_cast<char>(c ^ 0x5A));
  }
}

// The block that holds what `damage` names, of message `nid`.
inline std::uint64_t block_of(const std::filesystem::path& path, std::uint32_t nid, Damage damage) {
  auto file = ndb::open_pst_file(path);
  EXPECT_TRUE(file);
  auto node = (*file)->find_node(ndb::NodeId{nid});
  EXPECT_TRUE(node && node->bid_sub);
  if (damage == Damage::MessageNode) return node->bid_data;
  auto subs = (*file)->read_sub_nodes(*node->bid_sub);
  EXPECT_TRUE(subs);
  for (const auto& e : *subs) {
    const auto type = static_cast<ndb::NodeIdType>(e.nid & 0x1F);
    if (damage == Damage::RecipientTable && type == ndb::NodeIdType::RecipientTable) return e.bid_data;
    if (damage == Damage::AttachmentTable && type == ndb::NodeIdType::AttachmentTable) return e.bid_data;
    // The large attachment keeps its data in a sub-node of its own.
    if (damage == Damage::AttachmentData && type == ndb::NodeIdType::Attachment && e.bid_sub) {
      auto own = (*file)->read_sub_nodes(*e.bid_sub);
      EXPECT_TRUE(own && !own->empty());
      return own->front().bid_data;
    }
  }
  ADD_FAILURE() << "no block found";
  return 0;
}

}  // namespace halvoren::evidence::testing_support
