#include "src/salvage/job.hpp"

#include "lib/uicore/translate.hpp"

namespace halvoren::salvage {

void run_salvage_job(SalvageJob job) {
  const auto repaint = [&job] {
    if (job.request_repaint) job.request_repaint();
  };
  bool ended = false;
  const auto finish = [&](SalvageEvent event) {
    if (ended) return;
    ended = true;
    job.tx.send(std::move(event));
  };
  try {
    // The sweep reads one flag at its checkpoints, right after it reports
    // progress: either flag sets it there.
    const platform::CancelFlag sweep_flag;
    const SweepProgress progress = [tx = job.tx, repaint, &job, sweep_flag](std::uint8_t step, std::uint64_t done,
                                                                            std::uint64_t total) {
      tx.send(SalvageProgress{step, done, total});
      repaint();
      if (job.stop_sweep.cancelled() || job.board.cancelled()) sweep_flag.cancel();
    };
    // A handle of its own on the file the evidence open holds: a file
    // replaced at its path since is never read in its place.
    auto file = job.source.open ? job.source.open()
                                : std::expected<RawFile, std::string>(std::unexpected(std::string("no file to read")));
    if (job.stop_sweep.cancelled() || job.board.cancelled()) sweep_flag.cancel();
    SweepResult swept = file ? sweep_damaged_pst(std::move(*file), progress, sweep_flag)
                             : SweepResult(SweepIoError{std::move(file.error())});
    if (job.board.cancelled()) {
      // Stopped for the evidence or the program: no result at all.
    } else if (std::holds_alternative<NotCandidate>(swept)) {
      finish(SalvageFailed{std::string(uicore::translate_for_row(
          uicore::current_ui_language(), "This file is no longer a Unicode PST salvage candidate."))});
    } else if (const auto* io = std::get_if<SweepIoError>(&swept)) {
      finish(SalvageFailed{"Salvage read error: " + io->text});
    } else {
      auto scan = std::make_shared<const SalvageScan>(std::move(std::get<SalvageScan>(swept)));
      ReconstructedStore store = reconstruct_store(*scan, &job.board);
      if (!job.board.cancelled()) finish(SalvageFinished{std::move(store), std::move(scan)});
    }
  } catch (const std::exception& e) {
    finish(SalvageFailed{std::string("Salvage failed: ") + e.what()});
  } catch (...) {
    finish(SalvageFailed{"Salvage failed: unknown exception"});
  }
  repaint();
  job.tx.reset();
  job.request_repaint = nullptr;
}

SalvageJobHandle start_salvage_job(const shell::JobPlace& place, SalvageSource source,
                                   std::function<void()> request_repaint) {
  auto [tx, rx] = platform::make_channel<SalvageEvent>();
  const platform::CancelFlag stop_sweep;
  // The events travel on the salvage channel; the board's own channel is
  // not read (run_salvage_job ends in Finished or Failed whatever it meets).
  auto job = place.start<bool>(
      kSalvageJobName, [tx = std::move(tx), source = std::move(source), repaint = std::move(request_repaint),
                        stop_sweep](
                           auto&, const platform::CancelFlag& cancel) mutable {
        run_salvage_job(SalvageJob{std::move(tx), std::move(source), std::move(repaint), stop_sweep, cancel});
      });
  return SalvageJobHandle{std::move(rx), job.cancel, stop_sweep};
}

}  // namespace halvoren::salvage
