/*
 * Exercises an actor host whose calls can park on a future in the middle of a function and later
 * go on from the same spot. Each test queues lambdas on an actor with RunIn, drains the queue with
 * RunUntilIdle so the calls run up to their waits, then delivers promises and drains again. Locals
 * of the test captured by reference record what the calls did, and the host's suspended count
 * shows how many are still parked. The tests cover order of resumption, stack and record reuse,
 * restored per-call state, failures, and stops that meet parked calls. Without a drain between two
 * steps, their messages would compete in the queue instead of running in the order written.
 */
#include "Actors/ResumableActorHost.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorEvent.h"
#include "Actors/ResumableActor.h"
#include "Actors/StackContext.h"
#include "ActorTestSupport.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "ResumableTestSupport.h"

namespace {

using resumable_test::ActorOf;
using resumable_test::HostOf;
using resumable_test::MakePending;
using resumable_test::ManualSystemFixture;
using resumable_test::Pending;
using resumable_test::Resolve;
using resumable_test::ResumableTestActor;
using resumable_test::RunIn;
using ResumableActorHostTest = ManualSystemFixture;

TEST_F(ResumableActorHostTest, AParkedCallLetsTheNextMessagesRunAndResumesOnItsPromise) {
  ActorRef actor = Create("Parker");
  manual_->RunUntilIdle();
  Pending<int> pending = MakePending<int>();
  std::vector<std::string> events;
  ResumableActor* insideCall = nullptr;
  RunIn(actor, [&](ResumableTestActor& self) {
    events.push_back("before");
    const int value = pending.future->Get(self);
    // Read after the wait, so it shows that currentActor is set again on resumption, not just when
    // the call first starts.
    insideCall = ResumableActorHostBase::currentActor;
    events.push_back("after " + std::to_string(value));
  });
  RunIn(actor, [&](ResumableTestActor&) { events.push_back("second"); });
  manual_->RunUntilIdle();

  // The absence of "after 7" here proves that Get gave up the thread of control instead of
  // blocking: the second message ran while the first was still inside its lambda.
  EXPECT_EQ(events, (std::vector<std::string>{"before", "second"}));
  EXPECT_EQ(HostOf(actor).GetSuspendedCount(), 1u);
  EXPECT_EQ(ResumableActorHostBase::currentActor, nullptr) << "set outside a call";
  EXPECT_EQ(pending.future->GetAwaitingCall() != nullptr, true);

  // Resolving only queues the promise for the actor; the parked lambda goes on during the drain
  // that follows.
  Resolve(pending, 7, actor);
  manual_->RunUntilIdle();
  EXPECT_EQ(events, (std::vector<std::string>{"before", "second", "after 7"}));
  EXPECT_EQ(insideCall, &ActorOf(actor));
  EXPECT_EQ(HostOf(actor).GetSuspendedCount(), 0u);
  EXPECT_EQ(ResumableActorHostBase::currentActor, nullptr);
}

// Many calls park at once, each on its own stack, and resume in the order in
// which their promises arrive, each with its own frame intact.
struct ResumeOrder {
  // Doubles as the suffix of the generated test name, so it must be unique within the suite and
  // hold only characters googletest accepts there.
  const char* name;
  // Returns a permutation of 0 to count - 1, because the test resolves pending[i] once for each
  // entry. The lambdas passed in capture nothing, which is what lets them convert to a plain
  // function pointer.
  std::vector<int> (*order)(int count);
};
// Found by googletest through argument-dependent lookup; without it a failing case would be
// printed as raw bytes of the struct.
void PrintTo(const ResumeOrder& c, std::ostream* os) { *os << c.name; }

class ManyParkedCallsTest : public ManualSystemFixture, public ::testing::WithParamInterface<ResumeOrder> {};

// Parks 300 calls, wakes them one at a time in the order under test, then parks 300 more to see
// whether the stack pool has to grow.
TEST_P(ManyParkedCallsTest, ResumeInDeliveryOrderWithTheirOwnState) {
  // More calls than the pool makes in advance, so that stacks are made too.
  constexpr int kCalls = 300;
  ActorRef actor = Create("Many");
  manual_->RunUntilIdle();
  std::vector<Pending<int>> pending;
  for (int i = 0; i < kCalls; ++i) {
    pending.push_back(MakePending<int>());
  }
  std::vector<int> resumed;
  int mismatches = 0;
  for (int i = 0; i < kCalls; ++i) {
    // The index is captured by value because the loop variable has moved on, and is finally gone,
    // by the time the call resumes. The vectors outlive all the calls, so references to them are
    // enough.
    RunIn(actor, [&, i](ResumableTestActor& self) {
      // Locals of the parked frame must survive whatever ran meanwhile.
      const std::string label = "call " + std::to_string(i);
      // Volatile forces a real store before the wait and a real load after it; otherwise the
      // compiler could fold the comparison and the check would say nothing about the stack memory.
      volatile int marker = i * 31;
      const int value = pending[i].future->Get(self);
      // Each of the three values depends on i, so a mixed-up frame or result shows up. Call 2
      // expects value 2, marker 62 and label "call 2".
      if (value != i || marker != i * 31 || label != "call " + std::to_string(i)) {
        ++mismatches;
      }
      resumed.push_back(i);
    });
  }
  manual_->RunUntilIdle();
  // An assertion that ends the test, since resolving promises for calls that had not parked would
  // make the rest meaningless.
  ASSERT_EQ(HostOf(actor).GetSuspendedCount(), static_cast<size_t>(kCalls));

  const std::vector<int> order = GetParam().order(kCalls);
  for (int i : order) {
    Resolve(pending[i], i, actor);
    // Draining after each promise makes one call finish before the next promise is queued, so the
    // resumed list mirrors the delivery order exactly.
    manual_->RunUntilIdle();
  }
  EXPECT_EQ(resumed, order);
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(HostOf(actor).GetSuspendedCount(), 0u);

  // A second round of as many parked calls reuses the stacks of the first.
  const int32_t madeBefore = StackPool::Instance().GetAllocatedCount();
  std::vector<Pending<void>> again;
  for (int i = 0; i < kCalls; ++i) {
    again.push_back(MakePending<void>());
    // The lambda looks up again[i] when it runs instead of holding a reference to the element, so
    // later growth of the vector cannot leave it dangling.
    RunIn(actor, [&, i](ResumableTestActor& self) { again[i].future->Get(self); });
  }
  manual_->RunUntilIdle();
  // Unlike the first round, all the promises are queued before a single drain, so many wake-ups
  // are pending together.
  for (int i = 0; i < kCalls; ++i) {
    Resolve(again[i], actor);
  }
  manual_->RunUntilIdle();
  EXPECT_EQ(HostOf(actor).GetSuspendedCount(), 0u);
  EXPECT_EQ(StackPool::Instance().GetAllocatedCount(), madeBefore);
}

INSTANTIATE_TEST_SUITE_P(Orders, ManyParkedCallsTest,
                         ::testing::Values(ResumeOrder{"ArrivalOrder",
                                                       [](int count) {
                                                         std::vector<int> order(count);
                                                         std::iota(order.begin(), order.end(), 0);
                                                         return order;
                                                       }},
                                           ResumeOrder{"Reversed",
                                                       [](int count) {
                                                         std::vector<int> order(count);
                                                         // Counting up through reverse iterators fills the
                                                         // vector from the back: for a count of 3 it holds 2,
                                                         // 1, 0.
                                                         std::iota(order.rbegin(), order.rend(), 0);
                                                         return order;
                                                       }},
                                           ResumeOrder{"Interleaved",
                                                       [](int count) {
                                                         std::vector<int> order;
                                                         // Even indexes go up first, then the odd ones come
                                                         // down. A count of 300 gives 0, 2, ... 298, 299,
                                                         // 297, ... 1.
                                                         for (int i = 0; i < count; i += 2) {
                                                           order.push_back(i);
                                                         }
                                                         // Starts at the largest odd index below count,
                                                         // whichever parity count has: 300 gives 299, and 5
                                                         // gives 5 - 1 - 1 = 3. Stopping above 0 keeps index
                                                         // 0 from appearing twice.
                                                         for (int i = count - 1 - (count % 2 == 0 ? 0 : 1); i > 0;
                                                              i -= 2) {
                                                           order.push_back(i);
                                                         }
                                                         return order;
                                                       }}),
                         [](const ::testing::TestParamInfo<ResumeOrder>& info) {
                           return std::string(info.param.name);
                         });

// One call waits on three futures and the middle one is delivered first, so neither the first nor
// the last position in the list can pass by accident.
TEST_F(ResumableActorHostTest, AwaitAnyResumesOnTheFirstDeliveryAndForgetsTheOthers) {
  ActorRef actor = Create("Any");
  manual_->RunUntilIdle();
  std::vector<Pending<int>> pending;
  for (int i = 0; i < 3; ++i) {
    pending.push_back(MakePending<int>());
  }
  FutureMessageRef woke;
  int wakeUps = 0;
  RunIn(actor, [&](ResumableTestActor& self) {
    // AwaitAny returns the future that ended the wait, which is later compared by identity with
    // pending[1].
    woke = self.AwaitAny({pending[0].future, pending[1].future, pending[2].future});
    ++wakeUps;
  });
  manual_->RunUntilIdle();
  Resolve(pending[1], 1, actor);
  manual_->RunUntilIdle();
  EXPECT_EQ(woke, pending[1].future);
  EXPECT_EQ(wakeUps, 1);
  // Waking up must also detach the call from the two futures that lost. A link left behind would
  // let their later promises reach a call that is no longer waiting for them.
  EXPECT_EQ(pending[0].future->GetAwaitingCall(), nullptr);
  EXPECT_EQ(pending[2].future->GetAwaitingCall(), nullptr);

  // The late promises are still accepted and mark their futures delivered, but wakeUps stays at 1.
  Resolve(pending[0], 0, actor);
  Resolve(pending[2], 2, actor);
  manual_->RunUntilIdle();
  EXPECT_EQ(wakeUps, 1);
  EXPECT_TRUE(pending[0].future->IsDelivered());
  EXPECT_EQ(HostOf(actor).GetSuspendedCount(), 0u);
}

// A finished call's record serves the next call that parks. The futures that
// the finished call waited for and did not get must not lead to the record
// any more: their later promises leave the new call parked, and each call
// resumes on its own future only.
TEST_F(ResumableActorHostTest, APromiseOfAFinishedCallsOtherFutureResumesNoLaterCall) {
  ActorRef actor = Create("Reuse");
  manual_->RunUntilIdle();
  std::vector<Pending<int>> pending;
  for (int i = 0; i < 5; ++i) {
    pending.push_back(MakePending<int>());
  }
  std::vector<std::string> events;
  RunIn(actor, [&](ResumableTestActor& self) {
    // Resolving pending[0] ends this call while futures 1 and 2 are still undelivered; those two
    // are the ones that could keep a stale link to its record.
    self.AwaitAny({pending[0].future, pending[1].future, pending[2].future});
    events.push_back("first");
  });
  manual_->RunUntilIdle();
  Resolve(pending[0], 0, actor);
  manual_->RunUntilIdle();
  ASSERT_EQ(events, std::vector<std::string>{"first"});
  ASSERT_EQ(HostOf(actor).GetSuspendedCount(), 0u);

  RunIn(actor, [&](ResumableTestActor& self) {
    events.push_back("second " + std::to_string(pending[3].future->Get(self)));
  });
  RunIn(actor, [&](ResumableTestActor& self) {
    events.push_back("third " + std::to_string(pending[4].future->Get(self)));
  });
  manual_->RunUntilIdle();
  ASSERT_EQ(HostOf(actor).GetSuspendedCount(), 2u);
  // Two calls parked at the same time need records of their own; only a finished call's record may
  // be handed on.
  EXPECT_NE(pending[3].future->GetAwaitingCall(), pending[4].future->GetAwaitingCall());
  EXPECT_EQ(pending[1].future->GetAwaitingCall(), nullptr);
  EXPECT_EQ(pending[2].future->GetAwaitingCall(), nullptr);

  // If future 1 or 2 still pointed at the reused record, one of the parked calls would resume here
  // without its result, and events would hold more than "first".
  Resolve(pending[2], 2, actor);
  Resolve(pending[1], 1, actor);
  manual_->RunUntilIdle();
  EXPECT_EQ(events, std::vector<std::string>{"first"});
  EXPECT_EQ(HostOf(actor).GetSuspendedCount(), 2u);
  // Delivered in the reverse of the order in which the calls parked, so "third 4" before "second
  // 3" shows that each wake-up follows the future and not the age of the call.
  Resolve(pending[4], 4, actor);
  manual_->RunUntilIdle();
  Resolve(pending[3], 3, actor);
  manual_->RunUntilIdle();
  EXPECT_EQ(events, (std::vector<std::string>{"first", "third 4", "second 3"}));
  EXPECT_EQ(HostOf(actor).GetSuspendedCount(), 0u);
}

TEST_F(ResumableActorHostTest, AwaitAllResumesAfterTheLastDeliveryAndCountsADuplicateOnce) {
  ActorRef actor = Create("All");
  manual_->RunUntilIdle();
  std::vector<Pending<int>> pending;
  for (int i = 0; i < 3; ++i) {
    pending.push_back(MakePending<int>());
  }
  bool resumed = false;
  RunIn(actor, [&](ResumableTestActor& self) {
    // Four entries name three distinct futures. Counting entries would leave 4 - 3 = 1 outstanding
    // after all the deliveries, and the call would stay parked for good.
    self.AwaitAll({pending[0].future, pending[1].future, pending[1].future, pending[2].future});
    resumed = true;
  });
  manual_->RunUntilIdle();
  Resolve(pending[2], 2, actor);
  Resolve(pending[1], 1, actor);
  manual_->RunUntilIdle();
  // Two of the three futures have arrived, one of them listed twice; the call must still be
  // waiting for pending[0].
  EXPECT_FALSE(resumed);
  EXPECT_EQ(HostOf(actor).GetSuspendedCount(), 1u);
  Resolve(pending[0], 0, actor);
  manual_->RunUntilIdle();
  EXPECT_TRUE(resumed);
  EXPECT_EQ(HostOf(actor).GetSuspendedCount(), 0u);
}

TEST_F(ResumableActorHostTest, AContinuationRunsFirstAsACallOfItsOwnWithTheFuturesPriority) {
  ActorRef actor = Create("Then");
  manual_->RunUntilIdle();
  // The number 10 here, 5 on the future and -5 on the call are all different, so the priority seen
  // in the continuation reveals where it came from.
  Pending<int> pending = MakePending<int>(10);
  pending.future->SetPriority(5);
  std::vector<std::string> events;
  RunIn(actor, [&](ResumableTestActor& self) {
    // Registered before the same call waits on the future, so one delivery has to serve both the
    // continuation and the parked call, in that order.
    pending.future->Then([&](FutureMessage* future) {
      events.push_back("then priority " + std::to_string(self.GetCurrentPriority()) +
                       (future == pending.future.get() ? " same future" : " other future"));
      EXPECT_EQ(ResumableActorHostBase::currentActor, &self);
    });
    // Must come back after the wait even though the continuation ran at priority 5 on the same
    // actor in between.
    self.SetCurrentPriority(-5);
    const int value = pending.future->Get(self);
    events.push_back("resumed " + std::to_string(value) + " priority " + std::to_string(self.GetCurrentPriority()));
  });
  manual_->RunUntilIdle();
  Resolve(pending, 3, actor);
  manual_->RunUntilIdle();
  EXPECT_EQ(events, (std::vector<std::string>{"then priority 5 same future", "resumed 3 priority -5"}));
}

// A continuation's failure belongs to the continuation alone: it is logged under the actor's name,
// and the delivery goes on to wake the call waiting for the result.
TEST_F(ResumableActorHostTest, AThrowingContinuationIsLoggedAndTheAwaitingCallStillResumes) {
  ActorRef actor = Create("ThenFails");
  manual_->RunUntilIdle();
  LogCapture log("ThenFails");
  Pending<int> pending = MakePending<int>();
  bool resumed = false;
  RunIn(actor, [&](ResumableTestActor& self) {
    pending.future->Then([](FutureMessage*) { throw std::runtime_error("continuation broke"); });
    pending.future->Get(self);
    resumed = true;
  });
  manual_->RunUntilIdle();
  Resolve(pending, 1, actor);
  manual_->RunUntilIdle();
  EXPECT_TRUE(resumed);
  EXPECT_EQ(log.Count("Exception thrown in future->Then for 'ThenFails': *** continuation broke"), 1);
}

// Compares addresses of one local before, between and after two waits to show that the call stays
// on its stack, and compares record pointers to show that the second wait does not take a new
// record.
TEST_F(ResumableActorHostTest, ACallThatAwaitsAgainKeepsItsStackAndRecord) {
  ActorRef actor = Create("Again");
  manual_->RunUntilIdle();
  Pending<int> first = MakePending<int>();
  Pending<int> second = MakePending<int>();
  Pending<int> other = MakePending<int>();
  std::vector<const void*> frames;
  RunIn(actor, [&](ResumableTestActor& self) {
    int local = 0;
    frames.push_back(&local);
    first.future->Get(self);
    frames.push_back(&local);
    second.future->Get(self);
    frames.push_back(&local);
  });
  // A second parked call keeps another stack and record in use, so the first call's are not the
  // only ones the host is managing.
  RunIn(actor, [&](ResumableTestActor& self) { other.future->Get(self); });
  manual_->RunUntilIdle();
  // Kept only to compare its address with the record found through the second future after the
  // call has parked again.
  SuspendedCall* record = first.future->GetAwaitingCall();
  ASSERT_NE(record, nullptr);

  Resolve(first, 1, actor);
  manual_->RunUntilIdle();
  EXPECT_EQ(second.future->GetAwaitingCall(), record);
  EXPECT_EQ(HostOf(actor).GetSuspendedCount(), 2u);
  Resolve(second, 2, actor);
  manual_->RunUntilIdle();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], frames[1]);
  EXPECT_EQ(frames[1], frames[2]);
  EXPECT_EQ(HostOf(actor).GetSuspendedCount(), 1u);
  // Lets the remaining call finish while the futures and locals it refers to still exist.
  Resolve(other, 3, actor);
  manual_->RunUntilIdle();
}

