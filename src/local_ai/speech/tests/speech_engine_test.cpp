// Speech-to-text: where the engine and its model are looked for, the
// error texts, the extension sets, a stand-in engine's run (its output,
// exit codes, error lines, the staged audio gone after every run, cancel
// ending it and what it started), and PocketSphinx on spoken and silent
// WAV made by espeak-ng and ffmpeg.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "lib/testing/process_tree.hpp"
#include "lib/testing/testing.hpp"
#include "src/local_ai/speech/speech_engine.hpp"

namespace halvoren::local_ai {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// The single byte is enough because the location tests only ask whether a file is there. The file
// gets no execute permission, and the tests below still expect it to be found as an engine.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// The stream is a temporary, so the file is flushed and closed at the end of its statement, before
// it can be executed; a script still open for writing cannot be run. Opening truncates, so a test
// may call this again on the same path to swap the body.
void script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

// A file that cannot be opened reads as an empty string, so a missing file shows up in the
// caller's comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Paths that do not exist, passed in so that a PocketSphinx installed on the machine cannot change
// what the location test finds.
const PocketSphinxFiles kNoSphinx{"/nonexistent/pocketsphinx_continuous", "/nonexistent/model"};

TEST(SpeechEngineLocation, CandidatesInOrderAndWhatIsFound) {
  TempDir dir;
  const fs::path local = dir.path() / "local", env_dir = dir.path() / "env";
  const fs::path user = local / "Halvoren" / "whisper";
  // An absent value leaves the variable unset, which is a different case from one set to an empty
  // string.
  struct Case {
    const char* what;
    std::optional<std::string> whisper_dir, local_dir;
    std::vector<fs::path> engines, models;
  };
  // The variable's folder offers only speech-v1.bin, while the per-user folder offers
  // ggml-base.bin after it, so the first row has two engines but three models. The empty and
  // relative rows must give the same lists as the unset one.
  const std::vector<Case> cases = {
      {"both set", env_dir.string(), local.string(), {env_dir / "whisper-cli", user / "whisper-cli"},
       {env_dir / "speech-v1.bin", user / "speech-v1.bin", user / "ggml-base.bin"}},
      {"only the per-user folder", std::nullopt, local.string(), {user / "whisper-cli"},
       {user / "speech-v1.bin", user / "ggml-base.bin"}},
      {"empty folder variable skipped", "", local.string(), {user / "whisper-cli"},
       {user / "speech-v1.bin", user / "ggml-base.bin"}},
      {"relative folder variable skipped", "whisper", local.string(), {user / "whisper-cli"},
       {user / "speech-v1.bin", user / "ggml-base.bin"}},
  };
  // Unset for the whole test so that a value from the session running it cannot take part in the
  // lookup.
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  for (const Case& c : cases) {
    ScopedEnv w("HALVOREN_WHISPER_DIR", c.whisper_dir);
    ScopedEnv l("LOCALAPPDATA", c.local_dir);
    EXPECT_EQ(speech_engine_candidates(), c.engines) << c.what;
    EXPECT_EQ(speech_model_candidates(), c.models) << c.what;
  }

  // The overrides in the loop end with each pass, so both variables are set again here. From this
  // point the steps build on one folder tree, and each relies on the files that earlier steps
  // created or removed.
  ScopedEnv w("HALVOREN_WHISPER_DIR", env_dir.string());
  ScopedEnv l("LOCALAPPDATA", local.string());
  // Nothing anywhere: every engine candidate, PocketSphinx's program last.
  auto none = locate_speech_engine(kNoSphinx);
  // An ASSERT, because reading error() from a result that holds a value is undefined.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (TranscribeError{TranscribeErrorKind::EngineNotFound,
                                           fmt::format("{} or {} or {}", (env_dir / "whisper-cli").string(),
                                                       (user / "whisper-cli").string(), kNoSphinx.program.string())}));
  // A folder named like the engine is no engine; the next candidate is.
  fs::create_directories(env_dir / "whisper-cli");
  touch(user / "whisper-cli");
  // The engine is now found but no model is, and PocketSphinx is absent, so the error changes kind
  // and its text lists the three model candidates in search order.
  auto no_model = locate_speech_engine(kNoSphinx);
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().kind, TranscribeErrorKind::ModelNotFound);
  EXPECT_EQ(no_model.error().text, fmt::format("{} or {} or {}", (env_dir / "speech-v1.bin").string(),
                                               (user / "speech-v1.bin").string(), (user / "ggml-base.bin").string()));
  // Only ggml-base.bin in the variable's folder is not looked for there.
  touch(env_dir / "ggml-base.bin");
  EXPECT_FALSE(locate_speech_engine(kNoSphinx));
  touch(user / "ggml-base.bin");
  // The variable's folder still holds a directory named whisper-cli and a ggml-base.bin, yet both
  // halves of the setup come from the per-user folder.
  EXPECT_EQ(*locate_speech_engine(kNoSphinx),
            (SpeechEngineSetup{SpeechBackEnd::Whisper, user / "whisper-cli", user / "ggml-base.bin"}));

  // PocketSphinx when whisper-cli has no model, or is absent.
  const fs::path sphinx_dir = dir.path() / "sphinx";
  // The model folder is built up piece by piece: en-us is a directory inside it, while the
  // language model and the dictionary are plain files beside en-us.
  const PocketSphinxFiles sphinx{sphinx_dir / "pocketsphinx_continuous", sphinx_dir / "model"};
  touch(sphinx.program);
  fs::create_directories(sphinx.model_dir / "en-us");
  touch(sphinx.model_dir / "en-us.lm.bin");
  EXPECT_FALSE(pocketsphinx_installed(sphinx)) << "no dictionary yet";
  touch(sphinx.model_dir / "cmudict-en-us.dict");
  // The model path is the folder that contains en-us, not en-us itself.
  const SpeechEngineSetup sphinx_setup{SpeechBackEnd::PocketSphinx, sphinx.program, sphinx.model_dir};
  // whisper-cli stays in place for the first check, which covers an engine without a model;
  // removing it afterwards covers a missing engine. Both must fall through to PocketSphinx.
  fs::remove(user / "ggml-base.bin");
  EXPECT_EQ(*locate_speech_engine(sphinx), sphinx_setup);
  fs::remove(user / "whisper-cli");
  EXPECT_EQ(*locate_speech_engine(sphinx), sphinx_setup);
  EXPECT_EQ(engine_text(sphinx_setup), "pocketsphinx");
  EXPECT_EQ(model_text(sphinx_setup), "en-us");
}

