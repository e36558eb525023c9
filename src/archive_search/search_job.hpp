#pragma once
// The one way a search starts: as a job of the shell's job board (feature
// "search", a name, the evidence generation it reads), never on a thread of
// its own. The job's cancel flag replaces the request's: the window's Stop
// sets it, and so does the board when that evidence closes. An exception
// that escapes the search sends the failed event on the search's channel
// and is then the job's panic (logged by the board).
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "lib/platform/job.hpp"
#include "src/archive_search/records.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::archive_search {

template <class Request, class Body>
platform::CancelFlag start_search_job(shell::JobBoard& board, std::uint64_t generation, std::string name,
                                      Request request, Body body) {
  auto job = board.start<std::monostate>(
      "search", std::move(name), generation,
      [request = std::move(request), body = std::move(body)](auto&, const platform::CancelFlag& cancel) mutable {
        request.cancel = cancel;
        const auto events = request.events;
        try {
          body(std::move(request));
        } catch (const std::exception& e) {
          events.send(SearchFailed{e.what()});
          throw;
        }
      });
  return job.cancel;
}

}  // namespace halvoren::archive_search