TEST_F(ResumableActorHostTest, EachCallGetsBackItsPriorityAndRecordWhenItResumes) {
  ActorRef actor = Create("Fields");
  manual_->RunUntilIdle();
  int firstRecord = 0;
  int secondRecord = 0;
  // These pointers serve only as two distinct identities; the test compares them and does not read
  // through them.
  auto* const firstCall = reinterpret_cast<CallContext*>(&firstRecord);
  auto* const secondCall = reinterpret_cast<CallContext*>(&secondRecord);
  Pending<void> first = MakePending<void>();
  Pending<void> second = MakePending<void>();
  std::vector<std::pair<int, CallContext*>> seen;
  // Builds the body for a call. The inner lambda copies priority and record, which are parameters
  // that end with this function, while pending refers to the caller's object and so may be
  // captured by reference.
  const auto call = [&](Pending<void>& pending, MessagePriority priority, CallContext* record) {
    return [&, priority, record](ResumableTestActor& self) {
      self.SetCurrentPriority(priority);
      self.SetCurrentCall(record);
      pending.future->Get(self);
      seen.emplace_back(self.GetCurrentPriority(), self.GetCurrentCall());
    };
  };
  RunIn(actor, call(first, 5, firstCall));
  RunIn(actor, call(second, 10, secondCall));
  manual_->RunUntilIdle();
  // Woken in reverse order. Were priority and record kept just once per actor, the values set
  // last, 10 and secondCall, would still be there when the first call resumes and it would report
  // them as its own.
  Resolve(second, actor);
  manual_->RunUntilIdle();
  Resolve(first, actor);
  manual_->RunUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::pair<int, CallContext*>>{{10, secondCall}, {5, firstCall}}));
}

