#include "lib/platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvoren::platform {

namespace {
constexpr std::size_t kStderrKeep = 1 << 20;
constexpr std::size_t kStdoutKeep = 64u << 20;

// The keeper, in the forked child: only async-signal-safe calls. Leads
// a new process group, closes every descriptor but the ones it passes on,
// starts the program in the group and waits for it, watching the lifeline.
[[noreturn]] void run_keeper(char* const* argv, int life_r, int status_w, int err_w, int out_w) {
  ::setpgid(0, 0);
  int keep[4] = {life_r, status_w, err_w, out_w};
  // Sorted, so the gaps between them can be closed.
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j)
      if (keep[j] < keep[i]) std::swap(keep[i], keep[j]);
  int from = 3;
  for (int fd : keep) {
    if (fd < from) continue;
    if (fd > from) ::syscall(SYS_close_range, from, fd - 1, 0);
    from = fd + 1;
  }
  ::syscall(SYS_close_range, from, ~0U, 0);
  // The program's end arrives as SIGCHLD on a descriptor the keeper waits
  // on beside the lifeline, so its exit status is passed on at once (the
  // signal is blocked before the fork, so an end that comes first stays
  // pending; without the descriptor the keeper looks every 50 ms).
  sigset_t child_end;
  sigemptyset(&child_end);
  sigaddset(&child_end, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_end, nullptr);
  const int ended = ::signalfd(-1, &child_end, SFD_CLOEXEC | SFD_NONBLOCK);
  const pid_t keeper = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) {
    const int e = errno;
    [[maybe_unused]] auto w = ::write(status_w, &e, sizeof e);
    ::_exit(127);
  }
  if (program == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper) ::_exit(127);
    ::close(life_r);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      if (null > 2) ::close(null);
    }
    if (out_w >= 0) ::dup2(out_w, 1);
    ::dup2(err_w, 2);
    if (out_w > 2) ::close(out_w);
    if (err_w > 2) ::close(err_w);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv);
    const int e = errno;
    [[maybe_unused]] auto w = ::write(status_w, &e, sizeof e);
    ::_exit(127);
  }
  // The status pipe closes when the program's exec succeeds (close-on-exec)
  // and the keeper's own copy goes now.
  ::close(status_w);
  ::close(err_w);
  if (out_w >= 0) ::close(out_w);
  for (;;) {
    pollfd p[2] = {{life_r, POLLIN, 0}, {ended, POLLIN, 0}};
    const int ready = ::poll(p, ended >= 0 ? 2 : 1, ended >= 0 ? -1 : 50);
    if (ready > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) ::kill(0, SIGKILL);  // this process died
    if (ready > 0 && ended >= 0 && (p[1].revents & POLLIN)) {
      signalfd_siginfo info;
      while (::read(ended, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
    }
    int status = 0;
    if (::waitpid(program, &status, WNOHANG) == program) {
      if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
      const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
      ::signal(sig, SIG_DFL);
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, sig);
      ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
      ::kill(keeper, sig);
      ::_exit(128 + sig);
    }
  }
}

}  // namespace

std::expected<ChildProcess, ProcessError> ChildProcess::start(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args,
                                                              bool capture_stdout) {
  if (!program.is_absolute())
    return std::unexpected(ProcessError{ProcessErrorKind::ProgramPathNotAbsolute, "not an absolute path: " + program.string()});
  if (::access(program.c_str(), X_OK) != 0)
    return std::unexpected(ProcessError{ProcessErrorKind::ProgramNotFound, program.string() + ": " + std::strerror(errno)});
  // Everything the child needs is made before the fork: between fork and
  // exec it calls only async-signal-safe functions.
  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int err_pipe[2], status_pipe[2], out_pipe[2] = {-1, -1};
  int lifeline = -1;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    return std::unexpected(ProcessError{ProcessErrorKind::PipeFailed, std::strerror(errno)});
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(err_pipe[0]), ::close(err_pipe[1]);
    return std::unexpected(ProcessError{ProcessErrorKind::PipeFailed, std::strerror(e)});
  }
  if (capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int fd : {err_pipe[0], err_pipe[1], status_pipe[0], status_pipe[1]}) ::close(fd);
    return std::unexpected(ProcessError{ProcessErrorKind::PipeFailed, std::strerror(e)});
  }
  // A keeper process leads the child's process group: it starts the
  // program, passes on its exit status, and kills the whole group when
  // this process dies (the lifeline pipe, whose write end only this process
  // holds, reads end-of-file), so nothing the program started outlives us.
  int life[2];
  if (::pipe2(life, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int fd : {err_pipe[0], err_pipe[1], status_pipe[0], status_pipe[1], out_pipe[0], out_pipe[1]})
      if (fd >= 0) ::close(fd);
    return std::unexpected(ProcessError{ProcessErrorKind::PipeFailed, std::strerror(e)});
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    for (int fd : {err_pipe[0], err_pipe[1], status_pipe[0], status_pipe[1], out_pipe[0], out_pipe[1], life[0], life[1]})
      if (fd >= 0) ::close(fd);
    return std::unexpected(ProcessError{ProcessErrorKind::SpawnFailed, std::strerror(e)});
  }
  if (pid == 0) run_keeper(argv.data(), life[0], status_pipe[1], err_pipe[1], out_pipe[1]);
  ::close(life[0]);
  lifeline = life[1];
  ::setpgid(pid, pid);  // also from here, so the group exists before any kill
  ::close(err_pipe[1]);
  ::close(status_pipe[1]);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  do n = ::read(status_pipe[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    ::waitpid(pid, nullptr, 0);
    ::close(err_pipe[0]);
    ::close(lifeline);
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    return std::unexpected(ProcessError{ProcessErrorKind::SpawnFailed, std::strerror(child_errno)});
  }
  return ChildProcess(pid, err_pipe[0], out_pipe[0], lifeline);
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), stderr_fd_(o.stderr_fd_), stdout_fd_(o.stdout_fd_), lifeline_fd_(o.lifeline_fd_),
      stderr_(std::move(o.stderr_)), stdout_(std::move(o.stdout_)) {
  o.pid_ = -1;
  o.stderr_fd_ = -1;
  o.stdout_fd_ = -1;
  o.lifeline_fd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0) {
      kill_group();
      ::waitpid(pid_, nullptr, 0);
    }
    close_pipe();
    pid_ = o.pid_, stderr_fd_ = o.stderr_fd_, stdout_fd_ = o.stdout_fd_, lifeline_fd_ = o.lifeline_fd_;
    stderr_ = std::move(o.stderr_), stdout_ = std::move(o.stdout_);
    o.pid_ = -1, o.stderr_fd_ = -1, o.stdout_fd_ = -1, o.lifeline_fd_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill_group();
    ::waitpid(pid_, nullptr, 0);
  }
  close_pipe();
}

