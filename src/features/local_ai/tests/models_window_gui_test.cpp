// The Local AI models window in the running program under Xvfb, driven by
// the program's own input, with small rows in place of the model table and
// the model host a loopback file server: it opens by itself at start-up
// with no evidence open; the tier buttons switch the tier; "Download and
// install" on High accuracy is stopped with Cancel while its first file
// stalls (the part is kept), then started again: it resumes from the part
// and installs both files (their SHA-256 shown and kept beside them);
// "Don't ask again" closes it and stores the answer, and the next start
// makes no offer. Opening evidence (Ctrl+O) while the download runs is
// refused with the gate's text; opened after the download, the evidence's
// custody log holds the download's lines, recorded while nothing was open.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/loopback_http_server.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/settings.hpp"
#include "src/features/local_ai/register.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "pst/writer/fixture.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using local_ai::ModelFile;
using local_ai::ModelTier;
using halvoren::testing::LoopbackHttpServer;

namespace {

constexpr const char* kTitle = "Halvoren · Local AI models";

SDL_Window* child_titled(ui::GuiHost& host, std::string_view title) {
  for (SDL_Window* w : host.child_windows())
    if (std::string_view(SDL_GetWindowTitle(w)) == title) return w;
  return nullptr;
}

struct Driver {
  std::vector<ui::RecordedItem> items;
  const ui::RecordedItem* find(std::string_view id) const {
    for (const auto& it : items)
      if (it.id == id && it.window.starts_with("##child_root")) return &it;
    return nullptr;
  }
  bool click(ui::GuiHost& host, std::string_view id, int wait) const {
    SDL_Window* w = child_titled(host, kTitle);
    const ui::RecordedItem* it = find(id);
    if (!w || !it) return false;
    const int phase = (wait - 1) % 30;
    if (phase == 1 || phase == 3)
      ui::testing::mouse_button(w, static_cast<int>((it->min.x + it->max.x) / 2),
                                static_cast<int>((it->min.y + it->max.y) / 2), phase == 1);
    return true;
  }
};

local_ai_feature::ModelWindowState& models(main::HalvorenApp& app) {
  return app.registry().find<local_ai_feature::LocalAiFeature>()->models;
}

}  // namespace

