// The main window at 1400 x 900 in all eleven languages, through the
// program's own input: the start page, then a writer-built PST opened with
// Ctrl+O and the test's file dialog, its folder and messages clicked, the
// rail folded and unfolded. In every language and state every control our
// widgets recorded (rail cards, status-bar badges, the theme switch, the
// header strip's evidence line and the reading pane's tabs and buttons)
// lies inside the window that shows it. Screenshots are kept of the start
// page, the rail folded and unfolded, a 400-character subject with a
// 5,000-character unbroken line, a subject with an emoji, the Export
// Complete notice and the Japanese and Russian reading pane. The header
// strip's hash equals what sha256sum says of the file.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/message_view/view/body_views.hpp"
#include "src/shell/header_strip.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

std::string sha256sum(const fs::path& p) {
  if (!fs::exists("/usr/bin/sha256sum")) return {};
  std::string out;
  if (FILE* f = ::popen(("/usr/bin/sha256sum '" + p.string() + "'").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out.substr(0, 64);
}

const std::string kLongSubject = [] {
  std::string s;
  while (s.size() < 400) s += "Quarterly settlement review and counterparty exposure ";
  return s.substr(0, 400);
}();
const std::string kEmojiSubject = "Party \xF0\x9F\x8E\x89 tonight \xE2\x9C\x94";

}  // namespace

TEST(MainWindowGui, EveryLanguageFitsAt1400x900AndTheHeaderShowsTheEvidenceHash) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const fs::path pst = env.dir() / "main-window.pst";
  {
    writer::FixtureStore fx;
    auto inbox = fx.folder("Inbox");
    fx.message(inbox, {.subject = kLongSubject, .sender_name = "Alice Example", .sender_email = "alice@example.org",
                       .display_to = "Bob", .body_text = "Start " + std::string(5000, 'x') + " end.",
                       .delivery_time = 130000000000000000ull});
    fx.message(inbox, {.subject = kEmojiSubject, .sender_name = "Carol", .sender_email = "carol@example.org",
                       .body_text = "Done \xE2\x9C\x94 and \xF0\x9F\x8E\x89 and Thai \xE0\xB8\x81\xE0\xB8\x82.",
                       .delivery_time = 130000000100000000ull});
    fx.message(inbox, {.subject = "", .sender_name = "Dave", .body_text = "This message has no subject.",
                       .delivery_time = 130000000200000000ull});
    fx.save(pst);
  }
  auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  const std::string expected_hash = sha256sum(pst);
  const fs::path shots = halvoren::testing::artifacts_dir();

  std::vector<std::string> clipped;     // "language state: control"
  std::set<std::string> states_checked;
  std::vector<std::string> shots_taken;
  std::string header_tail;
  int lang = 0;
  bool all_done = false;
  halvoren::testing::WindowDriver d;
  const auto& items = d.items();

  // Checks the controls recorded in the frame just drawn.
  auto check = [&](const std::string& state) {
    states_checked.insert(state);
    // The rail's cards and the status bar were recorded in every state; the
    // pane's two buttons wherever a message is shown.
    std::set<std::string> ids;
    for (const auto& it : items) ids.insert(it.id);
    EXPECT_TRUE(ids.count(std::string(uicore::translate("OPEN FILE")))) << state << " " << uicore::kLanguageCodes[lang];
    if (state.starts_with("pst")) {
      // (the menu's label may be cut in the narrow pane; its id stays)
      EXPECT_TRUE(std::any_of(ids.begin(), ids.end(), [](const std::string& id) { return id.ends_with("##message_actions"); }))
          << state << " " << uicore::kLanguageCodes[lang];
      EXPECT_TRUE(ids.count(std::string(uicore::translate("Detach")))) << state << " " << uicore::kLanguageCodes[lang];
      EXPECT_TRUE(ids.count(std::string(uicore::translate("Copy text")))) << state << " " << uicore::kLanguageCodes[lang];
    }
    for (const auto& it : items) {
      // The rail's entries scroll in their own region above the fold entry
      // (with many tools registered they outgrow 900 points): an entry below
      // or across the region's lower edge is scrolled, not cut, and the
      // wheel brings it in. Its width must still fit.
      const bool scrolled_out = it.window.find("##nav_rail_entries") != std::string::npos &&
                                it.min.x >= it.clip_min.x - 0.5f && it.max.x <= it.clip_max.x + 0.5f &&
                                it.min.y >= it.clip_min.y - 0.5f;
      if (!it.inside() && !scrolled_out)
        clipped.push_back(fmt::format("{} {}: \"{}\" in {} at ({:.0f},{:.0f})-({:.0f},{:.0f}) visible ({:.0f},{:.0f})-({:.0f},{:.0f})",
                                      uicore::kLanguageCodes[lang], state, it.id, it.window, it.min.x, it.min.y,
                                      it.max.x, it.max.y, it.clip_min.x, it.clip_min.y, it.clip_max.x, it.clip_max.y));
    }
  };
  auto shot = [&](const std::string& name, const std::string& key = {}) {
    d.screenshot(name, key);
    shots_taken.push_back(name);
  };
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    browser::OpenEvidence& ev = app.context().store();
    // The centre of the rail's fold entry as drawn in the last frame.
    auto fold_centre = [&]() -> std::optional<ImVec2> {
      const std::string fold(uicore::translate("COLLAPSE")), unfold(uicore::translate("EXPAND"));
      if (auto at = d.spot(fold)) return at;
      return d.spot(unfold);
    };
    // Each language for a few frames with the rail unfolded, then the fold
    // entry clicked and each language again with it folded, then unfolded
    // again.
    auto languages_folded_and_not = [&](bool start) {
      const std::string where = start ? "start" : "pst";
      for (const bool folded_pass : {false, true}) {
        for (lang = 0; lang < uicore::kLanguageCount; ++lang) {
          uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
          d.frames(4);
          check(folded_pass ? where + ", rail folded" : where);
          const std::string code = uicore::kLanguageCodes[lang];
          if (start && lang == 0 && !folded_pass) shot("main-window-start");
          if (!start && lang == 0 && !folded_pass) {
            shot("main-window-pst-rail-unfolded");
            header_tail = shell::header_evidence_text(
                              shell::HeaderEvidence{pst.filename().string(), std::nullopt, ev.source_sha256, std::nullopt})
                              .tail;
          }
          if (!start && lang == 0 && folded_pass) shot("main-window-pst-rail-folded");
          if (!start && !folded_pass && (code == "ja" || code == "ru")) shot("main-window-pane-" + code);
          d.frames(2);
        }
        lang = 10;
        // The fold entry clicked (again every 60 frames) until the rail has
        // folded or unfolded: a loaded machine may take a while.
        d.click_spot_until(d.main_window(), fold_centre, folded_pass ? "the fold entry did not unfold the rail"
                                                                     : "the fold entry did not fold the rail",
                           [&] { return app.state().rail_expanded == folded_pass; }, 600, 60);
        if (!folded_pass) EXPECT_FALSE(app.state().rail_expanded) << "the fold entry did not fold the rail";
        else EXPECT_TRUE(app.state().rail_expanded) << "the fold entry did not unfold the rail";
      }
      uicore::set_current_ui_language(0);
      lang = 0;
    };
    languages_folded_and_not(true);
    // The store opened with Ctrl+O, the Inbox and the long subject clicked.
    d.open_file(pst);
    d.wait_until("the store did not open", [&] {
      return ev.path == pst && ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx;
    });
    d.pick_folder("Inbox");
    d.wait_until("the Inbox does not list its three messages", [&] { return ev.view.message_rows.size() == 3; });
    d.open_message(kLongSubject);
    languages_folded_and_not(false);
    // The reading pane at its narrowest (260): every language still fits.
    store_views::testing::store_widths(app).reading = 260;
    for (lang = 0; lang < uicore::kLanguageCount; ++lang) {
      uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
      d.frames(4);
      check("pst, narrow pane");
      if (uicore::kLanguageCodes[lang] == std::string("ru")) shot("main-window-narrow-pane-ru");
      d.frames(2);
    }
    store_views::testing::store_widths(app).reading = 440;
    uicore::set_current_ui_language(0);
    lang = 0;
    // The emoji subject; two frames and more for the atlas to take the new
    // characters in.
    d.open_message(kEmojiSubject);
    d.frames(60);
    check("emoji");
    shot("main-window-emoji-subject");
    // The theme switch of the status bar, clicked: light at once.
    d.click(d.main_window(), uicore::translate("Switch to light theme"));
    d.frames(3);
    EXPECT_EQ(app.state().theme, shell::ThemeChoice::Light);
    check("light");
    shot("main-window-light");
    app.state().export_notice = shell::ExportNotice{
        "Export complete", "Wrote 3 messages (12.4 KB) to /tmp/export.pst\nSHA-256 " + *ev.source_sha256, env.dir(), false};
    d.frames(20);
    if (d.host().child_is_embedded("export_complete_modal")) shot("main-window-export-complete");
    else shot("export-complete-notice", "export_complete_modal");
    check("export notice");
    d.frames(10);
    app.state().export_notice.reset();
    all_done = true;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(all_done);
  for (const auto& c : clipped) ADD_FAILURE() << "cut off: " << c;
  EXPECT_TRUE(states_checked.count("start") && states_checked.count("start, rail folded") && states_checked.count("pst") &&
              states_checked.count("pst, rail folded"));
  // The header strip shows the file's hash as sha256sum computes it.
  if (!expected_hash.empty()) {
    EXPECT_NE(header_tail.find("SHA-256 " + expected_hash.substr(0, 16) + "\u2026"), std::string::npos) << header_tail;
  }
  // The emoji of the subject is drawn as its marker, never as a box.
  EXPECT_NE(ui::display_text(kEmojiSubject).find("\u27E6U+1F389\u27E7"), std::string::npos);
  EXPECT_EQ(ui::pending_glyph_count(), 0u);
  std::cout << "screenshots: " << fmt::format("{}", fmt::join(shots_taken, ", ")) << "\n";
  snap.expect_unchanged();
}

