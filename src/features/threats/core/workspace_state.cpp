/*
 * Moves the scan state through its life: cleared, bound to a job, fed by the job's events, and
 * left with results or an error. begin_threat_job stores the receiver, and drain_threat_events
 * reads it until an outcome arrives, then drops it and clears the running flag. Selection and
 * context refer to findings by position, so both are cleared when the results are replaced.
 * reset_archive_state ends this path early when the evidence changes.
 */
#include "src/features/threats/core/workspace_state.hpp"

#include "lib/integrity/custody_actions.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/custody_sink.hpp"

namespace halvoren::threats {

using uicore::LocalText;
using uicore::translatable;

namespace {

constexpr std::string_view kWorkerStopped =
    translatable("The scan worker stopped before completing. Coverage is incomplete.");

// Inherits the call operators of several lambdas, so std::visit picks one by the type held in the
// variant.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

FindingMarkKey mark_key_of(const ScanFinding& f) {
  return FindingMarkKey{f.filename, f.node_id, f.item.title, f.attachment_id};
}

void clear_for_new_scan(ThreatWorkspaceState& s) {
  s.threat_scan_error.reset();
  s.scan_refusal.reset();
  s.selected_finding.reset();
  s.context_loaded_for.reset();
  s.message_context.reset();
  s.finding_list.cursor.reset();
  s.finding_list.anchor.reset();
  s.finding_list.marks.clear();
}

void reset_archive_state(ThreatWorkspaceState& s) {
  // Cancelling only asks the job to stop; dropping the receiver next is what keeps its late events
  // out of the state of the next evidence.
  if (s.events) s.cancel.cancel();
  s.events.reset();
  s.threat_scan_running = false;
  s.scanned = false;
  s.threat_progress = {};
  s.threat_results.reset();
  s.threat_scan_error.reset();
  s.scan_refusal.reset();
  s.selected_finding.reset();
  s.context_loaded_for.reset();
  s.message_context.reset();
  s.finding_list.marks.clear();
  s.saved_scan_ms = 0;
  s.saved_scan_restored = false;
  s.threat_export_requested = false;
  s.threat_window_open = false;
  s.custody_target.clear();
}

void begin_threat_job(ThreatWorkspaceState& s, platform::Job<ThreatScanEvent> job, std::uint64_t generation,
                      std::string custody_target) {
  s.events.emplace(std::move(job.events));
  s.cancel = job.cancel;
  s.generation = generation;
  s.custody_target = std::move(custody_target);
  s.checkpoint_refused.reset();
  s.threat_scan_running = true;
  s.scanned = false;
  s.threat_progress = {};
}

// Sorting happens before the results are shared, because selected_finding is an index into this
// order. The const shared pointer lets an export keep the results it was given after the state has
// dropped them.
std::shared_ptr<const ThreatScanResults> sorted_results(ThreatScanResults r) {
  threat_findings::sort_for_display(r.findings);
  return std::make_shared<const ThreatScanResults>(std::move(r));
}

LocalText threat_status_text(const ThreatScanResults& r) {
  return LocalText::key(translatable("Threat scan: {p0}"), {{"p0", threat_findings::threat_scan_summary(r)}});
}

std::optional<LocalText> drain_threat_events(ThreatWorkspaceState& s, evidence::CustodySink* custody,
                                             std::uint64_t now_ms) {
  if (!s.events) return std::nullopt;
  // Outcomes are held in locals while the queue is emptied, so an outcome followed by the closing
  // of the channel in the same call still counts. Done is looked at first, then a restore, then a
  // failure.
  std::optional<ThreatScanResults> done;
  std::optional<ScanRestored> restored;
  std::optional<std::string> failed;
  bool failed_is_key = false;
  bool closed = false;
  for (;;) {
    auto r = s.events->try_recv();
    if (r.status == platform::RecvStatus::Closed) {
      closed = true;
      break;
    }
    if (r.status != platform::RecvStatus::Value) break;
    std::visit(Overload{[&](ThreatScanEvent& ev) {
                          std::visit(Overload{[&](ScanProgress& p) {
                                                s.threat_progress = {p.done, p.total};
                                                // A job that sends progress scans (a restore never does).
                                                s.scanned = true;
                                              },
                                              [&](ScanDone& d) { done = std::move(d.results); },
                                              [&](ScanRestored& d) { restored = std::move(d); },
                                              [&](ScanFailed& f) {
                                                failed = std::move(f.text);
                                                failed_is_key = false;
                                              },
                                              [&](ScanCheckpointRefused& c) {
                                                s.checkpoint_refused = std::move(c.reason);
                                              }},
                                     ev);
                        },
                        [&](platform::JobFailed&) {
                          failed = std::string(kWorkerStopped);
                          failed_is_key = true;
                        }},
               *r.value);
  }
  if (!done && !restored && !failed) {
    // No outcome on an open channel means the job is still at work: progress of 40 out of 100
    // stays in threat_progress. A closed channel without an outcome becomes a failure, since
    // otherwise the running flag would stay set and block the next scan start.
    if (!closed) return std::nullopt;
    failed = std::string(kWorkerStopped);
    failed_is_key = true;
  }
  auto finish = [&] {
    s.threat_scan_running = false;
    s.events.reset();
    s.threat_progress = {};
  };
  if (done) {
    finish();
    // Built before the results are moved out at the end of this branch; the custody detail needs
    // them too.
    LocalText status = threat_status_text(*done);
    if (s.checkpoint_refused)
      status = LocalText::key(translatable("The saved scan could not be read ({reason}); scanning again."),
                              {{"reason", *s.checkpoint_refused}})
                   .then(" ", status);
    s.checkpoint_refused.reset();
    if (custody)
      custody->record(s.generation, integrity::kActionThreatScanComplete, s.custody_target,
                      threat_findings::coverage_custody_detail(*done));
    s.selected_finding.reset();
    s.context_loaded_for.reset();
    s.message_context.reset();
    s.saved_scan_ms = now_ms;
    s.saved_scan_restored = false;
    s.threat_results = sorted_results(std::move(*done));
    return status;
  }
  if (restored) {
    finish();
    const LocalText status = threat_status_text(restored->results);
    s.selected_finding.reset();
    s.context_loaded_for.reset();
    s.message_context.reset();
    // Stamps the time the saved scan was completed, where a newly finished scan takes now_ms.
    s.saved_scan_ms = restored->completed_at_ms;
    s.saved_scan_restored = true;
    s.threat_results = sorted_results(std::move(restored->results));
    s.threat_window_open = true;
    return status;
  }
  finish();
  s.threat_scan_error = *failed;
  // The worker-stopped text is a translatable key and goes in the argument list for keys; text
  // from the job goes in as it is.
  if (failed_is_key) return LocalText::key(translatable("Threat scan failed: {e}"), {}, {{"e", *failed}});
  return LocalText::key(translatable("Threat scan failed: {e}"), {{"e", *failed}});
}

}  // namespace halvoren::threats
