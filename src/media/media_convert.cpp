/*
 * Runs ffmpeg on attachment bytes to get WAV audio or JPEG frames back in memory. The caller first
 * finds the program with `locate_ffmpeg` and passes its path in. Each conversion then makes its
 * own private folder, stages the bytes there, runs the program under a deadline and a cancel flag,
 * and reads the output before the folder's destructor deletes it. A failure at any step returns
 * early as a `MediaConvertError`, whose kind selects the wording in `convert_error_message`.
 */
#include "src/media/media_convert.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/child_process.hpp"
#include "lib/platform/folders.hpp"
#include "lib/platform/utf.hpp"
#include "src/media/media_kinds.hpp"

namespace halvoren::media {

namespace fs = std::filesystem;

namespace {

std::unexpected<MediaConvertError> error(MediaConvertErrorKind kind, std::string text) {
  return std::unexpected(MediaConvertError{kind, std::move(text)});
}

bool regular_file(const fs::path& p) {
  // With an error code, a path that cannot be examined counts as no file instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<std::vector<std::uint8_t>> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Whether a RIFF WAVE file holds any sample bytes (a "data" chunk that is
// not empty); ffmpeg may write an INFO list before an empty data chunk.
bool wav_has_samples(const std::vector<std::uint8_t>& w) {
  // Anything without a RIFF WAVE header is not judged here and passes as having samples.
  if (w.size() < 12 || std::memcmp(w.data(), "RIFF", 4) != 0 || std::memcmp(w.data() + 8, "WAVE", 4) != 0) return true;
  std::size_t pos = 12;
  while (pos + 8 <= w.size()) {
    // The length is little-endian. The top byte is widened to unsigned first, as shifting it by 24
    // as an int could reach the sign bit.
    const std::uint32_t len = w[pos + 4] | (w[pos + 5] << 8) | (w[pos + 6] << 16) | (static_cast<std::uint32_t>(w[pos + 7]) << 24);
    if (std::memcmp(w.data() + pos, "data", 4) == 0) return len > 0 && pos + 8 < w.size();
    // Chunks are padded to an even length: one of 5 bytes moves on by 8 + 5 + 1 = 14. In a plain
    // PCM file the 16-byte format chunk at 12 leads to "data" at 36.
    pos += 8 + static_cast<std::size_t>(len) + (len & 1);
  }
  return false;
}

}  // namespace

std::string convert_error_message(const MediaConvertError& e) {
  switch (e.kind) {
    case MediaConvertErrorKind::NotFound:
      return fmt::format(
          "media converter not found ({}). Nothing was analysed - this is NOT a finding that the attachment is empty "
          "or harmless.",
          e.text);
    case MediaConvertErrorKind::Failed: return fmt::format("media conversion failed: {}", e.text);
    case MediaConvertErrorKind::StagingFailed: return fmt::format("could not stage media for conversion: {}", e.text);
    case MediaConvertErrorKind::NoOutput:
      return fmt::format("the converter produced no output for this attachment ({}), so it was NOT analysed.", e.text);
  }
  return e.text;
}

std::vector<fs::path> ffmpeg_candidates() {
  std::vector<fs::path> out;
  // The environment's choice comes first, but a relative path is ignored, since its meaning would
  // change with the working directory.
  if (const char* env = std::getenv("HALVOREN_FFMPEG"); env && *env && fs::path(env).is_absolute()) out.emplace_back(env);
  if (auto base = platform::local_appdata_dir()) {
    out.push_back(*base / "Halvoren" / "ffmpeg" / "ffmpeg");
    out.push_back(*base / "Halvoren" / "vision" / "ffmpeg");
  }
  out.emplace_back("/usr/bin/ffmpeg");
  return out;
}

std::expected<fs::path, MediaConvertError> locate_ffmpeg() {
  const auto candidates = ffmpeg_candidates();
  for (const fs::path& p : candidates)
    if (regular_file(p)) return p;
  // The error names each place tried, joined by " or ", so the user can see where a converter is
  // expected.
  std::string joined;
  for (const fs::path& p : candidates) joined += (joined.empty() ? "" : " or ") + p.string();
  return error(MediaConvertErrorKind::NotFound, joined);
}

std::expected<void, MediaConvertError> run_ffmpeg(const fs::path& ffmpeg, const std::vector<std::string>& args,
                                                  const FfmpegLimits& limits) {
  // These come before the caller's arguments because the protocol list has to precede the input it
  // applies to. It keeps an input that refers to other resources, such as a playlist, from opening
  // network addresses. -nostdin stops ffmpeg from waiting on the terminal.
  std::vector<std::string> all = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist", "file"};
  all.insert(all.end(), args.begin(), args.end());
  auto child = platform::ChildProcess::start(ffmpeg, all);
  if (!child) return error(MediaConvertErrorKind::Failed, "could not start ffmpeg: " + child.error().text);
  const auto r = child->wait(limits.cancel, std::chrono::steady_clock::now() + limits.deadline);
  if (r.end == platform::ChildProcess::End::Cancelled) return error(MediaConvertErrorKind::Failed, "cancelled");
  if (r.end == platform::ChildProcess::End::TimedOut)
    return error(MediaConvertErrorKind::Failed,
                 fmt::format("ffmpeg timed out after {} s",
                             std::chrono::duration_cast<std::chrono::seconds>(limits.deadline).count()));
  // An exit code counts only when no signal ended the child.
  if (!r.signalled && r.exit_code == 0) return {};
  const std::string text = platform::sanitize_utf8(r.stderr_text);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Keeps at most the first three lines of the error output, so "a\r\nb\n" becomes "a / b" in the
  // message.
  while (lines.size() < 3 && start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  std::string joined;
  for (const auto& l : lines) joined += (joined.empty() ? "" : " / ") + l;
  // A child killed by a signal is shown by the negated signal number.
  const int code = r.signalled ? -r.signal : r.exit_code;
  return error(MediaConvertErrorKind::Failed, fmt::format("ffmpeg exited {}: {}", code, joined));
}

std::expected<MediaTempDir, MediaConvertError> MediaTempDir::make() {
  auto dir = platform::make_private_temp_dir("halvoren-pst-media");
  if (!dir) return error(MediaConvertErrorKind::StagingFailed, dir.error());
  return MediaTempDir(*dir);
}

MediaTempDir::~MediaTempDir() {
  // An empty path means there is no folder to remove. The error code below keeps a failed removal
  // from throwing out of the destructor.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// The result becomes part of a path, so only 1 to 8 lower-case letters or digits are let through;
// a longer extension or one with other characters becomes "bin".
std::string staged_extension(std::string_view filename) {
  const std::string ext = lower_extension(filename);
  if (ext.empty() || ext.size() > 8) return "bin";
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "bin";
  return ext;
}

std::expected<fs::path, MediaConvertError> stage_media_file(const MediaTempDir& dir, std::span<const std::uint8_t> bytes,
                                                            std::string_view filename) {
  // Named by the first 32 hex digits of the content's hash, so of the attachment's own name only
  // the checked extension reaches the disk and the command line.
  const std::string prefix = integrity::sha256_hex(bytes).substr(0, 32);
  const fs::path p = dir.path() / (prefix + "." + staged_extension(filename));
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return error(MediaConvertErrorKind::StagingFailed, "cannot write " + p.string());
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closed before the test, because buffered bytes may only be written now and a full disk would
  // show up here.
  out.close();
  if (!out) return error(MediaConvertErrorKind::StagingFailed, "cannot write " + p.string());
  return p;
}

namespace {

// The bytes as 16-bit PCM WAV of `channels` at `rate`, written next to
// their staged copy as "{stem}.{suffix}" in a private folder of this call.
std::expected<std::vector<std::uint8_t>, MediaConvertError> convert_audio_to_wav(
    const fs::path& ffmpeg, std::span<const std::uint8_t> bytes, std::string_view filename, const char* channels,
    const char* rate, const char* suffix, const FfmpegLimits& limits) {
  // Lives until the function returns, so the folder is removed on the early error returns as well.
  auto dir = MediaTempDir::make();
  if (!dir) return std::unexpected(dir.error());
  auto staged = stage_media_file(*dir, bytes, filename);
  if (!staged) return std::unexpected(staged.error());
  fs::path out = *staged;
  // Only the last extension is replaced: "ab12.wav" becomes "ab12.playback.wav". The longer suffix
  // keeps the output from overwriting a staged WAV input.
  out.replace_extension(suffix);
  auto ran = run_ffmpeg(ffmpeg, {"-i", staged->string(), "-vn", "-ac", channels, "-ar", rate, "-c:a", "pcm_s16le", out.string()},
                        limits);
  if (!ran) return std::unexpected(ran.error());
  auto wav = read_all(out);
  if (!wav) return error(MediaConvertErrorKind::StagingFailed, "cannot read " + out.string());
  // A plain PCM header takes 44 bytes, so nothing up to that size holds sound. A larger file may
  // still have only extra chunks before an empty "data", which the second test catches.
  if (wav->size() <= 44 || !wav_has_samples(*wav))
    return error(MediaConvertErrorKind::NoOutput, fmt::format("{}: no audio track was found", filename));
  return std::move(*wav);
}

}  // namespace

// Stereo at 44100 Hz, for listening.
std::expected<std::vector<std::uint8_t>, MediaConvertError> convert_audio_for_playback(
    const fs::path& ffmpeg, std::span<const std::uint8_t> bytes, std::string_view filename, const FfmpegLimits& limits) {
  return convert_audio_to_wav(ffmpeg, bytes, filename, "2", "44100", "playback.wav", limits);
}

// One channel at 16000 Hz, for speech recognition; otherwise the same path as for playback.
std::expected<std::vector<std::uint8_t>, MediaConvertError> convert_audio_for_speech(
    const fs::path& ffmpeg, std::span<const std::uint8_t> bytes, std::string_view filename, const FfmpegLimits& limits) {
  return convert_audio_to_wav(ffmpeg, bytes, filename, "1", "16000", "whisper.wav", limits);
}

std::expected<std::vector<std::vector<std::uint8_t>>, MediaConvertError> extract_video_frames(
    const fs::path& ffmpeg, std::span<const std::uint8_t> bytes, std::string_view filename, std::uint32_t max_frames,
    const FfmpegLimits& limits) {
  auto dir = MediaTempDir::make();
  if (!dir) return std::unexpected(dir.error());
  auto staged = stage_media_file(*dir, bytes, filename);
  if (!staged) return std::unexpected(staged.error());
  const std::string prefix = staged->stem().string();
  // Keeps the count within 1 to 300: 0 asks for one frame and 1000 for 300, which also fits the
  // three-digit file numbers.
  const std::uint32_t n = max_frames == 0 ? 1 : std::min<std::uint32_t>(max_frames, 300);
  // Takes the first frame, for which no earlier selection exists, then one at least 2 s after the
  // last taken: about 0, 2, 4 and 6 s of a 7 s clip. Scaling fits the frame into 1024 by 1024
  // without enlarging it, so 1920 by 1080 becomes 1024 by 576.
  const std::string filter =
      "select='isnan(prev_selected_t)+gte(t-prev_selected_t,2)',scale='min(1024,iw)':'min(1024,ih)':force_original_"
      "aspect_ratio=decrease,format=yuvj420p";
  // Variable frame rate matters here: at a constant rate ffmpeg would repeat frames to fill the
  // gaps the filter leaves.
  auto ran = run_ffmpeg(ffmpeg,
                        {"-i", staged->string(), "-vf", filter, "-frames:v", std::to_string(n), "-fps_mode", "vfr",
                         "-q:v", "4", (dir->path() / (prefix + ".frame%03d.jpg")).string()},
                        limits);
  if (!ran) return std::unexpected(ran.error());
  std::vector<std::vector<std::uint8_t>> frames;
  // ffmpeg numbers its files from 1 without gaps, so the first one missing marks the end of a
  // short clip.
  for (std::uint32_t i = 1; i <= n; ++i) {
    const fs::path f = dir->path() / fmt::format("{}.frame{:03}.jpg", prefix, i);
    if (!regular_file(f)) break;
    // An unreadable or empty frame is skipped, so the result can be shorter than the number of
    // files.
    if (auto b = read_all(f); b && !b->empty()) frames.push_back(std::move(*b));
  }
  if (frames.empty()) return error(MediaConvertErrorKind::NoOutput, fmt::format("{}: no frames could be decoded", filename));
  return frames;
}

}  // namespace halvoren::media
