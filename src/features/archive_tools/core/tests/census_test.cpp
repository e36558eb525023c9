// The census of a writer-built archive: quick and exact counts, a cancel
// and a continue that give the totals of one run, the refusals to continue,
// and the summary text.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/testing/testing.hpp"
#include "src/cleaned_copy/builder.hpp"
#include "src/cleaned_copy/tests/fixture.hpp"
#include "src/features/archive_tools/core/census.hpp"
#include "src/features/archive_tools/core/state.hpp"

namespace halvoren::archive_tools {
namespace {

namespace fs = std::filesystem;

CensusInput input(const fs::path& p, CountMode mode) {
  return {p, cleaned_copy::open_cleaned_source(p).open, mode, std::nullopt};
}

TEST(ArchiveCensus, QuickExactCancelAndContinue) {
  halvoren::testing::TempDir tmp;
  const fs::path pst = tmp / "a.pst";
  cleaned_copy::test::write_source_archive(pst, 40);
  auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  auto quick = measure_archive_inventory(input(pst, CountMode::QuickCount), platform::CancelFlag{}, {});
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(quick->messages_total, 42u);
  EXPECT_EQ(quick->messages_checked, 42u);
  EXPECT_EQ(quick->attachments, 4u);
  EXPECT_EQ(quick->messages_with_attachments, 1u);
  EXPECT_TRUE(quick->complete);
  EXPECT_GT(quick->reported_bytes, 0u);
  auto exact = measure_archive_inventory(input(pst, CountMode::ExactSizes), platform::CancelFlag{}, {});
  ASSERT_TRUE(exact);
  const std::uint64_t payload = 600 + cleaned_copy::test::pdf_with_javascript().size() + 13 + 21;
  EXPECT_EQ(exact->measured_bytes, payload);
  EXPECT_EQ(exact->unmeasured_attachments, 0u);

  // Cancelled after 10 messages, then continued: the totals of one run.
  platform::CancelFlag cancel;
  auto part = measure_archive_inventory(input(pst, CountMode::ExactSizes), cancel, [&](const ArchiveInventory& t) {
    if (t.messages_checked == 10) cancel.cancel();
  });
  ASSERT_TRUE(part);
  EXPECT_TRUE(part->cancelled);
  EXPECT_EQ(part->messages_checked, 10u);
  CensusInput more = input(pst, CountMode::ExactSizes);
  more.resume = *part;
  auto rest = measure_archive_inventory(more, platform::CancelFlag{}, {});
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, *exact);
  EXPECT_EQ(archive_summary_text(*rest, pst), archive_summary_text(*exact, pst));

  // A cancel during the folder walk, then a continue: this walk's folders.
  platform::CancelFlag early;
  early.cancel();
  auto none = measure_archive_inventory(input(pst, CountMode::QuickCount), early, {});
  ASSERT_TRUE(none && none->cancelled);
  EXPECT_EQ(none->folders, 0u);
  CensusInput again = input(pst, CountMode::QuickCount);
  again.resume = *none;
  auto whole = measure_archive_inventory(again, platform::CancelFlag{}, {});
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, *quick);

  CensusInput other = input(pst, CountMode::QuickCount);
  other.resume = *part;
  EXPECT_EQ(measure_archive_inventory(other, platform::CancelFlag{}, {}).error(), kModeChanged);
  ArchiveInventory touched = *part;
  touched.source_size += 1;
  more.resume = touched;
  EXPECT_EQ(measure_archive_inventory(more, platform::CancelFlag{}, {}).error(), kArchiveChanged);
  snap.expect_unchanged();
}

TEST(ArchiveCensus, SummaryText) {
  ArchiveInventory t;
  t.folders = 3;
  t.messages_checked = t.messages_total = 2;
  t.attachments = 5;
  t.reported_bytes = 100;
  t.unknown_sizes = 1;
  t.complete = true;
  EXPECT_EQ(archive_summary_text(t, "/x/a.pst"),
            "Status: Finished\nMessages checked: 2 / 2\nArchive: /x/a.pst\nFolders: 3\nMessages checked: 2\nMessages "
            "with attachments: 0\nAttachments: 5\nReported attachment bytes: 100 (known sizes only)\nAttachments with "
            "unknown reported size: 1\nMeasured file payload bytes: Not measured (metadata-only count)\nUnmeasured "
            "payloads (embedded messages, references, or unreadable): 0\nCoverage issues: 0\n\nScope: normal messages "
            "in all reachable folders, including hidden folders and inline attachments. Each occurrence counts "
            "separately. Embedded messages count as one attachment; their inner attachments are not counted "
            "separately. Associated configuration messages and carved remnants are excluded. Reported sizes include "
            "attachment property values. File payload bytes exclude that metadata; unmeasured payloads are excluded "
            "from this sum. Neither figure is compressed disk usage.\n");
  t.read_issues = {"Inbox / x: broken", "Inbox / y: broken"};
  t.cancelled = true;
  t.complete = false;
  const std::string s = archive_summary_text(t, "/x/a.pst");
  EXPECT_TRUE(s.starts_with("Status: Cancelled - partial totals retained\n"));
  EXPECT_TRUE(s.ends_with("disk usage.\nInbox / x: broken\nInbox / y: broken"));
  EXPECT_NE(s.find("Attachments: 5 (partial)\n"), std::string::npos);
}

TEST(ArchiveToolsState, SourcesAndSummarySave) {
  ArchiveToolsState s;
  set_archive_tools_source(s, "/x/a.pst");
  EXPECT_TRUE(s.open && s.census_autostart);
  s.inventory = ArchiveInventory{};
  s.census_autostart = false;
  set_archive_tools_source(s, "/x/./a.pst");
  EXPECT_TRUE(s.inventory && !s.census_autostart);  // the same archive keeps its totals
  add_archive_to_cleaning_batch(s, fs::path("/x/a.pst"));
  add_sources(s, {"/x/b.pst", "/x/a.pst"});
  EXPECT_EQ(s.sources, (std::vector<fs::path>{"/x/a.pst", "/x/b.pst"}));
  EXPECT_EQ(s.active_tab, ArchiveToolsTab::CleanedCopies);

  halvoren::testing::TempDir tmp;
  std::ofstream(tmp / "a.pst") << "pst";
  std::ofstream(tmp / "old.txt") << "old";
  s.census_source = tmp / "a.pst";
  save_archive_summary(s, tmp / "a.pst", {});
  EXPECT_EQ(s.attention, kSummaryOntoSource);
  s.attention.reset();
  save_archive_summary(s, tmp / "old.txt", {});
  ASSERT_TRUE(s.attention);
  EXPECT_TRUE(s.attention->starts_with("Save summary: ")) << *s.attention;
  std::ifstream in(tmp / "old.txt");
  std::string old;
  in >> old;
  EXPECT_EQ(old, "old");
  s.attention.reset();
  save_archive_summary(s, tmp / "summary.txt", {});
  EXPECT_FALSE(s.attention);
  EXPECT_TRUE(fs::exists(tmp / "summary.txt"));
}

}  // namespace
}  // namespace halvoren::archive_tools
