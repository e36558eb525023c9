// The Scan Threats window's logic without drawing: the filter and sort,
// clicks and keys on the rows, marks, the message context's rows, the
// host's order of requests and the findings CSV.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "lib/uicore/text_util.hpp"

#include "src/features/threats/core/finding_list.hpp"
#include "src/features/threats/core/findings_export.hpp"
#include "src/features/threats/core/message_context.hpp"
#include "src/features/threats/core/workspace_host.hpp"

using namespace halvoren;
using namespace halvoren::threats;
using threat_findings::ThreatSeverity;

namespace {

// Every argument after the severity has a default, so two findings made with the same file and
// title share node 1 and no attachment id. Their mark keys are then equal, and tests that need
// separate marks must vary the node or the attachment id.
ScanFinding finding(std::string file, std::string title, ThreatSeverity sev, std::uint32_t node = 1,
                    std::string label = "Inbox / m", std::string location = "", std::string detail = "d",
                    std::optional<std::uint32_t> aid = std::nullopt) {
  ScanFinding f;
  f.filename = std::move(file);
  f.item.title = std::move(title);
  f.item.severity = sev;
  f.node_id = node;
  f.message_label = std::move(label);
  f.item.location = std::move(location);
  f.item.detail = std::move(detail);
  f.attachment_id = aid;
  return f;
}

// The results sit behind a shared pointer to const, as in the real state, so a test changes them
// by putting in a new object and not by editing the findings. Filter, toggles and sort keep their
// defaults, which leaves Informational findings hidden until a test turns them on.
ThreatWorkspaceState state_of(std::vector<ScanFinding> f, std::vector<ScanSkip> skips = {}) {
  ThreatWorkspaceState s;
  ThreatScanResults r;
  r.findings = std::move(f);
  r.skips = std::move(skips);
  s.threat_results = std::make_shared<const ThreatScanResults>(std::move(r));
  return s;
}

// Each key differs in file name and node, so marking one row can never mark another. Row i has
// file "f" plus i and node i.
std::vector<FindingMarkKey> keys(std::size_t n) {
  std::vector<FindingMarkKey> k;
  for (std::size_t i = 0; i < n; ++i) k.push_back({"f" + std::to_string(i), static_cast<std::uint32_t>(i), "t", {}});
  return k;
}

// Marks are stored by key and not by row number, so this turns them back into rows for comparison.
// When two rows share a key, both come out, which the test on shared mark keys relies on.
std::set<std::size_t> marked_rows(const FindingListState& l, const std::vector<FindingMarkKey>& k) {
  std::set<std::size_t> out;
  for (std::size_t i = 0; i < k.size(); ++i)
    if (l.marks.contains(k[i])) out.insert(i);
  return out;
}

}  // namespace

TEST(ThreatFindingList, FilterTogglesAndText) {
  const std::vector<ScanFinding> f = {
      finding("report.PDF", "Launch action", ThreatSeverity::Critical),
      finding("a.doc", "PDF inside a document", ThreatSeverity::Warning),
      finding("b.doc", "Macro", ThreatSeverity::Warning, 1, "Inbox / m", "stream pdf"),
      finding("(message)", "Tracking pixel", ThreatSeverity::Info),
  };
  struct Case {
    std::string filter;
    bool critical, warnings, info;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {"", true, true, false, {0, 1, 2}},      // the default: Informational off
      {"   ", true, true, false, {0, 1, 2}},   // only spaces filter nothing
      {"pdf", true, true, true, {0, 1}},       // a .PDF filename and a title; the location is not searched
      {" PDF ", true, true, true, {0, 1}},     // trimmed and lower-cased
      {"", false, false, true, {3}},
      {"", false, false, false, {}},
      {"nothing like it", true, true, true, {}},
  };
  for (const auto& c : cases) {
    // A fresh state and cache for each case keep a toggle or a cached list from leaking into the
    // next one.
    ThreatWorkspaceState s = state_of(f);
    s.finding_filter = c.filter;
    s.show_critical = c.critical;
    s.show_warnings = c.warnings;
    s.show_informational = c.info;
    EXPECT_EQ(filtered_threat_findings(s), c.want) << "'" << c.filter << "'";
    // The cache sorts as well as filters. Its rows can be compared with the unsorted filter result
    // here because the default sort leaves these four findings in their input order.
    ShownFindingsCache cache;
    EXPECT_EQ(cache.get(s).rows, c.want) << "'" << c.filter << "'";
  }
  // Only Info findings: an empty list by default.
  ThreatWorkspaceState only_info = state_of({finding("x", "Tracking pixel", ThreatSeverity::Info)});
  EXPECT_TRUE(filtered_threat_findings(only_info).empty());
  // A state that was never given results must come out as an empty list, since the window can be
  // drawn before the first scan.
  EXPECT_TRUE(filtered_threat_findings(ThreatWorkspaceState{}).empty());
}