// A 21 MB HTML body of 300,000 paragraphs: FORMATTED is clicked through
// the mouse; the body is prepared on a job ("Preparing the formatted
// view…" meanwhile) and frames keep coming; once it is ready only the part
// in view is drawn. The longest frame is reported, not asserted.
TEST(MainWindowGui, ALargeHtmlBodyKeepsFramesComing) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const fs::path pst = env.dir() / "large-html.pst";
  {
    std::string html = "<html><body>";
    for (int i = 0; i < 300000; ++i)
      html += fmt::format("<p>Paragraph {} of the long body, with a few words of text in it.</p>\n", i);
    html += "</body></html>";
    writer::FixtureStore fx;
    auto inbox = fx.folder("Inbox");
    fx.message(inbox, {.subject = "Large HTML", .sender_name = "Erin", .body_text = "",
                       .body_html = writer::Bytes(html.begin(), html.end())});
    fx.save(pst);
  }
  double longest_ms = 0, longest_ready_ms = 0, frame_ms = 0;
  int frames_preparing = 0;
  bool all_done = false;
  auto last = std::chrono::steady_clock::now();
  halvoren::testing::WindowDriver d;
  d.frame_sleep_ms = 0;
  // The time between one frame's end and the next's.
  d.each_frame = [&] {
    const auto now = std::chrono::steady_clock::now();
    frame_ms = std::chrono::duration<double, std::milli>(now - last).count();
    last = now;
  };
  const int code = d.run([&] {
    feature_links::StoreReading& rd = d.store_reading();
    d.open_file(pst);
    d.wait_store_open();
    d.pick_folder("Inbox");
    d.open_message("Large HTML");
    d.click_until(d.main_window(), "body_view:FORMATTED", "FORMATTED was not chosen",
                  [&] { return rd.pane.view == reading_pane::BodyView::Formatted; }, 600, 60);
    // The body is prepared on a job while frames keep coming.
    for (int waited = 1;; ++waited) {
      longest_ms = std::max(longest_ms, frame_ms);
      ++frames_preparing;
      if (waited == 3) d.screenshot("large-html-preparing");
      const auto* m = rd.viewer.message();
      if (m && reading_pane::html_view_ready({rd.pane.message_identity, m->html_sha256})) break;
      if (waited > 20000) d.stop("the formatted view was not prepared");
      d.frame();
    }
    for (int waited = 1; waited <= 30; ++waited) {
      d.frame();
      longest_ready_ms = std::max(longest_ready_ms, frame_ms);
      if (waited == 10) d.screenshot("large-html-ready");
    }
    all_done = true;
  }, 40000);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(all_done);
  EXPECT_GT(frames_preparing, 1);  // frames kept coming while the job ran
  std::cout << "21 MB HTML body: " << frames_preparing << " frames while it was prepared, longest frame "
            << longest_ms << " ms; longest frame once ready " << longest_ready_ms << " ms\n";
}
