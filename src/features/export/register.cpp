#include "src/features/export/register.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/output_guard.hpp"
#include "lib/platform/utf.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/palette.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/local_text.hpp"
#include "lib/uicore/settings.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/attachments/register_state.hpp"
#include "src/features/export/view/export_page.hpp"
#include "src/features/store/register.hpp"
#include "src/loose/email_list.hpp"
#include "src/marks/loose_mark_store.hpp"
#include "src/marks/marks_hub.hpp"
#include "src/marks/parked_marks.hpp"
#include "src/shell/frame_logic.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::export_feature {

namespace {

namespace fs = std::filesystem;
using attachments_feature::ExtractionRequest;
using shell::EvidenceKind;
using uicore::LocalText;
using uicore::translatable;

constexpr std::string_view kFeature = "export";

ui::ThemePalette palette_of(const shell::AppState& s) {
  return ui::theme_palette(s.theme == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light);
}

std::string path_text(const fs::path& p) { return platform::sanitize_utf8(p.string()); }

using attachments_feature::under_examination;

bool loose_open(const shell::AppState& s, const evidence::EvidenceContext& context) {
  return s.evidence_kind == EvidenceKind::LooseFolder && context.loose().folder.has_value();
}

// The open archive's marks, when they belong to the store on show.
const marks::MarkStore* store_marks(const shell::FeatureRegistry& registry, const evidence::EvidenceContext& context) {
  const marks::MarksHub* hub = registry.find<marks::MarksHub>();
  const auto& ev = context.store();
  if (!hub || !hub->open_path || !ev.path || !marks::same_archive_path(*hub->open_path, *ev.path)) return nullptr;
  return &hub->open;
}
const marks::LooseMarkStore* loose_marks(const shell::FeatureRegistry& registry) {
  const marks::MarksHub* hub = registry.find<marks::MarksHub>();
  return hub && hub->loose ? &*hub->loose : nullptr;
}

// The marked messages as the export job's source numbers its rows: a
// store's node ids, a loose folder's listing positions.
std::set<std::uint64_t> marked_rows(const shell::FeatureRegistry& registry, const evidence::EvidenceContext& context) {
  std::set<std::uint64_t> out;
  if (context.store_open()) {
    if (const marks::MarkStore* m = store_marks(registry, context)) out.insert(m->marked.begin(), m->marked.end());
  } else if (const marks::LooseMarkStore* l = loose_marks(registry)) {
    for (const std::uint32_t id : l->store.marked)
      if (auto it = l->index_by_id.find(id); it != l->index_by_id.end()) out.insert(it->second);
  }
  return out;
}

std::uint64_t marked_count(const shell::FeatureRegistry& registry, const evidence::EvidenceContext& context) {
  if (context.store_open()) {
    const marks::MarkStore* m = store_marks(registry, context);
    return m ? m->marked.size() : 0;
  }
  const marks::LooseMarkStore* l = loose_marks(registry);
  return l ? marks::loose_marked_listed(*l) : 0;
}

// The chooser's rows of the evidence on show.
void build_rows(ExportFeature& f, const shell::AppState& s, const evidence::EvidenceContext& context) {
  f.rows.clear();
  f.row_source.clear();
  if (context.store_open()) {
    const auto& folders = context.store().folders;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      f.rows.push_back(ExportFolderRow{folders[i].message_count,
                                       folders[i].name.empty() ? std::string(uicore::translate("(unnamed)")) : folders[i].name,
                                       i, static_cast<unsigned>(folders[i].depth)});
      f.row_source.push_back(i);
    }
    return;
  }
  if (!loose_open(s, context)) return;
  const auto& entries = context.loose().folder->entries;
  std::vector<std::string> rel;
  std::vector<bool> readable;
  std::vector<loose::EmailRow> email_rows;
  rel.reserve(entries.size());
  for (const auto& e : entries) {
    rel.push_back(e.rel_path);
    readable.push_back(!e.error);
    email_rows.push_back(loose::EmailRow{.rel_path = e.rel_path});
  }
  std::vector<std::string> dirs;
  for (const auto& r : loose::build_email_folder_rows(email_rows)) dirs.push_back(r.path);
  LooseFolderRows lr = loose_folder_rows(rel, readable, dirs);
  f.rows = std::move(lr.rows);
  f.row_source = std::move(lr.source_folder);
}

