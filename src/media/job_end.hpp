#pragma once
// Why a long-lived gallery job is no longer running: its failure text (the
// board's, when it could not start or threw), or `stopped` once its channel
// closed. Never waits.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/platform/job.hpp"

namespace halvoren::media {

template <class T>
std::optional<std::string> job_end_text(std::optional<platform::Job<T>>& job, std::optional<std::string>& ended,
                                        std::string_view stopped) {
  if (!job) return ended;
  for (;;) {
    auto r = job->events.try_recv();
    if (r.closed()) {
      job.reset();
      if (!ended) ended = std::string(stopped);
      break;
    }
    if (!r.has_value()) break;
    if (auto* f = std::get_if<platform::JobFailed>(&*r.value)) ended = f->text;
  }
  return ended;
}

}  // namespace halvoren::media
