// The Marked emails workspace without its window: subjects, sizes, times,
// the CSV copy, the view's filters and sort, and unmarking with Undo.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "src/features/marks/core/review.hpp"
#include "src/features/marks/core/update.hpp"
#include "src/marks/marks_hub.hpp"

namespace halvoren::marks_feature {
namespace {

// Sets the fields the tests vary and leaves the rest at their defaults. The derived ones, such as
// subject_key, are filled when add_row calls finish_marked_row.
MarkedRow row(std::uint64_t archive, std::uint32_t node, std::string subject, std::int64_t date) {
  MarkedRow r;
  r.archive = archive;
  r.node_id = node;
  r.subject = std::move(subject);
  r.date = date;
  return r;
}

// The row's archive must already be in w.archives, because its name is read by index. view_keys is
// not touched: a test that looks at the view has to call rebuild_view afterwards.
void add_row(MarkedReviewWindow& w, MarkedRow r) {
  finish_marked_row(r, w.archives[r.archive].name);
  w.row_index[r.key()] = w.rows.size();
  w.rows.push_back(std::move(r));
  ++w.rows_generation;
}

TEST(MarkedRows, SubjectKeyDropsReplyAndForwardPrefixes) {
  // Prefixes are dropped repeatedly, in either case and with spaces around them: "  RE: fw: Fwd:
  // Budget " loses three and becomes "budget". "Reply needed" stays whole because its "Re" has no
  // colon after it, and a bare "Re:" leaves an empty key.
  const std::pair<const char*, const char*> table[] = {
      {"Re: Budget", "budget"},   {"  RE: fw: Fwd: Budget ", "budget"}, {"FWD:Plan", "plan"},
      {"Reply needed", "reply needed"}, {"Re:", ""},                    {"Fw: ", ""},
  };
  for (const auto& [subject, key] : table) {
    MarkedRow r;
    r.subject = subject;
    finish_marked_row(r, "A.pst");
    EXPECT_EQ(r.subject_key, key) << subject;
  }
}

TEST(MarkedRows, SizesAndMarkedTimes) {
  EXPECT_EQ(size_text(0), "0 B");
  EXPECT_EQ(size_text(1023), "1023 B");
  EXPECT_EQ(size_text(1024), "1.0 KB");
  EXPECT_EQ(size_text(1536), "1.5 KB");
  // One decimal is shown below 10 units and none from 10 on: 1536 / 1024 is "1.5 KB", 10240 / 1024
  // is "10 KB".
  EXPECT_EQ(size_text(10240), "10 KB");
  // 200 KB is 0.195 MB, so 3.195 is rounded to 3.2.
  EXPECT_EQ(size_text(3 * 1024 * 1024 + 200 * 1024), "3.2 MB");
  const std::int64_t now = 1'700'000'000;
  // A mark without a recorded time has no age to show.
  EXPECT_EQ(relative_marked_time(std::nullopt, now), "earlier");
  EXPECT_EQ(relative_marked_time(now - 59, now), "just now");
  EXPECT_EQ(relative_marked_time(now - 90, now), "1 min ago");
  // Ages are cut down to whole units: 90 seconds is 1 minute, and 2 hours and 5 seconds is 2
  // hours.
  EXPECT_EQ(relative_marked_time(now - 2 * 3600 - 5, now), "2 h ago");
  EXPECT_EQ(relative_marked_time(now - 3 * 86400, now), "3 d ago");
  // now is 2023-11-14 22:13:20 UTC. Eight days back is shown as a date, while three days back is
  // still an age.
  EXPECT_EQ(relative_marked_time(now - 8 * 86400, now), "2023-11-06");
}

TEST(MarkedRows, CsvQuotesEveryFieldGuardsFormulasAndEndsLinesWithCrLf) {
  MarkedReviewWindow w;
  w.archives.push_back({"/cases/A.pst", "A.pst", false});
  MarkedRow r = row(0, 0x200024, "=SUM(1,2) \"quoted\"", 0);
  r.folder = "Inbox, old";
  r.from_name = "-Bob";
  r.attachment_names = {"a.pdf", "b.txt"};
  r.size = 1234;
  add_row(w, r);
  // The second key, node 7, has no row and gets no line. In the one that is written, the
  // apostrophe goes inside the quotes before a leading "=" or "-", inner quotes are doubled, and
  // the date 0 becomes an empty field. The header line is not quoted.
  const std::string csv = rows_csv(w, {{0, 0x200024}, {0, 7}}, "UTC");
  EXPECT_EQ(csv,
            "archive,folder,subject,from,from_email,to,date,size_bytes,attachments,node_id\r\n"
            "\"/cases/A.pst\",\"Inbox, old\",\"'=SUM(1,2) \"\"quoted\"\"\",\"'-Bob\",\"\",\"\",\"\",\"1234\","
            "\"a.pdf; b.txt\",\"0x00200024\"\r\n");
}

TEST(MarkedView, SearchArchiveAndAttachmentFiltersAndTheCursorFollowsItsRow) {
  MarkedReviewWindow w;
  w.archives.push_back({"/cases/A.pst", "A.pst", false});
  w.archives.push_back({"/cases/B.pst", "B.pst", false});
  add_row(w, row(0, 1, "Quarterly budget", 300));
  add_row(w, row(0, 2, "Lunch", 100));
  MarkedRow attached = row(1, 3, "Re: Budget draft", 200);
  attached.attachment_names = {"draft.xlsx"};
  add_row(w, attached);
  rebuild_view(w);
  ASSERT_EQ(w.view_keys.size(), 3u);
  EXPECT_EQ(w.view_keys[0], (MarkedRowKey{0, 1}));  // newest first
  EXPECT_EQ(w.view_keys[2], (MarkedRowKey{0, 2}));
  // The cursor is a position in view_keys, not a key, so the check after the next rebuild reads
  // the row's key through it.
  w.cursor = 1;  // B's row
  // Case does not matter: both budget subjects match and "Lunch" drops out.
  w.search_text = "BUDGET";
  rebuild_view(w);
  EXPECT_EQ(w.view_keys.size(), 2u);
  ASSERT_TRUE(w.cursor);
  EXPECT_EQ(w.view_keys[*w.cursor], (MarkedRowKey{1, 3}));
  w.search_text = "b.pst";  // the archive's name is searched too
  rebuild_view(w);
  EXPECT_EQ(w.view_keys, (std::vector<MarkedRowKey>{{1, 3}}));
  w.search_text.clear();
  w.attachments_only = true;
  rebuild_view(w);
  EXPECT_EQ(w.view_keys, (std::vector<MarkedRowKey>{{1, 3}}));
  w.attachments_only = false;
  // Archive A alone remains, with its two rows in ascending subject order: "Lunch" (node 2) before
  // "Quarterly budget" (node 1).
  w.archive_filter = 0;
  w.sort_column = MarkedColumn::Subject;
  w.sort_descending = false;
  rebuild_view(w);
  EXPECT_EQ(w.view_keys, (std::vector<MarkedRowKey>{{0, 2}, {0, 1}}));
  // Ticked rows are what actions take; without ticks the cursor row.
  w.selected = {{0, 1}};
  EXPECT_EQ(action_keys(w), (std::vector<MarkedRowKey>{{0, 1}}));
}

TEST(MarkedUnmark, ManyRowsOneLineEachAndUndoMarksThemAgain) {
  marks::MarksHub hub;
  // The same path as the window's archive, so mark_store_for_path returns hub.open and no parked
  // store is involved. That is why a StartHash that does nothing is enough.
  hub.open_path = "/cases/A.pst";
  MarkedReviewWindow w;
  w.archives.push_back({"/cases/A.pst", "A.pst", false});
  std::vector<MarkedRowKey> keys;
  for (std::uint32_t n = 1; n <= 1500; ++n) {
    // The ids run from 32 to 48000 in steps of 32, so the first custody line names node_id=32.
    marks::set_mark(hub.open, n * 32, true);
    keys.push_back({0, n * 32});
  }
  const StartHash no_hash = [](const std::filesystem::path&) {};
  unmark_rows(w, hub, keys, no_hash);
  EXPECT_EQ(hub.open.marked.size(), 0u);
  ASSERT_EQ(w.custody_queue.size(), 1500u);
  EXPECT_EQ(w.custody_queue[0].action, "UNMARK_MESSAGE");
  EXPECT_EQ(w.custody_queue[0].target, "node_id=32");
  EXPECT_EQ(w.custody_queue[0].detail, "from=marked archive=/cases/A.pst");
  EXPECT_EQ(removed_text(1500), "Removed 1,500 emails from MARKED");
  undo_removal(w, hub, no_hash);
  EXPECT_EQ(hub.open.marked.size(), 1500u);
  // 1,500 unmark lines and 1,500 mark lines; index 1500 is the first one that Undo queued.
  ASSERT_EQ(w.custody_queue.size(), 3000u);
  EXPECT_EQ(w.custody_queue[1500].action, "MARK_MESSAGE");
  EXPECT_EQ(w.custody_queue[1500].detail, "from=marked-undo archive=/cases/A.pst");
  // Undo uses up the removal, so a second call would change nothing.
  EXPECT_FALSE(w.last_removal);
}

}  // namespace
}  // namespace halvoren::marks_feature
