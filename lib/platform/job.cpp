#include "lib/platform/job.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <thread>

#include "lib/platform/log.hpp"

namespace halvoren::platform {
namespace {
std::mutex g_hooks_mu;
JobHooks g_hooks;

// The running workers exit_after_jobs lets finish (bounded, so a stuck
// worker cannot hold the exit for long).
std::mutex g_live_mu;
std::condition_variable g_live_cv;
int g_live = 0;

constexpr std::chrono::seconds kExitWait{5};

}  // namespace

void cancel_all_jobs() { detail::g_all_jobs_cancelled.store(true, std::memory_order_relaxed); }

bool wait_for_running_jobs(std::chrono::milliseconds limit) {
  std::unique_lock lk(g_live_mu);
  return g_live_cv.wait_for(lk, limit, [] { return g_live == 0; });
}

void note_worker_started() {
  std::lock_guard lk(g_live_mu);
  ++g_live;
}

void note_worker_ended() {
  {
    std::lock_guard lk(g_live_mu);
    --g_live;
  }
  g_live_cv.notify_all();
}

void exit_after_jobs(int code) {
  cancel_all_jobs();
  if (!wait_for_running_jobs(kExitWait)) logger()->warn("exit: a worker was still running after {} s", kExitWait.count());
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void set_job_hooks(JobHooks hooks) {
  std::lock_guard lk(g_hooks_mu);
  g_hooks = std::move(hooks);
}

void notify_job_start(const std::string& name) {
  std::function<void(const std::string&)> f;
  {
    std::lock_guard lk(g_hooks_mu);
    f = g_hooks.on_start;
  }
  if (f) f(name);
}

void notify_job_end(const std::string& name) {
  std::function<void(const std::string&)> f;
  {
    std::lock_guard lk(g_hooks_mu);
    f = g_hooks.on_end;
  }
  if (f) f(name);
}

namespace {
thread_local const CancelFlag* t_current_cancel = nullptr;
}  // namespace

CurrentJobCancel::CurrentJobCancel(CancelFlag flag) : previous_(t_current_cancel), flag_(std::move(flag)) {
  t_current_cancel = &flag_;
}

CurrentJobCancel::~CurrentJobCancel() { t_current_cancel = previous_; }

bool current_job_cancelled() { return t_current_cancel && t_current_cancel->cancelled(); }

void set_current_thread_name(const std::string& name) {
  std::string short_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
}

}  // namespace halvoren::platform
