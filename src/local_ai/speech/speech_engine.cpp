/*
 * Finds a speech-to-text program with its model on this machine and turns the bytes of an audio
 * attachment into text with it. Locating yields a setup that names the back end, and a factory
 * turns it into an engine supplying the command line and the reading of the output. The shared run
 * method starts the child process, waits for it and maps its end to text or an error. Transcribing
 * checks the format and the header first, converts where ffmpeg is found, stages the audio in a
 * temporary folder and then runs the engine. Failures travel as a kind plus text.
 */
#include "src/local_ai/speech/speech_engine.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/child_process.hpp"
#include "lib/platform/folders.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/text_util.hpp"
#include "src/media/media_convert.hpp"
#include "src/media/media_kinds.hpp"
#include "src/media/wav_header.hpp"

namespace halvoren::local_ai {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWhisperProgram = "whisper-cli";

std::unexpected<TranscribeError> error(TranscribeErrorKind kind, std::string text) {
  return std::unexpected(TranscribeError{kind, std::move(text)});
}

// The error_code overload keeps probing from throwing; a path that cannot be examined counts as
// absent.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// HALVOREN_WHISPER_DIR when it names an absolute folder; an empty or
// relative value would resolve against the current folder and is skipped.
std::optional<fs::path> whisper_dir_from_env() {
  const char* v = std::getenv("HALVOREN_WHISPER_DIR");
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// The same folder the model table uses for its speech row, so a downloaded model is found here
// without further settings.
std::optional<fs::path> user_whisper_dir() {
  auto base = platform::local_appdata_dir();
  if (!base) return std::nullopt;
  return *base / "Halvoren" / "whisper";
}

// Builds the list of searched places for error texts. Paths are made valid UTF-8 first, because a
// file name on disk may hold arbitrary bytes.
std::string joined(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : " or ") + platform::sanitize_utf8(p.string());
  return out;
}

// Strips leading dots and lowers A to Z without consulting the locale, so ".WAV" becomes "wav".
// Other bytes pass unchanged.
std::string normalised_extension(std::string_view ext) {
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  std::string out(ext);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first three lines of an error output joined by " / " (a CR before
// each LF dropped, empty lines counted).
std::string first_three_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The loop also ends when the text does, so a final line break adds no empty line. "a\r\n\nb\nc"
  // gives "a /  / b".
  for (int n = 0; n < 3 && start < text.size(); ++n) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (n > 0) out += " / ";
    out += line;
    start = end + 1;
  }
  return out;
}

class WhisperEngine final : public SpeechEngine {
 public:
  explicit WhisperEngine(SpeechEngineSetup s) : setup_(std::move(s)) {}
  fs::path program() const override { return setup_.engine_path; }
  std::vector<std::string> arguments(const fs::path& audio) const override {
    // whisper-cli takes the model after -m, the audio after -f and the thread count after -t; -nt
    // leaves out the timestamps, so standard output is plain text that only needs trimming.
    return {"-m", setup_.model_path.string(), "-f", audio.string(), "-t",
            std::to_string(speech_thread_count(std::thread::hardware_concurrency())), "-nt"};
  }
  bool fast_note() const override { return true; }
  std::string_view name() const override { return kWhisperProgram; }
  std::string transcript(std::string_view out) const override { return std::string(uicore::trim_unicode(out)); }

 private:
  SpeechEngineSetup setup_;
};

// Here the setup's model path is a folder and not a file: the acoustic model, language model and
// dictionary are looked up inside it by fixed names, the same three that pocketsphinx_installed
// checks.
class PocketSphinxEngine final : public SpeechEngine {
 public:
  explicit PocketSphinxEngine(SpeechEngineSetup s) : setup_(std::move(s)) {}
  fs::path program() const override { return setup_.engine_path; }
  std::vector<std::string> arguments(const fs::path& audio) const override {
    const fs::path& m = setup_.model_path;
    return {"-infile", audio.string(), "-hmm", (m / "en-us").string(), "-lm", (m / "en-us.lm.bin").string(),
            "-dict", (m / "cmudict-en-us.dict").string(), "-logfn", "/dev/null"};
  }
  bool fast_note() const override { return false; }
  std::string_view name() const override { return "pocketsphinx_continuous"; }
  // One recognised utterance a line: the non-empty lines, joined by LF.
  std::string transcript(std::string_view out) const override {
    std::string text;
    std::size_t start = 0;
    // The test is <= so that empty output is handled too: it makes one pass over an empty line and
    // returns an empty text. After the last line start is size + 1, which ends the loop.
    // "hello\n\n world \n" gives "hello" and "world" on two lines.
    while (start <= out.size()) {
      std::size_t end = out.find('\n', start);
      if (end == std::string_view::npos) end = out.size();
      const std::string_view line = uicore::trim_unicode(out.substr(start, end - start));
      if (!line.empty()) text += (text.empty() ? "" : "\n") + std::string(line);
      start = end + 1;
    }
    return text;
  }

