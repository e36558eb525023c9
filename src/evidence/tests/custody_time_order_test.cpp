// The times of a custody log never run backwards: the open's line comes
// first without a time later than the lines held while the evidence was
// hashed, a line recorded after later lines were written keeps its place
// in the file and says when it was recorded, and a new segment's first line
// is not later than the line that opened it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/custody_key.hpp"
#include "lib/testing/testing.hpp"
#include "src/evidence/custody_sink.hpp"

namespace halvoren::evidence {
namespace {
namespace fs = std::filesystem;
using namespace integrity;

const std::string kKey(64, 'd');

struct Entry {
  std::string time, action, detail;
};

// The entry lines of a segment (comments and the footer left out).
std::vector<Entry> entries_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<Entry> out;
  for (std::string l; std::getline(in, l);) {
    std::vector<std::string> f;
    std::stringstream ss(l);
    for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
    if (l.ends_with('\t')) f.emplace_back();
    if (f.size() == 8) out.push_back({f[0], f[2], f[7]});
  }
  return out;
}

bool in_time_order(const std::vector<Entry>& es) {
  return std::is_sorted(es.begin(), es.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
}

class SinkTimes : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv env_{"APPDATA", dir_.path().string()};
  testing::ScopedEnv local_{"LOCALAPPDATA", (dir_.path() / "local").string()};
  void SetUp() override { ASSERT_TRUE(load_or_create_custody_signing_key().has_value()); }
  fs::path segment(unsigned n) const {
    return dir_.path() / "Halvoren" / "chain-of-custody" / custody_segment_file_name(kKey, n);
  }
};

TEST_F(SinkTimes, TheOpenLineIsNotLaterThanTheLinesHeldWhileTheEvidenceWasHashed) {
  CustodySink sink;
  sink.begin(1);
  const std::string opened = custody_timestamp();
  sink.record(1, kActionOpenOlm, "/cases/a.olm", "folders=3");
  sink.record(1, kActionViewFolder, "Inbox", "");
  ASSERT_TRUE(sink.bind(1, kKey, "/cases/a.olm"));
  sink.record(1, kActionViewMessage, "Subject", "");
  sink.flush();
  const auto es = entries_of(segment(1));
  ASSERT_EQ(es.size(), 4u);
  EXPECT_EQ(es[0].action, "OPEN_FILE");
  EXPECT_LE(es[0].time, opened);
  EXPECT_TRUE(in_time_order(es));
}

TEST_F(SinkTimes, ALineRecordedAfterLaterLinesWereWrittenSaysWhenItWasRecorded) {
  CustodySink sink;
  ASSERT_TRUE(sink.bind(1, kKey, "/cases/a.pst"));
  sink.record(1, kActionViewFolder, "Inbox", "");
  sink.flush();
  sink.record_at(1, "2020-01-01T00:00:00.000Z", kActionViewMessage, "late", "node_id=7");
  sink.flush();
  const auto es = entries_of(segment(1));
  ASSERT_EQ(es.size(), 3u);
  EXPECT_TRUE(in_time_order(es));
  EXPECT_EQ(es[2].action, "VIEW_MESSAGE");
  EXPECT_EQ(es[2].time, es[1].time);
  EXPECT_EQ(es[2].detail, "node_id=7 recorded_at=2020-01-01T00:00:00.000Z");
}

TEST_F(SinkTimes, ANewSegmentsFirstLineIsNotLaterThanTheLineThatOpenedIt) {
  {
    CustodySink first;
    ASSERT_TRUE(first.bind(1, kKey, "/cases/a.pst"));
    first.record(1, kActionViewFolder, "Inbox", "");
    ASSERT_TRUE(first.seal().has_value());
  }
  CustodySink sink;
  sink.begin(1);
  sink.record(1, kActionViewFolder, "Sent", "");
  ASSERT_TRUE(sink.bind(1, kKey, "/cases/a.pst"));
  sink.flush();
  const auto es = entries_of(segment(2));
  ASSERT_EQ(es.size(), 3u);
  EXPECT_EQ(es[0].action, "CUSTODY_SEGMENT_OPENED");
  EXPECT_EQ(es[1].action, "OPEN_FILE");
  EXPECT_TRUE(in_time_order(es));
}

}  // namespace
}  // namespace halvoren::evidence