// A failure stored in a future is rethrown from Get inside the waiting call, where a handler for
// the original exception type must still match.
TEST_F(ResumableActorHostTest, ExceptionsRideTheFutureWithTheirOwnType) {
  ActorRef actor = Create("Failures");
  manual_->RunUntilIdle();
  Pending<int> pending = MakePending<int>();
  std::string caught;
  RunIn(actor, [&](ResumableTestActor& self) {
    try {
      pending.future->Get(self);
    } catch (const InvalidArgumentException& e) {
      // The caught object has two faces: it is an InvalidArgumentException for the handler and
      // also an ExceptionWrapperBase, from which the unwrapped text "bad input" can be recovered.
      const auto* details = dynamic_cast<const ExceptionWrapperBase*>(&e);
      caught = std::string(GetOriginalExceptionMessage(e)) + (details != nullptr ? " wrapped" : "");
    }
  });
  manual_->RunUntilIdle();
  // Thrown and caught on the spot because std::current_exception yields something only while an
  // exception is being handled.
  try {
    ORVIK_THROW(InvalidArgumentException("bad input"), 42);
  } catch (...) {
    pending.future->SetException(std::current_exception());
  }
  // The promise is sent directly, since the future already holds its outcome, an exception instead
  // of a value.
  actor->Tell(std::move(pending.promise), nullptr);
  manual_->RunUntilIdle();
  EXPECT_EQ(caught, "bad input wrapped");
}

