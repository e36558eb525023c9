// The gallery's audio player under SDL's dummy output: clips made by the
// system's ffmpeg from a sine tone, attached to a writer-built store and
// played through the evidence source: each playable kind to its end, a
// seek, an AAC clip through the converter, and the size limit refused
// before anything is read.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "lib/platform/child_process.hpp"
#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/media/audio/audio_decoder.hpp"
#include "src/media/audio/media_player.hpp"
#include "src/media/media_index.hpp"

namespace halvoren::media {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Gives nullopt both when ffmpeg is not installed and when it fails. The extension of `name`
// chooses the container, and `codec` holds extra output options.
std::optional<Bytes> tone(const fs::path& dir, const std::string& name, double seconds, std::vector<std::string> codec = {}) {
  if (!fs::is_regular_file("/usr/bin/ffmpeg")) return std::nullopt;
  const fs::path out = dir / name;
  std::vector<std::string> args = {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "sine=frequency=440:duration=" + std::to_string(seconds)};
  // The codec options must follow the input and precede the output path, because ffmpeg applies
  // options to the file named next.
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(out.string());
  auto child = platform::ChildProcess::start("/usr/bin/ffmpeg", args);
  if (!child || child->wait(nullptr, std::nullopt).exit_code != 0) return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

// Waits (at most a minute) until `done` holds for the player's state.
PlayerState until(const GalleryAudio& audio, const std::function<bool(const PlayerState&)>& done) {
  PlayerState s;
  // 6000 polls 10 ms apart make the minute. On a timeout the last state read is returned, so the
  // caller's own check fails and shows it.
  for (int i = 0; i < 6000; ++i) {
    s = audio.state();
    if (done(s)) break;
    std::this_thread::sleep_for(10ms);
  }
  return s;
}

TEST(MediaPlayer, PlaysEachKindThroughTheSource) {
  // Set before the player's job starts, since SDL reads the variable when it opens its audio
  // driver.
  halvoren::testing::ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
  halvoren::testing::TempDir dir;
  struct Clip {
    std::string name;
    std::vector<std::string> codec;
    bool converted;
  };
  // The order matters: a clip's place in this array is also its attachment number in the message,
  // used as `item.attach` below.
  const Clip clips[] = {{"tone.wav", {}, false},
                        {"tone.flac", {}, false},
                        {"tone.ogg", {"-c:a", "libvorbis"}, false},
                        {"tone.mp3", {}, false},
                        {"tone.m4a", {"-c:a", "aac"}, true}};
  writer::FixtureStore fx;
  writer::MessageSpec m{.subject = "Recordings"};
  std::vector<std::uint64_t> sizes;
  for (const Clip& c : clips) {
    auto bytes = tone(dir.path(), c.name, 0.4, c.codec);
    if (!bytes) GTEST_SKIP() << "/usr/bin/ffmpeg is needed to make the clips";
    sizes.push_back(bytes->size());
    m.attachments.push_back({c.name, *bytes, {}, nullptr});
  }
  auto long_clip = tone(dir.path(), "long.wav", 3.0);
  ASSERT_TRUE(long_clip);
  // Attached after the five clips, so its attachment number is 5, which is std::size(clips).
  m.attachments.push_back({"long.wav", *long_clip, {}, nullptr});
  fx.message(fx.folder("Inbox"), m);
  const fs::path pst = dir.path() / "audio.pst";
  fx.save(pst);
  evidence::testing_support::SettledEvidence ev(pst);
  auto src = ev.source();
  ASSERT_TRUE(src);
  // Zero stands for not found: the search goes on through the folders until one yields a row, and
  // the store holds a single message.
  std::uint64_t id = 0;
  for (std::size_t f = 0; f < src->folders().size() && !id; ++f)
    for (const auto& r : src->rows(f)->next(10).rows) id = r.id;
  ASSERT_NE(id, 0u);

  GalleryAudio audio;
  audio.start(shell::JobPlace{&ev.board, ev.context.generation(), "media"}, ev.context.source_opener());
  for (std::size_t i = 0; i < std::size(clips); ++i) {
    SCOPED_TRACE(clips[i].name);
    MediaItem item;
    item.evidence = ev.context.generation();
    item.node_id = id;
    item.attach = static_cast<std::uint32_t>(i);
    item.filename = clips[i].name;
    item.bytes = sizes[i];
    audio.send(PlayCommand{item, clips[i].name});
    // Failed ends the wait too, so a clip that cannot play is reported at once with its error. The
    // state before each Play is not Playing, as the clip before has ended, so a Playing seen here
    // belongs to this clip.
    const PlayerState playing = until(audio, [](const PlayerState& s) {
      return s.status == PlayerStatus::Playing || s.status == PlayerStatus::Failed;
    });
    ASSERT_EQ(playing.status, PlayerStatus::Playing) << playing.error.value_or("");
    EXPECT_EQ(playing.converted, clips[i].converted);
    // The 0.4 s clip runs out by itself. The player then goes Idle and returns the position to
    // zero, but keeps `current` as the key of the last Play.
    const PlayerState ended = until(audio, [](const PlayerState& s) { return s.status != PlayerStatus::Playing; });
    EXPECT_EQ(ended.status, PlayerStatus::Idle) << ended.error.value_or("");
    EXPECT_EQ(ended.current, clips[i].name);
    EXPECT_EQ(ended.position, 0ns);
  }

  // A seek moves the position past the point sought.
  MediaItem item;
  item.evidence = ev.context.generation();
  item.node_id = id;
  item.attach = static_cast<std::uint32_t>(std::size(clips));
  item.filename = "long.wav";
  item.bytes = long_clip->size();
  audio.send(PlayCommand{item, "long"});
  // The key has to be tested as well: until the job picks up the command the state is still the
  // last clip's Idle, which would end the wait too early.
  ASSERT_EQ(until(audio, [](const PlayerState& s) { return s.status != PlayerStatus::Loading && s.current == "long"; }).status,
            PlayerStatus::Playing);
  audio.send(TogglePauseCommand{});
  EXPECT_EQ(until(audio, [](const PlayerState& s) { return s.status == PlayerStatus::Paused; }).status, PlayerStatus::Paused);
  audio.send(SeekCommand{2s});
  audio.send(TogglePauseCommand{});
  // The clip lasts 3 s, so a second is left to play after the point sought. Idle also ends the
  // wait, so playback that stops early fails the next check without using up the minute.
  const PlayerState moved = until(audio, [](const PlayerState& s) { return s.position >= 2s || s.status == PlayerStatus::Idle; });
  EXPECT_GE(moved.position, 2s);
  audio.send(StopCommand{});
  EXPECT_EQ(until(audio, [](const PlayerState& s) { return s.status == PlayerStatus::Idle; }).status, PlayerStatus::Idle);
}

TEST(MediaPlayer, TooLargeIsRefusedUnread) {
  halvoren::testing::ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
  shell::JobBoard board;
  bool opened = false;
  // Records that it was called, then fails, so `opened` shows whether the player tried to reach
  // the evidence.
  evidence::SourceOpener opener = [&opened]() -> std::expected<std::unique_ptr<evidence::EvidenceSource>, evidence::EvidenceError> {
    opened = true;
    return std::unexpected(evidence::evidence_error(evidence::EvidenceErrorKind::ReaderFailed, {{"text", "x"}}));
  };
  GalleryAudio audio;
  audio.start(shell::JobPlace{&board, 0, "media"}, opener);
  MediaItem item;
  item.filename = "huge.wav";
  // One byte over the limit is the smallest size that must be refused.
  item.bytes = kMediaLoadLimit + 1;
  audio.send(PlayCommand{item, "huge"});
  const PlayerState s = until(audio, [](const PlayerState& s) { return s.status == PlayerStatus::Failed; });
  EXPECT_EQ(s.status, PlayerStatus::Failed);
  EXPECT_EQ(s.error, "Recordings over 96 MB are not played here. Export the attachment to listen to it.");
  EXPECT_FALSE(opened);
  // Pause and seek with nothing loaded change nothing.
  audio.send(TogglePauseCommand{});
  audio.send(SeekCommand{1s});
  audio.send(StopCommand{});
  // The player was left Failed above, so Idle can only come from the commands just sent.
  EXPECT_EQ(until(audio, [](const PlayerState& s) { return s.status == PlayerStatus::Idle; }).status, PlayerStatus::Idle);
}

TEST(AudioDecoder, OnlyThePlayableContainers) {
  halvoren::testing::TempDir dir;
  auto m4a = tone(dir.path(), "t.m4a", 0.2, {"-c:a", "aac"});
  if (!m4a) GTEST_SKIP() << "/usr/bin/ffmpeg is needed to make the clips";
  // None of these opens: AAC in an MP4 container, 100 zero bytes that match no format, and empty
  // input.
  EXPECT_FALSE(AudioDecoder::open(*m4a));
  EXPECT_FALSE(AudioDecoder::open(Bytes(100, 0)));
  EXPECT_FALSE(AudioDecoder::open({}));
  auto wav = tone(dir.path(), "t.wav", 0.5);
  auto d = AudioDecoder::open(*wav);
  ASSERT_TRUE(d) << d.error();
  std::vector<std::int16_t> pcm;
  std::size_t frames = 0;
  while (std::size_t n = (*d)->read(pcm, 4096)) frames += n;
  // ffmpeg's sine source runs at 44100 Hz by default, so 0.5 s gives 22050 frames. The loop above
  // ends when a read returns 0.
  EXPECT_EQ(frames, 22050u);
  ASSERT_TRUE((*d)->duration());
  EXPECT_EQ(*(*d)->duration(), 500ms);
}

}  // namespace
}  // namespace halvoren::media
