// Every .msg sample against the peer counts recorded in
// samples/reference/msg-peer-checks.tsv (message class, attachment and
// recipient storages, 8-bit or Unicode strings).
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "lib/testing/testing.hpp"
#include "src/loose/loose_notes.hpp"
#include "src/loose/msg.hpp"
#include "src/loose/tests/sample_table.hpp"

namespace ht = halvoren::testing;
using namespace halvoren::loose;

TEST(SampleMsg, MatchesPeerCounts) {
  auto samples = ht::samples_dir();
  if (!samples) GTEST_SKIP() << ht::kSamplesMissing;
  auto rows = test_support::read_tsv(*samples / "reference/msg-peer-checks.tsv");
  std::vector<std::string> diffs;
  std::size_t checked = 0;
  for (const auto& r : rows) {
    if (r.size() < 6 || r[0].empty() || !r[0].ends_with(".msg")) continue;
    auto path = *samples / r[0];
    auto snap = ht::EvidenceSnapshot::take(path);
    auto m = read_msg_file(path);
    snap.expect_unchanged();
    if (r[2] == "NOT-OLE") {
      // Not a compound file at all (an RFC 822 text with a .msg name).
      if (m || m.error().kind != LooseErrorKind::NotCompoundFile) diffs.push_back(r[0] + ": expected the compound-file error");
      continue;
    }
    if (!m) {
      diffs.push_back(fmt::format("{}: {}", r[0], loose_error_english(m.error())));
      continue;
    }
    ++checked;
    if (m->message_class.value_or("") != r[2]) diffs.push_back(fmt::format("{} class {} != {}", r[0], m->message_class.value_or(""), r[2]));
    if (std::to_string(m->attachments.size()) != r[3])
      diffs.push_back(fmt::format("{} attachments {} != {}", r[0], m->attachments.size(), r[3]));
    std::size_t people = m->to.size() + m->cc.size() + m->bcc.size();
    // Recipients without name and address are dropped; the display-list
    // fall-back can add one entry per list when there is no storage.
    if (r[4] != "0" && people > std::stoul(r[4]))
      diffs.push_back(fmt::format("{} recipients {} > storages {}", r[0], people, r[4]));
    bool unicode = r[5] == "unicode";
    if (m->unicode.value_or(true) != unicode) diffs.push_back(fmt::format("{} unicode flag differs ({})", r[0], r[5]));
    EXPECT_EQ(m->file_size, std::filesystem::file_size(path)) << r[0];
    // A sound file has nothing not read; the fuzzers' minimised test cases
    // are damaged and may say so.
    if (r[0].find("clusterfuzz-testcase") == std::string::npos)
      for (const auto& n : m->not_read) diffs.push_back(fmt::format("{}: {}", r[0], loose_note_text(n)));
  }
  EXPECT_GT(checked, 100u);
  std::ostringstream all;
  for (auto& d : diffs) all << d << "\n";
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " differences:\n" << all.str();
}
