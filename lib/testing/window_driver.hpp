#pragma once
// One window test as the steps an examiner takes. The program runs its own
// frame loop; the test's steps run beside it, one frame at a time: while a
// step runs the program waits after its frame, and while the program draws
// the steps wait. So a step reads what the last frame drew and the
// program's state as they are, and its keys and clicks arrive as the
// examiner's would, before the next frame. Input, screenshots and anything
// that touches the display run on the program's own thread.
//
//   halvoren::testing::WindowDriver d;
//   d.run([&] {
//     d.open_file(ost);                              // Ctrl+O, the dialog answers
//     d.wait_store_open();                           // the store open and indexed
//     d.click(d.main_window(), uicore::translate("CALENDAR"));
//     d.wait_until("the calendar read", [&] { return !state.reader; });
//     EXPECT_TRUE(d.drawn("count_line"));
//     d.screenshot("calendar-month", "calendar");
//   });
//
// A step that cannot go on (a wait that ran out, `stop`) adds a failure and
// ends the steps; the program then closes. Header only: it is compiled into
// the window-test programs, which link the program's library.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/ui/tests/layout_faults.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/feature_links/store_reading.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::testing {

// Whether a job named `name` runs on `board`, and how far it is by the
// progress it has put on the board's list (none: not published yet). Safe
// from any thread, so a test's job hold may ask it from the job's own.
inline bool job_on_board(const shell::JobBoard* board, std::string_view name) {
  if (!board) return false;
  for (const auto& j : board->running())
    if (j.name == name) return true;
  return false;
}
inline std::optional<double> job_progress(const shell::JobBoard* board, std::string_view name) {
  if (!board) return std::nullopt;
  for (const auto& j : board->running())
    if (j.name == name) return j.progress_fraction;
  return std::nullopt;
}

// Whether the run's custody log holds the begin line `begin` of a job that
// has not ended. Safe from any thread.
inline bool custody_job_open(std::string_view begin) {
  const auto open = custody::run_custody().sink().open_jobs();
  return std::find(open.begin(), open.end(), begin) != open.end();
}

class WindowDriver {
 public:
  WindowDriver() { ui::set_item_record(&recorded_); }
  ~WindowDriver() { ui::set_item_record(nullptr); }
  WindowDriver(const WindowDriver&) = delete;
  WindowDriver& operator=(const WindowDriver&) = delete;

  // The program's file dialogs: each open or save it asks for takes the
  // next answer pushed here. They end with the program: use them before
  // and during run().
  platform::FakeFileDialogs& dialogs() { return *dialogs_; }
  // The program's hooks (a message box double, test registrations);
  // after_frame is the driver's.
  main::ProgramHooks& hooks() { return hooks_; }
  // Where screenshots go.
  std::filesystem::path shots_dir = artifacts_dir();
  // The milliseconds the program sleeps after each frame.
  int frame_sleep_ms = 2;
  // Run on the program's thread after every frame, before the steps go on
  // (a test notes there what changes between frames).
  std::function<void()> each_frame;
  // When named, a step that stops with a failure saves the main window as
  // this screenshot first.
  std::string stuck_shot;

