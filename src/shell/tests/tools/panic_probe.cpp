// Test helper: starts like the program (panic hook, trail) and then panics
// in the way named by argv[1], so tests can read the log it leaves.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/shell/panic.hpp"
#include "src/shell/trail.hpp"

using namespace halvoren::shell;

namespace {
volatile int* g_null = nullptr;

// Recurses until the stack runs out; the handler must run on its own stack.
volatile bool g_forever = true;
int deep(int n) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(n);
  return g_forever ? deep(n + 1) + pad[0] : 0;
}
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  install_panic_hook();
  open_session_trail();
  trail_set_activity("probe activity");
  auto slot = trail_claim_worker();
  trail_note_worker(slot, "probe: holding a slot");
  if (mode == "ui-exception") {
    panic("boom in the UI thread");
  } else if (mode == "std-exception") {
    throw std::runtime_error("plain runtime error");
  } else if (mode == "non-string") {
    throw 42;
  } else if (mode == "worker-exception") {
    std::string result;
    std::thread t([&] {
      halvoren::platform::set_current_thread_name("probe-worker");
      install_thread_alt_stack();
      auto r = run_guarded_worker([] { throw std::runtime_error("worker failed on purpose"); });
      result = r.value_or("");
    });
    t.join();
    std::printf("worker ended: %s\n", result.c_str());
    std::fflush(stdout);
    trail_mark_clean_exit();
    return 0;
  } else if (mode == "segv") {
    *g_null = 1;
  } else if (mode == "segv-guarded") {
    PanicLogSuppressed quiet;
    *g_null = 1;
  } else if (mode == "stack-overflow") {
    return deep(0);
  } else if (mode == "terminate") {
    std::terminate();
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "alloc") {
    std::vector<char> huge;
    huge.reserve(std::size_t(1) << 46);
    huge.push_back(1);
  } else if (mode == "hold") {
    std::thread([] {
      auto g = trail_claim_worker();
      trail_note_worker(g, "search coordinator: waiting on 3 workers");
      std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("ready\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return 3;
}
