/*
 * Drives a FeatureRegistry with made-up features: each test builds its own registry, adds entries,
 * hooks, rows or cards, then plays the shell's part by asking for the rail, running frame steps or
 * pressing Escape. The registered lambdas write to the test's local vectors and flags, which then
 * show what ran and in what order. Rail facts flow from AppState through the status sources into a
 * RailStatus, which the entries' badge, enabled and hover callbacks read. Keys take a separate
 * path: add_shortcuts collects command ids in a RailActions, and run_commands calls their activate
 * callbacks afterwards.
 */
#include "src/shell/feature_registry.hpp"

#include <chrono>
#include <thread>

#include "src/shell/job_board.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace halvoren::shell;

namespace {

// Rail order and command order get the same number, so a test predicts both from one value.
// Callbacks stay unset, and an entry without an enabled callback counts as enabled.
RailEntrySpec entry(std::string id, int order, std::string group = {}) {
  RailEntrySpec e;
  e.id = std::move(id);
  // Copies from e.id because the parameter has already been moved from.
  e.label = e.id;
  e.order = order;
  e.command_order = order;
  e.group = std::move(group);
  return e;
}

// Comparing ids in sequence checks both which entries are there and how they are sorted.
std::vector<std::string> ids(const std::vector<RailItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.spec->id);
  return out;
}

}  // namespace

// Timeline is registered first but has order 5 against open_file's 0, so the expected rail can
// only come from sorting by order, not from registration.
TEST(FeatureRegistry, RegisteredEntriesMakeTheRailAndTheirShortcutsRunTheirCommands) {
  FeatureRegistry r;
  std::vector<std::string> ran;
  auto e = entry("timeline", 5);
  e.shortcut = Shortcut{'t', false};
  e.enabled = [](const RailStatus& s) { return s.any_evidence(); };
  e.badge = [](const RailStatus&) { return std::optional<std::uint32_t>(7); };
  e.hover = [](const RailStatus& s) { return std::string(s.archive_loaded ? "archive" : "nothing open"); };
  e.activate = [&](FrameContext&) { ran.push_back("timeline"); };
  r.add_rail_entry(std::move(e));
  auto open = entry("open_file", 0);
  open.shortcut = Shortcut{'o', false};
  open.activate = [&](FrameContext&) { ran.push_back("open_file"); };
  r.add_rail_entry(std::move(open));

  RailStatus none;
  auto rail = r.rail(none);
  EXPECT_EQ(ids(rail), (std::vector<std::string>{"open_file", "timeline"}));
  EXPECT_TRUE(rail[0].enabled);
  EXPECT_FALSE(rail[1].enabled);
  // The badge is filled in even though the entry is disabled; the two callbacks are asked
  // independently.
  EXPECT_EQ(rail[1].badge, 7u);
  EXPECT_EQ(rail[1].hover, "nothing open");
  RailStatus archive;
  archive.archive_loaded = true;
  EXPECT_TRUE(r.rail(archive)[1].enabled);

  // Ctrl+T and Ctrl+O in one frame run in command order; Ctrl+M belongs to
  // no registered feature and does nothing; nothing while typing.
  RailActions a;
  // After the actions come Ctrl, Shift, the letter and whether the user is typing in a text field.
  r.add_shortcuts(a, true, false, 't', false);
  r.add_shortcuts(a, true, false, 'o', false);
  r.add_shortcuts(a, true, false, 'm', false);
  r.add_shortcuts(a, false, false, 'o', false);  // no Ctrl
  r.add_shortcuts(a, true, true, 'o', false);    // Ctrl+Shift+O is another command
  // The ids are kept in the order the keys came in; sorting waits until run_commands, where
  // command order 0 (open_file) goes before 5 (timeline).
  EXPECT_EQ(a.activated, (std::vector<std::string>{"timeline", "open_file"}));
  AppState state;
  FrameContext ctx{state};
  r.run_commands(a, ctx);
  EXPECT_EQ(ran, (std::vector<std::string>{"open_file", "timeline"}));
  RailActions typing;
  r.add_shortcuts(typing, true, false, 't', true);
  EXPECT_FALSE(typing.any());
}

