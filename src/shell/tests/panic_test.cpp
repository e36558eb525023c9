// Each kind of panic runs in a child process (the probe) and must leave one
// log with the exact layout, a backtrace and the trail's worker section.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <regex>
#include <sstream>

#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "src/shell/crash_folder.hpp"
#include "src/shell/guarded_job.hpp"
#include "src/shell/job_board.hpp"
#include "src/shell/panic.hpp"
#include "src/shell/tests/tools/probe_runner.hpp"
#include "src/shell/unexpected_exit.hpp"

using namespace halvoren::shell;
using halvoren::testing::ScopedEnv;
using halvoren::testing::TempDir;


namespace {
std::vector<std::filesystem::path> logs_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> v;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) v.push_back(e.path());
  std::sort(v.begin(), v.end());
  return v;
}
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ProbeRun {
  halvoren::platform::ProcessResult result;
  std::vector<std::filesystem::path> logs;
};

ProbeRun run_probe(const TempDir& tmp, const std::string& mode) {
  halvoren::platform::ProcessSpec spec;
  spec.program = HALVOREN_PANIC_PROBE;
  spec.args = {mode};
  spec.timeout = std::chrono::milliseconds(60000);
  spec.extra_env = {"LOCALAPPDATA=" + tmp.path().string()};
  auto r = halvoren::platform::run_process(spec);
  EXPECT_TRUE(r.has_value());
  ScopedEnv env("LOCALAPPDATA", tmp.path().string());
  return ProbeRun{r ? *r : halvoren::platform::ProcessResult{}, logs_in(crash_logs_dir())};
}

void expect_layout(const std::string& log, const std::string& thread, const std::string& message) {
  std::istringstream in(log);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 12u) << log;
  EXPECT_EQ(lines[0], "HALVOREN PST VIEWER - PANIC LOG");
  EXPECT_EQ(lines[1], std::string(32, '='));
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(
      R"(timestamp_utc:  \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)"))) << lines[2];
  EXPECT_EQ(lines[3], std::string("tool_version:   ") + kVersionText);
  EXPECT_EQ(lines[4], "thread:         " + thread);
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(location:       .+:\d+:\d+)"))) << lines[5];
  EXPECT_EQ(lines[6].rfind("message:        ", 0), 0u);
  EXPECT_NE(lines[6].find(message), std::string::npos) << lines[6];
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "BACKTRACE");
  EXPECT_EQ(lines[9], "---------");
  EXPECT_FALSE(lines[10].empty());  // at least one frame
  // The live trail's worker section closes the log.
  EXPECT_NE(log.find("\n\nACTIVITY\n--------\nprobe activity\n\nWORKERS AT THE TIME\n"
                     "-------------------\nthread "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(": probe: holding a slot"), std::string::npos);
}
}  // namespace

struct PanicCase {
  const char* mode;
  const char* thread;
  const char* message;
  bool ends_process;
};

class PanicKinds : public ::testing::TestWithParam<PanicCase> {};

