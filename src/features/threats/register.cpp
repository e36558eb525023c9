/*
 * Connects the threat scan to the shell: a rail entry that starts or reopens it, two frame hooks,
 * an escape row, a findings card and a handler for evidence changes. The request hook starts a
 * wanted export and drains the export, context and scan jobs; the window hook asks for context,
 * draws the window and carries out its requests. An export asked for in the window is a flag in
 * the state, picked up when the request hook next runs. All of it works on one ThreatsFeature held
 * by the registry.
 */
#include "src/features/threats/register.hpp"

#include <unistd.h>

#include <chrono>

#include "lib/integrity/custody_actions.hpp"
#include "lib/platform/output_guard.hpp"
#include "lib/uicore/translate.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/evidence/context/examined.hpp"
#include "src/features/threats/view/threat_window.hpp"
#include "src/shell/job_board.hpp"
#include "src/threat_findings/results_view.hpp"

namespace halvoren::threats {

namespace {

using uicore::LocalText;
using uicore::translatable;

void set_status(ThreatsFeature& f, shell::AppState& state, evidence::EvidenceContext& context, const LocalText& text) {
  state.status_text = text;
  // Keeps a copy of the shown text, so the evidence-change handler can tell whether the status
  // line is still this feature's own.
  f.status_shown = state.status_text.text();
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
  // A path that ends in a separator has no filename, as with /data/mail/, so the whole path is
  // used to keep the target from being empty.
  return name.empty() ? context.path()->string() : name;
}

ui::ThemeChoice ui_theme(shell::ThemeChoice t) {
  return t == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light;
}

WorkspaceInputs workspace_inputs(const ThreatsFeature& f, const evidence::EvidenceContext& context) {
  WorkspaceInputs in;
  in.evidence_path = context.path();
  const auto kind = context.kind();
  // Any kind but a PST store counts as loose here. With no evidence at all this stays false, which
  // leaves scan_this_archive_enabled true; start_threat_scan_command then refuses and says why.
  in.email_folder = kind && *kind != evidence::SourceKind::PstStore;
  if (in.email_folder) in.email_listing = loose_targets(context) > 0;
  in.sha256_known = context.sha256().has_value();
  in.archive_tools = f.links && f.links->archive_tools.present();
  return in;
}

// The export the window asked for at the last frame: the save dialog here,
// the text built and written on a job.
void begin_export(ThreatsFeature& f, evidence::EvidenceContext& context, shell::FrameContext& ctx,
                  platform::FileDialogs* dialogs) {
  ThreatWorkspaceState& s = f.workspace;
  if (!s.threat_results) {
    set_status(f, ctx.state, context, LocalText::key(translatable("No threat results to export.")));
    return;
  }
  if (!dialogs || !ctx.jobs || f.export_events) return;
  auto failed = [&](const std::string& e, bool key) {
    set_status(f, ctx.state, context,
               key ? LocalText::key(translatable("Threat CSV export failed: {e}"), {}, {{"e", e}})
                   : LocalText::key(translatable("Threat CSV export failed: {e}"), {{"e", e}}));
  };
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto chosen = dialogs->save_file(std::string(uicore::translate("Export findings")),
                                   default_threat_csv_name(context.path(), now),
                                   std::string(uicore::translate("CSV")), {"csv"});
  if (!chosen) return failed(chosen.error(), false);
  if (!*chosen) return;  // cancelled: nothing written, nothing said
  const std::filesystem::path path = **chosen;
  if (auto ok = platform::check_output_path(path, evidence::under_examination(context)); !ok)
    return failed(ok.error(), true);
  ExportRequest rq;
  rq.results = s.threat_results;
  // The rows the list shows, in the order of the results.
  rq.rows = f.shown.get(s).rows;
  // Row numbers index the results, so sorting 7, 2, 5 into 2, 5, 7 restores their order whatever
  // sort is chosen in the window.
  std::sort(rq.rows.begin(), rq.rows.end());
  rq.marks = s.finding_list.marks;
  rq.path = path;
  rq.generation = context.generation();
  f.export_generation = context.generation();
  auto job = start_threat_export(*ctx.jobs, std::move(rq), [] { ui::GuiHost::wake(); });
  f.export_events.emplace(std::move(job.events));
}

void drain_export(ThreatsFeature& f, evidence::EvidenceContext& context, shell::FrameContext& ctx,
                  evidence::CustodySink* custody) {
  if (!f.export_events) return;
  auto r = f.export_events->try_recv();
  if (r.status == platform::RecvStatus::Empty) return;
  // The receiver goes as soon as anything but Empty arrives, which lets the next export begin. The
  // message itself lives on in r, so the pointers and references below stay valid.
  f.export_events.reset();
  if (r.status != platform::RecvStatus::Value) return;
  if (auto* failed = std::get_if<platform::JobFailed>(&*r.value)) {
    set_status(f, ctx.state, context, LocalText::key(translatable("Threat CSV export failed: {e}"), {{"e", failed->text}}));
    return;
  }
  const ExportOutcome& out = std::get<ExportOutcome>(*r.value);
  if (!out) {
    set_status(f, ctx.state, context, LocalText::key(translatable("Threat CSV export failed: {e}"), {{"e", out.error()}}));
    return;
  }
  const std::string shown = out->path.string();
  // Recorded only once the job has reported success, under the generation stored when the export
  // began. The detail starts like rows=12 skipped=1 and ends with the hash from the job's outcome.
  if (custody)
    custody->record(f.export_generation, integrity::kActionExportThreatCsv, shown,
                    "rows=" + std::to_string(out->rows) + " skipped=" + std::to_string(out->skipped) +
                        " sha256=" + out->sha256);
  set_status(f, ctx.state, context,
             LocalText::key(translatable("Exported {p0} finding(s) to {p1} (SHA-256 {p2})"),
                            {{"p0", std::to_string(out->rows)}, {"p1", shown}, {"p2", out->sha256}}));
}

}  // namespace

std::vector<std::uint32_t> marked_finding_nodes(const ThreatsFeature& f) {
  std::vector<std::uint32_t> out;
  for (const auto& k : f.workspace.finding_list.marks) out.push_back(k.node_id);
  // Marks are ordered by filename first, so node ids arrive unordered and repeat when two marked
  // findings share one. std::unique drops only neighbouring duplicates, hence the sort: 9, 4, 9
  // becomes 4, 9, 9 and then 4, 9.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void start_threat_scan_command(ThreatsFeature& f, evidence::EvidenceContext& context, shell::FrameContext& ctx,
                               evidence::CustodySink* custody, bool fresh) {
  ThreatWorkspaceState& s = f.workspace;
  if (s.threat_scan_running || !ctx.jobs) return;
  const auto kind = context.kind();
  // The evidence's scan is already shown (an archive's, a loose folder's,
  // an OLM's or a single message's): the window opens again on it, its
  // marks, selection, filter, toggles and sort as they were left.
  if (!fresh && kind && s.threat_results && !s.threat_scan_error) {
    s.threat_window_open = true;
    f.focus_request = true;
    set_status(f, ctx.state, context, threat_status_text(*s.threat_results));
    return;
  }
  // Must stay below the branch above, as it removes the marks and selection that reopening keeps.
  // It also drops an earlier refusal before the checks below may set a new one.
  clear_for_new_scan(s);
  auto opener = context.source_opener();
  if (!kind || !opener || !context.path()) {
    s.scan_refusal = LocalText::key(translatable("Open a PST/OST archive before scanning for threats."));
    set_status(f, ctx.state, context, *s.scan_refusal);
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
      s.scan_refusal = LocalText::key(translatable("No readable messages in this folder to scan."));
      set_status(f, ctx.state, context, *s.scan_refusal);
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
  // Target and scope are copied out first because rq is moved into the job and must not be read
  // afterwards.
  const std::string target = rq.custody_target;
  const bool rq_scope_is_store = rq.scope == ScanScope::WholeArchive;
  auto job = start_threat_scan(*ctx.jobs, std::move(rq), [] { ui::GuiHost::wake(); });
  begin_threat_job(s, std::move(job), context.generation(), target);
  // The old results go only after the refusals above have been passed and the job exists. From
  // here until an outcome arrives the feature has no results to show or export.
  s.threat_results.reset();
  s.threat_window_open = true;
  // A store's scan (or its saved one) brings the window to the front; a
  // loose scan leaves the focus where it is.
  if (rq_scope_is_store) f.focus_request = true;
}

void register_threats_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                              std::function<evidence::CustodySink*()> custody,
                              std::function<std::shared_ptr<platform::FileDialogs>()> dialogs) {
  // The closures registered below hold f, host and context by reference, so all three must outlive
  // the registry's use of them.
  ThreatsFeature& f = registry.keep<ThreatsFeature>();
  // Asks for the sink at each use and does not keep the pointer, so a sink that changes between
  // frames is picked up. Without a provider it is null, and the drains then skip their custody
  // lines.
  auto sink = [custody] { return custody ? custody() : nullptr; };
  // Other features read what the scan found (an attachment's details, the PDF check).
  registry.keep<threat_findings::ThreatResultsView>().current = [&f] { return f.workspace.threat_results; };
  // The marked findings, for the report; Archive Tools' two calls.
  f.links = &registry.keep<feature_links::ThreatLinks>();
  // A bare pointer into the shared results: it holds only until a new scan or a change of evidence
  // drops them, so a reader must fetch it anew and not store it.
  f.links->results = [&f] { return f.workspace.threat_results.get(); };
  f.links->marked_nodes = [&f] { return marked_finding_nodes(f); };
  f.links->marked = [&f](const threat_findings::ScanFinding& finding) {
    return f.workspace.finding_list.marks.contains(mark_key_of(finding));
  };

  shell::RailEntrySpec e;
  e.id = "scan_threats";
  e.label = std::string(translatable("SCAN THREATS"));
  e.icon = 0xE4E4;
  e.group = std::string(translatable("THREATS"));
  e.order = 56;
  e.command_order = 8;
  e.separator_before = true;
  // A single message is scanned too (its body, sender and attachments).
  e.enabled = [](const shell::RailStatus& st) { return st.any_evidence() || st.loose_message_loaded; };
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

  // The scan's events, the export request and the jobs' answers, every
  // frame.
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 44, "threats",
                    [&f, &context, sink, dialogs](shell::FrameContext& ctx) {
                      ThreatWorkspaceState& s = f.workspace;
                      if (s.threat_export_requested) {
                        // Cleared before the dialog opens, so a cancelled or failed export is not
                        // tried again on the next frame.
                        s.threat_export_requested = false;
                        auto d = dialogs ? dialogs() : nullptr;
                        begin_export(f, context, ctx, d.get());
                      }
                      drain_export(f, context, ctx, sink());
                      drain_context(s, f.context);
                      if (!s.events) return;
                      if (auto status = drain_threat_events(s, sink(), checkpoints::now_unix_ms()))
                        set_status(f, ctx.state, context, *status);
                      // Asks for about 30 frames a second while the window is open (33 ms) and 4 a
                      // second when it is closed (250 ms).
                      if (s.threat_scan_running)
                        ctx.request_repaint(std::chrono::milliseconds(s.threat_window_open ? 33 : 250));
                    });

