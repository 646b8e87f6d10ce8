#include "Actors/OperationTracker.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Actors/ResumableActorHostBase.h"
#include "Actors/WaiterList.h"
#include "CallableTestSupport.h"
#include "Common/Exceptions.h"
#include "Common/Utils/SmallHelpers.h"

namespace {

using callable_test::Gate;
using callable_test::GateActor;
using callable_test::SystemFixture;
using callable_test::WaitUntilParked;

TEST(OperationTrackerCountTest, CountsTheOperationsThatEnteredAndHaveNotLeft) {
  OperationTracker tracker(nullptr);
  EXPECT_TRUE(tracker.TryEnter());
  EXPECT_TRUE(tracker.TryEnter());
  EXPECT_TRUE(tracker.TryEnter());
  tracker.Leave();
  EXPECT_EQ(tracker.GetRunningCount(), 2);
  EXPECT_FALSE(tracker.IsStopping());
}

TEST(OperationTrackerCountTest, AStopWithoutRunningOperationsReturnsAtOnceAndRefusesNewOnes) {
  OperationTracker tracker(nullptr);
  tracker.Stop();
  EXPECT_TRUE(tracker.IsStopping());
  EXPECT_FALSE(tracker.TryEnter());
  EXPECT_EQ(tracker.GetRunningCount(), 0);
  tracker.Stop();  // a second stop changes nothing
  EXPECT_TRUE(tracker.IsStopping());
}

TEST(OperationTrackerCountTest, AStopThatMustWaitNeedsAnOwner) {
  OperationTracker tracker(nullptr);
  ASSERT_TRUE(tracker.TryEnter());
  EXPECT_THROW(tracker.Stop(), InternalErrorException);
}

class Tracked {
 public:
  virtual ~Tracked() = default;
  /// An operation that passes the gate while counted; false when refused.
  virtual bool Operate() = 0;
  virtual void StopTracker() = 0;
  virtual std::string Events() = 0;
  virtual int Running() = 0;
};

class TrackedActor : public CallableActor<Tracked> {
 public:
  explicit TrackedActor(ActorRef gate) : gate(std::move(gate)) {}
  bool Operate() override {
    if (!tracker.TryEnter()) {
      return false;
    }
    ScopedAction leave([this] {
      events += "left ";
      tracker.Leave();
    });
    AwaitCall(*this, 0, gate, &Gate::Pass);
    return true;
  }
  void StopTracker() override {
    tracker.Stop();
    events += "stopped ";
  }
  std::string Events() override { return events; }
  int Running() override { return tracker.GetRunningCount(); }

 private:
  ActorRef gate;
  OperationTracker tracker{this};
  std::string events;
};

class OperationTrackerTest : public SystemFixture {
 protected:
  OperationTrackerTest() {
    gate = Make<GateActor>("Gate");
    tracked = system.CreateActorOf(system.GetDispatcher(), "Tracked",
                                   [this] { return new TrackedActor(gate); });
  }
  ActorRef gate;
  ActorRef tracked;
};

TEST_F(OperationTrackerTest, AStopWaitsUntilTheLastRunningOperationHasLeft) {
  std::future<bool> first = MakeExternalCall(0, tracked, &Tracked::Operate);
  std::future<bool> second = MakeExternalCall(0, tracked, &Tracked::Operate);
  WaitUntilParked(gate, 2);
  EXPECT_EQ(CallExternal(0, tracked, &Tracked::Running), 2);
  std::future<void> stopped = MakeExternalCall(0, tracked, &Tracked::StopTracker);
  EXPECT_FALSE(CallExternal(0, tracked, &Tracked::Operate));  // refused while stopping

  CallExternal(0, gate, &Gate::Open, 1);
  EXPECT_TRUE(first.get());
  // A wake-up would have been queued ahead of this question.
  EXPECT_EQ(CallExternal(0, tracked, &Tracked::Events), "left ");

  CallExternal(0, gate, &Gate::Open, 1);
  EXPECT_TRUE(second.get());
  stopped.get();
  EXPECT_EQ(CallExternal(0, tracked, &Tracked::Events), "left left stopped ");
}

TEST_F(OperationTrackerTest, ASecondStopDoesNotWait) {
  std::future<bool> operation = MakeExternalCall(0, tracked, &Tracked::Operate);
  WaitUntilParked(gate, 1);
  std::future<void> firstStop = MakeExternalCall(0, tracked, &Tracked::StopTracker);
  CallExternal(0, tracked, &Tracked::StopTracker);
  EXPECT_EQ(CallExternal(0, tracked, &Tracked::Events), "stopped ");
  CallExternal(0, gate, &Gate::Open, 1);
  EXPECT_TRUE(operation.get());
  firstStop.get();
  EXPECT_EQ(CallExternal(0, tracked, &Tracked::Events), "stopped left stopped ");
}

// ---- Waiter list -----------------------------------------------------------

class Waiting {
 public:
  virtual ~Waiting() = default;
  /// Parks on the list; returns `id` once woken.
  virtual int Wait(int id) = 0;
  /// Waits on the list `count` times in a row.
  virtual void WaitTimes(int count) = 0;
  virtual int Parked() = 0;
  /// The ids in the order their calls were woken.
  virtual std::string Woken() = 0;
};

class WaitingActor : public CallableActor<Waiting> {
 public:
  explicit WaitingActor(std::shared_ptr<WaiterList> list) : list(std::move(list)) {}
  int Wait(int id) override {
    ++parked;
    list->Wait();
    --parked;
    woken += std::to_string(id);
    return id;
  }
  void WaitTimes(int count) override {
    for (int i = 0; i < count; ++i) {
      list->Wait();
    }
  }
  int Parked() override { return parked; }
  std::string Woken() override { return woken; }