TEST_P(PanicKinds, WritesOneLogWithTheLayout) {
  const auto& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer takes the fault signals and the allocation functions.
  if (c.mode == std::string_view("segv") || c.mode == std::string_view("segv-guarded") ||
      c.mode == std::string_view("alloc"))
    GTEST_SKIP() << "not under AddressSanitizer: it handles faults and allocation itself";
#endif
  TempDir tmp;
  auto run = run_probe(tmp, c.mode);
  ASSERT_EQ(run.logs.size(), 1u) << run.result.stderr_text;
  auto name = run.logs[0].filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(crash-\d{8}-\d{6}\.log)"))) << name;
  expect_layout(slurp(run.logs[0]), c.thread, c.message);
  if (c.ends_process) {
    EXPECT_FALSE(run.result.success());
  } else {
    EXPECT_TRUE(run.result.success()) << run.result.stderr_text;
    EXPECT_NE(run.result.stdout_text.find("worker ended: worker failed on purpose"), std::string::npos);
  }
  auto st = std::filesystem::status(run.logs[0].parent_path());
  EXPECT_EQ(st.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

INSTANTIATE_TEST_SUITE_P(
    All, PanicKinds,
    ::testing::Values(PanicCase{"ui-exception", "main", "boom in the UI thread", true},
                      PanicCase{"non-string", "main", "(non-string panic payload)", true},
                      PanicCase{"worker-exception", "probe-worker", "worker failed on purpose", false},
                      PanicCase{"segv", "main", "SIGSEGV", true},
                      PanicCase{"segv-guarded", "main", "SIGSEGV", true},
                      PanicCase{"stack-overflow", "main", "SIGSEGV", true},
                      PanicCase{"terminate", "main", "std::terminate called without an active exception", true},
                      PanicCase{"alloc", "main", "memory allocation of 70368744177664 bytes failed", true}),
    [](const auto& info) {
      std::string n = info.param.mode;
      for (auto& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

TEST(PanicLog, UiExceptionNamesItsSourceLocation) {
  TempDir tmp;
  auto run = run_probe(tmp, "ui-exception");
  ASSERT_EQ(run.logs.size(), 1u);
  EXPECT_NE(slurp(run.logs[0]).find("panic_probe.cpp:"), std::string::npos);
}

TEST(PanicLog, SuppressedThreadWritesNothing) {
  TempDir tmp;
  ScopedEnv env("LOCALAPPDATA", tmp.path().string());
  {
    PanicLogSuppressed guard;
    auto r = run_guarded_worker([] { throw std::runtime_error("bad container"); });
    EXPECT_EQ(r.value_or(""), "bad container");
  }
  EXPECT_TRUE(logs_in(crash_logs_dir()).empty());
}

TEST(PanicLog, WithoutTrailEndsAfterBacktrace) {
  PanicInfo info{"m", "f.cpp:1:2", "#0 frame"};
  std::string text = format_panic_log(0, "main", info, "");
  EXPECT_EQ(text,
            "HALVOREN PST VIEWER - PANIC LOG\n================================\n"
            "timestamp_utc:  1970-01-01 00:00:00 UTC\n"
            "tool_version:   1.6.30\nthread:         main\nlocation:       f.cpp:1:2\n"
            "message:        m\n\nBACKTRACE\n---------\n#0 frame\n\n");
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(3.5)), "unknown panic payload");
}

TEST(PanicLog, TwoPanicsInOneSecondKeepBothLogs) {
  TempDir tmp;
  ScopedEnv env("LOCALAPPDATA", tmp.path().string());
  PanicInfo info{"first", "a:1:1", "#0"};
  auto a = write_panic_log(info);
  info.message = "second";
  auto b = write_panic_log(info);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_NE(slurp(*a).find("first"), std::string::npos);
  EXPECT_NE(slurp(*b).find("second"), std::string::npos);
}

TEST(UnexpectedExitReport, KilledRunLeavesTrailAndNextStartReportsItsWorkers) {
  TempDir tmp;
  ScopedEnv env("LOCALAPPDATA", tmp.path().string());
  const pid_t pid = halvoren::shell::testing::run_probe_and_kill(HALVOREN_PANIC_PROBE);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(logs_in(sessions_dir()).size(), 1u);  // the trail survived the kill
  auto reports = report_unexpected_exit();
  ASSERT_EQ(reports.size(), 1u);
  std::string text = slurp(reports[0]);
  EXPECT_EQ(text.rfind("HALVOREN PST VIEWER - UNEXPECTED EXIT\n", 0), 0u);
  EXPECT_NE(text.find(fmt::format("process_id:      {} (0x{:x})", pid, pid)), std::string::npos);
  EXPECT_NE(text.find("probe activity"), std::string::npos);
  EXPECT_NE(text.find(": probe: holding a slot\n"), std::string::npos);
  EXPECT_NE(text.find(": search coordinator: waiting on 3 workers\n"), std::string::npos);
  EXPECT_TRUE(logs_in(sessions_dir()).empty());
}

TEST(PanicLog, BoardJobLogsItsPanicAndReportsTheFailure) {
  TempDir tmp;
  ScopedEnv env("LOCALAPPDATA", tmp.path().string());
  JobBoard board;
  auto job = board.start<int>("test", "guarded-job", 0, [](auto& tx, auto&) {
    tx.send(halvoren::platform::JobEvent<int>(1));
    throw std::runtime_error("job broke");
  });
  std::vector<std::string> failures;
  int values = 0;
  for (int spin = 0; spin < 2000; ++spin) {
    auto r = job.events.try_recv();
    if (r.closed()) break;
    if (!r.has_value()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (auto* f = std::get_if<halvoren::platform::JobFailed>(&*r.value)) failures.push_back(f->text);
    else ++values;
  }
  EXPECT_EQ(values, 1);
  EXPECT_EQ(failures, (std::vector<std::string>{"job broke"}));
  auto logs = logs_in(crash_logs_dir());
  ASSERT_EQ(logs.size(), 1u);
  std::string log = slurp(logs[0]);
  EXPECT_NE(log.find("thread:         guarded-job\n"), std::string::npos) << log;
  EXPECT_NE(log.find("message:        job broke\n"), std::string::npos);
}
