/*
 * Runs the media index walk on a job worker and turns what it sends into state the gallery can
 * draw. start() builds the walk's input from the open evidence and hands it to start_input(),
 * which clears the previous result and launches the job. The worker talks back through the job's
 * channel; update() drains it, and the closing event goes to finish() or fail(). job_ doubles as
 * the "running" flag: while it is set, a new start is ignored. generation_ ties the items and
 * custody lines to the evidence the job was started for.
 */
#include "src/media/media_index_job.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/media/media_index_file.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::media {

namespace {
constexpr std::string_view kWorkerStopped = "the media index worker stopped unexpectedly";
}  // namespace

void MediaIndexJob::start(evidence::EvidenceContext& context, shell::JobBoard* board, evidence::CustodySink* custody,
                          StartOptions options) {
  if (job_) return;
  auto opener = context.source_opener();
  if (!context.path() || !opener) {
    status_ = uicore::LocalText::key(uicore::translatable("Open a PST or OST archive first."));
    return;
  }
  custody_ = custody;
  generation_ = context.generation();
  source_path_ = checkpoints::path_display_text(*context.path());
  const auto kind = context.kind();
  // Only a PST or OST file keeps its index: loose folders, OLM archives and
  // single messages are walked again each time.
  keep_ = kind == evidence::SourceKind::PstStore;
  MediaIndexInput input;
  input.opener = std::move(opener);
  input.analysed = std::move(options.analysed);
  input.use_saved = options.use_saved;
  input.evidence_sha256 = context.sha256();
  if (keep_) {
    // The shared pointer owns the descriptor: its deleter closes it when the last holder of the
    // input goes, and skips a negative value.
    if (auto fd = context.worker_handle())
      input.evidence_fd = std::shared_ptr<int>(new int(*fd), [](int* p) {
        if (*p >= 0) ::close(*p);
        delete p;
      });
  }
  const std::string target = context.path()->string();
  const std::string detail = kind == evidence::SourceKind::PstStore ? "scope=whole-archive" : "scope=message-folder";
  const std::uint64_t generation = generation_;
  // Everything is captured by value, so the callback does not reach into this object when it is
  // called later. The custody sink is captured as a bare pointer and must outlive the job.
  input.on_walk_begins = [custody, generation, target, detail] {
    if (custody) custody->record(generation, integrity::kActionMediaIndexBegin, target, detail);
  };
  // source_path_ is copied into a by-value parameter, so start_input() can move it back into the
  // same member.
  start_input(shell::JobPlace{board, generation_, kMediaIndexJobFeature}, std::move(input), custody, keep_,
              source_path_);
}

void MediaIndexJob::start_input(const shell::JobPlace& place, MediaIndexInput input, evidence::CustodySink* custody,
                                bool keep, std::string source_path) {
  // Repeated from start() because callers may come here directly with their own input.
  if (job_) return;
  custody_ = custody;
  generation_ = place.generation;
  keep_ = keep;
  source_path_ = std::move(source_path);
  live_.clear();
  index_.reset();
  // A total of 0 makes progress_text() say "walking the archive..." until the first real count
  // arrives.
  progress_ = std::make_pair<std::uint64_t, std::uint64_t>(0, 0);
  status_ = {};
  // The board's list shows "{done}/{total}" and the fraction done.
  job_ = place.start<MediaIndexEvent>(kMediaIndexJobName, [input = std::move(input)](auto& tx, const platform::CancelFlag& cancel,
                                                                                      const shell::JobProgress& progress) {
    build_media_index(input, [&](MediaIndexEvent e) {
      // `p` points into the event, so the board's count is set before the event is moved into the
      // channel.
      if (const auto* p = std::get_if<MediaIndexProgress>(&e)) progress.set_count(p->done, p->total);
      tx.send(std::move(e));
    }, cancel);
  });
}