exports::ExportContext export_context(evidence::EvidenceContext& context, evidence::CustodySink* sink) {
  exports::ExportContext c;
  c.opener = context.source_opener();
  c.custody = sink;
  c.generation = context.generation();
  if (context.path()) c.evidence_path = *context.path();
  c.source_sha256 = context.sha256();
  if (sink) c.session_id = sink->session_id();
  c.under_examination = under_examination(context);
  c.tsa_url = uicore::load_shared_settings().tsa_url.value_or("");
  return c;
}

// Starts a job's dialog on the board (the dialog waits there, not in the frame).
template <class F>
platform::Job<DialogAnswer> dialog_job(shell::JobBoard& jobs, F ask) {
  return jobs.start<DialogAnswer>(std::string(kFeature), std::string(translatable("Save dialog")), 0,
                                  [ask = std::move(ask)](auto& tx, const platform::CancelFlag&) {
                                    tx.send(ask());
                                    ui::GuiHost::wake();
                                  });
}

// A dialog's answer, once it is there: the chosen path, or none (cancelled
// or failed: `error` says which).
std::optional<std::optional<fs::path>> poll_dialog(std::optional<platform::Job<DialogAnswer>>& job, std::string* error) {
  if (!job) return std::nullopt;
  auto r = job->events.try_recv();
  if (!r.has_value()) {
    if (r.closed()) {
      job.reset();
      return std::optional<fs::path>();
    }
    return std::nullopt;
  }
  job.reset();
  if (auto* a = std::get_if<DialogAnswer>(&*r.value)) {
    if (!*a) {
      if (error) *error = a->error();
      return std::optional<fs::path>();
    }
    return a->value();
  }
  return std::optional<fs::path>();
}

attachments_feature::AttachmentsState* attachments_of(const shell::FeatureRegistry& registry) {
  return registry.find<attachments_feature::AttachmentsState>();
}

// Starts the bulk extraction into `dir` (created when missing).
bool start_extraction(const shell::FeatureRegistry& registry, shell::FrameContext& ctx,
                      evidence::EvidenceContext& context, evidence::CustodySink* sink, const fs::path& dir,
                      ExtractionRequest request) {
  auto* a = attachments_of(registry);
  if (!a || !ctx.jobs) return false;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    ctx.state.status_text = LocalText::key(translatable("Could not create attachment directory: {e}"), {{"e", ec.message()}});
    return false;
  }
  std::string error;
  if (!attachments_feature::start_attachment_extraction(*a, *ctx.jobs, context, dir, sink, &error, std::move(request))) {
    if (!error.empty()) ctx.state.error_text = std::string(uicore::translate(error));
    return false;
  }
  return true;
}

// The extraction of an export's ticked folders.
ExtractionRequest folders_request(const ExportFeature& f, const std::vector<std::uint64_t>& keys,
                                  const AttachmentTypeFilter& filter) {
  ExtractionRequest r;
  r.scope = ExtractionRequest::Scope::SelectedFolders;
  for (const std::uint64_t k : keys)
    if (k < f.row_source.size() && f.row_source[k] != SIZE_MAX) r.folders.insert(f.row_source[k]);
  r.filter = filter;
  return r;
}

void start_export_job(ExportFeature& f, shell::FrameContext& ctx, evidence::EvidenceContext& context,
                      evidence::CustodySink* sink, exports::ExportJob job, bool quick,
                      std::optional<ExtractionRequest> then_extract = std::nullopt, fs::path attachments_dir = {}) {
  if (!ctx.jobs) return;
  ExportFeature::Running r;
  r.generation = context.generation();
  r.format = job.format;
  r.quick = quick;
  r.destination = job.destination;
  r.then_extract = std::move(then_extract);
  r.attachments_dir = std::move(attachments_dir);
  exports::ExportContext c = export_context(context, sink);
  c.after_message = f.after_message;
  r.job = exports::start_folder_export(shell::JobPlace{ctx.jobs, context.generation(), kFeature}, std::move(c),
                                       std::move(job));
  f.running = std::move(r);
  ctx.state.status_text = LocalText::key(translatable("Exporting messages..."));
}

