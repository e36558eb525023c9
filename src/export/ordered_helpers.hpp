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
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "src/evidence/context/evidence_source.hpp"

namespace halvoren::exports {

template <class R>
class OrderedHelpers {
 public:
  // Takes `bytes` from the budget; false when the helpers are stopping.
  using Reserve = std::function<bool(std::size_t bytes)>;
  using Prepare = std::function<R(evidence::EvidenceSource&, const evidence::SourceRow&, const Reserve&)>;
  OrderedHelpers(const evidence::SourceOpener& opener, unsigned count, std::size_t ahead_each, std::size_t budget,
                 Prepare prepare)
      : prepare_(std::move(prepare)), budget_(budget) {
    std::vector<std::unique_ptr<evidence::EvidenceSource>> opened(opener ? count : 0);
    {
      std::vector<std::jthread> openers;
      for (auto& slot : opened)
        openers.emplace_back([&opener, &slot] {
          if (auto src = opener()) slot = std::move(*src);
        });
    }
    for (auto& src : opened)
      if (src) sources_.push_back(std::move(src));
    ahead_ = sources_.size() * ahead_each;
    for (auto& src : sources_) threads_.emplace_back([this, s = src.get()] { run(*s); });
  }
  ~OrderedHelpers() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    room_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  OrderedHelpers(const OrderedHelpers&) = delete;
  OrderedHelpers& operator=(const OrderedHelpers&) = delete;

  bool active() const { return !threads_.empty(); }
  bool room() const { return handed_ - taken_ < ahead_; }
  bool empty() const { return handed_ == taken_; }
  // Rows handed out are started at the next wake().
  void hand_out(evidence::SourceRow row) {
    std::lock_guard lk(mu_);
    waiting_.push_back({handed_, std::move(row)});
    ++handed_;
  }
  void wake() { work_cv_.notify_all(); }
  // The result of the oldest row handed out, once it is ready.
  R take() {
    std::unique_lock lk(mu_);
    done_cv_.wait(lk, [&] { return done_.count(taken_) > 0; });
    auto it = done_.find(taken_);
    R r = std::move(it->second);
    done_.erase(it);
    ++taken_;
    lk.unlock();
    room_cv_.notify_all();  // the next row is the oldest now
    return r;
  }
  // Bytes of a result taken back into the budget once it is written.
  void release(std::size_t bytes) {
    {
      std::lock_guard lk(mu_);
      held_ -= std::min(held_, bytes);
    }
    room_cv_.notify_all();
  }

 private:
  struct Task {
    std::uint64_t n = 0;
    evidence::SourceRow row;
  };
  void run(evidence::EvidenceSource& source) {
    for (;;) {
      Task t;
      {
        std::unique_lock lk(mu_);
        work_cv_.wait(lk, [&] { return stop_ || !waiting_.empty(); });
        if (stop_) return;
        t = std::move(waiting_.front());
        waiting_.pop_front();
      }
      const Reserve reserve = [this, n = t.n](std::size_t bytes) {
        std::unique_lock lk(mu_);
        room_cv_.wait(lk, [&] { return stop_ || n == taken_ || held_ + bytes <= budget_; });
        if (stop_) return false;
        held_ += bytes;
        return true;
      };
      R r = prepare_(source, t.row, reserve);
      {
        std::lock_guard lk(mu_);
        done_.emplace(t.n, std::move(r));
      }
      done_cv_.notify_all();
    }
  }

  Prepare prepare_;
  std::vector<std::unique_ptr<evidence::EvidenceSource>> sources_;
  std::vector<std::thread> threads_;
  std::size_t ahead_ = 0;
  std::size_t budget_ = 0, held_ = 0;
  std::uint64_t handed_ = 0, taken_ = 0;  // the writer's own (taken_ changed under mu_)
  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_, room_cv_;
  std::deque<Task> waiting_;
  std::map<std::uint64_t, R> done_;
  bool stop_ = false;
};

}  // namespace halvoren::exports
