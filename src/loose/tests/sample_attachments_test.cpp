// The EML reader's attachments of samples whose multipart/alternative holds
// a further text rendering of the body (nodemailer's text/watch-html):
// exactly the named parts Python's email finds, that rendering not among
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"
#include "src/loose/eml.hpp"
#include "src/loose/loose_error.hpp"

namespace fs = std::filesystem;
using namespace halvoren;

TEST(SampleEmlAttachments, AnAlternativeTextRenderingIsNoAttachment) {
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path eml = *dir / "eml/nodemailer/nodemailer.eml";
  if (!fs::exists(eml)) GTEST_SKIP() << "sample missing: " << eml;
  const auto peer = halvoren::testing::python_json(R"(
import sys, json, email, email.policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
print(json.dumps(sorted(p.get_filename() for p in m.walk() if p.get_filename())))
)",
                                                   {eml.string()});
  if (!peer) GTEST_SKIP() << "python3 is not installed";
  auto m = loose::read_eml_file(eml);
  ASSERT_TRUE(m) << loose::loose_error_english(m.error());
  std::vector<std::string> ours;
  for (const auto& a : m->attachments) ours.push_back(a.name);
  std::sort(ours.begin(), ours.end());
  std::vector<std::string> theirs;
  for (const auto& n : *peer) theirs.push_back(n.get<std::string>());
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(std::count(ours.begin(), ours.end(), "(unnamed)"), 0);
  // The body is the plain text and the HTML, as before.
  ASSERT_TRUE(m->text_body);
  EXPECT_NE(m->text_body->find("Hello to myself!"), std::string::npos);
  ASSERT_TRUE(m->html_body);
}
