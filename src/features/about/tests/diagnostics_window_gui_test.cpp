// The Diagnostics window of a message through the program's own input:
// reached from the reading pane's Message actions, its copy of the
// content-free report, the raw body offered with its size, and the window
// in every language.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/icons.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/features/about/register.hpp"
#include "src/features/about/view/view_kit.hpp"
#include "src/main/tests/message_steps.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/mail_headers/text.hpp"

using namespace halvoren;
using namespace halvoren::main::testing;
namespace fs = std::filesystem;

// A message that shows no body: Message actions, Body diagnostics opens the
// Diagnostics window for it (the pane's action reaches the window), and its
// Copy puts the content-free report on the clipboard with the status line
// "Diagnostic copied to clipboard.". The report names no subject, body or
// address of the message.
TEST(HeaderAnalysisGui, BodyDiagnosticsOpensTheDiagnosticsWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const fs::path pst = env.dir() / "no-body.pst";
  const std::string subject = "Quarterly numbers for Ada";
  {
    writer::FixtureStore fx;
    fx.message(fx.folder("Inbox"), {.subject = subject, .sender_name = "Ada Lovelace", .sender_email = "ada@example.test",
                                    .body_text = ""});
    fx.save(pst);
  }
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(pst);
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  enum class Step { Open, Folder, Message, Menu, Entry, Copy, End } step = Step::Open;
  int wait = 0;
  std::string clipboard, status, report;
  auto spot = [&](const std::string& id) { return centre_of(items, id); };
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    if (frame > 30000) return false;
    if (owned) app.set_file_dialogs(std::move(owned));
    browser::OpenEvidence& ev = app.context().store();
    feature_links::StoreReading& rd = store_views::testing::store_reading(app);
    auto& diag = app.registry().find<about::AboutFeature>()->support.diagnostics;
    auto click_in = [&](SDL_Window* w, float x, float y) { click_every_40(w, x, y, wait); };
    auto click = [&](float x, float y) { click_in(host.main_window(), x, y); };
    ++wait;
    switch (step) {
      case Step::Open:
        if (wait % 60 == 2 && dialogs->asked().empty()) ui::testing::press_ctrl_o(host, true);
        if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
        if (ev.state == browser::PstOpenState::StoreOpen && !ev.index_rx) step = Step::Folder, wait = 0;
        break;
      case Step::Folder:
        for (const auto& s : rd.folder_spots)
          if (s.index < ev.folders.size() && ev.folders[s.index].name == "Inbox") click(s.x, s.y);
        if (!ev.view.message_rows.empty() && !ev.view.loading) step = Step::Message, wait = 0;
        break;
      case Step::Message:
        for (const auto& s : rd.message_spots) click(s.x, s.y);
        if (rd.viewer.message() && !rd.load) step = Step::Menu, wait = 0;
        break;
      case Step::Menu:
        if (auto at = spot("##message_actions")) click(at->x, at->y);
        if (spot("body_diagnostics")) step = Step::Entry, wait = 0;
        break;
      case Step::Entry:
        if (auto at = spot("body_diagnostics")) click(at->x, at->y);
        if (diag && host.child_windows().size() == 1) {
          report = diag->diagnostic;
          step = Step::Copy, wait = 0;
        }
        if (wait > 400) return false;
        break;
      case Step::Copy: {
        if (wait == 20) host.save_screenshot(shots / "header-analysis-diagnostics.png", "diagnostics_modal");
        auto children = host.child_windows();
        if (wait > 20 && children.size() == 1)
          if (auto at = about::view::spot("copy_diagnostic")) click_in(children[0], at->x, at->y);
        if (app.state().status_text.text() == "Diagnostic copied to clipboard.") {
          status = app.state().status_text.text();
          if (char* text = SDL_GetClipboardText()) {
            clipboard = text;
            SDL_free(text);
          }
          step = Step::End;
        }
        if (wait > 1200) return false;
        break;
      }
      case Step::End:
        return false;
    }
    items.clear();
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  ui::set_item_record(nullptr);
  EXPECT_EQ(step, Step::End);
  EXPECT_EQ(status, "Diagnostic copied to clipboard.");
  EXPECT_FALSE(report.empty());
  EXPECT_NE(clipboard.find(report), std::string::npos) << clipboard;
  for (const char* content : {"Quarterly", "Ada", "ada@example.test"})
    EXPECT_EQ(clipboard.find(content), std::string::npos) << content << " leaked into the report";
}

