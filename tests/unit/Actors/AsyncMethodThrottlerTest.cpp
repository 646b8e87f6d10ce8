#include "Actors/AsyncMethodThrottler.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/CallAsync.h"
#include "Actors/ResumableActorHostBase.h"
#include "CallableTestSupport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

using callable_test::Gate;
using callable_test::GateActor;
using callable_test::SystemFixture;

using Payload = std::vector<int>;

/// Takes payloads; each one first waits at the gate, so that payloads taken
/// at the same time would all be waiting there together.
class Batches {
 public:
  virtual ~Batches() = default;
  virtual void Take(std::shared_ptr<Payload> payload) = 0;
  /// The payloads taken so far, each as its numbers joined by ",".
  virtual std::vector<std::string> Taken() = 0;
  /// The most payloads that were being taken at once.
  virtual int MostAtOnce() = 0;
};

class BatchesActor : public CallableActor<Batches> {
 public:
  void Take(std::shared_ptr<Payload> payload) override {
    mostAtOnce_ = std::max(mostAtOnce_, ++atOnce_);
    AwaitCallInCurrentActor(gate, &Gate::Pass);
    --atOnce_;
    std::string text;
    for (int number : *payload) {
      text += (text.empty() ? "" : ",") + std::to_string(number);
    }
    taken_.push_back(text);
  }
  std::vector<std::string> Taken() override { return taken_; }
  int MostAtOnce() override { return mostAtOnce_; }

  ActorRef gate;

 private:
  int atOnce_ = 0;
  int mostAtOnce_ = 0;
  std::vector<std::string> taken_;
};

using TestThrottler = AsyncMethodThrottler<Batches, Payload>;

class AsyncMethodThrottlerTest : public SystemFixture {
 protected:
  AsyncMethodThrottlerTest() {
    gate_ = Make<GateActor>("Gate");
    batches_ = system_.CreateActorOf(system_.GetDispatcher(), "Batches", [gate = gate_] {
      auto* actor = new BatchesActor();
      actor->gate = gate;
      return actor;
    });
  }

  /// Runs `work` inside a call of the owner actor with a throttler of the
  /// limits owned by it.
  void WithThrottler(uint32_t maxInFlight, size_t maxQueued,
                     const std::function<void(ResumableActor&, TestThrottler&)>& work,
                     size_t maxQueuedUnits = SIZE_MAX) {
    RunInActor([&] {
      ResumableActor& owner = *ResumableActorHostBase::currentActor;
      TestThrottler throttler(
          owner, batches_, &Batches::Take, maxInFlight, maxQueued,
          [](Payload& earlier, Payload&& later) { earlier.insert(earlier.end(), later.begin(), later.end()); },
          logger_, "a test payload", maxQueuedUnits);
      work(owner, throttler);
    });
  }

  static void Hand(TestThrottler& throttler, Payload numbers) {
    auto payload = std::make_unique<Payload>(std::move(numbers));
    throttler.Async(payload);
    EXPECT_EQ(payload, nullptr);
  }

  void Open(ResumableActor& owner, int count) { AwaitCall(owner, 0, gate_, &Gate::Open, count); }

  std::vector<std::string> Taken(ResumableActor& owner) { return AwaitCall(owner, 0, batches_, &Batches::Taken); }

  /// How many payloads wait at the gate once the target has begun every
  /// payload told to it so far (it serves its calls in arrival order, and
  /// each begun payload asked the gate before this question reaches it).
  int WaitingAtGate(ResumableActor& owner) {
    static_cast<void>(Taken(owner));
    return AwaitCall(owner, 0, gate_, &Gate::Parked);
  }

  /// Awaits the target until the throttler has nothing in flight; each await
  /// lets the answers that came back run. False when it still has after the
  /// last round.
  static bool Drain(ResumableActor& owner, TestThrottler& throttler, const ActorRef& target) {
    for (int round = 0; round < 100000; ++round) {
      if (throttler.GetStats().inFlight == 0) {
        return true;
      }
      static_cast<void>(AwaitCall(owner, 0, target, &Batches::MostAtOnce));
    }
    return false;
  }

  Logger logger_{"AsyncMethodThrottlerTest"};
  ActorRef gate_;
  ActorRef batches_;
};

