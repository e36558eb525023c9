#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/platform/child_process.hpp"
#include "lib/platform/job.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/process_tree.hpp"
#include "lib/testing/testing.hpp"

using namespace halvoren::platform;
namespace fs = std::filesystem;

namespace {
std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '\0') { out.push_back(cur); cur.clear(); }
    else cur += c;
  }
  return out;
}
}  // namespace

TEST(Process, ArgumentsReachTheChildUnchanged) {
  std::vector<std::string> args = {"a&b;$(x)\".pdf", "", "with space", "`id`|>out", "*", "~"};
  auto r = run_process({.program = HALVOREN_ECHO_ARGS, .args = args});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->success());
  EXPECT_EQ(split_nul(r->stdout_text), args);
}

TEST(Process, RefusesRelativeAndMissingProgramsWithoutRunningAnything) {
  halvoren::testing::TempDir dir;
  auto marker = dir / "ran";
  auto rel = run_process({.program = "echo_args", .args = {marker.string()}});
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().kind, ProcessErrorKind::ProgramPathNotAbsolute);
  auto missing = run_process({.program = dir / "no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ProcessErrorKind::ProgramNotFound);
  auto folder = run_process({.program = dir.path()});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ProcessErrorKind::ProgramNotFound);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Process, StdinExitCodeStderrAndTimeout) {
  std::string big(300000, 'x');  // larger than a pipe buffer both ways
  auto cat = run_process({.program = HALVOREN_ECHO_ARGS, .args = {"--stdin"}, .stdin_data = big});
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->stdout_text, big);
  auto ex = run_process({.program = HALVOREN_ECHO_ARGS, .args = {"--exit", "3"}});
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->exit_code, 3);
  EXPECT_FALSE(ex->success());
  auto err = run_process({.program = HALVOREN_ECHO_ARGS, .args = {"--stderr", "oops"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->stderr_text, "oops");
  auto slow = run_process({.program = HALVOREN_ECHO_ARGS, .args = {"--sleep-ms", "5000"},
                           .timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ProcessErrorKind::TimedOut);
}

// An extra environment entry takes the place of an inherited one of the
// same name (the child reads the first entry of a name, so an appended
// duplicate would go unseen), and of an earlier extra one.
TEST(Process, ExtraEnvironmentEntriesReplaceInheritedOnes) {
  halvoren::testing::ScopedEnv inherited("HALVOREN_PROCESS_TEST_ENV", "inherited");
  struct Case {
    std::vector<std::string> extra;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {{}, {"HALVOREN_PROCESS_TEST_ENV=inherited"}},
      {{"HALVOREN_PROCESS_TEST_ENV=given"}, {"HALVOREN_PROCESS_TEST_ENV=given"}},
      {{"HALVOREN_PROCESS_TEST_ENV=first", "HALVOREN_PROCESS_TEST_ENV=last"}, {"HALVOREN_PROCESS_TEST_ENV=last"}},
      {{"HALVOREN_PROCESS_TEST_ENV="}, {"HALVOREN_PROCESS_TEST_ENV="}},
      {{"HALVOREN_PROCESS_TEST_ENVX=other"}, {"HALVOREN_PROCESS_TEST_ENV=inherited"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.empty() ? std::string("none") : c.extra.back());
    auto r = run_process({.program = HALVOREN_ECHO_ARGS, .args = {"--env", "HALVOREN_PROCESS_TEST_ENV"},
                          .extra_env = c.extra});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(split_nul(r->stdout_text), c.seen);
  }
}

namespace {
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}
// The parent pid field of /proc/<pid>/stat (after the command's closing
// parenthesis: state, then ppid); none when the process is gone.
std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}
// No child of this process is left, running or a zombie (the test runs
// alone in its process).
bool no_child_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}
}  // namespace

// A hand-off is started by a double fork: the middle child is reaped
// before the call returns, the program runs as no child of ours, and no
// thread is left waiting for it.
TEST(Process, HandOffLeavesNoChildAndNoThread) {
  halvoren::testing::TempDir dir;
  const fs::path mark = dir.path() / "pid";
  const std::size_t threads = thread_count();
  ASSERT_TRUE(no_child_left());
  const std::string script = "echo $$ > '" + mark.string() + ".tmp' && mv '" + mark.string() + ".tmp' '" +
                             mark.string() + "' && sleep 2";
  ASSERT_TRUE(spawn_detached("/bin/sh", {"-c", script}));
  EXPECT_EQ(thread_count(), threads);
  EXPECT_TRUE(no_child_left());
  for (int i = 0; i < 3000 && !fs::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(mark));
  pid_t pid = 0;
  std::ifstream(mark) >> pid;
  ASSERT_GT(pid, 0);
  // The program runs, and it is someone else's child.
  const auto parent = parent_of(pid);
  ASSERT_TRUE(parent);
  EXPECT_NE(*parent, ::getpid());
  // One that ends at once leaves no zombie behind either.
  ASSERT_TRUE(spawn_detached("/bin/true", {}));
  EXPECT_TRUE(no_child_left());
  EXPECT_EQ(thread_count(), threads);
}

