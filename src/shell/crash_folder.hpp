#pragma once
// The per-user crash folder ("Halvoren/rov-urirav" under the local
// application-data folder) with "sessions" (trails) and "crash-logs"
// (panic logs and reports), and the time stamps used in their names.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvoren::shell {

// Computed afresh on every call (tests move LOCALAPPDATA). Never a shared
// temporary folder: when no per-user base exists the result is empty.
std::filesystem::path crash_data_folder();
std::filesystem::path crash_logs_dir();
std::filesystem::path sessions_dir();

// The program's version text.
inline constexpr const char* kVersionText = "1.6.30";

// "%Y%m%d-%H%M%S" and "%Y-%m-%d %H:%M:%S UTC" of Unix seconds (UTC).
std::string file_stamp(std::int64_t unix_seconds);
std::string display_stamp(std::int64_t unix_seconds);
std::int64_t now_unix_seconds();

// UTC calendar fields of Unix seconds, clamped to 1970-01-01 00:00:00 ..
// 9999-12-31 23:59:59; allocation-free (used in signal handlers too).
struct CivilTime {
  std::int64_t y;
  unsigned m, d, hh, mm, ss;
};
CivilTime civil_from_unix(std::int64_t t) noexcept;

// A path in `dir` named prefix + stem-part + suffix that does not exist yet:
// "<prefix><suffix>", else "<prefix>-2<suffix>", "-3", ... Two reports of
// the same second therefore never replace each other.
std::filesystem::path free_report_path(const std::filesystem::path& dir, std::string_view prefix,
                                       std::string_view suffix);

// Creates `dir` (mode 0700, with parents); false on failure.
bool make_private_dir(const std::filesystem::path& dir);

}  // namespace halvoren::shell
