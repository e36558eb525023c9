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
    const SweepProgress progress = [tx = job.tx, repaint](std::uint8_t step, std::uint64_t done, std::uint64_t total) {
      tx.send(SalvageProgress{step, done, total});
      repaint();
    };
    // A handle of its own on the file the evidence open holds: a file
    // replaced at its path since is never read in its place.
    auto file = job.source.open ? job.source.open()
                                : std::expected<RawFile, std::string>(std::unexpected(std::string("no file to read")));
    SweepResult swept = file ? sweep_damaged_pst(std::move(*file), progress, job.cancel)
                             : SweepResult(SweepIoError{std::move(file.error())});
    if (std::holds_alternative<NotCandidate>(swept)) {
      finish(SalvageFailed{std::string(uicore::translate_for_row(
          uicore::current_ui_language(), "This file is no longer a Unicode PST salvage candidate."))});
    } else if (const auto* io = std::get_if<SweepIoError>(&swept)) {
      finish(SalvageFailed{"Salvage read error: " + io->text});
    } else {
      auto scan = std::make_shared<const SalvageScan>(std::move(std::get<SalvageScan>(swept)));
      ReconstructedStore store = reconstruct_store(*scan);
      finish(SalvageFinished{std::move(store), std::move(scan)});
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
  // The events travel on the salvage channel; the board's own channel is
  // not read (run_salvage_job ends in Finished or Failed whatever it meets).
  auto job = place.start<bool>(
      kSalvageJobName, [tx = std::move(tx), source = std::move(source), repaint = std::move(request_repaint)](
                           auto&, const platform::CancelFlag& cancel) mutable {
        run_salvage_job(SalvageJob{std::move(tx), std::move(source), std::move(repaint), cancel});
      });
  return SalvageJobHandle{std::move(rx), job.cancel};
}

}  // namespace halvoren::salvage