// The Diagnostics window of a message that shows no body, opened from
// Message actions, Body diagnostics: its title, texts and buttons as
// drawn; a stored body of 8,192 base64 characters announced as ~6 KB,
// ticked with the mouse and copied with the raw-body status; then in every
// language the same window with its texts translated and every control
// inside it at 1400 x 900.
TEST(HeaderAnalysisGui, DiagnosticsWindowInEveryLanguage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const fs::path pst = env.dir() / "no-body.pst";
  const std::string subject = "Board minutes for Grace";
  {
    writer::FixtureStore fx;
    fx.message(fx.folder("Inbox"), {.subject = subject, .sender_name = "Grace Hopper", .sender_email = "grace@example.test",
                                    .body_text = ""});
    fx.save(pst);
  }
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  owned->push_answer(pst);
  std::vector<ui::RecordedItem> items;
  std::vector<Step> steps;
  open_message_steps(steps, owned.get(), "Inbox", subject);
  auto diag = [](main::HalvorenApp& app) -> std::optional<about::DiagnosticsModal>& {
    return app.registry().find<about::AboutFeature>()->support.diagnostics;
  };
  auto child = [](ui::GuiHost& host) -> SDL_Window* {
    auto c = host.child_windows();
    return c.size() == 1 ? c[0] : nullptr;
  };
  steps.push_back({"body diagnostics", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (auto at = centre_of(items, "body_diagnostics")) click_every_40(host.main_window(), at->x, at->y, wait);
                     else if (auto m = centre_of(items, "##message_actions")) click_every_40(host.main_window(), m->x, m->y, wait);
                     return diag(app) && child(host) && wait > 20;
                   }});
  std::vector<std::string> failures, not_fitting;
  steps.push_back({"english texts", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (wait < 6) return false;
                     for (const std::string& want : std::vector<std::string>{ui::icon_utf8(ui::icon::kMagnifier) + "  MESSAGE DIAGNOSTICS", "WHAT WILL BE SENT",
                                              "Your email (optional, so support can reply)",
                                              "SEND TO SUPPORT##submit_diagnostic", "Copy to clipboard##copy_diagnostic",
                                              "Close##modal_close_button"})
                       if (!store_views::testing::recorded_spot(items, want)) failures.push_back(std::string("en: not drawn: ") + want);
                     if (store_views::testing::recorded_spot(items, "Include the raw message body so we can fix this"))
                       failures.push_back("en: a raw-body box without a stored body");
                     host.save_screenshot(shots / "header-analysis-diagnostics-en.png", "diagnostics_modal");
                     return true;
                   }});
  // The writer stores no compressed RTF body, so the window is given the
  // stored body a store message with one would bring: 8,192 characters.
  const std::string raw(8192, 'Q');
  std::string clipboard, status;
  steps.push_back({"raw body ticked and copied", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& m = diag(app);
                     if (!m || !child(host)) return false;
                     if (wait == 1) m->raw_body_base64 = raw;
                     if (wait < 6) return false;
                     if (!m->include_raw_body) {
                       if (auto at = about::view::spot("include_raw_body")) click_every_40(child(host), at->x, at->y, wait);
                       return false;
                     }
                     if (auto at = about::view::spot("copy_diagnostic")) click_every_40(child(host), at->x, at->y, wait, 20);
                     status = app.state().status_text.text();
                     if (status != "Diagnostic + raw body copied to clipboard.") return wait > 900;
                     if (char* text = SDL_GetClipboardText()) {
                       clipboard = text;
                       SDL_free(text);
                     }
                     host.save_screenshot(shots / "header-analysis-diagnostics-raw-en.png", "diagnostics_modal");
                     return true;
                   }});
  steps.push_back(each_language("every language fits", [&](ui::GuiHost& h) { return child(h) != nullptr; }, [&](ui::GuiHost& host, const std::string& code) {
                     SDL_Window* w = child(host);
                     int ww = 0, wh = 0;
                     SDL_GetWindowSize(w, &ww, &wh);
                     if (ww > 1400 || wh > 900) not_fitting.push_back(code + ": the window is larger than 1400 x 900");
                     check_child_fits(items, code, 6, not_fitting);
                     const std::string note = uicore::translate_fill(
                         "Attaches THIS message's body in its stored (compressed) form, ~{approx_kb} KB. It contains "
                         "only this one message's body - no other messages, no attachments. This is what lets us "
                         "reproduce and fix the blank display.",
                         {{"approx_kb", "6"}});
                     for (const std::string& want :
                          {ui::icon_utf8(ui::icon::kMagnifier) + "  " + std::string(uicore::translate("MESSAGE DIAGNOSTICS")), std::string(uicore::translate("WHAT WILL BE SENT")),
                           std::string(uicore::translate("Include the raw message body so we can fix this")), note,
                           std::string(uicore::translate("SEND TO SUPPORT")) + "##submit_diagnostic"})
                       if (!store_views::testing::recorded_spot(items, want)) failures.push_back(code + ": not drawn: " + want);
                     if (code == "de" || code == "ja" || code == "ru" || code == "pt")
                       host.save_screenshot(shots / ("header-analysis-diagnostics-" + code + ".png"), "diagnostics_modal");
                   }));
  const std::string stopped = run_steps(steps, items, owned);
  EXPECT_EQ(stopped, "");
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_TRUE(not_fitting.empty()) << not_fitting.front();
  EXPECT_EQ(status, "Diagnostic + raw body copied to clipboard.");
  EXPECT_TRUE(clipboard.ends_with("\n[RAW_BODY_0x1009_BASE64 8192 chars]\n" + raw + "\n")) << clipboard.substr(0, 200);
  for (const char* content : {"Board minutes", "Grace", "grace@example.test"})
    EXPECT_EQ(clipboard.find(content), std::string::npos) << content << " leaked into the report";
}
