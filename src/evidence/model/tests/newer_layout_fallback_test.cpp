// Real damage that only the newer layout's own reader gets past: a scratch
// copy of a 4 KB-page OST sample whose message store node (0x21) does not
// read. The store reader refuses the copy (it needs that node); the newer
// layout's reader opens it with every folder and message of the intact
// file, and the open takes that road with the store reader's reason kept.
#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/modern_ost/tests/damaged_store_node.hpp"

namespace halvoren::browser {
namespace {

namespace fs = std::filesystem;

TEST(NewerLayoutFallback, ADamagedStoreNodeIsReadByTheNativeReaderOnly) {
  const auto dir = halvoren::testing::samples_dir();
  for (const char* rel : {"ost/npm-pst-extractor/pstextractortest@outlook.com.ost",
                          "ost/npm-pst-extractor/mtnman1965@outlook.com.ost"}) {
    SCOPED_TRACE(rel);
    if (!dir || !fs::exists(*dir / rel)) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
    const fs::path sample = *dir / rel;
    const auto snap = halvoren::testing::EvidenceSnapshot::take(sample);
    halvoren::testing::TempDir tmp;
    const auto damaged = modern_ost::testing::damage_store_node(sample, tmp.path());
    ASSERT_TRUE(damaged);

    // The intact sample opens through the store reader.
    auto intact_file = *evidence::EvidenceFile::open(sample);
    const PstOpenOutcome intact = read_pst_open(intact_file);
    ASSERT_TRUE(intact.store);
    auto intact_ost = *modern_ost::open_modern_ost(*intact_file);

    // The copy: the store reader refuses it, the native reader reads it.
    auto file = *evidence::EvidenceFile::open(damaged->path);
    auto refused = open_pst_store(*file);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().text.empty());
    const PstOpenOutcome o = read_pst_open(file);
    ASSERT_FALSE(o.store);
    ASSERT_TRUE(o.modern) << "the native reader opens what the store reader refused";
    EXPECT_EQ(o.pst_error.text, refused.error().text);
    EXPECT_TRUE(o.modern->warnings.empty());
    EXPECT_EQ(o.modern_folder_count, modern_ost::modern_ost_folder_nodes(intact_ost).size());
    EXPECT_EQ(o.modern_message_count, modern_ost::modern_ost_message_nodes(intact_ost).size());
    const auto intact_tree = modern_ost::modern_ost_folder_tree(intact_ost);
    ASSERT_EQ(o.modern_folders.size(), intact_tree.size());
    for (std::size_t i = 0; i < intact_tree.size(); ++i) {
      EXPECT_EQ(o.modern_folders[i].name, intact_tree[i].name);
      EXPECT_EQ(o.modern_folders[i].message_count, intact_tree[i].message_count);
    }

    OpenEvidence ev;
    ev.path = damaged->path;
    apply_pst_open(ev, PstOpenOutcome(o), nullptr, {});
    EXPECT_EQ(ev.state, PstOpenState::ModernOstOpen);
    ASSERT_TRUE(ev.error);
    EXPECT_NE(ev.error_text()->find(refused.error().text), std::string::npos) << *ev.error_text();
    snap.expect_unchanged();
  }
}

}  // namespace
}  // namespace halvoren::browser
