#pragma once
// Speech-to-text by an external engine. Two back ends sit behind one
// interface, tried in this order when the engine is located:
//
// - whisper-cli with its model file, in HALVOREN_WHISPER_DIR (an absolute
//   folder; an empty or relative value is skipped) or in the per-user
//   Halvoren/whisper folder;
// - Debian's PocketSphinx (`pocketsphinx_continuous` and its en-us model
//   under /usr/share/pocketsphinx), which reads 16 kHz mono WAV only.
//
// The attachment's bytes are always converted to 16 kHz mono 16-bit WAV
// by the media converter when it is present (PocketSphinx cannot read
// anything else, so without the converter only whisper-cli can take a
// directly playable file). The converted audio is staged in a private
// folder of the run, removed on every path. The engine runs as a child of
// its own process group with a deadline (120 s plus three times the clip's
// length) and the job's cancel; it dies with this process.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/job.hpp"

namespace halvoren::local_ai {

enum class SpeechBackEnd : std::uint8_t { Whisper, PocketSphinx };

// The located engine and model, copied into each job that uses it.
struct SpeechEngineSetup {
  SpeechBackEnd back_end = SpeechBackEnd::Whisper;
  std::filesystem::path engine_path;
  // whisper-cli: the model file; PocketSphinx: its en-us model folder.
  std::filesystem::path model_path;
  bool operator==(const SpeechEngineSetup&) const = default;
};

enum class TranscribeErrorKind : std::uint8_t { EngineNotFound, ModelNotFound, UnsupportedFormat, Failed, StagingFailed };
struct TranscribeError {
  TranscribeErrorKind kind = TranscribeErrorKind::Failed;
  std::string text;
  bool operator==(const TranscribeError&) const = default;
};
// The examiner's text of an error (English; the caller translates it).
std::string transcribe_error_message(const TranscribeError& e);

// whisper-cli and its model, in search order.
std::vector<std::filesystem::path> speech_engine_candidates();
std::vector<std::filesystem::path> speech_model_candidates();

// PocketSphinx as Debian installs it.
struct PocketSphinxFiles {
  std::filesystem::path program;  // pocketsphinx_continuous
  std::filesystem::path model_dir;  // holds en-us/, en-us.lm.bin, cmudict-en-us.dict
};
PocketSphinxFiles pocketsphinx_files();
// Whether the PocketSphinx program and every model file it loads exist.
bool pocketsphinx_installed(const PocketSphinxFiles& files = pocketsphinx_files());

// whisper-cli with a model first, then PocketSphinx. Reads environment
// variables and file metadata only. EngineNotFound lists every engine
// candidate (the PocketSphinx program last); ModelNotFound is reported
// when whisper-cli exists without a model and PocketSphinx is absent.
std::expected<SpeechEngineSetup, TranscribeError> locate_speech_engine();
// The same with PocketSphinx looked for at `sphinx`.
std::expected<SpeechEngineSetup, TranscribeError> locate_speech_engine(const PocketSphinxFiles& sphinx);

// The texts a transcript carries of its engine and model: whisper-cli's
// paths as shown, or "pocketsphinx" and "en-us".
std::string engine_text(const SpeechEngineSetup& setup);
std::string model_text(const SpeechEngineSetup& setup);

// The extension sets (leading dots removed, ASCII lower-cased; empty is in
// neither): read directly, or needing the converter.
bool is_playable_audio_extension(std::string_view ext);
bool is_convertible_audio_extension(std::string_view ext);

// The deadline of one engine run over audio of `clip` length.
std::chrono::milliseconds speech_deadline(std::chrono::milliseconds clip);
// The length of 16-bit PCM WAV bytes (zero when they are not such a WAV).
std::chrono::milliseconds wav_duration(std::span<const std::uint8_t> wav);
// A RIFF WAVE file whose data chunk claims more bytes than the file holds
// after it: (claimed, stored); none for any other file.
std::optional<std::pair<std::uint64_t, std::uint64_t>> wav_claims_more_than_stored(std::span<const std::uint8_t> wav);

// One engine run over a staged audio file.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  virtual std::filesystem::path program() const = 0;
  virtual std::vector<std::string> arguments(const std::filesystem::path& audio) const = 0;
  // What the running note says of this engine's speed.
  virtual bool fast_note() const = 0;
  // The engine's display name in its failure texts.
  virtual std::string_view name() const = 0;
  // The transcript of the engine's standard output.
  virtual std::string transcript(std::string_view out) const = 0;
  // Runs the engine; the first three lines of its error output go into
  // "{name} exited {code}: {lines}".
  std::expected<std::string, TranscribeError> run(const std::filesystem::path& audio, const platform::CancelFlag* cancel,
                                                  std::chrono::milliseconds deadline) const;
};
std::unique_ptr<SpeechEngine> make_speech_engine(const SpeechEngineSetup& setup);

// The thread count whisper-cli is given: the machine's, at most 32 (4 when
// it cannot be read).
unsigned speech_thread_count(unsigned hardware);

// The whole run over one attachment's bytes: the format test, the
// conversion, the engine. Blocking; runs on a job.
std::expected<std::string, TranscribeError> transcribe_attachment(const SpeechEngineSetup& setup,
                                                                  std::span<const std::uint8_t> bytes,
                                                                  std::string_view filename,
                                                                  const platform::CancelFlag* cancel = nullptr);

}  // namespace halvoren::local_ai