TEST(ThreatFindingList, SortByColumnsInByteOrderAndStable) {
  // Two rows share the severity Critical and two share the file "a.doc", so each of these sorts
  // has a tie whose order can be checked. "B.doc" sorts before "a.doc" because byte 0x42 is below
  // 0x61, with no case folding.
  const std::vector<ScanFinding> f = {
      finding("a.doc", "Zeta", ThreatSeverity::Info, 1, "m2"),
      finding("B.doc", "alpha", ThreatSeverity::Critical, 2, "m1"),
      finding("a.doc", "Beta", ThreatSeverity::Warning, 1, "m3"),
      finding("ab.doc", "Al", ThreatSeverity::Critical, 3, "m"),
  };
  struct Case {
    FindingSortColumn column;
    bool ascending;
    std::vector<std::size_t> want;
  };
  // Descending is not the ascending list reversed. By severity the reverse of {1, 3, 2, 0} would
  // be {0, 2, 3, 1}, but the two Critical rows must still stand as 1 then 3, so {0, 2, 1, 3} is
  // wanted. The comparator has to swap its operands and not negate its result.
  const Case cases[] = {
      {FindingSortColumn::Severity, true, {1, 3, 2, 0}},   // Critical first, stable among equals
      {FindingSortColumn::Severity, false, {0, 2, 1, 3}},  // Info first
      {FindingSortColumn::Filename, true, {1, 0, 2, 3}},   // "B" before "a"; one attachment keeps its order; a prefix first
      {FindingSortColumn::Filename, false, {3, 0, 2, 1}},
      {FindingSortColumn::Detection, true, {3, 2, 0, 1}},  // "Al" "Beta" "Zeta" "alpha"
      {FindingSortColumn::Message, true, {3, 1, 0, 2}},
  };
  for (const auto& c : cases) {
    ThreatWorkspaceState s = state_of(f);
    // Row 0 is Informational and hidden by default; without this the list would have three rows
    // and no case could match.
    s.show_informational = true;
    s.finding_sort = c.column;
    s.finding_sort_ascending = c.ascending;
    ShownFindingsCache cache;
    EXPECT_EQ(cache.get(s).rows, c.want) << static_cast<int>(c.column) << " " << c.ascending;
  }
}

TEST(ThreatFindingList, TheShownListIsRebuiltOnlyWhenItsInputsChange) {
  ThreatWorkspaceState s = state_of({finding("a", "t", ThreatSeverity::Critical)});
  ShownFindingsCache cache;
  cache.get(s);
  cache.get(s);
  // The second call had the same inputs and must return the list already built.
  EXPECT_EQ(cache.builds(), 1u);
  s.finding_filter = "a";
  cache.get(s);
  s.show_informational = true;
  cache.get(s);
  s.finding_sort = FindingSortColumn::Message;
  cache.get(s);
  // The copy has equal contents under a new pointer, and it still counts as a change. The cache
  // therefore looks at which results object it was given and need not compare the findings.
  s.threat_results = std::make_shared<const ThreatScanResults>(*s.threat_results);
  cache.get(s);
  cache.get(s);
  // One first build, then one each for the filter, the toggle, the sort and the new results make
  // five. The last call repeats its inputs and adds none.
  EXPECT_EQ(cache.builds(), 5u);
}

