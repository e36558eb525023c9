/*
 * Runs each job on its own thread and tracks it in `slots_` until it ends. launch creates the slot
 * and thread, run executes the work and reports a throw, and finish moves the thread handle to
 * `finished_`, where reap joins it later from another thread. One mutex guards the slots, the
 * finished handles, the holds and the counters; it is not recursive, so functions that lock it are
 * called without it held.
 */
#include "src/shell/job_board.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "lib/integrity/crypto.hpp"
#include "lib/platform/log.hpp"
#include "src/shell/guarded_job.hpp"
#include "src/shell/panic.hpp"

namespace halvoren::shell {
namespace {
constexpr std::chrono::seconds kSlowExit{5};
}  // namespace

void JobProgress::set(std::string text, std::optional<double> fraction) const {
  if (fraction) *fraction = std::clamp(*fraction, 0.0, 1.0);
  board_->publish(id_, std::move(text), fraction);
}

// A `done` beyond `total` is kept in the text while the fraction is clamped by set: 12 of 10 gives
// "12/10" and 1.0.
void JobProgress::set_count(std::uint64_t done, std::uint64_t total) const {
  if (total == 0) return;
  set(fmt::format("{}/{}", done, total), static_cast<double>(done) / static_cast<double>(total));
}

JobBoard::JobBoard() { integrity::init_crypto(); }

JobBoard::~JobBoard() {
  cancel_all();
  if (!wait_all(kSlowExit)) {
    // running_count locks `mu_`, so the warning is written before the lock below is taken.
    platform::logger()->warn("jobs: {} job(s) still running {} s after cancel; waiting for them", running_count(),
                             kSlowExit.count());
    std::unique_lock lk(mu_);
    idle_cv_.wait(lk, [this] { return slots_.empty(); });
  }
  // Joining here keeps the mutex and condition variable alive until the last worker has left
  // finish.
  reap();
}

void JobBoard::hold_for_tests(std::string name, std::function<bool()> when) {
  std::lock_guard lk(mu_);
  holds_.push_back({std::move(name), std::move(when)});
}

void JobBoard::apply_holds(const std::string& name, platform::CancelFlag& cancel) const {
  std::lock_guard lk(mu_);
  for (const Hold& h : holds_)
    if (h.name == name) cancel.hold_when(h.when);
}

void JobBoard::launch(std::string feature, std::string name, std::uint64_t generation, platform::CancelFlag cancel,
                      Body body, Failure failed) {
  reap();
  // Counted before the thread exists, so a waiter cannot miss a job that is just starting; the
  // catch below and the end of run each balance it.
  platform::note_worker_started();
  std::lock_guard lk(mu_);
  const std::uint64_t id = next_id_++;
  Slot& slot = slots_[id];
  // `name` is copied here because the thread's lambda moves it away below.
  slot.info = RunningJob{id, std::move(feature), name, generation, std::chrono::system_clock::now(), {}, {}};
  slot.cancel = cancel;
  // The thread ends by taking mu_ (finish), which is held until its handle
  // is stored here.
  try {
    slot.thread = std::thread([this, id, name = std::move(name), cancel, body = std::move(body),
                               failed = std::move(failed)]() mutable { run(id, name, cancel, body, failed); });
  } catch (...) {
    slots_.erase(id);
    platform::note_worker_ended();
    throw;
  }
}

void JobBoard::run(std::uint64_t id, const std::string& name, const platform::CancelFlag& cancel, Body& body,
                   Failure& failed) {
  platform::set_current_thread_name(name);
  platform::notify_job_start(name);
  try {
    const platform::CurrentJobCancel current(cancel);
    body(JobProgress(this, id));
  } catch (...) {
    auto e = std::current_exception();
    // Log and panic count come before the failure is sent, so whoever receives JobFailed finds
    // both already in place.
    log_worker_panic(e);
    {
      std::lock_guard lk(mu_);
      ++panics_;
    }
    failed(panic_payload_text(e));
  }
  // The work's captures (and its channel ends) go before the job counts as
  // ended, so a receiver sees the channel closed once the job is gone.
  body = nullptr;
  // The failure callback holds a sender of its own, so the channel stays open until this one is
  // released too.
  failed = nullptr;
  platform::notify_job_end(name);
  finish(id);
  platform::note_worker_ended();
}

// A thread cannot join itself, so its handle is parked for reap. It is parked in the same locked
// step that erases the slot: whoever sees `slots_` empty finds every ended thread in `finished_`.
void JobBoard::finish(std::uint64_t id) {
  {
    std::lock_guard lk(mu_);
    auto it = slots_.find(id);
    if (it != slots_.end()) {
      finished_.push_back(std::move(it->second.thread));
      slots_.erase(it);
    }
  }
  idle_cv_.notify_all();
}

// An update without a fraction clears the earlier one, and an id that has no slot any more is
// ignored.
void JobBoard::publish(std::uint64_t id, std::string text, std::optional<double> fraction) {
  std::lock_guard lk(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  it->second.info.progress_text = std::move(text);
  it->second.info.progress_fraction = fraction;
}

void JobBoard::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu_);
    // The handles are taken out under the lock but joined outside it, so running jobs can still
    // publish or finish meanwhile.
    done.swap(finished_);
  }
  for (auto& t : done)
    if (t.joinable()) t.join();
}

std::vector<RunningJob> JobBoard::running() const {
  std::lock_guard lk(mu_);
  std::vector<RunningJob> out;
  out.reserve(slots_.size());
  // Ids only grow and the map is ordered by id, which gives start order.
  for (const auto& [id, slot] : slots_) out.push_back(slot.info);
  return out;
}

std::size_t JobBoard::running_count() const {
  std::lock_guard lk(mu_);
  return slots_.size();
}

std::size_t JobBoard::cancel_generation(std::uint64_t generation) {
  if (generation == 0) return 0;
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (auto& [id, slot] : slots_) {
    if (slot.info.generation != generation) continue;
    // The slot stays until the job really ends, so a second call counts a job that is still
    // winding down again.
    slot.cancel.cancel();
    ++n;
  }
  return n;
}

void JobBoard::cancel_all() {
  std::lock_guard lk(mu_);
  for (auto& [id, slot] : slots_) slot.cancel.cancel();
}

bool JobBoard::wait_all(std::chrono::milliseconds limit) {
  bool none;
  {
    std::unique_lock lk(mu_);
    none = idle_cv_.wait_for(lk, limit, [this] { return slots_.empty(); });
  }
  // Runs after the lock's scope because reap takes `mu_` itself. Threads that ended are joined
  // even when the limit ran out.
  reap();
  return none;
}

std::uint64_t JobBoard::panic_count() const {
  std::lock_guard lk(mu_);
  return panics_;
}

}  // namespace halvoren::shell