// The two THREATS entries are added last but have orders 10 and 11, so they land between 0 and 20.
// The label belongs to the first of them in rail order.
TEST(FeatureRegistry, GroupLabelOnlyAboveARegisteredEntryOfItsGroup) {
  FeatureRegistry r;
  r.add_rail_entry(entry("open_file", 0));
  r.add_rail_entry(entry("export", 20));
  for (const auto& i : r.rail({})) EXPECT_FALSE(i.group_label_before);
  r.add_rail_entry(entry("scan_threats", 10, "THREATS"));
  r.add_rail_entry(entry("pdf_threats", 11, "THREATS"));
  const auto rail = r.rail({});
  ASSERT_EQ(ids(rail), (std::vector<std::string>{"open_file", "scan_threats", "pdf_threats", "export"}));
  EXPECT_TRUE(rail[1].group_label_before);
  EXPECT_FALSE(rail[2].group_label_before);  // one label per group
}

// Badges come from the registered features' counts: a source fills its
// share of the rail's facts, an entry's badge reads it, and a count of 0
// gives no badge.
TEST(FeatureRegistry, StatusSourcesFillTheCountsTheBadgesRead) {
  // The counts live with the features, and the rail sees only what the sources copy into a
  // RailStatus. A status is therefore a snapshot that must be rebuilt after a count changes.
  FeatureRegistry r;
  auto marked = entry("marked", 1);
  marked.badge = [](const RailStatus& s) {
    return s.marked_count ? std::optional<std::uint32_t>(s.marked_count) : std::nullopt;
  };
  r.add_rail_entry(std::move(marked));
  auto findings = entry("findings", 2);
  findings.enabled = [](const RailStatus& s) { return s.findings_total() > 0; };
  findings.badge = [](const RailStatus& s) {
    return s.findings_total() ? std::optional<std::uint32_t>(s.findings_total()) : std::nullopt;
  };
  r.add_rail_entry(std::move(findings));
  AppState state;
  state.evidence_kind = EvidenceKind::LooseFolder;
  std::uint32_t marks = 0;
  // Captures marks by reference, so the later change to 120 reaches the next rail_status call
  // without registering again.
  r.add_status_source([&](const AppState&, RailStatus& s) { s.marked_count = marks; });
  r.add_status_source([](const AppState&, RailStatus& s) {
    s.sensitive_match_count = 3;
    s.archive_search_results = 4;
  });
  RailStatus st = r.rail_status(state);
  // Neither source sets this field: the registry derives it from the evidence kind in AppState.
  EXPECT_TRUE(st.loose_folder_loaded);
  auto rail = r.rail(st);
  EXPECT_FALSE(rail[0].badge);
  EXPECT_TRUE(rail[1].enabled);
  // The total is 3 sensitive matches plus 4 search results, both set by the second source.
  EXPECT_EQ(rail[1].badge, 7u);
  marks = 120;
  rail = r.rail(r.rail_status(state));
  EXPECT_EQ(rail[0].badge, 120u);
}

// escape closes at most one row per call and returns the feature of the row it closed. Rows 2, 5
// and 19 therefore need three presses, lowest number first.
TEST(FeatureRegistry, EscapeClosesOneRowAtATimeInPriorityOrder) {
  FeatureRegistry r;
  bool about = true, activity = true, safe_view = true;
  // The open test and the close action share one pointer to the test's flag, so closing a row is
  // what makes the next press pass over it.
  auto row = [](int prio, std::string f, bool* open) {
    return EscapeRow{prio, std::move(f), [open](const AppState&) { return *open; },
                     [open](AppState&) { *open = false; }};
  };
  // Registered out of order: the row number decides.
  r.add_escape_row(row(19, "about", &about));
  r.add_escape_row(row(5, "activity", &activity));
  r.add_escape_row(row(2, "safe_view", &safe_view));
  AppState s;
  EXPECT_TRUE(r.escape_row_open("safe_view", s));
  EXPECT_EQ(r.escape(s), "safe_view");
  EXPECT_FALSE(r.escape_row_open("safe_view", s));
  EXPECT_TRUE(activity);
  EXPECT_TRUE(r.escape_row_open("activity", s));
  EXPECT_EQ(r.escape(s), "activity");
  EXPECT_TRUE(about);
  // Asking about a feature that has no row is allowed and reads as not open.
  EXPECT_FALSE(r.escape_row_open("nothing", s));
  EXPECT_EQ(r.escape(s), "about");
  EXPECT_EQ(r.escape(s), "");
}

