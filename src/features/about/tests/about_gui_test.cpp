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
#include <thread>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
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

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(env.dir() / "saved-crash.log");  // the crash window's "Save as…"
  const fs::path shots = ht::artifacts_dir();

  // The steps, one after the other; each returns true when it is done.
  using Step = std::function<bool(ui::GuiHost&, main::HalvorenApp&, int wait)>;
  std::vector<std::pair<std::string, Step>> steps;
  int clicks = 0;
  // Presses and releases the left button on a spot of the main window or a child.
  auto click = [&](SDL_Window* w, const std::string& id, int wait) {
    auto at = about::view::spot(id);
    if (!at) return false;
    if (wait % 12 == 2) ui::testing::mouse_button(w, static_cast<int>(at->x), static_cast<int>(at->y), true);
    if (wait % 12 == 5) {
      ui::testing::mouse_button(w, static_cast<int>(at->x), static_cast<int>(at->y), false);
      ++clicks;
    }
    return wait % 12 == 6;
  };
  // The wheel over a spot of the main window (scrolls the area under it).
  auto wheel_in = [](SDL_Window* w, int x, int y, int wait, int amount = -3) {
    if (!w) return;
    if (wait % 12 == 1) SDL_WarpMouseInWindow(w, x, y);
    if (wait % 12 != 3) return;
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.windowID = SDL_GetWindowID(w);
    e.wheel.y = amount;
    SDL_PushEvent(&e);
  };
  auto wheel = [&](ui::GuiHost& host, int x, int y, int wait) { wheel_in(host.main_window(), x, y, wait); };
  auto child = [](ui::GuiHost& host) -> SDL_Window* {
    auto c = host.child_windows();
    return c.size() == 1 ? c[0] : nullptr;
  };
  auto shot = [&](ui::GuiHost& host, const std::string& name, const std::string& key = {}) {
    host.save_screenshot(shots / ("about-" + name + ".png"), key);
  };
  auto once = [](bool& flag) {
    const bool first = !flag;
    flag = true;
    return first;
  };
  bool b2 = false, b3 = false;
  std::size_t asked_before = 0;
  int shown_frames = 0;
  std::string requests_before;
  std::string crash_body_shown, request_body_shown, sample_body_shown, diagnostic_body_shown;

  // ---- The crash window (open from the first frame) ----
  steps.push_back({"crash shown", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (app.state().crash_window.phase != shell::CrashWindowState::Phase::Open || !child(host)) return false;
                     if (wait == 20) shot(host, "crash-en", "crash_submit_modal");
                     return wait > 24;
                   }});
  steps.push_back({"crash save as", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     const bool saved = fs::exists(env.dir() / "saved-crash.log");
                     if (auto* w = child(host); w && !saved && !(*app.registry().find<about::AboutFeature>()).support.crash.save_rx)
                       click(w, "save_crash", wait);
                     return saved && app.state().crash_window.status_line.has_value() &&
                            !(*app.registry().find<about::AboutFeature>()).support.crash.save_rx;
                   }});
  steps.push_back({"crash send", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = (*app.registry().find<about::AboutFeature>());
                     if (!f.support.crash.confirm && !f.support.crash.sending && !f.support.crash.delivered) {
                       if (auto* w = child(host)) click(w, "submit_crash", wait);
                       return false;
                     }
                     if (f.support.crash.confirm) {
                       if (once(b2)) {
                         crash_body_shown = f.support.crash.confirm->body;
                         shot(host, "crash-confirm-en", "crash_submit_modal");
                       }
                       if (auto* w = child(host); w && wait > 10) click(w, "crash_send", wait);
                       return false;
                     }
                     return f.support.crash.delivered;
                   }});
  steps.push_back({"crash dismissed", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 4) shot(host, "crash-sent-en", "crash_submit_modal");
                     if (auto* w = child(host); w && wait > 8) click(w, "dismiss_crash", wait);
                     return app.state().crash_window.phase == shell::CrashWindowState::Phase::Closed && !child(host);
                   }});

  // ---- About: the rail entry, the check, the page, a feature request ----
  // The ABOUT entry: down the rail's cards until the window opens.
  auto open_about = [](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    if ((*app.registry().find<about::AboutFeature>()).about.open) return true;
    // ABOUT is the last rail entry: with many tools registered it sits
    // below the fold of the rail's scrolled region, so the wheel turns the
    // rail (over its entries) until the entry is drawn above the fold entry.
    const auto at = app.rail_spot("about");
    if (!at) return false;
    int w = 0, h = 0;
    SDL_GetWindowSize(host.main_window(), &w, &h);
    const int x = static_cast<int>(at->first), y = static_cast<int>(at->second);
    if (y > h - 24 - 40 - 30) {
      if (wait % 4 == 1) ui::testing::mouse_wheel(host.main_window(), x, h / 2, -3);
      return false;
    }
    if (wait % 12 == 2) ui::testing::mouse_button(host.main_window(), x, y, true);
    if (wait % 12 == 5) ui::testing::mouse_button(host.main_window(), x, y, false);
    return false;
  };
  steps.push_back({"about opened", open_about});
  steps.push_back({"about shown", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (wait == 10) shot(host, "window-en");
                     return wait > 14;
                   }});
  steps.push_back({"weekly box only records the choice", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) requests_before = server.requests();
                     if (!(*app.registry().find<about::AboutFeature>()).about.settings.check_updates_weekly) {
                       click(host.main_window(), "check_updates_weekly", wait);
                       return false;
                     }
                     // Saved at once, and nothing was asked of the server.
                     return wait > 30 && uicore::load_shared_settings().check_updates_weekly &&
                            server.requests() == requests_before;
                   }});
  steps.push_back({"update check", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& s = (*app.registry().find<about::AboutFeature>()).about;
                     if (!s.update_result) {
                       if (!s.checking) click(host.main_window(), "check_updates", wait);
                       return false;
                     }
                     return true;
                   }});
  steps.push_back({"open page instead", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 6) shot(host, "available-en");
                     if (wait > 10) click(host.main_window(), "open_page_instead", wait);
                     std::lock_guard lk(opened_mu);
                     return !opened.empty() && (*app.registry().find<about::AboutFeature>()).about.update_result;
                   }});
  steps.push_back({"request typed", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& s = (*app.registry().find<about::AboutFeature>()).about;
                     if (!s.request_form_open) {
                       if (about::view::spot("request_feature")) click(host.main_window(), "request_feature", wait);
                       else wheel(host, 700, 500, wait);
                       return false;
                     }
                     if (s.request_text.empty()) {
                       if (!about::view::spot("request_text")) wheel(host, 700, 500, wait);
                       else if (click(host.main_window(), "request_text", wait)) ui::testing::type_text(host, "Export threads");
                       return false;
                     }
                     return s.request_text == "Export threads";
                   }});
  steps.push_back({"request confirmed and sent", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& s = (*app.registry().find<about::AboutFeature>()).about;
                     if (s.request_status == about::RequestStatus::Delivered) return true;
                     if (s.request_confirm && !about::view::spot("request_send")) {
                       wheel(host, 700, 500, wait);
                       return false;
                     }
                     if (s.request_confirm) {
                       if (once(b3)) {
                         request_body_shown = s.request_confirm->body;
                         shot(host, "request-confirm-en");
                       }
                       if (wait > 8) click(host.main_window(), "request_send", wait);
                     } else if (!s.sending) {
                       if (about::view::spot("submit_request")) click(host.main_window(), "submit_request", wait);
                       else wheel(host, 700, 500, wait);
                     }
                     return false;
                   }});
  steps.push_back({"forensic features", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (!(*app.registry().find<about::AboutFeature>()).forensic_features_open) {
                       // Back up to the top of the window when the button is scrolled away.
                       if (about::view::spot("forensic_notes")) click(host.main_window(), "forensic_notes", wait);
                       else wheel_in(host.main_window(), 700, 400, wait, 5);
                       return false;
                     }
                     ++shown_frames;
                     if (shown_frames == 30) shot(host, "forensic-en");
                     return shown_frames > 34 && (*app.registry().find<about::AboutFeature>()).about.open;
                   }});
  steps.push_back({"escape closes forensic first", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait % 20 == 2) ui::testing::press_key(host, SDL_SCANCODE_ESCAPE, true);
                     if (wait % 20 == 4) ui::testing::press_key(host, SDL_SCANCODE_ESCAPE, false);
                     if (wait % 20 == 10 && (*app.registry().find<about::AboutFeature>()).forensic_features_open) return false;
                     return !(*app.registry().find<about::AboutFeature>()).forensic_features_open && (*app.registry().find<about::AboutFeature>()).about.open && wait % 20 == 10;
                   }});
  steps.push_back({"escape closes about", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait % 20 == 2) ui::testing::press_key(host, SDL_SCANCODE_ESCAPE, true);
                     if (wait % 20 == 4) ui::testing::press_key(host, SDL_SCANCODE_ESCAPE, false);
                     return !(*app.registry().find<about::AboutFeature>()).about.open;
                   }});
  steps.push_back({"keyboard window", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) shown_frames = 0;
                     if (!app.state().keyboard_window_open) {
                       if (wait % 20 == 2) ui::testing::press_key(host, SDL_SCANCODE_F1, true);
                       if (wait % 20 == 4) ui::testing::press_key(host, SDL_SCANCODE_F1, false);
                       return false;
                     }
                     ++shown_frames;
                     if (shown_frames == 20) shot(host, "keyboard-en");
                     return shown_frames > 24;
                   }});
  steps.push_back({"keyboard closed", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait % 20 == 2) ui::testing::press_key(host, SDL_SCANCODE_ESCAPE, true);
                     if (wait % 20 == 4) ui::testing::press_key(host, SDL_SCANCODE_ESCAPE, false);
                     return !app.state().keyboard_window_open;
                   }});

  // ---- Unsupported Format: OPEN FILE on a file that is not a PST ----
  steps.push_back({"unsupported opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if ((*app.registry().find<about::AboutFeature>()).support.unsupported && child(host)) return wait > 10;
                     if (wait == 1) {
                       asked_before = dialogs->asked().size();
                       dialogs->push_answer(not_pst);                   // OPEN FILE
                       dialogs->push_answer(not_pst);                   // the sample onto the evidence: refused
                       dialogs->push_answer(env.dir() / "sample.bin");  // the 1 MB sample
                     }
                     if (wait % 60 == 2 && dialogs->asked().size() == asked_before) ui::testing::press_ctrl_o(host, true);
                     if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
                     return false;
                   }});
  steps.push_back({"unsupported shown", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 10) {
                       shot(host, "unsupported-en", "unsupported_format_modal");
                       // The report names what the file is; a text file starts no recovery.
                       const auto& m = *(*app.registry().find<about::AboutFeature>()).support.unsupported;
                       EXPECT_EQ(m.report.diagnosis, "This is an mbox file, not a PST.");
                       // Detected as the same, never "unrecognized" beside it.
                       EXPECT_EQ(m.report.detected_as, std::optional<std::string>("mbox (text that begins \"From \")"));
                       EXPECT_EQ(ui::testing::child_titled(host, uicore::translate("Halvoren · Data Recovery")),
                                 nullptr);
                     }
                     return wait > 14;
                   }});
  steps.push_back({"sample refused on the evidence", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& m = *(*app.registry().find<about::AboutFeature>()).support.unsupported;
                     if (m.sample_result) return true;
                     if (!about::view::spot("save_sample")) wheel_in(child(host), 360, 300, wait);
                     else if (!m.save_rx) click(child(host), "save_sample", wait);
                     return false;
                   }});
  steps.push_back({"sample saved", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& m = *(*app.registry().find<about::AboutFeature>()).support.unsupported;
                     if (m.sample_result && m.sample_result->saved) return true;
                     if (!about::view::spot("save_sample")) wheel_in(child(host), 360, 300, wait);
                     else if (!m.save_rx && wait > 10) click(child(host), "save_sample", wait);
                     return false;
                   }});
  steps.push_back({"sample sent", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& m = *(*app.registry().find<about::AboutFeature>()).support.unsupported;
                     if (m.send_result == about::SendResult::Sent) return true;
                     if (m.confirm) {
                       if (sample_body_shown.empty()) {
                         sample_body_shown = m.confirm->body;
                         shot(host, "unsupported-confirm-en", "unsupported_format_modal");
                       }
                       if (!about::view::spot("unsupported_send")) wheel_in(child(host), 360, 300, wait);
                       else if (wait > 8) click(child(host), "unsupported_send", wait);
                     } else if (!m.sending) {
                       if (!about::view::spot("submit_unsupported")) wheel_in(child(host), 360, 300, wait);
                       else click(child(host), "submit_unsupported", wait);
                     }
                     return false;
                   }});
  steps.push_back({"unsupported result shown", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (wait == 6) shot(host, "unsupported-sent-en", "unsupported_format_modal");
                     return wait > 10;
                   }});

  // ---- Japanese ----
  steps.push_back({"unsupported closed by escape", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait % 20 == 2) ui::testing::press_key(host, SDL_SCANCODE_ESCAPE, true);
                     if (wait % 20 == 4) ui::testing::press_key(host, SDL_SCANCODE_ESCAPE, false);
                     return !(*app.registry().find<about::AboutFeature>()).support.unsupported && !child(host);
                   }});
  // ---- Diagnostics (opened the way the message diagnostics window opens it) ----
  steps.push_back({"diagnostic sent", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& slot = (*app.registry().find<about::AboutFeature>()).support.diagnostics;
                     if (wait == 1)
                       about::open_diagnostics_modal((*app.registry().find<about::AboutFeature>()), 2097188, "body: none of 0x1000, 0x1013, 0x1009 read",
                                                     std::string("e1xydGYxfQ=="));
                     if (!slot || !child(host)) return false;
                     auto& m = *slot;
                     if (m.send_result == about::SendResult::Sent) return true;
                     if (!m.include_raw_body) {
                       click(child(host), "include_raw_body", wait);
                       return false;
                     }
                     if (m.confirm) {
                       if (diagnostic_body_shown.empty()) {
                         diagnostic_body_shown = m.confirm->body;
                         shot(host, "diagnostics-confirm-en", "diagnostics_modal");
                       }
                       if (!about::view::spot("diagnostic_send")) wheel_in(child(host), 360, 300, wait);
                       else if (wait > 8) click(child(host), "diagnostic_send", wait);
                     } else if (!m.sending) {
                       click(child(host), "submit_diagnostic", wait);
                     }
                     return false;
                   }});
  steps.push_back({"diagnostics closed", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 4) shot(host, "diagnostics-sent-en", "diagnostics_modal");
                     if (wait > 8 && child(host)) click(child(host), "modal_close_button", wait);
                     return !(*app.registry().find<about::AboutFeature>()).support.diagnostics && !child(host);
                   }});
  steps.push_back({"about reopened", open_about});
  steps.push_back({"japanese chosen in the language section", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (uicore::current_ui_language() == 8) return true;
                     // Back to the top of the window, then down the chips until 日本語 is chosen.
                     if (!about::view::spot("forensic_notes")) {
                       wheel_in(host.main_window(), 700, 400, wait, 5);
                       return false;
                     }
                     const auto at = about::view::spot("language_section");
                     if (!at) return false;
                     const int cell = (wait / 12) % 60;
                     const int x = static_cast<int>(at->x) + 30 + (cell % 12) * 40;
                     const int y = static_cast<int>(at->y) + 40 + (cell / 12) * 14;
                     if (wait % 12 == 2) ui::testing::mouse_button(host.main_window(), x, y, true);
                     if (wait % 12 == 5) ui::testing::mouse_button(host.main_window(), x, y, false);
                     return false;
                   }});
  steps.push_back({"japanese", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) {
                       (*app.registry().find<about::AboutFeature>()).forensic_features_open = true;
                       app.state().keyboard_window_open = true;
                     }
                     if (wait == 40) shot(host, "windows-ja");
                     if (wait == 44) app.state().keyboard_window_open = false;
                     if (wait == 60) shot(host, "forensic-ja");
                     if (wait == 64) (*app.registry().find<about::AboutFeature>()).forensic_features_open = false;
                     if (wait == 80) shot(host, "window-ja");
                     return wait > 84;
                   }});
  steps.push_back({"unsupported in japanese", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) {
                       (*app.registry().find<about::AboutFeature>()).about.open = false;
                       asked_before = dialogs->asked().size();
                       dialogs->push_answer(not_pst);
                     }
                     if ((*app.registry().find<about::AboutFeature>()).support.unsupported && wait % 10 == 0)
                       ui::testing::close_window(
                           ui::testing::child_titled(host, uicore::translate("Halvoren · Data Recovery")));
                     if ((*app.registry().find<about::AboutFeature>()).support.unsupported && child(host)) {
                       ++shown_frames;
                       if (shown_frames == 12) shot(host, "unsupported-ja", "unsupported_format_modal");
                       return shown_frames > 16;
                     }
                     shown_frames = 0;
                     if (wait % 60 == 2 && dialogs->asked().size() == asked_before) ui::testing::press_ctrl_o(host, true);
                     if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
                     return false;
                   }});

  std::size_t at = 0;
  int wait = 0;
  auto step_start = std::chrono::steady_clock::now();
  std::vector<std::string> done;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    if (at >= steps.size()) return false;
    if (owned) app.set_file_dialogs(std::move(owned));
    ++wait;
    if (steps[at].second(host, app, wait)) {
      done.push_back(steps[at].first);
      ++at;
      wait = 0;
      step_start = std::chrono::steady_clock::now();
    } else if (wait % 1000 == 999) {
      // What the window showed while a step waited (kept for the record).
      shot(host, "waiting-" + std::to_string(at) + "-" + std::to_string(wait));
    } else if (wait > 3000 && std::chrono::steady_clock::now() - step_start > std::chrono::minutes(1)) {
      // Stuck (a loaded machine may take longer while frames keep coming):
      // the missing steps are reported below.
      return false;
    }
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  platform::set_detached_launcher({});
  // The language chosen in the About window is saved with the window state.
  ASSERT_TRUE(shell::app_ron_path());
  EXPECT_NE(read_text(*shell::app_ron_path()).find("ui_language:ja\n"), std::string::npos) << read_text(*shell::app_ron_path());
  uicore::set_current_ui_language(0);
  std::vector<std::string> expected;
  for (auto& s : steps) expected.push_back(s.first);
  EXPECT_EQ(done, expected);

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
