#include "Common/Utils/SpinLock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(SpinLockTest, IsOneByte) { EXPECT_EQ(sizeof(SpinLock), 1u); }

TEST(SpinLockTest, ExcludesOtherThreadsAndHandsOverTheData) {
  SpinLock lock;
  // Two plain counters that must always move together under the lock.
  uint64_t first = 0;
  uint64_t second = 0;
  bool torn = false;
  constexpr int kThreads = 8;
  constexpr int kIterations = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        lock.Lock();
        if (first != second) {
          torn = true;
        }
        ++first;
        ++second;
        lock.Unlock();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(torn);
  EXPECT_EQ(first, uint64_t{kThreads} * kIterations);
  EXPECT_EQ(second, first);
}

TEST(SpinLockTest, WorksWithStandardLockGuards) {
  SpinLock lock;
  std::vector<int> values;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        std::lock_guard guard(lock);
        values.push_back(t);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(values.size(), 4000u);
}

}  // namespace
