/*
 * Drives a throttler through calls from an owner actor and checks which calls leave, wait, expire
 * or fail, and in what order they arrive. A gate actor keeps a call in flight for as long as a
 * test needs, which makes later calls queue, while a sink actor records the labels that reach it.
 * Time comes from a clock moved by hand, so budgets and time-outs are exact sums and no test
 * sleeps. After the clock moves, a test calls Refill or lets a call in flight finish, and the
 * throttler then looks at its queues again. Results are read through futures on the owner, and the
 * counters from GetStats tell waiting calls from those in flight.
 */
#include "Actors/Throttler.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ResumableActorHostBase.h"
#include "CallableTestSupport.h"
#include "ManualClock.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

using callable_test::Gate;
using callable_test::GateActor;
using callable_test::SystemFixture;
using std::chrono::microseconds;
using std::chrono::milliseconds;

/// Records the labels of the calls it receives, in arrival order.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Take(const std::string& label) = 0;
  virtual std::string Taken() = 0;
};

// The record only grows: Taken returns it without clearing it, so a test that checks it several
// times sees all earlier labels again.
class SinkActor : public CallableActor<Sink> {
 public:
  // A space follows each label, the last one included, which is why the expected strings end in a
  // space: "a" then "b" gives "a b ".
  void Take(const std::string& label) override { taken_ += label + " "; }
  std::string Taken() override { return taken_; }

 private:
  std::string taken_;
};

/// A throttler whose clock the test moves; read and moved on the owner's
/// thread only.
class ManualClockThrottler : public Throttler {
 public:
  // Delegates so that the clock exists before the base class is built; the base needs a time
  // source in its constructor, when clock_ is not yet initialised.
  ManualClockThrottler(ResumableActor* owner, const Limits& limits)
      : ManualClockThrottler(owner, limits, std::make_shared<ManualClock>()) {}
  // Changes only what the throttler will read next. A budget grows or a wait runs out in the tests
  // once a Refill or a finished call follows.
  void Advance(std::chrono::nanoseconds step) { clock_->Advance(step); }

 private:
  // The lambda copies the shared pointer, so the time source owns the clock together with clock_
  // and does not refer to this object's members. The base is initialised before clock_, so the
  // copy is taken before std::move empties the parameter.
  ManualClockThrottler(ResumableActor* owner, const Limits& limits, std::shared_ptr<ManualClock> clock)
      : Throttler(owner, limits, [clock] { return clock->Elapsed(); }), clock_(std::move(clock)) {
    // A century passes between the construction and the test's first
    // call: the throttler starts long idle.
    clock_->Advance(std::chrono::hours(24 * 365 * 100));
  }

  std::shared_ptr<ManualClock> clock_;
};

// GoogleTest builds a new fixture for each test, so each starts with an empty sink. Several
// WithThrottler calls within one test share the same gate and sink.
class ThrottlerTest : public SystemFixture {
 protected:
  ThrottlerTest() {
    gate_ = Make<GateActor>("Gate");
    sink_ = Make<SinkActor>("Sink");
  }

  /// Runs `work` inside a call of the owner actor, with a new throttler of
  /// `limits` owned by it. The throttler is stopped when the work ends.
  void WithThrottler(const Throttler::Limits& limits,
                     const std::function<void(ResumableActor&, ManualClockThrottler&)>& work) {
    RunInActor([&] {
      // Read inside the lambda, because the current actor is the owner only while its call runs.
      ResumableActor& owner = *ResumableActorHostBase::currentActor;
      // Has to be a shared_ptr: a throttler that is not owned by one throws std::bad_weak_ptr when
      // it is given a call, as the last test shows.
      auto throttler = std::make_shared<ManualClockThrottler>(&owner, limits);
      work(owner, *throttler);
      // A failed ASSERT inside the work returns from the work's lambda alone, so the throttler is
      // still stopped here.
      throttler->Stop();
    });
  }

