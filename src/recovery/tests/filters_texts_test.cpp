// What the results table shows (the two filters and the marks' keys) and
// the texts written as they are (details, custody details, page numbers).
#include <gtest/gtest.h>

#include <string>

#include "src/recovery/filters.hpp"
#include "src/recovery/texts.hpp"

using namespace halvoren::recovery;

namespace {
// Leaves the kind at its default, which the details test below shows to be Email, and sets no text
// field. A test that turns the text filter on therefore has to add fields first.
RecoveredItem carved(std::uint64_t offset, Confidence c = Confidence::Low) {
  RecoveredItem i;
  i.source_offset = offset;
  i.confidence = c;
  i.method = RecoveryMethod::UnallocatedSpaceScrape;
  return i;
}
// The source offset stays 0 for each item built here, so two intact items differ in subject but
// not in offset. The merge and mark tests depend on that clash.
RecoveredItem intact(std::string subject) {
  RecoveredItem i;
  i.method = RecoveryMethod::DeletedItemsFolder;
  i.confidence = Confidence::High;
  i.fields.subject = std::move(subject);
  return i;
}
}  // namespace

// Empty text fails even with a minimum of 0. "@90" passes at 2 and fails at 3, so digits count
// towards the minimum and "@" does not. "~~~~~~~~ab" has its two letters but is refused because 8
// of its 10 characters are tildes. In the Polish text the accented letters must not count against
// it the way the tildes do.
TEST(RecoveredItemFilters, MeaningfulTextNeedsLettersAndMostlyPlainCharacters) {
  struct Case {
    std::string text;
    std::size_t min;
    bool want;
  } cases[] = {{"", 0, false},        {"!!!...", 0, true},     {"!!!...", 1, false},{"@90", 2, true},     {"@90", 3, false},
               {"Quarterly", 4, true}, {"~~~~~~~~ab", 2, false}, {"Zażółć gęślą", 4, true}};
  for (const auto& c : cases) EXPECT_EQ(text_is_meaningful(c.text, c.min), c.want) << c.text << " min " << c.min;
}

// The same single subject "Memo" passes at High and fails at Low; adding a recipient gives the Low
// item its second field.
TEST(RecoveredItemFilters, HighNeedsOneFieldOthersTwoOrAStrongOne) {
  RecoveredItem high = carved(0, Confidence::High);
  high.fields.subject = "Memo";
  EXPECT_TRUE(item_passes_filter(high, true));
  RecoveredItem low = carved(0, Confidence::Low);
  low.fields.subject = "Memo";
  EXPECT_FALSE(item_passes_filter(low, true));
  low.fields.to_display = "Bob Smith";
  EXPECT_TRUE(item_passes_filter(low, true));
  RecoveredItem smtp = carved(0, Confidence::High);
  smtp.fields.from_smtp = std::string(40, 'a');  // no "@": never a sender
  EXPECT_FALSE(item_passes_filter(smtp, true));
  EXPECT_TRUE(item_passes_filter(smtp, false));
  // Passing false turns the text filter off, and a diagnostic is still refused: it is dropped for
  // its kind, before its text matters.
  RecoveredItem diag = carved(0);
  diag.kind = RecoveredKind::Diagnostic;
  EXPECT_FALSE(item_passes_filter(diag, false));
}

// The text filter is off because these carved items have no text and would be hidden by it. The
// hits at 100 and 8000 fold into the one at 0, which makes merged_count 2, while 8192 is exactly
// far enough away to start a new row.
TEST(RecoveredItemFilters, MergeKeepsOneHitPer8KBAndPassesIntactItemsThrough) {
  RecoveredItemList items = {intact("One"), intact("Two"), carved(0), carved(100), carved(8000),
                                      carved(8192), carved(16384)};
  VisibleRows rows;
  rebuild_visible_rows(rows, items, false, true);
  std::vector<std::uint64_t> offsets;
  // The visible rows are indexes into the item list, so they hold only for the list they were
  // built from.
  for (std::size_t i : rows.visible)
    if (!is_intact_item(items[i])) offsets.push_back(items[i].source_offset);
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 8192, 16384}));
  EXPECT_EQ(rows.visible.size(), 5u);  // both intact items stay rows of their own
  EXPECT_EQ(rows.merged_count, 2u);
  // Both off: every item but the diagnostics; hidden counts the diagnostics.
  items.push_back(carved(5));
  items.back().kind = RecoveredKind::Diagnostic;
  // The same rows object is filled again, so a rebuild has to replace the earlier rows and counts
  // rather than add to them.
  rebuild_visible_rows(rows, items, false, false);
  EXPECT_EQ(rows.visible.size(), items.size() - 1);
  EXPECT_EQ(rows.hidden_count, 1u);
}