 private:
  SpeechEngineSetup setup_;
};

// Reads four bytes, lowest first, so 80 3E 00 00 gives 16000. The caller must make sure that at +
// 4 does not pass the end. The top byte is widened before its shift because 255 << 24 does not fit
// a signed int.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

std::string transcribe_error_message(const TranscribeError& e) {
  switch (e.kind) {
    case TranscribeErrorKind::EngineNotFound:
      return fmt::format(
          "speech-to-text engine not found ({}). No audio was transcribed - this is NOT a finding that the recordings "
          "are silent.",
          e.text);
    case TranscribeErrorKind::ModelNotFound:
      return fmt::format(
          "speech-to-text model not found ({}). The engine is installed but has no model to load, so nothing was "
          "transcribed.",
          e.text);
    case TranscribeErrorKind::UnsupportedFormat:
      // For this kind the text field holds the bare extension. Real audio formats get a message
      // about the missing converter, others one that says the file was not audio at all.
      if (media::is_playable_audio_extension(e.text) || media::is_convertible_audio_extension(e.text))
        return fmt::format("audio format .{} needs a converter this build could not find, so it was NOT transcribed.",
                           e.text);
      return fmt::format(
          ".{} is not an audio format, so there was nothing to transcribe. If it was listed as audio that is a "
          "classification error, not a property of the file.",
          e.text);
    case TranscribeErrorKind::Failed: return fmt::format("speech-to-text failed: {}", e.text);
    case TranscribeErrorKind::StagingFailed: return fmt::format("could not stage audio for transcription: {}", e.text);
  }
  // Reached only when kind holds a value outside the cases above.
  return e.text;
}

// The environment folder comes before the user's own, so the variable overrides an installed copy.
std::vector<fs::path> speech_engine_candidates() {
  std::vector<fs::path> out;
  if (auto d = whisper_dir_from_env()) out.push_back(*d / kWhisperProgram);
  if (auto d = user_whisper_dir()) out.push_back(*d / kWhisperProgram);
  return out;
}

std::vector<fs::path> speech_model_candidates() {
  std::vector<fs::path> out;
  if (auto d = whisper_dir_from_env()) out.push_back(*d / "speech-v1.bin");
  if (auto d = user_whisper_dir()) {
    out.push_back(*d / "speech-v1.bin");
    // The second name is tried in the user folder only. It is the alternative name the model table
    // accepts for its speech row, so a hand-placed file that counts as installed is also found
    // here.
    out.push_back(*d / "ggml-base.bin");
  }
  return out;
}

// The folder is the parent of the parts: the acoustic model is expected one level down, at
// /usr/share/pocketsphinx/model/en-us/en-us.
PocketSphinxFiles pocketsphinx_files() {
  return {"/usr/bin/pocketsphinx_continuous", "/usr/share/pocketsphinx/model/en-us"};
}

// The program alone is not enough. All four parts must be present, because the engine's command
// line names each of them.
bool pocketsphinx_installed(const PocketSphinxFiles& f) {
  std::error_code ec;
  return regular_file(f.program) && fs::is_directory(f.model_dir / "en-us", ec) &&
         regular_file(f.model_dir / "en-us.lm.bin") && regular_file(f.model_dir / "cmudict-en-us.dict");
}

// Whisper with a model is preferred, then a complete PocketSphinx. The first Whisper program found
// settles the matter, and it may be paired with a model from the other candidate folder. The error
// tells a missing model from a missing program, which need different help.
std::expected<SpeechEngineSetup, TranscribeError> locate_speech_engine(const PocketSphinxFiles& sphinx) {
  const auto engines = speech_engine_candidates();
  const bool sphinx_ready = pocketsphinx_installed(sphinx);
  const SpeechEngineSetup sphinx_setup{SpeechBackEnd::PocketSphinx, sphinx.program, sphinx.model_dir};
  for (const auto& e : engines) {
    if (!regular_file(e)) continue;
    const auto models = speech_model_candidates();
    for (const auto& m : models)
      if (regular_file(m)) return SpeechEngineSetup{SpeechBackEnd::Whisper, e, m};
    if (sphinx_ready) return sphinx_setup;
    return error(TranscribeErrorKind::ModelNotFound, joined(models));
  }
  if (sphinx_ready) return sphinx_setup;
  // The message lists PocketSphinx's program after the Whisper places, so the user sees everything
  // that was looked for.
  auto listed = engines;
  listed.push_back(sphinx.program);
  return error(TranscribeErrorKind::EngineNotFound, joined(listed));
}

std::expected<SpeechEngineSetup, TranscribeError> locate_speech_engine() {
  return locate_speech_engine(pocketsphinx_files());
}

std::string engine_text(const SpeechEngineSetup& s) {
  return s.back_end == SpeechBackEnd::PocketSphinx ? "pocketsphinx" : platform::sanitize_utf8(s.engine_path.string());
}

std::string model_text(const SpeechEngineSetup& s) {
  return s.back_end == SpeechBackEnd::PocketSphinx ? "en-us" : platform::sanitize_utf8(s.model_path.string());
}

bool is_playable_audio_extension(std::string_view ext) {
  // The media:: prefix is essential, since the unqualified name would call this function again
  // without end.
  return media::is_playable_audio_extension(normalised_extension(ext));
}

bool is_convertible_audio_extension(std::string_view ext) {
  return media::is_convertible_audio_extension(normalised_extension(ext));
}

// Two minutes of fixed allowance plus three times the length. A 60 s clip gets 300 s; a clip of
// unknown length, passed as zero, still gets 120 s.
std::chrono::milliseconds speech_deadline(std::chrono::milliseconds clip) {
  return std::chrono::milliseconds(120'000) + 3 * clip;
}

// Walks the RIFF chunks until the data chunk and divides its size by the byte rate. Input that is
// not WAV or has no usable rate gives zero, which callers take as no extra time.
std::chrono::milliseconds wav_duration(std::span<const std::uint8_t> w) {
  if (w.size() < 12 || std::memcmp(w.data(), "RIFF", 4) != 0 || std::memcmp(w.data() + 8, "WAVE", 4) != 0) return {};
  std::uint32_t byte_rate = 0;
  std::size_t pos = 12;
  while (pos + 8 <= w.size()) {
    const std::uint32_t len = le32(w, pos + 4);
    // The byte rate lies 8 bytes into the chunk body, after format, channels and sample rate. Both
    // the claimed and the stored length are checked before it is read.
    if (std::memcmp(w.data() + pos, "fmt ", 4) == 0 && len >= 16 && pos + 8 + 16 <= w.size())
      byte_rate = le32(w, pos + 8 + 8);
    if (std::memcmp(w.data() + pos, "data", 4) == 0) {
      // A data chunk before any usable format chunk leaves the rate at zero, and dividing by it
      // must be avoided.
      if (byte_rate == 0) return {};
      // The claimed length is capped at the bytes really present, since headers can overstate it.
      // 64 bits keep the multiplication from overflowing. With 64000 bytes at 32000 a second the
      // result is 2000 ms.
      const std::uint64_t bytes = std::min<std::uint64_t>(len, w.size() - pos - 8);
      return std::chrono::milliseconds(bytes * 1000 / byte_rate);
    }
    // Chunks are padded to an even length and the padding is not counted in len: a length of 5
    // moves on by 8 + 5 + 1 = 14.
    pos += 8 + static_cast<std::size_t>(len) + (len & 1);
  }
  return {};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> wav_claims_more_than_stored(std::span<const std::uint8_t> w) {
  return media::wav_claims_more_than_stored(w);
}

// hardware_concurrency may return 0 when the count is unknown, and 4 is used then. Above 32 the
// count is capped, so 64 gives 32.
unsigned speech_thread_count(unsigned hardware) { return hardware == 0 ? 4 : std::min(hardware, 32u); }

// The shared course of both engines: the derived class supplies program, arguments and output
// reading, and this method handles the process. Empty output after a normal exit is a success with
// an empty text, not an error.
std::expected<std::string, TranscribeError> SpeechEngine::run(const fs::path& audio, const platform::CancelFlag* cancel,
                                                              std::chrono::milliseconds deadline) const {
  auto child = platform::ChildProcess::start(program(), arguments(audio), true);
  if (!child) return error(TranscribeErrorKind::Failed, fmt::format("could not start {}: {}", name(), child.error().text));
  const auto r = child->wait(cancel, std::chrono::steady_clock::now() + deadline);
  // Cancel and timeout are looked at before the exit status, so a stopped run is reported by its
  // cause and not as a failed program.
  if (r.end == platform::ChildProcess::End::Cancelled) return error(TranscribeErrorKind::Failed, "cancelled");
  if (r.end == platform::ChildProcess::End::TimedOut)
    return error(TranscribeErrorKind::Failed,
                 fmt::format("{} timed out after {} s", name(),
                             std::chrono::duration_cast<std::chrono::seconds>(deadline).count()));
  // A child ended by a signal shows the negated number, so signal 9 reads "exited -9" and cannot
  // be confused with an exit code.
  if (r.signalled || r.exit_code != 0)
    return error(TranscribeErrorKind::Failed,
                 fmt::format("{} exited {}: {}", name(), r.signalled ? -r.signal : r.exit_code,
                             first_three_lines(platform::sanitize_utf8(r.stderr_text))));
  return transcript(platform::sanitize_utf8(r.stdout_text));
}

std::unique_ptr<SpeechEngine> make_speech_engine(const SpeechEngineSetup& setup) {
  if (setup.back_end == SpeechBackEnd::PocketSphinx) return std::make_unique<PocketSphinxEngine>(setup);
  return std::make_unique<WhisperEngine>(setup);
}

// The cheap refusals come first, before any folder is created or program started. The setup must
// come from a successful locate, as the paths in it are used without another check.
std::expected<std::string, TranscribeError> transcribe_attachment(const SpeechEngineSetup& setup,
                                                                  std::span<const std::uint8_t> bytes,
                                                                  std::string_view filename,
                                                                  const platform::CancelFlag* cancel) {
  const std::string ext = media::lower_extension(filename);
  const bool playable = media::is_playable_audio_extension(ext);
  if (!playable && !media::is_convertible_audio_extension(ext)) return error(TranscribeErrorKind::UnsupportedFormat, ext);
  // A header that claims audio the file does not hold is said, never
  // transcribed into an empty result that reads as silence.
  if (const auto lie = wav_claims_more_than_stored(bytes))
    return error(TranscribeErrorKind::Failed,
                 fmt::format("the WAV header claims {} bytes of audio but only {} are stored: the recording is cut "
                             "short or its header is wrong, so it was NOT transcribed",
                             lie->first, lie->second));
  // The staged audio lives in a private folder of this run, removed with
  // everything in it on every path.
  auto dir = platform::make_private_temp_dir("halvoren-pst-transcribe");
  if (!dir) return error(TranscribeErrorKind::StagingFailed, dir.error());
  // Declared as soon as the folder exists, so each return below removes it. The error_code
  // overload keeps the destructor from throwing.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove{*dir};
  // Owns the converted bytes that the audio span points to, so it has to live until the staged
  // file is written.
  std::vector<std::uint8_t> converted;
  std::span<const std::uint8_t> audio = bytes;
  std::string staged_ext = ext;
  std::chrono::milliseconds clip{};
  auto ffmpeg = media::locate_ffmpeg();
  // With ffmpeg present even a playable file is converted, which gives both engines the same kind
  // of input and a header from which the length can be read.
  if (ffmpeg) {
    media::FfmpegLimits limits;
    limits.cancel = cancel;
    auto wav = media::convert_audio_for_speech(*ffmpeg, bytes, filename, limits);
    if (!wav) return error(TranscribeErrorKind::Failed, media::convert_error_message(wav.error()));
    // Moved into the outer vector before the span is set, because wav itself ends with this block.
    converted = std::move(*wav);
    audio = converted;
    staged_ext = "wav";
    clip = wav_duration(converted);
  } else if (!playable || setup.back_end == SpeechBackEnd::PocketSphinx) {
    // PocketSphinx reads 16 kHz mono WAV only: every format needs the converter.
    return error(TranscribeErrorKind::Failed, media::convert_error_message(ffmpeg.error()));
  } else {
    // Unconverted: the length is not known; the deadline allows for the
    // lowest common rate (16 kB a second).
    clip = std::chrono::milliseconds(bytes.size() / 16);
  }
  // The name is built from the digest of the staged bytes and the extension, so nothing else of
  // the attachment's own name reaches the path or the engine's command line.
  const fs::path staged = *dir / (integrity::sha256_hex(audio).substr(0, 32) + "." + staged_ext);
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size()));
    // Closed before the test because buffered bytes may fail only when flushed, for instance on a
    // full disk. The engine must also find the complete file when it opens it.
    out.close();
    if (!out) return error(TranscribeErrorKind::StagingFailed, "cannot write " + platform::sanitize_utf8(staged.string()));
  }
  // The run is over and its text built before the local objects are destroyed, so the folder is
  // removed only after the engine has finished reading.
  return make_speech_engine(setup)->run(staged, cancel, speech_deadline(clip));
}

}  // namespace halvoren::local_ai
