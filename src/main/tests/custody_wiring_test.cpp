// The custody wiring of the program under Xvfb: the activity window opens
// in its own OS window from the main frame over the run's log, and the
// log bound during the run is sealed when the window closes.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/testing/local_ai_offer.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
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
  halvoren::testing::WindowDriver d;
  halvoren::testing::decline_local_ai_offer();
  const int code = d.run([&] {
    // The evidence bound and a view logged where the program logs them, on
    // its own thread, and the Activity window asked for.
    d.on_program_thread([&] {
      auto& st = d.app().state();
      hook_installed = static_cast<bool>(st.seal_custody_log);
      same_session = custody::run_custody().sink().session_id() == st.session_id;
      st.evidence_kind = shell::EvidenceKind::PstStore;
      custody::bind_evidence(st, key, "/cases/a.pst");
      custody::log_custody_event("VIEW_FOLDER", "Inbox", "messages=2");
      st.windows.activity_log = true;
    });
    d.frames(3);
    children = d.host().child_windows().size();
    if (children == 1) title = SDL_GetWindowTitle(d.host().child_windows()[0]);
    d.screenshot("activity-window-in-app", "activity_log_modal");
    d.frame();
  });
  EXPECT_EQ(code, 0);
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