TEST(SpeechEngineTexts, ErrorsAndExtensionSets) {
  struct Case {
    TranscribeError e;
    std::string text;
  };
  // UnsupportedFormat has two wordings, picked by its text: m4a is audio that lacks a converter,
  // while an empty extension is no audio format at all.
  const std::vector<Case> cases = {
      {{TranscribeErrorKind::EngineNotFound, ""},
       "speech-to-text engine not found (). No audio was transcribed - this is NOT a finding that the recordings are "
       "silent."},
      {{TranscribeErrorKind::ModelNotFound, "/m"},
       "speech-to-text model not found (/m). The engine is installed but has no model to load, so nothing was "
       "transcribed."},
      {{TranscribeErrorKind::UnsupportedFormat, "m4a"},
       "audio format .m4a needs a converter this build could not find, so it was NOT transcribed."},
      {{TranscribeErrorKind::UnsupportedFormat, ""},
       ". is not an audio format, so there was nothing to transcribe. If it was listed as audio that is a "
       "classification error, not a property of the file."},
      {{TranscribeErrorKind::Failed, "x"}, "speech-to-text failed: x"},
      {{TranscribeErrorKind::StagingFailed, "disk full"}, "could not stage audio for transcription: disk full"},
  };
  for (const Case& c : cases) EXPECT_EQ(transcribe_error_message(c.e), c.text);

  struct Ext {
    const char* ext;
    bool playable, convertible;
  };
  // Any number of leading dots is dropped before the lookup, so "..Mp3" counts as mp3 and "."
  // becomes empty, which is in neither set.
  for (const Ext& e : std::vector<Ext>{{"mp3", true, false},
                                       {".MP3", true, false},
                                       {"..Mp3", true, false},
                                       {"", false, false},
                                       {".", false, false},
                                       {"mp4", false, true},
                                       {"AMR", false, true},
                                       {"pdf", false, false}}) {
    EXPECT_EQ(is_playable_audio_extension(e.ext), e.playable) << e.ext;
    EXPECT_EQ(is_convertible_audio_extension(e.ext), e.convertible) << e.ext;
  }
  // 64 is cut to the limit of 32, 6 passes unchanged, and 0, the standard library's answer for an
  // unknown count, becomes 4.
  EXPECT_EQ(speech_thread_count(64), 32u);
  EXPECT_EQ(speech_thread_count(6), 6u);
  EXPECT_EQ(speech_thread_count(0), 4u);
  // 120 s plus three times 10 s gives 150 s.
  EXPECT_EQ(speech_deadline(std::chrono::seconds(10)), std::chrono::seconds(150));
}

