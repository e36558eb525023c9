/*
 * Turns the salvage job's events into the values and texts the shell installs. The drain takes
 * events until the channel is empty or the job is over. A progress event only overwrites the one
 * before it, while a finished store is counted once and both its summary and its custody detail
 * are built from those counts. A closed channel gives the no-result text instead.
 */
#include "src/salvage/results.hpp"

#include <fmt/format.h>

#include "lib/uicore/translate.hpp"

namespace halvoren::salvage {

SalvageCounts salvage_counts(const ReconstructedStore& store) {
  // The values are positional and must keep the field order of SalvageCounts.
  return SalvageCounts{store.folders.size(), store.full,       store.partial,
                       store.stub,           store.orphaned,   store.block_scan,
                       store.block_scan_stale_copies};
}

std::string salvage_summary_text(const SalvageCounts& c) {
  // items() is full + partial + stub, so 5, 2 and 1 show 8 items; the orphaned and block-scan
  // counts are not added to it.
  return uicore::translate_fill(
      "Reconstructed {p0} folder(s), {p1} item(s) ({p2} full, {p3} partial, {p4} stub, {p5} orphaned, {p6} found "
      "by block scan).",
      {{"p0", std::to_string(c.folders)},
       {"p1", std::to_string(c.items())},
       {"p2", std::to_string(c.full)},
       {"p3", std::to_string(c.partial)},
       {"p4", std::to_string(c.stub)},
       {"p5", std::to_string(c.orphaned)},
       {"p6", std::to_string(c.block_scan)}});
}

std::string salvage_done_detail(const SalvageCounts& c) {
  return fmt::format("folders={} messages={} full={} partial={} stub={} orphaned={} block_scan={} "
                     "block_scan_stale_copies={}",
                     c.folders, c.items(), c.full, c.partial, c.stub, c.orphaned, c.block_scan,
                     c.block_scan_stale_copies);
}

std::string salvage_no_result_text() {
  return std::string(uicore::translate("Salvage stopped before producing a result."));
}

SalvageDrain drain_salvage_channel(platform::Receiver<SalvageEvent>& events) {
  SalvageDrain d;
  for (;;) {
    auto r = events.try_recv();
    if (r.status == platform::RecvStatus::Empty) return d;
    // Assumed for whatever was received; only the Progress branch takes it back and reads on.
    d.over = true;
    if (r.status == platform::RecvStatus::Closed) {
      d.error_text = salvage_no_result_text();
      return d;
    }
    SalvageEvent& e = *r.value;
    if (auto* p = std::get_if<SalvageProgress>(&e)) {
      d.progress = *p;
      d.over = false;
      continue;
    }
    if (auto* f = std::get_if<SalvageFinished>(&e)) {
      // Counted before the store is moved out below.
      d.counts = salvage_counts(f->store);
      d.status_text = salvage_summary_text(*d.counts);
      d.done_detail = salvage_done_detail(*d.counts);
      d.finished = std::move(*f);
      return d;
    }
    d.error_text = std::get<SalvageFailed>(e).text;
    return d;
  }
}

}  // namespace halvoren::salvage
