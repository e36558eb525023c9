#include "src/export/folder_export.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/platform/atomic_file.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/export/message_stream.hpp"
#include "src/export/msg_writer.hpp"
#include "src/export/pst_export.hpp"
#include "src/export/verifiable.hpp"

namespace halvoren::exports {

namespace fs = std::filesystem;
using uicore::LocalText;
using uicore::translatable;

namespace {

constexpr std::size_t kRowBatch = 2000;

struct Gathered {
  std::vector<ExportRow> rows;
  std::vector<std::string> unreadable;  // folder paths
  std::vector<std::string> folder_names;  // paths of the valid keys, in order
  // Rows a folder listed but that could not be read, in the walk's words
  // ("{folder path}: {n} messages not read"), and how many.
  std::vector<std::string> rows_not_read;
  std::uint64_t rows_not_read_count = 0;
  bool cancelled = false;
};

void read_folder(evidence::EvidenceSource& source, std::size_t folder, const platform::CancelFlag& cancel,
                 Gathered& g, const std::unordered_set<std::uint64_t>* only) {
  auto rows = source.rows(folder);
  for (;;) {
    if (cancel.cancelled()) {
      g.cancelled = true;
      return;
    }
    evidence::SourceRowBatch b = rows->next(kRowBatch);
    if (b.not_read) {
      g.unreadable.push_back(evidence::source_folder_path(source, folder));
      return;
    }
    if (b.unreadable && !only) {
      g.rows_not_read_count += b.unreadable;
      g.rows_not_read.push_back(
          fmt::format("{}: {} messages not read", evidence::source_folder_path(source, folder), b.unreadable));
    }
    for (auto& r : b.rows)
      if (!only || only->contains(r.id)) g.rows.push_back(ExportRow{folder, std::move(r)});
    if (b.done) return;
  }
}

Gathered gather(evidence::EvidenceSource& source, const ExportJob& job, const platform::CancelFlag& cancel) {
  Gathered g;
  const auto& folders = source.folders();
  std::unordered_set<std::uint64_t> seen_folders;
  if (!job.message_ids.empty()) {
    const std::unordered_set<std::uint64_t> wanted(job.message_ids.begin(), job.message_ids.end());
    for (std::size_t f = 0; f < folders.size() && !g.cancelled; ++f) {
      if (folders[f].first_listing) continue;  // its messages are those of the first listing
      read_folder(source, f, cancel, g, &wanted);
    }
    // A message listed twice is written once.
    std::unordered_set<std::uint64_t> ids;
    std::erase_if(g.rows, [&](const ExportRow& r) { return !ids.insert(r.row.id).second; });
    return g;
  }
  for (const std::uint64_t key : job.folder_keys) {
    if (key >= folders.size()) continue;
    const std::size_t f = static_cast<std::size_t>(key);
    g.folder_names.push_back(evidence::source_folder_path(source, f));
    // A folder listed under two parents is read once.
    const std::size_t first = folders[f].first_listing.value_or(f);
    if (!seen_folders.insert(first).second) continue;
    read_folder(source, first, cancel, g, nullptr);
    if (g.cancelled) break;
  }
  return g;
}

std::string folders_text(const ExportJob& job, const Gathered& g) {
  if (!job.message_ids.empty()) return fmt::format("{} selected message(s)", job.message_ids.size());
  if (job.folder_keys.size() == 1) return g.folder_names.empty() ? std::string("folder") : g.folder_names[0];
  std::vector<std::string> names(g.folder_names.begin(),
                                 g.folder_names.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(6, g.folder_names.size())));
  const std::string joined = fmt::format("{}", fmt::join(names, ", "));
  if (names.size() < job.folder_keys.size())
    return fmt::format("{} folders: {}, and {} more", job.folder_keys.size(), joined,
                       job.folder_keys.size() - names.size());
  return fmt::format("{} folders: {}", job.folder_keys.size(), joined);
}

// The rows of the chosen folders that could not be read: never exported,
// never counted as withheld, named here.
std::optional<LocalText> rows_not_read_line(const Gathered& g) {
  if (g.rows_not_read_count == 0) return std::nullopt;
  return LocalText::key(translatable("{p0} message(s) of the selected folder(s) could NOT be read and were not "
                                     "exported: {p1}."),
                        {{"p0", std::to_string(g.rows_not_read_count)}, {"p1", fmt::format("{}", fmt::join(g.rows_not_read, "; "))}});
}

std::string hex_id(std::uint64_t id) { return fmt::format("0x{:x}", id); }

struct Split {
  std::vector<ExportRow> exported;
  std::vector<WithheldRow> withheld;
  std::uint64_t undated = 0;
};

Split split(evidence::EvidenceSource& source, const ExportJob& job, std::vector<ExportRow> rows) {
  Split s;
  for (ExportRow& r : rows) {
    const bool marked = job.marked.contains(r.row.id);
    bool withheld_by_mark = false;
    if (job.scope == ExportScope::OnlyMarked && !marked) continue;
    if (job.scope == ExportScope::AllExceptMarked) withheld_by_mark = marked;
    bool withheld = withheld_by_mark, before = false;
    if (job.cutoff) {
      const std::int64_t t = r.row.received;
      if (t <= 0) {
        if (!withheld_by_mark) ++s.undated;
      } else {
        before = t < job.cutoff->start;
        withheld = before || withheld_by_mark;
      }
    }
    if (!withheld) {
      s.exported.push_back(std::move(r));
      continue;
    }
    WithheldRow w;
    w.folder = r.folder < source.folders().size() ? evidence::source_folder_path(source, r.folder) : std::string();
    w.received = r.row.received;
    w.from = r.row.sender;
    w.to = r.row.display_to;
    w.subject = r.row.subject;
    w.has_attachments = r.row.has_attachment;
    w.item_id = hex_id(r.row.id);
    w.marked = withheld_by_mark;
    w.before_cutoff = before;
    s.withheld.push_back(std::move(w));
  }
  return s;
}

struct WithheldOutcome {
  std::string summary;
  LocalText note;
};

std::expected<WithheldOutcome, std::string> export_withheld(const ExportContext& ctx, const fs::path& list_path,
                                                            const std::vector<WithheldRow>& rows,
                                                            const std::optional<ReceivedCutoff>& cutoff,
                                                            std::uint64_t undated) {
  const std::string source_text = platform::sanitize_utf8(ctx.evidence_path.string());
  if (list_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(list_path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  const std::optional<std::string> cut = cutoff ? std::optional(cutoff_display_text(*cutoff)) : std::nullopt;
  std::string sha;
  if (auto e = write_withheld_csv(list_path, source_text, rows, cut, &sha)) return std::unexpected(*e);
  std::uint64_t marked = 0, early = 0;
  for (const auto& r : rows) {
    marked += r.marked ? 1 : 0;
    early += r.before_cutoff ? 1 : 0;
  }
  const std::string n = std::to_string(rows.size());
  const std::string path = list_path.string();
  if (ctx.custody)
    ctx.custody->record(ctx.generation, integrity::kActionExportWithheld, path,
                        fmt::format("withheld={} marked={} received_before={} early={} undated_exported={} "
                                    "list_sha256={}",
                                    n, marked, cut.value_or("none"), early, undated, sha));
  WithheldOutcome o;
  if (cut) {
    o.summary = fmt::format(
        "{} message(s): {} marked, {} received before {}; listed in {} (SHA-256 {}). {} message(s) with no received "
        "date were exported",
        n, marked, early, *cut, path, sha, undated);
    o.note = LocalText::key(
        translatable(
            "Withheld: {n} message(s), {marked} marked and {early} received before {date}, listed in {path} (SHA-256 {sha})."),
        {{"n", n}, {"marked", std::to_string(marked)}, {"early", std::to_string(early)}, {"date", *cut},
         {"path", path}, {"sha", sha}});
    if (undated > 0)
      o.note = o.note.then(" ", LocalText::key(translatable("{n} message(s) have no received date, so the date limit "
                                                            "could not apply to them; they were exported."),
                                               {{"n", std::to_string(undated)}}));
  } else {
    o.summary = fmt::format("{} marked message(s), listed in {} (SHA-256 {})", n, path, sha);
    o.note = LocalText::key(translatable("Withheld: {n} marked message(s), listed in {path} (SHA-256 {sha})."),
                            {{"n", n}, {"path", path}, {"sha", sha}});
  }
  return o;
}

bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The destination and every file the export writes beside it pass the
// output guard; a file export never lands on an existing file. Nothing is
// written before this passes.
std::optional<LocalText> check_destination(const ExportContext& ctx, const ExportJob& job, const fs::path& withheld) {
  for (const fs::path& p : {job.destination, withheld}) {
    if (auto ok = platform::check_output_path(p, ctx.under_examination); !ok)
      return LocalText::key(translatable("Export failed: {e}"), {}, {{"e", ok.error()}});
  }
  if (job.format == ExportFormat::Mbox || job.format == ExportFormat::Pst) {
    for (const fs::path& p : {job.destination, container_path(job.destination)}) {
      if (exists_at(p))
        return LocalText::key(
            translatable("The destination already exists: {path}. Choose a new name; an export never replaces a file."),
            {{"path", p.string()}});
    }
  } else if (exists_at(job.destination) && !fs::is_directory(job.destination)) {
    return LocalText::key(translatable("Export failed: {e}"),
                          {{"e", fmt::format("{} is a file, not a folder", job.destination.string())}});
  }
  return std::nullopt;
}

void send_done(const platform::Sender<platform::JobEvent<ExportEvent>>& tx, ExportDone done) {
  tx.send(ExportEvent{std::move(done)});
}

}  // namespace

fs::path container_path(const fs::path& destination) {
  fs::path p = destination;
  p.replace_extension("container.zip");
  return p;
}

std::string cutoff_display_text(const ReceivedCutoff& c) { return fmt::format("{} 00:00 {}", c.date, c.zone); }

std::string_view format_name(ExportFormat f) {
  switch (f) {
    case ExportFormat::Pst: return "Pst";
    case ExportFormat::Mbox: return "Mbox";
    case ExportFormat::Eml: return "Eml";
    case ExportFormat::Msg: return "Msg";
  }
  return "Mbox";
}

std::string_view scope_name(ExportScope s) {
  switch (s) {
    case ExportScope::AllMessages: return "all";
    case ExportScope::OnlyMarked: return "only_marked";
    case ExportScope::AllExceptMarked: return "except_marked";
  }
  return "all";
}

fs::path withheld_list_path(const fs::path& destination, bool folder_output) {
  if (folder_output) return destination / "withheld.csv";
  std::string stem = platform::sanitize_utf8(destination.stem().string());
  if (stem.empty()) stem = "export";
  return destination.parent_path() / (stem + ".withheld.csv");
}

std::string message_file_name(std::uint64_t n, std::string_view subject, std::string_view ext) {
  std::string stem = uicore::sanitize_file_name(subject);
  if (stem.empty()) stem = "message";
  return fmt::format("{:05}__{}.{}", n, stem, ext);
}

fs::path never_replacing_path(const fs::path& folder, std::string_view name) {
  fs::path p = folder / fs::path(std::string(name));
  if (!exists_at(p)) return p;
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string_view ext = stem.size() == name.size() ? std::string_view() : name.substr(dot);
  for (std::uint64_t k = 2;; ++k) {
    p = folder / fs::path(fmt::format("{} ({}){}", stem, k, ext));
    if (!exists_at(p)) return p;
  }
}

namespace {

struct FilesResult {
  std::vector<fs::path> files;
  std::vector<std::string> failures;
  bool cancelled = false;
};

// One EML or MSG file per message, streamed, never replacing a file.
FilesResult write_message_files(evidence::EvidenceSource& source, const std::vector<ExportRow>& list,
                                const fs::path& folder, bool msg_files, const platform::CancelFlag& cancel,
                                const ExportProgressFn& progress) {
  FilesResult out;
  std::uint64_t n = 0;
  for (const ExportRow& er : list) {
    if (cancel.cancelled()) {
      out.cancelled = true;
      return out;
    }
    ++n;
    const evidence::SourceRow& row = er.row;
    auto msg = open_streamed_message(source, row.id);
    if (!msg) {
      out.failures.push_back(msg.error().attachments ? row.subject + ": " + msg.error().reason : row.subject);
    } else if (msg_files) {
      const fs::path target = never_replacing_path(folder, message_file_name(n, row.subject, "msg"));
      const auto [name, address] = parse_address(msg->message.from, msg->message.from_address);
      auto r = write_msg_file(bodies::message_fields(msg->message, {}), MsgSender{name, address}, msg->attachments,
                              target);
      if (!r) out.failures.push_back(row.subject + ": " + (r.error().not_whole ? std::string(kMsgNotWhole) : r.error().text));
      else out.files.push_back(target);
    } else {
      const fs::path target = never_replacing_path(folder, message_file_name(n, row.subject, "eml"));
      auto w = platform::AtomicFileWriter::open(target);
      if (!w) {
        out.failures.push_back(row.subject + ": " + w.error());
      } else {
        const bodies::MessageFields fields = bodies::message_fields(msg->message, {});
        auto r = bodies::write_eml_streamed(fields, msg->attachments,
                                            [&](std::string_view piece) { return w->write(piece); });
        if (!r) {
          out.failures.push_back(row.subject + ": " + r.error());
        } else if (auto c = w->commit_no_replace(); !c) {
          out.failures.push_back(row.subject + ": " + c.error().text);
        } else {
          out.files.push_back(target);
        }
      }
    }
    if (progress) progress(n, list.size());
  }
  return out;
}

}  // namespace

void run_folder_export(const ExportContext& ctx, const ExportJob& job,
                       const platform::Sender<platform::JobEvent<ExportEvent>>& tx, const platform::CancelFlag& cancel,
                       const shell::JobProgress* progress) {
  ExportDone done;
  const bool folder_output = job.format == ExportFormat::Eml || job.format == ExportFormat::Msg;
  const bool writes_withheld = job.scope == ExportScope::AllExceptMarked || job.cutoff.has_value();
  const fs::path withheld_path = withheld_list_path(job.destination, folder_output);
  const std::string format = std::string(format_name(job.format));
  const std::string marks = std::string(scope_name(job.scope));
  const std::string cut_text = job.cutoff ? cutoff_display_text(*job.cutoff) : std::string("none");
  const std::string dest = job.destination.string();

  const auto failed = [&](const std::string& error) {
    if (ctx.custody)
      ctx.custody->record(ctx.generation, integrity::kActionExportFailed, dest,
                          fmt::format("format={} marks={} error={}", format, marks, error));
  };

  if (auto refused = check_destination(ctx, job, withheld_path)) {
    done.status_line = *refused;
    return send_done(tx, std::move(done));
  }
  auto opened = ctx.opener ? ctx.opener()
                           : std::expected<std::unique_ptr<evidence::EvidenceSource>, evidence::EvidenceError>(
                                 std::unexpected(evidence::evidence_error(evidence::EvidenceErrorKind::CannotOpen)));
  if (!opened) {
    done.status_line =
        LocalText::key(translatable("Export failed: {e}"), {{"e", evidence::evidence_error_text(opened.error())}});
    return send_done(tx, std::move(done));
  }
  evidence::EvidenceSource& source = **opened;

  Gathered g = gather(source, job, cancel);
  if (g.cancelled) {
    done.cancelled = true;
    done.status_line = LocalText::key(translatable("Cancelled: no file was written."));
    return send_done(tx, std::move(done));
  }
  Split s = split(source, job, std::move(g.rows));
  done.exported = s.exported.size();
  done.withheld = s.withheld.size();
  for (const ExportRow& r : s.exported)
    if (r.row.has_attachment) done.exported_with_attachments.push_back({r.row.id, r.row.subject});

  if (s.exported.empty() && !s.withheld.empty()) {
    done.status_line = LocalText::key(
        translatable("Nothing was exported: all {p0} message(s) in the selected folder(s) would be withheld."),
        {{"p0", std::to_string(s.withheld.size())}});
    return send_done(tx, std::move(done));
  }
  if (s.exported.empty()) {
    if (!g.unreadable.empty())
      done.status_line = LocalText::key(
          translatable("Nothing was exported. {p0} folder(s) could NOT be read: {p1}. This is not a finding that they "
                       "are empty."),
          {{"p0", std::to_string(g.unreadable.size())}, {"p1", fmt::format("{}", fmt::join(g.unreadable, ", "))}});
    else if (auto rows = rows_not_read_line(g))
      done.status_line = LocalText::key(translatable("Nothing was exported.")).then(" ", *rows);
    else
      done.status_line = LocalText::key(translatable("Nothing to export: no messages in the selected folder(s)."));
    return send_done(tx, std::move(done));
  }

  // One PST folder takes every exported message: more than it can hold is
  // refused before anything is written.
  if (job.format == ExportFormat::Pst) {
    const std::size_t max = writer::max_folder_messages(job.pst_heap_page_limit);
    if (s.exported.size() > max) {
      done.status_line = LocalText::key(
          translatable("This folder holds {n} messages, more than a PST folder can hold ({max}). Choose MBOX."),
          {{"n", std::to_string(s.exported.size())}, {"max", std::to_string(max)}});
      return send_done(tx, std::move(done));
    }
  }

  std::optional<WithheldOutcome> withheld;
  if (writes_withheld) {
    auto w = export_withheld(ctx, withheld_path, s.withheld, job.cutoff, s.undated);
    if (!w) {
      done.status_line = LocalText::key(
          translatable("Nothing was exported: the list of withheld messages could not be written ({e})."),
          {{"e", w.error()}});
      return send_done(tx, std::move(done));
    }
    withheld = std::move(*w);
    done.withheld_list = withheld_path;
  }

  if (ctx.custody)
    ctx.custody->record(ctx.generation, integrity::kActionExportBegin, dest,
                        fmt::format("folders={} messages={} format={} marks={} received_before={}",
                                    job.message_ids.empty() ? job.folder_keys.size() : 0, s.exported.size(), format,
                                    marks, cut_text));

  const std::uint64_t total = s.exported.size();
  const auto report_progress = [&](std::uint64_t d, std::uint64_t t) {
    if (progress)
      progress->set(uicore::translate_fill("Exporting {done} of {total} messages...",
                                           {{"done", std::to_string(d)}, {"total", std::to_string(t)}}),
                    t == 0 ? 0.0 : static_cast<double>(d) / static_cast<double>(t));
    tx.send(ExportEvent{ExportProgress{d, t}});
    if (d > 0 && ctx.after_message) ctx.after_message(d);
  };
  report_progress(0, total);

  LocalText desc;
  if (folder_output) {
    std::error_code ec;
    fs::create_directories(job.destination, ec);
    if (ec) {
      done.status_line = LocalText::key(translatable("Could not create output directory: {e}"), {{"e", ec.message()}});
      failed(ec.message());
      return send_done(tx, std::move(done));
    }
    FilesResult r = write_message_files(source, s.exported, job.destination, job.format == ExportFormat::Msg, cancel,
                                        report_progress);
    done.files = r.files;
    done.failures = r.failures;
    const std::string ok = std::to_string(r.files.size());
    if (r.cancelled) {
      done.cancelled = true;
      done.status_line =
          LocalText::key(translatable("Cancelled after {ok} message file(s); the files written stay in {p0}."),
                         {{"ok", ok}, {"p0", dest}});
      failed(fmt::format("cancelled after {} message file(s)", ok));
      return send_done(tx, std::move(done));
    }
    if (r.failures.empty()) {
      desc = LocalText::key(translatable("{ok} message file(s) to {p0}"), {{"ok", ok}, {"p0", dest}});
    } else {
      std::vector<std::string> first(r.failures.begin(),
                                     r.failures.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, r.failures.size())));
      desc = LocalText::key(translatable("{ok} message file(s) to {p0} · {p1} FAILED and were NOT written: {p2}"),
                            {{"ok", ok},
                             {"p0", dest},
                             {"p1", std::to_string(r.failures.size())},
                             {"p2", fmt::format("{}", fmt::join(first, "; "))}});
    }
  } else {
    ExportReportDetails details;
    details.source_path = platform::sanitize_utf8(ctx.evidence_path.string());
    details.folders = folders_text(job, g);
    details.session_id = ctx.session_id;
    details.source_sha256 = ctx.source_sha256;
    if (withheld) details.withheld_summary = withheld->summary;
    auto r = job.format == ExportFormat::Pst
                 ? write_pst_export(source, s.exported, details, job.destination, cancel, report_progress,
                                    job.pst_heap_page_limit)
                 : write_mbox_export(source, s.exported, details, job.destination, cancel, report_progress);
    if (!r) {
      if (r.error().cancelled) {
        done.cancelled = true;
        done.status_line = LocalText::key(translatable("Cancelled: no file was written."));
        failed("cancelled");
        return send_done(tx, std::move(done));
      }
      failed(r.error().text);
      done.status_line = r.error().folder_full
                             ? LocalText::key(translatable("Export failed: {e}"), {}, {{"e", r.error().text}})
                             : LocalText::key(translatable("Export failed: {e}"), {{"e", r.error().text}});
      done.export_error = done.status_line;
      return send_done(tx, std::move(done));
    }
    desc = LocalText(fmt::format("{} message(s) to {}", r->messages, r->output_path.string()));
    if (r->stubs > 0)
      desc = desc.then(" ", LocalText::key(translatable("({p0} could not be exported whole and are preserved as stubs; "
                                                        "the reasons are in {p1}.unexported.csv and the report)"),
                                           {{"p0", std::to_string(r->stubs)}, {"p1", r->output_path.string()}}));
    done.summary = std::move(*r);
  }

