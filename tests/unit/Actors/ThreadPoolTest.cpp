#include "Actors/ThreadPool.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "Common/Logging/LoggingSystem.h"
#include "ThreadCalls.h"

namespace {

// Whether a thread waits for work: a condition variable parks it on a
// futex, the I/O loop in epoll.
bool WaitsForWork(const thread_calls::ThreadCall& call) {
  return call.number == SYS_futex || thread_calls::WaitsInEpoll(call);
}

TEST(ThreadPoolTest, OneThreadRunsHandlersInOrder) {
  ThreadPool pool;
  pool.Init(1);
  EXPECT_EQ(pool.GetThreadCount(), 1u);
  std::vector<int> order;  // written by the one pool thread
  std::promise<void> done;
  for (int i = 0; i < 100; ++i) {
    boost::asio::post(pool.GetContext(), [&order, i] { order.push_back(i); });
  }
  boost::asio::post(pool.GetContext(), [&done] { done.set_value(); });
  done.get_future().wait();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(order[i], i);
  }
}

TEST(ThreadPoolTest, IdleThreadsWaitForWork) {
  ThreadPool pool;
  pool.Init(3);
  // Three handlers that wait for each other take one thread each, which
  // tells the threads apart; once they are let go nothing is queued.
  std::latch inside(3);
  std::latch leaving(3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::array<std::atomic<pid_t>, 3> tids{};
  for (size_t i = 0; i < tids.size(); ++i) {
    boost::asio::post(pool.GetContext(), [&, i, released] {
      tids[i] = thread_calls::ThisThreadId();
      inside.arrive_and_wait();
      released.wait();
      leaving.count_down();
    });
  }
  // Threads that end while nothing is queued yet stop the context (and
  // leave the handlers unrun).
  while (!inside.try_wait()) {
    ASSERT_FALSE(pool.GetContext().stopped()) << "the pool threads ended before any work came";
    std::this_thread::yield();
  }
  release.set_value();
  leaving.wait();
  // Nothing queued now: each thread parks in the context instead of ending.
  for (bool allParked = false; !allParked;) {
    allParked = true;
    for (const auto& tid : tids) {
      const thread_calls::ThreadCall call = thread_calls::CurrentCall(tid.load());
      ASSERT_FALSE(call.gone) << "a pool thread ended for want of work";
      allParked = allParked && WaitsForWork(call);
    }
    std::this_thread::yield();
  }
  EXPECT_FALSE(pool.GetContext().stopped());
  std::promise<std::thread::id> later;
  boost::asio::post(pool.GetContext(), [&later] { later.set_value(std::this_thread::get_id()); });
  EXPECT_NE(later.get_future().get(), std::this_thread::get_id());
}

TEST(ThreadPoolTest, StopsOnceAndDropsWhatIsLeft) {
  bool ran = false;
  {
    ThreadPool pool;
    pool.Init(2);
    pool.Stop();
    EXPECT_TRUE(pool.GetContext().stopped());
    boost::asio::post(pool.GetContext(), [&ran] { ran = true; });
    pool.Stop();
  }
  EXPECT_FALSE(ran);
}

TEST(ThreadPoolDeathTest, AnEscapingExceptionEndsTheProcessAfterLoggingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        LoggingSystem::Instance().SetAsync(false);
        LoggingSystem::Instance().InitScreenLog();
        Poco::Logger::root().setLevel(Poco::Message::PRIO_DEBUG);
        ThreadPool pool;
        pool.Init(1);
        // Bounds the wait below: a process the exception spares dies of the
        // alarm without the logged line, and the test fails.
        ::alarm(60);
        boost::asio::post(pool.GetContext(), [] { throw std::runtime_error("handler broke"); });
        for (;;) {
          ::pause();
        }
      },
      "\\*\\*\\* .*handler broke");
}

}  // namespace
