#pragma once
// Steps that must run however the process ends in order: the normal close
// of the window, the start-up failure road, and any early exit (after a
// self-update, for example). The application registers "save the window
// state", "seal the custody log" and "mark the trail closed"; an early exit
// goes through exit_after_steps() so none of them is skipped.
#include <functional>

namespace halvoren::shell {

// Steps run in the order registered, each at most once per process.
void register_exit_step(std::function<void()> step);
void run_exit_steps();
// Runs the steps, then ends the process with `code` once running workers
// have finished (platform::exit_after_jobs: no static destructors run).
[[noreturn]] void exit_after_steps(int code);
// Test support: forgets the registered steps.
void clear_exit_steps_for_tests();

}  // namespace halvoren::shell
