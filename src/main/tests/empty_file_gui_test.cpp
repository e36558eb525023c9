// An empty file chosen in the window is refused with its error in the
// error notice ("empty file (0 bytes)") and the start page stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;

TEST(EmptyFileGui, AnEmptyFileShowsItsErrorOnTheStartPage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const std::filesystem::path empty = env.dir() / "empty.pst";
  std::ofstream(empty).flush();
  std::string error, status;
  shell::EvidenceKind kind = shell::EvidenceKind::PstStore;
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    d.frames(2);
    app.state().requested_open_path = empty.string();  // as a dropped file arrives
    d.frames(4);
    error = app.state().error_text;
    status = app.state().status_text;
    kind = app.state().evidence_kind;
    d.screenshot("empty-file");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(error, "empty file (0 bytes)");
  EXPECT_EQ(status, "empty file (0 bytes)");
  EXPECT_EQ(kind, shell::EvidenceKind::None);
}
