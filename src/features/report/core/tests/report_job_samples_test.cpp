// The whole-archive report job on the newer-layout (4K-page) OST samples:
// every message of the archive is in the PDF, as many as libpff's item
// count in the peers' reference table, page 1's count says so, and the
// evidence is unchanged. Skipped when the samples are absent.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "lib/testing/testing.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/features/report/core/report_job.hpp"
#include "src/report/report_sections.hpp"
#include "src/report/tests/report_checks.hpp"

namespace halvoren::report_feature {
namespace {

namespace fs = std::filesystem;
using Kind = ReportJobEvent::Kind;

// The reference table's row for `file`: column name -> value.
std::map<std::string, std::string> reference_row(const fs::path& tsv, const std::string& file) {
  std::ifstream in(tsv);
  std::string line;
  std::vector<std::string> header;
  auto split = [](const std::string& l) {
    std::vector<std::string> cols;
    std::stringstream s(l);
    std::string c;
    while (std::getline(s, c, '\t')) cols.push_back(c);
    return cols;
  };
  if (std::getline(in, line)) header = split(line);
  while (std::getline(in, line)) {
    const auto cols = split(line);
    if (cols.empty() || cols[0] != file) continue;
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < cols.size() && i < header.size(); ++i) row[header[i]] = cols[i];
    return row;
  }
  return {};
}

TEST(ReportJobSamples, NewerLayoutOstWholeArchiveHoldsEveryMessage) {
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  halvoren::testing::TempDir tmp;
  halvoren::testing::ScopedEnv local{"LOCALAPPDATA", (tmp.path() / "appdata").string()};
  halvoren::testing::ScopedEnv roaming{"APPDATA", (tmp.path() / "roaming").string()};
  int compared = 0;
  for (const char* file : {"ost/npm-pst-extractor/mtnman1965@outlook.com.ost",
                           "ost/npm-pst-extractor/pstextractortest@outlook.com.ost"}) {
    SCOPED_TRACE(file);
    const fs::path ost = *dir / file;
    if (!fs::exists(ost)) continue;
    const auto ref = reference_row(*dir / "reference" / "pst-ost-peer-counts.tsv", file);
    ASSERT_FALSE(ref.empty());
    const auto snap = halvoren::testing::EvidenceSnapshot::take(ost);
    evidence::testing_support::SettledEvidence ev(ost);
    auto source = ev.source();
    ASSERT_TRUE(source);
    ReportRequest r;
    r.scope = ReportScope::WholeArchive;
    r.evidence = ost;
    r.output = tmp.path() / (ost.stem().string() + ".pdf");
    std::uint64_t done = 0, total = 0;
    std::vector<std::string> failures;
    bool finished = false;
    run_report_job(
        *source, r,
        [&](ReportJobEvent e) {
          if (e.kind == Kind::Progress) done = e.done, total = e.total;
          if (e.kind == Kind::Failed) failures.push_back(e.text);
          if (e.kind == Kind::Finished) finished = !e.cancelled;
        },
        platform::CancelFlag(), [] { return std::chrono::steady_clock::now(); }, report::default_report_sections());
    EXPECT_TRUE(finished);
    EXPECT_TRUE(failures.empty()) << failures.front();
    // libpff's item count for the file: every message of every folder,
    // calendar and contact items included, as the archive report takes them.
    const std::uint64_t peer = std::stoull(ref.at("libpff_items"));
    EXPECT_EQ(total, peer);
    EXPECT_EQ(done, peer);
    report::testing::expect_checked_and_embedded(r.output);
    const auto pages = report::testing::page_texts(r.output);
    EXPECT_GE(pages.size(), done + 1);  // page 1, then each message from a page of its own
    ASSERT_FALSE(pages.empty());
    EXPECT_NE(pages.front().find("Messages in report: " + std::to_string(done) + " "), std::string::npos)
        << pages.front();
    snap.expect_unchanged();
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
}

// One PDF per folder on a newer-layout OST: a PDF for each folder that
// holds messages, in the folder pane's order, each holding as many
// messages as a walk of the same source lists in its folder (together the
// libpff item count of the reference table); names taken twice get "-1".
TEST(ReportJobSamples, NewerLayoutOstPerFolderInWalkOrder) {
  const auto dir = halvoren::testing::samples_dir();
  const char* file = "ost/npm-pst-extractor/mtnman1965@outlook.com.ost";
  if (!dir || !fs::exists(*dir / file)) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  halvoren::testing::TempDir tmp;
  halvoren::testing::ScopedEnv local{"LOCALAPPDATA", (tmp.path() / "appdata").string()};
  halvoren::testing::ScopedEnv roaming{"APPDATA", (tmp.path() / "roaming").string()};
  const fs::path ost = *dir / file;
  const auto snap = halvoren::testing::EvidenceSnapshot::take(ost);
  evidence::testing_support::SettledEvidence ev(ost);
  auto source = ev.source();
  ASSERT_TRUE(source);
  std::map<std::size_t, std::uint64_t> counts;
  evidence::walk_messages(*source, [&](std::size_t folder, const evidence::SourceRow&) { ++counts[folder]; },
                          platform::CancelFlag());
  std::vector<std::pair<std::string, std::uint64_t>> expected;  // file stem, messages
  std::map<std::string, int> taken;
  std::uint64_t sum = 0;
  for (const auto& [folder, n] : counts) {
    const std::string& name = source->folders()[folder].name;
    std::string stem = folder_report_path(tmp.path(), name.empty() ? "(unnamed)" : name).stem().string();
    if (const int k = taken[stem]++; k > 0) stem += "-" + std::to_string(k);
    expected.emplace_back(stem, n);
    sum += n;
  }
  const auto ref = reference_row(*dir / "reference" / "pst-ost-peer-counts.tsv", file);
  ASSERT_FALSE(ref.empty());
  EXPECT_EQ(sum, std::stoull(ref.at("libpff_items")));

  ReportRequest r;
  r.scope = ReportScope::PerFolder;
  r.evidence = ost;
  r.output = tmp.path() / "out";
  fs::create_directories(r.output);
  std::vector<fs::path> written;
  bool finished = false;
  auto again = ev.source();
  ASSERT_TRUE(again);
  run_report_job(
      *again, r,
      [&](ReportJobEvent e) {
        if (e.kind == Kind::Failed) ADD_FAILURE() << e.text;
        if (e.kind == Kind::Written) written.push_back(e.path);
        if (e.kind == Kind::Finished) finished = !e.cancelled;
      },
      platform::CancelFlag(), [] { return std::chrono::steady_clock::now(); }, report::default_report_sections());
  EXPECT_TRUE(finished);
  ASSERT_EQ(written.size(), expected.size());
  for (std::size_t k = 0; k < written.size(); ++k) {
    SCOPED_TRACE(written[k].string());
    EXPECT_EQ(written[k].stem().string(), expected[k].first);
    const auto pages = report::testing::page_texts(written[k]);
    ASSERT_FALSE(pages.empty());
    EXPECT_NE(pages.front().find("Messages in report: " + std::to_string(expected[k].second) + " "), std::string::npos)
        << pages.front();
  }
  snap.expect_unchanged();
}

}  // namespace
}  // namespace halvoren::report_feature
