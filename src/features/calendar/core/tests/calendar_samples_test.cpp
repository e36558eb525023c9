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
#include "src/calendar/appointment.hpp"
#include "src/calendar/ics.hpp"
#include "src/features/calendar/core/calendar_reader.hpp"
#include "src/features/calendar/core/calendar_state.hpp"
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

struct WrittenEvent {
  std::string summary;
  std::int64_t start = 0, end = 0;
  bool has_start = false;
};

// The events readpst writes as .ics files, with their UTC bounds.
std::optional<std::vector<WrittenEvent>> readpst_events(const fs::path& archive, const fs::path& work) {
  const fs::path target = work / "readpst-events";
  fs::create_directories(target);
  const std::string cmd = "readpst -q -e -j 0 -o '" + target.string() + "' '" + archive.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  const std::regex when(R"(^(DTSTART|DTEND)[^:]*:(\d{4})(\d{2})(\d{2})(?:T(\d{2})(\d{2})(\d{2})Z?)?$)");
  std::vector<WrittenEvent> out;
  for (const auto& e : fs::recursive_directory_iterator(target)) {
    if (e.path().extension() != ".ics") continue;
    std::ifstream in(e.path());
    std::string line;
    std::optional<WrittenEvent> ev;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "BEGIN:VEVENT") ev.emplace();
      if (!ev) continue;
      if (line == "END:VEVENT") {
        out.push_back(*ev);
        ev.reset();
        continue;
      }
      if (line.starts_with("SUMMARY:")) ev->summary = line.substr(8);
      std::smatch m;
      if (!std::regex_match(line, m, when)) continue;
      std::int64_t t = calendar::days_from_civil(std::stoll(m[2]), static_cast<unsigned>(std::stoi(m[3])),
                                                 static_cast<unsigned>(std::stoi(m[4]))) * 86400;
      if (m[5].matched) t += std::stoll(m[5]) * 3600 + std::stoll(m[6]) * 60 + std::stoll(m[7]);
      (m[1] == "DTSTART" ? ev->start : ev->end) = t;
      if (m[1] == "DTSTART") ev->has_start = true;
    }
  }
  return out;
}

// The day lists of the grids for a span of days around the entry.
std::vector<calendar::Days> days_drawn(calendar_feature::CalendarViewState& s, std::size_t index) {
  const calendar::Days from = calendar::day_of(*s.entries[index].start) - 5;
  std::vector<calendar::Days> out;
  const auto& lists = calendar_feature::entries_by_day(s, from, 40);
  for (std::size_t d = 0; d < lists.size(); ++d)
    if (std::find(lists[d].begin(), lists[d].end(), index) != lists[d].end()) out.push_back(from + static_cast<calendar::Days>(d));
  return out;
}

// The DTSTART of every event that readpst writes as an .ics file
// (`readpst -e`, which does so for the items of calendar folders), in UTC
// seconds.
std::optional<std::multiset<std::int64_t>> readpst_starts(const fs::path& archive, const fs::path& work) {
  const auto events = readpst_events(archive, work);
  if (!events) return std::nullopt;
  std::multiset<std::int64_t> out;
  for (const auto& e : *events)
    if (e.has_start) out.insert(e.start);
  return out;
}

