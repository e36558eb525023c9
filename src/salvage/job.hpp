#pragma once
// The salvage job: a job of the board sweeps the file, rebuilds the store
// and sends the outcome over a channel, with progress while it sweeps. It
// touches no application state; everything it produces travels in events.
//
//   auto job = start_salvage_job(place, evidence_salvage_source(file), [&] { request_repaint(); });
//   ... each frame: drain_salvage_channel(job.events) (results.hpp) ...
//   job.stop_sweep.cancel();   // the sweep ends, the job still ends in Finished
//   job.cancel.cancel();       // the board's flag: the job ends without a result
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "lib/platform/channel.hpp"
#include "lib/platform/job.hpp"
#include "lib/uicore/translate.hpp"
#include "src/salvage/raw_file.hpp"
#include "src/salvage/store.hpp"
#include "src/salvage/sweep.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::salvage {

struct SalvageProgress {
  std::uint8_t step = 0;  // 0 index pages (512-byte pages), 1 data blocks (64-byte units)
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  friend bool operator==(const SalvageProgress&, const SalvageProgress&) = default;
};

struct SalvageFinished {
  ReconstructedStore store;
  std::shared_ptr<const SalvageScan> scan;  // shared so attachment data can be read later
};

struct SalvageFailed {
  std::string text;  // shown unchanged
};

using SalvageEvent = std::variant<SalvageProgress, SalvageFinished, SalvageFailed>;

struct SalvageJob {
  platform::Sender<SalvageEvent> tx;
  SalvageSource source;  // the job reads through a handle it opens from this
  std::function<void()> request_repaint;  // may be empty
  // The damaged-archive view's Cancel: the sweep ends where it is and the
  // rebuild goes on with what it found (the job still ends in Finished).
  platform::CancelFlag stop_sweep;
  // The board's flag (the evidence closed, the program exits): the sweep
  // and the rebuild stop and the job ends without a result.
  platform::CancelFlag board;
};

// The job's body: any number of Progress events, then exactly one
// Finished or Failed, or none when the board's flag stopped it. Sends to a
// receiver that is gone are dropped.
void run_salvage_job(SalvageJob job);

struct SalvageJobHandle {
  platform::Receiver<SalvageEvent> events;
  platform::CancelFlag cancel;      // the board's: no result
  platform::CancelFlag stop_sweep;  // the view's Cancel: the sweep only
};

// The job's name, as the status bar lists it.
inline constexpr std::string_view kSalvageJobName = uicore::translatable("Salvaging the damaged archive");

// Starts run_salvage_job as a job of `place` (its feature and evidence
// generation) with a new channel, reading `source`; the board's cancel flag
// is the job's `board`, and a new flag its `stop_sweep`.
SalvageJobHandle start_salvage_job(const shell::JobPlace& place, SalvageSource source,
                                   std::function<void()> request_repaint);

}  // namespace halvoren::salvage
