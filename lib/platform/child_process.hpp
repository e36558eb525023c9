#pragma once
// A long-lived child process: started by absolute path (never through a
// shell or PATH) in a process group of its own, led by a small keeper
// process that passes on the program's exit status and kills the whole
// group, the program and whatever it started, when this process dies
// (however it dies), standard input and output on the
// null device and standard error read through a pipe (standard output
// too, when started with `capture_stdout`). `wait` returns when
// the child exits, or kills the whole group within 200 ms of a cancel or at
// the deadline. The destructor kills and reaps a child still running.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"
#include "lib/platform/process.hpp"

namespace halvoren::platform {

class ChildProcess {
 public:
  static std::expected<ChildProcess, ProcessError> start(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         bool capture_stdout = false);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  enum class End : std::uint8_t { Exited, Cancelled, TimedOut };
  struct Result {
    End end = End::Exited;
    int exit_code = -1;  // when it exited by itself
    bool signalled = false;
    int signal = 0;
    std::string stderr_text;  // what it wrote to standard error (the first 1 MiB)
    std::string stdout_text;  // with capture_stdout: its standard output (the first 64 MiB)
  };
  // Waits for the child (reading its standard error meanwhile). `cancel`
  // is read every 20 ms; once set, or once `deadline` passes, the whole
  // process group is killed and reaped.
  Result wait(const CancelFlag* cancel, std::optional<std::chrono::steady_clock::time_point> deadline);

  // Without waiting: the child's end once it has exited (reaped, what is
  // left of its group killed), else none.
  std::optional<Result> try_wait();
  // Hands the read end of standard error to the caller, who reads and
  // closes it; the child's Result carries no standard error then.
  int release_stderr();

  // The keeper's process id, which is also the id of the child's group.
  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int stderr_fd, int stdout_fd, int lifeline_fd)
      : pid_(pid), stderr_fd_(stderr_fd), stdout_fd_(stdout_fd), lifeline_fd_(lifeline_fd) {}
  Result finish(int status);
  void kill_group();
  void close_pipe();
  // Reads what is ready on the pipes, waiting at most `ms`.
  void read_pipes(int ms);
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  int stdout_fd_ = -1;
  int lifeline_fd_ = -1;  // the keeper's lifeline, closed once it is reaped
  std::string stderr_;
  std::string stdout_;
};

}  // namespace halvoren::platform
