#pragma once
// Child processes: started by absolute path with an argument vector through
// posix_spawn, never through a shell or PATH.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvoren::platform {

enum class ProcessErrorKind {
  ProgramPathNotAbsolute,
  ProgramNotFound,
  SpawnFailed,
  PipeFailed,
  TimedOut,
  Cancelled,  // the job the call ran on was cancelled: the child was stopped
};

struct ProcessError {
  ProcessErrorKind kind;
  std::string text;
};

struct ProcessSpec {
  std::filesystem::path program;      // must be absolute
  std::vector<std::string> args;      // argv[1..]; argv[0] is the program path
  std::optional<std::string> stdin_data;  // none: /dev/null
  bool capture_stdout = true;         // false: /dev/null
  bool capture_stderr = true;         // false: /dev/null
  std::optional<std::chrono::milliseconds> timeout;  // child is killed when it passes
  std::optional<std::filesystem::path> working_dir;
  // Extra environment entries "NAME=value" added to the inherited ones; an
  // entry replaces an inherited one of the same name.
  std::vector<std::string> extra_env;
};

struct ProcessResult {
  int exit_code = -1;   // valid when !signalled
  bool signalled = false;
  int signal = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool success() const { return !signalled && exit_code == 0; }
};

// Runs the program to completion (or its timeout) and collects its output.
// On a job (platform::CurrentJobCancel) the child is stopped, and Cancelled
// returned, once that job is cancelled.
std::expected<ProcessResult, ProcessError> run_process(const ProcessSpec& spec);

// Starts the program and does not wait for it (desktop hand-offs). Standard
// handles go to /dev/null. The program runs as a grandchild in a session of
// its own (a double fork): the middle child is reaped before this returns
// and the program is no child of this process, so nothing waits for it.
// A program that cannot be executed is an error here.
std::expected<void, ProcessError> spawn_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args);

// Shows an argument the way a command line would need it (for display only:
// no argument is ever passed through a shell). Empty gives "", one with a
// space or tab is enclosed in double quotes.
std::string quote_argument_for_display(const std::string& arg);

}  // namespace halvoren::platform