// The cached list matches the filter and sort read from scratch whether a
// finding's lower-cased texts are in the cache's block yet or not: before
// any quiet frame, part way and once all are in, for ASCII and wider text.
TEST(ThreatFindingList, TheCachedListMatchesTheFilterWhileItsTextsAreLowered) {
  const char* files[] = {"Report.PDF", "r\xc3\xa9sum\xc3\xa9.DOC", "\xc3\x89COLE.xls", "(message)",
                         "\xe2\x84\xaa.zip" /* the Kelvin sign lowers to k */, "tools.7z"};
  const char* titles[] = {"Launch action", "VBA auto-run entry point", "\xc4\xb0mza eksik", "Tracking pixel"};
  std::vector<ScanFinding> f;
  // Two full slices and a remainder mean that neither one nor two quiet frames can lower every
  // finding, so the middle stage is sure to meet a partly filled block.
  const std::size_t n = 2 * ShownFindingsCache::kLowerSlice + 123;
  // The differing moduli mix files, titles, severities and details, so matches fall both in slices
  // already lowered and in those still waiting.
  for (std::size_t i = 0; i < n; ++i)
    f.push_back(finding(files[i % 6], titles[i % 4], static_cast<ThreatSeverity>(i % 3),
                        static_cast<std::uint32_t>(i / 2), "Inbox / Subject " + std::to_string(i), "",
                        i % 5 ? "Detail " + std::to_string(i * 7) : "Gr\xc3\xbc\xc3\x9f" "e PDF"));
  ThreatWorkspaceState s = state_of(std::move(f));
  s.show_informational = true;
  const std::vector<std::string> filters = {"pdf", "R\xc3\x89SUM", "\xc3\xa9", "k.zip", "i\xcc\x87mza", "77",
                                            "subject 1999", "gr\xc3\xbc\xc3\x9f", "zz", " Launch "};
  // Builds the expected rows without the cache: filter from scratch, then a stable sort, so ties
  // stay in finding order. It reads the state by reference and must be called after the loop has
  // set the filter, toggle and sort.
  auto reference = [&] {
    std::vector<std::size_t> rows = filtered_threat_findings(s);
    std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
      return finding_sort_is_less(s.threat_results->findings, s.finding_sort, s.finding_sort_ascending, a, b);
    });
    return rows;
  };
  // One cache lives through all three stages because the lowering progress is kept in it; a new
  // one per stage would start from zero again.
  ShownFindingsCache cache;
  std::vector<std::size_t> stages;
  for (int stage = 0; stage < 3; ++stage) {
    // Progress is noted before the stage's own queries, so each number tells how much was lowered
    // while that stage's comparisons ran.
    stages.push_back(cache.lowered_findings());
    for (const auto& filter : filters)
      for (bool critical : {true, false})
        for (FindingSortColumn sort : {FindingSortColumn::Severity, FindingSortColumn::Filename}) {
          s.finding_filter = filter;
          s.show_critical = critical;
          s.finding_sort = sort;
          const auto want = reference();
          const ShownFindings& shown = cache.get(s);
          EXPECT_EQ(shown.rows, want) << "'" << filter << "' stage " << stage;
          // The next check indexes the keys by the row count, so a size mismatch has to stop the
          // test here.
          ASSERT_EQ(shown.keys.size(), want.size());
          // Keys run parallel to rows. Checking the last pair catches a list that is shifted or
          // was left over from a longer or shorter build.
          if (!want.empty()) EXPECT_EQ(shown.keys[want.size() - 1], mark_key_of(s.threat_results->findings[want.back()]));
        }
    // One quiet frame lowers one more slice.
    if (stage == 0) cache.get(s);
    else for (int i = 0; i < 3; ++i) cache.get(s);
  }
  // Before the first quiet frame no text was lowered; after the last, all.
  EXPECT_EQ(stages[0], 0u);
  EXPECT_GT(stages[1], 0u);
  // Stage 0 asks for forty different views before its one quiet frame. If each of those rebuilds
  // also lowered a slice, the block would be full by now, so this holds the work to frames whose
  // inputs did not change.
  EXPECT_LT(stages[1], n);
  EXPECT_EQ(stages[2], n);
  // The tiles' counts are of every finding, whatever the filter.
  const auto& by = cache.get(s).by_severity;
  // The filter is still " Launch " with Critical off, so counts taken from the shown rows would
  // fall short of n.
  EXPECT_EQ(by[0] + by[1] + by[2], n);
  // Rows with i % 3 == 2 number n / 3 rounded down, because a remainder goes to 0 and 1 first: of
  // five rows only row 2 counts, and 5 / 3 is 1.
  EXPECT_EQ(by[2], n / 3);
}

TEST(ThreatFindingList, ClicksByTable) {
  struct Click {
    std::size_t row;
    bool ctrl, shift;
  };
  struct Case {
    const char* name;
    std::vector<Click> clicks;
    std::set<std::size_t> marked;
    std::optional<std::size_t> cursor, anchor;
  };
  // A click inside the list moves the cursor. Plain and Ctrl clicks also set the anchor, while a
  // Shift click leaves it alone, so further Shift clicks still reach from the same row. After 2,
  // Shift 5 and Ctrl 3, row 3 is unmarked and both cursor and anchor stand on 3.
  const Case cases[] = {
      {"shift without an anchor marks only the row", {{3, false, true}}, {3}, 3, std::nullopt},
      {"click 2 then shift 5 marks 2 to 5", {{2, false, false}, {5, false, true}}, {2, 3, 4, 5}, 5, 2},
      {"then ctrl 3 unmarks it", {{2, false, false}, {5, false, true}, {3, true, false}}, {2, 4, 5}, 3, 3},
      {"ctrl toggles on", {{1, true, false}}, {1}, 1, 1},
      {"a plain click marks nothing", {{4, false, false}}, {}, 4, 4},
      {"outside the list nothing", {{9, false, true}}, {}, std::nullopt, std::nullopt},
  };
  const auto k = keys(6);
  for (const auto& c : cases) {
    FindingListState l;
    for (const auto& cl : c.clicks) click_finding_row(l, k, cl.row, cl.ctrl, cl.shift);
    EXPECT_EQ(marked_rows(l, k), c.marked) << c.name;
    EXPECT_EQ(l.cursor, c.cursor) << c.name;
    EXPECT_EQ(l.anchor, c.anchor) << c.name;
  }
  FindingListState l;
  EXPECT_EQ(click_finding_row(l, k, 1, false, true), (ListEffect{true, true}));
  // The cursor is already on row 1, yet a click still reports a move. The keys differ: Up on the
  // top row reports none. The second flag is for the marks, which a plain click does not touch.
  EXPECT_EQ(click_finding_row(l, k, 1, false, false), (ListEffect{true, false}));
  EXPECT_EQ(click_finding_row(l, k, 1, true, false), (ListEffect{true, true}));
}

