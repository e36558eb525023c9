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

// A progress record is shared between a worker and the reader.
TEST(Job, ProgressIsSharedWithAWorker) {
  ProgressCell<int> progress;
  std::thread worker([progress] {
    for (int i = 0; i < 100; ++i) progress.update([](int& v) { ++v; });
  });
  worker.join();
  EXPECT_EQ(progress.get(), 100);
  progress.set(7);
  EXPECT_EQ(progress.get(), 7);
}

// Every cancel flag reads as set once the program ends, also one made later.
TEST(Job, CancelAllJobsSetsEveryFlag) {
  EXPECT_EXIT(
      {
        CancelFlag before;
        cancel_all_jobs();
        CancelFlag after;
        std::_Exit(before.cancelled() && after.cancelled() ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}
