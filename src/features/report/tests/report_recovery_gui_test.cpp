// The recovery section of a report, reached from the window under Xvfb: a
// writer-built PST with two messages in Deleted Items opened with Ctrl+O,
// the folder pane's "RECOVER DELETED ITEMS" runs the recovery methods, two
// recovered items of different offsets marked with Ctrl+click in the Data
// Recovery window, "Export CSV" written, one Inbox message marked with
// Space, Ctrl+R and "Generate & open": the PDF's text (pdftotext) holds
// the "Deleted-item recovery" section with its carve summary, the SHA-256
// of the exported CSV (sha256sum), the two marked items by offset and
// headline, and the deleted messages' subjects as the store was built.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/pdf/tests/pdf_check.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/feature_links/recovery_links.hpp"
#include "src/feature_links/report_links.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/shell/window_keys.hpp"
#include "src/marks/marks_hub.hpp"
#include "src/report/report_sections.hpp"
#include "src/report/tests/report_checks.hpp"
#include "src/report/words.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

// The child window of the English `key`, its title in the current language.
SDL_Window* recovery_titled(ui::GuiHost& host, const std::string& key) {
  return ui::testing::child_titled(host, uicore::translate(key));
}

}  // namespace


TEST(ReportRecoveryGui, RecoveredItemsMarkedInTheWindowAppearInTheReport) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  halvoren::testing::ScopedEnv xdg{"XDG_DATA_HOME", (env.dir() / "xdg").string()};
  const fs::path pst = env.dir() / "bins.pst";
  {
    writer::FixtureStore fx;
    fx.message(fx.folder("Inbox"), {.subject = "Live report message", .sender_name = "Ann", .body_text = "live"});
    const auto deleted = fx.folder("Deleted Items");
    fx.message(deleted, {.subject = "Gone A", .sender_name = "Alice", .display_to = "Bob", .body_text = "a"});
    fx.message(deleted, {.subject = "Gone B", .sender_name = "Carol", .body_text = "b"});
    fx.save(pst);
  }
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  const fs::path shots = halvoren::testing::artifacts_dir();
  const fs::path out = env.dir() / "out";
  fs::create_directories(out);
  const fs::path csv = out / "recovered.csv";
  const fs::path pdf = out / "recovered-report.pdf";
  platform::set_detached_launcher([](const fs::path&, const std::vector<std::string>&)
                                      -> std::expected<void, platform::ProcessError> { return {}; });

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  auto spot = [&](const std::string& id, bool child) -> std::optional<ImVec2> {
    for (const auto& it : items)
      if (it.id == id && it.window.starts_with("##child_root") == child)
        return ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
    return std::nullopt;
  };
  auto any_spot = [&](const std::string& id) -> std::optional<ImVec2> {
    for (const auto& it : items)
      if (it.id == id) return ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
    return std::nullopt;
  };
  auto recovery = [](main::HalvorenApp& app) -> feature_links::RecoveryLinks& {
    return *app.registry().find<feature_links::RecoveryLinks>();
  };
  // The last run's result of the open evidence, once it ended.
  auto held = [&](main::HalvorenApp& app) { return recovery(app).held(app.context().generation()); };
  auto report = [](main::HalvorenApp& app) -> feature_links::ReportLinks& {
    return *app.registry().find<feature_links::ReportLinks>();
  };
  auto reader = [](main::HalvorenApp& app) -> feature_links::StoreReading& {
    return store_views::testing::store_reading(app);
  };
  auto hub = [](main::HalvorenApp& app) -> marks::MarksHub& { return *app.registry().find<marks::MarksHub>(); };
  const std::string recovery_title = "Halvoren · Data Recovery";
  // A click at a recorded control of a child window, Ctrl held when asked.
  auto click_in = [&](ui::GuiHost& host, const std::string& title, const std::string& id, int wait, int at,
                      bool ctrl = false) {
    SDL_Window* w = recovery_titled(host, title);
    if (!w) return false;
    auto p = any_spot(id);
    if (!p) return false;
    if (wait == at && ctrl) ui::testing::key_in(w, SDL_SCANCODE_LCTRL, true, KMOD_LCTRL);
    if (wait == at) ui::testing::mouse_button(w, static_cast<int>(p->x), static_cast<int>(p->y), true);
    if (wait == at + 2) ui::testing::mouse_button(w, static_cast<int>(p->x), static_cast<int>(p->y), false);
    if (wait == at + 3 && ctrl) ui::testing::key_in(w, SDL_SCANCODE_LCTRL, false, KMOD_NONE);
    return true;
  };
  auto press = [](ui::GuiHost& host, SDL_Scancode sc, Uint16 mods, int wait, int at) {
    if (wait == at) ui::testing::chord_in(host.main_window(), mods, sc, true);
    if (wait == at + 2) ui::testing::chord_in(host.main_window(), mods, sc, false);
  };
  // The two rows to mark: the first visible rows of different offsets.
  std::vector<std::size_t> rows_to_mark;
  std::vector<std::pair<std::string, std::string>> marked;  // offset label, headline
  std::size_t artifacts = 0;
  std::uint64_t examined = 0;  // the window's "{n} of the file's {m} bytes examined"

  store_views::testing::WindowSteps steps;
  steps.push_back({"store opened with ctrl+o", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(pst);
                     press(host, SDL_SCANCODE_O, KMOD_LCTRL, wait, 2);
                     const auto& ev = app.context().store();
                     return ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx &&
                            hub(app).open.source_sha256;
                   }});
  steps.push_back({"recover deleted items: the run ends in the review", [&](ui::GuiHost& host, main::HalvorenApp& app,
                                                                          int wait) {
                     auto& rd = reader(app);
                     if (wait < 20)
                       store_views::testing::click_spot(host, std::vector<feature_links::StoreReading::RowSpot>{rd.recovered_entry},
                                                        0, wait - 4);
                     return wait > 8 && recovery_titled(host, recovery_title) && held(app) &&
                            recovery(app).shown_items().size() >= 2 && any_spot("recovery_row_1");
                   }});
  steps.push_back({"two recovered items marked with ctrl+click", [&](ui::GuiHost& host, main::HalvorenApp& app,
                                                                   int wait) {
                     const auto& res = *held(app)->run;
                     const std::vector<std::size_t> shown = recovery(app).shown_items();
                     if (wait == 1) {
                       std::set<std::uint64_t> offsets;
                       for (std::size_t pos = 0; pos < shown.size() && rows_to_mark.size() < 2; ++pos)
                         if (offsets.insert(res.items[shown[pos]].source_offset).second &&
                             any_spot("recovery_row_" + std::to_string(pos)))
                           rows_to_mark.push_back(pos);
                       if (rows_to_mark.size() < 2) return false;
                     }
                     if (rows_to_mark.size() < 2) return false;
                     click_in(host, recovery_title, "recovery_row_" + std::to_string(rows_to_mark[0]), wait, 4, true);
                     click_in(host, recovery_title, "recovery_row_" + std::to_string(rows_to_mark[1]), wait, 14, true);
                     if (wait == 24) host.save_screenshot(shots / "report-recovery-marks.png", "modern_ost_recovery_viewport");
                     if (wait < 26 || recovery(app).marked_count() != 2) return false;
                     for (std::size_t pos : rows_to_mark) {
                       const auto& item = res.items[shown[pos]];
                       marked.emplace_back(report::recovered_offset_label(0, item), recovery::recovered_item_headline(item));
                     }
                     for (const auto& item : res.items) artifacts += item.kind != checkpoints::RecoveredKind::Diagnostic;
                     return true;
                   }});
  steps.push_back({"export csv", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(csv);
                     click_in(host, recovery_title, std::string(uicore::translate("Export CSV")), wait, 3);
                     const auto h = held(app);
                     if (h) examined = h->run->file_bytes_examined;
                     return wait > 6 && h && h->csv_sha256 && fs::exists(csv);
                   }});
  steps.push_back({"inbox opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     // The recovery window is moved off the folder pane first,
                     // as a hand drags it, so the pointer reaches the main window.
                     if (wait == 1)
                       if (SDL_Window* w = recovery_titled(host, recovery_title)) SDL_SetWindowPosition(w, 1460, 40);
                     const auto& ev = app.context().store();
                     for (const auto& s : reader(app).folder_spots)
                       if (s.index < ev.folders.size() && ev.folders[s.index].name == "Inbox") {
                         if (wait == 2) ui::testing::mouse_button(host.main_window(), int(s.x), int(s.y), true);
                         if (wait == 4) ui::testing::mouse_button(host.main_window(), int(s.x), int(s.y), false);
                       }
                     const auto& v = ev.view;
                     return wait > 6 && !v.loading && v.message_rows.size() == 1 && reader(app).message_spots.size() == 1;
                   }});
  steps.push_back({"its message marked with space", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     const auto& rows = reader(app).message_spots;
                     if (rows.empty()) return false;
                     if (wait == 2) ui::testing::mouse_button(host.main_window(), int(rows[0].x + 60), int(rows[0].y), true);
                     if (wait == 4) ui::testing::mouse_button(host.main_window(), int(rows[0].x + 60), int(rows[0].y), false);
                     press(host, SDL_SCANCODE_SPACE, KMOD_NONE, wait, 8);
                     return wait > 12 && hub(app).open.marked.size() == 1;
                   }});
  steps.push_back({"ctrl+r opens the marked e-mail", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     press(host, SDL_SCANCODE_R, KMOD_LCTRL, wait, 2);
                     return wait > 6 && report(app).marked_messages() == std::optional<std::size_t>(1) &&
                            spot("report_generate", true);
                   }});
  steps.push_back({"generate & open", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(pdf);
                     click_in(host, "Halvoren · Generate Forensic Report", "report_generate", wait, 3);
                     return wait > 6 && !report(app).in_hand() &&
                            app.state().status_text.text().starts_with("Report ready");
                   }});
  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
        items.clear();
      },
      shots / "report-recovery-stuck.png", 3000);
  ui::set_item_record(nullptr);
  platform::set_detached_launcher({});
  EXPECT_EQ(done.size(), steps.size()) << ::testing::PrintToString(done);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(marked.size(), 2u);
  ASSERT_TRUE(fs::exists(pdf));

  const auto check = pdf::testing::run_tool("qpdf", {"--check", pdf.string()});
  EXPECT_TRUE(check.ok) << check.out;
  const auto sum = pdf::testing::run_tool("sha256sum", {csv.string()});
  ASSERT_TRUE(sum.ok) << sum.out;
  // In layout order a label and its value share a line.
  const std::string text = report::testing::squeezed(pdf::testing::run_tool("pdftotext", {"-layout", pdf.string(), "-"}).out);
  for (const char* key : {"recovery.heading", "sec.carve", "sec.artifacts", "kv.csv_sha"})
    EXPECT_NE(text.find(report::testing::squeezed(report::report_word(0, key))), std::string::npos) << key;
  EXPECT_NE(text.find(report::testing::squeezed(sum.out.substr(0, 64))), std::string::npos) << "the CSV's SHA-256";
  EXPECT_NE(text.find(report::testing::squeezed(std::string(report::report_word(0, "kv.artifacts")) + ": " + std::to_string(artifacts))),
            std::string::npos)
      << text;
  for (const auto& [label, headline] : marked) {
    EXPECT_NE(text.find(report::testing::squeezed(label)), std::string::npos) << label;
    EXPECT_NE(text.find(report::testing::squeezed(headline)), std::string::npos) << headline;
  }
  for (const char* subject : {"Gone A", "Gone B"}) EXPECT_NE(text.find(report::testing::squeezed(subject)), std::string::npos) << subject;
  // The recovery section comes after the front page and before the message.
  const auto recovery_at = text.find(report::testing::squeezed(report::report_word(0, "recovery.heading")));
  EXPECT_LT(text.find(report::testing::squeezed(report::report_word(0, "sec.about"))), recovery_at);
  EXPECT_NE(text.find(report::testing::squeezed("Live report message"), recovery_at), std::string::npos);
  // The bytes scanned are the file's, as the window says, never the sum
  // over the methods.
  EXPECT_EQ(examined, fs::file_size(pst));
  EXPECT_NE(text.find(report::testing::squeezed(std::string(report::report_word(0, "kv.bytes_scanned")) + ": " +
                                                std::to_string(fs::file_size(pst)))),
            std::string::npos)
      << text;
  report::testing::expect_words_inside_and_apart(pdf);
  pdf::testing::run_tool("pdftoppm", {"-r", "60", "-png", "-f", "1", "-l", "3", pdf.string(),
                                      (shots / "report-recovery-page").string()});
  snap.expect_unchanged();
}
