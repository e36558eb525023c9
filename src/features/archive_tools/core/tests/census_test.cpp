// The census of a writer-built archive: quick and exact counts, a cancel
// and a continue that give the totals of one run, the refusals to continue,
// and the summary text.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "lib/testing/testing.hpp"
#include "src/cleaned_copy/builder.hpp"
#include "src/cleaned_copy/tests/fixture.hpp"
#include "src/features/archive_tools/core/census.hpp"
#include "src/features/archive_tools/core/state.hpp"

namespace halvoren::archive_tools {
namespace {

namespace fs = std::filesystem;

// No resume state is set here; a test that continues a census assigns `resume` on the returned
// value itself.
CensusInput input(const fs::path& p, CountMode mode) {
  return {p, cleaned_copy::open_cleaned_source(p).open, mode, std::nullopt};
}

TEST(ArchiveCensus, QuickExactCancelAndContinue) {
  halvoren::testing::TempDir tmp;
  const fs::path pst = tmp / "a.pst";
  // The fixture adds two messages to the number asked for, so 40 gives the 42 expected below, and
  // the 2 asked for in a later test gives 4.
  cleaned_copy::test::write_source_archive(pst, 40);
  // Taken before the first census and compared at the very end, so the cancelled, continued and
  // refused runs are all covered by the same check.
  auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  auto quick = measure_archive_inventory(input(pst, CountMode::QuickCount), platform::CancelFlag{}, {});
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(quick->messages_total, 42u);
  EXPECT_EQ(quick->messages_checked, 42u);
  EXPECT_EQ(quick->attachments, 4u);
  // All four attachments sit on one message, so this count must go up once per message and not
  // once per attachment.
  EXPECT_EQ(quick->messages_with_attachments, 1u);
  EXPECT_TRUE(quick->complete);
  // The table's sizes: each stored size counts the attachment's name and
  // extension (UTF-16) with its bytes, as the writer stores it.
  const auto stored = [](std::string_view name, std::string_view ext, std::size_t bytes) {
    // Each extension character adds 2 bytes and each name character 4. For "tool.exe" that is 12 +
    // 2 * 4 + 4 * 8 + 600 = 652, and for "report.docx" 12 + 2 * 5 + 4 * 11 + 21 = 87. Using
    // `size()` as the character count works because these names are plain ASCII.
    return 12 + 2 * ext.size() + 4 * name.size() + bytes;
  };
  EXPECT_EQ(quick->reported_bytes, stored("tool.exe", ".exe", 600) +
                                       stored("form.pdf", ".pdf", cleaned_copy::test::pdf_with_javascript().size()) +
                                       stored("notes.txt", ".txt", 13) + stored("report.docx", ".docx", 21));
  // The fixture's sizes are all usable, so the sum above needs no "known sizes only" mark.
  EXPECT_EQ(quick->unknown_sizes, 0u);
  auto exact = measure_archive_inventory(input(pst, CountMode::ExactSizes), platform::CancelFlag{}, {});
  ASSERT_TRUE(exact);
  // The exact count measures file contents alone: the same four attachments without the name and
  // extension bytes that the reported sizes include. "tool.exe" adds 600 here against 652 there.
  const std::uint64_t payload = 600 + cleaned_copy::test::pdf_with_javascript().size() + 13 + 21;
  EXPECT_EQ(exact->measured_bytes, payload);
  EXPECT_EQ(exact->unmeasured_attachments, 0u);

  // Cancelled after 10 messages, then continued: the totals of one run.
  platform::CancelFlag cancel;
  // The callback gets the running totals and sets the flag the census is polling. The test needs a
  // report at exactly 10 messages; if reports skipped that number, the flag would never be set and
  // the run would go on to all 42.
  auto part = measure_archive_inventory(input(pst, CountMode::ExactSizes), cancel, [&](const ArchiveInventory& t) {
    if (t.messages_checked == 10) cancel.cancel();
  });
  // A cancel is not an error: the call still returns a value, with `cancelled` set and the totals
  // so far, which is what makes a continue possible.
  ASSERT_TRUE(part);
  EXPECT_TRUE(part->cancelled);
  EXPECT_EQ(part->messages_checked, 10u);
  // Kept as a variable because it is used again below with a changed resume state.
  CensusInput more = input(pst, CountMode::ExactSizes);
  more.resume = *part;
  auto rest = measure_archive_inventory(more, platform::CancelFlag{}, {});
  ASSERT_TRUE(rest);
  // Compares the whole inventories, not just the counts, so a continued run must leave no trace of
  // the cancel. The 10 messages already checked must not be counted twice, nor any of the other 32
  // missed.
  EXPECT_EQ(*rest, *exact);
  EXPECT_EQ(archive_summary_text(*rest, pst), archive_summary_text(*exact, pst));

  // A cancel during the folder walk, then a continue: this walk's folders.
  platform::CancelFlag early;
  // Set before the call, so the census stops before it has counted a single folder.
  early.cancel();
  auto none = measure_archive_inventory(input(pst, CountMode::QuickCount), early, {});
  ASSERT_TRUE(none && none->cancelled);
  EXPECT_EQ(none->folders, 0u);
  CensusInput again = input(pst, CountMode::QuickCount);
  again.resume = *none;
  auto whole = measure_archive_inventory(again, platform::CancelFlag{}, {});
  ASSERT_TRUE(whole);
  // The resumed state held zero folders. Equality with the uninterrupted run shows that the folder
  // count comes from the new walk and is not carried over from the cancelled one.
  EXPECT_EQ(*whole, *quick);

  CensusInput other = input(pst, CountMode::QuickCount);
  // `part` came from an exact count, so a quick count must refuse it: the joined totals would hold
  // measured bytes for the first 10 messages only.
  other.resume = *part;
  EXPECT_EQ(measure_archive_inventory(other, platform::CancelFlag{}, {}).error(), kModeChanged);
  ArchiveInventory touched = *part;
  // One byte of difference in the recorded size is enough to refuse. The mode is the matching one
  // here, so the refusal can only come from the archive check.
  touched.source_size += 1;
  more.resume = touched;
  EXPECT_EQ(measure_archive_inventory(more, platform::CancelFlag{}, {}).error(), kArchiveChanged);
  snap.expect_unchanged();
}

// One folder whose messages' attachment tables are given whole: what the
// census makes of each table's sizes, a missing size column, a flag without
// a table, a table not read and a message that does not open.
class TablesSource final : public evidence::EvidenceSource {
 public:
  // One entry per message, and a message's id is its index in this list. An entry holding a string
  // instead of a table stands for a message that fails to open.
  explicit TablesSource(std::vector<std::expected<evidence::AttachmentTableSizes, std::string>> tables)
      : tables_(std::move(tables)) {}
  evidence::SourceKind kind() const override { return evidence::SourceKind::PstStore; }
  const evidence::SourceTop& top_folder() const override { return top_; }
  const std::vector<evidence::SourceFolder>& folders() const override { return folders_; }
  // Hands out all rows in one batch whatever limit is asked for, with ids 0 to n - 1 and subjects
  // "m0", "m1" and so on. `at` stays at n afterwards, so another call gives an empty batch that is
  // also done.
  std::unique_ptr<evidence::SourceRows> rows(std::size_t) override {
    struct Rows final : evidence::SourceRows {
      std::size_t n, at = 0;
      evidence::SourceRowBatch next(std::size_t) override {
        evidence::SourceRowBatch b;
        for (; at < n; ++at) b.rows.push_back({.id = at, .subject = "m" + std::to_string(at)});
        b.done = true;
        return b;
      }
    };
    auto r = std::make_unique<Rows>();
    r->n = tables_.size();
    return r;
  }
  std::expected<evidence::AttachmentTableSizes, evidence::EvidenceError> attachment_table_sizes(
      std::uint64_t id) override {
    // `at` throws for an id that `rows` never gave out, so the unchecked index after it is within
    // range.
    if (!tables_.at(id)) return std::unexpected(fail(tables_[id].error()));
    return *tables_[id];
  }
  // Fails the test if it is ever called: the quick count has to get its figures from the
  // attachment tables alone, without loading messages.
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_message(std::uint64_t) override {
    ADD_FAILURE() << "the census opened a whole message";
    return std::unexpected(fail("no"));
  }
  std::expected<evidence::AttachmentStream, evidence::EvidenceError> open_attachment(std::uint64_t,
                                                                                     std::size_t) override {
    return std::unexpected(fail("no"));
  }
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_attached_message(std::uint64_t,
                                                                                            std::size_t) override {
    return std::unexpected(fail("no"));
  }

