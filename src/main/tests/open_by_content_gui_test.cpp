// Files whose extension does not say what they are open by their content
// through the program's own input: OPEN FILE (Ctrl+O) with the test's file
// dialog opens a writer-built PST renamed .dat and a test-built EML renamed
// .txt; the status line says "Opened by content: the extension says {ext}",
// the window is saved as a screenshot, and both files are unchanged. An EML
// cut inside its headers opens with the pane's "Not read" note.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <filesystem>
#include <thread>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/loose/loose_notes.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

TEST(OpenByContentGui, RenamedPstAndEmlOpenByContent) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  halvoren::testing::TempDir dir;
  const fs::path pst = dir / "evidence.dat";
  {
    writer::FixtureStore fx;
    fx.display_name("Renamed store");
    const auto inbox = fx.folder("Inbox");
    fx.message(inbox, {.subject = "Quarterly figures", .sender_name = "Alice", .sender_email = "alice@example.com"});
    fx.save(pst);
  }
  const fs::path eml = dir / "message.txt";
  const std::string text =
      "From: Bob Example <bob@example.com>, Carol <carol@example.com>\r\n"
      "To: dave@example.com\r\n"
      "Subject: Renamed message\r\n"
      "Date: Thu, 02 Jan 2020 03:04:05 +0000\r\n\r\n"
      "This message was saved as a text file.\r\n";
  halvoren::testing::write_file_bytes(eml, std::vector<std::uint8_t>(text.begin(), text.end()));
  const fs::path cut = dir / "cut.eml";
  const std::string cut_text = "From: Erin <erin@example.com>\r\nSubject: Cut short\r\nDate: Thu, 02 Ja";
  halvoren::testing::write_file_bytes(cut, std::vector<std::uint8_t>(cut_text.begin(), cut_text.end()));
  std::vector<halvoren::testing::EvidenceSnapshot> snaps = {halvoren::testing::EvidenceSnapshot::take(pst),
                                                            halvoren::testing::EvidenceSnapshot::take(eml),
                                                            halvoren::testing::EvidenceSnapshot::take(cut)};

  store_views::testing::WindowTestEnv env;
  struct Case {
    fs::path path;
    std::string name, status;
    bool store;
  };
  const std::vector<Case> cases = {
      {pst, "open-by-content-pst", "Opened by content: the extension says .dat", true},
      {eml, "open-by-content-eml", "Opened by content: the extension says .txt", false},
      {cut, "open-header-cut-eml", "", false},
  };
  std::vector<std::string> statuses, not_read;
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    for (const Case& c : cases) {
      d.open_file(c.path);
      // Six frames after its evidence is open, the status line and the
      // loose message's note.
      const bool open = d.wait_for([&] {
        return c.store ? app.context().store().path == c.path &&
                             app.context().store().state == browser::PstOpenState::StoreOpen
                       : app.context().loose().single && app.context().loose().single->path == c.path;
      });
      if (open) d.frames(6);
      statuses.push_back(app.state().status_text);
      not_read.push_back(app.context().loose().single ? loose::loose_not_read_text(app.context().loose().single->message)
                                                      : "");
      d.screenshot(c.name);
    }
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(statuses.size(), cases.size());
  EXPECT_TRUE(statuses[0].starts_with("Opened by content: the extension says .dat · Opened · Renamed store · "))
      << statuses[0];
  EXPECT_EQ(statuses[1], "Opened by content: the extension says .txt · Opened · EML · message.txt");
  EXPECT_EQ(statuses[2], "Opened · EML · cut.eml");
  ASSERT_EQ(not_read.size(), cases.size());
  EXPECT_EQ(not_read[2], "The file ends inside a header line at byte " + std::to_string(cut_text.size()) +
                             "; the headers before it are shown and the body is missing.");
  for (auto& s : snaps) s.expect_unchanged();
}
