#pragma once
// One recovery run: the carve checkpoint of the evidence is looked up, the
// four methods of the table run side by side on threads of the run's own
// (started and joined here, never detached; what a method throws is caught
// per method), the intact items of deleted-item folders are added, and the
// items are merged and sorted into one `MethodRun`.
//
// A saved checkpoint that is there and not used (it cannot be read, or is
// stale) is refused, and one used is said, through the progress record's
// checkpoint use.
//
// A method whose checkpoint entry is complete is not run again: its saved
// items are replayed into the feed. A method that was cut off resumes at
// its saved cursor with its saved items. A method that ends without error
// and without stopping early gets a complete entry; the methods' own
// checkpoint calls keep the cursor of one that is cut off.
//
// The run reads the evidence only through descriptors it is handed
// (duplicates of the opened evidence descriptor, read with pread).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/recovery/contract.hpp"

namespace halvoren::recovery {

// The intact items of deleted-item folders and their counts.
struct IntactItems {
  RecoveredItemList items;
  std::vector<std::pair<RecoveryMethod, std::uint64_t>> counts;
};

struct RunInput {
  // A new read-only descriptor of the evidence for each caller (the run
  // closes every one it takes). Its error text, when it cannot.
  std::function<std::expected<int, std::string>()> open_handle;
  std::string source_path;                   // the evidence path as text (results and checkpoint)
  std::optional<std::string> evidence_sha256;  // the full hash, when known
  bool full_rescan = false;                  // delete the checkpoint first and use none
  MethodTable methods;                       // by thread index 0..3
  std::shared_ptr<RecoveryProgress> progress;
  std::shared_ptr<RecoveryFeed> feed;
  const platform::CancelFlag* cancel = nullptr;
  // The intact items (an empty result when nothing can be read).
  std::function<IntactItems()> intact;
  std::function<void()> repaint;
};

// Runs the whole run on the calling thread (the job's) and returns the
// merged result; an error only when the evidence cannot be read at all
// (no descriptor, or its size unknown).
std::expected<MethodRun, std::string> run_recovery(RunInput& in);

// The merge's sort: confidence descending, then source offset ascending;
// equal items keep their order.
void sort_recovered_items(RecoveredItemList& items);

// The report of a run whose worker ended without one.
MethodRun aborted_run(std::string source_path, std::uint64_t file_size, std::string note);

}  // namespace halvoren::recovery