// The page's Export: the job, the extraction, or the loose folder's own
// routes.
void start_page_export(ExportFeature& f, const shell::FeatureRegistry& registry, shell::FrameContext& ctx,
                       evidence::EvidenceContext& context, evidence::CustodySink* sink) {
  const ExportOptions& o = f.options;
  if (!o.destination) return;
  const std::vector<std::uint64_t> keys = selected_keys(f.rows, o.selected_folders);
  const SelectionTotals t = selection_totals(f.rows, o.selected_folders);
  const fs::path dest = *o.destination;
  const bool loose = loose_open(ctx.state, context);
  if (o.content == ExportContent::AttachmentsOnly) {
    start_extraction(registry, ctx, context, sink, dest, folders_request(f, keys, o.attachment_types));
    return;
  }
  if (loose && o.format == ExportFormat::Mbox) {
    ctx.state.status_text =
        LocalText::key(translatable("Mbox is not offered for a folder of loose messages. Choose PST, EML or MSG."));
    return;
  }
  exports::ExportJob job;
  for (const std::uint64_t k : keys)
    if (k < f.row_source.size() && f.row_source[k] != SIZE_MAX) job.folder_keys.push_back(f.row_source[k]);
  job.destination = dest;
  job.cutoff = received_cutoff(o);
  job.expected_count = o.scope == ExportScope::OnlyMarked ? o.marked_count : t.known;
  job.uncounted_count = t.uncounted;
  job.scope = o.scope;
  job.format = o.format;
  job.marked = marked_rows(registry, context);
  job.verifiable_container = o.format == ExportFormat::Mbox;
  std::optional<ExtractionRequest> then;
  fs::path att_dir;
  if (o.content == ExportContent::Both) {
    then = folders_request(f, keys, o.attachment_types);
    att_dir = export_attachments_dir(dest, o.content, o.format);
  }
  if (loose && o.format == ExportFormat::Msg) {
    // The message files themselves, copied.
    const auto& entries = context.loose().folder->entries;
    std::set<std::string> chosen;
    for (const std::uint64_t k : keys)
      if (k < f.rows.size()) chosen.insert(f.rows[k].label);
    std::vector<LooseCopyItem> items;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      if (e.error || !chosen.contains(folder_path_text(e.rel_path))) continue;
      const bool marked = job.marked.contains(i);
      if (o.scope == ExportScope::OnlyMarked && !marked) continue;
      if (o.scope == ExportScope::AllExceptMarked && marked) continue;
      if (job.cutoff) {
        const std::int64_t at = e.parsed.received_time > 0 ? e.parsed.received_time : e.parsed.date;
        if (at > 0 && at < job.cutoff->start) continue;
      }
      items.push_back(LooseCopyItem{e.path, e.rel_path, e.sha256});
    }
    if (items.empty()) {
      ctx.state.status_text = LocalText::key(translatable("Nothing to export: no messages in the selected folder(s)."));
      return;
    }
    if (!ctx.jobs) return;
    ExportFeature::Copy c;
    c.generation = context.generation();
    c.destination = dest;
    c.scope = std::string(exports::scope_name(o.scope));
    c.job = ctx.jobs->start<LooseCopyOutcome>(
        std::string(kFeature), std::string(translatable("Copying message files")), context.generation(),
        [items = std::move(items), dest](auto& tx, const platform::CancelFlag& cancel, const shell::JobProgress& progress) {
          const std::uint64_t total = items.size();
          tx.send(copy_loose_messages(items, dest, cancel, [&](std::uint64_t done) {
            progress.set(uicore::translate_fill("Exporting {done} of {total} messages...",
                                                {{"done", std::to_string(done)}, {"total", std::to_string(total)}}),
                         static_cast<double>(done) / static_cast<double>(std::max<std::uint64_t>(total, 1)));
          }));
          ui::GuiHost::wake();
        });
    f.copy = std::move(c);
    ctx.state.status_text = LocalText::key(translatable("Exporting messages..."));
    if (then) start_extraction(registry, ctx, context, sink, att_dir, std::move(*then));
    return;
  }
  start_export_job(f, ctx, context, sink, std::move(job), false, std::move(then), std::move(att_dir));
}

std::string report_name(const exports::ExportSummary& s) {
  const std::string n = path_text(s.report_path.filename());
  return n.empty() ? std::string("report.txt") : n;
}

