// The export page's rules without a window: folder rows and tick states,
// the filter cache, the validation order, the cut-off, the summary, the
// names of outputs, the reset, the confirmation's texts and the loose
// folder's MSG copy.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/testing/testing.hpp"
#include "lib/uicore/timezone.hpp"
#include "src/features/export/core/confirm.hpp"
#include "src/features/export/core/export_options.hpp"
#include "src/features/export/core/loose_copy.hpp"

using namespace halvoren;
using namespace halvoren::export_feature;
namespace fs = std::filesystem;

namespace {

// The values are message count, label, key and depth. Each key equals its row's index, so the key
// sets in the tests read as row numbers.
std::vector<ExportFolderRow> tree() {
  // Inbox (A, B), Sent; B uncounted.
  return {{10, "Inbox", 0, 0}, {2, "A", 1, 1}, {std::nullopt, "B", 2, 1}, {5, "Sent Items", 3, 0}};
}

}  // namespace

// One selection is carried through all the steps, so each expectation depends on the toggles
// before it.
TEST(ExportFolderRows, TickStatesFollowSubtrees) {
  const auto rows = tree();
  std::unordered_set<std::uint64_t> sel;
  toggle_folder_subtree(rows, 0, sel);
  // Inbox at depth 0 takes in the two rows of depth 1 after it; Sent Items, back at depth 0, ends
  // the run.
  EXPECT_EQ(sel, (std::unordered_set<std::uint64_t>{0, 1, 2}));
  toggle_folder_subtree(rows, 1, sel);  // A off: Inbox partly ticked
  // Keys 0 and 2 are left, two of the three rows in the subtree.
  EXPECT_EQ(folder_check_state(rows, 0, sel), FolderCheckState::PartlyTicked);
  toggle_folder_subtree(rows, 0, sel);  // completed, not cleared
  EXPECT_EQ(folder_check_state(rows, 0, sel), FolderCheckState::Ticked);
  toggle_folder_subtree(rows, 0, sel);
  EXPECT_TRUE(sel.empty());
  // There are only four rows, so index 9 tests the bounds check in both functions.
  EXPECT_EQ(folder_check_state(rows, 9, sel), FolderCheckState::Unticked);
  toggle_folder_subtree(rows, 9, sel);  // outside: nothing
  EXPECT_TRUE(sel.empty());
  toggle_folder_subtree(rows, 3, sel);  // a leaf: ticked alone
  EXPECT_EQ(folder_check_state(rows, 3, sel), FolderCheckState::Ticked);
  EXPECT_EQ(sel.size(), 1u);
}

TEST(ExportFolderRows, FilterCacheAllNoneInvert) {
  const auto rows = tree();
  ExportOptions o;
  o.folder_filter = "SENT";
  // A fresh ExportOptions holds SIZE_MAX as its cached row count, so this first call has to build
  // the list. Filter and label are both lowered before they are compared.
  refresh_visible_rows(o, rows);
  EXPECT_EQ(o.visible_rows, (std::vector<std::size_t>{3}));
  o.folder_filter = "zzz";
  refresh_visible_rows(o, rows);
  EXPECT_TRUE(o.visible_rows.empty());
  select_all(o, rows);  // also the hidden rows
  // The filter still hides every row at this point, which shows that select_all ignores it.
  EXPECT_EQ(o.selected_folders.size(), 4u);
  o.selected_folders = {1, 77};
  invert_selection(o, rows);  // 77 matches no row: dropped
  EXPECT_EQ(o.selected_folders, (std::unordered_set<std::uint64_t>{0, 2, 3}));
  // The filter is not trimmed, unlike the cut-off text, so a single blank is a real search text.
  o.folder_filter = " ";
  refresh_visible_rows(o, rows);
  EXPECT_EQ(o.visible_rows, (std::vector<std::size_t>{3}));  // only labels with a space
  // The needle is passed already lowered, as refresh_visible_rows does; only the label is lowered
  // inside. The accented letter shows that the lowering goes beyond ASCII.
  EXPECT_TRUE(row_matches_filter({1, "ÉCOLE", 0, 0}, "école"));
}