// The WAV of `seconds` of silence at 16 kHz mono, 16-bit.
std::vector<std::uint8_t> silent_wav(int seconds) {
  // 16000 samples of 2 bytes for each second: 2 s gives 64000 data bytes and a file of 64044. The
  // zero fill below is already silence in signed 16-bit samples.
  const std::uint32_t data = 16000u * 2u * static_cast<std::uint32_t>(seconds);
  std::vector<std::uint8_t> w(44 + data, 0);
  // Writes the low n bytes of v in little-endian order, as RIFF stores its numbers.
  auto put = [&](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) w[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  std::memcpy(w.data(), "RIFF", 4);
  // The RIFF size leaves out its own 8-byte header, hence 36 plus the data: 64036 for 2 s.
  put(4, 36 + data, 4);
  std::memcpy(w.data() + 8, "WAVEfmt ", 8);
  // The format chunk: 16 bytes long, PCM, one channel, 16000 Hz, 32000 bytes per second, 2 bytes
  // per sample frame, 16 bits per sample.
  put(16, 16, 4), put(20, 1, 2), put(22, 1, 2), put(24, 16000, 4), put(28, 32000, 4), put(32, 2, 2), put(34, 16, 2);
  std::memcpy(w.data() + 36, "data", 4);
  put(40, data, 4);
  return w;
}

TEST(SpeechEngineRun, StandInEngineOutputsExitsAndStagedAudio) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is needed to convert the audio";
  TempDir dir;
  // The staged audio goes under this folder, which starts empty, so anything found in it after a
  // run was left behind by that run.
  ScopedEnv tmp("TMPDIR", (dir.path() / "tmp").string());
  fs::create_directories(dir.path() / "tmp");
  const fs::path engine = dir.path() / "whisper-cli", args_file = dir.path() / "args";
  const SpeechEngineSetup setup{SpeechBackEnd::Whisper, engine, dir.path() / "model.bin"};
  const auto wav = silent_wav(2);
  EXPECT_EQ(wav_duration(wav), std::chrono::seconds(2));
  struct Case {
    const char* what;
    std::string body;
    std::expected<std::string, TranscribeError> result;
  };
  // Blank output is a successful empty transcript, not an error. In the exit 3 row the first three
  // error lines are "one", "two" and an empty one, so the text ends in " / " and "four" is left
  // out; the carriage return is dropped too.
  const std::vector<Case> cases = {
      {"spaces only", "printf '  \\n\\t \\n'\n", std::string()},
      {"a transcript", "printf '  hello there \\n'\n", std::string("hello there")},
      {"exit 3, four lines", "printf 'one\\r\\ntwo\\n\\nfour\\n' >&2\nexit 3\n",
       std::unexpected(TranscribeError{TranscribeErrorKind::Failed, "whisper-cli exited 3: one / two / "})},
      {"exit 1, nothing said", "exit 1\n",
       std::unexpected(TranscribeError{TranscribeErrorKind::Failed, "whisper-cli exited 1: "})},
  };
  for (const Case& c : cases) {
    // The arguments go to a file because standard output is the transcript. The fourth argument is
    // the path after -f, so exit 9 would spoil the expected result if the staged audio were not
    // there while the engine runs.
    script(engine, "echo \"$@\" > '" + args_file.string() + "'\ntest -f \"$4\" || exit 9\n" + c.body);
    // The upper-case extension also shows that the format test ignores case.
    EXPECT_EQ(transcribe_attachment(setup, wav, "Call.WAV"), c.result) << c.what;
    const std::string args = slurp(args_file);
    EXPECT_TRUE(args.starts_with("-m " + setup.model_path.string() + " -f ")) << args;
    EXPECT_NE(args.find(".wav -t "), std::string::npos) << args;
    EXPECT_TRUE(args.ends_with(" -nt\n")) << args;
    // Nothing staged is left: the run's private folders are gone.
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp")) << c.what;
  }
  // pdf is in neither extension set, and the error carries the bare extension as its text.
  EXPECT_EQ(transcribe_attachment(setup, wav, "report.pdf"),
            std::unexpected(TranscribeError{TranscribeErrorKind::UnsupportedFormat, "pdf"}));
  // A header that claims 500 MB of audio the file does not hold: said, and
  // the engine is never run on it.
  auto lying = wav;
  const std::uint32_t claimed = 500u * 1024 * 1024;
  // Overwrites only the data chunk's size at offset 40, in little-endian order, with 524288000;
  // the 64000 bytes of sound stay as they were.
  for (int k = 0; k < 4; ++k) lying[40 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(claimed >> (8 * k));
  script(engine, "echo ran > '" + args_file.string() + "'\nprintf ''\n");
  // The earlier runs left this file, so it must go before its absence can prove that the engine
  // was not started.
  fs::remove(args_file);
  const auto lie = transcribe_attachment(setup, lying, "memo.wav");
  ASSERT_FALSE(lie);
  EXPECT_EQ(lie.error().kind, TranscribeErrorKind::Failed);
  EXPECT_EQ(lie.error().text, fmt::format("the WAV header claims {} bytes of audio but only {} are stored: the recording "
                                          "is cut short or its header is wrong, so it was NOT transcribed",
                                          claimed, wav.size() - 44));
  EXPECT_FALSE(fs::exists(args_file));
  EXPECT_EQ(wav_claims_more_than_stored(wav), std::nullopt);
  // The name passes the extension test, so the failure has to come from the converter, which
  // playable formats go through as well. Only the start of the message is compared, since the rest
  // depends on ffmpeg.
  auto bad = transcribe_attachment(setup, std::vector<std::uint8_t>(100, 7), "memo.mp3");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("media conversion failed: ffmpeg exited")) << bad.error().text;
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
}

