#pragma once
// What the threat scan keeps for the window and the shell (UI thread only):
// the running job and its progress, the last results with the time they
// were made, the selection, the finding list's cursor and marks, and the
// filter, toggles and sort the examiner chose. The drain turns the job's
// events into results, the status line and THREAT_SCAN_COMPLETE.
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/platform/job.hpp"
#include "lib/uicore/local_text.hpp"
#include "src/features/threats/core/scan_job.hpp"

namespace halvoren::evidence {
class CustodySink;
}

namespace halvoren::threats {

enum class FindingSortColumn : std::uint8_t { Severity = 0, Detection = 1, Filename = 2, Message = 3 };

// A finding's identity for marking. The attachment id joins the key when
// the finding carries one, so two same-named attachments of one message
// are marked apart; older results without ids keep the three values.
struct FindingMarkKey {
  std::string filename;
  std::uint32_t node_id = 0;
  std::string title;
  std::optional<std::uint32_t> attachment_id;
  auto operator<=>(const FindingMarkKey&) const = default;
};
FindingMarkKey mark_key_of(const ScanFinding& f);

struct FindingListState {
  std::optional<std::size_t> cursor;  // row of the shown list keyboard moves start from
  std::optional<std::size_t> anchor;  // fixed end of a range
  std::set<FindingMarkKey> marks;
};

struct ThreatProgress {
  std::uint64_t done = 0, total = 0;
};

struct ThreatWorkspaceState {
  bool threat_window_open = false;
  bool threat_scan_running = false;
  ThreatProgress threat_progress;
  std::optional<std::string> threat_scan_error;
  // Why the last scan request started nothing ("Open a PST/OST archive ...",
  // "No readable messages ..."): shown in the window too, not only behind
  // it in the status line.
  std::optional<uicore::LocalText> scan_refusal;
  std::shared_ptr<const ThreatScanResults> threat_results;
  std::optional<std::size_t> selected_finding;
  FindingListState finding_list;
  std::string finding_filter;
  bool show_critical = true, show_warnings = true, show_informational = false;
  FindingSortColumn finding_sort = FindingSortColumn::Severity;
  bool finding_sort_ascending = true;
  bool threat_export_requested = false;
  std::uint64_t saved_scan_ms = 0;  // ms since 1970 UTC of the results shown; 0: not known
  bool saved_scan_restored = false;  // the results shown are a saved scan, not this run's
  // Why the saved scan of the running scan's evidence could not be read
  // (it scans again); said with the scan's outcome.
  std::optional<std::string> checkpoint_refused;
  std::optional<std::vector<std::pair<std::string, std::string>>> message_context;
  std::optional<std::size_t> context_loaded_for;

  // The running job: its events, its cancel flag, the evidence it reads
  // and the target its THREAT_SCAN_BEGIN named (THREAT_SCAN_COMPLETE names
  // the same).
  std::optional<platform::Receiver<platform::JobEvent<ThreatScanEvent>>> events;
  platform::CancelFlag cancel;
  std::uint64_t generation = 0;
  std::string custody_target;
  // Whether the running job scans (a restore of a saved scan records no
  // custody line).
  bool scanned = false;
};

// A new scan starts: the error, selection, loaded context and message
// context go, the cursor and anchor are cleared and every mark removed;
// filter, toggles and sort stay.
void clear_for_new_scan(ThreatWorkspaceState& s);
// Other evidence opens (or this one closes): the scan's running flag,
// results, error, selection, context, marks, saved time and export request
// go and the window closes; filter, toggles, sort and list cursor stay.
// The running job is cancelled.
void reset_archive_state(ThreatWorkspaceState& s);

// The job has been started.
void begin_threat_job(ThreatWorkspaceState& s, platform::Job<ThreatScanEvent> job, std::uint64_t generation,
                      std::string custody_target);

// Results as they are shown: sorted for display.
std::shared_ptr<const ThreatScanResults> sorted_results(ThreatScanResults r);

// "Threat scan: {p0}" with the one-line summary.
uicore::LocalText threat_status_text(const ThreatScanResults& r);

// Takes what arrived (never blocks). Returns the status line to show, when
// there is one: the summary after Done or a restore, the failure after
// Failed or a worker that stopped. Done records THREAT_SCAN_COMPLETE
// ("examined={} findings={} unexamined={}") with the BEGIN's target.
// `now_ms`: the completion time to stamp.
std::optional<uicore::LocalText> drain_threat_events(ThreatWorkspaceState& s, evidence::CustodySink* custody,
                                                     std::uint64_t now_ms);

}  // namespace halvoren::threats
