#pragma once
// What the Scan Threats window asks for in one frame and how the host
// carries it out after drawing, in a fixed order: the selection, close,
// export, the archive summary, cleaned copies, then the scan request.
// The message context of the selected finding is loaded on a job; the
// host keeps the bookkeeping that drops an answer for an older selection.
#include <filesystem>
#include <functional>
#include <optional>

#include "src/feature_links/threat_links.hpp"
#include "src/features/threats/core/message_context.hpp"
#include "src/features/threats/core/workspace_state.hpp"

namespace halvoren::threats {

struct WorkspaceRequests {
  bool close = false;
  bool archive_summary = false;
  bool cleaned_copies = false;
  bool scan = false;
  bool export_findings = false;
  std::optional<std::size_t> selection;
};

// The two calls Archive Tools registers with this feature; until it does,
// the window draws neither of its buttons.
using ArchiveToolsLink = feature_links::ArchiveToolsLink;

// What the open evidence says for the window's enable rules.
struct WorkspaceInputs {
  std::optional<std::filesystem::path> evidence_path;
  bool email_folder = false;   // the evidence is a folder of loose messages (or another loose kind)
  bool email_listing = false;  // that folder's listing is present
  bool sha256_known = false;
  bool archive_tools = false;  // the link is registered
};
bool archive_summary_enabled(const WorkspaceInputs& in);
bool cleaned_copies_enabled(const WorkspaceInputs& in);
bool scan_this_archive_enabled(const WorkspaceInputs& in);

// Carries the requests out in order; `start_scan` starts the scan with
// "fresh" (the job deletes the saved scan itself). A scan request first
// clears the results, selection, saved time, context and marks, also while
// a scan runs (which then goes on; no second one starts).
void apply_workspace_requests(ThreatWorkspaceState& s, const WorkspaceRequests& r, const WorkspaceInputs& in,
                              const ArchiveToolsLink& link, const std::function<void()>& start_scan);

// The context's bookkeeping beside the state: the answer awaited and the
// number of the last request.
struct ContextLoader {
  std::optional<platform::Receiver<platform::JobEvent<ContextReady>>> events;
  std::uint64_t request = 0;
  bool loading = false;
  void reset() {
    events.reset();
    loading = false;
  }
};

// At the start of a frame: when the selection changed since the last
// rebuild, the old context goes and, for a finding inside the results,
// `start` is called with the request's number and the finding's row id.
void begin_context_rebuild(ThreatWorkspaceState& s, ContextLoader& c,
                           const std::function<platform::Job<ContextReady>(std::uint64_t request, std::size_t finding,
                                                                           std::uint64_t node_id)>& start);
// Takes an arrived answer (never blocks); one for an older request or
// another selection is dropped.
void drain_context(ThreatWorkspaceState& s, ContextLoader& c);

}  // namespace halvoren::threats
