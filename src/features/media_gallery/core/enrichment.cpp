/*
 * Turns a list of indexed media attachments into stored transcripts and descriptions.
 * plan_enrichment picks the queue or explains why there is none, and begin_enrichment hands that
 * queue to a job whose worker runs enrich_media. The worker never touches EnrichmentRun: it sends
 * events, and drain_enrichment takes them off the channel and applies them through
 * handle_analysis_event, which also saves results. Besides the channel, the two sides share the
 * stop flag, which ends a run between items with an event, and the job's cancel flag, which ends
 * it silently. drain_enrichment has to be called repeatedly while a job exists, or nothing is
 * stored and the run never ends.
 */
#include "src/features/media_gallery/core/enrichment.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/local_ai/vision/describe.hpp"
#include "src/media/media_convert.hpp"
#include "src/media/media_preview.hpp"

namespace halvoren::media_gallery {

using uicore::LocalText;
using uicore::translatable;

namespace {

bool is_picture_or_video(media::MediaKind k) { return k == media::MediaKind::Image || k == media::MediaKind::Video; }

}  // namespace

// Items without a digest are left out, because results are stored and looked up by digest.
// Duplicates are not merged: two pending attachments with the same digest both enter the queue.
std::vector<media::MediaItem> pending_enrichment(const std::vector<media::MediaItem>& items,
                                                 const std::set<std::string>& analysed) {
  std::vector<media::MediaItem> out;
  for (const auto& it : items)
    if (it.sha256 && !analysed.contains(*it.sha256)) out.push_back(it);
  return out;
}

std::vector<media::MediaItem> keep_audio_items(std::vector<media::MediaItem> items) {
  std::erase_if(items, [](const media::MediaItem& it) { return !media::is_audio_kind(it.kind); });
  return items;
}

// Counts attachments, not distinct digests: if three of ten items share one analysed digest,
// analysed_now is 3 and pending is 7.
AnalysisCounts analysis_counts(const std::vector<media::MediaItem>& items, const std::set<std::string>& analysed) {
  AnalysisCounts c;
  c.total = items.size();
  for (const auto& it : items)
    if (it.sha256 && analysed.contains(*it.sha256)) ++c.analysed_now;
  c.pending = c.total - c.analysed_now;
  return c;
}

// An engine that is not found simply stays unset, and plan_enrichment decides what that means for
// the run. Only the converter keeps its error text, which the plan's notice quotes.
EnrichmentEngines locate_enrichment_engines() {
  EnrichmentEngines e;
  if (auto s = local_ai::locate_speech_engine()) e.speech = *s;
  if (auto v = local_ai::locate_vision_engine()) e.vision = *v;
  if (auto f = media::locate_ffmpeg())
    e.ffmpeg = *f;
  else
    e.ffmpeg_error = media::convert_error_message(f.error());
  return e;
}

// Checks run from the most basic obstacle to the least. An empty queue in the returned plan means
// "do not start", and status then says why; notice carries a remark shown beside a run that does
// start. A missing speech engine alone does not shorten the queue: with vision present, audio
// items stay in it and fail one by one in the worker.
EnrichmentPlan plan_enrichment(const std::vector<media::MediaItem>* index, const std::set<std::string>& analysed,
                               const std::optional<std::string>& no_store, const EnrichmentEngines& engines) {
  EnrichmentPlan plan;
  if (!index) {
    plan.status = LocalText::key(translatable("Run the media index first so there is something to enrich."));
    return plan;
  }
  // Results that cannot be kept are not made.
  if (no_store) {
    plan.status = LocalText::key(translatable("There is no transcript store for this evidence ({reason}), so results "
                                              "could not be kept. Nothing was analysed."),
                                 {{"reason", *no_store}});
    return plan;
  }
  std::vector<media::MediaItem> queue = pending_enrichment(*index, analysed);
  if (queue.empty()) {
    plan.status = LocalText::key(translatable("Every media attachment in this archive has already been analysed."));
    return plan;
  }
  // A missing converter does not stop the start: pictures and videos then
  // fail one by one in the worker.
  if (!engines.ffmpeg)
    plan.notice = LocalText::key(translatable("Media converter unavailable: {e}"), {{"e", engines.ffmpeg_error}});
  // Without the vision engine the queue shrinks to audio. With 3 pictures and 2 recordings queued,
  // need is 3, offer_setup is set, 2 items remain and the note names both numbers.
  if (!engines.vision) {
    std::size_t need = 0;
    for (const auto& it : queue) need += is_picture_or_video(it.kind);
    if (need > 0) {
      plan.offer_setup = true;
      queue = keep_audio_items(std::move(queue));
      // Built after the queue was filtered, since its second half depends on how many audio items
      // are left.
      const LocalText note =
          LocalText::count(need, translatable("{n} image or video attachment needs the vision model, which is not installed."),
                           translatable("{n} image or video attachments need the vision model, which is not installed."))
              .then(" ", queue.empty()
                             ? LocalText::key(translatable("Nothing was analysed - that is NOT a finding about what they contain."))
                             : LocalText::count(queue.size(), translatable("Transcribing {n} audio attachment now."),
                                                translatable("Transcribing {n} audio attachments now.")));
      // With no audio left the note becomes the status, because there will be no run for a notice
      // to accompany.
      if (queue.empty()) {
        plan.status = note;
        return plan;
      }
      // Replaces a converter notice set above; only audio is left in the queue at this point.
      plan.notice = note;
    }
  }
  // Reached with audio still queued but no engine to transcribe it. The notice is cleared because
  // it may have just promised that the audio is being transcribed; offer_setup keeps its value.
  if (!engines.vision && !engines.speech) {
    plan.queue.clear();
    plan.notice = {};
    plan.status = LocalText::key(translatable("Neither the speech-to-text nor the vision runtime is installed, so "
                                              "NOTHING was analysed. That is not a finding about the media."));
    return plan;
  }
  plan.status = LocalText::count(
      queue.size(), translatable("Enriching {n} media attachment. This runs in the background and can be stopped and resumed."),
      translatable("Enriching {n} media attachments. This runs in the background and can be stopped and resumed."));
  plan.queue = std::move(queue);
  return plan;
}

// Runs on the job's worker and reports only through send. Except after a cancel, the last event is
// one of AnalysisRunFailed, AnalysisStopped or AnalysisFinished; drain_enrichment relies on this
// to tell a normal end from a lost worker.
void enrich_media(const MediaAnalysisJob& job, const std::function<void(AnalysisEvent)>& send,
                  const platform::CancelFlag& cancel) {
  const std::uint64_t total = job.items.size();
  // Called after each send, so the event is already in the channel when the receiving side wakes
  // up to drain it.
  auto wake = [&] {
    if (job.wake) job.wake();
  };
  media::SourceCache cache{job.opener, nullptr, std::nullopt, job.evidence};
  {
    // The archive is opened before the loop so that a failure ends the run with one message
    // instead of one failure per attachment.
    if (!job.opener) {
      send(AnalysisRunFailed{"re-open archive: no evidence is open"});
      wake();
      return;
    }
    auto opened = job.opener();
    if (!opened) {
      send(AnalysisRunFailed{"re-open archive: " + evidence::evidence_error_text(opened.error())});
      wake();
      return;
    }
    cache.source = std::move(*opened);
  }
  // Started at the first picture or video, kept for the run, ended when
  // this returns (its handle ends the process group). A request to it does
  // not look at the cancel flag, so a watcher ends the engine's group once
  // the job is cancelled: the request fails at once and the run ends.
  std::unique_ptr<local_ai::VisionEngine> vision;
  // Zero means no engine has started yet. Declared, like vision, before the watcher: locals are
  // destroyed in reverse order, so the watcher is stopped and joined before the engine handle and
  // this value go away.
  std::atomic<pid_t> vision_group{0};
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (cancel.cancelled()) {
        // A negative pid makes kill signal the whole process group. The check for g > 0 matters,
        // since kill with 0 would hit this program's own group.
        if (const pid_t g = vision_group.load(); g > 0) ::kill(-g, SIGKILL);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto& eng = job.engines;
  std::uint64_t started = 0;
  for (const media::MediaItem& item : job.items) {
    // Cancel is tested before stop, so a run that is both cancelled and stopped ends without an
    // event.
    if (cancel.cancelled()) return;
    // Looked at only between items, so the item in progress is always completed and reported. A
    // stop asked for during the third of ten items gives AnalysisStopped{3, 10}.
    if (job.stop && job.stop->load()) {
      send(AnalysisStopped{started, total});
      wake();
      return;
    }
    // Sent before started is raised, so it carries the number of items already dealt with: 2 while
    // the third is in work.
    send(AnalysisProgress{item.filename, started, total});
    wake();
    ++started;
    AnalysisItemDone done;
    done.item = item;
    // Placeholder only; every branch below that reaches the send replaces it with a text or a
    // worded error.
    done.result = std::unexpected(std::string());
    auto bytes = media::load_media_bytes(item, cache);
    if (!bytes) {
      done.result = std::unexpected(fmt::format("{} ({})", kRereadFailed, bytes.error()));
    } else if (!item.sha256 || integrity::sha256_hex(*bytes) != *item.sha256) {
      // Never a result stored under another attachment's digest.
      done.result = std::unexpected(std::string(kDiffersFromIndex));
    } else if (media::is_audio_kind(item.kind)) {
      if (!eng.speech) {
        done.result = std::unexpected(std::string(kNoSpeechRuntime));
      } else {
        done.engine = local_ai::engine_text(*eng.speech);
        done.model = local_ai::model_text(*eng.speech);
        auto text = local_ai::transcribe_attachment(*eng.speech, *bytes, item.filename, &cancel);
        if (text)
          done.result = std::move(*text);
        else
          done.result = std::unexpected(local_ai::transcribe_error_message(text.error()));
      }
    } else if (!eng.vision || !eng.ffmpeg) {
      done.result = std::unexpected(std::string(kNoVisionRuntime));
    } else {
      // A path need not be valid UTF-8, so it is sanitized before it goes into the stored entry as
      // text.
      done.engine = platform::sanitize_utf8(eng.vision->engine.string());
      done.model = platform::sanitize_utf8(eng.vision->model.string());
      // Later pictures and videos reuse this engine, so the start-up cost is paid once per run,
      // and not at all for a queue of audio only.
      if (!vision) {
        auto startup = local_ai::start_vision_engine(*eng.vision, &cancel);
        // Comes before the error check, because a start cut short by the cancel must not be
        // reported as an engine failure.
        if (cancel.cancelled()) return;
        if (!startup) {
          // Ends the whole run, unlike a failed description, which fails one item. Results sent
          // for earlier items still stand.
          send(AnalysisRunFailed{"vision engine would not start: " + local_ai::vision_error_message(startup.error())});
          wake();
          return;
        }
        vision = std::move(*startup);
        // From here on the watcher can end the engine.
        vision_group.store(vision->process_group());
      }
      if (item.kind == media::MediaKind::Video) {
        auto frames =
            local_ai::describe_video_frames(*vision, *eng.ffmpeg, *bytes, item.filename, local_ai::kVideoFrames, &cancel);
        if (frames)
          done.result = local_ai::video_description_text(*frames);
        else
          done.result = std::unexpected(local_ai::vision_error_message(frames.error()));
      } else {
        auto picture = local_ai::describe_image(*vision, *eng.ffmpeg, *bytes, item.filename, &cancel);
        if (picture)
          done.result = local_ai::join_vision_texts(*picture);
        else
          done.result = std::unexpected(local_ai::vision_error_message(picture.error()));
      }
    }
    // Cut short by the job's cancel: nothing of it is reported.
    if (cancel.cancelled()) return;
    send(std::move(done));
    wake();
  }
  send(AnalysisFinished{total});
  wake();
}

// Returns true only when a job was started. While a run is active nothing is changed; with an
// empty queue the plan's notice and status are still shown, but no job starts and no custody
// record is written.
bool begin_enrichment(EnrichmentRun& run, EnrichmentPlan plan, const EnrichmentEngines& engines, RunPlace where) {
  if (run.running()) return false;
  run.notice = plan.notice;
  if (plan.status) run.status = *plan.status;
  if (plan.queue.empty()) return false;
  // A fresh flag for each run, so an earlier stop request cannot end the new one. The worker holds
  // its own reference, so the flag outlives end_run's reset.
  run.stop = std::make_shared<std::atomic<bool>>(false);
  run.generation = where.place.generation;
  run.done = 0;
  run.total = plan.queue.size();
  run.current.clear();
  // Recorded before the queue is moved into the job below, which would leave its size unreliable.
  if (where.custody)
    where.custody->record(where.place.generation, integrity::kActionEnrichBegin, where.evidence_target,
                          fmt::format("pending={}", plan.queue.size()));
  MediaAnalysisJob job;
  job.items = std::move(plan.queue);
  job.engines = engines;
  job.opener = std::move(where.opener);
  job.evidence = where.place.generation;
  job.stop = run.stop;
  job.wake = std::move(where.wake);
  // The board's list shows "{done}/{total}" and the fraction done.
  run.job = where.place.start<AnalysisEvent>(kEnrichJobName, [job = std::move(job)](auto& tx, const platform::CancelFlag& cancel,
                                                                                    const shell::JobProgress& progress) {
    enrich_media(job, [&](AnalysisEvent e) {
      // The count is read before the move, as p points into e.
      if (const auto* p = std::get_if<AnalysisProgress>(&e)) progress.set_count(p->done, p->total);
      tx.send(std::move(e));
    }, cancel);
  });
  return true;
}

// Only raises the flag; the run stays active until the worker's closing event has been drained.
void request_stop(EnrichmentRun& run) {
  if (run.running() && run.stop) run.stop->store(true);
}

namespace {

// Dropping the job is what marks the run as over: drain_enrichment returns early without it. The
// counters, failures and status are kept for display.
void end_run(EnrichmentRun& run) {
  run.job.reset();
  run.stop.reset();
  run.current.clear();
}

}  // namespace

void handle_analysis_event(EnrichmentRun& run, AnalysisEvent event, const ResultSink& sink) {
  if (auto* p = std::get_if<AnalysisProgress>(&event)) {
    run.done = p->done;
    run.total = p->total;
    run.current = std::move(p->filename);
    return;
  }
  if (auto* d = std::get_if<AnalysisItemDone>(&event)) {
    // A failed item is neither stored nor passed to mark_analysed; it only adds a line to
    // failures.
    if (!d->result) {
      run.failures.push_back(d->item.filename + ": " + d->result.error());
      return;
    }
    if (d->item.sha256 && sink.store) {
      local_ai::TranscriptEntry entry{static_cast<std::uint32_t>(d->item.node_id), d->item.filename, *d->item.sha256,
                                      std::move(*d->result), d->engine, d->model, checkpoints::now_unix_ms()};
      local_ai::insert_transcript(*sink.store, std::move(entry));
      // Saved after every item rather than at the end, so a later stop or failure does not lose
      // finished work. sink.save, when given, takes the place of the default save.
      auto saved = sink.save ? sink.save(*sink.store) : local_ai::save_transcript_store(*sink.store);
      if (!saved)
        run.failures.push_back(LocalText::key(translatable("{p0}: analysed but NOT saved ({e}) - it will be re-run next time"),
                                              {{"p0", d->item.filename}, {"e", saved.error()}})
                                   .text());
    }
    ++run.analysed;
    if (d->item.sha256 && sink.mark_analysed) sink.mark_analysed(*d->item.sha256);
    return;
  }
  if (auto* s = std::get_if<AnalysisStopped>(&event)) {
    end_run(run);
    run.done = s->done;
    run.total = s->total;
    run.status = LocalText::key(translatable("Enrichment STOPPED at {done} of {total}. Everything already analysed is "
                                             "saved - starting again resumes from here."),
                                {{"done", std::to_string(s->done)}, {"total", std::to_string(s->total)}});
    return;
  }
  if (auto* f = std::get_if<AnalysisFinished>(&event)) {
    const std::uint64_t generation = run.generation;
    end_run(run);
    run.done = run.total = f->total;
    // Takes its numbers from the run's own counters, which are complete here because events are
    // handled in the order they were sent.
    if (sink.custody)
      sink.custody->record(generation, integrity::kActionEnrichDone, "",
                           fmt::format("analysed={} failed={}", run.analysed, run.failures.size()));
    auto finished = [](std::uint64_t n) {
      return LocalText::count(n, translatable("Enrichment finished: {n} media attachment analysed."),
                              translatable("Enrichment finished: {n} media attachments analysed."));
    };
    // Without failures the full total is reported; with 5 items and 1 failure the text says 4
    // analysed, then 1 that could not be.
    run.status = run.failures.empty()
                     ? finished(f->total)
                     : finished(run.analysed).then(
                           " ", LocalText::count(run.failures.size(),
                                                 translatable("{n} could NOT be analysed and is listed in the MEDIA panel. "
                                                              "That is not an empty result."),
                                                 translatable("{n} could NOT be analysed and are listed in the MEDIA panel. "
                                                              "Those are not empty results.")));
    return;
  }
  // The last alternative left. A new kind of event needs its own branch above, or std::get throws
  // here.
  auto& failed = std::get<AnalysisRunFailed>(event);
  end_run(run);
  run.status = LocalText::key(translatable("Enrichment FAILED: {err}. Anything already analysed is saved."),
                              {{"err", failed.text}});
}

// Empties the channel without waiting, then applies the batch. Returns whether anything changed,
// so the caller knows if there is something new to show.
bool drain_enrichment(EnrichmentRun& run, const ResultSink& sink) {
  if (!run.job) return false;
  std::vector<AnalysisEvent> events;
  bool vanished = false;
  for (;;) {
    auto r = run.job->events.try_recv();
    if (r.has_value()) {
      if (std::holds_alternative<platform::JobFailed>(*r.value)) {
        vanished = true;
        break;
      }
      events.push_back(std::get<AnalysisEvent>(std::move(*r.value)));
      continue;
    }
    // Closed: the worker returned. Without a last event (and not
    // cancelled with its evidence) it stopped unexpectedly.
    if (r.closed()) vanished = true;
    break;
  }
  // Read before the events are handled, because a closing event among them resets run.job.
  const bool cancelled = run.job->cancel.cancelled();
  const bool changed = !events.empty() || vanished;
  for (auto& e : events) handle_analysis_event(run, std::move(e), sink);
  // A normal end closes the channel too, so vanished can be true after AnalysisFinished. By then
  // that event has reset run.job, and the second test keeps a finished run from being reported as
  // failed.
  if (vanished && run.job) {
    if (cancelled)
      end_run(run);
    else
      handle_analysis_event(run, AnalysisRunFailed{std::string(kWorkerVanished)}, sink);
  }
  return changed;
}

// done counts the items before the current one, so with a name the text adds one: done 2 of 10
// reads "(3 of 10)". Without a current name the plain count is shown.
LocalText enrichment_progress_text(const EnrichmentRun& run) {
  if (run.current.empty())
    return LocalText::key(translatable("Analysing {done} of {total}"),
                          {{"done", std::to_string(run.done)}, {"total", std::to_string(run.total)}});
  return LocalText::key(translatable("Analysing {name} ({n} of {total})"),
                        {{"name", run.current}, {"n", std::to_string(run.done + 1)}, {"total", std::to_string(run.total)}});
}

LocalText analysis_counts_text(const AnalysisCounts& c) {
  return LocalText::count(c.total,
                          translatable("{n} file · {analysed_now} analysed · {pending} awaiting analysis. Analysis "
                                       "stays on this computer; completed work is saved."),
                          translatable("{n} files · {analysed_now} analysed · {pending} awaiting analysis. Analysis "
                                       "stays on this computer; completed work is saved."),
                          {{"analysed_now", std::to_string(c.analysed_now)}, {"pending", std::to_string(c.pending)}});
}

}  // namespace halvoren::media_gallery
