/*
 * Carries a report request to its end, split between the frame and jobs on the board. A request
 * gathers marked messages, writes an e-mail folder's report at once, or opens the window, whose
 * Generate starts a marked run or a report job. Workers hold copies of what they need and answer
 * through a channel kept in the feature state. Later frames drain the gathering and the marked run
 * into status text, custody lines and opened files, while a report job's outcome arrives already
 * drained. Each job keeps the evidence generation it started with, so late custody lines still
 * belong to that evidence.
 */
#include "src/features/report/core/report_flow.hpp"

#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/custody_log.hpp"
#include "lib/platform/output_guard.hpp"
#include "lib/platform/product.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/context/examined.hpp"
#include "src/feature_links/recovery_links.hpp"
#include "src/feature_links/threat_links.hpp"
#include "src/features/report/core/loose_report.hpp"
#include "src/features/report/core/preview.hpp"
#include "src/marks/marks_hub.hpp"
#include "src/report/report_sections.hpp"
#include "src/shell/frame_logic.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::report_feature {

namespace {

namespace fs = std::filesystem;
using uicore::LocalText;
using uicore::translatable;

using evidence::under_examination;

}  // namespace

void record_report_custody(evidence::CustodySink* sink, std::uint64_t generation, std::string_view action,
                           std::string_view target, std::string_view detail) {
  if (sink) sink->record(generation, action, target, detail);
}


// With no evidence open, kind() is empty and compares unequal to OlmArchive, so the result is none
// before the folder is looked at.
std::optional<std::string> salvaged_because(const evidence::EvidenceContext& context) {
  const loose::LooseSession& s = context.loose();
  if (context.kind() != evidence::SourceKind::OlmArchive || !s.folder || !s.folder->salvage_of) return std::nullopt;
  return *s.folder->salvage_of;
}

// The count comes from message paths, so a folder that holds only subfolders is not counted for a
// loose folder or an OLM archive. Entries "a/b/1.eml", "a/2.eml" and "3.eml" give the set {"a/b",
// "a", ""}, which is 3.
std::size_t report_folder_count(const evidence::EvidenceContext& context) {
  // A folder of loose messages or an OLM archive: the folders that hold its
  // messages (as its source lists them, the top one where files lie in it).
  if (const auto kind = context.kind();
      kind && (*kind == evidence::SourceKind::LooseFolder || *kind == evidence::SourceKind::OlmArchive)) {
    const loose::LooseSession& s = context.loose();
    // A loose context without a folder listing, such as a single message, has no folders to count.
    if (!s.folder) return 0;
    std::set<std::string> folders;
    for (const auto& e : s.folder->entries) {
      const auto slash = e.rel_path.rfind('/');
      // A path without a slash lies in the top folder, kept as the empty string; the set folds
      // messages of one folder into one entry.
      folders.insert(slash == std::string::npos ? std::string() : e.rel_path.substr(0, slash));
    }
    return folders.size();
  }
  const auto& ev = context.store();
  // A modern OST may have its folders in a list of its own; that list counts only while the
  // ordinary one is empty.
  if (ev.modern_ost && ev.folders.empty()) return ev.modern_ost_folders.size();
  return ev.folders.size();
}

// Without a marks hub the count is 0, which report_request takes as nothing marked.
std::uint32_t open_marked_count(const evidence::EvidenceContext& context) {
  const marks::MarksHub* hub = context.marks();
  return hub ? static_cast<std::uint32_t>(hub->open.marked.size()) : 0;
}

