#pragma once
// Helpers that prepare an export's messages ahead of its one writer: each
// reads through a source of its own (opened side by side) and turns one row
// into a result; the writer hands the rows out in list order, at most
// `ahead` not yet taken, and takes the results back in the same order, so
// what is written is the same whatever the helpers. The helper threads are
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
  using Prepare = std::function<R(evidence::EvidenceSource&, const evidence::SourceRow&)>;
  OrderedHelpers(const evidence::SourceOpener& opener, unsigned count, std::size_t ahead_each, Prepare prepare)
      : prepare_(std::move(prepare)) {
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
    return r;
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
      R r = prepare_(source, t.row);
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
  std::uint64_t handed_ = 0, taken_ = 0;  // the writer's own
  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<Task> waiting_;
  std::map<std::uint64_t, R> done_;
  bool stop_ = false;
};

}  // namespace halvoren::exports
