#pragma once
// The gallery's audio player: one job ("gallery-audio") per gallery state
// that takes commands (play an item, pause or resume, stop, seek), loads
// the item's bytes through a source of its own, decodes them in memory
// (WAV, MP3, Ogg, FLAC), falls back to the converter's WAV for the other
// kinds, and plays on the default output device. The interface reads the
// shared state each frame; it never waits on the player.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "lib/platform/channel.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/media/media_index.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::media {

enum class PlayerStatus : std::uint8_t { Idle, Loading, Playing, Paused, Failed };

struct PlayerState {
  std::optional<std::string> current;  // thumb key of the last Play
  std::optional<std::string> error;    // why the last Play failed
  std::chrono::nanoseconds position{0};
  std::optional<std::chrono::nanoseconds> duration;
  bool converted = false;  // what plays is the converter's WAV, not the attachment's own encoding
  PlayerStatus status = PlayerStatus::Idle;
  // The recording's header claims audio its bytes do not hold (English;
  // none when it does not): what plays is what is stored.
  std::optional<std::string> damage;
};

struct PlayCommand {
  MediaItem item;
  std::string thumb_key;
};
struct TogglePauseCommand {};
struct StopCommand {};
struct SeekCommand {
  std::chrono::nanoseconds to{0};
};
using AudioCommand = std::variant<PlayCommand, TogglePauseCommand, StopCommand, SeekCommand>;

inline constexpr std::string_view kAudioJobName = "gallery-audio";

class GalleryAudio {
 public:
  // Starts the player's job on `place` (ended with the evidence's jobs).
  // `repaint` is called after each change (any thread).
  void start(const shell::JobPlace& place, evidence::SourceOpener opener, std::function<void()> repaint = {});
  // Never blocks; ignored while the player is not running.
  void send(AudioCommand command);
  PlayerState state() const;
  // The job ended (cancelled with its evidence, or could not start): its text.
  std::optional<std::string> ended();
  ~GalleryAudio();

 private:
  struct Shared {
    mutable std::mutex mu;
    PlayerState state;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::optional<platform::Sender<AudioCommand>> tx_;
  std::optional<platform::Job<std::string>> job_;
  std::optional<std::string> ended_;
};

}  // namespace halvoren::media