TEST(RecoveredItemMarks, IntactItemsAreKeyedByTheirPlaceNotTheirPlaceholderOffset) {
  const RecoveredItemList items = {intact("One"), intact("Two"), carved(0), carved(4096)};
  const auto keys = mark_keys(items);
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[0], keys[2]);  // offset 0 of an intact item is not the carved item at 0
  // This item is third in the list, yet its key holds 0: a carved item is keyed by its offset and
  // method, so its place in the list does not matter.
  EXPECT_EQ(keys[2], (MarkKey{false, 0, RecoveryMethod::UnallocatedSpaceScrape}));
  EXPECT_EQ(mark_keys(items), keys);  // the same result gives the same keys
}

TEST(RecoveredItemDetails, ListsThePresentFieldsAndCutsLongTexts) {
  RecoveredItem i = intact("Budget");
  i.fields.from_display = "Alice";
  i.fields.to_display = "Bob";
  i.fields.received_filetime = 133563456000000000;
  i.note = "Intact message recovered from the \"Deleted Items\" folder.";
  // Fields that are not set, such as the sent time and the body, get no line at all. The FILETIME
  // is written as its raw number, and the offset as at least eight hex digits followed by the
  // decimal value.
  EXPECT_EQ(recovered_item_details(i),
            "Method:         Deleted Items folder enumeration\n"
            "Confidence:     High\n"
            "Kind:           Email\n"
            "Source offset:  0x00000000 (0)\n"
            "Source size:    0 bytes\n"
            "Subject:        Budget\n"
            "From (display): Alice\n"
            "To:             Bob\n"
            "Received (FILETIME): 133563456000000000\n"
            "Note: Intact message recovered from the \"Deleted Items\" folder.");
  EXPECT_EQ(limit_shown_text(std::string(64000, 'a')), std::string(64000, 'a'));
  // One character over the limit keeps the first 64000, then a line break and a notice counting
  // the 1 left out. A text of exactly 64000 comes back unchanged.
  const std::string cut = limit_shown_text(std::string(64001, 'a'));
  EXPECT_EQ(cut.substr(0, 64001), std::string(64000, 'a') + "\n");
  EXPECT_NE(cut.find("[... 1 more characters not shown."), std::string::npos) << cut.substr(64000);
  // An offset above 32 bits grows to nine hex digits instead of being cut to eight.
  RecoveredItem far = carved(0x100000000ull);
  EXPECT_NE(recovered_item_details(far).find("Source offset:  0x100000000 (4294967296)"), std::string::npos);
}

TEST(RecoveryTexts, CustodyDetailsKeepTheirExactShape) {
  MethodRun run;
  run.items = {intact("A"), carved(9)};
  run.items.push_back(carved(0));
  run.items.back().kind = RecoveredKind::Diagnostic;
  // These counts deliberately do not match the items above: the bracketed list is taken from
  // method_counts in its order, while artifacts and diagnostics are counted from the items.
  run.method_counts = {{RecoveryMethod::HeapOnNodeCarving, 2}, {RecoveryMethod::DeletedItemsFolder, 1}};
  run.bytes_scanned = 4096;
  run.elapsed_ms = 12;
  run.stopped_early = true;
  EXPECT_EQ(run_custody_detail(run), "items=3 bytes_scanned=4096 elapsed_ms=12");
  const std::string gap(22, ' ');
  EXPECT_EQ(complete_custody_detail(run), "artifacts=2 diagnostics=1" + gap + "scan_incomplete=true bytes_scanned=4096" +
                                              gap + "elapsed_ms=12 [Heap-on-Node carving=2 Deleted Items folder "
                                                    "enumeration=1]");
  // Size and written are separate values, 99 and 50 here, so a short save stays visible in the
  // record. The file name below carries the size.
  EXPECT_EQ(save_custody_detail(0x1234, 99, 50, "ab"), "offset=0x00001234 size=99 written=50 sha256=ab");
  EXPECT_EQ(saved_bytes_name(0x1234, 99), "recovered-0x00001234-99b.bin");
}

TEST(RecoveryTexts, ActivityPageNumbers) {
  // Kilobytes are whole and rounded down, so 1.5 KB reads "1 KB"; megabytes and gigabytes keep one
  // decimal.
  EXPECT_EQ(feed_byte_text(1536), "1 KB");
  EXPECT_EQ(feed_byte_text(1572864), "1.5 MB");
  EXPECT_EQ(feed_byte_text(3ull << 30), "3.0 GB");
  // Minutes do not roll over into hours: 3725 seconds are 62 minutes and 5 seconds.
  EXPECT_EQ(feed_elapsed_text(3725), "62:05");
  EXPECT_EQ(feed_elapsed_text(0), "0:00");
  EXPECT_EQ(scan_time_text(12345), "12.3s");
}
