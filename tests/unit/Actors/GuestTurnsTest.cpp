// An outside caller that blocks for its answer runs the turns its call makes
// ready itself, over a real thread-pool dispatcher: a chain of calls answered
// from memory runs on the caller's thread; a turn it runs that blocks, in
// each way a turn may block, does not keep the host it made ready from
// running meanwhile; many callers share hosts without two threads ever
// running one; the dispatcher's end waits for a caller's turn.
#include "Actors/GuestTurns.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Dispatcher.h"
#include "Actors/LocalActorRef.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "DevSupport/DebugPoint.h"
#include "DevSupport/DebugPointManager.h"
#include "ActorTestSupport.h"
#include "TestDeadline.h"

namespace {

using ClientDispatcher = ThreadPoolDispatcher<PriorityMailbox, ClientThreading>;
using test_support::kDeadline;

constexpr uint32_t kWorkers = 2;

// Calls of Leaf::Count, read by a front actor's turn that blocks: it may
// make no host ready while it blocks, so it cannot ask the leaf.
std::atomic<int> leafCounts{0};

// Waits, without making any host ready, until the leaf has counted once
// more than `before`; false at the deadline.
bool LeafCountedSince(int before) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (leafCounts.load(std::memory_order_acquire) == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  return leafCounts.load(std::memory_order_acquire) != before;
}

constexpr const char* kBlockedPoint = "GuestTurnsTest.Blocked";

// Blocks the thread that passes an armed point until the leaf has counted
// once more (or the deadline passed): a debug point that holds a turn.
class WaitForTheLeafAction final : public DebugAction {
 public:
  static constexpr const char* kName = "WaitForTheLeaf";
  WaitForTheLeafAction() : DebugAction(kName) {}

  // The count when the point's turn made the leaf ready.
  static inline std::atomic<int> before{0};

 protected:
  void DoFire() override { static_cast<void>(LeafCountedSince(before.load())); }
};

class Leaf {
 public:
  virtual ~Leaf() = default;
  /// The thread the call ran on.
  virtual std::thread::id Where() = 0;
  virtual void Count() = 0;
  virtual int Counted() = 0;
};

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
// blocking its thread inside the turn, announced or not; the last two after
// an await of the leaf, whose host then lingers where the turn runs.
enum class LeafWait {
  kAwait,
  kCallExternal,
  kExternalFuture,
  kQueryInBlockingScope,
  kQueryAtABlockedDebugPoint,
  kQueryWithAPlainWait,
  kAwaitThenQueryInBlockingScope,
  kAwaitThenQueryWithAPlainWait,
};

struct Trip {
  std::thread::id front;
  std::thread::id leaf;
  std::thread::id back;
  bool answered = false;
};

class Front {
 public:
  virtual ~Front() = default;
  /// Reaches the leaf, waiting as `wait` says.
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
        trip.answered = answer.wait_for(kDeadline) == std::future_status::ready;
        if (trip.answered) {
          trip.leaf = answer.get();
        }
        break;
      }
      case LeafWait::kQueryInBlockingScope:
      case LeafWait::kQueryAtABlockedDebugPoint:
      case LeafWait::kQueryWithAPlainWait:
      case LeafWait::kAwaitThenQueryInBlockingScope:
      case LeafWait::kAwaitThenQueryWithAPlainWait: {
        if (wait == LeafWait::kAwaitThenQueryInBlockingScope || wait == LeafWait::kAwaitThenQueryWithAPlainWait) {
          // Still scheduled where it answered, the leaf gets the query
          // below without being made ready again.
          static_cast<void>(AwaitCall(*this, 0, leaf_, &Leaf::Where));
        }
        // The query makes the leaf ready in this turn, or finds it ready;
        // the thread then blocks until the leaf has run it.
        const int before = leafCounts.load(std::memory_order_acquire);
        WaitForTheLeafAction::before.store(before);
        static_cast<void>(MakeQueryCall(*this, 0, leaf_, &Leaf::Count));
        if (wait == LeafWait::kQueryInBlockingScope || wait == LeafWait::kAwaitThenQueryInBlockingScope) {
          const BlockingScope blocking;
          trip.answered = LeafCountedSince(before);
        } else if (wait == LeafWait::kQueryAtABlockedDebugPoint) {
          ORVIK_DEBUG_POINT(kBlockedPoint);
          trip.answered = leafCounts.load(std::memory_order_acquire) != before;
        } else {
          trip.answered = LeafCountedSince(before);
        }
        break;
      }
    }
    trip.back = std::this_thread::get_id();
    return trip;
  }

 private:
  ActorRef leaf_;
};

