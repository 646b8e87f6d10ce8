// Resumable actors on the real dispatcher: calls park on one worker and
// resume on another, actors await each other in chains, answers and
// exceptions travel back through every hop, and stops meet parked calls.
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"
#include "Actors/Mailbox.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActor.h"
#include "Actors/ResumableActorHost.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ResumableTestSupport.h"
#include "TestDeadline.h"

namespace {

using resumable_test::HostOf;
using resumable_test::MakePending;
using resumable_test::Pending;
using resumable_test::ResumableTestActor;
using resumable_test::RunIn;

/// Passes a value along a ring of actors, `hops` times, each hop awaiting
/// the next; the last hop refuses negative values.
class Relay {
 public:
  virtual ~Relay() = default;
  virtual int Forward(int hops, int value) = 0;
};

// Forward does its work inside a hosted call, so it may park halfway; OnReceive turns each
// incoming query into such a call and answers it. The ring is only borrowed and must outlive the
// calls. It is read when a hop is made, not in the constructor, so the tests can still be filling
// it while actors are created.
class RelayActor : public ResumableActor, public Relay {
 public:
  RelayActor(const std::vector<ActorRef>* ring, size_t index) : ring_(ring), index_(index) {}

  int Forward(int hops, int value) override {
    ++calls;  // plain: the host never runs two calls of this actor at once
    if (hops == 0) {
      if (value < 0) {
        ORVIK_THROW(InvalidArgumentException("negative value"), value);
      }
      return value;
    }
    // Wraps at the end of the ring: with four actors, index 3 hands on to (3 + 1) % 4 = 0.
    const ActorRef& next = (*ring_)[(index_ + 1) % ring_->size()];
    // The call parks here until the next actor answers, and the 1 is added on the way back.
    // Forward(2, 7) gets 8 from Forward(1, 7), which got 7 from Forward(0, 7), and so returns 9.
    return AwaitCallInCurrentActor(next, &Relay::Forward, hops - 1, value) + 1;
  }

  void OnReceive(std::unique_ptr<Message> message) override {
    auto* query = dynamic_cast<QueryBase*>(message.get());
    if (query == nullptr) {
      return;
    }
    try {
      auto* call = dynamic_cast<MethodCall<Relay>*>(query->GetMessage());
      query->Complete(call->Invoke(this));
    } catch (const ExceptionWrapperBase& e) {
      // Failing the query is what carries the error one hop back: the awaiting Forward of the
      // previous actor rethrows it, and that actor's OnReceive lands here in turn.
      query->Fail(e.ToExceptionPtr());
    } catch (...) {
      query->Fail(std::current_exception());
    }
  }

  int calls = 0;

 private:
  const std::vector<ActorRef>* ring_;
  const size_t index_;
};

class ThreadedSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system_ =
        std::make_unique<ActorSystem>(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(8));
  }
  // The chain test has already stopped the system itself by now, so Stop must bear a second call.
  void TearDown() override { system_->Stop(test_support::kDeadline); }

  std::unique_ptr<ActorSystem> system_;
};

TEST_F(ThreadedSystemTest, ChainsOfAwaitedCallsAcrossWorkersReturnEveryAnswer) {
  constexpr int kActors = 4;
  constexpr int kThreads = 6;
  constexpr int kCallsPerThread = 40;
  // More hops than actors, so each chain laps the ring and comes back to actors whose earlier
  // calls are still parked. Those must accept new calls meanwhile, or the chain would never end.
  constexpr int kHops = 25;
  std::vector<ActorRef> ring;
  for (int i = 0; i < kActors; ++i) {
    ring.push_back(system_->CreateActorOf(system_->GetDispatcher(), "Relay" + std::to_string(i),
                                          [&ring, i] { return new RelayActor(&ring, i); }));
  }
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        // Distinct for every call, since i stays below 1000, so an answer delivered to the wrong
        // caller shows up as a wrong sum.
        const int value = t * 1000 + i;
        if (CallExternal(0, ring[t % kActors], &Relay::Forward, kHops, value) != value + kHops) {
          ++wrong;
        }
      }
    });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  // Once the workers are gone the hosts can be looked at from here.
  system_->Stop(test_support::kDeadline);
  int calls = 0;
  for (const ActorRef& relay : ring) {
    calls += static_cast<RelayActor*>(HostOf(relay).GetActor())->calls;
    EXPECT_EQ(HostOf(relay).GetSuspendedCount(), 0u);
  }
  // Each chain makes one call per hop plus the first one, which gives 6 * 40 * 26 = 6240.
  EXPECT_EQ(calls, kThreads * kCallsPerThread * (kHops + 1));
}

