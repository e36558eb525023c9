// The R-IRI Search workspace without a window: the hash-and-record line of
// an added archive, choosing and removing archives, and how an export
// that was stopped reads.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/testing/testing.hpp"
#include "src/features/cross_search/core/cross_workspace.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
namespace cs = cross_search;

namespace {

// Owns copies of the seven views handed to the append callback, so they can be compared after the
// call has returned.
struct Appended {
  std::string key, session, op, display, action, target, detail;
};

// Binary mode keeps the bytes on disk equal to `text`. The temporary stream closes at the end of
// its statement, so the file is complete before its path is returned.
fs::path small_file(const fs::path& dir, const std::string& text) {
  const fs::path p = dir / "archive.pst";
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

}  // namespace

TEST(CrossHashRecord, TheLineNamesTheHashScopeAndOpenArchiveAndItsRefusalIsReported) {
  halvoren::testing::TempDir dir;
  const fs::path p = small_file(dir.path(), "not really a pst, only bytes to hash");
  auto file = evidence::EvidenceFile::open(p);
  ASSERT_TRUE(file);
  cs::IndexedWithLine line{"sess-1", "examiner", p.string(), "/cases/a.pst", {"a.pst", "b.pst", "archive.pst"}};
  struct Case {
    bool accept;
    bool cancelled;
    cs::IndexedWithOutcome outcome;
    std::size_t calls;
  };
  // An accepting log gives Written and a refusing one NotWritten, both after exactly one call, so
  // a refusal is not retried. A flag cancelled beforehand gives NotHashed, and the log is not
  // called at all.
  for (const Case& c : {Case{true, false, cs::IndexedWithOutcome::Written, 1},
                        Case{false, false, cs::IndexedWithOutcome::NotWritten, 1},
                        Case{true, true, cs::IndexedWithOutcome::NotHashed, 0}}) {
    std::vector<Appended> got;
    platform::CancelFlag cancel;
    if (c.cancelled) cancel.cancel();
    const auto out = cs::hash_archive_for_custody(
        **file, line, cancel,
        [&](std::string_view k, std::string_view s, std::string_view o, std::string_view d, std::string_view a,
            std::string_view t, std::string_view det) {
          got.push_back({std::string(k), std::string(s), std::string(o), std::string(d), std::string(a),
                         std::string(t), std::string(det)});
          return c.accept;
        });
    EXPECT_EQ(out, c.outcome);
    ASSERT_EQ(got.size(), c.calls);
    // The cancelled case has no line to look into.
    if (got.empty()) continue;
    // The expected key is computed separately from the file, so the line must carry the SHA-256 of
    // the archive's own bytes.
    EXPECT_EQ(got[0].key, *integrity::sha256_file_hex(p));
    EXPECT_EQ(got[0].session, "sess-1");
    EXPECT_EQ(got[0].op, "examiner");
    EXPECT_EQ(got[0].display, p.string());
    EXPECT_EQ(got[0].action, integrity::kActionCrossPstIndexedWith);
    EXPECT_EQ(got[0].target, "/cases/a.pst");
    EXPECT_EQ(got[0].detail, "scope=[a.pst, b.pst, archive.pst]");
  }
  // A job whose log refused its line leaves a line on the archives card;
  // a written one and one that could not hash leave none.
  cs::CrossSearchWorkspace ws;
  for (auto outcome : {cs::IndexedWithOutcome::Written, cs::IndexedWithOutcome::NotWritten,
                       cs::IndexedWithOutcome::NotHashed}) {
    // Each job gets a channel that already holds its outcome, so a single take_hash_results call
    // can collect all three without a thread.
    auto [tx, rx] = platform::make_channel<platform::JobEvent<cs::IndexedWithOutcome>>();
    tx.send(outcome);
    ws.hashing.push_back({p, platform::Job<cs::IndexedWithOutcome>{"hash", std::move(rx), {}}});
  }
  cs::take_hash_results(ws);
  // Jobs leave the list whatever their outcome; only NotWritten leaves a message behind.
  EXPECT_TRUE(ws.hashing.empty());
  ASSERT_EQ(ws.custody_failures.size(), 1u);
  EXPECT_EQ(ws.custody_failures[0], p.string() + ": its own custody log could not be written.");
}

TEST(CrossArchives, UntickingLeavesAnArchiveOutAndRemovingDropsItsIndexButNotItsResults) {
  cs::CrossSearchWorkspace ws;
  for (const char* n : {"/c/a.pst", "/c/b.pst", "/c/c.pst"}) {
    archive_search::CrossArchive a;
    a.path = n;
    a.name = fs::path(n).filename().string();
    ws.archives.push_back(a);
    // `archives`, `files` and `sources` run parallel by index, so every archive needs an entry in
    // each, even an empty one.
    ws.files.push_back(nullptr);
    ws.sources.push_back({});
  }
  // With a search word present, the ticks alone decide what can_search answers below.
  ws.keyword_input.text = "word";
  ws.results.push_back({});
  ws.results.back().archive_path = "/c/b.pst";
  EXPECT_EQ(cs::selected_count(ws), 3u);
  cs::set_archive_included(ws, "/c/b.pst", false);
  cs::set_archive_included(ws, "/c/b.pst", false);  // once only
  EXPECT_EQ(ws.excluded.size(), 1u);
  EXPECT_EQ(cs::selected_count(ws), 2u);
  // /c/b.pst is already out, so these two leave nothing selected.
  for (const char* n : {"/c/a.pst", "/c/c.pst"}) cs::set_archive_included(ws, n, false);
  EXPECT_EQ(cs::selected_count(ws), 0u);
  EXPECT_FALSE(cs::can_search(ws));  // nothing ticked: the search button is off
  cs::set_archive_included(ws, "/c/a.pst", true);
  EXPECT_TRUE(cs::can_search(ws));
  // Index 1 is /c/b.pst. All three parallel lists must shrink together, or later archives would be
  // paired with the wrong file or source.
  cs::remove_archive(ws, 1);
  ASSERT_EQ(ws.archives.size(), 2u);
  EXPECT_EQ(ws.archives[1].name, "c.pst");
  EXPECT_EQ(ws.files.size(), 2u);
  EXPECT_EQ(ws.sources.size(), 2u);
  // Before the removal b and c were excluded. The exclusion of b goes with its archive, so adding
  // it again would not start it unticked.
  EXPECT_EQ(ws.excluded, (std::vector<fs::path>{"/c/c.pst"}));
  // The hit found in b stays, although its archive is no longer in the list.
  EXPECT_EQ(ws.results.size(), 1u);
  // Removed, the same file may be prepared again.
  EXPECT_EQ(cs::paths_to_prepare(ws, {"/c/b.pst", "/c/a.pst"}), (std::vector<fs::path>{"/c/b.pst"}));
}

TEST(CrossExportStatus, AStoppedExportSaysSoAndAFinishedOneDoesNot) {
  struct Case {
    bool stop;
    std::uint64_t exported;
    std::string status;
  };
  for (const Case& c : {Case{true, 2, "Stopped: exported 2 of 5 message(s)."}, Case{false, 5, ""}}) {
    cs::CrossSearchWorkspace ws;
    auto [tx, rx] = platform::make_channel<archive_search::ExportEvent>();
    // Sets up an export that looks as if it were running, with its events supplied by hand.
    ws.export_events = std::move(rx);
    ws.export_cancel = platform::CancelFlag();
    ws.export_running = true;
    if (c.stop) ws.export_cancel->cancel();
    // Both events wait before the one take call, so it must handle start and end together. The 5
    // sent here is the total in "2 of 5".
    tx.send(archive_search::ExportStarted{5});
    tx.send(archive_search::ExportDone{"/out/x", c.exported});
    cs::take_export_events(ws);
    // A stopped export also ends through ExportDone, so running must clear and the output path be
    // kept in both cases.
    EXPECT_FALSE(ws.export_running);
    EXPECT_EQ(ws.last_export, fs::path("/out/x"));
    // The exact text is checked only for the stopped case; the finished one just must not contain
    // "Stopped", and its `status` is not compared.
    if (c.stop) EXPECT_EQ(ws.export_status, c.status);
    else EXPECT_EQ(ws.export_status.find("Stopped"), std::string::npos) << ws.export_status;
  }
}

namespace {
// Builds a hit under /c/. Its matched term occurs in neither sender nor subject, which lets a
// filter test show that the term is left out of the filtering.
archive_search::CrossSearchHit result(const char* archive, std::uint64_t node, std::int64_t received,
                                      const char* sender = "s", const char* subject = "subject") {
  archive_search::CrossSearchHit h;
  h.archive_path = std::string("/c/") + archive;
  h.archive_name = archive;
  h.node_id = node;
  h.received = received;
  h.sender = sender;
  h.subject = subject;
  h.matched_term = "onlyinterm";
  return h;
}
// `visible_rows` holds indices into `results` in shown order; turning them into node ids makes the
// expected orders readable.
std::vector<std::uint64_t> shown_nodes(const cs::CrossSearchWorkspace& ws) {
  std::vector<std::uint64_t> out;
  for (std::size_t i : ws.visible_rows) out.push_back(ws.results[i].node_id);
  return out;
}
// Sorted, so the comparison does not depend on the set's order. The archive is dropped, so equal
// node ids from two archives would look alike here.
std::vector<std::uint32_t> marked_nodes(const cs::CrossSearchWorkspace& ws) {
  std::vector<std::uint32_t> out;
  for (const auto& k : ws.marks) out.push_back(k.node_id);
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

TEST(CrossResults, SortsAndFilters) {
  cs::CrossSearchWorkspace ws;
  // Nodes 1 to 4 have times 30, 10, 20 and 40, and arrival order differs from every sorted order
  // tested below.
  ws.results = {result("b.pst", 1, 30, "adam"), result("a.pst", 2, 10, "Zoe", "The INVOICE"), result("b.pst", 3, 20, "adam"),
                result("a.pst", 4, 40, "Zoe")};
  struct Case {
    cs::ResultSort sort;
    std::vector<std::uint64_t> order;
  };
  // Newest first reads the times 40, 30, 20, 10, thus nodes 4, 1, 3, 2. By archive, a.pst comes
  // first and each archive is newest first inside. By sender, equal names keep arrival order: 2
  // stays before 4 although 4 is newer.
  for (const Case& c : {Case{cs::ResultSort::NewestFirst, {4, 1, 3, 2}}, Case{cs::ResultSort::OldestFirst, {2, 3, 1, 4}},
                        Case{cs::ResultSort::SourceArchive, {4, 2, 1, 3}},
                        Case{cs::ResultSort::Sender, {2, 4, 1, 3}}}) {  // "Zoe" before "adam": byte order
    ws.sort_choice = c.sort;
    cs::refresh_cross_results_view(ws);
    EXPECT_EQ(shown_nodes(ws), c.order) << cs::result_sort_label(c.sort);
    // `view_rows` must match `visible_rows` entry for entry.
    ASSERT_EQ(ws.view_rows.size(), ws.visible_rows.size());
  }
  ws.sort_choice = cs::ResultSort::NewestFirst;
  // The filter is trimmed and ignores case, so it finds "The INVOICE".
  ws.result_filter = "  invoice ";
  cs::refresh_cross_results_view(ws);
  EXPECT_EQ(shown_nodes(ws), (std::vector<std::uint64_t>{2}));
  ws.result_filter = "onlyinterm";  // the matched term is not searched
  cs::refresh_cross_results_view(ws);
  EXPECT_TRUE(ws.visible_rows.empty());
  ws.result_filter.clear();
  ws.source_filter = "/c/b.pst";
  cs::refresh_cross_results_view(ws);
  EXPECT_EQ(shown_nodes(ws), (std::vector<std::uint64_t>{1, 3}));
  // Each archive once, in order of first appearance among all results.
  const auto sources = cs::result_sources(ws);
  // The filter on b.pst is still set, yet both archives are listed: the choice of sources does not
  // shrink with the filter.
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].second, "b.pst");
  EXPECT_EQ(sources[1].second, "a.pst");
  // While a full search runs the rows keep their arrival order.
  ws.source_filter.reset();
  // The sort choice is still newest first, so the unsorted order comes from `searching` alone.
  ws.searching = true;
  cs::refresh_cross_results_view(ws);
  EXPECT_EQ(shown_nodes(ws), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST(CrossResults, KeysAndClicksMarkRangesAndOnlySpaceAndCtrlUnmark) {
  using K = cs::ListKey;
  struct Case {
    std::optional<std::size_t> selected;
    std::vector<K> keys;
    bool shift;
    std::optional<std::size_t> now;
    std::vector<std::uint32_t> marked;
  };
  // Ten rows, 0 to 9. With nothing selected Down goes to the first row and Up to the last. From
  // row 2, three Downs with Shift end at 5 and mark 2 to 5, the starting row included. Up at row 0
  // stays there but still marks it. SelectAll marks every row without selecting one.
  const std::vector<Case> cases = {
      {std::nullopt, {K::Down}, false, 0, {}},
      {std::nullopt, {K::Up}, false, 9, {}},
      {2, {K::Down, K::Down, K::Down}, true, 5, {2, 3, 4, 5}},
      {std::nullopt, {K::End}, true, 9, {9}},
      {7, {K::Home}, true, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
      {std::nullopt, {K::SelectAll}, false, std::nullopt, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {4, {K::ToggleMark}, false, 4, {4}},
      {0, {K::Up}, true, 0, {0}},
      {3, {K::PageDown}, true, 7, {3, 4, 5, 6, 7}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    cs::CrossSearchWorkspace ws;
    // Times fall from 100 as i grows, so newest first puts node i in row i and the expected marks
    // can be read as row numbers.
    for (std::uint64_t i = 0; i < 10; ++i) ws.results.push_back(result("a.pst", i, 100 - static_cast<std::int64_t>(i)));
    cs::refresh_cross_results_view(ws);
    ws.selected_row = cases[c].selected;
    ws.anchor_row = cases[c].selected;
    // The last argument is the page step: PageDown from row 3 lands on row 7.
    cs::handle_list_keys(ws, cases[c].keys, cases[c].shift, 4);
    EXPECT_EQ(ws.selected_row, cases[c].now);
    EXPECT_EQ(marked_nodes(ws), cases[c].marked);
  }
  // Clicks: Shift marks from the anchor, Ctrl toggles, a plain one moves the anchor.
  cs::CrossSearchWorkspace ws;
  for (std::uint64_t i = 0; i < 10; ++i) ws.results.push_back(result("a.pst", i, 100 - static_cast<std::int64_t>(i)));
  cs::refresh_cross_results_view(ws);
  // A plain click sets the anchor to row 2 and marks nothing.
  cs::apply_row_click(ws, 2, false, false);
  // Shift marks rows 2 to 4 and leaves the anchor at 2, so a further Shift click would extend from
  // the same row.
  cs::apply_row_click(ws, 4, false, true);
  EXPECT_EQ(marked_nodes(ws), (std::vector<std::uint32_t>{2, 3, 4}));
  EXPECT_EQ(ws.anchor_row, 2u);
  // Ctrl takes the mark off row 3 and, unlike Shift, moves the anchor there.
  cs::apply_row_click(ws, 3, true, false);
  EXPECT_EQ(marked_nodes(ws), (std::vector<std::uint32_t>{2, 4}));
  EXPECT_EQ(ws.anchor_row, 3u);
  cs::apply_row_click(ws, 12, false, true);  // no such row: nothing
  EXPECT_EQ(marked_nodes(ws), (std::vector<std::uint32_t>{2, 4}));
  // "Mark all visible" with a filter leaves hidden rows alone.
  ws.result_filter = "nothing matches";
  cs::refresh_cross_results_view(ws);
  // No row is shown now, so nothing may change, and the count of visible marks is 0 while two
  // marks still exist.
  cs::mark_visible_rows(ws, false);
  EXPECT_EQ(marked_nodes(ws), (std::vector<std::uint32_t>{2, 4}));
  EXPECT_EQ(cs::visible_marked_count(ws), 0u);
}

TEST(CrossSearchCard, CellWidths) {
  struct Case {
    float w, side, button, query;
  };
  // With `side` counted twice, both widths leave the same 24 over: 400 - 2*92 - 72 - 120 and 2000
  // - 2*230 - 178 - 1338.
  for (const Case& c : {Case{400, 92, 72, 120}, Case{2000, 230, 178, 1338}}) {
    const cs::SearchCardWidths got = cs::search_card_widths(c.w);
    EXPECT_FLOAT_EQ(got.side, c.side);
    EXPECT_FLOAT_EQ(got.button, c.button);
    EXPECT_FLOAT_EQ(got.query, c.query);
  }
}

TEST(CrossSearchOptions, TheRegexSwitchLeavesAnyOfTheWordsWhenUnticked) {
  archive_search::KeywordInput in;
  // Starts true, so the test can see that turning regex on clears it and turning regex off does
  // not bring it back.
  in.all_words = true;
  cs::set_regex_switch(in, true);
  EXPECT_EQ(in.syntax, archive_search::QuerySyntax::Regex);
  EXPECT_FALSE(in.all_words);
  cs::set_regex_switch(in, false);
  EXPECT_EQ(in.syntax, archive_search::QuerySyntax::Keywords);
  EXPECT_FALSE(in.all_words);
}

TEST(CrossExport, GroupsFollowTheShownOrderAndTheBeginLineNamesThem) {
  cs::CrossSearchWorkspace ws;
  ws.results = {result("b.pst", 1, 30), result("a.pst", 2, 40), result("b.pst", 3, 20)};
  cs::refresh_cross_results_view(ws);  // newest first: a, b, b
  auto groups = cs::export_groups(ws, false);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].label, "a.pst");
  // Both hits of b.pst share one group, which stands second because the newest shown row belongs
  // to a.pst.
  EXPECT_EQ(groups[1].items.size(), 2u);
  // `sources` lists the groups in their shown order and `count` adds up their items, here 1 + 2.
  EXPECT_EQ(cs::export_begin_detail(groups, false, false),
            "scope=Export 3 visible messages count=3 format=eml archives=2 sources=[a.pst; b.pst]");
  // Marks node 3 of b.pst, so the marked export has a single group and a.pst disappears from the
  // line.
  ws.marks.insert(cs::cross_mark_key(ws.results[2]));
  groups = cs::export_groups(ws, true);
  EXPECT_EQ(cs::export_begin_detail(groups, true, true),
            "scope=Export 1 marked messages count=1 format=pst archives=1 sources=[b.pst]");
}

TEST(CrossFullScan, TheBodyScanLineNamesTheArchivesAndTerms) {
  cs::ScanInput in;
  // The accesses are null: both texts are built from names and terms without opening an archive.
  in.archives = {{"/x/b.pst", "b.pst", nullptr}, {"/y/Outlook.pst", "Outlook.pst", nullptr}};
  in.terms = {"smith", "jones"};
  // The target uses the display names, not the paths.
  EXPECT_EQ(cs::body_scan_target(in), "b.pst; Outlook.pst");
  EXPECT_EQ(cs::body_scan_detail(in),
            "archives=2 keywords=[smith, jones] fields=subject+body+from/to+attachment_names");
}

// The marks the window changed, into each archive's store: a mark taken
// back in the same frame leaves everything as it was; an archive that is
// neither open nor parked shows unmarked, and marking it makes its parked
// store (never touching the open archive's).
TEST(CrossMarks, AMarkTakenBackInOneFrameDoesNothingAndAnArchiveWithoutAStoreGetsAParkedOne) {
  cs::CrossSearchWorkspace ws;
  // a.pst is the open archive; b.pst is neither open nor parked, so it has no store yet.
  ws.results = {result("a.pst", 7, 10), result("b.pst", 9, 20)};
  ws.open_archive_path = "/c/a.pst";
  marks::MarksHub hub;
  hub.open_path = "/c/a.pst";
  std::vector<std::string> lines;
  std::vector<fs::path> identified;
  const cs::MarkLine line = [&](std::string_view action, std::string target, std::string detail) {
    lines.push_back(std::string(action) + " " + target + " " + detail);
  };
  // Records each path it is called with, so the test can count the archives for which a start was
  // asked.
  const std::function<void(const fs::path&)> start = [&](const fs::path& p) { identified.push_back(p); };
  const cs::StoreOf store_of = [&](const fs::path& p) -> const marks::MarkStore* {
    return cs::cross_mark_store(hub, ws.open_archive_path, p, false, start);
  };
  const cs::CrossMarkKey a7 = cs::cross_mark_key(ws.results[0]), b9 = cs::cross_mark_key(ws.results[1]);

  // `before` is the state that push_marks compares with, so it must be taken ahead of the frame's
  // changes.
  std::set<cs::CrossMarkKey> before = cs::pull_marks(ws, store_of);
  EXPECT_TRUE(before.empty());
  cs::toggle_cross_mark(ws.marks, a7);
  cs::toggle_cross_mark(ws.marks, a7);
  cs::set_cross_mark(ws.marks, b9, true);
  cs::set_cross_mark(ws.marks, b9, false);
  cs::push_marks(ws, before, hub, line, start);
  EXPECT_TRUE(lines.empty());
  // Not even a mark and its reversal reach the store: push_marks works from the difference between
  // the two sets, not from the clicks.
  EXPECT_EQ(hub.open.change_count, 0u);
  EXPECT_TRUE(hub.open.marked.empty() && hub.open.pending.empty());
  // Looking b.pst up and pushing no change must not create a parked store for it.
  EXPECT_TRUE(hub.parked.entries.empty());
  EXPECT_TRUE(identified.empty());

  before = ws.marks;
  cs::set_cross_mark(ws.marks, b9, true);
  // The first real mark on b.pst creates its parked store, writes one line and calls `start` once.
  cs::push_marks(ws, before, hub, line, start);
  EXPECT_EQ(lines, (std::vector<std::string>{"MARK_MESSAGE node_id=9 from=r-iri-search archive=/c/b.pst"}));
  EXPECT_EQ(identified, (std::vector<fs::path>{"/c/b.pst"}));
  ASSERT_EQ(hub.parked.entries.size(), 1u);
  EXPECT_TRUE(marks::is_marked(hub.parked.entries.begin()->second.store, 9));
  EXPECT_EQ(hub.open.change_count, 0u);
  // Taken from the stores again, B's mark is there.
  ws.marks.clear();
  // Rebuilt from the stores alone, as the workspace's own set was just emptied; this shows the
  // mark really lives in the parked store.
  EXPECT_EQ(cs::pull_marks(ws, store_of), (std::set<cs::CrossMarkKey>{b9}));

  // A marked and B unmarked in one frame: archive by archive in path order.
  lines.clear();
  before = ws.marks;
  cs::set_cross_mark(ws.marks, a7, true);
  cs::set_cross_mark(ws.marks, b9, false);
  cs::push_marks(ws, before, hub, line, start);
  EXPECT_EQ(lines, (std::vector<std::string>{"MARK_MESSAGE node_id=7 from=r-iri-search archive=/c/a.pst",
                                             "UNMARK_MESSAGE node_id=9 from=r-iri-search archive=/c/b.pst"}));
  EXPECT_TRUE(marks::is_marked(hub.open, 7));
  EXPECT_FALSE(marks::is_marked(hub.parked.entries.begin()->second.store, 9));
  // Still one: a.pst is open and b.pst already has its parked store, so neither calls `start`
  // again.
  EXPECT_EQ(identified.size(), 1u);
}

// The preview follows the chosen row and is read once per result; the
// divider stops at 30 % and 70 % of the width.
TEST(CrossPreview, FollowsTheChosenRowAndTheDividerIsClamped) {
  cs::CrossSearchWorkspace ws;
  ws.results = {result("b.pst", 1, 30), result("a.pst", 2, 40)};
  cs::refresh_cross_results_view(ws);  // newest first: a, b
  // With no row chosen there is nothing to read.
  EXPECT_FALSE(cs::preview_to_load(ws));
  cs::apply_row_click(ws, 1, false, false);
  cs::follow_preview(ws);
  ASSERT_TRUE(ws.preview_hit);
  EXPECT_EQ(ws.preview_hit->archive_name, "b.pst");
  // Row 1 shows b.pst, which is entry 0 of `results`: the preview index refers to the results, not
  // to the shown rows.
  EXPECT_EQ(ws.preview_index, 0u);
  ASSERT_TRUE(cs::preview_to_load(ws));
  auto [tx, rx] = platform::make_channel<std::optional<archive_search::HitPreview>>();
  ws.preview_events = std::move(rx);
  // Stands for a read that has been started. preview_to_load must now answer no, or the same
  // message would be requested again in the next frame.
  ws.preview_tried = true;
  EXPECT_FALSE(cs::preview_to_load(ws));
  archive_search::HitPreview pv;
  pv.node_id = 1;
  pv.subject = "read";
  tx.send(pv);
  cs::take_preview_event(ws);
  ASSERT_TRUE(ws.preview);
  EXPECT_EQ(ws.preview->subject, "read");
  // An arrived preview also keeps the result from being read a second time.
  EXPECT_FALSE(cs::preview_to_load(ws));
  // Another row: the message shown goes, the new one is read.
  cs::apply_row_click(ws, 0, false, false);
  cs::follow_preview(ws);
  // The old message must go at once, or it would be shown beside the newly chosen row until its
  // own preview arrives.
  EXPECT_FALSE(ws.preview);
  EXPECT_EQ(ws.preview_hit->archive_name, "a.pst");
  EXPECT_TRUE(cs::preview_to_load(ws));

  // The position is divided by the width: -50 and 2000 of 1000 would be -0.05 and 2.0 and are held
  // at the limits, while 500 gives 0.5 unchanged.
  EXPECT_FLOAT_EQ(cs::split_fraction_after_drag(-50, 1000), 0.3f);
  EXPECT_FLOAT_EQ(cs::split_fraction_after_drag(500, 1000), 0.5f);
  EXPECT_FLOAT_EQ(cs::split_fraction_after_drag(2000, 1000), 0.7f);
}