// The calendar reading of an archive, through the source the window's job
// reads.
std::expected<calendar::CalendarReadResult, std::string> read_sample_calendar(const fs::path& path) {
  shell::JobBoard board;
  evidence::EvidenceContext c;
  c.set_job_board(&board);
  c.open(path);
  evidence::testing_support::settle(c);
  auto source = c.source_opener()();
  if (!source) return std::unexpected(evidence::evidence_error_text(source.error()));
  platform::ProgressCell<calendar::CalendarProgress> cell;
  calendar_feature::CalendarReporter reporter(cell, {});
  platform::CancelFlag cancel;
  return calendar_feature::collect_calendar_entries(**source, cancel, reporter);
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
    auto read = read_sample_calendar(path);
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


// The all-day items of the two OST samples (holidays of a mailbox west of
// UTC, stored 07:00Z to 07:00Z) are drawn on one calendar date each: the
// date whose midnight lies nearest to the start readpst writes, and as many
// dates as readpst's bounds hold whole days.
TEST(CalendarSamples, AllDayItemsOnTheirOwnDates) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  if (std::system("command -v readpst >/dev/null 2>&1") != 0) GTEST_SKIP() << "readpst is not installed";
  const fs::path cases[] = {"ost/npm-pst-extractor/pstextractortest@outlook.com.ost",
                            "ost/npm-pst-extractor/mtnman1965@outlook.com.ost"};
  int checked = 0;
  for (const fs::path& rel : cases) {
    const fs::path path = *samples / rel;
    if (!fs::exists(path)) continue;
    SCOPED_TRACE(rel.string());
    halvoren::testing::TempDir work;
    const auto written = readpst_events(path, work.path());
    ASSERT_TRUE(written) << "readpst failed";
    auto read = read_sample_calendar(path);
    ASSERT_TRUE(read) << read.error();
    calendar_feature::CalendarViewState s;
    s.entries = read->entries;
    ++s.entries_version;
    std::size_t all_day = 0, single = 0;
    for (std::size_t i = 0; i < s.entries.size(); ++i) {
      const auto& e = s.entries[i];
      if (!e.all_day || !e.start || e.from_invitation) continue;
      const auto peer = std::find_if(written->begin(), written->end(), [&](const WrittenEvent& w) {
        return w.start == *e.start && w.summary == e.title;
      });
      ASSERT_NE(peer, written->end()) << e.title << " " << calendar::utc_text(*e.start) << " is not one readpst writes";
      ASSERT_EQ((peer->end - peer->start) % 86400, 0) << e.title;
      const calendar::Days first = calendar::day_of(peer->start + 43200);
      std::vector<calendar::Days> want;
      for (calendar::Days d = first; d < first + std::max<std::int64_t>(1, (peer->end - peer->start) / 86400); ++d)
        want.push_back(d);
      EXPECT_EQ(days_drawn(s, i), want) << e.title << " " << calendar::utc_text(peer->start);
      ++all_day;
      single += want.size() == 1;
    }
    EXPECT_GT(single, 10u) << "the sample's holidays are not read as all-day items";
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "none of the sample archives is there";
}

// An all-day iCalendar (VALUE=DATE) lands on its dates, one each; a three-day
// all-day event on three; timed entries stay on their UTC dates.
TEST(CalendarSamples, AllDayIcsEventsOnTheirDates) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path holidays = *samples / "ics-vcf/aspose/US-Holidays.ics";
  if (!fs::exists(holidays)) GTEST_SKIP() << "US-Holidays.ics is not there";
  std::ifstream in(holidays, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each event's DTSTART as the file writes it.
  std::vector<calendar::Days> stated;
  const std::regex date(R"(DTSTART;VALUE=DATE:(\d{4})(\d{2})(\d{2}))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), date); it != std::sregex_iterator(); ++it)
    stated.push_back(calendar::days_from_civil(std::stoll((*it)[1]), static_cast<unsigned>(std::stoi((*it)[2])),
                                               static_cast<unsigned>(std::stoi((*it)[3]))));
  ASSERT_FALSE(stated.empty());
  const std::string extra =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:three\r\nSUMMARY:Three days\r\nDTSTART;VALUE=DATE:20240301\r\n"
      "DTEND;VALUE=DATE:20240304\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:timed\r\nSUMMARY:Late\r\n"
      "DTSTART:20240301T220000Z\r\nDTEND:20240302T020000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  calendar_feature::CalendarViewState s;
  for (const std::string& body : {text, extra}) {
    auto r = calendar::parse_ics_attachment(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                                            "c", 0, "");
    ASSERT_TRUE(r) << r.error();
    s.entries.insert(s.entries.end(), r->begin(), r->end());
  }
  ++s.entries_version;
  ASSERT_EQ(s.entries.size(), stated.size() + 2);
  for (std::size_t i = 0; i < stated.size(); ++i)
    EXPECT_EQ(days_drawn(s, i), std::vector<calendar::Days>{stated[i]}) << s.entries[i].title;
  const calendar::Days march1 = calendar::days_from_civil(2024, 3, 1);
  EXPECT_EQ(days_drawn(s, stated.size()), (std::vector<calendar::Days>{march1, march1 + 1, march1 + 2}));
  EXPECT_EQ(days_drawn(s, stated.size() + 1), (std::vector<calendar::Days>{march1, march1 + 1}));
}

// The zone an appointment item stores decides its dates: a TZDEFINITION
// of UTC+13 (no daylight saving) puts an item stored 11:00Z to 11:00Z on
// the date after its UTC date, where rounding alone would not.
TEST(CalendarSamples, StoredZoneOfAnAllDayItem) {
  std::vector<std::uint8_t> tz = {2, 1, 6, 0, 2, 0, 0, 0, 1, 0};  // no key name, one rule
  std::vector<std::uint8_t> rule(66, 0);
  rule[0] = 2, rule[1] = 1, rule[2] = 0x3E;
  const std::int32_t bias = -13 * 60;
  for (int k = 0; k < 4; ++k) rule[22 + k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(bias) >> (8 * k));
  tz.insert(tz.end(), rule.begin(), rule.end());
  const std::int64_t start = calendar::days_from_civil(2023, 12, 31) * 86400 + 11 * 3600;
  EXPECT_EQ(calendar::stored_zone_midnight_offset(tz, start), 13 * 3600);
  EXPECT_EQ(calendar::stored_zone_midnight_offset(tz, start + 3600), std::nullopt);
  EXPECT_EQ(calendar::stored_zone_midnight_offset({tz.begin(), tz.begin() + 40}, start), std::nullopt);
  calendar::CalendarEntry e;
  e.all_day = true;
  e.start = start;
  e.end = start + 86400;
  EXPECT_EQ(calendar::all_day_dates(e)->first, calendar::days_from_civil(2023, 12, 31));
  e.zone_offset = calendar::stored_zone_midnight_offset(tz, start);
  EXPECT_EQ(calendar::all_day_dates(e), (calendar::DaySpan{calendar::days_from_civil(2024, 1, 1), calendar::days_from_civil(2024, 1, 1)}));
}

// An all-day item that stores no zone: stored 31 Dec 10:00Z to 1 Jan
// 10:00Z it is 1 Jan at UTC+14 or 31 Dec at UTC-10. A zone other items of
// the store define decides it (Kiribati's +14: 1 Jan); with none the day
// is in doubt and both dates are given; a start the zones cannot confuse
// (07:00Z, UTC-7) is not in doubt.
TEST(CalendarSamples, AnAllDayItemWithoutAZoneTakesTheStoresOrIsInDoubt) {
  const auto tzdef = [](std::int32_t hours_east) {
    std::vector<std::uint8_t> tz = {2, 1, 6, 0, 2, 0, 0, 0, 1, 0};
    std::vector<std::uint8_t> rule(66, 0);
    rule[0] = 2, rule[1] = 1, rule[2] = 0x3E;
    const std::int32_t bias = -hours_east * 60;
    for (int k = 0; k < 4; ++k) rule[22 + k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(bias) >> (8 * k));
    tz.insert(tz.end(), rule.begin(), rule.end());
    return tz;
  };
  const calendar::Days dec31 = calendar::days_from_civil(2023, 12, 31);
  calendar::CalendarEntry holiday;
  holiday.all_day = true;
  holiday.start = dec31 * 86400 + 10 * 3600;
  holiday.end = *holiday.start + 86400;
  EXPECT_EQ(calendar::ambiguous_all_day_first(holiday), (std::pair<calendar::Days, calendar::Days>{dec31, dec31 + 1}));
  // No zone anywhere: the rounding stands and the doubt stays.
  std::vector<calendar::CalendarEntry> alone = {holiday};
  calendar::lend_store_zone(alone);
  EXPECT_FALSE(alone[0].zone_offset);
  EXPECT_TRUE(calendar::ambiguous_all_day_first(alone[0]));
  // Timed items of the store define +14 (two) and +1 (one): +14 is lent.
  calendar::CalendarEntry meeting;
  meeting.start = dec31 * 86400 + 20 * 3600;
  std::vector<calendar::CalendarEntry> store = {holiday, meeting, meeting, meeting};
  store[1].stored_zone = store[2].stored_zone = tzdef(14);
  store[3].stored_zone = tzdef(1);
  calendar::lend_store_zone(store);
  EXPECT_EQ(store[0].zone_offset, 14 * 3600);
  EXPECT_TRUE(store[0].zone_from_store);
  EXPECT_FALSE(calendar::ambiguous_all_day_first(store[0]));
  EXPECT_EQ(calendar::all_day_dates(store[0]), (calendar::DaySpan{dec31 + 1, dec31 + 1}));
  EXPECT_FALSE(store[1].zone_offset);  // timed items are not given one
  // A zone without a midnight at the start is not lent.
  std::vector<calendar::CalendarEntry> other = {holiday, meeting};
  other[1].stored_zone = tzdef(1);
  calendar::lend_store_zone(other);
  EXPECT_FALSE(other[0].zone_offset);
  holiday.start = dec31 * 86400 + 7 * 3600;
  EXPECT_FALSE(calendar::ambiguous_all_day_first(holiday));
}