  // Runs the program with `steps` beside it; the program closes when the
  // steps end (or after `frame_limit` frames, a failure: a net for steps
  // that never end; each wait has its own, shorter limit, and a wait bounded
  // by time lets a loaded machine draw many frames). The program's exit
  // code. One run a driver: a test that starts the program again makes a
  // new one.
  int run(const std::function<void()>& steps, int frame_limit = 300000) {
    std::thread script([&] {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return turn_ == Turn::Steps || ended_; });
        if (ended_) return;
      }
      try {
        steps();
      } catch (const Stopped&) {
      } catch (const ProgramEnded&) {
        ADD_FAILURE() << "the program closed before the steps ended";
      } catch (const std::exception& e) {
        ADD_FAILURE() << "a step threw: " << e.what();
      }
      std::lock_guard lk(mu_);
      steps_done_ = true;
      turn_ = Turn::Program;
      cv_.notify_all();
    });
    main::ProgramHooks hooks = hooks_;
    hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
      if (!idle_) {
        host.pacer().request_repaint();
        std::this_thread::sleep_for(std::chrono::milliseconds(frame_sleep_ms));
      }
      host_ = &host;
      app_ = &app;
      if (owned_dialogs_) app.set_file_dialogs(std::move(owned_dialogs_));
      items_.swap(recorded_);
      recorded_.clear();
      ++frames_;
      if (each_frame) each_frame();
      if (frame > frame_limit && !steps_done_) {
        ADD_FAILURE() << "the steps did not end within " << frame_limit << " frames";
        return false;
      }
      std::unique_lock lk(mu_);
      if (steps_done_) return false;
      turn_ = Turn::Steps;
      cv_.notify_all();
      for (;;) {
        cv_.wait(lk, [&] { return turn_ == Turn::Program || main_job_; });
        if (!main_job_) break;
        auto job = std::move(main_job_);
        main_job_ = nullptr;
        lk.unlock();
        job();
        lk.lock();
        job_done_ = true;
        cv_.notify_all();
      }
      return !steps_done_;
    };
    const int code = main::program_main(hooks);
    {
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    }
    script.join();
    host_ = nullptr;
    app_ = nullptr;
    return code;
  }

  // ---- the program, while the steps run ----
  ui::GuiHost& host() const { return *host_; }
  main::HalvorenApp& app() const { return *app_; }
  SDL_Window* main_window() const { return host_->main_window(); }
  // The first child window whose title contains `part`, or none.
  SDL_Window* window_titled(std::string_view part) const {
    for (SDL_Window* w : host_->child_windows())
      if (std::string_view(SDL_GetWindowTitle(w)).find(part) != std::string_view::npos) return w;
    return nullptr;
  }
  // The close button of child window `w`'s title bar clicked (the display
  // server's close request), then frames until it is gone (within `limit`
  // frames, else a failure that ends the steps).
  void close_window(SDL_Window* w, int limit = 600) {
    on_program_thread([&] { ui::testing::close_window(w); });
    wait_until("a window did not close", [&] {
      for (SDL_Window* c : host_->child_windows())
        if (c == w) return false;
      return true;
    }, limit);
  }
  // Frames drawn since the program started.
  int frames_drawn() const { return frames_; }

  // ---- time ----

  // One frame drawn (what it recorded is then items()).
  void frame() {
    std::unique_lock lk(mu_);
    turn_ = Turn::Program;
    cv_.notify_all();
    cv_.wait(lk, [&] { return turn_ == Turn::Steps || ended_; });
    if (ended_) throw ProgramEnded{};
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  // Frames until `done` holds (checked before each); false after `limit`
  // frames.
  bool wait_for(const std::function<bool()>& done, int limit = 6000) {
    for (int i = 0; i < limit; ++i) {
      if (done()) return true;
      frame();
    }
    return done();
  }
  // The same; running out is a failure, `what` says what did not happen,
  // and the steps end.
  void wait_until(std::string_view what, const std::function<bool()>& done, int limit = 6000) {
    if (!wait_for(done, limit)) stop(what);
  }
  // Frames until `done` holds, for a long job (a report, a scan): at most
  // `at_most` of time, however many frames that is.
  void wait_until(std::string_view what, const std::function<bool()>& done, std::chrono::seconds at_most) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
      if (std::chrono::steady_clock::now() - start > at_most) stop(what);
      frame();
    }
  }
  // The program left to itself: no repaint is asked after its frames, so
  // it draws only the frames it owes (input settling, its own requests),
  // until it would sleep waiting for input (no frame owed, no repaint due,
  // no event waiting). Then it is woken for one frame, as the examiner's
  // next input would, and the steps go on with repaints asked again.
  // `each` runs after every frame drawn in between (the last one too).
  // False, and repaints asked again, when it still draws after `limit`
  // frames; `idle_busy` then says what kept it drawing in the last one.
  bool idle(const std::function<void()>& each = {}, int limit = 600) {
    idle_ = true;
    bool asleep = false;
    for (int i = 0; i < limit && !asleep; ++i) {
      frame();
      if (each) each();
      on_program_thread([&] {
        const auto due = host().pacer().next_deadline();
        idle_busy = host().frames_pending()                              ? "a frame owed"
                    : due && *due <= host().pacer().now()                ? "a repaint due"
                    : SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT) ? "an event waiting"
                                                                         : "";
        asleep = idle_busy.empty();
      });
    }
    idle_ = false;
    on_program_thread([] { ui::GuiHost::wake(); });
    frame();
    return asleep;
  }
  std::string idle_busy;
  // A failure; the steps go on.
  void fail(std::string_view why) { ADD_FAILURE() << why; }
  // A failure, and the steps end.
  [[noreturn]] void stop(std::string_view why) {
    ADD_FAILURE() << why;
    if (!stuck_shot.empty()) screenshot(stuck_shot);
    throw Stopped{};
  }
  // The steps end here, without a failure.
  [[noreturn]] void finish() { throw Stopped{}; }

  // `job` run on the program's thread, between this frame and the next (for
  // anything that touches the display or the renderer).
  void on_program_thread(std::function<void()> job) {
    std::unique_lock lk(mu_);
    main_job_ = std::move(job);
    job_done_ = false;
    cv_.notify_all();
    cv_.wait(lk, [&] { return job_done_; });
  }

  // ---- what the last frame drew ----
  const std::vector<ui::RecordedItem>& items() const { return items_; }
  // The control recorded under `id`, or none. An id that begins with "##"
  // names a control by that stable part alone (the label before it may be
  // translated or shortened).
  const ui::RecordedItem* item(std::string_view id) const {
    for (const auto& i : items_)
      if (i.id == id || (id.starts_with("##") && i.id.ends_with(id))) return &i;
    return nullptr;
  }
  // The first control whose id begins with `prefix` (in the window whose
  // name contains `window`, when given).
  const ui::RecordedItem* item_starting(std::string_view prefix, std::string_view window = {}) const {
    for (const auto& i : items_)
      if (i.id.starts_with(prefix) && (window.empty() || i.window.find(window) != std::string::npos)) return &i;
    return nullptr;
  }
  // The control recorded under `id` in the window whose name contains
  // `window` ("##child_root": a child window's, not the main window's), or
  // none.
  const ui::RecordedItem* item_in(std::string_view id, std::string_view window) const {
    for (const auto& i : items_)
      if (i.id == id && i.window.find(window) != std::string::npos) return &i;
    return nullptr;
  }
  bool drawn(std::string_view id) const { return item(id) != nullptr; }
  // The centre of the control recorded under `id`.
  std::optional<ImVec2> spot(std::string_view id) const {
    if (const auto* i = item(id)) return centre(*i);
    return std::nullopt;
  }
  static ImVec2 centre(const ui::RecordedItem& i) { return ImVec2((i.min.x + i.max.x) / 2, (i.min.y + i.max.y) / 2); }
  // The text of a drawn label recorded as "`name`:text", or none.
  std::optional<std::string> label(std::string_view name) const {
    const std::string prefix = std::string(name) + ":";
    if (const auto* i = item_starting(prefix)) return i->id.substr(prefix.size());
    return std::nullopt;
  }
  // The ids of the controls whose id begins with `prefix`, in drawing order.
  std::vector<std::string> ids_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& i : items_)
      if (i.id.starts_with(prefix)) out.push_back(i.id);
    return out;
  }

  // ---- the examiner's input ----

  // `sc` pressed in window `w` (the main window when none is named): down,
  // two frames, up, one frame.
  void key(SDL_Scancode sc, SDL_Window* w = nullptr) { chord(KMOD_NONE, sc, w); }
  // The same with modifiers held (KMOD_LCTRL | KMOD_LSHIFT ...).
  void chord(Uint16 mods, SDL_Scancode sc, SDL_Window* w = nullptr) {
    on_program_thread([&] { ui::testing::chord_in(w ? w : main_window(), mods, sc, true); });
    frames(2);
    on_program_thread([&] { ui::testing::chord_in(w ? w : main_window(), mods, sc, false); });
    frame();
  }
  // The chord pressed in the main window (again every `period` frames)
  // until `done` holds; `what` names what did not happen.
  void chord_until(Uint16 mods, SDL_Scancode sc, std::string_view what, const std::function<bool()>& done,
                   int limit = 600, int period = 60) {
    for (int waited = 0; !done(); waited += period) {
      if (waited > limit) stop(what);
      chord(mods, sc);
      wait_for(done, period - 3);
    }
  }
  // Keys pressed one after another in the main window, `gap` frames after
  // each.
  void keys(std::initializer_list<SDL_Scancode> scs, int gap = 3) {
    for (SDL_Scancode sc : scs) {
      key(sc);
      frames(gap);
    }
  }
  // `sc` pressed in the main window, again every `period` frames (as an
  // examiner presses again when nothing happened), until `done`; `what`
  // names what did not happen.
  void key_until(SDL_Scancode sc, std::string_view what, const std::function<bool()>& done, int limit = 600,
                 int period = 10) {
    for (int waited = 0; !done();) {
      if (waited > limit) stop(what);
      key(sc);
      waited += 3;
      for (int i = 3; i < period && !done(); ++i, ++waited) frame();
    }
  }
  // A key going down or up alone.
  void key_edge(SDL_Scancode sc, bool down, Uint16 mods = KMOD_NONE, SDL_Window* w = nullptr) {
    on_program_thread([&] { ui::testing::key_in(w ? w : main_window(), sc, down, mods); });
  }
  // Text typed into the focused field of `w` (the main window when none).
  void type(const std::string& text, SDL_Window* w = nullptr) {
    on_program_thread([&] { ui::testing::text_in(w ? w : main_window(), text.c_str()); });
    frame();
  }
  // A press at (x, y) of `w`, two frames, the release, one frame; with
  // `ctrl`, Ctrl goes down before the press and up after the release.
  void click_at(SDL_Window* w, int x, int y, Uint8 button = SDL_BUTTON_LEFT, bool ctrl = false) {
    on_program_thread([&] {
      if (ctrl) ui::testing::key_in(w, SDL_SCANCODE_LCTRL, true, KMOD_LCTRL);
      ui::testing::mouse_button(w, x, y, true, button);
    });
    frames(2);
    on_program_thread([&] { ui::testing::mouse_button(w, x, y, false, button); });
    frame();
    if (ctrl) {
      on_program_thread([&] { ui::testing::key_in(w, SDL_SCANCODE_LCTRL, false, KMOD_NONE); });
      frame();
    }
  }
  // The second press of a double click at (x, y) of `w`, as the system
  // counts it: the pointer moved there, two frames, the press, two frames,
  // the release, one frame.
  void double_click_at(SDL_Window* w, int x, int y) {
    move_to(w, x, y);
    frames(2);
    on_program_thread([&] { ui::testing::mouse_button(w, x, y, true, SDL_BUTTON_LEFT, 2); });
    frames(2);
    on_program_thread([&] { ui::testing::mouse_button(w, x, y, false, SDL_BUTTON_LEFT, 2); });
    frame();
  }
  // A click whose press and release both arrive before the next frame, at
  // a recorded spot of `w` (a quick tap, or a slow frame); no frame drawn.
  void click_in_one_frame(SDL_Window* w, ImVec2 at) {
    const float z = zoom();
    on_program_thread([&] {
      ui::testing::click_in_one_frame(w, static_cast<int>(std::lround(at.x * z)), static_cast<int>(std::lround(at.y * z)));
    });
  }
  // The pointer moved to (x, y) of `w` (the window has seen it arrive).
  void move_to(SDL_Window* w, int x, int y) {
    on_program_thread([&] { ui::testing::mouse_move(w, x, y); });
  }
  // A press or a release alone at (x, y) of `w`.
  void button_edge(SDL_Window* w, int x, int y, bool down, Uint8 button = SDL_BUTTON_LEFT) {
    on_program_thread([&] { ui::testing::mouse_button(w, x, y, down, button); });
  }
  // The wheel turned `dy` notches with the pointer at (x, y) of `w`.
  void wheel(SDL_Window* w, int x, int y, int dy) {
    on_program_thread([&] { ui::testing::mouse_wheel(w, x, y, dy); });
    frame();
  }
  // A click on the control drawn under `id` in window `w`, once it is
  // drawn (within `limit` frames, else a failure that ends the steps).
  void click(SDL_Window* w, std::string_view id, int limit = 600) {
    const std::string name(id);
    wait_until("\"" + name + "\" was not drawn", [&] { return w && drawn(name); }, limit);
    click_spot(w, *spot(name));
  }
  // A click at a recorded spot of `w`: spots are in points, the pointer
  // moves in pixels (the zoom's factor apart).
  void click_spot(SDL_Window* w, ImVec2 at, bool ctrl = false) {
    const float z = zoom();
    click_at(w, static_cast<int>(std::lround(at.x * z)), static_cast<int>(std::lround(at.y * z)), SDL_BUTTON_LEFT, ctrl);
  }
  // One click at the spot `where` gives in the window `window` gives, once
  // both are there (a child window found by its title, a spot its feature
  // noted in the last frame) and the spot stayed put from one frame to the
  // next (a popup is first laid out at a default place), within `limit`
  // frames, else a failure that ends the steps; `what` names the spot.
  void click_when_drawn(const std::function<SDL_Window*()>& window, const std::function<std::optional<ImVec2>()>& where,
                        std::string_view what, int limit = 600) {
    SDL_Window* w = nullptr;
    std::optional<ImVec2> at, before;
    wait_until(std::string(what) + " was not drawn", [&] {
      before = at;
      at = (w = window()) ? where() : std::nullopt;
      return at && before && at->x == before->x && at->y == before->y;
    }, limit);
    click_spot(w, *at);
  }
  // A double click at a recorded spot of `w`: a click, then the second
  // press and release, which the system counts as the second click.
  void double_click_spot(SDL_Window* w, ImVec2 at) {
    const float z = zoom();
    const int x = static_cast<int>(std::lround(at.x * z)), y = static_cast<int>(std::lround(at.y * z));
    click_at(w, x, y);
    on_program_thread([&] { ui::testing::mouse_button(w, x, y, true, SDL_BUTTON_LEFT, 2); });
    frames(2);
    on_program_thread([&] { ui::testing::mouse_button(w, x, y, false, SDL_BUTTON_LEFT, 2); });
    frame();
  }
  // The interface zoom (1 at 100 %).
  float zoom() const { return app_ ? app_->state().zoom_factor : 1.0f; }
  // Clicks on `id` (one every `period` frames, as an examiner clicks again
  // when nothing happened) until `done`; `what` names what did not happen.
  void click_until(SDL_Window* w, std::string_view id, std::string_view what, const std::function<bool()>& done,
                   int limit = 600, int period = 20) {
    const std::string name(id);
    click_spot_until(w, [&] { return spot(name); }, what, done, limit, period);
  }
  // The same at the spot `where` gives (none: not drawn yet).
  void click_spot_until(SDL_Window* w, const std::function<std::optional<ImVec2>()>& where, std::string_view what,
                        const std::function<bool()>& done, int limit = 600, int period = 20) {
    for (int waited = 0; !done();) {
      if (waited > limit) stop(what);
      const auto c = w ? where() : std::nullopt;
      if (c) {
        click_spot(w, *c);
        waited += 3;
        for (int i = 3; i < period && !done(); ++i, ++waited) frame();
      } else {
        frame();
        ++waited;
      }
    }
  }

  // A menu of the main window opened (a click on `menu`) and its entry
  // `entry` clicked, again until `done` holds.
  void choose_from_menu(std::string_view menu, std::string_view entry, std::string_view what,
                        const std::function<bool()>& done, int limit = 600) {
    const std::string m(menu), e(entry);
    click_spot_until(main_window(), [&] {
      if (auto at = spot(e)) return at;
      return spot(m);
    }, what, done, limit, 40);
  }

  // The rail's entry `entry` ("about", "marked" ...) clicked, again every
  // `period` frames while nothing happened, until `done` holds; an entry
  // below the fold of the rail's scrolled region is brought up first by the
  // wheel over the rail.
  void click_rail_until(std::string_view entry, std::string_view what, const std::function<bool()>& done,
                        int limit = 3000, int period = 10) {
    const std::string e(entry);
    int waited = 0;
    click_spot_until(main_window(), [&]() -> std::optional<ImVec2> {
      const auto at = app().rail_spot(e);
      if (!at) return std::nullopt;
      int w = 0, h = 0;
      SDL_GetWindowSize(main_window(), &w, &h);
      const float z = zoom();
      if (at->second * z <= h - 24 - 40 - 30) return ImVec2(at->first, at->second);
      if (++waited % 4 == 1) wheel(main_window(), static_cast<int>(at->first * z), h / 2, -3);
      return std::nullopt;
    }, what, done, limit, period);
  }

  // ---- evidence ----

  // `p` opened as an examiner does: OPEN FILE (Ctrl+O), the dialog answers
  // `p`; returns once the program asked the dialog.
  void open_file(const std::filesystem::path& p, int limit = 600) { open(p, false, limit); }
  // A folder of messages: OPEN FOLDER (Ctrl+Shift+O).
  void open_folder(const std::filesystem::path& p, int limit = 600) { open(p, true, limit); }
  // The control `id` of window `w` clicked (again while nothing happened)
  // until the program asks its file dialog, which answers `p`: a save, an
  // output folder, a file to load.
  void click_answering(SDL_Window* w, std::string_view id, const std::filesystem::path& p, int limit = 1500) {
    const std::size_t asked = dialogs_->asked().size();
    dialogs_->push_answer(p);
    click_until(w, id, "\"" + std::string(id) + "\" did not ask for " + p.filename().string(),
                [&] { return dialogs_->asked().size() > asked; }, limit);
  }
  // The store opened (and its index read); after open_file, the store that
  // open began (a newer evidence generation), not the one open before it,
  // which may still be shown for a few frames (the same file opened again).
  void wait_store_open(int limit = 6000) {
    wait_until("the store did not open", [&] {
      const auto& c = app().context();
      const auto& s = c.store();
      return (!generation_before_open_ || c.generation() > *generation_before_open_) &&
             s.state == browser::PstOpenState::StoreOpen && !s.index_rx;
    }, limit);
  }
  // `p` opened with Ctrl+O until it is the store shown and its evidence
  // hash is known (its custody log can bind).
  void open_store_hashed(const std::filesystem::path& p, int limit = 6000) {
    open_file(p);
    wait_until(p.filename().string() + " did not open", [&] {
      const auto& c = app().context();
      const auto& s = c.store();
      return c.path() == p && s.state == browser::PstOpenState::StoreOpen && s.source_sha256;
    }, limit);
  }
  // A folder of messages (or an OLM archive) read: `choice` ("Recursive
  // (all subfolders)" unless named) clicked in its "Scan how?" window while
  // that is asked.
  void wait_loose_read(int limit = 6000, std::string_view choice_text = "Recursive (all subfolders)") {
    const std::string recursive(uicore::translate(choice_text));
    const std::string title(uicore::translate("Halvoren · Scan Folder"));
    int waited = 0;
    wait_until("the messages were not read", [&] {
      loose::LooseSession& ls = app().context().loose();
      SDL_Window* w = window_titled(title);
      const ui::RecordedItem* choice = item(recursive);
      ++waited;
      if (ls.pending_email_folder && w && choice) {
        const ImVec2 c = centre(*choice);
        const int x = static_cast<int>(std::lround(c.x * zoom())), y = static_cast<int>(std::lround(c.y * zoom()));
        if (waited % 40 == 1) button_edge(w, x, y, true);
        if (waited % 40 == 3) button_edge(w, x, y, false);
      }
      return !ls.pending_email_folder && ls.folder && ls.folder->done;
    }, limit);
  }

  // The store's panes: what they show and the spots of their rows in the
  // last frame.
  feature_links::StoreReading& store_reading() const {
    return *app().registry().find<feature_links::StorePanes>()->reading;
  }
  // The folder named `name` clicked in the folder pane until it is the one
  // shown and its rows are read.
  void pick_folder(const std::string& name, int limit = 6000) {
    browser::OpenEvidence& ev = app().context().store();
    click_spot_until(main_window(), [&]() -> std::optional<ImVec2> {
      for (const auto& s : store_reading().folder_spots)
        if (s.index < ev.folders.size() && ev.folders[s.index].name == name) return ImVec2(s.x, s.y);
      return std::nullopt;
    }, "the folder " + name + " was not opened", [&] {
      return ev.view.selected_folder && ev.folders[*ev.view.selected_folder].name == name && !ev.view.loading;
    }, limit, 40);
  }
  // The folder pane's recovered-items entry ("RECOVER DELETED ITEMS")
  // clicked until `done`; `what` names what did not happen.
  void click_recovered_entry_until(std::string_view what, const std::function<bool()>& done, int limit = 3000) {
    click_spot_until(main_window(), [&]() -> std::optional<ImVec2> {
      const auto& e = store_reading().recovered_entry;
      if (e.x == 0 && e.y == 0) return std::nullopt;
      return ImVec2(e.x, e.y);
    }, what, done, limit, 40);
  }
  // The folder named `name` right-clicked in the folder pane (again every
  // 40 frames) until the menu it opens shows the entry `entry` (a recorded
  // id).
  void open_folder_menu(const std::string& name, std::string_view entry, int limit = 6000) {
    const browser::OpenEvidence& ev = app().context().store();
    const std::string e(entry);
    for (int waited = 0; !drawn(e);) {
      if (waited > limit) stop("the menu of the folder " + name + " did not show \"" + e + "\"");
      std::optional<ImVec2> row;
      for (const auto& s : store_reading().folder_spots)
        if (s.index < ev.folders.size() && ev.folders[s.index].name == name) row = ImVec2(s.x, s.y);
      if (!row) {
        frame();
        ++waited;
        continue;
      }
      const float z = zoom();
      click_at(main_window(), static_cast<int>(std::lround(row->x * z)), static_cast<int>(std::lround(row->y * z)),
               SDL_BUTTON_RIGHT);
      waited += 3;
      for (int i = 3; i < 40 && !drawn(e); ++i, ++waited) frame();
    }
  }
  // That menu opened and its entry `entry` clicked, again until `done`
  // holds; `what` names what did not happen.
  void choose_from_folder_menu(const std::string& name, std::string_view entry, std::string_view what,
                               const std::function<bool()>& done, int tries = 30) {
    for (int n = 0; !done(); ++n) {
      if (n == tries) stop(what);
      open_folder_menu(name, entry);
      click(main_window(), entry);
      wait_for(done, 20);
    }
  }
  // The message with this subject clicked in the message list until the
  // reading pane shows it; a row below or above the drawn part is brought
  // up by the wheel over the list.
  void open_message(const std::string& subject, int limit = 6000) {
    int waited = 0;
    click_spot_until(main_window(), [&] { return message_row_spot(subject, ++waited); },
                     "the message \"" + subject + "\" was not shown", [&] {
      const feature_links::StoreReading& rd = store_reading();
      return rd.viewer.message() && rd.viewer.message()->subject == subject && !rd.load;
    }, limit, 40);
  }
  // Where the list's row of the message with this subject was drawn in the
  // last frame, or none; while it lies below or above the drawn part, the
  // wheel over the list turns three notches towards it every tenth call
  // (`calls` counts them).
  std::optional<ImVec2> message_row_spot(const std::string& subject, int calls) {
    const auto& rows = app().context().store().view.message_rows;
    const auto& spots = store_reading().message_spots;
    std::optional<std::size_t> row;
    for (std::size_t i = 0; i < rows.size() && !row; ++i)
      if (rows[i].subject == subject) row = i;
    if (!row) return std::nullopt;
    for (const auto& s : spots)
      if (s.index == *row) return ImVec2(s.x, s.y);
    if (!spots.empty() && calls % 10 == 3)
      wheel(main_window(), static_cast<int>(std::lround(spots.back().x * zoom())),
            static_cast<int>(std::lround(spots.back().y * zoom())), spots.back().index < *row ? -3 : 3);
    return std::nullopt;
  }

  // The store `pst` opened (Ctrl+O), its folder `folder` picked and the
  // message with this subject opened.
  void open_store_message(const std::filesystem::path& pst, const std::string& folder, const std::string& subject) {
    open_file(pst);
    wait_store_open();
    pick_folder(folder);
    open_message(subject);
  }

  // A control of the main window's scrolling pane clicked until `done`:
  // while it lies in the lowest 60 points of the window, the wheel turns
  // three notches (every sixth frame, the pointer 120 points above the
  // window's bottom, or at `wheel_at` of its height when given).
  void click_scrolled_until(std::string_view id, std::string_view what, const std::function<bool()>& done,
                            int limit = 1200, float wheel_at = 0) {
    const std::string name(id);
    int waited = 0;
    click_spot_until(main_window(), [&]() -> std::optional<ImVec2> {
      const auto at = spot(name);
      if (!at) return std::nullopt;
      int w = 0, h = 0;
      SDL_GetWindowSize(main_window(), &w, &h);
      if (at->y <= h - 60) return at;
      if (++waited % 6 == 0) wheel(main_window(), static_cast<int>(at->x), wheel_at > 0 ? static_cast<int>(h * wheel_at) : h - 120, -3);
      return std::nullopt;
    }, what, done, limit, 40);
  }

  // A control of window `w`'s scrolled pane brought into view: while it
  // lies outside its window's visible rectangle, the wheel over that
  // rectangle's centre turns two notches toward it (every tenth frame).
  void scroll_into_view(SDL_Window* w, std::string_view id, int limit = 600) {
    const std::string name(id);
    for (int waited = 0;; ++waited) {
      const ui::RecordedItem* i = item(name);
      if (i && i->inside()) return;
      if (waited > limit) stop("\"" + name + "\" was not brought into view");
      if (i && waited % 10 == 0) turn_toward(w, *i);
      else frame();
    }
  }
  // That control clicked until `done` (brought into view first while it is
  // not).
  void click_in_view_until(SDL_Window* w, std::string_view id, std::string_view what, const std::function<bool()>& done,
                           int limit = 600) {
    const std::string name(id);
    int waited = 0;
    click_spot_until(w, [&]() -> std::optional<ImVec2> {
      const ui::RecordedItem* i = item(name);
      if (!i) return std::nullopt;
      if (i->inside()) return centre(*i);
      if (++waited % 10 == 1) turn_toward(w, *i);
      return std::nullopt;
    }, what, done, limit, 20);
  }

  // A control of a scrolling pane of the main window (a row at the foot of
  // a tree) clicked until `done`: while its middle lies below the pane's
  // visible part, the wheel turns five notches over the pane's middle
  // (every eighth frame).
  void click_into_view_until(std::string_view id, std::string_view what, const std::function<bool()>& done,
                             int limit = 1200) {
    const std::string name(id);
    int waited = 0;
    click_spot_until(main_window(), [&]() -> std::optional<ImVec2> {
      const ui::RecordedItem* i = item(name);
      if (!i) return std::nullopt;
      if ((i->min.y + i->max.y) / 2 <= i->clip_max.y - 3) return centre(*i);
      if (++waited % 8 == 0)
        wheel(main_window(), static_cast<int>(std::lround((i->clip_min.x + i->clip_max.x) / 2 * zoom())),
              static_cast<int>(std::lround((i->clip_min.y + i->clip_max.y) / 2 * zoom())), -5);
      return std::nullopt;
    }, what, done, limit, 40);
  }

  // ---- languages ----

  // The program shown in each interface language for `frames_each` frames,
  // then `check` run with the language's code; English again at the end.
  void each_language(const std::function<void(const std::string& code)>& check, int frames_each = 6) {
    for (int lang = 0; lang < uicore::kLanguageCount; ++lang) {
      uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
      frames(frames_each);
      check(uicore::kLanguageCodes[lang]);
    }
    uicore::set_current_ui_language(0);
  }

  // The window `w` at 1400 x 900 in every language in turn, ten frames
  // each: the controls `counted` picks must fit as
  // ui::testing::layout_faults checks them (those in a window that
  // `scrolls_down` only across) and at least four must show; what does not
  // is added to `faults` as "{stage} {code}: {what}". German, Russian and
  // Japanese are saved as "{shot_stem}-{stage}-{code}" of the window
  // `key`. English again at the end.
  struct LanguageFit {
    std::string key, shot_stem;
    std::function<bool(const ui::RecordedItem&)> counted, scrolls_down;
  };
  void fits_in_every_language(SDL_Window* w, const LanguageFit& fit, const std::string& stage,
                              std::vector<std::string>& faults) {
    on_program_thread([&] { SDL_SetWindowSize(w, 1400, 900); });
    frame();
    each_language([&](const std::string& code) {
      const std::string where = stage + " " + code + ": ";
      int width = 0, height = 0;
      on_program_thread([&] { SDL_GetWindowSize(w, &width, &height); });
      if (width != 1400 || height != 900) faults.push_back(where + "window not at 1400 x 900");
      const auto found = ui::testing::layout_faults(items(), where, fit.counted, fit.scrolls_down);
      faults.insert(faults.end(), found.faults.begin(), found.faults.end());
      if (found.shown < 4) faults.push_back(where + "controls not drawn");
      if (code == "de" || code == "ru" || code == "ja") screenshot(fit.shot_stem + "-" + stage + "-" + code, fit.key);
      frames(2);
    }, 10);
    frames(2);
  }

  // ---- the desktop ----

  // What the clipboard holds (empty when nothing).
  std::string clipboard() {
    std::string out;
    on_program_thread([&] {
      if (char* text = SDL_GetClipboardText()) {
        out = text;
        SDL_free(text);
      }
    });
    return out;
  }

  // ---- screenshots ----

  // The window `key` names (the main window when empty) saved as
  // `name`.png in the test artefacts: the window takes it when it next
  // renders, in the frame drawn here.
  void screenshot(const std::string& name, const std::string& key = {}) {
    on_program_thread([&] { host().save_screenshot(shots_dir / (name + ".png"), key); });
    frame();
  }

 private:
  struct Stopped {};
  struct ProgramEnded {};
  enum class Turn { Program, Steps };

  // The wheel over the visible rectangle of `i`'s window, two notches
  // toward `i`.
  void turn_toward(SDL_Window* w, const ui::RecordedItem& i) {
    const float z = zoom();
    wheel(w, static_cast<int>(std::lround((i.clip_min.x + i.clip_max.x) / 2 * z)),
          static_cast<int>(std::lround((i.clip_min.y + i.clip_max.y) / 2 * z)), i.max.y > i.clip_max.y ? -2 : 2);
  }

  void open(const std::filesystem::path& p, bool folder, int limit) {
    generation_before_open_ = app_ ? std::optional<std::uint64_t>(app_->context().generation()) : std::nullopt;
    const std::size_t asked = dialogs_->asked().size();
    dialogs_->push_answer(p);
    frame();
    // Pressed again every 60 frames while the dialog is not asked, as an
    // examiner presses again when nothing opened (a press in the frame a
    // child window closes can go unread).
    const auto was_asked = [&] { return dialogs_->asked().size() > asked; };
    for (int waited = 0; !was_asked();) {
      if (waited > limit)
        stop((folder ? "Ctrl+Shift+O did not ask for " : "Ctrl+O did not ask for ") + p.filename().string());
      chord(KMOD_LCTRL | (folder ? KMOD_LSHIFT : 0), SDL_SCANCODE_O);
      waited += 3;
      for (int i = 3; i < 60 && !was_asked(); ++i, ++waited) frame();
    }
  }

  std::unique_ptr<platform::FakeFileDialogs> owned_dialogs_ = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs_ = owned_dialogs_.get();
  main::ProgramHooks hooks_;
  std::vector<ui::RecordedItem> recorded_, items_;  // being recorded; of the last frame
  ui::GuiHost* host_ = nullptr;
  main::HalvorenApp* app_ = nullptr;
  int frames_ = 0;
  std::optional<std::uint64_t> generation_before_open_;  // at the last open_file/open_folder

  std::mutex mu_;
  std::condition_variable cv_;
  Turn turn_ = Turn::Program;
  bool steps_done_ = false, ended_ = false, job_done_ = false;
  std::atomic<bool> idle_{false};  // no repaint asked after a frame
  std::function<void()> main_job_;
};

}  // namespace halvoren::testing
