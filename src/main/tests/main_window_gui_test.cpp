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

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(pst);

  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  std::vector<std::string> clipped;     // "language state: control"
  std::set<std::string> states_checked;
  std::vector<std::string> shots_taken;
  std::string header_tail;
  enum class Step { StartPage, Open, WaitStore, ClickInbox, ClickMessage, Languages, Narrow, Emoji, Notice, End };
  Step step = Step::StartPage;
  int wait = 0;
  int lang = 0;
  bool folded_pass = false;
  std::size_t inbox = 0;
  std::size_t emoji_row = 0;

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
  auto shot = [&](ui::GuiHost& host, const std::string& name, const std::string& key = {}) {
    host.save_screenshot(shots / (name + ".png"), key);
    shots_taken.push_back(name);
  };
  auto click = [&](ui::GuiHost& host, float x, float y, int phase) {
    if (phase == 0) ui::testing::mouse_button(host.main_window(), static_cast<int>(x), static_cast<int>(y), true);
    if (phase == 2) ui::testing::mouse_button(host.main_window(), static_cast<int>(x), static_cast<int>(y), false);
  };
  // The centre of the rail's fold entry as drawn in the last frame.
  auto fold_centre = [&]() -> std::optional<ImVec2> {
    const std::string fold(uicore::translate("COLLAPSE")), unfold(uicore::translate("EXPAND"));
    for (const auto& it : items)
      if (it.id == fold || it.id == unfold) return ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
    return std::nullopt;
  };

  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (frame > 30000) return false;
    if (owned) app.set_file_dialogs(std::move(owned));
    browser::OpenEvidence& ev = app.context().store();
    feature_links::StoreReading& rd = store_views::testing::store_reading(app);
    ++wait;
    switch (step) {
      case Step::StartPage:
      case Step::Languages: {
        // Each language for a few frames with the rail unfolded, then the
        // fold entry clicked and each language again with it folded, then
        // unfolded again.
        const bool start = step == Step::StartPage;
        const std::string where = start ? "start" : "pst";
        if (wait < 100) {
          if (wait == 1) uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
          if (wait == 5) {
            check(folded_pass ? where + ", rail folded" : where);
            const std::string code = uicore::kLanguageCodes[lang];
            if (start && lang == 0 && !folded_pass) shot(host, "main-window-start");
            if (!start && lang == 0 && !folded_pass) {
              shot(host, "main-window-pst-rail-unfolded");
              header_tail = shell::header_evidence_text(
                                shell::HeaderEvidence{pst.filename().string(), std::nullopt, ev.source_sha256, std::nullopt})
                                .tail;
            }
            if (!start && lang == 0 && folded_pass) shot(host, "main-window-pst-rail-folded");
            if (!start && !folded_pass && (code == "ja" || code == "ru")) shot(host, "main-window-pane-" + code);
          }
          if (wait == 7) {
            if (lang < 10) {
              ++lang;
              wait = 0;
            } else {
              wait = 99;  // the next frame is 100
            }
          }
        } else if (const bool flipped = app.state().rail_expanded == folded_pass; !flipped && wait < 700) {
          // The fold entry clicked (again every 60 frames) until the rail
          // has folded or unfolded: a loaded machine may take a while.
          if (auto c = fold_centre()) click(host, c->x, c->y, (wait - 100) % 60);
        } else {
          // No press left outstanding by a repeated click.
          if (auto c = fold_centre()) click(host, c->x, c->y, 2);
          if (!folded_pass) {
            EXPECT_FALSE(app.state().rail_expanded) << "the fold entry did not fold the rail";
            folded_pass = true;
            lang = 0;
            wait = 0;
          } else {
            EXPECT_TRUE(app.state().rail_expanded) << "the fold entry did not unfold the rail";
            folded_pass = false;
            uicore::set_current_ui_language(0);
            lang = 0;
            wait = 0;
            step = start ? Step::Open : Step::Narrow;
          }
        }
        break;
      }
      case Step::Open:
        if (wait % 60 == 2 && dialogs->asked().empty()) ui::testing::press_ctrl_o(host, true);
        if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
        if (ev.path == pst) {
          step = Step::WaitStore;
          wait = 0;
        }
        break;
      case Step::WaitStore:
        if (ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx) {
          for (std::size_t i = 0; i < ev.folders.size(); ++i)
            if (ev.folders[i].name == "Inbox") inbox = i;
          step = Step::ClickInbox;
          wait = 0;
        } else if (wait > 6000) {
          return false;
        }
        break;
      case Step::ClickInbox:
        for (const auto& s : rd.folder_spots)
          if (s.index == inbox) click(host, s.x, s.y, wait % 90);
        if (ev.view.selected_folder == inbox && !ev.view.loading && ev.view.message_rows.size() == 3) {
          step = Step::ClickMessage;
          wait = 0;
        }
        break;
      case Step::ClickMessage:
        for (const auto& s : rd.message_spots)
          if (s.index < ev.view.message_rows.size() && ev.view.message_rows[s.index].subject == kLongSubject)
            click(host, s.x, s.y, wait % 90);
        if (rd.viewer.message() && rd.viewer.message()->subject == kLongSubject && !rd.load) {
          step = Step::Languages;
          lang = 0;
          wait = 0;
          folded_pass = false;
        }
        break;
      case Step::Narrow:
        // The reading pane at its narrowest (260): every language still fits.
        if (wait == 1) {
          store_views::testing::store_widths(app).reading = 260;
          uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
        }
        if (wait == 5) {
          check("pst, narrow pane");
          if (uicore::kLanguageCodes[lang] == std::string("ru")) shot(host, "main-window-narrow-pane-ru");
        }
        if (wait == 7) {
          wait = 0;
          if (lang < 10) {
            ++lang;
          } else {
            store_views::testing::store_widths(app).reading = 440;
            uicore::set_current_ui_language(0);
            lang = 0;
            step = Step::Emoji;
          }
        }
        break;
      case Step::Emoji:
        for (const auto& s : rd.message_spots)
          if (s.index < ev.view.message_rows.size() && ev.view.message_rows[s.index].subject == kEmojiSubject) {
            emoji_row = s.index;
            click(host, s.x, s.y, wait % 90);
          }
        if (rd.viewer.message() && rd.viewer.message()->subject == kEmojiSubject && !rd.load && wait > 95) {
          // Two frames for the atlas to take the new characters in.
          if (wait == 160) {
            check("emoji");
            shot(host, "main-window-emoji-subject");
          }
          // The theme switch of the status bar, clicked: light at once.
          if (wait >= 162 && wait <= 164) {
            const std::string to_light(uicore::translate("Switch to light theme"));
            for (const auto& it : items)
              if (it.id == to_light) click(host, (it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2, wait - 162);
          }
          if (wait == 168) {
            EXPECT_EQ(app.state().theme, shell::ThemeChoice::Light);
            check("light");
            shot(host, "main-window-light");
          }
          if (wait == 170) {
            app.state().export_notice = shell::ExportNotice{
                "Export complete", "Wrote 3 messages (12.4 KB) to /tmp/export.pst\nSHA-256 " + *ev.source_sha256,
                env.dir(), false};
            step = Step::Notice;
            wait = 0;
          }
        }
        if (wait > 4000) return false;
        break;
      case Step::Notice:
        if (wait == 20) {
          if (host.child_is_embedded("export_complete_modal")) shot(host, "main-window-export-complete");
          else shot(host, "export-complete-notice", "export_complete_modal");
          check("export notice");
        }
        if (wait == 30) {
          app.state().export_notice.reset();
          step = Step::End;
        }
        break;
      case Step::End:
        return false;
    }
    items.clear();
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  ui::set_item_record(nullptr);
  EXPECT_EQ(step, Step::End);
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
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(pst);
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  enum class Step { Open, Inbox, Message, Formatted, Preparing, Ready, End } step = Step::Open;
  int wait = 0;
  double longest_ms = 0, longest_ready_ms = 0;
  int frames_preparing = 0;
  auto last = std::chrono::steady_clock::now();
  const fs::path shots = halvoren::testing::artifacts_dir();
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    const auto now = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - last).count();
    last = now;
    if (frame > 40000) return false;
    if (owned) app.set_file_dialogs(std::move(owned));
    browser::OpenEvidence& ev = app.context().store();
    feature_links::StoreReading& rd = store_views::testing::store_reading(app);
    auto click = [&](float x, float y) {
      if (wait % 60 == 0) ui::testing::mouse_button(host.main_window(), static_cast<int>(x), static_cast<int>(y), true);
      if (wait % 60 == 2) ui::testing::mouse_button(host.main_window(), static_cast<int>(x), static_cast<int>(y), false);
    };
    ++wait;
    switch (step) {
      case Step::Open:
        if (wait % 60 == 2 && dialogs->asked().empty()) ui::testing::press_ctrl_o(host, true);
        if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
        if (ev.state == browser::PstOpenState::StoreOpen && !ev.index_rx) step = Step::Inbox, wait = 0;
        break;
      case Step::Inbox:
        for (const auto& s : rd.folder_spots)
          if (s.index < ev.folders.size() && ev.folders[s.index].name == "Inbox") click(s.x, s.y);
        if (!ev.view.message_rows.empty() && !ev.view.loading) step = Step::Message, wait = 0;
        break;
      case Step::Message:
        for (const auto& s : rd.message_spots) click(s.x, s.y);
        if (rd.viewer.message() && !rd.load) step = Step::Formatted, wait = 0;
        break;
      case Step::Formatted:
        for (const auto& it : items)
          if (it.id == "body_view:FORMATTED")
            click((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
        if (rd.pane.view == reading_pane::BodyView::Formatted) step = Step::Preparing, wait = 0;
        break;
      case Step::Preparing: {
        longest_ms = std::max(longest_ms, ms);
        ++frames_preparing;
        if (wait == 3) host.save_screenshot(shots / "large-html-preparing.png");
        const auto* m = rd.viewer.message();
        if (m && reading_pane::html_view_ready({rd.pane.message_identity, m->html_sha256})) step = Step::Ready, wait = 0;
        if (wait > 20000) return false;
        break;
      }
      case Step::Ready:
        longest_ready_ms = std::max(longest_ready_ms, ms);
        if (wait == 10) host.save_screenshot(shots / "large-html-ready.png");
        if (wait == 30) step = Step::End;
        break;
      case Step::End:
        return false;
    }
    items.clear();
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  ui::set_item_record(nullptr);
  EXPECT_EQ(step, Step::End);
  EXPECT_GT(frames_preparing, 1);  // frames kept coming while the job ran
  std::cout << "21 MB HTML body: " << frames_preparing << " frames while it was prepared, longest frame "
            << longest_ms << " ms; longest frame once ready " << longest_ready_ms << " ms\n";
}