// Three calls end with three kinds of exception, and a fourth must still run, so a failure may
// neither stop the actor nor escape from the drain.
TEST_F(ResumableActorHostTest, AnExceptionLeavingACallIsLoggedAndTheNextMessageRuns) {
  ActorRef actor = Create("Thrower");
  manual_->RunUntilIdle();
  LogCapture root("");
  bool nextRan = false;
  RunIn(actor, [](ResumableTestActor&) { throw std::runtime_error("call broke"); });
  // An int does not derive from std::exception, so there is no message to read and the log falls
  // back to "unknown type".
  RunIn(actor, [](ResumableTestActor&) { throw 17; });
  // Used as the signal for stopping a call, so it leaves no log entry; that is why the unhandled
  // count below is 2 for three throwing calls.
  RunIn(actor, [](ResumableTestActor&) { ORVIK_THROW(ActorStoppedException()); });
  RunIn(actor, [&](ResumableTestActor&) { nextRan = true; });
  manual_->RunUntilIdle();
  EXPECT_TRUE(nextRan);
  // The logging system writes each line of a text as a line of its own.
  EXPECT_EQ(root.Count("Unhandled exception in actor: Thrower"), 2);
  EXPECT_EQ(root.Count(" - Exception message: call broke"), 1);
  EXPECT_EQ(root.Count(" - Exception message: unknown type"), 1);
  EXPECT_EQ(root.Count("ActorStoppedException"), 0) << "stopped calls unwind silently";
  EXPECT_EQ(HostOf(actor).GetState(), ActorState::RUNNING);
}

