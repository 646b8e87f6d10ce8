#include "BlockStore/CacheAdapter/CacheGuard.h"

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CallableTestSupport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"
#include "ThrownBy.h"

namespace {

using callable_test::Gate;
using callable_test::GateActor;
using callable_test::SystemFixture;

/// The calls of a cache actor as far as the gate sees them: an input/output
/// call that works across a suspension, and a switch that replaces what the
/// calls work on.
/// Like WaitUntilParked, but also returns once one of `calls` has ended: a
/// call that fails before it parks then fails the test instead of hanging it.
template <typename... T>
void WaitUntilParkedOrDone(const ActorRef& gate, int count, std::future<T>&... calls) {
  while (CallExternal(0, gate, &callable_test::Gate::Parked) < count) {
    if (((calls.wait_for(std::chrono::seconds(0)) == std::future_status::ready) || ...)) {
      return;
    }
  }
}

class Gated {
 public:
  virtual ~Gated() = default;
  /// Inside a guard, parks on the I/O gate; returns its number.
  virtual int Read(int number) = 0;
  /// A transition that parks on the switch gate when asked and then ends,
  /// or fails, as asked.
  virtual void Switch(const std::string& name, bool park, bool fail) = 0;
  /// Destroys the gate; later calls must not come.
  virtual void DestroyGate() = 0;
  virtual std::string Events() = 0;
  /// Whether each transition began on a lock other than the one before it.
  virtual bool EachSwitchStoppedAFreshLock() = 0;
};

class GatedActor : public CallableActor<Gated> {
 public:
  GatedActor(ActorRef io, ActorRef switches) : io_(std::move(io)), switches_(std::move(switches)) {}

  int Read(int number) override {
    CacheOperationGuard guard(gate_->Lock());
    ScopedAction left([this, number] { events_ += "left" + std::to_string(number) + " "; });
    AwaitCall(*this, 0, io_, &Gate::Pass);
    return number;
  }

  void Switch(const std::string& name, bool park, bool fail) override {
    CacheTransitionScope transition = gate_->BeginTransition();
    stoppedLocks_.push_back(gate_->Lock());
    events_ += "begin" + name + " ";
    if (park) {
      AwaitCall(*this, 0, switches_, &Gate::Pass);
    }
    if (fail) {
      events_ += "fail" + name + " ";
      ORVIK_THROW(IoException("switch failed"));
    }
    events_ += "end" + name + " ";
  }

  void DestroyGate() override {
    gate_.reset();
    events_ += "destroyed ";
  }

  std::string Events() override { return events_; }

  bool EachSwitchStoppedAFreshLock() override {
    for (size_t i = 1; i < stoppedLocks_.size(); ++i) {
      if (stoppedLocks_[i] == stoppedLocks_[i - 1]) {
        return false;
      }
    }
    return true;
  }

 private:
  ActorRef io_;
  ActorRef switches_;
  std::unique_ptr<CacheOperationGate> gate_ = std::make_unique<CacheOperationGate>(this);
  // Compared only, never followed: a stopped lock is gone after its switch.
  std::vector<const OperationTracker*> stoppedLocks_;
  std::string events_;
};

class CacheGuardTest : public SystemFixture {
 protected:
  CacheGuardTest() {
    io_ = Make<GateActor>("Io");
    switches_ = Make<GateActor>("Switches");
    gated_ = system_.CreateActorOf(system_.GetDispatcher(), "DataCache",
                                   [this] { return new GatedActor(io_, switches_); });
  }

  std::string Events() { return CallExternal(0, gated_, &Gated::Events); }

  /// A read that must be refused at the gate, with the gate's exact failure.
  /// One that enters instead fails the test; every read then goes through,
  /// so that nothing waits for a pass that never comes.
  void ExpectRefused(int number) {
    const int parked = CallExternal(0, io_, &Gate::Parked);
    std::future<int> read = MakeExternalCall(0, gated_, &Gated::Read, number);
    WaitUntilParkedOrDone(io_, parked + 1, read);
    if (read.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ADD_FAILURE() << "read " << number << " entered the closed gate";
      CallExternal(0, io_, &Gate::Open, 1000);
      read.get();
      return;
    }
    Thrown thrown = ThrownBy<CacheStoppedException>([&] { read.get(); });
    EXPECT_EQ(thrown.message, "Cache stopping.");
    EXPECT_TRUE(thrown.wrapped);
    EXPECT_EQ(thrown.extras, std::vector<std::string>{"All IO calls will be rejected during cache enable/disable."});
  }

