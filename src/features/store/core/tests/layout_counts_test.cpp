// The Diagnostics table of a 4 KB-layout store: its five sections, the
// rows that are highlighted, the per-type names, and the folder and
// message custody targets of that layout.
#include <gtest/gtest.h>

#include "src/features/store/core/layout_counts.hpp"
#include "src/evidence/model/layout_custody.hpp"

using namespace halvoren;
using browser::CountsRow;
using browser::CountsSection;

namespace {
const CountsRow* row(const std::vector<CountsSection>& s, std::string_view label) {
  for (const auto& sec : s)
    for (const auto& r : sec.rows)
      if (r.label == label) return &r;
  return nullptr;
}
}  // namespace

TEST(LayoutCounts, SectionsValuesAndHighlights) {
  modern_ost::ModernOstCounts c;
  c.file_size = 16818176;
  c.nbt_entries = 1234;
  c.normal_messages = 162;
  c.contents_rows = 3;  // a message listed in two folders counts twice here ...
  c.distinct_message_ids = 2;  // ... and once here
  c.nodes_by_type = {{0x1F, 4}, {0x04, 162}, {0x15, 1}, {0x02, 53}};
  auto s = browser::nbt_counts_sections(c);
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].heading, "FILE");
  EXPECT_EQ(s[4].heading, "NBT BY TYPE");
  const CountsRow* skipped = row(s, "B-tree pages skipped (unreadable - enumeration PARTIAL if >0)");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->value, "0");
  EXPECT_FALSE(skipped->highlight);
  EXPECT_FALSE(row(s, "Orphan NORMAL_MESSAGE (in NBT, not in any folder)")->highlight);
  EXPECT_TRUE(row(s, "NORMAL_MESSAGE NIDs in NBT")->highlight);
  EXPECT_EQ(row(s, "NBT entries (total)")->value, "1234");
  EXPECT_EQ(row(s, "Total contents-table rows (with dups)")->value, "3");
  EXPECT_EQ(row(s, "Distinct message NIDs in folder contents")->value, "2");
  // The per-type rows in ascending type order, shown as they are.
  ASSERT_EQ(s[4].rows.size(), 4u);
  const char* want[] = {"0x02 NORMAL_FOLDER", "0x04 NORMAL_MESSAGE", "0x15 OTHER", "0x1F LTP"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s[4].rows[i].label, want[i]);
    EXPECT_FALSE(s[4].rows[i].label_is_key);
  }
  c.pages_skipped = 2;
  c.orphan_message_ids = {0x204, 0x224};
  s = browser::nbt_counts_sections(c);
  EXPECT_TRUE(row(s, "B-tree pages skipped (unreadable - enumeration PARTIAL if >0)")->highlight);
  EXPECT_EQ(row(s, "Orphan NORMAL_MESSAGE (in NBT, not in any folder)")->value, "2");
  EXPECT_TRUE(row(s, "Orphan NORMAL_MESSAGE (in NBT, not in any folder)")->highlight);
}

TEST(LayoutCounts, NodeTargetsHaveEightUpperCaseDigits) {
  EXPECT_EQ(browser::modern_node_target(0x8022), "nid=0x00008022");
  EXPECT_EQ(browser::modern_node_target(2097188), "nid=0x00200024");
  EXPECT_EQ(browser::node_type_name(0x09), "OTHER");
  EXPECT_EQ(browser::node_type_name(0x0A), "CONTENTS_TABLE_INDEX");
}