void ChildProcess::kill_group() {
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

void ChildProcess::close_pipe() {
  if (lifeline_fd_ >= 0) ::close(lifeline_fd_);
  lifeline_fd_ = -1;
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stderr_fd_ = -1;
  stdout_fd_ = -1;
}

void ChildProcess::read_pipes(int ms) {
  pollfd p[2];
  int n = 0;
  if (stderr_fd_ >= 0) p[n++] = {stderr_fd_, POLLIN, 0};
  if (stdout_fd_ >= 0) p[n++] = {stdout_fd_, POLLIN, 0};
  if (n == 0) {
    if (ms > 0) ::usleep(static_cast<useconds_t>(ms) * 1000);
    return;
  }
  const int ready = ::poll(p, static_cast<nfds_t>(n), ms);
  if (ready <= 0) return;
  char buf[16384];
  for (int i = 0; i < n; ++i) {
    if (!p[i].revents) continue;
    int& fd = p[i].fd == stderr_fd_ ? stderr_fd_ : stdout_fd_;
    std::string& into = p[i].fd == stderr_fd_ ? stderr_ : stdout_;
    const std::size_t keep = &into == &stderr_ ? kStderrKeep : kStdoutKeep;
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      if (into.size() < keep) into.append(buf, std::min<std::size_t>(static_cast<std::size_t>(got), keep - into.size()));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      ::close(fd);
      fd = -1;
    }
  }
}

ChildProcess::Result ChildProcess::finish(int status) {
  Result r;
  // Whatever is still in the pipes (a descendant holding them open
  // is killed with the group below, so this ends).
  for (int i = 0; i < 4096 && (stderr_fd_ >= 0 || stdout_fd_ >= 0); ++i) {
    const std::size_t before = stderr_.size() + stdout_.size();
    read_pipes(0);
    if (stderr_.size() + stdout_.size() == before) break;
  }
  ::kill(-pid_, SIGKILL);  // anything it left in its group
  pid_ = -1;
  close_pipe();
  r.end = End::Exited;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signalled = true, r.signal = WTERMSIG(status);
  r.stderr_text = std::move(stderr_);
  r.stdout_text = std::move(stdout_);
  return r;
}

std::optional<ChildProcess::Result> ChildProcess::try_wait() {
  if (pid_ <= 0) return std::nullopt;
  read_pipes(0);
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  return finish(status);
}

int ChildProcess::release_stderr() {
  const int fd = stderr_fd_;
  stderr_fd_ = -1;
  return fd;
}

ChildProcess::Result ChildProcess::wait(const CancelFlag* cancel,
                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  Result r;
  if (pid_ <= 0) return r;
  for (;;) {
    read_pipes(20);
    int status = 0;
    const pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) return finish(status);
    const bool cancelled = (cancel && cancel->cancelled()) || current_job_cancelled();
    const bool late = deadline && std::chrono::steady_clock::now() >= *deadline;
    if (cancelled || late) {
      kill_group();
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      close_pipe();
      r.end = cancelled ? End::Cancelled : End::TimedOut;
      r.stderr_text = std::move(stderr_);
      r.stdout_text = std::move(stdout_);
      return r;
    }
  }
}

}  // namespace halvoren::platform
