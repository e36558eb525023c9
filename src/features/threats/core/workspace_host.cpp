/*
 * Decides which of the window's buttons apply, carries one frame's requests out against the
 * workspace state, and runs the load of the selected finding's message context.
 * begin_context_rebuild starts a load when the selection moves, and drain_context later puts the
 * answer into the state. The two share ContextLoader, whose request number ties an answer to the
 * load that asked for it.
 */
#include "src/features/threats/core/workspace_host.hpp"

namespace halvoren::threats {

bool archive_summary_enabled(const WorkspaceInputs& in) { return in.archive_tools && !in.email_folder; }
bool cleaned_copies_enabled(const WorkspaceInputs& in) {
  return in.archive_tools && !in.email_folder && in.sha256_known;
}
bool scan_this_archive_enabled(const WorkspaceInputs& in) { return !in.email_folder || in.email_listing; }

void apply_workspace_requests(ThreatWorkspaceState& s, const WorkspaceRequests& r, const WorkspaceInputs& in,
                              const ArchiveToolsLink& link, const std::function<void()>& start_scan) {
  if (r.selection) s.selected_finding = r.selection;
  if (r.close) s.threat_window_open = false;
  if (r.export_findings) s.threat_export_requested = true;
  // The enable rule is tested at the point of action, so a request that does not apply does
  // nothing. The path is tested too because this branch dereferences it.
  if (r.archive_summary && archive_summary_enabled(in) && link.present() && in.evidence_path)
    link.set_archive_tools_source(*in.evidence_path);
  if (r.cleaned_copies && cleaned_copies_enabled(in) && link.present())
    link.add_archive_to_cleaning_batch(in.evidence_path);
  if (r.scan) {
    s.threat_results.reset();
    s.selected_finding.reset();
    s.saved_scan_ms = 0;
    s.context_loaded_for.reset();
    s.message_context.reset();
    s.finding_list.marks.clear();
    if (start_scan) start_scan();
  }
}

void begin_context_rebuild(ThreatWorkspaceState& s, ContextLoader& c,
                           const std::function<platform::Job<ContextReady>(std::uint64_t, std::size_t,
                                                                           std::uint64_t)>& start) {
  if (s.context_loaded_for == s.selected_finding) return;
  // Recorded before the bounds test, so a selection outside the results is handled once and not
  // again on each frame.
  s.context_loaded_for = s.selected_finding;
  s.message_context.reset();
  c.reset();
  ++c.request;
  if (!s.selected_finding || !s.threat_results || *s.selected_finding >= s.threat_results->findings.size()) return;
  const std::size_t i = *s.selected_finding;
  auto job = start(c.request, i, s.threat_results->findings[i].node_id);
  c.events.emplace(std::move(job.events));
  c.loading = true;
}

void drain_context(ThreatWorkspaceState& s, ContextLoader& c) {
  if (!c.events) return;
  for (;;) {
    auto r = c.events->try_recv();
    if (r.status == platform::RecvStatus::Closed) {
      c.reset();
      return;
    }
    if (r.status != platform::RecvStatus::Value) return;
    if (auto* ready = std::get_if<ContextReady>(&*r.value)) {
      // With request 5 awaited, an answer numbered 4 is skipped and the loop reads on; an answer
      // whose finding is no longer selected goes the same way.
      if (ready->request != c.request || s.selected_finding != ready->finding) continue;
      s.message_context = std::move(ready->rows);
      c.reset();
      return;
    }
    c.reset();  // the job failed: no context
    return;
  }
}

}  // namespace halvoren::threats
