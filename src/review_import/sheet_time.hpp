#pragma once
// Sheet times: a cell read as an instant in UTC with how exact it is, in
// the zone the examiner chose for the whole sheet ("Times are in").
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace date {
class time_zone;
}

namespace halvoren::review_import {

struct SheetTime {
  std::int64_t utc_seconds = 0;
  std::int64_t tolerance_secs = 0;  // 2 with seconds, 60 with minutes only
  bool operator==(const SheetTime&) const = default;
};

struct SheetZone {
  std::string_view label;  // translation key
  std::string_view zone;   // IANA name; empty: the system's (not offered)
};
extern const std::array<SheetZone, 20> kSheetZones;
inline constexpr std::string_view kDefaultSheetZone = "America/Phoenix";

// The zone of that exact name, else UTC (the empty name too).
const date::time_zone* resolve_sheet_zone(std::string_view name);
// The cell read as a serial date-time or as written text, in `zone`;
// none when it holds no readable time.
std::optional<SheetTime> parse_sheet_time(std::string_view text, const date::time_zone* zone, bool date1904);
// A cell that stores a serial date-time (a number of days, as a spreadsheet
// keeps a date cell) shown as the date it is: the instant read in `zone`,
// written in UTC like every time of this program ("2001-10-26 20:50:43
// UTC"). The cell itself for text, and for a number that is no time.
std::string sheet_time_display(std::string_view text, const date::time_zone* zone, bool date1904);

}  // namespace halvoren::review_import
