/*
 * Folds the events a report worker sends into the job's record. drain_report_job takes what waits
 * on the channel without blocking and hands each event to apply_report_event, which updates the
 * record and notes in one JobDrainOutcome what the caller has to act on. A job that finishes, or
 * that first fails after files were written, also passes through record_end, which builds the
 * custody entry from the files on record.
 */
#include "src/features/report/core/job_state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <fmt/ranges.h>

#include "lib/integrity/hashing.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::report_feature {

using uicore::LocalText;
using uicore::translatable;
using Kind = ReportJobEvent::Kind;

std::string joined_paths(const std::vector<std::filesystem::path>& files) {
  std::string out;
  for (const auto& f : files) {
    if (!out.empty()) out += " | ";
    out += f.string();
  }
  return out;
}

std::string files_sha256_detail(const std::vector<std::filesystem::path>& files) {
  if (files.empty()) return {};
  std::vector<std::string> hashes;
  // Hashes on the calling thread; an unreadable file still takes its place, so the hashes stay in
  // step with the order of joined_paths.
  for (const auto& f : files) hashes.push_back(integrity::sha256_file_hex(f).value_or("unreadable"));
  if (hashes.size() == 1) return " sha256=" + hashes.front();
  return fmt::format(" sha256=[{}]", fmt::join(hashes, ","));
}

namespace {

// Reads job.done and job.files as they stand, so it has to run after the last Written event has
// been applied.
void record_end(ReportJobState& job, JobDrainOutcome& out, bool cancelled, bool failed) {
  std::string detail = fmt::format("scope={} messages={}", scope_name(job.scope), job.done);
  if (cancelled) detail += " cancelled=yes";
  if (failed) detail += " failed=yes";
  detail += files_sha256_detail(job.files);
  out.custody_done = std::make_pair(joined_paths(job.files), std::move(detail));
}

}  // namespace

void apply_report_event(ReportJobState& job, const ReportJobEvent& e, JobDrainOutcome& out) {
  switch (e.kind) {
    case Kind::Progress:
      job.done = e.done;
      job.total = e.total;
      job.label = e.label;
      // A total of 0 means there is no count to show against: 3 of 10 reads "3/10 messages", 3
      // with total 0 reads "3 messages".
      job.status = e.total > 0 ? LocalText(fmt::format("{}/{} messages · {}", e.done, e.total, e.label))
                               : LocalText(fmt::format("{} messages · {}", e.done, e.label));
      break;
    case Kind::Written:
      job.files.push_back(e.path);
      break;
    case Kind::Failed: {
      // A per-folder job goes on after a folder's failure: its later
      // events still apply.
      const bool first_end = !job.finished;
      // first_end has to be read before `finished` is set below; read afterwards it would be false
      // every time and no failure would be recorded.
      job.status = LocalText::key(translatable("FAILED: {err}"), {{"err", e.text}});
      job.finished = true;
      job.failed = true;
      out.error_notice = uicore::translate_fill(translatable("Report failed: {err}"), {{"err", e.text}});
      // Files already written are recorded with the failure.
      if (first_end && !job.files.empty()) record_end(job, out, job.cancel_requested, true);
      break;
    }
    case Kind::Finished: {
      // A stop request counts even when the worker ran to its end without reporting a cancel.
      const bool cancelled = e.cancelled || job.cancel_requested;
      job.finished = true;
      const uicore::Placeholders counts{{"f", std::to_string(job.files.size())}, {"m", std::to_string(job.done)}};
      job.status = cancelled ? LocalText::key(translatable("Cancelled. Files written: {f}. Messages included: {m}."),
                                              counts)
                             : LocalText::key(translatable("Done. Files written: {f}. Messages included: {m}."),
                                              counts);
      if (!job.files.empty() && !job.hidden) out.open = job.files.front();
      // job.failed carries an earlier folder's failure into this record, so a job that went on
      // after it still ends with failed=yes.
      record_end(job, out, cancelled, job.failed);
      out.status_text = job.status;
      break;
    }
  }
}

JobDrainOutcome drain_report_job(ReportJobState& job) {
  JobDrainOutcome out;
  if (!job.events) return out;
  while (true) {
    auto r = job.events->try_recv();
    if (r.status == platform::RecvStatus::Empty) break;
    if (r.status == platform::RecvStatus::Closed) {
      // Dropping the receiver makes later drains return at once. A channel that closes after
      // Finished or Failed is the normal end; only one that closes before either gets the status
      // below.
      job.events.reset();
      if (!job.finished) {
        job.finished = true;
        job.status = LocalText::key(translatable("Worker exited unexpectedly."));
        out.status_text = job.status;
      }
      break;
    }
    auto& ev = *r.value;
    if (auto* e = std::get_if<ReportJobEvent>(&ev)) {
      apply_report_event(job, *e, out);
    } else if (auto* f = std::get_if<platform::JobFailed>(&ev)) {
      // A failure reported by the job wrapper is recast as a Failed event, so both kinds take the
      // same path.
      ReportJobEvent failure;
      failure.kind = Kind::Failed;
      failure.text = f->text;
      apply_report_event(job, failure, out);
    }
  }
  return out;
}

float job_fraction(const ReportJobState& job) {
  if (job.total == 0) return 0.f;
  // The cap matters when more messages arrive than were announced: 12 of 10 gives 1.0, not 1.2.
  return static_cast<float>(std::min(1.0, static_cast<double>(job.done) / static_cast<double>(job.total)));
}

}  // namespace halvoren::report_feature
