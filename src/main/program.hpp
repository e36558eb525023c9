#pragma once
// The program's start-up road: panic hook, report on the previous session,
// this session's trail, saved-size repair, then the window with the first
// renderer that works (OpenGL 3, then OpenGL 2). When both fail, one
// start-up failure report is written and a message box says where.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "lib/ui/os_windows.hpp"

namespace halvoren::shell {
class FeatureRegistry;
}

namespace halvoren::main {

class HalvorenApp;

// HALVOREN_RENDERER_FAIL=first makes the OpenGL 3 attempt fail, =both makes
// both attempts fail (for trying the fall-back and the failure report).
enum class RendererFailure { None, First, Both };
RendererFailure renderer_failure_from_env();

struct ProgramHooks {
  // The message box (tests pass a double). Default: SDL_ShowSimpleMessageBox.
  std::function<void(const std::string& caption, const std::string& text)> message_box;
  std::optional<RendererFailure> renderer_failure;  // default: from the environment
  // Called after every frame; return false to close the window (tests).
  std::function<bool(ui::GuiHost&, HalvorenApp&, int frame)> after_frame;
  // Registered before the program's features (tests add cards, windows).
  std::function<void(shell::FeatureRegistry&, ui::GuiHost&)> test_registrations;
};

// Runs one attempt: opens the window with `renderer`, runs the loop until
// the window closes. The error text when the window could not be made.
std::expected<void, std::string> run_native_window(const ui::MainWindowOptions& options,
                                                   ui::Renderer renderer, const ProgramHooks& hooks);

// 0 after the window was used and closed; 1 when no renderer worked.
int program_main(const ProgramHooks& hooks = {});

}  // namespace halvoren::main
