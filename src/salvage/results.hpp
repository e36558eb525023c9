#pragma once
// What the shell does with the salvage job's events each frame, as plain
// functions: the job's channel is drained without blocking, and when the
// job is over the result says what to install and what to show.
//
//   SalvageDrain d = drain_salvage_channel(job.events);
//   if (d.progress) state.salvage_progress = *d.progress;
//   if (d.over) { drop the receiver; stage = kSalvageStageDone; install d.finished / show d.error_text ... }
#include <cstdint>
#include <optional>
#include <string>

#include "lib/platform/channel.hpp"
#include "src/salvage/job.hpp"

namespace halvoren::salvage {

// The progress stage once the job is over.
inline constexpr std::uint8_t kSalvageStageDone = 2;

struct SalvageCounts {
  std::uint64_t folders = 0;
  std::uint64_t full = 0;
  std::uint64_t partial = 0;
  std::uint64_t stub = 0;
  std::uint64_t orphaned = 0;
  std::uint64_t block_scan = 0;
  std::uint64_t block_scan_stale_copies = 0;
  std::uint64_t items() const { return full + partial + stub; }
  friend bool operator==(const SalvageCounts&, const SalvageCounts&) = default;
};

SalvageCounts salvage_counts(const ReconstructedStore& store);

// The status line after a finished job, in the interface language.
std::string salvage_summary_text(const SalvageCounts& counts);
// The detail of the SALVAGE_DONE custody entry (never translated).
std::string salvage_done_detail(const SalvageCounts& counts);

// The error notice of a job that ended without Finished or Failed.
std::string salvage_no_result_text();

struct SalvageDrain {
  std::optional<SalvageProgress> progress;  // the last Progress received this frame
  bool over = false;                        // Finished, Failed or the channel closed
  std::optional<SalvageFinished> finished;
  std::optional<SalvageCounts> counts;      // of the finished store
  std::optional<std::string> status_text;   // with Finished: the summary
  std::optional<std::string> done_detail;   // with Finished: the SALVAGE_DONE detail
  std::optional<std::string> error_text;    // Failed: its text; closed without a result: salvage_no_result_text()
};

// Receives without blocking until the channel is empty, or the job is over.
SalvageDrain drain_salvage_channel(platform::Receiver<SalvageEvent>& events);

}  // namespace halvoren::salvage
