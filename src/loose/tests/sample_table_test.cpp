// Every .eml sample against the values Python's email package gives for it
// (tests/data/eml_expected.tsv, made by tests/data/make_eml_expected.py), and
// every .msg sample that OLE::Storage_Lite reads against the values it gives
// (tests/data/msg_expected.tsv, made by tests/data/make_msg_expected.pl).
// Understood differences are listed with their reason beside each table.
#include <gtest/gtest.h>

#include <sstream>

#include "lib/testing/testing.hpp"
#include "src/loose/eml.hpp"
#include "src/loose/msg.hpp"
#include "src/loose/tests/sample_table.hpp"

namespace ht = halvoren::testing;
using namespace halvoren::loose;

namespace {

template <class Reader>
void run_table(const std::string& table, const std::string& known_file, std::size_t min_rows, Reader read,
               bool skip_message_sizes) {
  auto samples = ht::samples_dir();
  if (!samples) GTEST_SKIP() << ht::kSamplesMissing;
  auto data = ht::source_dir() / "src/loose/tests/data";
  auto rows = test_support::read_tsv(data / table);
  ASSERT_GT(rows.size(), min_rows);
  auto known = test_support::read_known_differences(data / known_file);
  std::vector<std::string> mismatches;
  for (const auto& r : rows) {
    auto path = *samples / r.at(0);
    auto snap = ht::EvidenceSnapshot::take(path);
    auto m = read(path);
    snap.expect_unchanged();
    ASSERT_TRUE(m.has_value()) << r.at(0) << ": " << loose_error_english(m.error());
    test_support::Observed o;
    o.subject = m->subject;
    o.from = m->from_address;
    o.to = m->to.size();
    o.cc = m->cc.size();
    o.body = test_support::body_kind(*m);
    o.attachments = test_support::attachment_list(*m, skip_message_sizes);
    o.senders = m->from_all.size();
    for (auto& d : test_support::compare_row(r, o, known)) mismatches.push_back(d);
  }
  std::ostringstream all;
  for (auto& s : mismatches) all << s << "\n";
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " differences:\n" << all.str();
}

}  // namespace

TEST(SampleEml, MatchesIndependentParser) {
  run_table("eml_expected.tsv", "eml_known_differences.tsv", 200, [](const auto& p) { return read_eml_file(p); }, true);
}

TEST(SampleMsg, MatchesIndependentReader) {
  run_table("msg_expected.tsv", "msg_known_differences.tsv", 60, [](const auto& p) { return read_msg_file(p); }, false);
}