TEST(ExportFolderRows, ElideToChars) {
  EXPECT_EQ(elide_to_chars("abc", 1, 12), "abc");           // at least 4 characters
  EXPECT_EQ(elide_to_chars("abcdefgh", 30, 12), "abcd…");  // floor(30 / 6) = 5 characters
  EXPECT_EQ(elide_to_chars("abcde", 30, 12), "abcde");
  // 24 / 6 leaves four places: three letters and the ellipsis.
  EXPECT_EQ(elide_to_chars("abcdefghij", 24, 12), "abc…");
  // The first three letters take two bytes each, so a cut counted in bytes would end in the middle
  // of the second one.
  EXPECT_EQ(elide_to_chars("żółwiątko", 24, 12), "żół…");
}

// Every case starts from default options and its own copy of the tree, then sets just enough to
// get past the earlier checks and stop at the one it is about.
TEST(ExportOptions, BlockingMessagesInOrder) {
  const auto rows = tree();
  struct Case {
    const char* name;
    std::function<void(ExportOptions&, std::vector<ExportFolderRow>&)> set;
    std::optional<std::string_view> message;
  };
  // Some cases break two rules at once to pin the order: the first is both running and without
  // rows, and the bad dates also lack a destination. Swapping two checks in
  // export_blocking_message makes such a case fail.
  const Case cases[] = {
      {"running, no rows", [](auto& o, auto& r) { o.export_running = true; r.clear(); }, "An export is already running."},
      {"no rows", [](auto&, auto& r) { r.clear(); }, "No archive is open."},
      {"keys of no row", [](auto& o, auto&) { o.selected_folders = {42}; }, "Tick at least one folder above."},
      {"all counted empty",
       [](auto& o, auto& r) { r = {{0, "X", 0, 0}, {0, "Y", 1, 0}}; o.selected_folders = {0, 1}; },
       "The selected folders hold no messages."},
      {"an uncounted row passes",
       [](auto& o, auto& r) { r = {{0, "X", 0, 0}, {std::nullopt, "Y", 1, 0}}; o.selected_folders = {0, 1}; },
       "Choose a destination."},
      {"marked only, nothing marked",
       [](auto& o, auto&) { o.selected_folders = {0}; o.scope = ExportScope::OnlyMarked; },
       "Marked-only is on but nothing is marked. Tick messages in the list first."},
      {"bad date before no destination",
       [](auto& o, auto&) { o.selected_folders = {0}; o.cutoff_text = "2023-13-01"; },
       "Write the date to leave out messages before as YYYY-MM-DD, for example 2023-10-01."},
      {"dotted date", [](auto& o, auto&) { o.selected_folders = {0}; o.cutoff_text = "01.10.2023"; },
       "Write the date to leave out messages before as YYYY-MM-DD, for example 2023-10-01."},
      {"date with spaces is fine",
       [](auto& o, auto&) { o.selected_folders = {0}; o.cutoff_text = "  2023-10-01 "; o.destination = "/x"; },
       std::nullopt},
  };
  for (const Case& c : cases) {
    ExportOptions o;
    // A copy, because some cases clear or replace the rows.
    auto r = rows;
    c.set(o, r);
    const auto got = export_blocking_message(o, r);
    // Compares the text of the English key, and none means that the export may start. The case
    // name is printed so that a failure in the loop can be told apart.
    EXPECT_EQ(got, c.message) << c.name;
  }
}

