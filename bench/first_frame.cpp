// The program's start as the examiner sees it: from starting the process
// of the program itself (exec, libraries, the window, the fonts, every
// feature) to its first presented frame, and the resident memory once the
// window idles.
//
//   first_frame [RUNS] [--no-idle] [--language CODE] [--program PATH]
//       (default 5 runs and the program built beside this benchmark;
//        needs a display, e.g. xvfb-run -a)
//
// --no-idle ends each run at its first frame (for profiling the start
// alone, e.g. perf record of the program). --language starts the program
// in that interface language (saved as an examiner's earlier choice).
//
// Each run is a fresh process of the program with its own empty per-user
// folders (as on a first start, with the local AI models offer declined
// the way an examiner's later starts have it) and LIBGL_ALWAYS_SOFTWARE=1
// unless the environment sets it. The program is asked for its first-frame
// line (HALVOREN_REPORT_FIRST_FRAME=1: the monotonic clock once its first
// frame is presented); the time is from just before the process is
// started to that line's clock. The resident memory is read from the
// process's /proc status then and after three idle seconds, after which
// the window is closed (SIGTERM, which the program takes as a close) and
// the program must end normally. Pin the cores with taskset: the program
// runs on the cores this benchmark may run on.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/shell/app_store.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A field of /proc/PID/status given in kB ("VmRSS:", "VmHWM:"), in MB.
double status_mb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  return 0;
}

struct Run {
  double first_ms = -1, first_rss = 0, idle_rss = 0, peak = 0;
};

// Reads the program's standard error until the first-frame line (other
// lines are passed on) or until `timeout_ms`; the clock it gives, or 0.
std::int64_t wait_for_first_frame(int fd, int timeout_ms) {
  static constexpr std::string_view kMark = "first frame presented at ";
  std::string pending;
  const std::int64_t until = monotonic_ns() + std::int64_t{timeout_ms} * 1'000'000;
  for (;;) {
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.rfind(kMark, 0) == 0) return std::atoll(line.c_str() + kMark.size());
      std::fprintf(stderr, "program: %s\n", line.c_str());
    }
    const std::int64_t left = (until - monotonic_ns()) / 1'000'000;
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return 0;  // the program ended
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

bool run_once(const std::string& program, bool idle, const std::string& language, Run& out) {
  char tmpl[] = "/tmp/first_frame.XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  const fs::path dir = tmpl;
  const fs::path local = dir / "appdata", roaming = dir / "roaming";
  fs::create_directories(local / "Halvoren" / "vision");
  fs::create_directories(roaming);
  std::ofstream(local / "Halvoren" / "vision" / "provision.json") << R"({"declined":true,"decided_at_ms":0})";
  if (!language.empty()) {
    fs::create_directories(local / halvoren::shell::kAppId);
    std::ofstream(local / halvoren::shell::kAppId / "app.ron") << "ui_language:" << language << '\n';
  }

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "LOCALAPPDATA=", 13) == 0 || std::strncmp(*e, "APPDATA=", 8) == 0 ||
        std::strncmp(*e, "HALVOREN_REPORT_FIRST_FRAME=", 28) == 0)
      continue;
    env.emplace_back(*e);
  }
  env.push_back("LOCALAPPDATA=" + local.string());
  env.push_back("APPDATA=" + roaming.string());
  env.push_back("HALVOREN_REPORT_FIRST_FRAME=1");
  if (!std::getenv("LIBGL_ALWAYS_SOFTWARE")) env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  const std::int64_t t0 = monotonic_ns();
  const int err = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(err_pipe[1]);
  bool ok = false;
  if (err == 0) {
    const std::int64_t at = wait_for_first_frame(err_pipe[0], 60'000);
    // The rest of the program's standard error is passed on until it ends.
    std::thread drain([fd = err_pipe[0]] { wait_for_first_frame(fd, 120'000); });
    if (at > 0) {
      out.first_ms = static_cast<double>(at - t0) / 1e6;
      out.first_rss = status_mb(pid, "VmRSS:");
      if (idle) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        out.idle_rss = status_mb(pid, "VmRSS:");
      }
      out.peak = status_mb(pid, "VmHWM:");
      ok = true;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    drain.join();
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ::close(err_pipe[0]);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no display (run under xvfb-run -a)\n");
    return 2;
  }
  int runs = 5;
  bool idle = true;
  std::string program = HALVOREN_PROGRAM_PATH, language;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-idle") == 0) idle = false;
    else if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc) program = argv[++i];
    else if (std::strcmp(argv[i], "--language") == 0 && i + 1 < argc) language = argv[++i];
    else runs = std::max(1, std::atoi(argv[i]));
  }
  std::vector<Run> all;
  for (int i = 0; i < runs; ++i) {
    Run r;
    if (!run_once(program, idle, language, r)) {
      std::fprintf(stderr, "run %d failed (%s)\n", i + 1, program.c_str());
      return 1;
    }
    std::printf("run %d: first frame %.0f ms, resident %.0f MB then, %.0f MB idle, peak %.0f MB\n", i + 1, r.first_ms,
                r.first_rss, r.idle_rss, r.peak);
    all.push_back(r);
  }
  std::vector<double> ms, mb;
  for (const Run& r : all) {
    ms.push_back(r.first_ms);
    mb.push_back(idle ? r.idle_rss : r.first_rss);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(mb.begin(), mb.end());
  std::printf("first frame: best %.0f ms, median %.0f ms, slowest %.0f ms; %s resident %.0f-%.0f MB, median %.0f MB\n",
              ms.front(), ms[ms.size() / 2], ms.back(), idle ? "idle" : "first-frame", mb.front(), mb.back(),
              mb[mb.size() / 2]);
  return 0;
}
