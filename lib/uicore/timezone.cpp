#include "lib/uicore/timezone.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include <date/tz.h>

#include "lib/uicore/settings.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::uicore {
namespace {

const date::time_zone* find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(std::string(name));
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string zone_from_zoneinfo_path(const std::string& target) {
  const auto at = target.find("zoneinfo/");
  if (at == std::string::npos) return {};
  std::string name = target.substr(at + 9);
  for (const char* prefix : {"posix/", "right/"})
    if (name.starts_with(prefix)) name = name.substr(std::string_view(prefix).size());
  return name;
}

std::string format_utc(date::sys_seconds t) { return date::format("%Y-%m-%d %H:%M:%S", t) + " UTC"; }

}  // namespace

std::string display_timezone_setting() {
  // The window asks every frame: the file is read again only when its size
  // or modification time changed since the last read.
  struct Seen {
    std::optional<std::filesystem::path> path;
    std::filesystem::file_time_type time{};
    std::uintmax_t size = 0;
    bool exists = false;
    bool read = false;
    std::string zone;
  };
  static std::mutex lock;
  static Seen seen;
  const std::lock_guard guard(lock);
  const auto path = settings_file_path();
  std::error_code ec;
  const bool exists = path && std::filesystem::exists(*path, ec);
  const auto time = exists ? std::filesystem::last_write_time(*path, ec) : std::filesystem::file_time_type{};
  const auto size = exists ? std::filesystem::file_size(*path, ec) : 0;
  if (!seen.read || ec || path != seen.path || exists != seen.exists || time != seen.time || size != seen.size) {
    seen = Seen{path, time, size, exists, !ec, load_shared_settings().display_timezone.value_or("")};
  }
  return seen.zone;
}

bool is_known_zone(std::string_view name) { return find_zone(name) != nullptr; }

std::string computer_zone_name() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string name = tz[0] == ':' ? tz + 1 : tz;
    if (name.starts_with("/")) name = zone_from_zoneinfo_path(name);
    if (is_known_zone(name)) return name;
  }
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    const std::string name = zone_from_zoneinfo_path(target.string());
    if (is_known_zone(name)) return name;
  }
  std::ifstream in("/etc/timezone");
  std::string line;
  if (in && std::getline(in, line)) {
    const std::string name(trim_unicode(line));
    if (is_known_zone(name)) return name;
  }
  return {};
}

std::string format_filetime_display(std::int64_t filetime, std::string_view zone) {
  if (filetime <= 0) return {};
  const std::int64_t s = filetime / 10'000'000 - kFiletimeUnixEpochSeconds;
  if (s < 0 || s > kLastDisplayUnixSecond) return {};
  const date::sys_seconds t{std::chrono::seconds(s)};
  std::string name(zone);
  if (name.empty()) name = computer_zone_name();
  if (name.empty() || name == "UTC") return format_utc(t);
  const date::time_zone* tz = find_zone(name);
  if (!tz) return format_utc(t);
  try {
    return date::format("%Y-%m-%d %H:%M:%S %Z", date::make_zoned(tz, t));
  } catch (const std::exception&) {
    return format_utc(t);
  }
}

std::string resolve_timezone_name(std::string_view zone) {
  std::string candidate(zone);
  if (candidate.empty()) candidate = computer_zone_name();
  if (candidate.empty()) candidate = "UTC";
  return is_known_zone(candidate) ? candidate : std::string("UTC");
}

std::int64_t local_midnight_filetime(date::year_month_day day, std::string_view zone) {
  const date::time_zone* tz = find_zone(resolve_timezone_name(zone));
  const date::local_days local_day{day};
  auto to_filetime = [](date::sys_seconds t) {
    return t.time_since_epoch().count() * 10'000'000 + kFiletimeUnixEpochTicks;
  };
  if (!tz) return to_filetime(date::sys_days{day});
  try {
    for (int minute = 0; minute < 24 * 60; ++minute) {
      const date::local_seconds ls = local_day + std::chrono::minutes(minute);
      const date::local_info info = tz->get_info(ls);
      if (info.result == date::local_info::nonexistent) continue;
      // For a repeated minute `first` is the offset before the change, the
      // earlier of the two instants.
      return to_filetime(date::sys_seconds{ls.time_since_epoch() - info.first.offset});
    }
  } catch (const std::exception&) {
  }
  return to_filetime(date::sys_days{day});
}

namespace {
constexpr DisplayZoneRow kZoneRows[] = {
    {translatable("UTC"), "UTC"},
    {translatable("System local (auto-detect)"), ""},
    {translatable("Pacific - Los Angeles (PST/PDT)"), "America/Los_Angeles"},
    {translatable("Pacific - Vancouver"), "America/Vancouver"},
    {translatable("Mountain - Denver (MST/MDT)"), "America/Denver"},
    {translatable("Arizona - Phoenix (MST, UTC-7)"), "America/Phoenix"},
    {translatable("Central - Chicago (CST/CDT)"), "America/Chicago"},
    {translatable("Eastern - New York (EST/EDT)"), "America/New_York"},
    {translatable("Eastern - Toronto"), "America/Toronto"},
    {translatable("Atlantic - Halifax"), "America/Halifax"},
    {translatable("UTC - London (GMT/BST)"), "Europe/London"},
    {translatable("Central Europe - Paris (CET/CEST)"), "Europe/Paris"},
    {translatable("Eastern Europe - Helsinki"), "Europe/Helsinki"},
    {translatable("Israel - Jerusalem"), "Asia/Jerusalem"},
    {translatable("India - Kolkata (IST)"), "Asia/Kolkata"},
    {translatable("Singapore"), "Asia/Singapore"},
    {translatable("Hong Kong"), "Asia/Hong_Kong"},
    {translatable("Japan - Tokyo (JST)"), "Asia/Tokyo"},
    {translatable("Australia - Sydney (AEST/AEDT)"), "Australia/Sydney"},
    {translatable("New Zealand - Auckland"), "Pacific/Auckland"},
};
}  // namespace

std::span<const DisplayZoneRow> display_zone_rows() { return kZoneRows; }

bool zone_has_row(std::string_view zone) {
  for (const auto& row : kZoneRows)
    if (row.zone == zone) return true;
  return false;
}

std::string zone_label(std::string_view zone) {
  for (const auto& row : kZoneRows)
    if (row.zone == zone) return std::string(row.label);
  return std::string(zone);
}

}  // namespace halvoren::uicore
