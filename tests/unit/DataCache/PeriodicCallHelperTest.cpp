/*
 * Drives a periodic call helper directly, with a callback recording what it arms, and then inside
 * a live actor. In the chain, the actor's PeriodicCall forwards each arriving call to the helper,
 * which runs the task and arms the next call, until the owner drops the helper. The time stamps of
 * the runs leave the actor through a promise.
 */
#include "BlockStore/DataCache/PeriodicCallHelper.h"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/CallableActor.h"
#include "CallableTestSupport.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "ThrownBy.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(PeriodicCallHelper, AFailingRunIsLoggedAndTheNextOneIsArmedAfterIt) {
  std::vector<std::string> events;
  // The period goes in as seconds and reaches the arming callback as milliseconds: 5 becomes 5000.
  PeriodicCallHelper helper(
      5,
      [&] {
        events.push_back("run");
        throw std::runtime_error("flush failed");
      },
      [&](int64_t delay) { events.push_back("armed " + std::to_string(delay)); });
  LogCapture root("");
  helper.PeriodicCall();
  helper.PeriodicCall();
  EXPECT_EQ(events, (std::vector<std::string>{"run", "armed 5000", "run", "armed 5000"}));
  EXPECT_EQ(root.Count(7, "*** "), 2) << root.Joined();
  EXPECT_EQ(root.Count("flush failed"), 2) << root.Joined();
}

TEST(PeriodicCallHelper, AnEmptyFunctionIsAFailureOfTheRunOnly) {
  int armed = 0;
  // Calling an empty std::function throws std::bad_function_call, which is logged like an
  // exception from the task itself.
  PeriodicCallHelper helper(1, std::function<void()>(), [&](int64_t) { ++armed; });
  LogCapture root("");
  helper.PeriodicCall();
  EXPECT_EQ(armed, 1);
  EXPECT_EQ(root.Count(7, "*** "), 1) << root.Joined();
}

TEST(PeriodicCallHelper, OutsideAnActorTheRunHappensButNoNextOneIsArmed) {
  int runs = 0;
  PeriodicCallHelper helper(1, [&] { ++runs; });
  // With no arming callback given, the helper needs a running actor. The run comes first, so it is
  // counted although arming then throws, and that exception reaches the caller.
  ExpectWrapped<InternalErrorException>([&] { helper.PeriodicCall(); },
                                        "Async/Await call outside the context of a resumable actor.");
  EXPECT_EQ(runs, 1);
}

// The owner as the cache actor is: it serves the interface and forwards each
// arriving call to its helper, and drops the helper to end the chain.
class Starter {
 public:
  virtual ~Starter() = default;
  virtual void Start() = 0;
};

// Global because the actor is made from its name alone; must be set before Start is sent.
std::promise<std::vector<Clock::time_point>>* g_twoRuns = nullptr;

class OwnerActor : public CallableActor<PeriodicCallBase, Starter> {
 public:
  void Start() override {
    helper_ = std::make_unique<PeriodicCallHelper>(1, [this] { OnRun(); });
    helper_->PeriodicCall();
  }
  void PeriodicCall() override {
    // The third call ends the chain. Dropping the helper in OnRun would destroy it while its own
    // PeriodicCall is still running.
    if (stamps_.size() == 2) {
      helper_.reset();  // the chain ends here
    }
    if (helper_ != nullptr) {
      helper_->PeriodicCall();
    }
  }

 private:
  void OnRun() {
    stamps_.push_back(Clock::now());
    if (stamps_.size() == 2) {
      g_twoRuns->set_value(stamps_);
    }
  }

  std::unique_ptr<PeriodicCallHelper> helper_;
  std::vector<Clock::time_point> stamps_;
};

class PeriodicCallChainTest : public callable_test::SystemFixture {
 protected:
  PeriodicCallChainTest() : SystemFixture(2) {}
};

TEST_F(PeriodicCallChainTest, TheNextRunArrivesThroughTheActorsMailboxAPeriodLater) {
  std::promise<std::vector<Clock::time_point>> twoRuns;
  g_twoRuns = &twoRuns;
  auto runs = twoRuns.get_future();
  const ActorRef owner = Make<OwnerActor>("Owner");
  CallExternal(0, owner, &Starter::Start);
  ASSERT_EQ(runs.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const std::vector<Clock::time_point> stamps = runs.get();
  // Only a lower bound, since a busy machine may delay the second run.
  EXPECT_GE(stamps[1] - stamps[0], std::chrono::milliseconds(1000));
  g_twoRuns = nullptr;
}

}  // namespace