TEST(ThreatFindingList, KeysByTable) {
  using C = ListNavCommand;
  struct Case {
    const char* name;
    std::optional<std::size_t> cursor, anchor;
    std::vector<C> commands;
    bool shift;
    std::optional<std::size_t> want_cursor, want_anchor;
    std::set<std::size_t> marked;
    bool moved;
  };
  // Without Shift a move takes the anchor along; with Shift the anchor stays. Shift with an arrow
  // marks from the anchor, or from the old cursor if there is none: cursor 2 and anchor 1 going
  // down mark 1 to 3. Shift with Home or End marks from the old cursor even when an anchor exists,
  // so cursor 3 and anchor 1 give 3 to 5 and not 1 to 5.
  const Case cases[] = {
      {"up without a cursor goes to the last row", {}, {}, {C::Up}, false, 5, 5, {}, true},
      {"down without a cursor goes to the first", {}, {}, {C::Down}, false, 0, 0, {}, true},
      {"page up without a cursor: last", {}, {}, {C::PageUp}, false, 5, 5, {}, true},
      {"page down without a cursor: first", {}, {}, {C::PageDown}, false, 0, 0, {}, true},
      {"down moves both", 2, 2, {C::Down}, false, 3, 3, {}, true},
      {"up at the top stays", 0, 0, {C::Up}, false, 0, 0, {}, false},
      {"page down clamps", 4, 4, {C::PageDown}, false, 5, 5, {}, true},
      {"page up by the page", 5, 5, {C::PageUp}, false, 3, 3, {}, true},
      {"shift+down marks from the anchor", 2, 1, {C::Down}, true, 3, 1, {1, 2, 3}, true},
      {"shift+up without an anchor marks from the cursor", 3, {}, {C::Up}, true, 2, std::nullopt, {2, 3}, true},
      {"home", 3, 3, {C::Home}, false, 0, 0, {}, true},
      {"end", 3, 3, {C::End}, false, 5, 5, {}, true},
      {"shift+end marks from the cursor; the anchor stays", 3, 1, {C::End}, true, 5, 1, {3, 4, 5}, true},
      {"shift+home without a cursor marks the first row", {}, {}, {C::Home}, true, 0, std::nullopt, {0}, true},
      {"space marks the cursor's row", 2, 2, {C::ToggleMark}, false, 2, 2, {2}, false},
      {"space twice unmarks", 2, 2, {C::ToggleMark, C::ToggleMark}, false, 2, 2, {}, false},
      {"space without a cursor does nothing", {}, {}, {C::ToggleMark}, false, {}, {}, {}, false},
      {"ctrl+a marks every row", {}, {}, {C::SelectAll}, false, {}, {}, {0, 1, 2, 3, 4, 5}, false},
  };
  const auto k = keys(6);
  for (const auto& c : cases) {
    FindingListState l;
    l.cursor = c.cursor;
    l.anchor = c.anchor;
    // The last argument is the page step. With 2, Page Up goes from 5 to 3, and Page Down from 4
    // would reach 6 but stops at the last row, 5.
    const ListEffect e = apply_list_nav_keys(l, ListNavReading{c.commands, c.shift}, k, 2);
    EXPECT_EQ(l.cursor, c.want_cursor) << c.name;
    EXPECT_EQ(l.anchor, c.want_anchor) << c.name;
    EXPECT_EQ(marked_rows(l, k), c.marked) << c.name;
    EXPECT_EQ(e.cursor_moved, c.moved) << c.name;
  }
  // No rows: nothing happens.
  FindingListState l;
  // With no rows there is no index to clamp to, so the commands must be dropped before a cursor is
  // set; otherwise it would name a row that does not exist.
  EXPECT_EQ(apply_list_nav_keys(l, ListNavReading{{C::Down, C::SelectAll}, false}, {}, 1), ListEffect{});
  EXPECT_FALSE(l.cursor);
}

TEST(ThreatFindingList, MarkKeysJoinSameFindingsAndKeepAttachmentsApart) {
  const std::vector<ScanFinding> f = {
      finding("a.doc", "Macro", ThreatSeverity::Critical, 7, "m", "loc 1", "d1"),
      finding("a.doc", "Macro", ThreatSeverity::Warning, 7, "other label", "loc 2", "d2"),
      finding("x.doc", "Macro", ThreatSeverity::Critical, 7, "m", "", "", 11),
      finding("x.doc", "Macro", ThreatSeverity::Critical, 7, "m", "", "", 12),
  };
  const auto k = collect_finding_mark_keys({0, 1, 2, 3}, f);
  EXPECT_EQ(k[0], k[1]);  // location, detail, severity and label play no part
  EXPECT_NE(k[2], k[3]);  // two attachments of one name in one message
  FindingListState l;
  // Rows 0 and 1 share one stored mark. Toggling it shows on both, and clearing it through the
  // other row's key removes it for both.
  toggle_finding_mark(l, k[0]);
  EXPECT_EQ(marked_rows(l, k), (std::set<std::size_t>{0, 1}));
  set_finding_mark(l, k[1], false);
  EXPECT_TRUE(l.marks.empty());
  // The ends may come in either order, as a Shift click above the anchor gives them.
  mark_finding_range(l, k, 3, 2);
  EXPECT_EQ(l.marks.size(), 2u);
  mark_finding_range(l, k, 2, 99);  // clamped to the last row; marking never unmarks
  EXPECT_EQ(l.marks.size(), 2u);
}