// Only the call currently running on a host may park there. Both ways of breaking this are tried:
// waiting with no call running, and waiting on one actor from inside another's call.
TEST_F(ResumableActorHostTest, AwaitingOutsideTheHostsOwnCallIsRefused) {
  ActorRef actor = Create("Owner");
  ActorRef stranger = Create("Stranger");
  manual_->RunUntilIdle();
  Pending<int> pending = MakePending<int>();
  const FutureMessageRef awaited = pending.future;
  // The braces form a view over the single future, from its address and a length of 1. No call is
  // running at this point, so there is nothing that could be parked.
  EXPECT_THROW(HostOf(actor).AwaitAny({&awaited, 1}), InvalidStateException);
  bool refused = false;
  RunIn(stranger, [&](ResumableTestActor&) {
    try {
      // The running call belongs to stranger but names actor as the one that waits, so the host
      // must throw before it parks anything.
      pending.future->Get(ActorOf(actor));
    } catch (const InvalidStateException&) {
      refused = true;
    }
  });
  manual_->RunUntilIdle();
  EXPECT_TRUE(refused);
  EXPECT_EQ(HostOf(stranger).GetSuspendedCount(), 0u);
}

// The warning is tied to reaching 1000 parked calls, not to being above it, so one more call must
// not repeat it.
TEST_F(ResumableActorHostTest, TheThousandthParkedCallIsReportedOnce) {
  ActorRef actor = Create("Crowd");
  manual_->RunUntilIdle();
  LogCapture log("Crowd");
  std::vector<Pending<void>> pending;
  for (int i = 0; i < 1001; ++i) {
    pending.push_back(MakePending<void>());
    RunIn(actor, [&, i](ResumableTestActor& self) { pending[i].future->Get(self); });
  }
  manual_->RunUntilIdle();
  EXPECT_EQ(log.Count("Crowd has too many suspended calls: 1000"), 1);
  // The looser text would also match a report with another number, such as 1001, and so rules out
  // a second warning.
  EXPECT_EQ(log.Count("has too many suspended calls"), 1);
  for (auto& one : pending) {
    Resolve(one, actor);
  }
  manual_->RunUntilIdle();
  EXPECT_EQ(HostOf(actor).GetSuspendedCount(), 0u);
}

