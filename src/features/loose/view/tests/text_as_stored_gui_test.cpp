// Evidence text as stored, in the window under Xvfb: single messages opened
// with Ctrl+O through the test's file dialog. The Japanese sample MSG that
// declares ISO-2022-JP and stores Shift-JIS shows its subject and body as
// olefile's bytes decoded as shift_jis, unmarked; an MSG whose bytes do
// not decode shows the "suspect text" mark; an EML subject keeps its
// trailing space as Python's email reads it; an attachment pushed behind a
// closing boundary is listed, marked as recovered from the epilogue, with
// the note of the text outside the parts. Screenshots go to the artefacts.
#include <gtest/gtest.h>

#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/loose/loose_notes.hpp"
#include "src/loose/tests/msg_builder.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

TEST(TextAsStoredGui, CodePagesTrailingSpaceAndEpilogueInTheWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path japanese = *samples / "msg/hiraoka-msgreader/nonUnicodeCP932.msg";
  if (!fs::exists(japanese)) GTEST_SKIP() << japanese << " is not in the samples";
  const auto ole = halvoren::testing::python_json(R"(
import json, sys
try:
    import olefile
except ImportError:
    print(json.dumps(None)); sys.exit(0)
o = olefile.OleFileIO(sys.argv[1])
s8 = lambda tag: o.openstream('__substg1.0_' + tag).read().rstrip(b'\0').decode('shift_jis')
print(json.dumps({'subject': s8('0037001E'), 'body': s8('1000001E')}))
)", {japanese.string()});
  if (!ole || ole->is_null()) GTEST_SKIP() << "python3-olefile is not installed";

  store_views::testing::WindowTestEnv env;
  // An MSG declaring 50220 whose Shift-JIS subject is cut inside a character.
  loose::test_support::MsgSpec cut;
  cut.root.string8(0x0037, "\x93\xFA\x96").string8(0x1000, "Body.").int32(0x3FDE, 50220).unicode(0x001A, "IPM.Note");
  const fs::path cut_msg = env.dir() / "cut-shift-jis.msg";
  halvoren::testing::write_file_bytes(cut_msg, loose::test_support::build_msg(cut));
  const fs::path spaced = env.dir() / "trailing-space.eml";
  const std::string spaced_text =
      "From: Ann <ann@example.com>\r\nTo: bob@example.com\r\nSubject: Quarterly report \r\n\r\nBody.\r\n";
  halvoren::testing::write_file_bytes(spaced, std::vector<std::uint8_t>(spaced_text.begin(), spaced_text.end()));
  const fs::path epilogue = env.dir() / "altered-boundary.eml";
  const std::string epilogue_text =
      "From: Ann <ann@example.com>\r\nTo: bob@example.com\r\nSubject: Chart\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
      "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
      "--inner\r\nContent-Type: text/plain\r\n\r\nThe body.\r\n--inner--\r\n"
      "--outex\r\nContent-Type: image/png; name=\"chart.png\"\r\nContent-Disposition: attachment; filename=\"chart.png\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--outer--\r\n";
  halvoren::testing::write_file_bytes(epilogue, std::vector<std::uint8_t>(epilogue_text.begin(), epilogue_text.end()));
  const auto peer = halvoren::testing::python_json(R"(
import email, email.policy, json, sys
out = []
for p in sys.argv[1:]:
    with open(p, 'rb') as f:
        m = email.message_from_binary_file(f, policy=email.policy.default)
    epilogues = [part.epilogue for part in m.walk() if part.is_multipart() and part.epilogue and part.epilogue.strip()]
    out.append({'subject': str(m['Subject']), 'epilogue_boundaries': len(epilogues)})
print(json.dumps(out))
)", {spaced.string(), epilogue.string()});
  ASSERT_TRUE(peer);

  const std::vector<fs::path> files = {japanese, cut_msg, spaced, epilogue};
  std::vector<halvoren::testing::EvidenceSnapshot> snaps;
  for (const auto& f : files) snaps.push_back(halvoren::testing::EvidenceSnapshot::take(f));
  std::vector<loose::ParsedEmail> shown;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "text-as-stored-stuck";
  const int code = d.run([&] {
    const loose::LooseSession& s = d.app().context().loose();
    for (const auto& f : files) {
      d.open_file(f);
      d.wait_until(f.filename().string() + " was not shown", [&] { return s.single && s.single->path == f; });
      d.frames(9);
      d.screenshot("text-as-stored-" + f.stem().string());
      d.frames(3);
      shown.push_back(s.single->message);
    }
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(shown.size(), files.size());
  // The Japanese sample: olefile's bytes as Shift-JIS, nothing suspect.
  EXPECT_EQ(shown[0].subject, (*ole)["subject"].get<std::string>());
  EXPECT_EQ(shown[0].text_body.value_or(""), (*ole)["body"].get<std::string>());
  EXPECT_FALSE(shown[0].suspect_text);
  // A byte the decoder could not read: shown, and marked.
  EXPECT_EQ(shown[1].subject, "\xE6\x97\xA5\xEF\xBF\xBD");
  EXPECT_TRUE(shown[1].suspect_text);
  // The subject as Python's email reads it, trailing space kept.
  EXPECT_EQ(shown[2].subject, (*peer)[0]["subject"].get<std::string>());
  EXPECT_EQ(shown[2].subject, "Quarterly report ");
  // The part behind the closing boundary: listed, marked as recovered.
  ASSERT_EQ((*peer)[1]["epilogue_boundaries"].get<int>(), 1);
  ASSERT_EQ(shown[3].attachments.size(), 1u);
  EXPECT_EQ(shown[3].attachments[0].name, "chart.png");
  EXPECT_EQ(shown[3].attachments[0].recovered_from, "inner");
  EXPECT_NE(loose::loose_not_read_text(shown[3]).find("after the closing boundary \"inner\""), std::string::npos)
      << loose::loose_not_read_text(shown[3]);
  for (auto& s : snaps) s.expect_unchanged();
}
