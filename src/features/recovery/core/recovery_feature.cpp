/*
 * Runs deleted-item recovery, raw-byte saves and CSV exports as background jobs, and keeps the
 * result table's selection and marks. A start function launches a job with its own copies and
 * shared pointers. The matching drain function is called repeatedly, takes the job's outcome
 * without waiting, updates RecoveryFeature, writes the custody entry and returns the line to show.
 * evidence_closed drops the jobs and the state tied to one evidence file. The table functions work
 * on positions in window.rows, whose visible and keys lists must run in parallel.
 */
#include "src/features/recovery/core/recovery_feature.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/atomic_file.hpp"
#include "lib/platform/output_guard.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/evidence/model/evidence_route.hpp"
#include "src/recovery/intact.hpp"
#include "src/recovery/texts.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::recovery_feature {

namespace {

// Closes the descriptor on every way out of its scope, early returns included; a negative fd means
// there is nothing to close. Don't copy one, as both copies would close the same number.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string target_of(const std::filesystem::path& p) { return browser::custody_path_text(p); }

}  // namespace

// newer picks the reader: true opens the store from file, false needs the opener and ignores file.
// An empty result stands both for a store that could not be opened and for one where nothing was
// collected.
recovery::IntactItems intact_items_for(const std::shared_ptr<const evidence::EvidenceFile>& file,
                                       const evidence::SourceOpener& opener, bool newer,
                                       const platform::CancelFlag* cancel) {
  if (newer) {
    if (!file) return {};
    auto ost = modern_ost::open_modern_ost(*file);
    if (!ost) return {};
    return recovery::collect_intact_items(*ost, cancel);
  }
  if (!opener) return {};
  auto source = opener();
  // The opener can return a failure or a null pointer inside a successful result, and both must be
  // ruled out before the double dereference.
  if (!source || !*source) return {};
  return recovery::collect_intact_items(**source, true, cancel);
}

// Returns a line only when the start failed; nullopt means that a run began, or that the call was
// ignored because one is running or there is no file. Apart from the rescan flag, f changes only
// after the job exists, so a failed start keeps the previous result on show.
std::optional<uicore::LocalText> start_deleted_recovery(RecoveryFeature& f, const StartInput& in) {
  if (f.running || !in.file) return std::nullopt;
  auto could_not_start = [](const std::string& e) {
    return uicore::LocalText::key(uicore::translatable("Recovery could not start: {e}"), {{"e", e}});
  };
  // The file's metadata, through a duplicate of the evidence descriptor.
  {
    auto fd = in.file->duplicate();
    if (!fd) return could_not_start(evidence::evidence_error_text(fd.error()));
    // This descriptor lives only for the check and is closed with the block; the worker makes its
    // own duplicates.
    FdCloser closer{*fd};
    // Only success counts here, as the identity itself is not kept. Evidence whose metadata can't
    // be read is reported now and not from the worker.
    auto id = evidence::file_identity(*fd);
    if (!id) return could_not_start(std::strerror(id.error()));
  }
  if (!in.jobs) return could_not_start("no job board");
  const bool full = f.full_rescan_requested;
  // The request holds for one attempt: it is read and cleared together, even if the start below
  // then fails.
  f.full_rescan_requested = false;
  // progress and feed are shared between the worker and f, which is how the run can be followed
  // before its result arrives.
  auto progress = std::make_shared<recovery::RecoveryProgress>();
  auto feed = std::make_shared<recovery::RecoveryFeed>(500);
  const std::string path_text = target_of(in.file->path());
  std::optional<platform::Job<MethodRun>> job;
  try {
    // The captures hold copies and shared pointers and no reference to f, so the worker does not
    // depend on fields that evidence_closed resets.
    job = in.jobs->start<MethodRun>(
        "recovery", "deleted-item recovery", in.generation,
        [file = in.file, opener = in.opener, newer = in.newer_ost_layout, sha = in.sha256, methods = f.methods,
         progress, feed, full, path_text, repaint = in.repaint](auto& tx, const platform::CancelFlag& cancel) {
          recovery::RunInput run;
          // Each call makes a new duplicate and returns it open, without an FdCloser, so closing
          // it falls to whoever called.
          run.open_handle = [file]() -> std::expected<int, std::string> {
            auto fd = file->duplicate();
            if (!fd) return std::unexpected(evidence::evidence_error_text(fd.error()));
            return *fd;
          };
          run.source_path = path_text;
          run.evidence_sha256 = sha;
          run.full_rescan = full;
          run.methods = methods;
          run.progress = progress;
          run.feed = feed;
          // run and its intact callback hold the address of the job's flag, so neither may be kept
          // beyond this call.
          run.cancel = &cancel;
          run.repaint = repaint;
          run.intact = [file, opener, newer, &cancel] { return intact_items_for(file, opener, newer, &cancel); };
          auto result = recovery::run_recovery(run);
          // A run that could not read the evidence at all sends nothing:
          // the window shows the aborted report.
          if (result) tx.send(std::move(*result));
        });
  } catch (const std::exception& e) {
    return could_not_start(e.what());
  }
  // Recorded once the job exists, so a start that failed leaves no begin entry.
  if (in.custody) in.custody->record(in.generation, integrity::kActionBeginDeletedRecovery, path_text, "");
  f.running = true;
  f.started_at = std::chrono::steady_clock::now();
  f.last_result.reset();
  f.progress = std::move(progress);
  f.feed = std::move(feed);
  f.job = std::move(job);
  // The drain functions write their custody entries under this number, which ties them to the
  // evidence the run began on.
  f.generation = in.generation;
  f.path_text = path_text;
  f.checkpoint_refused.reset();
  // Kept for later: the raw-byte save reads from it, and an aborted report takes its size from it.
  f.file = in.file;
  return std::nullopt;
}

