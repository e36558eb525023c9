#pragma once
// For tests of child processes: whether a process is gone, and a run of
// some code in a forked process of its own that the test then SIGKILLs,
// to see what that code started end with it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <utility>

namespace halvoren::testing {

// No such process, or a zombie waiting for its parent.
bool process_gone(pid_t pid);
// Polls `ok` every 10 ms until it holds or `limit` passes; its last answer.
bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Forks; the forked process runs `body` and then sleeps until killed. Once
// `ready` names an existing file the forked process is SIGKILLed and reaped.
// Returns whether the file appeared within a minute.
bool run_then_sigkill(const std::function<void()>& body, const std::filesystem::path& ready);

// Two process ids written as "A B" to a file by a stand-in program.
std::pair<pid_t, pid_t> read_pid_pair(const std::filesystem::path& file);

}  // namespace halvoren::testing
