// Transcribe and Describe in the running program under Xvfb, driven by the
// program's own input: a writer-built store whose message carries
// memo.wav (espeak-ng, "please call me tomorrow morning"), quiet.wav
// (silence), a 4000 x 3000 photo.jpg and a three-second 320 x 240 clip.mkv
// is opened with Ctrl+O; the Inbox, the message and its Attachments tab
// are clicked; Transcribe on memo.wav shows the transcript window with the
// spoken words, on quiet.wav the no-speech notice, Describe on photo.jpg
// the description of the vision engine's test stand-in
// (tests/vision_stand_in.cpp as llama-server in HALVOREN_VISION_DIR), which
// saw the picture at 1024 x 768, and Describe on clip.mkv the stand-in's
// answer for each frame under the Video Analysis title. The custody log
// holds the runs and their outcomes, the transcripts file the four
// results; the store opened again shows the memo's transcript from the
// file, with no second run.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "lib/integrity/custody_log.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "pst/writer/fixture.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/features/local_ai/register.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using local_ai_feature::LocalAiFeature;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The control recorded under `id` in the last frame, in the main window or
// (`child`) in a window of its own. An id that starts with "##" names a
// control by its stable part alone (a tab whose label the pane may shorten
// with "…").
const ui::RecordedItem* local_ai_item(const halvoren::testing::WindowDriver& d, std::string_view id, bool child) {
  for (const auto& it : d.items())
    if ((id.starts_with("##") ? it.id.ends_with(id) : it.id == id) && it.window.starts_with("##child_root") == child)
      return &it;
  return nullptr;
}

LocalAiFeature& feature(main::HalvorenApp& app) { return *app.registry().find<LocalAiFeature>(); }
const local_ai::AnalysisResults& results(main::HalvorenApp& app) {
  return *app.registry().find<local_ai::AnalysisResults>();
}

}  // namespace

