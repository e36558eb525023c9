#include "src/shell/exit_steps.hpp"

#include <mutex>
#include <vector>

#include "lib/platform/job.hpp"

namespace halvoren::shell {
namespace {
std::mutex g_mu;
std::vector<std::function<void()>> g_steps;
}  // namespace

void register_exit_step(std::function<void()> step) {
  std::lock_guard lk(g_mu);
  g_steps.push_back(std::move(step));
}

void run_exit_steps() {
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lk(g_mu);
    steps.swap(g_steps);
  }
  for (auto& s : steps) {
    try {
      if (s) s();
    } catch (...) {
      // An exit step never stops the others.
    }
  }
}

[[noreturn]] void exit_after_steps(int code) {
  run_exit_steps();
  platform::exit_after_jobs(code);
}

void clear_exit_steps_for_tests() {
  std::lock_guard lk(g_mu);
  g_steps.clear();
}

}  // namespace halvoren::shell
