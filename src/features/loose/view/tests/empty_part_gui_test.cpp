// A message whose only text part is empty, opened by OPEN FILE through the
// program's own input under Xvfb: Python's email reads the part as 0
// bytes, and the pane says the body is empty plain text, not a body that
// could not be decoded.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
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
  std::optional<reading_pane::BodyChoice> shown;
  halvoren::testing::WindowDriver d;
  EXPECT_EQ(d.run([&] {
    const loose::LooseSession& s = d.app().context().loose();
    d.open_file(eml);
    d.wait_until("the message was not shown", [&] { return s.single && loose::shown_body(s); });
    shown = *loose::shown_body(s);
    d.frames(4);
    d.screenshot("empty-part-message");
  }), 0);
  ASSERT_TRUE(shown) << "the message was not shown";
  EXPECT_EQ(shown->kind, "Plain text");
  EXPECT_EQ(shown->text, "");
  snap.expect_unchanged();
}