// Windows hooks are registered with rank 2 before rank 1, and the jobs hook last of all, so the
// expected order shows that the step decides first and the rank within it second.
TEST(FeatureRegistry, HooksRunPerStepInRankOrderAndEvidenceEventsReachEveryFeature) {
  FeatureRegistry r;
  std::vector<std::string> order;
  r.add_hook(FrameStep::Windows, 2, "b", [&](FrameContext&) { order.push_back("windows b"); });
  r.add_hook(FrameStep::Windows, 1, "a", [&](FrameContext& c) {
    order.push_back("windows a");
    // This runs after the jobs hook has asked for 30 ms, so a later and longer request must not
    // push the repaint back.
    c.request_repaint(std::chrono::milliseconds(300));
  });
  r.add_hook(FrameStep::RequestsAndJobs, 0, "a", [&](FrameContext& c) {
    order.push_back("jobs a");
    c.request_repaint(std::chrono::milliseconds(30));
  });
  AppState s;
  FrameContext ctx{s};
  for (int step = 0; step < kFrameStepCount; ++step) r.run(static_cast<FrameStep>(step), ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"jobs a", "windows a", "windows b"}));
  EXPECT_EQ(r.hook_features(FrameStep::Windows), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ctx.repaint_after, std::chrono::milliseconds(30));  // the earliest asked for

  std::vector<std::uint64_t> closed;
  r.on_evidence_closed([&](const EvidenceEvent& e) { closed.push_back(e.generation); });
  r.on_evidence_closed([&](const EvidenceEvent& e) { closed.push_back(e.generation * 10); });
  r.evidence_closed({3, "/x.pst", std::nullopt});
  // Both listeners get the same event in registration order: generation 3 gives 3, then 3 * 10 =
  // 30.
  EXPECT_EQ(closed, (std::vector<std::uint64_t>{3, 30}));
}

// A registered feature's job runs on the board with its evidence
// generation, is listed while it runs (the status bar's list), and is
// cancelled when that evidence closes.
TEST(FeatureRegistry, AFeaturesJobIsListedAndCancelledWhenItsEvidenceCloses) {
  JobBoard board;
  FeatureRegistry r;
  std::optional<halvoren::platform::Job<int>> job;
  r.add_hook(FrameStep::RequestsAndJobs, 0, "probe", [&](FrameContext& ctx) {
    // A hook runs on every frame, so this guard keeps it from starting a second job while the
    // first is held.
    if (job) return;
    // The worker loops until it is cancelled, so it cannot finish before the test has looked at
    // the running list.
    job = ctx.jobs->start<int>("probe", "Probe scan", 7, [](auto& tx, const halvoren::platform::CancelFlag& cancel) {
      while (!cancel.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      tx.send(1);
    });
  });
  // The registry only announces the close; this listener is what passes the generation on to the
  // board, and it must match the 7 the job was started with.
  r.on_evidence_closed([&](const EvidenceEvent& e) { board.cancel_generation(e.generation); });
  AppState s;
  FrameContext ctx{s, &board};
  r.run(FrameStep::RequestsAndJobs, ctx);
  auto running = board.running();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].feature, "probe");
  EXPECT_EQ(running[0].name, "Probe scan");
  EXPECT_EQ(running[0].generation, 7u);
  r.evidence_closed({7, "/x.pst", std::nullopt});
  // Cancelling only raises a flag that the worker checks between sleeps of 1 ms, so the count is
  // read after waiting. The ten seconds are a limit that turns a stuck job into a failure.
  EXPECT_TRUE(board.wait_all(std::chrono::seconds(10)));
  EXPECT_EQ(board.running_count(), 0u);
}