// A leaf and a front actor on a dispatcher of their own, whose slot watch
// looks every `slotWatchInterval`.
class Trips {
 public:
  explicit Trips(std::chrono::milliseconds slotWatchInterval) {
    auto owned = std::make_unique<ClientDispatcher>(kWorkers, slotWatchInterval);
    dispatcher = owned.get();
    system = std::make_unique<ActorSystem>(std::move(owned));
    leaf = system->CreateActorOf(dispatcher, "Leaf", [] { return new LeafActor(); });
    ActorRef leafRef = leaf;
    front = system->CreateActorOf(dispatcher, "Front", [leafRef] { return new FrontActor(leafRef); });
  }

  // Makes trips that await the leaf until one ran entirely on the calling
  // thread, after which no worker holds either host; false when none did by
  // the deadline. A host may still be held by the worker that ran its last
  // message, for a turn of another host, and would not come here.
  bool UntilATripRunsHere(int* trips = nullptr) const {
    const std::thread::id here = std::this_thread::get_id();
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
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

  // Waits until every worker sleeps: then none polls, and only a wake (a
  // hand-off) or the slot watch gets a host to them.
  bool UntilTheWorkersSleep() const {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (dispatcher->SleepingWorkersForTest() != kWorkers && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    return dispatcher->SleepingWorkersForTest() == kWorkers;
  }

  // On a thread of its own: once a trip ran there and the workers sleep, a
  // trip that waits as `wait` says. The front's turn then runs on that
  // thread, which holds the leaf when the turn blocks.
  std::future<Trip> BlockingTrip(LeafWait wait) const {
    return std::async(std::launch::async, [this, wait] {
      if (!UntilATripRunsHere() || !UntilTheWorkersSleep()) {
        return Trip{};
      }
      return CallExternal(0, front, &Front::Ask, wait);
    });
  }

  ClientDispatcher* dispatcher = nullptr;
  std::unique_ptr<ActorSystem> system;
  ActorRef leaf;
  ActorRef front;
};

// The front actor awaits the leaf, and the leaf's answer resumes it: every
// turn of the trip runs on the calling thread once both hosts are free.
TEST(GuestTurnsTest, ACallAnsweredFromMemoryRunsOnTheCallersThread) {
  const Trips trips(ClientDispatcher::kSlotWatchInterval);
  int made = 0;
  EXPECT_TRUE(trips.UntilATripRunsHere(&made)) << "no trip of " << made << " ran on the caller's thread";
  EXPECT_FALSE(Dispatcher::OnDispatcherThread());
}

// A turn on the caller's thread that blocks for the leaf in a way the
// runtime knows of hands the leaf to the workers first: the slot watch
// looks too late to find it within the test's patience, and the workers
// sleep, so only the hand-off gets the leaf run. Kept by the caller, the
// leaf would wait for the blocked thread itself.
TEST(GuestTurnsTest, ATurnThatBlocksForTheHostItMadeReadyHandsItToTheWorkers) {
  const Trips trips(std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline));
  for (const LeafWait wait : {LeafWait::kCallExternal, LeafWait::kExternalFuture, LeafWait::kQueryInBlockingScope,
                              LeafWait::kAwaitThenQueryInBlockingScope}) {
    SCOPED_TRACE(static_cast<int>(wait));
    for (int i = 0; i < 3; ++i) {
      std::future<Trip> blocking = trips.BlockingTrip(wait);
      ASSERT_EQ(blocking.wait_for(kDeadline), std::future_status::ready);
      const Trip trip = blocking.get();
      ASSERT_TRUE(trip.answered);
      EXPECT_EQ(trip.back, trip.front);
      if (wait == LeafWait::kCallExternal || wait == LeafWait::kExternalFuture) {
        EXPECT_NE(trip.leaf, trip.front);
      }
    }
  }
}

// The hosts of a trip that ran on the caller's thread stay scheduled there
// between its turns; once the call has its answer they are let go, so that
// a message from anywhere gets them run again. The slot watch looks too late
// to rescue a host left behind within the test's patience, and the workers
// sleep, so no poller takes one either.
TEST(GuestTurnsTest, HostsACallerRanAreFreeForOthersOnceItsCallEnds) {
  const Trips trips(std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(trips.UntilATripRunsHere());
    // One host at a time, each while the workers sleep: a worker woken for
    // one would poll afterwards and might take the other.
    ASSERT_TRUE(trips.UntilTheWorkersSleep());
    std::future<Trip> asked = MakeExternalCall(0, trips.front, &Front::Ask, LeafWait::kAwait);
    ASSERT_EQ(asked.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(asked.get().answered);
    ASSERT_TRUE(trips.UntilATripRunsHere());
    ASSERT_TRUE(trips.UntilTheWorkersSleep());
    std::future<void> counted = MakeExternalCall(0, trips.leaf, &Leaf::Count);
    ASSERT_EQ(counted.wait_for(kDeadline), std::future_status::ready);
  }
}

// The turn that blocks does not say so (a wait of its own, as the metadata
// notifier's filters wait for an observer to start; a debug point that
// holds the thread): the slot watch finds the leaf stuck in the caller's
// slot and a worker runs it, as for a worker stuck in a long turn.
TEST(GuestTurnsTest, ATurnThatBlocksUnannouncedStillGetsTheHostItMadeReadyRun) {
  DebugPointManager::Enable();
  DebugPointManager::Instance().RegisterAction(std::make_shared<WaitForTheLeafAction>());
  DebugPointManager::Instance().GetControl()->Arm(kBlockedPoint, WaitForTheLeafAction::kName, 0, 1);
  const Trips trips(ClientDispatcher::kSlotWatchInterval);
  for (const LeafWait wait : {LeafWait::kQueryWithAPlainWait, LeafWait::kQueryAtABlockedDebugPoint,
                              LeafWait::kAwaitThenQueryWithAPlainWait}) {
    SCOPED_TRACE(static_cast<int>(wait));
    for (int i = 0; i < 3; ++i) {
      std::future<Trip> blocking = trips.BlockingTrip(wait);
      ASSERT_EQ(blocking.wait_for(2 * kDeadline), std::future_status::ready);
      const Trip trip = blocking.get();
      EXPECT_TRUE(trip.answered);
      EXPECT_EQ(trip.back, trip.front);
    }
  }
  DebugPointManager::Instance().GetControl()->Disarm(kBlockedPoint);
}

// A caller that handles an exception, or unwinds one, runs no turn itself:
// the runtime's record of those is the thread's, and a resumable call run
// there would take it for its own and refuse to await (a call that parked
// would carry it away). The workers run the trip, and it awaits the leaf.
TEST(GuestTurnsTest, ACallerHandlingAnExceptionLeavesItsTurnsToTheWorkers) {
  const Trips trips(ClientDispatcher::kSlotWatchInterval);
  ASSERT_TRUE(trips.UntilATripRunsHere());
  Trip handling;
  try {
    throw std::runtime_error("handled while the call runs");
  } catch (const std::exception&) {
    handling = CallExternal(0, trips.front, &Front::Ask, LeafWait::kAwait);
  }
  EXPECT_TRUE(handling.answered);
  EXPECT_NE(handling.front, std::this_thread::get_id());

  struct CallsWhileUnwinding {
    const Trips& trips;
    Trip* trip;
    ~CallsWhileUnwinding() { *trip = CallExternal(0, trips.front, &Front::Ask, LeafWait::kAwait); }
  };
  Trip unwinding;
  try {
    const CallsWhileUnwinding calls{trips, &unwinding};
    throw std::runtime_error("unwound while the call runs");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(unwinding.answered);
  EXPECT_NE(unwinding.front, std::this_thread::get_id());
}

// More outside callers at once than the dispatcher has guest places, on the
// same two hosts: each host is run by one thread at a time whoever runs it,
// and every caller gets its answers.
TEST(GuestTurnsTest, ManyCallersShareTheHostsAndEachGetsItsAnswers) {
  const Trips trips(ClientDispatcher::kSlotWatchInterval);
  constexpr int kCallers = static_cast<int>(ClientDispatcher::kGuestPlaces) + 4;
  constexpr int kTrips = 300;
  std::atomic<int> lost{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kTrips; ++i) {
        if (i % 3 == 0) {
          CallExternal(0, trips.leaf, &Leaf::Count);
        } else if (!CallExternal(0, trips.front, &Front::Ask, LeafWait::kAwait).answered) {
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
  EXPECT_EQ(CallExternal(0, trips.leaf, &Leaf::Counted), kCallers * ((kTrips + 2) / 3));
}

// The dispatcher goes while callers run turns of their hosts: its end waits
// for those turns and the callers' places, which each caller still uses
// after its turn (a dispatcher gone by then would be read after its end),
// and the last caller to give its place back wakes it.
TEST(GuestTurnsTest, TheDispatcherEndsAfterTheTurnsCallersRun) {
  for (const int callers : {1, 3}) {
    SCOPED_TRACE(callers);
    auto dispatcher = std::make_unique<ClientDispatcher>(kWorkers);
    ClientDispatcher* const raw = dispatcher.get();
    const auto gate = dispatcher->GetGate();
    std::atomic<int> entered{0};
    std::set<std::thread::id> ranOn;
    std::mutex ranOnMutex;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> dispatcherGone{false};
    std::atomic<bool> goneBeforeATurnEnded{false};
    actors_test::TestActor::Hooks hooks;
    hooks.onReceive = [&](actors_test::TestActor&, std::unique_ptr<Message>) {
      {
        const std::lock_guard<std::mutex> lock(ranOnMutex);
        ranOn.insert(std::this_thread::get_id());
      }
      entered.fetch_add(1);
      static_cast<void>(released.wait_for(kDeadline));
      goneBeforeATurnEnded.store(goneBeforeATurnEnded.load() || dispatcherGone.load());
    };
    std::vector<ActorRef> held;
    for (int c = 0; c < callers; ++c) {
      auto host = std::make_shared<ActorHost>(std::make_unique<actors_test::TestActor>(hooks), raw,
                                              "Held" + std::to_string(c), ActorRefWeak());
      held.push_back(std::make_shared<LocalActorRef>(host));
      held.back()->Tell(std::make_unique<StartMessage>(), nullptr);
    }
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        // Once the workers sleep, none holds the host any more.
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (raw->SleepingWorkersForTest() != kWorkers && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        // A guest for this one message, as CallExternal makes one.
        GuestTurns guest;
        held[c]->Tell(std::make_unique<actors_test::NumberMessage>(0), nullptr);
        guest.Serve([] { return false; });
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (entered.load() < callers && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(entered.load(), callers);
    {
      const std::lock_guard<std::mutex> lock(ranOnMutex);
      std::set<std::thread::id> callerIds;
      for (const std::thread& thread : threads) {
        callerIds.insert(thread.get_id());
      }
      EXPECT_EQ(ranOn, callerIds);
    }
    std::thread destroyer([&] {
      dispatcher.reset();
      dispatcherGone.store(true);
    });
    while (!gate->Stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_TRUE(gate->Stopped());
    release.set_value();
    for (std::thread& thread : threads) {
      thread.join();
    }
    // Only a lost wake-up of the end would keep it waiting now.
    const auto ending = std::chrono::steady_clock::now() + kDeadline;
    while (!dispatcherGone.load() && std::chrono::steady_clock::now() < ending) {
      std::this_thread::yield();
    }
    if (!dispatcherGone.load()) {
      destroyer.detach();  // left to the process: the run has failed
      FAIL() << "the dispatcher's end was not woken when the callers gave their places back";
    }
    destroyer.join();
    EXPECT_FALSE(goneBeforeATurnEnded.load());
  }
}

}  // namespace
