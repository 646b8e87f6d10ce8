// The pooled executor that runs the object stores' completions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "Compat/Utils/Threading/Executor.h"

using Aws::Utils::Threading::PooledThreadExecutor;

TEST(ExecutorTest, RunsEveryTaskOnItsFixedThreads) {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> ran{0};
  {
    PooledThreadExecutor executor(3);
    for (int i = 0; i < 500; ++i) {
      ASSERT_TRUE(executor.Submit([&] {
        {
          std::lock_guard lock(mutex);
          threads.insert(std::this_thread::get_id());
        }
        ++ran;
      }));
    }
  }  // the destructor lets the queue drain
  EXPECT_EQ(ran.load(), 500);
  EXPECT_LE(threads.size(), 3u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(ExecutorTest, ATaskThatThrowsDoesNotStopThePool) {
  PooledThreadExecutor executor(1);
  std::promise<void> after;
  executor.Submit([] { throw std::runtime_error("task failure"); });
  executor.Submit([&] { after.set_value(); });
  // Ready only when the one thread survived the first task.
  EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(ExecutorTest, TasksRunConcurrently) {
  // Two tasks that each wait for the other finish only on two threads.
  auto executor = std::make_unique<PooledThreadExecutor>(2);
  std::promise<void> first;
  std::promise<void> second;
  std::shared_future<void> firstDone = first.get_future().share();
  std::shared_future<void> secondDone = second.get_future().share();
  std::atomic<bool> firstSawSecond{false};
  std::atomic<bool> secondSawFirst{false};
  executor->Submit([&] {
    first.set_value();
    firstSawSecond = secondDone.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  });
  executor->Submit([&] {
    second.set_value();
    secondSawFirst = firstDone.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  });
  executor.reset();  // both tasks have ended
  EXPECT_TRUE(firstSawSecond);
  EXPECT_TRUE(secondSawFirst);
}
