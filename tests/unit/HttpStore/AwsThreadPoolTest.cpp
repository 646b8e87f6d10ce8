// The task pool inside a real resumable actor: results and exceptions come
// back as actor messages, a resize drops every unfinished task and never
// runs the queued ones, and tasks are unregistered however they end.
#include "ObjectStore/HttpStore/Helpers/AwsThreadPool.h"

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "CallableTestSupport.h"
#include "Common/Exceptions.h"
#include "ThrownBy.h"

namespace {

using Pool = AwsThreadPool<std::string>;

class AwsThreadPoolTest : public callable_test::SystemFixture {};

TEST_F(AwsThreadPoolTest, AResultOrAnExceptionReachesTheAwaitingActor) {
  RunInActor([] {
    Pool pool;
    pool.Resize(2);
    const ActorRefWeak self = CurrentActor()->GetSelf();
    EXPECT_EQ(pool.AwaitTask(pool.CreateTask(self, [] { return std::string("done"); })), "done");
    EXPECT_EQ(pool.RegisteredTasks(), 0u);
    const Pool::TaskRef failing =
        pool.CreateTask(self, []() -> std::string { ORVIK_THROW(ObjectNotFoundException("Object not found!")); });
    const Thrown thrown = ThrownBy<ObjectNotFoundException>([&] { pool.AwaitTask(failing); });
    EXPECT_EQ(thrown.message, "Object not found!");
    EXPECT_TRUE(thrown.wrapped);
    EXPECT_EQ(pool.RegisteredTasks(), 0u);
  });
}

TEST_F(AwsThreadPoolTest, AResizeDropsTheRunningAndTheQueuedTasksAndRunsNoQueuedOne) {
  RunInActor([] {
    Pool pool;
    pool.Resize(1);
    const ActorRefWeak self = CurrentActor()->GetSelf();
    // The running function goes on until the pool has dropped its task. It
    // may start before CreateTask has returned the task: it looks at the
    // task only once the test has set it.
    auto runningTask = std::make_shared<std::weak_ptr<Pool::Task>>();
    std::promise<void> started;
    std::promise<void> taskSet;
    std::future<void> taskKnown = taskSet.get_future();
    std::atomic<bool> runningEnded{false};
    const Pool::TaskRef running = pool.CreateTask(self, [&, runningTask] {
      started.set_value();
      taskKnown.wait();
      for (;;) {
        const auto task = runningTask->lock();
        if (task == nullptr || task->IsFinished()) {
          break;
        }
        std::this_thread::yield();
      }
      runningEnded = true;
      return std::string("late");
    });
    *runningTask = running;
    taskSet.set_value();
    std::atomic<int> queuedRuns{0};
    const Pool::TaskRef first = pool.CreateTask(self, [&] {
      ++queuedRuns;
      return std::string("first");
    });
    const Pool::TaskRef second = pool.CreateTask(self, [&] {
      ++queuedRuns;
      return std::string("second");
    });
    started.get_future().wait();
    pool.Resize(2);
    // The old executor is gone: its running function has ended.
    EXPECT_TRUE(runningEnded);
    EXPECT_EQ(pool.RegisteredTasks(), 0u);
    for (const Pool::TaskRef& task : {running, first, second}) {
      const Thrown dropped = ThrownBy<RequestDroppedException>([&] { pool.AwaitTask(task); });
      EXPECT_EQ(dropped.message, "Dropped.");
    }
    EXPECT_EQ(queuedRuns, 0);
    // The new executor serves.
    EXPECT_EQ(pool.AwaitTask(pool.CreateTask(self, [] { return std::string("after"); })), "after");
  });
}

TEST_F(AwsThreadPoolTest, AwaitingOutsideAnActorFailsAndUnregistersTheTask) {
  Pool pool;
  pool.Resize(1);
  const Pool::TaskRef task = pool.CreateTask(ActorRefWeak(), [] { return std::string("x"); });
  const Thrown thrown = ThrownBy<InternalErrorException>([&] { pool.AwaitTask(task); });
  EXPECT_EQ(thrown.message, "Async/Await call outside the context of a resumable actor.");
  EXPECT_EQ(pool.RegisteredTasks(), 0u);
}

}  // namespace