TEST_F(AsyncMethodThrottlerTest, PayloadsReachTheTargetOneAtATimeInTheOrderTheyCame) {
  WithThrottler(1, 8, [&](ResumableActor& owner, TestThrottler& throttler) {
    Hand(throttler, {1});
    Hand(throttler, {2});
    Hand(throttler, {3});
    AsyncMethodThrottlerStats stats = throttler.GetStats();
    EXPECT_EQ(stats.inFlight, 1u);
    EXPECT_EQ(stats.queued, 2u);
    EXPECT_EQ(stats.highWater, 2u);
    EXPECT_EQ(WaitingAtGate(owner), 1);
    EXPECT_EQ(Taken(owner), std::vector<std::string>{});
    Open(owner, 3);
    ASSERT_TRUE(Drain(owner, throttler, batches_));
    EXPECT_EQ(Taken(owner), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(AwaitCall(owner, 0, batches_, &Batches::MostAtOnce), 1);
    stats = throttler.GetStats();
    EXPECT_EQ(stats.queued, 0u);
    EXPECT_EQ(stats.told, 3u);
    EXPECT_EQ(stats.merged, 0u);
  });
}

TEST_F(AsyncMethodThrottlerTest, APayloadThatFindsTheQueueFullJoinsTheNewestWaitingOneInOrder) {
  WithThrottler(1, 2, [&](ResumableActor& owner, TestThrottler& throttler) {
    for (int number = 1; number <= 6; ++number) {
      Hand(throttler, {number});
    }
    AsyncMethodThrottlerStats stats = throttler.GetStats();
    EXPECT_EQ(stats.queued, 2u);
    EXPECT_EQ(stats.highWater, 2u);
    EXPECT_EQ(stats.merged, 3u);
    Open(owner, 3);
    ASSERT_TRUE(Drain(owner, throttler, batches_));
    EXPECT_EQ(Taken(owner), (std::vector<std::string>{"1", "2", "3,4,5,6"}));
    EXPECT_EQ(throttler.GetStats().told, 3u);
  });
}

TEST_F(AsyncMethodThrottlerTest, AStoppedThrottlerRefusesPayloadsAndNeverTellsTheQueuedOnes) {
  WithThrottler(1, 8, [&](ResumableActor& owner, TestThrottler& throttler) {
    Hand(throttler, {1});
    Hand(throttler, {2});
    throttler.Stop();
    EXPECT_TRUE(throttler.IsStopped());
    EXPECT_EQ(throttler.GetStats().queued, 0u);
    auto refused = std::make_unique<Payload>(Payload{3});
    EXPECT_THROW(throttler.Async(refused), ActorStoppedException);
    // A refused payload stays with the caller.
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(*refused, Payload{3});
    // The payload in flight still completes; nothing follows it.
    Open(owner, 2);
    ASSERT_TRUE(Drain(owner, throttler, batches_));
    EXPECT_EQ(Taken(owner), std::vector<std::string>{"1"});
  });
}

TEST_F(AsyncMethodThrottlerTest, MoreSlotsLetThatManyPayloadsBeTakenAtOnce) {
  WithThrottler(3, 8, [&](ResumableActor& owner, TestThrottler& throttler) {
    for (int number = 1; number <= 4; ++number) {
      Hand(throttler, {number});
    }
    EXPECT_EQ(throttler.GetStats().inFlight, 3u);
    EXPECT_EQ(throttler.GetStats().queued, 1u);
    EXPECT_EQ(WaitingAtGate(owner), 3);
    Open(owner, 4);
    ASSERT_TRUE(Drain(owner, throttler, batches_));
    EXPECT_EQ(Taken(owner).size(), 4u);
    EXPECT_EQ(AwaitCall(owner, 0, batches_, &Batches::MostAtOnce), 3);
  });
}

TEST_F(AsyncMethodThrottlerTest, AwaitingRoomParksWhileTheQueueHoldsItsUnitsAndEndsWithTheNextAnswer) {
  WithThrottler(
      1, 8,
      [&](ResumableActor& owner, TestThrottler& throttler) {
        Hand(throttler, {1, 2});  // told at once: the queue stays empty
        throttler.AwaitRoom();
        EXPECT_EQ(throttler.GetStats().heldBack, 0u);
        Hand(throttler, {3, 4});
        Hand(throttler, {5});
        AsyncMethodThrottlerStats stats = throttler.GetStats();
        EXPECT_EQ(stats.queuedUnits, 3u);
        EXPECT_EQ(stats.unitsHighWater, 3u);
        Open(owner, 3);
        // The first answer tells {3, 4} and leaves one unit queued.
        throttler.AwaitRoom();
        stats = throttler.GetStats();
        EXPECT_EQ(stats.heldBack, 1u);
        EXPECT_LT(stats.queuedUnits, 3u);
        ASSERT_TRUE(Drain(owner, throttler, batches_));
        EXPECT_EQ(Taken(owner), (std::vector<std::string>{"1,2", "3,4", "5"}));
        EXPECT_EQ(throttler.GetStats().queuedUnits, 0u);
      },
      3);
}

}  // namespace
