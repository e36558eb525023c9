#include "src/shell/startup.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lib/platform/atomic_file.hpp"
#include "src/shell/crash_folder.hpp"

namespace halvoren::shell {

std::string replace_first_n(std::string_view text, std::string_view pattern,
                            std::string_view replacement, std::size_t n) {
  std::string out;
  out.reserve(32);
  std::size_t pos = 0, done = 0;
  while (done < n && !pattern.empty()) {
    std::size_t hit = text.find(pattern, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(replacement);
    pos = hit + pattern.size();
    ++done;
  }
  out.append(text.substr(pos));
  return out;
}

namespace {
std::optional<float> parse_float(std::string_view s) {
  std::string t(s);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  float v = std::strtof(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::string> repaired_window_state(std::string_view text) {
  constexpr std::string_view kEntry = "inner_size_points:Some((x:";
  std::size_t at = text.find(kEntry);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kEntry.size());
  std::size_t close = rest.find("))");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view pair = rest.substr(0, close);
  std::size_t comma = pair.find(",y:");
  if (comma == std::string_view::npos) return std::nullopt;
  auto w = parse_float(pair.substr(0, comma));
  auto h = parse_float(pair.substr(comma + 3));
  if (!w || !h) return std::nullopt;
  // NaN compares false, so "!(w >= 900)" also catches it.
  if (*w >= 900.0f && *h >= 560.0f) return std::nullopt;
  std::string whole(text.substr(at, kEntry.size() + close + 2));
  return replace_first_n(text, whole, "inner_size_points:None", 1);
}

bool repair_saved_window_size(const std::filesystem::path& app_ron) {
  std::ifstream in(app_ron, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  auto fixed = repaired_window_state(ss.str());
  if (!fixed) return false;
  return platform::write_file_atomic(app_ron, *fixed).has_value();
}

std::string startup_failure_report_text(std::int64_t t, std::string_view e1, std::string_view e2) {
  auto heading = [](std::string_view h, char u) {
    return fmt::format("{}\n{}\n", h, std::string(h.size(), u));
  };
  std::string out;
  out += heading("HALVOREN PST VIEWER - STARTUP FAILURE", '=');
  out += fmt::format("timestamp_utc:  {}\n", display_stamp(t));
  out += fmt::format("tool_version:   {}\n", kVersionText);
  out += "\n";
  out += "The window could not be created, so the application exited before\n";
  out += "showing any interface. BOTH rendering backends failed. On this system\n";
  out += "both draw through OpenGL and the same libGL / Mesa driver, so one cause\n";
  out += "usually stops both: no reachable display server, or a driver that\n";
  out += "cannot create an OpenGL context at all.\n";
  out += "\n";
  out += heading(fmt::format("ATTEMPT 1 - {} ({})", kFirstRendererName, kFirstRendererLibrary), '-');
  out += fmt::format("{}\n", e1);
  out += "\n";
  out += heading(fmt::format("ATTEMPT 2 - {} ({})", kSecondRendererName, kSecondRendererLibrary), '-');
  out += fmt::format("{}\n", e2);
  out += "\n";
  out += heading("WHAT THIS MEANS", '-');
  out += "Attempt 1 failing on its own is expected on a machine whose OpenGL\n";
  out += "driver offers less than OpenGL 3.0 (an old or virtual display adapter),\n";
  out += "and this application needs OpenGL 3.0 or later for its first renderer.\n";
  out += "\n";
  out += "Attempt 2 failing as well is not expected. It renders through the\n";
  out += "OpenGL 2 compatibility profile, which Mesa's software rasterizer\n";
  out += "(llvmpipe) provides without any graphics hardware. If it failed, the\n";
  out += "likely causes are no reachable display server (DISPLAY or\n";
  out += "WAYLAND_DISPLAY unset), or a missing libGL / Mesa driver package.\n";
  out += "\n";
  out += fmt::format("Please send this file to {}.\n", kSupportAddress);
  return out;
}

std::filesystem::path write_startup_failure_report(std::string_view e1, std::string_view e2) {
  const auto now = now_unix_seconds();
  auto dir = crash_logs_dir();
  make_private_dir(dir);
  auto path = free_report_path(dir, fmt::format("startup-failure-{}", file_stamp(now)), ".log");
  (void)platform::write_file_atomic(path, startup_failure_report_text(now, e1, e2));
  return path;
}

std::string startup_failure_message(std::string_view e1, std::string_view e2,
                                    const std::filesystem::path& report) {
  return fmt::format(
      "Halvoren PST Viewer could not create its window, so it exited.\n\n"
      "Both rendering backends failed.\n\n"
      "{}: {}\n\n{}: {}\n\n"
      "A full report, including what each failure means, was written to:\n{}",
      kFirstRendererName, e1, kSecondRendererName, e2, report.string());
}

}  // namespace halvoren::shell
