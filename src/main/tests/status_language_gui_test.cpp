// The status line is kept as its texts' keys and values: after a language
// switch it is drawn in the new language ("Personal · 47 messages" becomes
// the Japanese line), not left in the language it was made in.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

TEST(StatusLanguageGui, TheStatusLineFollowsALanguageSwitch) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const fs::path pst = env.dir() / "personal.pst";
  {
    // The block ends the fixture's life before the program opens the file it saved.
    writer::FixtureStore fx;
    auto personal = fx.folder("Personal");
    // The number of messages is the 47 expected in the status line, and the delivery times differ
    // by one unit each.
    for (int i = 0; i < 47; ++i)
      fx.message(personal, {.subject = "Message " + std::to_string(i), .sender_name = "Alice",
                            .body_text = "Body.", .delivery_time = 130000000000000000ull + i});
    fx.save(pst);
  }
  std::string english, japanese, drawn_japanese;
  bool all_done = false;
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    const browser::OpenEvidence& ev = app.context().store();
    d.open_file(pst);
    d.wait_store_open();
    d.pick_folder("Personal");
    d.frames(3);
    // The count belongs to a loaded folder, so the line is read after loading has ended and rows
    // are there.
    d.wait_until("the folder lists no rows", [&] { return !ev.view.loading && !ev.view.message_rows.empty(); });
    english = app.state().status_text;
    uicore::set_current_ui_language(uicore::language_row_from_code("ja"));
    d.frames(3);
    japanese = app.state().status_text;
    // Read from what was drawn, apart from the app's state. If the line was not drawn, this stays
    // empty and the last comparison fails.
    if (const auto line = d.label("status_line")) drawn_japanese = *line;
    d.screenshot("status-line-japanese");
    d.frames(1);
    uicore::set_current_ui_language(0);
    all_done = true;
  }, 6000);
  EXPECT_EQ(code, 0);
  // The language is shared by the whole process. Setting it again here covers a run that ended
  // before reaching the reset inside, in which case `all_done` is still false.
  uicore::set_current_ui_language(0);
  EXPECT_TRUE(all_done);
  EXPECT_EQ(english, "Personal · 47 messages");
  EXPECT_EQ(japanese, "Personal · 47 件のメッセージ");
  EXPECT_EQ(drawn_japanese, japanese);
}