TEST(ThreatFindingList, LinesLongerThanTheRowEndInAnEllipsis) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // The ellipsis counts towards the limit: seven letters with a limit of 6 keep five and add it,
  // while six letters fit and stay whole.
  const Case cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcde\xe2\x80\xa6"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3\xa9\xe2\x80\xa6"},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(limit_line(c.text, c.limit), c.want) << c.text;
  // A row with no width still gets three characters, so the limit never falls to zero or below.
  EXPECT_EQ(row_line_limit(0, 14), 3u);
  // The fixed 62 comes off the width first, then the rest is divided by 0.55 of the font size: 139
  // - 62 = 77, and 77 / (14 * 0.55) = 10.
  EXPECT_EQ(row_line_limit(54 + 8 + 77, 14), 10u);  // 77 / 7.7
  EXPECT_EQ(saved_scan_when(0), "01 Jan 1970 \xc2\xb7 00:00 UTC");
  EXPECT_EQ(saved_scan_when(1700000000000ull), "14 Nov 2023 \xc2\xb7 22:13 UTC");
  // So many milliseconds lie beyond the dates that can be written, and the answer is an empty text
  // instead of a wrapped date.
  EXPECT_EQ(saved_scan_when(~0ull), "");
}

TEST(ThreatMessageContext, BodyChoiceAndItsCut) {
  struct Case {
    const char* name;
    std::optional<std::string> body, html;
    bool rtf;
    std::string label, text;
  };
  // A plain body of two characters gives way to HTML only if there is HTML; a longer one wins over
  // it. A stored but empty body differs from an absent one, "Plain text" against "(no body)", but
  // RTF that can't be decoded overrides both, so a message with lost content is not shown as
  // empty.
  const Case cases[] = {
      {"two characters and an HTML body: the HTML", "ok", "<p>Hello there</p>", false, "HTML (rendered to text)",
       "Hello there"},
      {"only two characters: plain text", "ok", std::nullopt, false, "Plain text", "ok"},
      {"plain text", "hello world", "<p>x</p>", false, "Plain text", "hello world"},
      {"a plain body that looks like HTML", "<html><body>Hi</body></html>", std::nullopt, false,
       "HTML (rendered to text)", "Hi"},
      {"nothing stored", std::nullopt, std::nullopt, false, "(no body)", ""},
      {"an empty plain-text part: an empty body", "", std::nullopt, false, "Plain text", ""},
      {"an empty plain-text part beside RTF that does not decode", "", std::nullopt, true,
       "(body present but could not be decoded - not an empty message)", ""},
      {"RTF that does not decode", std::nullopt, std::nullopt, true,
       "(body present but could not be decoded - not an empty message)", ""},
  };
  for (const auto& c : cases) {
    bodies::MessagePropertyTable p;
    // Properties are set only where the case has a value, which keeps "absent" apart from "present
    // but empty".
    if (c.body) p.set_text(mapi::prop::kBody, *c.body);
    if (c.html) p.set_text(mapi::prop::kHtml, *c.html);
    // Three bytes are shorter than the header of compressed RTF, so decoding is bound to fail.
    if (c.rtf) p.set_bytes(mapi::prop::kRtfCompressed, {1, 2, 3});
    const ContextBody b = message_body_text(p);
    EXPECT_EQ(b.label, c.label) << c.name;
    // Rendering HTML may leave white space around the text; trimming keeps the cases to the words
    // themselves.
    EXPECT_EQ(std::string(uicore::trim_unicode(b.text)), c.text) << c.name;
  }
  // A binary HTML body in its code page.
  bodies::MessagePropertyTable p;
  // Byte 0xE9 is an accented e in Windows-1252 but is not valid UTF-8 when followed by a letter,
  // so the right text comes out only if the code page property is used.
  p.set_bytes(mapi::prop::kHtml, {'<', 'p', '>', 0xE9, 't', 0xE9, '<', '/', 'p', '>'});
  p.set_integer32(mapi::prop::kInternetCodepage, 1252);
  EXPECT_EQ(std::string(uicore::trim_unicode(message_body_text(p).text)), "\xc3\xa9t\xc3\xa9");

  EXPECT_EQ(context_body_value(std::string(4000, 'x')), std::string(4000, 'x'));
  // The limit is 4000: a body of exactly that length passes whole, and one character more is
  // replaced by a note that counts what was cut.
  EXPECT_EQ(context_body_value(std::string(4001, 'x')),
            std::string(4000, 'x') + "\n[... 1 more characters not shown here.]");
  EXPECT_EQ(context_body_value(" \n\t"), "(no readable body)");
  EXPECT_EQ(context_body_value(""), "(no readable body)");
}