TEST_F(ThreadedSystemTest, AnExceptionTravelsBackThroughEveryHopWithItsType) {
  std::vector<ActorRef> ring;
  for (int i = 0; i < 3; ++i) {
    ring.push_back(system_->CreateActorOf(system_->GetDispatcher(), "Thrower" + std::to_string(i),
                                          [&ring, i] { return new RelayActor(&ring, i); }));
  }
  try {
    // The value is checked only where hops reaches 0, so the exception starts ten hops away, in
    // ring[10 % 3], and crosses every awaiting call before it gets here.
    CallExternal(0, ring[0], &Relay::Forward, 10, -1);
    FAIL() << "no exception";
  } catch (const InvalidArgumentException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "negative value");
    const auto* details = dynamic_cast<const ExceptionWrapperBase*>(&e);
    ASSERT_NE(details, nullptr);
    EXPECT_NE(std::string(details->GetDetailedMessage()).find("-1"), std::string::npos);
  }
}

TEST_F(ThreadedSystemTest, AParkedCallOfAStoppingActorEndsWithActorStoppedAndTheStopWaitsForIt) {
  ActorRef actor = system_->CreateActorOf(system_->GetDispatcher(), "Parked", resumable_test::BuildResumable());
  Pending<int> pending = MakePending<int>();
  std::promise<std::string> parked;
  std::promise<std::string> outcome;
  RunIn(actor, [&](ResumableTestActor& self) {
    parked.set_value("parked");
    try {
      pending.future->Get(self);
      outcome.set_value("resumed");
    } catch (const ActorStoppedException&) {
      outcome.set_value("ActorStoppedException");
      throw;
    }
  });
  ASSERT_EQ(parked.get_future().get(), "parked");
  // StopActor blocks until the parked call has ended, so it needs a thread of its own; this one
  // still has to resolve the future.
  auto stopped = std::async(std::launch::async, [&] {
    system_->StopActor(actor, test_support::kDeadline);
    return true;
  });
  // The stop runs while the call stays parked; it cannot complete yet.
  while (HostOf(actor).GetState() != ActorState::STOPPED) {
    std::this_thread::yield();
  }
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Lets the parked call run again. Although the future now holds 1, Get has to throw because the
  // actor is stopping.
  resumable_test::Resolve(pending, 1, actor);
  EXPECT_EQ(outcome.get_future().get(), "ActorStoppedException");
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(system_->GetActorRef("Parked"), nullptr);
}

TEST_F(ThreadedSystemTest, APromiseToldFromAnotherThreadResumesTheCallOnAWorker) {
  ActorRef actor = system_->CreateActorOf(system_->GetDispatcher(), "Migrant", resumable_test::BuildResumable());
  constexpr int kRounds = 200;
  std::vector<Pending<int>> pending;
  for (int i = 0; i < kRounds; ++i) {
    // All entries exist before the actor and the completer start, so both can index the vector
    // without it growing under them.
    pending.push_back(MakePending<int>());
  }
  std::promise<int> done;
  std::atomic<int> reached{-1};
  RunIn(actor, [&](ResumableTestActor& self) {
    int sum = 0;
    for (int i = 0; i < kRounds; ++i) {
      // Announced before the await, so the completer may resolve the future before the call parks,
      // while it parks or afterwards.
      reached.store(i);
      sum += pending[i].future->Get(self);
      if (ResumableActorHostBase::currentActor != &self) {
        // Spoils the result for good: the remaining rounds add less than 19900, so the sum cannot
        // climb back to the expected value.
        sum = -1000000;
      }
    }
    done.set_value(sum);
  });
  std::thread completer([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (reached.load() < i) {
        std::this_thread::yield();
      }
      resumable_test::Resolve(pending[i], i, actor);
    }
  });
  EXPECT_EQ(done.get_future().get(), kRounds * (kRounds - 1) / 2);
  completer.join();
}

}  // namespace
