/*
 * Collects the raw delivery times of an evidence source in one walk, together with its row counts
 * and the folders that gave no times.
 */
#include "src/comm_walk/timeline_scan.hpp"


namespace halvoren::comm_walk {

TimelineScan scan_timeline(evidence::EvidenceSource& source, const platform::CancelFlag& cancel,
                           const MapWalkProgress& progress) {
  TimelineScan out;
  out.filetimes.reserve(65536);
  const evidence::WalkSummary summary =
      walk_each_message(source, cancel, progress, [&](std::size_t, const evidence::SourceRow& row) {
        ++out.messages;
        // Zero and negative values both count as undated, so messages equals the size of filetimes
        // plus undated.
        if (row.received > 0) {
          out.filetimes.push_back(static_cast<std::uint64_t>(row.received));
        } else {
          ++out.undated;
        }
      });
  out.folders = summary.folders;
  out.cancelled = summary.cancelled;
  // This assignment replaces the list, so the folders without the column must be appended after
  // it.
  out.skipped_folders = unread_folders(source, summary);
  // A table without the column gives no times at all: its folder is named
  // for it.
  for (std::size_t i : summary.no_delivery_time_column)
    out.skipped_folders.push_back(evidence::source_folder_path(source, i) + " (no delivery-time column)");
  return out;
}

}  // namespace halvoren::comm_walk
