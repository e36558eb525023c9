// The calendar reading of real archives, through the source the window's
// job reads, against pffexport: the appointment items read are those
// pffexport exports as appointments, each with the same start (to the
// second), and each start the DTSTART of the .ics readpst writes for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "lib/testing/testing.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/features/calendar/core/calendar_reader.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

std::int64_t month_number(const std::string& m) {
  static const char* const kM[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (m == kM[i]) return i + 1;
  return 0;
}

// The start times (UTC seconds) of the appointments pffexport exports from
// the archive's folders (its recovered items left aside).
std::optional<std::multiset<std::int64_t>> peer_starts(const fs::path& archive, const fs::path& work) {
  const fs::path target = work / "peer";
  const std::string cmd = "pffexport -q -m all -t '" + target.string() + "' '" + archive.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::multiset<std::int64_t> out;
  const std::regex start(R"(^Start time:\s+([A-Z][a-z]{2}) (\d{1,2}), (\d{4}) (\d{2}):(\d{2}):(\d{2}))");
  for (const auto& e : fs::recursive_directory_iterator(target.string() + ".export")) {
    if (e.path().filename() != "Appointment.txt") continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, start)) continue;
      const auto days = calendar::days_from_civil(std::stoll(m[3]), static_cast<unsigned>(month_number(m[1])),
                                                  static_cast<unsigned>(std::stoi(m[2])));
      out.insert(days * 86400 + std::stoll(m[4]) * 3600 + std::stoll(m[5]) * 60 + std::stoll(m[6]));
      break;
    }
  }
  return out;
}

// The DTSTART of every event that readpst writes as an .ics file
// (`readpst -e`, which does so for the items of calendar folders), in UTC
// seconds.
std::optional<std::multiset<std::int64_t>> readpst_starts(const fs::path& archive, const fs::path& work) {
  const fs::path target = work / "readpst";
  fs::create_directories(target);
  const std::string cmd = "readpst -q -e -j 0 -o '" + target.string() + "' '" + archive.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::multiset<std::int64_t> out;
  const std::regex start(R"(^DTSTART[^:]*:(\d{4})(\d{2})(\d{2})(?:T(\d{2})(\d{2})(\d{2})Z?)?\r?$)");
  for (const auto& e : fs::recursive_directory_iterator(target)) {
    if (e.path().extension() != ".ics") continue;
    std::ifstream in(e.path());
    std::string line;
    bool in_event = false;  // a journal entry's DTSTART is not an appointment's
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "BEGIN:VEVENT") in_event = true;
      if (line == "END:VEVENT") in_event = false;
      std::smatch m;
      if (!in_event || !std::regex_match(line, m, start)) continue;
      const auto days = calendar::days_from_civil(std::stoll(m[1]), static_cast<unsigned>(std::stoi(m[2])),
                                                  static_cast<unsigned>(std::stoi(m[3])));
      std::int64_t t = days * 86400;
      if (m[4].matched) t += std::stoll(m[4]) * 3600 + std::stoll(m[5]) * 60 + std::stoll(m[6]);
      out.insert(t);
    }
  }
  return out;
}

}  // namespace

TEST(CalendarSamples, AppointmentItemsMatchPffexport) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  if (std::system("command -v pffexport >/dev/null 2>&1") != 0) GTEST_SKIP() << "pffexport is not installed";
  if (std::system("command -v readpst >/dev/null 2>&1") != 0) GTEST_SKIP() << "readpst is not installed";
  const fs::path cases[] = {"ost/aspose/SampleOstFile.ost", "pst/aspose/Outlook.pst", "pst/go-pst/32-bit.pst",
                            "ost/npm-pst-extractor/mtnman1965@outlook.com.ost"};
  int checked = 0;
  for (const fs::path& rel : cases) {
    const fs::path path = *samples / rel;
    if (!fs::exists(path)) continue;
    SCOPED_TRACE(rel.string());
    halvoren::testing::TempDir work;
    const auto peer = peer_starts(path, work.path());
    ASSERT_TRUE(peer) << "pffexport failed";
    const auto written = readpst_starts(path, work.path());
    shell::JobBoard board;
    evidence::EvidenceContext c;
    c.set_job_board(&board);
    c.open(path);
    evidence::testing_support::settle(c);
    auto source = c.source_opener()();
    ASSERT_TRUE(source) << evidence::evidence_error_text(source.error());
    platform::ProgressCell<calendar::CalendarProgress> cell;
    calendar_feature::CalendarReporter reporter(cell, {});
    platform::CancelFlag cancel;
    auto read = calendar_feature::collect_calendar_entries(**source, cancel, reporter);
    ASSERT_TRUE(read) << read.error();
    std::multiset<std::int64_t> ours;
    std::size_t undated = 0;
    for (const auto& e : read->entries) {
      if (e.from_invitation) continue;
      if (e.start) ours.insert(*e.start);
      else ++undated;
    }
    EXPECT_EQ(undated, 0u);
    // The named properties resolved (the location lives in one).
    if (rel.filename() == "SampleOstFile.ost")
      for (const auto& e : read->entries)
        if (!e.from_invitation) {
          EXPECT_EQ(e.location, "meeting request") << e.title;
        }
    EXPECT_EQ(ours, *peer);
    // Each start readpst writes for a calendar folder's item is one of ours.
    ASSERT_TRUE(written) << "readpst failed";
    std::vector<std::int64_t> not_ours;
    std::set_difference(written->begin(), written->end(), ours.begin(), ours.end(), std::back_inserter(not_ours));
    EXPECT_EQ(not_ours, std::vector<std::int64_t>{}) << "readpst -e";
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "none of the sample archives is there";
}
