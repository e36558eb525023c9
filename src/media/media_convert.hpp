#pragma once
// The media converter: the one place ffmpeg runs. It is found at an
// absolute path (HALVOREN_FFMPEG when that is an absolute path to a regular
// file, then the per-user Halvoren/ffmpeg and Halvoren/vision folders, then
// /usr/bin/ffmpeg), started as a child process of its own group with fixed
// leading arguments and "-protocol_whitelist file" (so a playlist-like
// attachment cannot reach the network), given a deadline and the job's
// cancel. Evidence bytes reach it only as a staged copy in a private folder
// of the calling job, removed with everything ffmpeg wrote there.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"

namespace halvoren::media {

enum class MediaConvertErrorKind : std::uint8_t { NotFound, Failed, StagingFailed, NoOutput };
struct MediaConvertError {
  MediaConvertErrorKind kind = MediaConvertErrorKind::Failed;
  std::string text;
  bool operator==(const MediaConvertError&) const = default;
};
std::string convert_error_message(const MediaConvertError& e);

std::vector<std::filesystem::path> ffmpeg_candidates();
std::expected<std::filesystem::path, MediaConvertError> locate_ffmpeg();

inline constexpr std::chrono::seconds kFfmpegDeadline{300};

// How a run may end early: the job's cancel flag and the deadline.
struct FfmpegLimits {
  const platform::CancelFlag* cancel = nullptr;
  std::chrono::milliseconds deadline = kFfmpegDeadline;
};

// Runs ffmpeg with "-nostdin -hide_banner -loglevel error -y
// -protocol_whitelist file" and then `args`. Failed texts: "could not start
// ffmpeg: {}", "ffmpeg exited {}: {}" (the first three lines of its error
// output joined by " / "), "ffmpeg timed out after {n} s", "cancelled".
std::expected<void, MediaConvertError> run_ffmpeg(const std::filesystem::path& ffmpeg,
                                                  const std::vector<std::string>& args, const FfmpegLimits& limits = {});

// A private folder of one job's staged copies and outputs, removed with all
// it holds when it goes.
class MediaTempDir {
 public:
  static std::expected<MediaTempDir, MediaConvertError> make();
  MediaTempDir(MediaTempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  MediaTempDir& operator=(MediaTempDir&&) = delete;
  ~MediaTempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit MediaTempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// The extension a staged copy gets: the name's own, lower-cased, when it is
// 1 to 8 of [a-z0-9]; else "bin".
std::string staged_extension(std::string_view filename);
// Writes the bytes as "{first 32 hex digits of their SHA-256}.{extension}".
std::expected<std::filesystem::path, MediaConvertError> stage_media_file(const MediaTempDir& dir,
                                                                         std::span<const std::uint8_t> bytes,
                                                                         std::string_view filename);

// 16-bit PCM WAV, two channels, 44.1 kHz; NoOutput "{name}: no audio track
// was found" when ffmpeg writes a header only.
std::expected<std::vector<std::uint8_t>, MediaConvertError> convert_audio_for_playback(
    const std::filesystem::path& ffmpeg, std::span<const std::uint8_t> bytes, std::string_view filename,
    const FfmpegLimits& limits = {});
// 16-bit PCM WAV, one channel, 16 kHz (what the speech engines read); the
// same NoOutput.
std::expected<std::vector<std::uint8_t>, MediaConvertError> convert_audio_for_speech(
    const std::filesystem::path& ffmpeg, std::span<const std::uint8_t> bytes, std::string_view filename,
    const FfmpegLimits& limits = {});
// JPEG frames (the first, then one at least 2 s after the last chosen),
// scaled down to fit 1024 px, at most `max_frames` (0: one; at most 300).
std::expected<std::vector<std::vector<std::uint8_t>>, MediaConvertError> extract_video_frames(
    const std::filesystem::path& ffmpeg, std::span<const std::uint8_t> bytes, std::string_view filename,
    std::uint32_t max_frames, const FfmpegLimits& limits = {});

}  // namespace halvoren::media
