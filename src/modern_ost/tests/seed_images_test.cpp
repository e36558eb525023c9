// The generated seeds of the 4 KB-layout fuzz targets are stores the reader
// opens in full: a seed it refused would leave the fuzzer with nothing but
// its header checks to mutate.
#include <gtest/gtest.h>

#include <map>

#include "fuzz/modern_ost_seeds.hpp"
#include "src/modern_ost/modern_ost.hpp"

namespace halvoren::modern_ost {
namespace {

TEST(FuzzSeedImages, EveryBuilderStoreOpensAndReadsInFull) {
  struct Expect {
    std::size_t folders, messages, attachments;
  };
  const std::map<std::string, Expect> expected{
      {"builder_folder_message.ost", {2, 1, 1}},
      {"builder_many_nodes.ost", {1, 200, 0}},
      {"builder_empty.ost", {0, 0, 0}},
  };
  const auto seeds = fuzz_seeds::modern_ost_seed_images();
  ASSERT_EQ(seeds.size(), expected.size());
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.name);
    ASSERT_TRUE(expected.count(seed.name));
    const auto& want = expected.at(seed.name);
    EXPECT_LT(seed.image.size(), 1u << 20) << "over the fuzz targets' input cap";
    auto ost = open_modern_ost_bytes(seed.image);
    ASSERT_TRUE(ost.has_value()) << modern_ost_error_text(ost.error());
    EXPECT_TRUE(ost->warnings.empty()) << ost->warnings.front();
    EXPECT_EQ(modern_ost_folder_tree(*ost).size(), want.folders);
    const auto index = modern_ost_message_index(*ost);
    EXPECT_EQ(index.size(), want.messages);
    std::size_t attachments = 0;
    for (const auto& e : index) {
      auto m = modern_ost_read_message(*ost, e.node_id);
      EXPECT_TRUE(m.has_value()) << e.node_id;
      for (const auto& a : modern_ost_attachments(*ost, e.node_id)) {
        ++attachments;
        auto bytes = modern_ost_attachment_bytes(*ost, e.node_id, a.attachment_id);
        EXPECT_TRUE(bytes.has_value()) << a.attachment_id;
      }
    }
    EXPECT_EQ(attachments, want.attachments);
  }
}

}  // namespace
}  // namespace halvoren::modern_ost
