#pragma once
// The one job slot of Transcribe and Describe: what a job sends, the
// worker bodies (the attachment read and hashed through a source of the
// job's own, a stored result recognised from a copy of the store's keys,
// then the engine), and what the frame makes of an outcome: the custody
// line, the stored entry, the status line and the window's last result.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "lib/platform/job.hpp"
#include "lib/uicore/local_text.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/local_ai/speech/speech_engine.hpp"
#include "src/local_ai/transcripts/transcripts.hpp"
#include "src/local_ai/vision/vision_engine.hpp"

namespace halvoren::local_ai_feature {

// Sent when the attachment is read and not stored yet: the engine starts.
struct MediaStarted {
  std::uint64_t bytes = 0;
  std::string sha256;
};
// The attachment's result is in the store: shown, nothing runs.
struct MediaCached {
  std::string sha256;
};
// Nothing can run (Describe: no converter or no vision engine).
struct MediaUnavailable {
  std::string text;
};
// The one outcome of a run.
struct TranscribeOutcome {
  std::expected<std::string, std::string> result;  // the text, or the error's text
  std::string filename;
  std::string attachment_sha256;
  std::string engine;
  std::string model;
  std::uint32_t node_id = 0;
};
using MediaEvent = std::variant<MediaStarted, MediaCached, MediaUnavailable, TranscribeOutcome>;

struct MediaJobInput {
  bool describe = false;
  std::uint64_t generation = 0;
  std::uint32_t node_id = 0;
  std::uint32_t attach = 0;
  std::string filename;
  evidence::SourceOpener opener;
  std::set<std::string> stored;  // the store's keys when the job started
  std::optional<local_ai::SpeechEngineSetup> speech;  // Transcribe
  evidence::CustodySink* custody = nullptr;
  std::function<void()> wake;
};

// The worker body of both jobs; sends MediaCached, MediaUnavailable, or
// MediaStarted and then one TranscribeOutcome.
void run_media_job(const MediaJobInput& in, const std::function<void(MediaEvent)>& send,
                   const platform::CancelFlag& cancel);

// The result the transcript window shows last.
struct LastResult {
  std::string name;
  bool failed = false;
  std::string text;  // the transcript or description, or the failure's text
  std::string source;  // what made a stored one: engine, model and time (UTC)
};

// What the frame holds of the slot.
struct MediaSlot {
  std::optional<platform::Job<MediaEvent>> job;
  std::string running_name;  // set while a job runs
  bool running_describe = false;
  bool whisper = false;      // the running engine is whisper-cli (the speed note)
  std::optional<LastResult> last;
  bool window_open = false;
  bool focus_window = false;
};

// What the frame does with one event of the slot's job; `custody` records
// (null: none), the status line is returned (none: unchanged).
std::optional<uicore::LocalText> apply_media_event(MediaSlot& slot, local_ai::AnalysisResults& results,
                                                   std::uint64_t generation, evidence::CustodySink* custody,
                                                   MediaEvent event);
// The job's channel closed without an outcome.
void media_worker_vanished(MediaSlot& slot, std::string text = "the transcription worker stopped before returning a result");

// The transcript window's title and heading for an attachment name.
struct TranscriptTitles {
  std::string_view title;
  std::string_view heading;
};
TranscriptTitles transcript_titles(std::string_view filename);
// The text is empty or only white space: the no-speech notice is shown.
bool no_speech(std::string_view text);

}  // namespace halvoren::local_ai_feature
