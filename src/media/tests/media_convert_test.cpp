// The media converter: where ffmpeg is looked for, the staged copy's name,
// a run's failure texts, its deadline and cancel (the child's whole group
// gone), the playlist-like attachment that must not reach beyond itself,
// and, with the system's ffmpeg, frames of a clip and a WAV without
// samples. Every run leaves no file behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "lib/platform/child_process.hpp"
#include "lib/testing/testing.hpp"
#include "src/media/media_convert.hpp"
#include "src/media/picture_decode.hpp"

namespace halvoren::media {
namespace {

namespace fs = std::filesystem;
using halvoren::testing::ScopedEnv;
using halvoren::testing::TempDir;

void write_exec(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all);
}
bool empty_dir(const fs::path& p) { return fs::is_empty(p); }
// Whether no process of the group is left (killed ones are reaped by the
// system, which may take a moment).
bool group_gone(pid_t group) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(-group, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(MediaConvert, WhereFfmpegIsLookedFor) {
  TempDir dir;
  ScopedEnv local("LOCALAPPDATA", (dir.path() / "local").string());
  const fs::path own = dir.path() / "local/Halvoren/ffmpeg/ffmpeg";
  const fs::path vision = dir.path() / "local/Halvoren/vision/ffmpeg";
  struct Case {
    const char* what;
    std::optional<std::string> env;
    bool own_exists, vision_exists;
    std::optional<fs::path> want;  // none: /usr/bin/ffmpeg when it exists
  };
  fs::create_directories(dir.path() / "a-folder");
  const Case cases[] = {
      {"named file", (dir.path() / "mine").string(), true, true, dir.path() / "mine"},
      {"named folder: skipped", (dir.path() / "a-folder").string(), true, false, own},
      {"named missing file: skipped", (dir.path() / "nothing").string(), false, true, vision},
      {"empty: skipped", "", true, false, own},
      {"relative: skipped", "ffmpeg", false, true, vision},
      {"unset, no per-user copy", std::nullopt, false, false, std::nullopt},
  };
  write_exec(dir.path() / "mine", "#!/bin/sh\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(own), fs::remove(vision);
    if (c.own_exists) write_exec(own, "#!/bin/sh\n");
    if (c.vision_exists) write_exec(vision, "#!/bin/sh\n");
    ScopedEnv env("HALVOREN_FFMPEG", c.env);
    const auto found = locate_ffmpeg();
    if (c.want) {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, *c.want);
    } else if (fs::is_regular_file("/usr/bin/ffmpeg")) {
      EXPECT_EQ(found.value_or(""), "/usr/bin/ffmpeg");
    }
  }
  EXPECT_EQ(convert_error_message({MediaConvertErrorKind::NotFound, ""}),
            "media converter not found (). Nothing was analysed - this is NOT a finding that the attachment is empty or "
            "harmless.");
}

TEST(MediaConvert, StagedNamesComeFromAnAllowList) {
  const std::pair<const char*, const char*> cases[] = {
      {"voice.M4A", "m4a"}, {"noext", "bin"},          {"a.b.mp3", "mp3"},  {"x.verylongext", "bin"},
      {"x.m4a;rm", "bin"},  {"x.\xC3\xA9t\xC3\xA9", "bin"}, {"x.", "bin"},  {"clip.3GP", "3gp"},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(staged_extension(name), ext) << name;
  TempDir tmp;
  ScopedEnv t("TMPDIR", tmp.path().string());
  {
    auto dir = MediaTempDir::make();
    ASSERT_TRUE(dir);
    const std::vector<std::uint8_t> bytes = {'a', 'b', 'c'};
    auto staged = stage_media_file(*dir, bytes, "../../evil.WAV");
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->parent_path(), dir->path());
    EXPECT_EQ(staged->filename(), "ba7816bf8f01cfea414140de5dae2223.wav");
  }
  EXPECT_TRUE(empty_dir(tmp.path()));
}

// A stand-in ffmpeg: writes its pid, five error lines, starts a sleeping
// child of its own and sleeps, or exits with a code.
fs::path fake_ffmpeg(const fs::path& dir, const std::string& body) {
  const fs::path p = dir / "fake-ffmpeg";
  write_exec(p, "#!/bin/sh\necho $$ > " + (dir / "pid").string() +
                    "\nfor i in 1 2 3 4 5; do echo \"problem $i\" >&2; done\n" + body);
  return p;
}
pid_t read_pid(const fs::path& dir) {
  std::ifstream in(dir / "pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(MediaConvert, FailureDeadlineAndCancel) {
  TempDir dir;
  const auto exits = fake_ffmpeg(dir.path(), "exit 3\n");
  auto r = run_ffmpeg(exits, {"-i", "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (MediaConvertError{MediaConvertErrorKind::Failed, "ffmpeg exited 3: problem 1 / problem 2 / problem 3"}));
  EXPECT_EQ(convert_error_message(r.error()), "media conversion failed: ffmpeg exited 3: problem 1 / problem 2 / problem 3");

  const auto sleeps = fake_ffmpeg(dir.path(), "sleep 60 &\nwait\n");
  r = run_ffmpeg(sleeps, {}, {nullptr, std::chrono::seconds(1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "ffmpeg timed out after 1 s");
  // The group, its sleeping child included, is gone (on a loaded machine
  // the script may not have started before its deadline).
  const pid_t timed_out = read_pid(dir.path());
  if (timed_out > 0) EXPECT_TRUE(group_gone(timed_out));

  platform::CancelFlag cancel;
  std::thread stopper([&] {
    for (int i = 0; i < 500 && read_pid(dir.path()) == timed_out; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel.cancel();
  });
  r = run_ffmpeg(sleeps, {}, {&cancel, std::chrono::seconds(120)});
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "cancelled");
  const pid_t cancelled = read_pid(dir.path());
  if (cancelled > 0 && cancelled != timed_out) EXPECT_TRUE(group_gone(cancelled));

  r = run_ffmpeg(dir.path() / "no-such-program", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("could not start ffmpeg: ")) << r.error().text;
}

// The system's ffmpeg (a test dependency); skipped with a message without it.
std::optional<fs::path> system_ffmpeg() {
  if (fs::is_regular_file("/usr/bin/ffmpeg")) return fs::path("/usr/bin/ffmpeg");
  return std::nullopt;
}
std::vector<std::uint8_t> make_with_ffmpeg(const fs::path& dir, const std::vector<std::string>& args, const std::string& name) {
  const fs::path out = dir / name;
  std::vector<std::string> all = {"-nostdin", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(out.string());
  auto child = platform::ChildProcess::start("/usr/bin/ffmpeg", all);
  EXPECT_TRUE(child);
  if (!child) return {};
  const auto r = child->wait(nullptr, std::nullopt);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  std::ifstream in(out, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  fs::remove(out);
  return bytes;
}

TEST(MediaConvert, WithTheSystemFfmpeg) {
  const auto ffmpeg = system_ffmpeg();
  if (!ffmpeg) GTEST_SKIP() << "/usr/bin/ffmpeg is not installed";
  TempDir work, tmp;
  const auto clip = make_with_ffmpeg(work.path(), {"-f", "lavfi", "-i", "testsrc=duration=7:size=1600x900:rate=10",
                                                   "-pix_fmt", "yuv420p"}, "clip.mp4");
  ASSERT_FALSE(clip.empty());
  ScopedEnv t("TMPDIR", tmp.path().string());
  auto frames = extract_video_frames(*ffmpeg, clip, "clip.mp4", 10);
  ASSERT_TRUE(frames) << convert_error_message(frames.error());
  EXPECT_EQ(frames->size(), 4u);  // 0, 2, 4 and 6 s
  for (const auto& f : *frames) {
    auto d = decode_picture(f);
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->width, 1024);
    EXPECT_EQ(d->height, 576);
  }
  auto one = extract_video_frames(*ffmpeg, clip, "clip.mp4", 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);

  // A WAV header without samples.
  std::vector<std::uint8_t> empty_wav = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                         1,   0,   2,   0,   0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0,
                                         'd', 'a', 't', 'a', 0, 0, 0, 0};
  ASSERT_EQ(empty_wav.size(), 44u);
  auto none = convert_audio_for_playback(*ffmpeg, empty_wav, "silence.wav");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (MediaConvertError{MediaConvertErrorKind::NoOutput, "silence.wav: no audio track was found"}));

  // A playlist naming a file outside the staged copy is refused.
  const std::string list = "ffconcat version 1.0\nfile '/etc/hostname'\n";
  auto refused = convert_audio_for_playback(*ffmpeg, std::vector<std::uint8_t>(list.begin(), list.end()), "list.ffconcat");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, MediaConvertErrorKind::Failed);

  const auto m4a = make_with_ffmpeg(work.path(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac"}, "tone.m4a");
  auto wav = convert_audio_for_playback(*ffmpeg, m4a, "tone.m4a");
  ASSERT_TRUE(wav) << convert_error_message(wav.error());
  EXPECT_GT(wav->size(), 44u + 44100u);
  EXPECT_TRUE(empty_dir(tmp.path()));  // nothing staged or written is left
}

}  // namespace
}  // namespace halvoren::media
