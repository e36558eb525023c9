// The salvage job in the running program under Xvfb: a damaged Unicode PST
// opened through OPEN FILE (Ctrl+O with the test's dialog) is a salvage
// candidate; a job started on it is drained by the program's own frames,
// the status line shows the summary, the log gets SALVAGE_DONE, and the
// file is unchanged.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "src/features/custody/core/custody_session.hpp"
#include "src/features/store/view/tests/window_env.hpp"
#include "src/features/salvage/register.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/salvage/tests/synthetic_pst.hpp"

using namespace halvoren;
using namespace halvoren::salvage::testing;

TEST(SalvageInProgram, AJobOnACandidateIsDrainedByTheFramesAndItsSummaryShown) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  SyntheticPst f;
  f.add_block(0x40, property_context({text_prop(0x3001, "Inbox")})[0]);
  f.add_block(0x44, property_context({text_prop(0x0037, "Hello"), text_prop(0x001A, "IPM.Note")})[0]);
  f.add_nbt_leaf(0x100, {{0x8022, 0x40, 0, 0x122}, {0x24, 0x44, 0, 0x8022}});
  const auto path = f.save(env.dir() / "damaged.pst");
  const auto snap = halvoren::testing::EvidenceSnapshot::take(path);
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(path);

  enum class Phase { Ask, Opening, Salvaging, Done } phase = Phase::Ask;
  int wait = 0;
  std::string candidate_status, candidate_error, summary, key;
  bool progress_seen = false;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (frame > 20000) return false;
    if (owned) app.set_file_dialogs(std::move(owned));
    browser::OpenEvidence& ev = app.context().store();
    ++wait;
    switch (phase) {
      case Phase::Ask:
        if (wait % 60 == 2 && dialogs->asked().empty()) ui::testing::press_ctrl_o(host, true);
        if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
        if (!dialogs->asked().empty()) phase = Phase::Opening;
        break;
      case Phase::Opening:
        if (ev.state == browser::PstOpenState::SalvageCandidate && ev.source_sha256) {
          candidate_status = app.state().status_text;
          candidate_error = app.state().error_text;
          key = *ev.source_sha256;
          // What the damaged-archive view will do: start the job for this file.
          salvage_feature::start_salvage(*app.registry().find<salvage_feature::SalvageFeature>(), app.jobs(),
                                         salvage::evidence_salvage_source(ev.file), ev.generation,
                                         [] { ui::GuiHost::wake(); });
          phase = Phase::Salvaging;
        }
        break;
      case Phase::Salvaging:
        if ((*app.registry().find<salvage_feature::SalvageFeature>()).rx && app.state().status_text.text().starts_with("Salvage: ")) progress_seen = true;
        if (!(*app.registry().find<salvage_feature::SalvageFeature>()).rx && (*app.registry().find<salvage_feature::SalvageFeature>()).archive) {
          summary = app.state().status_text;
          phase = Phase::Done;
          wait = 0;
        }
        break;
      case Phase::Done:
        if (wait == 3) host.save_screenshot(halvoren::testing::artifacts_dir() / "salvage-summary.png");
        return wait < 5;
    }
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  EXPECT_EQ(phase, Phase::Done);
  // Until the damaged-archive view is in the program, the open says the
  // file could not be opened and points at nothing.
  EXPECT_EQ(candidate_error.rfind("Cannot open " + path.string() + ": ", 0), 0u) << candidate_error;
  EXPECT_EQ(candidate_status, "Damaged PST - it could not be opened, and salvage is not available in this build.");
  EXPECT_EQ(summary,
            "Reconstructed 1 folder(s), 1 item(s) (1 full, 0 partial, 0 stub, 0 orphaned, 0 found by block scan).");
  (void)progress_seen;  // a small file may finish within one frame
  std::string log;
  for (const auto& p : integrity::custody_segment_paths(key)) {
    std::ifstream in(p);
    log += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(log.find("SALVAGE_CANDIDATE\t"), std::string::npos) << log;
  const auto done = log.find("\tSALVAGE_DONE\t");
  ASSERT_NE(done, std::string::npos) << log;
  EXPECT_NE(log.find("\t" + path.string() + "\tfolders=1 messages=1 full=1 ", done), std::string::npos) << log;
  snap.expect_unchanged();
}
