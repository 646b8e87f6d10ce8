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
#include "Common/Utils/ScopedAction.h"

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
  /// `ownerless`: the tracker is made as one made before its actor runs,
  /// with no owner.
  explicit TrackedActor(ActorRef gate, bool ownerless = false)
      : gate_(std::move(gate)), tracker_(ownerless ? nullptr : this) {}
  bool Operate() override {
    if (!tracker_.TryEnter()) {
      return false;
    }
    ScopedAction leave([this] {
      events_ += "left ";
      tracker_.Leave();
    });
    AwaitCall(*this, 0, gate_, &Gate::Pass);
    return true;
  }
  void StopTracker() override {
    tracker_.Stop();
    events_ += "stopped ";
  }
  std::string Events() override { return events_; }
  int Running() override { return tracker_.GetRunningCount(); }

 private:
  ActorRef gate_;
  OperationTracker tracker_;
  std::string events_;
};

class OperationTrackerTest : public SystemFixture {
 protected:
  OperationTrackerTest() {
    gate_ = Make<GateActor>("Gate");
    tracked_ = system_.CreateActorOf(system_.GetDispatcher(), "Tracked", [this] { return new TrackedActor(gate_); });
  }
  ActorRef gate_;
  ActorRef tracked_;
};

TEST_F(OperationTrackerTest, AStopWaitsUntilTheLastRunningOperationHasLeft) {
  std::future<bool> first = MakeExternalCall(0, tracked_, &Tracked::Operate);
  std::future<bool> second = MakeExternalCall(0, tracked_, &Tracked::Operate);
  WaitUntilParked(gate_, 2);
  EXPECT_EQ(CallExternal(0, tracked_, &Tracked::Running), 2);
  std::future<void> stopped = MakeExternalCall(0, tracked_, &Tracked::StopTracker);
  EXPECT_FALSE(CallExternal(0, tracked_, &Tracked::Operate));  // refused while stopping

  CallExternal(0, gate_, &Gate::Open, 1);
  EXPECT_TRUE(first.get());
  // A wake-up would have been queued ahead of this question.
  EXPECT_EQ(CallExternal(0, tracked_, &Tracked::Events), "left ");

  CallExternal(0, gate_, &Gate::Open, 1);
  EXPECT_TRUE(second.get());
  stopped.get();
  EXPECT_EQ(CallExternal(0, tracked_, &Tracked::Events), "left left stopped ");
}

TEST_F(OperationTrackerTest, ASecondStopDoesNotWait) {
  std::future<bool> operation = MakeExternalCall(0, tracked_, &Tracked::Operate);
  WaitUntilParked(gate_, 1);
  std::future<void> firstStop = MakeExternalCall(0, tracked_, &Tracked::StopTracker);
  CallExternal(0, tracked_, &Tracked::StopTracker);
  EXPECT_EQ(CallExternal(0, tracked_, &Tracked::Events), "stopped ");
  CallExternal(0, gate_, &Gate::Open, 1);
  EXPECT_TRUE(operation.get());
  firstStop.get();
  EXPECT_EQ(CallExternal(0, tracked_, &Tracked::Events), "stopped left stopped ");
}

// A tracker made outside any actor (a stage built on the thread that sets
// its pipeline up) is stopped by the actor its operations run in: the stop
// waits there, as it would in an owner given at the start.
TEST_F(OperationTrackerTest, ATrackerMadeWithoutAnOwnerWaitsInTheActorThatStopsIt) {
  const ActorRef tracked =
      system_.CreateActorOf(system_.GetDispatcher(), "Ownerless", [this] { return new TrackedActor(gate_, true); });
  std::future<bool> operation = MakeExternalCall(0, tracked, &Tracked::Operate);
  WaitUntilParked(gate_, 1);
  std::future<void> stopped = MakeExternalCall(0, tracked, &Tracked::StopTracker);
  EXPECT_FALSE(CallExternal(0, tracked, &Tracked::Operate));  // refused while stopping
  CallExternal(0, gate_, &Gate::Open, 1);
  EXPECT_TRUE(operation.get());
  stopped.get();
  EXPECT_EQ(CallExternal(0, tracked, &Tracked::Events), "left stopped ");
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
  explicit WaitingActor(std::shared_ptr<WaiterList> list) : list_(std::move(list)) {}
  int Wait(int id) override {
    ++parked_;
    list_->Wait();
    --parked_;
    woken_ += std::to_string(id);
    return id;
  }
  void WaitTimes(int count) override {
    for (int i = 0; i < count; ++i) {
      list_->Wait();
    }
  }
  int Parked() override { return parked_; }
  std::string Woken() override { return woken_; }

 private:
  std::shared_ptr<WaiterList> list_;
  int parked_ = 0;
  std::string woken_;
};

