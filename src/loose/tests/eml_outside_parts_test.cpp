// Text outside a multipart's parts (before its first boundary, after its
// closing one), on fixtures made here and checked against Python's email
// package: its preamble and epilogue, and its parts. A part pushed into an
// epilogue by a damaged boundary line is offered as that part, marked as
// recovered; white space alone is no note.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"
#include "src/loose/eml.hpp"
#include "src/loose/loose_notes.hpp"
#include "src/loose/tests/test_files.hpp"

using namespace halvoren::loose;

namespace {

// The PNG signature and an IHDR start, in base64.
const std::string kPng = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

std::string message(const std::string& outer_delimiter, const std::string& preamble, const std::string& epilogue) {
  return "From: Ann <ann@example.com>\r\nTo: bob@example.com\r\nSubject: Outside the parts\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n" +
         preamble +
         "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
         "--inner\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nThe body.\r\n"
         "--inner\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<p>The body.</p>\r\n"
         "--inner--\r\n" +
         outer_delimiter +
         "\r\nContent-Type: image/png; name=\"chart.png\"\r\nContent-Disposition: attachment; filename=\"chart.png\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         kPng + "\r\n--outer--\r\n" + epilogue;
}

}  // namespace

TEST(EmlOutsideParts, PreambleAndEpilogueEqualPythonEmail) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      // One byte of the outer delimiter altered: the PNG part falls after
      // the inner multipart's closing boundary.
      {"altered_boundary", message("--outex", "", "")},
      {"preamble_text", message("--outer", "This is a multi-part message in MIME format.\r\n", "")},
      {"epilogue_white_space", message("--outer", "", "\r\n  \r\n\t\r\n")},
      {"intact", message("--outer", "", "")},
  };
  halvoren::testing::TempDir tmp;
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& c : cases) texts.emplace_back(c.name, c.text);
  const std::vector<std::string> paths = test::write_emls(tmp.path(), texts);
  // For each message: every multipart's boundary with a preamble or an
  // epilogue that holds more than white space; the leaf parts that are
  // not the body; and each MIME part found in such text (its header block
  // onwards), decoded.
  const auto peer = halvoren::testing::python_json(R"(
import email, email.policy, json, re, sys
out = []
for p in sys.argv[1:]:
    with open(p, 'rb') as f:
        m = email.message_from_binary_file(f, policy=email.policy.compat32)
    outside, parts, recovered = [], [], []
    for part in m.walk():
        if part.is_multipart():
            for where, text in (('preamble', part.preamble), ('epilogue', part.epilogue)):
                if text and text.strip():
                    outside.append([where, part.get_boundary()])
                    at = re.search(r'^[!-9;-~]+:', text, re.M)
                    inner = email.message_from_string(text[at.start():]) if at else None
                    if inner is not None and inner.get('Content-Type'):
                        recovered.append([inner.get_filename() or '(unnamed)', inner.get_payload(decode=True).hex()])
        elif part.get_content_type() not in ('text/plain', 'text/html'):
            parts.append(part.get_filename() or '(unnamed)')
    out.append({'outside': outside, 'parts': parts, 'recovered': recovered})
print(json.dumps(out))
)", paths);
  if (!peer) GTEST_SKIP() << "python3 is not installed";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& want = (*peer)[i];
    auto snap = halvoren::testing::EvidenceSnapshot::take(paths[i]);
    auto m = read_eml_file(paths[i]);
    snap.expect_unchanged();
    ASSERT_TRUE(m) << loose_error_english(m.error());
    // The notes of text outside the parts, as Python's preamble/epilogue.
    std::vector<std::vector<std::string>> outside;
    for (const auto& n : m->not_read) {
      if (n.kind == LooseNoteKind::TextBeforeFirstBoundary) outside.push_back({"preamble", loose_note_value(n, "boundary")});
      if (n.kind == LooseNoteKind::TextAfterClosingBoundary) outside.push_back({"epilogue", loose_note_value(n, "boundary")});
    }
    EXPECT_EQ(outside, want["outside"].get<std::vector<std::vector<std::string>>>());
    // Python's parts are the ones read whole; the recovered ones come after.
    std::vector<std::string> whole;
    std::vector<std::vector<std::string>> recovered;
    for (const auto& a : m->attachments) {
      if (!a.recovered_from) {
        whole.push_back(a.name);
        EXPECT_FALSE(a.not_read) << a.name;
        continue;
      }
      ASSERT_TRUE(a.data) << a.name;
      std::string hex;
      for (std::uint8_t b : *a.data) hex += fmt::format("{:02x}", b);
      recovered.push_back({a.name, hex});
    }
    EXPECT_EQ(whole, want["parts"].get<std::vector<std::string>>());
    EXPECT_EQ(recovered, want["recovered"].get<std::vector<std::vector<std::string>>>());
    EXPECT_EQ(m->text_body.value_or(""), "The body.");
    // Each note is drawn in the words the examiner reads.
    for (const auto& n : m->not_read) EXPECT_FALSE(loose_note_text(n).empty());
  }
}
