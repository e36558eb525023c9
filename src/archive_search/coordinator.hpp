#pragma once
// One search of one PST or OST archive without an index: the coordinator
// compiles the search once, walks the folders from the top folder (the
// folder pane's walk, so ordinals are pane indices), lists every message to
// read, splits the list into contiguous slices and runs 2 to 8 workers, each
// over a reader of its own. Hits and progress go to the window on one
// channel; the coordinator sends the one final event. The workers are
// threads of the coordinator's own job, joined before it ends.
//
// A worker that cannot open the archive, or dies, does not lose its slice:
// each worker publishes the index of the next item it would read, and after
// the join the coordinator scans, on its own thread, only the items from
// there to the slice's end. What still cannot be read is reported in the
// final event as "{folder} ({n} messages not searched)".
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/channel.hpp"
#include "lib/platform/job.hpp"
#include "src/archive_search/archive_access.hpp"
#include "src/archive_search/hit_sink.hpp"
#include "src/archive_search/matcher.hpp"
#include "src/archive_search/records.hpp"
#include "src/checkpoints/transcript_store.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::archive_search {

struct SearchWorkItem {
  std::string folder;
  std::uint64_t ordinal = 0;
  std::uint32_t node_id = 0;
};

struct SearchRequest {
  SearchOptions options;
  platform::Sender<SearchEvent> events;
  std::vector<std::string> terms;  // Advanced: the first is the query text
  SharedAccess archive;
  std::vector<std::string> folder_labels;  // by folder ordinal: what the pane shows
  RepaintFn window;
  platform::CancelFlag cancel;
  bool all_words = false;
  // The result cap across all workers.
  std::uint64_t hit_cap = kDefaultHitCap;
  // The processor count to plan for; none: what the system reports.
  std::optional<unsigned> processors;
  // Test hook: the pattern set's memory budget instead of
  // min(n x 8 MiB, 256 MiB).
  std::optional<std::int64_t> pattern_set_budget;
  // The stored transcripts of the evidence, read on the coordinator's
  // thread (none: no store, no SPOKEN hits). Outside Advanced, each that
  // holds a term is a SPOKEN hit sent before the scan's first hit; it is
  // not counted against the cap nor in the final event's hits.
  std::function<std::optional<checkpoints::TranscriptStore>()> transcripts;
  // Test hook, called before each item a worker reads (worker index, item
  // index); a throw ends that worker as a fault would.
  std::function<void(std::size_t worker, std::size_t item)> before_item;
};

// T: the reported count raised to 2 and capped at 8; 1 when none is reported.
unsigned search_thread_count(unsigned reported);
struct WorkerSlice {
  std::size_t begin = 0, end = 0;
};
// Slices of ceil(N / T) items; at most T of them, the last one may be shorter.
std::vector<WorkerSlice> plan_worker_slices(std::size_t items, unsigned threads);

// The coordinator's body: everything goes out as events.
void run_archive_search(SearchRequest request);
// Starts run_archive_search as a job of `board` for the evidence
// `generation` and does not wait for it; the workers it starts are joined
// inside that job. Returns the job's cancel flag (it replaces
// request.cancel).
platform::CancelFlag spawn_search_coordinator(shell::JobBoard& board, std::uint64_t generation,
                                              SearchRequest request);

// "invalid search query - NOTHING was searched: {e}"
std::string invalid_query_text(const std::string& error);

// The matcher of a search's terms; when there is none, the search's one
// final event is sent (Finished for no terms, Failed for an invalid query)
// and the caller searches nothing. A pattern set too large for its budget
// is the failed event with search_too_large_text.
std::optional<KeywordMatcher> matcher_or_final_event(const std::vector<std::string>& terms, QuerySyntax syntax,
                                                     HitSink& sink,
                                                     std::optional<std::int64_t> set_budget = std::nullopt);

}  // namespace halvoren::archive_search
