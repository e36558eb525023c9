#pragma once
// Helpers that prepare an export's messages ahead of its one writer: each
// reads through a source of its own (opened side by side) and turns one row
// into a result; the writer hands the rows out in list order, at most
// `ahead` not yet taken, and takes the results back in the same order, so
// what is written is the same whatever the helpers. A helper reserves the
// bytes it holds for a result from a budget shared by all (waiting while it
// is spent, unless its row is the oldest not taken, which the writer waits
// for), and the writer releases them once it has written the result. The
// helper threads are
// the export job's own: made when the export starts and joined before it
// ends (the destructor stops and joins them).
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/evidence/context/evidence_source.hpp"
#include "src/export/mbox.hpp"

namespace halvoren::exports {

// The helpers' own sources, opened side by side (one that does not open is
// left out).
inline std::vector<std::unique_ptr<evidence::EvidenceSource>> open_helper_sources(const evidence::SourceOpener& opener,
                                                                                  unsigned count) {
  std::vector<std::unique_ptr<evidence::EvidenceSource>> opened(opener ? count : 0), out;
  {
    std::vector<std::jthread> openers;
    for (auto& slot : opened)
      openers.emplace_back([&opener, &slot] {
        if (auto src = opener()) slot = std::move(*src);
      });
  }
  for (auto& src : opened)
    if (src) out.push_back(std::move(src));
  return out;
}

// The writer's next row in list order: first the list is handed out to
// `helpers` as far as they have room (they are then woken); without
// helpers the row is read from the list itself. None at the end.
template <class Helpers>
std::expected<std::optional<evidence::SourceRow>, std::string> next_row_in_order(const ExportList& list,
                                                                               Helpers& helpers,
                                                                               std::deque<evidence::SourceRow>& handed,
                                                                               bool& list_done) {
  if (!helpers.active()) {
    auto next = list.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return std::optional<evidence::SourceRow>();
    return std::optional<evidence::SourceRow>(std::move((*next)->row));
  }
  while (!list_done && helpers.room()) {
    auto next = list.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) {
      list_done = true;
      break;
    }
    handed.push_back((*next)->row);
    helpers.hand_out(std::move((*next)->row));
  }
  helpers.wake();
  if (handed.empty()) return std::optional<evidence::SourceRow>();
  evidence::SourceRow row = std::move(handed.front());
  handed.pop_front();
  return std::optional<evidence::SourceRow>(std::move(row));
}

// What every kind of helpers has: their sources and threads, the rows
// handed out and taken back (the writer's own counts; taken_ changes under
// mu_), and the stop that ends them. A derived kind starts its threads
// with start() and calls stop_and_join() in its destructor.
class HelperPool {
 public:
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;
  bool active() const { return !threads_.empty(); }
  // Room for one more row handed out.
  bool room() const { return handed_ - taken_ < ahead_; }
  // Rows handed out are started at the next wake() (which wakes only
  // helpers that wait for a row: busy ones take the next row themselves).
  void wake() {
    std::size_t wanted;
    {
      std::lock_guard lk(mu_);
      wanted = std::min<std::size_t>(idle_, waiting_.size());
    }
    // As many as there are rows for, one by one: waking every idle helper
    // for one row sent the others straight back to sleep.
    for (std::size_t i = 0; i < wanted; ++i) work_cv_.notify_one();
  }

 protected:
  HelperPool(const evidence::SourceOpener& opener, unsigned count, std::size_t ahead_each)
      : sources_(open_helper_sources(opener, count)), ahead_(sources_.size() * ahead_each) {}
  ~HelperPool() = default;
  template <class Run>
  void start(Run run) {
    for (auto& src : sources_) threads_.emplace_back([run, s = src.get()] { run(*s); });
  }
  struct Task {
    std::uint64_t n = 0;
    evidence::SourceRow row;
  };
  // The writer's wait (under `lk`, on mu_) until `ready`, with `waiting`
  // set so that the helper that makes it ready wakes it (and no other
  // helper does).
  template <class Ready>
  static void wait_for_writer(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, bool& waiting,
                              Ready ready) {
    if (ready()) return;
    waiting = true;
    cv.wait(lk, ready);
    waiting = false;
  }
  // A helper's next row (waits for one); none once the helpers stop.
  // `under_lock` runs first, under mu_.
  template <class F = void (*)()>
  std::optional<Task> next_task(F under_lock = [] {}) {
    std::unique_lock lk(mu_);
    under_lock();
    ++idle_;
    work_cv_.wait(lk, [&] { return stop_ || !waiting_.empty(); });
    --idle_;
    if (stop_) return std::nullopt;
    Task t = std::move(waiting_.front());
    waiting_.pop_front();
    return t;
  }
  // The writer's: the row queued under mu_, held by the caller.
  void queue_locked(evidence::SourceRow row) {
    waiting_.push_back({handed_, std::move(row)});
    ++handed_;
  }
  void stop_and_join() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    room_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  std::vector<std::unique_ptr<evidence::EvidenceSource>> sources_;
  std::vector<std::thread> threads_;
  std::size_t ahead_ = 0;
  std::uint64_t handed_ = 0, taken_ = 0;
  std::mutex mu_;
  std::condition_variable work_cv_, room_cv_;
  std::deque<Task> waiting_;
  unsigned idle_ = 0;  // helpers waiting for a row
  bool stop_ = false;
};