void drain_export(ExportFeature& f, const shell::FeatureRegistry& registry, shell::FrameContext& ctx,
                  evidence::EvidenceContext& context, evidence::CustodySink* sink) {
  if (!f.running) return;
  ExportFeature::Running& r = *f.running;
  for (;;) {
    auto ev = r.job.events.try_recv();
    if (!ev.has_value()) {
      if (ev.closed()) {
        ctx.state.status_text = LocalText::key(translatable("Export ended unexpectedly. Check the destination."));
        f.running.reset();
      }
      break;
    }
    if (const auto* failed = std::get_if<platform::JobFailed>(&*ev.value)) {
      ctx.state.status_text = LocalText::key(translatable("Export failed: {e}"), {{"e", failed->text}});
      f.running.reset();
      break;
    }
    const auto* e = std::get_if<exports::ExportEvent>(&*ev.value);
    if (!e) continue;
    if (const auto* p = std::get_if<exports::ExportProgress>(e)) {
      ctx.state.status_text = LocalText::key(translatable("Exporting {done} of {total} messages..."),
                                             {{"done", std::to_string(p->done)}, {"total", std::to_string(p->total)}});
      continue;
    }
    const exports::ExportDone& d = std::get<exports::ExportDone>(*e);
    ctx.state.status_text = d.status_line;
    if (d.export_error) ctx.state.error_text = d.export_error->text();
    if (d.summary) {
      const exports::ExportSummary& s = *d.summary;
      const std::string label = r.format == ExportFormat::Pst ? "pst" : "mbox";
      const std::string upper = r.format == ExportFormat::Pst ? "PST" : "MBOX";
      const std::string shorted = integrity::short_hash(s.output_sha256);
      if (r.quick) {
        const std::string stub_note =
            s.stubs > 0 ? "  ·  " + uicore::translate_fill(translatable("{p0} unreadable preserved as stubs + .unexported.csv"),
                                                           {{"p0", std::to_string(s.stubs)}})
                        : std::string();
        LocalText line = LocalText::key(
            translatable("Exported {p0} message(s) → {p1}  ·  {fmt_label} sha256={p2}  ·  report: {p3}{stub_note}"),
            {{"p0", std::to_string(s.messages)}, {"p1", path_text(s.output_path)}, {"fmt_label", label},
             {"p2", shorted}, {"p3", report_name(s)}, {"stub_note", stub_note}});
        // The container's line follows the export's own, with why its time
        // stamp is missing; a container not written says why.
        if (d.container) {
          line = line.then("  ·  ", LocalText::key(translatable("container: {p0}"),
                                                   {{"p0", path_text(d.container->filename())}}));
          if (d.timestamp_hint) line = line.then("  ·  ", *d.timestamp_hint);
        } else if (d.container_line) {
          line = line.then("  ·  ", *d.container_line);
        }
        ctx.state.status_text = line;
        if (sink)
          sink->record(r.generation, r.format == ExportFormat::Pst ? integrity::kActionExportPst : integrity::kActionExportMbox,
                       path_text(s.output_path), fmt::format("messages={} {}_sha256={}", s.messages, label, s.output_sha256));
      }
      const std::string stub_line =
          s.stubs > 0 ? "\n" + uicore::translate_fill(translatable("{p0} unreadable message(s) preserved as stubs + .unexported.csv"),
                                                      {{"p0", std::to_string(s.stubs)}})
                      : std::string();
      shell::show_export_notice(
          ctx.state,
          {uicore::translate_fill(translatable("Exported {p0} message(s)"), {{"p0", std::to_string(s.messages)}}),
           uicore::translate_fill(translatable("{p0}\n\nFormat: {p1}\nSHA-256: {p2}\nReport: {p3}{stub_line}"),
                                  {{"p0", path_text(s.output_path)}, {"p1", upper}, {"p2", shorted},
                                   {"p3", report_name(s)}, {"stub_line", stub_line}}),
           s.output_path, true, "export", r.generation});
    } else if (d.files_written > 0 && !d.cancelled) {
      // A cancelled file export is no Export Complete: its line names what stays.
      shell::show_export_notice(
          ctx.state,
          {uicore::translate_fill(translatable("Exported {p0} message(s)"), {{"p0", std::to_string(d.files_written)}}),
           uicore::translate_fill(translatable("{p0}\n\nFormat: {p1}\nFiles written: {p2}\nNot written: {p3}"),
                                  {{"p0", path_text(r.destination)},
                                   {"p1", r.format == ExportFormat::Eml ? "EML" : "MSG"},
                                   {"p2", std::to_string(d.files_written)}, {"p3", std::to_string(d.failures_count)}}) +
               (d.manifest_line ? "\n" + d.manifest_line->text() : std::string()),
           r.destination, false, "export", r.generation});
    }
    std::optional<ExtractionRequest> then = std::move(r.then_extract);
    // A withheld list was written: the extraction takes exactly the
    // exported messages, not every message of the ticked folders.
    if (then && d.withheld_list) {
      ExtractionRequest exact;
      exact.scope = ExtractionRequest::Scope::Messages;
      exact.filter = then->filter;
      std::uint64_t n = 0;
      for (const auto& [id, subject] : d.exported_with_attachments)
        exact.messages.push_back(attachments_feature::ExtractionMessage{++n, id, subject});
      then = std::move(exact);
    }
    // The export's own line (its withheld note included) stays in front of
    // the extraction's when that ends.
    if (then) then->follows = ctx.state.status_text;
    const fs::path att = r.attachments_dir;
    const bool go_on = !d.cancelled && (d.summary || d.files_written > 0);
    f.running.reset();
    if (then && go_on) start_extraction(registry, ctx, context, sink, att, std::move(*then));
    break;
  }
  if (f.running) ctx.request_repaint(std::chrono::milliseconds(100));
}

