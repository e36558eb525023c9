#include "lib/platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "lib/platform/job.hpp"

extern char** environ;

namespace halvoren::platform {
namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

std::expected<void, ProcessError> check_program(const fs::path& program) {
  if (!program.is_absolute()) {
    return std::unexpected(ProcessError{ProcessErrorKind::ProgramPathNotAbsolute,
                                        "program path is not absolute: " + program.string()});
  }
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(program.c_str(), X_OK) != 0) {
    return std::unexpected(ProcessError{ProcessErrorKind::ProgramNotFound,
                                        "program not found: " + program.string()});
  }
  return {};
}

std::vector<char*> make_argv(const std::string& prog, const std::vector<std::string>& args,
                             std::vector<std::string>& storage) {
  storage.clear();
  storage.push_back(prog);
  for (const auto& a : args) storage.push_back(a);
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

// The name of a "NAME=value" entry (the whole entry when it has no '=').
std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment with the extra entries in place of any
// inherited one of the same name: the child's getenv finds the first entry
// of a name, so an extra appended after an inherited one would be ignored.
std::vector<char*> make_envp(const std::vector<std::string>& extra, std::vector<std::string>& storage) {
  storage.clear();
  auto replaced = [&](std::string_view entry) {
    for (const auto& x : extra)
      if (env_name(x) == env_name(entry)) return true;
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (!replaced(*e)) storage.emplace_back(*e);
  for (std::size_t i = 0; i < extra.size(); ++i) {
    bool later = false;  // a name given twice: the last one holds
    for (std::size_t j = i + 1; j < extra.size() && !later; ++j) later = env_name(extra[j]) == env_name(extra[i]);
    if (!later) storage.push_back(extra[i]);
  }
  std::vector<char*> envp;
  for (auto& s : storage) envp.push_back(s.data());
  envp.push_back(nullptr);
  return envp;
}

}  // namespace

std::expected<ProcessResult, ProcessError> run_process(const ProcessSpec& spec) {
  if (auto ok = check_program(spec.program); !ok) return std::unexpected(ok.error());

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (spec.stdin_data && !make_pipe(in_r, in_w))
    return std::unexpected(ProcessError{ProcessErrorKind::PipeFailed, "cannot create a pipe"});
  if (spec.capture_stdout && !make_pipe(out_r, out_w))
    return std::unexpected(ProcessError{ProcessErrorKind::PipeFailed, "cannot create a pipe"});
  if (spec.capture_stderr && !make_pipe(err_r, err_w))
    return std::unexpected(ProcessError{ProcessErrorKind::PipeFailed, "cannot create a pipe"});

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (spec.stdin_data) {
    posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.capture_stdout) {
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (spec.capture_stderr) {
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (spec.working_dir) {
    posix_spawn_file_actions_addchdir_np(&fa, spec.working_dir->c_str());
  }

  std::vector<std::string> argv_store, env_store;
  auto argv = make_argv(spec.program.string(), spec.args, argv_store);
  auto envp = make_envp(spec.extra_env, env_store);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, spec.program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    return std::unexpected(ProcessError{ProcessErrorKind::SpawnFailed,
                                        std::string("cannot start ") + spec.program.string() +
                                            ": " + std::strerror(rc)});
  }
  in_r.close();
  out_w.close();
  err_w.close();

  ProcessResult result;
  size_t in_off = 0;
  const std::string empty;
  const std::string& in_data = spec.stdin_data ? *spec.stdin_data : empty;
  if (spec.stdin_data && in_data.empty()) in_w.close();
  if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);

  auto deadline = spec.timeout ? std::optional(std::chrono::steady_clock::now() + *spec.timeout)
                               : std::nullopt;
  bool timed_out = false, cancelled = false;
  char buf[65536];
  // SIGPIPE from a child that stops reading early must not end us.
  struct sigaction old_sa {}, ign_sa {};
  ign_sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign_sa, &old_sa);
  while (in_w.fd >= 0 || out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in_w.fd >= 0) { idx_in = n; fds[n++] = {in_w.fd, POLLOUT, 0}; }
    if (out_r.fd >= 0) { idx_out = n; fds[n++] = {out_r.fd, POLLIN, 0}; }
    if (err_r.fd >= 0) { idx_err = n; fds[n++] = {err_r.fd, POLLIN, 0}; }
    if (current_job_cancelled()) {
      cancelled = true;
      break;
    }
    int wait_ms = 200;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      *deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) { timed_out = true; break; }
      wait_ms = static_cast<int>(std::min<long long>(left, 200));
    }
    int pr = ::poll(fds, n, wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = ::write(in_w.fd, in_data.data() + in_off, in_data.size() - in_off);
      if (w > 0) in_off += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.close();
      if (in_off >= in_data.size()) in_w.close();
    }
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t r = ::read(fd.fd, buf, sizeof buf);
      if (r > 0) into.append(buf, static_cast<size_t>(r));
      else if (r == 0 || (errno != EAGAIN && errno != EINTR)) fd.close();
    };
    drain(idx_out, out_r, result.stdout_text);
    drain(idx_err, err_r, result.stderr_text);
  }
  sigaction(SIGPIPE, &old_sa, nullptr);

  if (!timed_out && !cancelled && deadline) {
    // Output closed; still wait for exit within the deadline.
    while (true) {
      int status = 0;
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        if (WIFSIGNALED(status)) { result.signalled = true; result.signal = WTERMSIG(status); }
        else result.exit_code = WEXITSTATUS(status);
        return result;
      }
      if (std::chrono::steady_clock::now() >= *deadline) { timed_out = true; break; }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (timed_out || cancelled) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (cancelled)
      return std::unexpected(ProcessError{ProcessErrorKind::Cancelled,
                                          spec.program.string() + " was stopped: its job was cancelled"});
    return std::unexpected(ProcessError{ProcessErrorKind::TimedOut,
                                        spec.program.string() + " did not finish in time"});
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (WIFSIGNALED(status)) {
    result.signalled = true;
    result.signal = WTERMSIG(status);
  } else {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

std::expected<void, ProcessError> spawn_detached(const fs::path& program,
                                                 const std::vector<std::string>& args) {
  if (auto ok = check_program(program); !ok) return std::unexpected(ok.error());
  // Everything the children use is made before the fork: between fork and
  // exec only async-signal-safe calls are made (this process has threads).
  std::vector<std::string> argv_store, env_store;
  auto argv = make_argv(program.string(), args, argv_store);
  auto envp = make_envp({}, env_store);
  const char* path = program.c_str();
  // The grandchild writes its exec failure (errno) here; a successful exec
  // closes the pipe (O_CLOEXEC), so the read below ends with nothing.
  Fd status_r, status_w;
  if (!make_pipe(status_r, status_w))
    return std::unexpected(ProcessError{ProcessErrorKind::PipeFailed, "cannot create a pipe"});
  // A double fork: the hand-off is the child of a short-lived middle child,
  // which this process reaps at once; the hand-off is then no child of
  // ours (the system reaps it), so no thread waits for it.
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int e = errno;
    return std::unexpected(ProcessError{ProcessErrorKind::SpawnFailed,
                                        std::string("cannot start ") + program.string() + ": " + std::strerror(e)});
  }
  if (middle == 0) {
    ::setsid();
    const pid_t child = ::fork();
    if (child < 0) {
      const int e = errno;
      [[maybe_unused]] auto n = ::write(status_w.fd, &e, sizeof e);
      ::_exit(127);
    }
    if (child > 0) ::_exit(0);
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int null_out = ::open("/dev/null", O_WRONLY);
    if (null_in < 0 || null_out < 0 || ::dup2(null_in, 0) < 0 || ::dup2(null_out, 1) < 0 || ::dup2(null_out, 2) < 0) {
      const int e = errno;
      [[maybe_unused]] auto n = ::write(status_w.fd, &e, sizeof e);
      ::_exit(127);
    }
    ::execve(path, argv.data(), envp.data());
    const int e = errno;
    [[maybe_unused]] auto n = ::write(status_w.fd, &e, sizeof e);
    ::_exit(127);
  }
  status_w.close();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {}
  int child_errno = 0;
  ssize_t got;
  while ((got = ::read(status_r.fd, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {}
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    return std::unexpected(ProcessError{ProcessErrorKind::SpawnFailed, std::string("cannot start ") +
                                                                           program.string() + ": " +
                                                                           std::strerror(child_errno)});
  }
  return {};
}

std::string quote_argument_for_display(const std::string& arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t") == std::string::npos) return arg;
  return "\"" + arg + "\"";
}

}  // namespace halvoren::platform
