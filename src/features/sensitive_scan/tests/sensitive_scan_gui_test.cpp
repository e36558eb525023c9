// The Sensitive-Data Scan window in the running program under Xvfb, driven
// by the program's own input on a writer-built PST with valid and invalid
// identifiers planted in plain and HTML-only bodies and in attachments:
// Ctrl+O, SENS-DATA SCAN, "all", the whole-archive scope, Scan; the tiles,
// one row per valid identifier and none for the invalid ones; a filter that
// hides every row and its notice; a header click's order; Export CSV… read
// back byte for byte; a row click that selects the message in the main
// window; the Findings card leading back to the window; Advanced with a
// rule text that does not compile. The custody log
// holds RUN_YARA_SCAN, RUN_YARA_SCAN_FAILED with the compile error,
// EXPORT_YARA_RESULTS and NAV_FROM_YARA_RESULT; the
// evidence is unchanged. Every control fits at 1400 x 900 in all eleven
// languages. Then real samples: enron.pst scanned whole and a folder of
// loose messages, each compared with hits worked out by readpst and
// Python's email and re modules (readpst_hits.py).
#include <gtest/gtest.h>

#include "lib/integrity/hashing.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/features/sensitive_scan/register.hpp"
#include "src/features/sensitive_scan/view/scan_window.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using sensitive_feature::ScanFeature;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

writer::Bytes bytes_of(std::string_view s) { return writer::Bytes(s.begin(), s.end()); }

SDL_Window* window_titled(ui::GuiHost& host, const std::string& key) {
  const std::string title(uicore::translate(key));
  for (SDL_Window* w : host.child_windows())
    if (std::string(SDL_GetWindowTitle(w)) == title) return w;
  return nullptr;
}

using Hit = std::tuple<std::string, std::string, std::string>;  // rule, message, origin

}  // namespace