TEST_F(ResumableActorHostTest, AParkedCallIsProfiledOnceWhenItFinallyFinishes) {
  ActorRef actor = Create("Timed");
  manual_->RunUntilIdle();
  Profiler& profiler = ProfilerRegistry::Instance().GetProfiler("Timed  OnReceive");
  EXPECT_EQ(HostOf(actor).GetProfiler(), &profiler);
  SetProfilingEnabled(true);
  // A baseline, because the profiler comes from a shared registry and may already hold samples;
  // only the differences are checked.
  const uint64_t before = profiler.GetCount();
  Pending<int> pending = MakePending<int>();
  RunIn(actor, [&](ResumableTestActor& self) { pending.future->Get(self); });
  RunIn(actor, [](ResumableTestActor&) {});
  manual_->RunUntilIdle();
  // Two calls were started, but only the empty one ended. The parked call adds its sample after
  // resuming, which takes the difference from 1 to 2.
  EXPECT_EQ(profiler.GetCount(), before + 1) << "only the call that finished";
  Resolve(pending, 1, actor);
  manual_->RunUntilIdle();
  // The setting is not tied to this actor, so it is put back for whatever runs next.
  SetProfilingEnabled(false);
  EXPECT_EQ(profiler.GetCount(), before + 2);
}

// ---- Stopping with parked calls ---------------------------------------------

