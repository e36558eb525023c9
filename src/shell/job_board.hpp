#pragma once
// The job board: every background job of the program is started here, with
// the feature it belongs to, a name and the evidence generation it reads
// (0: tied to no evidence). One board is owned by main's scope, never a
// static, and it owns the worker threads (joinable, never detached):
//
//   shell::JobBoard jobs;
//   auto job = jobs.start<Result>("store", "open folder", generation,
//                                 [](auto& tx, const platform::CancelFlag& cancel) { ... });
//   ... drain job.events each frame ...
//   jobs.cancel_generation(generation);   // that evidence closes
//
// The board lists running jobs for the status bar, cancels the jobs of an
// evidence generation, and is what exit waits for. Its destructor cancels
// every job and joins it, so leaving main while a job runs cannot crash.
//
// A job is a `platform::Job<T>`: `work(tx, cancel)` sends `JobEvent<T>`
// values; an exception that escapes it is a panic of that worker: the
// panic log is written and a `JobFailed` arrives on the channel; the
// program goes on. A work that also takes a
// `const JobProgress&` third argument may publish progress for the list.
//
// Board jobs are counted by platform::wait_for_running_jobs (and so by
// exit_after_jobs), see the job hooks (platform::notify_job_start/end) and
// read every cancel flag as set after platform::cancel_all_jobs().
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/platform/job.hpp"

namespace halvoren::shell {

// One running job as the status bar shows it.
struct RunningJob {
  std::uint64_t id = 0;  // unique for the board's life, in start order
  std::string feature;
  std::string name;
  std::uint64_t generation = 0;
  std::chrono::system_clock::time_point started;
  std::string progress_text;                // empty until the job publishes one
  std::optional<double> progress_fraction;  // 0..1 when the job knows it
};

class JobBoard;

// Handed to a job's work when it takes a third argument; valid only inside
// that work. Callable from the job's thread at any time.
class JobProgress {
 public:
  void set(std::string text, std::optional<double> fraction = std::nullopt) const;
  // "{done}/{total}" and the fraction done; nothing while `total` is 0.
  void set_count(std::uint64_t done, std::uint64_t total) const;

 private:
  friend class JobBoard;
  JobProgress(JobBoard* board, std::uint64_t id) : board_(board), id_(id) {}
  JobBoard* board_;
  std::uint64_t id_;
};

class JobBoard {
 public:
  // Initialises the crypto library first (see integrity::init_crypto).
  JobBoard();
  // Cancels every job and joins it (a job that never looks at its cancel
  // flag holds the exit until it ends; that wait is logged after 5 s).
  ~JobBoard();
  JobBoard(const JobBoard&) = delete;
  JobBoard& operator=(const JobBoard&) = delete;

  template <class T, class F>
  platform::Job<T> start(std::string feature, std::string name, std::uint64_t generation, F work);

  // Running jobs in start order.
  std::vector<RunningJob> running() const;
  std::size_t running_count() const;
  // Sets the cancel flag of every running job of `generation` (never of
  // generation 0); returns how many.
  std::size_t cancel_generation(std::uint64_t generation);
  void cancel_all();
  // Waits until no job runs, at most `limit`, and joins the finished
  // threads. Returns whether none is left.
  bool wait_all(std::chrono::milliseconds limit);
  // Jobs whose work threw (each left a panic log unless suppressed).
  std::uint64_t panic_count() const;
  // For tests that stop a job part-way: every job named `name` started from
  // now on waits at each read of its cancel flag, once `when` holds, until
  // it is cancelled (its evidence closes, the program quits).
  void hold_for_tests(std::string name, std::function<bool()> when);

 private:
  friend class JobProgress;
  using Body = std::move_only_function<void(const JobProgress&)>;
  using Failure = std::move_only_function<void(std::string text)>;
  struct Slot {
    RunningJob info;
    platform::CancelFlag cancel;
    std::thread thread;
  };

  void apply_holds(const std::string& name, platform::CancelFlag& cancel) const;
  void launch(std::string feature, std::string name, std::uint64_t generation, platform::CancelFlag cancel,
              Body body, Failure failed);
  void run(std::uint64_t id, const std::string& name, const platform::CancelFlag& cancel, Body& body,
           Failure& failed);
  void finish(std::uint64_t id);
  void publish(std::uint64_t id, std::string text, std::optional<double> fraction);
  void reap();

  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  std::map<std::uint64_t, Slot> slots_;  // running jobs
  std::vector<std::thread> finished_;    // ended, not joined yet
  std::uint64_t next_id_ = 1;
  std::uint64_t panics_ = 0;
  struct Hold {
    std::string name;
    std::function<bool()> when;
  };
  std::vector<Hold> holds_;
};

template <class T, class F>
platform::Job<T> JobBoard::start(std::string feature, std::string name, std::uint64_t generation, F work) {
  using Tx = platform::Sender<platform::JobEvent<T>>;
  auto [tx, rx] = platform::make_channel<platform::JobEvent<T>>();
  platform::CancelFlag cancel;
  apply_holds(name, cancel);
  Failure failed = [tx, name](std::string text) { tx.send(platform::JobFailed{name, std::move(text)}); };
  Body body = [tx = std::move(tx), cancel, work = std::move(work)](const JobProgress& progress) mutable {
    if constexpr (std::is_invocable_v<F&, Tx&, platform::CancelFlag&, const JobProgress&>)
      work(tx, cancel, progress);
    else
      work(tx, cancel);
  };
  launch(std::move(feature), name, generation, cancel, std::move(body), std::move(failed));
  return platform::Job<T>{std::move(name), std::move(rx), cancel};
}

// Where a feature starts the jobs of one open evidence: the board, the
// evidence generation and the feature's name. Every job of a feature goes
// through one of these, so each is listed, cancelled with its evidence and
// joined at exit:
//
//   shell::JobPlace place{&board, generation, "store"};
//   auto job = place.start<Result>(kJobName, [](auto& tx, const auto& cancel) { ... });
//
// Without a board (a state made before the window gave it one) nothing
// runs: the job's channel holds one JobFailed ("no job board") and closes.
struct JobPlace {
  JobBoard* board = nullptr;
  std::uint64_t generation = 0;
  std::string_view feature;

  template <class T, class F>
  platform::Job<T> start(std::string_view name, F work) const {
    if (board) return board->start<T>(std::string(feature), std::string(name), generation, std::move(work));
    auto [tx, rx] = platform::make_channel<platform::JobEvent<T>>();
    tx.send(platform::JobFailed{std::string(name), std::string(kNoJobBoard)});
    return platform::Job<T>{std::string(name), std::move(rx), platform::CancelFlag()};
  }
  // The same place for another feature's jobs.
  JobPlace for_feature(std::string_view other) const { return JobPlace{board, generation, other}; }

  static constexpr std::string_view kNoJobBoard = "no job board";
};

}  // namespace halvoren::shell
