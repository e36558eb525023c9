#pragma once
// What every window test of the store views sets up: per-user folders in a
// temporary folder (so settings and custody logs stay out of the real
// ones), no forced renderer failure, and a fresh session trail and custody
// session, reset again at the end.
#include <filesystem>

#include "lib/testing/testing.hpp"
#include "src/features/custody/core/custody_session.hpp"
#include "src/shell/trail.hpp"

namespace halvoren::store_views::testing {

struct WindowTestEnv {
  halvoren::testing::TempDir tmp;
  halvoren::testing::ScopedEnv local{"LOCALAPPDATA", (tmp.path() / "appdata").string()};
  halvoren::testing::ScopedEnv roaming{"APPDATA", (tmp.path() / "roaming").string()};
  halvoren::testing::ScopedEnv no_fail{"HALVOREN_RENDERER_FAIL", std::nullopt};
  WindowTestEnv() {
    shell::trail_reset_for_tests();
    custody::reset_run_custody_for_tests();
  }
  ~WindowTestEnv() {
    shell::trail_reset_for_tests();
    custody::reset_run_custody_for_tests();
  }
  const std::filesystem::path& dir() const { return tmp.path(); }
};

}  // namespace halvoren::store_views::testing
