// The export of marked emails without its window: the scopes and their
// refusals, the drop-down's entries, the EXPORT_MARKED line of a start and
// the intake of the job's events (complete, incomplete, failed, ended
// without a word).
#include <gtest/gtest.h>

#include <string>

#include "src/features/marks/core/marked_export.hpp"
#include "src/features/marks/core/update.hpp"

namespace halvoren::marks_feature {
namespace {

namespace as = archive_search;

// Two archives with twelve rows: "mailbox" 0..7, "archive 2018" 8..11;
// newer rows have higher node ids.
MarkedReviewWindow twelve_rows() {
  MarkedReviewWindow w;
  w.archives = {{"/ev/mailbox.pst", "mailbox", false}, {"/ev/archive 2018.pst", "archive 2018", false}};
  for (std::uint32_t i = 0; i < 12; ++i) {
    MarkedRow r;
    r.archive = i < 8 ? 0 : 1;
    r.node_id = 0x200024 + i * 32;
    r.subject = "m" + std::to_string(i);
    r.folder = "Inbox";
    r.date = 133000000000000000 + static_cast<std::int64_t>(i) * 10000000;
    finish_marked_row(r, w.archives[r.archive].name);
    w.row_index[r.key()] = w.rows.size();
    w.rows.push_back(std::move(r));
  }
  w.marked_total = 12;
  rebuild_view(w);
  return w;
}

std::vector<std::string> subjects(const std::vector<MarkedExportGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups)
    for (const auto& i : g.items) out.push_back(std::to_string(g.archive) + ":" + i.subject);
  return out;
}

TEST(MarkedExport, ScopesRefusalsAndEntries) {
  // All: by archive, newest first.
  MarkedReviewWindow w = twelve_rows();
  auto all = collect_marked_export(w, MarkedExportScope::All);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(subjects(*all).front(), "0:m7");
  EXPECT_EQ(subjects(*all)[8], "1:m11");
  // Only All is offered with every row shown and nothing ticked.
  EXPECT_EQ(marked_export_entries(w).size(), 1u);
  // A tick adds Selected; Selected takes only it.
  w.selected.insert(w.rows[9].key());
  ASSERT_EQ(marked_export_entries(w).size(), 2u);
  EXPECT_EQ(marked_export_entries(w)[1], (std::pair{MarkedExportScope::Selected, std::uint64_t{1}}));
  EXPECT_EQ(subjects(*collect_marked_export(w, MarkedExportScope::Selected)), std::vector<std::string>{"1:m9"});
  // One unlocated mark refuses All (counted), even with no locate job;
  // Shown and Selected still export the located rows.
  w.unlocated.insert({0, 0x7FFFFFE4u});
  w.marked_total = 13;
  auto refused = collect_marked_export(w, MarkedExportScope::All);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "1 marked emails could not be located, so Export all is blocked to prevent a silent "
                                    "omission. Export Shown or Selected, or Refresh after checking the archive.");
  EXPECT_TRUE(collect_marked_export(w, MarkedExportScope::Shown));
  // Fewer rows than marks (still locating) refuses All too.
  w.unlocated.clear();
  refused = collect_marked_export(w, MarkedExportScope::All);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Still locating marked emails. Export all becomes available when every one is found.");
  // A search that hides every row: Shown (0) is offered and ends with no export and no message.
  w.marked_total = 12;
  w.search_text = "nothing-matches-this";
  rebuild_view(w);
  ASSERT_EQ(marked_export_entries(w)[1], (std::pair{MarkedExportScope::Shown, std::uint64_t{0}}));
  EXPECT_FALSE(plan_marked_export(w, MarkedExportScope::Shown, false));
  EXPECT_TRUE(w.export_message.empty());
}

TEST(MarkedExport, TheLooseFolderAloneAndOnlyWhileItIsOpen) {
  MarkedReviewWindow w = twelve_rows();
  w.archives[1].loose_folder = true;
  ASSERT_FALSE(plan_marked_export(w, MarkedExportScope::All, true));
  EXPECT_EQ(w.export_message.text(), "A folder of loose messages cannot be combined with archives in one export. Filter "
                                     "to the folder and export it on its own.");
  w.archive_filter = 1;
  rebuild_view(w);
  ASSERT_FALSE(plan_marked_export(w, MarkedExportScope::Shown, false));
  EXPECT_EQ(w.export_message.text(), "The loose folder is no longer open. Open it again to export its marked messages.");
  auto plan = plan_marked_export(w, MarkedExportScope::Shown, true);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->loose);
  EXPECT_EQ(plan->total, 4u);
}

TEST(MarkedExport, StartAndTheJobsEvents) {
  struct Case {
    std::vector<as::ExportEvent> events;
    bool close;
    std::string message;
    std::vector<std::string> custody;  // after EXPORT_MARKED
  };
  const Case cases[] = {
      {{as::ExportStarted{12}, as::ExportProgress{12}, as::ExportDone{"/out/x.pst", 12}}, true,
       "Exported all 12 emails, with attachments, to /out/x.pst. Marks kept.", {"EXPORT_MARKED_DONE exported=12 expected=12"}},
      {{as::ExportStarted{12}, as::ExportProgress{5}, as::ExportDone{"/out/x.pst", 5}}, true,
       "Incomplete: 5 of 12 emails written to /out/x.pst. Marks kept.", {"EXPORT_MARKED_DONE exported=5 expected=12"}},
      {{as::ExportStarted{12}, as::ExportFailed{"write pst: disk full"}}, true,
       "Export failed: write pst: disk full. Marks kept; any partial output remains at the destination.", {}},
      {{as::ExportStarted{12}, as::ExportProgress{3}}, true, "Export ended unexpectedly. Check the destination; marks kept.", {}},
      {{as::ExportStarted{12}, as::ExportProgress{3}}, false, "Exporting 3 of 12...", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    MarkedReviewWindow w = twelve_rows();
    auto plan = plan_marked_export(w, MarkedExportScope::All, false);
    ASSERT_TRUE(plan);
    auto [tx, rx] = platform::make_channel<as::ExportEvent>();
    begin_marked_export(w, "/out/x.pst", MarkedExportScope::All, *plan, std::move(rx), platform::CancelFlag{});
    EXPECT_EQ(w.export_message.text(), "Exporting 12 emails with attachments...");
    ASSERT_EQ(w.custody_queue.size(), 1u);
    EXPECT_EQ(w.custody_queue[0].action, "EXPORT_MARKED");
    EXPECT_EQ(w.custody_queue[0].target, "/out/x.pst");
    EXPECT_EQ(w.custody_queue[0].detail, "scope=All count=12 archives=[mailbox; archive 2018]");
    // A second start while it runs does nothing.
    EXPECT_FALSE(plan_marked_export(w, MarkedExportScope::All, false));
    {
      auto sender = std::move(tx);
      for (const auto& e : c.events) sender.send(e);
      if (!c.close) {
        drain_marked_export(w);
        EXPECT_EQ(w.export_message.text(), c.message);
        EXPECT_TRUE(w.export_rx);
        continue;
      }
    }
    drain_marked_export(w);
    EXPECT_EQ(w.export_message.text(), c.message);
    EXPECT_FALSE(w.export_rx);
    std::vector<std::string> lines;
    for (std::size_t i = 1; i < w.custody_queue.size(); ++i)
      lines.push_back(w.custody_queue[i].action + " " + w.custody_queue[i].detail);
    EXPECT_EQ(lines, c.custody);
  }
}

}  // namespace
}  // namespace halvoren::marks_feature
