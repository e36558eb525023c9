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
#include "lib/testing/window_driver.hpp"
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

namespace {

// Message actions, then "Body diagnostics", clicked until the Diagnostics
// window is open and `ready` holds.
void open_body_diagnostics(halvoren::testing::WindowDriver& d, const std::function<bool()>& ready) {
  d.choose_from_menu("##message_actions", "body_diagnostics", "Body diagnostics did not open the Diagnostics window",
                     ready);
  d.frames(20);
}

}  // namespace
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
  std::string clipboard, status, report;
  bool all_done = false;
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& diag = app.registry().find<about::AboutFeature>()->support.diagnostics;
    d.open_file(pst);
    d.wait_store_open();
    d.pick_folder("Inbox");
    d.open_message(subject);
    open_body_diagnostics(d, [&] { return diag && d.host().child_windows().size() == 1; });
    report = diag->diagnostic;
    d.frames(20);
    d.screenshot("header-analysis-diagnostics", "diagnostics_modal");
    d.click_spot_until(d.host().child_windows()[0], [&] { return about::view::spot("copy_diagnostic"); },
                       "Copy did not copy the report", [&] {
                         return app.state().status_text.text() == "Diagnostic copied to clipboard.";
                       }, 1200, 40);
    status = app.state().status_text.text();
    clipboard = d.clipboard();
    all_done = true;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(all_done);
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
  std::vector<std::string> failures, not_fitting;
  // The writer stores no compressed RTF body, so the window is given the
  // stored body a store message with one would bring: 8,192 characters.
  const std::string raw(8192, 'Q');
  std::string clipboard, status;
  bool all_done = false;
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& m = app.registry().find<about::AboutFeature>()->support.diagnostics;
    auto child = [&]() -> SDL_Window* {
      auto c = d.host().child_windows();
      return c.size() == 1 ? c[0] : nullptr;
    };
    d.open_store_message(pst, "Inbox", subject);
    open_body_diagnostics(d, [&] { return m && child(); });
    // The English texts.
    d.frames(6);
    for (const std::string& want : std::vector<std::string>{ui::icon_utf8(ui::icon::kMagnifier) + "  MESSAGE DIAGNOSTICS",
                                                            "WHAT WILL BE SENT",
                                                            "Your email (optional, so support can reply)",
                                                            "SEND TO SUPPORT##submit_diagnostic",
                                                            "Copy to clipboard##copy_diagnostic",
                                                            "Close##modal_close_button"})
      if (!d.item(want)) failures.push_back(std::string("en: not drawn: ") + want);
    if (d.item("Include the raw message body so we can fix this"))
      failures.push_back("en: a raw-body box without a stored body");
    d.screenshot("header-analysis-diagnostics-en", "diagnostics_modal");
    // The raw body ticked with the mouse and copied.
    if (!m || !child()) d.stop("the Diagnostics window closed");
    m->raw_body_base64 = raw;
    d.frames(5);
    d.click_spot_until(child(), [&] { return about::view::spot("include_raw_body"); }, "the raw body was not ticked",
                       [&] { return m && m->include_raw_body; }, 900, 40);
    d.click_spot_until(child(), [&] { return about::view::spot("copy_diagnostic"); }, "Copy did not copy the raw body",
                       [&] {
                         status = app.state().status_text.text();
                         return status == "Diagnostic + raw body copied to clipboard.";
                       }, 900, 40);
    clipboard = d.clipboard();
    d.screenshot("header-analysis-diagnostics-raw-en", "diagnostics_modal");
    // Every language fits.
    d.each_language([&](const std::string& code) {
      SDL_Window* w = child();
      if (!w) d.stop(code + ": the Diagnostics window closed");
      int ww = 0, wh = 0;
      SDL_GetWindowSize(w, &ww, &wh);
      if (ww > 1400 || wh > 900) not_fitting.push_back(code + ": the window is larger than 1400 x 900");
      main::testing::check_child_fits(d.items(), code, 6, not_fitting);
      const std::string note = uicore::translate_fill(
          "Attaches THIS message's body in its stored (compressed) form, ~{approx_kb} KB. It contains "
          "only this one message's body - no other messages, no attachments. This is what lets us "
          "reproduce and fix the blank display.",
          {{"approx_kb", "6"}});
      for (const std::string& want :
           {ui::icon_utf8(ui::icon::kMagnifier) + "  " + std::string(uicore::translate("MESSAGE DIAGNOSTICS")),
            std::string(uicore::translate("WHAT WILL BE SENT")),
            std::string(uicore::translate("Include the raw message body so we can fix this")), note,
            std::string(uicore::translate("SEND TO SUPPORT")) + "##submit_diagnostic"})
        if (!d.item(want)) failures.push_back(code + ": not drawn: " + want);
      if (code == "de" || code == "ja" || code == "ru" || code == "pt")
        d.screenshot("header-analysis-diagnostics-" + code, "diagnostics_modal");
    });
    all_done = true;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(all_done);
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_TRUE(not_fitting.empty()) << not_fitting.front();
  EXPECT_EQ(status, "Diagnostic + raw body copied to clipboard.");
  EXPECT_TRUE(clipboard.ends_with("\n[RAW_BODY_0x1009_BASE64 8192 chars]\n" + raw + "\n")) << clipboard.substr(0, 200);
  for (const char* content : {"Board minutes", "Grace", "grace@example.test"})
    EXPECT_EQ(clipboard.find(content), std::string::npos) << content << " leaked into the report";
}