namespace {

// Opens the window for the open evidence: the whole archive by default.
void open_window(ReportFeature& f, const evidence::EvidenceContext& context) {
  // The state is built aside and then replaces whatever window was there, so no messages or
  // unread-folder notes of an earlier opening remain. Callers that want another scope or a message
  // list set them after this call.
  ReportWindowState s;
  if (context.path()) s.source_path = *context.path();
  s.default_stem = default_report_stem(s.source_path);
  s.scope = ReportScope::WholeArchive;
  s.format = ReportFormat::Pdf;
  s.options = f.defaults;
  f.window = std::move(s);
}


// The threat findings the examiner marked, and their messages.
struct MarkedThreats {
  // Both pointers stay null and `nodes` stays empty when no threat links are registered, so a
  // caller may test `nodes.empty()` without looking at the links.
  const threat_findings::ThreatScanResults* results = nullptr;
  const feature_links::ThreatLinks* links = nullptr;
  std::vector<std::uint32_t> nodes;
};

// Reads the marks afresh from the registry at each call. Nothing is cached, so a later call can
// see marks that were set or removed in between.
MarkedThreats marked_threats(const shell::FeatureRegistry& registry) {
  MarkedThreats t;
  t.links = registry.find<feature_links::ThreatLinks>();
  if (!t.links) return t;
  t.results = t.links->results();
  t.nodes = t.links->marked_nodes();
  return t;
}

std::vector<report::ReportThreat> report_threats(const shell::FeatureRegistry& registry) {
  const MarkedThreats t = marked_threats(registry);
  if (!t.links) return {};
  // The set is chosen by asking the links about each finding, not from `nodes`. The lambda refers
  // to the local `t`, so it must not be kept beyond this call.
  return marked_report_set(t.results, [&](const threat_findings::ScanFinding& finding) { return t.links->marked(finding); });
}

// The results of the last recovery run of the open evidence, when one is
// held, with the hash of the CSV exported from that very result.
std::shared_ptr<const report::ReportRecovery> held_recovery(const shell::FeatureRegistry& registry,
                                                            const evidence::EvidenceContext& context) {
  const auto* links = registry.find<feature_links::RecoveryLinks>();
  // `held` is a callable that may be unset, so it is tested before it is called; the call itself
  // may also answer that nothing is held.
  if (!links || !links->held) return nullptr;
  // Asking by generation ties the answer to the evidence now open, so a run over evidence opened
  // earlier does not get into this report.
  const std::optional<feature_links::HeldRecovery> held = links->held(context.generation());
  if (!held || !held->run) return nullptr;
  return report_recovery_of(*held->run, held->csv_sha256);
}

// A run of the marked messages into `chosen`: the report's context from
// the open evidence, the session, the language, the marked threats and the
// held recovery results.
MarkedRun marked_run_for(ReportFormat format, const fs::path& chosen, const fs::path& source_path,
                         const ReportOptions& options, const evidence::EvidenceContext& context,
                         const shell::FrameContext& ctx, const shell::FeatureRegistry& registry) {
  // Everything that depends on the frame, the registry or the open evidence is read here, before
  // the job starts, because the worker gets just the finished run. The messages are left empty for
  // the caller to fill, and so are the notes on unread folders.
  MarkedRun run;
  run.format = format;
  run.chosen = chosen;
  run.context.source_sha256 = context.sha256();
  run.context.source_path = source_path;
  run.context.session_id = ctx.state.session_id;
  run.context.version = product::kProductVersion;
  run.context.threats = report_threats(registry);
  run.context.recovery = held_recovery(registry, context);
  run.context.language = static_cast<std::uint8_t>(uicore::current_ui_language());
  run.context.full_headers = options.full_headers;
  run.context.include_attachments = options.include_attachments;
  // The examined folders go both into the run and into its context; the two must stay equal, so
  // change them together.
  run.examined_folders = under_examination(context).email_folders;
  run.context.examined_folders = run.examined_folders;
  run.context.salvaged_because = salvaged_because(context);
  return run;
}

// The marked e-mails are gathered on the board; the window opens when
// they are.
void start_gathering(ReportFeature& f, evidence::EvidenceContext& context, shell::FrameContext& ctx,
                     const shell::FeatureRegistry& registry) {
  const marks::MarksHub* hub = context.marks();
  auto opener = context.source_opener();
  // Without marks, a way to reopen the evidence or a job board there is nothing to start, and the
  // request ends without a change to the state.
  if (!hub || !opener || !ctx.jobs) return;
  GatherRequest request;
  for (std::uint32_t id : hub->open.marked) request.marked.insert(id);
  // Walking the rows rather than the marks puts `listed` in the view's row order. With marks {3,
  // 7, 9} and rows 9, 3, 5, `listed` is 9, 3; mark 7 has no row here but stays in `marked`.
  for (const auto& row : context.store().view.message_rows)
    if (request.marked.contains(row.node_id)) request.listed.push_back(row.node_id);
  for (std::uint32_t id : marked_threats(registry).nodes) request.threat_nodes.insert(id);
  auto job = ctx.jobs->start<GatherEvent>(
      std::string(kReportFeature), std::string(uicore::translate(translatable("Gathering marked messages"))),
      context.generation(), [opener, request, wake = f.wake](auto& tx, const platform::CancelFlag& cancel) {
        // The worker opens a source of its own from the copied opener, so its reading does not
        // depend on objects of the frame that started it.
        auto source = opener();
        if (!source) {
          tx.send(platform::JobFailed{"gather", evidence::evidence_error_text(source.error())});
          return;
        }
        GatherEvent done;
        // The callback sends progress events without a result; the event sent after the gathering
        // carries the result, and that one makes drain_gathering open the window.
        done.result = gather_marked_messages(**source, request, cancel, [&](GatherProgress p) {
          GatherEvent e;
          e.progress = p;
          tx.send(e);
          if (wake) wake();
        });
        tx.send(std::move(done));
        if (wake) wake();
      });
  // Setting `gathering` is what blocks a second request until drain_gathering resets it.
  f.gathering = SideJob<GatherEvent>{std::move(job.events), job.cancel, context.generation()};
  ctx.state.status_text = LocalText::key(translatable("Gathering marked messages… {n} of {m}"),
                                         {{"n", "0"}, {"m", std::to_string(request.listed.size())}});
}

// The report of an e-mail folder view: its marked messages, in list
// order, in the PDF the examiner names; read and written on the board.
// False when nothing the view lists is marked.
bool start_email_folder_report(ReportFeature& f, evidence::EvidenceContext& context, shell::FrameContext& ctx,
                               const shell::FeatureRegistry& registry) {
  const marks::MarksHub* hub = context.marks();
  // No hub or no loose marks means nothing can be marked, so false lets report_request go on to
  // the window.
  if (!hub || !hub->loose) return false;
  const loose::LooseSession& s = context.loose();
  std::vector<LooseReportEntry> entries;
  fs::path source_path;
  if (s.single) {
    source_path = s.single->path;
    // A message opened by itself has no path relative to a folder, so its mark is looked up under
    // ".".
    if (marks::is_loose_file_marked(*hub->loose, ".")) entries.push_back(single_report_entry(s.single->message, s.single->sha256));
  } else if (s.folder) {
    source_path = s.folder->root;
    entries = loose_report_entries(s.folder->entries, *hub->loose);
  }
  if (entries.empty()) return false;
  auto dialogs = f.dialogs ? f.dialogs() : nullptr;
  auto opener = context.source_opener();
  // From here on the result is true even when nothing is started: marked messages were found, so
  // the caller must not open the whole-folder window instead. A cancelled or failed dialog below
  // follows the same rule.
  if (!dialogs || !opener || !ctx.jobs) return true;
  auto chosen = dialogs->save_file("", loose_report_file_name(source_path), std::string(uicore::translate("PDF")), {"pdf"});
  if (!chosen) {
    const LocalText failed = LocalText::key(translatable("Report failed: {err}"), {{"err", chosen.error()}});
    ctx.state.error_text = failed.text();
    ctx.state.status_text = failed;
    return true;
  }
  if (!*chosen) return true;  // the examiner cancelled the dialog
  // No window was shown for this run, so the options are the remembered defaults, those chosen
  // last.
  MarkedRun run = marked_run_for(ReportFormat::Pdf, **chosen, source_path, f.defaults, context, ctx, registry);
  const report::ReportSections sections = f.sections;
  auto job = ctx.jobs->start<MarkedOutcome>(
      std::string(kReportFeature), std::string(uicore::translate(translatable("Writing the report"))),
      context.generation(),
      [opener, entries = std::move(entries), run = std::move(run), sections, wake = f.wake](auto& tx,
                                                                            const platform::CancelFlag& cancel) mutable {
        // The messages have not been read yet at this point, so a source that does not open ends
        // the run with a failure. In generate_marked_report they were gathered beforehand.
        auto source = opener();
        if (!source) {
          tx.send(platform::JobFailed{"report", evidence::evidence_error_text(source.error())});
          if (wake) wake();
          return;
        }
        // The reading fills `run.messages` here, which is why the lambda is mutable: it completes
        // its own copy of the run and then moves it into the writer.
        run.messages = gather_loose_messages(**source, entries, cancel);
        if (cancel.cancelled()) return;  // the evidence closed: nothing is written
        tx.send(run_marked_report(std::move(run), source->get(), sections));
        if (wake) wake();
      });
  f.marked_run = SideJob<MarkedOutcome>{std::move(job.events), job.cancel, context.generation()};
  f.marked_run_format = ReportFormat::Pdf;
  // Tells drain_marked_run to report the result as an e-mail folder's single PDF. The drain clears
  // the flag again, so a later run from the window is not taken for one.
  f.marked_run_email = true;
  ctx.state.status_text = LocalText::key(translatable("Writing the report"));
  return true;
}

}  // namespace

