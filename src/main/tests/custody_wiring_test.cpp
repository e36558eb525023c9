// The custody wiring of the program under Xvfb: the activity window opens
// in its own OS window from the main frame over the run's log, and the
// log bound during the run is sealed when the window closes.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/testing/local_ai_offer.hpp"
#include "lib/testing/testing.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/shell/exit_steps.hpp"
#include "src/shell/trail.hpp"

using namespace halvoren;


namespace {
bool has_display() { return std::getenv("DISPLAY") != nullptr; }
}  // namespace

TEST(ProgramCustody, ActivityWindowOpensFromTheFrameAndTheLogIsSealedAtExit) {
  if (!has_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
  halvoren::testing::TempDir tmp;
  halvoren::testing::ScopedEnv local("LOCALAPPDATA", tmp.path().string());
  halvoren::testing::ScopedEnv roaming("APPDATA", tmp.path().string());
  halvoren::testing::ScopedEnv no_fail("HALVOREN_RENDERER_FAIL", std::nullopt);
  shell::trail_reset_for_tests();
  shell::clear_exit_steps_for_tests();
  custody::reset_run_custody_for_tests();
  const std::string key(64, 'd');
  std::size_t children = 0;
  std::string title;
  bool hook_installed = false;
  bool same_session = false;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    auto& st = app.state();
    if (frame == 0) {
      hook_installed = static_cast<bool>(st.seal_custody_log);
      same_session = custody::run_custody().sink().session_id() == st.session_id;
      st.evidence_kind = shell::EvidenceKind::PstStore;
      custody::bind_evidence(st, key, "/cases/a.pst");
      custody::log_custody_event("VIEW_FOLDER", "Inbox", "messages=2");
      st.windows.activity_log = true;
    }
    if (frame == 3) {
      children = host.child_windows().size();
      if (children == 1) title = SDL_GetWindowTitle(host.child_windows()[0]);
      host.save_screenshot(halvoren::testing::artifacts_dir() / "activity-window-in-app.png", "activity_log_modal");
    }
    host.pacer().request_repaint();
    return frame < 5;
  };
  halvoren::testing::decline_local_ai_offer();
  EXPECT_EQ(main::program_main(hooks), 0);
  EXPECT_TRUE(hook_installed);
  EXPECT_TRUE(same_session) << "the log's lines carry the run's session id";
  EXPECT_EQ(children, 1u);
  EXPECT_EQ(title, "Halvoren · Activity / Chain of Custody");
  const auto segment = integrity::custody_log_path(key);
  ASSERT_TRUE(segment.has_value());
  EXPECT_EQ(integrity::verify_custody_segment(*segment).kind, integrity::SegmentVerdict::Kind::Verified);
  shell::trail_reset_for_tests();
  shell::clear_exit_steps_for_tests();
  custody::reset_run_custody_for_tests();
}
