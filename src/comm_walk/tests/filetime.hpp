#pragma once
// The FILETIME of a UTC date and time, for the tests' tables.
#include <cstdint>
#include <ctime>

namespace halvoren::comm_walk::testing {

inline std::int64_t ft(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<std::int64_t>(timegm(&tm)) * 10000000LL + 116444736000000000LL;
}

}  // namespace halvoren::comm_walk::testing
