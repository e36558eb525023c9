/*
 * Connects the sensitive-data scan to the shell by registering callbacks that share one
 * ScanFeature and, through it, the window's state. The window hook turns what the user did into a
 * run, a stop, a jump or a CSV export. A started run leaves the receiving end of a channel in that
 * state, and a second hook drains it each frame, even while the window is closed. The results then
 * feed the rail's count, the Findings card, the export and the jumps. A run carries the generation
 * of its evidence, and opening or closing evidence clears what was found.
 */
#include "src/features/sensitive_scan/register.hpp"

#include <chrono>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/atomic_file.hpp"
#include "lib/platform/output_guard.hpp"
#include "src/evidence/context/examined.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/sensitive_scan/view/scan_window.hpp"
#include "src/sensitive_scan/scan_job.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::sensitive_feature {

namespace {

using uicore::LocalText;
using uicore::translatable;

ui::ThemeChoice ui_theme(shell::ThemeChoice t) {
  return t == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light;
}

// False also when no evidence is open, so false alone does not prove that a store is there.
bool loose_kind(const evidence::EvidenceContext& context) {
  const auto k = context.kind();
  return k && *k != evidence::SourceKind::PstStore;
}

// An open store gets the text in its folder view too; the kind is tested first because store() is
// only used for that kind.
void set_status(shell::AppState& state, evidence::EvidenceContext& context, const LocalText& text) {
  state.status_text = text;
  if (context.kind() == evidence::SourceKind::PstStore) context.store().view.folder_status = text;
}

// Built afresh for each window frame and each start. Without a kind or an opener it returns the
// defaults, with neither store_open nor loose_listed set here.
RunInputs run_inputs(const evidence::EvidenceContext& context) {
  RunInputs in;
  const auto kind = context.kind();
  if (!kind || !context.source_opener()) return in;
  if (*kind == evidence::SourceKind::PstStore) {
    const auto& ev = context.store();
    in.store_open = true;
    in.folder_count = ev.folders.size();
    for (const auto& f : ev.folders) in.folder_counts.push_back(f.message_count);
    in.selected_folder = ev.view.selected_folder;
    // A selection past the end of the folder list leaves the name unset, although selected_folder
    // still carries the index.
    if (ev.view.selected_folder && *ev.view.selected_folder < ev.folders.size())
      in.selected_folder_name = ev.folders[*ev.view.selected_folder].name;
    in.selected_rows = ev.view.message_rows.size();
  } else {
    const auto& s = context.loose();
    in.loose_listed = true;
    // A single message counts as 1 and a folder as its entries, so 12 entries give 12. With
    // neither, the 0 makes start_scan refuse the run.
    in.loose_messages = s.single ? 1 : s.folder ? s.folder->entries.size() : 0;
    if (context.path()) in.loose_label = context.path()->string();
  }
  return in;
}

using evidence::under_examination;

// Every refusal comes before the channel and the job are made, so a refused start leaves the
// previous run's results as they were. Blank rules and an empty loose listing set a status text;
// the other refusals return silently.
void start_scan(ScanFeature& f, evidence::EvidenceContext& context, shell::FrameContext& ctx,
                evidence::CustodySink* sink) {
  ScanWindowState& s = f.window;
  if (s.running) return;
  const std::string rules = rules_for_run(s);
  if (is_blank(rules)) {
    set_status(ctx.state, context, LocalText::key(translatable("YARA scan needs at least one rule.")));
    return;
  }
  auto opener = context.source_opener();
  if (!opener || !ctx.jobs) return;
  const RunInputs in = run_inputs(context);
  sensitive_scan::SensitiveScanRequest request;
  request.rules = rules;
  // Stays 0 for a whole-archive run, whose size is first known from the job's progress. A loose
  // run sets it to the listed messages, a folder run to the rows on view.
  std::uint64_t total = 0;
  const bool loose = loose_kind(context);
  if (loose) {
    if (in.loose_messages == 0) {
      set_status(ctx.state, context, LocalText::key(translatable("No readable messages in this folder to scan.")));
      return;
    }
    total = in.loose_messages;
  } else if (!s.whole_archive) {
    if (!in.selected_folder) return;
    // Set only for a single-folder run; loose and whole-archive requests leave the folder empty.
    request.folder = in.selected_folder;
    total = in.selected_rows;
  }
  auto [tx, rx] = platform::make_channel<sensitive_scan::YaraScanEvent>();
  // The wake callback captures nothing, so the job holds no reference through it to this frame or
  // to the window's state.
  platform::CancelFlag cancel = sensitive_scan::start_sensitive_scan(*ctx.jobs, context.generation(), opener,
                                                                     std::move(request), std::move(tx),
                                                                     [] { ui::GuiHost::wake(); });
  // The generation stored here is the one jump() later compares with the open evidence.
  begin_scan(s, std::move(rx), std::move(cancel), context.generation(), loose ? ScanKind::Loose : ScanKind::Store,
             total);
  // The same text the job was given, whatever is ticked or typed afterwards.
  s.run_rules = rules;
  // Assigned on every start, so a flag left from an earlier run cannot announce this one.
  f.announce_queue = !loose && s.whole_archive;
  if (loose && sink)
    sink->record(context.generation(), integrity::kActionYaraScanBegin, in.loose_label,
                 "scope=message-folder messages=" + std::to_string(total));
}

void jump(ScanFeature& f, evidence::EvidenceContext& context, evidence::CustodySink* sink) {
  ScanWindowState& s = f.window;
  if (!s.pending_jump) return;
  const auto [node, rule] = *s.pending_jump;
  // Cleared before the checks, so a jump that is refused is not tried again on the next frame.
  s.pending_jump.reset();
  // Results of other evidence never lead into this one (they are cleared
  // when it changes; the generation says so again).
  if (s.generation != context.generation() || !context.kind()) return;
  // For a loose scan the node is an index into the folder's entries: with 12 entries 11 is the
  // last one accepted, and 12 is ignored without a record.
  if (s.kind == ScanKind::Loose) {
    auto& ls = context.loose();
    if (!ls.folder || node >= ls.folder->entries.size()) return;
    loose::select_email(ls, node);
    if (sink)
      sink->record(context.generation(), integrity::kActionNavFromScanResultEmailFolder, rule,
                   "message_idx=" + std::to_string(node));
    return;
  }
  // The folder the scan noted for this message, if it noted one; otherwise the jump goes ahead
  // with an empty hint.
  std::optional<std::size_t> hint;
  if (s.results)
    if (auto it = s.results->node_folders.find(node); it != s.results->node_folders.end()) hint = it->second;
  browser::jump_to_result_message(context.store(), node, rule, sink, hint);
}

void export_csv(ScanFeature& f, evidence::EvidenceContext& context, shell::FrameContext& ctx,
                evidence::CustodySink* sink, platform::FileDialogs* dialogs) {
  ScanWindowState& s = f.window;
  if (!dialogs) return;
  // Brings the visible rows up to date with the filter and sort, so the text written and the row
  // count recorded below rest on the same view.
  rebuild_view(s);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto chosen = dialogs->save_file(std::string(uicore::translate("Export CSV…")), proposed_csv_name(now), "CSV",
                                   {"csv"});
  auto failed = [&](const std::string& e) {
    set_status(ctx.state, context, LocalText::key(translatable("YARA export failed: {e}"), {}, {{"e", e}}));
  };
  // Three outcomes: an error is reported, an empty choice is a cancel, and a path goes on.
  if (!chosen) return failed(chosen.error());
  if (!*chosen) return;  // cancelled: nothing written, nothing said
  const std::filesystem::path path = **chosen;
  // Checked before anything is written, against the evidence under examination; a refused path
  // ends the export with a status text.
  if (auto ok = platform::check_output_path(path, under_examination(context)); !ok)
    return failed(std::string(uicore::translate(ok.error())));
  const std::string text = csv_text(s);
  if (auto w = platform::write_file_atomic(path, text); !w) return failed(w.error());
  // Hashes the very string that was written, and only after the write succeeded, so neither the
  // status nor the custody record names an export that failed.
  const std::string sha = integrity::sha256_hex(text);
  set_status(ctx.state, context,
             LocalText::key(translatable("YARA results exported to {p0} (SHA-256 {p1})"), {},
                            {{"p0", path.string()}, {"p1", sha}}));
  if (sink)
    sink->record(context.generation(), integrity::kActionExportYaraResults, path.string(),
                 fmt::format("rows={} output_sha256={}", s.visible.size(), sha));
}

}  // namespace