TEST(ExportOptions, CutoffIsLocalMidnightOfTheDisplayZone) {
  ExportOptions o;
  o.cutoff_text = " 2023-10-01 ";
  o.display_zone = "Europe/Warsaw";
  // The blanks around the date are trimmed before parsing, and c->date comes back without them.
  const auto c = received_cutoff(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->zone, "Europe/Warsaw");
  EXPECT_EQ(c->date, "2023-10-01");
  // 2023-09-30 22:00 UTC.
  EXPECT_EQ(c->start, (1696111200LL + 11644473600LL) * 10000000LL);
  EXPECT_EQ(exports::cutoff_display_text(*c), "2023-10-01 00:00 Europe/Warsaw");
  o.display_zone = "Not/AZone";
  // An unknown zone name resolves to UTC, and the cut-off reports that name instead of the one
  // set.
  EXPECT_EQ(received_cutoff(o)->zone, "UTC");
  o.cutoff_text = "   ";
  // Blank text means no cut-off, whatever the zone.
  EXPECT_FALSE(received_cutoff(o));
}

TEST(ExportOptions, SummaryCountsAndHeadsUp) {
  // The counts add up to exactly 5,000, the highest total that gives no heads-up; one more message
  // in row C tips it over.
  std::vector<ExportFolderRow> rows = {{2000, "A", 0, 0}, {2000, "B", 1, 0}, {1000, "C", 2, 0}};
  ExportOptions o;
  o.selected_folders = {0, 1, 2};
  EXPECT_EQ(export_summary_text(o, rows),
            "Export 5,000 message(s) from 3 folders into ONE .pst file at (no destination chosen).");
  EXPECT_FALSE(export_heads_up(o, rows));
  rows[2].message_count = 1001;
  EXPECT_EQ(*export_heads_up(o, rows), "Heads up: 5,001 messages can produce a multi-GB output. Check free disk space first.");
  // Row C goes back to not counted. The known sum drops to 4,000 and becomes a floor, which
  // changes the wording, adds the note and silences the heads-up.
  rows[2].message_count.reset();
  EXPECT_EQ(export_summary_text(o, rows),
            "Export at least 4,000 message(s) from 3 folders into ONE .pst file at (no destination chosen). NOTE: 1 "
            "selected folder(s) have not been counted yet, so the total above is a floor, not the final number.");
  EXPECT_FALSE(export_heads_up(o, rows));
  // Row C is still uncounted, yet the note goes away: a marked-only export takes its number from
  // marked_count.
  o.scope = ExportScope::OnlyMarked;
  o.marked_count = 1234;
  EXPECT_EQ(export_summary_text(o, rows),
            "Export 1,234 marked message(s) from 3 folders into ONE .pst file at (no destination chosen).");
  // The attachments sentence carries no message count. The format is still Pst, but the
  // destination is described as a directory.
  o.content = ExportContent::AttachmentsOnly;
  o.destination = "/out";
  EXPECT_EQ(export_summary_text(o, rows), "Extract every attachment from 3 folders into the directory /out, with "
                                          "attachments.manifest.txt listing every file and its SHA-256.");
  // An empty selection is answered before anything else, so the content and destination set above
  // no longer matter.
  o.selected_folders.clear();
  EXPECT_EQ(export_summary_text(o, rows), "Nothing selected yet. Tick the folders you want on the left.");
}