// The report request of the rail and of Ctrl+R.
void report_request(ReportFeature& f, evidence::EvidenceContext& context, shell::FrameContext& ctx,
                    const shell::FeatureRegistry& registry) {
  // The checks run from work in progress to new work: a gathering or marked run ignores the
  // request, an existing report job gets its view back, and after those a new report may begin.
  if (f.gathering || f.marked_run) return;  // one at a time
  if (f.job && f.job->hidden && !f.job->finished) return;  // a closed job is still ending
  if (f.job) {
    f.job->hidden = false;  // the progress view comes back
    return;
  }
  if (!context.kind()) {
    ctx.state.status_text =
        LocalText::key(translatable("Open a PST, an OST, or a folder of messages first to generate a report."));
    return;
  }
  // Marked e-mails and the messages of marked threat findings are gathered.
  if (context.store_open() && (open_marked_count(context) > 0 || !marked_threats(registry).nodes.empty()))
    return start_gathering(f, context, ctx, registry);
  // An e-mail folder view with marked messages reports them at once; with
  // none marked the window offers the whole folder.
  if (!context.store_open() && start_email_folder_report(f, context, ctx, registry)) return;
  open_window(f, context);
}


// The gathering's events: progress on the status line; at its end the
// window opens with the marked e-mails, or the status line says why not.
void drain_gathering(ReportFeature& f, evidence::EvidenceContext& context, shell::FrameContext& ctx,
                     const shell::FeatureRegistry& registry) {
  if (!f.gathering) return;
  // Takes what has queued up since the last frame in one go. Of several progress events the last
  // one sets the text, and the loop ends when the queue is empty, the channel closes, or a failure
  // or result arrives.
  while (true) {
    auto r = f.gathering->events.try_recv();
    if (r.status == platform::RecvStatus::Empty) {
      // While the job still runs, a repaint is asked for in 100 ms, so the queue is looked at
      // again even if no wake comes.
      ctx.request_repaint(std::chrono::milliseconds(100));
      return;
    }
    if (r.status == platform::RecvStatus::Closed) {
      f.gathering.reset();
      ctx.state.status_text = LocalText::key(translatable("Worker exited unexpectedly."));
      return;
    }
    if (auto* failed = std::get_if<platform::JobFailed>(&*r.value)) {
      ctx.state.error_text = uicore::translate_fill(translatable("Report failed: {err}"), {{"err", failed->text}});
      f.gathering.reset();
      return;
    }
    GatherEvent& e = std::get<GatherEvent>(*r.value);
    if (e.progress)
      ctx.state.status_text = LocalText::key(translatable("Gathering marked messages… {n} of {m}"),
                                             {{"n", std::to_string(e.progress->done)},
                                              {"m", std::to_string(e.progress->total)}});
    // A progress event has no result, so the loop goes on to the next event and `gathering` stays
    // set.
    if (!e.result) continue;
    // Resetting the job here is fine for `e`: it refers to the event held in the local `r`, not to
    // the channel.
    f.gathering.reset();
    // An empty list opens no window. The marked threats are asked again to tell apart "nothing was
    // marked" and "threats were marked but their messages could not be read".
    if (e.result->messages.empty()) {
      ctx.state.status_text =
          marked_threats(registry).nodes.empty()
              ? LocalText::key(translatable("Nothing marked to report on."))
              : LocalText::key(translatable("Marked threats found, but none of their parent messages could be read."));
      return;
    }
    // Must come before the assignments below, since it replaces the whole window state and sets
    // the scope to WholeArchive.
    open_window(f, context);
    f.window->messages = std::move(e.result->messages);
    f.window->unread_folders = std::move(e.result->unread_folders);
    f.window->scope = ReportScope::MarkedOnly;
    ctx.state.status_text = LocalText();
    return;
  }
}


