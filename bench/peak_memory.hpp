#pragma once
// The benchmarks' reading of their own peak resident memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

namespace halvoren::bench {

// A field of /proc/self/status given in kB ("VmHWM:", "VmRSS:"), in MB (0
// when /proc cannot tell).
inline double status_mb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  return 0;
}

// VmHWM of this process, in MB.
inline double peak_rss_mb() { return status_mb("VmHWM:"); }

// A piece of work run in a child process of its own, so its figures are
// its own: wall time, peak RSS (MB) and whether it returned true.
struct ChildRun {
  double seconds = 0;
  double peak_mb = 0;
  bool ok = false;
};
inline ChildRun run_in_child(const std::function<bool()>& work) {
  ChildRun r;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peak_mb = u.ru_maxrss / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

}  // namespace halvoren::bench