  // The window: the context of a newly selected finding is asked for, the
  // window drawn, and its requests carried out in their order.
  registry.add_hook(shell::FrameStep::Windows, 44, "threats", [&f, &host, &context, sink](shell::FrameContext& ctx) {
    ThreatWorkspaceState& s = f.workspace;
    if (!s.threat_window_open) return;
    begin_context_rebuild(s, f.context, [&](std::uint64_t request, std::size_t finding, std::uint64_t node) {
      ContextRequest rq{context.source_opener(), context.generation(), finding, request, node};
      if (!ctx.jobs) {
        auto [tx, rx] = platform::make_channel<platform::JobEvent<ContextReady>>();
        // Without a job board the failure is put in the channel in advance. begin_context_rebuild
        // still gets a job to wait on, and drain_context ends the loading state when it reads the
        // failure.
        tx.send(platform::JobFailed{std::string(kContextJobName), "no job board"});
        return platform::Job<ContextReady>{std::string(kContextJobName), std::move(rx), platform::CancelFlag()};
      }
      return start_message_context(*ctx.jobs, std::move(rq), [] { ui::GuiHost::wake(); });
    });
    // One snapshot serves both drawing and carrying out, so a button and its action are judged by
    // the same inputs.
    const WorkspaceInputs in = workspace_inputs(f, context);
    const WorkspaceRequests r = threat_window_frame(host, ui::theme_palette(ui_theme(ctx.state.theme)), s, f.shown,
                                                    in, f.context, f.focus_request);
    // Cleared before the requests are carried out, because a rescan started there may set it again
    // for the next frame.
    f.focus_request = false;
    apply_workspace_requests(s, r, in, f.links ? f.links->archive_tools : ArchiveToolsLink{},
                             [&] { start_threat_scan_command(f, context, ctx, sink(), true); });
    if (s.threat_scan_running) ctx.request_repaint(std::chrono::milliseconds(33));
    if (f.context.loading || f.export_events) ctx.request_repaint(std::chrono::milliseconds(50));
  });

