// The program's start as the examiner sees it: from starting the process
// (exec, libraries, the window, the fonts, every feature) to the end of the
// first frame, and the resident memory once the window idles.
//
//   first_frame [RUNS] [--no-idle]   (default 5; needs a display, e.g. xvfb-run)
//
// --no-idle closes the window after its first frame (for profiling the
// start alone, e.g. under perf record).
//
// Each run is a fresh process of this program with its own empty per-user
// folders (as on a first start, with the local AI models offer declined
// the way an examiner's later starts have it). The run prints the time to
// the end of the first frame, the resident memory then, and the resident
// memory after two seconds of idle frames; the parent gives each run and
// the best and median.
#include <algorithm>
#include <atomic>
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

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL2/SDL.h>

#include "bench/peak_memory.hpp"
#include "src/main/program.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int child(std::int64_t t0, const char* result_path, bool idle) {
  double first_ms = -1, first_rss = 0, idle_rss = 0;
  std::int64_t first_at = 0;
  std::atomic<bool> stop{false};
  // Idle frames: a wake event every 100 ms (the window draws nothing new).
  std::thread waker([&] {
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      SDL_Event e{};
      e.type = SDL_USEREVENT;
      SDL_PushEvent(&e);
    }
  });
  halvoren::main::ProgramHooks hooks;
  hooks.after_frame = [&](halvoren::ui::GuiHost&, halvoren::main::HalvorenApp&, int frame) {
    const std::int64_t now = monotonic_ns();
    if (frame == 0) {
      first_at = now;
      first_ms = static_cast<double>(now - t0) / 1e6;
      first_rss = halvoren::bench::status_mb("VmRSS:");
      return idle;
    }
    if (now - first_at < 2'000'000'000) return true;
    idle_rss = halvoren::bench::status_mb("VmRSS:");
    return false;
  };
  const int rc = halvoren::main::program_main(hooks);
  stop = true;
  waker.join();
  std::ofstream(result_path) << first_ms << ' ' << first_rss << ' ' << idle_rss << ' ' << halvoren::bench::peak_rss_mb()
                             << '\n';
  return rc;
}

struct Run {
  double first_ms = -1, first_rss = 0, idle_rss = 0, peak = 0;
};

bool run_once(const char* self, bool idle, Run& out) {
  char tmpl[] = "/tmp/first_frame.XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  const fs::path dir = tmpl;
  const fs::path local = dir / "appdata", roaming = dir / "roaming";
  fs::create_directories(local / "Halvoren" / "vision");
  fs::create_directories(roaming);
  std::ofstream(local / "Halvoren" / "vision" / "provision.json") << R"({"declined":true,"decided_at_ms":0})";
  const fs::path result = dir / "result.txt";

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "LOCALAPPDATA=", 13) == 0 || std::strncmp(*e, "APPDATA=", 8) == 0) continue;
    env.emplace_back(*e);
  }
  env.push_back("LOCALAPPDATA=" + local.string());
  env.push_back("APPDATA=" + roaming.string());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const std::string t0 = std::to_string(monotonic_ns());
  std::string child_flag = "--child";
  std::string t0_arg = t0, result_arg = result.string(), idle_arg = idle ? "idle" : "no-idle";
  char* argv[] = {const_cast<char*>(self), child_flag.data(), t0_arg.data(), result_arg.data(), idle_arg.data(),
                  nullptr};
  pid_t pid = 0;
  const int err = posix_spawn(&pid, self, &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(result);
  const bool ok = static_cast<bool>(in >> out.first_ms >> out.first_rss >> out.idle_rss >> out.peak);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--child") == 0)
    return child(std::atoll(argv[2]), argv[3], std::strcmp(argv[4], "idle") == 0);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no display (run under xvfb-run)\n");
    return 2;
  }
  int runs = 5;
  bool idle = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-idle") == 0) idle = false;
    else runs = std::max(1, std::atoi(argv[i]));
  }
  std::vector<Run> all;
  for (int i = 0; i < runs; ++i) {
    Run r;
    if (!run_once(argv[0], idle, r)) {
      std::fprintf(stderr, "run %d failed\n", i + 1);
      return 1;
    }
    std::printf("run %d: first frame %.0f ms, resident %.0f MB then, %.0f MB idle, peak %.0f MB\n", i + 1, r.first_ms,
                r.first_rss, r.idle_rss, r.peak);
    all.push_back(r);
  }
  std::vector<double> ms;
  for (const Run& r : all) ms.push_back(r.first_ms);
  std::sort(ms.begin(), ms.end());
  double idle_mb = 0;
  for (const Run& r : all) idle_mb = std::max(idle_mb, idle ? r.idle_rss : r.first_rss);
  std::printf("first frame: best %.0f ms, median %.0f ms, slowest %.0f ms; %s resident at most %.0f MB\n", ms.front(),
              ms[ms.size() / 2], ms.back(), idle ? "idle" : "first-frame", idle_mb);
  return 0;
}
