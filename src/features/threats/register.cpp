#include "src/features/threats/register.hpp"

#include <unistd.h>

#include "lib/uicore/translate.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/shell/job_board.hpp"
#include "src/threat_findings/results_view.hpp"

namespace halvoren::threats {

namespace {

using uicore::LocalText;
using uicore::translatable;

void set_status(shell::AppState& state, evidence::EvidenceContext& context, const LocalText& text) {
  state.status_text = text;
  if (context.kind() == evidence::SourceKind::PstStore) context.store().view.folder_status = text;
}

// Messages of the loose list that parsed (the others are no scan targets).
std::size_t loose_targets(const evidence::EvidenceContext& context) {
  const auto& s = context.loose();
  if (s.single) return 1;
  if (!s.folder) return 0;
  std::size_t n = 0;
  for (const auto& e : s.folder->entries) n += !e.error;
  return n;
}

// The custody target of a loose scan: the folder's (or file's) own name.
std::string loose_label(const evidence::EvidenceContext& context) {
  if (!context.path()) return "(message)";
  const std::string name = context.path()->filename().string();
  return name.empty() ? context.path()->string() : name;
}

}  // namespace

void start_threat_scan_command(ThreatsFeature& f, evidence::EvidenceContext& context, shell::FrameContext& ctx,
                               evidence::CustodySink* custody, bool fresh) {
  ThreatWorkspaceState& s = f.workspace;
  if (s.threat_scan_running || !ctx.jobs) return;
  clear_for_new_scan(s);
  const auto kind = context.kind();
  auto opener = context.source_opener();
  if (!kind || !opener || !context.path()) {
    set_status(ctx.state, context,
               LocalText::key(translatable("Open a PST/OST archive before scanning for threats.")));
    return;
  }
  ThreatScanRequest rq;
  rq.opener = std::move(opener);
  rq.fresh = fresh;
  rq.evidence_path = *context.path();
  rq.evidence_sha256 = context.sha256();
  rq.custody = custody;
  rq.generation = context.generation();
  rq.engines = f.engines;
  if (*kind == evidence::SourceKind::PstStore) {
    rq.scope = ScanScope::WholeArchive;
    rq.custody_target = context.path()->string();
  } else {
    if (loose_targets(context) == 0) {
      set_status(ctx.state, context, LocalText::key(translatable("No readable messages in this folder to scan.")));
      return;
    }
    rq.scope = ScanScope::Loose;
    rq.custody_target = loose_label(context);
    if (*kind == evidence::SourceKind::LooseFolder) rq.folder_key = context.sha256();
  }
  // The fingerprint is read through a descriptor of the opened file (a
  // loose folder has none: its marker is keyed by its evidence key).
  if (*kind != evidence::SourceKind::LooseFolder)
    if (auto fd = context.worker_handle()) rq.evidence_fd = *fd;
  const std::string target = rq.custody_target;
  auto job = start_threat_scan(*ctx.jobs, std::move(rq), [] { ui::GuiHost::wake(); });
  begin_threat_job(s, std::move(job), context.generation(), target);
  s.threat_results.reset();
  s.threat_window_open = true;
}

void register_threats_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                              std::function<evidence::CustodySink*()> custody) {
  (void)host;
  ThreatsFeature& f = registry.keep<ThreatsFeature>();
  auto sink = [custody] { return custody ? custody() : nullptr; };
  // Other features read what the scan found (an attachment's details, the PDF check).
  registry.keep<threat_findings::ThreatResultsView>().current = [&f] { return f.workspace.threat_results; };

  shell::RailEntrySpec e;
  e.id = "scan_threats";
  e.label = std::string(translatable("SCAN THREATS"));
  e.icon = 0xE4E4;
  e.group = std::string(translatable("THREATS"));
  e.order = 56;
  e.command_order = 8;
  e.separator_before = true;
  e.enabled = [](const shell::RailStatus& st) { return st.any_evidence(); };
  e.hover = [](const shell::RailStatus&) {
    return std::string(
        translatable("Crawl the whole archive for malicious content: PDF JavaScript and launch actions, Office macros "
                     "and OLE objects, archives hiding executables, spoofed or unauthenticated senders, and tracking "
                     "or active content in message bodies."));
  };
  e.activate = [&f, &context, sink](shell::FrameContext& ctx) {
    start_threat_scan_command(f, context, ctx, sink(), false);
  };
  registry.add_rail_entry(std::move(e));

  // The scan's events, every frame.
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 44, "threats", [&f, &context, sink](shell::FrameContext& ctx) {
    ThreatWorkspaceState& s = f.workspace;
    if (!s.events) return;
    if (auto status = drain_threat_events(s, sink(), checkpoints::now_unix_ms())) set_status(ctx.state, context, *status);
    if (s.threat_scan_running) ctx.request_repaint(std::chrono::milliseconds(250));
  });

  // Results of one evidence never outlive it.
  registry.on_evidence_opened([&f](const shell::EvidenceEvent&) { reset_archive_state(f.workspace); });
  registry.on_evidence_closed([&f](const shell::EvidenceEvent&) { reset_archive_state(f.workspace); });
}

}  // namespace halvoren::threats
