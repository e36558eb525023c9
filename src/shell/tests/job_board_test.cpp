// The job board: listing, cancelling by evidence generation, panics of a
// worker, joining at destruction, and results drained from the receiver.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "lib/testing/testing.hpp"
#include "src/shell/crash_folder.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::shell {
namespace {
using platform::CancelFlag;
using platform::JobEvent;
using platform::JobFailed;
using testing::ScopedEnv;
using testing::TempDir;

constexpr auto kPatience = std::chrono::seconds(30);

// Every event of a job until its channel closes (bounded by kPatience).
template <class T>
std::vector<JobEvent<T>> drain(platform::Job<T>& job) {
  std::vector<JobEvent<T>> out;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    auto r = job.events.try_recv();
    if (r.closed()) break;
    if (r.has_value()) {
      out.push_back(std::move(*r.value));
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return out;
}

// A work that runs until its cancel flag is set (or kPatience passes) and
// then says whether it was cancelled.
auto until_cancelled(std::shared_ptr<std::promise<void>> started = nullptr) {
  return [started](platform::Sender<JobEvent<bool>>& tx, const CancelFlag& cancel) {
    if (started) started->set_value();
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!cancel.cancelled() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tx.send(cancel.cancelled());
  };
}

std::vector<std::string> names_of(const std::vector<RunningJob>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.name);
  return out;
}

TEST(JobBoard, ListsARunningJobWithItsProgressAndDropsItWhenDone) {
  JobBoard board;
  std::promise<void> published;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto job = board.start<int>("store", "open folder", 7,
                              [&published, released](auto& tx, const CancelFlag&, const JobProgress& progress) {
                                progress.set("1,500 of 3,000 rows", 0.5);
                                published.set_value();
                                released.wait();
                                tx.send(42);
                              });
  published.get_future().wait();
  auto listed = board.running();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].feature, "store");
  EXPECT_EQ(listed[0].name, "open folder");
  EXPECT_EQ(listed[0].generation, 7u);
  EXPECT_EQ(listed[0].progress_text, "1,500 of 3,000 rows");
  EXPECT_EQ(listed[0].progress_fraction, 0.5);
  EXPECT_GT(listed[0].id, 0u);
  release.set_value();
  ASSERT_TRUE(board.wait_all(kPatience));
  EXPECT_TRUE(board.running().empty());
  auto events = drain(job);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<int>(events[0]), 42);
}

TEST(JobBoard, ResultsAreDrainedFromTheReceiverInOrder) {
  JobBoard board;
  auto job = board.start<std::string>("search", "count", 0, [](auto& tx, const CancelFlag&) {
    for (const char* s : {"one", "two", "three"}) tx.send(std::string(s));
  });
  EXPECT_EQ(job.name, "count");
  std::vector<std::string> got;
  for (auto& e : drain(job)) got.push_back(std::get<std::string>(e));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(JobBoard, CancelGenerationCancelsOnlyThatGeneration) {
  JobBoard board;
  std::vector<std::shared_ptr<std::promise<void>>> started;
  for (int i = 0; i < 3; ++i) started.push_back(std::make_shared<std::promise<void>>());
  auto old_evidence = board.start<bool>("store", "hash", 1, until_cancelled(started[0]));
  auto new_evidence = board.start<bool>("store", "hash", 2, until_cancelled(started[1]));
  auto no_evidence = board.start<bool>("models", "download", 0, until_cancelled(started[2]));
  for (auto& s : started) s->get_future().wait();

  EXPECT_EQ(board.cancel_generation(1), 1u);
  EXPECT_EQ(board.cancel_generation(0), 0u);  // generation 0 is no evidence's
  auto events = drain(old_evidence);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::get<bool>(events[0]));
  EXPECT_FALSE(new_evidence.cancel.cancelled());
  EXPECT_FALSE(no_evidence.cancel.cancelled());
  EXPECT_EQ(names_of(board.running()), (std::vector<std::string>{"hash", "download"}));

  board.cancel_all();
  ASSERT_TRUE(board.wait_all(kPatience));
  EXPECT_TRUE(std::get<bool>(drain(new_evidence).at(0)));
  EXPECT_TRUE(std::get<bool>(drain(no_evidence).at(0)));
}

