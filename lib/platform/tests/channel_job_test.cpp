#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "lib/platform/channel.hpp"
#include "lib/platform/job.hpp"
#include "lib/testing/testing.hpp"

using namespace halvoren::platform;

TEST(Channel, FifoPerProducerAcrossThreadsAndClosedOnlyAfterDrainAndLastSender) {
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([p, s = tx] {
      for (int i = 0; i < kPerProducer; ++i) s.send({p, i});
    });
  }
  tx.reset();
  for (auto& t : threads) t.join();
  // Every sender is gone now but values remain: not closed until drained.
  std::map<int, int> next;
  int got = 0;
  while (true) {
    auto r = rx.try_recv();
    if (r.closed()) break;
    ASSERT_TRUE(r.has_value()) << "empty although values remain and senders are gone";
    auto [p, i] = *r.value;
    EXPECT_EQ(next[p], i) << "out of order for producer " << p;
    next[p] = i + 1;
    ++got;
  }
  EXPECT_EQ(got, kProducers * kPerProducer);
  EXPECT_TRUE(rx.try_recv().closed());
}

TEST(Channel, EmptyWhileASenderLivesAndSendToDroppedReceiverIsIgnored) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  auto copy = tx;
  tx.reset();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty) << "a copy still lives";
  copy.send(7);
  EXPECT_EQ(*rx.try_recv().value, 7);
  { auto dropped = std::move(rx); }
  EXPECT_FALSE(copy.send(8));
  EXPECT_FALSE(copy.receiver_alive());
}

TEST(Channel, TryRecvNeverBlocksWhileAProducerHoldsNoLock) {
  auto [tx, rx] = make_channel<int>();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) (void)rx.try_recv();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(Job, ThrowingWorkerReportsItsTextAndOthersGoOn) {
  auto bad = start_job<int>("bad-worker", [](Sender<JobEvent<int>>&, CancelFlag) {
    throw std::runtime_error("disk on fire");
  });
  auto good = start_job<int>("good-worker", [](Sender<JobEvent<int>>& tx, CancelFlag c) {
    for (int i = 0; i < 3 && !c.cancelled(); ++i) tx.send(i);
  });
  auto drain = [](auto& job) {
    std::vector<JobEvent<int>> events;
    for (int spins = 0; spins < 5000; ++spins) {
      auto r = job.events.try_recv();
      if (r.closed()) return events;
      if (r.has_value()) events.push_back(std::move(*r.value));
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "job channel never closed";
    return events;
  };
  auto bad_events = drain(bad);
  ASSERT_EQ(bad_events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<JobFailed>(bad_events[0]));
  EXPECT_EQ(std::get<JobFailed>(bad_events[0]).text, "disk on fire");
  EXPECT_EQ(std::get<JobFailed>(bad_events[0]).job_name, "bad-worker");
  auto good_events = drain(good);
  ASSERT_EQ(good_events.size(), 3u);
  EXPECT_EQ(std::get<int>(good_events[2]), 2);
}

TEST(Job, HooksSeeStartAndEndAndCancelAndProgressAreShared) {
  std::atomic<int> starts{0}, ends{0};
  set_job_hooks({[&](const std::string&) { ++starts; }, [&](const std::string&) { ++ends; }});
  ProgressCell<int> progress;
  auto job = start_job<int>("cancel-me", [progress](Sender<JobEvent<int>>&, CancelFlag c) {
    while (!c.cancelled()) {
      progress.update([](int& v) { ++v; });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (progress.get() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  job.cancel.cancel();
  while (!job.events.try_recv().closed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(ends.load(), 1);
  set_job_hooks({});
}

TEST(Job, WaitForRunningJobsSeesAWorkerStillRunning) {
  CancelFlag release;
  auto job = start_job<int>("held", [release](const Sender<JobEvent<int>>&, const CancelFlag&) {
    while (!release.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_FALSE(wait_for_running_jobs(std::chrono::milliseconds(20)));
  release.cancel();
  EXPECT_TRUE(wait_for_running_jobs(std::chrono::seconds(30)));
}

// The program's own exit: every job is told to stop, running workers get to
// finish their work, and only then does the process end with the code given.
TEST(Job, ExitAfterJobsLetsRunningWorkersFinish) {
  halvoren::testing::TempDir dir;
  const std::filesystem::path cancelled_mark = dir / "cancelled";
  const std::filesystem::path slow_mark = dir / "slow";
  // No worker of an earlier test may hold a lock when the child is forked.
  ASSERT_TRUE(wait_for_running_jobs(std::chrono::seconds(30)));
  EXPECT_EXIT(
      {
        auto started = std::make_shared<std::atomic<bool>>(false);
        // One worker runs until it is told to stop; one never looks at its flag.
        auto until_cancelled = start_job<int>(
            "until-cancel", [started, cancelled_mark](const Sender<JobEvent<int>>&, const CancelFlag& c) {
              started->store(true);
              while (!c.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              std::ofstream(cancelled_mark) << "stopped";
            });
        auto slow = start_job<int>("slow", [slow_mark](const Sender<JobEvent<int>>&, const CancelFlag&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          std::ofstream(slow_mark) << "done";
        });
        while (!started->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        exit_after_jobs(7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_TRUE(std::filesystem::exists(cancelled_mark));
  EXPECT_TRUE(std::filesystem::exists(slow_mark));
}