using testing::process_gone;
bool wait_for(const std::function<bool()>& ok) { return testing::wait_until(ok); }

TEST(SpeechEngineRun, CancelAndAKilledParentEndTheEngineAndWhatItStarted) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is needed to convert the audio";
  TempDir dir;
  auto engine_writing = [&](const fs::path& pids) {
    const fs::path engine = dir.path() / (pids.filename().string() + "-engine") / "whisper-cli";
    // $$ is the script's own pid and $! that of its background sleep. The pair is written under
    // another name and then moved, so whoever sees the final name can read both numbers. The wait
    // keeps the engine running until it is killed.
    script(engine, "sleep 300 &\necho $$ $! > '" + pids.string() + ".tmp'\nmv '" + pids.string() + ".tmp' '" +
                       pids.string() + "'\nwait\n");
    return SpeechEngineSetup{SpeechBackEnd::Whisper, engine, dir.path() / "model.bin"};
  };
  const fs::path cancelled = dir.path() / "cancelled", killed = dir.path() / "killed";
  platform::CancelFlag cancel;
  // A starting value that differs from the expected error, so the check below cannot pass unless
  // the thread stored its result.
  std::expected<std::string, TranscribeError> result = std::string("not run");
  const SpeechEngineSetup setup = engine_writing(cancelled);
  std::thread run([&] { result = transcribe_attachment(setup, silent_wav(1), "a.wav", &cancel); });
  // The pid file proves that the engine and its child are running, so the cancel lands in the
  // middle of a run and not before it.
  const bool started = wait_for([&] { return fs::exists(cancelled); });
  cancel.cancel();
  // Joined before any ASSERT can leave the function: destroying a joinable thread would end the
  // whole test program. The join also makes it sound to read result here.
  run.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(result, std::unexpected(TranscribeError{TranscribeErrorKind::Failed, "cancelled"}));
  // The program running the engine is SIGKILLed in the middle of a run.
  const SpeechEngineSetup second = engine_writing(killed);
  ASSERT_TRUE(testing::run_then_sigkill([&] { (void)transcribe_attachment(second, silent_wav(1), "a.wav"); }, killed));
  for (const fs::path& pids : {cancelled, killed}) {
    const auto [engine_pid, grandchild] = testing::read_pid_pair(pids);
    // Only a positive number names a single process, so a failed read stops the test before the
    // pids are probed.
    ASSERT_GT(engine_pid, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(wait_for([&] { return process_gone(engine_pid) && process_gone(grandchild); })) << pids.filename();
  }
}

TEST(SpeechEngineRun, PocketSphinxHearsSpeechAndSilence) {
  if (!pocketsphinx_installed() || !fs::exists("/usr/bin/espeak-ng") || !fs::exists("/usr/bin/ffmpeg"))
    GTEST_SKIP() << "pocketsphinx, pocketsphinx-en-us, espeak-ng and ffmpeg are needed";
  TempDir dir;
  const fs::path memo = dir.path() / "memo.wav";
  ASSERT_EQ(std::system(fmt::format("/usr/bin/espeak-ng -v en-us+m3 -s 120 -w '{}' 'please call me tomorrow morning'",
                                    memo.string())
                            .c_str()),
            0);
  auto setup = locate_speech_engine();
  ASSERT_TRUE(setup) << transcribe_error_message(setup.error());
  // The search prefers whisper-cli, so on a machine that has it with a model this test would not
  // reach PocketSphinx.
  if (setup->back_end != SpeechBackEnd::PocketSphinx) GTEST_SKIP() << "whisper-cli is installed here";
  auto spoken = transcribe_attachment(*setup, testing::read_file_bytes(memo), "memo.wav");
  ASSERT_TRUE(spoken) << transcribe_error_message(spoken.error());
  // One clear word is enough; the exact wording of a recogniser's output is not something to rely
  // on.
  EXPECT_NE(spoken->find("tomorrow"), std::string::npos) << *spoken;
  auto quiet = transcribe_attachment(*setup, silent_wav(2), "quiet.wav");
  ASSERT_TRUE(quiet) << transcribe_error_message(quiet.error());
  // Silence must come back as a successful empty transcript.
  EXPECT_EQ(*quiet, "");
}

}  // namespace
}  // namespace halvoren::local_ai