TEST_F(ResumableActorHostTest, AStopWhileACallIsParkedCompletesOnlyAfterTheCallUnwinds) {
  std::vector<std::string> events;
  ActorRef actor = Create("Stopping", {.onStop = [&](ResumableTestActor&) { events.push_back("OnStop"); }});
  manual_->RunUntilIdle();
  Pending<int> pending = MakePending<int>();
  RunIn(actor, [&](ResumableTestActor& self) {
    // Its destructor records that the parked stack was really unwound. The guard is declared
    // outside the try block, so "unwound" must come after the handler's own entry.
    struct Unwound {
      std::vector<std::string>& events;
      ~Unwound() { events.push_back("unwound"); }
    } guard{events};
    try {
      pending.future->Get(self);
      events.push_back("resumed normally");
    } catch (const ActorStoppedException&) {
      events.push_back("ActorStoppedException");
      throw;
    }
  });
  manual_->RunUntilIdle();
  actor->Tell(std::make_unique<StopMessage>(0), nullptr);
  manual_->RunUntilIdle();
  EXPECT_EQ(HostOf(actor).GetState(), ActorState::STOPPED);
  // The stop hook does not wait for parked calls: it has already run, while the call has neither
  // resumed nor unwound.
  EXPECT_EQ(events, (std::vector<std::string>{"OnStop"}));
  EXPECT_TRUE(system_->GetActorRef("Stopping") != nullptr) << "the stop waits for the parked call";

  // The promise carries an ordinary value, yet Get throws ActorStoppedException because the actor
  // stopped during the wait. Only after that call has ended does the system drop the name.
  Resolve(pending, 1, actor);
  manual_->RunUntilIdle();
  EXPECT_EQ(events, (std::vector<std::string>{"OnStop", "ActorStoppedException", "unwound"}));
  EXPECT_EQ(system_->GetActorRef("Stopping"), nullptr);
  EXPECT_EQ(HostOf(actor).GetSuspendedCount(), 0u);
}

TEST_F(ResumableActorHostTest, AChildsStopCompletesOnceWhenItsParkedCallFinishesFirst) {
  std::vector<std::string> stoppedChildren;
  // Collects one entry per notice, so a stop that was completed twice would show up as a second
  // "Child".
  ActorRef parent = Create("Parent", {.onChildStopped = [&](ResumableTestActor&, const std::string& name) {
                             stoppedChildren.push_back(name);
                           }});
  manual_->RunUntilIdle();
  ActorRef child;
  RunIn(parent,
        [&](ResumableTestActor& self) { child = self.CreateChild("Child", resumable_test::BuildResumable()); });
  manual_->RunUntilIdle();
  ASSERT_NE(child, nullptr);
  Pending<int> pending = MakePending<int>(5);
  bool unwound = false;
  RunIn(child, [&](ResumableTestActor& self) {
    try {
      pending.future->Get(self);
    } catch (const ActorStoppedException&) {
      unwound = true;
      throw;
    }
  });
  manual_->RunUntilIdle();
  // The promise (band of priority 5) overtakes the child's own
  // ActorStoppedMessage (priority 0), which the stop queues behind it.
  child->Tell(std::make_unique<StopMessage>(10), nullptr);
  // Promise and stop are queued without a drain between them, so that their priorities decide
  // which is handled first. The parked call then ends before the child's own stop notice is
  // processed.
  pending.future->SetResult(std::make_unique<ResultMessage<int>>(1));
  child->Tell(std::move(pending.promise), nullptr);
  manual_->RunUntilIdle();
  EXPECT_TRUE(unwound);
  // Both the end of the last parked call and the later notice find the child stopped; the parent
  // must hear of it once only.
  EXPECT_EQ(stoppedChildren, (std::vector<std::string>{"Child"}));
}