namespace {

uicore::LocalText checkpoint_refused_text(const std::string& reason) {
  return uicore::LocalText::key(uicore::translatable("The saved scan could not be read ({reason}); scanning again."),
                                {{"reason", reason}});
}

}  // namespace

// Takes at most one event per call and never waits for it. The event is a finished run, nothing
// yet, or an end without a result, which is turned into an aborted run. The job, the running flag
// and the progress are cleared in both end cases.
std::optional<uicore::LocalText> drain_recovery(RecoveryFeature& f, evidence::CustodySink* custody) {
  if (!f.job) return std::nullopt;
  std::optional<uicore::LocalText> said;
  if (f.progress)
    if (auto use = f.progress->take_checkpoint_use()) {
      if (use->refused) {
        // Kept past this call so the completion line can repeat it; said is returned only while
        // the run is still going.
        f.checkpoint_refused = use->refused;
        if (custody)
          custody->record(f.generation, integrity::kActionRecoveryCheckpointRefused, f.path_text,
                          "reason=" + *use->refused);
        said = checkpoint_refused_text(*use->refused);
      } else if (custody) {
        custody->record(f.generation, integrity::kActionRecoveryCheckpointReused, f.path_text,
                        fmt::format("reused={} resumed={} saved_at_ms={}", use->reused, use->resumed,
                                    use->saved_at_ms));
      }
    }
  auto r = f.job->events.try_recv();
  if (r.has_value()) {
    if (auto* run = std::get_if<MethodRun>(&*r.value)) {
      f.job.reset();
      f.running = false;
      f.progress.reset();
      f.last_result = std::move(*run);
      // Goes up for an aborted run too, so each stored result has its own number and an export can
      // be matched to the result it came from.
      ++f.result_serial;
      const MethodRun& res = *f.last_result;
      if (custody) {
        custody->record(f.generation, integrity::kActionRunDeletedRecovery, "4-methods",
                        recovery::run_custody_detail(res));
        custody->record(f.generation, integrity::kActionRecoveryComplete, "4-methods",
                        recovery::complete_custody_detail(res));
      }
      const uicore::LocalText done =
          uicore::LocalText::key(uicore::translatable("Recovery complete · {n} item(s) · {p0} of the file examined · {p1} ms"),
                                 {{"n", std::to_string(res.items.size())},
                                  {"p0", uicore::format_byte_size(res.file_bytes_examined)},
                                  {"p1", std::to_string(res.elapsed_ms)}});
      // A quick run may replace the refusal's status line at once, so the completion line says it
      // again first.
      if (f.checkpoint_refused) return checkpoint_refused_text(*f.checkpoint_refused).then(" ", done);
      return done;
    }
    // The job failed: handled as a worker that ended without a report.
  } else if (!r.closed()) {
    // What the carvers have done, for the run's JOB_STOPPED line should its
    // evidence close or the program quit first.
    if (custody && f.progress) {
      // The sums run over the methods, each with its own byte counts. Two methods at 10 of 100 and
      // 30 of 100 give bytes=40/200, so the total can exceed the file's size.
      std::uint64_t items = 0, done = 0, total = 0;
      for (const auto& m : f.progress->methods) {
        items += m.item_count;
        done += m.bytes_done;
        total += m.bytes_total;
      }
      custody->job_progress(f.generation, integrity::kActionBeginDeletedRecovery,
                            fmt::format("items={} bytes={}/{}", items, done, total));
    }
    return said;
  }
  // Reached when the job reported a failure and when its channel closed with no message; both give
  // the same aborted report.
  f.job.reset();
  f.running = false;
  f.progress.reset();
  std::uint64_t size = 0;
  if (f.file) size = f.file->identity().size;
  // Stored as an ordinary result, so whatever shows last_result can show the abort without a
  // separate state.
  f.last_result = recovery::aborted_run(
      f.path_text, size,
      std::string(uicore::translate("Recovery worker aborted before producing a report. Click Re-scan to retry; if "
                                    "this persists, the PST file may be locked or unreadable.")));
  ++f.result_serial;
  return uicore::LocalText::key(uicore::translatable("Recovery failed: worker aborted. See DELETED pane for details."));
}