  // Escape only hides the window; a running scan goes on and the request hook keeps draining it.
  registry.add_escape_row({kThreatsEscapeRow, "threats",
                           [&f](const shell::AppState&) { return f.workspace.threat_window_open; },
                           [&f](shell::AppState&) { f.workspace.threat_window_open = false; }});

  shell::FindingsCardSpec card;
  card.feature = "threats";
  card.section = std::string(translatable("THREATS & MEDIA"));
  card.window_key = kThreatWindowKey;
  card.cards = [&f](const shell::AppState&) {
    shell::FindingsCard c;
    c.title = std::string(translatable("Threat scan"));
    // Without results the value is left as it was constructed; a scan that found nothing sets it
    // to 0.
    if (f.workspace.threat_results) c.value = f.workspace.threat_results->findings.size();
    return std::vector<shell::FindingsCard>{c};
  };
  card.open = [&f](shell::FrameContext&, std::size_t) { f.workspace.threat_window_open = true; };
  registry.add_findings_card(std::move(card));

  // Results of one evidence never outlive it, nor does the status line
  // that spoke of them.
  auto forget = [&f](const shell::EvidenceEvent& e) {
    // The line is emptied only when it still reads as this feature last set it; a message put
    // there since by other code stays.
    if (e.state && !f.status_shown.empty() && e.state->status_text.text() == f.status_shown)
      e.state->status_text = LocalText("");
    f.status_shown.clear();
    reset_archive_state(f.workspace);
    // Drops the awaited answer but keeps the request number, so numbers go on rising and are not
    // used twice.
    f.context.reset();
    f.export_events.reset();
  };
  registry.on_evidence_opened(forget);
  registry.on_evidence_closed(forget);
}

}  // namespace halvoren::threats