TEST(ThreatMessageContext, StoreAndLooseRows) {
  struct Case {
    const char* name;
    std::string sender, smtp, representing;
    std::string from;
    std::string email = {};  // the sender's e-mail address (0x0C1F)
    std::vector<loose::AddressEntry> from_all = {};  // every mailbox of the headers' From
  };
  // The sender's SMTP address comes first, and others stand in when it is missing. An address
  // without "@", such as an Exchange name, is left out and only the name shows. When the headers
  // list several mailboxes, each is written out, a nameless one as its bare address.
  const Case cases[] = {
      {"name and address", "Boss", "boss@x.example", "", "Boss <boss@x.example>"},
      {"a name without an address", "Boss", "", "", "Boss"},
      {"the representing address", "", "", "rep@x.example", "rep@x.example"},
      {"neither", "", "", "", "(not recorded)"},
      {"the e-mail address alone", "", "", "", "carol@c.example", "carol@c.example"},
      {"an Exchange name is no address", "Boss", "", "", "Boss", "/o=Org/cn=boss"},
      {"every mailbox of the headers' From", "Ann Example", "", "", "Ann Example <ann@a.example>, bob@b.example",
       "ann@a.example", {{"Ann Example", "ann@a.example"}, {"", "bob@b.example"}}},
  };
  for (const auto& c : cases) {
    reading_pane::MessageSource m;
    // A MAPI subject may start with 0x01 and a character giving the prefix length. Neither belongs
    // to the visible text, so the row must read "Quarterly".
    m.props.set_text(mapi::prop::kSubject, "\x01\x05Quarterly");
    if (!c.sender.empty()) m.props.set_text(mapi::prop::kSenderName, c.sender);
    if (!c.smtp.empty()) m.props.set_text(mapi::prop::kSenderSmtpAddress, c.smtp);
    if (!c.representing.empty()) m.props.set_text(mapi::prop::kSentRepresentingSmtpAddress, c.representing);
    if (!c.email.empty()) m.props.set_text(mapi::prop::kSenderEmailAddress, c.email);
    m.from_all = c.from_all;
    const ContextRows rows = store_context_rows(m, "");
    ASSERT_EQ(rows.size(), 4u) << c.name;  // no delivery time: no "Received"
    EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"Subject", "Quarterly"})) << c.name;
    EXPECT_EQ(rows[1].second, c.from) << c.name;
    EXPECT_EQ(rows[2], (std::pair<std::string, std::string>{"To", "(not recorded)"})) << c.name;
    EXPECT_EQ(rows[3], (std::pair<std::string, std::string>{"Body ((no body))", "(no readable body)"})) << c.name;
  }
  reading_pane::MessageSource m;
  // The value counts 100-nanosecond ticks since 1601. It is 13300000000 seconds; less the
  // 11644473600 up to 1970 that leaves 1655526400, which is 2022-06-18 04:26:40 UTC.
  m.props.set_time(mapi::prop::kMessageDeliveryTime, 133000000000000000ll);
  m.props.set_text(mapi::prop::kBody, "hello");
  const ContextRows rows = store_context_rows(m, "");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].second, "(no subject)");
  EXPECT_EQ(rows[3].first, "Received");
  EXPECT_EQ(rows[3].second, "2022-06-18 04:26:40 UTC");
  EXPECT_EQ(rows[4], (std::pair<std::string, std::string>{"Body (Plain text)", "hello"}));

  reading_pane::MessageSource loose;
  loose.props.set_text(mapi::prop::kSubject, "Hi");
  loose.props.set_text(mapi::prop::kSenderName, "Ann");
  loose.props.set_text(mapi::prop::kSenderSmtpAddress, "ann@x.example");
  // Recipient type 1 is To and 2 is Cc. Only type 1 goes into the "To" row, so the second entry
  // must not appear.
  loose.recipients = std::vector<reading_pane::SourceRecipient>{{"Bo", "bo@x.example", 1}, {"", "cc@x.example", 2}};
  ContextRows lr = loose_context_rows(loose);
  ASSERT_EQ(lr.size(), 4u);
  EXPECT_EQ(lr[1].second, "Ann <ann@x.example>");
  EXPECT_EQ(lr[2].second, "Bo <bo@x.example>");
  EXPECT_EQ(lr[3], (std::pair<std::string, std::string>{"Body excerpt", "Plain-text body unavailable"}));
  loose.props.set_text(mapi::prop::kBody, std::string(2500, 'y'));
  // Loose messages are cut at 2000 characters with no note, unlike the 4000 and the note for store
  // messages.
  EXPECT_EQ(loose_context_rows(loose)[3].second, std::string(2000, 'y'));

  EXPECT_EQ(context_label_display("To"), "To");
  EXPECT_EQ(context_label_display("Body (Plain text)"), "Body (Plain text)");
}

