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
#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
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

struct Driver {
  std::vector<ui::RecordedItem> items;
  // An id that starts with "##" names a control by its stable part alone
  // (a tab whose label the pane may shorten with "…").
  const ui::RecordedItem* find(std::string_view id, bool child = false) const {
    for (const auto& it : items)
      if ((id.starts_with("##") ? it.id.ends_with(id) : it.id == id) && it.window.starts_with("##child_root") == child)
        return &it;
    return nullptr;
  }
  // Press at `at`, release two frames later, on a recorded control.
  bool click(SDL_Window* w, std::string_view id, int wait, int at = 1) const {
    const ui::RecordedItem* it = find(id);
    if (!w || !it) return false;
    if (wait == at || wait == at + 2)
      ui::testing::mouse_button(w, static_cast<int>((it->min.x + it->max.x) / 2),
                                static_cast<int>((it->min.y + it->max.y) / 2), wait == at);
    return true;
  }
};

SDL_Window* child_titled(ui::GuiHost& host, std::string_view title) {
  for (SDL_Window* w : host.child_windows())
    if (std::string_view(SDL_GetWindowTitle(w)) == title) return w;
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

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  Driver d;
  ui::set_item_record(&d.items);
  const fs::path shots = halvoren::testing::artifacts_dir();
  std::string key;
  std::uint64_t first_generation = 0;
  std::string memo_text, quiet_title, cached_status, memo_title;
  bool quiet_notice = false, memo_drawn = false;
  // What the transcript window showed for a Describe.
  struct Described {
    std::string title, text;
    bool failed = true, panel = false;
  } photo_shown, clip_shown;

  using Step = store_views::testing::WindowStep;
  auto opened = [&](bool again) -> Step {
    return [&, again](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      if (wait == 1) dialogs->push_answer(pst);
      if (wait == 2) ui::testing::press_ctrl_o(host, true);
      if (wait == 4) ui::testing::press_ctrl_o(host, false);
      const auto& ev = app.context().store();
      if (ev.state != browser::PstOpenState::StoreOpen || !ev.source_sha256 || ev.folders.empty()) return false;
      if (again && ev.generation == first_generation) return false;
      const auto& r = results(app);
      if (!r.store || r.generation != ev.generation) return false;
      key = *ev.source_sha256;
      first_generation = ev.generation;
      return true;
    };
  };
  auto inbox_clicked = [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    auto& ev = app.context().store();
    auto& rd = store_views::testing::store_reading(app);
    std::size_t at = 0;
    for (std::size_t i = 0; i < ev.folders.size(); ++i)
      if (ev.folders[i].name == "Inbox") at = i;
    store_views::testing::click_spot(host, rd.folder_spots, at, (wait - 1) % 60);
    return ev.view.selected_folder == at && !ev.view.loading && ev.view.message_rows.size() == 1;
  };
  auto message_clicked = [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    auto& rd = store_views::testing::store_reading(app);
    store_views::testing::click_spot(host, rd.message_spots, 0, (wait - 1) % 60);
    const auto* shown = rd.viewer.message();
    return shown && shown->subject == "Voice memo" && shown->attachments.size() == 4;
  };
  auto tab_clicked = [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    d.click(host.main_window(), "##tab1", (wait - 1) % 40);
    return store_views::testing::store_reading(app).pane.tab == reading_pane::MessageTab::Attachments &&
           d.find("Transcribe##attachment_transcribe:0") != nullptr;
  };
  // Clicks the button until its job has started (or ended at once).
  auto pressed = [&](std::string id, std::string name) -> Step {
    return [&, id, name](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      const auto& slot = feature(app).slot;
      if (slot.running_name == name || (slot.last && slot.last->name == name)) return true;
      d.click(host.main_window(), id, (wait - 1) % 40);
      return false;
    };
  };
  // Waits for the job's result in the transcript window.
  auto result_of = [&](std::string name, std::string shot) -> Step {
    return [&, name, shot](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      const auto& slot = feature(app).slot;
      if (slot.job || !slot.last || slot.last->name != name) return false;
      const bool drawn = d.find("transcript_name", true) != nullptr;
      if (drawn && wait > 3) {
        host.save_screenshot(shots / shot, local_ai_feature::kTranscriptWindowId);
        return true;
      }
      return false;
    };
  };
  auto described = [&](std::string title, Described& shown) -> Step {
    return [&, title](ui::GuiHost& host, main::HalvorenApp& app, int) {
      shown.failed = feature(app).slot.last->failed;
      shown.text = feature(app).slot.last->text;
      shown.panel = d.find("transcript_text", true) != nullptr;
      if (child_titled(host, title)) shown.title = title;
      return true;
    };
  };
  const store_views::testing::WindowSteps steps = {
      {"store opened", opened(false)},
      {"inbox", inbox_clicked},
      {"message", message_clicked},
      {"attachments tab", tab_clicked},
      {"transcribe memo.wav", pressed("Transcribe##attachment_transcribe:0", "memo.wav")},
      {"memo transcript", result_of("memo.wav", "transcript-memo.png")},
      {"memo checked", [&](ui::GuiHost& host, main::HalvorenApp& app, int) {
         memo_text = feature(app).slot.last->text;
         memo_drawn = d.find("transcript_text", true) != nullptr;
         if (SDL_Window* w = child_titled(host, "Halvoren · Audio Transcript")) memo_title = SDL_GetWindowTitle(w);
         return true;
       }},
      {"transcribe quiet.wav", pressed("Transcribe##attachment_transcribe:1", "quiet.wav")},
      {"quiet result", result_of("quiet.wav", "transcript-quiet.png")},
      {"quiet checked", [&](ui::GuiHost& host, main::HalvorenApp&, int) {
         quiet_notice = d.find("transcript_no_speech", true) != nullptr;
         if (child_titled(host, "Halvoren · Audio Transcript")) quiet_title = "Halvoren · Audio Transcript";
         return true;
       }},
      {"describe photo.jpg", pressed("Describe##attachment_describe:2", "photo.jpg")},
      {"photo result", result_of("photo.jpg", "transcript-photo.png")},
      {"photo checked", described("Halvoren · Image Analysis", photo_shown)},
      {"describe clip.mkv", pressed("Describe##attachment_describe:3", "clip.mkv")},
      {"clip result", result_of("clip.mkv", "transcript-clip.png")},
      {"clip checked", described("Halvoren · Video Analysis", clip_shown)},
      {"store opened again", opened(true)},
      {"inbox again", inbox_clicked},
      {"message again", message_clicked},
      {"attachments tab again", tab_clicked},
      {"transcribe memo.wav again", pressed("Transcribe##attachment_transcribe:0", "memo.wav")},
      {"memo from the store", [&](ui::GuiHost&, main::HalvorenApp& app, int) {
         const auto& slot = feature(app).slot;
         if (slot.job || !slot.last || slot.last->name != "memo.wav") return false;
         cached_status = app.state().status_text.text();
         return true;
       }},
  };
  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
        d.items.clear();
      },
      shots / "local-ai-stuck.png", 20000);
  ui::set_item_record(nullptr);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(done.size(), steps.size());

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
