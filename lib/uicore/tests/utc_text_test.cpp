/*
 * Checks the conversions between Unix seconds, FILETIME ticks, calendar fields and printed UTC
 * text. Fixed tables cover the edges: leap days, the start of 1970 and the end of 9999. A last
 * test then sends about two thousand instants to Python in one run and compares its answers line
 * by line, so input and output must stay in the same order. The two conversions treat late
 * instants differently: civil_from_unix holds at the last second of 9999, while filetime_text
 * gives an empty string.
 */
#include "lib/uicore/utc_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "lib/platform/process.hpp"

namespace halvoren::uicore {
namespace {

// Prints the fields without padding, so the expected texts read "2024-3-5 9:7:2" and do not depend
// on civil_text.
std::string fields(const CivilTime& c) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%u-%u-%u %u:%u:%u", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

TEST(UtcText, CivilFromUnixCases) {
  struct Case {
    std::uint64_t seconds;
    const char* want;
  };
  const Case cases[] = {
      {0, "1970-1-1 0:0:0"},
      {86'399, "1970-1-1 23:59:59"},
      {86'400, "1970-1-2 0:0:0"},
      {951'782'400, "2000-2-29 0:0:0"},     // 2000 is a leap year
      {951'868'800, "2000-3-1 0:0:0"},
      {4'107'542'400, "2100-3-1 0:0:0"},    // 2100 is not
      {4'107'542'399, "2100-2-28 23:59:59"},
      {1'709'629'622, "2024-3-5 9:7:2"},
      {253'402'300'799, "9999-12-31 23:59:59"},
      // Past the printable range the last second of 9999 is given.
      {253'402'300'800, "9999-12-31 23:59:59"},
      {UINT64_MAX, "9999-12-31 23:59:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(fields(civil_from_unix(c.seconds)), c.want) << c.seconds;
  static_assert(noexcept(civil_from_unix(0)));
  // The inverse gives the seconds back, for the same dates.
  for (const auto& c : cases) {
    // Clamped dates cannot give their input back: 253402300800 reads as the last second of 9999,
    // whose inverse is 253402300799.
    if (c.seconds >= kUtcTextEndSeconds) continue;
    const CivilTime t = civil_from_unix(c.seconds);
    EXPECT_EQ(unix_from_civil(t.year, t.month, t.day, t.hour, t.minute, t.second),
              static_cast<std::int64_t>(c.seconds));
  }
  // Before 1970 it counts back.
  EXPECT_EQ(unix_from_civil(1969, 12, 31, 23, 59, 59), -1);
  // This is the distance from 1601, where FILETIME starts counting, to 1970.
  EXPECT_EQ(unix_from_civil(1601, 1, 1, 0, 0, 0), -11'644'473'600);
}

// A FILETIME counts 100-nanosecond ticks, ten million to the second. For the 2019 row,
// 132067011090000000 / 10000000 is 13206701109, and taking off 11644473600 leaves Unix second
// 1562227509, which is 08:05:09 on 4 July.
TEST(UtcText, FiletimeTextCases) {
  struct Case {
    std::int64_t filetime;
    const char* want;
  };
  const Case cases[] = {
      {116'444'736'000'000'000, "1970-01-01 00:00:00 UTC"},
      {116'444'735'999'999'999, ""},  // the last tick before 1970
      {1, ""},
      {0, ""},
      {-1, ""},
      {INT64_MIN, ""},
      {2'650'467'743'999'999'999, "9999-12-31 23:59:59 UTC"},  // the last tick of 9999
      {2'650'467'744'000'000'000, ""},
      {INT64_MAX, ""},
      // Fractions are dropped, never rounded.
      {116'444'736'000'000'000 + 10'000'000 * 42LL + 9'999'999, "1970-01-01 00:00:42 UTC"},
      {132'067'011'090'000'000, "2019-07-04 08:05:09 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(filetime_text(c.filetime), c.want) << c.filetime;
}

TEST(UtcText, CivilTextPads) {
  EXPECT_EQ(civil_text(CivilTime{2024, 3, 5, 9, 7, 2}), "2024-03-05 09:07:02 UTC");
}

// Python's datetime (UTC) gives the expected texts for a table of instants:
// the edge cases above and a spread of pseudo-random ones over 1970..9999.
TEST(UtcText, AgreesWithPythonDatetime) {
  const std::filesystem::path python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  std::vector<std::int64_t> filetimes = {0,
                                         -5,
                                         1,
                                         116'444'735'999'999'999,
                                         116'444'736'000'000'000,
                                         116'444'736'000'000'000 + 951'782'400LL * 10'000'000,
                                         116'444'736'000'000'000 + 4'107'542'400LL * 10'000'000,
                                         2'650'467'743'999'999'999,
                                         2'650'467'744'000'000'000,
                                         INT64_MAX};
  // The fixed seed makes every run test the same instants. It must not be zero, because the shifts
  // and XORs below would then yield zero for ever.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The limit lies a little above the last tick of 9999, about 2.65e18, so the spread also
    // reaches instants on both sides of the printable range.
    filetimes.push_back(static_cast<std::int64_t>(x % 2'700'000'000'000'000'000ull));
  }
  std::string input;
  for (auto ft : filetimes) input += std::to_string(ft) + "\n";

  platform::ProcessSpec spec;
  spec.program = python;
  // The script prints one line for each instant: the padded text, a bar, then the six plain
  // fields. An instant outside the range gives a bare bar, so its expected text is empty.
  spec.args = {"-c",
               "import sys, datetime\n"
               "utc = datetime.timezone.utc\n"
               "base = datetime.datetime(1970, 1, 1, tzinfo=utc)\n"
               "for line in sys.stdin:\n"
               "    ft = int(line)\n"
               "    s = ft // 10000000 - 11644473600\n"
               "    if ft <= 0 or s < 0 or s >= 253402300800:\n"
               "        print('|')\n"
               "        continue\n"
               "    d = base + datetime.timedelta(seconds=s)\n"
               "    print('%04d-%02d-%02d %02d:%02d:%02d UTC|%d %d %d %d %d %d' % (d.year, d.month, d.day,\n"
               "          d.hour, d.minute, d.second, d.year, d.month, d.day, d.hour, d.minute, d.second))\n"};
  spec.stdin_data = input;
  auto run = platform::run_process(spec);
  ASSERT_TRUE(run.has_value()) << run.error().text;
  ASSERT_TRUE(run->success()) << run->stderr_text;

  std::istringstream lines(run->stdout_text);
  std::string line;
  std::size_t i = 0, checked = 0;
  for (; std::getline(lines, line) && i < filetimes.size(); ++i) {
    const std::int64_t ft = filetimes[i];
    const auto bar = line.find('|');
    ASSERT_NE(bar, std::string::npos) << line;
    EXPECT_EQ(filetime_text(ft), line.substr(0, bar)) << ft;
    if (bar + 1 < line.size()) {
      // Fields after the bar mean that Python found the instant at or after 1970, so the unsigned
      // subtraction cannot wrap.
      const std::uint64_t s = static_cast<std::uint64_t>(ft) / 10'000'000 - 11'644'473'600ull;
      const CivilTime c = civil_from_unix(s);
      char buf[40];
      std::snprintf(buf, sizeof buf, "%u %u %u %u %u %u", c.year, c.month, c.day, c.hour, c.minute, c.second);
      EXPECT_EQ(buf, line.substr(bar + 1)) << s;
      ++checked;
    }
  }
  // Fails if Python's output stopped before the last instant.
  EXPECT_EQ(i, filetimes.size());
  // Guards against a run in which nearly every line is a bare bar and civil_from_unix is hardly
  // compared.
  EXPECT_GT(checked, 1000u);
}

}  // namespace
}  // namespace halvoren::uicore