struct StartOutcome {
  const char* name;
  // Chooses whether OnStart throws after its wait is over or returns normally.
  bool startFails;
};
void PrintTo(const StartOutcome& c, std::ostream* os) { *os << c.name; }

class StopDuringParkedStartTest : public ManualSystemFixture, public ::testing::WithParamInterface<StartOutcome> {};

// Stops an actor whose OnStart is parked. The stop has to park too, until the start has ended one
// way or the other, and must complete in both cases.
TEST_P(StopDuringParkedStartTest, TheStopWaitsForTheStartToEnd) {
  const bool startFails = GetParam().startFails;
  Pending<int> pending = MakePending<int>();
  std::vector<std::string> events;
  ActorRef actor = Create("SlowStart", {.onStart =
                                            [&](ResumableTestActor& self) {
                                              events.push_back("OnStart");
                                              pending.future->Get(self);
                                              // Checked after the wait, so the failure happens
                                              // when the stop is already waiting for this start.
                                              if (startFails) {
                                                throw std::runtime_error("start broke");
                                              }
                                            },
                                        .onStop = [&](ResumableTestActor&) { events.push_back("OnStop"); }});
  manual_->RunUntilIdle();
  EXPECT_EQ(HostOf(actor).GetState(), ActorState::STARTING);
  actor->Tell(std::make_unique<StopMessage>(0), nullptr);
  manual_->RunUntilIdle();
  EXPECT_EQ(HostOf(actor).GetSuspendedCount(), 2u) << "the start and the waiting stop";
  // Still STARTING, because a waiting stop must not change the state under a start that is not
  // finished.
  EXPECT_EQ(HostOf(actor).GetState(), ActorState::STARTING);

  Resolve(pending, 1, actor);
  manual_->RunUntilIdle();
  EXPECT_EQ(HostOf(actor).GetState(), ActorState::STOPPED);
  EXPECT_TRUE(HostOf(actor).HasStartEnded());
  // OnStop runs only for an actor that did start; after a failed start the stop completes without
  // it.
  const std::vector<std::string> expected =
      startFails ? std::vector<std::string>{"OnStart"} : std::vector<std::string>{"OnStart", "OnStop"};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(system_->GetActorRef("SlowStart"), nullptr) << "the stop completed";
}

INSTANTIATE_TEST_SUITE_P(Outcomes, StopDuringParkedStartTest,
                         ::testing::Values(StartOutcome{"StartSucceeds", false}, StartOutcome{"StartFails", true}),
                         [](const ::testing::TestParamInfo<StartOutcome>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ResumableActorHostTest, AStartThatThrowsActorStoppedLeavesTheActorStoppedQuietly) {
  LogCapture log("StoppedStart");
  // Makes only the first start throw, so the same actor can succeed when it is started again.
  int starts = 0;
  ActorRef actor = Create("StoppedStart", {.onStart = [&](ResumableTestActor&) {
                            if (++starts == 1) {
                              ORVIK_THROW(ActorStoppedException());
                            }
                          }});
  manual_->RunUntilIdle();
  EXPECT_EQ(HostOf(actor).GetState(), ActorState::STOPPED);
  EXPECT_TRUE(HostOf(actor).HasStartEnded());
  // The failed start is reported once, although ActorStoppedException is otherwise silent when it
  // leaves an ordinary call.
  EXPECT_EQ(log.Count("Actor StoppedStart failed to start: "), 1);
  // A stopped actor may be started again.
  actor->Tell(std::make_unique<StartMessage>(), nullptr);
  manual_->RunUntilIdle();
  EXPECT_EQ(HostOf(actor).GetState(), ActorState::RUNNING);
}

// Once the stop has completed, a message sent through a reference that is still held must not run
// its body.
TEST_F(ResumableActorHostTest, OrdinaryMessagesAfterTheStopAreDeadLetters) {
  ActorRef actor = Create("Gone");
  manual_->RunUntilIdle();
  actor->Tell(std::make_unique<StopMessage>(0), nullptr);
  manual_->RunUntilIdle();
  bool ran = false;
  RunIn(actor, [&](ResumableTestActor&) { ran = true; });
  manual_->RunUntilIdle();
  EXPECT_FALSE(ran);
}

}  // namespace
