#pragma once
// Cancel flags, locked progress records, what a job's channel carries and
// the worker count the exit waits for. Jobs themselves are started on the
// shell's job board (src/shell/job_board.hpp), which owns their threads
// (joinable, never detached); an exception thrown by one ends only that
// worker and arrives on its channel as a failure text.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "lib/platform/channel.hpp"

namespace halvoren::platform {

namespace detail {
// Set by cancel_all_jobs(): every cancel flag reads as set from then on.
inline std::atomic<bool> g_all_jobs_cancelled{false};
}  // namespace detail

class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true, std::memory_order_relaxed); }
  bool cancelled() const {
    if (hold_ && (*hold_)()) wait_until_set();
    return is_set();
  }
  // For tests that stop a job part-way, however fast the machine: once
  // `when` holds, each read of this flag (and of its copies made from now
  // on) waits until the flag is set. `when` runs on the job's thread.
  void hold_when(std::function<bool()> when) { hold_ = std::make_shared<const std::function<bool()>>(std::move(when)); }

 private:
  bool is_set() const {
    return flag_->load(std::memory_order_relaxed) || detail::g_all_jobs_cancelled.load(std::memory_order_relaxed);
  }
  void wait_until_set() const {
    while (!is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::shared_ptr<std::atomic<bool>> flag_;
  std::shared_ptr<const std::function<bool()>> hold_;
};

// A progress record shared between a worker and the UI thread.
template <class T>
class ProgressCell {
 public:
  ProgressCell() : state_(std::make_shared<State>()) {}
  void set(T v) const {
    std::lock_guard lk(state_->mu);
    state_->value = std::move(v);
  }
  template <class F>
  void update(F&& f) const {
    std::lock_guard lk(state_->mu);
    f(state_->value);
  }
  T get() const {
    std::lock_guard lk(state_->mu);
    return state_->value;
  }

 private:
  struct State {
    std::mutex mu;
    T value{};
  };
  std::shared_ptr<State> state_;
};

// What a job's channel carries: the worker's own messages, or a failure.
struct JobFailed {
  std::string job_name;
  std::string text;
};

template <class T>
using JobEvent = std::variant<T, JobFailed>;

// Observers of job start and end (the crash trail's worker slots use these).
struct JobHooks {
  std::function<void(const std::string& name)> on_start;
  std::function<void(const std::string& name)> on_end;
};
void set_job_hooks(JobHooks hooks);
void notify_job_start(const std::string& name);
void notify_job_end(const std::string& name);

// Names the calling thread (first 15 bytes, as the kernel keeps them).
void set_current_thread_name(const std::string& name);

// The cancel flag of the job whose work runs on this thread (the job board
// sets it for the work's duration). A child process that work waits for
// (run_process) is stopped once it reads as set, so a cancelled job never
// waits on a program that does not end by itself (a file dialog at exit).
class CurrentJobCancel {
 public:
  explicit CurrentJobCancel(CancelFlag flag);
  ~CurrentJobCancel();
  CurrentJobCancel(const CurrentJobCancel&) = delete;
  CurrentJobCancel& operator=(const CurrentJobCancel&) = delete;

 private:
  const CancelFlag* previous_;
  CancelFlag flag_;
};
// Whether the job running on this thread was cancelled (false off a job).
bool current_job_cancelled();

// The program is ending: every job's cancel flag reads as set from now on,
// so a worker that checks its flag stops at its next check. Not undone.
void cancel_all_jobs();
// Waits until no counted worker is running, at most `limit`. Returns
// whether none is left.
bool wait_for_running_jobs(std::chrono::milliseconds limit);
// Counts one running worker (the job board counts each of its jobs) in
// what wait_for_running_jobs and exit_after_jobs wait for, until
// note_worker_ended.
void note_worker_started();
void note_worker_ended();
// Ends the process with `code` without running static destructors: cancels
// every job, lets running workers finish (at most 5 s), flushes the log and
// the standard streams, then std::_Exit. A worker still running at the end
// never meets objects that exit is tearing down.
[[noreturn]] void exit_after_jobs(int code);

template <class T>
struct Job {
  std::string name;
  Receiver<JobEvent<T>> events;
  CancelFlag cancel;
};

}  // namespace halvoren::platform
