#include "src/shell/unexpected_exit.hpp"

#include "lib/integrity/custody_seal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "lib/platform/atomic_file.hpp"
#include "lib/platform/utf.hpp"
#include "src/shell/crash_folder.hpp"
#include "src/shell/trail.hpp"

namespace halvoren::shell {
namespace L = trail_layout;

namespace {
template <class T>
T read_at(std::span<const std::uint8_t> image, std::size_t off) {
  T v{};
  std::memcpy(&v, image.data() + off, sizeof(T));
  return v;
}

// Reads the whole file under an exclusive non-blocking lock; none when it
// cannot be opened or belongs to a live run.
std::optional<std::vector<std::uint8_t>> read_locked(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &fl) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::uint8_t> data;
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.insert(data.end(), buf, buf + n);
    if (data.size() > 1 << 20) break;  // a trail is 16 KiB; never read more than a bound
  }
  fl.l_type = F_UNLCK;
  ::fcntl(fd, F_SETLK, &fl);
  ::close(fd);
  return data;
}
}  // namespace

bool trail_needs_report(std::span<const std::uint8_t> image) {
  if (image.size() < L::kFileSize) return false;
  if (std::memcmp(image.data(), L::kMagicText, 8) != 0) return false;
  if (image[L::kCleanExit] == 1) return false;
  const bool panic_logged = image[L::kPanicLogged] == 1;
  const bool nothing_else = read_at<std::uint32_t>(image, L::kExceptionCode) == 0 &&
                            read_at<std::uint64_t>(image, L::kAllocFailure) == 0;
  return !(panic_logged && nothing_else);
}

std::string unexpected_exit_report_text(std::span<const std::uint8_t> image,
                                        const std::optional<std::string>& event_text) {
  const auto secs = read_at<std::uint64_t>(image, L::kStartSeconds);
  const auto pid = read_at<std::uint32_t>(image, L::kProcessId);
  const auto code = read_at<std::uint32_t>(image, L::kExceptionCode);
  const auto thread = read_at<std::uint32_t>(image, L::kExceptionThread);
  const auto alloc = read_at<std::uint64_t>(image, L::kAllocFailure);
  std::size_t vlen = 0;
  while (vlen < L::kVersionWidth && image[L::kVersion + vlen] != 0) ++vlen;
  std::string version = platform::sanitize_utf8(
      std::string_view(reinterpret_cast<const char*>(image.data() + L::kVersion), vlen));
  // Years beyond 9999 do not fit the stamp form.
  std::string started = secs <= 253402300799ULL ? display_stamp(static_cast<std::int64_t>(secs))
                                                : std::string("(unknown)");
  std::string out;
  out += "HALVOREN PST VIEWER - UNEXPECTED EXIT\n";
  out += "=====================================\n";
  out += "The previous session closed without a panic, so no panic log was\n";
  out += "written. This report is rebuilt from what it recorded while running.\n";
  out += "\n";
  out += fmt::format("session_started: {}\n", started);
  out += fmt::format("tool_version:    {}\n", version);
  out += fmt::format("process_id:      {} (0x{:x})\n", pid, pid);
  if (code != 0) {
    out += fmt::format("last_exception:  0x{:08X} {} on thread id {}\n", code,
                       exception_code_name(code), thread);
  }
  if (alloc != 0) out += fmt::format("alloc_failed:    a request for {} bytes was refused\n", alloc);
  out += "\n";
  format_trail_workers(image, "WORKERS AT THE MOMENT IT ENDED", out);
  if (event_text) {
    out += "\nWINDOWS ERROR REPORTING\n-----------------------\n";
    out += *event_text;
    out += "\n";
  }
  return out;
}

std::optional<std::string> query_application_error_events(std::uint32_t, std::int64_t) {
  return std::nullopt;
}

std::vector<std::filesystem::path> report_unexpected_exit() {
  std::vector<std::filesystem::path> written;
  std::error_code ec;
  auto dir = sessions_dir();
  if (dir.empty()) return written;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return written;
  std::vector<std::filesystem::path> entries;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const auto& p : entries) {
    if (p.extension() != ".trail") continue;
    auto data = read_locked(p);
    if (!data) continue;
    std::span<const std::uint8_t> image(*data);
    if (trail_needs_report(image)) {
      auto event = query_application_error_events(read_at<std::uint32_t>(image, L::kProcessId),
                                                  static_cast<std::int64_t>(read_at<std::uint64_t>(
                                                      image, L::kStartSeconds)));
      std::string text = unexpected_exit_report_text(image, event);
      // The custody segments that run left without a seal.
      text += integrity::custody_left_unsealed_report(
          static_cast<std::int64_t>(read_at<std::uint64_t>(image, L::kStartSeconds)));
      auto logs = crash_logs_dir();
      make_private_dir(logs);
      // Several trails reported in one second each keep a report of their own.
      auto target = free_report_path(
          logs, fmt::format("crash-{}-unexpected-exit", file_stamp(now_unix_seconds())), ".log");
      if (!platform::write_file_atomic(target, text)) continue;  // keep the trail for next time
      written.push_back(target);
    }
    std::filesystem::remove(p, ec);
  }
  return written;
}

}  // namespace halvoren::shell
