#pragma once
// Where the system programs we start live, and the three desktop hand-offs
// (open a folder, point at a file, open a file with its default program).
// Every program is started by absolute path with an argument vector; no
// caller ever falls back to a bare program name. Nothing is cached.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/process.hpp"

namespace halvoren::platform {

// The folder of the operating system's own programs.
inline constexpr const char* kSystemBinDir = "/usr/bin";

// A path whose metadata can be read (links followed) and that is a regular
// file; any error counts as absence.
bool is_existing_file(const std::filesystem::path& p);

// `dir`/name, unconditionally (existence not tested).
std::filesystem::path system_file_path(const std::string& name,
                                       const std::filesystem::path& dir = kSystemBinDir);
// `dir`/name only when it is an existing file.
std::optional<std::filesystem::path> system_tool_path(
    const std::string& name, const std::filesystem::path& dir = kSystemBinDir);

std::optional<std::filesystem::path> curl_exe_path();
// The desktop opener (xdg-open); always a path, existence not tested.
std::filesystem::path desktop_opener_path();
// The event-log tool has no counterpart here: always none.
std::optional<std::filesystem::path> event_log_tool_path();

// openssl beside our own executable first, then the installed ones.
std::optional<std::filesystem::path> find_openssl_exe();
// The candidate list in test order (for tests and diagnostics).
std::vector<std::filesystem::path> openssl_candidates();

// Hand-offs. The first two swallow every error; the third returns it.
void open_in_explorer(const std::filesystem::path& folder);
void reveal_in_explorer(const std::filesystem::path& path);
std::expected<void, ProcessError> open_with_default_app(const std::filesystem::path& file);
// A web address in the desktop's browser, through the desktop opener. Only
// "https://" and "http://" addresses are handed over (never a file or an
// argument the opener could read as an option).
std::expected<void, ProcessError> open_address_in_browser(const std::string& url);

// A hand-off whose end is watched for a while, so a failure can be shown:
// the program is started (standard handles on /dev/null) by a short-lived
// watcher process and is never our child, so nothing of ours waits for it
// after the call. Ended with code 0, or still running after `wait` (a
// program that took the request and stays open): taken.
struct HandOffFailure {
  std::optional<int> exit_code;  // it ended with this code; none: it did not start or was killed
  std::string text;              // why, in the system's words (empty for an exit code)
};
std::expected<void, HandOffFailure> hand_off_and_watch(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       std::chrono::milliseconds wait);
// The folder in the desktop's file manager, through the desktop opener,
// watched as above (the opener ends with a code of its own when no file
// manager takes the folder). The detached starter's test seam stands in for
// the opener when set.
std::expected<void, HandOffFailure> show_folder_in_file_manager(
    const std::filesystem::path& folder, std::chrono::milliseconds wait = std::chrono::seconds(3));

// Test seam: replaces the detached starter used by the hand-offs.
using DetachedLauncher = std::function<std::expected<void, ProcessError>(
    const std::filesystem::path&, const std::vector<std::string>&)>;
void set_detached_launcher(DetachedLauncher launcher);  // empty: the real one

}  // namespace halvoren::platform
