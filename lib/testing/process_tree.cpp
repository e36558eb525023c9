/*
 * Helpers that poll for a condition, tell whether a process has ended, and kill a forked run once
 * its ready file exists.
 */
#include "lib/testing/process_tree.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace halvoren::testing {

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The state letter follows the program name's closing bracket; the last one is sought because
  // the name may contain brackets itself.
  const auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more test after the deadline, so a condition met during the last sleep still counts.
  return ok();
}

bool run_then_sigkill(const std::function<void()>& body, const std::filesystem::path& ready) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    body();
    // The child must never return into the caller's code.
    for (;;) ::pause();
  }
  const bool appeared = wait_until([&] { return std::filesystem::exists(ready); });
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return appeared;
}

std::pair<pid_t, pid_t> read_pid_pair(const std::filesystem::path& file) {
  pid_t a = 0, b = 0;
  std::ifstream(file) >> a >> b;
  return {a, b};
}

}  // namespace halvoren::testing