 private:
  std::shared_ptr<WaiterList> list;
  int parked = 0;
  std::string woken;
};

class WaiterListTest : public SystemFixture {
 protected:
  WaiterListTest() {
    waiting = system.CreateActorOf(system.GetDispatcher(), "Waiting",
                                   [this] { return new WaitingActor(shared); });
  }
  void AwaitParked(int count) {
    while (CallExternal(0, waiting, &Waiting::Parked) < count) {
    }
  }

  // Shared with the actor, which may outlive the fixture's members.
  std::shared_ptr<WaiterList> shared = std::make_shared<WaiterList>();
  WaiterList& list = *shared;
  ActorRef waiting;
};

TEST_F(WaiterListTest, NotifyOneWakesTheOldestAndNotifyAllTheRestInOrder) {
  std::future<int> calls[] = {MakeExternalCall(0, waiting, &Waiting::Wait, 1),
                              MakeExternalCall(0, waiting, &Waiting::Wait, 2),
                              MakeExternalCall(0, waiting, &Waiting::Wait, 3)};
  AwaitParked(3);
  list.NotifyOne();  // from this thread, outside the actors
  EXPECT_EQ(calls[0].get(), 1);
  EXPECT_EQ(CallExternal(0, waiting, &Waiting::Woken), "1");
  list.NotifyAll();
  EXPECT_EQ(calls[1].get(), 2);
  EXPECT_EQ(calls[2].get(), 3);
  EXPECT_EQ(CallExternal(0, waiting, &Waiting::Woken), "123");
}

TEST_F(WaiterListTest, NotificationsOfAnEmptyListDoNothing) {
  list.NotifyOne();
  list.NotifyAll();
  std::future<int> call = MakeExternalCall(0, waiting, &Waiting::Wait, 7);
  AwaitParked(1);
  list.NotifyAll();
  EXPECT_EQ(call.get(), 7);
}

TEST_F(WaiterListTest, NotificationsFromAnotherThreadAreNeverLost) {
  // The notifier races each Wait between its enqueue and its park; a
  // notification that found the call enqueued must wake it.
  // A lost notification leaves the call parked for good although the
  // notifier goes on: the notifier gives up at a bound far beyond a sound
  // run, and the test fails instead of hanging.
  std::future<void> done = MakeExternalCall(0, waiting, &Waiting::WaitTimes, 2000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::thread notifier([&] {
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      list.NotifyOne();
    }
  });
  notifier.join();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "a notification was lost: the waiting call is still parked";
  done.get();
}

TEST_F(WaiterListTest, ACallParkedWhenItsActorStopsEndsWithActorStopped) {
  std::future<int> call = MakeExternalCall(0, waiting, &Waiting::Wait, 1);
  AwaitParked(1);
  waiting->Tell(std::make_unique<StopMessage>(0), nullptr);
  list.NotifyAll();
  EXPECT_THROW(call.get(), ActorStoppedException);
  EXPECT_TRUE(system.WaitForActorStopped(waiting, std::chrono::seconds(10)));
}

TEST_F(WaiterListTest, WaitOutsideAResumableActorIsRefused) {
  try {
    list.Wait();
    FAIL() << "no exception";
  } catch (const ExceptionWrapper<InternalErrorException>& e) {
    EXPECT_STREQ(e.GetOriginalMessage(),
                 "Async/Await call outside the context of a resumable actor.");
  }
}

}  // namespace