// The run is cancelled before its handle is dropped, since the flag is reached through the handle.
// result_serial is left counting, so the serial of an earlier export can't match a result of the
// next evidence.
void evidence_closed(RecoveryFeature& f) {
  if (f.job) f.job->cancel.cancel();
  f.job.reset();
  f.save_job.reset();
  f.export_job.reset();
  f.running = false;
  f.progress.reset();
  f.last_result.reset();
  f.started_at.reset();
  f.checkpoint_refused.reset();
  f.file.reset();
  f.window.detail_item.reset();
  // The selection holds row positions, which mean nothing once the rows are gone.
  f.window.selection = {};
  f.window.rows = {};
  f.window.marks.clear();
}

// The count is 0 both when there is no result and when the last run found nothing.
uicore::LocalText results_from_last_run(const RecoveryFeature& f) {
  return uicore::LocalText::key(uicore::translatable("Data recovery results from last run: {p0} item(s). Re-scan via the button inside."),
      {{"p0", std::to_string(f.last_result ? f.last_result->items.size() : 0)}});
}

// Copies a range of the evidence to dest and hashes just the bytes it writes. The first failure
// sets error and ends the call; written and sha256 are filled only after the commit. fd is
// borrowed and stays open. size keeps the amount asked for, which can be more than written.
SaveOutcome save_recovered_bytes(int fd, std::uint64_t offset, std::uint64_t size, const std::filesystem::path& dest,
                                 const std::filesystem::path& evidence_path) {
  SaveOutcome out;
  out.dest = dest;
  out.offset = offset;
  out.size = size;
  platform::EvidenceUnderExamination guard;
  guard.evidence_file = evidence_path;
  // Checked before the writer is opened, so a refused path gets no output at all.
  if (auto ok = platform::check_output_path(dest, guard); !ok) {
    out.error = std::string(uicore::translate(ok.error()));
    return out;
  }
  auto id = evidence::file_identity(fd);
  if (!id) {
    out.error = std::strerror(id.error());
    return out;
  }
  const std::uint64_t end = id->size;
  // Clips the range to the file. With 1000 bytes, offset 900 and size 500 give 100, and offset
  // 1000 gives 0, which commits an empty file. Testing offset first keeps the unsigned end -
  // offset from wrapping.
  const std::uint64_t want = offset >= end ? 0 : std::min(size, end - offset);
  auto writer = platform::AtomicFileWriter::open(dest);
  if (!writer) {
    out.error = writer.error();
    return out;
  }
  integrity::Sha256 hash;
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t done = 0;
  while (done < want) {
    // Memory stays at the 1 MiB buffer whatever the size: a range of 2.5 MiB is read as 1, 1 and
    // 0.5.
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), want - done));
    // pread takes the position as an argument and leaves the descriptor's own offset alone, which
    // matters because descriptors made with dup share that offset.
    const ssize_t n = ::pread(fd, buf.data(), chunk, static_cast<off_t>(offset + done));
    // An interrupted read delivered nothing and done has not moved, so the same position is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = std::strerror(errno);
      return out;
    }
    if (n == 0) break;  // the file ended sooner than it said
    const std::span<const std::uint8_t> got(buf.data(), static_cast<std::size_t>(n));
    if (auto w = writer->write(got); !w) {
      out.error = w.error();
      return out;
    }
    hash.update(got);
    // Advances by what was really read, so after a short read the next round goes on from the
    // right byte.
    done += static_cast<std::uint64_t>(n);
  }
  // Each error return above leaves before this call, so a copy that failed midway is never
  // committed.
  if (auto c = writer->commit(); !c) {
    out.error = c.error();
    return out;
  }
  out.written = done;
  out.sha256 = hash.finish_hex();
  return out;
}

