#pragma once
// The sending side every search thread shares: a batch of at most 50 hits,
// progress and final events on the window's channel (a send to a window
// that has gone is ignored), and a repaint request after each send.
#include <functional>
#include <utility>
#include <vector>

#include "lib/platform/channel.hpp"
#include "src/archive_search/records.hpp"

namespace halvoren::archive_search {

using RepaintFn = std::function<void()>;

class HitSink {
 public:
  HitSink(platform::Sender<SearchEvent> events, RepaintFn repaint)
      : events_(std::move(events)), repaint_(std::move(repaint)) {
    batch_.reserve(kBatchHits);
  }
  // Hits already counted are delivered even when the thread's work ends by
  // a fault.
  ~HitSink() {
    try {
      flush();
    } catch (...) {
    }
  }
  HitSink(const HitSink&) = delete;
  HitSink& operator=(const HitSink&) = delete;
  // Adds a hit; a full batch is sent at once.
  void add(SearchHit hit) {
    batch_.push_back(std::move(hit));
    if (batch_.size() >= kBatchHits) flush();
  }
  bool pending() const { return !batch_.empty(); }
  // Sends the batch when it is not empty.
  void flush() {
    if (batch_.empty()) return;
    send(SearchBatch{std::exchange(batch_, {})});
    batch_.reserve(kBatchHits);
  }
  void send(SearchEvent event) {
    events_.send(std::move(event));
    if (repaint_) repaint_();
  }

 private:
  platform::Sender<SearchEvent> events_;
  RepaintFn repaint_;
  std::vector<SearchHit> batch_;
};

}  // namespace halvoren::archive_search
