// A message whose only text part is empty, opened by OPEN FILE through the
// program's own input under Xvfb: Python's email reads the part as 0
// bytes, and the pane says the body is empty plain text, not a body that
// could not be decoded.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <imgui.h>

#include <filesystem>
#include <memory>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/pane_checks.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using namespace halvoren::main::testing;

TEST(EmptyPartGui, AnEmptyTextPartIsAnEmptyBodyNotAnUndecodableOne) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path eml = *dir / "eml" / "hunnysoft" / "m0024.eml";
  if (!fs::exists(eml)) GTEST_SKIP() << "sample " << eml << " is not present";
  // Python's email: the text parts and their decoded sizes.
  const auto parts = run_text("/usr/bin/python3",
                              {"-c",
                               "import sys, email\n"
                               "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
                               "for p in m.walk():\n"
                               "    if p.get_content_maintype() == 'text':\n"
                               "        print(p.get_content_type(), len(p.get_payload(decode=True)))\n",
                               eml.string()});
  ASSERT_TRUE(parts);
  EXPECT_EQ(*parts, "text/plain 0\n");

  store_views::testing::WindowTestEnv env;
  auto snap = halvoren::testing::EvidenceSnapshot::take(eml);
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(eml);
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  std::optional<reading_pane::BodyChoice> shown;
  int wait = 0;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    if (frame > 6000) return false;
    if (owned) app.set_file_dialogs(std::move(owned));
    ++wait;
    const loose::LooseSession& s = app.context().loose();
    if (!s.single) {
      if (wait % 60 == 2 && dialogs->asked().empty()) ui::testing::press_ctrl_o(host, true);
      if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
      if (wait > 1500) return false;
      return true;
    }
    if (const reading_pane::BodyChoice* b = loose::shown_body(s); b && !shown) {
      shown = *b;
      wait = 0;
    }
    if (shown && wait == 5) host.save_screenshot(halvoren::testing::artifacts_dir() / "empty-part-message.png");
    if (shown && wait == 10) return false;
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  ui::set_item_record(nullptr);
  ASSERT_TRUE(shown) << "the message was not shown";
  EXPECT_EQ(shown->kind, "Plain text");
  EXPECT_EQ(shown->text, "");
  snap.expect_unchanged();
}
