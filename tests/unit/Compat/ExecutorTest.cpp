// The pooled executor that runs the object stores' completions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <Poco/Message.h>

#include "Compat/Utils/Threading/Executor.h"
#include "LogCapture.h"
#include "TestDeadline.h"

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
  EXPECT_EQ(after.get_future().wait_for(test_support::kDeadline), std::future_status::ready);
}

TEST(ExecutorTest, ATaskThatThrowsIsLoggedAndCounted) {
  LogCapture log("AWS.Executor");
  PooledThreadExecutor executor(2);
  struct Case {
    std::function<void()> task;
    std::string logged;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("task failure"); }, "task failure"},
      {[] { throw 42; }, "A pooled task failed"},
  };
  uint64_t failed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    log.Clear();
    std::promise<void> ran;
    executor.Submit([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(test_support::kDeadline), std::future_status::ready);
    EXPECT_EQ(executor.FailedTasks(), failed);
    executor.Submit(c.task);
    ASSERT_TRUE(log.WaitFor(c.logged, test_support::kDeadline)) << log.Joined();
    EXPECT_EQ(log.Count(Poco::Message::PRIO_ERROR, c.logged), 1) << log.Joined();
    EXPECT_EQ(executor.FailedTasks(), ++failed);
  }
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
    firstSawSecond = secondDone.wait_for(test_support::kDeadline) == std::future_status::ready;
  });
  executor->Submit([&] {
    second.set_value();
    secondSawFirst = firstDone.wait_for(test_support::kDeadline) == std::future_status::ready;
  });
  executor.reset();  // both tasks have ended
  EXPECT_TRUE(firstSawSecond);
  EXPECT_TRUE(secondSawFirst);
}