template <class R>
class OrderedHelpers : public HelperPool {
 public:
  // Takes `bytes` from the budget; false when the helpers are stopping.
  using Reserve = std::function<bool(std::size_t bytes)>;
  using Prepare = std::function<R(evidence::EvidenceSource&, const evidence::SourceRow&, const Reserve&)>;
  // One that is also told each row's place in the order (0 for the first handed out).
  using PrepareNumbered =
      std::function<R(evidence::EvidenceSource&, const evidence::SourceRow&, const Reserve&, std::uint64_t)>;
  OrderedHelpers(const evidence::SourceOpener& opener, unsigned count, std::size_t ahead_each, std::size_t budget,
                 Prepare prepare)
      : OrderedHelpers(opener, count, ahead_each, budget,
                       PrepareNumbered([p = std::move(prepare)](evidence::EvidenceSource& s, const evidence::SourceRow& r,
                                                                const Reserve& reserve,
                                                                std::uint64_t) { return p(s, r, reserve); })) {}
  OrderedHelpers(const evidence::SourceOpener& opener, unsigned count, std::size_t ahead_each, std::size_t budget,
                 PrepareNumbered prepare)
      : HelperPool(opener, count, ahead_each), prepare_(std::move(prepare)), budget_(budget), slots_(ahead_) {
    start([this](evidence::EvidenceSource& s) { run(s); });
  }
  ~OrderedHelpers() { stop_and_join(); }

  bool empty() const { return handed_ == taken_ && ready_.empty(); }
  // Rows handed out are started at the next wake(), all under one lock.
  void hand_out(evidence::SourceRow row) { outgoing_.push_back({handed_++, std::move(row)}); }
  // The rows handed out since the last wake() queued for the helpers (with
  // the results the writer is done with, which the helpers free: what they
  // allocated is then given back on their own threads, not on the
  // writer's, where it waited on their allocator's locks), and as many
  // idle helpers woken as there are rows for.
  void wake() {
    if (outgoing_.empty() && spent_.empty()) return;
    std::size_t wanted;
    {
      std::lock_guard lk(mu_);
      for (Task& t : outgoing_) waiting_.push_back(std::move(t));
      outgoing_.clear();
      for (R& r : spent_) spent_queued_.push_back(std::move(r));
      spent_.clear();
      wanted = std::min<std::size_t>(idle_, waiting_.size());
    }
    for (std::size_t i = 0; i < wanted; ++i) work_cv_.notify_one();
  }
  // The result of the oldest row handed out, once it is ready. Every
  // result ready in order after it is taken under the same lock.
  R take() {
    if (ready_.empty()) {
      std::unique_lock lk(mu_);
      // Woken only by the helper of this row (the others do not wait for
      // the writer).
      wait_for_writer(lk, done_cv_, writer_waiting_, [&] { return slot(taken_).has_value(); });
      while (taken_ < handed_ && slot(taken_)) {
        ready_.push_back(std::move(*slot(taken_)));
        slot(taken_).reset();
        ++taken_;
      }
      lk.unlock();
      room_cv_.notify_all();  // the next row is the oldest now
    }
    R r = std::move(ready_.front());
    ready_.pop_front();
    return r;
  }
  // Room for one more row handed out (a result taken but not yet given to
  // the writer still counts).
  bool room() const { return handed_ - taken_ + ready_.size() < ahead_; }
  // The next result when there are helpers and it is ready (`ready`); one
  // that is not has its `held` bytes released at once. None: the writer
  // makes the row itself.
  std::optional<R> take_ready() {
    if (!active()) return std::nullopt;
    R r = take();
    if (r.ready) return r;
    release(r.held);
    return std::nullopt;
  }
  // Bytes of a result taken back into the budget once it is written.
  void release(std::size_t bytes) {
    if (bytes == 0) return;
    {
      std::lock_guard lk(mu_);
      held_ -= std::min(held_, bytes);
    }
    room_cv_.notify_all();
  }
  // A result the writer is done with: freed by a helper (at the next wake()).
  void spent(R&& r) { spent_.push_back(std::move(r)); }

 private:
  std::optional<R>& slot(std::uint64_t n) { return slots_[static_cast<std::size_t>(n % slots_.size())]; }
  void run(evidence::EvidenceSource& source) {
    std::vector<R> to_free;
    for (;;) {
      std::optional<Task> next = next_task([&] { to_free.swap(spent_queued_); });
      to_free.clear();
      if (!next) return;
      Task& t = *next;
      std::size_t reserved = 0;
      const Reserve reserve = [this, n = t.n, &reserved](std::size_t bytes) {
        std::unique_lock lk(mu_);
        room_cv_.wait(lk, [&] { return stop_ || n == taken_ || held_ + bytes <= budget_; });
        if (stop_) return false;
        held_ += bytes;
        reserved += bytes;
        return true;
      };
      // A reader that throws (hostile evidence) ends this row's preparation
      // only: not ready, so the writer makes it itself, where the job's own
      // handling applies.
      R r = [&]() -> R {
        try {
          return prepare_(source, t.row, reserve, t.n);
        } catch (const std::exception&) {
          R none{};
          none.held = reserved;
          return none;
        }
      }();
      bool wake;
      {
        std::lock_guard lk(mu_);
        slot(t.n).emplace(std::move(r));
        wake = writer_waiting_ && t.n == taken_;
      }
      if (wake) done_cv_.notify_one();
    }
  }

  PrepareNumbered prepare_;
  std::size_t budget_ = 0, held_ = 0;
  bool writer_waiting_ = false;  // the writer waits for the oldest row's result
  std::condition_variable done_cv_;
  // A row's result in slot n modulo the rows ahead: at most that many are
  // handed out and not taken.
  std::vector<std::optional<R>> slots_;
  // The writer's own: results taken and not yet given to it, rows to hand
  // out and results spent since the last wake().
  std::deque<R> ready_;
  std::vector<Task> outgoing_;
  std::vector<R> spent_;
  std::vector<R> spent_queued_;  // under mu_: for the next helper that looks for a row
};

}  // namespace halvoren::exports