TEST(LocalAiGui, TranscribeDescribeStoredAndShownAgain) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  if (!local_ai::pocketsphinx_installed() || !fs::exists("/usr/bin/espeak-ng") || !fs::exists("/usr/bin/ffmpeg"))
    GTEST_SKIP() << "pocketsphinx, pocketsphinx-en-us, espeak-ng and ffmpeg are needed";
  store_views::testing::WindowTestEnv env;
  halvoren::testing::ScopedEnv no_whisper("HALVOREN_WHISPER_DIR", std::nullopt);
  const fs::path vision = env.dir() / "vision-engine";
  fs::create_directories(vision);
  fs::copy_file(HALVOREN_VISION_STAND_IN, vision / "llama-server");
  std::ofstream(vision / "vision-lo-v1.bin") << "model";
  std::ofstream(vision / "vision-lo-proj-v1.bin") << "projector";
  halvoren::testing::ScopedEnv stand_in("HALVOREN_VISION_DIR", vision.string());
  const fs::path memo = env.dir() / "memo.wav", quiet = env.dir() / "quiet.wav", photo = env.dir() / "photo.jpg",
                 clip = env.dir() / "clip.mkv";
  ASSERT_EQ(std::system(fmt::format("/usr/bin/espeak-ng -v en-us+m3 -s 120 -w '{}' 'please call me tomorrow morning'",
                                    memo.string()).c_str()), 0);
  ASSERT_EQ(std::system(fmt::format("/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i anullsrc=r=16000:cl=mono -t 2 "
                                    "-c:a pcm_s16le '{}'", quiet.string()).c_str()), 0);
  ASSERT_EQ(std::system(fmt::format("/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=s=4000x3000 "
                                    "-frames:v 1 '{}'", photo.string()).c_str()), 0);
  ASSERT_EQ(std::system(fmt::format("/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=s=320x240:r=10 -t 3 "
                                    "'{}'", clip.string()).c_str()), 0);
  writer::FixtureStore store;
  store.display_name("Voice mail store");
  const auto inbox = store.folder("Inbox");
  writer::MessageSpec m{.subject = "Voice memo", .sender_name = "Alice", .sender_email = "alice@example.com",
                        .body_text = "A memo, a silence, a photo and a clip."};
  for (const fs::path& p : {memo, quiet, photo, clip})
    m.attachments.push_back({p.filename().string(), halvoren::testing::read_file_bytes(p), {}, nullptr});
  store.message(inbox, m);
  const fs::path pst = env.dir() / "voicemail.pst";
  store.save(pst);
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);

  std::string key;
  std::uint64_t first_generation = 0;
  std::string memo_text, quiet_title, cached_status, memo_title;
  bool quiet_notice = false, memo_drawn = false, all_done = false;
  // What the transcript window showed for a Describe.
  struct Described {
    std::string title, text;
    bool failed = true, panel = false;
  } photo_shown, clip_shown;

  halvoren::testing::WindowDriver d;
  d.stuck_shot = "local-ai-stuck";
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    const auto& slot = feature(app).slot;
    const auto long_job = std::chrono::seconds(240);
    auto in_child = [&](std::string_view id) { return local_ai_item(d, id, true) != nullptr; };
    // A control of the main window clicked (every 40 frames) until `done`.
    auto click_main_until = [&](std::string_view id, std::string_view what, const std::function<bool()>& done) {
      d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
        if (const auto* it = local_ai_item(d, id, false)) return d.centre(*it);
        return std::nullopt;
      }, what, done, 3000, 40);
    };
    // OPEN FILE on the store, its analysis results read (the second time
    // as a new opening).
    auto open_store = [&](bool again) {
      d.open_file(pst);
      d.wait_until(again ? "the store did not open again" : "the store did not open", [&] {
        const auto& ev = app.context().store();
        if (ev.state != browser::PstOpenState::StoreOpen || !ev.source_sha256 || ev.folders.empty()) return false;
        if (again && ev.generation == first_generation) return false;
        const auto& r = results(app);
        return r.store && r.generation == ev.generation;
      });
      key = *app.context().store().source_sha256;
      first_generation = app.context().store().generation;
    };
    // The Inbox, the message and its Attachments tab.
    auto to_attachments = [&] {
      d.pick_folder("Inbox");
      d.wait_until("the Inbox does not list its message", [&] { return app.context().store().view.message_rows.size() == 1; });
      d.open_message("Voice memo");
      d.wait_until("the message does not list its four attachments",
                   [&] { return d.store_reading().viewer.message()->attachments.size() == 4; });
      click_main_until("##tab1", "the Attachments tab did not open", [&] {
        return d.store_reading().pane.tab == reading_pane::MessageTab::Attachments &&
               local_ai_item(d, "Transcribe##attachment_transcribe:0", false) != nullptr;
      });
    };
    // The button clicked until its job has started (or ended at once).
    auto press = [&](std::string_view id, const std::string& name) {
      click_main_until(id, name + " was not started",
                       [&] { return slot.running_name == name || (slot.last && slot.last->name == name); });
    };
    // The job's result in the transcript window, shot.
    auto result_of = [&](const std::string& name, const std::string& shot) {
      d.frames(3);
      d.wait_until("no result for " + name, [&] {
        return !slot.job && slot.last && slot.last->name == name && in_child("transcript_name");
      }, long_job);
      d.screenshot(shot, local_ai_feature::kTranscriptWindowId);
    };
    auto described = [&](const std::string& title, Described& shown) {
      shown.failed = slot.last->failed;
      shown.text = slot.last->text;
      shown.panel = in_child("transcript_text");
      if (ui::testing::child_titled(d.host(), title)) shown.title = title;
    };

    open_store(false);
    to_attachments();
    press("Transcribe##attachment_transcribe:0", "memo.wav");
    result_of("memo.wav", "transcript-memo");
    memo_text = slot.last->text;
    memo_drawn = in_child("transcript_text");
    if (SDL_Window* w = ui::testing::child_titled(d.host(), "Halvoren · Audio Transcript")) memo_title = SDL_GetWindowTitle(w);
    press("Transcribe##attachment_transcribe:1", "quiet.wav");
    result_of("quiet.wav", "transcript-quiet");
    quiet_notice = in_child("transcript_no_speech");
    if (ui::testing::child_titled(d.host(), "Halvoren · Audio Transcript")) quiet_title = "Halvoren · Audio Transcript";
    press("Describe##attachment_describe:2", "photo.jpg");
    result_of("photo.jpg", "transcript-photo");
    described("Halvoren · Image Analysis", photo_shown);
    press("Describe##attachment_describe:3", "clip.mkv");
    result_of("clip.mkv", "transcript-clip");
    described("Halvoren · Video Analysis", clip_shown);
    // The store opened again: the memo's transcript comes from the file.
    open_store(true);
    to_attachments();
    press("Transcribe##attachment_transcribe:0", "memo.wav");
    d.wait_until("the memo's transcript was not shown again",
                 [&] { return !slot.job && slot.last && slot.last->name == "memo.wav"; }, long_job);
    cached_status = app.state().status_text.text();
    all_done = true;
  }, 60000);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(all_done);

  EXPECT_NE(memo_text.find("tomorrow"), std::string::npos) << memo_text;
  EXPECT_TRUE(memo_drawn);
  EXPECT_EQ(memo_title, "Halvoren · Audio Transcript");
  EXPECT_TRUE(quiet_notice);
  EXPECT_EQ(quiet_title, "Halvoren · Audio Transcript");
  EXPECT_FALSE(photo_shown.failed) << photo_shown.text;
  EXPECT_TRUE(photo_shown.text.starts_with("stand-in: jpeg 1024x768, ")) << photo_shown.text;
  EXPECT_TRUE(photo_shown.text.ends_with(" bytes, prompt 1119 bytes")) << photo_shown.text;
  EXPECT_TRUE(photo_shown.panel);
  EXPECT_EQ(photo_shown.title, "Halvoren · Image Analysis");
  // One answer a frame, each about the frame at its own size.
  EXPECT_FALSE(clip_shown.failed) << clip_shown.text;
  EXPECT_TRUE(clip_shown.text.starts_with("[frame 1]\nstand-in: jpeg 320x240, ")) << clip_shown.text;
  EXPECT_EQ(count_of(clip_shown.text, "[frame "), 2u) << clip_shown.text;
  EXPECT_EQ(count_of(clip_shown.text, " bytes, prompt 652 bytes"), 2u) << clip_shown.text;
  EXPECT_TRUE(clip_shown.panel);
  EXPECT_EQ(clip_shown.title, "Halvoren · Video Analysis");
  EXPECT_EQ(cached_status, "memo.wav: transcript from en-us (cached, not re-run).");

  // The transcripts file holds the four results.
  const auto fp = checkpoints::evidence_fingerprint(pst);
  ASSERT_TRUE(fp);
  const auto stored = checkpoints::load_transcript_store(*fp);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->entries.size(), 4u);
  std::set<std::string> names;
  for (const auto& [k, e] : stored->entries) {
    names.insert(e.filename);
    EXPECT_EQ(e.attachment_sha256, k);
    if (e.filename == "photo.jpg" || e.filename == "clip.mkv") {
      EXPECT_EQ(e.text, e.filename == "photo.jpg" ? photo_shown.text : clip_shown.text);
      EXPECT_EQ(e.engine, (vision / "llama-server").string());
      EXPECT_EQ(e.model, (vision / "vision-lo-v1.bin").string());
      continue;
    }
    EXPECT_EQ(e.engine, "pocketsphinx");
    EXPECT_EQ(e.model, "en-us");
    EXPECT_EQ(e.text, e.filename == "memo.wav" ? memo_text : std::string()) << e.filename;
  }
  EXPECT_EQ(names, (std::set<std::string>{"memo.wav", "quiet.wav", "photo.jpg", "clip.mkv"}));

  std::string log;
  for (const auto& p : integrity::custody_segment_paths(key)) log += read_all(p);
  EXPECT_EQ(count_of(log, "\tTRANSCRIBE_AUDIO\t"), 2u) << "one run each, none when shown again\n" << log;
  EXPECT_EQ(count_of(log, "\tTRANSCRIBE_AUDIO_DONE\t"), 2u) << log;
  std::string memo_line;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = std::min(log.find('\n', at), log.size());
    const std::string line = log.substr(at, end - at);
    if (line.find("\tTRANSCRIBE_AUDIO\t") != std::string::npos && line.find("\tmemo.wav\t") != std::string::npos)
      memo_line = line;
    at = end + 1;
  }
  EXPECT_NE(memo_line.find("\tmemo.wav\tbytes="), std::string::npos) << log;
  EXPECT_NE(log.find("engine=pocketsphinx model=en-us"), std::string::npos) << log;
  // Each Describe: its start (ANALYZE_IMAGE for the photo, ANALYZE_VIDEO
  // for the clip, with bytes, digest and model) and its outcome.
  const std::string model = (vision / "vision-lo-v1.bin").string();
  for (const auto& [name, start, other] : {std::tuple{"photo.jpg", "ANALYZE_IMAGE", "ANALYZE_VIDEO"},
                                           std::tuple{"clip.mkv", "ANALYZE_VIDEO", "ANALYZE_IMAGE"}}) {
    std::size_t runs = 0, wrong = 0, done = 0;
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t end = std::min(log.find('\n', at), log.size());
      const std::string line = log.substr(at, end - at);
      if (line.find(fmt::format("\t{}\t", name)) != std::string::npos) {
        const auto has = [&](std::string_view what) { return line.find(fmt::format("\t{}\t", what)) != std::string::npos; };
        if (has(start) && line.find(fmt::format("\t{}\tbytes=", name)) != std::string::npos) {
          ++runs;
          EXPECT_TRUE(line.ends_with(" model=" + model)) << line;
        }
        wrong += has(other);
        done += has("ANALYZE_MEDIA_DONE") && line.find(fmt::format("\t{}\tchars=", name)) != std::string::npos;
      }
      at = end + 1;
    }
    EXPECT_EQ(runs, 1u) << name << "\n" << log;
    EXPECT_EQ(wrong, 0u) << name << "\n" << log;
    EXPECT_EQ(done, 1u) << name << "\n" << log;
  }
  EXPECT_EQ(count_of(log, "\tANALYZE_MEDIA_FAILED\t"), 0u) << log;
  // The stand-in was asked once about the picture shrunk to 1024 x 768,
  // then once a frame of the clip, and its process is gone with each job.
  std::ifstream asked(vision / "stand-in.log");
  std::string line, chat;
  while (std::getline(asked, line))
    if (line.starts_with("chat ")) chat += line + "\n";
  EXPECT_TRUE(chat.starts_with("chat 1024x768 bytes=")) << chat;
  EXPECT_EQ(count_of(chat, "chat "), 3u) << chat;
  EXPECT_EQ(count_of(chat, " prompt=1119 max_tokens=2500\n"), 1u) << chat;
  EXPECT_EQ(count_of(chat, "chat 320x240 bytes="), 2u) << chat;
  EXPECT_EQ(count_of(chat, " prompt=652 max_tokens=400\n"), 2u) << chat;
  snap.expect_unchanged();
}
