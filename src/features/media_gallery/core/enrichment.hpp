#pragma once
// "Analyse all media": the local analysis of every media item of the open
// evidence that has no stored result yet. GUI-free.
//
// - What is pending (`pending_enrichment`) and the control row's counts.
// - The plan of a start (`plan_enrichment`): the refusals in order (no
//   index, no transcript store, nothing pending, no vision engine for the
//   pictures and videos, no engine at all) and the queue.
// - The worker (`enrich_media`): one item after another through a source of
//   the job's own, each re-read by its identity (row id, attachment
//   position) and checked against its indexed SHA-256, recordings
//   transcribed by the speech engine, pictures and videos described by one
//   vision engine started at the first of them and kept for the run. The
//   stop flag is read before each item (the item in progress finishes and
//   is reported); the job's cancel (evidence closed, exit) also ends the
//   engine child that runs.
// - The run as the frame holds it (`EnrichmentRun`): the start (custody
//   ENRICH_BEGIN "pending={n}"), the drain of its channel (every waiting
//   event taken, then handled in order: progress, results stored in the
//   transcript store and saved, failure lines, the end texts and custody
//   ENRICH_DONE "analysed={a} failed={f}").
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "lib/platform/job.hpp"
#include "lib/uicore/local_text.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/local_ai/speech/speech_engine.hpp"
#include "src/local_ai/transcripts/transcripts.hpp"
#include "src/local_ai/vision/vision_engine.hpp"
#include "src/media/media_index.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::media_gallery {

inline constexpr std::string_view kEnrichJobFeature = "media_gallery";
inline constexpr std::string_view kEnrichJobName = uicore::translatable("Analysing all media");

// The worker's reason texts (English, embedded unchanged in the lines).
inline constexpr std::string_view kRereadFailed = "the attachment could not be re-read";
inline constexpr std::string_view kDiffersFromIndex = "the attachment differs from the indexed one; not analysed";
inline constexpr std::string_view kNoSpeechRuntime = "no speech-to-text runtime is installed";
inline constexpr std::string_view kNoVisionRuntime = "no vision runtime or media converter is installed";
inline constexpr std::string_view kWorkerVanished = "the enrichment worker stopped unexpectedly";

// ---- what is pending ----

// The items, in order, that have a SHA-256 not in `analysed`; items without
// a SHA-256 are never pending.
std::vector<media::MediaItem> pending_enrichment(const std::vector<media::MediaItem>& items,
                                                 const std::set<std::string>& analysed);
// The recordings (Audio, AudioTranscode) of the list, in order.
std::vector<media::MediaItem> keep_audio_items(std::vector<media::MediaItem> items);

// The control row's counts over the listed items: `analysed_now` those
// whose SHA-256 has a stored result, `pending` the others (items without a
// SHA-256 included).
struct AnalysisCounts {
  std::uint64_t total = 0, analysed_now = 0, pending = 0;
  bool operator==(const AnalysisCounts&) const = default;
};
AnalysisCounts analysis_counts(const std::vector<media::MediaItem>& items, const std::set<std::string>& analysed);

// ---- the start ----

// The converter and engines found (each may be absent).
struct EnrichmentEngines {
  std::optional<local_ai::SpeechEngineSetup> speech;
  std::optional<local_ai::VisionEngineSetup> vision;
  std::optional<std::filesystem::path> ffmpeg;
  std::string ffmpeg_error;  // why the converter was not found
};
EnrichmentEngines locate_enrichment_engines();

struct EnrichmentPlan {
  std::vector<media::MediaItem> queue;      // empty: nothing starts
  std::optional<uicore::LocalText> status;  // the start's outcome line (none: no message)
  uicore::LocalText notice;                 // a note kept beside it (vision model, converter)
  bool offer_setup = false;                 // the Local AI models window is to be shown
};

