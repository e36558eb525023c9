#pragma once
// A recording decoded in memory: the attachment's bytes are read through an
// in-memory, seekable source (nothing goes to disk) by the system's
// libavformat/libavcodec, limited to the playable containers (WAV, MP3,
// Ogg, FLAC), and resampled to 16-bit stereo at 44.1 kHz piece by piece as
// the player asks for more.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvoren::media {

inline constexpr int kPlaybackRate = 44100;
inline constexpr int kPlaybackChannels = 2;

class AudioDecoder {
 public:
  // The bytes are kept by the decoder. Fails with the decoder's reason.
  static std::expected<std::unique_ptr<AudioDecoder>, std::string> open(std::vector<std::uint8_t> bytes);
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // Up to `max_frames` stereo frames of 16-bit samples appended to `out`;
  // 0 at the end (or on an error that ends the stream).
  std::size_t read(std::vector<std::int16_t>& out, std::size_t max_frames);
  // Moves to `at` from the start; false when the stream refuses.
  bool seek(std::chrono::nanoseconds at);
  // The container's stated length, when it states one.
  std::optional<std::chrono::nanoseconds> duration() const;
  // Frames handed out since the start or the last seek, with the seek's
  // position: the position of what `read` gives next.
  std::chrono::nanoseconds position() const;
  std::string format_name() const;

 private:
  struct State;
  explicit AudioDecoder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace halvoren::media