TEST(ExportOptions, NamesAndFolders) {
  // The three calls cover a sibling of a single file, a folder inside the destination, and the
  // destination itself.
  EXPECT_EQ(export_attachments_dir("/out/case.pst", ExportContent::Both, ExportFormat::Pst), "/out/case.pst.attachments");
  EXPECT_EQ(export_attachments_dir("/out", ExportContent::Both, ExportFormat::Eml), "/out/attachments");
  EXPECT_EQ(export_attachments_dir("/out", ExportContent::AttachmentsOnly, ExportFormat::Eml), "/out");
  // 1000 has one digit before the comma, and 100 must not get a leading one.
  EXPECT_EQ(group_digits(1000), "1,000");
  EXPECT_EQ(group_digits(100), "100");
  EXPECT_EQ(group_digits(1234567), "1,234,567");
  // The blank and the opening bracket each give an underscore, hence the two in a row; runs are
  // not merged.
  EXPECT_EQ(proposed_folder_file_name("Inbox/2024 (Q1)"), "Inbox_2024__Q1_.pst");
  EXPECT_EQ(proposed_folder_file_name("a  b/c"), "a__b_c.pst");
  EXPECT_EQ(proposed_folder_file_name(""), "folder.pst");
  // PST only by its extension; no extension, or any other, is MBOX.
  struct Q {
    const char* chosen;
    const char* path;
    ExportFormat format;
  };
  for (const Q& q : {Q{"case", "case.mbox", ExportFormat::Mbox}, Q{"case.PST", "case.PST", ExportFormat::Pst},
                     Q{"a.MBOX", "a.MBOX", ExportFormat::Mbox}, Q{"case.backup", "case.backup", ExportFormat::Mbox}}) {
    // The path is completed first and the format read from the result, so "case" is judged as
    // "case.mbox". "case.PST" keeps its capitals in the path and still counts as PST.
    EXPECT_EQ(quick_export_path(q.chosen).string(), q.path) << q.chosen;
    EXPECT_EQ(quick_export_format(quick_export_path(q.chosen)), q.format) << q.chosen;
  }
  EXPECT_EQ(export_file_stem("/e/enron.pst"), "enron");
  // The root has no file name, so its stem is empty and the fallback applies.
  EXPECT_EQ(export_file_stem("/"), "archive");
}

TEST(ExportOptions, ResetStartsFromTheEvidence) {
  // The fields are first moved away from their defaults, as a reset that forgot one would
  // otherwise go unnoticed.
  ExportOptions o;
  o.scope = ExportScope::AllExceptMarked;
  o.destination = "/x.pst";
  o.cutoff_text = "2020-01-01";
  o.folder_filter = "in";
  o.visible_for_row_count = 3;
  o.selected_folders = {1, 2};
  o.format = ExportFormat::Mbox;
  o.content = ExportContent::Both;
  reset_export_options(o, 7, "enron", 3, "UTC");
  EXPECT_EQ(o.selected_folders, (std::unordered_set<std::uint64_t>{7}));
  EXPECT_EQ(o.scope, ExportScope::AllMessages);
  EXPECT_FALSE(o.destination);
  EXPECT_TRUE(o.cutoff_text.empty() && o.folder_filter.empty());
  // The filter text is empty again, so this count is what makes the next refresh rebuild the rows.
  EXPECT_EQ(o.visible_for_row_count, SIZE_MAX);
  EXPECT_EQ(o.file_stem, "enron");
  EXPECT_EQ(o.marked_count, 3u);
  EXPECT_EQ(o.display_zone, "UTC");
  EXPECT_EQ(o.format, ExportFormat::Mbox);  // kept
  EXPECT_EQ(o.content, ExportContent::Both);
  // Without a folder the selection must end up empty, so key 7 from the first reset may not
  // linger.
  reset_export_options(o, std::nullopt, "archive", 0, "");
  EXPECT_TRUE(o.selected_folders.empty());
}

