// The Sensitive-Data Scan window in the running program under Xvfb, driven
// by the program's own input on a writer-built PST with valid and invalid
// identifiers planted in plain and HTML-only bodies and in attachments:
// Ctrl+O, SENS-DATA SCAN, "all", the whole-archive scope, Scan; the tiles,
// one row per valid identifier and none for the invalid ones; a filter that
// hides every row and its notice; a header click's order; Export CSV… read
// back byte for byte; a row click that selects the message in the main
// window; Advanced with a rule text that does not compile. The custody log
// holds RUN_YARA_SCAN, EXPORT_YARA_RESULTS and NAV_FROM_YARA_RESULT; the
// evidence is unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <tuple>

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/sensitive_scan/register.hpp"
#include "src/features/sensitive_scan/view/scan_window.hpp"
#include "src/features/store/view/tests/window_env.hpp"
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
  std::vector<std::string> not_searched;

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
  steps.push_back({"advanced with a broken rule text", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& s = feature(app).window;
                     if (wait == 1) {
                       s.open = true;
                       s.filter.clear();
                       s.advanced_open = true;
                       s.source = "rule Broken { condition: nonsense_here }";
                     }
                     if (wait > 4 && !s.running && s.results && s.results->error) {
                       if (wait > 10) {
                         host.save_screenshot(shots / "sensitive-compile-error.png", sensitive_feature::kScanWindowKey);
                         compile_summary = *s.results->error;
                         return true;
                       }
                       return false;
                     }
                     click_at(host, "sens_run", wait, 4);
                     return false;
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
  EXPECT_TRUE(compile_summary.starts_with("YARA compile error: ")) << compile_summary;

  std::string log;
  for (const auto& p : integrity::custody_segment_paths(key)) log += read_all(p);
  EXPECT_NE(log.find("\tRUN_YARA_SCAN\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\t(rules)\tmatches=2 scanned=5\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tEXPORT_YARA_RESULTS\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\t" + csv_path.string() + "\trows=2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tNAV_FROM_YARA_RESULT\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\tCreditCard_16Digit\tnode_id="), std::string::npos) << log;
  snap.expect_unchanged();
}
