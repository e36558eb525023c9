// The scan window's decisions without drawing: the rule text of the ticks,
// the run bar's reasons and scope sentences, the drain (batches before any
// result, Done with its custody line, a channel closed without Done), the
// filter and the sort of the view, header clicks, and the CSV cells.
#include <gtest/gtest.h>

#include <algorithm>

#include "lib/testing/testing.hpp"
#include "src/features/sensitive_scan/core/scan_state.hpp"
#include "src/sensitive_scan/yara_engine.hpp"

namespace halvoren::sensitive_feature {
namespace {

// Builds a match without tags; leaving `origin` out makes it a hit in the message body.
YaraMatch match(std::string rule, std::string message, std::optional<std::string> origin = std::nullopt) {
  return YaraMatch{std::move(rule), std::move(message), {}, std::move(origin), 7};
}

TEST(SensitiveScanState, TickedRulesCompileToExactlyTheirBlocks) {
  // Not_A_Rule has no block in the built-in text and must add nothing, so only two ids come back
  // from the compiled rules.
  const std::string text = ticked_rule_text({"UK_Postcode", "SSN_US", "Not_A_Rule"});
  auto rules = sensitive_scan::compile_yara_rules(text);
  ASSERT_TRUE(rules) << rules.error();
  EXPECT_EQ((*rules)->rule_ids(), (std::vector<std::string>{"SSN_US", "UK_Postcode"}));  // source order
  EXPECT_EQ(ticked_rule_text({}), "");
  // Every built-in rule can be cut out alone.
  std::set<std::string> all;
  // Ticks the whole catalogue: an id without a block of its own in the text would bring the
  // compiled count below 35.
  for (const auto& r : sensitive_scan::sensitive_rules()) all.insert(std::string(r.id));
  auto every = sensitive_scan::compile_yara_rules(ticked_rule_text(all));
  ASSERT_TRUE(every) << every.error();
  EXPECT_EQ((*every)->rule_ids().size(), 35u);
  // Advanced open: the editor's text as written.
  ScanWindowState s;
  s.ticked = {"SSN_US"};
  // Ticks and editor text are both set and differ, so only `advanced_open` can decide which one
  // rules_for_run returns.
  s.source = "rule X { condition: true }";
  EXPECT_EQ(rules_for_run(s), ticked_rule_text({"SSN_US"}));
  s.advanced_open = true;
  EXPECT_EQ(rules_for_run(s), s.source);
}

TEST(SensitiveScanState, BlankRuleTextIsRefilled) {
  ScanWindowState s;
  // U+3000 is the ideographic space, so a check for ASCII white space alone would take this text
  // for real rules and fail here.
  s.source = " \n\t\u3000";
  refill_blank_source(s);
  EXPECT_EQ(s.source, sensitive_scan::kDefaultYaraRules);
}

TEST(SensitiveScanState, RunBarReasonsInTheirOrder) {
  struct Case {
    const char* name;
    RunInputs in;
    bool whole, ticked, advanced;
    std::optional<std::string> reason;
  };
  RunInputs none;
  RunInputs store;
  store.store_open = true;
  store.folder_count = 3;
  store.selected_folder = 0;
  store.selected_rows = 4;
  // The variants copy `store` and change one fact each, so the expected reason can come only from
  // that fact.
  RunInputs empty_folder = store;
  empty_folder.selected_rows = 0;
  RunInputs no_folders = store;
  no_folders.folder_count = 0;
  RunInputs loose;
  loose.loose_listed = true;
  loose.loose_messages = 2;
  const std::string ticks = "Check at least one category above, or open Advanced to use raw rules.";
  // The whole-archive flag is set in the last loose case as well: loose evidence skips the folder
  // checks, and the missing tick is what blocks it.
  const Case cases[] = {
      {"nothing open", none, false, true, false, "Open a PST/OST file first."},
      {"whole archive without folders", no_folders, true, true, false, "PST has no folders to scan."},
      {"folder scope, empty folder", empty_folder, false, true, false,
       "Select a folder on the left (Inbox, Sent, etc.), or check \"Scan WHOLE archive\" above."},
      {"empty folder is fine for the whole archive", empty_folder, true, true, false, std::nullopt},
      {"no tick", store, false, false, false, ticks},
      {"advanced needs no tick", store, false, false, true, std::nullopt},
      {"loose folder", loose, false, true, false, std::nullopt},
      {"loose folder without ticks", loose, true, false, false, ticks},
  };
  // Each case gets a fresh state without results, so the check for rules that failed to compile
  // stays out of play.
  for (const auto& c : cases) {
    ScanWindowState s;
    s.whole_archive = c.whole;
    s.advanced_open = c.advanced;
    if (c.ticked) s.ticked = {"SSN_US"};
    EXPECT_EQ(run_block_reason(s, c.in), c.reason) << c.name;
  }
}

TEST(SensitiveScanState, ScopeSentences) {
  ScanWindowState s;
  RunInputs in;
  in.store_open = true;
  // The known counts add up to 35 and two folders are not counted yet. The 40 selected rows exceed
  // 35, so the sentence shows 40 and names the 2 folders.
  in.folder_counts = {10, 20, 5, std::nullopt, std::nullopt};
  in.selected_rows = 40;
  in.selected_folder_name = "Inbox";
  s.whole_archive = true;
  EXPECT_EQ(scope_sentence(s, in),
            "Will scan EVERY message in every folder. 40 message(s) counted in folders you've opened; 2 folder(s) not "
            "yet enumerated will add to that during the scan.");
  in.folder_counts = {10, 20, 5};
  // Now the selection is smaller than the sum of 35, so the sum is shown, and with no unknown
  // folder the shorter sentence is used.
  in.selected_rows = 3;
  EXPECT_EQ(scope_sentence(s, in), "Will scan EVERY message across all folders (35 total).");
  s.whole_archive = false;
  EXPECT_EQ(scope_sentence(s, in), "Will scan 3 message(s) from \"Inbox\".");
  in.selected_folder_name.clear();
  EXPECT_EQ(scope_sentence(s, in), "Will scan 3 message(s) from \"(folder)\".");
  RunInputs loose;
  loose.loose_listed = true;
  loose.loose_messages = 12;
  loose.loose_label = "/cases/mail";
  EXPECT_EQ(scope_sentence(s, loose), "Will scan 12 message(s) from \"/cases/mail\".");
}

TEST(SensitiveScanState, DrainStreamsBatchesAndDoneLogsTheRun) {
  halvoren::testing::TempDir tmp;
  ScanWindowState s;
  auto [tx, rx] = platform::make_channel<YaraScanEvent>();
  begin_scan(s, std::move(rx), {}, 1, ScanKind::Store, 3);
  EXPECT_EQ(s.progress, (YaraProgress{0, 3}));
  // The first event is a batch, before any result exists, so the drain has to create the results
  // itself.
  tx.send(sensitive_scan::YaraBatch{{match("SSN_US", "a")}});
  tx.send(YaraProgress{1, 3});
  drain_scan_events(s, nullptr);
  ASSERT_TRUE(s.results);  // created by the batch, scanned 0 until Done
  EXPECT_EQ(s.results->matches.size(), 1u);
  EXPECT_EQ(s.results->messages_scanned, 0u);
  EXPECT_EQ(s.progress, (YaraProgress{1, 3}));
  EXPECT_TRUE(s.running);
  YaraScanResults done;
  // Done repeats the streamed match "a" and adds "b". A drain that appended would end with three
  // matches, so the count of 2 below proves the replacement.
  done.matches = {match("SSN_US", "a"), match("IBAN", "b")};
  done.messages_scanned = 3;
  tx.send(sensitive_scan::YaraDone{done});
  tx.send(YaraProgress{9, 9});  // behind Done: never read
  drain_scan_events(s, nullptr);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.events);
  EXPECT_FALSE(s.progress);
  EXPECT_EQ(s.results->matches.size(), 2u);
  EXPECT_EQ(s.results->messages_scanned, 3u);
  EXPECT_FALSE(s.incomplete);
}

TEST(SensitiveScanState, AScanThatStopsWithoutDoneIsIncomplete) {
  ScanWindowState s;
  {
    // The sender lives only in this block. Its end closes the channel while the batch and the
    // progress are still queued.
    auto [tx, rx] = platform::make_channel<YaraScanEvent>();
    begin_scan(s, std::move(rx), {}, 1, ScanKind::Store, 10);
    tx.send(sensitive_scan::YaraBatch{{match("SSN_US", "a")}});
    tx.send(YaraProgress{4, 10});
  }  // the worker ended: its sender is gone
  // The queued events are read before the close is seen, which is why the progress is 4 of 10 and
  // the streamed match is there.
  drain_scan_events(s, nullptr);
  EXPECT_FALSE(s.running);
  ASSERT_TRUE(s.incomplete);
  EXPECT_EQ(*s.incomplete, (YaraProgress{4, 10}));
  EXPECT_EQ(s.results->matches.size(), 1u);  // the streamed matches stay
  // Stopped by the examiner: the same, at once.
  auto [tx2, rx2] = platform::make_channel<YaraScanEvent>();
  // begin_scan takes the flag by value, and the check on this copy shows that copies share one
  // cancelled state.
  platform::CancelFlag cancel;
  begin_scan(s, std::move(rx2), cancel, 1, ScanKind::Store, 5);
  // Still unread when the cancel comes. cancel_scan has to drain it first, or the scan would be
  // incomplete at 0 of 5.
  tx2.send(YaraProgress{2, 5});
  // The sender is still alive, so the drain stops at an empty channel and cancel_scan itself has
  // to end the scan.
  cancel_scan(s);
  EXPECT_TRUE(cancel.cancelled());
  EXPECT_FALSE(s.running);
  EXPECT_EQ(*s.incomplete, (YaraProgress{2, 5}));
  EXPECT_TRUE(s.results->matches.empty());  // a new scan started empty
  // Evidence closed: results and view go, setup and sort stay.
  s.filter = "x";
  s.sort_column = SortColumn::Rule;
  forget_evidence(s);
  EXPECT_FALSE(s.results);
  EXPECT_FALSE(s.incomplete);
  EXPECT_EQ(s.filter, "x");
  EXPECT_EQ(s.sort_column, SortColumn::Rule);
}

// Puts matches in place without a channel. `view_built` is still false, so the first rebuild_view
// does its work.
ScanWindowState with_matches(std::vector<YaraMatch> m) {
  ScanWindowState s;
  s.results.emplace();
  s.results->matches = std::move(m);
  return s;
}

// Gives the rows in view order by their message, which the tests use as a row's name. The state is
// not const because rebuild_view writes to it.
std::vector<std::string> shown(ScanWindowState& s) {
  rebuild_view(s);
  std::vector<std::string> out;
  for (std::size_t i : s.visible) out.push_back(s.results->matches[i].message);
  return out;
}

TEST(SensitiveScanState, FilterMatchesRuleTitleMessageOrOrigin) {
  // "iban" sits in a different field of each of the first three rows: the rule id, the message and
  // the attachment name. The last two rows do not hold it.
  auto s = with_matches({match("IBAN", "a"), match("SSN_US", "b iban notes"), match("SSN_US", "c", "iban.txt"),
                         match("Email_Address", "d"), match("CreditCard_16Digit", "e", "x.pdf")});
  struct Case {
    const char* filter;
    std::vector<std::string> rows;
  } cases[] = {{"IBAN", {"a", "b iban notes", "c"}},
               {"Body", {"a", "b iban notes", "d"}},
               {"   ", {"a", "b iban notes", "c", "d", "e"}},
               {"credit card numbers", {"e"}},  // the title
               {"X.PDF", {"e"}},
               {"nothing like it", {}}};
  for (const auto& c : cases) {
    // The changed filter text changes the view key, so each case is filtered afresh although the
    // matches stay the same.
    s.filter = c.filter;
    s.sort_column = SortColumn::Message;  // so the order is plain
    s.sort_ascending = true;
    EXPECT_EQ(shown(s), c.rows) << c.filter;
  }
}

TEST(SensitiveScanState, HeaderClicksSortStablyAndFlip) {
  // A and D share a rule to show that ties keep their order, and Made_Up is in no table, so it
  // gets rank 3.
  auto s = with_matches({match("SSN_US", "A"), match("Email_Address", "B"), match("Made_Up", "C"),
                         match("SSN_US", "D", "f.txt"), match("IBAN", "E")});
  EXPECT_EQ(shown(s), (std::vector<std::string>{"A", "D", "E", "B", "C"}));  // SEV ascending: HIGH first, stable
  s.header_click = 1;  // RULE: a new column sorts descending first
  apply_header_click(s);
  EXPECT_EQ(s.sort_column, SortColumn::Rule);
  EXPECT_FALSE(s.sort_ascending);
  EXPECT_EQ(s.header_click, kNoHeaderClick);
  // By rule id from the end: SSN_US (A, D), Made_Up (C), IBAN (E), Email_Address (B). A stays
  // before D although the sort is descending.
  EXPECT_EQ(shown(s), (std::vector<std::string>{"A", "D", "C", "E", "B"}));
  s.header_click = 1;
  apply_header_click(s);
  EXPECT_TRUE(s.sort_ascending);
  // The second click on the same column only flips the direction, and the tied A and D still do
  // not change places.
  EXPECT_EQ(shown(s), (std::vector<std::string>{"B", "E", "C", "A", "D"}));
  s.header_click = 0;  // SEV again: descending, rules not in the table first
  apply_header_click(s);
  // Ranks 3, 2, 1, 0, 0. Together with the first order this shows that IBAN ranks strictly between
  // SSN_US and Email_Address.
  EXPECT_EQ(shown(s), (std::vector<std::string>{"C", "B", "E", "A", "D"}));
  s.header_click = 3;  // ORIGIN descending: body first
  apply_header_click(s);
  // D is the one attachment and so comes last; the others are body matches that tie.
  EXPECT_EQ(shown(s).back(), "D");
}

TEST(SensitiveScanState, QuickChoicesAndTabTicks) {
  ScanWindowState s;
  apply_quick_choice(s, QuickChoice::TickAll);
  EXPECT_EQ(s.ticked.size(), 35u);
  // The five tab sizes add up to 35, the size of the whole catalogue, so a rule added to or moved
  // between tabs needs new numbers here.
  const std::pair<RuleTab, std::size_t> tabs[] = {
      {RuleTab::Common, 14}, {RuleTab::Ca, 3}, {RuleTab::Us, 5}, {RuleTab::Au, 5}, {RuleTab::Uk, 8}};
  for (auto [tab, n] : tabs) {
    EXPECT_EQ(tab_rows(tab), n);
    EXPECT_EQ(tab_ticked(s, tab), n);
  }
  tick_tab(s, RuleTab::Ca, false);
  // Only the three rows of the Ca tab go, 35 - 3 = 32; the other tabs keep their ticks.
  EXPECT_EQ(s.ticked.size(), 32u);
  EXPECT_EQ(tab_ticked(s, RuleTab::Ca), 0u);
  apply_quick_choice(s, QuickChoice::TickNone);
  EXPECT_TRUE(s.ticked.empty());
}

TEST(SensitiveScanState, CsvCellsGuardFormulasMarkLineBreaksThenQuoteOnlyCommaOrQuote) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"plain", "plain"},
               {"a,b", "\"a,b\""},
               {"say \"hi\"", "\"say \"\"hi\"\"\""},
               {"line\nbreak", "line\u2424break"},
               {"cr\ronly", "cr\u2424only"},
               {"=SUM(A1)", "'=SUM(A1)"},
               {"-1,2", "\"'-1,2\""},
               {"@x", "'@x"}};
  // "-1,2" passes through both steps: the guard puts an apostrophe in front, then the comma makes
  // the cell quoted. The line break cases come out unquoted because the break has become U+2424.
  for (const auto& c : cases) EXPECT_EQ(csv_cell(c.in), c.out) << c.in;
  auto s = with_matches({match("SSN_US", "Inbox / a, b"), match("Made_Up", "m", "f.txt")});
  s.results->matches[1].tags = {"pii", "x"};
  s.sort_column = SortColumn::Message;
  s.filter = "";
  rebuild_view(s);
  // The first row ends in a comma because its tags cell is empty. The second has a rule in no
  // table, so its severity is "?" and its title is the id.
  EXPECT_EQ(csv_text(s),
            "severity,rule_id,rule_title,message,origin,tags\n"
            "HIGH,SSN_US,Social Security Numbers,\"Inbox / a, b\",body,\n"
            "?,Made_Up,Made_Up,m,att:f.txt,pii;x\n");
  // Zero seconds is the start of 1970 in UTC, so a name built from local time would fail wherever
  // the zone is offset from it.
  EXPECT_EQ(proposed_csv_name(0), "yara-results-19700101-000000.csv");
}

}  // namespace
}  // namespace halvoren::sensitive_feature