void drain_copy(ExportFeature& f, shell::FrameContext& ctx, evidence::CustodySink* sink) {
  if (!f.copy) return;
  auto ev = f.copy->job.events.try_recv();
  if (!ev.has_value()) {
    if (ev.closed()) {
      ctx.state.status_text = LocalText::key(translatable("Export ended unexpectedly. Check the destination."));
      f.copy.reset();
    } else {
      ctx.request_repaint(std::chrono::milliseconds(100));
    }
    return;
  }
  const ExportFeature::Copy c = std::move(*f.copy);
  f.copy.reset();
  const auto* o = std::get_if<LooseCopyOutcome>(&*ev.value);
  if (!o) {
    if (const auto* failed = std::get_if<platform::JobFailed>(&*ev.value))
      ctx.state.status_text = LocalText::key(translatable("Export failed: {e}"), {{"e", failed->text}});
    return;
  }
  const std::string dest = path_text(c.destination);
  LocalText line;
  if (o->failures.empty() && !o->cancelled)
    line = LocalText::key(translatable("Copied {copied} original message files to {p0}."),
                          {{"copied", std::to_string(o->copied)}, {"p0", dest}});
  else
    line = LocalText::key(translatable("Incomplete: copied {copied} of {p0} message files to {p1}. {p2} failed, first: {p3}"),
                          {{"copied", std::to_string(o->copied)}, {"p0", std::to_string(o->total)}, {"p1", dest},
                           {"p2", std::to_string(o->total - o->copied)},
                           {"p3", o->failures.empty() ? std::string(uicore::translate("Cancelled")) : o->failures.front()}});
  // The copies, each with its SHA-256, in a manifest beside them.
  std::string manifest_sha256;
  if (o->copied > 0) {
    const auto manifest = exports::write_hash_manifest(c.destination, o->sums);
    if (manifest) manifest_sha256 = manifest->sha256;
    line = line.then(" ", exports::hash_manifest_line(manifest));
  }
  ctx.state.status_text = line;
  if (sink)
    sink->record(c.generation, integrity::kActionExport, dest,
                 fmt::format("source=loose_folder format=msg_copy copied={} failed={} marks={}{}", o->copied,
                             o->total - o->copied, c.scope,
                             manifest_sha256.empty() ? std::string() : " manifest_sha256=" + manifest_sha256));
  if (o->copied > 0)
    shell::show_export_notice(ctx.state, {uicore::translate_fill(translatable("Copied {p0} message file(s)"),
                                                                 {{"p0", std::to_string(o->copied)}}),
                                          line.text(), c.destination, false, "export", c.generation});
}