// central_area picks the claiming area with the lowest rank and draws nothing itself. For a store,
// rank 10 does not claim, 20 does, and 30 is never chosen.
TEST(FeatureRegistry, TheFirstAreaThatClaimsTheCentreDrawsItAndNoneLeavesTheStartPage) {
  FeatureRegistry r;
  std::vector<std::string> drawn;
  auto area = [&](int rank, std::string feature, EvidenceKind kind) {
    // Kind and feature are captured by value because these parameters are gone by the time the
    // registry calls the lambdas.
    r.add_central_area({rank, feature, [kind](const AppState& s) { return s.evidence_kind == kind; },
                        [&drawn, feature](FrameContext&, float, float) { drawn.push_back(feature); }});
  };
  area(20, "store", EvidenceKind::PstStore);
  area(10, "loose", EvidenceKind::LooseFolder);
  area(30, "also_store", EvidenceKind::PstStore);  // a later claim of the same kind loses
  AppState s;
  // With no evidence open no area claims the centre, so callers must check for null before
  // drawing.
  EXPECT_EQ(r.central_area(s), nullptr);
  s.evidence_kind = EvidenceKind::PstStore;
  ASSERT_NE(r.central_area(s), nullptr);
  EXPECT_EQ(r.central_area(s)->feature, "store");
  s.evidence_kind = EvidenceKind::LooseFolder;
  EXPECT_EQ(r.central_area(s)->feature, "loose");
  FrameContext ctx{s};
  r.central_area(s)->draw(ctx, 100, 100);
  EXPECT_EQ(drawn, (std::vector<std::string>{"loose"}));
}

// Sections are sorted by their first number, and rows inside one by the second. The shortcut
// section is built from the rail entries and falls between 10 and 80.
TEST(FeatureRegistry, KeyboardSectionsHoldTheRegisteredRowsAndOneRowPerShortcut) {
  FeatureRegistry r;
  auto open = entry("open_folder", 1);
  open.shortcut = Shortcut{'o', true};
  open.shortcut_help = "Open a folder.";
  r.add_rail_entry(open);
  auto file = entry("open_file", 0);
  file.shortcut = Shortcut{'o', false};
  r.add_rail_entry(file);
  r.add_rail_entry(entry("about", 1000));  // no shortcut: no row
  r.add_key_row({80, "ELSEWHERE", 0, "F1", "This window.", "shell"});
  r.add_key_row({10, "MOVING", 10, "Page Up / Page Down", "A screenful.", "store"});
  r.add_key_row({10, "MOVING", 0, "Up / Down", "Rows.", "store"});
  r.add_key_row({10, "MOVING", 0, "Up / Down", "Rows.", "loose"});  // the same key again: drawn once
  const auto sections = r.key_sections();
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].section, "MOVING");
  ASSERT_EQ(sections[0].rows.size(), 2u);
  EXPECT_EQ(sections[0].rows[0].key, "Up / Down");
  EXPECT_EQ(sections[0].rows[1].key, "Page Up / Page Down");
  EXPECT_EQ(sections[1].section, kShortcutSection);
  ASSERT_EQ(sections[1].rows.size(), 2u);
  // Rows follow the entries' order, 0 before 1, although open_folder was registered first. The
  // letter is shown in upper case.
  EXPECT_EQ(sections[1].rows[0].key, "Ctrl + O");
  EXPECT_EQ(sections[1].rows[0].text, "open_file");  // no help text: the label
  EXPECT_EQ(sections[1].rows[1].key, "Ctrl + Shift + O");
  EXPECT_EQ(sections[1].rows[1].text, "Open a folder.");
  EXPECT_EQ(sections[2].section, "ELSEWHERE");

  r.add_forensic_note({30, "Chain", "c", "custody"});
  r.add_forensic_note({0, "Read-only", "r", "store"});
  // Notes come back sorted by their number, 0 before 30, not in the order they were added.
  const auto notes = r.forensic_notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].title, "Read-only");
}

