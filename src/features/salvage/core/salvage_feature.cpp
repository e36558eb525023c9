/*
 * Starts the salvage job, takes its events frame by frame and installs the archive it rebuilds.
 * The receiver in the feature marks a job as running: start_salvage sets it and
 * drain_salvage_frame clears it once the job is over. Until a result arrives, the previous archive
 * and its view stay in place.
 */
#include "src/features/salvage/core/salvage_feature.hpp"

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/uicore/text_util.hpp"
#include "src/evidence/custody_sink.hpp"

namespace halvoren::salvage_feature {

void start_salvage(SalvageFeature& f, shell::JobBoard* jobs, salvage::SalvageSource source, std::uint64_t generation,
                   std::function<void()> request_repaint) {
  // Replacing the receiver below also means that nothing the earlier job still sends is read.
  if (f.cancel) f.cancel->cancel();
  // Copied first, because the source is moved into the job on the next line.
  std::filesystem::path path = source.path;
  salvage::SalvageJobHandle job = salvage::start_salvage_job(shell::JobPlace{jobs, generation, kSalvageFeature},
                                                             std::move(source), std::move(request_repaint));
  f.rx = std::move(job.events);
  f.cancel = job.cancel;
  f.stop_sweep = job.stop_sweep;
  f.source = std::move(path);
  f.generation = generation;
  f.progress = salvage::SalvageProgress{0, 0, 0};
}

SalvageFrame drain_salvage_frame(SalvageFeature& f, evidence::CustodySink* custody) {
  SalvageFrame out;
  if (!f.rx) return out;
  salvage::SalvageDrain d = salvage::drain_salvage_channel(*f.rx);
  if (d.progress) f.progress = *d.progress;
  if (!d.over) {
    // What the sweep has done, for its JOB_STOPPED line should its evidence
    // close or the program quit first.
    if (custody && d.progress)
      custody->job_progress(f.generation, integrity::kActionSalvageStart,
                            fmt::format("step={} units={}/{}", f.progress.step, f.progress.done, f.progress.total));
    out.running = true;
    return out;
  }
  f.rx.reset();
  f.cancel.reset();
  f.stop_sweep.reset();
  f.progress.step = salvage::kSalvageStageDone;
  if (d.finished) {
    // Recorded before the results are moved out, under the generation the job was started with.
    if (custody) {
      // The target is the salvaged file's path, empty when it is not UTF-8.
      const std::string& p = f.source.native();
      custody->record(f.generation, integrity::kActionSalvageDone, uicore::is_valid_utf8(p) ? p : std::string(),
                      *d.done_detail);
    }
    f.archive = std::move(d.finished->store);
    f.scan = std::move(d.finished->scan);
    // Kept apart from source, which the next start_salvage overwrites while this archive is still
    // on show.
    f.archive_source = f.source;
    // The search index, hits and selected row are positions in the old store, so they cannot
    // outlive it.
    f.view = ReconstructedView{};
    out.installed = true;
    out.status_text = std::move(d.status_text);
    return out;
  }
  out.error_text = std::move(d.error_text);
  return out;
}

void drop_reconstructed_archive(SalvageFeature& f) {
  f.archive.reset();
  f.scan.reset();
  f.archive_source.clear();
  f.view = ReconstructedView{};
}

}  // namespace halvoren::salvage_feature
