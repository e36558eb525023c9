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
  const fs::path shots = halvoren::testing::artifacts_dir();
  const fs::path csv_path = env.dir() / "out" / "hits.csv";
  fs::create_directories(csv_path.parent_path());

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  auto spot = [&](const std::string& id) -> std::optional<ImVec2> {
    for (const auto& it : items)
      if (it.id == id) return ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
    return std::nullopt;
  };
  auto spot_main = [&](const std::string& id) -> std::optional<ImVec2> {
    for (const auto& it : items)
      if (it.id == id && !it.window.starts_with("##child_root"))
        return ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
    return std::nullopt;
  };
  const std::string title = "Halvoren · Sensitive-Data Scan";
  auto feature = [](main::HalvorenApp& app) -> ScanFeature& { return *app.registry().find<ScanFeature>(); };
  // A click in the scan window at a recorded control.
  auto click_at = [&](ui::GuiHost& host, const std::string& id, int wait, int at) {
    SDL_Window* w = window_titled(host, title);
    if (!w) return false;
    if (wait == at) {
      auto p = spot(id);
      if (!p) return false;
      ui::testing::mouse_button(w, static_cast<int>(p->x), static_cast<int>(p->y), true);
    }
    if (wait == at + 2) {
      auto p = spot(id);
      ui::testing::mouse_button(w, p ? static_cast<int>(p->x) : 0, p ? static_cast<int>(p->y) : 0, false);
    }
    return true;
  };
  std::string key;
  std::set<Hit> hits;
  std::vector<std::string> sorted_rules, csv_expected;
  bool notice_seen = false, tiles_seen = false, reason_seen = false;
  std::string compile_summary, jumped_subject;
  bool error_on_top = false, counted_tiles = false, reason_after_error = false, run_refused = false;
  bool sin_title_whole = false, sin_badge = false;
  std::vector<std::string> not_searched, not_fitting;

  // At 1400 x 900 every control fits in all eleven languages, with the
  // results on show and with the setup unfolded.
  auto fit_step = [&](const std::string& stage) {
    return [&, stage](ui::GuiHost& host, main::HalvorenApp&, int wait) {
      SDL_Window* w = window_titled(host, title);
      if (!w) return false;
      if (wait == 1) SDL_SetWindowSize(w, 1400, 900);
      const int lang = (wait - 2) / 12;
      if (lang >= static_cast<int>(uicore::kLanguageCount)) {
        uicore::set_current_ui_language(0);
        return wait > 12 * uicore::kLanguageCount + 6;
      }
      if (wait >= 2 && (wait - 2) % 12 == 0) uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
      if (wait >= 2 && (wait - 2) % 12 == 10) {
        if (lang == 5 || lang == 7 || lang == 8)
          host.save_screenshot(shots / ("sensitive-" + stage + "-lang" + std::to_string(lang) + ".png"),
                               sensitive_feature::kScanWindowKey);
        int seen = 0;
        for (const auto& it : items) {
          if (!it.window.starts_with("##child_root")) continue;
          ++seen;
          // Inside the scroll areas only the width must fit (rows scroll).
          const bool scrolled = it.window.find("sens_") != std::string::npos;
          const bool fits = scrolled ? it.min.x >= it.clip_min.x - 0.5f && it.max.x <= it.clip_max.x + 0.5f
                                     : it.inside();
          if (!fits) not_fitting.push_back(stage + " " + std::to_string(lang) + ": " + it.id);
        }
        if (seen < 8) not_fitting.push_back(stage + " " + std::to_string(lang) + ": controls not drawn");
      }
      return false;
    };
  };
  store_views::testing::WindowSteps steps;
  steps.push_back({"store opened with ctrl+o", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(pst);
                     if (wait == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, true);
                     if (wait == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, false);
                     const auto& ev = app.context().store();
                     if (ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx) {
                       key = *ev.source_sha256;
                       return true;
                     }
                     return false;
                   }});
  steps.push_back({"sens-data scan opens the window", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto p = spot_main(std::string(uicore::translate("SENS-DATA SCAN")));
                     if (!p) return false;
                     if (wait % 40 == 2 || wait % 40 == 5)
                       ui::testing::mouse_button(host.main_window(), static_cast<int>(p->x), static_cast<int>(p->y),
                                                 wait % 40 == 2);
                     return feature(app).window.open && window_titled(host, title) && spot("sens_quick_all");
                   }});
  steps.push_back({"nothing ticked blocks the run", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (wait == 6) {
                       host.save_screenshot(shots / "sensitive-first-open.png", sensitive_feature::kScanWindowKey);
                       reason_seen = spot("sens_reason").has_value();
                     }
                     return wait > 6;
                   }});
  steps.push_back({"setup fits in every language", fit_step("setup")});
  steps.push_back({"all ticks every rule", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click_at(host, "sens_quick_all", wait, 2);
                     return wait > 5 && feature(app).window.ticked.size() == 35;
                   }});
  steps.push_back({"whole archive scope", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click_at(host, "sens_whole_archive", wait, 2);
                     return wait > 5 && feature(app).window.whole_archive;
                   }});
  steps.push_back({"scan runs to its end", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click_at(host, "sens_run", wait, 2);
                     const auto& s = feature(app).window;
                     return wait > 5 && !s.running && s.results && s.results->messages_scanned > 0;
                   }});
  steps.push_back({"results drawn", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait < 8) return false;
                     host.save_screenshot(shots / "sensitive-results.png", sensitive_feature::kScanWindowKey);
                     tiles_seen = spot("sens_tiles").has_value() && spot("sens_row_0").has_value();
                     for (const auto& m : feature(app).window.results->matches)
                       hits.insert({m.rule_id, m.message, m.origin.value_or("body")});
                     not_searched = feature(app).window.results->unreadable;
                     return true;
                   }});
  steps.push_back({"results fit in every language", fit_step("results")});
  steps.push_back({"a filter hides every row", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click_at(host, "sens_filter", wait, 2);
                     SDL_Window* w = window_titled(host, title);
                     if (wait == 6 && w) ui::testing::text_in(w, "zzzz-none");
                     if (wait == 12) host.save_screenshot(shots / "sensitive-filter-notice.png", sensitive_feature::kScanWindowKey);
                     if (wait > 10 && spot("sens_filter_notice")) notice_seen = true;
                     return wait > 12 && notice_seen && feature(app).window.visible.empty();
                   }});
  steps.push_back({"filter cleared", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     // A click beside the box gives its focus up first.
                     click_at(host, "sens_tiles", wait, 2);
                     if (wait == 6) feature(app).window.filter.clear();
                     return wait > 8 && !feature(app).window.visible.empty();
                   }});
  steps.push_back({"rule header sorts Z to A", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click_at(host, "sens_header_1", wait, 2);
                     auto& s = feature(app).window;
                     if (wait > 6 && s.sort_column == sensitive_feature::SortColumn::Rule && !s.sort_ascending) {
                       sensitive_feature::rebuild_view(s);
                       for (std::size_t i : s.visible) sorted_rules.push_back(s.results->matches[i].rule_id);
                       return true;
                     }
                     return false;
                   }});
  steps.push_back({"export csv", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(csv_path);
                     click_at(host, "sens_export", wait, 2);
                     if (wait > 5 && fs::exists(csv_path)) {
                       auto& s = feature(app).window;
                       csv_expected.clear();
                       for (std::size_t i : s.visible) {
                         const auto& m = s.results->matches[i];
                         csv_expected.push_back(m.rule_id + "|" + m.message + "|" + m.origin.value_or("body"));
                       }
                       return true;
                     }
                     return false;
                   }});
  steps.push_back({"a row click selects its message", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& s = feature(app).window;
                     if (wait == 1) {
                       s.filter = "card.txt";  // the attachment hit in HR
                     }
                     if (wait > 4) click_at(host, "sens_row_0", wait, 6);
                     const auto& ev = app.context().store();
                     if (wait > 10 && !s.open && ev.view.selected_message &&
                         *ev.view.selected_message < ev.view.message_rows.size()) {
                       jumped_subject = ev.view.message_rows[*ev.view.selected_message].subject;
                       return true;
                     }
                     return false;
                   }});
  // The Findings hub (Ctrl+D) shows the card with the match count; a click
  // on it opens the scan window again.
  std::uint64_t card_value = 0;
  bool badge_counts = false;
  steps.push_back({"the findings card opens the window", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& s = feature(app).window;
                     const auto& specs = app.registry().findings_cards();
                     std::size_t idx = specs.size();
                     for (std::size_t i = 0; i < specs.size(); ++i)
                       if (specs[i].feature == "sensitive_scan") idx = i;
                     if (idx == specs.size()) {
                       ADD_FAILURE() << "no sensitive-data card registered";
                       return true;
                     }
                     if (s.open) return wait > 2 && window_titled(host, title) != nullptr;
                     SDL_Window* hub = window_titled(host, "Halvoren · Findings");
                     if (!hub) {
                       if (wait % 30 == 5) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_D, true);
                       if (wait % 30 == 7) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_D, false);
                       return false;
                     }
                     const auto cards = specs[idx].cards(app.state());
                     if (!cards.empty()) card_value = cards.front().value;
                     badge_counts = app.registry().rail_status(app.state()).sensitive_match_count == 2;
                     auto p = spot("findings_card:" + std::to_string(idx) + ":0");
                     if (p && wait % 20 == 3) ui::testing::mouse_button(hub, static_cast<int>(p->x), static_cast<int>(p->y), true);
                     if (p && wait % 20 == 6) ui::testing::mouse_button(hub, static_cast<int>(p->x), static_cast<int>(p->y), false);
                     return false;
                   }});
  steps.push_back({"advanced with a broken rule text", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& s = feature(app).window;
                     if (wait == 1) {
                       s.filter.clear();
                       s.advanced_open = true;
                       s.source = "rule Broken { condition: nonsense_here }";
                     }
                     if (wait > 4 && !s.running && s.results && s.results->error) {
                       if (wait > 10) {
                         SDL_Window* w = window_titled(host, title);
                         if (w) SDL_SetWindowSize(w, 1000, 700);
                         compile_summary = *s.results->error;
                         return true;
                       }
                       return false;
                     }
                     click_at(host, "sens_run", wait, 4);
                     return false;
                   }});
  // In the 1000 x 700 window the error stands at the top, above tiles that
  // say "not scanned", and the scan stays disabled until the rules change.
  steps.push_back({"the compile error stands at the top", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait < 6) return false;
                     const ui::RecordedItem* error = nullptr;
                     const ui::RecordedItem* tiles = nullptr;
                     for (const auto& it : items) {
                       if (it.id == "sens_compile_error") error = &it;
                       if (it.id == "sens_tiles:not scanned") tiles = &it;
                       if (it.id == "sens_tiles") counted_tiles = true;
                       if (it.id == "sens_reason") reason_after_error = true;
                     }
                     if (!error || !tiles) return wait > 60;
                     error_on_top = error->max.y <= tiles->min.y + 0.5f && error->inside();
                     click_at(host, "sens_run", wait, 8);
                     if (wait < 14) return false;
                     run_refused = !feature(app).window.running;
                     host.save_screenshot(shots / "sensitive-compile-error.png", sensitive_feature::kScanWindowKey);
                     return true;
                   }});
  // The Canadian tab: the SIN card's title is drawn whole beside (or above)
  // its CHECKSUM badge.
  steps.push_back({"the sin title is whole", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& s = feature(app).window;
                     if (wait == 1) s.results.reset();
                     click_at(host, "sens_tab_1", wait, 4);
                     if (wait < 10 || s.tab != sensitive_scan::RuleTab::Ca) return wait > 60;
                     for (const auto& it : items) {
                       if (it.id == "sens_rule_title:CA_SIN") sin_title_whole = true;
                       if (it.id == "sens_checksum:CA_SIN") sin_badge = true;
                     }
                     host.save_screenshot(shots / "sensitive-ca-tab.png", sensitive_feature::kScanWindowKey);
                     return true;
                   }});

  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
        items.clear();
      },
      shots / "sensitive-stuck.png");
  EXPECT_EQ(code, 0);
  ui::set_item_record(nullptr);
  std::vector<std::string> expected_steps;
  for (auto& s : steps) expected_steps.push_back(s.first);
  EXPECT_EQ(done, expected_steps);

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
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  auto spot_in = [&](const std::string& id, bool main_window) -> std::optional<ImVec2> {
    for (const auto& it : items)
      if (it.id == id && it.window.starts_with("##child_root") != main_window)
        return ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
    return std::nullopt;
  };
  const std::string title = "Halvoren · Sensitive-Data Scan";
  auto feature = [](main::HalvorenApp& app) -> ScanFeature& { return *app.registry().find<ScanFeature>(); };
  auto click_in = [&](SDL_Window* w, std::optional<ImVec2> p, int wait, int at) {
    if (!w || !p) return;
    if (wait == at || wait == at + 2)
      ui::testing::mouse_button(w, static_cast<int>(p->x), static_cast<int>(p->y), wait == at);
  };
  std::set<Hit> pst_hits, folder_hits;
  std::string folder_key;
  store_views::testing::WindowSteps steps;
  // SENS-DATA SCAN, the two rules in the editor, the whole archive, Scan.
  bool shot_asked = false;
  auto scan_steps = [&](const std::string& name, std::set<Hit>& into) {
    steps.push_back({name + ": window opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       if (SDL_Window* w = window_titled(host, title); w && feature(app).window.open)
                         return wait > 3;
                       click_in(host.main_window(), spot_in(std::string(uicore::translate("SENS-DATA SCAN")), true),
                                wait % 40, 2);
                       return false;
                     }});
    steps.push_back({name + ": scanned", [&, name, &into = into](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       auto& s = feature(app).window;
                       SDL_Window* w = window_titled(host, title);
                       if (wait == 1) {
                         s.advanced_open = true;
                         s.whole_archive = true;
                         s.source = reference_rules();
                       }
                       if (wait > 3 && wait < 10) click_in(w, spot_in("sens_run", false), wait, 4);
                       // The shot is taken when the window next renders, so it
                       // closes once the file is there.
                       const fs::path shot = shots / ("sensitive-" + name + ".png");
                       if (shot_asked) {
                         if (!fs::exists(shot)) return false;
                         shot_asked = false;
                         s.open = false;
                         return true;
                       }
                       if (wait > 10 && !s.running && s.results) {
                         into.clear();
                         for (const auto& m : s.results->matches) into.insert({m.rule_id, m.message, m.origin.value_or("body")});
                         fs::remove(shot);
                         shot_asked = host.save_screenshot(shot, sensitive_feature::kScanWindowKey);
                         if (!shot_asked) {
                           s.open = false;
                           return true;
                         }
                       }
                       return false;
                     }});
  };
  steps.push_back({"enron opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(pst);
                     if (wait == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, true);
                     if (wait == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, false);
                     const auto& ev = app.context().store();
                     return ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx;
                   }});
  scan_steps("enron", pst_hits);
  steps.push_back({"loose folder opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(folder);
                     if (wait == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_O, true);
                     if (wait == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_O, false);
                     auto& ls = app.context().loose();
                     if (ls.pending_email_folder) {
                       SDL_Window* how = window_titled(host, "Halvoren · Scan Folder");
                       click_in(how, spot_in(std::string(uicore::translate("Top level only")), false), wait % 30, 6);
                     }
                     if (ls.folder && ls.folder->done && app.state().evidence_kind == shell::EvidenceKind::LooseFolder &&
                         app.context().sha256()) {
                       folder_key = *app.context().sha256();
                       return true;
                     }
                     return false;
                   }});
  scan_steps("hunnysoft", folder_hits);
  // A result row of the folder selects its message in the main window.
  std::optional<std::size_t> jumped_to, wanted;
  steps.push_back({"a row click selects the loose message", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& s = feature(app).window;
                     if (wait == 1) {
                       s.open = true;
                       s.sort_column = sensitive_feature::SortColumn::Message;
                       s.sort_ascending = true;
                     }
                     if (wait == 6 && s.results && !s.results->matches.empty()) {
                       sensitive_feature::rebuild_view(s);
                       wanted = s.results->matches[s.visible.front()].node_id;
                     }
                     if (wait > 6) click_in(window_titled(host, title), spot_in("sens_row_0", false), wait, 8);
                     jumped_to = loose::selected_email(app.context().loose());
                     return wait > 12 && !s.open && wanted && jumped_to == wanted;
                   }});

  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
        items.clear();
      },
      shots / "sensitive-samples-stuck.png", 6000);
  EXPECT_EQ(code, 0);
  ui::set_item_record(nullptr);
  EXPECT_EQ(done.size(), steps.size());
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
