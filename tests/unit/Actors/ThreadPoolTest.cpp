#include "Actors/ThreadPool.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "Common/Logging/LoggingSystem.h"

namespace {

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
  std::promise<void> first;
  boost::asio::post(pool.GetContext(), [&first] { first.set_value(); });
  first.get_future().wait();
  // Nothing queued now: the threads wait in the context instead of ending.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
