// The About, help and support windows through the program's own input, with
// the maker's addresses pointed at a loopback server that records what it
// receives: the crash window's send and "Save as…", the About window's
// update check (a newer version: the download line and "Open page
// instead"), a feature request (confirmed, then sent), both help windows,
// and the Unsupported Format window of a file that is not a PST (its 1 MB
// sample and its send). Screenshots in English and Japanese; the evidence
// is unchanged.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>

#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/uicore/settings.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/about/core/tests/loopback_server.hpp"
#include "src/features/about/register.hpp"
#include "src/features/about/view/view_kit.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/shell/crash_folder.hpp"
#include "src/shell/app_store.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
namespace ht = halvoren::testing;

namespace {

using about::testing::LoopbackServer;
using about::testing::read_text;

std::string hex_of(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace

TEST(AboutGui, AboutHelpAndSupportWindowsThroughTheProgramsInput) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  if (!fs::exists("/usr/bin/python3") || !platform::curl_exe_path()) GTEST_SKIP() << "python3 or curl missing";
  const auto samples = ht::samples_dir();
  if (!samples) GTEST_SKIP() << ht::kSamplesMissing;
  const fs::path not_pst = *samples / "pst/aspose/not-a-pst/Outlook1.pst";
  if (!fs::exists(not_pst)) GTEST_SKIP() << "pst/aspose/not-a-pst is not in the samples";
  const auto snap = ht::EvidenceSnapshot::take(not_pst);

  store_views::testing::WindowTestEnv env;
  LoopbackServer server(env.dir(), HALVOREN_ABOUT_SERVER);
  ASSERT_GT(server.port, 0) << "the loopback server did not start";
  // The maker's addresses: settings only, here the loopback server.
  uicore::SharedSettings settings;
  settings.update_base_url = server.base();
  settings.support_url = server.base() + "/ok";
  settings.downloads_page_url = server.base() + "/pages/tools.html";
  ASSERT_TRUE(uicore::save_shared_settings(settings));
  // A crash log of a previous run, offered on the first frame.
  ASSERT_TRUE(shell::make_private_dir(shell::crash_logs_dir()));
  const fs::path crash_log = shell::crash_logs_dir() / "crash-20260101-000000.log";
  std::ofstream(crash_log) << "thread 'main' panicked at src/x.rs:1:1\nboom\n";
  // The desktop opener is recorded, not started.
  std::mutex opened_mu;
  std::vector<std::string> opened;
  platform::set_detached_launcher([&](const fs::path& program, const std::vector<std::string>& args) {
    std::lock_guard lk(opened_mu);
    opened.push_back(program.string() + " " + (args.empty() ? "" : args[0]));
    return std::expected<void, platform::ProcessError>{};
  });

  std::string crash_body_shown, request_body_shown, sample_body_shown, diagnostic_body_shown;
  bool all_done = false;
  halvoren::testing::WindowDriver d;
  d.frame_sleep_ms = 3;
  d.stuck_shot = "about-stuck";
  d.dialogs().push_answer(env.dir() / "saved-crash.log");  // the crash window's "Save as…"
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    about::AboutFeature& f = *app.registry().find<about::AboutFeature>();
    auto& s = f.about;
    SDL_Window* main_w = d.main_window();
    // The one window open beside the main window, or none.
    auto child = [&]() -> SDL_Window* {
      auto c = d.host().child_windows();
      return c.size() == 1 ? c[0] : nullptr;
    };
    auto shot = [&](const std::string& name, const std::string& key = {}) { d.screenshot("about-" + name, key); };
    // A click on the control `id` of `w` (every 12 frames, while `may`
    // holds) until `done`; while it is not in sight and `wheel_at` is
    // given, the wheel turns `amount` notches over that spot of `w`.
    auto click_about = [&](SDL_Window* w, const std::string& id, std::string_view what, const std::function<bool()>& done,
                           std::optional<ImVec2> wheel_at = std::nullopt, int amount = -3,
                           const std::function<bool()>& may = [] { return true; }) {
      int waited = 0;
      d.click_spot_until(w, [&]() -> std::optional<ImVec2> {
        if (!may()) return std::nullopt;
        if (auto at = about::view::spot(id)) return at;
        if (wheel_at && ++waited % 12 == 3)
          d.wheel(w, static_cast<int>(wheel_at->x), static_cast<int>(wheel_at->y), amount);
        return std::nullopt;
      }, what, done, 3000, 12);
    };
    // `sc` pressed (again every 20 frames) until `done`.
    auto press_until = [&](SDL_Scancode sc, std::string_view what, const std::function<bool()>& done) {
      for (int tries = 0; !done(); ++tries) {
        if (tries > 150) d.stop(what);
        d.key(sc);
        d.wait_for(done, 17);
      }
    };
    const auto network = std::chrono::seconds(120);
    const ImVec2 in_about(700, 500), in_child(360, 300);
    // A support window's Submit clicked until it asks to confirm (the body
    // kept, the window shot), its Send until it sends, then the delivery;
    // `m` is that window's state.
    auto send_confirmed = [&](auto& m, const std::string& submit, std::optional<ImVec2> submit_wheel,
                              const std::string& send, std::string& body, const std::string& shot_name,
                              const std::string& key) {
      click_about(child(), submit, submit + " did not ask to confirm",
                  [&] { return m.confirm || m.send_result == about::SendResult::Sent; }, submit_wheel, -3,
                  [&] { return !m.sending; });
      if (m.confirm) {
        body = m.confirm->body;
        shot(shot_name, key);
        d.frames(8);
        click_about(child(), send, send + " did not send",
                    [&] { return !m.confirm || m.send_result == about::SendResult::Sent; }, in_child);
      }
      d.wait_until(send + " was not delivered", [&] { return m.send_result == about::SendResult::Sent; }, network);
    };

    // ---- The crash window (open from the first frame) ----
    d.wait_until("the crash window was not shown", [&] {
      return app.state().crash_window.phase == shell::CrashWindowState::Phase::Open && child();
    });
    d.frames(19);
    shot("crash-en", "crash_submit_modal");
    d.frames(4);
    const fs::path saved_crash = env.dir() / "saved-crash.log";
    click_about(child(), "save_crash", "Save as… did not save the crash log", [&] {
      return fs::exists(saved_crash) && app.state().crash_window.status_line.has_value() && !f.support.crash.save_rx;
    }, std::nullopt, -3, [&] { return !fs::exists(saved_crash) && !f.support.crash.save_rx; });
    click_about(child(), "submit_crash", "Send did not ask to confirm the crash report", [&] {
      return f.support.crash.confirm || f.support.crash.sending || f.support.crash.delivered;
    });
    if (f.support.crash.confirm) {
      crash_body_shown = f.support.crash.confirm->body;
      shot("crash-confirm-en", "crash_submit_modal");
      d.frames(8);
      click_about(child(), "crash_send", "the crash report was not sent", [&] { return !f.support.crash.confirm; });
    }
    d.wait_until("the crash report was not delivered", [&] { return f.support.crash.delivered; }, network);
    d.frames(3);
    shot("crash-sent-en", "crash_submit_modal");
    d.frames(4);
    click_about(child(), "dismiss_crash", "the crash window was not dismissed", [&] {
      return app.state().crash_window.phase == shell::CrashWindowState::Phase::Closed && !child();
    });

    // ---- About: the rail entry, the check, the page, a feature request ----
    // The ABOUT entry (the rail's last: with many tools registered it sits
    // below the fold of the rail's scrolled region).
    auto open_about = [&] { d.click_rail_until("about", "ABOUT did not open the About window", [&] { return s.open; }); };
    open_about();
    d.frames(9);
    shot("window-en");
    d.frames(4);
    // The weekly box only records the choice: saved at once, and nothing
    // was asked of the server.
    const std::string requests_before = server.requests();
    click_about(main_w, "check_updates_weekly", "the weekly box was not ticked",
                [&] { return s.settings.check_updates_weekly; });
    d.frames(20);
    d.wait_until("the weekly box was not saved, or asked the server", [&] {
      return uicore::load_shared_settings().check_updates_weekly && server.requests() == requests_before;
    }, 100);
    click_about(main_w, "check_updates", "the update check did not start", [&] { return s.checking || s.update_result; },
                std::nullopt, -3, [&] { return !s.checking; });
    d.wait_until("the update check gave no result", [&] { return s.update_result.has_value(); }, network);
    d.frames(5);
    shot("available-en");
    d.frames(4);
    click_about(main_w, "open_page_instead", "Open page instead did not hand the page over", [&] {
      std::lock_guard lk(opened_mu);
      return !opened.empty() && s.update_result;
    });
    // A feature request, below the fold: typed, confirmed, sent.
    click_about(main_w, "request_feature", "the request form did not open", [&] { return s.request_form_open; }, in_about);
    for (int tries = 0; s.request_text.empty(); ++tries) {
      if (tries > 60) d.stop("the request was not typed");
      const auto at = about::view::spot("request_text");
      if (!at) {
        d.wheel(main_w, 700, 500, -3);
        d.frames(11);
        continue;
      }
      d.click_spot(main_w, *at);
      d.type("Export threads");
      d.frames(8);
    }
    d.wait_until("the request does not read as typed", [&] { return s.request_text == "Export threads"; }, 60);
    click_about(main_w, "submit_request", "the request was not confirmed", [&] {
      return s.request_confirm || s.request_status == about::RequestStatus::Delivered;
    }, in_about, -3, [&] { return !s.sending; });
    if (s.request_confirm) {
      request_body_shown = s.request_confirm->body;
      shot("request-confirm-en");
      d.frames(8);
      click_about(main_w, "request_send", "the request was not sent", [&] {
        return !s.request_confirm || s.request_status == about::RequestStatus::Delivered;
      }, in_about);
    }
    d.wait_until("the request was not delivered", [&] { return s.request_status == about::RequestStatus::Delivered; },
                 network);
    // The forensic notes; back up to the top of the window when the button
    // is scrolled away.
    click_about(main_w, "forensic_notes", "the forensic notes did not open", [&] { return f.forensic_features_open; },
                ImVec2(700, 400), 5);
    d.frames(29);
    shot("forensic-en");
    d.frames(4);
    d.wait_until("the About window closed under the forensic notes", [&] { return s.open; }, 1);
    // Escape closes the forensic notes first, then the About window.
    for (int tries = 0; f.forensic_features_open; ++tries) {
      if (tries > 150) d.stop("Escape did not close the forensic notes");
      d.key(SDL_SCANCODE_ESCAPE);
      d.frames(6);
    }
    if (!s.open) d.stop("Escape closed the About window along with the forensic notes");
    press_until(SDL_SCANCODE_ESCAPE, "Escape did not close the About window", [&] { return !s.open; });
    // The Keyboard window: F1, Escape.
    press_until(SDL_SCANCODE_F1, "F1 did not open the Keyboard window", [&] { return app.state().keyboard_window_open; });
    d.frames(19);
    shot("keyboard-en");
    d.frames(4);
    press_until(SDL_SCANCODE_ESCAPE, "Escape did not close the Keyboard window",
                [&] { return !app.state().keyboard_window_open; });

    // ---- Unsupported Format: OPEN FILE on a file that is not a PST ----
    d.open_file(not_pst);
    d.dialogs().push_answer(not_pst);                   // the sample onto the evidence: refused
    d.dialogs().push_answer(env.dir() / "sample.bin");  // the 1 MB sample
    d.wait_until("the Unsupported Format window was not shown", [&] { return f.support.unsupported && child(); });
    d.frames(10);
    d.frames(9);
    shot("unsupported-en", "unsupported_format_modal");
    {
      // The report names what the file is; a text file starts no recovery.
      const auto& m = *f.support.unsupported;
      EXPECT_EQ(m.report.diagnosis, "This is an mbox file, not a PST.");
      // Detected as the same, never "unrecognized" beside it.
      EXPECT_EQ(m.report.detected_as, std::optional<std::string>("mbox (text that begins \"From \")"));
      EXPECT_EQ(ui::testing::child_titled(d.host(), uicore::translate("Halvoren · Data Recovery")), nullptr);
    }
    d.frames(4);
    auto& m = *f.support.unsupported;
    click_about(child(), "save_sample", "the sample onto the evidence was not refused",
                [&] { return m.sample_result.has_value(); }, in_child, -3, [&] { return !m.save_rx; });
    d.frames(10);
    click_about(child(), "save_sample", "the sample was not saved", [&] { return m.sample_result && m.sample_result->saved; },
                in_child, -3, [&] { return !m.save_rx; });
    send_confirmed(m, "submit_unsupported", in_child, "unsupported_send", sample_body_shown, "unsupported-confirm-en",
                   "unsupported_format_modal");
    d.frames(5);
    shot("unsupported-sent-en", "unsupported_format_modal");
    d.frames(4);
    press_until(SDL_SCANCODE_ESCAPE, "Escape did not close the Unsupported Format window",
                [&] { return !f.support.unsupported && !child(); });

    // ---- Diagnostics (opened the way the message diagnostics window opens it) ----
    about::open_diagnostics_modal(f, 2097188, "body: none of 0x1000, 0x1013, 0x1009 read", std::string("e1xydGYxfQ=="));
    d.wait_until("the diagnostics window was not shown", [&] { return f.support.diagnostics && child(); });
    auto& diag = *f.support.diagnostics;
    click_about(child(), "include_raw_body", "the raw body was not included", [&] { return diag.include_raw_body; });
    send_confirmed(diag, "submit_diagnostic", std::nullopt, "diagnostic_send", diagnostic_body_shown,
                   "diagnostics-confirm-en", "diagnostics_modal");
    d.frames(3);
    shot("diagnostics-sent-en", "diagnostics_modal");
    d.frames(4);
    click_about(child(), "modal_close_button", "the diagnostics window did not close",
                [&] { return !f.support.diagnostics && !child(); });

    // ---- Japanese ----
    open_about();
    // Back to the top of the window, then down the language chips until
    // 日本語 is chosen.
    for (int tries = 0, cell = 0; uicore::current_ui_language() != 8; ++tries) {
      if (tries > 600) d.stop("Japanese was not chosen in the language section");
      if (!about::view::spot("forensic_notes")) {
        d.wheel(main_w, 700, 400, 5);
        d.frames(11);
        continue;
      }
      const auto at = about::view::spot("language_section");
      if (!at) {
        d.frame();
        continue;
      }
      d.click_at(main_w, static_cast<int>(at->x) + 30 + (cell % 12) * 40, static_cast<int>(at->y) + 40 + (cell / 12) * 14);
      cell = (cell + 1) % 60;
      d.wait_for([&] { return uicore::current_ui_language() == 8; }, 8);
    }
    f.forensic_features_open = true;
    app.state().keyboard_window_open = true;
    d.frames(39);
    shot("windows-ja");
    d.frames(3);
    app.state().keyboard_window_open = false;
    d.frames(15);
    shot("forensic-ja");
    d.frames(3);
    f.forensic_features_open = false;
    d.frames(15);
    shot("window-ja");
    d.frames(4);
    // The Unsupported Format window in Japanese (a Data Recovery window
    // offered beside it is closed by its title bar).
    s.open = false;
    d.open_file(not_pst);
    for (int waited = 0, shown = 0; shown <= 16; ++waited) {
      if (waited > 3000) d.stop("the Unsupported Format window was not shown in Japanese");
      if (f.support.unsupported && waited % 10 == 0)
        d.on_program_thread([&] {
          ui::testing::close_window(ui::testing::child_titled(d.host(), uicore::translate("Halvoren · Data Recovery")));
        });
      if (f.support.unsupported && child()) {
        if (++shown == 12) shot("unsupported-ja", "unsupported_format_modal");
      } else {
        shown = 0;
      }
      d.frame();
    }
    all_done = true;
  }, 60000);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(all_done);
  platform::set_detached_launcher({});
  // The language chosen in the About window is saved with the window state.
  ASSERT_TRUE(shell::app_ron_path());
  EXPECT_NE(read_text(*shell::app_ron_path()).find("ui_language:ja\n"), std::string::npos) << read_text(*shell::app_ron_path());
  uicore::set_current_ui_language(0);

  // What left the program is exactly what the examiner was shown.
  const std::string requests = server.requests();
  EXPECT_NE(requests.find("\"method\": \"GET\", \"path\": \"/downloads/rov-urirav/halvoren-rov-urirav.txt\""),
            std::string::npos)
      << requests;
  EXPECT_NE(diagnostic_body_shown.find("[RAW_BODY_0x1009_BASE64 12 chars]\\ne1xydGYxfQ=="), std::string::npos)
      << diagnostic_body_shown;
  for (const auto& body : {crash_body_shown, request_body_shown, sample_body_shown, diagnostic_body_shown}) {
    ASSERT_FALSE(body.empty());
    EXPECT_NE(requests.find("\"body_hex\": \"" + hex_of(body) + "\""), std::string::npos) << body;
  }
  EXPECT_NE(requests.find("\"User-Agent\": \"halvoren-rov-urirav/1.6.30\""), std::string::npos);
  EXPECT_NE(request_body_shown.find("\"request\":\"Export threads\""), std::string::npos) << request_body_shown;
  EXPECT_NE(crash_body_shown.find("\"kind\":\"crash\""), std::string::npos);
  // The desktop opener got the downloads page.
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened[0], platform::desktop_opener_path().string() + " " + settings.downloads_page_url);
  // The crash log: saved through the dialog, renamed ".sent" once delivered.
  EXPECT_EQ(read_text(env.dir() / "saved-crash.log"), "thread 'main' panicked at src/x.rs:1:1\nboom\n");
  EXPECT_TRUE(fs::exists(fs::path(crash_log.string() + ".sent")));
  EXPECT_FALSE(fs::exists(crash_log));
  // The sample: exactly the first MiB; the evidence itself never written.
  const auto sample = ht::read_file_bytes(env.dir() / "sample.bin");
  const auto evidence = ht::read_file_bytes(not_pst);
  ASSERT_EQ(sample.size(), 1'048'576u);
  EXPECT_TRUE(std::equal(sample.begin(), sample.end(), evidence.begin()));
  snap.expect_unchanged();
  // An Available result says once why there is no self-update.
  EXPECT_NE(read_text(*uicore::diagnostics_log_path()).find(uicore::kAutoUpdateRefusedLine), std::string::npos);
}
