#include "src/shell/crash_folder.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "lib/platform/folders.hpp"
#include "lib/platform/product.hpp"
#include "lib/uicore/utc_text.hpp"

namespace halvoren::shell {

std::filesystem::path crash_data_folder() {
  auto base = platform::local_appdata_dir();
  if (!base) return {};
  return *base / product::kVendorFolder / product::kShellFolder;
}

std::filesystem::path crash_logs_dir() {
  auto f = crash_data_folder();
  return f.empty() ? f : f / "crash-logs";
}

std::filesystem::path sessions_dir() {
  auto f = crash_data_folder();
  return f.empty() ? f : f / "sessions";
}

namespace {
// The range check in front of the shared UTC split: signed seconds before
// 1970 read as 1970-01-01 00:00:00, from 10000-01-01 on as the last second
// of 9999. Allocation-free, so the crash handler may call it.
uicore::CivilTime utc_fields(std::int64_t t) noexcept {
  const std::uint64_t s = t < 0 ? 0 : static_cast<std::uint64_t>(t);
  return uicore::civil_from_unix(s < uicore::kUtcTextEndSeconds ? s : uicore::kUtcTextEndSeconds - 1);
}
}  // namespace

CivilTime civil_from_unix(std::int64_t t) noexcept {
  const uicore::CivilTime c = utc_fields(t);
  return CivilTime{c.year, c.month, c.day, c.hour, c.minute, c.second};
}

std::string file_stamp(std::int64_t t) {
  CivilTime c = civil_from_unix(t);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", c.y, c.m, c.d, c.hh, c.mm, c.ss);
}

std::string display_stamp(std::int64_t t) { return uicore::civil_text(utc_fields(t)); }

std::int64_t now_unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : s;
}

std::filesystem::path free_report_path(const std::filesystem::path& dir, std::string_view prefix,
                                       std::string_view suffix) {
  std::error_code ec;
  auto first = dir / fmt::format("{}{}", prefix, suffix);
  if (!std::filesystem::exists(first, ec)) return first;
  for (int n = 2; n < 100000; ++n) {
    auto p = dir / fmt::format("{}-{}{}", prefix, n, suffix);
    if (!std::filesystem::exists(p, ec)) return p;
  }
  return first;
}

bool make_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return false;
  return platform::ensure_private_dir(dir).has_value();
}

}  // namespace halvoren::shell
