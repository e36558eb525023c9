/*
 * Plays recordings on a background job that owns the decoder and the sound device. `send` passes
 * commands to it through a channel, and the job publishes its progress in a mutex-guarded state
 * that `state` copies out. Its loop takes at most one command per round and then runs `tick`,
 * which tops up the device's queue and works out the position. What the built-in decoder refuses
 * goes through the converter and is opened again as WAV.
 */
#include "src/media/audio/media_player.hpp"
#include "src/media/wav_header.hpp"

#include <SDL.h>

#include <fmt/format.h>

#include <thread>

#include "src/media/audio/audio_decoder.hpp"
#include "src/media/media_convert.hpp"
#include "src/media/job_end.hpp"
#include "src/media/media_preview.hpp"

namespace halvoren::media {

namespace {

// The default output device, opened on the first sound and kept for the
// job's life; samples are queued, never pulled by a callback.
class Output {
 public:
  // The device is closed before the subsystem it belongs to is shut down.
  ~Output() {
    if (dev_) SDL_CloseAudioDevice(dev_);
    if (inited_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  // Returns nothing on success and the SDL error otherwise. It can be called before each
  // recording: an open device is reused, and `inited_` keeps a retry after a failed open from
  // initialising the subsystem twice.
  std::optional<std::string> open() {
    if (dev_) return std::nullopt;
    if (!inited_) {
      if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return std::string(SDL_GetError());
      inited_ = true;
    }
    SDL_AudioSpec want{}, have{};
    want.freq = kPlaybackRate;
    want.format = AUDIO_S16SYS;
    want.channels = kPlaybackChannels;
    want.samples = 2048;
    // The final 0 allows no change of format, so SDL converts for the hardware itself and queue
    // sizes can be counted in `kFrameBytes`.
    dev_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (!dev_) return std::string(SDL_GetError());
    return std::nullopt;
  }
  SDL_AudioDeviceID dev() const { return dev_; }

 private:
  bool inited_ = false;
  SDL_AudioDeviceID dev_ = 0;
};

constexpr std::size_t kFrameBytes = sizeof(std::int16_t) * kPlaybackChannels;
// About a second of sound is kept queued ahead of the device.
constexpr std::uint32_t kQueueAhead = kPlaybackRate * kFrameBytes;

// One recording being played. `queued_frames` counts what was handed to the device, not what was
// heard; `tick` subtracts what still waits in the queue.
struct Loaded {
  std::unique_ptr<AudioDecoder> decoder;
  std::uint64_t queued_frames = 0;  // since the start or the last seek
  std::chrono::nanoseconds base{0};
  bool paused = false;
  bool decoder_done = false;
};

}  // namespace

// Cancelling as well as closing the channel matters while a load or conversion is running, since
// the channel is not looked at until that returns.
GalleryAudio::~GalleryAudio() {
  tx_.reset();  // the job sees the channel close and ends
  if (job_) job_->cancel.cancel();
}

// The job captures `shared` and not `this`, so its loop does not touch the GalleryAudio object.
void GalleryAudio::start(const shell::JobPlace& place, evidence::SourceOpener opener, std::function<void()> repaint) {
  auto [tx, rx] = platform::make_channel<AudioCommand>();
  tx_ = std::move(tx);
  ended_.reset();
  auto shared = shared_;
  job_ = place.start<std::string>(kAudioJobName, [rx = std::move(rx), shared, opener = std::move(opener),
                                                  repaint = std::move(repaint), evidence = place.generation](
                                                     auto& out, const auto& cancel) mutable {
    SourceCache cache{opener, nullptr, std::nullopt, evidence};
    Output output;
    std::optional<Loaded> loaded;
    // `repaint` runs after the lock is released, so a repaint that calls `state` at once does not
    // deadlock on the same mutex.
    auto update = [&](auto f) {
      {
        std::lock_guard lk(shared->mu);
        f(shared->state);
      }
      if (repaint) repaint();
    };
    // Silences the device and drops the decoder but leaves the device open for the next recording.
    auto stop_sound = [&] {
      if (loaded && output.dev()) {
        SDL_PauseAudioDevice(output.dev(), 1);
        SDL_ClearQueuedAudio(output.dev());
      }
      loaded.reset();
    };
    auto fail = [&](std::string text) {
      stop_sound();
      update([&](PlayerState& s) {
        s.status = PlayerStatus::Failed;
        s.error = std::move(text);
      });
    };
    // Queues audio ahead of the device; the SDL error when the device takes none.
    auto feed = [&]() -> std::optional<std::string> {
      if (!loaded || loaded->decoder_done) return std::nullopt;
      std::vector<std::int16_t> buf;
      // Adds a quarter second at a time while under 176,400 bytes (44,100 frames of 4 bytes) are
      // queued, so the queue can reach just under 1.25 s. SDL copies the samples, which lets `buf`
      // be reused.
      while (SDL_GetQueuedAudioSize(output.dev()) < kQueueAhead) {
        buf.clear();
        const std::size_t n = loaded->decoder->read(buf, kPlaybackRate / 4);
        if (n == 0) {
          // Only the decoder is finished here; the sound already queued still has to play out.
          loaded->decoder_done = true;
          break;
        }
        if (SDL_QueueAudio(output.dev(), buf.data(), static_cast<Uint32>(buf.size() * sizeof(std::int16_t))) != 0)
          return std::string(SDL_GetError());
        loaded->queued_frames += n;
      }
      return std::nullopt;
    };
    // Runs on the job's own thread, so later commands wait in the channel until loading, any
    // conversion and the first feed are over. Each failure goes through `fail`, which leaves
    // nothing loaded.
    auto play = [&](const PlayCommand& p) {
      stop_sound();
      update([&](PlayerState& s) { s = PlayerState{p.thumb_key, std::nullopt, {}, std::nullopt, false, PlayerStatus::Loading}; });
      if (p.item.bytes > kMediaLoadLimit)
        return fail("Recordings over 96 MB are not played here. Export the attachment to listen to it.");
      auto bytes = load_media_bytes(p.item, cache);
      if (!bytes) return fail(bytes.error());
      std::optional<std::string> damage;
      if (const auto lie = wav_claims_more_than_stored(*bytes))
        damage = fmt::format("The WAV header claims {} bytes of audio but only {} are stored: the recording is cut "
                             "short or its header is wrong. What plays, and the length shown, is what is stored.",
                             lie->first, lie->second);
      update([&](PlayerState& s) { s.damage = damage; });  // said even when nothing can play
      bool converted = false;
      // A header that lies about its length is played through the converter,
      // which reads what is there.
      auto decoder = damage ? std::expected<std::unique_ptr<AudioDecoder>, std::string>(std::unexpected(*damage))
                            : AudioDecoder::open(*bytes);
      // The first open was given a copy, so the original bytes are still there for the converter.
      if (!decoder) {
        auto ffmpeg = locate_ffmpeg();
        if (!ffmpeg)
          return fail(fmt::format("This format cannot be played here ({}), and the converter that would play it is not installed.",
                                  decoder.error()));
        // Carries the job's cancel token, so closing the player can also interrupt a conversion.
        FfmpegLimits limits{&cancel, kFfmpegDeadline};
        auto wav = convert_audio_for_playback(*ffmpeg, *bytes, p.item.filename, limits);
        if (!wav) return fail("Could not convert for playback: " + convert_error_message(wav.error()));
        decoder = AudioDecoder::open(std::move(*wav));
        if (!decoder) return fail("Could not play the converted audio: " + decoder.error());
        converted = true;
      }
      // Opened only once there is something to decode, so an unplayable recording does not touch
      // the device.
      if (auto err = output.open()) return fail("No audio output device is available: " + *err);
      loaded.emplace();
      loaded->decoder = std::move(*decoder);
      if (auto err = feed()) return fail("Could not start playback: " + *err);
      // SDL opens devices paused and `stop_sound` pauses them again, so each recording needs this.
      // It comes after `feed` so that playback starts with sound already queued.
      SDL_PauseAudioDevice(output.dev(), 0);
      const auto duration = loaded->decoder->duration();
      update([&](PlayerState& s) {
        s.status = PlayerStatus::Playing;
        s.duration = duration;
        s.converted = converted;
        s.damage = damage;
      });
    };
    auto tick = [&] {
      if (!loaded) return;
      feed();
      const std::uint32_t queued = SDL_GetQueuedAudioSize(output.dev());
      // The recording is over only when the decoder has nothing more and the device has used up
      // its queue; testing the decoder alone would cut off about the last second.
      if (loaded->decoder_done && queued == 0) {
        stop_sound();
        update([](PlayerState& s) {
          s.status = PlayerStatus::Idle;
          s.position = {};
        });
        return;
      }
      // With 55,125 frames handed over and 176,400 bytes (44,100 frames) still queued, 11,025 have
      // played: 0.25 s past `base`. The `min` keeps the unsigned subtraction from wrapping below
      // zero.
      const std::uint64_t played = loaded->queued_frames - std::min<std::uint64_t>(loaded->queued_frames, queued / kFrameBytes);
      const auto pos = loaded->base + std::chrono::nanoseconds(static_cast<std::int64_t>(played * 1000000000ull / kPlaybackRate));
      update([&](PlayerState& s) { s.position = pos; });
    };
    for (;;) {
      if (cancel.cancelled()) break;
      std::optional<AudioCommand> cmd;
      bool closed = false;
      // Waits up to about 100 ms for a command, in 10 ms steps, and stops at the first one. That
      // sets how often an idle round reaches `tick`, and so how often the position is refreshed.
      for (int i = 0; i < 10 && !cmd; ++i) {
        auto r = rx.try_recv();
        if (r.closed()) {
          closed = true;
          break;
        }
        if (r.has_value()) cmd = std::move(*r.value);
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (cancel.cancelled()) break;
      }
      if (closed) break;
      if (cmd) {
        if (auto* p = std::get_if<PlayCommand>(&*cmd)) {
          play(*p);
        } else if (std::holds_alternative<TogglePauseCommand>(*cmd)) {
          if (!loaded) continue;
          loaded->paused = !loaded->paused;
          // Pausing keeps the queue, so resuming continues at the same sample, and the position
          // stands still meanwhile.
          SDL_PauseAudioDevice(output.dev(), loaded->paused ? 1 : 0);
          update([&](PlayerState& s) { s.status = loaded->paused ? PlayerStatus::Paused : PlayerStatus::Playing; });
        } else if (std::holds_alternative<StopCommand>(*cmd)) {
          stop_sound();
          update([](PlayerState& s) {
            s.status = PlayerStatus::Idle;
            s.position = {};
          });
        } else if (auto* seek = std::get_if<SeekCommand>(&*cmd)) {
          if (!loaded) continue;
          // The queue is dropped only if the decoder moved. `base` and `queued_frames` must change
          // together for the position to be right, and clearing `decoder_done` lets a seek back
          // from the end play on. The `tick` below refills the queue.
          if (loaded->decoder->seek(seek->to)) {
            SDL_ClearQueuedAudio(output.dev());
            loaded->base = seek->to;
            loaded->queued_frames = 0;
            loaded->decoder_done = false;
          }
        }
      }
      tick();
    }
    stop_sound();
    out.send(std::string("stopped"));
  });
}

void GalleryAudio::send(AudioCommand command) {
  // Without a channel, as before `start`, the command is dropped.
  if (tx_) tx_->send(std::move(command));
}

PlayerState GalleryAudio::state() const {
  // Returns a copy made under the lock, so the caller can read it while the job goes on updating.
  std::lock_guard lk(shared_->mu);
  return shared_->state;
}

std::optional<std::string> GalleryAudio::ended() { return job_end_text(job_, ended_, "the audio player stopped"); }

}  // namespace halvoren::media
