#include "src/main/program.hpp"

#include "src/shell/job_board.hpp"

#include "lib/ui/default_look.hpp"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "lib/platform/job.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/uicore/translate.hpp"
#include "src/main/app.hpp"
#include "src/shell/app_state.hpp"
#include "src/shell/app_store.hpp"
#include "src/shell/exit_steps.hpp"
#include "src/shell/panic.hpp"
#include "src/shell/startup.hpp"
#include "src/shell/trail.hpp"
#include "src/shell/unexpected_exit.hpp"

namespace halvoren::main {

namespace {
void default_message_box(const std::string& caption, const std::string& text) {
  std::fprintf(stderr, "%s\n\n%s\n", caption.c_str(), text.c_str());
  SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, caption.c_str(), text.c_str(), nullptr);
}

// HALVOREN_REPORT_FIRST_FRAME=1 makes the program write one line to
// standard error once its first frame is presented: "first frame
// presented at N" (N: CLOCK_MONOTONIC in nanoseconds, the clock every
// process of the machine shares), so a starter that took the same clock
// before starting the process has the time to the first frame
// (bench/first_frame). Without it nothing is written.
bool first_frame_report_wanted() {
  const char* v = std::getenv("HALVOREN_REPORT_FIRST_FRAME");
  return v && std::strcmp(v, "1") == 0;
}

void report_first_frame() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::fprintf(stderr, "first frame presented at %lld\n",
               static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec);
  std::fflush(stderr);
}
}  // namespace

RendererFailure renderer_failure_from_env() {
  const char* v = std::getenv("HALVOREN_RENDERER_FAIL");
  if (!v) return RendererFailure::None;
  if (std::strcmp(v, "first") == 0) return RendererFailure::First;
  if (std::strcmp(v, "both") == 0) return RendererFailure::Both;
  return RendererFailure::None;
}

std::expected<void, std::string> run_native_window(const ui::MainWindowOptions& options,
                                                   ui::Renderer renderer, const ProgramHooks& hooks) {
  auto host = ui::GuiHost::create(options, renderer);
  if (!host) return std::unexpected(host.error());
  ui::GuiHost& h = **host;
  ui::install_ui_hooks(h.pacer());
  // Every job of the run is started on this board; leaving this scope
  // cancels and joins them before the window and the state go.
  shell::JobBoard jobs;
  auto app = std::make_shared<HalvorenApp>(h, shell::app_ron_path(), hooks.test_registrations);
  app->set_job_board(&jobs);
  // An early exit (for example after a self-update) still saves the state
  // and seals the custody log.
  std::weak_ptr<HalvorenApp> weak = app;
  shell::register_exit_step([weak] {
    if (auto a = weak.lock()) {
      a->save();
      a->on_exit();
    }
  });
  shell::AutoSaveClock autosave(std::chrono::steady_clock::now());
  const bool report_first = first_frame_report_wanted();
  for (int frame = 0;; ++frame) {
    // Wake at least once per save period so the periodic save runs.
    if (!h.wait_and_pump(std::chrono::milliseconds(shell::kAutoSaveInterval))) break;
    h.begin_frame();
    app->update();
    h.end_frame();
    if (frame == 0 && report_first) report_first_frame();
    if (autosave.due(std::chrono::steady_clock::now())) app->save();
    if (hooks.after_frame && !hooks.after_frame(h, *app, frame)) break;
  }
  app->save();
  // The jobs stop before the custody log is sealed: a worker's last lines
  // (a begin line recorded as it starts, say) go before the seal, and the
  // seal then writes the stop line of every job left without its end line.
  // A job that does not look at its cancel flag holds the seal 10 s at most.
  jobs.cancel_all();
  jobs.wait_all(std::chrono::seconds(10));
  app->on_exit();
  return {};
}

int program_main(const ProgramHooks& hooks) {
  shell::install_panic_hook();
  platform::set_job_hooks({[](const std::string&) { shell::install_thread_alt_stack(); }, nullptr});
  shell::report_unexpected_exit();
  shell::open_session_trail();
  shell::register_exit_step([] { shell::trail_mark_clean_exit(); });
  if (auto ron = shell::app_ron_path()) shell::repair_saved_window_size(*ron);

  ui::MainWindowOptions options;
  {
    const auto ron = shell::app_ron_path();
    const auto store = ron ? std::optional(shell::KeyValueStore::load(*ron)) : std::nullopt;
    if (auto size = store ? store->inner_size() : std::nullopt) {
      options.width = static_cast<int>(size->first);
      options.height = static_cast<int>(size->second);
    }
    // The saved interface language and zoom are taken before the window is
    // made: the font atlas baked meanwhile is then the one the first frame
    // draws with (the window's state reads them again from the same file).
    // Taken later, every language but English and every zoom but 1 had the
    // first frame wait for a second build of the atlas, the whole set.
    shell::apply_saved_ui_language(store ? &*store : nullptr);
    ui::set_font_raster_scale(shell::parse_zoom_factor(store ? store->get("ui_zoom_factor") : std::nullopt));
  }
  // The title bar is in the saved language, read just above.
  options.title = std::string(uicore::translate_for_row(uicore::current_ui_language(), kMainWindowTitle));
  const RendererFailure fail = hooks.renderer_failure.value_or(renderer_failure_from_env());

  options.force_failure = fail != RendererFailure::None;
  auto first = run_native_window(options, ui::Renderer::OpenGL3, hooks);
  if (first) {
    shell::trail_mark_clean_exit();
    return 0;
  }
  options.force_failure = fail == RendererFailure::Both;
  auto second = run_native_window(options, ui::Renderer::OpenGL2, hooks);
  if (second) {
    shell::trail_mark_clean_exit();
    return 0;
  }
  auto report = shell::write_startup_failure_report(first.error(), second.error());
  auto box = hooks.message_box ? hooks.message_box : default_message_box;
  box(shell::kStartupFailureCaption, shell::startup_failure_message(first.error(), second.error(), report));
  shell::trail_mark_clean_exit();
  return 1;
}

}  // namespace halvoren::main
