/*
 * Locates helper programs on disk and hands files, folders and web addresses to the desktop
 * opener. Plain hand-offs go through launch, which uses an injected launcher if one is set and
 * spawn_detached otherwise. hand_off_and_watch instead forks a watcher, which forks the program,
 * polls it until a deadline and sends one fixed-size report back through a pipe. The caller turns
 * that report into taken or failed. The injected launcher is the state shared between calls, and a
 * mutex guards it.
 */
#include "lib/platform/tool_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "lib/platform/folders.hpp"

extern char** environ;

namespace halvoren::platform {
namespace fs = std::filesystem;

namespace {
std::mutex g_launcher_mu;
DetachedLauncher g_launcher;

// Returns a copy made under the lock, so the launcher itself runs with the mutex free and may take
// its time or call set_detached_launcher without a deadlock.
DetachedLauncher test_launcher() {
  std::lock_guard lk(g_launcher_mu);
  return g_launcher;
}

std::expected<void, ProcessError> launch(const fs::path& program,
                                         const std::vector<std::string>& args) {
  if (DetachedLauncher l = test_launcher()) return l(program, args);
  return spawn_detached(program, args);
}

// Uses symlink_status, so a link to a folder does not count as a folder here; reveal_in_explorer
// then shows the link as an item in its parent.
bool is_existing_folder(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec) return false;
  return st.type() == fs::file_type::directory;
}

// Percent-encodes each byte outside the listed set, so a space (0x20) gives hex[2] and hex[0],
// "%20". A comma becomes "%2C", which matters because dbus-send splits array items at commas.
std::string file_uri(const fs::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // The bytes must be unsigned: a negative char would be invalid for isalnum and would index hex
  // out of range.
  for (unsigned char c : fs::absolute(p).string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
// What the watcher process tells the caller through its pipe.
struct WatchReport {
  int state = 0;  // 0 still running at the deadline, 1 exited, 2 killed by a signal, 3 could not start
  int value = 0;  // exit code, signal number or errno
};

// The monotonic clock keeps the deadline right when the wall clock is changed during the wait.
std::int64_t monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Runs in the forked watcher: only calls that are safe after fork() in a
// process with threads.
[[noreturn]] void watch_child(int report_fd, const char* program, char* const* argv, std::int64_t wait_ms) {
  WatchReport r;
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execve(program, argv, environ);
    ::_exit(127);
  }
  // fork failed in the watcher, so errno travels in the report for the caller to put into words.
  if (child < 0) {
    r = {3, errno};
  } else {
    const std::int64_t deadline = monotonic_ms() + wait_ms;
    for (;;) {
      int status = 0;
      const pid_t w = ::waitpid(child, &status, WNOHANG);
      if (w == child) {
        r = WIFSIGNALED(status) ? WatchReport{2, WTERMSIG(status)} : WatchReport{1, WEXITSTATUS(status)};
        break;
      }
      if (w < 0 && errno != EINTR) break;
      // Checked after waitpid, so even a wait of zero looks at the program once. Leaving here
      // keeps state 0, and the program runs on, no longer a child of anyone who waits for it here
      // once the watcher exits.
      if (monotonic_ms() >= deadline) break;
      const timespec pause{0, 10'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  const char* p = reinterpret_cast<const char*>(&r);
  std::size_t left = sizeof r;
  // write may take part of the report or be interrupted, so it goes on from where it stopped.
  while (left > 0) {
    const ssize_t n = ::write(report_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(0);
}

}  // namespace

std::expected<void, HandOffFailure> hand_off_and_watch(const fs::path& program, const std::vector<std::string>& args,
                                                       std::chrono::milliseconds wait) {
  struct stat st {};
  if (!program.is_absolute() || ::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(program.c_str(), X_OK) != 0)
    return std::unexpected(HandOffFailure{std::nullopt, "program not found: " + program.string()});
  // Everything the watcher needs is made before the fork.
  std::vector<std::string> store{program.string()};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings in store, so store must not grow or change once argv is
  // built.
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  // With O_CLOEXEC the started program does not inherit the pipe, so a long-running one cannot
  // hold the write end open and keep the caller from seeing end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(HandOffFailure{std::nullopt, std::string("cannot create a pipe: ") + std::strerror(errno)});
  const pid_t watcher = ::fork();
  if (watcher == 0) {
    ::close(fds[0]);
    watch_child(fds[1], store[0].c_str(), argv.data(), wait.count());
  }
  // Saved at once, since the close below may overwrite errno.
  const int fork_errno = errno;
  ::close(fds[1]);
  if (watcher < 0) {
    ::close(fds[0]);
    return std::unexpected(HandOffFailure{std::nullopt, std::string("cannot start a process: ") + std::strerror(fork_errno)});
  }
  WatchReport r;
  char* p = reinterpret_cast<char*>(&r);
  std::size_t got = 0;
  // Blocks until the full report is in or the watcher's end closes, so the call lasts about as
  // long as the program runs, up to the wait.
  while (got < sizeof r) {
    const ssize_t n = ::read(fds[0], p + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  // The watcher is our direct child and must be reaped, or it would stay as a zombie.
  while (::waitpid(watcher, &status, 0) < 0 && errno == EINTR) {}
  // A short report means the watcher ended before it could finish writing.
  if (got != sizeof r) return std::unexpected(HandOffFailure{std::nullopt, "the start of " + program.string() + " was not seen"});
  // A program still running or ended with 0 counts as taken. Exit code 3 gives a failure with
  // exit_code 3 and empty text, while signal 9 gives no exit code and a text that names the
  // signal.
  switch (r.state) {
    case 0: return {};
    case 1:
      if (r.value == 0) return {};
      return std::unexpected(HandOffFailure{r.value, {}});
    case 2: return std::unexpected(HandOffFailure{std::nullopt, program.string() + " ended by signal " + std::to_string(r.value)});
    default: return std::unexpected(HandOffFailure{std::nullopt, std::string("cannot start a process: ") + std::strerror(r.value)});
  }
}

// An injected launcher replaces the watched hand-off too; wait then has no effect and the
// launcher's error text is passed on without an exit code.
std::expected<void, HandOffFailure> show_folder_in_file_manager(const fs::path& folder, std::chrono::milliseconds wait) {
  if (DetachedLauncher l = test_launcher()) {
    auto r = l(desktop_opener_path(), {folder.string()});
    if (!r) return std::unexpected(HandOffFailure{std::nullopt, r.error().text});
    return {};
  }
  return hand_off_and_watch(desktop_opener_path(), {folder.string()}, wait);
}

// An empty launcher brings back the real hand-offs.
void set_detached_launcher(DetachedLauncher launcher) {
  std::lock_guard lk(g_launcher_mu);
  g_launcher = std::move(launcher);
}

// Follows symbolic links, so a link to a regular file counts; a folder, a missing path or a failed
// lookup does not.
bool is_existing_file(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec) return false;
  return st.type() == fs::file_type::regular;
}

fs::path system_file_path(const std::string& name, const fs::path& dir) { return dir / name; }

// Unlike system_file_path, which just joins the names, this gives a path only if a regular file is
// there.
std::optional<fs::path> system_tool_path(const std::string& name, const fs::path& dir) {
  fs::path p = dir / name;
  if (is_existing_file(p)) return p;
  return std::nullopt;
}

std::optional<fs::path> curl_exe_path() { return system_tool_path("curl"); }
fs::path desktop_opener_path() { return system_file_path("xdg-open"); }
std::optional<fs::path> event_log_tool_path() { return std::nullopt; }

// The order is the preference, since find_openssl_exe takes the first candidate that exists:
// beside our own program, then the system folders.
std::vector<fs::path> openssl_candidates() {
  std::vector<fs::path> c;
  if (auto self = own_executable_path(); self && self->has_parent_path()) {
    c.push_back(self->parent_path() / "openssl");
  }
  c.emplace_back("/usr/bin/openssl");
  c.emplace_back("/usr/local/bin/openssl");
  return c;
}

std::optional<fs::path> find_openssl_exe() {
  for (const auto& p : openssl_candidates()) {
    if (is_existing_file(p)) return p;
  }
  return std::nullopt;
}

std::expected<void, ProcessError> open_address_in_browser(const std::string& url) {
  const bool web = url.starts_with("https://") || url.starts_with("http://");
  if (!web || url.find_first_of(" \t\r\n") != std::string::npos)
    return std::unexpected(ProcessError{ProcessErrorKind::SpawnFailed, "not a web address: " + url});
  return launch(desktop_opener_path(), {url});
}

void open_in_explorer(const fs::path& folder) {
  (void)launch(desktop_opener_path(), {folder.string()});
}

void reveal_in_explorer(const fs::path& path) {
  if (is_existing_folder(path)) {
    open_in_explorer(path);
    return;
  }
  // Ask the file manager to show the item selected; without D-Bus, open the
  // containing folder instead.
  if (auto dbus = system_tool_path("dbus-send")) {
    auto r = launch(*dbus, {"--session", "--dest=org.freedesktop.FileManager1", "--type=method_call",
                            "/org/freedesktop/FileManager1",
                            "org.freedesktop.FileManager1.ShowItems",
                            "array:string:" + file_uri(path), "string:"});
    // A launch that fails falls through to opening the parent folder.
    if (r) return;
  }
  // A bare name such as "a.pdf" has no parent part, so the current folder is opened.
  fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  (void)launch(desktop_opener_path(), {parent.string()});
}

std::expected<void, ProcessError> open_with_default_app(const fs::path& file) {
  return launch(desktop_opener_path(), {file.string()});
}

}  // namespace halvoren::platform