// Ignored while another save is running or when there is no board, dialog or file. The dialog runs
// inside the job, so the caller does not wait for the user's answer.
void start_save_raw_bytes(RecoveryFeature& f, shell::JobBoard* jobs, std::shared_ptr<platform::FileDialogs> dialogs,
                          std::uint64_t offset, std::uint64_t size, std::function<void()> repaint) {
  if (f.save_job || !jobs || !dialogs || !f.file) return;
  // Title and filter are translated in the captures, before the worker starts. The shared file
  // pointer keeps the evidence object alive while the dialog is open.
  f.save_job = jobs->start<SaveOutcome>(
      "recovery", "save raw bytes", f.generation,
      [dialogs = std::move(dialogs), file = f.file, offset, size, repaint = std::move(repaint),
       title = std::string(uicore::translate("Save raw bytes…")),
       filter = std::string(uicore::translate("Binary"))](auto& tx, const platform::CancelFlag&) {
        // Filled here for the branches that end before save_recovered_bytes replaces the whole
        // outcome.
        SaveOutcome out;
        out.offset = offset;
        out.size = size;
        auto chosen = dialogs->save_file(title, recovery::saved_bytes_name(offset, size), filter, {"*.bin", "*.raw"});
        // The answer has two layers: no value means the dialog failed, an empty optional inside it
        // means the user cancelled.
        if (!chosen) {
          out.error = chosen.error();
        } else if (!*chosen) {
          out.cancelled = true;
        } else {
          // Duplicated only once a destination is known, so no extra descriptor is held while the
          // dialog waits.
          auto fd = file->duplicate();
          if (!fd) {
            out.dest = **chosen;
            out.error = evidence::evidence_error_text(fd.error());
          } else {
            FdCloser closer{*fd};
            out = save_recovered_bytes(*fd, offset, size, **chosen, file->path());
          }
        }
        tx.send(std::move(out));
        // Comes after the send, so the frame it triggers can find the outcome.
        if (repaint) repaint();
      });
}

std::optional<uicore::LocalText> drain_save(RecoveryFeature& f, evidence::CustodySink* custody) {
  if (!f.save_job) return std::nullopt;
  auto r = f.save_job->events.try_recv();
  if (!r.has_value() && !r.closed()) return std::nullopt;
  // The slot is freed before the outcome is looked at, so a new save can start after a cancel or a
  // failure as well. A channel that closed without an outcome ends with no line.
  f.save_job.reset();
  if (!r.has_value()) return std::nullopt;
  if (auto* failed = std::get_if<platform::JobFailed>(&*r.value))
    return uicore::LocalText::key(uicore::translatable("Save failed: {e}"), {{"e", failed->text}});
  const SaveOutcome& o = std::get<SaveOutcome>(*r.value);
  if (o.cancelled) return std::nullopt;
  if (o.error) return uicore::LocalText::key(uicore::translatable("Save failed: {e}"), {{"e", *o.error}});
  // Only a save that succeeded gets this far. The entry holds both the size asked for and the
  // bytes written, which differ when the range ran past the file's end.
  if (custody)
    custody->record(f.generation, integrity::kActionSaveRecoveredBytes, target_of(o.dest),
                    recovery::save_custody_detail(o.offset, o.size, o.written, o.sha256));
  return uicore::LocalText::key(uicore::translatable("Saved {size} bytes to {p0}"),
                                {{"size", std::to_string(o.written)}, {"p0", o.dest.string()}});
}