// Generate & open: where to save, then the run on the board.
void generate_marked_report(ReportFeature& f, ReportWindowState state, evidence::EvidenceContext& context,
                            shell::FrameContext& ctx, const shell::FeatureRegistry& registry) {
  auto dialogs = f.dialogs ? f.dialogs() : nullptr;
  // The state was passed by value, so each early return has to hand it back to `f.window`, or the
  // examiner would lose the gathered list and the choices. It must not be called once
  // `state.messages` has been moved into the run.
  auto put_back = [&] { f.window = std::move(state); };
  auto opener = context.source_opener();
  if (!dialogs || !ctx.jobs) return put_back();
  const std::string ext(format_extension(state.format));
  auto chosen = dialogs->save_file("", state.default_stem + "." + ext,
                                   std::string(uicore::translate(format_label(state.format))), {ext});
  if (!chosen) {
    ctx.state.error_text = uicore::translate_fill(translatable("Report failed: {err}"), {{"err", chosen.error()}});
    return put_back();
  }
  // The dialog answers on two levels: an error is handled above, and a success without a path
  // means it was cancelled, which brings the window back without a message.
  if (!*chosen) return put_back();
  MarkedRun run = marked_run_for(state.format, **chosen, state.source_path, state.options, context, ctx, registry);
  run.context.unread_folders = state.unread_folders;
  // Moved after the last put_back, as the window is not restored from here on.
  run.messages = std::move(state.messages);
  const report::ReportSections sections = f.sections;
  auto job = ctx.jobs->start<MarkedOutcome>(
      std::string(kReportFeature), std::string(uicore::translate(translatable("Writing the report"))),
      context.generation(), [opener, run = std::move(run), sections, wake = f.wake](auto& tx, const platform::CancelFlag&) mutable {
        std::unique_ptr<evidence::EvidenceSource> source;
        // The messages are already in the run, so a missing opener or a source that does not open
        // does not stop it; run_marked_report then gets a null source.
        if (opener)
          if (auto s = opener()) source = std::move(*s);
        tx.send(run_marked_report(std::move(run), source.get(), sections));
        if (wake) wake();
      });
  f.marked_run = SideJob<MarkedOutcome>{std::move(job.events), job.cancel, context.generation()};
  // Kept apart from the job because drain_marked_run names the format in the custody line after
  // the window state is gone.
  f.marked_run_format = state.format;
  ctx.state.status_text = LocalText::key(translatable("Writing the report"));
}


