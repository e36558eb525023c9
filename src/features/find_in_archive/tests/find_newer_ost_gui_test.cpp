// Find in Archive over a 4 KB-page OST (the newer layout, read by the same
// store reader), through the program's own input under Xvfb: the sample
// pstextractortest@outlook.com.ost opened with Ctrl+O, a search for a
// word from Ctrl+Shift+F, the shown hits exported as EML files through
// a fake folder dialog. readpst -e reads the same messages out of the
// sample: each exported message equals its reading (subject, sender, plain
// body, attachments), keeps To and Cc apart with the same addresses and
// the same Message-ID; each file's manifest hash is the file's own and its
// ".sha256" line verifies with sha256sum -c. The sample is unchanged.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/uicore/translate.hpp"
#include "src/archive_search/tests/peer_read.hpp"
#include "src/archive_search/text_fold.hpp"
#include "src/features/find_in_archive/register.hpp"
#include "src/features/find_in_archive/tests/find_steps.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

// Per message file below a folder: subject, the To and the Cc addresses
// (each sorted), the Message-ID.
constexpr const char* kHeaders = R"PY(
import email, os, sys
from email import policy
rows = []
for d, dirs, files in os.walk(sys.argv[1]):
    for f in files:
        if not f.endswith('.eml'):
            continue
        m = email.message_from_bytes(open(os.path.join(d, f), 'rb').read(), policy=policy.default)
        def addrs(name):
            h = m[name]
            return ','.join(sorted(a.addr_spec.lower() for a in h.addresses)) if h is not None else ''
        subject = str(m['subject'] or '').replace('\r', ' ').replace('\n', ' ')
        rows.append('%s\t%s\t%s\t%s' % (subject, addrs('to'), addrs('cc'), str(m['message-id'] or '').strip()))
for r in sorted(rows):
    print(r)
)PY";

std::vector<std::string> header_rows(const fs::path& dir) {
  auto out = archive_search::testing::peer_output("python3", {"-c", kHeaders, dir.string()});
  return out ? archive_search::testing::lines_of(*out) : std::vector<std::string>{};
}

std::string subject_of(const std::string& line) { return line.substr(0, line.find('\t')); }

}  // namespace