// The page's destination dialog.
void ask_destination(ExportFeature& f, shell::FrameContext& ctx, const ExportPageAction& a,
                     const std::function<std::shared_ptr<platform::FileDialogs>()>& dialogs) {
  if (f.destination_dialog || !ctx.jobs) return;
  auto d = dialogs ? dialogs() : nullptr;
  if (!d) return;
  if (a.suggested_name) {
    const std::string title(uicore::translate("Choose where to save the export"));
    const std::string name = *a.suggested_name, ext = a.extension;
    f.destination_dialog = dialog_job(*ctx.jobs, [d, title, name, ext] { return d->save_file(title, name, ext, {"*." + ext}); });
  } else {
    const std::string title(uicore::translate("Choose a folder for the export"));
    f.destination_dialog = dialog_job(*ctx.jobs, [d, title] { return d->pick_folder(title); });
  }
}

// PROCEED of the confirm window.
void proceed(ExportFeature& f, shell::FrameContext& ctx, const PendingConfirmation& c, evidence::EvidenceContext& context,
             const std::function<std::shared_ptr<platform::FileDialogs>()>& dialogs) {
  if (!ctx.jobs || !context.store_open()) return;
  auto d = dialogs ? dialogs() : nullptr;
  if (!d) return;
  if (c.kind == PendingConfirmation::Kind::ExportFolder) {
    const std::string title(uicore::translate("Export this folder"));
    const std::string name = proposed_folder_file_name(c.folder_name);
    const std::string filter(uicore::translate("Outlook PST or Mbox"));
    f.quick_dialog = ExportFeature::QuickDialog{
        c, dialog_job(*ctx.jobs, [d, title, name, filter] { return d->save_file(title, name, filter, {"*.pst", "*.mbox"}); })};
    return;
  }
  ExtractionRequest r;
  if (c.scope == ExtractScope::WholeArchive) {
    r.scope = ExtractionRequest::Scope::WholeArchive;
  } else {
    r.scope = ExtractionRequest::Scope::CurrentFolder;
    r.folder = c.folder;
    r.folder_label = c.folder_name;
  }
  r.filter = c.filter;
  const std::string title(uicore::translate("Choose a folder for the extracted attachments"));
  f.extract_dialog = ExportFeature::ExtractDialog{std::move(r), dialog_job(*ctx.jobs, [d, title] { return d->pick_folder(title); })};
}

void poll_dialogs(ExportFeature& f, const shell::FeatureRegistry& registry, shell::FrameContext& ctx,
                  evidence::EvidenceContext& context, evidence::CustodySink* sink) {
  std::string error;
  if (auto a = poll_dialog(f.destination_dialog, &error)) {
    if (*a) f.options.destination = **a;
    if (!error.empty()) ctx.state.error_text = error;
  }
  if (f.quick_dialog) {
    std::optional<platform::Job<DialogAnswer>> job = std::move(f.quick_dialog->job);
    const PendingConfirmation from = f.quick_dialog->from;
    auto a = poll_dialog(job, &error);
    if (!a) {
      f.quick_dialog->job = std::move(*job);
    } else {
      f.quick_dialog.reset();
      if (*a && context.store_open()) {
        const auto path = quick_export_path(**a);
        if (auto ok = platform::check_output_path(path, under_examination(context)); !ok) {
          ctx.state.status_text = LocalText::key(translatable("Export failed: {e}"), {}, {{"e", ok.error()}});
        } else {
          exports::ExportJob job;
          job.folder_keys = {from.folder};
          job.destination = path;
          job.format = quick_export_format(path);
          job.expected_count = from.message_count;
          job.verifiable_container = job.format == ExportFormat::Mbox;
          // The list shows only the marked: only they go.
          const auto* store = registry.find<store_views::StoreFeature>();
          if (store && store->reader.marked_only) {
            job.scope = ExportScope::OnlyMarked;
            job.marked = marked_rows(registry, context);
          }
          job.uncounted_count = 1;  // the folder's count as shown is not checked against the gathered
          start_export_job(f, ctx, context, sink, std::move(job), true);
        }
      }
    }
  }
  if (f.extract_dialog) {
    std::optional<platform::Job<DialogAnswer>> job = std::move(f.extract_dialog->job);
    auto a = poll_dialog(job, &error);
    if (!a) {
      f.extract_dialog->job = std::move(*job);
    } else {
      ExtractionRequest r = std::move(f.extract_dialog->request);
      f.extract_dialog.reset();
      if (*a) start_extraction(registry, ctx, context, sink, **a, std::move(r));
    }
  }
  if (f.destination_dialog || f.quick_dialog || f.extract_dialog) ctx.request_repaint(std::chrono::milliseconds(50));
}