void drain_marked_run(ReportFeature& f, shell::FrameContext& ctx, evidence::CustodySink* sink) {
  if (!f.marked_run) return;
  // One event is taken, not a loop as in drain_gathering, because a marked run sends a single
  // outcome or failure and no progress.
  auto r = f.marked_run->events.try_recv();
  if (r.status == platform::RecvStatus::Empty) {
    ctx.request_repaint(std::chrono::milliseconds(100));
    return;
  }
  // The generation and the e-mail flag are read before the reset, which destroys the job they
  // describe. The exchange also clears the flag on the paths that end in a failure.
  const std::uint64_t generation = f.marked_run->generation;
  const bool email = std::exchange(f.marked_run_email, false);
  f.marked_run.reset();
  if (r.status == platform::RecvStatus::Closed) {
    ctx.state.status_text = LocalText::key(translatable("Worker exited unexpectedly."));
    return;
  }
  if (auto* failed = std::get_if<platform::JobFailed>(&*r.value)) {
    ctx.state.error_text = uicore::translate_fill(translatable("Report failed: {err}"), {{"err", failed->text}});
    if (email) ctx.state.status_text = LocalText::key(translatable("Report failed: {err}"), {{"err", failed->text}});
    return;
  }
  const MarkedOutcome& out = std::get<MarkedOutcome>(*r.value);
  if (email) {
    // One PDF; the status line that says so opens it when clicked.
    if (out.files.empty()) {
      std::string joined;
      // The separator goes before each entry but the first, so failures "a" and "b" become "a; b".
      for (const auto& e : out.failures) joined += (joined.empty() ? "" : "; ") + e;
      const LocalText failed = LocalText::key(translatable("Report failed: {err}"), {{"err", joined}});
      ctx.state.error_text = failed.text();
      ctx.state.status_text = failed;
      return;
    }
    const fs::path& pdf = out.files.front();
    ctx.state.last_report = pdf;
    ctx.state.status_text = LocalText::key(translatable("Report ready · click to open. Messages: {m}."),
                                           {{"m", std::to_string(out.message_count)}});
    ctx.state.report_notice = ctx.state.status_text;
    // A path that is not valid UTF-8 is recorded with an empty target; the message count and the
    // file hash detail are still written.
    const std::string target = platform::is_valid_utf8(pdf.string()) ? pdf.string() : std::string();
    record_report_custody(sink, generation, integrity::kActionGenerateReport, target,
           fmt::format("messages={} mode=email{}", out.message_count, files_sha256_detail({pdf})));
    return;
  }
  // Files and failures are handled separately because a run can have both. With two files written
  // and one failure, the status line says 2 files and the error text lists the failure; with no
  // file, the status line is cleared and the error stands alone.
  if (!out.files.empty()) {
    ctx.state.status_text = LocalText::key(translatable("Report ready. Messages: {m}. Files: {f}."),
                                           {{"m", std::to_string(out.message_count)},
                                            {"f", std::to_string(out.files.size())}});
    // For 12 messages as CSV the detail begins "messages=12 format=Csv", followed directly by what
    // files_sha256_detail returns.
    record_report_custody(sink, generation, integrity::kActionGenerateReport, joined_paths(out.files),
           fmt::format("messages={} format={}{}", out.message_count, format_name(f.marked_run_format),
                       files_sha256_detail(out.files)));
    // Opens each written file, so a run in several formats opens several programs. The result is
    // dropped: a file that does not open changes neither the status nor the custody line.
    for (const auto& file : out.files) (void)platform::open_with_default_app(file);
  } else {
    ctx.state.status_text = LocalText();
  }
  if (!out.failures.empty()) {
    std::string joined;
    for (const auto& e : out.failures) joined += (joined.empty() ? "" : "; ") + e;
    ctx.state.error_text = uicore::translate_fill(translatable("Report (partial): {p0}"), {{"p0", joined}});
  }
}