TEST(FindInArchiveGui, ANewerLayoutOstSearchedAndExportedAsItsPeersReadIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path sample = *samples / "ost/npm-pst-extractor/pstextractortest@outlook.com.ost";
  if (!fs::is_regular_file(sample)) GTEST_SKIP() << "the 4 KB-page sample OST is not in the samples";
  if (!platform::system_tool_path("readpst") || !platform::system_tool_path("python3"))
    GTEST_SKIP() << "readpst or python3 is not installed";
  store_views::testing::WindowTestEnv env;
  const auto snap = halvoren::testing::EvidenceSnapshot::take(sample);
  const fs::path export_dir = env.dir() / "hits";
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "find-newer-ost-stuck";
  find_in_archive::testing::FindSteps f{d};
  std::size_t hits = 0;
  std::string status;
  const int code = d.run([&] {
    f.open_store(sample, false);
    f.open_find();
    f.click([](const auto& s) { return s.query; }, "the query box");
    d.type("attachment", f.find_win());
    d.frames(2);
    d.key(SDL_SCANCODE_RETURN, f.find_win());
    d.wait_until("the search did not end", [&] {
      const auto& s = f.state();
      return !s.running && !s.events && s.last_query == "attachment";
    }, f.long_job);
    hits = f.state().visible.size();
    d.screenshot("find-newer-ost-results", std::string(find_in_archive::kWindowKey));
    f.export_shown_as_eml(export_dir);
    status = f.state().export_status;
    d.screenshot("find-newer-ost-exported", std::string(find_in_archive::kWindowKey));
  });
  EXPECT_EQ(code, 0);
  ASSERT_GT(hits, 0u);
  EXPECT_EQ(status.find("not exported"), std::string::npos) << status;

  // readpst's messages of the sample whose subject holds the word.
  const fs::path peer_dir = env.dir() / "readpst";
  const auto peer_all = archive_search::testing::readpst_described(sample, peer_dir);
  ASSERT_FALSE(peer_all.empty());
  // readpst adds a calendar file of its own making to a meeting message
  // ("i{digits}.ics"); it is not in the archive.
  const std::regex made_by_readpst(R"(\|?i\d+\.ics:\d+:[0-9a-f]{64})");
  std::multiset<std::string> peer;
  for (const auto& l : peer_all)
    if (archive_search::fold_text(subject_of(l)).find("attachment") != std::string::npos) {
      std::string line = std::regex_replace(l, made_by_readpst, "");
      if (line.ends_with("\t|")) line.pop_back();
      if (const auto t = line.rfind('\t'); t != std::string::npos && line.compare(t + 1, 1, "|") == 0) line.erase(t + 1, 1);
      peer.insert(line);
    }
  ASSERT_FALSE(peer.empty());
  // Every message readpst wrote as mail is among ours as it read it (ours
  // also holds the calendar items of those words, which readpst writes in
  // another form).
  // readpst names a sender without an SMTP address MAILER-DAEMON; ours
  // then has only the name: both are "no address" here.
  auto no_address = [](std::string line) {
    const auto a = line.find('\t'), b = line.find('\t', a + 1);
    if (a != std::string::npos && b != std::string::npos && line.substr(a + 1, b - a - 1).find('@') == std::string::npos)
      line.replace(a + 1, b - a - 1, "(no address)");
    return line;
  };
  {
    std::multiset<std::string> plain;
    for (const auto& l : peer) plain.insert(no_address(l));
    peer = std::move(plain);
  }
  auto ours_all = archive_search::testing::described("eml", export_dir);
  for (auto& l : ours_all) l = no_address(l);
  const std::multiset<std::string> ours(ours_all.begin(), ours_all.end());
  for (const auto& l : peer) {
    std::string same_subject;
    for (const auto& o : ours_all)
      if (subject_of(o) == subject_of(l)) same_subject += "\n  ours: " + o;
    EXPECT_GE(ours.count(l), peer.count(l)) << l << same_subject;
  }
  // To and Cc apart, and the Message-ID, as readpst read them.
  const auto our_headers = header_rows(export_dir);
  std::size_t with_id = 0;
  for (const auto& r : header_rows(peer_dir)) {
    if (archive_search::fold_text(subject_of(r)).find("attachment") == std::string::npos) continue;
    EXPECT_NE(std::find(our_headers.begin(), our_headers.end(), r), our_headers.end()) << r;
    with_id += r.back() == '>';
  }
  EXPECT_GT(with_id, 0u) << "no message of these words carries a Message-ID";
  // The manifest's hash of each file is the file's own; the sidecars verify.
  std::ifstream manifest(export_dir / "manifest.csv");
  std::string line;
  std::getline(manifest, line);
  std::size_t rows = 0;
  for (; std::getline(manifest, line); ++rows) {
    for (const auto& e : fs::directory_iterator(export_dir)) {
      if (e.path().extension() != ".eml") continue;
      const std::string name = e.path().filename().string();
      if (line.find("," + name + ",") == std::string::npos && line.find(",\"" + name + "\",") == std::string::npos)
        continue;
      auto sha = integrity::sha256_file_hex(e.path());
      ASSERT_TRUE(sha);
      EXPECT_NE(line.find("," + *sha + ","), std::string::npos) << line;
    }
  }
  EXPECT_EQ(rows, hits);
  const std::string check = "cd '" + export_dir.string() + "' && for f in *.sha256; do /usr/bin/sha256sum -c --quiet \"$f\" || exit 1; done";
  EXPECT_EQ(std::system(check.c_str()), 0);
  snap.expect_unchanged();
}