  /// A read that enters and completes once the I/O gate lets it through.
  void ExpectServed(int number) {
    std::future<int> read = MakeExternalCall(0, gated_, &Gated::Read, number);
    WaitUntilParkedOrDone(io_, 1, read);
    CallExternal(0, io_, &Gate::Open, 1);
    EXPECT_EQ(read.get(), number);
  }

  ActorRef io_;
  ActorRef switches_;
  ActorRef gated_;
};

TEST_F(CacheGuardTest, ASwitchWaitsForTheCallsInsideAndRefusesTheCallsThatArriveMeanwhile) {
  std::future<int> first = MakeExternalCall(0, gated_, &Gated::Read, 1);
  std::future<int> second = MakeExternalCall(0, gated_, &Gated::Read, 2);
  WaitUntilParkedOrDone(io_, 2, first, second);
  std::future<void> disable = MakeExternalCall(0, gated_, &Gated::Switch, std::string("Off"), false, false);

  // The switch has stopped the lock and waits: a read arriving now is refused.
  ExpectRefused(3);
  EXPECT_EQ(Events(), "");

  CallExternal(0, io_, &Gate::Open, 1);
  EXPECT_EQ(first.get(), 1);
  ExpectRefused(4);  // one call is still inside
  EXPECT_EQ(Events(), "left1 ");

  CallExternal(0, io_, &Gate::Open, 1);
  EXPECT_EQ(second.get(), 2);
  disable.get();
  EXPECT_EQ(Events(), "left1 left2 beginOff endOff ");

  // A call after the switch enters the new lock although the old one stays
  // stopped.
  ExpectServed(5);
  EXPECT_EQ(Events(), "left1 left2 beginOff endOff left5 ");
}

TEST_F(CacheGuardTest, SwitchesRunOneAtATimeEachOnAFreshLock) {
  std::future<void> on = MakeExternalCall(0, gated_, &Gated::Switch, std::string("On"), true, false);
  WaitUntilParkedOrDone(switches_, 1, on);
  std::future<void> off = MakeExternalCall(0, gated_, &Gated::Switch, std::string("Off"), true, false);
  ExpectRefused(1);
  EXPECT_EQ(Events(), "beginOn ");  // the second waits for the first

  CallExternal(0, switches_, &Gate::Open, 1);
  on.get();
  WaitUntilParkedOrDone(switches_, 1, off);
  EXPECT_EQ(Events(), "beginOn endOn beginOff ");
  ExpectRefused(2);  // the second has stopped the lock the first opened

  CallExternal(0, switches_, &Gate::Open, 1);
  off.get();
  EXPECT_TRUE(CallExternal(0, gated_, &Gated::EachSwitchStoppedAFreshLock));
  ExpectServed(3);
  EXPECT_EQ(Events(), "beginOn endOn beginOff endOff left3 ");
}

TEST_F(CacheGuardTest, ASwitchThatFailsLeavesTheGateOpenAndLetsTheNextSwitchBegin) {
  EXPECT_EQ(ThrownBy<IoException>([&] {
              CallExternal(0, gated_, &Gated::Switch, std::string("Off"), false, true);
            }).message,
            "switch failed");
  ExpectServed(1);
  CallExternal(0, gated_, &Gated::Switch, std::string("On"), false, false);
  ExpectServed(2);
  EXPECT_EQ(Events(), "beginOff failOff left1 beginOn endOn left2 ");
}

TEST_F(CacheGuardTest, DestroyingTheGateWaitsForTheCallsInside) {
  std::future<int> read = MakeExternalCall(0, gated_, &Gated::Read, 1);
  WaitUntilParkedOrDone(io_, 1, read);
  std::future<void> destroyed = MakeExternalCall(0, gated_, &Gated::DestroyGate);
  EXPECT_EQ(Events(), "");
  CallExternal(0, io_, &Gate::Open, 1);
  EXPECT_EQ(read.get(), 1);
  destroyed.get();
  EXPECT_EQ(Events(), "left1 destroyed ");
}

}  // namespace