TEST(LooseExportRows, FolderTextsSortedWithCounts) {
  // The fifth message is marked as not read and sits at the top, so counting it by mistake would
  // show as 3 in the first row.
  const auto r = loose_folder_rows({"a.msg", "sub/b.msg", "sub/c.eml", "/x.msg", "bad.eml"}, {true, true, true, true, false},
                                   {"sub"});
  ASSERT_EQ(r.rows.size(), 2u);
  // Rows are sorted by the bytes of their text, and "(" comes before "s".
  EXPECT_EQ(r.rows[0].label, "(top of folder)");
  EXPECT_EQ(r.rows[0].message_count, 2u);  // a.msg and /x.msg; bad.eml was not read
  EXPECT_EQ(r.rows[1].label, "sub");
  EXPECT_EQ(r.rows[1].message_count, 2u);
  // 0 is the top, and "sub" is 1 because the first entry of source_dirs stands for index 1.
  EXPECT_EQ(r.source_folder, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(folder_path_text("sub/inner/a.msg"), "sub/inner");
}

TEST(ConfirmWindow, AnswersAndTexts) {
  std::optional<PendingConfirmation> held = PendingConfirmation{};
  held->kind = PendingConfirmation::Kind::ExtractAttachments;
  held->folder_name = "Inbox";
  held->message_count = 5000;
  // The bound is the same as in export_heads_up: 5,000 messages give nothing, 5,001 give the
  // warning.
  EXPECT_FALSE(confirm_heads_up(*held));
  held->message_count = 5001;
  EXPECT_TRUE(confirm_heads_up(*held));
  ConfirmInteraction in;
  in.new_scope = ExtractScope::WholeArchive;
  // A change of scope alone is stored in the held confirmation and returns no action, so the
  // window stays open.
  EXPECT_FALSE(apply_confirm_interaction(held, in));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->scope, ExtractScope::WholeArchive);
  EXPECT_EQ(confirm_first_line(*held), "Scope: WHOLE ARCHIVE  ·  every folder under IPM sub-tree will be walked");
  ConfirmInteraction both;
  both.closed = both.proceed = true;  // dropped, and the action still runs
  // The returned action carries the scope chosen in the earlier interaction, although `held` is
  // emptied by the same call.
  const auto go = apply_confirm_interaction(held, both);
  EXPECT_FALSE(held);
  ASSERT_TRUE(go);
  EXPECT_EQ(go->scope, ExtractScope::WholeArchive);
  PendingConfirmation e;
  e.folder_name = "Inbox";
  e.message_count = 5000;
  // The count is printed without a comma here, unlike in the export summary.
  EXPECT_EQ(confirm_first_line(e), "Source folder: \"Inbox\"  ·  5000 messages");
  EXPECT_FALSE(confirm_heads_up(e));
  attachments::AttachmentTypeFilter custom;
  custom.kind = attachments::AttachmentTypeFilter::Class::Custom;
  EXPECT_EQ(attachment_type_word(custom), "custom extensions");
}

TEST(LooseCopy, CopiesUnderTheDestinationAndRefusesEscapes) {
  halvoren::testing::TempDir dir;
  const fs::path src = dir.path() / "src", dst = dir.path() / "dst";
  fs::create_directories(src / "sub");
  // The stream is a temporary destroyed at the end of the statement, so the file is flushed and
  // closed before it is copied.
  std::ofstream(src / "sub" / "a.msg") << "AAA";
  std::ofstream(src / "b.eml") << "BBB";
  // One item for each outcome: a plain copy, a path with "..", an absolute path, a source that
  // does not exist, and a recorded hash that does not match the file.
  std::vector<LooseCopyItem> items = {{src / "sub" / "a.msg", "sub/a.msg", std::nullopt},
                                      {src / "b.eml", "../b.eml", std::nullopt},
                                      {src / "b.eml", "/abs/b.eml", std::nullopt},
                                      {src / "missing.eml", "missing.eml", std::nullopt},
                                      {src / "b.eml", "b.eml", std::string(64, '0')}};
  platform::CancelFlag cancel;
  // `dst` does not exist yet, so the copy also has to create the parent folders.
  const LooseCopyOutcome o = copy_loose_messages(items, dst, cancel);
  EXPECT_EQ(o.total, 5u);
  EXPECT_EQ(o.copied, 1u);
  EXPECT_EQ(o.failures.size(), 4u);
  EXPECT_EQ(halvoren::testing::read_file_bytes(dst / "sub" / "a.msg"), (std::vector<std::uint8_t>{'A', 'A', 'A'}));
  // "../b.eml" below `dst` would land exactly here, so this shows that nothing was written for the
  // refused path.
  EXPECT_FALSE(fs::exists(dir.path() / "b.eml"));
  EXPECT_EQ(o.failures[0], "../b.eml: the path leads outside the destination");
  // Failures keep the order of the items. The first item succeeded, so the fifth one is at index
  // 3.
  EXPECT_TRUE(o.failures[3].starts_with("b.eml: the file changed since the folder was read"));
}
