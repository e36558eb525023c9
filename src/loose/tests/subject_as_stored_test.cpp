// A subject is evidence text: shown and exported as stored, trailing and
// inner white space included (trimming is for layout only). Each form of
// the Subject header is checked against Python's email package.
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"
#include "src/loose/eml.hpp"
#include "src/loose/loose_notes.hpp"
#include "src/loose/msg.hpp"
#include "src/loose/tests/msg_builder.hpp"
#include "src/loose/tests/test_files.hpp"

using namespace halvoren::loose;

TEST(SubjectAsStored, EmlSubjectsEqualPythonEmail) {
  // The forms cover plain trailing spaces, a space written as "_" inside an encoded word, two
  // adjacent encoded words whose separating space is not part of the text, a folded line and extra
  // leading spaces.
  const char* headers[] = {
      "Subject: Quarterly report \r\n",
      "Subject: Quarterly report  \r\n",
      "Subject: =?utf-8?q?Quarterly_report_?=\r\n",
      "Subject: =?utf-8?q?Quarterly?= =?utf-8?q?_report_?=\r\n",
      "Subject: =?utf-8?b?w4lsw6h2ZSA=?=\r\n",
      "Subject: Quarterly\r\n report \r\n",
      "Subject:  two leading spaces\r\n",
  };
  halvoren::testing::TempDir tmp;
  std::vector<std::pair<std::string, std::string>> texts;
  // Each header string brings its own line end, so the CRLF added after it makes the empty line
  // that closes the header. The names m0, m1 and so on keep the files distinct.
  for (std::size_t i = 0; i < std::size(headers); ++i)
    texts.emplace_back("m" + std::to_string(i),
                       std::string("From: Ann <ann@example.com>\r\nTo: bob@example.com\r\n") + headers[i] + "\r\nBody.\r\n");
  const std::vector<std::string> paths = test::write_emls(tmp.path(), texts);
  // The script prints one subject per argument in argument order, so index i means the same
  // message in the paths, the headers and the peer's list.
  const auto peer = halvoren::testing::python_json(R"(
import email, email.policy, json, sys
out = []
for p in sys.argv[1:]:
    with open(p, 'rb') as f:
        m = email.message_from_binary_file(f, policy=email.policy.default)
    out.append(str(m['Subject']))
print(json.dumps(out))
)", paths);
  if (!peer) GTEST_SKIP() << "python3 is not installed";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto m = read_eml_file(paths[i]);
    ASSERT_TRUE(m) << headers[i];
    EXPECT_EQ(m->subject, (*peer)[i].get<std::string>()) << headers[i];
  }
}

// The subject is stored once as a Unicode string and once as an 8-bit string, because the two are
// decoded differently. The second has two trailing spaces, so a reader that cut or merged them
// would fail here.
TEST(SubjectAsStored, MsgSubjectKeepsItsTrailingSpace) {
  test_support::MsgSpec s;
  s.root.unicode(0x0037, "Quarterly report ").unicode(0x001A, "IPM.Note");
  auto bytes = test_support::build_msg(s);
  auto m = parse_msg_bytes(bytes, std::nullopt);
  ASSERT_TRUE(m) << loose_error_english(m.error());
  EXPECT_EQ(m->subject, "Quarterly report ");
  test_support::MsgSpec a;
  a.root.string8(0x0037, "Quarterly report  ").int32(0x3FFD, 1252);
  auto m8 = parse_msg_bytes(test_support::build_msg(a), std::nullopt);
  ASSERT_TRUE(m8);
  EXPECT_EQ(m8->subject, "Quarterly report  ");
}