class WaiterListTest : public SystemFixture {
 protected:
  WaiterListTest() {
    waiting_ =
        system_.CreateActorOf(system_.GetDispatcher(), "Waiting", [this] { return new WaitingActor(shared_); });
  }
  void AwaitParked(int count) {
    while (CallExternal(0, waiting_, &Waiting::Parked) < count) {
    }
  }

  // Shared with the actor, which may outlive the fixture's members.
  std::shared_ptr<WaiterList> shared_ = std::make_shared<WaiterList>();
  WaiterList& list_ = *shared_;
  ActorRef waiting_;
};

TEST_F(WaiterListTest, NotifyOneWakesTheOldestAndNotifyAllTheRestInOrder) {
  std::future<int> calls[] = {MakeExternalCall(0, waiting_, &Waiting::Wait, 1),
                              MakeExternalCall(0, waiting_, &Waiting::Wait, 2),
                              MakeExternalCall(0, waiting_, &Waiting::Wait, 3)};
  AwaitParked(3);
  list_.NotifyOne();  // from this thread, outside the actors
  EXPECT_EQ(calls[0].get(), 1);
  EXPECT_EQ(CallExternal(0, waiting_, &Waiting::Woken), "1");
  list_.NotifyAll();
  EXPECT_EQ(calls[1].get(), 2);
  EXPECT_EQ(calls[2].get(), 3);
  EXPECT_EQ(CallExternal(0, waiting_, &Waiting::Woken), "123");
}

TEST_F(WaiterListTest, NotificationsOfAnEmptyListDoNothing) {
  list_.NotifyOne();
  list_.NotifyAll();
  std::future<int> call = MakeExternalCall(0, waiting_, &Waiting::Wait, 7);
  AwaitParked(1);
  list_.NotifyAll();
  EXPECT_EQ(call.get(), 7);
}

TEST_F(WaiterListTest, NotificationsFromAnotherThreadAreNeverLost) {
  // The notifier races each Wait between its enqueue and its park; a
  // notification that found the call enqueued must wake it.
  // A lost notification leaves the call parked for good although the
  // notifier goes on: the notifier gives up at a bound far beyond a sound
  // run, and the test fails instead of hanging.
  std::future<void> done = MakeExternalCall(0, waiting_, &Waiting::WaitTimes, 2000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::thread notifier([&] {
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      list_.NotifyOne();
    }
  });
  notifier.join();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "a notification was lost: the waiting call is still parked";
  done.get();
}

TEST_F(WaiterListTest, ACallParkedWhenItsActorStopsEndsWithActorStopped) {
  std::future<int> call = MakeExternalCall(0, waiting_, &Waiting::Wait, 1);
  AwaitParked(1);
  waiting_->Tell(std::make_unique<StopMessage>(0), nullptr);
  list_.NotifyAll();
  EXPECT_THROW(call.get(), ActorStoppedException);
  EXPECT_TRUE(system_.WaitForActorStopped(waiting_, std::chrono::seconds(10)));
}

TEST_F(WaiterListTest, WaitOutsideAResumableActorIsRefused) {
  try {
    list_.Wait();
    FAIL() << "no exception";
  } catch (const ExceptionWrapper<InternalErrorException>& e) {
    EXPECT_STREQ(e.GetOriginalMessage(), "Async/Await call outside the context of a resumable actor.");
  }
}

}  // namespace