  LocalText line = LocalText::key(translatable("Exported {desc}."), {{"desc", desc.text()}});
  const std::uint64_t counted = s.exported.size() + s.withheld.size();
  if (counted != job.expected_count && job.uncounted_count == 0 && job.message_ids.empty())
    line = line.then(" ", LocalText::key(translatable("NOTE: the panel showed {p0} message(s) and {gathered} were "
                                                      "gathered - the difference is not expected, treat the count "
                                                      "with suspicion."),
                                         {{"p0", std::to_string(job.expected_count)},
                                          {"gathered", std::to_string(counted)}}));
  if (withheld) line = line.then(" ", withheld->note);
  if (!g.unreadable.empty())
    line = line.then(" ", LocalText::key(translatable("{p0} selected folder(s) could NOT be read and contributed "
                                                      "nothing: {p1}. This is not a finding that they are empty."),
                                         {{"p0", std::to_string(g.unreadable.size())},
                                          {"p1", fmt::format("{}", fmt::join(g.unreadable, ", "))}}));
  if (auto rows = rows_not_read_line(g)) line = line.then(" ", *rows);
  if (ctx.custody)
    ctx.custody->record(ctx.generation, integrity::kActionExport, dest,
                        fmt::format("folders={} messages={} withheld={} format={} marks={} received_before={}",
                                    job.message_ids.empty() ? job.folder_keys.size() : 0, s.exported.size(),
                                    s.withheld.size(), format, marks, cut_text));
  if (job.verifiable_container && job.format == ExportFormat::Mbox && done.summary) {
    ContainerInput in{ctx.session_id, ctx.evidence_path, ctx.source_sha256, ctx.custody, ctx.generation,
                      ctx.tsa_url, ctx.tsa_options};
    ContainerOutcome c = build_verifiable_export(in, done.summary->output_path, done.summary->output_sha256);
    done.container = c.container;
    line = line.then(c.replaces_line ? " " : "; ", c.line);
  }
  done.status_line = line;
  send_done(tx, std::move(done));
}

platform::Job<ExportEvent> start_folder_export(const shell::JobPlace& place, ExportContext context, ExportJob job) {
  return place.start<ExportEvent>(
      kExportJobName, [context = std::move(context), job = std::move(job)](
                          auto& tx, const platform::CancelFlag& cancel, const shell::JobProgress& progress) {
        run_folder_export(context, job, tx, cancel, &progress);
      });
}

}  // namespace halvoren::exports