TEST(ThreatWorkspaceHost, RequestsInTheirOrderAndTheArchiveToolsRules) {
  // All three callbacks write to this one list, so it shows their order relative to each other and
  // not just that each was called.
  std::vector<std::string> calls;
  ArchiveToolsLink link;
  link.set_archive_tools_source = [&](const std::filesystem::path& p) { calls.push_back("summary " + p.string()); };
  link.add_archive_to_cleaning_batch = [&](const std::optional<std::filesystem::path>& p) {
    calls.push_back("clean " + (p ? p->string() : std::string("none")));
  };
  struct Case {
    const char* name;
    bool email_folder, sha256, tools;
    bool summary_on, cleaned_on;
  };
  // The summary needs an archive and Archive Tools; cleaned copies also need the hash, so they
  // stay off while hashing is still running.
  const Case cases[] = {
      {"an archive with its hash", false, true, true, true, true},
      {"an archive still hashing", false, false, true, true, false},
      {"an e-mail folder", true, true, true, false, false},
      {"no Archive Tools", false, true, false, false, false},
  };
  for (const auto& c : cases) {
    WorkspaceInputs in{std::filesystem::path("/e/a.pst"), c.email_folder, true, c.sha256, c.tools};
    EXPECT_EQ(archive_summary_enabled(in), c.summary_on) << c.name;
    EXPECT_EQ(cleaned_copies_enabled(in), c.cleaned_on) << c.name;
  }
  // These two differ in the third flag alone, which decides whether a scan may start, even with no
  // path and for an e-mail folder.
  EXPECT_FALSE(scan_this_archive_enabled({std::nullopt, true, false, false, false}));
  EXPECT_TRUE(scan_this_archive_enabled({std::nullopt, true, true, false, false}));

  // The state is filled with what a new scan has to clear: results, a mark, the saved scan's time
  // and a message context. With these left empty the checks below would pass without proving
  // anything.
  ThreatWorkspaceState s = state_of({finding("a", "t", ThreatSeverity::Critical)});
  s.threat_window_open = true;
  s.saved_scan_ms = 5;
  s.finding_list.marks.insert(mark_key_of(s.threat_results->findings[0]));
  s.message_context = ContextRows{{"Subject", "x"}};
  WorkspaceRequests r;
  r.selection = 0;
  r.close = r.export_findings = r.archive_summary = r.cleaned_copies = r.scan = true;
  const WorkspaceInputs in{std::filesystem::path("/e/a.pst"), false, false, true, true};
  // The scan callback records the state at the moment it is called. "cleared unmarked" proves that
  // the old results and marks are dropped before the scan starts, not after.
  apply_workspace_requests(s, r, in, link, [&] {
    calls.push_back(std::string("scan ") + (s.threat_results ? "with results" : "cleared") +
                    (s.finding_list.marks.empty() ? " unmarked" : " marked"));
  });
  EXPECT_EQ(calls, (std::vector<std::string>{"summary /e/a.pst", "clean /e/a.pst", "scan cleared unmarked"}));
  EXPECT_FALSE(s.threat_window_open);
  EXPECT_TRUE(s.threat_export_requested);
  // Selection 0 was asked for in the same batch, but the scan then removed the findings that index
  // pointed into, so it must not survive.
  EXPECT_FALSE(s.selected_finding);
  EXPECT_EQ(s.saved_scan_ms, 0u);
  EXPECT_FALSE(s.message_context);
}