 private:
  // Wraps the text as a reader failure. The expected issue "Inbox / m0: no node" shows that this
  // text reaches the report with nothing added to it.
  static evidence::EvidenceError fail(const std::string& text) {
    return evidence::evidence_error(evidence::EvidenceErrorKind::ReaderFailed, {{"text", text}});
  }
  std::vector<std::expected<evidence::AttachmentTableSizes, std::string>> tables_;
  evidence::SourceTop top_{"Top", 1};
  // The folder name is the first part of each expected issue line, as in "Inbox / m0: ...".
  std::vector<evidence::SourceFolder> folders_{{"Inbox", 0, 1}};
};

TEST(ArchiveCensus, QuickCountReadsEachTablesSizeColumn) {
  using Row = evidence::AttachmentTableSizes::Row;
  struct Case {
    const char* what;
    std::vector<std::expected<evidence::AttachmentTableSizes, std::string>> tables;
    // Expected totals, in the order the cases below fill them: attachments, messages with
    // attachments, reported bytes, unknown sizes.
    std::uint64_t attachments, with_attachments, reported, unknown;
    std::vector<std::string> issues;
  };
  const auto table = [](std::vector<Row> rows, bool column = true) {
    return evidence::AttachmentTableSizes{.table = true, .size_column = column, .rows = std::move(rows)};
  };
  // A size of zero is known and a missing one is not: 100 + 0 + 20 gives 120 bytes with no
  // unknowns, while 100 and a missing size give 100 bytes and one unknown. A table that is absent
  // or unreadable adds no attachments and no unknown sizes, only an issue line if the flag was set
  // or the read failed. In the last case the second message still adds its 5 bytes after the first
  // has failed.
  const std::vector<Case> cases = {
      {"sizes added, a zero size known", {table({{1, 100}, {2, 0}}), table({{3, 20}})}, 3, 2, 120, 0, {}},
      {"a size that is not usable is unknown", {table({{1, 100}, {2, std::nullopt}})}, 2, 1, 100, 1, {}},
      {"no size column: every row unknown", {table({{1, std::nullopt}, {2, std::nullopt}}, false)}, 2, 1, 0, 2, {}},
      {"flag without a table", {evidence::AttachmentTableSizes{.attach_flag = true}}, 0, 0, 0, 0,
       {"Inbox / m0: attachment flag set but table unavailable"}},
      {"no flag, no table", {evidence::AttachmentTableSizes{}}, 0, 0, 0, 0, {}},
      {"a table not read", {evidence::AttachmentTableSizes{.not_read = "bad page", .attach_flag = true}}, 0, 0, 0, 0,
       {"Inbox / m0: attachments not read: bad page"}},
      {"a message that does not open", {std::unexpected(std::string("no node")), table({{1, 5}})}, 1, 1, 5, 0,
       {"Inbox / m0: no node"}},
  };
  halvoren::testing::TempDir tmp;
  const fs::path file = tmp / "stands-for-the-archive.pst";
  // The rows come from `TablesSource`, so the content of this file has no part in the totals; it
  // gives the census a real file at the path.
  std::ofstream(file) << "x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Copied into the opener, which builds a fresh source from its own copy on each call.
    const auto tables = c.tables;
    CensusInput in{file,
                   [tables]() -> std::expected<std::unique_ptr<evidence::EvidenceSource>, evidence::EvidenceError> {
                     return std::make_unique<TablesSource>(tables);
                   },
                   CountMode::QuickCount, std::nullopt};
    auto t = measure_archive_inventory(in, platform::CancelFlag{}, {});
    ASSERT_TRUE(t) << t.error();
    // A message that cannot be read does not stop the count: it is still checked, the run is still
    // complete, and the trouble appears only in `read_issues`.
    EXPECT_TRUE(t->complete);
    EXPECT_EQ(t->messages_checked, c.tables.size());
    EXPECT_EQ(t->attachments, c.attachments);
    EXPECT_EQ(t->messages_with_attachments, c.with_attachments);
    EXPECT_EQ(t->reported_bytes, c.reported);
    EXPECT_EQ(t->unknown_sizes, c.unknown);
    // An assert, so that the loop below cannot index past the end of a shorter list.
    ASSERT_EQ(t->read_issues.size(), c.issues.size());
    for (std::size_t i = 0; i < c.issues.size(); ++i) EXPECT_EQ(t->read_issues[i], c.issues[i]);
    // Any unknown size marks the reported bytes in the summary.
    EXPECT_EQ(archive_summary_text(*t, file).find(" (known sizes only)") != std::string::npos,
              c.unknown > 0 || !c.issues.empty());
  }
}

TEST(ArchiveCensus, SummaryText) {
  ArchiveInventory t;
  t.folders = 3;
  t.messages_checked = t.messages_total = 2;
  t.attachments = 5;
  t.reported_bytes = 100;
  t.unknown_sizes = 1;
  t.complete = true;
  // One unknown size among the five attachments is enough for the "known sizes only" mark, and a
  // quick count says "Not measured" instead of showing zero payload bytes.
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
  // Issue lines follow the closing text, separated by line breaks with none after the last.
  // Clearing `complete` also adds "(partial)" to the counts.
  t.read_issues = {"Inbox / x: broken", "Inbox / y: broken"};
  t.cancelled = true;
  t.complete = false;
  const std::string s = archive_summary_text(t, "/x/a.pst");
  EXPECT_TRUE(s.starts_with("Status: Cancelled - partial totals retained\n"));
  EXPECT_TRUE(s.ends_with("disk usage.\nInbox / x: broken\nInbox / y: broken"));
  EXPECT_NE(s.find("Attachments: 5 (partial)\n"), std::string::npos);
}

// While a job runs, a census or a batch started again is ignored: no
// second worker, the running one untouched; once it ends a start runs.
TEST(ArchiveToolsState, StartWhileAJobRunsIsIgnored) {
  halvoren::testing::TempDir tmp;
  const fs::path pst = tmp / "a.pst";
  cleaned_copy::test::write_source_archive(pst, 2);
  fs::create_directory(tmp / "out");
  // Holds the worker inside its opener until the test lets go, so the job is certain to be running
  // during the refused starts.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  int openers = 0;
  const OpenerFor opener = [&](const fs::path& p) -> evidence::SourceOpener {
    // Counted when a start asks for an opener, before any waiting. A count still at 1 after the
    // refused starts shows that they did not even get that far.
    ++openers;
    auto open = cleaned_copy::open_cleaned_source(p).open;
    return [gate, open] {
      gate.wait();
      return open();
    };
  };
  shell::JobBoard jobs;
  ArchiveToolsState s;
  set_archive_tools_source(s, pst);
  // The batch has everything it needs, so the running job is the only reason left for refusing it.
  s.sources = {pst};
  s.output_folder = tmp / "out";
  start_archive_census(s, jobs, opener, false);
  ASSERT_TRUE(busy(s));
  const std::uint64_t first = jobs.running().at(0).id;
  const std::string status = s.status_line;
  start_archive_census(s, jobs, opener, false);
  start_archive_census(s, jobs, opener, true);
  start_cleaning_batch(s, jobs, opener, {});
  // Choosing another archive is ignored as well while the count runs; `census_source` is checked
  // for this below.
  set_archive_tools_source(s, tmp / "other.pst");
  EXPECT_EQ(openers, 1);
  ASSERT_EQ(jobs.running_count(), 1u);
  EXPECT_EQ(jobs.running()[0].id, first);
  EXPECT_EQ(jobs.running()[0].feature, kArchiveToolsFeature);
  EXPECT_FALSE(s.batch_running);
  EXPECT_EQ(s.status_line, status);
  EXPECT_EQ(s.census_source, pst);
  // Must come before the drain loop, which would otherwise never end, as the worker would still be
  // waiting. The gate stays open afterwards, so the later batch passes straight through it.
  release.set_value();
  while (drain_archive_tools(s)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The message after `<<` is evaluated only when the check fails, so the empty optional is not
  // dereferenced.
  EXPECT_FALSE(s.attention) << *s.attention;
  ASSERT_TRUE(s.inventory);
  EXPECT_TRUE(s.inventory->complete);
  EXPECT_EQ(s.inventory->messages_total, 4u);
  // Idle again: the batch starts.
  start_cleaning_batch(s, jobs, opener, {});
  EXPECT_TRUE(s.batch_running);
  EXPECT_EQ(openers, 2);
  while (drain_archive_tools(s)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(s.attention) << *s.attention;
  ASSERT_FALSE(s.batch_log.empty());
  // The outcome is the last line of the log, and the single source gives one completed copy.
  EXPECT_TRUE(s.batch_log.back().starts_with("Batch finished: 1 completed, 0 failed, 0 cancelled."))
      << s.batch_log.back();
  EXPECT_TRUE(jobs.wait_all(std::chrono::minutes(1)));
}

TEST(ArchiveToolsState, SourcesAndSummarySave) {
  ArchiveToolsState s;
  set_archive_tools_source(s, "/x/a.pst");
  EXPECT_TRUE(s.open && s.census_autostart);
  s.inventory = ArchiveInventory{};
  // Cleared by hand so that the next call would show if it asked for another count.
  s.census_autostart = false;
  // Differs from the first path only by "./", which normalising removes.
  set_archive_tools_source(s, "/x/./a.pst");
  EXPECT_TRUE(s.inventory && !s.census_autostart);  // the same archive keeps its totals
  add_archive_to_cleaning_batch(s, fs::path("/x/a.pst"));
  // Only "/x/b.pst" is new; "/x/a.pst" is already listed and keeps its place at the front.
  add_sources(s, {"/x/b.pst", "/x/a.pst"});
  EXPECT_EQ(s.sources, (std::vector<fs::path>{"/x/a.pst", "/x/b.pst"}));
  EXPECT_EQ(s.active_tab, ArchiveToolsTab::CleanedCopies);

  halvoren::testing::TempDir tmp;
  std::ofstream(tmp / "a.pst") << "pst";
  std::ofstream(tmp / "old.txt") << "old";
  // Assigned directly, because `set_archive_tools_source` would drop the totals for a new archive
  // and leave no summary to save.
  s.census_source = tmp / "a.pst";
  save_archive_summary(s, tmp / "a.pst", {});
  EXPECT_EQ(s.attention, kSummaryOntoSource);
  // Reset between the saves, so each message checked must come from the save just made.
  s.attention.reset();
  save_archive_summary(s, tmp / "old.txt", {});
  ASSERT_TRUE(s.attention);
  // Only the start is compared, since the rest of the message holds the text of the underlying
  // error.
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
