// Pieces shared by the tests of callable actors, call templates, the
// throttler and the worker pool: an actor system on real worker threads, an
// actor that runs a test's code inside one of its calls (where awaiting is
// allowed), and an actor whose calls park until the test lets them pass.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/Message.h"
#include "Actors/Semaphore.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "BoundedCall.h"
#include "TestDeadline.h"

namespace callable_test {

/// Runs a test's code inside a call of the serving actor.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual void Run(std::function<void()> work) = 0;
};

class RunnerActor : public CallableActor<Runner> {
 public:
  void Run(std::function<void()> work) override { work(); }
};

/// Calls that park until the test opens the gate for them, one pass each.
class Gate {
 public:
  virtual ~Gate() = default;
  /// Parks until a pass is available; returns how many calls passed before.
  virtual int Pass() = 0;
  /// Lets `count` more calls pass.
  virtual void Open(int count) = 0;
  /// How many calls are parked right now.
  virtual int Parked() = 0;
};

class GateActor : public CallableActor<Gate> {
 public:
  int Pass() override {
    ++parked_;
    gate_.Acquire(1);
    --parked_;
    return passed_++;
  }
  void Open(int count) override { gate_.Release(static_cast<uint64_t>(count)); }
  int Parked() override { return parked_; }

 private:
  Semaphore gate_{this, 0};
  int parked_ = 0;
  int passed_ = 0;
};

/// The tests' bounded wait (FinishCall) for `call`, a call of `runner`, an
/// actor of `system` whose call runs a test's code and may await: a call
/// still running at the deadline fails the test at the caller's line, and
/// the runner is told to stop, which ends a call that is still answered now
/// and then, as one that asks anew for ever (an await resumed after the stop
/// throws ActorStoppedException). `runner` is cleared then, so a later call
/// finds no stopped runner: the fixture makes a new one, or that call fails
/// before anything is sent. The stop is told, not StopActor's: that one ends
/// the process when late, and its reason would hide the test's.
template <typename R>
R FinishRunnerCall(std::future<R> call, ActorSystem& system, ActorRef& runner, const char* file, int line,
                   const std::string& what = "The runner actor's call") {
  return test_support::FinishCall(
      std::move(call), what, "a future or an event it awaits was never answered",
      [&system, &runner] {
        const ActorRef stopped = std::exchange(runner, nullptr);
        stopped->Tell(std::make_unique<StopMessage>(0), nullptr);
        return system.WaitForActorStopped(stopped, test_support::kDeadline);
      },
      file, line);
}

/// A system on `workers` dispatcher threads; its destructor stops every
/// actor with the system's bounded wait.
class SystemFixture : public ::testing::Test {
 protected:
  explicit SystemFixture(uint32_t workers = 4)
      : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(workers)) {}

  template <typename A>
  ActorRef Make(const std::string& name) {
    return system_.CreateActorOf(system_.GetDispatcher(), name, [] { return new A(); });
  }

  /// Runs `work` inside a call of a fresh runner actor (so it may await) and
  /// returns once it has finished; its exception passes on. The wait is the
  /// bounded one of FinishRunnerCall; a call after a late one gets a new
  /// runner.
  void RunInActor(std::function<void()> work, MessagePriority priority = 0, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
    if (runner_ == nullptr) {
      runner_ = Make<RunnerActor>("Runner");
    }
    FinishRunnerCall(MakeExternalCall(priority, runner_, &Runner::Run, std::move(work)), system_, runner_, file,
                     line);
  }

  ActorSystem system_;
  ActorRef runner_;
};

/// Parked calls of a gate are counted on the gate's own thread; this asks
/// until `count` calls are parked there. Each question is one round trip to
/// the gate's host, so the loop ends as soon as the calls have arrived.
inline void WaitUntilParked(const ActorRef& gate, int count) {
  while (CallExternal(0, gate, &Gate::Parked) < count) {
  }
}

}  // namespace callable_test