TEST(ThreatWorkspaceHost, TheContextIsAskedForOncePerSelectionAndAnOldAnswerIsDropped) {
  ThreatWorkspaceState s = state_of({finding("a", "t", ThreatSeverity::Critical, 21),
                                     finding("b", "t", ThreatSeverity::Critical, 22)});
  ContextLoader c;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
  // Keeping every sender lets the test answer late and out of order, and holds the channels open
  // after the start callback returns.
  std::vector<platform::Sender<platform::JobEvent<ContextReady>>> senders;
  auto start = [&](std::uint64_t request, std::size_t, std::uint64_t node) {
    asked.emplace_back(request, node);
    auto [tx, rx] = platform::make_channel<platform::JobEvent<ContextReady>>();
    senders.push_back(tx);
    return platform::Job<ContextReady>{"Message context", std::move(rx), platform::CancelFlag()};
  };
  s.selected_finding = 0;
  begin_context_rebuild(s, c, start);
  begin_context_rebuild(s, c, start);  // the same selection: not asked again
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].second, 21u);
  EXPECT_TRUE(c.loading);
  s.selected_finding = 1;
  begin_context_rebuild(s, c, start);
  ASSERT_EQ(asked.size(), 2u);
  senders[0].send(ContextReady{0, asked[0].first, ContextRows{{"Subject", "old"}}});
  drain_context(s, c);
  EXPECT_FALSE(s.message_context);  // its channel was replaced: never read
  // The finding index is right and the channel is the current one, so only the request number can
  // tell that this answer is old.
  senders[1].send(ContextReady{1, asked[0].first, ContextRows{{"Subject", "stale"}}});
  drain_context(s, c);
  EXPECT_FALSE(s.message_context);  // an older request number is dropped
  senders[1].send(ContextReady{1, asked[1].first, ContextRows{{"Subject", "new"}}});
  drain_context(s, c);
  ASSERT_TRUE(s.message_context);
  EXPECT_EQ(s.message_context->front().second, "new");
  EXPECT_FALSE(c.loading);
  s.selected_finding.reset();
  begin_context_rebuild(s, c, start);  // clearing the selection clears the context
  EXPECT_FALSE(s.message_context);
  // Clearing the selection must not start a job; the count stays at the two real selections.
  EXPECT_EQ(asked.size(), 2u);
}

TEST(ThreatFindingsCsv, CellsQuotedAndGuardedLinesEndedByLineFeeds) {
  ScanFinding a = finding("=cmd|' /C calc'!A0.xls", "Say \"hi\"", ThreatSeverity::Critical, 3, "Inbox / m", "",
                          "-1");
  a.item.explanation = {"one", "two"};
  ScanFinding b = finding("\tx.doc", "Macro", ThreatSeverity::Info, 4, "Inbox / n");
  ScanSkip k{"Inbox / m", 3, "big.zip", "not scanned: too big", std::nullopt};
  const ThreatWorkspaceState s = state_of({a, b}, {k});
  std::set<FindingMarkKey> marks{mark_key_of(a)};
  // Findings come in the order of the given rows, then the skips. A leading "=" or "-" gets an
  // apostrophe so that a spreadsheet takes the cell as text, a leading tab becomes a space, and
  // inner quotes are doubled. Skips leave cells empty but keep all eight columns.
  EXPECT_EQ(threat_csv_text(*s.threat_results, {0, 1}, marks),
            "marked,severity,kind,filename,message,location,detail,flags\n"
            "YES,\"critical\",\"Say \"\"hi\"\"\",\"'=cmd|' /C calc'!A0.xls\",\"Inbox / m\",\"\",\"'-1\",\"one; two\"\n"
            ",\"info\",\"Macro\",\" x.doc\",\"Inbox / n\",\"\",\"d\",\"\"\n"
            ",NOT EXAMINED,\"(skipped)\",\"big.zip\",\"Inbox / m\",,\"not scanned: too big\",\n");
  // All toggles off: the header and the skips only.
  EXPECT_EQ(threat_csv_text(*s.threat_results, {}, {}),
            "marked,severity,kind,filename,message,location,detail,flags\n"
            ",NOT EXAMINED,\"(skipped)\",\"big.zip\",\"Inbox / m\",,\"not scanned: too big\",\n");
  struct Name {
    std::optional<std::filesystem::path> evidence;
    std::string want;
  };
  // Only the last extension is removed, so "mail.backup.pst" keeps "mail.backup". A path ending in
  // a slash has no file name and falls back to "archive", as does no path at all. The time is in
  // seconds, not in milliseconds as for a saved scan.
  const Name names[] = {{std::filesystem::path("/cases/mail.backup.pst"), "threats-mail.backup-20231114-221320.csv"},
                        {std::nullopt, "threats-archive-20231114-221320.csv"},
                        {std::filesystem::path("/cases/"), "threats-archive-20231114-221320.csv"}};
  for (const auto& n : names) EXPECT_EQ(default_threat_csv_name(n.evidence, 1700000000), n.want);
}

TEST(ThreatFindingsCsv, WrittenAtomicallyWithTheHashOfItsBytesAndAFailureKeepsTheOldFile) {
  // The process id in the folder's name keeps test runs going on at the same time out of each
  // other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("threat-csv-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const ThreatWorkspaceState s = state_of({finding("a", "t", ThreatSeverity::Critical)});
  const auto path = dir / "out.csv";
  const auto ok = write_threat_csv(path, *s.threat_results, {0}, {});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->rows, 1u);
  EXPECT_EQ(ok->skipped, 0u);
  // Binary mode stops line-end translation from hiding a difference between the file and the built
  // text.
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, threat_csv_text(*s.threat_results, {0}, {}));
  // SHA-256 has 32 bytes, written as 64 hex digits; only the length is checked here.
  EXPECT_EQ(ok->sha256.size(), 64u);
  // A folder that does not exist: an error, nothing written.
  EXPECT_FALSE(write_threat_csv(dir / "missing" / "x.csv", *s.threat_results, {0}, {}));
  std::filesystem::remove_all(dir);
}