  // The empty second argument of Async is the completion callback. Default params suit tests in
  // which neither priority, cost nor time-out matters.
  std::shared_ptr<Future<void>> Take(Throttler& throttler, const std::string& label, const ExecParams& params = {}) {
    return throttler.Async(params, {}, sink_, &Sink::Take, label);
  }
  /// A call that stays in flight until the gate opens.
  std::shared_ptr<Future<int>> Block(Throttler& throttler, const ExecParams& params = {}) {
    return throttler.Async(params, {}, gate_, &Gate::Pass);
  }
  // Goes to the gate directly and not through the throttler. With one call allowed in flight, a
  // throttled Open would queue behind the very call it has to release.
  void Open(ResumableActor& owner) { AwaitCall(owner, 0, gate_, &Gate::Open, 1); }
  std::string Taken(ResumableActor& owner) { return AwaitCall(owner, 0, sink_, &Sink::Taken); }

  // Limits are, in order, calls in flight, budget per second, burst on top of it, and credits per
  // queue. With the rate unlimited, only the number in flight can hold a call back.
  static Throttler::Limits InFlight(uint32_t maxInFlight, uint8_t credits = 2) {
    return Throttler::Limits{maxInFlight, Throttler::kUnlimitedRate, 0, credits};
  }

  ActorRef gate_;
  ActorRef sink_;
};

TEST_F(ThrottlerTest, ASecondCallWaitsForTheFirstWithOneInFlight) {
  WithThrottler(InFlight(1), [&](ResumableActor& owner, ManualClockThrottler& throttler) {
    std::shared_ptr<Future<int>> first = Block(throttler);
    std::shared_ptr<Future<void>> second = Take(throttler, "second");
    Throttler::Stats stats = throttler.GetStats();
    EXPECT_EQ(stats.inFlight, 1u);
    EXPECT_EQ(stats.queued, 1u);
    // The sink's own record confirms that the second call has not arrived, beyond the throttler
    // counting it as queued.
    EXPECT_EQ(Taken(owner), "");
    Open(owner);
    EXPECT_EQ(first->Get(owner), 0);
    // Finishing the first call let the second one leave at once.
    EXPECT_EQ(throttler.GetStats().inFlight, 1u);
    second->Get(owner);
    EXPECT_EQ(Taken(owner), "second ");
    stats = throttler.GetStats();
    EXPECT_EQ(stats.inFlight, 0u);
    EXPECT_EQ(stats.queued, 0u);
    EXPECT_EQ(stats.started, 1u);  // the second waited without a time-out
  });
}

// With two credits, a queue that has sent two calls gives one turn to the queues below it. So a0
// a1 let b0 through, and a2 a3 let b1 through. That was b's second call, so c0 goes next, then b2.
// Queue c then spends its second credit on c1, and d0 comes last.
TEST_F(ThrottlerTest, QueuesTakeTurnsByCredits) {
  WithThrottler(InFlight(1, 2), [&](ResumableActor& owner, ManualClockThrottler& throttler) {
    std::shared_ptr<Future<int>> blocker = Block(throttler);
    std::vector<std::shared_ptr<Future<void>>> calls;
    // Listed from the lowest priority to the highest, so an order that merely followed arrival
    // would start with d0 and fail the test.
    const struct {
      const char* label;
      MessagePriority priority;
    } kCalls[] = {{"d0", -5}, {"c0", 0},  {"c1", 0},  {"b0", 5},  {"b1", 5},
                  {"b2", 5},  {"a0", 10}, {"a1", 10}, {"a2", 10}, {"a3", 10}};
    for (const auto& call : kCalls) {
      // ExecParams holds the priority, the cost charged to the budget and the time-out in
      // milliseconds; a time-out of 0 means no limit.
      calls.push_back(Take(throttler, call.label, ExecParams{call.priority, 0, 0}));
    }
    // All ten calls must be queued before the gate opens, or early ones would leave before the
    // higher priorities had arrived. As one call is in flight at a time, the sink sees them in the
    // order the throttler chose.
    Open(owner);
    blocker->Get(owner);
    for (const auto& call : calls) {
      call->Get(owner);
    }
    EXPECT_EQ(Taken(owner), "a0 a1 b0 a2 a3 b1 c0 b2 c1 d0 ");
  });
}