// A program that cannot be executed is reported by the call, not lost in
// a child.
TEST(Process, HandOffThatCannotExecuteIsAnError) {
  halvoren::testing::TempDir dir;
  const fs::path bad = dir.path() / "not-a-program";
  std::ofstream(bad) << "\x01\x02 not an executable format";
  fs::permissions(bad, fs::perms::owner_all);
  auto r = spawn_detached(bad, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProcessErrorKind::SpawnFailed);
  EXPECT_NE(r.error().text.find("cannot start"), std::string::npos) << r.error().text;
  EXPECT_TRUE(no_child_left());
}

// A child run from a job is stopped when that job is cancelled, so a
// cancelled job never waits on a program that does not end by itself.
TEST(Process, ACancelledJobStopsTheChildItWaitsFor) {
  CancelFlag cancel;
  std::expected<ProcessResult, ProcessError> r;
  std::thread worker([&] {
    const CurrentJobCancel current(cancel);
    r = run_process({.program = "/bin/sleep", .args = {"600"}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel.cancel();
  worker.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProcessErrorKind::Cancelled);
  EXPECT_TRUE(no_child_left());
  // Off a job nothing is cancelled.
  EXPECT_FALSE(current_job_cancelled());
}

TEST(Process, DisplayQuoting) {
  EXPECT_EQ(quote_argument_for_display(""), "\"\"");
  EXPECT_EQ(quote_argument_for_display("a&b|c"), "a&b|c");
  EXPECT_EQ(quote_argument_for_display("a b"), "\"a b\"");
  EXPECT_EQ(quote_argument_for_display("a\tb"), "\"a\tb\"");
}

TEST(ToolPaths, VerifyingPathsNeedARegularFile) {
  halvoren::testing::TempDir dir;
  EXPECT_FALSE(system_tool_path("curl", dir.path()));
  fs::create_directory(dir / "curl");
  EXPECT_FALSE(system_tool_path("curl", dir.path())) << "a folder named like the tool";
  halvoren::testing::write_file_bytes(dir / "openssl", {'x'});
  EXPECT_EQ(system_tool_path("openssl", dir.path()), dir / "openssl");
  EXPECT_EQ(system_file_path("cmd", dir.path()), dir / "cmd");
  EXPECT_FALSE(event_log_tool_path());
  auto cands = openssl_candidates();
  ASSERT_GE(cands.size(), 3u);
  EXPECT_EQ(cands[0].filename(), "openssl");  // beside our own program first
  EXPECT_EQ(cands[1], fs::path("/usr/bin/openssl"));
}

TEST(ToolPaths, HandOffsPassPathsAsOneArgument) {
  std::vector<std::pair<fs::path, std::vector<std::string>>> calls;
  set_detached_launcher([&](const fs::path& p, const std::vector<std::string>& a)
                            -> std::expected<void, ProcessError> {
    calls.emplace_back(p, a);
    return {};
  });
  halvoren::testing::TempDir dir;
  auto file = dir / "a&b|c (1).pdf";
  halvoren::testing::write_file_bytes(file, {'%'});
  ASSERT_TRUE(open_with_default_app(file));
  open_in_explorer(dir.path());
  reveal_in_explorer(dir.path());  // a folder opens itself
  set_detached_launcher({});
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].first, desktop_opener_path());
  EXPECT_EQ(calls[0].second, std::vector<std::string>{file.string()});
  EXPECT_EQ(calls[1].second, std::vector<std::string>{dir.path().string()});
  EXPECT_EQ(calls[2].second, std::vector<std::string>{dir.path().string()});
}

// A watched hand-off: how the program ended decides taken or failed, its
// argument arrives as one, and one still running at the end of the wait is
// taken and is not our child.
TEST(ToolPaths, WatchedHandOffSaysWhetherItWasTaken) {
  halvoren::testing::TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    halvoren::testing::write_file_bytes(p, std::vector<std::uint8_t>(body.begin(), body.end()));
    fs::permissions(p, fs::perms::owner_all);
    return p;
  };
  const fs::path args_file = dir / "args";
  const fs::path pid_file = dir / "pid";
  struct Case {
    std::string name, body;
    bool taken;
    std::optional<int> exit_code;
    int wait_ms;  // long for those that end, so a loaded machine still sees them end
  } cases[] = {
      {"opens.sh", "#!/bin/sh\nprintf '%s' \"$1\" > '" + args_file.string() + "'\nexit 0\n", true, std::nullopt, 20000},
      {"nothing-answers.sh", "#!/bin/sh\nexit 3\n", false, 3, 20000},
      {"killed.sh", "#!/bin/sh\nkill -9 $$\n", false, std::nullopt, 20000},
      {"stays-open.sh", "#!/bin/sh\necho $$ > '" + pid_file.string() + ".tmp'\nmv '" + pid_file.string() + ".tmp' '" +
                            pid_file.string() + "'\nexec sleep 60\n",
       true, std::nullopt, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = hand_off_and_watch(script(c.name, c.body), {(dir / "log folder").string()},
                                std::chrono::milliseconds(c.wait_ms));
    ASSERT_EQ(r.has_value(), c.taken) << (r ? "" : r.error().text);
    if (!c.taken) {
      EXPECT_EQ(r.error().exit_code, c.exit_code);
      EXPECT_EQ(r.error().text.empty(), c.exit_code.has_value()) << r.error().text;
    }
  }
  EXPECT_EQ(halvoren::testing::read_file_bytes(args_file).size(), (dir / "log folder").string().size());
  // The program still running is not a child of ours to wait for.
  for (int i = 0; i < 2000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(pid_file));
  const auto pid_bytes = halvoren::testing::read_file_bytes(pid_file);
  const pid_t open_pid = static_cast<pid_t>(std::stol(std::string(pid_bytes.begin(), pid_bytes.end())));
  int status = 0;
  EXPECT_EQ(::waitpid(open_pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ::kill(open_pid, SIGKILL);
  // A program that is not there never starts.
  auto missing = hand_off_and_watch(dir / "no-such-opener", {}, std::chrono::milliseconds(300));
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().exit_code);
  EXPECT_NE(missing.error().text.find("no-such-opener"), std::string::npos);
}

TEST(ToolPaths, FileManagerHandOffFollowsTheTestSeam) {
  std::vector<std::string> calls;
  set_detached_launcher([&](const fs::path& p, const std::vector<std::string>& a)
                            -> std::expected<void, ProcessError> {
    calls.push_back(p.string() + " " + a.at(0));
    return std::unexpected(ProcessError{ProcessErrorKind::SpawnFailed, "refused"});
  });
  auto r = show_folder_in_file_manager("/cases/logs");
  set_detached_launcher({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "refused");
  EXPECT_EQ(calls, std::vector<std::string>{desktop_opener_path().string() + " /cases/logs"});
}

// A child started with its output captured: both streams whole, even past
// a pipe's buffer, and the exit code.
TEST(ChildProcessOutput, CapturesStandardOutputAndErrorWhole) {
  auto child = ChildProcess::start("/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' a; echo err >&2; exit 4"}, true);
  ASSERT_TRUE(child) << child.error().text;
  const auto r = child->wait(nullptr, std::chrono::steady_clock::now() + std::chrono::seconds(120));
  EXPECT_EQ(r.end, ChildProcess::End::Exited);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.stdout_text, std::string(300000, 'a'));
  EXPECT_EQ(r.stderr_text, "err\n");
  auto quiet = ChildProcess::start("/bin/sh", {"-c", "echo out"});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->wait(nullptr, std::nullopt).stdout_text, "") << "not captured unless asked";
}

