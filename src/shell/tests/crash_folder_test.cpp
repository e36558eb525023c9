#include "src/shell/crash_folder.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace halvoren::shell {
namespace {

// The crash path's signed seconds go through a range check before the
// shared UTC split: before 1970 reads as the epoch, past 9999 as its last
// second, and nothing in between changes.
TEST(CrashFolderTime, SignedSecondsThroughTheRangeCheck) {
  struct Case {
    std::int64_t t;
    const char* display;
    const char* file;
  };
  const Case cases[] = {
      {INT64_MIN, "1970-01-01 00:00:00 UTC", "19700101-000000"},
      {-1, "1970-01-01 00:00:00 UTC", "19700101-000000"},
      {0, "1970-01-01 00:00:00 UTC", "19700101-000000"},
      {951'782'400, "2000-02-29 00:00:00 UTC", "20000229-000000"},
      {4'107'542'400, "2100-03-01 00:00:00 UTC", "21000301-000000"},
      {253'402'300'799, "9999-12-31 23:59:59 UTC", "99991231-235959"},
      {253'402'300'800, "9999-12-31 23:59:59 UTC", "99991231-235959"},
      {INT64_MAX, "9999-12-31 23:59:59 UTC", "99991231-235959"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_stamp(c.t), c.display) << c.t;
    EXPECT_EQ(file_stamp(c.t), c.file) << c.t;
  }
  const CivilTime leap = civil_from_unix(951'782'400 + 3'723);
  EXPECT_EQ(leap.y, 2000);
  EXPECT_EQ(leap.m, 2u);
  EXPECT_EQ(leap.d, 29u);
  EXPECT_EQ(leap.hh, 1u);
  EXPECT_EQ(leap.mm, 2u);
  EXPECT_EQ(leap.ss, 3u);
  static_assert(noexcept(civil_from_unix(0)));
}

}  // namespace
}  // namespace halvoren::shell