// EXPORT (Ctrl+E): the page, prepared for the evidence on show.
void open_page(ExportFeature& f, const shell::FeatureRegistry& registry, shell::FrameContext& ctx,
               evidence::EvidenceContext& context) {
  const bool store = context.store_open(), loose = loose_open(ctx.state, context);
  if (!store && !loose) {
    ctx.state.status_text = LocalText::key(translatable("Open a PST or OST (or scan a folder of MSG/EML) first."));
    return;
  }
  const std::string stem = context.path() ? export_file_stem(*context.path()) : std::string("archive");
  std::optional<std::uint64_t> folder;
  if (store && context.store().view.selected_folder) folder = *context.store().view.selected_folder;
  reset_export_options(f.options, folder, stem, marked_count(registry, context),
                       uicore::display_timezone_setting());
  build_rows(f, ctx.state, context);
  if (loose) select_all(f.options, f.rows);
  f.page_open = true;
  f.focus_page = true;
}

}  // namespace

bool export_running(const ExportFeature& f, const shell::FeatureRegistry& registry) {
  const auto* a = attachments_of(registry);
  return f.running.has_value() || f.copy.has_value() || (a && attachments_feature::extraction_shown(*a));
}

void register_export_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                             std::function<evidence::CustodySink*()> custody,
                             std::function<std::shared_ptr<platform::FileDialogs>()> dialogs) {
  ExportFeature& f = registry.keep<ExportFeature>();
  const auto sink = [custody] { return custody ? custody() : nullptr; };

  shell::RailEntrySpec e;
  e.id = "export";
  e.label = std::string(translatable("EXPORT"));
  e.icon = 0xEAF0;
  e.order = 59;
  e.command_order = 11;
  e.shortcut = shell::Shortcut{'e', false};
  e.shortcut_help = std::string(translatable("Export."));
  e.enabled = [](const shell::RailStatus& s) { return s.any_evidence(); };
  e.hover = [](const shell::RailStatus&) {
    return std::string(translatable("Export the ticked folders as one PST or MBOX, or as EML or MSG files, with their "
                                    "hash report; or extract their attachments with a manifest."));
  };
  e.activate = [&f, &registry, &context](shell::FrameContext& ctx) { open_page(f, registry, ctx, context); };
  registry.add_rail_entry(std::move(e));

  // The folder pane's menu: each item posts its confirmation.
  const auto post = [&f, &context](PendingConfirmation::Kind kind) {
    return [&f, &context, kind](shell::FrameContext&, std::size_t folder) {
      const auto& folders = context.store().folders;
      PendingConfirmation c;
      c.kind = kind;
      c.folder = folder;
      c.folder_name = folder < folders.size() ? folders[folder].name : std::string();
      c.message_count = folder < folders.size() ? folders[folder].message_count.value_or(0) : 0;
      f.confirmation = c;
      f.focus_confirm = true;
    };
  };
  registry.add_folder_menu_item({"export_folder", std::string(translatable("Export this folder…")), 10,
                                 std::string(kFeature), post(PendingConfirmation::Kind::ExportFolder)});
  registry.add_folder_menu_item({"extract_attachments", std::string(translatable("Extract attachments…")), 20,
                                 std::string(kFeature), post(PendingConfirmation::Kind::ExtractAttachments)});

  registry.add_hook(shell::FrameStep::RequestsAndJobs, 45, std::string(kFeature),
                    [&f, &registry, &context, sink](shell::FrameContext& ctx) {
                      poll_dialogs(f, registry, ctx, context, sink());
                      drain_export(f, registry, ctx, context, sink());
                      drain_copy(f, ctx, sink());
                      if (f.page_open) {
                        build_rows(f, ctx.state, context);
                        if (f.rows.empty() && !context.store_open() && !loose_open(ctx.state, context))
                          f.page_open = false;  // the evidence went
                        f.options.marked_count = marked_count(registry, context);
                        f.options.export_running = export_running(f, registry);
                      }
                    });

  registry.add_hook(shell::FrameStep::Windows, 30, std::string(kFeature),
                    [&f, &registry, &host, &context, sink, dialogs](shell::FrameContext& ctx) {
                      const ui::ThemePalette p = palette_of(ctx.state);
                      if (f.page_open) {
                        std::optional<std::string> refused;
                        if (f.options.destination) {
                          if (auto ok = platform::check_output_path(*f.options.destination, under_examination(context)); !ok)
                            refused = ok.error();
                        }
                        ExportPageAction action;
                        const bool closed = host.show_child(
                            "export_modal", std::string(uicore::translate(kExportTitle)), {900, 620}, {20, 20, 16, 16},
                            [&](const ui::ChildFrame&) { action = show_export_page(p, f.options, f.rows, refused); });
                        if (f.focus_page) {
                          host.focus_child("export_modal");
                          f.focus_page = false;
                        }
                        if (closed) {
                          f.page_open = false;
                        } else if (action.kind == ExportPageAction::Kind::Close) {
                          f.page_open = false;
                        } else if (action.kind == ExportPageAction::Kind::ChooseDestination) {
                          ask_destination(f, ctx, action, dialogs);
                        } else if (action.kind == ExportPageAction::Kind::StartExport) {
                          f.page_open = false;
                          start_page_export(f, registry, ctx, context, sink());
                        }
                        ctx.request_repaint(std::chrono::milliseconds(250));
                      }
                      if (f.confirmation) {
                        const PendingConfirmation copy = *f.confirmation;
                        ConfirmInteraction in;
                        const bool closed =
                            host.show_child("confirm_operation_modal", std::string(uicore::translate(kConfirmTitle)),
                                            {560, 360}, {20, 20, 16, 16},
                                            [&](const ui::ChildFrame&) { show_export_confirm(p, copy, in); });
                        if (f.focus_confirm) {
                          host.focus_child("confirm_operation_modal");
                          f.focus_confirm = false;
                        }
                        if (closed) in.closed = true;
                        if (auto go = apply_confirm_interaction(f.confirmation, in)) proceed(f, ctx, *go, context, dialogs);
                      }
                      // The running export: its progress and Cancel.
                      if (f.running && f.running->generation == context.generation()) {
                        ui::ThemePalette q = p;
                        const bool closed = host.show_child(
                            "export_progress_modal", std::string(uicore::translate("Halvoren · Exporting")), {480, 170},
                            {20, 20, 16, 16}, [&](const ui::ChildFrame&) {
                              const std::string line = ctx.state.status_text.text();
                              ImGui::PushTextWrapPos(0);
                              ImGui::TextUnformatted(line.c_str());
                              ImGui::PopTextWrapPos();
                              ImGui::Dummy(ImVec2(0, 10));
                              if (ui::framed_button("export:stop", {{std::string(uicore::translate("Cancel")),
                                                                     ui::FontFamily::Proportional, 12, q.text}},
                                                    q.surface, q.border, 1, ImVec2(100, 28), 4)
                                      .clicked)
                                f.running->job.cancel.cancel();
                            });
                        if (closed && f.running) f.running->job.cancel.cancel();
                      }
                    });

  registry.add_escape_row({kExportPageEscapeRow, std::string(kFeature), [&f](const shell::AppState&) { return f.page_open; },
                           [&f](shell::AppState&) { f.page_open = false; }});
  registry.add_escape_row({kConfirmEscapeRow, std::string(kFeature),
                           [&f](const shell::AppState&) { return f.confirmation.has_value(); },
                           [&f](shell::AppState&) { f.confirmation.reset(); }});
  registry.on_evidence_closed([&f](const shell::EvidenceEvent&) {
    f.page_open = false;
    f.confirmation.reset();
  });
  registry.add_forensic_note(
      {45, std::string(translatable("Exports are new files")),
       std::string(translatable("An export only reads the evidence: every output is a new file with its SHA-256 in a "
                                "side report and in the custody log, and a destination inside the evidence is refused.")),
       std::string(kFeature)});
}

}  // namespace halvoren::export_feature