// Generate of an archive scope: the output is asked for, the job starts on
// the board and the window shows its progress.
void start_report_job(ReportFeature& f, ReportWindowState state, evidence::EvidenceContext& context,
                      shell::FrameContext& ctx, evidence::CustodySink* sink) {
  auto dialogs = f.dialogs ? f.dialogs() : nullptr;
  // As in generate_marked_report, the early returns hand the window back. Below, the request
  // copies from `state` and moves nothing out of it, so the state is whole at each of them.
  auto put_back = [&] { f.window = std::move(state); };
  if (!dialogs || !ctx.jobs) return put_back();
  std::expected<std::optional<fs::path>, std::string> chosen;
  if (state.scope == ReportScope::PerFolder) {
    chosen = dialogs->pick_folder(std::string(uicore::translate(translatable("Generate folder PDFs"))));
  } else {
    chosen = dialogs->save_file(std::string(uicore::translate(translatable("Generate archive PDF"))),
                                state.default_stem + "-full-archive.pdf", std::string(uicore::translate("PDF")),
                                {"pdf"});
  }
  if (!chosen) {
    ctx.state.error_text = uicore::translate_fill(translatable("Report failed: {err}"), {{"err", chosen.error()}});
    return put_back();
  }
  if (!*chosen) return put_back();
  const fs::path output = **chosen;
  const auto guard = under_examination(context);
  // A per-folder run has a directory as its output, so a file name inside it is checked: "/out" is
  // tested as "/out/report.pdf". An archive PDF is tested under its own path. This comes before
  // the custody line, so a refused output leaves no begin record.
  if (auto ok = platform::check_output_path(state.scope == ReportScope::PerFolder ? output / "report.pdf" : output,
                                            guard);
      !ok) {
    ctx.state.error_text = std::string(uicore::translate(ok.error()));
    return put_back();
  }
  auto opener = context.source_opener();
  if (!opener) return put_back();

  ReportRequest request;
  request.scope = state.scope;
  // The path of the open evidence comes first; the one the window noted when it opened serves when
  // the context has none.
  request.evidence = context.path().value_or(state.source_path);
  request.output = output;
  request.options = state.options;
  request.session_id = ctx.state.session_id;
  request.version = product::kProductVersion;
  request.source_sha256 = context.sha256();
  request.language = static_cast<std::uint8_t>(uicore::current_ui_language());
  request.examined_folders = guard.email_folders;
  request.salvaged_because = salvaged_because(context);

  ReportJobState job;
  job.scope = state.scope;
  job.generation = context.generation();
  // Written before the job is started, so the begin line comes ahead of the done line that
  // apply_report_drain records for the same generation.
  record_report_custody(sink, job.generation, integrity::kActionReportJobBegin, request.evidence.string(),
         fmt::format("scope={} out={}", scope_name(state.scope), output.string()));
  // The clock and the section writers are copied out of `f`, so the worker does not reach into the
  // feature state while frames go on changing it.
  const JobClock clock = f.clock;
  const report::ReportSections sections = f.sections;
  auto started = ctx.jobs->start<ReportJobEvent>(
      std::string(kReportFeature), std::string(uicore::translate(translatable("Writing the report"))),
      job.generation,
      [opener, request, clock, sections, wake = f.wake](auto& tx, const platform::CancelFlag& cancel,
                                         const shell::JobProgress& progress) {
        auto source = opener();
        if (!source) {
          ReportJobEvent e;
          // The failure is sent as an ordinary report job event, not as JobFailed, so it takes the
          // same path as the events of run_report_job.
          e.kind = ReportJobEvent::Kind::Failed;
          e.text = "re-open PST: " + evidence::evidence_error_text(source.error());
          tx.send(e);
          if (wake) wake();
          return;
        }
        run_report_job(
            **source, request,
            [&](ReportJobEvent e) {
              // Progress goes to two places: the count on the job board and, with the other
              // events, the channel behind the window's progress view.
              if (e.kind == ReportJobEvent::Kind::Progress) progress.set_count(e.done, e.total);
              tx.send(std::move(e));
              if (wake) wake();
            },
            cancel, clock, sections);
      });
  job.events = std::move(started.events);
  job.cancel = started.cancel;
  // Set last, once the channel and the cancel flag are in place. From now on report_request brings
  // this job back instead of starting a new report.
  f.job = std::move(job);
}


void apply_report_drain(ReportFeature& f, const JobDrainOutcome& out, shell::FrameContext& ctx,
                 evidence::CustodySink* sink) {
  if (out.open) (void)platform::open_with_default_app(*out.open);
  // The pair holds the target and the detail of the done line. In a frame without one, an
  // unfinished job updates its progress note instead, such as "messages=40/200 files=3"; a
  // finished job does neither.
  if (out.custody_done && f.job)
    record_report_custody(sink, f.job->generation, integrity::kActionReportJobDone, out.custody_done->first,
           out.custody_done->second);
  // What a running report has written, for its JOB_STOPPED line should its
  // evidence close or the program quit first.
  else if (sink && f.job && !f.job->finished)
    sink->job_progress(f.job->generation, integrity::kActionReportJobBegin,
                       fmt::format("messages={}/{} files={}", f.job->done, f.job->total, f.job->files.size()));
  // An absent text means no change, so a drain with nothing new leaves the present status and
  // error in place.
  if (out.status_text) ctx.state.status_text = *out.status_text;
  if (out.error_notice) ctx.state.error_text = *out.error_notice;
}

}  // namespace halvoren::report_feature