// The program and what it started end with the handle, and with this
// process however it ends: a forked copy of the test starts the program
// and is then SIGKILLed.
TEST(ChildProcessEnd, ProgramAndGrandchildGoneAfterDropAndAfterAKilledParent) {
  halvoren::testing::TempDir dir;
  auto start = [&](const fs::path& pids) {
    return ChildProcess::start("/bin/sh", {"-c", "sleep 300 & echo $$ $! > '" + pids.string() + ".tmp'; mv '" +
                                                     pids.string() + ".tmp' '" + pids.string() + "'; wait"});
  };
  const fs::path dropped = dir.path() / "dropped";
  {
    auto child = start(dropped);
    ASSERT_TRUE(child) << child.error().text;
    ASSERT_TRUE(halvoren::testing::wait_until([&] { return fs::exists(dropped); }));
  }
  const fs::path killed = dir.path() / "killed";
  ASSERT_TRUE(halvoren::testing::run_then_sigkill([&] {
    static std::optional<ChildProcess> kept;  // held until this copy is killed
    if (auto c = start(killed)) kept.emplace(std::move(*c));
  }, killed));
  for (const fs::path& pids : {dropped, killed}) {
    const auto [program, grandchild] = halvoren::testing::read_pid_pair(pids);
    ASSERT_GT(program, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(halvoren::testing::wait_until([&] {
      return halvoren::testing::process_gone(program) && halvoren::testing::process_gone(grandchild);
    })) << pids.filename();
  }
  // The exit status still comes through the keeper.
  auto code = ChildProcess::start("/bin/sh", {"-c", "exit 7"});
  ASSERT_TRUE(code);
  EXPECT_EQ(code->wait(nullptr, std::nullopt).exit_code, 7);
  auto sig = ChildProcess::start("/bin/sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(sig);
  const auto r = sig->wait(nullptr, std::nullopt);
  EXPECT_TRUE(r.signalled);
  EXPECT_EQ(r.signal, SIGTERM);
}