// The checks of a start, in order. `index` is the loaded media index (none:
// not loaded); `no_store` the reason there is no transcript store (none:
// there is one, and `analysed` holds its keys).
EnrichmentPlan plan_enrichment(const std::vector<media::MediaItem>* index, const std::set<std::string>& analysed,
                               const std::optional<std::string>& no_store, const EnrichmentEngines& engines);

// ---- the worker ----

struct MediaAnalysisJob {
  std::vector<media::MediaItem> items;  // the queue, in index order
  EnrichmentEngines engines;
  evidence::SourceOpener opener;
  std::uint64_t evidence = 0;               // the opener's evidence generation
  std::shared_ptr<std::atomic<bool>> stop;  // the run's stop flag
  std::function<void()> wake;               // asks the frame to run
};

struct AnalysisProgress {
  std::string filename;  // the item about to be analysed
  std::uint64_t done = 0, total = 0;
};
struct AnalysisItemDone {
  std::expected<std::string, std::string> result;  // the text, or the reason
  std::string engine, model;                       // empty when no engine ran
  media::MediaItem item;
};
struct AnalysisStopped {
  std::uint64_t done = 0, total = 0;
};
struct AnalysisFinished {
  std::uint64_t total = 0;
};
struct AnalysisRunFailed {
  std::string text;
};
using AnalysisEvent = std::variant<AnalysisProgress, AnalysisItemDone, AnalysisStopped, AnalysisFinished, AnalysisRunFailed>;

// The thread body: returns when the run ends. A cancelled job sends nothing
// more once its cancel is seen.
void enrich_media(const MediaAnalysisJob& job, const std::function<void(AnalysisEvent)>& send,
                  const platform::CancelFlag& cancel);

// ---- the run as the frame holds it ----

struct EnrichmentRun {
  std::optional<platform::Job<AnalysisEvent>> job;
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint64_t generation = 0;
  std::uint64_t done = 0, total = 0;  // progress of the run
  std::string current;                // the item being analysed
  std::uint64_t analysed = 0;         // successful results received (kept across runs of one evidence)
  std::vector<std::string> failures;  // "{name}: {reason}" lines (kept across runs of one evidence)
  uicore::LocalText status;           // the last message
  uicore::LocalText notice;           // the note of the last start
  bool running() const { return job.has_value(); }
};

// Where a run starts and records.
struct RunPlace {
  shell::JobPlace place;
  evidence::SourceOpener opener;
  std::string evidence_target;  // the custody target: the evidence path as text
  evidence::CustodySink* custody = nullptr;
  std::function<void()> wake;
};

// Starts the plan's queue as one job (nothing while a run is active or the
// queue is empty); the plan's texts become the run's. Returns whether a job
// started.
bool begin_enrichment(EnrichmentRun& run, EnrichmentPlan plan, const EnrichmentEngines& engines, RunPlace where);

// Sets the running run's stop flag: it ends before its next item.
void request_stop(EnrichmentRun& run);

// What handling a result needs: the store of the evidence (none: results
// are counted but not kept), how it is saved, and the index item to mark.
struct ResultSink {
  checkpoints::TranscriptStore* store = nullptr;
  std::function<std::expected<void, std::string>(const checkpoints::TranscriptStore&)> save;  // empty: the store's file
  std::function<void(const std::string& sha256)> mark_analysed;
  evidence::CustodySink* custody = nullptr;
};

// One event of the run's channel.
void handle_analysis_event(EnrichmentRun& run, AnalysisEvent event, const ResultSink& sink);
// Takes every waiting event of the run's channel, then handles them in
// order; a run that ends without its last event (the board's JobFailed, or
// a channel closed early) fails with the worker-vanished text. Returns
// whether anything changed.
bool drain_enrichment(EnrichmentRun& run, const ResultSink& sink);

// The progress line: "Analysing {name} ({n} of {total})".
uicore::LocalText enrichment_progress_text(const EnrichmentRun& run);
// The control row's label of the counts.
uicore::LocalText analysis_counts_text(const AnalysisCounts& c);

}  // namespace halvoren::media_gallery
