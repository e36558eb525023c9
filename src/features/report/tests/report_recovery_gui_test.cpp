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
#include "lib/testing/window_driver.hpp"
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

  // The two rows to mark: the first visible rows of different offsets.
  std::vector<std::size_t> rows_to_mark;
  std::vector<std::pair<std::string, std::string>> marked;  // offset label, headline
  std::size_t artifacts = 0;
  std::uint64_t examined = 0;  // the window's "{n} of the file's {m} bytes examined"

  halvoren::testing::WindowDriver d;
  d.stuck_shot = "report-recovery-stuck";
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& recovery = *app.registry().find<feature_links::RecoveryLinks>();
    auto& report = *app.registry().find<feature_links::ReportLinks>();
    auto& hub = *app.registry().find<marks::MarksHub>();
    // The last run's result of the open evidence, once it ended.
    auto held = [&] { return recovery.held(app.context().generation()); };
    // A control drawn in a child window's root (`child`) or in the main window.
    auto spot = [&](const std::string& id, bool child) -> std::optional<ImVec2> {
      for (const auto& it : d.items())
        if (it.id == id && it.window.starts_with("##child_root") == child) return d.centre(it);
      return std::nullopt;
    };
    const std::string recovery_title = "Halvoren · Data Recovery";
    auto recovery_window = [&] { return recovery_titled(d.host(), recovery_title); };
    // The store opened with Ctrl+O.
    d.open_file(pst);
    d.wait_until("the store did not open", [&] {
      const auto& ev = app.context().store();
      return ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx && hub.open.source_sha256;
    }, std::chrono::seconds(120));
    // RECOVER DELETED ITEMS: the run ends in the review.
    d.click_recovered_entry_until("RECOVER DELETED ITEMS did not open the recovery window",
                                  [&] { return recovery_window() != nullptr; });
    d.wait_until("the run did not end in the review", [&] {
      return recovery_window() && held() && recovery.shown_items().size() >= 2 && d.drawn("recovery_row_1");
    }, std::chrono::seconds(120));
    // Two recovered items of different offsets marked with Ctrl+click.
    const auto& res = *held()->run;
    const std::vector<std::size_t> shown = recovery.shown_items();
    d.wait_until("no two rows of different offsets are drawn", [&] {
      rows_to_mark.clear();
      std::set<std::uint64_t> offsets;
      for (std::size_t pos = 0; pos < shown.size() && rows_to_mark.size() < 2; ++pos)
        if (offsets.insert(res.items[shown[pos]].source_offset).second && d.drawn("recovery_row_" + std::to_string(pos)))
          rows_to_mark.push_back(pos);
      return rows_to_mark.size() == 2;
    });
    for (std::size_t pos : rows_to_mark) {
      const std::string row = "recovery_row_" + std::to_string(pos);
      d.wait_until("\"" + row + "\" is not drawn", [&] { return d.drawn(row); });
      d.click_spot(recovery_window(), *d.spot(row), true);
      d.frames(6);
    }
    d.screenshot("report-recovery-marks", "modern_ost_recovery_viewport");
    d.wait_until("the two rows were not marked", [&] { return recovery.marked_count() == 2; });
    for (std::size_t pos : rows_to_mark) {
      const auto& item = res.items[shown[pos]];
      marked.emplace_back(report::recovered_offset_label(0, item), recovery::recovered_item_headline(item));
    }
    for (const auto& item : res.items) artifacts += item.kind != checkpoints::RecoveredKind::Diagnostic;
    // Export CSV.
    d.dialogs().push_answer(csv);
    d.click(recovery_window(), std::string(uicore::translate("Export CSV")));
    d.wait_until("the CSV was not written", [&] { return held() && held()->csv_sha256 && fs::exists(csv); },
                 std::chrono::seconds(120));
    examined = held()->run->file_bytes_examined;
    // The recovery window moved off the folder pane, as a hand drags it, so
    // the pointer reaches the main window; the Inbox opened.
    d.on_program_thread([&] {
      if (SDL_Window* w = recovery_window()) SDL_SetWindowPosition(w, 1460, 40);
    });
    d.pick_folder("Inbox");
    const auto& rd = d.store_reading();
    d.wait_until("the Inbox's one row was not drawn", [&] {
      const auto& v = app.context().store().view;
      return !v.loading && v.message_rows.size() == 1 && rd.message_spots.size() == 1;
    });
    // Its message marked with Space.
    d.click_spot(d.main_window(), ImVec2(rd.message_spots[0].x + 60, rd.message_spots[0].y));
    d.frames(3);
    d.key(SDL_SCANCODE_SPACE);
    d.wait_until("Space did not mark the message", [&] { return hub.open.marked.size() == 1; });
    // Ctrl+R opens the report window on the marked e-mail; Generate & open.
    d.chord_until(KMOD_LCTRL, SDL_SCANCODE_R, "Ctrl+R did not open the report on the marked e-mail", [&] {
      return report.marked_messages() == std::optional<std::size_t>(1) && spot("report_generate", true);
    });
    d.dialogs().push_answer(pdf);
    d.click_spot(recovery_titled(d.host(), "Halvoren · Generate Forensic Report"), *spot("report_generate", true));
    d.wait_until("the report was not made", [&] {
      return !report.in_hand() && app.state().status_text.text().starts_with("Report ready");
    }, std::chrono::seconds(300));
  });
  platform::set_detached_launcher({});
  EXPECT_FALSE(::testing::Test::HasFailure());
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