// The queues for 10, 5 and 0 get one call each, fewer than their two credits, so no turn is given
// away and plain priority order is left. Only the shared last queue shows arrival order.
TEST_F(ThrottlerTest, PriorityChoosesTheQueue) {
  WithThrottler(InFlight(1, 2), [&](ResumableActor& owner, ManualClockThrottler& throttler) {
    std::shared_ptr<Future<int>> blocker = Block(throttler);
    std::vector<std::shared_ptr<Future<void>>> calls;
    // 7 and -5 share the last queue, in arrival order.
    for (const MessagePriority priority : {-5, 7, 0, 5, 10}) {
      calls.push_back(Take(throttler, std::to_string(priority), ExecParams{priority, 0, 0}));
    }
    Open(owner);
    blocker->Get(owner);
    for (const auto& call : calls) {
      call->Get(owner);
    }
    EXPECT_EQ(Taken(owner), "10 5 0 -5 7 ");
  });
}

TEST_F(ThrottlerTest, AHeadTooLargeForTheBudgetHoldsBackEveryQueueUntilRefilled) {
  const Throttler::Limits limits{1, 100, 0, 1};
  WithThrottler(limits, [&](ResumableActor& owner, ManualClockThrottler& throttler) {
    // Without this call the first Refill after the blocker would count the century since
    // construction and fill the budget to 100. Then "big" would leave 5 over, enough for "small"
    // to go as well.
    throttler.Refill();  // full budget: only starts the clock
    std::shared_ptr<Future<int>> blocker = Block(throttler, ExecParams{0, 10, 0});  // 90 left
    std::shared_ptr<Future<void>> big = Take(throttler, "big", ExecParams{10, 95, 0});
    std::shared_ptr<Future<void>> small = Take(throttler, "small", ExecParams{5, 5, 0});
    Open(owner);
    blocker->Get(owner);
    EXPECT_EQ(throttler.GetStats().queued, 2u);  // "small" fits but waits behind "big"

    // 50 ms at 100 a second add 5, which brings 90 to exactly the 95 that "big" costs and leaves
    // 0. The next 50 ms then pay for "small".
    throttler.Advance(milliseconds(50));  // +5
    EXPECT_TRUE(throttler.Refill());
    big->Get(owner);
    EXPECT_EQ(throttler.GetStats().queued, 1u);  // nothing left for "small"

    throttler.Advance(milliseconds(50));
    EXPECT_TRUE(throttler.Refill());
    small->Get(owner);
    EXPECT_EQ(Taken(owner), "big small ");
  });
}

// Budget order applies to calls already waiting; a new call is tried on arrival. After 60 of 100
// is spent, 40 is left: 50 has to wait, but 30 fits and leaves 10, although it has the same
// priority and came later.
TEST_F(ThrottlerTest, ANewcomerThatFitsLeavesBeforeWaitingCalls) {
  const Throttler::Limits limits{Throttler::kUnlimitedInFlight, 100, 0, 1};
  WithThrottler(limits, [&](ResumableActor& owner, ManualClockThrottler& throttler) {
    throttler.Refill();
    std::shared_ptr<Future<void>> first = Take(throttler, "60", ExecParams{0, 60, 0});
    std::shared_ptr<Future<void>> waiting = Take(throttler, "50", ExecParams{0, 50, 0});
    std::shared_ptr<Future<void>> newcomer = Take(throttler, "30", ExecParams{0, 30, 0});
    first->Get(owner);
    newcomer->Get(owner);
    EXPECT_EQ(throttler.GetStats().queued, 1u);
    throttler.Advance(milliseconds(400));  // 10 + 40 = 50
    EXPECT_TRUE(throttler.Refill());
    waiting->Get(owner);
    EXPECT_EQ(Taken(owner), "60 30 50 ");
  });
}