void register_sensitive_scan_feature(shell::FeatureRegistry& registry, ui::GuiHost& host,
                                     evidence::EvidenceContext& context,
                                     std::function<evidence::CustodySink*()> custody,
                                     std::function<std::shared_ptr<platform::FileDialogs>()> dialogs) {
  // The callbacks below capture this reference, so the object must stay at its address for as long
  // as they can run.
  ScanFeature& f = registry.keep<ScanFeature>();
  // Asks for the sink at each use instead of keeping a pointer, so a later change of sink is
  // picked up. The result may be null.
  auto sink = [custody] { return custody ? custody() : nullptr; };

  shell::RailEntrySpec e;
  e.id = "sensitive_scan";
  e.label = std::string(translatable("SENS-DATA SCAN"));
  e.icon = 0xE40A;
  e.order = e.command_order = 52;
  e.enabled = [](const shell::RailStatus& st) { return st.any_evidence(); };
  e.hover = [](const shell::RailStatus&) {
    return std::string(translatable("YARA-based scan for SSNs, credit cards, AWS keys, etc."));
  };
  e.activate = [&f](shell::FrameContext&) {
    f.window.open = true;
    f.window.focus_request = true;
  };
  registry.add_rail_entry(std::move(e));

  registry.add_escape_row({kScanEscapeRow, "sensitive_scan", [&f](const shell::AppState&) { return f.window.open; },
                           [&f](shell::AppState&) { f.window.open = false; }});
  // Adds to the count instead of setting it: two matches raise it by 2, and without results it is
  // left alone.
  registry.add_status_source([&f](const shell::AppState&, shell::RailStatus& st) {
    if (f.window.results) st.sensitive_match_count += static_cast<std::uint32_t>(f.window.results->matches.size());
  });

  // The scan's events, every frame, whether the window is open or not.
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 42, "sensitive_scan",
                    [&f, &context, sink](shell::FrameContext& ctx) {
                      ScanWindowState& s = f.window;
                      if (!s.events) return;
                      // Drained first, because the steps below read the running flag and the
                      // progress that the events may change.
                      drain_scan_events(s, sink());
                      // For its JOB_STOPPED line, should its evidence close or the program quit first.
                      if (evidence::CustodySink* out = sink(); out && s.running && s.progress)
                        out->job_progress(s.generation, integrity::kActionYaraScanBegin,
                                          fmt::format("messages={}/{}", s.progress->done, s.progress->total));
                      // Waits for a total above 0, then clears the flag so the status is set once
                      // per run.
                      if (f.announce_queue && s.progress && s.progress->total > 0) {
                        f.announce_queue = false;
                        set_status(ctx.state, context,
                                   LocalText::key(translatable("YARA whole-archive scan: {p0} messages queued."),
                                                  {{"p0", std::to_string(s.progress->total)}}));
                      }
                      // Comes after the announcement, so a short scan that has already ended in
                      // this frame can still name its total.
                      if (!s.running) f.announce_queue = false;
                      // Keeps frames coming so the channel is drained without user input: about 30
                      // a second with the window open, 4 a second with it closed.
                      if (s.running) ctx.request_repaint(std::chrono::milliseconds(s.open ? 33 : 250));
                    });

  registry.add_hook(shell::FrameStep::Windows, 42, "sensitive_scan",
                    [&f, &host, &context, sink, dialogs](shell::FrameContext& ctx) {
                      ScanWindowState& s = f.window;
                      if (!s.open) return;
                      const RunInputs in = run_inputs(context);
                      const WindowIntents i =
                          scan_window_frame(host, ui::theme_palette(ui_theme(ctx.state.theme)), s, in);
                      // Applied before the run is handled, so a quick choice made in this frame is
                      // part of the rules start_scan reads.
                      apply_quick_choice(s, i.quick);
                      apply_header_click(s);
                      // Held back until the end of the frame, so the other intents are still
                      // carried out. A pending jump closes the window even if jump() refuses it.
                      bool close = i.close;
                      if (s.pending_jump) {
                        jump(f, context, sink());
                        close = true;
                      }
                      if (i.run && !s.running) start_scan(f, context, ctx, sink());
                      if (i.cancel) cancel_scan(s);
                      if (i.export_csv) {
                        // The local shared pointer keeps the dialogs alive while export_csv uses
                        // the raw one.
                        auto d = dialogs ? dialogs() : nullptr;
                        export_csv(f, context, ctx, sink(), d.get());
                      }
                      if (close) s.open = false;
                      if (s.running) ctx.request_repaint(std::chrono::milliseconds(120));
                    });

  shell::FindingsCardSpec card;
  card.feature = "sensitive_scan";
  card.section = std::string(translatable("SENSITIVE INFORMATION"));
  card.window_key = kScanWindowKey;
  card.cards = [&f](const shell::AppState&) {
    shell::FindingsCard c;
    c.title = std::string(translatable("Sensitive-data scan"));
    if (f.window.results) c.value = f.window.results->matches.size();
    return std::vector<shell::FindingsCard>{c};
  };
  // The index is ignored because there is a single card.
  card.open = [&f](shell::FrameContext&, std::size_t) { f.window.open = true; };
  registry.add_findings_card(std::move(card));

  // Results of one evidence never outlive it.
  registry.on_evidence_opened([&f](const shell::EvidenceEvent&) { forget_evidence(f.window); });
  // Opening clears as well as closing, so the results go even when new evidence arrives without a
  // close event before it.
  registry.on_evidence_closed([&f](const shell::EvidenceEvent&) { forget_evidence(f.window); });
}

}  // namespace halvoren::sensitive_feature