TEST(LocalAiModelsGui, OfferTiersDownloadStopAndDontAskAgain) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is needed";
  store_views::testing::WindowTestEnv env;
  const fs::path provision = env.dir() / "appdata" / "Halvoren" / "vision" / "provision.json";
  fs::remove(provision);  // the offer has not been answered
  LoopbackHttpServer server;
  ASSERT_GT(server.port(), 0);
  const std::vector<ModelFile> standard = {{"speech-v1.bin", "whisper", 1000, std::nullopt, "ggml-base.bin"},
                                           {"vision-lo-v1.bin", "vision", 200000, std::nullopt, std::nullopt},
                                           {"vision-lo-proj-v1.bin", "vision", 100000, std::nullopt, std::nullopt}};
  const std::vector<ModelFile> high = {standard[0],
                                       {"vision-hi-v1.bin", "vision", 300000, std::nullopt, std::nullopt},
                                       {"vision-hi-proj-v1.bin", "vision", 100000, std::nullopt, std::nullopt}};
  local_ai::set_model_table_for_tests([&](ModelTier t) { return t == ModelTier::Standard ? standard : high; });
  for (const auto& f : standard) server.serve("/engine/" + f.file_name, {f.size_bytes});
  server.serve("/engine/vision-hi-v1.bin", {300000, LoopbackHttpServer::Mode::StallAfter, 60000});
  server.serve("/engine/vision-hi-proj-v1.bin", {100000});
  // The speech row: installed by PocketSphinx here, or else by hand.
  const fs::path halvoren = env.dir() / "appdata" / "Halvoren";
  fs::create_directories(halvoren / "whisper");
  {
    const auto speech = LoopbackHttpServer::bytes(1000);
    std::ofstream(halvoren / "whisper" / "ggml-base.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(speech.data()), 1000);
  }
  uicore::SharedSettings settings;
  settings.model_host = server.base() + "/engine";
  ASSERT_TRUE(uicore::save_shared_settings(settings));

  // The evidence opened during and after the download.
  writer::FixtureStore store;
  store.message(store.folder("Inbox"), {.subject = "After the set-up"});
  const fs::path pst = env.dir() / "after.pst";
  store.save(pst);
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  std::string refused_status, key;
  bool refused_nothing_open = false;

  Driver d;
  ui::set_item_record(&d.items);
  const fs::path shots = halvoren::testing::artifacts_dir();
  bool offered = false, tier_switched = false, digests_shown = false, no_offer = false;
  std::string installed_status, stopped_status, status_line;
  std::uint64_t kept = 0;
  using Step = store_views::testing::WindowStep;
  auto click_until = [&](std::string id, std::function<bool(main::HalvorenApp&)> done) -> Step {
    return [&, id, done](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      if (done(app)) return true;
      d.click(host, id, wait);
      return false;
    };
  };
  const fs::path hi_part = halvoren / "vision" / "vision-hi-v1.bin.part";
  const store_views::testing::WindowSteps steps = {
      {"offered at start-up", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         if (!models(app).open || !child_titled(host, kTitle) || !d.find("models_download") || wait < 3) return false;
         offered = true;
         host.save_screenshot(shots / "local-ai-models-offer.png", local_ai_feature::kModelWindowId);
         return true;
       }},
      {"high accuracy", click_until("model_tier:1", [](main::HalvorenApp& app) {
         return models(app).tier == ModelTier::HighAccuracy;
       })},
      {"standard again", click_until("model_tier:0", [&](main::HalvorenApp& app) {
         tier_switched = models(app).tier == ModelTier::Standard;
         return tier_switched;
       })},
      {"high accuracy again", click_until("model_tier:1", [](main::HalvorenApp& app) {
         return models(app).tier == ModelTier::HighAccuracy;
       })},
      {"download", click_until("models_download", [](main::HalvorenApp& app) { return models(app).job.has_value(); })},
      {"first file stalls", [&](ui::GuiHost& host, main::HalvorenApp& app, int) {
         auto& m = models(app);
         if (!(m.progress && m.progress->file_name == "vision-hi-v1.bin" && m.progress->received_bytes > 0 &&
               m.progress->stalled_secs >= 1 && d.find("models_progress")))
           return false;
         host.save_screenshot(shots / "local-ai-models-progress.png", local_ai_feature::kModelWindowId);
         return true;
       }},
      {"no evidence opens during the download", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         if (wait == 1) dialogs->push_answer(pst);
         if (wait == 2) ui::testing::press_ctrl_o(host, true);
         if (wait == 4) ui::testing::press_ctrl_o(host, false);
         const std::string want = "A model download is running. Stop it in Local AI models before opening evidence.";
         if (app.state().status_text.text() != want && wait < 300) return false;
         refused_status = app.state().status_text.text();
         refused_nothing_open = !app.context().path().has_value() && models(app).job.has_value();
         return true;
       }},
      {"cancel", click_until("models_cancel", [&](main::HalvorenApp& app) {
         auto& m = models(app);
         if (m.job || !m.status) return false;
         stopped_status = m.status->first.text();
         std::error_code ec;
         kept = fs::file_size(hi_part, ec);
         return true;
       })},
      {"the host answers again", [&](ui::GuiHost&, main::HalvorenApp&, int) {
         server.serve("/engine/vision-hi-v1.bin", {300000});
         server.release_stalls();
         return true;
       }},
      {"download resumed", click_until("models_download", [](main::HalvorenApp& app) { return models(app).job.has_value(); })},
      {"installed", [&](ui::GuiHost& host, main::HalvorenApp& app, int) {
         auto& m = models(app);
         if (m.job || !m.status || !d.find("models_status")) return false;
         installed_status = m.status->first.text();
         host.save_screenshot(shots / "local-ai-models-installed.png", local_ai_feature::kModelWindowId);
         return true;
       }},
      {"digests", [&](ui::GuiHost&, main::HalvorenApp& app, int) {
         auto& m = models(app);
         if (m.digest_job || m.digests.size() < 2) return false;
         digests_shown = true;
         return true;
       }},
      {"don't ask again", click_until("models_dont_ask", [&](main::HalvorenApp& app) {
         if (models(app).open) return false;
         status_line = app.state().status_text.text();
         return true;
       })},
      {"evidence opened after the download", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
         if (wait == 1) dialogs->push_answer(pst);
         if (wait == 2) ui::testing::press_ctrl_o(host, true);
         if (wait == 4) ui::testing::press_ctrl_o(host, false);
         if (!app.context().custody_bound() || !app.context().sha256()) return false;
         key = *app.context().sha256();
         return true;
       }},
  };
  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
        d.items.clear();
      },
      shots / "local-ai-models-stuck.png", 20000);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(done.size(), steps.size());
  EXPECT_TRUE(offered);
  EXPECT_TRUE(tier_switched);
  EXPECT_EQ(stopped_status, "Stopped. cancelled. Partial files are kept, so starting again resumes rather than restarting.");
  EXPECT_GT(kept, 0u) << "the part is kept";
  EXPECT_LT(kept, 300000u);
  bool resumed = false;
  for (const auto& r : server.requests())
    if (r.path == "/engine/vision-hi-v1.bin" && r.range == "bytes=" + std::to_string(kept) + "-") resumed = true;
  EXPECT_TRUE(resumed) << "the second run continued the part";
  EXPECT_EQ(installed_status, "Installed. Image and video analysis is available now - no restart needed.");
  for (const auto& f : high)
    if (f.folder == "vision")
      EXPECT_EQ(halvoren::testing::read_file_bytes(halvoren / "vision" / f.file_name),
                LoopbackHttpServer::bytes(f.size_bytes))
          << f.file_name;
  EXPECT_FALSE(fs::exists(hi_part));
  EXPECT_TRUE(digests_shown);
  EXPECT_TRUE(fs::exists(halvoren / "vision" / "vision-hi-v1.bin.sha256"));
  EXPECT_EQ(status_line, "Local AI models will not be offered again at startup.");
  EXPECT_EQ(local_ai::load_provision_prefs(), std::optional<bool>(true));
  EXPECT_EQ(refused_status, "A model download is running. Stop it in Local AI models before opening evidence.");
  EXPECT_TRUE(refused_nothing_open);
  // Two runs begun (the stopped one and the resumed one), one completed.
  std::string log;
  for (const auto& p : integrity::custody_segment_paths(key)) {
    const auto bytes = halvoren::testing::read_file_bytes(p);
    log.append(bytes.begin(), bytes.end());
  }
  std::size_t begun = 0, done_lines = 0;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = std::min(log.find('\n', at), log.size());
    const std::string line = log.substr(at, end - at);
    // ... ACTION, operator, evidence key and path, then target and detail.
    if (line.find("\tMODEL_DOWNLOAD_BEGIN\t") != std::string::npos &&
        line.ends_with("\tHigh accuracy\tfiles=2 bytes=401000"))
      ++begun;
    if (line.find("\tMODEL_DOWNLOAD_DONE\t") != std::string::npos && line.ends_with("\tHigh accuracy\t")) ++done_lines;
    at = end + 1;
  }
  EXPECT_EQ(begun, 2u) << log;
  EXPECT_EQ(done_lines, 1u) << log;

  // The next start makes no offer.
  const store_views::testing::WindowSteps again = {
      {"first frame", [&](ui::GuiHost&, main::HalvorenApp& app, int) {
         if (!models(app).offer_checked) return false;
         no_offer = !models(app).open;
         return true;
       }},
  };
  const auto [done2, code2] = store_views::testing::run_window_steps(again, {}, shots / "local-ai-models-stuck2.png", 2000);
  EXPECT_EQ(code2, 0);
  EXPECT_EQ(done2.size(), again.size());
  EXPECT_TRUE(no_offer);
  ui::set_item_record(nullptr);
  local_ai::set_model_table_for_tests({});
}