std::optional<uicore::LocalText> start_export_csv(RecoveryFeature& f, shell::JobBoard* jobs,
                                                  std::shared_ptr<platform::FileDialogs> dialogs,
                                                  std::function<void()> repaint) {
  if (!f.last_result)
    return uicore::LocalText::key(uicore::translatable("No recovery results to export."));
  if (f.export_job || !jobs || !dialogs) return std::nullopt;
  const std::filesystem::path evidence = f.file ? f.file->path() : std::filesystem::path();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // The default name comes from the open file's path or, without one, from the source path stored
  // in the result.
  const std::string name = recovery::recovery_csv_default_name(
      f.file ? f.file->path() : std::filesystem::path(f.last_result->source_path), now);
  try {
    // Items and marks are copied at the start, so the CSV shows them as they were then, whatever
    // is clicked or rescanned while the dialog is open.
    f.export_job = jobs->start<ExportOutcome>(
        "recovery", "export recovery results", f.generation,
        [dialogs = std::move(dialogs), items = f.last_result->items, marks = f.window.marks, evidence, name,
         repaint = std::move(repaint), title = std::string(uicore::translate("Export CSV")),
         filter = std::string(uicore::translate("CSV")), serial = f.result_serial](auto& tx, const platform::CancelFlag&) {
          ExportOutcome out;
          out.result_serial = serial;
          auto chosen = dialogs->save_file(title, name, filter, {"*.csv"});
          if (!chosen) {
            out.error = chosen.error();
          } else if (!*chosen) {
            out.cancelled = true;
          } else {
            out.dest = **chosen;
            auto w = recovery::write_recovery_csv(out.dest, items, marks, evidence);
            if (w) out.written = std::move(*w);
            else out.error = w.error();
          }
          tx.send(std::move(out));
          if (repaint) repaint();
        });
  } catch (const std::exception& e) {
    return uicore::LocalText::key(uicore::translatable("Recovery export failed: {e}"), {{"e", e.what()}});
  }
  return std::nullopt;
}

std::optional<uicore::LocalText> drain_export(RecoveryFeature& f, evidence::CustodySink* custody) {
  if (!f.export_job) return std::nullopt;
  auto r = f.export_job->events.try_recv();
  if (!r.has_value() && !r.closed()) return std::nullopt;
  f.export_job.reset();
  if (!r.has_value()) return std::nullopt;
  if (auto* failed = std::get_if<platform::JobFailed>(&*r.value))
    return uicore::LocalText::key(uicore::translatable("Recovery export failed: {e}"), {{"e", failed->text}});
  const ExportOutcome& o = std::get<ExportOutcome>(*r.value);
  if (o.cancelled) return std::nullopt;
  if (o.error) return uicore::LocalText::key(uicore::translatable("Recovery export failed: {e}"), {{"e", *o.error}});
  // The last_export fields change only on success; a cancelled or failed export leaves those of
  // the one before.
  f.last_export_path = o.dest;
  f.last_export_sha256 = o.written.sha256;
  // This is the serial of the exported result, which may be older than result_serial if another
  // run ended while the dialog was open.
  f.last_export_serial = o.result_serial;
  if (custody)
    custody->record(f.generation, integrity::kActionExportRecoveryResults, target_of(o.dest),
                    recovery::export_custody_detail(o.written));
  return uicore::LocalText::key(
      uicore::translatable("Recovery exported: {p0} artifact(s) + {p1} diagnostic(s) to {p2} (SHA-256 {p3})"),
      {{"p0", std::to_string(o.written.artifacts)},
       {"p1", std::to_string(o.written.diagnostics)},
       {"p2", o.dest.string()},
       {"p3", o.written.sha256.substr(0, 16)}});
}

// ---- the table ----