bool MediaIndexJob::update() {
  if (!job_) return false;
  // Every waiting event is taken first, then handled in order (events after
  // the one that ends the job are handled all the same).
  std::vector<MediaIndexEvent> events;
  std::optional<std::string> ended;  // the worker ended without its last word
  bool cancelled = false;
  for (;;) {
    // There are three outcomes: a value, a closed channel, or nothing waiting yet. The last leaves
    // `ended` unset and the job running.
    auto r = job_->events.try_recv();
    if (r.has_value()) {
      if (auto* failed = std::get_if<platform::JobFailed>(&*r.value)) {
        // The text about a missing job board is passed on as it is; any other failure text is
        // replaced by the general sentence. Events collected before it are still handled below.
        ended = failed->text == shell::JobPlace::kNoJobBoard ? failed->text : std::string(kWorkerStopped);
        break;
      }
      events.push_back(std::get<MediaIndexEvent>(std::move(*r.value)));
      continue;
    }
    if (r.closed()) {
      // Read now, because the cancel flag is reached through job_, which is reset before the
      // outcome is reported.
      cancelled = job_->cancel.cancelled();
      ended = std::string(kWorkerStopped);
    }
    break;
  }
  if (events.empty() && !ended) return false;
  bool over = false;
  for (auto& e : events) {
    if (auto* p = std::get_if<MediaIndexProgress>(&e)) {
      progress_ = std::make_pair(p->done, p->total);
      if (custody_)
        custody_->job_progress(generation_, integrity::kActionMediaIndexBegin,
                               fmt::format("messages={}/{} items={}", p->done, p->total, live_.size()));
    } else if (auto* b = std::get_if<MediaIndexBatch>(&e)) {
      // load_media_bytes() refuses an item whose evidence number differs from its cache's, so
      // items are stamped before the gallery sees them.
      for (auto& item : b->items) item.evidence = generation_;
      live_.insert(live_.end(), std::make_move_iterator(b->items.begin()), std::make_move_iterator(b->items.end()));
    } else if (auto* d = std::get_if<MediaIndexDone>(&e)) {
      // The event lives in the local vector, not in the job, so `d` stays valid after the reset,
      // and indexing() is already false when finish() runs.
      job_.reset();
      over = true;
      finish(std::move(*d));
    } else if (auto* f = std::get_if<MediaIndexFailed>(&e)) {
      job_.reset();
      over = true;
      fail(f->text);
    }
  }
  // The channel may be found closed in the same drain that brought the final event. `over` then
  // keeps "stopped unexpectedly" from replacing the real result.
  if (ended && !over) {
    job_.reset();
    if (cancelled && custody_) custody_->stop_job(generation_, integrity::kActionMediaIndexBegin, "cancelled");
    if (cancelled)
      status_ = uicore::LocalText::key(uicore::translatable("Media indexing was cancelled; nothing was kept."));
    else
      fail(*ended);
  }
  return true;
}

void MediaIndexJob::mark_analysed(const std::string& sha256) {
  if (!index_) return;
  for (auto& it : index_->items)
    if (it.sha256 == sha256) {
      if (it.analysed) return;
      // The count summary, when it is the status shown, follows.
      const bool summary_shown = status_.text() == summarize_media_counts(*index_);
      // Set after the comparison above: the summary is computed from the index, so the text shown
      // must be matched before the index changes.
      it.analysed = true;
      if (summary_shown) status_ = summarize_media_counts(*index_);
      return;
    }
}

void MediaIndexJob::finish(MediaIndexDone done) {
  std::optional<std::string> not_saved;
  // An index that was loaded from its file is neither written again nor given a custody line. A
  // failed save does not discard the index: it is still shown, with the reason in the status.
  if (keep_ && !done.loaded) {
    if (!done.fingerprint) not_saved = "the evidence could not be fingerprinted";
    else if (auto saved = save_media_index(*done.fingerprint, source_path_, done.index); !saved)
      not_saved = saved.error();
  }
  if (custody_ && !done.loaded)
    custody_->record(generation_, integrity::kActionMediaIndexDone, "",
                     fmt::format("items={} unreadable={}", done.index.items.size(), done.index.unreadable.size()));
  if (not_saved)
    status_ = uicore::LocalText::key(uicore::translatable("Media index built but NOT saved ({e}) - it will be rebuilt next time."),
                                     {{"e", *not_saved}});
  else
    status_ = summarize_media_counts(done.index);
  live_.clear();
  for (auto& item : done.index.items) item.evidence = generation_;
  // Moved last, since saving, the custody line and the summary all read done.index.
  index_ = std::move(done.index);
}

// Sets the status alone; index_ is already empty because start_input() cleared it.
void MediaIndexJob::fail(const std::string& text) {
  status_ = uicore::LocalText::key(uicore::translatable("Media index FAILED: {err}. Nothing was examined - this is not a finding that the archive holds no recordings."),
      {{"err", text}});
}

void MediaIndexJob::cancel() {
  // Raises the flag and leaves job_ set. indexing() stays true, and a new start is ignored, until
  // update() sees the job end.
  if (job_) job_->cancel.cancel();
}

void MediaIndexJob::reset() {
  // Must come before job_ is dropped, as the cancel flag is reached through it.
  cancel();
  job_.reset();
  progress_.reset();
  live_.clear();
  index_.reset();
  status_ = {};
}

uicore::LocalText MediaIndexJob::progress_text() const {
  if (!progress_ || progress_->second == 0) return uicore::LocalText::key(uicore::translatable("walking the archive..."));
  // The total picks the wording, not the number done: 0 of 1 uses "message", 1 of 40 uses
  // "messages".
  return uicore::LocalText::count(progress_->second, uicore::translatable("{done} / {n} message"),
                                  uicore::translatable("{done} / {n} messages"), {{"done", std::to_string(progress_->first)}});
}

uicore::LocalText MediaIndexJob::unreadable_text() const {
  if (!index_ || index_->unreadable.empty()) return {};
  return uicore::LocalText::count(
      index_->unreadable.size(),
      uicore::translatable("{n} location could NOT be read. This gallery may be incomplete - it is not a finding that it held no media."),
      uicore::translatable("{n} locations could NOT be read. This gallery may be incomplete - it is not a finding that they held no media."));
}

}  // namespace halvoren::media