// find never creates anything, while keep makes the object on first use. Reading 9 instead of the
// default 4 shows that both return the same stored object.
TEST(FeatureRegistry, KeptStateIsFoundByItsType) {
  struct Mine {
    int n = 4;
  };
  FeatureRegistry r;
  EXPECT_EQ(r.find<Mine>(), nullptr);
  r.keep<Mine>().n = 9;
  ASSERT_NE(r.find<Mine>(), nullptr);
  EXPECT_EQ(r.find<Mine>()->n, 9);
}

// Findings cards are listed in the window's section order, then by their
// order inside a section (registration order breaking ties); a spec naming
// no section of the window is not kept.
TEST(FeatureRegistry, FindingsCardsAreListedBySectionThenOrder) {
  // The three THREATS & MEDIA cards have orders 2, 1 and 2: threats comes first, then media before
  // second because it was registered earlier.
  FeatureRegistry r;
  auto spec = [](std::string feature, std::string_view section, int order) {
    FindingsCardSpec s;
    s.feature = std::move(feature);
    s.section = std::string(section);
    s.order = order;
    return s;
  };
  EXPECT_TRUE(r.findings_cards().empty());
  r.add_findings_card(spec("recovery", "DATA RECOVERY", 0));
  r.add_findings_card(spec("media", "THREATS & MEDIA", 2));
  r.add_findings_card(spec("threats", "THREATS & MEDIA", 1));
  r.add_findings_card(spec("search", "FIND IN ARCHIVE", 0));
  r.add_findings_card(spec("second", "THREATS & MEDIA", 2));
  // Differs from a real section only in letter case, so it is dropped: names must match exactly.
  r.add_findings_card(spec("misspelt", "Threats & Media", 0));
  std::vector<std::string> got;
  for (const auto& s : r.findings_cards()) got.push_back(s.feature);
  EXPECT_EQ(got, (std::vector<std::string>{"search", "threats", "media", "second", "recovery"}));
  EXPECT_EQ(findings_section_index("SENSITIVE INFORMATION"), 3u);
  EXPECT_FALSE(findings_section_index("FINDINGS"));
}

// A greyed entry says why on the rail, and its key answers with that reason;
// an enabled one (or a greyed one without a reason) gives none.
TEST(FeatureRegistry, AGreyedEntrysKeyAnswersWithWhyItIsGreyed) {
  // The reason needs both a greyed entry and a disabled_hover callback. comm_map has both until an
  // archive is loaded; quiet is greyed but has no text to give.
  FeatureRegistry r;
  auto map = entry("comm_map", 5);
  map.shortcut = Shortcut{'m', false};
  map.enabled = [](const RailStatus& s) { return s.any_evidence(); };
  map.hover = [](const RailStatus&) { return std::string("Visualize communication patterns."); };
  map.disabled_hover = [](const RailStatus&) { return std::string("Open a readable archive first."); };
  r.add_rail_entry(std::move(map));
  auto quiet = entry("quiet", 6);
  quiet.shortcut = Shortcut{'q', false};
  quiet.enabled = [](const RailStatus&) { return false; };
  r.add_rail_entry(std::move(quiet));
  RailStatus none;
  EXPECT_EQ(r.rail(none)[0].hover, "Open a readable archive first.");
  RailActions keyed;
  // add_shortcuts is given no status, so a greyed entry's key is recorded too. The same actions
  // can then be judged against either status below.
  r.add_shortcuts(keyed, true, false, 'm', false);
  EXPECT_EQ(r.disabled_shortcut_reason(keyed, none), "Open a readable archive first.");
  RailStatus archive;
  archive.archive_loaded = true;
  EXPECT_EQ(r.rail(archive)[0].hover, "Visualize communication patterns.");
  EXPECT_EQ(r.disabled_shortcut_reason(keyed, archive), std::nullopt);
  RailActions other;
  r.add_shortcuts(other, true, false, 'q', false);
  EXPECT_EQ(r.disabled_shortcut_reason(other, none), std::nullopt);
}