TEST(JobBoard, AThrowingWorkerLeavesAPanicLogAndTheOthersGoOn) {
  TempDir tmp;
  ScopedEnv env("LOCALAPPDATA", tmp.path().string());
  JobBoard board;
  auto started = std::make_shared<std::promise<void>>();
  auto steady = board.start<bool>("store", "walk", 3, until_cancelled(started));
  started->get_future().wait();
  auto broken = board.start<int>("report", "board-thrower", 3, [](auto& tx, const CancelFlag&) {
    tx.send(1);
    throw std::runtime_error("board job broke");
  });

  auto events = drain(broken);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<int>(events[0]), 1);
  const auto& failed = std::get<JobFailed>(events[1]);
  EXPECT_EQ(failed.job_name, "board-thrower");
  EXPECT_EQ(failed.text, "board job broke");
  EXPECT_EQ(board.panic_count(), 1u);

  std::vector<std::filesystem::path> logs;
  for (auto& e : std::filesystem::directory_iterator(crash_logs_dir())) logs.push_back(e.path());
  ASSERT_EQ(logs.size(), 1u);
  std::ifstream in(logs[0]);
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("thread:         board-thrower\n"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("message:        board job broke\n"), std::string::npos);

  // The other job was not touched and still finishes normally.
  EXPECT_EQ(names_of(board.running()), (std::vector<std::string>{"walk"}));
  board.cancel_generation(3);
  auto rest = drain(steady);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_TRUE(std::get<bool>(rest[0]));
}

TEST(JobBoard, DestructionCancelsAndJoinsARunningJob) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::promise<void>>();
  platform::Job<bool> job;
  {
    JobBoard board;
    job = board.start<bool>("store", "hash", 1, [ended, started](auto& tx, const CancelFlag& cancel) {
      until_cancelled(started)(tx, cancel);
      ended->store(true);
    });
    started->get_future().wait();
  }
  // The board is gone only after its worker ended: the job saw its cancel
  // flag, sent its last value and closed its channel.
  EXPECT_TRUE(ended->load());
  auto events = drain(job);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::get<bool>(events[0]));
}

TEST(JobBoard, JobsCountForTheExitWaitAndReachTheJobHooks) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> events;
  };
  auto seen = std::make_shared<Seen>();
  platform::set_job_hooks({[seen](const std::string& n) {
                             std::lock_guard lk(seen->mu);
                             seen->events.push_back("start " + n);
                           },
                           [seen](const std::string& n) {
                             std::lock_guard lk(seen->mu);
                             seen->events.push_back("end " + n);
                           }});
  JobBoard board;
  auto started = std::make_shared<std::promise<void>>();
  auto job = board.start<bool>("store", "hooked", 0, until_cancelled(started));
  started->get_future().wait();
  EXPECT_FALSE(platform::wait_for_running_jobs(std::chrono::milliseconds(20)));
  board.cancel_all();
  ASSERT_TRUE(board.wait_all(kPatience));
  EXPECT_TRUE(platform::wait_for_running_jobs(kPatience));
  platform::set_job_hooks({});
  std::lock_guard lk(seen->mu);
  EXPECT_EQ(seen->events, (std::vector<std::string>{"start hooked", "end hooked"}));
}

// The program's own exit: every job is told to stop, running jobs get to
// finish their work, and only then does the process end with the code given.
TEST(JobBoard, ExitAfterJobsLetsRunningJobsFinish) {
  TempDir dir;
  const std::filesystem::path cancelled_mark = dir.path() / "cancelled";
  const std::filesystem::path slow_mark = dir.path() / "slow";
  // No worker of an earlier test may hold a lock when the child is forked.
  ASSERT_TRUE(platform::wait_for_running_jobs(kPatience));
  EXPECT_EXIT(
      {
        // Never destroyed: exit_after_jobs ends the process.
        auto* board = new JobBoard;
        auto started = std::make_shared<std::atomic<bool>>(false);
        // One job runs until it is told to stop; one never looks at its flag.
        board->start<int>("test", "until-cancel", 0, [started, cancelled_mark](auto&, const CancelFlag& c) {
          started->store(true);
          while (!c.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::ofstream(cancelled_mark) << "stopped";
        });
        board->start<int>("test", "slow", 0, [slow_mark](auto&, const CancelFlag&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          std::ofstream(slow_mark) << "done";
        });
        while (!started->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        platform::exit_after_jobs(7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_TRUE(std::filesystem::exists(cancelled_mark));
  EXPECT_TRUE(std::filesystem::exists(slow_mark));
}

}  // namespace
}  // namespace halvoren::shell
