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
#include "lib/testing/loopback_http_server.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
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

// The control recorded under `id` in the last frame, in a window of its own.
const ui::RecordedItem* models_item(const halvoren::testing::WindowDriver& d, std::string_view id) {
  for (const auto& it : d.items())
    if (it.id == id && it.window.starts_with("##child_root")) return &it;
  return nullptr;
}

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
  std::string refused_status, key;
  bool refused_nothing_open = false;

  bool offered = false, tier_switched = false, digests_shown = false, no_offer = false, all_done = false;
  std::string installed_status, stopped_status, status_line;
  std::uint64_t kept = 0;
  const fs::path hi_part = halvoren / "vision" / "vision-hi-v1.bin.part";
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "local-ai-models-stuck";
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    local_ai_feature::ModelWindowState& m = models(app);
    // A control of the models window clicked (every 30 frames) until `done`.
    auto click_until = [&](const std::string& id, std::string_view what, const std::function<bool()>& done) {
      d.click_spot_until(ui::testing::child_titled(d.host(), kTitle), [&]() -> std::optional<ImVec2> {
        if (const auto* it = models_item(d, id)) return d.centre(*it);
        return std::nullopt;
      }, what, done, 3000, 30);
    };
    // Offered at start-up.
    d.frames(2);
    d.wait_until("the models window was not offered at start-up", [&] {
      return m.open && ui::testing::child_titled(d.host(), kTitle) && models_item(d, "models_download");
    });
    offered = true;
    d.screenshot("local-ai-models-offer", local_ai_feature::kModelWindowId);
    // The tier buttons.
    click_until("model_tier:1", "High accuracy was not chosen", [&] { return m.tier == ModelTier::HighAccuracy; });
    click_until("model_tier:0", "Standard was not chosen again", [&] {
      tier_switched = m.tier == ModelTier::Standard;
      return tier_switched;
    });
    click_until("model_tier:1", "High accuracy was not chosen again", [&] { return m.tier == ModelTier::HighAccuracy; });
    // The download, whose first file stalls.
    click_until("models_download", "the download did not start", [&] { return m.job.has_value(); });
    d.wait_until("the first file did not stall", [&] {
      return m.progress && m.progress->file_name == "vision-hi-v1.bin" && m.progress->received_bytes > 0 &&
             m.progress->stalled_secs >= 1 && models_item(d, "models_progress");
    }, std::chrono::seconds(120));
    d.screenshot("local-ai-models-progress", local_ai_feature::kModelWindowId);
    // No evidence opens during the download: Ctrl+O is refused before the
    // file dialog is asked.
    const std::string want = "A model download is running. Stop it in Local AI models before opening evidence.";
    d.dialogs().push_answer(pst);
    d.chord(KMOD_LCTRL, SDL_SCANCODE_O);
    d.wait_for([&] { return app.state().status_text.text() == want; }, 300);
    refused_status = app.state().status_text.text();
    refused_nothing_open = !app.context().path().has_value() && m.job.has_value();
    // Cancel: the part is kept.
    click_until("models_cancel", "Cancel did not stop the download", [&] {
      if (m.job || !m.status) return false;
      stopped_status = m.status->first.text();
      std::error_code ec;
      kept = fs::file_size(hi_part, ec);
      return true;
    });
    // The host answers again; the download resumes and installs.
    server.serve("/engine/vision-hi-v1.bin", {300000});
    server.release_stalls();
    click_until("models_download", "the download did not start again", [&] { return m.job.has_value(); });
    d.wait_until("the models were not installed", [&] { return !m.job && m.status && models_item(d, "models_status"); },
                 std::chrono::seconds(120));
    installed_status = m.status->first.text();
    d.screenshot("local-ai-models-installed", local_ai_feature::kModelWindowId);
    d.wait_until("the digests were not shown", [&] { return !m.digest_job && m.digests.size() >= 2; },
                 std::chrono::seconds(120));
    digests_shown = true;
    click_until("models_dont_ask", "Don't ask again did not close the window", [&] {
      if (m.open) return false;
      status_line = app.state().status_text.text();
      return true;
    });
    // The evidence opened after the download: Ctrl+O, pressed again while
    // the dialog was not asked (the models window going away moves the
    // keyboard focus, which may drop a press).
    {
      const std::size_t asked = d.dialogs().asked().size();
      d.dialogs().push_answer(pst);
      for (int tries = 0; d.dialogs().asked().size() == asked; ++tries) {
        if (tries > 30) d.stop("Ctrl+O did not ask for the evidence after the download");
        d.chord(KMOD_LCTRL, SDL_SCANCODE_O);
        d.wait_for([&] { return d.dialogs().asked().size() > asked; }, 20);
      }
    }
    d.wait_until("the evidence did not open after the download",
                 [&] { return app.context().custody_bound() && app.context().sha256(); });
    key = *app.context().sha256();
    all_done = true;
  }, 60000);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(all_done);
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
  {
    halvoren::testing::WindowDriver again;
    const int code2 = again.run([&] {
      local_ai_feature::ModelWindowState& m = models(again.app());
      again.wait_until("the offer was not checked", [&] { return m.offer_checked; }, 2000);
      no_offer = !m.open;
    }, 2000);
    EXPECT_EQ(code2, 0);
  }
  EXPECT_TRUE(no_offer);
  local_ai::set_model_table_for_tests({});
}
