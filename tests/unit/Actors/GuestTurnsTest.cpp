// An outside caller that blocks for its answer runs the turns its call makes
// ready itself, over a real thread-pool dispatcher: a chain of calls answered
// from memory runs on the caller's thread, and a turn it runs that blocks for
// another actor's answer hands that actor to the workers instead of keeping
// it waiting for the blocked thread.
#include "Actors/GuestTurns.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/CallableActor.h"
#include "Actors/Dispatcher.h"
#include "Actors/ResumableActorHostBase.h"
#include "CallableTestSupport.h"
#include "TestDeadline.h"

namespace {

using callable_test::SystemFixture;

class Leaf {
 public:
  virtual ~Leaf() = default;
  /// The thread the call ran on.
  virtual std::thread::id Where() = 0;
  /// Counts a call.
  virtual void Count() = 0;
  virtual int Counted() = 0;
};

// Calls of Count, read by a front actor's turn that blocks: it may make no
// host ready while it blocks, so it cannot ask the leaf.
std::atomic<int> leafCounts{0};

class LeafActor : public CallableActor<Leaf> {
 public:
  std::thread::id Where() override { return std::this_thread::get_id(); }
  void Count() override {
    ++counted_;
    leafCounts.fetch_add(1, std::memory_order_release);
  }
  int Counted() override { return counted_; }

 private:
  int counted_ = 0;
};

// How a call of the front actor waits for the leaf: parked on it, or by
// blocking its thread inside the turn.
enum class LeafWait { kAwait, kCallExternal, kExternalFuture, kQueryInBlockingScope };

struct Trip {
  std::thread::id front;
  std::thread::id leaf;
  std::thread::id back;
  bool answered = false;
};

class Front {
 public:
  virtual ~Front() = default;
  /// Asks the leaf where it runs, waiting as `wait` says.
  virtual Trip Ask(LeafWait wait) = 0;
};

class FrontActor : public CallableActor<Front> {
 public:
  explicit FrontActor(ActorRef leaf) : leaf_(std::move(leaf)) {}

  Trip Ask(LeafWait wait) override {
    Trip trip;
    trip.front = std::this_thread::get_id();
    switch (wait) {
      case LeafWait::kAwait:
        trip.leaf = AwaitCall(*this, 0, leaf_, &Leaf::Where);
        trip.answered = true;
        break;
      case LeafWait::kCallExternal:
        trip.leaf = CallExternal(0, leaf_, &Leaf::Where);
        trip.answered = true;
        break;
      case LeafWait::kExternalFuture: {
        std::future<std::thread::id> answer = MakeExternalCall(0, leaf_, &Leaf::Where);
        trip.answered = answer.wait_for(test_support::kDeadline) == std::future_status::ready;
        if (trip.answered) {
          trip.leaf = answer.get();
        }
        break;
      }
      case LeafWait::kQueryInBlockingScope: {
        // The query makes the leaf ready in this turn; the thread then
        // blocks, announced, until the leaf has run it.
        const int before = leafCounts.load(std::memory_order_acquire);
        std::shared_ptr<Future<void>> counted = MakeQueryCall(*this, 0, leaf_, &Leaf::Count);
        BlockingScope blocking;
        const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
        while (leafCounts.load(std::memory_order_acquire) == before && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        trip.answered = leafCounts.load(std::memory_order_acquire) != before;
        break;
      }
    }
    trip.back = std::this_thread::get_id();
    return trip;
  }

 private:
  ActorRef leaf_;
};

class GuestTurnsTest : public SystemFixture {
 protected:
  GuestTurnsTest() : SystemFixture(2) {
    leaf_ = Make<LeafActor>("Leaf");
    ActorRef leaf = leaf_;
    front_ = system_.CreateActorOf(system_.GetDispatcher(), "Front", [leaf] { return new FrontActor(leaf); });
  }

  // Makes trips that await the leaf until one ran entirely on this thread,
  // after which neither host is held by a worker; false when none did by
  // the deadline. A host may still be held by the worker that ran its last
  // message, for a turn of another host, and would not come here.
  bool UntilATripRunsHere(const ActorRef& front, int* trips = nullptr) {
    const std::thread::id here = std::this_thread::get_id();
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      const Trip trip = CallExternal(0, front, &Front::Ask, LeafWait::kAwait);
      if (trips != nullptr) {
        ++*trips;
      }
      if (trip.answered && trip.front == here && trip.leaf == here && trip.back == here) {
        return true;
      }
    }
    return false;
  }

  ActorRef leaf_;
  ActorRef front_;
};

// The front actor awaits the leaf, and the leaf's answer resumes it: every
// turn of the trip runs on the calling thread once both hosts are free.
TEST_F(GuestTurnsTest, ACallAnsweredFromMemoryRunsOnTheCallersThread) {
  int trips = 0;
  EXPECT_TRUE(UntilATripRunsHere(front_, &trips)) << "no trip of " << trips << " ran on the caller's thread";
  EXPECT_FALSE(Dispatcher::OnDispatcherThread());
}

// A turn on the caller's thread that blocks for the leaf's answer, in each
// way a turn may block: the leaf goes to the workers and answers. Kept by
// the caller, it would wait for the blocked thread itself.
TEST_F(GuestTurnsTest, ATurnThatBlocksForAnotherActorHandsThatActorToTheWorkers) {
  const std::thread::id here = std::this_thread::get_id();
  for (LeafWait wait : {LeafWait::kCallExternal, LeafWait::kExternalFuture, LeafWait::kQueryInBlockingScope}) {
    SCOPED_TRACE(static_cast<int>(wait));
    for (int i = 0; i < 3; ++i) {
      // Both hosts free, so that the front actor's turn runs here and the
      // leaf would stay here too.
      ASSERT_TRUE(UntilATripRunsHere(front_));
      const Trip trip = CallExternal(0, front_, &Front::Ask, wait);
      ASSERT_TRUE(trip.answered);
      EXPECT_EQ(trip.front, here);
      if (wait != LeafWait::kQueryInBlockingScope) {
        EXPECT_NE(trip.leaf, here);
      }
    }
  }
}

// Many outside callers at once on the same two hosts: each host is run by
// one thread at a time whoever runs it, and every caller gets its answers.
TEST_F(GuestTurnsTest, ManyCallersShareTheHostsAndEachGetsItsAnswers) {
  constexpr int kCallers = 8;
  constexpr int kTrips = 300;
  std::atomic<int> lost{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kTrips; ++i) {
        if (i % 3 == 0) {
          CallExternal(0, leaf_, &Leaf::Count);
        } else if (!CallExternal(0, front_, &Front::Ask, LeafWait::kAwait).answered) {
          ++lost;
        }
      }
    });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(lost.load(), 0);
  // Counted by a plain increment on the leaf: a lost or doubled update
  // would show here if two threads ever ran the host at once.
  EXPECT_EQ(CallExternal(0, leaf_, &Leaf::Counted), kCallers * ((kTrips + 2) / 3));
}

}  // namespace