TEST_F(ThrottlerTest, AWaitingCallExpiresOnceItsWaitReachesTheTimeout) {
  struct Case {
    int64_t timeoutMs;
    microseconds wait;
    bool expires;
  };
  // The limit is inclusive: with 10 ms, a wait of 9,999 us still leaves and one of 10,000 us
  // expires. The last case waits an hour with time-out 0 and leaves.
  const Case kCases[] = {
      {10, microseconds(9'999), false},
      {10, microseconds(10'000), true},
      {10, microseconds(25'000), true},
      {0, microseconds(3'600'000'000), false},  // no limit, and no counting
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.wait.count());
    WithThrottler(InFlight(1), [&](ResumableActor& owner, ManualClockThrottler& throttler) {
      std::shared_ptr<Future<int>> blocker = Block(throttler);
      std::shared_ptr<Future<void>> waiting = Take(throttler, "waiting", ExecParams{0, 0, c.timeoutMs});
      // The clock moves while the gate is still shut, so the whole wait is on record when the
      // finished blocker makes the throttler look at the queue.
      throttler.Advance(c.wait);
      Open(owner);
      blocker->Get(owner);
      const Throttler::Stats stats = throttler.GetStats();
      if (c.expires) {
        try {
          waiting->Get(owner);
          ADD_FAILURE() << "no exception";
        } catch (const ExceptionWrapper<RequestDroppedException>& e) {
          EXPECT_STREQ(e.GetOriginalMessage(), "Throttler timeout");
        }
        EXPECT_EQ(Taken(owner), "");
        EXPECT_EQ(stats.expired, 1u);
        EXPECT_EQ(stats.expiredWaitUs, static_cast<uint64_t>(c.wait.count()));
        EXPECT_EQ(stats.started, 1u);
      } else {
        waiting->Get(owner);
        EXPECT_EQ(Taken(owner), "waiting ");
        EXPECT_EQ(stats.expired, 0u);
        const bool counted = c.timeoutMs != 0;
        // The blocker left at once and counts as 1. A waiting call that leaves adds to the count
        // and to the wait total only if it had a time-out, hence 2 for the first case and 1 for
        // the last.
        EXPECT_EQ(stats.started, counted ? 2u : 1u);
        EXPECT_EQ(stats.startedWaitUs, counted ? static_cast<uint64_t>(c.wait.count()) : 0u);
      }
    });
    // Each case leaves its call in the sink's record; start afresh.
    sink_ = Make<SinkActor>("Sink" + std::to_string(c.wait.count()));
  }
}

TEST_F(ThrottlerTest, FailFailsOnlyTheGivenWaitingCall) {
  WithThrottler(InFlight(1), [&](ResumableActor& owner, ManualClockThrottler& throttler) {
    std::shared_ptr<Future<int>> blocker = Block(throttler);
    std::shared_ptr<Future<void>> kept = Take(throttler, "kept");
    std::shared_ptr<Future<void>> failed = Take(throttler, "failed");
    // Fail returns true only when it finds the call still waiting. The blocker is already in
    // flight and "failed" can be removed just once, so the message of the first failure is the one
    // its future keeps.
    EXPECT_FALSE(throttler.Fail(blocker.get(), TimeoutException("in flight")));
    EXPECT_TRUE(throttler.Fail(failed.get(), TimeoutException("timed out")));
    EXPECT_FALSE(throttler.Fail(failed.get(), TimeoutException("again")));
    try {
      failed->Get(owner);
      ADD_FAILURE() << "no exception";
    } catch (const ExceptionWrapper<TimeoutException>& e) {
      EXPECT_STREQ(e.GetOriginalMessage(), "timed out");
    }
    Open(owner);
    EXPECT_EQ(blocker->Get(owner), 0);
    kept->Get(owner);
    EXPECT_EQ(Taken(owner), "kept ");
    EXPECT_EQ(throttler.GetStats().inFlight, 0u);
  });
}

TEST_F(ThrottlerTest, FailAllFailsEveryWaitingCallAndSparesThoseInFlight) {
  WithThrottler(InFlight(1), [&](ResumableActor& owner, ManualClockThrottler& throttler) {
    std::shared_ptr<Future<int>> blocker = Block(throttler);
    std::vector<std::shared_ptr<Future<void>>> waiting;
    // One priority for each of the four queues, so a queue that FailAll passed over would show up
    // in the count and in its future.
    for (const MessagePriority priority : {10, 5, 0, -5}) {
      waiting.push_back(Take(throttler, "w", ExecParams{priority, 0, 0}));
    }
    throttler.FailAll(TransportException("connection lost"));
    for (const auto& call : waiting) {
      EXPECT_THROW(call->Get(owner), TransportException);
    }
    EXPECT_EQ(throttler.GetStats().queued, 0u);
    Open(owner);
    EXPECT_EQ(blocker->Get(owner), 0);
    EXPECT_EQ(Taken(owner), "");
    EXPECT_EQ(throttler.GetStats().inFlight, 0u);
  });
}

TEST_F(ThrottlerTest, StopFailsTheWaitingCallsAndRefusesNewOnes) {
  WithThrottler(InFlight(1), [&](ResumableActor& owner, ManualClockThrottler& throttler) {
    std::shared_ptr<Future<int>> blocker = Block(throttler);
    std::shared_ptr<Future<void>> waiting = Take(throttler, "waiting");
    // WithThrottler stops the throttler again afterwards, so Stop has to bear a second call.
    throttler.Stop();
    EXPECT_THROW(waiting->Get(owner), ActorStoppedException);
    // The exception comes out of the call to Async itself; no future is returned, unlike for a
    // call that is too large for the budget.
    EXPECT_THROW(Take(throttler, "late"), ActorStoppedException);
    Open(owner);
    EXPECT_EQ(blocker->Get(owner), 0);  // a call in flight still completes
    EXPECT_EQ(Taken(owner), "");
  });
}

TEST_F(ThrottlerTest, RefillAsksForTicksWhileThereIsWorkAndFiveSecondsAfter) {
  const Throttler::Limits limits{Throttler::kUnlimitedInFlight, 100, 0, 1};
  WithThrottler(limits, [&](ResumableActor& owner, ManualClockThrottler& throttler) {
    EXPECT_FALSE(throttler.Refill());  // nothing happened for a century
    std::shared_ptr<Future<void>> sent = Take(throttler, "x", ExecParams{0, 10, 0});
    sent->Get(owner);
    throttler.Advance(std::chrono::seconds(1));
    EXPECT_TRUE(throttler.Refill());  // refills: activity now
    // The budget is already full, so the Refill after this step adds nothing and does not count as
    // activity. The next microsecond therefore makes exactly five seconds since the last real
    // refill, and the answer turns to false.
    throttler.Advance(microseconds(4'999'999));
    EXPECT_TRUE(throttler.Refill());
    throttler.Advance(microseconds(1));
    EXPECT_FALSE(throttler.Refill());
  });
}

TEST_F(ThrottlerTest, SetRateRefillsTheBudgetOnlyForANewRate) {
  const Throttler::Limits limits{Throttler::kUnlimitedInFlight, 100, 0, 1};
  WithThrottler(limits, [&](ResumableActor& owner, ManualClockThrottler& throttler) {
    Take(throttler, "all", ExecParams{0, 100, 0})->Get(owner);
    // The rate is unchanged, so the spent budget stays at 0 and even a call costing 1 has to wait.
    throttler.SetRate(100);
    std::shared_ptr<Future<void>> waiting = Take(throttler, "waiting", ExecParams{0, 1, 0});
    EXPECT_EQ(throttler.GetStats().queued, 1u);
    throttler.SetRate(300);
    EXPECT_EQ(throttler.GetStats().queued, 1u);  // a new rate sends nothing by itself
    // The new budget of 300 pays for 250 and leaves 50. When "large" finishes, the throttler looks
    // at its queue and "waiting" leaves on that rest, without any Refill.
    std::shared_ptr<Future<void>> large = Take(throttler, "large", ExecParams{0, 250, 0});
    EXPECT_EQ(throttler.GetStats().inFlight, 1u);  // left at once on the new budget
    large->Get(owner);
    waiting->Get(owner);
    EXPECT_EQ(Taken(owner), "all large waiting ");
  });
}

TEST_F(ThrottlerTest, TheBudgetHoldsAtMostBurstPlusRate) {
  const Throttler::Limits limits{Throttler::kUnlimitedInFlight, 100, 50, 1};
  WithThrottler(limits, [&](ResumableActor& owner, ManualClockThrottler& throttler) {
    throttler.Refill();
    Take(throttler, "150", ExecParams{0, 150, 0})->Get(owner);
    // Ten seconds at 100 a second would add 1,000, but the budget stops at 150. A call of 150
    // still leaves afterwards, while 151 is turned down.
    throttler.Advance(std::chrono::seconds(10));
    throttler.Refill();
    // More than the budget can ever hold: refused at once, not queued.
    std::shared_ptr<Future<void>> over = Take(throttler, "151", ExecParams{0, 151, 0});
    ASSERT_EQ(throttler.GetStats().queued, 0u);
    Take(throttler, "150", ExecParams{0, 150, 0})->Get(owner);
    EXPECT_THROW(over->Get(owner), RequestDroppedException);
    EXPECT_EQ(Taken(owner), "150 150 ");
  });
}

// A call that no budget can ever cover would wait at the head of its queue
// for ever, and hold back every call behind it: it fails at once, and one
// that a lower rate has left too large fails at the next tick.
TEST_F(ThrottlerTest, ACallLargerThanTheBudgetCanEverHoldFailsAndHoldsBackNothing) {
  const Throttler::Limits limits{Throttler::kUnlimitedInFlight, 100, 50, 1};  // holds 150
  WithThrottler(limits, [&](ResumableActor& owner, ManualClockThrottler& throttler) {
    throttler.Refill();
    std::shared_ptr<Future<void>> over = Take(throttler, "over", ExecParams{0, 151, 0});
    ASSERT_EQ(throttler.GetStats().queued, 0u) << "the call waits for a budget that never comes";
    try {
      over->Get(owner);
      ADD_FAILURE() << "no exception";
    } catch (const ExceptionWrapper<RequestDroppedException>& e) {
      EXPECT_STREQ(e.GetOriginalMessage(), "The call is larger than the throttler's budget can ever hold");
    }

    Take(throttler, "all", ExecParams{0, 150, 0})->Get(owner);
    // Both wait because "all" spent the whole 150. The higher priority puts "stranded" ahead, so
    // "behind" cannot leave before it is gone.
    std::shared_ptr<Future<void>> stranded = Take(throttler, "stranded", ExecParams{10, 120, 0});
    std::shared_ptr<Future<void>> behind = Take(throttler, "behind", ExecParams{0, 10, 0});
    throttler.SetRate(50);  // holds 100 from now on: "stranded" never fits
    // At 50 a second, 10 ms bring only 0.5. The 10 that "behind" costs come from the budget that
    // SetRate filled for the new rate.
    throttler.Advance(milliseconds(10));
    throttler.Refill();
    ASSERT_EQ(throttler.GetStats().queued, 0u) << "the stranded call still holds back the one behind it";
    EXPECT_THROW(stranded->Get(owner), RequestDroppedException);
    behind->Get(owner);
    EXPECT_EQ(Taken(owner), "all behind ");
    EXPECT_EQ(throttler.GetStats().inFlight, 0u);
  });
}

// The time-out of every waiting call is checked at each tick, not only that
// of a queue's head when it could leave: a head that waits for budget does
// not keep the calls behind it, in its queue or in others, past their
// time-outs.
TEST_F(ThrottlerTest, EveryWaitingCallTimesOutWhileAHeadWaitsForBudget) {
  const Throttler::Limits limits{Throttler::kUnlimitedInFlight, 100, 0, 1};
  WithThrottler(limits, [&](ResumableActor& owner, ManualClockThrottler& throttler) {
    throttler.Refill();
    Take(throttler, "all", ExecParams{0, 100, 0})->Get(owner);
    std::shared_ptr<Future<void>> head = Take(throttler, "head", ExecParams{10, 50, 0});
    // Costs 1 and would fit the 2 gained below, but the head of its queue needs 50. Its time-out
    // of 10 ms has to end the wait instead.
    std::shared_ptr<Future<void>> sameQueue = Take(throttler, "same", ExecParams{10, 1, 10});
    std::shared_ptr<Future<void>> otherQueue = Take(throttler, "other", ExecParams{0, 1, 10});
    std::shared_ptr<Future<void>> patient = Take(throttler, "patient", ExecParams{0, 1, 0});
    throttler.Advance(milliseconds(20));  // +2, still short of the head's 50
    EXPECT_TRUE(throttler.Refill());
    ASSERT_EQ(throttler.GetStats().queued, 2u) << "time-outs behind a waiting head were not checked";
    for (const auto& expired : {sameQueue, otherQueue}) {
      try {
        expired->Get(owner);
        ADD_FAILURE() << "no exception";
      } catch (const ExceptionWrapper<RequestDroppedException>& e) {
        EXPECT_STREQ(e.GetOriginalMessage(), "Throttler timeout");
      }
    }
    const Throttler::Stats stats = throttler.GetStats();
    EXPECT_EQ(stats.expired, 2u);
    // Both calls waited the full 20 ms, not just their limit of 10 ms, and the total adds up the
    // real waits.
    EXPECT_EQ(stats.expiredWaitUs, 2u * 20'000u);
    throttler.Advance(milliseconds(480));  // 50
    EXPECT_TRUE(throttler.Refill());
    head->Get(owner);
    // The head took all 50, so 10 ms more are needed to gain the 1 that "patient" costs.
    throttler.Advance(milliseconds(10));
    EXPECT_TRUE(throttler.Refill());
    patient->Get(owner);
    EXPECT_EQ(Taken(owner), "all head patient ");
    EXPECT_EQ(throttler.GetStats().inFlight, 0u);
  });
}

// Counts starts and finishes apart, because a call that fails while waiting finishes without
// having started.
class CountingObserver : public ThrottlerOperationObserver {
 public:
  void OnStarted(Message*) override { ++started; }
  void OnFinished(FutureMessage*) override { ++finished; }
  int started = 0;
  int finished = 0;
};

TEST_F(ThrottlerTest, TheCallbackAndTheObserverSeeEveryCall) {
  WithThrottler(InFlight(1), [&](ResumableActor& owner, ManualClockThrottler& throttler) {
    auto observer = std::make_shared<CountingObserver>();
    throttler.SetObserver(observer);
    std::vector<std::string> seen;
    const FutureMessage::CompleteCallback record = [&](FutureMessage* done) {
      seen.push_back(done->HasException() ? "failed" : "done");
      EXPECT_EQ(observer->finished, static_cast<int>(seen.size()) - 1);  // callback first
    };
    // An exception from a callback must not keep the call's slot or skip the observer. Otherwise
    // "second" would not leave, and the check in the other callback would find one finish too few.
    const FutureMessage::CompleteCallback throwing = [&](FutureMessage*) {
      seen.push_back("threw");
      throw std::runtime_error("callback failed");
    };
    std::shared_ptr<Future<int>> blocker = throttler.Async(ExecParams{}, throwing, gate_, &Gate::Pass);
    std::shared_ptr<Future<void>> second =
        throttler.Async(ExecParams{}, record, sink_, &Sink::Take, std::string("second"));
    std::shared_ptr<Future<void>> third =
        throttler.Async(ExecParams{}, record, sink_, &Sink::Take, std::string("third"));
    EXPECT_EQ(observer->started, 1);
    // Fails while still queued, so its callback runs before the blocker's and "failed" comes first
    // in the list. It also explains three finishes against two starts.
    throttler.Fail(third.get(), TimeoutException("dropped"));
    Open(owner);
    blocker->Get(owner);
    second->Get(owner);
    EXPECT_THROW(third->Get(owner), TimeoutException);
    EXPECT_EQ(observer->started, 2);
    EXPECT_EQ(observer->finished, 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"failed", "threw", "done"}));
    EXPECT_EQ(throttler.GetStats().inFlight, 0u);
  });
}

TEST_F(ThrottlerTest, SetMaxInFlightLetsWaitingCallsLeave) {
  WithThrottler(InFlight(1), [&](ResumableActor& owner, ManualClockThrottler& throttler) {
    std::shared_ptr<Future<int>> blocker = Block(throttler);
    std::shared_ptr<Future<void>> waiting = Take(throttler, "waiting");
    // Unlike a new rate, a higher limit sends waiting calls by itself: "waiting" completes while
    // the gate still holds the blocker.
    throttler.SetMaxInFlight(2);
    waiting->Get(owner);
    EXPECT_EQ(Taken(owner), "waiting ");
    Open(owner);
    blocker->Get(owner);
  });
}

TEST_F(ThrottlerTest, AThrottlerNotOwnedBySharedPtrTakesNoCalls) {
  RunInActor([&] {
    ResumableActor& owner = *ResumableActorHostBase::currentActor;
    // Lives on the stack, so it has no shared_ptr owner from which to take a further reference for
    // the call.
    Throttler throttler(&owner, InFlight(1));
    EXPECT_THROW(Take(throttler, "x"), std::bad_weak_ptr);
  });
}

}  // namespace