namespace {

// Bounds positions in keys as well as in visible, so keys must be at least as long.
std::size_t visible_count(const RecoveryFeature& f) { return f.window.rows.visible.size(); }

// detail_item follows a plain click or a move: the row's item, or none
// when it already was.
void detail_follows(RecoveryFeature& f, std::size_t pos) {
  // There is no range check here: click_row and nav_key make sure that pos is a visible row.
  // visible maps the position to an item, and the detail is remembered by item.
  const std::size_t item = f.window.rows.visible[pos];
  if (f.window.detail_item == item) f.window.detail_item.reset();
  else f.window.detail_item = item;
}

// Marks the rows from a to b, both included and in either order, and never unmarks. An end beyond
// the table is cut off: 5 and 2 in a table of four rows mark rows 2 and 3.
void add_range(RecoveryFeature& f, std::size_t a, std::size_t b) {
  if (a > b) std::swap(a, b);
  for (std::size_t i = a; i <= b && i < visible_count(f); ++i) f.window.marks.insert(f.window.rows.keys[i]);
}

}  // namespace

// Ctrl wins over shift: it toggles one mark, moves the anchor and leaves the detail alone. Shift
// marks from the anchor and keeps it, so the next shift click spans from the same row. A plain
// click moves selection and anchor together.
void click_row(RecoveryFeature& f, std::size_t pos, bool ctrl, bool shift) {
  if (pos >= visible_count(f)) return;
  TableSelection& s = f.window.selection;
  f.window.keep_selected_in_view = true;
  if (ctrl) {
    const MarkKey k = f.window.rows.keys[pos];
    if (!f.window.marks.erase(k)) f.window.marks.insert(k);
    s.selected = s.anchor = pos;
    return;
  }
  if (shift) {
    add_range(f, s.anchor.value_or(pos), pos);
    s.selected = pos;
  } else {
    s.selected = s.anchor = pos;
  }
  detail_follows(f, pos);
}

void nav_key(RecoveryFeature& f, NavKey key, bool shift, std::size_t page_rows) {
  const std::size_t n = visible_count(f);
  if (n == 0) return;
  // A page of zero rows would make the page keys stand still, so at least one row is assumed.
  page_rows = std::max<std::size_t>(page_rows, 1);
  TableSelection& s = f.window.selection;
  std::size_t to = 0;
  // With nothing selected, Down, Home and PageDown enter at the first row, and Up, End and PageUp
  // at the last.
  if (!s.selected) {
    const bool first = key == NavKey::Down || key == NavKey::Home || key == NavKey::PageDown;
    to = first ? 0 : n - 1;
  } else {
    // The selection can lie beyond a table that has since become shorter. Row 9 of a table now
    // four rows long counts as row 3, and Up goes to 2.
    const std::size_t at = std::min(*s.selected, n - 1);
    switch (key) {
      case NavKey::Up: to = at == 0 ? 0 : at - 1; break;
      case NavKey::Down: to = std::min(at + 1, n - 1); break;
      case NavKey::Home: to = 0; break;
      case NavKey::End: to = n - 1; break;
      // Compared before subtracting, as the unsigned difference would wrap. With a page of 10, row
      // 25 goes to 15 and row 4 to 0.
      case NavKey::PageUp: to = at > page_rows ? at - page_rows : 0; break;
      case NavKey::PageDown: to = std::min(at + page_rows, n - 1); break;
    }
  }
  // Up on the first row or Down on the last stops here; going on would reach detail_follows with
  // the same item and close its detail. Home, End and shift go on even when the row stays the
  // same.
  const bool moved = key == NavKey::Home || key == NavKey::End || !s.selected || *s.selected != to || shift;
  if (!moved) return;
  // Must run before selected is updated, because without an anchor the range starts at the old
  // selected row. The anchor stays put under shift, so repeated moves mark from the same place.
  if (shift) add_range(f, s.anchor.value_or(s.selected.value_or(to)), to);
  else s.anchor = to;
  s.selected = to;
  f.window.keep_selected_in_view = true;
  detail_follows(f, to);
}

void toggle_selected_mark(RecoveryFeature& f) {
  const auto& s = f.window.selection;
  // A selection beyond the current rows is ignored here, where nav_key would clamp it.
  if (!s.selected || *s.selected >= visible_count(f)) return;
  const MarkKey k = f.window.rows.keys[*s.selected];
  if (!f.window.marks.erase(k)) f.window.marks.insert(k);
}

void mark_all_visible(RecoveryFeature& f) {
  // Only adds: marks on rows not listed at the moment stay as they are.
  for (const MarkKey& k : f.window.rows.keys) f.window.marks.insert(k);
}

}  // namespace halvoren::recovery_feature