TEST(SensitiveScanGui, ScanFilterSortExportJumpAndCompileError) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const fs::path pst = env.dir() / "planted.pst";
  {
    writer::FixtureStore fx;
    const auto inbox = fx.folder("Inbox");
    const auto hr = fx.folder("HR");
    fx.message(inbox, {.subject = "valid ssn", .body_text = "ssn 123-45-6789 on file"});
    fx.message(inbox, {.subject = "invalid ssn", .body_text = "ssn 000-12-3456 on file"});
    fx.message(inbox, {.subject = "html only card", .body_html = bytes_of("<p>card 4111 1111 1111 1111</p>")});
    fx.message(hr, {.subject = "attached",
                    .body_text = "see attached",
                    .attachments = {{.file_name = "bad.txt", .data = bytes_of("4111 1111 1111 1112")},
                                    {.file_name = "card.txt", .data = bytes_of("4111-1111-1111-1111")}}});
    fx.message(hr, {.subject = "nothing", .body_text = "plain words only"});
    fx.save(pst);
  }
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  const fs::path csv_path = env.dir() / "out" / "hits.csv";
  fs::create_directories(csv_path.parent_path());

  std::string key;
  std::set<Hit> hits;
  std::vector<std::string> sorted_rules, csv_expected;
  bool notice_seen = false, tiles_seen = false, reason_seen = false;
  std::string compile_summary, jumped_subject;
  bool error_on_top = false, counted_tiles = false, reason_after_error = false, run_refused = false;
  bool sin_title_whole = false, sin_badge = false, all_done = false;
  std::vector<std::string> not_searched, not_fitting;
  std::uint64_t card_value = 0;
  bool badge_counts = false;
  const std::string title = "Halvoren · Sensitive-Data Scan";
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "sensitive-stuck";
  auto spot = [&](const std::string& id) { return d.spot(id); };
  auto spot_main = [&](const std::string& id) -> std::optional<ImVec2> {
    for (const auto& it : d.items())
      if (it.id == id && !it.window.starts_with("##child_root")) return d.centre(it);
    return std::nullopt;
  };
  // One click in the scan window at a recorded control, once it is drawn.
  auto click_at = [&](const std::string& id) {
    d.wait_until("\"" + id + "\" is not drawn in the scan window",
                 [&] { return window_titled(d.host(), title) && spot(id); }, 1500);
    const ImVec2 p = *spot(id);
    d.click_at(window_titled(d.host(), title), static_cast<int>(p.x), static_cast<int>(p.y));
  };
  // At 1400 x 900 every control fits in all eleven languages, with the
  // results on show and with the setup unfolded.
  auto fit_step = [&](const std::string& stage) {
    SDL_Window* w = window_titled(d.host(), title);
    if (!w) d.stop("the scan window is not open");
    d.on_program_thread([&] { SDL_SetWindowSize(w, 1400, 900); });
    int lang = 0;
    d.each_language([&](const std::string&) {
      if (lang == 5 || lang == 7 || lang == 8)
        d.screenshot("sensitive-" + stage + "-lang" + std::to_string(lang), sensitive_feature::kScanWindowKey);
      int seen = 0;
      for (const auto& it : d.items()) {
        if (!it.window.starts_with("##child_root")) continue;
        ++seen;
        // Inside the scroll areas only the width must fit (rows scroll).
        const bool scrolled = it.window.find("sens_") != std::string::npos;
        const bool fits =
            scrolled ? it.min.x >= it.clip_min.x - 0.5f && it.max.x <= it.clip_max.x + 0.5f : it.inside();
        if (!fits) not_fitting.push_back(stage + " " + std::to_string(lang) + ": " + it.id);
      }
      if (seen < 8) not_fitting.push_back(stage + " " + std::to_string(lang) + ": controls not drawn");
      ++lang;
      d.frames(2);
    }, 10);
    d.frames(6);
  };
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    ScanFeature& feature = *app.registry().find<ScanFeature>();
    auto& s = feature.window;
    // The store opened with Ctrl+O.
    d.open_file(pst);
    const auto& ev = app.context().store();
    d.wait_until("the store did not open", [&] {
      return ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx;
    });
    key = *ev.source_sha256;
    // SENS-DATA SCAN opens the window.
    d.click_spot_until(d.main_window(), [&] { return spot_main(std::string(uicore::translate("SENS-DATA SCAN"))); },
                       "SENS-DATA SCAN did not open the window",
                       [&] { return s.open && window_titled(d.host(), title) && spot("sens_quick_all"); }, 1500, 40);
    // Nothing ticked blocks the run.
    d.frames(5);
    d.screenshot("sensitive-first-open", sensitive_feature::kScanWindowKey);
    reason_seen = spot("sens_reason").has_value();
    fit_step("setup");
    // "all" ticks every rule; the whole archive; Scan runs to its end.
    click_at("sens_quick_all");
    d.frames(2);
    d.wait_until("all did not tick every rule", [&] { return s.ticked.size() == 35; }, 1500);
    click_at("sens_whole_archive");
    d.frames(2);
    d.wait_until("the whole archive was not chosen", [&] { return s.whole_archive; }, 1500);
    click_at("sens_run");
    d.frames(2);
    d.wait_until("the scan did not end",
                 [&] { return !s.running && s.results && s.results->messages_scanned > 0; }, std::chrono::seconds(300));
    // The results drawn.
    d.frames(7);
    d.screenshot("sensitive-results", sensitive_feature::kScanWindowKey);
    tiles_seen = spot("sens_tiles").has_value() && spot("sens_row_0").has_value();
    for (const auto& m : s.results->matches) hits.insert({m.rule_id, m.message, m.origin.value_or("body")});
    not_searched = s.results->unreadable;
    fit_step("results");
    // A filter hides every row.
    click_at("sens_filter");
    d.frames(2);
    d.type("zzzz-none", window_titled(d.host(), title));
    d.frames(5);
    d.screenshot("sensitive-filter-notice", sensitive_feature::kScanWindowKey);
    d.wait_until("the filter notice is not drawn", [&] {
      if (spot("sens_filter_notice")) notice_seen = true;
      return notice_seen && s.visible.empty();
    }, 1500);
    // The filter cleared: a click beside the box gives its focus up first.
    click_at("sens_tiles");
    d.frames(2);
    s.filter.clear();
    d.frames(2);
    d.wait_until("clearing the filter did not show the rows again", [&] { return !s.visible.empty(); }, 1500);
    // The rule header sorts Z to A.
    click_at("sens_header_1");
    d.wait_until("the rule header did not sort Z to A", [&] {
      return s.sort_column == sensitive_feature::SortColumn::Rule && !s.sort_ascending;
    }, 1500);
    sensitive_feature::rebuild_view(s);
    for (std::size_t i : s.visible) sorted_rules.push_back(s.results->matches[i].rule_id);
    // Export CSV.
    d.dialogs().push_answer(csv_path);
    click_at("sens_export");
    d.wait_until("Export CSV did not write the file", [&] { return fs::exists(csv_path); }, 1500);
    for (std::size_t i : s.visible) {
      const auto& m = s.results->matches[i];
      csv_expected.push_back(m.rule_id + "|" + m.message + "|" + m.origin.value_or("body"));
    }
    // A row click selects its message.
    s.filter = "card.txt";  // the attachment hit in HR
    d.frames(4);
    click_at("sens_row_0");
    d.wait_until("the row click did not select its message", [&] {
      return !s.open && ev.view.selected_message && *ev.view.selected_message < ev.view.message_rows.size();
    }, 1500);
    jumped_subject = ev.view.message_rows[*ev.view.selected_message].subject;
    // The Findings hub (Ctrl+D) shows the card with the match count; a click
    // on it opens the scan window again.
    const auto& specs = app.registry().findings_cards();
    std::size_t idx = specs.size();
    for (std::size_t i = 0; i < specs.size(); ++i)
      if (specs[i].feature == "sensitive_scan") idx = i;
    if (idx == specs.size()) {
      ADD_FAILURE() << "no sensitive-data card registered";
    } else {
      for (int tries = 0; !window_titled(d.host(), "Halvoren · Findings"); ++tries) {
        if (tries > 50) d.stop("Ctrl+D did not open the Findings hub");
        d.chord(KMOD_LCTRL, SDL_SCANCODE_D);
        d.wait_for([&] { return window_titled(d.host(), "Halvoren · Findings") != nullptr; }, 27);
      }
      const auto cards = specs[idx].cards(app.state());
      if (!cards.empty()) card_value = cards.front().value;
      badge_counts = app.registry().rail_status(app.state()).sensitive_match_count == 2;
      d.click_until(window_titled(d.host(), "Halvoren · Findings"), "findings_card:" + std::to_string(idx) + ":0",
                    "the findings card did not open the scan window", [&] { return s.open; }, 1500);
      d.frames(2);
      d.wait_until("the scan window did not open again", [&] { return window_titled(d.host(), title) != nullptr; }, 1500);
    }
    // Advanced with a broken rule text.
    s.filter.clear();
    s.advanced_open = true;
    s.source = "rule Broken { condition: nonsense_here }";
    d.frames(3);
    click_at("sens_run");
    d.wait_until("the broken rule text gave no compile error",
                 [&] { return !s.running && s.results && s.results->error; }, 1500);
    d.frames(6);
    if (SDL_Window* w = window_titled(d.host(), title)) d.on_program_thread([&] { SDL_SetWindowSize(w, 1000, 700); });
    compile_summary = *s.results->error;
    // In the 1000 x 700 window the error stands at the top, above tiles that
    // say "not scanned", and the scan stays disabled until the rules change.
    d.frames(5);
    d.wait_for([&] { return d.item("sens_compile_error") && d.item("sens_tiles:not scanned"); }, 55);
    for (const auto& it : d.items()) {
      if (it.id == "sens_tiles") counted_tiles = true;
      if (it.id == "sens_reason") reason_after_error = true;
    }
    const ui::RecordedItem* error = d.item("sens_compile_error");
    const ui::RecordedItem* tiles = d.item("sens_tiles:not scanned");
    if (error && tiles) {
      error_on_top = error->max.y <= tiles->min.y + 0.5f && error->inside();
      click_at("sens_run");
      d.frames(3);
      run_refused = !s.running;
      d.screenshot("sensitive-compile-error", sensitive_feature::kScanWindowKey);
    }
    // The Canadian tab: the SIN card's title is drawn whole beside (or
    // above) its CHECKSUM badge.
    s.results.reset();
    d.frames(3);
    click_at("sens_tab_1");
    d.frames(5);
    if (d.wait_for([&] { return s.tab == sensitive_scan::RuleTab::Ca; }, 55)) {
      for (const auto& it : d.items()) {
        if (it.id == "sens_rule_title:CA_SIN") sin_title_whole = true;
        if (it.id == "sens_checksum:CA_SIN") sin_badge = true;
      }
      d.screenshot("sensitive-ca-tab", sensitive_feature::kScanWindowKey);
    }
    all_done = true;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(all_done);

  EXPECT_TRUE(not_fitting.empty()) << ::testing::PrintToString(not_fitting);
  EXPECT_TRUE(reason_seen);
  EXPECT_TRUE(tiles_seen);
  EXPECT_TRUE(notice_seen);
  // One hit per valid identifier; the invalid SSN and the card that fails
  // its check digit give none. The HTML body the writer stores as bytes is
  // no text: that message is named as not searched, never as clean.
  const std::set<Hit> want{{"SSN_US", "Inbox / valid ssn", "body"}, {"CreditCard_16Digit", "HR / attached", "card.txt"}};
  EXPECT_EQ(hits, want);
  EXPECT_EQ(not_searched, std::vector<std::string>{"Inbox / html only card"});
  EXPECT_TRUE(std::is_sorted(sorted_rules.rbegin(), sorted_rules.rend())) << ::testing::PrintToString(sorted_rules);
  // The file, byte for byte: the header and the rows on view.
  std::string csv = "severity,rule_id,rule_title,message,origin,tags\n";
  for (const auto& row : csv_expected) {
    if (row == "SSN_US|Inbox / valid ssn|body") csv += "HIGH,SSN_US,Social Security Numbers,Inbox / valid ssn,body,";
    else csv += "HIGH,CreditCard_16Digit,Credit Card Numbers,HR / attached,att:card.txt,";
    csv += "\n";
  }
  EXPECT_EQ(csv_expected.size(), 2u);
  EXPECT_EQ(read_all(csv_path), csv);
  EXPECT_EQ(jumped_subject, "attached");
  EXPECT_EQ(card_value, 2u);
  EXPECT_TRUE(badge_counts);
  EXPECT_TRUE(compile_summary.starts_with("YARA compile error: ")) << compile_summary;
  EXPECT_TRUE(error_on_top);
  EXPECT_FALSE(counted_tiles);  // no count of a scan that did not run
  EXPECT_TRUE(reason_after_error);
  EXPECT_TRUE(run_refused);
  EXPECT_TRUE(sin_title_whole);
  EXPECT_TRUE(sin_badge);

  std::string log;
  for (const auto& p : integrity::custody_segment_paths(key)) log += read_all(p);
  EXPECT_NE(log.find("\tRUN_YARA_SCAN\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\t(rules)\tmatches=2 scanned=5\n"), std::string::npos) << log;
  // The rules that did not compile: a failure with the rule error, read
  // back from the log, never a clean "matches=0 scanned=0".
  const auto failed_at = log.find("\tRUN_YARA_SCAN_FAILED\t");
  ASSERT_NE(failed_at, std::string::npos) << log;
  const std::string failed_line = log.substr(failed_at, log.find('\n', failed_at) - failed_at);
  EXPECT_TRUE(failed_line.ends_with("\t(rules)\terror=" + integrity::escape_custody_field(compile_summary)))
      << failed_line << "\n" << compile_summary;
  EXPECT_EQ(log.find("matches=0 scanned=0"), std::string::npos) << log;
  EXPECT_NE(log.find("\tEXPORT_YARA_RESULTS\t"), std::string::npos) << log;
  // The line names the file and the SHA-256 of the bytes written.
  EXPECT_NE(log.find("\t" + csv_path.string() + "\trows=2 output_sha256=" + integrity::sha256_hex(read_all(csv_path)) +
                     "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\tNAV_FROM_YARA_RESULT\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\tCreditCard_16Digit\tnode_id="), std::string::npos) << log;
  snap.expect_unchanged();
}

