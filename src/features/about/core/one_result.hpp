#pragma once
// The workers of the About window and the support modals: each is a job
// that sends exactly one result and asks for a repaint. A job that ends
// without sending (it threw, or it was cancelled at exit) counts as a
// failure, so no busy flag stays set.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "lib/platform/channel.hpp"
#include "lib/platform/job.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::about {

template <class T>
using ResultRx = platform::Receiver<platform::JobEvent<T>>;

// Starts `work` on the board (feature "about", no evidence generation); its
// value is sent once, then `wake` runs.
template <class T>
ResultRx<T> start_one_result(shell::JobBoard* jobs, std::string name, std::function<T()> work,
                             std::function<void()> wake) {
  auto body = [work = std::move(work), wake = std::move(wake)](auto& tx, auto&) {
    tx.send(work());
    if (wake) wake();
  };
  return std::move(shell::JobPlace{jobs, 0, "about"}.start<T>(name, std::move(body)).events);
}

// One poll without waiting: the value; the failure value when the job
// failed or ended without an answer; nothing while it runs. The receiver
// is dropped once it answered.
template <class T>
std::optional<T> poll_one_result(std::optional<ResultRx<T>>& rx, const T& on_failure) {
  if (!rx) return std::nullopt;
  auto r = rx->try_recv();
  if (r.has_value()) {
    rx.reset();
    if (auto* v = std::get_if<0>(&*r.value)) return std::move(*v);
    return on_failure;
  }
  if (r.closed()) {
    rx.reset();
    return on_failure;
  }
  return std::nullopt;
}

}  // namespace halvoren::about
