// Custody lines of the loose side land in the log of their own source:
// lines before the source's hash are held and written after it binds, and
// held lines of a source replaced before its hash are counted, never
// written to another file's log.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "lib/integrity/custody_log.hpp"
#include "lib/testing/testing.hpp"
#include "src/custody/custody_session.hpp"
#include "src/main/loose_custody.hpp"

using namespace halvoren;

namespace {
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
integrity::CustodyEntry line(std::string_view action, std::string_view target, std::string_view detail) {
  return {integrity::custody_timestamp(), std::string(action), std::string(target), std::string(detail)};
}
}  // namespace

TEST(LooseCustody, HeldUntilTheSourceHashBindsTheLog) {
  halvoren::testing::TempDir tmp;
  halvoren::testing::ScopedEnv roaming("APPDATA", tmp.path().string());
  halvoren::testing::ScopedEnv local("LOCALAPPDATA", tmp.path().string());
  custody::reset_run_custody_for_tests();
  shell::AppState state;
  main::LooseCustody lc;
  loose::LooseSession s;

  // Another file is bound first: the folder's lines must not go there.
  const std::string other(64, 'b');
  custody::bind_evidence(state, other, "/cases/other.pst");

  s.folder.emplace();
  s.folder->root = "/cases/mail";
  lc.record(s, state, line("OPEN_EMAIL_FOLDER", "/cases/mail", "recursive=true"));
  EXPECT_EQ(lc.held(), 1u);
  const std::string key(64, 'a');
  s.folder->manifest_sha256 = key;
  lc.record(s, state, line("FOLDER_MANIFEST", "/cases/mail", "files=2"));
  EXPECT_EQ(lc.held(), 0u);
  EXPECT_EQ(custody::run_custody().log().evidence_key(), key);

  const std::string text = read_all(*integrity::custody_log_path(key));
  const auto open_at = text.find("\tOPEN_EMAIL_FOLDER\t");
  const auto manifest_at = text.find("\tFOLDER_MANIFEST\t");
  ASSERT_NE(open_at, std::string::npos) << text;
  ASSERT_NE(manifest_at, std::string::npos) << text;
  EXPECT_LT(open_at, manifest_at);
  const std::string other_text = read_all(*integrity::custody_log_path(other));
  EXPECT_EQ(other_text.find("OPEN_EMAIL_FOLDER"), std::string::npos) << other_text;

  // A source replaced before its hash: its held line is counted, not written.
  s.folder.reset();
  s.single.emplace();
  s.single->path = "/cases/one.eml";
  lc.record(s, state, line("OPEN_EML", "/cases/one.eml", ""));
  s.single->path = "/cases/two.eml";
  s.single->sha256 = std::string(64, 'c');
  lc.record(s, state, line("OPEN_EML", "/cases/two.eml", ""));
  EXPECT_EQ(lc.unwritten(), 1u);
  const std::string two = read_all(*integrity::custody_log_path(std::string(64, 'c')));
  EXPECT_EQ(two.find("one.eml"), std::string::npos) << two;
  EXPECT_NE(two.find("two.eml"), std::string::npos) << two;

  // An OLM archive's log is keyed by the archive file's own hash, not by
  // its manifest SHA-256.
  s.single.reset();
  s.folder.emplace();
  s.folder_is_olm = true;
  s.folder->root = "/cases/a.olm";
  s.folder->manifest_sha256 = std::string(64, 'd');
  lc.record(s, state, line("OPEN_OLM", "/cases/a.olm", "folders=1"));
  EXPECT_EQ(lc.held(), 1u);
  s.folder->archive.emplace();
  s.folder->archive->sha256 = std::string(64, 'e');
  lc.record(s, state, line("VIEW_EMAIL", "Hello", "Local/Inbox/message_1.xml"));
  EXPECT_EQ(lc.held(), 0u);
  EXPECT_EQ(custody::run_custody().log().evidence_key(), std::string(64, 'e'));
  EXPECT_FALSE(std::filesystem::exists(*integrity::custody_log_path(std::string(64, 'd'))));
  custody::reset_run_custody_for_tests();
}