namespace {

// The reference hits of a sample, worked out by readpst and Python's email
// and re modules (tests/readpst_hits.py); none when python3 or readpst is
// missing.
std::optional<std::set<Hit>> reference_hits(const fs::path& sample) {
  auto python = platform::system_tool_path("python3");
  if (!python || (!fs::is_directory(sample) && !platform::system_tool_path("readpst"))) return std::nullopt;
  const fs::path script = halvoren::testing::source_dir() / "src/features/sensitive_scan/tests/readpst_hits.py";
  auto r = platform::run_process({*python, {script.string(), sample.string()}, std::nullopt, true, true,
                                  std::chrono::milliseconds(300000), {}, {}});
  if (!r || !r->success()) return std::nullopt;
  std::set<Hit> out;
  std::istringstream in(r->stdout_text);
  for (std::string line; std::getline(in, line);) {
    const auto a = line.find('\t'), b = line.rfind('\t');
    if (a == std::string::npos || a == b) continue;
    out.insert({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return out;
}

// The two rules both sides apply, cut from the built-in text.
std::string reference_rules() { return sensitive_feature::ticked_rule_text({"Email_Address", "IPv4_Address"}); }

}  // namespace

// Real samples through the window: a PST scanned whole and a folder of
// loose messages, each against its independent reference exactly; the
// folder's scan logs YARA_SCAN_BEGIN.
TEST(SensitiveScanGui, RealSamplesMatchTheirReferences) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path pst = *samples / "pst/npm-pst-extractor/enron.pst";
  const fs::path folder = *samples / "eml/hunnysoft";
  if (!fs::exists(pst) || !fs::is_directory(folder)) GTEST_SKIP() << "enron.pst or eml/hunnysoft is not in the samples";
  const auto pst_ref = reference_hits(pst);
  const auto folder_ref = reference_hits(folder);
  if (!pst_ref || !folder_ref) GTEST_SKIP() << "python3 or readpst is not installed";
  store_views::testing::WindowTestEnv env;
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  const std::string title = "Halvoren · Sensitive-Data Scan";
  std::set<Hit> pst_hits, folder_hits;
  std::string folder_key;
  std::optional<std::size_t> jumped_to, wanted;
  bool all_done = false;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "sensitive-samples-stuck";
  auto spot_in = [&](const std::string& id, bool main_window) -> std::optional<ImVec2> {
    for (const auto& it : d.items())
      if (it.id == id && it.window.starts_with("##child_root") != main_window) return d.centre(it);
    return std::nullopt;
  };
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& s = app.registry().find<ScanFeature>()->window;
    // SENS-DATA SCAN, the two rules in the editor, the whole archive, Scan.
    auto scan = [&](const std::string& name, std::set<Hit>& into) {
      d.click_spot_until(d.main_window(), [&] { return spot_in(std::string(uicore::translate("SENS-DATA SCAN")), true); },
                         name + ": SENS-DATA SCAN did not open the window",
                         [&] { return window_titled(d.host(), title) && s.open; }, 6000, 40);
      d.frames(3);
      s.advanced_open = true;
      s.whole_archive = true;
      s.source = reference_rules();
      d.frames(3);
      d.wait_until(name + ": Scan is not drawn", [&] { return spot_in("sens_run", false).has_value(); }, 600);
      const ImVec2 run = *spot_in("sens_run", false);
      d.click_at(window_titled(d.host(), title), static_cast<int>(run.x), static_cast<int>(run.y));
      d.frames(8);
      d.wait_until(name + ": the scan did not end", [&] { return !s.running && s.results; }, std::chrono::seconds(300));
      into.clear();
      for (const auto& m : s.results->matches) into.insert({m.rule_id, m.message, m.origin.value_or("body")});
      d.screenshot("sensitive-" + name, sensitive_feature::kScanWindowKey);
      s.open = false;
      d.frame();
    };
    // enron.pst opened with Ctrl+O and scanned.
    d.open_file(pst);
    const auto& ev = app.context().store();
    d.wait_until("enron.pst did not open", [&] {
      return ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx;
    });
    scan("enron", pst_hits);
    // The loose folder opened with Ctrl+Shift+O (Scan how?: Top level only)
    // and scanned.
    d.open_folder(folder);
    d.wait_loose_read(6000, "Top level only");
    d.wait_until("the loose folder did not open", [&] {
      return app.state().evidence_kind == shell::EvidenceKind::LooseFolder && app.context().sha256();
    });
    folder_key = *app.context().sha256();
    scan("hunnysoft", folder_hits);
    // A result row of the folder selects its message in the main window.
    s.open = true;
    s.sort_column = sensitive_feature::SortColumn::Message;
    s.sort_ascending = true;
    d.frames(5);
    if (s.results && !s.results->matches.empty()) {
      sensitive_feature::rebuild_view(s);
      wanted = s.results->matches[s.visible.front()].node_id;
    }
    d.wait_until("no result row is drawn", [&] { return window_titled(d.host(), title) && spot_in("sens_row_0", false); },
                 600);
    const ImVec2 row = *spot_in("sens_row_0", false);
    d.click_at(window_titled(d.host(), title), static_cast<int>(row.x), static_cast<int>(row.y));
    d.wait_until("the row click did not select the loose message", [&] {
      jumped_to = loose::selected_email(app.context().loose());
      return !s.open && wanted && jumped_to == wanted;
    }, 600);
    all_done = true;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(all_done);
  EXPECT_FALSE(pst_ref->empty());
  EXPECT_EQ(pst_hits, *pst_ref);
  EXPECT_FALSE(folder_ref->empty());
  EXPECT_EQ(folder_hits, *folder_ref);
  std::string log;
  for (const auto& p : integrity::custody_segment_paths(folder_key)) log += read_all(p);
  std::size_t listed = 0;
  for (const auto& e : fs::directory_iterator(folder))
    listed += e.path().extension() == ".eml" || e.path().extension() == ".msg";
  EXPECT_NE(log.find("\tYARA_SCAN_BEGIN\t"), std::string::npos) << log;
  EXPECT_NE(log.find("eml/hunnysoft\tscope=message-folder messages=" + std::to_string(listed) + "\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("\tRUN_YARA_SCAN\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\tNAV_FROM_SCAN_RESULT_EMAIL_FOLDER\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\tmessage_idx=" + std::to_string(wanted.value_or(0)) + "\n"), std::string::npos) << log;
  snap.expect_unchanged();
}
